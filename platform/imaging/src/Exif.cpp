// The orientation tag (0x0112) of IFD0 in a TIFF structure: a TIFF file, or the payload of a JPEG's
// EXIF segment. Every offset is checked against the data; the value is kept with the type it was
// written in, turned into native byte order.
#include <cstring>

#include "ImagingInternal.h"

namespace orv::imaging {

namespace {

struct Reader {
  const uint8_t* d;
  size_t n;
  bool big;
  bool U16(size_t at, uint16_t& v) const {
    if (at > n || n - at < 2) return false;
    v = big ? (uint16_t)(d[at] << 8 | d[at + 1]) : (uint16_t)(d[at + 1] << 8 | d[at]);
    return true;
  }
  bool U32(size_t at, uint32_t& v) const {
    if (at > n || n - at < 4) return false;
    v = big ? ((uint32_t)d[at] << 24 | (uint32_t)d[at + 1] << 16 | (uint32_t)d[at + 2] << 8 | d[at + 3])
            : ((uint32_t)d[at + 3] << 24 | (uint32_t)d[at + 2] << 16 | (uint32_t)d[at + 1] << 8 | d[at]);
    return true;
  }
};

// Bytes of one element of a TIFF field type; 0 for an unknown type.
size_t ElementSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;    // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                    // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;          // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "values are turned into little-endian order");

constexpr uint16_t kOrientationTag = 0x0112;
constexpr size_t kMaxValueBytes = 1024;
constexpr uint16_t kMaxEntries = 4096;

}  // namespace

bool ReadTiffOrientation(const uint8_t* data, size_t size, Property& out) {
  if (!data || size < 8) return false;
  Reader r{data, size, false};
  if (data[0] == 'M' && data[1] == 'M') r.big = true;
  else if (!(data[0] == 'I' && data[1] == 'I')) return false;
  uint16_t magic = 0;
  uint32_t ifd = 0;
  if (!r.U16(2, magic) || magic != 42 || !r.U32(4, ifd)) return false;  // BigTIFF (43) carries none here
  uint16_t count = 0;
  if (!r.U16(ifd, count) || count > kMaxEntries) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t entry = (size_t)ifd + 2 + (size_t)i * 12;
    uint16_t tag = 0, type = 0;
    uint32_t n = 0;
    if (!r.U16(entry, tag) || !r.U16(entry + 2, type) || !r.U32(entry + 4, n)) return false;
    if (tag != kOrientationTag) continue;
    const size_t element = ElementSize(type);
    if (element == 0 || n == 0 || n > kMaxValueBytes / element) return false;
    const size_t bytes = element * n;
    size_t at = entry + 8;
    if (bytes > 4) {
      uint32_t offset = 0;
      if (!r.U32(entry + 8, offset)) return false;
      at = offset;
    }
    if (at > size || size - at < bytes) return false;
    out.id = kOrientationTag;
    out.type = type;
    out.value.assign(data + at, data + at + bytes);
    // Native (little-endian) order: each element reversed when the data is big-endian; a rational
    // is two 4-byte numbers.
    const size_t unit = (type == 5 || type == 10) ? 4 : element;
    if (r.big && unit > 1)
      for (size_t k = 0; k + unit <= bytes; k += unit)
        for (size_t a = k, b = k + unit - 1; a < b; ++a, --b) std::swap(out.value[a], out.value[b]);
    return true;
  }
  return false;
}

}  // namespace orv::imaging

// BMP by hand: info headers of 12, 40, 52, 56, 108 and 124 bytes; 1-, 4- and 8-bit palettes; 16,
// 24 and 32 bits with BI_RGB or BI_BITFIELDS; rows bottom-up or top-down, padded to 4 bytes. Alpha
// is ignored and RLE is refused. Every size and offset is checked at the probe, so the decode that
// follows cannot read past the data. Also the 24-bit writer and the DIB reader.
#include <algorithm>
#include <cstring>

#include "ImagingInternal.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

// Built from single bytes, so p needs no alignment and the result does not depend on the host's
// byte order.
uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void Put16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;

// One channel of a BI_BITFIELDS mask, scaled to 8 bits through a table.
struct Channel {
  uint32_t mask = 0;
  int shift = 0, bits = 0;
  uint8_t table[256] = {};
  // Finds the lowest run of set bits in the mask and fills a table that maps each value of that
  // run to 0..255, rounded. For 0x7C00, shift is 10, bits is 5 and max is 31, so 16 becomes (16 *
  // 255 + 15) / 31 = 132 and 31 becomes 255.
  void Init(uint32_t m) {
    mask = m;
    shift = bits = 0;
    // Without this return a zero mask would keep the first loop below shifting forever. Get then
    // yields 0 for the channel.
    if (!m) return;
    while (!(m & 1)) m >>= 1, ++shift;
    while (m & 1) m >>= 1, ++bits;
    // Keeps the index inside the 256 entries of the table: a 10-bit mask at shift 20 becomes 8
    // bits at shift 22, dropping the two lowest bits.
    if (bits > 8) shift += bits - 8, bits = 8;  // the top 8 bits are enough
    const uint32_t max = (1u << bits) - 1;
    for (uint32_t v = 0; v <= max; ++v) table[v] = (uint8_t)((v * 255 + max / 2) / max);
  }
  uint8_t Get(uint32_t px) const { return mask ? table[(px >> shift) & ((1u << bits) - 1)] : 0; }
};

struct Layout {
  int width = 0, height = 0;  // height > 0
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = kBiRgb;
  uint32_t masks[3] = {0, 0, 0};  // red, green, blue
  uint8_t palette[256][3] = {};   // blue, green, red
  int paletteSize = 0;
  size_t offset = 0, stride = 0;
};

// Reads and checks every header field; false with the status when the file cannot be decoded.
Status ParseBmp(const uint8_t* d, size_t n, Layout& L) {
  // The 14-byte file header plus the smallest info header. This makes the reads at offsets 10 and
  // 14 valid before the real header size is known.
  if (n < 14 + 12) return UnknownImageFormat;
  const uint32_t offBits = Le32(d + 10), headerSize = Le32(d + 14);
  const uint8_t* h = d + 14;
  if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124)
    return UnknownImageFormat;
  if (n < 14 + (size_t)headerSize) return UnknownImageFormat;
  int64_t width = 0, height = 0;
  int planes = 0;
  // The 12-byte header has 16-bit sizes and no compression field, so compression keeps its BI_RGB
  // default. The height is read as signed, so here too a negative one means top-down.
  if (headerSize == 12) {
    width = Le16(h + 4), height = (int16_t)Le16(h + 6);
    planes = Le16(h + 8), L.bpp = Le16(h + 10);
  } else {
    width = (int32_t)Le32(h + 4), height = (int32_t)Le32(h + 8);
    planes = Le16(h + 12), L.bpp = Le16(h + 14);
    L.compression = Le32(h + 16);
  }
  // INT32_MIN is refused because its magnitude would not fit the int that holds the height.
  if (planes != 1 || width <= 0 || height == 0 || height == INT32_MIN) return UnknownImageFormat;
  L.topDown = height < 0;
  if (height < 0) height = -height;
  if (!WithinLimits((uint64_t)width, (uint64_t)height)) return OutOfMemory;
  L.width = (int)width, L.height = (int)height;

  const bool paletted = L.bpp == 1 || L.bpp == 4 || L.bpp == 8;
  if (!paletted && L.bpp != 16 && L.bpp != 24 && L.bpp != 32) return UnknownImageFormat;
  if (L.compression == kBiBitfields) {
    if (L.bpp != 16 && L.bpp != 32) return UnknownImageFormat;
  } else if (L.compression != kBiRgb) {
    return UnknownImageFormat;  // RLE, embedded JPEG/PNG
  }

  size_t afterHeader = 14 + (size_t)headerSize;
  // Headers of 52 bytes and more hold the masks at bytes 40 to 51, the same place relative to h
  // where they follow a 40-byte header. Only in the latter case must afterHeader move, so that
  // neither the palette nor the pixels can start inside them.
  if (L.compression == kBiBitfields) {
    const uint8_t* m = h + 40;
    if (headerSize == 40) {  // the three masks follow the header
      if (n < afterHeader + 12) return UnknownImageFormat;
      m = d + afterHeader;
      afterHeader += 12;
    }
    L.masks[0] = Le32(m), L.masks[1] = Le32(m + 4), L.masks[2] = Le32(m + 8);
  } else if (L.bpp == 16) {
    L.masks[0] = 0x7C00, L.masks[1] = 0x03E0, L.masks[2] = 0x001F;
  } else if (L.bpp == 32) {
    L.masks[0] = 0x00FF0000, L.masks[1] = 0x0000FF00, L.masks[2] = 0x000000FF;
  }

  if (paletted) {
    const int max = 1 << L.bpp;
    const uint32_t used = headerSize >= 40 ? Le32(h + 32) : 0;
    // A count of 0 means the full palette, and a larger count than the depth can index is cut to
    // it: 300 at 4 bits becomes 16.
    L.paletteSize = used == 0 || used > (uint32_t)max ? max : (int)used;
    const size_t entry = headerSize == 12 ? 3 : 4;
    // A short palette is read as far as it goes; the rest stays black.
    const size_t end = offBits >= afterHeader ? std::min<size_t>(offBits, n) : n;
    // Stops at the first entry that would run into the pixels. With a 40-byte header and offBits
    // 154, the entries start at 54 and 25 of them fit, so paletteSize becomes 25 whatever the
    // header claimed.
    for (int i = 0; i < L.paletteSize; ++i) {
      const size_t at = afterHeader + (size_t)i * entry;
      if (at + 3 > end) {
        L.paletteSize = i;
        break;
      }
      std::memcpy(L.palette[i], d + at, 3);
    }
  }

  // Bits rounded up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, so 4 words or 16
  // bytes.
  L.stride = (((size_t)L.width * (size_t)L.bpp + 31) / 32) * 4;
  L.offset = offBits;
  // The order matters: offset <= n must hold before n - offset is taken, or the subtraction would
  // wrap. Dividing by the stride, which is at least 4, avoids a product that could overflow. The
  // last row needs its padding too.
  if (L.offset < afterHeader || L.offset > n || (n - L.offset) / L.stride < (size_t)L.height) return UnknownImageFormat;
  return Ok;
}

}  // namespace

// Reports 24 bits whatever the depth of the file, because DecodeBmp turns each accepted layout
// into three channels.
Status ProbeBmp(ImageCore& core) {
  Layout L;
  const Status status = ParseBmp(core.encoded->data.get(), core.encoded->size, L);
  if (status != Ok) return status;
  core.width = (UINT)L.width, core.height = (UINT)L.height;
  core.format = PixelFormat24bppRGB;
  return Ok;
}

Status DecodeBmp(ImageCore& core) {
  auto L = std::make_unique<Layout>();
  const uint8_t* d = core.encoded->data.get();
  // The header is parsed again because the probe keeps only the size and format, not the offsets,
  // masks and palette needed here.
  const Status status = ParseBmp(d, core.encoded->size, *L);
  if (status != Ok) return status;
  Pixels px;
  if (!px.Allocate(L->width, L->height, 3, false)) return OutOfMemory;
  Channel red, green, blue;
  if (L->bpp == 16 || L->bpp == 32) red.Init(L->masks[0]), green.Init(L->masks[1]), blue.Init(L->masks[2]);
  for (int y = 0; y < L->height; ++y) {
    // Output rows run top to bottom. In a bottom-up file of height 3, output row 0 comes from
    // stored row 2.
    const uint8_t* s = d + L->offset + L->stride * (size_t)(L->topDown ? y : L->height - 1 - y);
    uint8_t* o = px.Row(y);
    switch (L->bpp) {
      case 24: std::memcpy(o, s, (size_t)L->width * 3); break;
      case 1:
      case 4:
      case 8: {
        const int perByte = 8 / L->bpp, mask = (1 << L->bpp) - 1;
        for (int x = 0; x < L->width; ++x, o += 3) {
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 falls in byte 1 with
          // shift 8 - 4 * 2 = 0, the low half.
          const int shift = 8 - L->bpp * (x % perByte + 1);
          const int index = (s[x / perByte] >> shift) & mask;
          // An index can lie past a short palette, and such a pixel becomes black.
          if (index < L->paletteSize) std::memcpy(o, L->palette[index], 3);
          else o[0] = o[1] = o[2] = 0;
        }
        break;
      }
      case 16:
        for (int x = 0; x < L->width; ++x, o += 3) {
          const uint32_t v = Le16(s + 2 * x);
          o[0] = blue.Get(v), o[1] = green.Get(v), o[2] = red.Get(v);
        }
        break;
      case 32:
        for (int x = 0; x < L->width; ++x, o += 3) {
          const uint32_t v = Le32(s + 4 * x);
          o[0] = blue.Get(v), o[1] = green.Get(v), o[2] = red.Get(v);
        }
        break;
    }
  }
  core.pixels = std::move(px);
  core.scale = 8;
  CountDecode(Codec::Bmp, 8);
  return Ok;
}

Status EncodeBmp(const Pixels& pixels, ByteBuffer& out) {
  const size_t stride = Pixels::StrideFor(pixels.width, 3);
  const size_t image = stride * (size_t)pixels.height;
  // The file size must fit its 32-bit header field. The 54 bytes are the file header and the
  // 40-byte info header.
  if (image > 0xFFFFFFFFu - 54 || !out.Reserve(54 + image)) return OutOfMemory;
  uint8_t* p = out.data;
  // Fields not set below stay 0, among them the compression (BI_RGB) and the palette counts.
  std::memset(p, 0, 54);
  p[0] = 'B', p[1] = 'M';
  Put32(p + 2, (uint32_t)(54 + image));
  Put32(p + 10, 54);
  Put32(p + 14, 40);
  Put32(p + 18, (uint32_t)pixels.width);
  Put32(p + 22, (uint32_t)pixels.height);  // bottom-up
  Put16(p + 26, 1);
  Put16(p + 28, 24);
  Put32(p + 34, (uint32_t)image);
  Put32(p + 38, 3780), Put32(p + 42, 3780);  // 96 dpi
  for (int y = 0; y < pixels.height; ++y) {
    const uint8_t* s = pixels.Row(pixels.height - 1 - y);
    uint8_t* o = p + 54 + stride * (size_t)y;
    if (pixels.channels == 3) {
      std::memcpy(o, s, (size_t)pixels.width * 3);
    } else {
      // The output has no alpha, so a pixel is blended onto black with rounding: 200 at alpha 128
      // gives (25600 + 127) / 255 = 100.
      for (int x = 0; x < pixels.width; ++x, s += 4, o += 3) {
        const unsigned a = s[3];
        o[0] = (uint8_t)((s[0] * a + 127) / 255), o[1] = (uint8_t)((s[1] * a + 127) / 255),
        o[2] = (uint8_t)((s[2] * a + 127) / 255);
      }
      // The loop moved o to the end of the pixels; the padding below is counted from the start of
      // the row.
      o = p + 54 + stride * (size_t)y;
    }
    std::memset(o + (size_t)pixels.width * 3, 0, stride - (size_t)pixels.width * 3);
  }
  out.size = 54 + image;
  return Ok;
}

// No length is passed for bits, so the caller must supply stride times the absolute height in
// bytes. The result has three channels, and the fourth byte of 32-bit pixels is dropped.
Status PixelsFromDib(const BITMAPINFO* info, const void* bits, Pixels& out) {
  if (!info || !bits) return InvalidParameter;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  // Refusing INT32_MIN here is what makes the negation of biHeight below valid.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN ||
      h.biPlanes != 1 || (h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB)
    return InvalidParameter;
  const int width = h.biWidth, height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  if (!WithinLimits((uint64_t)width, (uint64_t)height)) return OutOfMemory;
  if (!out.Allocate(width, height, 3, false)) return OutOfMemory;
  const int bytes = h.biBitCount / 8;
  const size_t stride = (((size_t)width * h.biBitCount + 31) / 32) * 4;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(bits) + stride * (size_t)(h.biHeight < 0 ? y : height - 1 - y);
    uint8_t* o = out.Row(y);
    if (bytes == 3) {
      std::memcpy(o, s, (size_t)width * 3);
    } else {
      for (int x = 0; x < width; ++x, s += 4, o += 3) o[0] = s[0], o[1] = s[1], o[2] = s[2];
    }
  }
  return Ok;
}

}  // namespace orv::imaging

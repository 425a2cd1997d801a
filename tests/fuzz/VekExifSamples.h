// Sample files for the EXIF reader, made in memory: a TIFF/EXIF block builder for both byte
// orders, the APP1 segment that carries it, and a small baseline JPEG of one flat grey that real
// decoders accept. Used by the reader's unit tests, its fuzzer's seed corpus and its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vekexif {

using Bytes = std::vector<uint8_t>;

// TIFF field types.
enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSLong = 9 };

// The three directories the reader knows.
enum class Ifd { Zero, One, Exif };

// Where the builder put things, counted from the TIFF header (the "II"/"MM").
struct Layout {
  size_t ifd0 = 0, ifd1 = 0, exif = 0, thumbnail = 0;
  bool hasIfd1 = false, hasExif = false;
  // The 4-byte offset of IFD0 (always 4) and the next-IFD fields after IFD0 and IFD1.
  size_t ifd0OffsetField = 4, ifd0NextField = 0, ifd1NextField = 0;
  // Per directory and tag: the entry's count field and its 4-byte value field.
  std::map<std::pair<int, uint16_t>, size_t> countField, valueField;
  // Per directory: the entry-count field.
  std::map<int, size_t> entryCountField;

  size_t Value(Ifd ifd, uint16_t tag) const { return valueField.at({(int)ifd, tag}); }
  size_t Count(Ifd ifd, uint16_t tag) const { return countField.at({(int)ifd, tag}); }
};

inline void PutU16(Bytes& b, size_t at, uint16_t v, bool big) {
  b[at] = big ? (uint8_t)(v >> 8) : (uint8_t)v;
  b[at + 1] = big ? (uint8_t)v : (uint8_t)(v >> 8);
}
inline void PutU32(Bytes& b, size_t at, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (big ? 8 * (3 - i) : 8 * i));
}
inline void AppendU16(Bytes& b, uint16_t v, bool big) {
  b.resize(b.size() + 2);
  PutU16(b, b.size() - 2, v, big);
}
inline void AppendU32(Bytes& b, uint32_t v, bool big) {
  b.resize(b.size() + 4);
  PutU32(b, b.size() - 4, v, big);
}

class ExifBuilder {
 public:
  explicit ExifBuilder(bool bigEndian = false) : big_(bigEndian) {}

  bool BigEndian() const { return big_; }

  ExifBuilder& Short(Ifd ifd, uint16_t tag, uint16_t v) {
    Bytes p;
    AppendU16(p, v, big_);
    return Raw(ifd, tag, kShort, 1, p);
  }
  ExifBuilder& Shorts(Ifd ifd, uint16_t tag, const std::vector<uint16_t>& vs) {
    Bytes p;
    for (uint16_t v : vs) AppendU16(p, v, big_);
    return Raw(ifd, tag, kShort, (uint32_t)vs.size(), p);
  }
  ExifBuilder& Long(Ifd ifd, uint16_t tag, uint32_t v) {
    Bytes p;
    AppendU32(p, v, big_);
    return Raw(ifd, tag, kLong, 1, p);
  }
  // The text with its terminating zero byte.
  ExifBuilder& Ascii(Ifd ifd, uint16_t tag, const std::string& text) {
    Bytes p(text.begin(), text.end());
    p.push_back(0);
    return Raw(ifd, tag, kAscii, (uint32_t)p.size(), p);
  }
  ExifBuilder& Rational(Ifd ifd, uint16_t tag, uint32_t num, uint32_t den) {
    Bytes p;
    AppendU32(p, num, big_);
    AppendU32(p, den, big_);
    return Raw(ifd, tag, kRational, 1, p);
  }
  // Any entry; the payload is in the block's byte order, inline when it fits in 4 bytes.
  ExifBuilder& Raw(Ifd ifd, uint16_t tag, uint16_t type, uint32_t count, const Bytes& payload) {
    fields_[(int)ifd].push_back(Field{tag, type, count, payload});
    if (ifd == Ifd::Exif) exifPointer_ = true;
    return *this;
  }
  // IFD1 with Compression 6 and the thumbnail's offset and length, then the bytes themselves.
  ExifBuilder& Thumbnail(const Bytes& jpeg) {
    thumbnail_ = jpeg;
    hasThumbnail_ = true;
    return *this;
  }
  // Whether IFD0 points to an Exif IFD (on by default; an Exif IFD without fields is empty).
  ExifBuilder& ExifPointer(bool on) {
    exifPointer_ = on;
    return *this;
  }

  // The TIFF block: header, IFD0 and its data, the Exif IFD and its data, IFD1 and its data, the
  // thumbnail.
  Bytes Tiff(Layout* layout = nullptr) const {
    Layout l;
    Bytes b;
    b.push_back(big_ ? 'M' : 'I');
    b.push_back(big_ ? 'M' : 'I');
    AppendU16(b, 42, big_);
    AppendU32(b, 8, big_);

    std::vector<Field> ifd0 = fields_[0];
    if (exifPointer_) ifd0.push_back(Field{0x8769, kLong, 1, Bytes(4, 0)});
    std::vector<Field> ifd1 = fields_[1];
    if (hasThumbnail_) {
      Bytes six;
      AppendU16(six, 6, big_);
      ifd1.insert(ifd1.begin(), Field{0x0103, kShort, 1, six});
      ifd1.push_back(Field{0x0201, kLong, 1, Bytes(4, 0)});
      ifd1.push_back(Field{0x0202, kLong, 1, Bytes(4, 0)});
    }
    const bool hasIfd1 = !ifd1.empty();

    l.ifd0 = b.size();
    l.ifd0NextField = WriteIfd(b, l, Ifd::Zero, ifd0);
    if (exifPointer_) {
      l.hasExif = true;
      l.exif = b.size();
      PutU32(b, l.Value(Ifd::Zero, 0x8769), (uint32_t)l.exif, big_);
      WriteIfd(b, l, Ifd::Exif, fields_[2]);
    }
    if (hasIfd1) {
      l.hasIfd1 = true;
      l.ifd1 = b.size();
      PutU32(b, l.ifd0NextField, (uint32_t)l.ifd1, big_);
      l.ifd1NextField = WriteIfd(b, l, Ifd::One, ifd1);
    }
    if (hasThumbnail_) {
      l.thumbnail = b.size();
      b.insert(b.end(), thumbnail_.begin(), thumbnail_.end());
      PutU32(b, l.Value(Ifd::One, 0x0201), (uint32_t)l.thumbnail, big_);
      PutU32(b, l.Value(Ifd::One, 0x0202), (uint32_t)thumbnail_.size(), big_);
    }
    if (layout) *layout = l;
    return b;
  }

 private:
  struct Field {
    uint16_t tag, type;
    uint32_t count;
    Bytes payload;
  };

  // One directory: count, entries, next-IFD offset 0, then the payloads that do not fit inline.
  // Returns the position of its next-IFD field.
  size_t WriteIfd(Bytes& b, Layout& l, Ifd ifd, const std::vector<Field>& fields) const {
    const size_t start = b.size();
    l.entryCountField[(int)ifd] = start;
    AppendU16(b, (uint16_t)fields.size(), big_);
    size_t data = start + 2 + 12 * fields.size() + 4;
    Bytes tail;
    for (const Field& f : fields) {
      AppendU16(b, f.tag, big_);
      AppendU16(b, f.type, big_);
      l.countField[{(int)ifd, f.tag}] = b.size();
      AppendU32(b, f.count, big_);
      l.valueField[{(int)ifd, f.tag}] = b.size();
      if (f.payload.size() <= 4) {
        Bytes inlineValue = f.payload;
        inlineValue.resize(4, 0);
        b.insert(b.end(), inlineValue.begin(), inlineValue.end());
      } else {
        AppendU32(b, (uint32_t)(data + tail.size()), big_);
        tail.insert(tail.end(), f.payload.begin(), f.payload.end());
        if (tail.size() % 2) tail.push_back(0);  // word alignment
      }
    }
    const size_t next = b.size();
    AppendU32(b, 0, big_);
    b.insert(b.end(), tail.begin(), tail.end());
    return next;
  }

  bool big_;
  std::vector<Field> fields_[3];
  Bytes thumbnail_;
  bool hasThumbnail_ = false;
  bool exifPointer_ = true;
};

// The APP1 segment: FF E1, its length, "Exif" 00 00 and the TIFF block.
inline Bytes ExifSegment(const Bytes& tiff) {
  Bytes b = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  const size_t length = tiff.size() + 8;
  b[2] = (uint8_t)(length > 0xFFFF ? 0xFF : length >> 8);
  b[3] = (uint8_t)(length > 0xFFFF ? 0xFF : length);
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

// Any marker segment with its payload.
inline Bytes Segment(uint8_t marker, const Bytes& payload) {
  Bytes b = {0xFF, marker, (uint8_t)((payload.size() + 2) >> 8), (uint8_t)(payload.size() + 2)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A baseline greyscale JPEG of one flat grey: every 8 x 8 block is DC 0 and end-of-block, each
// coded in one bit by one-symbol Huffman tables.
inline Bytes FlatJpeg(uint16_t width, uint16_t height) {
  Bytes b = {0xFF, 0xD8};
  Bytes dqt = {0x00};
  dqt.resize(65, 1);
  Bytes s = Segment(0xDB, dqt);
  b.insert(b.end(), s.begin(), s.end());
  s = Segment(0xC0, {8, (uint8_t)(height >> 8), (uint8_t)height, (uint8_t)(width >> 8), (uint8_t)width, 1, 1, 0x11, 0});
  b.insert(b.end(), s.begin(), s.end());
  for (uint8_t tableClass : {0x00, 0x10}) {
    Bytes dht = {tableClass, 1};
    dht.resize(17, 0);
    dht.push_back(0);  // the one symbol: DC category 0, or AC end-of-block
    s = Segment(0xC4, dht);
    b.insert(b.end(), s.begin(), s.end());
  }
  s = Segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  b.insert(b.end(), s.begin(), s.end());
  const size_t blocks = (size_t)((width + 7) / 8) * ((height + 7) / 8);
  const size_t bits = blocks * 2;
  Bytes scan((bits + 7) / 8, 0);
  if (bits % 8) scan.back() = (uint8_t)(0xFF >> (bits % 8));  // padding with one-bits
  b.insert(b.end(), scan.begin(), scan.end());
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// A JPEG file: SOI, the given segments (APP0, APP1, ...) in order, then the picture's own
// segments after its SOI.
inline Bytes JpegFile(const std::vector<Bytes>& segments, const Bytes& picture) {
  Bytes b = {0xFF, 0xD8};
  for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), picture.begin() + 2, picture.end());
  return b;
}

// The file position of the TIFF header in a JpegFile whose first segment is the EXIF one.
constexpr size_t kTiffInFile = 12;

// A camera-like block: IFD0 with the usual fields and the orientation, an Exif IFD with dates and
// pixel dimensions, and an IFD1 thumbnail when one is given.
inline ExifBuilder CameraExif(bool bigEndian, uint16_t orientation, const Bytes& thumbnail) {
  ExifBuilder e(bigEndian);
  e.Long(Ifd::Zero, 0x0100, 4000)
      .Long(Ifd::Zero, 0x0101, 3000)
      .Ascii(Ifd::Zero, 0x010F, "Ostrell")
      .Ascii(Ifd::Zero, 0x0110, "Test Camera 7")
      .Short(Ifd::Zero, 0x0112, orientation)
      .Rational(Ifd::Zero, 0x011A, 72, 1)
      .Short(Ifd::Zero, 0x0128, 2)
      .Ascii(Ifd::Zero, 0x0131, "Fixture 1.0")
      .Ascii(Ifd::Zero, 0x0132, "2009:07:14 18:30:05")
      .Short(Ifd::Zero, 0x0213, 1)
      .Short(Ifd::Exif, 0x8822, 2)
      .Ascii(Ifd::Exif, 0x9003, "2009:07:14 18:30:01")
      .Ascii(Ifd::Exif, 0x9004, "2009:07:14 18:30:02")
      .Short(Ifd::Exif, 0x9209, 16)
      .Ascii(Ifd::Exif, 0x9291, "42")
      .Short(Ifd::Exif, 0xA001, 1)
      .Long(Ifd::Exif, 0xA002, 4000)
      .Long(Ifd::Exif, 0xA003, 3000);
  if (!thumbnail.empty()) e.Thumbnail(thumbnail).Short(Ifd::One, 0x0128, 3);
  return e;
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace vekexif

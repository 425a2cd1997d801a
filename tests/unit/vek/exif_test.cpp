// The EXIF reader on JPEG files made here: both byte orders, every orientation, with and without
// an embedded thumbnail, the decoding rules of the entries and dates, and blocks that are
// truncated, point at themselves or lie about their offsets and sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../fuzz/VekExifSamples.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekExifInfo.h"

namespace {

using vekexif::Bytes;
using vekexif::ExifBuilder;
using vekexif::Ifd;
using vekexif::Layout;

constexpr uint16_t kOrientation = 0x0112;

// What one reader gave.
struct Read {
  // This flag and the thumbnail are independent results. A block without the Exif IFD pointer
  // gives a thumbnail but false here, and a photo without a thumbnail still gives true.
  bool parsed = false;
  Bytes thumbnail;
  SVekExifInfo info;
  std::vector<SVekExifTag> tags;
  // 1 stands for "MM" and 0 for "II", so 0 by itself does not prove that a block was found.
  uint8_t byteOrder = 0;

  // Gives the first entry with this tag in the reader's order, or null when there is none. The
  // pointer leads into `tags`, so it is good only as long as this Read lives and its table is left
  // alone.
  const SVekExifTag* Tag(uint32_t tag) const {
    for (const SVekExifTag& t : tags)
      if (t.tag == tag) return &t;
    return nullptr;
  }
};

// Copies everything out of the reader, because ReadFile's reader is a local that is gone when the
// result is checked. A test that needs the reader itself, for two opens or the narrow open, calls
// this directly.
Read ReadWith(CVekExifInfo& exif) {
  Read r;
  r.parsed = exif.IsParsed();
  const int64_t size = exif.m_Thumbnail.GetSize();
  // The buffer's pointer is used only when there are bytes. Without a thumbnail the vector stays
  // empty, which is what the tests compare with.
  if (size > 0) r.thumbnail.assign(exif.m_Thumbnail.GetBuf(), exif.m_Thumbnail.GetBuf() + size);
  r.info = exif.GetExifInfo();
  r.tags = exif.GetTags();
  r.byteOrder = exif.GetByteOrder();
  return r;
}

// Each call uses a fresh reader, so nothing carries over from one file to the next. The flag has
// to be set before open, because the results are collected straight after it.
Read ReadFile(const std::wstring& path, bool readThumbnail = true) {
  CVekExifInfo exif;
  exif.m_bReadThumbnail = readThumbnail;
  exif.open(path.c_str());
  return ReadWith(exif);
}

// The OLE date of the moment, with the half millisecond the library's conversion adds.
DATE OleDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  DATE d = 0;
  // A refused conversion marks the test as failed but does not stop it; the date returned is then
  // just the half millisecond.
  EXPECT_TRUE(SystemTimeToVariantTime(&t, &d));
  // A DATE counts days and a day has 86,400,000 ms, so half a millisecond is about 5.8e-9. The
  // tests compare within 1e-9 days, about 0.09 ms, so without this term every real date would
  // miss.
  return d + 0.5 / 86400000.0;
}

class VekExif : public orvtest::IsolatedTest {
 protected:
  // Writes the file into the test's folder and gives its Windows-form path.
  std::wstring Write(const std::string& name, const Bytes& bytes) {
    // Loops write the same name again in each round, so a write has to replace the whole earlier
    // file. A failed write is reported here, before the reader's results can mislead.
    EXPECT_TRUE(vekexif::WriteFile(Path(name), bytes));
    return WinPath(name);
  }
  // A camera-like JPEG: EXIF first, then the picture.
  static Bytes Photo(const Bytes& tiff) { return vekexif::JpegFile({vekexif::ExifSegment(tiff)}, vekexif::FlatJpeg(64, 48)); }

  // Its 160 x 120 pixels differ from the 64 x 48 picture in Photo, so a reader that returned the
  // main picture's bytes instead of the thumbnail's would be noticed.
  const Bytes thumb_ = vekexif::FlatJpeg(160, 120);
};

// ---------------------------------------------------------------- the main road

TEST_F(VekExif, ReadsThumbnailAndValuesInBothByteOrdersAndEveryOrientation) {
  // Two byte orders, eight orientations and two thumbnail choices make 32 photos. The other values
  // are the same in each of them, so a wrong one points at the byte order or at the entries around
  // it.
  for (bool big : {false, true})
    for (uint16_t orientation = 1; orientation <= 8; ++orientation)
      for (bool withThumbnail : {true, false}) {
        SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << " orientation " << orientation
                                        << (withThumbnail ? " with" : " without") << " thumbnail");
        // Empty thumbnail bytes ask the builder for a photo without a thumbnail. Compression and
        // the thumbnail length are then expected to stay 0 below.
        const Bytes tiff = vekexif::CameraExif(big, orientation, withThumbnail ? thumb_ : Bytes()).Tiff();
        const Read r = ReadFile(Write("photo.jpg", Photo(tiff)));
        EXPECT_TRUE(r.parsed);
        EXPECT_EQ(r.byteOrder, big ? 1 : 0);
        EXPECT_EQ(r.info.Orientation, orientation);
        EXPECT_EQ(r.thumbnail, withThumbnail ? thumb_ : Bytes());

        EXPECT_EQ(r.info.ImageWidth, 4000u);
        EXPECT_EQ(r.info.ImageLength, 3000u);
        EXPECT_EQ(r.info.PixelXDimension, 4000u);
        EXPECT_EQ(r.info.PixelYDimension, 3000u);
        EXPECT_EQ(r.info.Make, L"Ostrell");
        EXPECT_EQ(r.info.Model, L"Test Camera 7");
        EXPECT_EQ(r.info.Software, L"Fixture 1.0");
        EXPECT_EQ(r.info.SubSecTimeOriginal, L"42");
        EXPECT_EQ(r.info.ExposureProgram, 2);
        EXPECT_EQ(r.info.Flash, 16);
        EXPECT_EQ(r.info.ColorSpace, 1);
        EXPECT_EQ(r.info.YCbCrPositioning, 1);
        EXPECT_NEAR(r.info.DateTime, OleDate(2009, 7, 14, 18, 30, 5), 1e-9);
        EXPECT_NEAR(r.info.DateTimeOriginal, OleDate(2009, 7, 14, 18, 30, 1), 1e-9);
        EXPECT_NEAR(r.info.DateTimeDigitized, OleDate(2009, 7, 14, 18, 30, 2), 1e-9);
        // IFD0 comes first: its ResolutionUnit (2) wins over IFD1's (3); Compression only IFD1 has.
        EXPECT_EQ(r.info.ResolutionUnit, 2);
        EXPECT_EQ(r.info.Compression, withThumbnail ? 6 : 0);
        EXPECT_EQ(r.info.JPEGInterchangeFormatLength, withThumbnail ? thumb_.size() : 0u);
        // RATIONAL values are offsets and read as 0.
        ASSERT_NE(r.Tag(0x011A), nullptr);
        // A RATIONAL is two 32-bit numbers, 8 bytes, and cannot fit into the 4-byte value field of
        // an entry. The field therefore holds a position, and the table has to say so.
        EXPECT_TRUE(r.Tag(0x011A)->valueIsOffset);
      }
}

// The same kind of photo gives its thumbnail when the flag is set, so what is missing here is due
// to the flag alone. IFD0 is still read in full: Orientation 6 comes through.
TEST_F(VekExif, WithoutTheFlagIFD1IsSkipped) {
  const std::wstring path = Write("photo.jpg", Photo(vekexif::CameraExif(true, 6, thumb_).Tiff()));
  const Read r = ReadFile(path, false);
  EXPECT_TRUE(r.parsed);
  EXPECT_TRUE(r.thumbnail.empty());
  EXPECT_EQ(r.Tag(0x0201), nullptr) << "IFD1's entries are not in the table";
  EXPECT_EQ(r.Tag(0x0103), nullptr);
  EXPECT_EQ(r.info.Compression, 0);
  EXPECT_EQ(r.info.Orientation, 6u);
}

TEST_F(VekExif, TheThumbnailIsTheBytesAtItsOffset) {
  Layout layout;
  const Bytes tiff = vekexif::CameraExif(false, 1, thumb_).Tiff(&layout);
  const Read r = ReadFile(Write("photo.jpg", Photo(tiff)));
  ASSERT_EQ(r.thumbnail.size(), thumb_.size());
  // The builder's positions count from the TIFF header, and `tiff` begins with that header, so the
  // offset indexes it directly. In the finished file the same byte lies kTiffInFile further on.
  const Bytes inBlock(tiff.begin() + layout.thumbnail, tiff.begin() + layout.thumbnail + thumb_.size());
  EXPECT_EQ(r.thumbnail, inBlock);
  // The value is kept as the entry states it, relative to the TIFF header, and is not turned into
  // a file position.
  EXPECT_EQ(r.info.JPEGInterchangeFormat, layout.thumbnail);
}

// The reader may ask for read access only, since a request to write as well can be refused on such
// a file.
TEST_F(VekExif, AReadOnlyPhotoStillGivesItsThumbnail) {
  const std::wstring path = Write("readonly.jpg", Photo(vekexif::CameraExif(false, 8, thumb_).Tiff()));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Makes sure that the attribute really took hold; otherwise the test would pass on an ordinary
  // writable file and show nothing.
  ASSERT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  const Read r = ReadFile(path);
  EXPECT_EQ(r.thumbnail, thumb_);
  EXPECT_EQ(r.info.Orientation, 8u);
}

TEST_F(VekExif, AWidePathOutsideAsciiIsOpened) {
  const std::string name = "f\xc3\xb6t\xc3\xb3 \xe6\x97\xa5.jpg";  // UTF-8 on disk
  Write(name, Photo(vekexif::CameraExif(false, 3, thumb_).Tiff()));
  const std::wstring path = OrvToWindowsPath(Path(name));
  // Confirms that the path handed to the reader holds the real characters. The last one, U+65E5,
  // takes three bytes in UTF-8 and does not fit into one byte, so a path narrowed on its way to
  // the file system would not find the file.
  ASSERT_NE(path.find(L"f\u00f6t\u00f3 \u65e5.jpg"), std::wstring::npos);
  const Read r = ReadFile(path);
  EXPECT_EQ(r.thumbnail, thumb_);
  EXPECT_EQ(r.info.Orientation, 3u);
}

TEST_F(VekExif, TheNarrowOpenTakesAWindowsFormPath) {
  Write("narrow.jpg", Photo(vekexif::CameraExif(false, 5, thumb_).Tiff()));
  std::string path;
  // Each wide character is cut down to one char, which is right for ASCII only. The test's folder
  // has to have an ASCII path for this to name the same file.
  for (wchar_t c : WinPath("narrow.jpg")) path.push_back((char)c);
  CVekExifInfo exif;
  exif.m_bReadThumbnail = true;
  exif.open(path.c_str());
  EXPECT_EQ(ReadWith(exif).thumbnail, thumb_);
}

TEST_F(VekExif, ASecondOpenChangesNothing) {
  CVekExifInfo exif;
  exif.m_bReadThumbnail = true;
  exif.open(Write("a.jpg", Photo(vekexif::CameraExif(false, 6, thumb_).Tiff())).c_str());
  // The second photo differs in byte order, orientation and thumbnail, so any part of it that
  // replaced the first result would show up in the checks below.
  exif.open(Write("b.jpg", Photo(vekexif::CameraExif(true, 3, vekexif::FlatJpeg(8, 8)).Tiff())).c_str());
  const Read r = ReadWith(exif);
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.thumbnail, thumb_);
  EXPECT_EQ(r.info.Orientation, 6u);
}

// ---------------------------------------------------------------- entries and dates


TEST_F(VekExif, EntriesAreDecodedByTypeAndCount) {
  ExifBuilder e(true);
  e.Shorts(Ifd::Zero, 0x0102, {8, 8, 8})  // before Orientation: must not disturb it
      .Short(Ifd::Zero, kOrientation, 6)
      .Raw(Ifd::Zero, 0x0111, vekexif::kLong, 2, Bytes{0, 0, 0, 1, 0, 0, 0, 2})
      .Raw(Ifd::Zero, 0x9000, vekexif::kUndefined, 4, Bytes{'0', '2', '3', '0'})
      .Raw(Ifd::Zero, 0x9001, vekexif::kByte, 2, Bytes{1, 2})
      .Raw(Ifd::Zero, 0x9002, vekexif::kByte, 3, Bytes{1, 2, 3})
      .Raw(Ifd::Zero, 0x9005, vekexif::kUndefined, 5, Bytes{1, 2, 3, 4, 5})
      .Raw(Ifd::Zero, 0x9006, 12, 0, Bytes{})  // DOUBLE, its count set below
      .Raw(Ifd::Zero, 0x9009, 13, 9, Bytes{9, 9})  // no TIFF type: size 0
      .Ascii(Ifd::Zero, 0x010E, "abc")        // 4 bytes with its zero: inline
      .Ascii(Ifd::Zero, 0x013B, "abcd");      // 5 bytes: at an offset
  Layout layout;
  Bytes tiff = e.Tiff(&layout);
  // 0x20000000 DOUBLEs are 2^32 bytes: in 32 bits that size would wrap round to 0.
  vekexif::PutU32(tiff, layout.Count(Ifd::Zero, 0x9006), 0x20000000u, true);
  // Reads an entry's 4-byte value field as a big-endian number, matching the builder above. For
  // values stored elsewhere this is the offset the builder picked, so the expectations do not
  // depend on its layout.
  auto fieldU32 = [&](uint16_t tag) {
    const size_t at = layout.Value(Ifd::Zero, tag);
    return (uint32_t)tiff[at] << 24 | (uint32_t)tiff[at + 1] << 16 | (uint32_t)tiff[at + 2] << 8 | tiff[at + 3];
  };
  const Read r = ReadFile(Write("entries.jpg", Photo(tiff)));
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.info.Orientation, 6u);
  EXPECT_EQ(r.info.StripOffsets, CVekExifInfo::kLongArrayMarker);
  EXPECT_EQ(r.info.ImageDescription, L"abc");
  EXPECT_EQ(r.info.Artist, L"abcd");

  // Up to 4 bytes sit in the field itself, more are reached by an offset: "abc" with its zero is 4
  // bytes and reads 61 62 63 00, "abcd" is 5 and gives an offset. Arrays of SHORT or LONG are the
  // exception. Three SHORTs take 6 bytes, yet the entry holds a marker and is not flagged as an
  // offset.
  struct Case {
    uint32_t tag;
    uint32_t value;
    bool offset;
  } cases[] = {
      {0x0102, CVekExifInfo::kShortArrayMarker, false},
      {kOrientation, 6, false},
      {0x0111, CVekExifInfo::kLongArrayMarker, false},
      {0x9000, 0x30323330u, false},  // 4 bytes: the field as a u32
      {0x9001, 0x0102u, false},      // 2 bytes: the field's first two bytes as a u16
      {0x9002, 0x01020300u, false},  // 3 bytes: the field as a u32
      {0x9005, fieldU32(0x9005), true},
      {0x9006, 0, true},
      {0x9009, 0, false},
      {0x010E, 0x61626300u, false},
      {0x013B, fieldU32(0x013B), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag 0x" << std::hex << c.tag);
    const SVekExifTag* t = r.Tag(c.tag);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->value, c.value);
    EXPECT_EQ(t->valueIsOffset, c.offset);
    // The table counts positions from the start of the file, while the layout counts from the TIFF
    // header, hence the added kTiffInFile.
    EXPECT_EQ(t->valuePosition, vekexif::kTiffInFile + layout.Value(Ifd::Zero, (uint16_t)c.tag));
  }
}

TEST_F(VekExif, DatesAreReadByPosition) {
  // The fields sit at fixed columns: year at 0, month at 5, day at 8, hour at 11, minute at 14 and
  // second at 17. That is why dashes and a T between them make no difference. An expected 0.0 is
  // the same value as when no date is present.
  struct Case {
    const char* text;
    DATE expected;
  } cases[] = {
      {"2009:07:14 18:30:05", OleDate(2009, 7, 14, 18, 30, 5)},
      {"2009-07-14T18:30:05", OleDate(2009, 7, 14, 18, 30, 5)},  // the separators are not checked
      {"2009:07:14", OleDate(2009, 7, 14, 0, 0, 0)},             // missing pieces are 0
      {"0000:00:00 00:00:00", 0.0},
      {"    :  :     :  :  ", 0.0},
      {"<none>", 0.0},
      {"", 0.0},
      {"2009:13:14 18:30:05", 0.0},  // refused by the conversion
      {"2009:02:30 00:00:00", 0.0},
      {"0000:01:01 00:00:00", 0.0},
  };
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (big ? "MM " : "II ") << '"' << c.text << '"');
      ExifBuilder e(big);
      e.Ascii(Ifd::Zero, 0x0132, c.text)
          .Short(Ifd::Zero, kOrientation, 6)
          .Ascii(Ifd::Zero, 0x010F, "Ostrell")
          .Ascii(Ifd::Exif, 0x9003, "2010:01:02 03:04:05");
      const Read r = ReadFile(Write("date.jpg", Photo(e.Tiff())));
      EXPECT_NEAR(r.info.DateTime, c.expected, 1e-9);
      // A date that is refused does not stop the parse: what follows is still read.
      EXPECT_TRUE(r.parsed);
      EXPECT_EQ(r.info.Orientation, 6u);
      EXPECT_EQ(r.info.Make, L"Ostrell");
      EXPECT_NEAR(r.info.DateTimeOriginal, OleDate(2010, 1, 2, 3, 4, 5), 1e-9);
    }
}

// ---------------------------------------------------------------- files that give nothing

TEST_F(VekExif, FilesWithoutAUsableExifBlockGiveNothing) {
  const Bytes tiff = vekexif::CameraExif(false, 6, thumb_).Tiff();
  // XMP travels in an APP1 segment too, so the marker alone does not identify EXIF. The reader
  // judges the first APP1 and does not go on to a later one, even when that holds a good block.
  const Bytes xmp = vekexif::Segment(0xE1, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0});
  Bytes badOrder = Photo(tiff);
  // kTiffInFile is where the two byte-order letters lie; both are overwritten, giving "XX".
  badOrder[vekexif::kTiffInFile] = badOrder[vekexif::kTiffInFile + 1] = 'X';
  Bytes badHeader = Photo(tiff);
  // The byte just before the TIFF header is the second of the two zeros that end the "Exif"
  // identifier.
  badHeader[vekexif::kTiffInFile - 1] = 1;  // "Exif" 00 01
  // After FF D8 the bytes run FF FF E1. The first two are taken as a pair, so E1 is left without
  // its FF and the valid segment behind it is not recognised.
  Bytes pairBeforeMarker = {0xFF, 0xD8, 0xFF};  // FF FF E1 is no marker
  const Bytes segment = vekexif::ExifSegment(tiff);
  pairBeforeMarker.insert(pairBeforeMarker.end(), segment.begin(), segment.end());
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"text", Bytes{'n', 'o', ' ', 'j', 'p', 'e', 'g'}},
      {"JPEG without APP1", vekexif::FlatJpeg(16, 16)},
      {"first APP1 is XMP", vekexif::JpegFile({xmp, segment}, vekexif::FlatJpeg(16, 16))},
      {"byte order XX", badOrder},
      {"not Exif 00 00", badHeader},
      {"FF FF E1", pairBeforeMarker},
      {"marker at the end", Bytes{0xFF, 0xD8, 0xFF, 0xE1}},
      {"header cut short", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'E', 'x', 'i'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadFile(Write("nothing.jpg", c.bytes));
    EXPECT_FALSE(r.parsed);
    EXPECT_TRUE(r.thumbnail.empty());
    // Nothing may be half filled: a refused file leaves the values as they are in a reader that
    // has opened nothing.
    EXPECT_EQ(r.info.Orientation, 0u);
    EXPECT_TRUE(r.tags.empty());
  }
}

// The marker is looked for block by block: wherever the blocks end, FF E1 is found and FF FF E1 is
// no marker. The blocks are 4, 8, 16, 32 and then 64 KiB, so these offsets straddle their ends.
TEST_F(VekExif, TheMarkerIsFoundWhereverTheReadBlocksEnd) {
  // Offsets inside the segment count from its own TIFF header, so the same bytes are valid
  // wherever in the file they are placed.
  const Bytes segment = vekexif::ExifSegment(vekexif::CameraExif(false, 3, thumb_).Tiff());
  // The blocks end at 4096, 12288, 28672, 61440, 126976 and 192512. A marker at 4095 has its FF as
  // the last byte of one block and its E1 as the first of the next; one at 4094 or 4096 lies whole
  // on one side.
  for (size_t at : {size_t(4094), size_t(4095), size_t(4096), size_t(12287), size_t(28671), size_t(61439),
                    size_t(126975), size_t(126976), size_t(192511), size_t(200000)}) {
    SCOPED_TRACE(testing::Message() << "marker at " << at);
    // Zero padding contains no FF, so apart from the file's first byte nothing ahead of the
    // segment can start a marker or pair up with it.
    Bytes file(at, 0x00);
    file[0] = 0xFF;
    file[1] = 0xD8;
    file.insert(file.end(), segment.begin(), segment.end());
    Read r = ReadFile(Write("padded.jpg", file));
    EXPECT_TRUE(r.parsed);
    EXPECT_EQ(r.info.Orientation, 3u);
    EXPECT_EQ(r.thumbnail, thumb_);

    // With the marker at 4096 the extra FF is the last byte of the first block and the marker's FF
    // the first of the second, so the pairing has to carry over from block to block as well.
    file[at - 1] = 0xFF;  // FF FF E1: the marker's FF is taken by the pair before it
    r = ReadFile(Write("paired.jpg", file));
    EXPECT_FALSE(r.parsed);
    EXPECT_TRUE(r.thumbnail.empty());
  }
}

TEST_F(VekExif, PathsThatOpenNoFileGiveNothing) {
  ASSERT_EQ(::mkdir(Path("folder.jpg").c_str(), 0700), 0);
  // A missing file, a folder with a photo's name and an empty path have to end the same way,
  // without a result and without an exception.
  for (const std::wstring& path : {WinPath("missing.jpg"), WinPath("folder.jpg"), std::wstring()}) {
    const Read r = ReadFile(path);
    EXPECT_FALSE(r.parsed);
    EXPECT_TRUE(r.thumbnail.empty());
  }
  CVekExifInfo exif;
  // The casts choose between the wide and the narrow open, as a bare nullptr would fit both.
  exif.open(static_cast<const wchar_t*>(nullptr));
  exif.open(static_cast<const char*>(nullptr));
  EXPECT_FALSE(exif.IsParsed());
}

TEST_F(VekExif, AnApp0BeforeTheExifSegmentIsPassedOver) {
  // The search passes over other segments and stops at the first FF E1, so this APP0, which
  // contains no such pair, does not hide the EXIF segment behind it.
  const Bytes jfif = vekexif::Segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
  const Bytes file = vekexif::JpegFile({jfif, vekexif::ExifSegment(vekexif::CameraExif(true, 7, thumb_).Tiff())},
                                       vekexif::FlatJpeg(16, 16));
  const Read r = ReadFile(Write("jfif.jpg", file));
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.thumbnail, thumb_);
  EXPECT_EQ(r.info.Orientation, 7u);
}

TEST_F(VekExif, WithoutAnExifIFDPointerTheThumbnailIsReadButNoValue) {
  ExifBuilder e = vekexif::CameraExif(false, 6, thumb_);
  // IsParsed and the values depend on this pointer being present, while the thumbnail is reached
  // through IFD1 and does not. A pointer that is present but leads past the end is a different
  // case: the table below expects IFD0's values there.
  e.ExifPointer(false);
  // The camera fields of the Exif IFD went with it; IFD0 keeps its own.
  const Read r = ReadFile(Write("nopointer.jpg", Photo(e.Tiff())));
  EXPECT_FALSE(r.parsed);
  EXPECT_EQ(r.thumbnail, thumb_);
  EXPECT_EQ(r.info.Orientation, 0u);
  EXPECT_TRUE(r.info.Make.IsEmpty());
}

// ---------------------------------------------------------------- hostile blocks

// A photo (orientation 6, with thumbnail) changed after it was built; positions are the
// builder's, counted from the TIFF header, which lies at kTiffInFile in the file.
struct Hostile {
  const char* name;
  // Changes the file; gets the layout and the byte order.
  void (*change)(Bytes& file, const Layout& l, bool big);
  bool thumbnail;        // whether the thumbnail is still read
  uint32_t orientation;  // what Orientation reads
  // The case with 65535 entries uses -1: entries beyond the real ones are read from whatever bytes
  // follow, so the test leaves this result open.
  int parsed;            // 1, 0, or -1 for either
};

// Adds kTiffInFile because the layout's positions count from the TIFF header and `f` is the whole
// file. `big` has to be the order the photo was built in, or the changed number would be read with
// its bytes reversed.
void At32(Bytes& f, size_t tiffPos, uint32_t v, bool big) { vekexif::PutU32(f, vekexif::kTiffInFile + tiffPos, v, big); }
void At16(Bytes& f, size_t tiffPos, uint16_t v, bool big) { vekexif::PutU16(f, vekexif::kTiffInFile + tiffPos, v, big); }

// Each row changes one photo and states what must survive. Damage to IFD1 or to the thumbnail's
// entries costs only the thumbnail, damage to the Exif IFD or to Make leaves both results, and an
// IFD0 out of reach leaves nothing.
const Hostile kHostile[] = {
    {"thumbnail length 0xFFFFFFFF",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0202), 0xFFFFFFFFu, big); }, false, 6, 1},
    {"thumbnail length 0x7FFFFFF0",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0202), 0x7FFFFFF0u, big); }, false, 6, 1},
    {"thumbnail one byte past the end",
     [](Bytes& f, const Layout& l, bool big) {
       // Offset plus length ends one byte behind the file. The limit is the end of the file, not
       // of the EXIF segment, so the picture after the segment counts as available.
       At32(f, l.Value(Ifd::One, 0x0202), (uint32_t)(f.size() - vekexif::kTiffInFile - l.thumbnail + 1), big);
     },
     false, 6, 1},
    {"thumbnail exactly to the end",  // the control: a length that fits is read
     [](Bytes& f, const Layout& l, bool big) {
       // The largest length that still fits. The thumbnail then also contains the picture that
       // follows it, which is why the test compares with the file's bytes and not with thumb_.
       At32(f, l.Value(Ifd::One, 0x0202), (uint32_t)(f.size() - vekexif::kTiffInFile - l.thumbnail), big);
     },
     true, 6, 1},
    {"thumbnail offset wrapping round 32 bits to the file's start",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0201), 0xFFFFFFF4u, big); }, false, 6, 1},
    {"thumbnail offset past the end",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0201), (uint32_t)f.size(), big); }, false,
     6, 1},
    {"thumbnail not JPEG-compressed",
     [](Bytes& f, const Layout& l, bool big) { At16(f, l.Value(Ifd::One, 0x0103), 1, big); }, false, 6, 1},
    {"thumbnail length 0", [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0202), 0, big); },
     false, 6, 1},
    {"thumbnail offset 0", [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::One, 0x0201), 0, big); },
     false, 6, 1},
    {"IFD0 offset wrapping round 32 bits", [](Bytes& f, const Layout& l, bool big) { At32(f, l.ifd0OffsetField, 0xFFFFFFF6u, big); },
     false, 0, 0},
    {"IFD0 past the end", [](Bytes& f, const Layout& l, bool big) { At32(f, l.ifd0OffsetField, 0x7FFFFFFFu, big); },
     false, 0, 0},
    {"IFD0 claims 65535 entries",
     [](Bytes& f, const Layout& l, bool big) { At16(f, l.entryCountField.at((int)Ifd::Zero), 0xFFFF, big); }, false, 6,
     -1},
    {"IFD1 is IFD0", [](Bytes& f, const Layout& l, bool big) { At32(f, l.ifd0NextField, (uint32_t)l.ifd0, big); },
     false, 6, 1},
    {"IFD0 follows itself and is its own Exif IFD",
     [](Bytes& f, const Layout& l, bool big) {
       // Both links lead back to IFD0, so a reader that followed them without remembering where it
       // had been would never finish. The link to the real IFD1 is lost, and the thumbnail with
       // it.
       At32(f, l.ifd0NextField, (uint32_t)l.ifd0, big);
       At32(f, l.Value(Ifd::Zero, 0x8769), (uint32_t)l.ifd0, big);
     },
     false, 6, 1},
    {"IFD1 follows itself", [](Bytes& f, const Layout& l, bool big) { At32(f, l.ifd1NextField, (uint32_t)l.ifd1, big); },
     true, 6, 1},
    {"Exif IFD past the end",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::Zero, 0x8769), 0xFFFFFF00u, big); }, true, 6, 1},
    {"Make claims 0xFFFFFFFF bytes",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Count(Ifd::Zero, 0x010F), 0xFFFFFFFFu, big); }, true, 6, 1},
    {"Make past the end",
     [](Bytes& f, const Layout& l, bool big) { At32(f, l.Value(Ifd::Zero, 0x010F), 0xFFFFFFF0u, big); }, true, 6, 1},
};

TEST_F(VekExif, BlocksThatLieGiveNoThumbnailAndNoCrash) {
  for (bool big : {false, true})
    for (const Hostile& h : kHostile) {
      SCOPED_TRACE(testing::Message() << (big ? "MM " : "II ") << h.name);
      Layout layout;
      const Bytes tiff = vekexif::CameraExif(big, 6, thumb_).Tiff(&layout);
      Bytes file = Photo(tiff);
      // The change is made after the photo is complete, so file.size() in the rows covers the
      // picture too.
      h.change(file, layout, big);
      const Read r = ReadFile(Write("hostile.jpg", file));
      if (h.thumbnail) {
        ASSERT_FALSE(r.thumbnail.empty());
        // Whatever length was read, the bytes are the file's own.
        const Bytes expected(file.begin() + vekexif::kTiffInFile + layout.thumbnail,
                             file.begin() + vekexif::kTiffInFile + layout.thumbnail + r.thumbnail.size());
        EXPECT_EQ(r.thumbnail, expected);
      } else {
        EXPECT_TRUE(r.thumbnail.empty()) << r.thumbnail.size() << " bytes";
      }
      EXPECT_EQ(r.info.Orientation, h.orientation);
      if (h.parsed >= 0) {
        EXPECT_EQ(r.parsed, h.parsed == 1);
      }
      // An entry takes 12 bytes and there are three directories: IFD0, the Exif IFD and IFD1. Even
      // if each of them ran through the whole file, the table could not grow beyond this.
      EXPECT_LE(r.tags.size(), file.size() / 12 * 3) << "every entry read lies in the file";
      // These are the rows where IFD0 itself is out of reach, so not a single entry can have been
      // read.
      if (!h.thumbnail && h.orientation == 0) {
        EXPECT_TRUE(r.tags.empty());
      }
    }
}

TEST_F(VekExif, ATruncatedFileKeepsOnlyAWholeThumbnail) {
  for (bool big : {false, true}) {
    Layout layout;
    const Bytes file = Photo(vekexif::CameraExif(big, 6, thumb_).Tiff(&layout));
    // One past the thumbnail's last byte, counted in the file. A cut exactly here keeps all of it;
    // a cut one byte earlier must give none of it, not a shortened one.
    const size_t thumbnailEnd = vekexif::kTiffInFile + layout.thumbnail + thumb_.size();
    // Runs through each length from the empty file to the whole one, so the cut falls once inside
    // every field. The ASSERTs end the test at the first wrong length.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << " cut at " << cut << " of " << file.size());
      const Read r = ReadFile(Write("cut.jpg", Bytes(file.begin(), file.begin() + cut)));
      if (cut >= thumbnailEnd) {
        ASSERT_EQ(r.thumbnail, thumb_);
      } else {
        ASSERT_TRUE(r.thumbnail.empty()) << r.thumbnail.size() << " bytes";
      }
      // The value is either read whole or left at 0; a cut must not produce some other number.
      ASSERT_TRUE(r.info.Orientation == 6 || r.info.Orientation == 0);
    }
  }
}

// ---------------------------------------------------------------- what is read

// Bytes this process has read from files so far (the kernel's count); -1 when it cannot say.
int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = -1;
  // The file holds pairs of a name and a number. If it cannot be opened or has no such name, the
  // loop ends and -1 is returned.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST_F(VekExif, OnlyTheExifSegmentIsReadOfALargeFile) {
  Bytes file = Photo(vekexif::CameraExif(false, 6, thumb_).Tiff());
  file.resize(file.size() + 8 * 1024 * 1024, 0x5A);  // the picture's data, never looked at
  const std::wstring path = Write("large.jpg", file);
  // Taken after the photo is written, so the difference covers the reader's work. It also includes
  // reading the counter itself, which is why the check below is an upper limit and not an exact
  // number.
  const int64_t before = BytesReadByProcess();
  if (before < 0) GTEST_SKIP() << "no read count for this process";
  const Read r = ReadFile(path);
  const int64_t read = BytesReadByProcess() - before;
  EXPECT_EQ(r.thumbnail, thumb_);
  // The file is over 8 MiB, so reading it whole would exceed 64 KiB more than a hundred times
  // over.
  EXPECT_LT(read, 64 * 1024) << read << " bytes read of " << file.size();
}

}  // namespace

#include "VekExifInfo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/types.h>

#include "OrvWin.h"
#include "VekException.h"
#include "VekFileUtilities.h"
#include "VekLogging.h"
#include "VekStringHelper.h"
#include "VekTime.h"

namespace {

// Tags that steer the reading.
constexpr uint32_t kTagExifIFDPointer = 0x8769;
constexpr uint32_t kTagCompression = 0x0103;
constexpr uint32_t kTagThumbnailOffset = 0x0201;
constexpr uint32_t kTagThumbnailLength = 0x0202;
constexpr uint32_t kCompressionJPEG = 6;

// TIFF field types.
constexpr uint32_t kTypeASCII = 2;
constexpr uint32_t kTypeSHORT = 3;
constexpr uint32_t kTypeLONG = 4;
constexpr uint32_t kTypeRATIONAL = 5;
constexpr uint32_t kTypeSLONG = 9;
constexpr uint32_t kTypeSRATIONAL = 10;

// Bytes per value of the TIFF field types 1 to 12; 0 for any other type.
uint32_t TypeSize(uint32_t type) noexcept {
  static const uint8_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kSizes[type] : 0;
}

// The size of one IFD entry and of an IFD's entry count.
constexpr uint64_t kEntrySize = 12;
constexpr uint64_t kCountSize = 2;

// The piece of a date text at [start, start + length) read as a decimal number: leading blanks
// and a sign allowed, up to the first other character; a missing piece is 0.
int32_t DecimalPiece(const CStringW& text, int start, int length) {
  if (start >= text.GetLength()) return 0;
  const CStringW piece = text.Mid(start, length);
  int i = 0;
  const int n = piece.GetLength();
  while (i < n && (piece[i] == L' ' || piece[i] == L'\t')) ++i;
  bool negative = false;
  if (i < n && (piece[i] == L'+' || piece[i] == L'-')) negative = piece[i++] == L'-';
  int32_t value = 0;
  for (; i < n && piece[i] >= L'0' && piece[i] <= L'9'; ++i) value = value * 10 + (piece[i] - L'0');
  return negative ? -value : value;
}

}  // namespace

SVekExifInfo::SVekExifInfo()
    : DateTime(0),
      DateTimeOriginal(0),
      DateTimeDigitized(0),
      ImageWidth(0),
      ImageLength(0),
      PixelXDimension(0),
      PixelYDimension(0),
      Orientation(0),
      ResolutionUnit(0),
      YCbCrPositioning(0),
      Compression(0),
      PhotometricInterpretation(0),
      SamplesPerPixel(0),
      PlanarConfiguration(0),
      RowsPerStrip(0),
      JPEGInterchangeFormat(0),
      JPEGInterchangeFormatLength(0),
      ColorSpace(0),
      ExposureProgram(0),
      CustomRendered(0),
      ExposureMode(0),
      WhiteBalance(0),
      FocalLengthIn35mmFilm(0),
      SceneCaptureType(0),
      Contrast(0),
      Saturation(0),
      Sharpness(0),
      SubjectDistanceRange(0),
      MeteringMode(0),
      LightSource(0),
      Flash(0),
      FocalPlaneResolutionUnit(0),
      SensingMethod(0),
      StripOffsets(0),
      StripByteCounts(0) {}

CVekExifInfo::CVekExifInfo()
    : m_bReadThumbnail(false),
      m_bParsed(false),
      m_pFile(nullptr),
      m_nByteOrder(0),
      m_nTiffHeaderPos(0),
      m_nIFD0Pos(kNoPosition),
      m_nIFD1Pos(kNoPosition),
      m_nExifIFDPos(kNoPosition),
      m_nIFD0Count(kNoCount),
      m_nIFD1Count(kNoCount),
      m_nExifIFDCount(kNoCount),
      m_nFileSize(0),
      m_nPosition(0),
      m_bFailed(false) {}

CVekExifInfo::~CVekExifInfo() { Close(); }

void CVekExifInfo::Close() noexcept {
  if (m_pFile) std::fclose(m_pFile);
  m_pFile = nullptr;
}

void CVekExifInfo::open(const wchar_t* path) {
  if (m_pFile || !path) return;
  try {
    const CStringW shortPath = CVekFileUtilities::GetShortFilePath(CStringW(path));
    CVekBufMalloc narrow;
    CVekStringHelper::StringToMultiByte(shortPath, narrow, CP_ACP);
    if (narrow.GetSize() <= 0) return;
    const std::string text(reinterpret_cast<const char*>(narrow.GetBuf()), (size_t)narrow.GetSize());
    open(text.c_str());
  } catch (...) {
    // Nothing reaches the caller: a path that cannot be converted simply gives no thumbnail.
  }
}

void CVekExifInfo::open(const char* path) {
  if (m_pFile || !path) return;
  m_bParsed = false;
  // Read-only: a photo the user may not change still gives its thumbnail.
  FILE* file = ::_fsopen(path, "rb", _SH_DENYNO);
  if (!file) return;
  m_pFile = file;
  m_bFailed = false;
  m_nPosition = 0;
  if (::fseeko(file, 0, SEEK_END) != 0) return;
  const off_t size = ::ftello(file);
  if (size < 0 || ::fseeko(file, 0, SEEK_SET) != 0) return;
  m_nFileSize = (uint64_t)size;
  try {
    Parse();
  } catch (...) {
    m_bParsed = false;
  }
}

void CVekExifInfo::Parse() {
  m_bParsed = false;
  m_nTiffHeaderPos = 0;
  if (!FindExifHeader() || !ReadByteOrder() || !ReadIFDs()) return;

  SVekExifInfo& v = m_ExifInfo;
  v.DateTime = GetTagDate(0x0132);
  v.DateTimeOriginal = GetTagDate(0x9003);
  v.DateTimeDigitized = GetTagDate(0x9004);

  v.ImageWidth = GetTagInt(0x0100);
  v.ImageLength = GetTagInt(0x0101);
  v.Orientation = GetTagInt(0x0112);
  v.ResolutionUnit = (uint16_t)GetTagInt(0x0128);
  v.YCbCrPositioning = (uint16_t)GetTagInt(0x0213);
  v.PixelXDimension = GetTagInt(0xA002);
  v.PixelYDimension = GetTagInt(0xA003);
  v.Compression = (uint16_t)GetTagInt(0x0103);
  v.PhotometricInterpretation = (uint16_t)GetTagInt(0x0106);
  v.SamplesPerPixel = (uint16_t)GetTagInt(0x0115);
  v.PlanarConfiguration = (uint16_t)GetTagInt(0x011C);
  v.RowsPerStrip = GetTagInt(0x0116);
  v.JPEGInterchangeFormat = GetTagInt(0x0201);
  v.JPEGInterchangeFormatLength = GetTagInt(0x0202);
  v.ColorSpace = (uint16_t)GetTagInt(0xA001);
  v.ExposureProgram = (uint16_t)GetTagInt(0x8822);
  v.CustomRendered = (uint16_t)GetTagInt(0xA401);
  v.ExposureMode = (uint16_t)GetTagInt(0xA402);
  v.WhiteBalance = (uint16_t)GetTagInt(0xA403);
  v.FocalLengthIn35mmFilm = (uint16_t)GetTagInt(0xA405);
  v.SceneCaptureType = (uint16_t)GetTagInt(0xA406);
  v.Contrast = (uint16_t)GetTagInt(0xA408);
  v.Saturation = (uint16_t)GetTagInt(0xA409);
  v.Sharpness = (uint16_t)GetTagInt(0xA40A);
  v.SubjectDistanceRange = (uint16_t)GetTagInt(0xA40C);
  v.MeteringMode = (uint16_t)GetTagInt(0x9207);
  v.LightSource = (uint16_t)GetTagInt(0x9208);
  v.Flash = (uint16_t)GetTagInt(0x9209);
  v.FocalPlaneResolutionUnit = (uint16_t)GetTagInt(0xA210);
  v.SensingMethod = (uint16_t)GetTagInt(0xA217);
  v.StripOffsets = GetTagInt(0x0111);
  v.StripByteCounts = GetTagInt(0x0117);

  v.SubSecTime = GetTagString(0x9290);
  v.SubSecTimeOriginal = GetTagString(0x9291);
  v.SubSecTimeDigitized = GetTagString(0x9292);
  v.ImageDescription = GetTagString(0x010E);
  v.Make = GetTagString(0x010F);
  v.Model = GetTagString(0x0110);
  v.Software = GetTagString(0x0131);
  v.ImageUniqueID = GetTagString(0xA420);
  v.Artist = GetTagString(0x013B);
  v.Copyright = GetTagString(0x8298);
  v.SpectralSensitivity = GetTagString(0x8824);
  v.RelatedSoundFile = GetTagString(0xA004);

  m_bParsed = true;
}

bool CVekExifInfo::FindExifHeader() {
  if (!Seek(0)) return false;
  // FF E1 is the APP1 marker; the byte after an FF that is not E1 is consumed with it, so FF FF E1
  // is no marker. A file without EXIF is read to its end, so the FFs are found block by block with
  // memchr rather than byte by byte; the blocks start small, since a camera's EXIF comes first.
  constexpr size_t kBlock = 64 * 1024;
  size_t want = 4 * 1024;
  const std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[kBlock]);
  if (!block) {
    m_bFailed = true;
    return false;
  }
  bool found = false;
  bool pairOpen = false;  // the last block ended on an FF whose partner is the next block's first byte
  uint64_t markerEnd = 0;
  while (!found) {
    const size_t got = std::fread(block.get(), 1, want, m_pFile);
    if (got == 0) break;
    want = std::min(want * 2, kBlock);
    const uint64_t base = m_nPosition;
    m_nPosition += got;
    size_t i = 0;
    if (pairOpen) {
      pairOpen = false;
      i = 1;
      if (block[0] == 0xE1) {
        found = true;
        markerEnd = base + 1;
        break;
      }
    }
    while (i < got) {
      const void* ff = std::memchr(block.get() + i, 0xFF, got - i);
      if (!ff) break;
      const size_t at = (size_t)(static_cast<const BYTE*>(ff) - block.get());
      if (at + 1 == got) {
        pairOpen = true;
        break;
      }
      if (block[at + 1] == 0xE1) {
        found = true;
        markerEnd = base + at + 2;
        break;
      }
      i = at + 2;
    }
  }
  if (!found) {
    m_bFailed = true;
    return false;
  }
  if (!Seek(markerEnd)) return false;

  // The segment length is not used; the first APP1 must be EXIF, no later one is looked for.
  BYTE header[8];
  if (!ReadBytes(header, sizeof header)) return false;
  if (std::memcmp(header + 2, "Exif\0\0", 6) != 0) return false;
  if (m_nPosition > 0xFFFFFFFFu) return false;
  m_nTiffHeaderPos = (uint32_t)m_nPosition;
  return true;
}

bool CVekExifInfo::ReadByteOrder() {
  BYTE order[2];
  if (!Seek(m_nTiffHeaderPos) || !ReadBytes(order, sizeof order)) return false;
  if (order[0] == 'I' && order[1] == 'I') {
    m_nByteOrder = 0;
  } else if (order[0] == 'M' && order[1] == 'M') {
    m_nByteOrder = 1;
  } else {
    return false;
  }
  return true;
}

bool CVekExifInfo::ReadIFDs() {
  if (m_bFailed) return false;
  m_nIFD0Pos = m_nIFD1Pos = m_nExifIFDPos = kNoPosition;
  m_nIFD0Count = m_nIFD1Count = m_nExifIFDCount = kNoCount;
  m_Thumbnail.Clear();

  // The byte order and the number 42, which is not checked.
  Seek(FromTiffHeader(4));
  const uint64_t ifd0 = FromTiffHeader(ReadUInt32());
  const size_t ifd0First = m_Tags.size();
  if (ReadIFD(ifd0, m_nIFD0Count)) m_nIFD0Pos = (uint32_t)ifd0;
  bool haveExifIFD = false;
  uint64_t exifIFD = 0;
  for (size_t i = ifd0First; i < m_Tags.size(); ++i) {
    if (m_Tags[i].tag != kTagExifIFDPointer) continue;
    haveExifIFD = true;
    exifIFD = FromTiffHeader(m_Tags[i].value);
  }

  const uint32_t next = ReadUInt32();
  if (m_bReadThumbnail && next > 0) {
    const uint64_t ifd1 = FromTiffHeader(next);
    const size_t ifd1First = m_Tags.size();
    if (ReadIFD(ifd1, m_nIFD1Count)) m_nIFD1Pos = (uint32_t)ifd1;
    bool jpeg = false;
    uint32_t offset = 0, length = 0;
    for (size_t i = ifd1First; i < m_Tags.size(); ++i) {
      const SVekExifTag& t = m_Tags[i];
      if (t.tag == kTagCompression) jpeg = t.value == kCompressionJPEG;
      if (t.tag == kTagThumbnailOffset) offset = t.value;
      if (t.tag == kTagThumbnailLength) length = t.value;
    }
    if (jpeg && offset != 0 && length > 0) ReadThumbnail(offset, length);
  }

  if (!haveExifIFD) return false;
  if (exifIFD <= 0xFFFFFFFFu) m_nExifIFDPos = (uint32_t)exifIFD;
  if (!m_bFailed) ReadIFD(exifIFD, m_nExifIFDCount);
  // The directories are read, even when a read failed on the way.
  return true;
}

bool CVekExifInfo::ReadIFD(uint64_t position, uint16_t& count) {
  if (m_bFailed) return false;
  if (position > 0xFFFFFFFFu || !InFile(position, kCountSize)) {
    m_bFailed = true;
    return false;
  }
  if (!Seek(position)) return false;
  count = ReadUInt16();
  // Only the entries that lie wholly in the file are read; a count that runs past the end fails
  // the file after them, as a read there would.
  const uint64_t room = (m_nFileSize - (position + kCountSize)) / kEntrySize;
  const uint32_t n = (uint32_t)std::min<uint64_t>(count, room);
  m_Tags.reserve(m_Tags.size() + n);
  for (uint32_t i = 0; i < n && !m_bFailed; ++i) ReadEntry(AddEntry());
  if (n < count) m_bFailed = true;
  return true;
}

SVekExifTag& CVekExifInfo::AddEntry() {
  m_Tags.push_back(SVekExifTag{0, 0, 0, 0, false, 0});
  return m_Tags.back();
}

void CVekExifInfo::ReadEntry(SVekExifTag& entry) {
  entry.tag = ReadUInt16();
  entry.type = ReadUInt16();
  entry.count = ReadUInt32();
  entry.valuePosition = (uint32_t)m_nPosition;
  ReadValue(entry);
}

void CVekExifInfo::ReadValue(SVekExifTag& entry) {
  // The whole 4-byte field is read, so the next entry starts right after it whatever the type.
  BYTE field[4];
  ReadBytes(field, sizeof field);
  const uint32_t asU32 = m_nByteOrder ? ((uint32_t)field[0] << 24 | (uint32_t)field[1] << 16 |
                                         (uint32_t)field[2] << 8 | field[3])
                                      : ((uint32_t)field[3] << 24 | (uint32_t)field[2] << 16 |
                                         (uint32_t)field[1] << 8 | field[0]);
  const uint32_t asU16 = m_nByteOrder ? ((uint32_t)field[0] << 8 | field[1]) : ((uint32_t)field[1] << 8 | field[0]);
  entry.valueIsOffset = false;
  switch (entry.type) {
    case kTypeASCII:
      entry.valueIsOffset = entry.count > 4;
      entry.value = asU32;
      break;
    case kTypeSHORT:
      entry.value = entry.count == 1 ? asU16 : kShortArrayMarker;
      break;
    case kTypeLONG:
    case kTypeSLONG:
      entry.value = entry.count == 1 ? asU32 : kLongArrayMarker;
      break;
    case kTypeRATIONAL:
    case kTypeSRATIONAL:
      entry.valueIsOffset = true;
      entry.value = asU32;
      break;
    default: {
      // In 64 bits: a large count must not wrap round to a small size.
      const uint64_t size = (uint64_t)TypeSize(entry.type) * entry.count;
      if (size > 4) {
        entry.valueIsOffset = true;
        entry.value = asU32;
      } else if (size >= 3) {
        entry.value = asU32;
      } else if (size >= 1) {
        entry.value = asU16;
      } else {
        entry.value = 0;
      }
      break;
    }
  }
}

void CVekExifInfo::ReadThumbnail(uint32_t offset, uint32_t length) {
  const uint64_t position = FromTiffHeader(offset);
  if (!InFile(position, length)) {
    // A thumbnail that lies about its place or size is not read, and nothing is allocated for it.
    CVekLogWriter(EVekLogLevel_Debug, false)(L"CVekExifInfo: thumbnail of %u bytes at offset %u lies outside the file\n",
                                             length, offset);
    return;
  }
  try {
    m_Thumbnail.Realloc(length);
  } catch (...) {
    m_Thumbnail.Clear();
    throw;  // ends the parse
  }
  // Kept only when every byte was read.
  if (!Seek(position) || !ReadBytes(m_Thumbnail.GetBuf(), length)) m_Thumbnail.Clear();
}

uint16_t CVekExifInfo::ReadUInt16() {
  BYTE b[2];
  ReadBytes(b, sizeof b);
  return m_nByteOrder ? (uint16_t)(b[0] << 8 | b[1]) : (uint16_t)(b[1] << 8 | b[0]);
}

uint32_t CVekExifInfo::ReadUInt32() {
  BYTE b[4];
  ReadBytes(b, sizeof b);
  return m_nByteOrder ? ((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3])
                      : ((uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0]);
}

bool CVekExifInfo::ReadBytes(void* out, size_t count) {
  if (count == 0) return true;
  BYTE* bytes = static_cast<BYTE*>(out);
  size_t got = 0;
  if (!m_bFailed && m_pFile) got = std::fread(bytes, 1, count, m_pFile);
  m_nPosition += got;
  if (got == count) return true;
  std::memset(bytes + got, 0, count - got);
  m_bFailed = true;
  return false;
}

bool CVekExifInfo::Seek(uint64_t position) {
  if (m_bFailed || !m_pFile) return false;
  if (position > m_nFileSize) {
    m_bFailed = true;
    return false;
  }
  if (position == m_nPosition) return true;
  if (::fseeko(m_pFile, (off_t)position, SEEK_SET) != 0) {
    m_bFailed = true;
    return false;
  }
  m_nPosition = position;
  return true;
}

bool CVekExifInfo::InFile(uint64_t position, uint64_t count) const noexcept {
  return position <= m_nFileSize && count <= m_nFileSize - position;
}

const SVekExifTag* CVekExifInfo::FindTag(uint32_t tag) const noexcept {
  for (const SVekExifTag& t : m_Tags)
    if (t.tag == tag) return &t;
  return nullptr;
}

uint32_t CVekExifInfo::GetTagInt(uint32_t tag) const noexcept {
  if (!m_pFile) return 0;
  // The first entry wins: IFD0 before IFD1 before the Exif IFD.
  const SVekExifTag* t = FindTag(tag);
  return t && !t->valueIsOffset ? t->value : 0;
}

CStringW CVekExifInfo::GetTagString(uint32_t tag) {
  try {
    if (!m_pFile) return CStringW();
    const SVekExifTag* t = nullptr;
    for (const SVekExifTag& candidate : m_Tags)
      if (candidate.tag == tag && candidate.type == kTypeASCII) {
        t = &candidate;
        break;
      }
    if (!t || t->count == 0) return CStringW();
    const uint64_t position = t->valueIsOffset ? FromTiffHeader(t->value) : t->valuePosition;
    // The count is checked against the file before the buffer is made, so it cannot ask for more
    // than the file holds, and count + 1 is taken in 64 bits.
    if (!InFile(position, t->count)) return CStringW();
    std::vector<char> text((size_t)t->count + 1, '\0');
    if (!Seek(position) || !ReadBytes(text.data(), t->count)) return CStringW();
    return CVekStringHelper::MultiByteToString(text.data(), 0, CP_ACP);
  } catch (...) {
    return CStringW();
  }
}

bool CVekExifInfo::GetTagSystemTime(uint32_t tag, SYSTEMTIME& time) {
  std::memset(&time, 0, sizeof time);
  const CStringW text = GetTagString(tag);
  if (text.IsEmpty() || text == L"<none>") return false;
  // "YYYY:MM:DD HH:MM:SS", read by position; the separators are not checked.
  time.wYear = (WORD)DecimalPiece(text, 0, 4);
  time.wMonth = (WORD)DecimalPiece(text, 5, 2);
  time.wDay = (WORD)DecimalPiece(text, 8, 2);
  time.wHour = (WORD)DecimalPiece(text, 11, 2);
  time.wMinute = (WORD)DecimalPiece(text, 14, 2);
  time.wSecond = (WORD)DecimalPiece(text, 17, 2);
  return time.wYear || time.wMonth || time.wDay || time.wHour || time.wMinute || time.wSecond;
}

DATE CVekExifInfo::GetTagDate(uint32_t tag) {
  SYSTEMTIME time;
  if (!GetTagSystemTime(tag, time)) return 0.0;
  try {
    return CVekTime::SystemTimeToVariantTime(time);
  } catch (const CVekException&) {
    // A date the conversion refuses is no date; the values after it are still read.
    CVekLogWriter(EVekLogLevel_Debug, false)(L"CVekExifInfo: date of tag 0x%04x refused\n", tag);
    return 0.0;
  }
}

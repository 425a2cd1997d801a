// CVekExifInfo, the EXIF reader: the APP1 "Exif" segment of a JPEG file with its TIFF structure.
// It takes the JPEG thumbnail that cameras embed in the second image file directory (IFD1) and a
// fixed block of decoded values (dates, numbers, texts) from IFD0, IFD1 and the Exif IFD.
//
//   CVekExifInfo exif;
//   exif.m_bReadThumbnail = true;          // before open: IFD1 and the thumbnail are read
//   exif.open(path);                       // never throws
//   if (exif.m_Thumbnail.GetSize() != 0) { ... exif.GetExifInfo().Orientation ... }
//
// The file is opened read-only and shared with every other access. Every offset and length read
// from the file is checked against the file's size before anything is allocated or read, and the
// sums are made in 64 bits, so a block that lies about its sizes or points outside the file gives
// zeros and empty texts rather than a large allocation or a read elsewhere. A thumbnail is kept
// only when all of its bytes were read. Only IFD0, IFD1 and the Exif IFD are followed, once
// each, so no chain of directories can loop. One reader serves one file and one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvWinTypes.h"
#include "VekBuf.h"

// One IFD entry as read.
struct SVekExifTag {
  uint32_t tag;       // the 16-bit tag number
  uint32_t type;      // the 16-bit TIFF field type
  uint32_t count;
  uint32_t value;     // the inline value, an offset from the TIFF header, or a marker
  bool valueIsOffset;
  uint32_t valuePosition;  // file position of the entry's 4-byte value field
};

// The decoded values; 0 and empty for an absent tag. The u16 fields take the low 16 bits of the
// tag's value.
struct SVekExifInfo {
  SVekExifInfo();

  DATE DateTime;           // 0x0132
  DATE DateTimeOriginal;   // 0x9003
  DATE DateTimeDigitized;  // 0x9004
  CStringW SubSecTime;           // 0x9290
  CStringW SubSecTimeOriginal;   // 0x9291
  CStringW SubSecTimeDigitized;  // 0x9292
  uint32_t ImageWidth;       // 0x0100
  uint32_t ImageLength;      // 0x0101
  uint32_t PixelXDimension;  // 0xA002
  uint32_t PixelYDimension;  // 0xA003
  uint32_t Orientation;      // 0x0112
  uint16_t ResolutionUnit;    // 0x0128
  uint16_t YCbCrPositioning;  // 0x0213
  CStringW ImageDescription;  // 0x010E
  CStringW Make;              // 0x010F
  CStringW Model;             // 0x0110
  CStringW Software;          // 0x0131
  uint16_t Compression;                // 0x0103
  uint16_t PhotometricInterpretation;  // 0x0106
  uint16_t SamplesPerPixel;            // 0x0115
  uint16_t PlanarConfiguration;        // 0x011C
  uint32_t RowsPerStrip;                 // 0x0116
  uint32_t JPEGInterchangeFormat;        // 0x0201
  uint32_t JPEGInterchangeFormatLength;  // 0x0202
  CStringW Artist;         // 0x013B
  CStringW Copyright;      // 0x8298
  CStringW ImageUniqueID;  // 0xA420
  uint16_t ColorSpace;                // 0xA001
  uint16_t ExposureProgram;           // 0x8822
  uint16_t CustomRendered;            // 0xA401
  uint16_t ExposureMode;              // 0xA402
  uint16_t WhiteBalance;              // 0xA403
  uint16_t FocalLengthIn35mmFilm;     // 0xA405
  uint16_t SceneCaptureType;          // 0xA406
  uint16_t Contrast;                  // 0xA408
  uint16_t Saturation;                // 0xA409
  uint16_t Sharpness;                 // 0xA40A
  uint16_t SubjectDistanceRange;      // 0xA40C
  uint16_t MeteringMode;              // 0x9207
  uint16_t LightSource;               // 0x9208
  uint16_t Flash;                     // 0x9209
  uint16_t FocalPlaneResolutionUnit;  // 0xA210
  uint16_t SensingMethod;             // 0xA217
  CStringW SpectralSensitivity;  // 0x8824
  CStringW RelatedSoundFile;     // 0xA004
  uint32_t StripOffsets;     // 0x0111
  uint32_t StripByteCounts;  // 0x0117
};

class CVekExifInfo {
 public:
  // "Not found" and "not read" marks of the IFD positions and entry counts.
  static constexpr uint32_t kNoPosition = 0x80000000u;
  static constexpr uint16_t kNoCount = 0x8000u;
  // The values of SHORT and LONG entries whose count is not 1.
  static constexpr uint32_t kShortArrayMarker = 0xFFFF8000u;
  static constexpr uint32_t kLongArrayMarker = 0x80000000u;

  CVekExifInfo();
  // Closes the file.
  ~CVekExifInfo();
  CVekExifInfo(const CVekExifInfo&) = delete;
  CVekExifInfo& operator=(const CVekExifInfo&) = delete;

  // The component's form: the path's short form in the ANSI code page, then the narrow open.
  void open(const wchar_t* path);
  // Opens the file (a Windows-form path in the ANSI code page) read-only and parses it. A file that
  // cannot be opened or holds no usable EXIF block leaves the thumbnail empty; nothing is thrown.
  // A reader opens one file: a second call changes nothing.
  void open(const char* path);

  const SVekExifInfo& GetExifInfo() const noexcept { return m_ExifInfo; }
  // Whether the last parse went to its end.
  bool IsParsed() const noexcept { return m_bParsed; }
  // Every entry read, in file order: IFD0, then IFD1 (only with the read-thumbnail flag), then
  // the Exif IFD.
  const std::vector<SVekExifTag>& GetTags() const noexcept { return m_Tags; }
  // 0 for little-endian ("II"), 1 for big-endian ("MM").
  uint8_t GetByteOrder() const noexcept { return m_nByteOrder; }
  uint32_t GetTiffHeaderPosition() const noexcept { return m_nTiffHeaderPos; }

  // The embedded JPEG thumbnail, byte for byte, or empty.
  CVekBufMalloc m_Thumbnail;
  // Set before open to have IFD1 and the thumbnail read; while false IFD1 is skipped.
  bool m_bReadThumbnail;

 private:
  void Parse();
  bool FindExifHeader();
  bool ReadByteOrder();
  bool ReadIFDs();
  // Reads one directory's count and entries at the position; false when it does not lie in the
  // file. Entries that would run past the end are not read, and the file counts as failed.
  bool ReadIFD(uint64_t position, uint16_t& count);
  SVekExifTag& AddEntry();
  void ReadEntry(SVekExifTag& entry);
  void ReadValue(SVekExifTag& entry);
  void ReadThumbnail(uint32_t offset, uint32_t length);

  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  // Reads exactly `count` bytes; after a failure, or at the end of the file, the missing bytes are
  // zeros, the file counts as failed and is no longer repositioned.
  bool ReadBytes(void* out, size_t count);
  // Positions the file; a position past its end fails it.
  bool Seek(uint64_t position);
  // Whether `count` bytes starting at `position` lie inside the file.
  bool InFile(uint64_t position, uint64_t count) const noexcept;
  // The file position of an offset counted from the TIFF header.
  uint64_t FromTiffHeader(uint32_t offset) const noexcept { return (uint64_t)m_nTiffHeaderPos + offset; }

  const SVekExifTag* FindTag(uint32_t tag) const noexcept;
  uint32_t GetTagInt(uint32_t tag) const noexcept;
  CStringW GetTagString(uint32_t tag);
  bool GetTagSystemTime(uint32_t tag, SYSTEMTIME& time);
  DATE GetTagDate(uint32_t tag);
  void Close() noexcept;

  bool m_bParsed;
  FILE* m_pFile;
  uint8_t m_nByteOrder;
  uint32_t m_nTiffHeaderPos;
  uint32_t m_nIFD0Pos;
  uint32_t m_nIFD1Pos;
  uint32_t m_nExifIFDPos;
  uint16_t m_nIFD0Count;
  uint16_t m_nIFD1Count;
  uint16_t m_nExifIFDCount;
  std::vector<SVekExifTag> m_Tags;
  SVekExifInfo m_ExifInfo;

  // The file's size, taken at open; every offset is checked against it.
  uint64_t m_nFileSize;
  // The read position, kept here so that it is known without asking the stream.
  uint64_t m_nPosition;
  // A read or seek has failed: every later number reads as 0 and every later text as empty.
  bool m_bFailed;
};

// Cover-art blocks: the body of an ID3v2 attached-picture frame, and sniffing a picture's format.
// No TagLib here: these parse what callers hand in, so every length is checked against the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::itemplugins {

enum class PictureFormat { Unknown, Jpeg, Png, Gif, Bmp, Tiff };

// From the first bytes: JPEG FF D8, PNG 89 50, GIF "GIF", BMP "BM", TIFF "II*\0" or "MM\0*".
PictureFormat SniffPictureFormat(const uint8_t* data, size_t size);
// "image/jpeg", "image/png", "image/gif", "image/bmp", "image/tiff"; empty for Unknown.
const char* MimeTypeOf(PictureFormat format);

// Picture type of the attached-picture frame.
constexpr uint8_t kFrontCover = 3;

// A parsed frame body; `picture` points into the block it was parsed from.
struct FrameBody {
  uint8_t encoding = 0;          // 0 (ISO-8859-1) or 1 (UTF-16 with a byte-order mark)
  std::string mimeType;          // as written (ISO-8859-1 bytes)
  uint8_t pictureType = 0;
  std::wstring description;
  const uint8_t* picture = nullptr;
  size_t pictureSize = 0;
};

// Parses a frame body: encoding 0 or 1, MIME type up to a 0, picture type, description up to its
// terminator (a 0 byte, or with encoding 1 a byte-order mark then UTF-16 up to an aligned 0x0000),
// then the picture. False, with the reason, for any other encoding, a field that does not end
// inside the block, or an empty picture.
bool ParseFrameBody(const uint8_t* data, size_t size, FrameBody& out, std::wstring& reason);

// A frame body with encoding 0 and an empty description: MIME type, 0, picture type, 0, picture.
std::vector<uint8_t> BuildFrameBody(const std::string& mimeType, uint8_t pictureType, const uint8_t* picture,
                                    size_t pictureSize);

// The MIME type for a body built around `picture`: the sniffed type when the bytes are recognised
// (files mislabel pictures), else the file's own when it is printable ASCII without blanks of at
// most 64 bytes, else "image/jpeg".
std::string BodyMimeType(const std::string& fileMimeType, const uint8_t* picture, size_t pictureSize);

}  // namespace orv::itemplugins

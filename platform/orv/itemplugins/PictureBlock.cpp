/*
 * Recognises picture formats by their first bytes, and takes apart or builds attached-picture
 * frame bodies. Parsing moves one position forward through the block and tests it against the size
 * before each read. Building writes the simplest form the parser accepts, with the MIME type
 * chosen from the picture's own bytes where they are recognised.
 */
#include "PictureBlock.h"

#include <cstring>

#include "OrvUnicode.h"

namespace orv::itemplugins {

PictureFormat SniffPictureFormat(const uint8_t* data, size_t size) {
  if (!data) return PictureFormat::Unknown;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return PictureFormat::Jpeg;
  if (size >= 2 && data[0] == 0x89 && data[1] == 0x50) return PictureFormat::Png;
  if (size >= 3 && std::memcmp(data, "GIF", 3) == 0) return PictureFormat::Gif;
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return PictureFormat::Bmp;
  // The signatures contain a zero byte, so they are compared by length rather than as C strings.
  if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0)) return PictureFormat::Tiff;
  return PictureFormat::Unknown;
}

const char* MimeTypeOf(PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg: return "image/jpeg";
    case PictureFormat::Png: return "image/png";
    case PictureFormat::Gif: return "image/gif";
    case PictureFormat::Bmp: return "image/bmp";
    case PictureFormat::Tiff: return "image/tiff";
    case PictureFormat::Unknown: break;
  }
  return "";
}

// On success out.picture borrows from `data`, which must outlive it. Example: 00 "image/png" 00 03
// 00 and then the picture. The MIME type takes bytes 1 to 9, the picture type is at 11, the empty
// description ends at 12 and the picture starts at 13.
bool ParseFrameBody(const uint8_t* data, size_t size, FrameBody& out, std::wstring& reason) {
  out = FrameBody{};
  if (!data || size == 0) {
    reason = L"The picture frame is empty.";
    return false;
  }
  out.encoding = data[0];
  if (out.encoding != 0 && out.encoding != 1) {
    reason = L"The picture frame's text encoding is neither 0 nor 1.";
    return false;
  }
  size_t pos = 1;
  const void* mimeEnd = std::memchr(data + pos, 0, size - pos);
  if (!mimeEnd) {
    reason = L"The picture frame's MIME type does not end inside the frame.";
    return false;
  }
  const size_t mimeLength = (size_t)((const uint8_t*)mimeEnd - (data + pos));
  out.mimeType.assign((const char*)data + pos, mimeLength);
  pos += mimeLength + 1;
  if (pos >= size) {
    reason = L"The picture frame ends before its picture type.";
    return false;
  }
  out.pictureType = data[pos++];
  if (out.encoding == 0) {
    const void* end = pos < size ? std::memchr(data + pos, 0, size - pos) : nullptr;
    if (!end) {
      reason = L"The picture frame's description does not end inside the frame.";
      return false;
    }
    const size_t length = (size_t)((const uint8_t*)end - (data + pos));
    out.description.reserve(length);
    // ISO-8859-1 values equal the first 256 Unicode code points, so widening each byte is the
    // whole conversion.
    for (size_t i = 0; i < length; ++i) out.description.push_back((wchar_t)data[pos + i]);
    pos += length + 1;
  } else {
    // `pos` is at most `size` here, so the subtraction cannot wrap.
    if (size - pos < 2) {
      reason = L"The picture frame ends before its description.";
      return false;
    }
    bool bigEndian;
    if (data[pos] == 0xFF && data[pos + 1] == 0xFE) {
      bigEndian = false;
    } else if (data[pos] == 0xFE && data[pos + 1] == 0xFF) {
      bigEndian = true;
    } else {
      reason = L"The picture frame's UTF-16 description has no byte-order mark.";
      return false;
    }
    pos += 2;
    // Steps by whole code units from just after the mark. In 41 00 00 01 the two middle zeros
    // belong to different units and must not end the text.
    size_t end = pos;
    while (end + 1 < size && !(data[end] == 0 && data[end + 1] == 0)) end += 2;
    if (end + 1 >= size) {
      reason = L"The picture frame's description does not end inside the frame.";
      return false;
    }
    out.description = Utf16BytesToWide(data + pos, end - pos, bigEndian);
    pos = end + 2;
  }
  if (pos >= size) {
    reason = L"The picture frame holds no picture.";
    return false;
  }
  out.picture = data + pos;
  out.pictureSize = size - pos;
  return true;
}

std::vector<uint8_t> BuildFrameBody(const std::string& mimeType, uint8_t pictureType, const uint8_t* picture,
                                    size_t pictureSize) {
  std::vector<uint8_t> body;
  // The 4 covers the encoding, the zero after the MIME type, the picture type and the
  // description's zero.
  body.reserve(mimeType.size() + pictureSize + 4);
  body.push_back(0);
  body.insert(body.end(), mimeType.begin(), mimeType.end());
  body.push_back(0);
  body.push_back(pictureType);
  body.push_back(0);
  if (pictureSize) body.insert(body.end(), picture, picture + pictureSize);
  return body;
}

std::string BodyMimeType(const std::string& fileMimeType, const uint8_t* picture, size_t pictureSize) {
  const PictureFormat format = SniffPictureFormat(picture, pictureSize);
  if (format != PictureFormat::Unknown) return MimeTypeOf(format);
  bool clean = !fileMimeType.empty() && fileMimeType.size() <= 64;
  // A zero byte would end the MIME field early in the built body. Bytes above 0x7F fail one of the
  // two tests whether char is signed or not.
  for (char c : fileMimeType)
    if (c <= ' ' || c > '~') clean = false;
  return clean ? fileMimeType : "image/jpeg";
}

}  // namespace orv::itemplugins

/*
 * Names the media type of a file by comparing its first bytes with known signatures, and falls
 * back on the extension when none fits. The tests run from top to bottom and the first match wins,
 * so the loose test for an MPEG audio frame stands after the longer signatures. For containers
 * that carry both sound and film, the extension helps to choose inside the matching branch. A
 * recognised type goes through Typed, which derives the schema from the MIME type; otherwise both
 * strings stay empty.
 */
#include "mediatype.h"

#include <cstring>

namespace orvthumb {
namespace {

// Returns the extension with its dot, in lower case: "a.d/IMG.JPG" gives ".jpg". "a.d/readme" and
// ".png" both give an empty string, since a dot in a folder name or at the start of the name does
// not count.
std::string Extension(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string();
  std::string ext(name.substr(dot));
  // Folds only A to Z, whatever the locale; the extensions it is compared with are all written in
  // lower case.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return ext;
}

// The length is checked before the bytes are read, so a short file simply does not match: four
// bytes at offset 8 need a size of at least 12. The count n is passed because some signatures
// contain zero bytes.
bool Has(const unsigned char* head, size_t size, size_t at, const char* bytes, size_t n) {
  return size >= at + n && std::memcmp(head + at, bytes, n) == 0;
}

MediaType Typed(const wchar_t* mime) {
  MediaType t;
  t.mime = mime;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Whatever is neither image nor audio becomes "Video", so a MIME type of another kind
  // would need its own branch.
  if (t.mime.rfind(L"image/", 0) == 0)
    t.schema = L"Image";
  else if (t.mime.rfind(L"audio/", 0) == 0)
    t.schema = L"Audio";
  else
    t.schema = L"Video";
  return t;
}

// The type a name alone gives, for files whose content has no signature known here.
const wchar_t* TypeOfName(const std::string& ext) {
  static const struct {
    const char* ext;
    const wchar_t* mime;
  } kNames[] = {
      {".jpg", L"image/jpeg"},  {".jpeg", L"image/jpeg"},    {".jpe", L"image/jpeg"},     {".jfif", L"image/jpeg"},
      {".png", L"image/png"},   {".gif", L"image/gif"},      {".bmp", L"image/bmp"},      {".dib", L"image/bmp"},
      {".tif", L"image/tiff"},  {".tiff", L"image/tiff"},    {".mp3", L"audio/mpeg"},     {".m4a", L"audio/m4a"},
      {".wav", L"audio/wav"},   {".wma", L"audio/x-ms-wma"}, {".mp4", L"video/mp4"},      {".m4v", L"video/mp4"},
      {".3gp", L"video/3gpp"},  {".3g2", L"video/3gpp2"},    {".avi", L"video/avi"},      {".mpg", L"video/mpeg"},
      {".mpeg", L"video/mpeg"}, {".mpe", L"video/mpeg"},     {".wmv", L"video/x-ms-wmv"}, {".asf", L"video/asf"},
  };
  for (const auto& n : kNames)
    if (ext == n.ext) return n.mime;
  return nullptr;
}

// An ISO base-media file ("ftyp" box first): the brand says 3GPP or HEIF; for the rest the name
// tells sound from pictures.
MediaType IsoMedia(const unsigned char* head, size_t size, const std::string& ext) {
  // The major brand is the four bytes after the box size and "ftyp".
  auto brand = [&](const char* b) { return Has(head, size, 8, b, 4); };
  if (brand("heic") || brand("heix") || brand("mif1") || brand("msf1") || brand("avif")) return Typed(L"image/heic");
  if (brand("qt  ")) return Typed(L"video/quicktime");
  // Three characters are compared because the fourth varies with the release, as in "3gp4" and
  // "3gp5".
  if (Has(head, size, 8, "3g2", 3)) return Typed(L"video/3gpp2");
  if (Has(head, size, 8, "3gp", 3)) return Typed(ext == ".3ga" ? L"audio/3gpp" : L"video/3gpp");
  // With a general brand such as "isom" the name decides: song.m4a becomes audio/m4a, clip.mp4
  // becomes video/mp4.
  if (brand("M4A ") || brand("M4B ") || brand("M4P ") || ext == ".m4a") return Typed(L"audio/m4a");
  return Typed(L"video/mp4");
}

}  // namespace

MediaType DetectMediaType(const unsigned char* head, size_t size, std::string_view fileName) {
  const std::string ext = Extension(fileName);

  // Pictures.
  if (Has(head, size, 0, "\xFF\xD8\xFF", 3)) return Typed(L"image/jpeg");
  if (Has(head, size, 0, "\x89PNG\r\n\x1A\n", 8)) return Typed(L"image/png");
  if (Has(head, size, 0, "GIF87a", 6) || Has(head, size, 0, "GIF89a", 6)) return Typed(L"image/gif");
  if (Has(head, size, 0, "II*\0", 4) || Has(head, size, 0, "MM\0*", 4)) return Typed(L"image/tiff");
  // The 18 bytes cover head[14] to head[17], read below.
  if (Has(head, size, 0, "BM", 2) && size >= 18) {
    // "BM" alone is too weak a mark: the size of the header that follows must be a known one.
    const unsigned header = head[14] | (head[15] << 8) | (head[16] << 16) | ((unsigned)head[17] << 24);
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124)
      return Typed(L"image/bmp");
  }
  if (Has(head, size, 0, "RIFF", 4) && Has(head, size, 8, "WEBP", 4)) return Typed(L"image/webp");
  if (Has(head, size, 4, "ftyp", 4)) return IsoMedia(head, size, ext);

  // Sounds and films.
  if (Has(head, size, 0, "RIFF", 4) && Has(head, size, 8, "WAVE", 4)) return Typed(L"audio/wav");
  if (Has(head, size, 0, "RIFF", 4) && Has(head, size, 8, "AVI ", 4)) return Typed(L"video/avi");
  // Sound and film share this signature, so only the extension can separate them; any other name
  // gives the general video/asf.
  if (Has(head, size, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)) {
    if (ext == ".wma") return Typed(L"audio/x-ms-wma");
    if (ext == ".wmv") return Typed(L"video/x-ms-wmv");
    return Typed(L"video/asf");
  }
  if (Has(head, size, 0, "ID3", 3)) return Typed(L"audio/mpeg");
  if (Has(head, size, 0, "fLaC", 4)) return Typed(L"audio/flac");
  if (Has(head, size, 0, "OggS", 4)) return Typed(ext == ".ogv" ? L"video/ogg" : L"audio/ogg");
  if (Has(head, size, 0, "\x1A\x45\xDF\xA3", 4)) return Typed(ext == ".webm" ? L"video/webm" : L"video/x-matroska");
  if (Has(head, size, 0, "\0\0\x01\xBA", 4) || Has(head, size, 0, "\0\0\x01\xB3", 4)) return Typed(L"video/mpeg");
  // Eleven set bits mark the frame. FF FB has layer bits 01 and gives audio/mpeg; FF F1 has 00 and
  // gives audio/aac.
  if (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) {
    // An MPEG audio frame header without tags; ADTS (layer bits 00) is AAC.
    if ((head[1] & 0x06) == 0) return Typed(L"audio/aac");
    return Typed(L"audio/mpeg");
  }

  // Reached by an empty file too, as no signature can match it.
  if (const wchar_t* mime = TypeOfName(ext)) return Typed(mime);
  return MediaType();
}

}  // namespace orvthumb

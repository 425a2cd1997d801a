/*
 * Makes the audio files, pictures and tag blocks the item-plugin tests work on, and reads the
 * results back without using the module under test. Audio comes from the ffmpeg program, pictures
 * from libjpeg, libpng or fixed bytes, and tags are edited and inspected through TagLib, so a
 * fault in the module cannot hide behind its own reader. A test typically makes a file, adds a
 * picture, calls the module and compares what TagLib or ReadPicture then finds. The fixture at the
 * end registers the module and creates its objects before each test, and releases them before COM
 * is shut down.
 */
#include "itemplugins_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

// libjpeg's INT32 would clash with the platform's Win32 type of that name.
#define XMD_H
#include <jpeglib.h>
#include <png.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include "OrvUnicode.h"
#include "test/OrvComTest.h"

// POSIX leaves this declaration to the program. It is passed on so that the child sees the test's
// own environment.
extern char** environ;

namespace itemplugins_test {

namespace {

// Runs a program found on PATH with its output discarded; its exit code, or -1.
int RunQuiet(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty stdin keeps the child from waiting for, or swallowing, the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv needs writable char pointers, so the arguments are copied. The pointers lead into
  // `store`, which must not be changed until the spawn has returned.
  std::vector<std::string> store(args);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno. Its search of PATH is
  // what lets callers pass just "ffmpeg".
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped, so EINTR tries
  // again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit code and counts as -1, the same as one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TagLib::ByteVector Vector(const Bytes& b) { return TagLib::ByteVector((const char*)b.data(), (unsigned int)b.size()); }
Bytes FromVector(const TagLib::ByteVector& v) { return Bytes(v.data(), v.data() + v.size()); }

// Copies everything out of the frame, so the result stays valid after the TagLib file that owns
// the frame is closed. The MIME type is taken as Latin-1, the description as UTF-8.
TagPicture FromId3(const TagLib::ID3v2::AttachedPictureFrame* f) {
  TagPicture p;
  p.mime = f->mimeType().to8Bit(false);
  p.type = (int)f->type();
  p.description = f->description().to8Bit(true);
  p.encoding = (int)f->textEncoding();
  p.data = FromVector(f->picture());
  return p;
}

}  // namespace

// ---------------------------------------------------------------- audio files
bool HaveFfmpeg() {
  // The static is set on the first call and kept, so ffmpeg is probed once per process; its
  // initialisation is thread-safe in C++.
  static const bool have = RunQuiet({"ffmpeg", "-hide_banner", "-version"}) == 0;
  return have;
}

bool MakeAudio(Audio kind, const std::string& path) {
  // The source is a generated sine tone of 0.3 seconds in mono, so no sample files are needed. -y
  // lets a test overwrite a file it made before.
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f",     "lavfi",    "-i",           "sine=frequency=440:duration=0.3",
                                "-ac",    "1"};
  switch (kind) {
    case Audio::Mp3: args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3"}); break;
    case Audio::Mp3NoTag:
      // ID3 version 0 leaves out the tag and -write_xing 0 leaves out the information frame, so
      // the file begins directly with audio frames. MakeId3v22WithPic relies on such a file to put
      // its own tag in front.
      args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3"});
      break;
    case Audio::M4a: args.insert(args.end(), {"-c:a", "aac", "-b:a", "32k", "-f", "ipod"}); break;
    case Audio::ThreeGp: args.insert(args.end(), {"-ar", "16000", "-c:a", "aac", "-b:a", "24k", "-f", "3gp"}); break;
    case Audio::Flac: args.insert(args.end(), {"-c:a", "flac", "-f", "flac"}); break;
    case Audio::Wma: args.insert(args.end(), {"-c:a", "wmav2", "-b:a", "32k", "-f", "asf"}); break;
    case Audio::Wav: args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"}); break;
    case Audio::Aac: args.insert(args.end(), {"-c:a", "aac", "-b:a", "32k", "-f", "adts"}); break;
  }
  // Every kind names its container with -f, so the path's extension has no say. That is how tests
  // get an M4A called song.data or an MP3 called j.mp4.
  args.push_back(path);
  return RunQuiet(args) == 0;
}

// ---------------------------------------------------------------- pictures
Bytes MakeJpeg(int width, int height, uint8_t seed) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler must be in place before the compressor is created. The standard one ends the
  // process on a fatal error, so no return codes are checked here.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // Starting from null and 0 makes libjpeg allocate the buffer and replace it as it grows; the
  // caller then owns it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row((size_t)width * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < width; ++x) {
      // Each channel depends on the seed, and values wrap at 256. With seed 10, the pixel at x = 2
      // in row 1 is red 24, green 15, blue 30.
      row[(size_t)x * 3] = (unsigned char)(x * 7 + seed);
      row[(size_t)x * 3 + 1] = (unsigned char)(cinfo.next_scanline * 5 + seed);
      row[(size_t)x * 3 + 2] = (unsigned char)(seed * 3);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `out` and `size` are final only after jpeg_finish_compress has flushed the data, and
  // destroying the compressor does not free the buffer, hence the separate free.
  Bytes result(out, out + size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return result;
}

Bytes MakePng(int width, int height, uint8_t seed) {
  Bytes result;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces. The callback finds `result` through the io pointer and
  // appends each piece, so the file is built up in memory.
  png_set_write_fn(
      png, &result,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row((size_t)width * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      row[(size_t)x * 3] = (png_byte)(x + seed);
      row[(size_t)x * 3 + 1] = (png_byte)(y + seed);
      row[(size_t)x * 3 + 2] = seed;
    }
    png_write_row(png, row.data());
  }
  // Writes the closing chunk; without it the bytes would not be a complete PNG.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return result;
}

Bytes GifBytes() {
  static const uint8_t gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF,
                                0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  return Bytes(std::begin(gif), std::end(gif));
}

Bytes BmpBytes() {
  Bytes b{'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  // Fills the header with zeros up to 54 bytes; four pixel bytes follow, giving the 58 stated as
  // the file size. One 24-bit pixel takes three bytes and a BMP row is padded to a multiple of
  // four.
  b.resize(54, 0);
  b.insert(b.end(), {0x00, 0x00, 0xFF, 0x00});
  return b;
}

// ---------------------------------------------------------------- blocks and VARIANTs
Bytes FrameBody(const std::string& mime, uint8_t type, const std::string& description, const Bytes& picture) {
  // Body of an ID3v2 APIC frame: encoding byte 0 (Latin-1), MIME type and a zero, picture type,
  // description and a zero, then the picture. For "image/gif" without a description 1 + 9 + 1 + 1
  // + 0 + 1 = 13 bytes come before the picture. The description is copied byte for byte, so it
  // must be Latin-1 already.
  Bytes b{0};
  b.insert(b.end(), mime.begin(), mime.end());
  b.push_back(0);
  b.push_back(type);
  b.insert(b.end(), description.begin(), description.end());
  b.push_back(0);
  b.insert(b.end(), picture.begin(), picture.end());
  return b;
}

Bytes FrameBodyUtf16(const std::string& mime, uint8_t type, const std::wstring& description, const Bytes& picture) {
  // The same layout with encoding 1, UTF-16 with a byte order mark. Only the description changes
  // width; the MIME type stays single-byte with a single zero.
  Bytes b{1};
  b.insert(b.end(), mime.begin(), mime.end());
  b.push_back(0);
  b.push_back(type);
  // FF FE marks little-endian, so the text bytes that follow must be in that order too.
  b.push_back(0xFF);
  b.push_back(0xFE);
  const std::string utf16 = orv::WideToUtf16Bytes(description, false);
  b.insert(b.end(), utf16.begin(), utf16.end());
  // The terminator is as wide as a UTF-16 unit; with a single zero the first picture byte would be
  // taken as part of the text.
  b.push_back(0);
  b.push_back(0);
  b.insert(b.end(), picture.begin(), picture.end());
  return b;
}

_variant_t ByteArray(const Bytes& bytes) {
  // An empty input still makes an array, of zero elements, which is not the same argument as a
  // VT_EMPTY variant.
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, (ULONG)bytes.size());
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  // data() of an empty vector may be null, which memcpy must not be given even for a length of 0.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
  // false attaches the array instead of copying it: the returned variant is its one owner and
  // destroys it.
  return _variant_t(v, false);
}

Bytes BytesOf(const VARIANT& v) {
  // Anything but a byte array gives an empty vector, so callers cannot tell VT_EMPTY or a wrong
  // type from an empty array here and must look at vt for that.
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray) return {};
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, &data))) return {};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The length is that of the first dimension, so the array is taken to have just one.
  Bytes out(p, p + v.parray->rgsabound[0].cElements);
  SafeArrayUnaccessData(v.parray);
  return out;
}

// ---------------------------------------------------------------- files
Bytes ReadFile(const std::string& path) {
  struct stat st {};
  // Missing files, folders and pipes give an empty result. The check comes before the open because
  // opening a pipe would block.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // Truncates an existing file in place, so it stays the same inode, unlike a rename over it. The
  // stream's destructor flushes and closes it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Copies(const std::string& folder) {
  std::vector<std::string> copies;
  // Picks out the hidden files whose names contain .orv-, so ".a.mp3.orv-1" counts and
  // "a.mp3.orv-1" does not. Tests expect an empty list once the writers are done.
  for (const std::string& name : FolderNames(folder))
    if (name.size() > 1 && name[0] == '.' && name.find(".orv-") != std::string::npos) copies.push_back(name);
  return copies;
}

// ---------------------------------------------------------------- TagLib views and edits
std::vector<TagPicture> Id3Pictures(const std::string& mp3Path) {
  std::vector<TagPicture> out;
  // false skips the audio properties, which are not needed to look at tags.
  TagLib::MPEG::File f(mp3Path.c_str(), false);
  if (!f.hasID3v2Tag()) return out;
  // The list holds base-class pointers owned by the tag; the cast selects the frames TagLib parsed
  // as pictures.
  for (TagLib::ID3v2::Frame* frame : f.ID3v2Tag()->frameList("APIC"))
    if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) out.push_back(FromId3(pic));
  return out;
}

int Id3MajorVersion(const std::string& mp3Path) {
  TagLib::MPEG::File f(mp3Path.c_str(), false);
  // 0 stands for "no ID3v2 tag"; otherwise it is the version stored in the file, such as 2, 3 or
  // 4.
  return f.hasID3v2Tag() ? (int)f.ID3v2Tag()->header()->majorVersion() : 0;
}

std::string Id3Title(const std::string& mp3Path) {
  TagLib::MPEG::File f(mp3Path.c_str(), false);
  return f.hasID3v2Tag() ? f.ID3v2Tag()->title().to8Bit(true) : std::string();
}

std::vector<TagPicture> Mp4Covers(const std::string& path) {
  std::vector<TagPicture> out;
  TagLib::MP4::File f(path.c_str(), false);
  // A file without a cover gives an empty list, as does one TagLib cannot open.
  if (!f.isValid() || !f.tag()->contains("covr")) return out;
  for (const TagLib::MP4::CoverArt& art : f.tag()->item("covr").toCoverArtList()) {
    TagPicture p;
    // This is the format marked in the file, not one found from the bytes, so a wrongly marked
    // cover shows up as marked. Type and description keep their defaults, as MP4 covers have
    // neither.
    p.mime = art.format() == TagLib::MP4::CoverArt::PNG    ? "image/png"
             : art.format() == TagLib::MP4::CoverArt::JPEG ? "image/jpeg"
             : art.format() == TagLib::MP4::CoverArt::GIF  ? "image/gif"
             : art.format() == TagLib::MP4::CoverArt::BMP  ? "image/bmp"
                                                           : "";
    p.data = FromVector(art.data());
    out.push_back(p);
  }
  return out;
}

std::vector<TagPicture> AsfPictures(const std::string& path) {
  std::vector<TagPicture> out;
  TagLib::ASF::File f(path.c_str(), false);
  if (!f.isValid()) return out;
  // ASF keeps each picture as a separate attribute of the same name; a file without the attribute
  // yields an empty list and so no pictures.
  for (const TagLib::ASF::Attribute& a : f.tag()->attribute("WM/Picture")) {
    const TagLib::ASF::Picture pic = a.toPicture();
    TagPicture p;
    p.mime = pic.mimeType().to8Bit(false);
    p.type = (int)pic.type();
    p.description = pic.description().to8Bit(true);
    p.data = FromVector(pic.picture());
    out.push_back(p);
  }
  return out;
}

bool Mp4Valid(const std::string& path) {
  // true reads the audio properties as well: a positive sample rate shows that the audio
  // description survived a rewrite, not just the outer structure.
  TagLib::MP4::File f(path.c_str(), true);
  return f.isValid() && f.audioProperties() && f.audioProperties()->sampleRate() > 0;
}

bool AsfValid(const std::string& path) {
  TagLib::ASF::File f(path.c_str(), true);
  return f.isValid() && f.audioProperties() && f.audioProperties()->sampleRate() > 0;
}

bool MpegValid(const std::string& path) {
  TagLib::MPEG::File f(path.c_str(), true);
  // The offset is negative when no MPEG frame is found, which catches a file whose tag is fine but
  // whose audio is gone.
  return f.isValid() && f.firstFrameOffset() >= 0 && f.audioProperties() && f.audioProperties()->sampleRate() > 0;
}

namespace {
// The frame is allocated for a tag to own: addFrame takes it over and deletes it with the tag, so
// callers must not.
TagLib::ID3v2::AttachedPictureFrame* NewId3Picture(const TagPicture& picture) {
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
  // A negative encoding means "not given" and becomes Latin-1; others are used as TagLib's own
  // numbers, which match the ID3v2 encoding byte, so 3 is UTF-8.
  frame->setTextEncoding(picture.encoding < 0 ? TagLib::String::Latin1 : (TagLib::String::Type)picture.encoding);
  frame->setMimeType(picture.mime);
  frame->setType((TagLib::ID3v2::AttachedPictureFrame::Type)picture.type);
  frame->setDescription(TagLib::String(picture.description, TagLib::String::UTF8));
  frame->setPicture(Vector(picture.data));
  return frame;
}
}  // namespace

void AddId3Picture(const std::string& mp3Path, const TagPicture& picture, int id3Version) {
  TagLib::MPEG::File f(mp3Path.c_str(), false);
  // true creates the tag if the file has none. Adding does not replace, so repeated calls build up
  // several pictures in order.
  f.ID3v2Tag(true)->addFrame(NewId3Picture(picture));
  // StripNone leaves other kinds of tags in place and DoNotDuplicate keeps TagLib from copying
  // this one into an ID3v1 tag. Any version but 3 is saved as v2.4.
  f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, id3Version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
         TagLib::File::DoNotDuplicate);
}

void SetId3Title(const std::string& mp3Path, const std::string& title, int id3Version) {
  TagLib::MPEG::File f(mp3Path.c_str(), false);
  f.ID3v2Tag(true)->setTitle(TagLib::String(title, TagLib::String::UTF8));
  f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, id3Version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
         TagLib::File::DoNotDuplicate);
}

void AddWavId3Picture(const std::string& wavPath, const TagPicture& picture) {
  TagLib::RIFF::WAV::File f(wavPath.c_str(), false);
  // Here the tag pointer is always valid, even for a file without a tag, so nothing needs to be
  // created first.
  f.ID3v2Tag()->addFrame(NewId3Picture(picture));
  f.save();
}

void AddFlacPicture(const std::string& flacPath, const TagPicture& picture) {
  TagLib::FLAC::File f(flacPath.c_str(), false);
  auto* p = new TagLib::FLAC::Picture();
  p->setMimeType(picture.mime);
  p->setType((TagLib::FLAC::Picture::Type)picture.type);
  p->setDescription(TagLib::String(picture.description, TagLib::String::UTF8));
  p->setData(Vector(picture.data));
  // The file takes ownership of the picture, so it is not deleted here.
  f.addPicture(p);
  f.save();
}

void AddMp4Cover(const std::string& path, const Bytes& data, bool png) {
  TagLib::MP4::File f(path.c_str(), false);
  TagLib::MP4::CoverArtList list;
  // setItem replaces the whole entry, so the existing covers are fetched first and the new one
  // goes at the end. Without this a second call would wipe out the first cover.
  if (f.tag()->contains("covr")) list = f.tag()->item("covr").toCoverArtList();
  // `png` only sets the format mark; the bytes are not checked against it, which lets a test store
  // a BMP marked as JPEG.
  list.append(TagLib::MP4::CoverArt(png ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG, Vector(data)));
  f.tag()->setItem("covr", TagLib::MP4::Item(list));
  f.save();
}

void AddAsfPicture(const std::string& path, const TagPicture& picture) {
  TagLib::ASF::File f(path.c_str(), false);
  TagLib::ASF::Picture p;
  p.setMimeType(picture.mime);
  p.setType((TagLib::ASF::Picture::Type)picture.type);
  p.setDescription(TagLib::String(picture.description, TagLib::String::UTF8));
  p.setPicture(Vector(picture.data));
  // Adds to the attributes of that name instead of replacing them, so two calls leave two pictures
  // in call order.
  f.tag()->addAttribute("WM/Picture", TagLib::ASF::Attribute(p));
  f.save();
}

// Assembles the tag by hand, since TagLib saves only v2.3 and v2.4. The result is a ten-byte
// header, a title frame, a picture frame and then the audio, which should have no tag of its own.
void MakeId3v22WithPic(const std::string& path, const std::string& audioPath, const std::string& format, uint8_t type,
                       const Bytes& picture) {
  auto frame = [](const char* id, const Bytes& body) {
    Bytes f(id, id + 3);
    const uint32_t n = (uint32_t)body.size();
    // A v2.2 frame has a three-letter id and a plain three-byte size, high byte first: a body of
    // 300 bytes is written as 0, 1, 44. The size does not count these six bytes.
    f.push_back((uint8_t)(n >> 16));
    f.push_back((uint8_t)(n >> 8));
    f.push_back((uint8_t)n);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  Bytes title{0};
  for (char c : std::string("Old tag")) title.push_back((uint8_t)c);
  // The PIC body starts with encoding 0 and a format of exactly three letters without a
  // terminator. Then come the picture type, the one-letter description with its zero, and the
  // picture.
  Bytes pic{0};
  pic.insert(pic.end(), format.begin(), format.end());
  pic.push_back(type);
  pic.push_back('x');
  pic.push_back(0);
  pic.insert(pic.end(), picture.begin(), picture.end());
  Bytes frames = frame("TT2", title);
  const Bytes p = frame("PIC", pic);
  frames.insert(frames.end(), p.begin(), p.end());
  Bytes out{'I', 'D', '3', 2, 0, 0};
  const uint32_t n = (uint32_t)frames.size();
  // The tag size uses seven bits per byte so that no byte has its top bit set: 300 is written as
  // 0, 0, 2, 44, because 2 * 128 + 44 = 300. It counts the frames but not the ten-byte header.
  out.push_back((uint8_t)((n >> 21) & 0x7F));
  out.push_back((uint8_t)((n >> 14) & 0x7F));
  out.push_back((uint8_t)((n >> 7) & 0x7F));
  out.push_back((uint8_t)(n & 0x7F));
  out.insert(out.end(), frames.begin(), frames.end());
  const Bytes audio = ReadFile(audioPath);
  out.insert(out.end(), audio.begin(), audio.end());
  WriteFile(path, out);
}

// ---------------------------------------------------------------- fixture
void ItemPluginsTest::SetUp() {
  // The base class comes first, so that the registration below happens in the environment it sets
  // up. The module must be registered before its classes can be created by id.
  IsolatedTest::SetUp();
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMPLUGINS_MODULE).c_str()), S_OK);
  ASSERT_EQ(audio_.CreateInstance(CLSID_OrvItemAudio), S_OK);
  ASSERT_EQ(factory_.CreateInstance(CLSID_OrvItemPluginFactory), S_OK);
  ASSERT_TRUE(OrvLoadItemPluginsTestAids(ORV_ITEMPLUGINS_MODULE, aids_));
  aids_.Reset();
}

void ItemPluginsTest::TearDown() {
  // TearDown also runs when an assertion stopped SetUp early, and the aids may not have been
  // loaded by then.
  if (aids_.Reset) aids_.Reset();
  // The objects are released while COM is still initialised on this thread; releasing them after
  // CoUninitialize would call into a module that may be gone.
  audio_ = nullptr;
  factory_ = nullptr;
  CoUninitialize();
  IsolatedTest::TearDown();
}

bool ItemPluginsTest::Make(Audio kind, const std::string& name) {
  if (!HaveFfmpeg()) return false;
  const bool made = MakeAudio(kind, Path(name));
  // Callers skip the test on false, which is meant for a missing ffmpeg. If ffmpeg is there but
  // fails, this records a failure first, so the test does not pass as merely skipped.
  EXPECT_TRUE(made) << "ffmpeg could not make " << name;
  return made;
}

std::wstring ItemPluginsTest::ErrorDescription() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the calling thread's error object and clears it. Call this on the
  // thread of the failed call, before other COM calls; a second call in a row gives an empty text.
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  info->Release();
  return out;
}

}  // namespace itemplugins_test

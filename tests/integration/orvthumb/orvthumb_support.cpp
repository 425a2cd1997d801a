/*
 * Builds small picture files in memory, puts them on disk and runs the orvthumb binary on them as
 * a child process. The JPEG and PNG makers encode the pixels of Ramp while the GIF maker writes
 * rows of its own, and each of the three returns empty Bytes when its encoder fails. WithExif
 * works on a finished JPEG and splices a hand-built TIFF block into it. Run gathers the child's
 * exit code and output into a ToolRun, whose text SummaryLine then takes apart. Pictures have to
 * be written before Run is called, since the tool is only given paths.
 */
#include "orvthumb_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace orvthumbtest {
namespace {

// The bound of one run of the tool: far above what a run takes, so that only a hang reaches it.
constexpr int kRunBoundMs = 180000;

// Red rises from 0 to 255 across the width and green down the height; blue follows x + y, shifted
// by 37 per seed, so pictures of one size but different seeds differ. Rows are packed without
// padding, which the encoders' stride of 0 relies on.
std::vector<uint8_t> Ramp(int width, int height, int seed) {
  std::vector<uint8_t> rgb((size_t)width * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[((size_t)y * width + x) * 3];
      // The lower bound of 1 keeps a picture one pixel wide from dividing by zero.
      p[0] = (uint8_t)(x * 255 / std::max(1, width - 1));
      p[1] = (uint8_t)(y * 255 / std::max(1, height - 1));
      p[2] = (uint8_t)((x + y + seed * 37) & 0xFF);
    }
  return rgb;
}

// Low byte first, as the "II" mark of the TIFF header promises: 0x0112 becomes 12 01.
void U16(Bytes& b, unsigned v) {
  b.push_back((uint8_t)(v & 0xFF));
  b.push_back((uint8_t)(v >> 8));
}
void U32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}
// Appends one 12-byte IFD entry: tag, type, count and a value field of four bytes. Both branches
// fill all four, because the offsets in WithExif count on that size.
void Entry(Bytes& b, unsigned tag, unsigned type, uint32_t count, uint32_t value) {
  U16(b, tag), U16(b, type), U32(b, count);
  if (type == 3) {
    U16(b, value), U16(b, 0);  // a SHORT sits in the first two bytes of the value field
  } else {
    U32(b, value);
  }
}

// The callback giflib writes through; UserData is the vector given to EGifOpen. Returning the full
// length reports success.
int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
  Bytes* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

}  // namespace

Bytes MakeJpeg(int width, int height, int seed) {
  const std::vector<uint8_t> rgb = Ramp(width, height, seed);
  tjhandle handle = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output, which is why it goes back through tjFree
  // once the bytes are copied.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_420, 90, 0);
  Bytes jpeg;
  if (rc == 0) jpeg.assign(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(handle);
  return jpeg;
}

// The JPEG must begin with its two SOI bytes. The segment length is a 16-bit field, so the
// thumbnail may have at most 65441 bytes: 65535 less the 8 bytes of length field and Exif mark and
// the 86 before the thumbnail.
Bytes WithExif(const Bytes& jpeg, int orientation, const Bytes* thumbnail) {
  // Little-endian TIFF: IFD0 (orientation, Exif IFD pointer) at 8, an empty Exif IFD at 38, IFD1
  // (compression 6, thumbnail offset and length) at 44, the thumbnail at 86.
  Bytes tiff = {'I', 'I', 0x2A, 0x00};
  U32(tiff, 8);
  // IFD0 takes 2 bytes of count, two entries of 12 and 4 bytes of link, 30 in all, so from offset
  // 8 it ends at 38, where the Exif pointer leads.
  U16(tiff, 2);
  Entry(tiff, 0x0112, 3, 1, (uint32_t)orientation);
  Entry(tiff, 0x8769, 4, 1, 38);
  // The link to the next IFD; 0 ends the chain when there is no thumbnail.
  U32(tiff, thumbnail ? 44 : 0);
  U16(tiff, 0), U32(tiff, 0);
  if (thumbnail) {
    // Three entries make this IFD 2 + 36 + 4 = 42 bytes long, so the thumbnail starts at 44 + 42 =
    // 86. Adding an entry moves that offset.
    U16(tiff, 3);
    Entry(tiff, 0x0103, 3, 1, 6);
    Entry(tiff, 0x0201, 4, 1, 86);
    Entry(tiff, 0x0202, 4, 1, (uint32_t)thumbnail->size());
    U32(tiff, 0);
    tiff.insert(tiff.end(), thumbnail->begin(), thumbnail->end());
  }
  // The length counts its own two bytes and the six of the Exif mark but not the FF E1 marker:
  // without a thumbnail, 2 + 6 + 44 = 52.
  const size_t length = 2 + 6 + tiff.size();
  Bytes app1 = {0xFF, 0xE1, (uint8_t)(length >> 8), (uint8_t)(length & 0xFF), 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());

  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes MakePng(int width, int height) {
  const std::vector<uint8_t> rgb = Ramp(width, height, 1);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = (png_uint_32)width;
  image.height = (png_uint_32)height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no memory given, this call only reports the size needed; the second one writes, and sets
  // size to the bytes really used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return Bytes();
  Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) return Bytes();
  png.resize(size);
  return png;
}

Bytes MakeGif(int width, int height) {
  Bytes gif;
  int error = 0;
  GifFileType* file = EGifOpen(&gif, WriteToVector, &error);
  if (!file) return Bytes();
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {(GifByteType)i, (GifByteType)(255 - i), (GifByteType)(i / 2)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // The first step that fails skips those after it, and the row loop too, yet the file and the
  // colour map are still released below.
  bool ok = EGifPutScreenDesc(file, width, height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(file, 0, 0, width, height, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> row((size_t)width);
  for (int y = 0; ok && y < height; ++y) {
    for (int x = 0; x < width; ++x) row[(size_t)x] = (GifPixelType)((x + y) & 0xFF);
    ok = EGifPutLine(file, row.data(), width) == GIF_OK;
  }
  // Closing writes the GIF trailer through WriteToVector, so the bytes are complete only after
  // this call.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return ok ? gif : Bytes();
}

// The header already sets width and height, so they mean something only when the result is true.
// The pixels are decoded as well, because a damaged file can still have a good header.
bool DecodeJpeg(const Bytes& jpeg, int& width, int& height) {
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) == 0;
  if (ok) {
    std::vector<uint8_t> rgb((size_t)width * height * 3);
    ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  return ok;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened gives empty Bytes, just like an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Access and modification time both move; a negative value sets them in the past. A failed
// assertion leaves only this function, and the calling test goes on.
void SetModified(const std::string& path, long seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// ---------------------------------------------------------------- OrvThumbTest

void OrvThumbTest::SetUp() {
  IsolatedTest::SetUp();
}

ToolRun OrvThumbTest::Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The counter gives each run in this process its own output files, and their leading dot keeps
  // them out of what Files lists.
  static int runs = 0;
  const std::string tag = std::to_string(++runs);
  const std::string outPath = Path(".run" + tag + ".out"), errPath = Path(".run" + tag + ".err");

  std::vector<std::string> argStrings = {ORVTHUMB_TOOL};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after argStrings is complete, since growing it could move the
  // strings. The same holds for envStrings below.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Each change must contain "=". One that ends at its first "=" removes the variable;
  // "ORV_TOKEN_INTERACTIVE=0" sets it to "0", replacing an inherited value.
  for (const std::string& change : env) {
    const size_t eq = change.find('=');
    if (eq == change.size() - 1)
      variables.erase(change.substr(0, eq));
    else
      variables[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : variables) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent just waits.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, Dir().c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);

  ToolRun run;
  // posix_spawn returns the error number itself, so errno is not consulted. The ToolRun handed
  // back keeps its code of -1.
  if (spawned != 0) {
    ADD_FAILURE() << "orvthumb cannot be started: " << std::strerror(spawned);
    return run;
  }
  int status = 0;
  // WNOHANG turns the wait into a poll; the call that returns pid has also reaped the child and
  // filled in status.
  const bool ended = orvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kRunBoundMs);
  if (!ended) {
    kill(pid, SIGKILL);
    // The killed child is still reaped, so no zombie remains and status is valid: SIGKILL gives
    // the code 128 + 9 = 137.
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "orvthumb did not end";
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const Bytes out = ReadFile(outPath), err = ReadFile(errPath);
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  // A sanitizer's report in the tool is a fault even when the exit code looks like one expected.
  for (const char* report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
    if (run.err.find(report) != std::string::npos) ADD_FAILURE() << "orvthumb: " << run.err;
  return run;
}

// A folder that cannot be opened gives an empty list. Names of subfolders are included, while
// names with a leading dot are not.
std::vector<std::string> OrvThumbTest::Files(const std::string& folder) const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string OrvThumbTest::Picture(const std::string& name, const Bytes& bytes) {
  const std::string path = Path(name);
  const size_t slash = path.find_last_of('/');
  std::string folder;
  // Creates the parent folders from the outside in: for "pictures/sub/deep.jpg" first "pictures",
  // then "pictures/sub". A mkdir that finds its folder already there fails harmlessly.
  for (size_t at = Dir().size() + 1; at <= slash; ++at) {
    if (path[at] != '/') continue;
    folder = path.substr(0, at);
    mkdir(folder.c_str(), 0755);
  }
  WriteFile(path, bytes);
  return path;
}

std::string SummaryLine(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The key has to stand at the start of the line, so a label inside other text is passed over;
    // the first matching line wins.
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

}  // namespace orvthumbtest

// libFuzzer target of the EXIF reader: each input is written to a file of its own and read with
// the thumbnail flag set. Besides the sanitizers' findings it stops on a thumbnail that is not a
// run of the input's own bytes (bytes from elsewhere, or never read).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "OrvWinFile.h"
#include "VekExifInfo.h"

namespace {

std::string g_linuxPath;
std::string g_windowsPath;  // the form the reader's narrow open takes, in UTF-8

void RemoveInput() {
  if (!g_linuxPath.empty()) ::unlink(g_linuxPath.c_str());
}

bool Contains(const uint8_t* data, size_t size, const uint8_t* part, size_t count) {
  if (count > size) return false;
  return ::memmem(data, size, part, count) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_linuxPath = std::string(dir && *dir ? dir : "/tmp") + "/vek_exif_fuzz." + std::to_string(::getpid()) + ".jpg";
  for (char c : g_linuxPath) g_windowsPath.push_back(c == '/' ? '\\' : c);
  g_windowsPath = "C:" + g_windowsPath;
  std::atexit(RemoveInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_linuxPath.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  CVekExifInfo exif;
  exif.m_bReadThumbnail = true;
  exif.open(g_windowsPath.c_str());
  const int64_t thumbnail = exif.m_Thumbnail.GetSize();
  if (thumbnail < 0 || (uint64_t)thumbnail > size) std::abort();
  if (thumbnail > 0 && !Contains(data, size, exif.m_Thumbnail.GetBuf(), (size_t)thumbnail)) std::abort();
  // Every value the component reads must be readable.
  volatile uint32_t orientation = exif.GetExifInfo().Orientation;
  (void)orientation;
  return 0;
}

// The EXIF reader on a 12-megapixel photo made at start-up with libjpeg (4000 x 3000, noisy, so
// that it is as large as a camera's), carrying a camera-like EXIF block with a 160 x 120
// thumbnail. Reading the thumbnail must cost the EXIF segment only, not the whole file: each run
// reports the bytes the process read per open ("read_bytes", from /proc/self/io) beside the file's
// size. For contrast, the same photo without EXIF, where the marker search reads it to its end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "OrvWinFile.h"
#include "VekExifInfo.h"
#include "VekExifSamples.h"

// The platform's INT32 is already declared; libjpeg must not declare its own.
#define XMD_H
#include <jpeglib.h>

namespace {

using vekexif::Bytes;

Bytes EncodeJpeg(int width, int height, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;  // libjpeg's own type
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = (JDIMENSION)width;
  c.image_height = (JDIMENSION)height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::mt19937 random(12);
  std::vector<unsigned char> row((size_t)width * 3);
  while (c.next_scanline < c.image_height) {
    const int y = (int)c.next_scanline;
    for (int x = 0; x < width; ++x) {
      const unsigned noise = random() & 0x3F;
      row[x * 3 + 0] = (unsigned char)((x * 255 / width + noise) & 0xFF);
      row[x * 3 + 1] = (unsigned char)((y * 255 / height + noise) & 0xFF);
      row[x * 3 + 2] = (unsigned char)(((x ^ y) + noise) & 0xFF);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  Bytes bytes(out, out + outSize);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

struct Photos {
  std::string dir;
  std::wstring withExif, withoutExif;
  size_t withExifSize = 0, withoutExifSize = 0, thumbnailSize = 0;

  Photos() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vek_exif_bench." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const Bytes picture = EncodeJpeg(4000, 3000, 92);
    const Bytes thumbnail = EncodeJpeg(160, 120, 80);
    const Bytes exif = vekexif::ExifSegment(vekexif::CameraExif(false, 6, thumbnail).Tiff());
    const Bytes photo = vekexif::JpegFile({exif}, picture);
    vekexif::WriteFile(dir + "/photo.jpg", photo);
    vekexif::WriteFile(dir + "/plain.jpg", picture);
    withExif = OrvToWindowsPath(dir + "/photo.jpg");
    withoutExif = OrvToWindowsPath(dir + "/plain.jpg");
    withExifSize = photo.size();
    withoutExifSize = picture.size();
    thumbnailSize = thumbnail.size();
  }
  ~Photos() {
    ::unlink((dir + "/photo.jpg").c_str());
    ::unlink((dir + "/plain.jpg").c_str());
    ::rmdir(dir.c_str());
  }
};

Photos& ThePhotos() {
  static Photos photos;
  return photos;
}

// Bytes this process has read from files so far; -1 when the kernel does not say.
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

void ReadThumbnail(benchmark::State& state, const std::wstring& path, size_t fileSize, bool expectThumbnail) {
  int64_t read = 0, opens = 0;
  for (auto _ : state) {
    const int64_t before = BytesRead();
    CVekExifInfo exif;
    exif.m_bReadThumbnail = true;
    exif.open(path.c_str());
    const int64_t size = exif.m_Thumbnail.GetSize();
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(exif.GetExifInfo().Orientation);
    state.PauseTiming();
    read += BytesRead() - before;
    ++opens;
    if ((size > 0) != expectThumbnail) state.SkipWithError("unexpected thumbnail");
    state.ResumeTiming();
  }
  state.counters["read_bytes"] = opens ? (double)read / (double)opens : 0;
  state.counters["file_bytes"] = (double)fileSize;
}

void BM_ExifThumbnailOf12MPPhoto(benchmark::State& state) {
  Photos& p = ThePhotos();
  state.counters["thumbnail_bytes"] = (double)p.thumbnailSize;
  ReadThumbnail(state, p.withExif, p.withExifSize, true);
}
BENCHMARK(BM_ExifThumbnailOf12MPPhoto)->Unit(benchmark::kMicrosecond);

void BM_ExifOf12MPPhotoWithoutExif(benchmark::State& state) {
  Photos& p = ThePhotos();
  ReadThumbnail(state, p.withoutExif, p.withoutExifSize, false);
}
BENCHMARK(BM_ExifOf12MPPhotoWithoutExif)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The imaging library on the thumbnail path, as the image plug-in drives it: a 12 MP JPEG read from
// a file (once for its orientation, once to render), drawn bilinearly into 256 x 192, each smaller
// size drawn from a copy of the previous bitmap, each saved as JPEG quality 80 into a stream over
// a global memory block, turned sizes decoded and saved again with a quarter turn.
//
//   BM_ThumbnailSet12MP            the three sizes of one photo, one thread
//   BM_ThumbnailSet12MPTurned      the same with EXIF orientation 6 (each size re-encoded turned)
//   BM_ThumbnailSet12MP/threads:4  four workers at once, each its own photos (images/s in total)
//   BM_DecodeFloor12MP             libjpeg-turbo alone decoding the photo at the scale used: the floor
//   BM_DecodeAndDraw256            the library's decode and draw of the 256 size, no encoding
//   BM_ProbeOrientation            the plug-in's first pass: read the file, probe, read 0x0112
//   BM_Draw1000To256 / BM_Encode256  the resampler and the encoder alone
//   BM_Turn256                     what a quarter turn adds to the 256 size
//   BM_ThumbnailSetCamera18MP      a 5640 x 3172 progressive photo
//   BM_Set50                       the corpus's 50 photos, when bench/make-corpus.sh made it
//   BM_Set50DecodeFloor            libjpeg-turbo alone on the same photos, at the same scales
//
// The photos are made at start-up: smooth shapes under fine grain, 4:2:0 at quality 90, which
// compresses like a camera picture (about 4 bits per pixel).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "OrvCom.h"
#include "OrvGdiPlus.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

// The platform's INT32 is already declared; libjpeg must not declare its own.
#define XMD_H
#include <jpeglib.h>

using namespace Gdiplus;

namespace {

struct Library {
  ULONG_PTR token = 0;
  CLSID jpeg = GUID_NULL;
  Library() {
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input);
    UINT count = 0, size = 0;
    GetImageEncodersSize(&count, &size);
    std::vector<uint8_t> block(size);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(block.data());
    GetImageEncoders(count, size, codecs);
    for (UINT i = 0; i < count; ++i)
      if (std::wcscmp(codecs[i].MimeType, L"image/jpeg") == 0) jpeg = codecs[i].Clsid;
  }
};

Library& Lib() {
  static Library lib;
  return lib;
}

// The photos' folder, removed when the run ends.
const std::string& TempDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-imaging-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path = L"C:" + orv::Utf8ToWide(linuxPath);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

EncoderParameters LongParameter(const GUID& guid, ULONG* value) {
  EncoderParameters p{};
  p.Count = 1;
  p.Parameter[0] = {guid, 1, EncoderParameterValueTypeLong, value};
  return p;
}

// A photo-like JPEG of w x h, with an EXIF orientation when one is given.
std::vector<uint8_t> MakePhoto(int w, int h, int quality, bool progressive, int orientation, unsigned seed) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = (JDIMENSION)w, c.image_height = (JDIMENSION)h;
  c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (orientation) {
    const uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                            0x12, 0x01, 3, 0, 1, 0, 0, 0, (uint8_t)orientation, 0, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1, sizeof app1);
  }
  std::vector<uint8_t> row((size_t)w * 3);
  uint32_t noise = seed * 2654435761u + 1;
  const double fx = 6.2832 / w, fy = 6.2832 / h;
  while (c.next_scanline < c.image_height) {
    const int y = (int)c.next_scanline;
    for (int x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = (int)((noise >> 24) & 31) - 16;
      const double s1 = std::sin(x * fx * 3 + seed) * std::cos(y * fy * 2), s2 = std::sin((x + y) * fx * 7);
      const int r = (int)(128 + 90 * s1 + 20 * s2) + grain, g = (int)(110 + 70 * s2 - 30 * s1) + grain / 2,
                b = (int)(100 + 60 * std::cos(y * fy * 5 + seed) + 25 * s1) + grain;
      row[(size_t)x * 3] = (uint8_t)std::clamp(r, 0, 255);
      row[(size_t)x * 3 + 1] = (uint8_t)std::clamp(g, 0, 255);
      row[(size_t)x * 3 + 2] = (uint8_t)std::clamp(b, 0, 255);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  return bytes;
}

struct Photo {
  std::string path;
  std::wstring winPath;
  std::vector<uint8_t> bytes;
};

Photo WritePhoto(const std::string& name, int w, int h, bool progressive, int orientation, unsigned seed) {
  const std::string& dir = TempDir();
  Photo p;
  p.bytes = MakePhoto(w, h, 90, progressive, orientation, seed);
  p.path = dir + "/" + name;
  FILE* f = std::fopen(p.path.c_str(), "wb");
  std::fwrite(p.bytes.data(), 1, p.bytes.size(), f);
  std::fclose(f);
  p.winPath = WindowsPath(p.path);
  return p;
}

const std::vector<Photo>& Photos12MP() {
  static const std::vector<Photo> photos = [] {
    std::vector<Photo> v;
    for (unsigned i = 0; i < 4; ++i) v.push_back(WritePhoto("p" + std::to_string(i) + ".jpg", 4000, 3000, false, 0, i));
    return v;
  }();
  return photos;
}

const Photo& Turned12MP() {
  static const Photo photo = WritePhoto("turned.jpg", 4000, 3000, false, 6, 0);  // p0.jpg turned
  return photo;
}

const Photo& Camera18MP() {
  static const Photo photo = WritePhoto("camera.jpg", 5640, 3172, true, 0, 9);
  return photo;
}

int OrientationOf(Image& image) {
  const UINT size = image.GetPropertyItemSize(PropertyTagOrientation);
  if (size == 0) return 1;
  std::vector<uint8_t> block(size);
  auto* item = reinterpret_cast<PropertyItem*>(block.data());
  if (image.GetPropertyItem(PropertyTagOrientation, size, item) != Ok || item->type != PropertyTagTypeShort) return 1;
  uint16_t v = 0;
  std::memcpy(&v, item->value, 2);
  return v;
}

// Bytes of a JPEG saved into a stream over a new global memory block, copied out of the block
// (the component's CVekBufHGlobal / CVekBufSafeArray round).
size_t SaveToBlock(Image& image, const EncoderParameters* params, std::vector<uint8_t>* copy) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  size_t bytes = 0;
  if (image.Save(stream, &Lib().jpeg, params) == Ok) {
    HGLOBAL block = nullptr;
    GetHGlobalFromStream(stream, &block);
    bytes = GlobalSize(block);
    if (copy) {
      const void* p = GlobalLock(block);
      copy->assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + bytes);
      GlobalUnlock(block);
    }
  }
  stream->Release();
  return bytes;
}

// The image plug-in's work for one file: 3 thumbnails, or fewer on failure. Returns their bytes.
size_t RenderThumbnails(const std::wstring& path) {
  int ccw = 0;
  {
    Image probe(path.c_str(), FALSE);
    switch (OrientationOf(probe)) {
      case 6: ccw = 3; break;
      case 3: ccw = 2; break;
      case 8: ccw = 1; break;
    }
  }
  std::unique_ptr<Image> source(new Image(path.c_str(), FALSE));
  const UINT W = source->GetWidth(), H = source->GetHeight();
  if (!W || !H) return 0;
  const double ratio = W >= H ? (double)H / W : (double)W / H;
  ULONG quality = 80;
  const EncoderParameters qualityBlock = LongParameter(EncoderQuality, &quality);
  ULONG turn = ccw == 1 ? EncoderValueTransformRotate270 : ccw == 2 ? EncoderValueTransformRotate180
                                                                     : EncoderValueTransformRotate90;
  const EncoderParameters turnBlock = LongParameter(EncoderTransformation, &turn);
  size_t total = 0;
  for (int longer : {256, 128, 64}) {
    const int shorter = (int)(longer * ratio);
    const int w = W >= H ? longer : shorter, h = W >= H ? shorter : longer;
    if (shorter == 0) break;
    Bitmap bitmap(w, h, PixelFormat24bppRGB);
    {
      Graphics g(&bitmap);
      g.SetInterpolationMode(InterpolationModeBilinear);
      g.DrawImage(source.get(), Rect(0, 0, w, h));
    }
    std::vector<uint8_t> jpeg;
    if (ccw == 0) {
      total += SaveToBlock(bitmap, &qualityBlock, nullptr);
    } else {
      SaveToBlock(bitmap, &qualityBlock, &jpeg);
      IStream* stream = nullptr;
      CreateStreamOnHGlobal(nullptr, TRUE, &stream);
      ULONG written = 0;
      stream->Write(jpeg.data(), (ULONG)jpeg.size(), &written);
      Image encoded(stream, FALSE);
      stream->Release();
      total += SaveToBlock(encoded, &turnBlock, nullptr);
    }
    source.reset(bitmap.Clone(Rect(0, 0, w, h), PixelFormat24bppRGB));
    if (!source) break;
  }
  return total;
}

void BM_ThumbnailSet12MP(benchmark::State& state) {
  const auto& photos = Photos12MP();
  Lib();
  size_t i = (size_t)state.thread_index(), bytes = 0;
  for (auto _ : state) bytes += RenderThumbnails(photos[i++ % photos.size()].winPath);
  state.SetItemsProcessed(state.iterations());
  state.counters["thumb_KB"] = benchmark::Counter((double)bytes / 1024.0 / (double)state.iterations());
}
BENCHMARK(BM_ThumbnailSet12MP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailSet12MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

void BM_ThumbnailSet12MPTurned(benchmark::State& state) {
  const Photo& photo = Turned12MP();
  Lib();
  for (auto _ : state) benchmark::DoNotOptimize(RenderThumbnails(photo.winPath));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailSet12MPTurned)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailSetCamera18MP(benchmark::State& state) {
  const Photo& photo = Camera18MP();
  Lib();
  for (auto _ : state) benchmark::DoNotOptimize(RenderThumbnails(photo.winPath));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailSetCamera18MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo alone decoding at scale M/8 (0: the scale a 256 draw asks for) into one buffer of
// blue-green-red rows.
void DecodeWithLibjpeg(const std::vector<uint8_t>& bytes, int scale, std::vector<uint8_t>& pixels) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), (unsigned long)bytes.size());
  jpeg_read_header(&d, TRUE);
  if (scale == 0) {
    const bool wide = d.image_width >= d.image_height;
    const double ratio = wide ? (double)d.image_height / d.image_width : (double)d.image_width / d.image_height;
    const unsigned w = wide ? 256 : (unsigned)(256 * ratio), h = wide ? (unsigned)(256 * ratio) : 256;
    for (scale = 1; scale < 8; ++scale)
      if ((d.image_width * scale + 7) / 8 >= 2 * w && (d.image_height * scale + 7) / 8 >= 2 * h) break;
  }
  d.scale_num = (unsigned)scale, d.scale_denom = 8;
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  const size_t stride = ((size_t)d.output_width * 3 + 3) & ~(size_t)3;
  pixels.resize(stride * d.output_height);
  std::vector<JSAMPROW> rows(d.output_height);
  for (JDIMENSION y = 0; y < d.output_height; ++y) rows[y] = pixels.data() + stride * y;
  while (d.output_scanline < d.output_height)
    jpeg_read_scanlines(&d, rows.data() + d.output_scanline, d.output_height - d.output_scanline);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
}

void BM_DecodeFloor12MP(benchmark::State& state) {
  const auto& bytes = Photos12MP()[0].bytes;
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    DecodeWithLibjpeg(bytes, (int)state.range(0), pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFloor12MP)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAndDraw256(benchmark::State& state) {
  const auto& bytes = Photos12MP()[0].bytes;
  Lib();
  for (auto _ : state) {
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(bytes.data(), (ULONG)bytes.size(), &written);
    Image image(stream, FALSE);
    stream->Release();
    Bitmap bitmap(256, 192, PixelFormat24bppRGB);
    Graphics g(&bitmap);
    g.DrawImage(&image, Rect(0, 0, 256, 192));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndDraw256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeOrientation(benchmark::State& state) {
  const Photo& photo = Turned12MP();
  Lib();
  for (auto _ : state) {
    Image probe(photo.winPath.c_str(), FALSE);
    benchmark::DoNotOptimize(OrientationOf(probe));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeOrientation)->Unit(benchmark::kMicrosecond);

void BM_Draw1000To256(benchmark::State& state) {
  Lib();
  Bitmap source(1000, 750, PixelFormat24bppRGB);
  {
    BitmapData data{};
    source.LockBits(nullptr, ImageLockModeWrite, PixelFormat24bppRGB, &data);
    for (UINT y = 0; y < data.Height; ++y) {
      auto* row = static_cast<uint8_t*>(data.Scan0) + (size_t)y * (size_t)data.Stride;
      for (UINT x = 0; x < data.Width * 3; ++x) row[x] = (uint8_t)(x * 7 + y * 3);
    }
    source.UnlockBits(&data);
  }
  Bitmap target(256, 192, PixelFormat24bppRGB);
  Graphics g(&target);
  for (auto _ : state) g.DrawImage(&source, Rect(0, 0, 256, 192));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw1000To256)->Unit(benchmark::kMicrosecond);

void BM_Encode256(benchmark::State& state) {
  Lib();
  Bitmap bitmap(256, 192, PixelFormat24bppRGB);
  {
    Image image(Photos12MP()[0].winPath.c_str(), FALSE);
    Graphics g(&bitmap);
    g.DrawImage(&image, Rect(0, 0, 256, 192));
  }
  ULONG quality = 80;
  const EncoderParameters params = LongParameter(EncoderQuality, &quality);
  size_t bytes = 0;
  for (auto _ : state) bytes += SaveToBlock(bitmap, &params, nullptr);
  state.SetItemsProcessed(state.iterations());
  state.counters["KB"] = benchmark::Counter((double)bytes / 1024.0 / (double)state.iterations());
}
BENCHMARK(BM_Encode256)->Unit(benchmark::kMicrosecond);

// What a quarter turn adds to one size: the 256 JPEG decoded again and saved turned.
void BM_Turn256(benchmark::State& state) {
  Lib();
  Bitmap bitmap(256, 192, PixelFormat24bppRGB);
  {
    Image image(Photos12MP()[0].winPath.c_str(), FALSE);
    Graphics g(&bitmap);
    g.DrawImage(&image, Rect(0, 0, 256, 192));
  }
  ULONG quality = 80, turn = EncoderValueTransformRotate90;
  const EncoderParameters qualityBlock = LongParameter(EncoderQuality, &quality);
  const EncoderParameters turnBlock = LongParameter(EncoderTransformation, &turn);
  std::vector<uint8_t> jpeg;
  SaveToBlock(bitmap, &qualityBlock, &jpeg);
  for (auto _ : state) {
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(jpeg.data(), (ULONG)jpeg.size(), &written);
    Image encoded(stream, FALSE);
    stream->Release();
    benchmark::DoNotOptimize(SaveToBlock(encoded, &turnBlock, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Turn256)->Unit(benchmark::kMicrosecond);

// The corpus: $ORV_BENCH_CORPUS/set50, else ${TMPDIR:-/tmp}/corpus/set50.
std::vector<std::wstring> Set50() {
  std::string dir;
  if (const char* c = std::getenv("ORV_BENCH_CORPUS")) dir = c;
  else dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/corpus";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/set50", ec))
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::wstring> paths;
  for (const auto& f : files) paths.push_back(WindowsPath(f));
  return paths;
}

void BM_Set50(benchmark::State& state) {
  static const std::vector<std::wstring> files = Set50();
  if (files.empty()) {
    state.SkipWithError("no corpus: run bench/make-corpus.sh (or set ORV_BENCH_CORPUS)");
    return;
  }
  Lib();
  size_t i = (size_t)state.thread_index() * 13;
  for (auto _ : state) benchmark::DoNotOptimize(RenderThumbnails(files[i++ % files.size()]));
  state.SetItemsProcessed(state.iterations());
  // The process's peak so far: run this benchmark alone for its own figure.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_RSS_MB"] = benchmark::Counter((double)usage.ru_maxrss / 1024.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Set50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Set50)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

// The floor for the corpus: libjpeg-turbo alone decoding each photo (already in memory) at the
// scale of its 256 size.
void BM_Set50DecodeFloor(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> files = [] {
    std::vector<std::vector<uint8_t>> v;
    for (const std::wstring& path : Set50()) {
      std::string linuxPath;
      OrvMapPath(path.c_str(), linuxPath);
      FILE* f = std::fopen(linuxPath.c_str(), "rb");
      if (!f) continue;
      std::vector<uint8_t> bytes;
      uint8_t chunk[65536];
      for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
      std::fclose(f);
      v.push_back(std::move(bytes));
    }
    return v;
  }();
  if (files.empty()) {
    state.SkipWithError("no corpus: run bench/make-corpus.sh (or set ORV_BENCH_CORPUS)");
    return;
  }
  std::vector<uint8_t> pixels;
  size_t i = 0;
  for (auto _ : state) DecodeWithLibjpeg(files[i++ % files.size()], 0, pixels);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Set50DecodeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(TempDir(), ec);
  return 0;
}

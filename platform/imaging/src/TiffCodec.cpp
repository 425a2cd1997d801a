// TIFF on libtiff: the first page, opened from memory with TIFFClientOpenExt, silent error and
// warning handlers on each handle (and the process-wide ones cleared once), a bound on any single
// allocation of the library, and TIFFReadRGBAImageOriented asked for the file's own orientation so
// that the rows come out as stored: nothing is flipped or turned on load. The bytes are offered as a
// mapping (reading tiles through the read procedure alone fails in this libtiff).
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include <tiffio.h>

#include "ImagingInternal.h"

using namespace Gdiplus;

namespace orv::imaging {

namespace {

struct Source {
  const uint8_t* data;
  uint64_t size, pos;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* src = static_cast<Source*>(h);
  if (n <= 0 || src->pos >= src->size) return 0;
  const uint64_t k = std::min<uint64_t>((uint64_t)n, src->size - src->pos);
  std::memcpy(buf, src->data + src->pos, (size_t)k);
  src->pos += k;
  return (tmsize_t)k;
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  else if (whence == SEEK_END) base = src->size;
  else if (whence != SEEK_SET) return (toff_t)-1;
  if (off > UINT64_MAX - base) return (toff_t)-1;
  src->pos = base + off;
  return src->pos;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Source*>(h)->size; }
// The data is handed over as a mapping: libtiff reads strips and tiles straight from it, and only
// ever reads (it copies what it must change, such as bit-reversed data).
int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* src = static_cast<Source*>(h);
  *base = const_cast<uint8_t*>(src->data);
  *size = src->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int Silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* Open(Source& src) {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  // Room for the largest strip or tile of an allowed image at 16 bits per sample with alpha.
  const uint64_t limit = std::clamp<uint64_t>(MaxPixels() * 8, 64ull << 20, 2ull << 30);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, (tmsize_t)limit);
  TIFFOpenOptionsSetErrorHandlerExtR(options, Silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, Silent, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "r", &src, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                UnmapProc, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
  }
};

}  // namespace

Status ProbeTiff(ImageCore& core) {
  Source src{core.encoded->data.get(), core.encoded->size, 0};
  TiffCloser file{Open(src)};
  if (!file.tif) return UnknownImageFormat;
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(file.tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 ||
      h == 0)
    return UnknownImageFormat;
  if (!WithinLimits(w, h)) return OutOfMemory;
  core.width = w, core.height = h;
  core.format = PixelFormat24bppRGB;
  Property orientation;
  if (ReadTiffOrientation(core.encoded->data.get(), core.encoded->size, orientation))
    core.properties.push_back(std::move(orientation));
  return Ok;
}

Status DecodeTiff(ImageCore& core) {
  Source src{core.encoded->data.get(), core.encoded->size, 0};
  TiffCloser file{Open(src)};
  TIFF* tif = file.tif;
  if (!tif) return UnknownImageFormat;
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) return UnknownImageFormat;
  if (!WithinLimits(w, h)) return OutOfMemory;
  char message[1024];
  if (!TIFFRGBAImageOK(tif, message)) return UnknownImageFormat;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;

  std::unique_ptr<uint32_t, decltype(&std::free)> raster(
      static_cast<uint32_t*>(std::malloc((size_t)w * (size_t)h * sizeof(uint32_t))), &std::free);
  if (!raster) return OutOfMemory;
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.get(), orientation, 1)) return UnknownImageFormat;

  Pixels px;
  if (!px.Allocate((int)w, (int)h, 3, false)) return OutOfMemory;
  // The raster's colours are premultiplied: taken as they are, they are composited over black.
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t* s = raster.get() + (size_t)y * w;
    uint8_t* d = px.Row((int)y);
    for (uint32_t x = 0; x < w; ++x, d += 3) {
      const uint32_t p = s[x];
      d[0] = (uint8_t)TIFFGetB(p), d[1] = (uint8_t)TIFFGetG(p), d[2] = (uint8_t)TIFFGetR(p);
    }
  }
  core.pixels = std::move(px);
  core.scale = 8;
  CountDecode(Codec::Tiff, 8);
  return Ok;
}

}  // namespace orv::imaging

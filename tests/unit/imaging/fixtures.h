// Pictures made at test time: JPEG (libjpeg-turbo, with an EXIF builder for both byte orders),
// PNG (libpng), GIF (giflib), TIFF (libtiff) and BMP (written here, every header size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvGdiPlus.h"
#include "OrvTestSupport.h"
#include "test/OrvImagingTest.h"

namespace imgtest {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A picture as rows of red, green, blue (and alpha).
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes per pixel
  Picture() = default;
  Picture(int w, int h) : width(w), height(h), rgba((size_t)w * h * 4, 255) {}
  uint8_t* At(int x, int y) { return &rgba[((size_t)y * width + x) * 4]; }
  const uint8_t* At(int x, int y) const { return &rgba[((size_t)y * width + x) * 4]; }
  void Set(int x, int y, Rgb c, int a = 255) {
    uint8_t* p = At(x, y);
    p[0] = (uint8_t)c.r, p[1] = (uint8_t)c.g, p[2] = (uint8_t)c.b, p[3] = (uint8_t)a;
  }
  Rgb Get(int x, int y) const {
    const uint8_t* p = At(x, y);
    return {p[0], p[1], p[2]};
  }
};

Picture Paint(int w, int h, const std::function<Rgb(int x, int y)>& colour);
// Left half one colour, right half another.
Picture Halves(int w, int h, Rgb left, Rgb right);
// Smooth content: a diagonal colour ramp.
Picture Smooth(int w, int h);

// ---------------------------------------------------------------- JPEG

enum class ExifOrder { None, Intel, Motorola };
struct JpegOptions {
  int quality = 92;
  bool progressive = false;
  bool grey = false;
  bool arithmetic = false;
  bool cmyk = false;      // Adobe-inverted CMYK with an Adobe marker
  bool ycck = false;      // the same, stored as YCCK
  bool fullChroma = false;  // 4:4:4 instead of 4:2:0
  int restartRows = 0;
  bool manyScans = false;  // progressive in 568 scans
  ExifOrder exif = ExifOrder::None;
  int orientation = 1;
  int orientationType = 3;  // TIFF type of the tag: 3 SHORT, 4 LONG
};
Bytes MakeJpeg(const Picture& picture, const JpegOptions& options = {});

// What libjpeg says of a JPEG.
struct JpegFacts {
  int width = 0, height = 0, components = 0;
  bool progressive = false, arithmetic = false;
  int lumaH = 0, lumaV = 0, chromaH = 0, chromaV = 0;
};
JpegFacts InspectJpeg(const Bytes& jpeg);
// Decoded by libjpeg at full size, as RGB.
Picture DecodeJpegRef(const Bytes& jpeg);

// ---------------------------------------------------------------- PNG

struct PngOptions {
  enum Kind { Rgb8, Rgba8, Grey8, GreyAlpha8, Grey1, Grey4, Palette8, Rgb16 } kind = Rgb8;
  bool interlaced = false;
  bool trns = false;  // Palette8: index 0 transparent; Rgb8/Grey8: the colour of (0, 0) transparent
};
Bytes MakePng(const Picture& picture, const PngOptions& options = {});

// ---------------------------------------------------------------- GIF

struct GifOptions {
  int canvasWidth = 0, canvasHeight = 0;  // 0: the frame's size
  int left = 0, top = 0;
  bool interlaced = false;
  int transparentIndex = -1;
  bool secondFrame = false;  // a second, different frame after the first
};
// indices: width x height palette indices; palette: up to 256 colours.
Bytes MakeGif(int width, int height, const std::vector<uint8_t>& indices, const std::vector<Rgb>& palette,
              const GifOptions& options = {});

// ---------------------------------------------------------------- TIFF

struct TiffOptions {
  bool tiled = false;
  int rowsPerStrip = 4;
  int orientation = 1;
  bool alpha = false;
  bool lzw = false;
  bool bigEndian = false;
  bool secondPage = false;  // a second page of another colour
};
Bytes MakeTiff(const std::string& tempPath, const Picture& picture, const TiffOptions& options = {});

// ---------------------------------------------------------------- BMP

struct BmpOptions {
  int headerSize = 40;  // 12, 40, 52, 56, 108, 124
  int bpp = 24;         // 1, 4, 8 (palette), 16, 24, 32
  bool bitfields = false;  // 16: 5-6-5; 32: masks in another order
  bool topDown = false;
  bool rle = false;
};
// Palette depths map each colour to its nearest palette entry of `palette`.
Bytes MakeBmp(const Picture& picture, const BmpOptions& options = {}, const std::vector<Rgb>& palette = {});

// ---------------------------------------------------------------- helpers

IStream* NewStream(const Bytes& bytes);  // a stream over a copy, positioned at its end
Bytes StreamBytes(IStream* stream);      // the whole content
void WriteFile(const std::string& path, const Bytes& bytes);

// Pixel of a bitmap through GetPixel.
Rgb PixelOf(Gdiplus::Bitmap& bitmap, int x, int y);
// The JPEG encoder's CLSID.
CLSID JpegEncoder();
CLSID EncoderFor(const wchar_t* mime);

// A bitmap decoded from bytes through a stream that is released at once.
std::unique_ptr<Gdiplus::Bitmap> Load(const Bytes& bytes);
// The bitmap encoded by `encoder` with an optional quality and transformation (0: none).
Bytes Encode(Gdiplus::Image& image, const CLSID& encoder, int quality = -1, int transformation = 0,
             Gdiplus::Status* status = nullptr);
// A w x h 24-bit bitmap holding the picture's colours.
std::unique_ptr<Gdiplus::Bitmap> ToBitmap(const Picture& picture);
// The whole bitmap as a picture (through LockBits, 24 bits).
Picture FromBitmap(Gdiplus::Bitmap& bitmap);
// The mean absolute difference per channel of two pictures of one size.
double MeanDifference(const Picture& a, const Picture& b);

// Every imaging test: a started library, counters zeroed, and no image left alive at the end.
class ImagingTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  ULONG_PTR token_ = 0;
};

}  // namespace imgtest

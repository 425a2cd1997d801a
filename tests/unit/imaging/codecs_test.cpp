// PNG, GIF, TIFF and BMP: each kind of file decodes to its colours, alpha shows as black over a new
// bitmap, TIFF rows come out as stored whatever the orientation tag says.
#include <cstring>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

class CodecsTest : public ImagingTest {};

// Four quadrants of distinct colours: enough to catch swapped channels, flipped rows or columns.
const Rgb kTL{250, 10, 10}, kTR{10, 250, 10}, kBL{10, 10, 250}, kBR{250, 250, 250};
Picture Quadrants(int w, int h) {
  return Paint(w, h, [&](int x, int y) { return y < h / 2 ? (x < w / 2 ? kTL : kTR) : (x < w / 2 ? kBL : kBR); });
}

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

void ExpectQuadrants(Bitmap& b, int tolerance, const std::string& what) {
  const int w = (int)b.GetWidth(), h = (int)b.GetHeight();
  EXPECT_TRUE(Near(PixelOf(b, 1, 1), kTL, tolerance)) << what;
  EXPECT_TRUE(Near(PixelOf(b, w - 2, 1), kTR, tolerance)) << what;
  EXPECT_TRUE(Near(PixelOf(b, 1, h - 2), kBL, tolerance)) << what;
  EXPECT_TRUE(Near(PixelOf(b, w - 2, h - 2), kBR, tolerance)) << what;
}

// The picture drawn onto a new (black) 24-bit bitmap of its size.
std::unique_ptr<Bitmap> Drawn(Image& image) {
  auto target = std::make_unique<Bitmap>((INT)image.GetWidth(), (INT)image.GetHeight(), PixelFormat24bppRGB);
  Graphics graphics(target.get());
  EXPECT_EQ(graphics.DrawImage(&image, Rect(0, 0, (INT)image.GetWidth(), (INT)image.GetHeight())), Ok);
  return target;
}

TEST_F(CodecsTest, EveryKindOfPngDecodes) {
  const Picture colour = Quadrants(20, 14);
  const struct {
    const char* name;
    PngOptions options;
    PixelFormat format;
  } kinds[] = {
      {"rgb", {PngOptions::Rgb8}, PixelFormat24bppRGB},
      {"rgba", {PngOptions::Rgba8}, PixelFormat32bppARGB},
      {"palette", {PngOptions::Palette8}, PixelFormat24bppRGB},
      {"16-bit", {PngOptions::Rgb16}, PixelFormat24bppRGB},
      {"interlaced", {PngOptions::Rgb8, true}, PixelFormat24bppRGB},
      {"interlaced palette", {PngOptions::Palette8, true}, PixelFormat24bppRGB},
  };
  for (const auto& kind : kinds) {
    auto image = Load(MakePng(colour, kind.options));
    ASSERT_EQ(image->GetLastStatus(), Ok) << kind.name;
    EXPECT_EQ(image->GetPixelFormat(), kind.format) << kind.name;
    ExpectQuadrants(*image, 0, kind.name);
  }
  // Grey of 8, 4 and 1 bits: the levels as the depth holds them.
  const Picture grey = Paint(16, 4, [](int x, int) { return x < 8 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; });
  for (auto kind : {PngOptions::Grey8, PngOptions::Grey4, PngOptions::Grey1}) {
    auto image = Load(MakePng(grey, {kind}));
    ASSERT_EQ(image->GetLastStatus(), Ok);
    EXPECT_EQ(PixelOf(*image, 2, 1), (Rgb{0, 0, 0}));
    EXPECT_EQ(PixelOf(*image, 12, 1), (Rgb{255, 255, 255}));
  }
}

TEST_F(CodecsTest, PngTransparencyIsCompositedOverBlack) {
  // Alpha channel: the left half half-transparent, the right half clear.
  Picture rgba = Paint(16, 8, [](int, int) { return Rgb{200, 100, 50}; });
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) rgba.At(x, y)[3] = x < 8 ? 128 : 0;
  auto alpha = Load(MakePng(rgba, {PngOptions::Rgba8}));
  Color c;
  ASSERT_EQ(alpha->GetPixel(2, 2, &c), Ok);
  EXPECT_EQ(c.GetA(), 128);
  auto drawn = Drawn(*alpha);
  EXPECT_TRUE(Near(PixelOf(*drawn, 2, 2), {100, 50, 25}, 1));
  EXPECT_EQ(PixelOf(*drawn, 12, 2), (Rgb{0, 0, 0}));

  // Grey with alpha.
  Picture ga = Paint(4, 4, [](int, int) { return Rgb{200, 200, 200}; });
  for (int x = 0; x < 4; ++x) ga.At(x, 0)[3] = 0;
  auto greyAlpha = Load(MakePng(ga, {PngOptions::GreyAlpha8}));
  EXPECT_EQ(greyAlpha->GetPixelFormat(), PixelFormat32bppARGB);
  auto greyDrawn = Drawn(*greyAlpha);
  EXPECT_EQ(PixelOf(*greyDrawn, 1, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelOf(*greyDrawn, 1, 2), (Rgb{200, 200, 200}));

  // tRNS: a palette entry, and one colour of an RGB image, become transparent.
  for (auto kind : {PngOptions::Palette8, PngOptions::Rgb8}) {
    auto image = Load(MakePng(Quadrants(8, 8), {kind, false, true}));
    ASSERT_EQ(image->GetLastStatus(), Ok);
    EXPECT_EQ(image->GetPixelFormat(), PixelFormat32bppARGB);
    auto d = Drawn(*image);
    EXPECT_EQ(PixelOf(*d, 1, 1), (Rgb{0, 0, 0}));  // the top-left colour was made transparent
    EXPECT_EQ(PixelOf(*d, 6, 6), kBR);
  }
}

TEST_F(CodecsTest, GifGivesItsFirstFrameOnItsCanvas) {
  const std::vector<Rgb> palette = {kTL, kTR, kBL, kBR};
  std::vector<uint8_t> indices(12 * 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) indices[(size_t)y * 12 + x] = (uint8_t)((y < 5 ? 0 : 2) + (x < 6 ? 0 : 1));
  for (bool interlaced : {false, true}) {
    auto image = Load(MakeGif(12, 10, indices, palette, {.interlaced = interlaced, .secondFrame = true}));
    ASSERT_EQ(image->GetLastStatus(), Ok);
    EXPECT_EQ(image->GetWidth(), 12u);
    ExpectQuadrants(*image, 0, interlaced ? "interlaced" : "plain");
  }

  // A frame smaller than the canvas, with a transparent index: the rest of the canvas and the
  // transparent pixels come out black on a new bitmap.
  auto framed = Load(MakeGif(12, 10, indices, palette,
                             {.canvasWidth = 20, .canvasHeight = 16, .left = 4, .top = 3, .transparentIndex = 3}));
  ASSERT_EQ(framed->GetLastStatus(), Ok);
  EXPECT_EQ(framed->GetWidth(), 20u);
  EXPECT_EQ(framed->GetHeight(), 16u);
  auto d = Drawn(*framed);
  EXPECT_EQ(PixelOf(*d, 1, 1), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelOf(*d, 5, 4), kTL);
  EXPECT_EQ(PixelOf(*d, 14, 4), kTR);
  EXPECT_EQ(PixelOf(*d, 14, 11), (Rgb{0, 0, 0}));  // index 3, transparent
}

TEST_F(CodecsTest, TiffStripsTilesAndTheFirstPageDecode) {
  const struct {
    const char* name;
    TiffOptions options;
  } kinds[] = {
      {"strips", {}},
      {"one strip", {.rowsPerStrip = 100}},
      {"tiles", {.tiled = true}},
      {"lzw", {.lzw = true}},
      {"big-endian", {.bigEndian = true}},
      {"two pages", {.secondPage = true}},
  };
  for (const auto& kind : kinds) {
    auto image = Load(MakeTiff(Path("t.tif"), Quadrants(40, 36), kind.options));
    ASSERT_EQ(image->GetLastStatus(), Ok) << kind.name;
    EXPECT_EQ(image->GetWidth(), 40u);
    EXPECT_EQ(image->GetHeight(), 36u);
    ExpectQuadrants(*image, 0, kind.name);
  }
  Picture withAlpha = Quadrants(16, 16);
  for (int x = 0; x < 16; ++x) withAlpha.At(x, 0)[3] = 0;
  auto alpha = Load(MakeTiff(Path("a.tif"), withAlpha, {.alpha = true}));
  ASSERT_EQ(alpha->GetLastStatus(), Ok);
  EXPECT_EQ(PixelOf(*alpha, 1, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelOf(*alpha, 1, 1), kTL);
}

// Orientation 3 says "the first row is the bottom": the rows are still given as stored (the
// caller turns the picture once, by the property item), and the item keeps its type.
TEST_F(CodecsTest, TiffOrientationIsReportedNotApplied) {
  for (bool big : {false, true}) {
    for (int orientation : {3, 6, 2}) {
      auto image = Load(MakeTiff(Path("o.tif"), Quadrants(40, 36), {.orientation = orientation, .bigEndian = big}));
      ASSERT_EQ(image->GetLastStatus(), Ok);
      EXPECT_EQ(image->GetWidth(), 40u);
      ExpectQuadrants(*image, 0, "orientation " + std::to_string(orientation));
      const UINT size = image->GetPropertyItemSize(PropertyTagOrientation);
      ASSERT_EQ(size, sizeof(PropertyItem) + 2);
      std::vector<uint8_t> block(size);
      auto* item = reinterpret_cast<PropertyItem*>(block.data());
      ASSERT_EQ(image->GetPropertyItem(PropertyTagOrientation, size, item), Ok);
      EXPECT_EQ(item->type, PropertyTagTypeShort);
      uint16_t v = 0;
      std::memcpy(&v, item->value, 2);
      EXPECT_EQ(v, orientation);
    }
  }
}

TEST_F(CodecsTest, EveryKindOfBmpDecodes) {
  const std::vector<Rgb> four = {kTL, kTR, kBL, kBR};
  std::vector<Rgb> sixteen = four, many = four;
  sixteen.resize(16, Rgb{1, 2, 3});
  many.resize(200, Rgb{4, 5, 6});
  const struct {
    const char* name;
    BmpOptions options;
    std::vector<Rgb> palette;
    int tolerance;
  } kinds[] = {
      {"core 24", {12, 24}, {}, 0},
      {"core 8", {12, 8}, four, 0},
      {"1-bit", {40, 1}, {kTL, kBR}, -1},
      {"4-bit", {40, 4}, sixteen, 0},
      {"8-bit", {40, 8}, many, 0},
      {"16-bit 555", {40, 16}, {}, 8},
      {"16-bit 565", {40, 16, true}, {}, 8},
      {"24-bit", {40, 24}, {}, 0},
      {"24-bit top-down", {40, 24, false, true}, {}, 0},
      {"32-bit", {40, 32}, {}, 0},
      {"32-bit masks", {40, 32, true}, {}, 0},
      {"v2 masks", {52, 32, true}, {}, 0},
      {"v3 16-bit masks", {56, 16, true}, {}, 8},
      {"v4 24-bit", {108, 24}, {}, 0},
      {"v5 32-bit masks", {124, 32, true, true}, {}, 0},
  };
  for (const auto& kind : kinds) {
    auto image = Load(MakeBmp(Quadrants(21, 13), kind.options, kind.palette));
    ASSERT_EQ(image->GetLastStatus(), Ok) << kind.name;
    EXPECT_EQ(image->GetWidth(), 21u) << kind.name;
    EXPECT_EQ(image->GetHeight(), 13u) << kind.name;
    EXPECT_EQ(image->GetPixelFormat(), PixelFormat24bppRGB);
    if (kind.tolerance < 0) {  // two colours: the left ones map to kTL, the right ones to kBR
      EXPECT_EQ(PixelOf(*image, 1, 1), kTL) << kind.name;
      EXPECT_EQ(PixelOf(*image, 19, 11), kBR) << kind.name;
    } else {
      ExpectQuadrants(*image, kind.tolerance, kind.name);
    }
  }
  // RLE is not read.
  auto rle = Load(MakeBmp(Quadrants(8, 8), {40, 8, false, false, true}, four));
  EXPECT_EQ(rle->GetLastStatus(), UnknownImageFormat);
  EXPECT_EQ(rle->GetWidth(), 0u);
}

TEST_F(CodecsTest, TheFormatComesFromTheContentNotTheName) {
  const Bytes png = MakePng(Quadrants(8, 8));
  WriteFile(Path("really-a-png.jpg"), png);
  Bitmap image(WinPath("really-a-png.jpg").c_str());
  ASSERT_EQ(image.GetLastStatus(), Ok);
  GUID format{};
  ASSERT_EQ(image.GetRawFormat(&format), Ok);
  EXPECT_EQ(std::memcmp(&format, &ImageFormatPNG, sizeof format), 0);
  ExpectQuadrants(image, 0, "png named .jpg");
}

// A stream is read from its start wherever the caller left it, its position is given back, and it
// may be released at once: the image keeps its own copy.
TEST_F(CodecsTest, AStreamIsCopiedFromItsStart) {
  IStream* stream = NewStream(MakePng(Quadrants(8, 6)));
  LARGE_INTEGER move{};
  move.QuadPart = 5;
  ULARGE_INTEGER before{}, after{};
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &before), S_OK);
  auto image = std::make_unique<Bitmap>(stream, FALSE);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_CUR, &after);
  EXPECT_EQ(after.QuadPart, 5u);
  stream->Release();
  ASSERT_EQ(image->GetLastStatus(), Ok);
  ExpectQuadrants(*image, 0, "from a stream");
}

}  // namespace

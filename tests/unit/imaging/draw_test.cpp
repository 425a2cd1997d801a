// Drawing: bilinear sampling at pixel centres with clamped edges and no prefilter, nearest
// neighbour, rectangles partly outside the target, alpha over the target, and a source that fails
// to decode failing the drawing and the target with it.
#include <cmath>
#include <cstring>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

class DrawTest : public ImagingTest {};

// value(x) of a source row drawn into `width` pixels: the ramp sampled at (dx + 0.5) * scale - 0.5,
// clamped to the source.
double Expected(int dx, int from, int to, double (*ramp)(double)) {
  const double u = std::clamp((dx + 0.5) * from / to - 0.5, 0.0, (double)(from - 1));
  return ramp(u);
}

TEST_F(DrawTest, BilinearSamplesAKnownGradientExactly) {
  const struct {
    int from, to;
  } cases[] = {{100, 37}, {1000, 256}, {640, 320}, {10, 64}, {7, 100}, {300, 299}};
  for (const auto& c : cases) {
    // A ramp across, and the same ramp down.
    auto across = ToBitmap(Paint(c.from, 3, [&](int x, int) {
      const int v = x * 255 / (c.from - 1);
      return Rgb{v, v, 255 - v};
    }));
    auto down = ToBitmap(Paint(3, c.from, [&](int, int y) {
      const int v = y * 255 / (c.from - 1);
      return Rgb{v, 0, 0};
    }));
    Bitmap wide(c.to, 2, PixelFormat24bppRGB), tall(2, c.to, PixelFormat24bppRGB);
    Graphics gw(&wide), gt(&tall);
    ASSERT_EQ(gw.SetInterpolationMode(InterpolationModeBilinear), Ok);
    ASSERT_EQ(gt.SetInterpolationMode(InterpolationModeBilinear), Ok);
    ASSERT_EQ(gw.DrawImage(across.get(), Rect(0, 0, c.to, 2)), Ok);
    ASSERT_EQ(gt.DrawImage(down.get(), Rect(0, 0, 2, c.to)), Ok);
    for (int d = 0; d < c.to; ++d) {
      // Between two integer ramp values the blend is exact; the rounding of the source costs < 1.
      const double u = std::clamp((d + 0.5) * c.from / c.to - 0.5, 0.0, (double)(c.from - 1));
      const int i = (int)u;
      const double f = u - i;
      auto level = [&](int x) { return (double)(x * 255 / (c.from - 1)); };
      const double want = level(i) * (1 - f) + (i + 1 < c.from ? level(i + 1) : level(i)) * f;
      const Rgb w = PixelOf(wide, d, 1), t = PixelOf(tall, 1, d);
      EXPECT_NEAR(w.r, want, 0.51) << c.from << "->" << c.to << " at " << d;
      EXPECT_NEAR(w.b, 255 - want, 0.51) << c.from << "->" << c.to << " at " << d;
      EXPECT_NEAR(t.r, want, 0.51) << c.from << "->" << c.to << " at " << d;
    }
  }
}

TEST_F(DrawTest, EdgesAreClampedAndTwiceSmallerIsTheMeanOfTwo) {
  // Enlarged 10 -> 64: the outer pixels repeat the edge values.
  auto ramp = ToBitmap(Paint(10, 1, [](int x, int) { return Rgb{20 * x, 0, 0}; }));
  Bitmap big(64, 1, PixelFormat24bppRGB);
  Graphics g(&big);
  ASSERT_EQ(g.DrawImage(ramp.get(), 0, 0, 64, 1), Ok);
  EXPECT_EQ(PixelOf(big, 0, 0).r, 0);
  EXPECT_EQ(PixelOf(big, 2, 0).r, 0);  // u = 2.5 * 10 / 64 - 0.5 < 0
  EXPECT_EQ(PixelOf(big, 63, 0).r, 180);
  EXPECT_EQ(PixelOf(big, 61, 0).r, 180);
  EXPECT_NEAR(Expected(30, 10, 64, [](double u) { return 20 * u; }), PixelOf(big, 30, 0).r, 0.51);

  // Halved: each pixel is the mean of the two beneath it, without any wider filter.
  auto stripes = ToBitmap(Paint(16, 16, [](int x, int) { return x % 2 ? Rgb{200, 200, 200} : Rgb{0, 0, 0}; }));
  Bitmap half(8, 8, PixelFormat24bppRGB);
  Graphics gh(&half);
  ASSERT_EQ(gh.DrawImage(stripes.get(), Rect(0, 0, 8, 8)), Ok);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(PixelOf(half, x, 4), (Rgb{100, 100, 100})) << x;
}

TEST_F(DrawTest, NearestNeighbourTakesTheNearestPixel) {
  const Rgb colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  auto source = ToBitmap(Paint(4, 1, [&](int x, int) { return colours[x]; }));
  Bitmap target(8, 1, PixelFormat24bppRGB);
  Graphics g(&target);
  ASSERT_EQ(g.SetInterpolationMode(InterpolationModeNearestNeighbor), Ok);
  EXPECT_EQ(g.GetInterpolationMode(), InterpolationModeNearestNeighbor);
  ASSERT_EQ(g.DrawImage(source.get(), Rect(0, 0, 8, 1)), Ok);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(PixelOf(target, x, 0), colours[x / 2]) << x;

  // A fractional rectangle covers the pixels whose centres it holds.
  Bitmap shifted(6, 1, PixelFormat24bppRGB);
  Graphics gs(&shifted);
  gs.SetInterpolationMode(InterpolationModeNearestNeighbor);
  ASSERT_EQ(gs.DrawImage(source.get(), RectF(0.5f, 0.0f, 4.0f, 1.0f)), Ok);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelOf(shifted, x, 0), colours[x]) << x;
  EXPECT_EQ(PixelOf(shifted, 4, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(gs.SetInterpolationMode(InterpolationModeInvalid), InvalidParameter);
}

TEST_F(DrawTest, RectanglesPartlyOutsideTheTargetAreClipped) {
  auto red = ToBitmap(Paint(10, 10, [](int, int) { return Rgb{255, 0, 0}; }));
  Bitmap target(20, 20, PixelFormat24bppRGB);
  Graphics g(&target);
  ASSERT_EQ(g.DrawImage(red.get(), Rect(15, 15, 10, 10)), Ok);
  ASSERT_EQ(g.DrawImage(red.get(), Rect(-5, -5, 10, 10)), Ok);
  ASSERT_EQ(g.DrawImage(red.get(), Rect(1000, 1000, 10, 10)), Ok);
  ASSERT_EQ(g.DrawImage(red.get(), Rect(5, 5, 0, 0)), Ok);
  EXPECT_EQ(PixelOf(target, 19, 19), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelOf(target, 15, 15), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelOf(target, 14, 14), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelOf(target, 4, 4), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelOf(target, 5, 5), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelOf(target, 10, 10), (Rgb{0, 0, 0}));
}

TEST_F(DrawTest, AlphaIsCompositedOverTheTarget) {
  Picture half = Paint(4, 4, [](int, int) { return Rgb{255, 0, 0}; });
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) half.At(x, y)[3] = 128;
  auto source = Load(MakePng(half, {PngOptions::Rgba8}));
  Bitmap target(4, 4, PixelFormat24bppRGB);
  Graphics g(&target);
  ASSERT_EQ(g.Clear(Color(0, 0, 255)), Ok);
  ASSERT_EQ(g.DrawImage(source.get(), Rect(0, 0, 4, 4)), Ok);
  const Rgb p = PixelOf(target, 2, 2);
  EXPECT_NEAR(p.r, 128, 1);
  EXPECT_EQ(p.g, 0);
  EXPECT_NEAR(p.b, 127, 1);

  // Onto a 32-bit target that is itself transparent, the source's own colour and alpha remain.
  Bitmap clear(4, 4, PixelFormat32bppARGB);
  Graphics gc(&clear);
  ASSERT_EQ(gc.DrawImage(source.get(), Rect(0, 0, 4, 4)), Ok);
  Color c;
  ASSERT_EQ(clear.GetPixel(1, 1, &c), Ok);
  EXPECT_EQ(c.GetA(), 128);
  EXPECT_EQ(c.GetR(), 255);
}

// A picture that passed the header probe but does not decode: the drawing fails, and the bitmap it
// was drawn onto can be neither saved nor copied, so no black thumbnail comes of it.
TEST_F(DrawTest, ASourceThatFailsToDecodeFailsTheDrawingAndTheTarget) {
  Bytes png = MakePng(Paint(32, 32, [](int x, int y) { return Rgb{x * 7, y * 7, (x * y) & 255}; }));
  size_t idat = 0;
  for (size_t i = 8; i + 4 < png.size(); ++i)
    if (std::memcmp(&png[i], "IDAT", 4) == 0) idat = i;
  ASSERT_GT(idat, 0u);
  for (size_t i = idat + 10; i < idat + 30; ++i) png[i] ^= 0x5A;
  auto broken = Load(png);
  ASSERT_EQ(broken->GetLastStatus(), Ok);
  ASSERT_EQ(broken->GetWidth(), 32u);

  Bitmap target(16, 16, PixelFormat24bppRGB);
  Graphics g(&target);
  EXPECT_NE(g.DrawImage(broken.get(), Rect(0, 0, 16, 16)), Ok);
  EXPECT_NE(g.GetLastStatus(), Ok);
  EXPECT_NE(g.DrawImage(broken.get(), Rect(0, 0, 16, 16)), Ok);  // and again: it will not get better

  IStream* stream = NewStream({});
  const CLSID jpeg = JpegEncoder();
  EXPECT_NE(target.Save(stream, &jpeg, nullptr), Ok);
  EXPECT_TRUE(StreamBytes(stream).empty());
  stream->Release();
  EXPECT_EQ(target.Clone(Rect(0, 0, 16, 16), PixelFormat24bppRGB), nullptr);
  EXPECT_EQ(target.Clone(), nullptr);
  EXPECT_EQ(OrvImagingEncodeCount(), 0);
}

TEST_F(DrawTest, BadTargetsAndSourcesDrawNothing) {
  auto red = ToBitmap(Paint(4, 4, [](int, int) { return Rgb{255, 0, 0}; }));
  Bitmap invalid(0, 0, PixelFormat24bppRGB);
  EXPECT_EQ(invalid.GetLastStatus(), InvalidParameter);
  Graphics onInvalid(&invalid);
  EXPECT_NE(onInvalid.GetLastStatus(), Ok);
  EXPECT_NE(onInvalid.DrawImage(red.get(), Rect(0, 0, 4, 4)), Ok);

  Graphics onNothing(nullptr);
  EXPECT_EQ(onNothing.DrawImage(red.get(), Rect(0, 0, 4, 4)), InvalidParameter);

  Bitmap target(4, 4, PixelFormat24bppRGB);
  Graphics g(&target);
  EXPECT_EQ(g.DrawImage(nullptr, Rect(0, 0, 4, 4)), InvalidParameter);
  auto undecodable = Load(Bytes{'n', 'o', 'p', 'e'});
  EXPECT_EQ(g.DrawImage(undecodable.get(), Rect(0, 0, 4, 4)), UnknownImageFormat);
  EXPECT_EQ(PixelOf(target, 1, 1), (Rgb{0, 0, 0}));
  // Only a source that failed to decode spoils the target; these did not get that far.
  EXPECT_FALSE(Encode(target, JpegEncoder()).empty());

  // Drawn onto itself, shrunk into its corner.
  Graphics self(red.get());
  ASSERT_EQ(self.DrawImage(red.get(), Rect(0, 0, 2, 2)), Ok);
  EXPECT_EQ(PixelOf(*red, 1, 1), (Rgb{255, 0, 0}));
}

TEST_F(DrawTest, AnImageReadFromDataTakesDrawingToo) {
  auto picture = Load(MakeJpeg(Paint(32, 32, [](int, int) { return Rgb{0, 0, 0}; })));
  auto white = ToBitmap(Paint(8, 8, [](int, int) { return Rgb{255, 255, 255}; }));
  std::unique_ptr<Graphics> g(Graphics::FromImage(picture.get()));
  ASSERT_EQ(g->GetLastStatus(), Ok);
  ASSERT_EQ(g->DrawImage(white.get(), Rect(0, 0, 16, 16)), Ok);
  EXPECT_EQ(PixelOf(*picture, 4, 4), (Rgb{255, 255, 255}));
  EXPECT_LT(PixelOf(*picture, 20, 20).r, 8);
  // Drawn on, it stays as drawn (no decode replaces it).
  Bitmap small(8, 8, PixelFormat24bppRGB);
  Graphics gs(&small);
  ASSERT_EQ(gs.DrawImage(picture.get(), Rect(0, 0, 8, 8)), Ok);
  EXPECT_EQ(PixelOf(*picture, 4, 4), (Rgb{255, 255, 255}));
}

}  // namespace

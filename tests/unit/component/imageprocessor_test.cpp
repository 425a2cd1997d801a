// COrvImageProcessor over the imaging library: the orientation mapping, the encoder look-up by
// exact MIME type, the direction of a turned JPEG, a failed encoding that leaves the output alone,
// and the bilinear scaling of a known gradient.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "OrvGdiPlus.h"
#include "OrvImageProcessor.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvThumbnailImage.h"
#include "OrvWin.h"
#include "VekBuf.h"

namespace {

using namespace Gdiplus;

struct Rgb {
  int r, g, b;
};

class ImageProcessorTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    ASSERT_GE(COrvImageProcessor::GetEncoderClsid(L"image/jpeg", &jpeg_), 0);
  }
  void TearDown() override {
    GdiplusShutdown(token_);
    IsolatedTest::TearDown();
  }

  // A bitmap whose pixel (x, y) is colour(x, y).
  template <class F>
  static std::unique_ptr<Bitmap> Painted(int width, int height, F colour) {
    auto bitmap = std::make_unique<Bitmap>(width, height, PixelFormat24bppRGB);
    BitmapData data{};
    Rect all(0, 0, width, height);
    EXPECT_EQ(bitmap->LockBits(&all, ImageLockModeWrite, PixelFormat24bppRGB, &data), Ok);
    for (int y = 0; y < height; ++y) {
      BYTE* row = static_cast<BYTE*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
      for (int x = 0; x < width; ++x) {
        const Rgb c = colour(x, y);
        row[3 * x + 0] = (BYTE)c.b;  // 24bppRGB is stored blue, green, red
        row[3 * x + 1] = (BYTE)c.g;
        row[3 * x + 2] = (BYTE)c.r;
      }
    }
    bitmap->UnlockBits(&data);
    return bitmap;
  }

  static Rgb PixelOf(Bitmap& bitmap, int x, int y) {
    Color c;
    EXPECT_EQ(bitmap.GetPixel(x, y, &c), Ok);
    return {c.GetR(), c.GetG(), c.GetB()};
  }

  // The JPEG in the buffer, decoded.
  static std::unique_ptr<Bitmap> Decode(CVekBufSafeArray& jpeg) {
    CVekBufHGlobal block;
    block = jpeg;
    CComPtr<IStream> stream = block.DetachStream();
    auto bitmap = std::make_unique<Bitmap>(stream.p, FALSE);
    EXPECT_EQ(bitmap->GetLastStatus(), Ok);
    return bitmap;
  }

  ULONG_PTR token_ = 0;
  CLSID jpeg_ = GUID_NULL;
};

// The colour nearest to c among the four quadrant colours: 0 red, 1 green, 2 blue, 3 white.
int Nearest(const Rgb& c) {
  static const Rgb kColours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  int best = 0, bestDistance = INT_MAX;
  for (int i = 0; i < 4; ++i) {
    const int d = std::abs(c.r - kColours[i].r) + std::abs(c.g - kColours[i].g) + std::abs(c.b - kColours[i].b);
    if (d < bestDistance) bestDistance = d, best = i;
  }
  return best;
}

Rgb Quadrant(int x, int y, int width, int height) {
  const bool right = x >= width / 2, bottom = y >= height / 2;
  if (!right && !bottom) return {255, 0, 0};
  if (right && !bottom) return {0, 255, 0};
  if (!right) return {0, 0, 255};
  return {255, 255, 255};
}

// ---------------------------------------------------------------- orientation

TEST_F(ImageProcessorTest, OrientationGivesCounterClockwiseQuarterTurns) {
  const struct {
    int orientation, steps;
  } cases[] = {{6, 3}, {3, 2}, {8, 1}, {1, 0}, {2, 0}, {4, 0}, {5, 0}, {7, 0}, {0, 0}, {9, 0}, {-1, 0}, {-6, 0},
               {INT_MIN, 0}, {INT_MAX, 0}, {0x10006, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(COrvImageProcessor::GetCcwSteps(c.orientation), c.steps) << c.orientation;
    // The plug-in's own copy maps the same way.
    EXPECT_EQ(COrvThumbnailImage::GetCcwSteps(c.orientation), c.steps) << c.orientation;
  }
}

// ---------------------------------------------------------------- encoders

TEST_F(ImageProcessorTest, TheJpegEncoderIsFoundByItsExactMimeType) {
  EXPECT_NE(std::memcmp(&jpeg_, &GUID_NULL, sizeof(CLSID)), 0);
  CLSID again = GUID_NULL;
  const int index = COrvImageProcessor::GetEncoderClsid(L"image/jpeg", &again);
  EXPECT_GE(index, 0);
  EXPECT_EQ(std::memcmp(&again, &jpeg_, sizeof(CLSID)), 0);

  for (const wchar_t* other : {L"IMAGE/JPEG", L"Image/Jpeg", L"image/jpeg ", L"image/jpg", L"image/jpe", L"", L"video/mp4"}) {
    CLSID untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    const CLSID before = untouched;
    EXPECT_EQ(COrvImageProcessor::GetEncoderClsid(other, &untouched), -1) << orv::WideToUtf8(other);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof(CLSID)), 0);
  }
}

// ---------------------------------------------------------------- turning

// One counter-clockwise quarter turn puts the source's right-hand column on top; the table follows
// each quadrant through 1, 2 and 3 turns.
TEST_F(ImageProcessorTest, SaveImageRotatedTurnsCounterClockwise) {
  const int W = 256, H = 192;
  auto source = Painted(W, H, [&](int x, int y) { return Quadrant(x, y, W, H); });
  // Quadrant colours after the turn at top-left, top-right, bottom-left, bottom-right.
  const struct {
    int steps, width, height;
    int tl, tr, bl, br;
  } cases[] = {
      {1, H, W, 1, 3, 0, 2},  // top row: the source's right-hand column (green over white)
      {2, W, H, 3, 2, 1, 0},
      {3, H, W, 2, 0, 3, 1},
  };
  for (const auto& c : cases) {
    CVekBufSafeArray out;
    ASSERT_EQ(COrvImageProcessor::SaveImageRotated(source.get(), &out, c.steps), Ok) << c.steps;
    ASSERT_GT(out.GetSize(), 2);
    auto turned = Decode(out);
    ASSERT_EQ((int)turned->GetWidth(), c.width) << c.steps;
    ASSERT_EQ((int)turned->GetHeight(), c.height) << c.steps;
    const int w = c.width, h = c.height;
    EXPECT_EQ(Nearest(PixelOf(*turned, w / 4, h / 4)), c.tl) << c.steps;
    EXPECT_EQ(Nearest(PixelOf(*turned, 3 * w / 4, h / 4)), c.tr) << c.steps;
    EXPECT_EQ(Nearest(PixelOf(*turned, w / 4, 3 * h / 4)), c.bl) << c.steps;
    EXPECT_EQ(Nearest(PixelOf(*turned, 3 * w / 4, 3 * h / 4)), c.br) << c.steps;
  }
  // The right-hand column itself, read along the top row after one turn.
  CVekBufSafeArray out;
  ASSERT_EQ(COrvImageProcessor::SaveImageRotated(source.get(), &out, 1), Ok);
  auto turned = Decode(out);
  EXPECT_EQ(Nearest(PixelOf(*turned, 8, 0)), 1);          // source (255, 8): green
  EXPECT_EQ(Nearest(PixelOf(*turned, H - 8, 0)), 3);      // source (255, 184): white
  EXPECT_EQ(Nearest(PixelOf(*turned, 8, W - 1)), 0);      // source (0, 8): red
}

TEST_F(ImageProcessorTest, SaveImageToSafeArrayWritesAJpegOfTheImage) {
  auto source = Painted(64, 48, [](int x, int y) { return Quadrant(x, y, 64, 48); });
  ULONG quality = 80;
  CVekBufSafeArray out;
  ASSERT_EQ(COrvImageProcessor::SaveImageToSafeArray(source.get(), jpeg_,
                                                     COrvImageProcessor::LongParameter(EncoderQuality, &quality), &out),
            Ok);
  EXPECT_EQ(out.GetVariant().vt, VT_ARRAY | VT_UI1);
  ASSERT_GT(out.GetSize(), 4);
  {
    CVekLockHolder hold(out);
    EXPECT_EQ(out.GetBuf()[0], 0xFF);
    EXPECT_EQ(out.GetBuf()[1], 0xD8);
  }
  auto decoded = Decode(out);
  EXPECT_EQ(decoded->GetWidth(), 64u);
  EXPECT_EQ(decoded->GetHeight(), 48u);
}

TEST_F(ImageProcessorTest, AFailedEncodingLeavesTheOutputAsItWas) {
  Bitmap invalid(0, 10, PixelFormat24bppRGB);
  ULONG quality = 80;
  CVekBufSafeArray empty;
  EXPECT_NE(COrvImageProcessor::SaveImageToSafeArray(&invalid, jpeg_,
                                                     COrvImageProcessor::LongParameter(EncoderQuality, &quality), &empty),
            Ok);
  EXPECT_EQ(empty.GetVariant().vt, VT_EMPTY);
  EXPECT_EQ(empty.GetSize(), 0);

  // A buffer that held bytes keeps them, from either function.
  const BYTE held[] = {1, 2, 3, 4, 5};
  CVekBufSafeArray full;
  full.Copy(held, sizeof held);
  EXPECT_NE(COrvImageProcessor::SaveImageRotated(&invalid, &full, 1), Ok);
  ASSERT_EQ(full.GetSize(), (int64_t)sizeof held);
  CVekLockHolder hold(full);
  EXPECT_EQ(std::memcmp(full.GetBuf(), held, sizeof held), 0);

  // An unknown encoder writes nothing either.
  CVekBufSafeArray unknown;
  EXPECT_NE(COrvImageProcessor::SaveImageToSafeArray(Painted(8, 8, [](int, int) { return Rgb{1, 2, 3}; }).get(), GUID_NULL,
                                                     COrvImageProcessor::LongParameter(EncoderQuality, &quality), &unknown),
            Ok);
  EXPECT_EQ(unknown.GetSize(), 0);
}

// ---------------------------------------------------------------- scaling

// A 1000 x 500 horizontal grey ramp drawn into 256 x 128 fills the whole bitmap with the ramp,
// sampled bilinearly at the target's pixel centres.
TEST_F(ImageProcessorTest, ResizeImageFillsTheTargetBilinearly) {
  auto source = Painted(1000, 500, [](int x, int) {
    const int v = x * 255 / 999;
    return Rgb{v, v, v};
  });
  Bitmap target(256, 128, PixelFormat24bppRGB);
  COrvImageProcessor::ResizeImage(source.get(), &target, 256, 128, InterpolationModeBilinear);
  for (int x : {0, 1, 64, 127, 128, 200, 254, 255}) {
    const double s = (x + 0.5) * 1000.0 / 256.0 - 0.5;
    const double expected = (s < 0 ? 0 : s) * 255.0 / 999.0;
    for (int y : {0, 64, 127}) {
      const Rgb p = PixelOf(target, x, y);
      EXPECT_NEAR(p.r, expected, 2.0) << x << "," << y;
      EXPECT_EQ(p.r, p.g);
      EXPECT_EQ(p.g, p.b);
    }
  }
  // The last column is the bright end: nothing of the target is left black.
  EXPECT_GT(PixelOf(target, 255, 127).r, 250);
}

TEST_F(ImageProcessorTest, ResizeImageWithoutASourceDrawsNothing) {
  Bitmap target(16, 16, PixelFormat24bppRGB);
  COrvImageProcessor::ResizeImage(nullptr, &target, 16, 16, InterpolationModeBilinear);
  const Rgb p = PixelOf(target, 8, 8);
  EXPECT_EQ(p.r + p.g + p.b, 0);
  // Nor into a bitmap that has no pixels.
  Bitmap invalid(0, 0, PixelFormat24bppRGB);
  auto source = Painted(4, 4, [](int, int) { return Rgb{9, 9, 9}; });
  COrvImageProcessor::ResizeImage(source.get(), &invalid, 0, 0, InterpolationModeBilinear);
  COrvImageProcessor::ResizeImage(source.get(), nullptr, 4, 4, InterpolationModeBilinear);
}

}  // namespace

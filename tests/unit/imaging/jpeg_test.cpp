// JPEG: every kind of file decodes to its colours, EXIF orientation is read and never applied,
// a picture drawn small decodes at the DCT scale the draw needs (and only then), and a truncated
// file keeps its decoded rows with the rest grey.
#include <cstring>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

class JpegTest : public ImagingTest {};

const Rgb kRed{230, 20, 20}, kBlue{20, 20, 230};

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST_F(JpegTest, EveryKindOfJpegDecodesToItsColours) {
  const struct {
    const char* name;
    JpegOptions options;
  } kinds[] = {
      {"baseline", {}},
      {"progressive", {.progressive = true}},
      {"arithmetic", {.arithmetic = true}},
      {"progressive arithmetic", {.progressive = true, .arithmetic = true}},
      {"cmyk", {.cmyk = true}},
      {"ycck", {.ycck = true}},
      {"4:4:4", {.fullChroma = true}},
      {"restart markers", {.restartRows = 1}},
  };
  const Picture picture = Halves(64, 48, kRed, kBlue);
  for (const auto& kind : kinds) {
    auto bitmap = Load(MakeJpeg(picture, kind.options));
    ASSERT_EQ(bitmap->GetLastStatus(), Ok) << kind.name;
    EXPECT_EQ(bitmap->GetWidth(), 64u) << kind.name;
    EXPECT_EQ(bitmap->GetHeight(), 48u) << kind.name;
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat24bppRGB) << kind.name;
    GUID format{};
    EXPECT_EQ(bitmap->GetRawFormat(&format), Ok);
    EXPECT_EQ(std::memcmp(&format, &ImageFormatJPEG, sizeof format), 0);
    EXPECT_TRUE(Near(PixelOf(*bitmap, 8, 24), kRed, 12)) << kind.name;
    EXPECT_TRUE(Near(PixelOf(*bitmap, 56, 24), kBlue, 12)) << kind.name;
  }

  // Grey: the brightness of each half.
  auto grey = Load(MakeJpeg(Halves(64, 48, {40, 40, 40}, {200, 200, 200}), {.grey = true}));
  ASSERT_EQ(grey->GetLastStatus(), Ok);
  EXPECT_TRUE(Near(PixelOf(*grey, 8, 24), {40, 40, 40}, 4));
  EXPECT_TRUE(Near(PixelOf(*grey, 56, 24), {200, 200, 200}, 4));
}

TEST_F(JpegTest, OrientationIsReadFromExifInBothByteOrdersAndKeepsItsType) {
  const struct {
    ExifOrder order;
    int type, value;
  } cases[] = {{ExifOrder::Intel, 3, 6}, {ExifOrder::Motorola, 3, 8}, {ExifOrder::Motorola, 3, 3},
               {ExifOrder::Intel, 4, 6}, {ExifOrder::Motorola, 4, 3}};
  const Picture picture = Halves(32, 16, kRed, kBlue);
  for (const auto& c : cases) {
    auto image = Load(MakeJpeg(picture, {.exif = c.order, .orientation = c.value, .orientationType = c.type}));
    ASSERT_EQ(image->GetLastStatus(), Ok);
    const UINT size = image->GetPropertyItemSize(PropertyTagOrientation);
    ASSERT_GT(size, sizeof(PropertyItem));
    std::vector<uint8_t> block(size);
    auto* item = reinterpret_cast<PropertyItem*>(block.data());
    ASSERT_EQ(image->GetPropertyItem(PropertyTagOrientation, size, item), Ok);
    EXPECT_EQ(item->id, PropertyTagOrientation);
    EXPECT_EQ(item->type, c.type);
    EXPECT_GE(reinterpret_cast<uint8_t*>(item->value), block.data() + sizeof(PropertyItem));
    if (c.type == 3) {
      ASSERT_EQ(item->length, 2u);
      uint16_t v = 0;
      std::memcpy(&v, item->value, 2);
      EXPECT_EQ(v, c.value);
    } else {
      ASSERT_EQ(item->length, 4u);
      uint32_t v = 0;
      std::memcpy(&v, item->value, 4);
      EXPECT_EQ(v, (uint32_t)c.value);
    }
    EXPECT_EQ(image->GetPropertyItem(PropertyTagOrientation, size - 1, item), InvalidParameter);
    // Never applied: the picture keeps its size and its left half.
    EXPECT_EQ(image->GetWidth(), 32u);
    EXPECT_EQ(image->GetHeight(), 16u);
    EXPECT_TRUE(Near(PixelOf(*image, 2, 8), kRed, 12));
  }

  auto plain = Load(MakeJpeg(picture));
  EXPECT_EQ(plain->GetPropertyItemSize(PropertyTagOrientation), 0u);
  EXPECT_EQ(plain->GetLastStatus(), PropertyNotFound);
  EXPECT_EQ(plain->GetPropertyCount(), 0u);
}

// Drawn into w x h, a JPEG decodes at the smallest M/8 whose size is at least 2w x 2h, while it
// reports its full size throughout.
TEST_F(JpegTest, ADrawDecodesAtTheSmallestScaleThatKeepsTwiceTheSize) {
  const Bytes jpeg = MakeJpeg(Smooth(1600, 1200));
  const struct {
    int w, h, scale;
  } cases[] = {
      {100, 75, 1},   // 200 x 150 is exactly twice
      {101, 75, 2},   // one pixel more needs 400 x 300
      {256, 192, 3},  // 600 x 450
      {256, 50, 3},   // the wider need decides
      {50, 300, 4},   // the taller need decides: 800 x 600
      {700, 525, 7},  // 1400 x 1050
      {800, 600, 8},  // twice would be the full size: decoded in full
      {3000, 2000, 8},
  };
  for (const auto& c : cases) {
    OrvImagingResetCounters();
    auto image = Load(jpeg);
    EXPECT_EQ(OrvImagingDecodeCount(), 0) << "the header alone is read at construction";
    Bitmap target(c.w, c.h, PixelFormat24bppRGB);
    Graphics graphics(&target);
    ASSERT_EQ(graphics.DrawImage(image.get(), Rect(0, 0, c.w, c.h)), Ok);
    EXPECT_EQ(OrvImagingJpegDecodeCount(), 1);
    EXPECT_EQ(OrvImagingLastDctScale(), c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(image->GetWidth(), 1600u);
    EXPECT_EQ(image->GetHeight(), 1200u);
  }
}

TEST_F(JpegTest, MoreResolutionDecodesAgainAndOtherUsesDecodeInFull) {
  const Bytes jpeg = MakeJpeg(Smooth(1600, 1200));
  auto image = Load(jpeg);
  Bitmap small(100, 75, PixelFormat24bppRGB), larger(256, 192, PixelFormat24bppRGB);
  Graphics g1(&small), g2(&larger);
  ASSERT_EQ(g1.DrawImage(image.get(), 0, 0, 100, 75), Ok);
  EXPECT_EQ(OrvImagingLastDctScale(), 1);
  ASSERT_EQ(g2.DrawImage(image.get(), 0, 0, 256, 192), Ok);  // needs more: decoded again
  EXPECT_EQ(OrvImagingJpegDecodeCount(), 2);
  EXPECT_EQ(OrvImagingLastDctScale(), 3);
  ASSERT_EQ(g1.DrawImage(image.get(), 0, 0, 100, 75), Ok);  // what is there is enough
  EXPECT_EQ(OrvImagingJpegDecodeCount(), 2);
  EXPECT_TRUE(Near(PixelOf(*image, 0, 0), {0, 0, 0}, 8));  // pixel access: in full
  EXPECT_EQ(OrvImagingJpegDecodeCount(), 3);
  EXPECT_EQ(OrvImagingLastDctScale(), 8);
  ASSERT_EQ(g2.DrawImage(image.get(), 0, 0, 256, 192), Ok);
  EXPECT_EQ(OrvImagingJpegDecodeCount(), 3);

  // A first use other than a draw decodes in full: a copy, a lock, a save.
  for (int use = 0; use < 3; ++use) {
    OrvImagingResetCounters();
    auto fresh = Load(jpeg);
    if (use == 0) {
      std::unique_ptr<Bitmap> copy(fresh->Clone(Rect(0, 0, 10, 10), PixelFormat24bppRGB));
      ASSERT_NE(copy, nullptr);
    } else if (use == 1) {
      BitmapData data{};
      ASSERT_EQ(fresh->LockBits(nullptr, ImageLockModeRead, PixelFormat24bppRGB, &data), Ok);
      EXPECT_EQ(data.Width, 1600u);
      fresh->UnlockBits(&data);
    } else {
      EXPECT_FALSE(Encode(*fresh, JpegEncoder(), 80).empty());
    }
    EXPECT_EQ(OrvImagingLastDctScale(), 8) << use;
  }
}

// On smooth content the scaled decode and the full decode give nearly the same thumbnail.
TEST_F(JpegTest, AScaledDecodeDrawsWhatAFullDecodeDraws) {
  const Bytes jpeg = MakeJpeg(Smooth(1600, 1200), {.quality = 90});
  auto scaled = Load(jpeg), full = Load(jpeg);
  EXPECT_NE(full->GetPixel(0, 0, nullptr), Ok);  // nothing decoded by a refused call
  Color c;
  ASSERT_EQ(full->GetPixel(0, 0, &c), Ok);  // forces the full decode
  Bitmap a(256, 192, PixelFormat24bppRGB), b(256, 192, PixelFormat24bppRGB);
  Graphics ga(&a), gb(&b);
  ga.SetInterpolationMode(InterpolationModeBilinear);
  gb.SetInterpolationMode(InterpolationModeBilinear);
  ASSERT_EQ(ga.DrawImage(scaled.get(), Rect(0, 0, 256, 192)), Ok);
  EXPECT_EQ(OrvImagingLastDctScale(), 3);
  ASSERT_EQ(gb.DrawImage(full.get(), Rect(0, 0, 256, 192)), Ok);
  EXPECT_LT(MeanDifference(FromBitmap(a), FromBitmap(b)), 2.0);
}

TEST_F(JpegTest, ATruncatedJpegKeepsItsRowsAndGreysTheRest) {
  const Bytes whole = MakeJpeg(Paint(64, 256, [](int, int) { return Rgb{220, 30, 30}; }), {.quality = 95});
  // Cut in the middle of the entropy-coded data, after the start of scan.
  size_t sos = 0;
  for (size_t i = 0; i + 1 < whole.size(); ++i)
    if (whole[i] == 0xFF && whole[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  const Bytes cut(whole.begin(), whole.begin() + (ptrdiff_t)(sos + (whole.size() - sos) / 2));
  auto image = Load(cut);
  ASSERT_EQ(image->GetLastStatus(), Ok);
  ASSERT_EQ(image->GetWidth(), 64u);
  ASSERT_EQ(image->GetHeight(), 256u);
  Bitmap target(64, 256, PixelFormat24bppRGB);
  Graphics graphics(&target);
  ASSERT_EQ(graphics.DrawImage(image.get(), Rect(0, 0, 64, 256)), Ok);
  EXPECT_TRUE(Near(PixelOf(target, 32, 2), {220, 30, 30}, 12));
  EXPECT_TRUE(Near(PixelOf(target, 32, 250), {128, 128, 128}, 3));
  // The drawn bitmap is a picture like any other.
  EXPECT_FALSE(Encode(target, JpegEncoder(), 80).empty());
}

}  // namespace

namespace {

// Detail in every channel, so that the AC coefficients of every component matter.
Picture Detailed(int w, int h) {
  return Paint(w, h, [](int x, int y) {
    const unsigned v = (unsigned)(x * 7919 + y * 104729) * 2654435761u;
    return Rgb{(int)((v >> 8) & 0xFF), (int)(((x * 5) ^ (y * 3)) & 0xFF), (int)((v >> 20) & 0xFF)};
  });
}

std::vector<uint8_t> DrawnPixels(const Bytes& jpeg, int w, int h) {
  auto image = Load(jpeg);
  Bitmap target(w, h, PixelFormat24bppRGB);
  Graphics graphics(&target);
  EXPECT_EQ(graphics.DrawImage(image.get(), Rect(0, 0, w, h)), Ok);
  BitmapData data{};
  EXPECT_EQ(target.LockBits(nullptr, ImageLockModeRead, PixelFormat24bppRGB, &data), Ok);
  std::vector<uint8_t> pixels;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(data.Scan0) + (ptrdiff_t)y * data.Stride;
    pixels.insert(pixels.end(), row, row + (size_t)w * 3);
  }
  target.UnlockBits(&data);
  return pixels;
}

}  // namespace

// A progressive JPEG drawn at 1/8 leaves out the AC scans of the components it reads only the DC
// of, and draws exactly the pixels the whole file gives; larger scales read every scan.
TEST_F(JpegTest, ScansAScaledDecodeNeverReadsAreLeftOutWithoutChangingAPixel) {
  const Picture picture = Detailed(320, 240);
  const struct {
    const char* name;
    JpegOptions options;
  } kinds[] = {
      {"4:2:0", {.quality = 90, .progressive = true}},
      {"4:4:4", {.quality = 90, .progressive = true, .fullChroma = true}},
      {"grey", {.quality = 90, .progressive = true, .grey = true}},
      {"restart markers", {.quality = 90, .progressive = true, .restartRows = 1}},
  };
  // Targets that decode at 1/8, 2/8 and 4/8.
  const struct {
    int w, h, scale;
  } sizes[] = {{20, 15, 1}, {40, 30, 2}, {80, 60, 4}};
  for (const auto& kind : kinds) {
    const Bytes jpeg = MakeJpeg(picture, kind.options);
    for (const auto& size : sizes) {
      OrvImagingSkipUnusedScans(FALSE);
      const std::vector<uint8_t> whole = DrawnPixels(jpeg, size.w, size.h);
      ASSERT_EQ(OrvImagingLastDctScale(), size.scale) << kind.name;
      OrvImagingSkipUnusedScans(TRUE);
      const int64_t skippedBefore = OrvImagingSkippedScanCount();
      const std::vector<uint8_t> skipped = DrawnPixels(jpeg, size.w, size.h);
      if (size.scale == 1) {
        EXPECT_GT(OrvImagingSkippedScanCount(), skippedBefore) << kind.name;
      } else {
        EXPECT_EQ(OrvImagingSkippedScanCount(), skippedBefore) << kind.name << " at " << size.scale << "/8";
      }
      EXPECT_TRUE(whole == skipped) << kind.name << " at " << size.scale << "/8";
    }
  }
  // A baseline file has nothing to leave out.
  const int64_t before = OrvImagingSkippedScanCount();
  DrawnPixels(MakeJpeg(picture), 20, 15);
  EXPECT_EQ(OrvImagingSkippedScanCount(), before);
}

// The scan filter reads the file's own marker structure: every cut of a progressive file, and
// damage inside its segments, is drawn at 1/8 without a crash or an over-read (run under ASan).
TEST_F(JpegTest, CutAndDamagedProgressiveFilesDrawnSmallAreSafe) {
  const Bytes jpeg = MakeJpeg(Detailed(96, 64), {.quality = 85, .progressive = true});
  for (size_t cut = 0; cut <= jpeg.size(); cut += 3) {
    auto image = Load(Bytes(jpeg.begin(), jpeg.begin() + (ptrdiff_t)cut));
    Bitmap target(8, 6, PixelFormat24bppRGB);
    Graphics graphics(&target);
    graphics.DrawImage(image.get(), Rect(0, 0, 8, 6));
  }
  for (size_t at = 2; at < jpeg.size(); at += 5) {
    Bytes damaged = jpeg;
    damaged[at] = (uint8_t)(damaged[at] ^ 0xFF);
    auto image = Load(damaged);
    Bitmap target(8, 6, PixelFormat24bppRGB);
    Graphics graphics(&target);
    graphics.DrawImage(image.get(), Rect(0, 0, 8, 6));
  }
}

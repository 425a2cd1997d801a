// Saving: baseline 4:2:0 JPEG at the stream's position, the quality and transformation parameters
// (quarter turns clockwise, exact sizes), failures that write nothing, the other encoders, copies
// of rectangles, pixel locks and bitmaps from DIB pixels.
#include <cstring>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

class SaveTest : public ImagingTest {};

const Rgb kTL{250, 10, 10}, kTR{10, 250, 10}, kBL{10, 10, 250}, kBR{250, 250, 250};
Picture Quadrants(int w, int h) {
  return Paint(w, h, [&](int x, int y) { return y < h / 2 ? (x < w / 2 ? kTL : kTR) : (x < w / 2 ? kBL : kBR); });
}
// The quadrant colour nearest to c: 0 TL, 1 TR, 2 BL, 3 BR.
int Which(Rgb c) {
  const Rgb all[4] = {kTL, kTR, kBL, kBR};
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < 4; ++i) {
    const int d = std::abs(c.r - all[i].r) + std::abs(c.g - all[i].g) + std::abs(c.b - all[i].b);
    if (d < bestD) bestD = d, best = i;
  }
  return best;
}

TEST_F(SaveTest, JpegIsBaseline420AtTheStreamsPosition) {
  auto bitmap = ToBitmap(Quadrants(64, 48));
  IStream* stream = NewStream({1, 2, 3, 4, 5});  // positioned after these bytes
  const CLSID jpeg = JpegEncoder();
  ASSERT_EQ(bitmap->Save(stream, &jpeg, nullptr), Ok);
  const Bytes all = StreamBytes(stream);
  stream->Release();
  ASSERT_GT(all.size(), 5u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
  const Bytes encoded(all.begin() + 5, all.end());
  EXPECT_EQ(encoded[0], 0xFF);
  EXPECT_EQ(encoded[1], 0xD8);
  const JpegFacts facts = InspectJpeg(encoded);
  EXPECT_EQ(facts.width, 64);
  EXPECT_EQ(facts.height, 48);
  EXPECT_EQ(facts.components, 3);
  EXPECT_FALSE(facts.progressive);
  EXPECT_FALSE(facts.arithmetic);
  EXPECT_EQ(facts.lumaH, 2);
  EXPECT_EQ(facts.lumaV, 2);
  EXPECT_EQ(facts.chromaH, 1);
  EXPECT_EQ(facts.chromaV, 1);
  const Picture back = DecodeJpegRef(encoded);
  EXPECT_EQ(Which(back.Get(2, 2)), 0);
  EXPECT_EQ(Which(back.Get(61, 45)), 3);
  EXPECT_EQ(OrvImagingEncodeCount(), 1);
}

TEST_F(SaveTest, QualityIsALongFrom0To100) {
  auto bitmap = ToBitmap(Smooth(128, 96));
  Status s = GenericError;
  const size_t low = Encode(*bitmap, JpegEncoder(), 10, 0, &s).size();
  EXPECT_EQ(s, Ok);
  const size_t high = Encode(*bitmap, JpegEncoder(), 95, 0, &s).size();
  EXPECT_EQ(s, Ok);
  EXPECT_LT(low, high);
  EXPECT_FALSE(Encode(*bitmap, JpegEncoder(), 0, 0, &s).empty());
  EXPECT_FALSE(Encode(*bitmap, JpegEncoder(), 100, 0, &s).empty());
  EXPECT_TRUE(Encode(*bitmap, JpegEncoder(), 101, 0, &s).empty());
  EXPECT_EQ(s, InvalidParameter);

  // A value of another type, or none, is refused.
  ULONG quality = 80;
  EncoderParameters params{};
  params.Count = 1;
  params.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeShort, &quality};
  IStream* stream = NewStream({});
  const CLSID jpeg = JpegEncoder();
  EXPECT_EQ(bitmap->Save(stream, &jpeg, &params), InvalidParameter);
  params.Parameter[0] = {EncoderQuality, 0, EncoderParameterValueTypeLong, &quality};
  EXPECT_EQ(bitmap->Save(stream, &jpeg, &params), InvalidParameter);
  params.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, nullptr};
  EXPECT_EQ(bitmap->Save(stream, &jpeg, &params), InvalidParameter);
  EXPECT_TRUE(StreamBytes(stream).empty());
  stream->Release();
}

// The four corners of the turned JPEG, as quadrant numbers, for each transformation.
TEST_F(SaveTest, TransformationsTurnClockwiseWithExactSizes) {
  const struct {
    int transformation;
    int width, height;
    int corners[4];  // top-left, top-right, bottom-left, bottom-right
  } cases[] = {
      // One clockwise turn: the top row is the left-hand column read upwards.
      {EncoderValueTransformRotate90, 48, 64, {2, 0, 3, 1}},
      {EncoderValueTransformRotate180, 64, 48, {3, 2, 1, 0}},
      // One counter-clockwise turn: the top row is the source's right-hand column.
      {EncoderValueTransformRotate270, 48, 64, {1, 3, 0, 2}},
      {EncoderValueTransformFlipHorizontal, 64, 48, {1, 0, 3, 2}},
      {EncoderValueTransformFlipVertical, 64, 48, {2, 3, 0, 1}},
  };
  auto bitmap = ToBitmap(Quadrants(64, 48));
  for (const auto& c : cases) {
    Status s = GenericError;
    const Bytes jpeg = Encode(*bitmap, JpegEncoder(), 90, c.transformation, &s);
    ASSERT_EQ(s, Ok) << c.transformation;
    const Picture out = DecodeJpegRef(jpeg);
    ASSERT_EQ(out.width, c.width) << c.transformation;
    ASSERT_EQ(out.height, c.height) << c.transformation;
    EXPECT_EQ(Which(out.Get(3, 3)), c.corners[0]) << c.transformation;
    EXPECT_EQ(Which(out.Get(out.width - 4, 3)), c.corners[1]) << c.transformation;
    EXPECT_EQ(Which(out.Get(3, out.height - 4)), c.corners[2]) << c.transformation;
    EXPECT_EQ(Which(out.Get(out.width - 4, out.height - 4)), c.corners[3]) << c.transformation;
  }
  Status s = Ok;
  EXPECT_TRUE(Encode(*bitmap, JpegEncoder(), -1, 12, &s).empty());
  EXPECT_EQ(s, InvalidParameter);
}

// The way the component turns a thumbnail: decode its JPEG, save it again with a quarter turn.
// Sides that are not whole blocks are kept: 256 x 170 turns into exactly 170 x 256.
TEST_F(SaveTest, AReEncodedJpegTurnsToExactlyTheSwappedSize) {
  auto bitmap = ToBitmap(Halves(256, 170, kTL, kBL));
  const Bytes first = Encode(*bitmap, JpegEncoder(), 80);
  auto decoded = Load(first);
  Status s = GenericError;
  const Bytes turned = Encode(*decoded, JpegEncoder(), -1, EncoderValueTransformRotate270, &s);
  ASSERT_EQ(s, Ok);
  const Picture out = DecodeJpegRef(turned);
  EXPECT_EQ(out.width, 170);
  EXPECT_EQ(out.height, 256);
  EXPECT_EQ(Which(out.Get(85, 2)), 2);     // the right-hand (blue) column on top
  EXPECT_EQ(Which(out.Get(85, 253)), 0);   // the left-hand (red) one at the bottom
  EXPECT_EQ(Which(out.Get(168, 253)), 0);  // the partial block at the edge is real picture
}

TEST_F(SaveTest, InjectedEncodingFailuresWriteNothing) {
  auto bitmap = ToBitmap(Quadrants(64, 48));
  const CLSID jpeg = JpegEncoder();
  IStream* stream = NewStream({});

  OrvImagingFailEncode(1, 64, 48);
  EXPECT_EQ(bitmap->Save(stream, &jpeg, nullptr), Win32Error);
  EXPECT_TRUE(StreamBytes(stream).empty());
  EXPECT_EQ(bitmap->Save(stream, &jpeg, nullptr), Ok);  // spent
  const size_t one = StreamBytes(stream).size();

  OrvImagingFailEncode(2, 10, 10);  // another size: not this one
  EXPECT_EQ(bitmap->Save(stream, &jpeg, nullptr), Ok);
  OrvImagingFailEncode(2, 0, 48);  // any width
  EXPECT_NE(bitmap->Save(stream, &jpeg, nullptr), Ok);
  EXPECT_NE(bitmap->Save(stream, &jpeg, nullptr), Ok);
  EXPECT_EQ(bitmap->Save(stream, &jpeg, nullptr), Ok);
  EXPECT_EQ(StreamBytes(stream).size(), 3 * one);

  // The size is the output's: a quarter turn of 64 x 48 measures 48 x 64.
  OrvImagingFailEncode(1, 48, 64);
  Status s = Ok;
  EXPECT_FALSE(Encode(*bitmap, jpeg, 80, 0, &s).empty());
  EXPECT_TRUE(Encode(*bitmap, jpeg, 80, EncoderValueTransformRotate90, &s).empty());
  EXPECT_EQ(s, Win32Error);
  stream->Release();
}

TEST_F(SaveTest, WhatCannotBeEncodedWritesNothing) {
  const CLSID jpeg = JpegEncoder();
  IStream* stream = NewStream({});
  Bitmap zeroWide(0, 10, PixelFormat24bppRGB), negative(-3, 10, PixelFormat24bppRGB);
  EXPECT_NE(zeroWide.Save(stream, &jpeg, nullptr), Ok);
  EXPECT_NE(negative.Save(stream, &jpeg, nullptr), Ok);
  auto undecodable = Load(Bytes(100, 0x42));
  EXPECT_EQ(undecodable->Save(stream, &jpeg, nullptr), UnknownImageFormat);
  auto fine = ToBitmap(Quadrants(8, 8));
  EXPECT_NE(fine->Save(stream, &GUID_NULL, nullptr), Ok);
  EXPECT_EQ(fine->Save(stream, nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(fine->Save((IStream*)nullptr, &jpeg, nullptr), InvalidParameter);
  EXPECT_TRUE(StreamBytes(stream).empty());
  stream->Release();
  EXPECT_EQ(OrvImagingEncodeCount(), 0);
}

TEST_F(SaveTest, BmpAndPngEncodersAndSavingToAFile) {
  auto bitmap = ToBitmap(Quadrants(21, 13));
  for (const wchar_t* mime : {L"image/bmp", L"image/png", L"image/jpeg"}) {
    const CLSID clsid = EncoderFor(mime);
    ASSERT_NE(std::memcmp(&clsid, &GUID_NULL, sizeof clsid), 0);
    ASSERT_EQ(bitmap->Save(WinPath("out.img").c_str(), &clsid, nullptr), Ok);
    Bitmap back(WinPath("out.img").c_str());
    ASSERT_EQ(back.GetLastStatus(), Ok);
    ASSERT_EQ(back.GetWidth(), 21u);
    EXPECT_EQ(Which(PixelOf(back, 1, 1)), 0);
    EXPECT_EQ(Which(PixelOf(back, 19, 11)), 3);
    if (std::wcscmp(mime, L"image/jpeg") != 0) {
      EXPECT_EQ(PixelOf(back, 19, 1), kTR);  // lossless
    }
  }
  // Alpha is kept by PNG.
  Bitmap argb(4, 4, PixelFormat32bppARGB);
  ASSERT_EQ(argb.SetPixel(1, 1, Color(100, 200, 0, 0)), Ok);
  const CLSID png = EncoderFor(L"image/png");
  auto back = Load(Encode(argb, png));
  Color c;
  ASSERT_EQ(back->GetPixel(1, 1, &c), Ok);
  EXPECT_EQ(c.GetA(), 100);
  EXPECT_EQ(c.GetR(), 200);
  ASSERT_EQ(back->GetPixel(0, 0, &c), Ok);
  EXPECT_EQ(c.GetA(), 0);

  const CLSID jpeg = JpegEncoder();
  EXPECT_NE(bitmap->Save(WinPath("missing-folder\\out.jpg").c_str(), &jpeg, nullptr), Ok);
}

TEST_F(SaveTest, ClonesCopyARectangleOrNothing) {
  auto bitmap = ToBitmap(Quadrants(40, 30));
  std::unique_ptr<Bitmap> corner(bitmap->Clone(Rect(20, 15, 20, 15), PixelFormat24bppRGB));
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(corner->GetWidth(), 20u);
  EXPECT_EQ(PixelOf(*corner, 0, 0), kBR);
  std::unique_ptr<Bitmap> argb(bitmap->Clone(0, 0, 40, 30, PixelFormat32bppARGB));
  ASSERT_NE(argb, nullptr);
  EXPECT_EQ(argb->GetPixelFormat(), PixelFormat32bppARGB);
  EXPECT_EQ(PixelOf(*argb, 39, 0), kTR);

  for (const Rect& outside : {Rect(30, 0, 20, 10), Rect(-1, 0, 5, 5), Rect(0, 0, 0, 5), Rect(0, 29, 5, 2)})
    EXPECT_EQ(bitmap->Clone(outside, PixelFormat24bppRGB), nullptr);

  OrvImagingFailClone(1);
  EXPECT_EQ(bitmap->Clone(Rect(0, 0, 40, 30), PixelFormat24bppRGB), nullptr);
  std::unique_ptr<Bitmap> after(bitmap->Clone(Rect(0, 0, 40, 30), PixelFormat24bppRGB));
  ASSERT_NE(after, nullptr);

  // A whole copy of an image read from data is a bitmap of the same picture.
  auto jpeg = Load(MakeJpeg(Quadrants(40, 30)));
  std::unique_ptr<Image> copy(jpeg->Clone());
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(dynamic_cast<Bitmap*>(copy.get()), nullptr);
  EXPECT_EQ(Which(PixelOf(*static_cast<Bitmap*>(copy.get()), 38, 28)), 3);
  Bitmap invalid(0, 0, PixelFormat24bppRGB);
  EXPECT_EQ(invalid.Clone(), nullptr);
  EXPECT_EQ(invalid.Clone(Rect(0, 0, 1, 1), PixelFormat24bppRGB), nullptr);
}

TEST_F(SaveTest, LocksGiveThePixelsInTheFormatAsked) {
  Bitmap bitmap(5, 3, PixelFormat24bppRGB);
  BitmapData data{};
  ASSERT_EQ(bitmap.LockBits(nullptr, ImageLockModeRead | ImageLockModeWrite, PixelFormat24bppRGB, &data), Ok);
  EXPECT_EQ(data.Width, 5u);
  EXPECT_EQ(data.Stride, 16);  // 15 bytes padded to 4
  EXPECT_EQ(static_cast<uint8_t*>(data.Scan0)[0], 0);  // new bitmaps are black
  static_cast<uint8_t*>(data.Scan0)[0] = 9;  // blue of (0, 0)
  BitmapData again{};
  EXPECT_EQ(bitmap.LockBits(nullptr, ImageLockModeRead, PixelFormat24bppRGB, &again), WrongState);
  ASSERT_EQ(bitmap.UnlockBits(&data), Ok);
  EXPECT_EQ(bitmap.UnlockBits(&data), WrongState);
  EXPECT_EQ(PixelOf(bitmap, 0, 0), (Rgb{0, 0, 9}));

  // A 32-bit view of a part, written back.
  const Rect part(1, 1, 2, 2);
  ASSERT_EQ(bitmap.LockBits(&part, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data), Ok);
  EXPECT_EQ(data.Stride, 8);
  auto* px = static_cast<uint8_t*>(data.Scan0);
  EXPECT_EQ(px[3], 255);
  px[0] = 1, px[1] = 2, px[2] = 3;
  ASSERT_EQ(bitmap.UnlockBits(&data), Ok);
  EXPECT_EQ(PixelOf(bitmap, 1, 1), (Rgb{3, 2, 1}));
  const Rect outside(4, 2, 2, 2);
  EXPECT_EQ(bitmap.LockBits(&outside, ImageLockModeRead, PixelFormat24bppRGB, &data), InvalidParameter);
  EXPECT_EQ(bitmap.LockBits(nullptr, ImageLockModeRead, 0x12345, &data), InvalidParameter);
  EXPECT_EQ(bitmap.GetPixel(5, 0, nullptr), InvalidParameter);
  Color c;
  EXPECT_EQ(bitmap.GetPixel(5, 0, &c), InvalidParameter);
}

TEST_F(SaveTest, BitmapsFromDibPixels) {
  // 3 x 2, 24 bits bottom-up (rows padded to 12 bytes), and 32 bits top-down.
  for (int bits : {24, 32}) {
    for (bool topDown : {false, true}) {
      BITMAPINFO info{};
      info.bmiHeader = {sizeof(BITMAPINFOHEADER), 3, topDown ? -2 : 2, 1, (WORD)bits, BI_RGB, 0, 0, 0, 0, 0};
      const int stride = bits == 24 ? 12 : 12;
      std::vector<uint8_t> pixels((size_t)stride * 2, 0);
      const int bytes = bits / 8;
      // The first row in memory is red at x = 0.
      pixels[2] = 255;
      // The second, blue at x = 2.
      pixels[(size_t)stride + 2 * bytes] = 255;
      Bitmap dib(&info, pixels.data());
      ASSERT_EQ(dib.GetLastStatus(), Ok);
      ASSERT_EQ(dib.GetWidth(), 3u);
      ASSERT_EQ(dib.GetHeight(), 2u);
      const int redRow = topDown ? 0 : 1, blueRow = 1 - redRow;
      EXPECT_EQ(PixelOf(dib, 0, redRow), (Rgb{255, 0, 0})) << bits << topDown;
      EXPECT_EQ(PixelOf(dib, 2, blueRow), (Rgb{0, 0, 255})) << bits << topDown;
    }
  }
  BITMAPINFO bad{};
  bad.bmiHeader = {sizeof(BITMAPINFOHEADER), 3, 2, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  uint8_t some[64] = {};
  Bitmap refused(&bad, some);
  EXPECT_EQ(refused.GetLastStatus(), InvalidParameter);
  EXPECT_EQ(refused.GetWidth(), 0u);

  // A GDI handle goes through the converter its owner installed; none installed, none known.
  std::unique_ptr<Bitmap> none(Bitmap::FromHBITMAP((HBITMAP)0x1234, nullptr));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetLastStatus(), InvalidParameter);
  OrvImagingSetHBitmapConverter([](HBITMAP h, HPALETTE) -> Bitmap* {
    if (h != (HBITMAP)0x1234) return nullptr;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 1, 1, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    uint8_t pixel[4] = {0, 255, 0, 0};
    return new Bitmap(&info, pixel);
  });
  Bitmap fromHandle((HBITMAP)0x1234, nullptr);
  EXPECT_EQ(fromHandle.GetLastStatus(), Ok);
  EXPECT_EQ(PixelOf(fromHandle, 0, 0), (Rgb{0, 255, 0}));
  Bitmap unknown((HBITMAP)0x999, nullptr);
  EXPECT_EQ(unknown.GetLastStatus(), InvalidParameter);
  OrvImagingSetHBitmapConverter(nullptr);
}

}  // namespace

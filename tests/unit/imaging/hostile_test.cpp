// Hostile and broken input: nothing aborts, nothing reads out of bounds (ASan watches), and
// decompression bombs are refused from their headers before anything is allocated for them.
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "test/OrvWinTest.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

class HostileTest : public ImagingTest {};

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  b[at] = (uint8_t)(v >> 24), b[at + 1] = (uint8_t)(v >> 16), b[at + 2] = (uint8_t)(v >> 8), b[at + 3] = (uint8_t)v;
}

// Every use of an image: none may crash, whatever it returns.
void UseEverything(Image& image) {
  Bitmap target(32, 32, PixelFormat24bppRGB);
  Graphics g(&target);
  g.DrawImage(&image, Rect(0, 0, 32, 32));
  g.DrawImage(&image, Rect(0, 0, 3, 2));
  IStream* stream = NewStream({});
  const CLSID jpeg = JpegEncoder();
  image.Save(stream, &jpeg, nullptr);
  target.Save(stream, &jpeg, nullptr);
  stream->Release();
  delete image.Clone();
  image.GetPropertyItemSize(PropertyTagOrientation);
  if (auto* bitmap = dynamic_cast<Bitmap*>(&image)) {
    Color c;
    bitmap->GetPixel(0, 0, &c);
    delete bitmap->Clone(Rect(0, 0, 1, 1), PixelFormat24bppRGB);
  }
}

// An image from these bytes is either refused at once (0 x 0, a failure status) or usable.
void ExpectHandled(const Bytes& bytes, const std::string& what) {
  auto image = Load(bytes);
  const Status status = image->GetLastStatus();
  if (status != Ok) {
    EXPECT_EQ(image->GetWidth(), 0u) << what;
    EXPECT_EQ(image->GetHeight(), 0u) << what;
    EXPECT_TRUE(status == UnknownImageFormat || status == OutOfMemory) << what << ": " << status;
  }
  UseEverything(*image);
}

TEST_F(HostileTest, EmptyRandomAndTextInputsGiveNoPicture) {
  for (const Bytes& bytes : {Bytes{}, Bytes{0xFF}, Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xD8, 0xFF}, Bytes{'B', 'M'},
                             Bytes{'G', 'I', 'F', '8', '9', 'a'}, Bytes{'I', 'I', 42, 0}, Bytes{'M', 'M', 0, 42}}) {
    auto image = Load(bytes);
    EXPECT_NE(image->GetLastStatus(), Ok) << bytes.size();
    EXPECT_EQ(image->GetWidth(), 0u);
    UseEverything(*image);
  }
  std::mt19937 random(1234);
  for (int i = 0; i < 50; ++i) {
    Bytes noise((size_t)(random() % 4096));
    for (auto& b : noise) b = (uint8_t)random();
    ExpectHandled(noise, "noise " + std::to_string(i));
  }
  const std::string text = "This is not a picture, only a text file that someone named photo.jpg.\n";
  WriteFile(Path("photo.jpg"), Bytes(text.begin(), text.end()));
  Image named(WinPath("photo.jpg").c_str());
  EXPECT_EQ(named.GetLastStatus(), UnknownImageFormat);
  EXPECT_EQ(named.GetWidth(), 0u);
}

TEST_F(HostileTest, MissingFilesFoldersAndHugeFilesAreRefused) {
  Image missing(WinPath("no-such.jpg").c_str());
  EXPECT_EQ(missing.GetLastStatus(), FileNotFound);
  Image folder(WinPath("").c_str());
  EXPECT_EQ(folder.GetLastStatus(), FileNotFound);
  Image noPath((const WCHAR*)nullptr);
  EXPECT_NE(noPath.GetLastStatus(), Ok);
  Image noStream((IStream*)nullptr);
  EXPECT_NE(noStream.GetLastStatus(), Ok);
  // Over 512 MiB: refused from its size, never read (the file is sparse).
  const std::string big = Path("big.jpg");
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (off_t)600 << 20), 0);
  ::close(fd);
  Image huge(WinPath("big.jpg").c_str());
  EXPECT_EQ(huge.GetLastStatus(), OutOfMemory);
  EXPECT_EQ(huge.GetWidth(), 0u);
}

TEST_F(HostileTest, TruncatedFilesOfEveryFormatAreHandled) {
  const Picture picture = Smooth(40, 30);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"jpeg", MakeJpeg(picture)},
      {"progressive", MakeJpeg(picture, {.progressive = true})},
      {"png", MakePng(picture)},
      {"interlaced png", MakePng(picture, {PngOptions::Rgb8, true})},
      {"gif", MakeGif(40, 30, std::vector<uint8_t>(1200, 1), {{0, 0, 0}, {255, 0, 0}})},
      {"tiff", MakeTiff(Path("t.tif"), picture)},
      {"tiled tiff", MakeTiff(Path("t2.tif"), picture, {.tiled = true})},
      {"bmp", MakeBmp(picture)},
  };
  for (const auto& [name, whole] : files) {
    for (size_t keep : {whole.size() / 8, whole.size() / 3, whole.size() / 2, whole.size() - 10, whole.size() - 1}) {
      ExpectHandled(Bytes(whole.begin(), whole.begin() + (ptrdiff_t)keep), name + " cut at " + std::to_string(keep));
    }
    // Flipped bytes all over.
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
      Bytes damaged = whole;
      for (int k = 0; k < 8; ++k) damaged[random() % damaged.size()] ^= (uint8_t)(1 + random() % 255);
      ExpectHandled(damaged, name + " damaged " + std::to_string(round));
    }
  }
}

// Headers that claim more pixels than the limit: refused from the header, 0 x 0 with OutOfMemory.
TEST_F(HostileTest, DecompressionBombsAreRefusedFromTheirHeaders) {
  // A PNG claiming 30000 x 30000 (900 megapixels) in a small file.
  Bytes png = MakePng(Paint(16, 16, [](int, int) { return Rgb{0, 0, 0}; }), {PngOptions::Grey1});
  PutBe32(png, 16, 30000);
  PutBe32(png, 20, 30000);
  // A JPEG whose frame header claims 65000 x 65000.
  Bytes jpeg = MakeJpeg(Paint(16, 16, [](int, int) { return Rgb{0, 0, 0}; }));
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 65000 >> 8, jpeg[i + 6] = 65000 & 0xFF, jpeg[i + 7] = 65000 >> 8, jpeg[i + 8] = 65000 & 0xFF;
      break;
    }
  }
  // GIF, BMP and TIFF the same way.
  Bytes gif = MakeGif(4, 4, std::vector<uint8_t>(16, 0), {{0, 0, 0}, {1, 1, 1}});
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  Bytes bmp = MakeBmp(Paint(4, 4, [](int, int) { return Rgb{0, 0, 0}; }));
  bmp[18 + 2] = 0x01, bmp[22 + 2] = 0x01;  // 65540 x 65540
  const Bytes tiff = MakeTiff(Path("big.tif"), Paint(50000, 1, [](int, int) { return Rgb{}; }), {.rowsPerStrip = 1});

  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"png", png}, {"jpeg", jpeg}, {"gif", gif}, {"bmp", bmp}}) {
    auto image = Load(bytes);
    EXPECT_EQ(image->GetLastStatus(), OutOfMemory) << name;
    EXPECT_EQ(image->GetWidth(), 0u) << name;
    UseEverything(*image);
  }
  EXPECT_EQ(OrvImagingDecodeCount(), 0);

  // The limit is a setting: with 1000 pixels allowed, a 50000 x 1 TIFF is a bomb too, and so is a
  // 40 x 40 picture; 30 x 30 is not.
  setenv("ORV_IMAGING_MAX_PIXELS", "1000", 1);
  OrvTestResetPlatformState();
  for (const Bytes& bytes : {tiff, MakePng(Smooth(40, 40)), MakeJpeg(Smooth(40, 40))}) {
    auto image = Load(bytes);
    EXPECT_EQ(image->GetLastStatus(), OutOfMemory);
  }
  EXPECT_EQ(Load(MakeJpeg(Smooth(30, 30)))->GetLastStatus(), Ok);
  Bitmap tooBig(40, 40, PixelFormat24bppRGB);
  EXPECT_EQ(tooBig.GetLastStatus(), OutOfMemory);
  unsetenv("ORV_IMAGING_MAX_PIXELS");
  OrvTestResetPlatformState();
  EXPECT_EQ(Load(MakeJpeg(Smooth(40, 40)))->GetLastStatus(), Ok);
}

// A progressive JPEG of more than 500 scans makes the decoder walk the picture that many times:
// it is refused while decoding.
TEST_F(HostileTest, AJpegOfTooManyScansFailsToDecode) {
  auto image = Load(MakeJpeg(Smooth(16, 16), {.progressive = true}));
  ASSERT_EQ(image->GetLastStatus(), Ok);
  Bitmap ok(8, 8, PixelFormat24bppRGB);
  Graphics g(&ok);
  EXPECT_EQ(g.DrawImage(image.get(), Rect(0, 0, 8, 8)), Ok);

  // One with 1 + 63 x 3 x 3 = 568 scans: each AC coefficient of each component in three
  // successive-approximation steps.
  auto many = Load(MakeJpeg(Smooth(16, 16), {.manyScans = true}));
  ASSERT_EQ(many->GetLastStatus(), Ok);
  Bitmap target(8, 8, PixelFormat24bppRGB);
  Graphics gt(&target);
  EXPECT_EQ(gt.DrawImage(many.get(), Rect(0, 0, 8, 8)), UnknownImageFormat);
}

}  // namespace

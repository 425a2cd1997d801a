// Start-up tokens and the encoder list.
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

// Calls the library's start-up, encoder and constant surface directly and checks what a caller can
// observe. The start-up tests read the count first and compare later readings with it, so tokens
// from GdiplusStartup have to be paired with GdiplusShutdown for the count to return. The encoder
// test asks for a size, fills one block of that size and walks the entries inside it. The last
// test pins numeric values that calling code may rely on.
class StartupTest : public orvtest::IsolatedTest {};

TEST_F(StartupTest, TokensAreNonZeroDistinctAndCounted) {
  // The expectations are offsets from this reading, so the test does not need a count of zero at
  // entry.
  const int64_t before = OrvImagingStartupCount();
  GdiplusStartupInput input;
  GdiplusStartupOutput output{};
  ULONG_PTR a = 0, b = 0;
  ASSERT_EQ(GdiplusStartup(&a, &input, &output), Ok);
  ASSERT_EQ(GdiplusStartup(&b, &input), Ok);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(OrvImagingStartupCount(), before + 2);

  // 0 and a token never handed out change nothing; a token counts once.
  GdiplusShutdown(0);
  GdiplusShutdown(a + b + 12345);
  EXPECT_EQ(OrvImagingStartupCount(), before + 2);
  GdiplusShutdown(a);
  GdiplusShutdown(a);
  EXPECT_EQ(OrvImagingStartupCount(), before + 1);
  GdiplusShutdown(b);
  EXPECT_EQ(OrvImagingStartupCount(), before);

  // Objects work whatever the count.
  Bitmap bitmap(4, 4, PixelFormat24bppRGB);
  EXPECT_EQ(bitmap.GetLastStatus(), Ok);
  EXPECT_EQ(Encode(bitmap, JpegEncoder()).empty(), false);
}

TEST_F(StartupTest, BadArgumentsAndOtherVersionsAreRefused) {
  GdiplusStartupInput input;
  ULONG_PTR token = 0;
  EXPECT_EQ(GdiplusStartup(nullptr, &input), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&token, nullptr), InvalidParameter);
  // A version of 2 gets its own status, not InvalidParameter. The token keeps its initial 0
  // through all three refusals, so nothing is left to shut down.
  input.GdiplusVersion = 2;
  EXPECT_EQ(GdiplusStartup(&token, &input), UnsupportedGdiplusVersion);
  EXPECT_EQ(token, 0u);
}

// About 120 plug-in objects start the library, from several threads at once.
TEST_F(StartupTest, ManyThreadsStartAndShutDownAtOnce) {
  const int64_t before = OrvImagingStartupCount();
  // The four inner vectors exist before the first thread starts and each thread appends to its own
  // one, so no lock is needed.
  std::vector<std::vector<ULONG_PTR>> tokens(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&tokens, t] {
      GdiplusStartupInput input;
      for (int i = 0; i < 30; ++i) {
        ULONG_PTR token = 0;
        // A failed start leaves no token behind, so it shows up later as a total below 120.
        if (GdiplusStartup(&token, &input) == Ok) tokens[(size_t)t].push_back(token);
      }
    });
  for (auto& th : threads) th.join();
  // The set folds equal tokens together. Its size of 4 * 30 = 120 therefore proves both that each
  // start succeeded and that no two threads got the same token.
  std::set<ULONG_PTR> all;
  for (auto& list : tokens) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 120u);
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(OrvImagingStartupCount(), before + 120);
  for (ULONG_PTR token : all) GdiplusShutdown(token);
  EXPECT_EQ(OrvImagingStartupCount(), before);
}

TEST_F(StartupTest, TheEncoderListHoldsJpegMatchedExactly) {
  UINT count = 0, size = 0;
  ASSERT_EQ(GetImageEncodersSize(&count, &size), Ok);
  ASSERT_GT(count, 0u);
  ASSERT_GE(size, count * sizeof(ImageCodecInfo));
  // Exactly the reported size: the texts and signatures live inside it (ASan checks the bounds).
  std::vector<uint8_t> block(size);
  auto* codecs = reinterpret_cast<ImageCodecInfo*>(block.data());
  // One byte or one entry less than reported is refused. The valid call comes last, so the entries
  // read below are from it.
  EXPECT_EQ(GetImageEncoders(count, size - 1, codecs), InvalidParameter);
  EXPECT_EQ(GetImageEncoders(count - 1, size, codecs), InvalidParameter);
  ASSERT_EQ(GetImageEncoders(count, size, codecs), Ok);

  int jpeg = -1;
  std::set<std::vector<uint8_t>> clsids;
  for (UINT i = 0; i < count; ++i) {
    const ImageCodecInfo& c = codecs[i];
    for (const WCHAR* text : {c.CodecName, c.FormatDescription, c.FilenameExtension, c.MimeType}) {
      ASSERT_NE(text, nullptr);
      const auto* at = reinterpret_cast<const uint8_t*>(text);
      // The + 1 takes in the terminator: "image/jpeg" needs 11 characters inside the block, not
      // 10.
      EXPECT_TRUE(at >= block.data() && at + (std::wcslen(text) + 1) * sizeof(WCHAR) <= block.data() + size);
    }
    EXPECT_TRUE(c.SigPattern >= block.data() && c.SigMask + c.SigSize <= block.data() + size);
    EXPECT_TRUE(c.Flags & ImageCodecFlagsEncoder);
    // GUID has no ordering of its own, so its raw bytes serve as the key of the set. A set as
    // large as count means that no two encoders share a class id.
    clsids.insert(std::vector<uint8_t>((const uint8_t*)&c.Clsid, (const uint8_t*)&c.Clsid + sizeof(CLSID)));
    if (std::wcscmp(c.MimeType, L"image/jpeg") == 0) jpeg = (int)i;
  }
  EXPECT_EQ(clsids.size(), count);
  // Without a JPEG entry jpeg is still -1, and the assertion stops the test before it is used as
  // an index.
  ASSERT_GE(jpeg, 0);
  const ImageCodecInfo& j = codecs[jpeg];
  EXPECT_EQ(std::memcmp(&j.FormatID, &ImageFormatJPEG, sizeof(GUID)), 0);
  ASSERT_EQ(j.SigSize, 2u);
  EXPECT_EQ(j.SigPattern[0], 0xFF);
  EXPECT_EQ(j.SigPattern[1], 0xD8);

  // Callers compare the MIME type exactly: no encoder answers to another spelling.
  for (const wchar_t* other : {L"image/JPEG", L"IMAGE/JPEG", L"image/jpg", L"image/jpeg ", L"jpeg"}) {
    // EncoderFor is expected to answer GUID_NULL when nothing matches, even for a trailing space.
    const CLSID found = EncoderFor(other);
    EXPECT_EQ(std::memcmp(&found, &GUID_NULL, sizeof(CLSID)), 0) << other;
  }
}

TEST_F(StartupTest, StatusValuesAreThePlatformsOwn) {
  const struct {
    Status status;
    int value;
  } table[] = {{Ok, 0}, {GenericError, 1}, {InvalidParameter, 2}, {OutOfMemory, 3}, {Win32Error, 7},
               {WrongState, 8}, {FileNotFound, 10}, {UnknownImageFormat, 13}, {UnsupportedGdiplusVersion, 17},
               {GdiplusNotInitialized, 18}, {PropertyNotFound, 19}, {PropertyNotSupported, 20}};
  for (const auto& row : table) EXPECT_EQ((int)row.status, row.value);
  EXPECT_EQ(PixelFormat24bppRGB, 0x00021808);
  EXPECT_EQ(PixelFormat32bppARGB, 0x0026200A);
  // The threads test adds 0 to 2 to the Rotate90 value, which works because the rotations up to
  // 270 run from 13 to 15.
  EXPECT_EQ((int)EncoderValueTransformRotate90, 13);
  EXPECT_EQ((int)EncoderValueTransformRotate270, 15);
  EXPECT_EQ((int)InterpolationModeBilinear, 3);
  EXPECT_EQ((int)InterpolationModeNearestNeighbor, 5);
}

}  // namespace

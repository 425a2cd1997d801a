// Four workers render thumbnail sets at once, as the component's workers do: each its own images,
// sharing nothing but the library (TSan watches for shared state).
#include <atomic>
#include <thread>
#include <vector>

#include "fixtures.h"

using namespace Gdiplus;
using namespace imgtest;

namespace {

// Runs the same rendering in four threads over a shared, read-only list of encoded files.
// RenderSet decodes a file, shrinks it in three steps and encodes each step, and answers 3 or -1.
// The workers turn those answers into two atomic counters that are checked after the join.
class ThreadsTest : public ImagingTest {};

// The component's rendering: 256, then 128 and 64 each drawn from a copy of the previous size.
int RenderSet(const Bytes& file, int turn, const CLSID& jpeg) {
  int made = 0;
  IStream* stream = NewStream(file);
  std::unique_ptr<Image> source(new Image(stream, FALSE));
  // The test gives up its own reference before the image is drawn, so the code below relies on the
  // image keeping the stream alive.
  stream->Release();
  const UINT w = source->GetWidth(), h = source->GetHeight();
  for (int longer : {256, 128, 64}) {
    // The longer side gets the target length and the other is scaled and cut to an integer:
    // 800x600 gives 256x192, 600x800 gives 192x256.
    const int tw = w >= h ? longer : (int)(longer * (double)w / h), th = w >= h ? (int)(longer * (double)h / w) : longer;
    Bitmap bitmap(tw, th, PixelFormat24bppRGB);
    {
      // The inner block destroys the Graphics before the bitmap is encoded and cloned.
      Graphics g(&bitmap);
      g.SetInterpolationMode(InterpolationModeBilinear);
      if (g.DrawImage(source.get(), Rect(0, 0, tw, th)) != Ok) return -1;
    }
    const Bytes encoded = Encode(bitmap, jpeg, 80);
    if (encoded.empty()) return -1;
    if (turn) {
      auto decoded = Load(encoded);
      if (Encode(*decoded, jpeg, -1, turn).empty()) return -1;
    }
    ++made;
    // The bitmap dies with this round, so the next size needs a clone. w and h stay those of the
    // file, so rounding does not add up.
    source.reset(bitmap.Clone(Rect(0, 0, tw, th), PixelFormat24bppRGB));
    if (!source) return -1;
  }
  return made;
}

TEST_F(ThreadsTest, FourWorkersRenderAtOnce) {
  const std::vector<Bytes> files = {
      MakeJpeg(Smooth(800, 600)), MakeJpeg(Smooth(600, 800), {.progressive = true}),
      MakePng(Smooth(300, 200)), MakeGif(100, 80, std::vector<uint8_t>(8000, 1), {{0, 0, 0}, {200, 100, 0}}),
      MakeTiff(Path("t.tif"), Smooth(200, 150)), MakeBmp(Smooth(150, 100))};
  const CLSID jpeg = JpegEncoder();
  std::atomic<int> failures{0}, sets{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      ULONG_PTR token = 0;
      GdiplusStartupInput input;
      GdiplusStartup(&token, &input);
      for (int round = 0; round < 3; ++round)
        for (size_t f = 0; f < files.size(); ++f) {
          // f + t = 4 gives no turn, f + t = 3 gives 13 and f + t = 2 gives 15, so threads turn
          // the same file differently in the same round.
          const int turn = (int)((f + (size_t)t) % 4) == 0 ? 0 : EncoderValueTransformRotate90 + (int)((f + t) % 3);
          if (RenderSet(files[f], turn, jpeg) == 3) ++sets;
          else ++failures;
        }
      GdiplusShutdown(token);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sets.load(), 4 * 3 * (int)files.size());
}

}  // namespace

// COrvThumbnailGenerator's shutdown and restarts: releasing it while its workers generate lets the
// generations in progress finish and starts none after them; restarting the workers while
// requests keep arriving loses no request and never wakes a worker through a closed event.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvThumbnailGenerator.h"
#include "generator_support.h"
#include "test/OrvAtlTest.h"

using namespace gentest;

namespace {

class GeneratorShutdownTest : public GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    ASSERT_TRUE(ItemStore());
    ASSERT_EQ(CComObject<COrvThumbnailGenerator>::CreateInstance(&g_), S_OK);
    holder_ = static_cast<IOrvThumbnailGenerator*>(g_);
    ASSERT_EQ(g_->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
    ASSERT_NE(AdviseSink(holder_, &sink_), 0u);
  }
  void TearDown() override {
    holder_ = nullptr;
    g_ = nullptr;
    GeneratorFixture::TearDown();
  }

  CComObject<COrvThumbnailGenerator>* g_ = nullptr;
  IUnknownPtr holder_;
  ThumbnailSink sink_;
};

TEST_F(GeneratorShutdownTest, ReleasingWhileGeneratingFinishesTheGenerationsInProgressAndStartsNoOther) {
  PluginScript& script = FakePlugin<1>::Script();
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  script.release = release;
  std::vector<IOrvItemPtr> requests;
  for (int i = 0; i < 12; ++i) requests.push_back(RequestItem(GuidText(i), GEN_TYPE_FULL));
  ASSERT_EQ(g_->raw_Generate(_bstr_t(EnumXml(requests).c_str()), vtMissing), S_OK);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return script.running.load() == 4; }, (int)kWaitMs));

  // The last reference goes on another thread; the generator first stops listening (the inner
  // listener is detached), and from then on its workers take nothing new.
  const int64_t detachedBefore = OrvEventTestGetCounters().setListenerCalls;
  g_ = nullptr;
  std::thread releaser([this] { holder_ = nullptr; });
  ASSERT_TRUE(orvtest::WaitUntil([&] { return OrvEventTestGetCounters().setListenerCalls > detachedBefore; },
                                 (int)kWaitMs));
  ::SetEvent(release);
  releaser.join();
  script.release = nullptr;
  ::CloseHandle(release);

  EXPECT_EQ(OrvAtlTestLiveObjects("COrvThumbnailGenerator"), 0);
  EXPECT_EQ(script.calls.load(), 4) << "nothing after the generations in progress";
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  // The four finished: stored and announced.
  IOrvDataStorePtr thumbnails = ThumbnailStore();
  EXPECT_EQ(CountAll(thumbnails, L"Thumbnail"), 4 * 3);
  std::set<std::wstring> announced;
  for (const ThumbnailEvent& e : sink_.Events()) announced.insert(e.itemGuid);
  EXPECT_EQ(announced.size(), 4u);
  for (const std::wstring& guid : announced) EXPECT_EQ(Thumbnails(thumbnails, guid).size(), 3u);
  EXPECT_EQ(sink_.References(), 0u) << "the subscriber was let go";
}

TEST_F(GeneratorShutdownTest, RestartingTheWorkersWhileRequestsArriveLosesNoRequest) {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread requester([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop.load()) {
      const int n = sent.load();
      if (FAILED(g_->raw_Generate(_bstr_t(EnumXml({RequestItem(GuidText(n), GEN_TYPE_FULL)}).c_str()), vtMissing)))
        break;
      sent.fetch_add(1);
      g_->WakeUpWorkers();
    }
    CoUninitialize();
  });
  for (int round = 0; round < 15; ++round) g_->StartWorkers();
  stop = true;
  requester.join();
  ASSERT_GT(sent.load(), 0);
  // A request taken by a worker that was being replaced would be lost; none is.
  ASSERT_TRUE(sink_.WaitFor((size_t)sent.load())) << sink_.Events().size() << " of " << sent.load();
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  std::set<std::wstring> announced;
  for (const ThumbnailEvent& e : sink_.Events()) announced.insert(e.itemGuid);
  EXPECT_EQ(announced.size(), (size_t)sent.load());
}

TEST_F(GeneratorShutdownTest, ClearTwiceDoesNoHarmAndLeavesNothingRunning) {
  g_->Clear();
  g_->Clear();
  for (size_t i = 0; i < COrvThumbnailGenerator::kWorkerCount; ++i) EXPECT_FALSE(g_->GetWorker(i).IsRunning());
  // Its events go nowhere now, and its requests find no store.
  ASSERT_EQ(ItemStore()->raw_AddItem(MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
  EXPECT_EQ(g_->raw_Generate(_bstr_t(EnumXml({RequestItem(GuidText(2), GEN_TYPE_FULL, false, false)}).c_str()),
                             vtMissing),
            VEK_E_EXCEPTION);
  EXPECT_TRUE(sink_.Events().empty());
}

}  // namespace

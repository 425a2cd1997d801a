// Writers of one file are serialised: in the process by a per-path mutex, across processes by
// flock(LOCK_EX); a writer that waited while another process replaced the file writes into the
// new file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "itemplugins_support.h"

namespace itemplugins_test {
namespace {

// What a writer's result holds until it returns.
constexpr HRESULT kNotDone = (HRESULT)0x8000000A;

// Holds the first writer inside the critical section until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};

  static void Hook(const char*, void* context) {
    auto* gate = static_cast<Gate*>(context);
    if (gate->entered.fetch_add(1) != 0) return;
    std::unique_lock<std::mutex> hold(gate->m);
    gate->cv.wait(hold, [gate] { return gate->open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(m);
      open = true;
    }
    cv.notify_all();
  }
};

class ItemPluginsConcurrencyTest : public ItemPluginsTest {
 protected:
  OrvItemPluginsWriterCounts Counts() {
    OrvItemPluginsWriterCounts c{};
    aids_.GetWriterCounts(&c);
    return c;
  }
  // Writes on a thread of its own (initialised for COM); the result lands in `hr`.
  std::thread WriteOnThread(const std::string& name, const Bytes& block, std::atomic<HRESULT>& hr) {
    return std::thread([this, path = WinPath(name), block, &hr] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      hr = audio_->raw_WritePicture(_bstr_t(path.c_str()), ByteArray(block));
      CoUninitialize();
    });
  }
  Bytes ReadBack(const std::string& name) {
    _variant_t v;
    EXPECT_EQ(Read(name, &v), S_OK);
    return BytesOf(v);
  }
};

TEST_F(ItemPluginsConcurrencyTest, TwoThreadsWritingOneFileAreSerialised) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const Bytes first = MakeJpeg(8, 8, 1), second = MakeJpeg(8, 8, 2);
  Gate gate;
  aids_.SetWriteHook(&Gate::Hook, &gate);
  std::atomic<HRESULT> hrA{kNotDone}, hrB{kNotDone};
  std::thread a = WriteOnThread("a.mp3", FrameBody("image/jpeg", 3, "", first), hrA);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return gate.entered.load() == 1; }));
  std::thread b = WriteOnThread("a.mp3", FrameBody("image/jpeg", 3, "", second), hrB);
  const bool bWaits = orvtest::WaitUntil([&] { return Counts().waitingForMutex == 1; });
  EXPECT_TRUE(bWaits);
  EXPECT_EQ(gate.entered.load(), 1);
  EXPECT_EQ(Counts().inside, 1);
  gate.Open();
  a.join();
  b.join();
  EXPECT_EQ(hrA.load(), S_OK);
  EXPECT_EQ(hrB.load(), S_OK);
  const OrvItemPluginsWriterCounts counts = Counts();
  EXPECT_EQ(counts.maxInside, 1);
  EXPECT_EQ(counts.rewrites, 2);
  EXPECT_EQ(gate.entered.load(), 2);
  EXPECT_TRUE(MpegValid(Path("a.mp3")));
  EXPECT_EQ(ReadBack("a.mp3"), second);
  EXPECT_EQ(Id3Pictures(Path("a.mp3")).size(), 1u);
}

// Another process's writer holds flock on the file: ours waits for it.
TEST_F(ItemPluginsConcurrencyTest, AWriterWaitsForTheFileLock) {
  if (!Make(Audio::M4a, "a.m4a")) GTEST_SKIP() << "no ffmpeg";
  const Bytes before = ReadFile(Path("a.m4a"));
  const int fd = open(Path("a.m4a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Bytes jpeg = MakeJpeg(8, 8, 3);
  std::atomic<HRESULT> hr{kNotDone};
  std::thread writer = WriteOnThread("a.m4a", jpeg, hr);
  EXPECT_TRUE(orvtest::WaitUntil([&] { return Counts().waitingForFileLock == 1; }));
  EXPECT_EQ(ReadFile(Path("a.m4a")), before);
  EXPECT_EQ(hr.load(), kNotDone);
  close(fd);
  writer.join();
  EXPECT_EQ(hr.load(), S_OK);
  EXPECT_EQ(ReadBack("a.m4a"), jpeg);
}

// While ours waited, another writer renamed its changed copy over the file: ours must change the
// new file (keeping the other's change), not the old one it had opened.
TEST_F(ItemPluginsConcurrencyTest, AWriterThatWaitedWritesIntoTheReplacedFile) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  const int fd = open(Path("a.mp3").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Bytes ours = MakeJpeg(8, 8, 4);
  std::atomic<HRESULT> hr{kNotDone};
  std::thread writer = WriteOnThread("a.mp3", FrameBody("image/jpeg", 3, "", ours), hr);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return Counts().waitingForFileLock == 1; }));
  // The other writer's work: a copy with a title, renamed over the file, then its lock released.
  WriteFile(Path(".other"), ReadFile(Path("a.mp3")));
  SetId3Title(Path(".other"), "Theirs");
  ASSERT_EQ(rename(Path(".other").c_str(), Path("a.mp3").c_str()), 0);
  close(fd);
  writer.join();
  EXPECT_EQ(hr.load(), S_OK);
  EXPECT_EQ(Id3Title(Path("a.mp3")), "Theirs");
  EXPECT_EQ(ReadBack("a.mp3"), ours);
}

ORV_CHILD_ROLE(itemplugins_writer) {
  if (args.size() != 3) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  int failures = 0;
  {
    IOrvItemAudioPtr audio;
    if (audio.CreateInstance(CLSID_OrvItemAudio) != S_OK) return 4;
    const int seed = std::stoi(args[1]);
    const int rounds = std::stoi(args[2]);
    for (int i = 0; i < rounds; ++i) {
      const Bytes block = FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, (uint8_t)(seed * 16 + i)));
      if (audio->raw_WritePicture(_bstr_t(orvtest::ToWin(args[0]).c_str()), ByteArray(block)) != S_OK) ++failures;
    }
  }
  CoUninitialize();
  return failures == 0 ? 0 : 10;
}

TEST_F(ItemPluginsConcurrencyTest, WritersInSeveralProcessesAndThreadsLeaveAValidFile) {
  if (!Make(Audio::Mp3, "a.mp3")) GTEST_SKIP() << "no ffmpeg";
  SetId3Title(Path("a.mp3"), "Kept");
  constexpr int kRounds = 6;
  std::vector<pid_t> children;
  for (int seed = 1; seed <= 2; ++seed)
    children.push_back(orvtest::SpawnChild("itemplugins_writer", {Path("a.mp3"), std::to_string(seed), std::to_string(kRounds)}));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int seed = 3; seed <= 4; ++seed) {
    threads.emplace_back([&, seed] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < kRounds; ++i) {
        const Bytes block = FrameBody("image/jpeg", 3, "", MakeJpeg(8, 8, (uint8_t)(seed * 16 + i)));
        if (audio_->raw_WritePicture(_bstr_t(WinPath("a.mp3").c_str()), ByteArray(block)) != S_OK) ++failures;
      }
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    EXPECT_EQ(orvtest::WaitChild(child), 0);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(MpegValid(Path("a.mp3")));
  EXPECT_EQ(Id3Title(Path("a.mp3")), "Kept");
  // Exactly one front cover, and it is one of the pictures written last by some writer.
  const std::vector<TagPicture> pics = Id3Pictures(Path("a.mp3"));
  ASSERT_EQ(pics.size(), 1u);
  bool known = false;
  for (int seed = 1; seed <= 4; ++seed) known = known || pics[0].data == MakeJpeg(8, 8, (uint8_t)(seed * 16 + kRounds - 1));
  EXPECT_TRUE(known);
  EXPECT_EQ(Copies(Dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace itemplugins_test

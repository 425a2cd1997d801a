/*
 * Exercises the Win32 calls as they behave on Linux: the per-thread error code, event handles and
 * waits, cached settings and captured debug output, and then the UTF-8 and UTF-16 converters.
 * Tests that touch process state use CoreTest, whose base supplies folders through Path(); the
 * converter tests need no such state and stand alone. Where an error code is checked after a
 * failure, it is read straight after the failing call, because a later call may overwrite it.
 */
#include <thread>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "OrvTestSupport.h"
#include "test/OrvWinTest.h"

namespace {

class CoreTest : public orvtest::IsolatedTest {};

TEST_F(CoreTest, LastErrorIsPerThread) {
  SetLastError(42);
  DWORD other = 0;
  std::thread t([&] {
    SetLastError(7);
    other = GetLastError();
  });
  t.join();
  // The join guarantees that the other thread has already stored its 7, so a process-wide value
  // would show up here in place of 42.
  EXPECT_EQ(GetLastError(), 42u);
  EXPECT_EQ(other, 7u);
}

TEST_F(CoreTest, HandlesAreNeverReusedAndCloseFailsTwice) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(CloseHandle(a));
  // Created right after a was closed, when a table that recycled values would be likeliest to
  // repeat one. A repeat would let the second close of a destroy b.
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(a, b);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(CloseHandle(b));
}

TEST_F(CoreTest, WaitOnBadHandlesFails) {
  for (HANDLE h : {(HANDLE) nullptr, GetCurrentThread(), GetCurrentProcess(), (HANDLE)(uintptr_t)0x7777770}) {
    // Cleared each round so that the code left by the previous handle cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
}

TEST_F(CoreTest, NamedEventIsRefused) {
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"name"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(CoreTest, AutoResetEventReleasesOneWaiterAndSetsBeforeWaitAreKept) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(SetEvent(e));  // two sets before a wait count as one
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // Zero only polls, while 20 ms really waits; both must find the event cleared by the first wait.
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(CoreTest, AutoResetEventUnderContentionWakesEachSetOnce) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> wakes{0};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      ASSERT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      // The atomic increment gives each thread a different number, so just the one that reaches 8
      // signals done.
      if (++wakes == kThreads) SetEvent(done);
    });
  // Each set releases at most one waiter; keep setting until every waiter got through.
  while (WaitForSingleObject(done, 0) == WAIT_TIMEOUT) {
    const int before = wakes.load();
    SetEvent(e);
    // Waits until the set has been taken before the loop sets again, because two untaken sets
    // would count as one.
    orvtest::WaitUntil([&] { return wakes.load() > before || wakes.load() == kThreads; }, 2000);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), kThreads);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "no set may be left over";
  CloseHandle(e);
  CloseHandle(done);
}

TEST_F(CoreTest, ManualResetEventReleasesEveryWaiter) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woke;
    });
  // Some threads may not be waiting yet. The event stays signalled until ResetEvent, so latecomers
  // pass too and the joins return.
  SetEvent(e);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(CoreTest, ClosingAHandleDoesNotEndAWait) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto object = orv::LookupHandle(e);  // what a waiter holds
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_EQ(object->Wait(0), WAIT_TIMEOUT);
}

TEST_F(CoreTest, LiveHandleCounterFollowsEvents) {
  // Compared as a difference, so events that already exist elsewhere in the process do not matter.
  const size_t before = OrvTestLiveHandleCount((int)orv::HandleKind::Event);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Event), before + 1);
  CloseHandle(e);
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Event), before);
}

TEST_F(CoreTest, SettingsFollowTheEnvironmentAfterReset) {
  EXPECT_EQ(orv::settings::RegistryDir(), Path("registry"));
  EXPECT_EQ(orv::settings::DataFolder(), Path("data") + "/orv-platform");
  // The reads above have filled the cache, so the new value shows only after the reset.
  setenv("ORV_REGISTRY_DIR", Path("other").c_str(), 1);
  EXPECT_EQ(orv::settings::RegistryDir(), Path("registry")) << "cached until reset";
  OrvTestResetPlatformState();
  EXPECT_EQ(orv::settings::RegistryDir(), Path("other"));
  EXPECT_EQ(orv::settings::ImagingMaxPixels(), 100000000u);
}

TEST_F(CoreTest, DebugOutputIsCapturedAndKeepsLastError) {
  OrvDebugOutputCaptureBegin();
  SetLastError(123);
  OutputDebugStringW(L"wide \x00e9");
  OutputDebugStringA("narrow \xc3\xa9");
  EXPECT_EQ(GetLastError(), 123u);
  auto lines = OrvDebugOutputCaptureTake();
  OrvDebugOutputCaptureEnd();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"wide \x00e9");
  // Narrow text is read as UTF-8: the bytes c3 a9 become the one character U+00E9.
  EXPECT_EQ(lines[1], L"narrow \x00e9");
}

// One input with both outcomes: whether strict decoding accepts it, and what lenient decoding
// returns.
struct Utf8Case {
  const char* bytes;
  bool valid;
  const wchar_t* lenient;
};

TEST(Unicode, Utf8StrictAndLenient) {
  // Lenient decoding yields one U+FFFD per bad byte: the cut-off e2 82 gives two, and f4 90 80 80,
  // beyond U+10FFFF, gives four. In c3 28 only c3 is bad, so the '(' survives.
  const Utf8Case cases[] = {
      {"abc", true, L"abc"},
      {"\xc3\xa9", true, L"\x00e9"},
      {"\xf0\x9f\x98\x80", true, L"\x1F600"},
      {"\xc3\x28", false, L"\xFFFD("},
      {"\xed\xa0\x80", false, L"\xFFFD\xFFFD\xFFFD"},
      {"\xc0\xaf", false, L"\xFFFD\xFFFD"},
      {"\xe2\x82", false, L"\xFFFD\xFFFD"},
      {"\xf4\x90\x80\x80", false, L"\xFFFD\xFFFD\xFFFD\xFFFD"},
  };
  for (const auto& c : cases) {
    std::wstring strict;
    EXPECT_EQ(orv::Utf8ToWideStrict(c.bytes, strict), c.valid) << c.bytes;
    EXPECT_EQ(orv::Utf8ToWide(c.bytes), std::wstring(c.lenient)) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(orv::WideToUtf8(strict), std::string(c.bytes));
    }
  }
}

TEST(Unicode, Utf16PairsSurrogatesAndReplacesLoneOnes) {
  const std::wstring s = L"a\x1F600z";
  const std::string le = orv::WideToUtf16Bytes(s, false);
  // Two bytes each for a and z plus a four-byte surrogate pair make 8, with no byte order mark.
  EXPECT_EQ(le.size(), 8u);
  EXPECT_EQ(orv::Utf16BytesToWide(le.data(), le.size(), false), s);
  const std::string be = orv::WideToUtf16Bytes(s, true);
  EXPECT_EQ(orv::Utf16BytesToWide(be.data(), be.size(), true), s);
  // Little-endian D800, then 0041: a high surrogate without its low half is replaced, and the A
  // after it must not be swallowed.
  const unsigned char lone[] = {0x00, 0xD8, 0x41, 0x00};
  EXPECT_EQ(orv::Utf16BytesToWide(lone, sizeof lone, false), std::wstring(L"\xFFFD" L"A"));
}

}  // namespace

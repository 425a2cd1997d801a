// The registry listener: callbacks after changes (from this process and from another), a change
// made during a callback, a watched key deleted and created again, stopping while blocked or while
// a callback runs, a second start, a callback that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekLadder.h"
#include "VekRegistry.h"
#include "VekRegistryListener.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

// A generous bound for waits that must end; never a measure of speed.
constexpr DWORD kWaitBoundMs = 60000;

// Must name the same key as kKeySub, which the Win32 delete calls use without the root word.
constexpr wchar_t kKey[] = L"HKEY_CURRENT_USER\\Software\\VekListenerTest";
constexpr wchar_t kKeySub[] = L"Software\\VekListenerTest";
// A second key next to the first, neither above nor below it, for the test that moves the
// listener.
constexpr wchar_t kOtherKey[] = L"HKEY_CURRENT_USER\\Software\\VekListenerOther";
// The plug-in factory's filter: name, attributes, last-set and security changes.
constexpr DWORD kFactoryFilter = 15;

// Counts event handles, the test's own included. That is why ExpectNothingHeld takes the number of
// events the test itself holds.
size_t LiveEvents() { return OrvTestLiveHandleCount((int)orv::HandleKind::Event); }

// A manual-reset event: once set it stays set, so it does not matter whether Set or Wait comes
// first. Each Signal adds one to LiveEvents until it is destroyed.
class Signal {
 public:
  Signal() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Signal() { CloseHandle(h_); }
  // Not copyable, since two objects would close the same handle.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Set() { SetEvent(h_); }
  // False when the bound runs out, so a hang becomes a failed assertion.
  bool Wait() const { return WaitForSingleObject(h_, kWaitBoundMs) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

// Counts and records the callbacks; `during` runs inside each one, with its number (1, 2, ...).
class Recorder : public CVekRegistryListenerNotify {
 public:
  // Set it before StartListening: the listener's thread reads it without a lock.
  std::function<void(int)> during;
  // Goes up before `during` runs, while `returned` goes up after it. A callback is still running
  // as long as calls is ahead.
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};
  std::atomic<DWORD> thread{0};

  void OnRegistryChange(const wchar_t* keyPath) override {
    {
      // The lock ends with this block, before `during` runs, so Paths does not wait for a callback
      // that is held up. The path is stored before calls goes up: whoever has seen n calls finds
      // at least n paths.
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(keyPath ? keyPath : L"(null)");
    }
    thread = GetCurrentThreadId();
    const int n = ++calls;
    // Counts the return in a destructor, so a callback that leaves by an exception is counted too.
    struct Done {
      std::atomic<int>& r;
      ~Done() { ++r; }
    } done{returned};
    if (during) during(n);
  }

  bool WaitCalls(int n) const {
    // At least n, not exactly n, because one write may lead to more than one callback.
    return orvtest::WaitUntil([&] { return calls.load() >= n; }, (int)kWaitBoundMs);
  }
  std::vector<std::wstring> Paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::wstring> paths_;
};

// The DWORD parameter picks the numeric form of SetValue, also for a plain literal.
void Write(const wchar_t* key, const wchar_t* name, DWORD value) { CVekRegistry::SetValue(key, name, value); }

// Waits until the listener's thread has armed its next watch and is waiting on it.
bool WaitArmed(const CVekRegistryListener& listener, uint32_t watches) {
  return orvtest::WaitUntil(
      [&] { return listener.GetWatchCount() >= watches && OrvTestRegistryPendingWaitCount() >= 1; },
      (int)kWaitBoundMs);
}

std::vector<const XmlNode*> CauseEntries(const CVekException& e) {
  std::vector<const XmlNode*> out;
  for (const XmlNode* entry : e.GetEntries())
    if (CVekException::GetEntryCode(entry) != EVekErrorCode_Stacktrace) out.push_back(entry);
  return out;
}

// The logger reads its settings once per process, at its first message: a file log at WARNING.
void LogWarningsToFile(const std::wstring& file) {
  // Call this before anything in the process logs a message; settings written later would not be
  // read.
  const wchar_t* key = L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging\\Ostrell Orv Platform";
  CVekRegistry::SetValue(key, L"EventLogLevel", 0u);
  CVekRegistry::SetValue(key, L"FileLogLevel", 2u);
  CVekRegistry::SetValue(key, L"File", file.c_str());
}

std::wstring ReadUtf16File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Expects the little-endian UTF-16 byte order mark, FF FE. A missing, short or differently
  // encoded file gives empty text, so the counts made on it are 0.
  if (bytes.size() < 2 || (unsigned char)bytes[0] != 0xFF || (unsigned char)bytes[1] != 0xFE) return L"";
  return orv::Utf16BytesToWide(bytes.data() + 2, bytes.size() - 2, false);
}

size_t Count(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  // Moves on by one character and not by the length of the part, so overlapping matches count:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RegistryListenerTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    // The key has to exist before a listener starts, since StartListening does not create it.
    Write(kKey, L"Initial", 0u);
    // Both baselines are taken before the test body creates its Signals, which therefore have to
    // be passed to ExpectNothingHeld.
    handles_ = OrvTestLiveRegistryHandleCount();
    events_ = LiveEvents();
  }
  // Everything the listener held is closed once it is idle; testEvents are the test's own.
  void ExpectNothingHeld(size_t testEvents = 0) {
    // Called while the listener object may still exist: it has to let go of its handles when it
    // stops, not just when it is destroyed.
    EXPECT_EQ(OrvTestLiveRegistryHandleCount(), handles_);
    EXPECT_EQ(LiveEvents(), events_ + testEvents);
  }

 private:
  size_t handles_ = 0;
  size_t events_ = 0;
};

// ---------------------------------------------------------------- starting

TEST_F(RegistryListenerTest, AMissingKeyThrowsAndLeavesTheListenerIdleWithoutCreatingIt) {
  const std::wstring missing = std::wstring(kKey) + L"\\Missing";
  Recorder recorder;
  CVekRegistryListener listener;
  try {
    listener.StartListening(missing.c_str(), &recorder, true, kFactoryFilter);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto causes = CauseEntries(e);
    // The system's "not found" and the open entry. The propagation entry checked below shows that
    // the exception passed through StartListening.
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(CVekException::GetEntryCode(causes[0]), (int32_t)0x80070002);
    EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_OpenRegistryKey);
    EXPECT_EQ(causes[1]->FindChild(L"Registrykey")->GetValue(), missing);
    EXPECT_EQ(e.GetEntries().back()->FindChild(L"sourcefunction")->GetValue(), L"CVekRegistryListener::StartListening");
  }
  EXPECT_FALSE(listener.IsListening());
  EXPECT_FALSE(listener.IsRunning());
  EXPECT_EQ(listener.GetWorkerThreadId(), 0u);
  EXPECT_FALSE(CVekRegistry::Exists(missing.c_str(), nullptr));
  ExpectNothingHeld();
}

TEST_F(RegistryListenerTest, AFilterThatTheRegistryWouldRefuseIsAnInvalidParameter) {
  Recorder recorder;
  CVekRegistryListener listener;
  // No bit at all, a bit outside the filter, and a valid low bit combined with a refused high one:
  // one good bit does not save the rest.
  for (DWORD filter : {0u, 0x20u, 0x80000001u}) {
    try {
      listener.StartListening(kKey, &recorder, true, filter);
      ADD_FAILURE() << "no exception for " << filter;
    } catch (const CVekException& e) {
      const auto causes = CauseEntries(e);
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(CVekException::GetEntryCode(causes[0]), EVekErrorCode_InvalidParameter);
    }
    EXPECT_FALSE(listener.IsListening());
    EXPECT_FALSE(listener.IsRunning());
  }
  ExpectNothingHeld();
}

// ---------------------------------------------------------------- changes

TEST_F(RegistryListenerTest, AValueWrittenUnderTheKeyCallsTheOwnerOnTheListenersThreadWithTheStoredPath) {
  Recorder recorder;
  CVekRegistryListener listener;
  // The path as the owner gave it, spelled in its own case.
  const wchar_t* given = L"HKEY_CURRENT_USER\\software\\veklistenertest";
  listener.StartListening(given, &recorder, true, kFactoryFilter);
  EXPECT_TRUE(listener.IsListening());
  // A write before the watch is armed might go unnoticed, so the tests wait for this before they
  // change anything.
  ASSERT_TRUE(WaitArmed(listener, 1));
  Write(kKey, L"Value", 1u);
  ASSERT_TRUE(recorder.WaitCalls(1));
  // The thread has armed its second watch and waits again, so the exact count of one call below is
  // not taken in the middle of a round.
  ASSERT_TRUE(WaitArmed(listener, 2));
  listener.StopListening();
  EXPECT_EQ(recorder.calls.load(), 1);
  EXPECT_EQ(recorder.Paths(), std::vector<std::wstring>{given});
  // The id can still be read after the stop, when the thread has ended.
  EXPECT_EQ(recorder.thread.load(), listener.GetWorkerThreadId());
  EXPECT_FALSE(listener.IsListening());
  ExpectNothingHeld();
}

TEST_F(RegistryListenerTest, WithTheSubtreeAChangeBelowTheKeyCountsToo) {
  // Created before listening starts, so the first write below changes just a value and adds no
  // key.
  Write((std::wstring(kKey) + L"\\Plugin").c_str(), L"SupportedMIMEs", 1u);
  Recorder recorder;
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, true, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  Write((std::wstring(kKey) + L"\\Plugin").c_str(), L"SupportedMIMEs", 2u);  // a value below
  ASSERT_TRUE(recorder.WaitCalls(1));
  ASSERT_TRUE(WaitArmed(listener, 2));
  Write((std::wstring(kKey) + L"\\Plugin\\New").c_str(), L"v", 1u);  // a new subkey below
  ASSERT_TRUE(recorder.WaitCalls(2));
  listener.StopListening();
}

TEST_F(RegistryListenerTest, AChangeMadeFromAnotherProcessIsReported) {
  Recorder recorder;
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, false, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  // The exit code tells what went wrong in the child: 0 is a completed write, 2 a wrong number of
  // arguments, 3 an exception.
  ASSERT_EQ(orvtest::RunChild("vek_listener_write", {orv::WideToUtf8(kKey)}), 0);
  ASSERT_TRUE(recorder.WaitCalls(1));
  listener.StopListening();
  // Shows that the callback belongs to a write that really arrived, with the child's own value.
  EXPECT_EQ(CVekRegistry::GetDWORDValue(kKey, L"FromChild", 0, true), 7u);
}

// Runs in the child process that RunChild starts under this name. The key path arrives as UTF-8
// and is widened again.
ORV_CHILD_ROLE(vek_listener_write) {
  if (args.size() != 1) return 2;
  try {
    CVekRegistry::SetValue(orv::Utf8ToWide(args[0]).c_str(), L"FromChild", 7u);
  } catch (...) {
    return 3;
  }
  return 0;
}

TEST_F(RegistryListenerTest, AChangeMadeWhileTheCallbackRunsIsNotLost) {
  Signal inFirst, releaseFirst;
  Recorder recorder;
  recorder.during = [&](int n) {
    // Holds up the first callback alone; a later one would otherwise wait too.
    if (n != 1) return;
    inFirst.Set();
    releaseFirst.Wait();
  };
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, false, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  Write(kKey, L"First", 1u);
  ASSERT_TRUE(inFirst.Wait());
  // The watch was armed again before the owner was called.
  EXPECT_EQ(listener.GetWatchCount(), 2u);
  EXPECT_GE(OrvTestRegistryPendingWaitCount(), 1u);
  Write(kKey, L"DuringTheCallback", 2u);
  releaseFirst.Set();
  ASSERT_TRUE(recorder.WaitCalls(2));
  listener.StopListening();
}

TEST_F(RegistryListenerTest, ACallbackThatThrowsIsLoggedAndTheNextChangeIsStillReported) {
  // Has to come before the listener starts, so that the settings are there when the first failure
  // is logged.
  LogWarningsToFile(WinPath("vek.log"));
  Recorder recorder;
  // Call 1 throws the library's own exception, call 2 a standard one, and call 3 returns normally,
  // to show that the thread outlived both kinds.
  recorder.during = [](int n) {
    if (n == 1) VEK_THROW(L"the owner failed", EVekErrorCode_Undefined, L"Recorder::OnRegistryChange");
    if (n == 2) throw std::runtime_error("the owner failed again");
  };
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, false, kFactoryFilter);
  for (int n = 1; n <= 3; ++n) {
    // In round n the n-th watch must be waiting, which also proves that the thread came back from
    // the exception of the round before.
    ASSERT_TRUE(WaitArmed(listener, (uint32_t)n));
    Write(kKey, L"Value", (DWORD)n);
    ASSERT_TRUE(recorder.WaitCalls(n)) << n;
  }
  EXPECT_TRUE(listener.IsRunning());
  // A failure of the owner is logged but not kept as an error of the worker itself.
  EXPECT_EQ(listener.GetWorkerError().CountEntries(), 0u);
  const DWORD tid = listener.GetWorkerThreadId();
  listener.StopListening();
  // Each failure as one WARNING message of the listener's thread: "%s\n" with the full error text,
  // which names the failed step and the listener's frame.
  const std::wstring log = ReadUtf16File(Path("vek.log"));
  EXPECT_EQ(Count(log, L"[WARNING   ] TID:" + std::to_wstring(tid) + L" : "), 2u);
  // Two, because the second message, "the owner failed again", contains the first one's text.
  EXPECT_EQ(Count(log, L"the owner failed"), 2u);
  EXPECT_EQ(Count(log, L"std exception caught: the owner failed again"), 1u);
  EXPECT_GE(Count(log, L"CVekRegistryListener::WorkerProc"), 2u);
}

// ---------------------------------------------------------------- the key goes away

TEST_F(RegistryListenerTest, DeletingTheWatchedKeyEndsTheThreadUntilTheListenerIsCleared) {
  Recorder recorder;
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, true, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kKeySub), ERROR_SUCCESS);
  // Its result is not checked, as the key may already be gone after RegDeleteTreeW. The assertion
  // below is what counts.
  RegDeleteKeyW(HKEY_CURRENT_USER, kKeySub);
  ASSERT_FALSE(CVekRegistry::Exists(kKey, nullptr));
  // The thread ends by itself, without a stop. From here IsRunning and IsListening differ: the
  // thread is gone, but the listener still counts as started.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return !listener.IsRunning(); }, (int)kWaitBoundMs));
  EXPECT_TRUE(listener.IsListening());  // until Clear
  EXPECT_LE(recorder.calls.load(), 1);  // the deletion itself may be reported, as a change
  EXPECT_EQ(listener.GetWorkerError().CountEntries(), 0u);
  listener.StopListening();  // at once
  EXPECT_FALSE(listener.IsListening());
  // Created again: the ended listener does not follow it.
  Write(kKey, L"Again", 1u);
  ExpectNothingHeld();
}

TEST_F(RegistryListenerTest, AKeyDeletedAndCreatedAgainIsWatchedAgainByItsPathWithoutSpinning) {
  Signal inFirst, releaseFirst;
  Recorder recorder;
  recorder.during = [&](int n) {
    // Holds the first callback so that deletion and re-creation both happen before the thread can
    // look at the key again.
    if (n != 1) return;
    inFirst.Set();
    releaseFirst.Wait();
  };
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, true, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  Write(kKey, L"First", 1u);
  ASSERT_TRUE(inFirst.Wait());
  // While the owner is busy, the key goes and comes back: the listener's handle names a dead key.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kKeySub), ERROR_SUCCESS);
  RegDeleteKeyW(HKEY_CURRENT_USER, kKeySub);
  Write(kKey, L"Recreated", 1u);
  releaseFirst.Set();

  // The new key's content is reported, and so is its next change.
  ASSERT_TRUE(recorder.WaitCalls(2));
  // The write that follows needs a pending watch on the new key, not one left from the deleted
  // key.
  ASSERT_TRUE(WaitArmed(listener, 4));
  // Deleting and creating may cause a varying number of callbacks, so the next one is counted from
  // here.
  const int before = recorder.calls.load();
  Write(kKey, L"Later", 2u);
  ASSERT_TRUE(recorder.WaitCalls(before + 1));
  EXPECT_TRUE(listener.IsRunning());
  listener.StopListening();
  // Each wake-up arms one watch: a handful of rounds, not a loop on the dead handle.
  EXPECT_LE(listener.GetWatchCount(), (uint32_t)(2 * recorder.calls.load() + 4));
  for (const std::wstring& path : recorder.Paths()) EXPECT_EQ(path, kKey);
  // The two events are those of inFirst and releaseFirst.
  ExpectNothingHeld(2);
}

// ---------------------------------------------------------------- stopping

TEST_F(RegistryListenerTest, StoppingWhileTheThreadWaitsEndsItWithoutACallback) {
  // Six rounds combine two choices. Odd rounds wait for the armed watch, even ones may stop
  // earlier; rounds 0 to 3 call StopListening, 4 and 5 destroy the listener instead.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Recorder recorder;
    // On the heap, so that a round can destroy it while the recorder is still alive.
    auto listener = std::make_unique<CVekRegistryListener>();
    listener->StartListening(kKey, &recorder, true, kFactoryFilter);
    if (round % 2) {
      ASSERT_TRUE(WaitArmed(*listener, 1));
    }  // else possibly before the first watch is armed
    if (round < 4) {
      listener->StopListening();
    } else {
      listener.reset();  // the destructor stops it the same way
    }
    EXPECT_EQ(recorder.calls.load(), 0);
    if (listener) {
      EXPECT_FALSE(listener->IsRunning());
      EXPECT_FALSE(listener->IsListening());
    }
    // Destroys the listener in rounds 0 to 3, after it was stopped already; in the last two rounds
    // it does nothing.
    listener.reset();
    ExpectNothingHeld();
  }
}

TEST_F(RegistryListenerTest, StoppingWhileACallbackRunsLetsItFinishAndCallsNoMore) {
  Signal inFirst, releaseFirst;
  std::atomic<bool> callbackDoneWhenStopReturned{false};
  Recorder recorder;
  recorder.during = [&](int n) {
    if (n != 1) return;
    inFirst.Set();
    releaseFirst.Wait();
  };
  CVekRegistryListener listener;
  listener.StartListening(kKey, &recorder, false, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  Write(kKey, L"First", 1u);
  ASSERT_TRUE(inFirst.Wait());
  // Needs a thread of its own: StopListening waits for the running callback, and that callback
  // waits for releaseFirst, which this test sets later.
  std::thread stopper([&] {
    listener.StopListening();
    // Read directly after the stop returns, so it records whether the callback had finished by
    // then.
    callbackDoneWhenStopReturned = recorder.returned.load() == 1;
  });
  // IsListening turns false while the callback is still held, which tells the test that the stop
  // has begun. Only then is the next write made.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return !listener.IsListening(); }, (int)kWaitBoundMs));
  Write(kKey, L"AfterTheStopBegan", 2u);  // nobody is called for this one
  releaseFirst.Set();
  stopper.join();
  EXPECT_TRUE(callbackDoneWhenStopReturned.load());
  EXPECT_EQ(recorder.calls.load(), 1);
  EXPECT_FALSE(listener.IsRunning());
  ExpectNothingHeld(2);
}

TEST_F(RegistryListenerTest, ASecondStartEndsTheFirstWatchEvenForAnotherKey) {
  // The second key must exist as well, or the second start would throw.
  Write(kOtherKey, L"Initial", 0u);
  // One recorder for each watch, so a late callback from the old key would show up in the first.
  Recorder first, second;
  CVekRegistryListener listener;
  listener.StartListening(kKey, &first, false, kFactoryFilter);
  ASSERT_TRUE(WaitArmed(listener, 1));
  const DWORD firstThread = listener.GetWorkerThreadId();
  // No StopListening in between: starting again has to end the old thread itself.
  listener.StartListening(kOtherKey, &second, false, kFactoryFilter);
  EXPECT_NE(listener.GetWorkerThreadId(), firstThread);
  ASSERT_TRUE(WaitArmed(listener, 1));
  // The old key is written first, so a watch left on it would have had its chance before the new
  // key's callback arrives.
  Write(kKey, L"OldKey", 1u);
  Write(kOtherKey, L"NewKey", 1u);
  ASSERT_TRUE(second.WaitCalls(1));
  listener.StopListening();
  // Checked after the stop, when no further callback can come.
  EXPECT_EQ(first.calls.load(), 0);
  EXPECT_EQ(second.Paths().front(), kOtherKey);
  ExpectNothingHeld();
}

}  // namespace

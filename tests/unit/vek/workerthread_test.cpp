// The worker-thread host: start, wake, stop and join, the stored last error, the thread's name, the
// runner's CoUninitialize, and a thread creation that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>

#include "OrvCom.h"
#include "OrvFormat.h"
#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekLadder.h"
#include "VekRegistry.h"
#include "VekWorkerThreadHost.h"
#include "test/OrvComTest.h"
#include "test/OrvSyncTest.h"
#include "test/OrvWinTest.h"

namespace {

// A generous bound for waits that must end; never a measure of speed.
constexpr DWORD kWaitBoundMs = 60000;

// The counts cover the whole process, so a test takes a baseline first and compares differences,
// never absolute numbers.
size_t LiveEvents() { return OrvTestLiveHandleCount((int)orv::HandleKind::Event); }
size_t LiveThreads() { return OrvTestLiveHandleCount((int)orv::HandleKind::Thread); }

// A manual-reset event of the test.
class Signal {
 public:
  // Manual reset keeps the event set after a wait, so Wait and a later IsSet can both see the same
  // Set. No test resets one.
  Signal() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Signal() { CloseHandle(h_); }
  // The object owns its handle; a copy would close it a second time.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Set() { SetEvent(h_); }
  // A wait that runs into the bound returns false, so a stuck worker fails its test instead of
  // hanging the run.
  bool Wait() const { return WaitForSingleObject(h_, kWaitBoundMs) == WAIT_OBJECT_0; }
  bool IsSet() const { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

// A host whose body the test supplies. It stops its thread in its own destructor, as every
// derived host must.
class TestHost : public CVekWorkerThreadHost {
 public:
  explicit TestHost(const wchar_t* name = L"TestHost::TestHost") : CVekWorkerThreadHost(name) {}
  // The members below are destroyed before the base destructor runs, and the worker uses them, so
  // the thread has to be joined here.
  ~TestHost() override { StopWorkerThread(); }

  // Set this before StartWorkerThread, since the worker reads it without a lock. An empty body
  // makes WorkerProc return at once.
  std::function<void(TestHost&)> body;
  std::atomic<ULONG_PTR> param{0};
  std::atomic<DWORD> bodyThread{0};
  // Counts bodies begun, not bodies finished: it rises before body is called. Tests that need the
  // end also wait for IsRunning to turn false.
  std::atomic<int> bodiesRun{0};

  DWORD WorkerProc(ULONG_PTR p) override {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    param = p;
    bodyThread = GetCurrentThreadId();
    // Raised after param and bodyThread are stored, so a test that sees the new count also sees
    // their values for this run.
    ++bodiesRun;
    if (body) body(*this);
    return 0;
  }

  using CVekWorkerThreadHost::GetWakeEvent;
};

// Keeps one element per entry, in entry order. An entry without a source function gives an empty
// string, so the positions still match.
std::vector<std::wstring> EntryFunctions(const CVekException& e) {
  std::vector<std::wstring> out;
  for (const XmlNode* entry : e.GetEntries()) {
    const XmlNode* f = entry->FindChild(L"sourcefunction");
    out.push_back(f ? f->GetValue() : L"");
  }
  return out;
}

class WorkerThreadTest : public orvtest::IsolatedTest {
 protected:
  void TearDown() override {
    // The creator is shared by all hosts, so it is put back even when a test left early through an
    // ASSERT; otherwise the next test would start its threads through the substitute.
    CVekWorkerThreadHost::SetThreadCreatorForTest(nullptr);
    orvtest::IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- without a thread

TEST_F(WorkerThreadTest, AHostThatNeverStartedStopsAndWakesAtOnceAndHoldsNothing) {
  // Taken before the host exists, so an event made by its constructor would show up as a
  // difference too.
  const size_t events = LiveEvents();
  TestHost host;
  host.WakeUp();
  host.StopWorkerThread();
  host.StopWorkerThread();
  EXPECT_FALSE(host.IsRunning());
  EXPECT_FALSE(host.IsStopRequested());
  EXPECT_EQ(host.GetWorkerThreadId(), 0u);
  EXPECT_EQ(host.GetWorkerError().CountEntries(), 0u);
  EXPECT_EQ(LiveEvents(), events);
  EXPECT_EQ(host.bodiesRun.load(), 0);
}

// ---------------------------------------------------------------- start, wake, stop

TEST_F(WorkerThreadTest, StartRunsTheBodyWithItsParameterAndStopJoinsItAndClosesEverything) {
  // The signals and atomics are declared outside the host's scope. The host's destructor joins the
  // worker before they go away, also when an ASSERT leaves the test early. The other tests keep
  // the same order.
  Signal inside, leave;
  std::atomic<bool> runningInside{false};
  // Starts at -1 because THREAD_PRIORITY_NORMAL is 0, and a zero start would hide a body that
  // never stored its reading.
  std::atomic<int> priorityInside{-1};
  const size_t events = LiveEvents(), threads = LiveThreads();
  {
    TestHost host;
    host.body = [&](TestHost& h) {
      runningInside = h.IsRunning();
      priorityInside = OrvTestThreadPriority(GetCurrentThreadId());
      inside.Set();
      // With INFINITE there is no time-out, so a wake only starts another round and a stop request
      // is what ends the loop.
      while (h.ContinueWorking(INFINITE)) {
      }
      leave.Set();
    };
    host.StartWorkerThread(0x5A5A);
    ASSERT_TRUE(inside.Wait());
    EXPECT_TRUE(host.IsRunning());
    EXPECT_EQ(host.param.load(), (ULONG_PTR)0x5A5A);
    EXPECT_EQ(host.GetWorkerThreadId(), host.bodyThread.load());
    EXPECT_NE(host.GetWorkerThreadId(), GetCurrentThreadId());
    EXPECT_TRUE(runningInside.load());
    EXPECT_EQ(priorityInside.load(), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(LiveEvents(), events + 2);  // the wake event and the finished event
    EXPECT_EQ(LiveThreads(), threads + 1);

    host.StopWorkerThread();
    // Polls without waiting: the body set this signal before it returned, and the stop has joined
    // the body, so it must be set already.
    EXPECT_TRUE(leave.IsSet());
    EXPECT_FALSE(host.IsRunning());
    // The stop request is gone once the join is over, so the host can be started again.
    EXPECT_FALSE(host.IsStopRequested());
    EXPECT_EQ(host.GetWakeEvent(), nullptr);
    EXPECT_EQ(LiveEvents(), events);
    EXPECT_EQ(LiveThreads(), threads);
    host.StopWorkerThread();  // a second stop does nothing
    host.WakeUp();            // nor does a wake without a thread
  }
}

// The gate holds the body until both wakes have been sent, which makes the number of pending
// signals certain. The body then goes through one round for each case, and the test thread reads
// the results after the matching signal.
TEST_F(WorkerThreadTest, ContinueWorkingCountsWakesAsOneAndTimesOutIntoWork) {
  Signal ready, gate, firstRound, secondRound;
  // Each flag starts at the opposite of its expected value, so a line the body never reached fails
  // the check.
  std::atomic<bool> zeroWithWake{false}, zeroWithout{false}, infiniteAfterWake{false}, afterStop{true};
  std::atomic<DWORD> pendingAfterFirst{0};
  TestHost host;
  host.body = [&](TestHost& h) {
    ready.Set();
    gate.Wait();
    zeroWithWake = h.ContinueWorking(0);  // two wakes are pending: one signal, consumed here
    // Looks at the wake event directly: WAIT_TIMEOUT shows that the call above used up the single
    // signal that stood for both wakes.
    pendingAfterFirst = WaitForSingleObject(h.GetWakeEvent(), 0);
    zeroWithout = h.ContinueWorking(0);  // nothing pending: the time-out means "go on working"
    firstRound.Set();
    infiniteAfterWake = h.ContinueWorking(INFINITE);
    secondRound.Set();
    afterStop = h.ContinueWorking(INFINITE);
  };
  host.StartWorkerThread(0);
  ASSERT_TRUE(ready.Wait());
  host.WakeUp();
  host.WakeUp();
  gate.Set();
  ASSERT_TRUE(firstRound.Wait());
  EXPECT_TRUE(zeroWithWake.load());
  EXPECT_EQ(pendingAfterFirst.load(), (DWORD)WAIT_TIMEOUT);
  EXPECT_TRUE(zeroWithout.load());
  // The body has no signal left to consume, so its INFINITE wait cannot have ended before the
  // WakeUp below.
  EXPECT_FALSE(secondRound.IsSet());
  host.WakeUp();
  ASSERT_TRUE(secondRound.Wait());
  EXPECT_TRUE(infiniteAfterWake.load());
  // Ends the body's last INFINITE wait, which then returns false, and joins, so afterStop is final
  // when it is read.
  host.StopWorkerThread();
  EXPECT_FALSE(afterStop.load());
}

// The stop runs on a second thread, because StopWorkerThread blocks until the body returns and the
// body is held by release.
TEST_F(WorkerThreadTest, ContinueWorkingReturnsFalseWithoutWaitingOnceAStopIsRequested) {
  Signal busy, release;
  std::atomic<bool> sawStop{false}, zero{true}, infinite{true};
  TestHost host;
  host.body = [&](TestHost& h) {
    busy.Set();
    release.Wait();
    sawStop = h.IsStopRequested();
    zero = h.ContinueWorking(0);
    infinite = h.ContinueWorking(INFINITE);  // would block for ever if it waited
  };
  host.StartWorkerThread(0);
  ASSERT_TRUE(busy.Wait());
  std::thread stopper([&] { host.StopWorkerThread(); });
  // The body may go on only after the request is visible; released earlier, it could enter the
  // INFINITE wait before there was anything to see.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return host.IsStopRequested(); }));
  release.Set();
  stopper.join();
  EXPECT_TRUE(sawStop.load());
  EXPECT_FALSE(zero.load());
  EXPECT_FALSE(infinite.load());
}

// Compares two moments: when the body finishes and when StopWorkerThread returns. The second must
// not come first, even if the body ignores the request for a while.
TEST_F(WorkerThreadTest, AStopWhileTheBodyIsBusyReturnsOnlyAfterTheBodyHasReturned) {
  Signal busy, release;
  std::atomic<bool> bodyReturned{false}, returnedWhenStopEnded{false};
  TestHost host;
  host.body = [&](TestHost& h) {
    busy.Set();
    release.Wait();  // a piece of work that does not look at the stop request
    while (!h.IsStopRequested() && h.ContinueWorking(INFINITE)) {
    }
    bodyReturned = true;
  };
  host.StartWorkerThread(0);
  ASSERT_TRUE(busy.Wait());
  std::thread stopper([&] {
    host.StopWorkerThread();
    // Sampled on the stopping thread right after the stop returns. A stop that did not wait for
    // the body could record false here.
    returnedWhenStopEnded = bodyReturned.load();
  });
  ASSERT_TRUE(orvtest::WaitUntil([&] { return host.IsStopRequested(); }));
  // The request is out, but the body still waits for release, so it cannot have returned.
  EXPECT_FALSE(bodyReturned.load());
  release.Set();
  stopper.join();
  EXPECT_TRUE(returnedWhenStopEnded.load());
}

// A thread procedure around the runner: it goes on for a while after the runner has returned (as
// a thread does while it unwinds), and then records that the thread is done.
struct TrailingThread {
  // The routine and parameter that the host passed to its creator, kept so that TrailingRoutine
  // can call them on the new thread.
  LPTHREAD_START_ROUTINE routine;
  LPVOID param;
};
// A global because a thread routine is a plain function and its only argument carries the host's
// data. Each round clears it before the start.
std::atomic<bool> g_threadDone{false};

DWORD WINAPI TrailingRoutine(LPVOID p) {
  // Takes over the block that TrailingCreateThread allocated, so it is freed when this thread
  // ends.
  std::unique_ptr<TrailingThread> t(static_cast<TrailingThread*>(p));
  const DWORD result = t->routine(t->param);
  // Widens the gap between the runner's last signal and the real end of the thread, so a stop that
  // waited for that signal alone would find g_threadDone still false.
  for (int i = 0; i < 20000; ++i) std::this_thread::yield();
  g_threadDone = true;
  return result;
}

HANDLE TrailingCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE routine, LPVOID param,
                            DWORD flags, LPDWORD id) {
  auto* t = new TrailingThread{routine, param};
  HANDLE h = CreateThread(sa, stack, &TrailingRoutine, t, flags, id);
  // Without a thread nobody else takes the block over, so it is freed here. After a success it
  // belongs to the thread and must not be touched.
  if (!h) delete t;
  return h;
}

TEST_F(WorkerThreadTest, StopJoinsTheThreadItselfNotOnlyTheRunnersLastSignal) {
  CVekWorkerThreadHost::SetThreadCreatorForTest(&TrailingCreateThread);
  for (int round = 0; round < 5; ++round) {
    g_threadDone = false;
    TestHost host;
    host.body = [](TestHost& h) {
      while (h.ContinueWorking(INFINITE)) {
      }
    };
    host.StartWorkerThread(0);
    host.StopWorkerThread();
    // True only if the stop waited for the thread handle: the flag is set after the runner has
    // returned and all the yields are over.
    EXPECT_TRUE(g_threadDone.load()) << "round " << round;
  }
}

TEST_F(WorkerThreadTest, AHostMayBeDestroyedAsSoonAsStopHasReturned) {
  // Run under the address sanitizer, a runner that touched its host after the stop shows here.
  for (int round = 0; round < 50; ++round) {
    auto host = std::make_unique<TestHost>();
    // The body holds its own reference to the vector, so the worker's pushes do not depend on a
    // local of this loop.
    auto work = std::make_shared<std::vector<int>>();
    host->body = [work](TestHost& h) {
      while (h.ContinueWorking(0)) work->push_back(1);
    };
    host->StartWorkerThread(0);
    // Odd rounds stop explicitly, even rounds leave it to the destructor: 25 rounds of each.
    if (round % 2) host->StopWorkerThread();
    host.reset();  // the other rounds stop in the derived destructor
  }
}

// The run counter tells the two bodies apart. The first waits for its stop and then throws; the
// second notes whether the first had ended. This shows that the two never overlap and that the old
// error does not survive the restart.
TEST_F(WorkerThreadTest, ASecondStartStopsTheFirstThreadAndStartsAFreshOne) {
  Signal firstInside, secondInside;
  std::atomic<bool> firstSawStop{false}, firstEnded{false}, firstEndedBeforeSecond{false};
  std::atomic<int> which{0};
  const size_t events = LiveEvents();
  TestHost host;
  host.body = [&](TestHost& h) {
    if (++which == 1) {
      firstInside.Set();
      while (h.ContinueWorking(INFINITE)) {
      }
      firstSawStop = h.IsStopRequested();
      firstEnded = true;
      throw std::runtime_error("first body's error");  // kept as the last error, until the next start
    }
    firstEndedBeforeSecond = firstEnded.load();
    secondInside.Set();
    while (h.ContinueWorking(INFINITE)) {
    }
  };
  host.StartWorkerThread(1);
  ASSERT_TRUE(firstInside.Wait());
  // Kept only to compare the value later; the second start closes this event.
  const HANDLE firstWake = host.GetWakeEvent();
  const DWORD firstThread = host.GetWorkerThreadId();
  // Returns only after the first thread has been stopped and joined, so firstSawStop can be
  // checked at once without a signal.
  host.StartWorkerThread(2);
  EXPECT_TRUE(firstSawStop.load());
  ASSERT_TRUE(secondInside.Wait());
  EXPECT_TRUE(firstEndedBeforeSecond.load());
  EXPECT_EQ(host.param.load(), (ULONG_PTR)2);
  // A new event for each start means that a wake meant for the old thread cannot reach the new
  // one.
  EXPECT_NE(host.GetWakeEvent(), firstWake);
  EXPECT_NE(host.GetWorkerThreadId(), firstThread);
  EXPECT_EQ(host.GetWorkerError().CountEntries(), 0u);
  // Still two events above the baseline, not four: the first thread's pair was closed before the
  // new pair was made.
  EXPECT_EQ(LiveEvents(), events + 2);
  host.StopWorkerThread();
  EXPECT_EQ(LiveEvents(), events);
}

// A thread that waited for its own end would never finish. Called from the body, the stop
// therefore only sets the request; the join and the clean-up are left to a later stop from
// outside.
TEST_F(WorkerThreadTest, AStopCalledByTheBodyItselfOnlyAsksItToEnd) {
  std::atomic<bool> askedToStop{false}, continueAfter{true};
  TestHost host;
  host.body = [&](TestHost& h) {
    h.StopWorkerThread();  // a misuse: it must not wait for its own thread
    askedToStop = h.IsStopRequested();
    continueAfter = h.ContinueWorking(INFINITE);
  };
  host.StartWorkerThread(0);
  // Both conditions are needed, since the count already rises before the body calls the stop.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return host.bodiesRun.load() == 1 && !host.IsRunning(); }));
  EXPECT_TRUE(askedToStop.load());
  EXPECT_FALSE(continueAfter.load());
  // This call comes from another thread, so it joins and also clears the request that the body had
  // left set.
  host.StopWorkerThread();
  EXPECT_FALSE(host.IsStopRequested());
}

// ---------------------------------------------------------------- the body's errors

TEST_F(WorkerThreadTest, ABodyThatThrowsEndsItsThreadAndLeavesItsErrorAsTheLastError) {
  struct Row {
    const char* name;
    std::function<void()> thrower;
    int32_t firstCode;
    // Null where only the code is checked and not the text.
    const wchar_t* firstDescription;
  };
  const std::vector<Row> rows = {
      {"error object",
       [] { VEK_THROW(L"the body failed", EVekErrorCode_Undefined, L"TestHost::WorkerProc"); },
       EVekErrorCode_Undefined, L"the body failed"},
      {"standard exception", [] { throw std::runtime_error("bad state"); }, EVekErrorCode_StdException,
       L"std exception caught: bad state"},
      {"narrow text", [] { throw "narrow"; }, EVekErrorCode_CharException, L"char* exception caught: narrow"},
      {"wide text", [] { throw L"wide"; }, EVekErrorCode_WCharException, L"wchar_t* exception caught: wide"},
      {"anything else", [] { throw 42; }, EVekErrorCode_UnhandledException, nullptr},
      {"COM error", [] { _com_issue_error(E_ACCESSDENIED); }, (int32_t)E_ACCESSDENIED, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host;
    host.body = [&](TestHost&) { row.thrower(); };
    host.StartWorkerThread(0);
    ASSERT_TRUE(orvtest::WaitUntil([&] { return host.bodiesRun.load() == 1 && !host.IsRunning(); }));
    // Held in a local while its entries are read through pointers, and compared again after the
    // stop.
    const CVekException error = host.GetWorkerError();
    const auto entries = error.GetEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(CVekException::GetEntryCode(entries.front()), row.firstCode);
    if (row.firstDescription) {
      EXPECT_EQ(entries.front()->FindChild(L"description")->GetValue(), row.firstDescription);
    }
    EXPECT_EQ(EntryFunctions(error).back(), L"CVekWorkerThreadHost::WorkerThreadRunner");
    EXPECT_EQ(entries.back()->FindChild(L"sourcefile")->GetValue(), L"VekWorkerThreadHost");
    host.StopWorkerThread();  // at once: the thread has ended by itself
    EXPECT_EQ(host.GetWorkerError().CountEntries(), error.CountEntries());  // kept until the next start
    // A run with an empty body leaves no error of its own, so a count of zero shows that the start
    // dropped the old one.
    host.body = nullptr;
    host.StartWorkerThread(0);
    EXPECT_EQ(host.GetWorkerError().CountEntries(), 0u);
  }
}

// ---------------------------------------------------------------- the runner

// Reads the thread's COM-initialisation count when the thread ends, after the runner has returned.
struct ExitProbe {
  std::atomic<long>* out = nullptr;
  ~ExitProbe() {
    // The pointer stays null on threads that never registered a counter, and those store nothing.
    if (out) out->store((long)OrvComTestInitCount());
  }
};
thread_local ExitProbe t_exitProbe;

// WorkerProc initialises COM once and the body once more, which gives 2. The runner takes one
// away, so 1 is left at the thread's end. A result of 2 would mean that it was skipped, 0 that it
// ran twice.
TEST_F(WorkerThreadTest, TheRunnerUninitialisesComOnceWhetherTheBodyReturnedOrThrew) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    // Declared before the host, so the host's destructor joins the thread before this target of
    // the probe disappears.
    std::atomic<long> countAtExit{-1};
    std::atomic<long> countInBody{-1};
    TestHost host;
    host.body = [&](TestHost&) {
      ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // a second time: the count is 2
      countInBody = (long)OrvComTestInitCount();
      // Using the thread_local here creates the probe on the worker thread, so its destructor runs
      // when that thread ends.
      t_exitProbe.out = &countAtExit;
      if (throws) throw std::runtime_error("after initialising");
    };
    host.StartWorkerThread(0);
    // Waits for the probe itself. The body count and IsRunning can both change before the thread's
    // destructors have run.
    ASSERT_TRUE(orvtest::WaitUntil([&] { return countAtExit.load() != -1; }));
    EXPECT_EQ(countInBody.load(), 2);
    EXPECT_EQ(countAtExit.load(), 1);  // one CoUninitialize, the runner's
  }
}

// Checks two names: the debugger gets the first 31 characters, while GetThreadName keeps the whole
// text. COrvThumbnailWorker::COrvThumbnailWorker has 40 characters and is cut after "COrvThumbn",
// 21 + 10.
TEST_F(WorkerThreadTest, TheThreadIsNamedForADebuggerWithAtMost31Characters) {
  const struct {
    const wchar_t* name;
    const wchar_t* shown;
  } rows[] = {
      {L"COrvThumbnailWorker::COrvThumbnailWorker", L"COrvThumbnailWorker::COrvThumbn"},
      {L"CVekRegistryListener::CVekRegistryListener", L"CVekRegistryListener::CVekRegis"},
      {L"Short", L"Short"},
      {L"Exactly31CharactersLongNameXYZ1", L"Exactly31CharactersLongNameXYZ1"},
      // 35 characters, most of them more than one byte in the thread's code page: cut by characters.
      {L"\u00c9t\u00e9-\u6f22\u5b57-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(orv::WideToUtf8(row.name));
    // Without a given text the expected name is cut here by wide characters, so a cut by encoded
    // bytes would come out shorter and fail.
    const std::wstring expected = row.shown ? std::wstring(row.shown) : std::wstring(row.name).substr(0, 31);
    ASSERT_LE(expected.size(), 31u);
    Signal named;
    std::atomic<bool> done{false};
    // Needs no atomic: the body writes it before named is set, and the test reads it after the
    // wait on named.
    std::string seen;
    TestHost host(row.name);
    host.body = [&](TestHost& h) {
      // Read inside the body, so the name must have been given before the body was called.
      seen = OrvTestThreadDebuggerName(GetCurrentThreadId());
      named.Set();
      while (h.ContinueWorking(INFINITE)) {
      }
    };
    host.StartWorkerThread(0);
    ASSERT_TRUE(named.Wait());
    EXPECT_EQ(seen, orv::WideToUtf8(expected));
    EXPECT_EQ(std::wstring(host.GetThreadName().View()), row.name);
  }
}

// ---------------------------------------------------------------- thread creation fails

HANDLE FailingCreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  // The error code has to be set as the real CreateThread would set it, because the host's
  // exception is checked for this code.
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// A first start with the real creator gives the host a running thread. The failing restart must
// then stop that thread, throw, and leave the host empty but usable.
TEST_F(WorkerThreadTest, AFailedThreadCreationThrowsAndLeaksNothing) {
  Signal inside;
  const size_t events = LiveEvents(), threads = LiveThreads();
  TestHost host;
  host.body = [&](TestHost& h) {
    inside.Set();
    while (h.ContinueWorking(INFINITE)) {
    }
  };
  host.StartWorkerThread(0);
  ASSERT_TRUE(inside.Wait());

  CVekWorkerThreadHost::SetThreadCreatorForTest(&FailingCreateThread);
  try {
    host.StartWorkerThread(0);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto entries = e.GetEntries();
    ASSERT_FALSE(entries.empty());
    // ERROR_NOT_ENOUGH_MEMORY is 8, and as an HRESULT of the Win32 facility it becomes 0x80070008.
    EXPECT_EQ(CVekException::GetEntryCode(entries.front()), (int32_t)0x80070008);
    EXPECT_EQ(entries.front()->FindChild(L"description")->GetValue(),
              std::wstring(CVekException::FormatErrorMessage(ERROR_NOT_ENOUGH_MEMORY).View()));
    EXPECT_EQ(entries.front()->FindChild(L"sourcefunction")->GetValue(), L"CVekWorkerThreadHost::StartWorkerThread");
    EXPECT_EQ(entries.front()->FindChild(L"sourcefile")->GetValue(), L"VekWorkerThreadHost");
  }
  // The old thread was stopped first; the failed attempt holds no event and no thread, and its
  // start block was freed (the leak sanitizer would report it).
  EXPECT_EQ(host.bodiesRun.load(), 1);
  EXPECT_FALSE(host.IsRunning());
  EXPECT_EQ(host.GetWakeEvent(), nullptr);
  EXPECT_EQ(LiveEvents(), events);
  EXPECT_EQ(LiveThreads(), threads);
  // With neither event nor thread, both calls must return at once, as on a host that never
  // started.
  host.WakeUp();
  host.StopWorkerThread();

  // Null brings the real creator back. The second body run then shows that the failure did no
  // lasting harm to the host.
  CVekWorkerThreadHost::SetThreadCreatorForTest(nullptr);
  host.StartWorkerThread(0);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return host.bodiesRun.load() == 2; }));
  host.StopWorkerThread();
  EXPECT_EQ(LiveEvents(), events);
}

// ---------------------------------------------------------------- the runner's log lines

// The logger reads its settings once per process, at its first message: a file log at DEBUG.
void LogEverythingToFile(const std::wstring& file) {
  const wchar_t* key = L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging\\Ostrell Orv Platform";
  CVekRegistry::SetValue(key, L"EventLogLevel", 0u);
  CVekRegistry::SetValue(key, L"FileLogLevel", 4u);
  CVekRegistry::SetValue(key, L"File", file.c_str());
}

std::wstring ReadUtf16File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this line from being read as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing file reads as no bytes and gives an empty string, as does a file without the FF FE
  // byte order mark.
  if (bytes.size() < 2 || (unsigned char)bytes[0] != 0xFF || (unsigned char)bytes[1] != 0xFE) return L"";
  return orv::Utf16BytesToWide(bytes.data() + 2, bytes.size() - 2, false);
}

// The log file's lines, each with its CR LF.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    // A last line without a line break is kept as it is: "a\r\nb" gives "a\r\n" and then "b".
    end = end == std::wstring::npos ? text.size() : end + 2;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

TEST_F(WorkerThreadTest, TheRunnerLogsItsEntryAtDebugAndTheBodysErrorAtWarning) {
  // Has to come before the start, because the runner's first message would fix the settings.
  LogEverythingToFile(WinPath("vek.log"));
  TestHost host;
  host.body = [](TestHost&) { VEK_THROW(L"the body failed", EVekErrorCode_Undefined, L"TestHost::WorkerProc"); };
  host.StartWorkerThread(0);
  // Picks out this thread's lines in the log, and is read before the stop.
  const DWORD tid = host.GetWorkerThreadId();
  ASSERT_TRUE(orvtest::WaitUntil([&] { return host.bodiesRun.load() == 1 && !host.IsRunning(); }));
  // The join makes sure that the runner has finished logging before the file is read.
  host.StopWorkerThread();
  const CVekException error = host.GetWorkerError();

  const std::vector<std::wstring> lines = Lines(ReadUtf16File(Path("vek.log")));
  const std::wstring entered =
      OrvFormatW(L" TID:%d : 0x%04x\t\tCVekWorkerThreadHost::WorkerThreadRunner() Entered\r\n", tid, tid);
  // The line count stands for "not found", as no index can reach it.
  size_t debugLines = 0, warningAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::wstring& line = lines[i];
    // Only the end of the line is compared, since what comes before it varies. The size test comes
    // first to keep the subtraction below from wrapping.
    if (line.find(L"[DEBUG     ]") != std::wstring::npos && line.size() >= entered.size() &&
        line.compare(line.size() - entered.size(), entered.size(), entered) == 0)
      ++debugLines;
    if (line.find(L"[WARNING   ]") != std::wstring::npos && line.find(OrvFormatW(L" TID:%d : ", tid)) != std::wstring::npos)
      warningAt = i;
  }
  EXPECT_EQ(debugLines, 1u);
  // Without a match logged would be empty, and the search for " : " below would give no usable
  // position.
  ASSERT_LT(warningAt, lines.size()) << "no WARNING line of the worker thread";
  // "%s\n" with the full error text: its line breaks become the file's CR LF lines.
  std::wstring expected(error.GetFullErrorText().View());
  expected += L"\n";
  std::wstring converted;
  for (size_t i = 0; i < expected.size(); ++i) {
    // A CR before an LF is skipped and the LF then writes the pair, so CR LF, a lone CR and a lone
    // LF each become one CR LF: "a\r\nb\nc" turns into "a\r\nb\r\nc".
    if (expected[i] == L'\r' && i + 1 < expected.size() && expected[i + 1] == L'\n') continue;
    if (expected[i] == L'\r' || expected[i] == L'\n')
      converted += L"\r\n";
    else
      converted += expected[i];
  }
  std::wstring logged;
  // The error text covers several lines of the file, so they are joined again from the warning to
  // the end.
  for (size_t i = warningAt; i < lines.size(); ++i) logged += lines[i];
  // The first " : " closes the line's header, and 3 is its length. Only as many characters as
  // expected are compared, so later lines do not matter.
  const size_t textStart = logged.find(L" : ") + 3;
  EXPECT_EQ(logged.substr(textStart, converted.size()), converted);
  EXPECT_NE(converted.find(L"the body failed"), std::wstring::npos);
}

}  // namespace

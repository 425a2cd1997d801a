// Threads: creation, exit codes, ids, logical priorities and debugger names.
#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvSyncTest.h"
#include "test/OrvWinTest.h"

namespace {

class ThreadTest : public orvtest::IsolatedTest {};

// Linux keeps one directory per running thread under /proc/self/task, named by its kernel thread
// id. The check therefore holds only while the ids handed out as DWORD are those kernel ids.
bool TaskAlive(DWORD tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Reads the name the kernel holds for the thread, which is at most 15 bytes. getline drops the
// newline that ends the file, and a thread that is already gone yields an empty string because the
// stream doesn't open.
std::string SystemName(DWORD tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

constexpr int kPriorities[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                               THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                               THREAD_PRIORITY_TIME_CRITICAL};

// A CreateThread thread that runs requests from the test one at a time.
class Worker {
 public:
  // Both events are auto-reset, so one SetEvent lets exactly one wait through and the two sides
  // take strict turns. The thread may run before this body ends, which is why the events are
  // created first; job_ is already constructed by then.
  Worker() {
    ask_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    handle_ = CreateThread(nullptr, 0, &Worker::Main, this, 0, &tid_);
  }
  // The thread uses both events until it ends, so it has to be stopped before any handle is
  // closed.
  ~Worker() {
    Stop();
    for (HANDLE h : {ask_, done_, handle_}) CloseHandle(h);
  }
  HANDLE Handle() const { return handle_; }
  DWORD Tid() const { return tid_; }
  // Runs `job` on the worker and waits for it.
  void Run(std::function<void()> job) {
    // The job is stored before ask_ is set, since the worker reads job_ as soon as it wakes.
    // Waiting for done_ is what lets callers pass lambdas that capture their locals by reference.
    // Use it from one thread at a time and not after Stop: with the worker gone, nothing would set
    // done_ and the wait would not end.
    job_ = std::move(job);
    SetEvent(ask_);
    WaitForSingleObject(done_, INFINITE);
  }
  // An empty function is the request to quit. The flag makes a second call harmless, as when a
  // test stops the worker itself and the destructor then does so again; without it the second Run
  // would wait forever.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Run(nullptr);
    WaitForSingleObject(handle_, INFINITE);
  }

 private:
  // Serves one request per turn: wait for ask_, take the job, run it, set done_. The quit request
  // is answered through done_ like the others, so Run returns, and Stop then waits on the handle
  // for the real end of the thread.
  static DWORD WINAPI Main(LPVOID p) {
    auto* self = static_cast<Worker*>(p);
    for (;;) {
      WaitForSingleObject(self->ask_, INFINITE);
      // Moved into a local because the caller may store the next job as soon as done_ is set. The
      // test for an empty job below comes after that signal and so must not read job_.
      std::function<void()> job = std::move(self->job_);
      if (job) job();
      SetEvent(self->done_);
      if (!job) return 7;
    }
  }
  HANDLE ask_, done_, handle_;
  DWORD tid_ = 0;
  bool stopped_ = false;
  std::function<void()> job_;
};

TEST_F(ThreadTest, ExitCodeIsStillActiveUntilTheRoutineReturns) {
  struct Ctx {
    HANDLE release;
    std::atomic<DWORD> seenTid{0};
  } ctx;
  // Manual reset and initially unset: the routine stays blocked until the test has finished
  // looking at the running thread.
  ctx.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        c->seenTid = GetCurrentThreadId();
        WaitForSingleObject(c->release, INFINITE);
        return 42;
      },
      &ctx, 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(TaskAlive(tid));  // the id is the thread's own, known on return
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  // The routine can't have returned yet, as it is waiting for release, so this result doesn't
  // depend on timing.
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of 0 only polls, while the next line really waits for 20 ms. Both must report a
  // timeout rather than success or failure.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  SetEvent(ctx.release);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  // The id seen inside the thread must equal the one CreateThread gave its creator. Reading it
  // here is also in order, because the wait above has seen the thread end.
  EXPECT_EQ(ctx.seenTid.load(), tid);
  EXPECT_TRUE(CloseHandle(h));
  CloseHandle(ctx.release);
}

TEST_F(ThreadTest, EachThreadGetsItsOwnIdAndParameter) {
  constexpr int kThreads = 16;
  std::atomic<DWORD> seen[kThreads];
  HANDLE handles[kThreads];
  DWORD tids[kThreads];
  // Pairs a result slot with an index for each thread. The array outlives the threads, as the
  // second loop waits for them before the test returns.
  struct Arg {
    std::atomic<DWORD>* slot;
    int index;
  } args[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    seen[i] = 0;
    args[i] = {&seen[i], i};
    handles[i] = CreateThread(
        nullptr, 64 * 1024 * 1024,  // above the default stack: honoured
        [](LPVOID p) -> DWORD {
          auto* a = static_cast<Arg*>(p);
          *a->slot = GetCurrentThreadId();
          // The exit code depends on the index, so a mixed-up parameter shows: thread 5 has to end
          // with 15 and no other thread does.
          return (DWORD)a->index * 3;
        },
        &args[i], 0, &tids[i]);
    ASSERT_NE(handles[i], nullptr);
  }
  // Each id is compared with those before it, which covers every pair once: 16 threads make 120
  // comparisons.
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(WaitForSingleObject(handles[i], INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(handles[i], &code);
    EXPECT_EQ(code, (DWORD)i * 3);
    EXPECT_EQ(seen[i].load(), tids[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(tids[i], tids[j]);
    CloseHandle(handles[i]);
  }
  // Every handle was closed in the loop, so the table must hold no thread entries now.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Thread), 0u);
}

TEST_F(ThreadTest, UnsupportedFlagsAndBadArgumentsAreRefused) {
  auto routine = [](LPVOID) -> DWORD { return 0; };
  // Each flag is tried alone. The last error is cleared first so that a code left by the previous
  // round can't satisfy the check.
  for (DWORD flags : {(DWORD)CREATE_SUSPENDED, 0x00010000u, 0x80000000u}) {
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, routine, nullptr, flags, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
  }
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  // An event is an open handle of the wrong kind, which must be refused in the same way as a null
  // handle.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(e, &code));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  // With a usable thread handle the missing output pointer is what counts, so the error is about
  // the parameter and not the handle. The same handle works two lines later with a real pointer.
  EXPECT_FALSE(GetExitCodeThread(GetCurrentThread(), nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(e);
}

TEST_F(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Lives on this stack frame and is read by the thread, so the test must not return before the
  // thread has signalled that it is done.
  HANDLE pair[2] = {release, finished};
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* events = static_cast<HANDLE*>(p);
        WaitForSingleObject(events[0], INFINITE);
        SetEvent(events[1]);
        return 0;
      },
      pair, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  // The count covers open handles, not running threads: it is already 0 although the routine is
  // still blocked on release.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Thread), 0u);
  SetEvent(release);
  // With its handle closed the thread can no longer be waited for directly, so the second event
  // stands in for that. The limit of 30 seconds turns a lost thread into a failed check instead of
  // a hang.
  EXPECT_EQ(WaitForSingleObject(finished, 30000), WAIT_OBJECT_0);
  CloseHandle(release);
  CloseHandle(finished);
}

// ---- priorities

TEST_F(ThreadTest, LogicalPriorityRoundTripsOnTheCurrentThread) {
  // A separate thread is used so that the test's own thread keeps its priority.
  Worker w;
  for (int p : kPriorities) {
    SCOPED_TRACE(p);
    BOOL set = FALSE;
    int got = 0;
    w.Run([&] {
      set = SetThreadPriority(GetCurrentThread(), p);
      got = GetThreadPriority(GetCurrentThread());
    });
    // The results are checked here, after Run has returned. One setting is read back by three
    // routes: the current-thread handle inside the worker, the real handle, and the id.
    EXPECT_TRUE(set);
    EXPECT_EQ(got, p);
    EXPECT_EQ(GetThreadPriority(w.Handle()), p);
    EXPECT_EQ(OrvTestThreadPriority(w.Tid()), p);
  }
}

TEST_F(ThreadTest, LogicalPriorityRoundTripsThroughTheHandle) {
  Worker w;
  // -99 is no valid priority, so a job that failed to store a result would be noticed.
  int before = -99;
  w.Run([&] { before = GetThreadPriority(GetCurrentThread()); });
  // A new thread starts at normal priority without any call having set it.
  EXPECT_EQ(before, THREAD_PRIORITY_NORMAL);
  for (int p : kPriorities) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(SetThreadPriority(w.Handle(), p));
    EXPECT_EQ(GetThreadPriority(w.Handle()), p);
    int seenInside = -99;
    w.Run([&] { seenInside = GetThreadPriority(GetCurrentThread()); });
    EXPECT_EQ(seenInside, p);
  }
  ASSERT_TRUE(SetThreadPriority(w.Handle(), THREAD_PRIORITY_LOWEST));
  // Ends the thread but leaves its handle open, since the destructor is what closes it. The next
  // check depends on that gap.
  w.Stop();
  EXPECT_EQ(GetThreadPriority(w.Handle()), THREAD_PRIORITY_LOWEST);  // kept after the thread ended
}

TEST_F(ThreadTest, InvalidPriorityValuesGive87AndChangeNothing) {
  Worker w;
  // A value other than the default is set first. If a refused call reset the priority to normal,
  // the last check of each round would show it.
  ASSERT_TRUE(SetThreadPriority(w.Handle(), THREAD_PRIORITY_HIGHEST));
  // Besides far-off values, the list holds the neighbours of the valid ones: 3 and -3 lie just
  // outside -2 to 2, while 14 and 16 surround 15, with their negatives around -15. The value
  // returned on failure is refused too, so it can't be mistaken for a stored priority.
  for (int bad : {3, -3, 14, -14, 16, -16, 100, THREAD_PRIORITY_ERROR_RETURN, INT_MIN}) {
    SCOPED_TRACE(bad);
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(w.Handle(), bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    BOOL set = TRUE;
    DWORD error = 0;
    w.Run([&] {
      set = SetThreadPriority(GetCurrentThread(), bad);
      // The last error belongs to the thread that made the call, so it has to be read inside the
      // job; the test's thread would see its own.
      error = GetLastError();
    });
    EXPECT_FALSE(set);
    EXPECT_EQ(error, (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadPriority(w.Handle()), THREAD_PRIORITY_HIGHEST);
  }
}

TEST_F(ThreadTest, PriorityOnOtherHandlesGives6) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // Created after the event and the mutex, so neither of them can have been given the value this
  // handle leaves behind when it is closed. By the time of the loop it names nothing.
  HANDLE stale = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  WaitForSingleObject(stale, INFINITE);
  CloseHandle(stale);
  for (HANDLE h : {(HANDLE) nullptr, GetCurrentProcess(), INVALID_HANDLE_VALUE, e, m, stale}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // Cleared again because the call above leaves the very code expected here.
    SetLastError(0);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  CloseHandle(e);
  CloseHandle(m);
}

// Lowering needs no privilege, so the nice value can be checked on the way down.
TEST_F(ThreadTest, NiceValueFollowsThePriorityDownwards) {
  Worker w;
  errno = 0;
  // On Linux this call takes a thread id and reports that thread alone. A new thread inherits its
  // creator's nice value, so a result other than 0 means the fixed numbers below would not apply.
  if (getpriority(PRIO_PROCESS, w.Tid()) != 0) GTEST_SKIP() << "the test runs with a nice value already";
  const struct {
    int priority, nice;
  } steps[] = {{THREAD_PRIORITY_NORMAL, 0},
               {THREAD_PRIORITY_BELOW_NORMAL, 5},
               {THREAD_PRIORITY_LOWEST, 10},
               {THREAD_PRIORITY_IDLE, 19}};
  // The order matters: the nice value only climbs, 0, 5, 10, 19, and a thread may always raise its
  // own process's values. Going back down can need a privilege.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.priority);
    ASSERT_TRUE(SetThreadPriority(w.Handle(), s.priority));
    EXPECT_EQ(getpriority(PRIO_PROCESS, w.Tid()), s.nice);
  }
  // Going back up may be refused by the system; the call still succeeds and the logical value holds.
  EXPECT_TRUE(SetThreadPriority(w.Handle(), THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(w.Handle()), THREAD_PRIORITY_TIME_CRITICAL);
}

// ---- debugger names

TEST_F(ThreadTest, SystemNameIsCutAt15BytesOnAUtf8Boundary) {
  // Pairs the given name with what the system should hold. A character that would pass byte 15 is
  // dropped whole: 14 letters and a 2-byte character make 16 bytes, so just the 14 letters stay.
  // In the last case six 3-byte characters make 18 bytes and five fill the 15 exactly.
  const struct {
    const char* name;
    const char* system;
  } cases[] = {
      {"worker", "worker"},
      {"", ""},
      {"ThumbnailWorkerThread", "ThumbnailWorker"},
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklm\xC3\xA9", "abcdefghijklm\xC3\xA9"},         // 13 + 2 bytes fit
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},               // the 2-byte character would be split
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},             // a 3-byte character at 13
      {"abcdefghijklmn\xE2\x82\xAC", "abcdefghijklmn"},           // ... at 14
      {"abcdefghijk\xF0\x9F\x98\x80", "abcdefghijk\xF0\x9F\x98\x80"},  // 11 + 4 fit
      {"abcdefghijkl\xF0\x9F\x98\x80xyz", "abcdefghijkl"},        // a 4-byte character at 12
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BOOL ok = FALSE;
    char system[64] = {};
    std::string recorded;
    // Each case runs on a fresh thread, so no name carries over and the test's own thread is not
    // renamed. Both names are read before the thread ends, because its recorded name goes with it;
    // the join then makes the locals ready to check.
    std::thread([&] {
      ok = SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, c.name);
      pthread_getname_np(pthread_self(), system, sizeof system);
      recorded = OrvTestThreadDebuggerName(GetCurrentThreadId());
    }).join();
    EXPECT_TRUE(ok);
    EXPECT_STREQ(system, c.system);
    EXPECT_EQ(recorded, c.name);  // the full name is kept
  }
}

TEST_F(ThreadTest, AnotherThreadCanBeNamedByItsId) {
  Worker w;
  ASSERT_TRUE(SetThreadDebuggerName(w.Tid(), "OrvThumbnailQueueWorker"));
  EXPECT_EQ(OrvTestThreadDebuggerName(w.Tid()), "OrvThumbnailQueueWorker");
  // The cut applies to a thread named from outside as well: 15 of the 23 bytes remain here, while
  // the record above keeps them all.
  EXPECT_EQ(SystemName(w.Tid()), "OrvThumbnailQue");
  ASSERT_TRUE(SetThreadDebuggerName(GetCurrentThreadId(), "main-by-id"));
  EXPECT_EQ(OrvTestThreadDebuggerName(GetCurrentThreadId()), "main-by-id");
  EXPECT_EQ(SystemName(GetCurrentThreadId()), "main-by-id");

  SetLastError(0);
  EXPECT_FALSE(SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  DWORD gone = 0;
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &gone);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  // The handle can be signalled slightly before the kernel removes the thread, and until then its
  // id would still count as alive.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return !TaskAlive(gone); }));
  // Id 0 is refused like that of an ended thread, so it can't be used to mean the caller.
  for (DWORD tid : {0u, gone}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadDebuggerName(tid, "nobody"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
}

// ---- per-thread state does not outlive its thread

TEST_F(ThreadTest, PerThreadStateIsDroppedWhenThreadsEnd) {
  // Other threads may have entries of their own, so the later checks compare with this count and
  // not with zero.
  const size_t before = OrvTestThreadStateCount();
  DWORD tid = 0;
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
        SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, "short-lived");
        return 0;
      },
      nullptr, 0, &tid);
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(OrvTestThreadStateCount(), before);  // gone by the time the handle is signalled
  // Looking up by id finds nothing any more, yet the next line still gets the priority through the
  // handle, which keeps it after the thread's own entry is gone.
  EXPECT_EQ(OrvTestThreadDebuggerName(tid), "");
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_BELOW_NORMAL);
  CloseHandle(h);

  // Threads not made by CreateThread drop theirs at exit too.
  std::thread([] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, "std-thread");
  }).join();
  EXPECT_EQ(OrvTestThreadStateCount(), before);

  // And a thread named from outside, which never touched its own state.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Zero means that the thread has not published its id yet; the test polls for a change before
  // using it.
  std::atomic<DWORD> peer{0};
  std::thread t([&] {
    peer = GetCurrentThreadId();
    WaitForSingleObject(go, INFINITE);
  });
  ASSERT_TRUE(orvtest::WaitUntil([&] { return peer.load() != 0; }));
  // The peer is blocked on go, so it is sure to be alive while it is named and looked up.
  ASSERT_TRUE(SetThreadDebuggerName(peer, "named-from-outside"));
  EXPECT_EQ(OrvTestThreadDebuggerName(peer), "named-from-outside");
  // Naming a thread must not disturb its priority, which reads as normal when none was set.
  EXPECT_EQ(OrvTestThreadPriority(peer), THREAD_PRIORITY_NORMAL);
  SetEvent(go);
  t.join();
  // Its entry goes once the system has reaped the thread, which trails the join a little.
  EXPECT_TRUE(orvtest::WaitUntil([&] { return OrvTestThreadStateCount() == before; }));
  // An id without a live thread gives the error value and not the normal default seen above, so
  // the two cases stay distinct.
  EXPECT_TRUE(orvtest::WaitUntil([&] { return OrvTestThreadPriority(peer) == THREAD_PRIORITY_ERROR_RETURN; }));
  CloseHandle(go);
}

}  // namespace

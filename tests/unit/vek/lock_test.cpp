// Locks: the critical-section lock, the mutex lock (unnamed, named across processes, abandoned),
// the scoped holder and the thread-priority holder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvCom.h"
#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "VekException.h"
#include "VekLadder.h"
#include "VekLock.h"
#include "test/OrvSyncTest.h"
#include "test/OrvWinTest.h"

namespace {

// A generous bound for waits that must end; never a measure of speed.
constexpr DWORD kWaitBoundMs = 60000;

std::string Narrow(const std::wstring& w) { return orv::WideToUtf8(w); }
std::wstring Widen(const std::string& s) { return orv::Utf8ToWide(s); }

// A name no other test or run uses, in the spelling of a file path.
std::wstring UniquePathName(const char* tag) {
  static std::atomic<int> counter{0};
  return L"c:\\vek-lock-test\\" + Widen(tag) + L"-" + std::to_wstring(getpid()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L".log";
}

// Another spelling of the same kernel-object name: other letter case, other punctuation.
std::wstring OtherSpelling(const std::wstring& name) {
  std::wstring out;
  for (wchar_t c : name) {
    if (c >= L'a' && c <= L'z')
      out.push_back((wchar_t)(c - L'a' + L'A'));
    else if (c == L'\\')
      out.push_back(L'/');
    else if (c == L'.' || c == L'-')
      out.push_back(L' ');
    else
      out.push_back(c);
  }
  return out;
}

size_t LiveMutexes() { return OrvTestLiveHandleCount((int)orv::HandleKind::Mutex); }

class LockTest : public orvtest::IsolatedTest {};

// ---------------------------------------------------------------- CVekCOMLock

TEST_F(LockTest, TheCriticalSectionLockIsReentrantAndExcludesOtherThreads) {
  CVekCOMLock lock;
  CVekLock& asLock = lock;
  EXPECT_TRUE(asLock.Lock());
  EXPECT_TRUE(asLock.Lock());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&lock.m_sec) != FALSE; }).join();
  EXPECT_FALSE(otherGotIt);
  asLock.Unlock();
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&lock.m_sec) != FALSE; }).join();
  EXPECT_FALSE(otherGotIt);  // still held once
  asLock.Unlock();
  std::thread([&] {
    otherGotIt = TryEnterCriticalSection(&lock.m_sec) != FALSE;
    if (otherGotIt) LeaveCriticalSection(&lock.m_sec);
  }).join();
  EXPECT_TRUE(otherGotIt);
}

// ---------------------------------------------------------------- CVekLockHolder

// A lock that records its calls; Lock answers `answer` or throws, Unlock may throw.
class RecordingLock : public CVekLock {
 public:
  enum class Unlocking { Quietly, ThrowsVek, ThrowsStd };
  bool answer = true;
  bool lockThrows = false;
  Unlocking unlocking = Unlocking::Quietly;
  int locks = 0;
  int unlocks = 0;

  bool Lock() override {
    ++locks;
    if (lockThrows) VEK_THROW(L"Undefined error.", EVekErrorCode_Undefined, L"RecordingLock::Lock");
    return answer;
  }
  void Unlock() override {
    ++unlocks;
    if (unlocking == Unlocking::ThrowsVek)
      VEK_THROW(L"Undefined error.", EVekErrorCode_Undefined, L"RecordingLock::Unlock");
    if (unlocking == Unlocking::ThrowsStd) throw std::runtime_error("unlock failed");
  }
};

TEST_F(LockTest, TheHolderUnlocksOnlyWhatItLocked) {
  struct Case {
    bool answer;
    int unlocks;
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RecordingLock lock;
    lock.answer = c.answer;
    {
      CVekLockHolder holder(lock);
      EXPECT_EQ(holder.IsLocked(), c.answer);
      EXPECT_EQ(lock.locks, 1);
      EXPECT_EQ(lock.unlocks, 0);
    }
    EXPECT_EQ(lock.unlocks, c.unlocks);
  }
  CVekLockHolder none(static_cast<CVekLock*>(nullptr));
  EXPECT_FALSE(none.IsLocked());
}

TEST_F(LockTest, TheHolderUnlocksWhenTheScopeIsLeftByAnException) {
  RecordingLock lock;
  EXPECT_THROW(
      {
        CVekLockHolder holder(&lock);
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(lock.unlocks, 1);
}

TEST_F(LockTest, AFailingLockPassesToTheCallerAndIsNeverUnlocked) {
  RecordingLock lock;
  lock.lockThrows = true;
  bool caught = false;
  try {
    CVekLockHolder holder(lock);
  } catch (const CVekException& e) {
    caught = e.HasErrorCode(EVekErrorCode_Undefined);
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(lock.unlocks, 0);
}

TEST_F(LockTest, AFailingUnlockNeverLeavesTheHoldersDestructor) {
  for (auto unlocking : {RecordingLock::Unlocking::ThrowsVek, RecordingLock::Unlocking::ThrowsStd}) {
    RecordingLock lock;
    lock.unlocking = unlocking;
    // Also while another exception unwinds the scope, where an escaping one would end the process.
    EXPECT_THROW(
        {
          CVekLockHolder holder(lock);
          throw std::runtime_error("leaving");
        },
        std::runtime_error);
    { CVekLockHolder holder(lock); }
    EXPECT_EQ(lock.unlocks, 2);
  }
}

// ---------------------------------------------------------------- CVekMutexLock

TEST_F(LockTest, AFreshMutexLockCreatesAnUnnamedMutexOnItsFirstLock) {
  const size_t mutexes = LiveMutexes();
  CVekMutexLock lock;
  EXPECT_EQ(lock.GetTimeout(), INFINITE);
  EXPECT_FALSE(lock.HasHandle());
  EXPECT_FALSE(lock.IsLocked());
  ASSERT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.HasHandle());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(LiveMutexes(), mutexes + 1);
  // Another thread waits in vain while this one holds it.
  bool other = true;
  lock.SetTimeout(0);
  std::thread([&] { other = lock.Lock(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(lock.IsLocked());  // a failed wait leaves the flag alone
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  std::thread([&] {
    other = lock.Lock();
    lock.Unlock();
  }).join();
  EXPECT_TRUE(other);
  lock.Clear();
  EXPECT_FALSE(lock.HasHandle());
  EXPECT_EQ(LiveMutexes(), mutexes);
}

TEST_F(LockTest, UnlockWithoutAMutexDoesNothing) {
  CVekMutexLock lock;
  EXPECT_NO_THROW(lock.Unlock());
  EXPECT_FALSE(lock.HasHandle());
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_NO_THROW(lock.Clear());
}

TEST_F(LockTest, ThreadsLockingAFreshObjectShareOneMutex) {
  const size_t mutexes = LiveMutexes();
  CVekMutexLock lock;
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<bool> go{false};
  long counter = 0;  // guarded by the lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        CVekLockHolder holder(lock);
        ++counter;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, (long)kThreads * kRounds);
  EXPECT_EQ(LiveMutexes(), mutexes + 1);
}

TEST_F(LockTest, TheLockedFlagIsSetForWhoeverHoldsTheMutex) {
  // The flag is cleared before the release: a thread that takes the mutex just after another's
  // release always finds it set while it holds the mutex.
  CVekMutexLock lock;
  ASSERT_TRUE(lock.Lock());
  lock.Unlock();
  constexpr int kRounds = 20000;
  std::atomic<int> unset{0};
  auto body = [&] {
    for (int r = 0; r < kRounds; ++r) {
      if (!lock.Lock()) continue;
      std::this_thread::yield();  // gives a releasing thread the moment to touch the flag
      if (!lock.IsLocked()) unset.fetch_add(1);
      lock.Unlock();
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(unset.load(), 0);
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(LockTest, AFailedReleaseIsLoggedNotThrownAndCountsAsUnlocked) {
  CVekMutexLock lock;
  ASSERT_TRUE(lock.Lock());
  // Another thread does not own the mutex: its release fails.
  std::thread([&] { EXPECT_NO_THROW(lock.Unlock()); }).join();
  EXPECT_FALSE(lock.IsLocked());
  // The owner still holds it and releases it normally.
  EXPECT_NO_THROW(lock.Unlock());
  bool other = false;
  lock.SetTimeout(0);
  std::thread([&] {
    other = lock.Lock();
    lock.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST_F(LockTest, AMutexAbandonedByAThreadIsTakenByTheNextLock) {
  CVekMutexLock lock;
  std::thread([&] { ASSERT_TRUE(lock.Lock()); }).join();  // ends holding it
  lock.SetTimeout(kWaitBoundMs);
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
}

TEST_F(LockTest, DestroyingALockedMutexLockReleasesTheMutex) {
  const std::wstring name = UniquePathName("destroy");
  {
    CVekMutexLock held;
    held.Init(name.c_str(), false);
    ASSERT_TRUE(held.Lock());
  }
  bool other = false;
  std::thread([&] {
    CVekMutexLock second;
    second.Init(name.c_str(), false);
    second.SetTimeout(0);
    other = second.Lock();  // would time out if the first had kept it
    second.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST_F(LockTest, InitAgainReleasesAndReplacesTheMutex) {
  const size_t mutexes = LiveMutexes();
  CVekMutexLock lock;
  lock.Init(UniquePathName("first").c_str(), true);
  ASSERT_TRUE(lock.Lock());
  lock.Init(nullptr, false);  // unnamed now; the named one was released and closed
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.HasHandle());
  EXPECT_EQ(LiveMutexes(), mutexes + 1);
}

// Child: opens the named mutex and reports whether it can take it at once (0 taken, 1 not).
ORV_CHILD_ROLE(vek_mutex_try) {
  if (args.size() != 2) return 2;
  CVekMutexLock lock;
  try {
    lock.Init(Widen(args[0]).c_str(), args[1] == "1");
  } catch (const CVekException&) {
    return 3;
  }
  lock.SetTimeout(0);
  if (!lock.Lock()) return 1;
  lock.Unlock();
  return 0;
}

// Child: takes the named mutex and ends without releasing it.
ORV_CHILD_ROLE(vek_mutex_take_and_exit) {
  if (args.size() != 2) return 2;
  auto* lock = new CVekMutexLock();  // never destroyed: the process ends holding the mutex
  lock->Init(Widen(args[0]).c_str(), args[1] == "1");
  if (!lock->Lock()) return 3;
  _exit(0);
}

TEST_F(LockTest, NamedMutexLocksExcludeEachOtherAcrossProcesses) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    const std::wstring name = UniquePathName("shared");
    CVekMutexLock lock;
    lock.Init(name.c_str(), global);
    ASSERT_TRUE(lock.Lock());
    const std::string g = global ? "1" : "0";
    // The same name, and names that differ only in letter case or in characters that become "_".
    EXPECT_EQ(orvtest::RunChild("vek_mutex_try", {Narrow(name), g}), 1);
    EXPECT_EQ(orvtest::RunChild("vek_mutex_try", {Narrow(OtherSpelling(name)), g}), 1);
    lock.Unlock();
    EXPECT_EQ(orvtest::RunChild("vek_mutex_try", {Narrow(name), g}), 0);
  }
}

TEST_F(LockTest, AMutexAbandonedByAnotherProcessCountsAsTaken) {
  const std::wstring name = UniquePathName("abandoned");
  ASSERT_EQ(orvtest::RunChild("vek_mutex_take_and_exit", {Narrow(name), "1"}), 0);
  CVekMutexLock lock;
  lock.Init(name.c_str(), true);
  lock.SetTimeout(kWaitBoundMs);
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
  EXPECT_EQ(orvtest::RunChild("vek_mutex_try", {Narrow(name), "1"}), 0);
}

// ---------------------------------------------------------------- CVekThreadPriorityHolder

TEST_F(LockTest, ThePriorityHolderSetsAndRestoresTheCallersPriority) {
  HANDLE self = GetCurrentThread();
  ASSERT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  {
    CVekThreadPriorityHolder idle(THREAD_PRIORITY_IDLE);
    EXPECT_EQ(idle.GetSavedPriority(), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_IDLE);
    {
      CVekThreadPriorityHolder below(THREAD_PRIORITY_BELOW_NORMAL, self);
      EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
    }
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_IDLE);
  }
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  EXPECT_THROW(
      {
        CVekThreadPriorityHolder idle(THREAD_PRIORITY_IDLE);
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
}

struct ParkedThread {
  HANDLE release = nullptr;
  static DWORD WINAPI Run(LPVOID p) {
    WaitForSingleObject(static_cast<ParkedThread*>(p)->release, INFINITE);
    return 0;
  }
};

TEST_F(LockTest, ThePriorityHolderChangesOnlyTheThreadItWasGiven) {
  ParkedThread parked;
  parked.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(parked.release, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, &ParkedThread::Run, &parked, 0, &tid);
  ASSERT_NE(thread, nullptr);
  {
    CVekThreadPriorityHolder high(THREAD_PRIORITY_HIGHEST, thread);
    EXPECT_EQ(OrvTestThreadPriority(tid), THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  }
  EXPECT_EQ(OrvTestThreadPriority(tid), THREAD_PRIORITY_NORMAL);
  SetEvent(parked.release);
  EXPECT_EQ(WaitForSingleObject(thread, kWaitBoundMs), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(parked.release);
}

TEST_F(LockTest, APriorityThatCannotBeReadLeavesTheThreadAlone) {
  HANDLE notAThread = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(notAThread, nullptr);
  {
    CVekThreadPriorityHolder holder(THREAD_PRIORITY_IDLE, notAThread);
    EXPECT_EQ(holder.GetSavedPriority(), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  }
  CloseHandle(notAThread);
  // Setting a priority the system refuses leaves the old one too.
  {
    CVekThreadPriorityHolder holder(12345);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  }
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

}  // namespace

// Threads: CreateThread over detached pthreads, the per-thread logical priority and debugger name.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "OrvWinSync.h"
#include "WinInternal.h"
#include "test/OrvSyncTest.h"

namespace orv {
namespace {

// What is recorded about one thread. The priority is read without the registry lock; the name
// is guarded by it.
struct ThreadState {
  DWORD tid = 0;
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::string name;
  // Named from another thread before the thread itself touched its state: nothing drops the entry
  // when that thread ends, so such entries are swept once their thread is gone.
  bool foreign = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<ThreadState>> byTid;
};

Registry& Reg() {
  static Registry* reg = new Registry;  // never destroyed: threads may end during exit
  return *reg;
}

bool TaskExists(DWORD tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%u", (unsigned)tid);
  return ::access(path, F_OK) == 0;
}

// Called with the registry lock held.
void SweepForeignLocked(Registry& r) {
  for (auto it = r.byTid.begin(); it != r.byTid.end();) {
    if (it->second->foreign && !TaskExists(it->first)) it = r.byTid.erase(it); else ++it;
  }
}

// The calling thread's state hangs off a pthread key whose destructor drops it from the registry
// when the thread ends. (A thread_local could be reached again by later thread-exit destructors
// after it was destroyed; a key is simply set again and cleaned on the next round.)
struct SelfSlot {
  std::shared_ptr<ThreadState> state;
};

void DropSlot(SelfSlot* slot) {
  Registry& r = Reg();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.byTid.find(slot->state->tid);
    if (it != r.byTid.end() && it->second == slot->state) r.byTid.erase(it);
  }
  delete slot;
}

void DropSlotAtExit(void* p) { DropSlot(static_cast<SelfSlot*>(p)); }

pthread_key_t SelfKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, DropSlotAtExit);
    return k;
  }();
  return key;
}

// The calling thread's state; created and registered on first use when `create` is set.
std::shared_ptr<ThreadState> Self(bool create) {
  if (auto* slot = static_cast<SelfSlot*>(pthread_getspecific(SelfKey()))) return slot->state;
  if (!create) return nullptr;
  const DWORD tid = GetCurrentThreadId();
  std::shared_ptr<ThreadState> state;
  Registry& r = Reg();
  {
    std::lock_guard lock(r.mutex);
    std::shared_ptr<ThreadState>& entry = r.byTid[tid];
    if (!entry) {
      entry = std::make_shared<ThreadState>();
      entry->tid = tid;
    }
    entry->foreign = false;  // from now on this thread drops it when it ends
    state = entry;
  }
  pthread_setspecific(SelfKey(), new SelfSlot{state});
  return state;
}

// Binds a new thread to the state its handle carries (replacing a stale entry of a reused id).
void BindSelf(const std::shared_ptr<ThreadState>& state, DWORD tid) {
  state->tid = tid;
  Registry& r = Reg();
  {
    std::lock_guard lock(r.mutex);
    r.byTid[tid] = state;
  }
  pthread_setspecific(SelfKey(), new SelfSlot{state});
}

// Drops the calling thread's entry now, so that it is gone by the time its handle is signalled.
void UnbindSelf() {
  auto* slot = static_cast<SelfSlot*>(pthread_getspecific(SelfKey()));
  if (!slot) return;
  pthread_setspecific(SelfKey(), nullptr);
  DropSlot(slot);
}

// fork: the child's only thread has a new id; entries of the parent's threads mean nothing there.
void ForkPrepare() { Reg().mutex.lock(); }
void ForkParent() { Reg().mutex.unlock(); }
void ForkChild() {
  Registry& r = Reg();
  r.byTid.clear();
  if (auto* slot = static_cast<SelfSlot*>(pthread_getspecific(SelfKey()))) {
    slot->state->tid = (DWORD)syscall(SYS_gettid);
    r.byTid[slot->state->tid] = slot->state;
  }
  r.mutex.unlock();
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild);

bool IsPriorityValue(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL: return true;
    default: return false;
  }
}

int NiceFor(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return 0;
  }
}

// Best effort: raising the nice value back needs a privilege most processes lack; the logical
// value is what callers read back. Returns the Win32 error of any other failure.
DWORD ApplyNice(pid_t tid, int priority) {
  if (::setpriority(PRIO_PROCESS, (id_t)tid, NiceFor(priority)) == 0) return ERROR_SUCCESS;
  const int err = errno;
  if (err == EPERM || err == EACCES) return ERROR_SUCCESS;
  return Win32ErrorFromErrno(err);
}

// The system thread name holds 15 bytes: cut there, backing off to the start of a UTF-8 sequence.
std::string SystemThreadName(const char* name) {
  constexpr size_t kMax = 15;
  const size_t n = std::strlen(name);
  if (n <= kMax) return std::string(name, n);
  size_t cut = kMax;
  while (cut > 0 && ((unsigned char)name[cut] & 0xC0) == 0x80) --cut;
  return std::string(name, cut);
}

void SetOtherThreadSystemName(DWORD tid, const std::string& name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", (unsigned)tid);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, name.data(), name.size());
  ::close(fd);
}

class ThreadObject final : public KernelObject {
 public:
  HandleKind Kind() const override { return HandleKind::Thread; }
  bool IsWaitable() const override { return true; }

  DWORD Wait(DWORD ms) override {
    std::unique_lock lock(mutex_);
    auto finished = [this] { return done_; };
    if (ms == INFINITE) {
      cv_.wait(lock, finished);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), finished)) {
      return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
  }

  const std::shared_ptr<ThreadState>& State() const { return state_; }

  void MarkStarted(DWORD tid) {
    {
      std::lock_guard lock(mutex_);
      tid_ = tid;
      started_ = true;
    }
    cv_.notify_all();
  }

  DWORD WaitStarted() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
    return tid_;
  }

  void MarkDone(DWORD code) {
    {
      std::lock_guard lock(mutex_);
      exitCode_ = code;
      done_ = true;
    }
    cv_.notify_all();
  }

  DWORD ExitCode() {
    std::lock_guard lock(mutex_);
    return exitCode_;
  }

  BOOL SetPriority(int priority) {
    // The id is only used while the routine runs: until done_ is set under this lock the thread
    // is alive, so its id cannot have passed to another thread or process.
    std::lock_guard lock(mutex_);
    if (started_ && !done_) {
      const DWORD err = ApplyNice((pid_t)tid_, priority);
      if (err != ERROR_SUCCESS) return FailBool(err);
    }
    state_->priority.store(priority, std::memory_order_relaxed);
    return TRUE;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  DWORD tid_ = 0;
  bool started_ = false;
  bool done_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  const std::shared_ptr<ThreadState> state_ = std::make_shared<ThreadState>();
};

struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID param;
};

void* ThreadMain(void* p) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
  const std::shared_ptr<ThreadObject> self = std::move(block->thread);
  const DWORD tid = GetCurrentThreadId();
  BindSelf(self->State(), tid);
  self->MarkStarted(tid);
  const DWORD code = block->routine(block->param);
  UnbindSelf();
  self->MarkDone(code);
  return nullptr;
}

bool IsCurrentThreadPseudo(HANDLE h) { return h == GetCurrentThread(); }

}  // namespace
}  // namespace orv

ORV_EXTERN_C HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                 LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) return orv::Fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  if (dwCreationFlags != 0) return orv::Fail<HANDLE>(ERROR_NOT_SUPPORTED, nullptr);
  std::shared_ptr<orv::ThreadObject> thread;
  std::unique_ptr<orv::StartBlock> block;
  try {
    thread = std::make_shared<orv::ThreadObject>();
    block.reset(new orv::StartBlock{thread, lpStartAddress, lpParameter});
  } catch (...) {
    return orv::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A smaller size only commits less on the other platform, where the reservation stays; so only
  // a size above the default stack changes anything.
  size_t defaultStack = 0;
  pthread_attr_getstacksize(&attr, &defaultStack);
  if (dwStackSize > defaultStack) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    pthread_attr_setstacksize(&attr, (dwStackSize + page - 1) / page * page);
  }
  pthread_t th;
  const int rc = pthread_create(&th, &attr, orv::ThreadMain, block.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return orv::Fail<HANDLE>(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : orv::Win32ErrorFromErrno(rc), nullptr);
  block.release();  // the thread owns it now

  // The id is the new thread's own gettid, so the caller waits until the thread has told it.
  const DWORD tid = thread->WaitStarted();
  HANDLE h;
  try {
    h = orv::InsertHandle(thread);
  } catch (...) {
    return orv::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  if (lpThreadId) *lpThreadId = tid;
  return h;
}

ORV_EXTERN_C BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!lpExitCode) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if (orv::IsCurrentThreadPseudo(hThread)) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto t = orv::LookupHandleAs<orv::ThreadObject>(hThread, orv::HandleKind::Thread);
  if (!t) return orv::FailBool(ERROR_INVALID_HANDLE);
  *lpExitCode = t->ExitCode();
  return TRUE;
}

ORV_EXTERN_C BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  std::shared_ptr<orv::ThreadObject> t;
  if (!orv::IsCurrentThreadPseudo(hThread)) {
    t = orv::LookupHandleAs<orv::ThreadObject>(hThread, orv::HandleKind::Thread);
    if (!t) return orv::FailBool(ERROR_INVALID_HANDLE);
  }
  if (!orv::IsPriorityValue(nPriority)) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if (t) return t->SetPriority(nPriority);
  std::shared_ptr<orv::ThreadState> self;
  try {
    self = orv::Self(true);
  } catch (...) {
    return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  const DWORD err = orv::ApplyNice(0, nPriority);  // 0: the calling thread
  if (err != ERROR_SUCCESS) return orv::FailBool(err);
  self->priority.store(nPriority, std::memory_order_relaxed);
  return TRUE;
}

ORV_EXTERN_C int GetThreadPriority(HANDLE hThread) {
  if (orv::IsCurrentThreadPseudo(hThread)) {
    const std::shared_ptr<orv::ThreadState> self = orv::Self(false);
    return self ? self->priority.load(std::memory_order_relaxed) : THREAD_PRIORITY_NORMAL;
  }
  auto t = orv::LookupHandleAs<orv::ThreadObject>(hThread, orv::HandleKind::Thread);
  if (!t) return orv::Fail<int>(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
  return t->State()->priority.load(std::memory_order_relaxed);
}

ORV_EXTERN_C BOOL SetThreadDebuggerName(DWORD dwThreadId, const char* nameUtf8) {
  if (!nameUtf8) return orv::FailBool(ERROR_INVALID_PARAMETER);
  const bool caller = dwThreadId == ORV_THREAD_NAME_CALLER || dwThreadId == GetCurrentThreadId();
  if (!caller && (dwThreadId == 0 || !orv::TaskExists(dwThreadId))) return orv::FailBool(ERROR_INVALID_PARAMETER);
  try {
    const std::string systemName = orv::SystemThreadName(nameUtf8);
    orv::Registry& r = orv::Reg();
    if (caller) {
      const std::shared_ptr<orv::ThreadState> self = orv::Self(true);
      {
        std::lock_guard lock(r.mutex);
        self->name = nameUtf8;
      }
      pthread_setname_np(pthread_self(), systemName.c_str());
      return TRUE;
    }
    {
      std::lock_guard lock(r.mutex);
      auto it = r.byTid.find(dwThreadId);
      if (it != r.byTid.end()) {
        it->second->name = nameUtf8;
      } else {
        orv::SweepForeignLocked(r);
        auto fresh = std::make_shared<orv::ThreadState>();
        fresh->tid = dwThreadId;
        fresh->foreign = true;
        fresh->name = nameUtf8;
        r.byTid.emplace(dwThreadId, std::move(fresh));
      }
    }
    orv::SetOtherThreadSystemName(dwThreadId, systemName);
    return TRUE;
  } catch (...) {
    return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// ---- test aids

ORV_EXTERN_C int OrvTestThreadPriority(DWORD tid) {
  orv::Registry& r = orv::Reg();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.byTid.find(tid);
    if (it != r.byTid.end()) return it->second->priority.load(std::memory_order_relaxed);
  }
  return orv::TaskExists(tid) ? THREAD_PRIORITY_NORMAL : THREAD_PRIORITY_ERROR_RETURN;
}

std::string OrvTestThreadDebuggerName(DWORD tid) {
  orv::Registry& r = orv::Reg();
  std::lock_guard lock(r.mutex);
  auto it = r.byTid.find(tid);
  return it == r.byTid.end() ? std::string() : it->second->name;
}

ORV_EXTERN_C size_t OrvTestThreadStateCount() {
  orv::Registry& r = orv::Reg();
  std::lock_guard lock(r.mutex);
  orv::SweepForeignLocked(r);
  return r.byTid.size();
}

// Locks: the lock interface, its critical-section and mutex forms, the scoped holder (which also
// pins a byte buffer, VekBuf.h, for a scope) and the scoped thread-priority holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OrvAtlPtr.h"
#include "OrvWin.h"

// Two operations; no virtual destructor, so it is never deleted through this interface.
class CVekLock {
 public:
  // Whether the lock was taken.
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  CVekLock() = default;
  CVekLock(const CVekLock&) = default;
  CVekLock& operator=(const CVekLock&) = default;
  ~CVekLock() = default;
};

// A critical section for the threads of one process: re-entrant, no time limit.
class CVekCOMLock : public CVekLock, public CComAutoCriticalSection {
 public:
  CVekCOMLock() = default;
  CVekCOMLock(const CVekCOMLock&) = delete;
  CVekCOMLock& operator=(const CVekCOMLock&) = delete;

  bool Lock() override {
    CComAutoCriticalSection::Lock();
    return true;
  }
  void Unlock() override { CComAutoCriticalSection::Unlock(); }
};

// A Windows mutex, private to the object or named and shared by every process of the account.
// Re-entrant for the owning thread. The first Lock of an object without a mutex creates an
// unnamed one, once, whichever thread comes first.
class CVekMutexLock : public CVekLock {
 public:
  CVekMutexLock() noexcept;
  virtual ~CVekMutexLock();
  CVekMutexLock(const CVekMutexLock&) = delete;
  CVekMutexLock& operator=(const CVekMutexLock&) = delete;

  // Creates or opens the mutex. A non-empty name becomes a kernel-object name
  // (CVekSystem::MakeKernelObjectName), so every object given the same name and global flag, in
  // any process of the account, uses the same mutex; empty or null: an unnamed mutex. Throws when
  // the mutex cannot be created, with the value "MutexName".
  void Init(const wchar_t* name, bool global);
  // Waits up to the timeout. True when taken, an abandoned mutex included; false when the wait
  // ends otherwise (nothing is thrown or logged then).
  bool Lock() override;
  // Releases the mutex; nothing without one. A failed release is logged, not thrown, and the
  // object counts as unlocked.
  void Unlock() override;
  // Releases the mutex when this object holds it, closes the handle and forgets it.
  void Clear();

  // Milliseconds Lock waits; INFINITE from construction.
  DWORD GetTimeout() const noexcept { return m_dwTimeout.load(std::memory_order_relaxed); }
  void SetTimeout(DWORD timeout) noexcept { m_dwTimeout.store(timeout, std::memory_order_relaxed); }
  // Whether the last Lock that succeeded has not been matched by an Unlock yet (one flag for the
  // object, not one per thread).
  bool IsLocked() const noexcept { return m_bLocked.load(std::memory_order_acquire); }
  // Whether the object has its mutex.
  bool HasHandle() const noexcept { return IsHandle(m_hMutex.load(std::memory_order_acquire)); }

 private:
  static bool IsHandle(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  // Init's work; the caller holds m_createLock.
  void InitLocked(const wchar_t* name, bool global);

  std::atomic<DWORD> m_dwTimeout;
  std::atomic<HANDLE> m_hMutex;
  std::atomic<bool> m_bLocked;
  // Makes the creation on first Lock happen once; held only while creating.
  std::mutex m_createLock;
};

// Locks a lock (or pins a buffer) for its scope: unlocks in its destructor when its Lock returned
// true. A failure of that Unlock is logged; it never leaves the destructor.
class CVekLockHolder {
 public:
  // Calls the lock's Lock; a failure of Lock passes to the caller.
  explicit CVekLockHolder(CVekLock& lock);
  // The same; a null lock is never locked.
  explicit CVekLockHolder(CVekLock* lock);
  virtual ~CVekLockHolder();
  CVekLockHolder(const CVekLockHolder&) = delete;
  CVekLockHolder& operator=(const CVekLockHolder&) = delete;

  // The result of the lock's Lock.
  bool IsLocked() const noexcept { return m_bLocked; }

 private:
  bool m_bLocked;
  CVekLock* m_pLock;
};

// Sets a thread's priority for its scope and restores the previous one when destroyed. A priority
// that cannot be read leaves the thread's priority alone.
class CVekThreadPriorityHolder {
 public:
  // A Windows thread priority (THREAD_PRIORITY_IDLE -15, THREAD_PRIORITY_NORMAL 0, ...); a null
  // thread is the calling thread.
  explicit CVekThreadPriorityHolder(int32_t priority, HANDLE thread = nullptr);
  virtual ~CVekThreadPriorityHolder();
  CVekThreadPriorityHolder(const CVekThreadPriorityHolder&) = delete;
  CVekThreadPriorityHolder& operator=(const CVekThreadPriorityHolder&) = delete;

  // The priority the thread had before, or THREAD_PRIORITY_ERROR_RETURN when it could not be read.
  int32_t GetSavedPriority() const noexcept { return m_nSavedPriority; }

 private:
  HANDLE m_hThread;
  int32_t m_nSavedPriority;
};

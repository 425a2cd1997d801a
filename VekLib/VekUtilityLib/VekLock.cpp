/*
 * Wraps a Windows mutex whose handle is created on demand, and ties locks and thread priorities to
 * a scope. The handle and the locked flag are atomics that Lock, Unlock and Clear share, while
 * creation is serialised by m_createLock. CVekLockHolder takes a lock through the CVekLock
 * interface and gives it back on destruction only if it was taken. CVekThreadPriorityHolder
 * follows the same pattern with the priority it read first.
 */
#include "VekLock.h"

#include "OrvFormat.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekSystem.h"

// ---------------------------------------------------------------- CVekMutexLock

CVekMutexLock::CVekMutexLock() noexcept : m_dwTimeout(INFINITE), m_hMutex(nullptr), m_bLocked(false) {}

// Clear normally closes the handle. If an exception leaves Clear before its own exchange, the
// handle is still in m_hMutex, and the second exchange here closes it; otherwise that exchange
// yields null.
CVekMutexLock::~CVekMutexLock() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"CVekMutexLock::~CVekMutexLock")
  HANDLE left = m_hMutex.exchange(nullptr, std::memory_order_acq_rel);
  if (IsHandle(left)) ::CloseHandle(left);
}

void CVekMutexLock::Init(const wchar_t* name, bool global) {
  std::lock_guard<std::mutex> guard(m_createLock);
  InitLocked(name, global);
}

// Split from Init because std::mutex is not recursive: Lock calls this with m_createLock already
// held. An earlier mutex is cleared first, so a failed creation leaves the object without one.
void CVekMutexLock::InitLocked(const wchar_t* name, bool global) {
  VEK_TRY {
    Clear();
    CStringW kernelName;
    HANDLE mutex = nullptr;
    if (name && *name) {
      kernelName = name;
      CVekSystem::MakeKernelObjectName(kernelName, global);
      SECURITY_ATTRIBUTES attributes;
      CVekSystem::InitSecurityAttributes(attributes);
      // Opens the mutex when one of that name exists already.
      mutex = ::CreateMutexW(&attributes, FALSE, kernelName);
    } else {
      mutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    }
    if (!IsHandle(mutex)) {
      CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekMutexLock::Init");
      e.SetValue(L"MutexName", kernelName);
      throw e;
    }
    m_hMutex.store(mutex, std::memory_order_release);
  }
  VEK_CATCH(L"CVekMutexLock::Init")
}

bool CVekMutexLock::Lock() {
  VEK_TRY {
    HANDLE mutex = m_hMutex.load(std::memory_order_acquire);
    if (!IsHandle(mutex)) {
      std::lock_guard<std::mutex> guard(m_createLock);
      // Read again under the lock: another thread may have created the mutex between the first
      // load and this point, and creating a second would close the one that thread is using.
      mutex = m_hMutex.load(std::memory_order_acquire);
      if (!IsHandle(mutex)) {
        InitLocked(L"", false);
        mutex = m_hMutex.load(std::memory_order_acquire);
      }
    }
    const DWORD waited = ::WaitForSingleObject(mutex, GetTimeout());
    // An owner that ended without releasing leaves the mutex to this waiter: it is taken all the same.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      m_bLocked.store(true, std::memory_order_release);
      return true;
    }
    return false;
  }
  VEK_CATCH(L"CVekMutexLock::Lock")
}

void CVekMutexLock::Unlock() {
  VEK_TRY {
    HANDLE mutex = m_hMutex.load(std::memory_order_acquire);
    if (!IsHandle(mutex)) return;
    // Cleared before the release: once released, another thread may take the mutex and set the flag,
    // which a later clear would wipe out.
    m_bLocked.store(false, std::memory_order_release);
    if (!::ReleaseMutex(mutex)) {
      // The error object only supplies the text for the log. ReleaseMutex fails when the calling
      // thread does not own the mutex, hence the thread ID.
      CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekMutexLock::Unlock");
      e.SetValue(L"ThreadID", CStringW(OrvFormatW(L"%u", (unsigned)::GetCurrentThreadId())));
      CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
    }
  }
  VEK_CATCH(L"CVekMutexLock::Unlock")
}

// Unlock comes before the exchange because it reads m_hMutex itself. The exchange hands the handle
// to one caller only, so it cannot be closed twice.
void CVekMutexLock::Clear() {
  VEK_TRY {
    if (m_bLocked.load(std::memory_order_acquire)) Unlock();
    HANDLE mutex = m_hMutex.exchange(nullptr, std::memory_order_acq_rel);
    if (IsHandle(mutex)) ::CloseHandle(mutex);
  }
  VEK_CATCH(L"CVekMutexLock::Clear")
}

// ---------------------------------------------------------------- CVekLockHolder

CVekLockHolder::CVekLockHolder(CVekLock& lock) : m_bLocked(false), m_pLock(&lock) { m_bLocked = lock.Lock(); }

CVekLockHolder::CVekLockHolder(CVekLock* lock) : m_bLocked(false), m_pLock(lock) {
  if (lock) m_bLocked = lock->Lock();
}

CVekLockHolder::~CVekLockHolder() {
  VEK_CTOR_TRY {
    if (m_bLocked && m_pLock) m_pLock->Unlock();
  }
  VEK_CTOR_CATCH(L"CVekLockHolder::~CVekLockHolder")
}

// ---------------------------------------------------------------- CVekThreadPriorityHolder

CVekThreadPriorityHolder::CVekThreadPriorityHolder(int32_t priority, HANDLE thread)
    : m_hThread(thread ? thread : ::GetCurrentThread()), m_nSavedPriority(THREAD_PRIORITY_ERROR_RETURN) {
  VEK_CTOR_TRY {
    m_nSavedPriority = ::GetThreadPriority(m_hThread);
    // A priority that cannot be read could not be restored either: leave the thread alone.
    if (m_nSavedPriority != THREAD_PRIORITY_ERROR_RETURN) ::SetThreadPriority(m_hThread, priority);
  }
  VEK_CTOR_CATCH(L"CVekThreadPriorityHolder::CVekThreadPriorityHolder")
}

// GetCurrentThread returns a pudo-handle that means whichever thread uses it, so a holder made
// without a thread must be destroyed on the thread that built it.
CVekThreadPriorityHolder::~CVekThreadPriorityHolder() {
  VEK_CTOR_TRY {
    if (m_nSavedPriority != THREAD_PRIORITY_ERROR_RETURN) ::SetThreadPriority(m_hThread, m_nSavedPriority);
  }
  VEK_CTOR_CATCH(L"CVekThreadPriorityHolder::~CVekThreadPriorityHolder")
}

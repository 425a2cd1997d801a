// Critical sections: a recursive pthread mutex stored inside the caller's CRITICAL_SECTION.
#include <new>
#include <pthread.h>

#include "OrvWinSync.h"
#include "WinInternal.h"

namespace {

// Init writes this mark last and DeleteCriticalSection clears it, so deleting a section twice does
// nothing the second time. Enter and leave do not look at it.
constexpr DWORD kInitialized = 0x43534F4Bu;

// The mutex is built in place in the caller's structure, so a platform whose pthread_mutex_t
// outgrows the field must fail to compile rather than overwrite the fields beside it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(((CRITICAL_SECTION*)nullptr)->Lock.Bytes), "inline lock storage");
static_assert(alignof(pthread_mutex_t) <= alignof(LONG_PTR), "inline lock alignment");

pthread_mutex_t* LockOf(LPCRITICAL_SECTION cs) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->Lock.Bytes));
}

void Init(LPCRITICAL_SECTION cs, DWORD spinCount) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* m = new (cs->Lock.Bytes) pthread_mutex_t;
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  __atomic_store_n(&cs->OwningThread, 0u, __ATOMIC_RELAXED);
  cs->RecursionCount = 0;
  // Kept as a value only: 0x80000FA0 is stored as 0x00000FA0, and the mutex is not told of it.
  cs->SpinCount = spinCount & 0x00FFFFFFu;  // the high byte holds flags on the other platform
  cs->Initialized = kInitialized;
}

void Entered(LPCRITICAL_SECTION cs) {
  // The caller holds the mutex, so the count needs no atomics. OwningThread does, because
  // LeaveCriticalSection reads it before it knows who the holder is.
  if (cs->RecursionCount++ == 0) __atomic_store_n(&cs->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
}

}  // namespace

ORV_EXTERN_C void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection) Init(lpCriticalSection, 0);
}

ORV_EXTERN_C BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  if (!lpCriticalSection) return orv::FailBool(ERROR_INVALID_PARAMETER);
  Init(lpCriticalSection, dwSpinCount);
  return TRUE;
}

ORV_EXTERN_C void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  if (pthread_mutex_lock(LockOf(lpCriticalSection)) == 0) Entered(lpCriticalSection);
}

ORV_EXTERN_C BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return FALSE;
  if (pthread_mutex_trylock(LockOf(lpCriticalSection)) != 0) return FALSE;
  Entered(lpCriticalSection);
  return TRUE;
}

ORV_EXTERN_C void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  // Leaving one that the caller does not hold corrupts it on the other platform; here it is ignored.
  if (__atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_RELAXED) != GetCurrentThreadId()) return;
  // Two enters make the count 2; the first leave makes it 1 and keeps the owner, the second clears
  // it. The owner is cleared before the unlock, since afterwards another thread may already have
  // stored its own id.
  if (--lpCriticalSection->RecursionCount == 0) __atomic_store_n(&lpCriticalSection->OwningThread, 0u, __ATOMIC_RELAXED);
  pthread_mutex_unlock(LockOf(lpCriticalSection));
}

ORV_EXTERN_C void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection || lpCriticalSection->Initialized != kInitialized) return;
  pthread_mutex_destroy(LockOf(lpCriticalSection));
  lpCriticalSection->Initialized = 0;
}

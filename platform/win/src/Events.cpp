// Unnamed auto- and manual-reset events.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "OrvWinSync.h"
#include "WinInternal.h"

namespace orv {
namespace {

// Implements events as a flag guarded by a mutex, with a condition variable for the waiters.
// CreateEventW puts the object behind a handle; SetEvent and ResetEvent look it up by kind and
// change the flag. A manual-reset event stays set until Reset, while an auto-reset one is cleared
// by the waiter it lets through.
class EventObject final : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  HandleKind Kind() const override { return HandleKind::Event; }
  bool IsWaitable() const override { return true; }

  DWORD Wait(DWORD ms) override {
    std::unique_lock lock(mutex_);
    // Testing the flag covers spurious wakeups and an event set before the wait began.
    auto ready = [this] { return signaled_; };
    if (ms == INFINITE) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
      return WAIT_TIMEOUT;
    }
    // Still under the lock, so no second waiter can see the same signal.
    if (!manual_) signaled_ = false;  // an auto-reset event releases one waiter
    return WAIT_OBJECT_0;
  }

  void Set() {
    {
      std::lock_guard lock(mutex_);
      signaled_ = true;
    }
    // Notified after unlocking, so the woken thread need not block on the mutex at once.
    if (manual_) cv_.notify_all(); else cv_.notify_one();
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
  }

 private:
  const bool manual_;
  bool signaled_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace
}  // namespace orv

ORV_EXTERN_C HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  // An empty name counts as unnamed.
  if (lpName && *lpName) return orv::Fail<HANDLE>(ERROR_NOT_SUPPORTED, nullptr);
  // No C++ exception may leave a C entry point.
  try {
    return orv::InsertHandle(std::make_shared<orv::EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  } catch (...) {
    return orv::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
}

ORV_EXTERN_C BOOL SetEvent(HANDLE hEvent) {
  auto e = orv::LookupHandleAs<orv::EventObject>(hEvent, orv::HandleKind::Event);
  if (!e) return orv::FailBool(ERROR_INVALID_HANDLE);
  e->Set();
  return TRUE;
}

ORV_EXTERN_C BOOL ResetEvent(HANDLE hEvent) {
  auto e = orv::LookupHandleAs<orv::EventObject>(hEvent, orv::HandleKind::Event);
  if (!e) return orv::FailBool(ERROR_INVALID_HANDLE);
  e->Reset();
  return TRUE;
}

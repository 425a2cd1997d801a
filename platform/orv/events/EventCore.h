// The event library's machinery behind its COM classes: the delivery core a dispatcher shares with
// its delivery threads, the process-wide count of pending work behind OrvEventWaitIdle, and the
// state of the test aids.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvCom.h"
#include "OrvComDef.h"

namespace orvevents {

// ---------------------------------------------------------------- pending work in the process
// Events queued or being delivered by any dispatcher of the process, plus the busy sections other
// libraries announce. WaitIdle returns true once the count is 0, false after `timeoutMs`.
void PendingAdd(int64_t n) noexcept;
void PendingDone(int64_t n) noexcept;
bool WaitIdle(DWORD timeoutMs) noexcept;

// ---------------------------------------------------------------- counters and switches
struct Stats {
  std::atomic<int64_t> dispatchersCreated{0};
  std::atomic<int64_t> dispatchersLive{0};
  std::atomic<int64_t> innerListenersCreated{0};
  std::atomic<int64_t> innerListenersLive{0};
  std::atomic<int64_t> setListenerCalls{0};
  std::atomic<int64_t> eventsDispatched{0};
  std::atomic<int64_t> sinkCalls{0};
  std::atomic<int64_t> sinksDropped{0};
  std::atomic<int64_t> deliveryThreadsLive{0};
  std::atomic<int64_t> listenerCalls{0};
};
Stats& Counters() noexcept;

// Makes every Advise fail with `hr` (S_OK stops it). With a description the failure also sets
// error information holding it.
void SetAdviseFailure(HRESULT hr, const wchar_t* description);
// The switch as it stands: S_OK when Advise should work.
HRESULT AdviseFailure(std::wstring& description, bool& withDescription);
// Cumulative counters and switches back to their start (live counts stay).
void ResetTestState() noexcept;

// ---------------------------------------------------------------- the delivery core
// A dispatcher's registrations and queue. The COM object and each delivery thread hold it, so it
// outlives whichever lets go last. No lock is held while a sink is called.
class DeliveryCore : public std::enable_shared_from_this<DeliveryCore> {
 public:
  DeliveryCore() = default;
  ~DeliveryCore();
  DeliveryCore(const DeliveryCore&) = delete;
  DeliveryCore& operator=(const DeliveryCore&) = delete;

  // S_OK, or E_INVALIDARG when the cookie is in use. The core keeps its own reference on `sink`.
  HRESULT Advise(IDispatch* sink, DWORD cookie);
  // S_OK, or CONNECT_E_NOCONNECTION for an unknown cookie.
  HRESULT Unadvise(DWORD cookie);
  // Queues a copy of the event (by-reference values dereferenced) with a snapshot of the
  // registrations, and returns at once. A failure to copy is returned; nothing is queued then.
  HRESULT Dispatch(const VARIANT& event);
  void SetSerialize(bool serialize);
  // The owner's final release: no more events, the queue drains, the threads end. Joins them, or
  // leaves them to finish alone when called on one of them.
  void Shutdown();

 private:
  struct Target {
    DWORD cookie;
    IDispatch* sink;  // identifies the registration; the registration holds the reference
  };
  // Shared, so a delivery keeps the sink alive without a call to it under the lock; the last
  // holder releases the sink, never under the lock.
  struct Registration {
    DWORD cookie;
    IDispatchPtr sink;
  };
  using RegistrationPtr = std::shared_ptr<const Registration>;
  struct Job {
    VARIANT event;
    std::vector<Target> targets;
  };

  static void ThreadMain(std::shared_ptr<DeliveryCore> self, size_t index);
  void Run(size_t index);
  void Deliver(Job& job);
  // The registration when the (cookie, sink) pair is still registered, else null.
  RegistrationPtr Lookup(const Target& target);
  void Drop(const Target& target);
  // Starts the threads the current mode needs for the queue's length. Under m_lock.
  void StartThreadsLocked();
  bool CanTakeLocked(size_t index) const;

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<RegistrationPtr> m_registrations;  // in the order of Advise
  std::deque<Job> m_queue;
  std::vector<std::thread> m_threads;  // index 0 is the one serialised delivery uses
  bool m_serialize = false;
  bool m_stopping = false;
  size_t m_active = 0;   // jobs being delivered
  size_t m_waiting = 0;  // threads waiting for work
};

}  // namespace orvevents

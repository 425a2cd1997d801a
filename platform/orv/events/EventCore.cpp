#include "EventCore.h"

#include <algorithm>
#include <chrono>

#include "OrvEvents.h"
#include "OrvWinSync.h"

namespace orvevents {

namespace {

// A busy sink (RPC_E_SERVERCALL_RETRYLATER) is tried again this many times, this far apart.
constexpr int kBusyRetries = 3;
constexpr std::chrono::milliseconds kBusyPause{10};
// RPC_S_SERVER_UNAVAILABLE: the sink's process is gone, so it is dropped.
constexpr HRESULT kSinkGone = (HRESULT)0x800706BA;
// Unserialised delivery: at least two threads, at most four.
constexpr size_t kPoolMin = 2;
constexpr size_t kPoolMax = 4;

struct PendingState {
  std::mutex lock;
  std::condition_variable idle;
  int64_t pending = 0;
};
PendingState& Pending() {
  static PendingState* state = new PendingState;  // never destroyed: threads may outlive statics
  return *state;
}

struct SwitchState {
  std::mutex lock;
  HRESULT adviseFailure = S_OK;
  bool withDescription = false;
  std::wstring description;
};
SwitchState& Switches() {
  static SwitchState* state = new SwitchState;
  return *state;
}

}  // namespace

void PendingAdd(int64_t n) noexcept {
  PendingState& p = Pending();
  std::lock_guard<std::mutex> hold(p.lock);
  p.pending += n;
}

void PendingDone(int64_t n) noexcept {
  PendingState& p = Pending();
  std::lock_guard<std::mutex> hold(p.lock);
  p.pending -= n;
  if (p.pending <= 0) p.idle.notify_all();
}

bool WaitIdle(DWORD timeoutMs) noexcept {
  PendingState& p = Pending();
  std::unique_lock<std::mutex> hold(p.lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return p.idle.wait_until(hold, deadline, [&] { return p.pending <= 0; });
}

Stats& Counters() noexcept {
  static Stats* stats = new Stats;
  return *stats;
}

void SetAdviseFailure(HRESULT hr, const wchar_t* description) {
  SwitchState& s = Switches();
  std::lock_guard<std::mutex> hold(s.lock);
  s.adviseFailure = FAILED(hr) ? hr : S_OK;
  s.withDescription = description != nullptr;
  s.description = description ? description : L"";
}

HRESULT AdviseFailure(std::wstring& description, bool& withDescription) {
  SwitchState& s = Switches();
  std::lock_guard<std::mutex> hold(s.lock);
  description = s.description;
  withDescription = s.withDescription;
  return s.adviseFailure;
}

void ResetTestState() noexcept {
  {
    SwitchState& s = Switches();
    std::lock_guard<std::mutex> hold(s.lock);
    s.adviseFailure = S_OK;
    s.withDescription = false;
    s.description.clear();
  }
  Stats& c = Counters();
  c.dispatchersCreated = 0;
  c.innerListenersCreated = 0;
  c.setListenerCalls = 0;
  c.eventsDispatched = 0;
  c.sinkCalls = 0;
  c.sinksDropped = 0;
  c.listenerCalls = 0;
}

// ---------------------------------------------------------------- DeliveryCore
DeliveryCore::~DeliveryCore() {
  // Only reached once every thread has ended, so whatever is left was never taken.
  for (Job& job : m_queue) {
    VariantClear(&job.event);
    PendingDone(1);
  }
}

HRESULT DeliveryCore::Advise(IDispatch* sink, DWORD cookie) {
  // Made (and, on refusal, destroyed) outside the lock: both call the sink.
  RegistrationPtr made = std::make_shared<Registration>(Registration{cookie, IDispatchPtr(sink)});
  std::lock_guard<std::mutex> hold(m_lock);
  for (const RegistrationPtr& r : m_registrations)
    if (r->cookie == cookie) return E_INVALIDARG;
  m_registrations.push_back(std::move(made));
  return S_OK;
}

HRESULT DeliveryCore::Unadvise(DWORD cookie) {
  RegistrationPtr removed;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [&](const RegistrationPtr& r) { return r->cookie == cookie; });
    if (it == m_registrations.end()) return CONNECT_E_NOCONNECTION;
    removed = std::move(*it);
    m_registrations.erase(it);
  }
  return S_OK;  // `removed` lets go of the sink here, with no lock held
}

HRESULT DeliveryCore::Dispatch(const VARIANT& event) {
  Job job;
  VariantInit(&job.event);
  // By value: a by-reference event would point into the caller's frame, long gone at delivery.
  const HRESULT hr = VariantCopyInd(&job.event, &event);
  if (FAILED(hr)) return hr;
  PendingAdd(1);  // before the job is visible, so that WaitIdle never sees it finished first
  HRESULT result = S_OK;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopping) {
      result = E_UNEXPECTED;
    } else {
      job.targets.reserve(m_registrations.size());
      for (const RegistrationPtr& r : m_registrations) job.targets.push_back(Target{r->cookie, r->sink.GetInterfacePtr()});
      m_queue.push_back(std::move(job));
      StartThreadsLocked();
      if (m_threads.empty()) {
        m_queue.pop_back();
        result = E_OUTOFMEMORY;
      } else if (m_waiting) {
        m_wake.notify_all();
      }
    }
  }
  if (FAILED(result)) {
    VariantClear(&job.event);
    PendingDone(1);
    return result;
  }
  Counters().eventsDispatched.fetch_add(1, std::memory_order_relaxed);
  return S_OK;
}

void DeliveryCore::SetSerialize(bool serialize) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_serialize = serialize;
  if (!m_queue.empty()) StartThreadsLocked();
  if (m_waiting) m_wake.notify_all();
}

void DeliveryCore::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    threads.swap(m_threads);
    if (m_waiting) m_wake.notify_all();
  }
  const std::thread::id self = std::this_thread::get_id();
  const bool onDeliveryThread =
      std::any_of(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
  for (std::thread& t : threads) {
    if (onDeliveryThread)
      t.detach();  // they drain the queue and end on their own, holding the core
    else
      t.join();
  }
  if (onDeliveryThread) return;
  std::vector<RegistrationPtr> registrations;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    registrations.swap(m_registrations);
  }
}

void DeliveryCore::StartThreadsLocked() {
  size_t wanted = 1;
  if (!m_serialize) wanted = std::clamp(m_active + m_queue.size(), kPoolMin, kPoolMax);
  while (m_threads.size() < wanted) {
    Counters().deliveryThreadsLive.fetch_add(1, std::memory_order_relaxed);  // counted from its start
    try {
      m_threads.emplace_back(&DeliveryCore::ThreadMain, shared_from_this(), m_threads.size());
    } catch (...) {
      Counters().deliveryThreadsLive.fetch_sub(1, std::memory_order_relaxed);
      return;  // what runs already carries on; Dispatch refuses only when nothing runs
    }
  }
}

bool DeliveryCore::CanTakeLocked(size_t index) const {
  if (m_queue.empty()) return false;
  // Serialised: thread 0 alone, and only once the pool's deliveries have ended, so that a switch
  // to serialised delivery never overlaps two deliveries.
  return !m_serialize || (index == 0 && m_active == 0);
}

void DeliveryCore::ThreadMain(std::shared_ptr<DeliveryCore> self, size_t index) {
  SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, "OrvEventDelivery");
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  self->Run(index);
  self.reset();  // the last holder releases the sinks while the thread is still in the apartment
  if (SUCCEEDED(init)) CoUninitialize();
  Counters().deliveryThreadsLive.fetch_sub(1, std::memory_order_relaxed);
}

void DeliveryCore::Run(size_t index) {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    while (!CanTakeLocked(index)) {
      if (m_stopping && (m_queue.empty() || (m_serialize && index != 0))) return;
      ++m_waiting;
      m_wake.wait(hold);
      --m_waiting;
    }
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_active;
    hold.unlock();
    Deliver(job);
    VariantClear(&job.event);
    job.targets.clear();
    PendingDone(1);
    hold.lock();
    --m_active;
    if (m_waiting) m_wake.notify_all();  // thread 0 may be waiting for the pool to finish
  }
}

DeliveryCore::RegistrationPtr DeliveryCore::Lookup(const Target& target) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const RegistrationPtr& r : m_registrations)
    if (r->cookie == target.cookie && r->sink.GetInterfacePtr() == target.sink) return r;
  return nullptr;
}

void DeliveryCore::Drop(const Target& target) {
  RegistrationPtr removed;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const RegistrationPtr& r) {
      return r->cookie == target.cookie && r->sink.GetInterfacePtr() == target.sink;
    });
    if (it == m_registrations.end()) return;
    removed = std::move(*it);
    m_registrations.erase(it);
  }
  Counters().sinksDropped.fetch_add(1, std::memory_order_relaxed);
}

void DeliveryCore::Deliver(Job& job) {
  for (const Target& target : job.targets) {
    for (int attempt = 0;; ++attempt) {
      RegistrationPtr registration = Lookup(target);
      if (!registration) break;  // unadvised since the dispatch
      Counters().sinkCalls.fetch_add(1, std::memory_order_relaxed);
      HRESULT hr;
      try {
        hr = OrvCallEventSink(registration->sink, job.event);
      } catch (...) {
        hr = E_UNEXPECTED;  // a sink that throws across Invoke is treated as any failing sink
      }
      registration.reset();
      if (hr == RPC_E_SERVERCALL_RETRYLATER && attempt < kBusyRetries) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      if (hr == kSinkGone) Drop(target);
      break;  // delivered, or failed in a way that is ignored
    }
  }
}

}  // namespace orvevents

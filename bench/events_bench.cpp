// The event library: 10,000 events dispatched to one sink and delivered, serialised and through
// the pool, straight to a sink and through an inner listener to a COrvEventListener.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "OrvComDef.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

// The component's listener is built with the generator; the two members a derived listener needs
// stand in here (weak: the component's own win wherever it is linked).
__attribute__((weak)) COrvEventListener::COrvEventListener() = default;
__attribute__((weak)) COrvEventListener::~COrvEventListener() = default;

namespace {

// One round of the benchmark: the number dispatched, the number the counter waits for, and the
// factor in the events/s figure.
constexpr int kEvents = 10000;

// Ties COM initialisation to a scope. Both main and Run hold one on the same thread, which is
// allowed because each successful CoInitializeEx is paired with its own CoUninitialize.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// Counts deliveries and wakes the benchmark once a round is complete.
class Counter {
 public:
  void Hit() {
    // fetch_add returns the old value, so adding 1 gives this delivery's own number. With a target
    // of 10,000, only the delivery that moves the count from 9,999 to 10,000 takes the lock; the
    // others cost one atomic add and a load.
    if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == target_.load(std::memory_order_acquire)) {
      // The count changes outside the lock, so the notifier must take it here. Otherwise the wake
      // could fall between the waiter's check of the count and its going to sleep, and be lost.
      std::lock_guard<std::mutex> hold(lock_);
      done_.notify_all();
    }
  }
  // Call this before the round's first dispatch and after the previous round has been waited for,
  // since a late delivery would be counted in the new round.
  void Expect(long n) {
    count_.store(0);
    target_.store(n);
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate makes this return at once when the last delivery came before the wait began.
    done_.wait(hold, [&] { return count_.load() >= target_.load(); });
  }

 private:
  std::atomic<long> count_{0};
  std::atomic<long> target_{0};
  std::mutex lock_;
  std::condition_variable done_;
};

class Sink final : public IOrvEventSink {
 public:
  explicit Sink(Counter& counter) : counter_(counter) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(IDispatch) && riid != __uuidof(IOrvEventSink)) return E_NOINTERFACE;
    *ppv = static_cast<IOrvEventSink*>(this);
    AddRef();
    return S_OK;
  }
  // The sink lives on Run's stack, so the counts are constants and no Release deletes it. It must
  // outlive the references others hold to it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // The arguments are ignored: each call is one delivery, whatever it carries.
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    counter_.Hit();
    return S_OK;
  }

 private:
  Counter& counter_;
};

class Listener final : public COrvEventListener {
 public:
  explicit Listener(Counter& counter) : counter_(counter) {}
  void OnEvent(IUnknownPtr) override { counter_.Hit(); }

 private:
  Counter& counter_;
};

class Event final : public OrvTestObject<IUnknown> {};

void Run(benchmark::State& state, bool serialise, bool throughInnerListener) {
  ComScope com;
  Counter counter;
  Sink sink(counter);
  Listener listener(counter);
  IOrvEventDispatcherPtr dispatcher;
  IOrvInnerEventListenerPtr inner;
  // The inner listener is created only when asked for, because the && stops before CreateInstance
  // otherwise.
  if (FAILED(dispatcher.CreateInstance(CLSID__OrvEventDispatcher)) ||
      (throughInnerListener && FAILED(inner.CreateInstance(CLSID__OrvInnerEventListener)))) {
    state.SkipWithError("the event library is not registered");
    return;
  }
  // The listener is attached before the dispatcher learns of the inner object, so the first event
  // already has somewhere to go.
  if (throughInnerListener) inner->raw_SetListener(&listener);
  dispatcher->raw_SetSerialize(serialise ? VARIANT_TRUE : VARIANT_FALSE);
  dispatcher->raw_Advise(throughInnerListener ? static_cast<IUnknown*>(inner.GetInterfacePtr()) : &sink, 1);
  Event* event = new Event;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_UNKNOWN;
  // The pointer is stored without an AddRef, so the variant is not cleared; the Release at the end
  // of Run gives up the reference from new.
  arg.punkVal = event;
  for (auto _ : state) {
    counter.Expect(kEvents);
    for (int i = 0; i < kEvents; ++i) dispatcher->raw_DispatchEvent(arg);
    // Waiting inside the timed loop makes the figure cover delivery, not just the dispatch calls.
    counter.Wait();
  }
  state.counters["events/s"] = benchmark::Counter((double)kEvents * state.iterations(), benchmark::Counter::kIsRate);
  // Taken down from the source outwards, while the counter, sink and listener on the stack still
  // exist.
  dispatcher = nullptr;
  if (inner) inner->raw_SetListener(nullptr);
  inner = nullptr;
  event->Release();
}

void BM_Dispatch10kSerialised(benchmark::State& state) { Run(state, true, false); }
BENCHMARK(BM_Dispatch10kSerialised)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dispatch10kPool(benchmark::State& state) { Run(state, false, false); }
BENCHMARK(BM_Dispatch10kPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dispatch10kSerialisedThroughInnerListener(benchmark::State& state) { Run(state, true, true); }
BENCHMARK(BM_Dispatch10kSerialisedThroughInnerListener)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A private registry with the event library registered by its own DllRegisterServer.
  char dirTemplate[] = "/tmp/orv-events-bench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
  // literal pointer.
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  setenv("ORV_REGISTRY_DIR", (std::string(dir) + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  OrvTestResetPlatformState();

  int code = 0;
  {
    ComScope com;
    const HRESULT hr = OrvRegisterModule(orv::Utf8ToWide(ORV_EVENTS_MODULE).c_str());
    if (FAILED(hr)) {
      std::fprintf(stderr, "cannot register %s: 0x%08X\n", ORV_EVENTS_MODULE, (unsigned)hr);
      code = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ec;
  // Runs after the inner scope has closed COM, also when registration failed. The error_code
  // overload does not throw, and a failed removal leaves the exit code alone.
  std::filesystem::remove_all(dir, ec);
  return code;
}

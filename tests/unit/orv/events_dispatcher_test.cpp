// The event library's dispatcher, through COM only: registrations, asynchronous and serialised
// delivery, failing sinks, lifetime, the type library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvEvents.h"
#include "OrvTestSupport.h"
#include "OrvTypeLib.h"
#include "OrvWinRegistry.h"
#include "test/OrvComTest.h"
#include "test/OrvEventsTest.h"
#include "test/OrvTypeLibTest.h"

namespace {

// Tests an event dispatcher from both ends. MakeEvent wraps a numbered TestEvent in a VARIANT,
// raw_DispatchEvent hands it over, and the dispatcher's own threads call TestSink::Invoke, which
// reads the number with NumberOf, logs the call and returns a scripted result. A gate can hold a
// delivery inside Invoke, so that a test acts at a known moment; WaitIdle then lets pending
// deliveries finish before the log is compared. A sink does not free itself when its count reaches
// zero, so a dispatcher has to be released before the sinks registered with it are destroyed.
constexpr HRESULT kRetryLater = RPC_E_SERVERCALL_RETRYLATER;
// The dispatcher drops a registration whose sink fails with this, directly or as the scode of an
// exception. The literal has the top bit set; the cast makes it the negative value that FAILED
// looks for.
constexpr HRESULT kSinkGone = (HRESULT)0x800706BA;
constexpr int kWaitMs = 20000;

// ---------------------------------------------------------------- events
// A numbered event object; sinks read the number back through ITestEvent.
struct ITestEvent : public IUnknown {
  virtual int Number() = 0;
};
}  // namespace
ORV_DEFINE_IID(ITestEvent, "6E1D2C44-93A1-4F0B-9C1E-3A5B7D9F1E01");
namespace {

// Lives on the heap with one reference from its creation and deletes itself at zero. The count is
// atomic because the last release may come on a delivery thread.
class TestEvent final : public ITestEvent {
 public:
  explicit TestEvent(int n) : n_(n) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(ITestEvent)) return E_NOINTERFACE;
    *ppv = static_cast<ITestEvent*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  int Number() override { return n_; }

 private:
  std::atomic<ULONG> refs_{1};
  int n_;
};

// The event as the dispatcher takes it: VT_UNKNOWN holding a new TestEvent.
_variant_t MakeEvent(int n) {
  TestEvent* e = new TestEvent(n);
  // false hands the reference from new over to the VARIANT without an AddRef; with true, each
  // event would keep one reference too many and leak.
  return _variant_t(static_cast<IUnknown*>(e), false);
}

// Gives -1 for anything but an object that answers ITestEvent, so a wrong argument shows up in the
// log as -1 and is not dereferenced.
int NumberOf(const VARIANT& v) {
  if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return -1;
  ITestEvent* e = nullptr;
  if (!v.punkVal || FAILED(v.punkVal->QueryInterface(__uuidof(ITestEvent), (void**)&e)) || !e) return -1;
  const int n = e->Number();
  e->Release();
  return n;
}

// ---------------------------------------------------------------- a recording sink
class TestSink final : public IOrvEventSink {
 public:
  struct Call {
    int number;
    std::thread::id thread;
    ULONG comInit;  // the delivery thread's COM initialisation count
    long sequence;  // global order of calls across sinks
  };

  // Sinks given the same counter get numbers from one common sequence, which shows the order of
  // calls across them. With answersSink false, QueryInterface denies IOrvEventSink but still gives
  // IDispatch.
  explicit TestSink(std::atomic<long>* sequence = nullptr, bool answersSink = true)
      : sequence_(sequence), answersSink_(answersSink) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || (answersSink_ && riid == __uuidof(IOrvEventSink))) {
      *ppv = static_cast<IOrvEventSink*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // owned by the test
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT*) override {
    // Accepts one exact form of call: DISPID 1, one unnamed argument and no place for a result.
    // Other calls add to badCalls_ and leave no entry in calls_.
    if (id != 1 || riid != IID_NULL || lcid != LOCALE_USER_DEFAULT || flags != DISPATCH_METHOD || !params ||
        params->cArgs != 1 || params->cNamedArgs != 0 || result) {
      badCalls_++;
      return DISP_E_MEMBERNOTFOUND;
    }
    const int inside = ++inside_;
    int seen = maxInside_.load();
    // Raises maxInside_ to inside unless it is already as high. A failed exchange reloads seen, so
    // if threads with 2 and 3 race, the 3 stays whichever comes first.
    while (inside > seen && !maxInside_.compare_exchange_weak(seen, inside)) {
    }
    const int number = NumberOf(params->rgvarg[0]);
    std::function<void(int)> hook;
    HRESULT hr = S_OK;
    bool asException = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // The call is logged before the gate, so Numbers shows a delivery that is still held.
      // finished_ counts it only after the gate and the hook.
      calls_.push_back(Call{number, std::this_thread::get_id(), OrvComTestInitCount(),
                            sequence_ ? (*sequence_)++ : 0});
      if (!script_.empty()) {
        hr = script_.front();
        script_.pop_front();
      }
      asException = asException_;
      hook = hook_;
      changed_.notify_all();
      if (gateFor_ == number || gateAll_) {
        ++atGate_;
        changed_.notify_all();
        // wait_for gives up lock_ while it waits, which lets OpenGate and the reading methods in.
        // The second notify above wakes WaitAtGate, whose condition is true only once atGate_ has
        // been raised.
        changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return gateOpen_; });
        --atGate_;
      }
    }
    // Runs from a copy and outside lock_, since a hook may call the dispatcher or make it deliver
    // to this sink again; holding the non-recursive mutex would then block.
    if (hook) hook(number);
    --inside_;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++finished_;
      changed_.notify_all();
    }
    // Automation style of failing: the return value is DISP_E_EXCEPTION and the real code travels
    // in scode. The caller then owns the description string and has to free it.
    if (FAILED(hr) && asException && excep) {
      *excep = EXCEPINFO{};
      excep->scode = hr;
      excep->bstrDescription = SysAllocString(L"the sink failed");
      return DISP_E_EXCEPTION;
    }
    return hr;
  }

  // Results of the next calls (S_OK after them).
  void Script(const std::vector<HRESULT>& results, bool asException = false) {
    std::lock_guard<std::mutex> hold(lock_);
    script_.assign(results.begin(), results.end());
    asException_ = asException;
  }
  // Calls for event `number` (or every call) wait until OpenGate.
  void GateOn(int number) {
    std::lock_guard<std::mutex> hold(lock_);
    gateFor_ = number;
  }
  void GateAll() {
    std::lock_guard<std::mutex> hold(lock_);
    gateAll_ = true;
  }
  // The gate stays open for good: gateOpen_ is not reset, so later calls for the gated number pass
  // straight through.
  void OpenGate() {
    std::lock_guard<std::mutex> hold(lock_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  bool WaitAtGate(int n = 1) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return atGate_ >= n; });
  }
  void OnCall(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
  }
  // Until `n` calls have returned.
  bool WaitFinished(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return finished_ >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<int> Numbers() {
    std::vector<int> out;
    for (const Call& c : Calls()) out.push_back(c.number);
    return out;
  }
  int MaxInside() const { return maxInside_.load(); }
  int BadCalls() const { return badCalls_.load(); }
  ULONG References() const { return refs_.load(); }

 private:
  // Starts at 0, as the owning test takes no reference: 0 afterwards means that the dispatcher has
  // let go of the sink fully.
  std::atomic<ULONG> refs_{0};
  std::atomic<long>* sequence_;
  bool answersSink_;
  std::atomic<int> inside_{0};
  std::atomic<int> maxInside_{0};
  std::atomic<int> badCalls_{0};
  // Guards the members from calls_ down to finished_. The counters above are atomic and are read
  // without it.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::deque<HRESULT> script_;
  bool asException_ = false;
  std::function<void(int)> hook_;
  int gateFor_ = -1;
  bool gateAll_ = false;
  bool gateOpen_ = false;
  int atGate_ = 0;
  size_t finished_ = 0;
};

// An object that is no sink at all.
class NotASink final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

std::wstring ErrorDescription() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo also removes the error object from the thread, so a second call in a row finds
  // none and gives an empty text.
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  info->Release();
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  return out;
}

class EventDispatcherTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // S_OK is demanded, not just success: S_FALSE would mean that the thread was already in COM
    // when the test started.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(OrvRegisterModule(L"" ORV_EVENTS_MODULE), S_OK);
    OrvEventTestReset();
    dispatcher_ = Make();
    ASSERT_TRUE(dispatcher_);
  }
  void TearDown() override {
    dispatcher_ = nullptr;  // drains and lets go of the sinks, which the fixture still holds
    sinks_.clear();
    // Switches a chosen Advise failure off even when a test stopped halfway, so that it does not
    // reach the next test.
    OrvEventFailAdvise(S_OK, nullptr);
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  static IOrvEventDispatcherPtr Make() {
    IOrvEventDispatcherPtr d;
    EXPECT_EQ(d.CreateInstance(CLSID__OrvEventDispatcher), S_OK);
    return d;
  }
  void Dispatch(int n) { ASSERT_EQ(dispatcher_->raw_DispatchEvent(MakeEvent(n)), S_OK); }
  static void WaitIdle() { ASSERT_TRUE(OrvEventWaitIdle(kWaitMs)); }

  // A sink that outlives the dispatcher (sinks must outlive every registration).
  TestSink& NewSink(bool numbered = false, bool answersSink = true) {
    // The sinks are held through unique_ptr so that a returned reference stays valid when the
    // vector grows.
    sinks_.push_back(std::make_unique<TestSink>(numbered ? &sequence_ : nullptr, answersSink));
    return *sinks_.back();
  }

  std::atomic<long> sequence_{0};
  std::vector<std::unique_ptr<TestSink>> sinks_;
  // Declared after sinks_ and so destroyed before it, which keeps the order right even without
  // TearDown.
  IOrvEventDispatcherPtr dispatcher_;
};

// ---------------------------------------------------------------- delivery order
TEST_F(EventDispatcherTest, SerialisedDeliveryKeepsDispatchOrderOneAtATimeOnOneLibraryThread) {
  constexpr int kEvents = 10000;
  TestSink& a = NewSink(true);
  TestSink& b = NewSink(true);
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&a, 1), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&b, 2), S_OK);
  for (int i = 0; i < kEvents; ++i) Dispatch(i);
  WaitIdle();

  for (TestSink* sink : {&a, &b}) {
    const std::vector<TestSink::Call> calls = sink->Calls();
    ASSERT_EQ(calls.size(), (size_t)kEvents);
    std::set<std::thread::id> threads;
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(calls[i].number, i);
      threads.insert(calls[i].thread);
      EXPECT_GT(calls[i].comInit, 0u) << "delivery threads join the multithreaded apartment";
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(sink->MaxInside(), 1);
    EXPECT_EQ(sink->BadCalls(), 0);
  }
  // Each event goes to every sink, in the order of registration, before the next event.
  const std::vector<TestSink::Call> ca = a.Calls(), cb = b.Calls();
  EXPECT_EQ(ca.front().thread, cb.front().thread);
  for (int i = 0; i < kEvents; ++i) {
    // Both sinks draw from one counter: event i gives a the number 2i and b 2i + 1, so event 3
    // takes 6 and 7. A b that ran ahead or an event that overtook another would break the pattern.
    ASSERT_EQ(ca[i].sequence, 2L * i);
    ASSERT_EQ(cb[i].sequence, 2L * i + 1);
  }
}

TEST_F(EventDispatcherTest, DispatchReturnsWhileTheDeliveryIsStillRunning) {
  TestSink& sink = NewSink();
  sink.GateOn(0);
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 7), S_OK);
  Dispatch(0);
  ASSERT_TRUE(sink.WaitAtGate());
  Dispatch(1);  // returns although event 0 is still being delivered
  EXPECT_FALSE(OrvEventWaitIdle(20));
  EXPECT_EQ(sink.Numbers(), std::vector<int>({0}));
  sink.OpenGate();
  WaitIdle();
  EXPECT_EQ(sink.Numbers(), std::vector<int>({0, 1}));
}

TEST_F(EventDispatcherTest, UnserialisedDeliveryUsesAPoolOfTwoToFourThreads) {
  TestSink& sink = NewSink();
  // With every call held, deliveries pile up inside the sink. Two at the gate prove that two
  // threads run, while the other events wait for a free one.
  sink.GateAll();
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  for (int i = 0; i < 12; ++i) Dispatch(i);
  ASSERT_TRUE(sink.WaitAtGate(2)) << "two events are delivered at once";
  const OrvEventTestCounters c = OrvEventTestGetCounters();
  EXPECT_GE(c.deliveryThreadsLive, 2);
  EXPECT_LE(c.deliveryThreadsLive, 4);
  sink.OpenGate();
  WaitIdle();
  std::vector<int> numbers = sink.Numbers();
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(numbers[i], i);
  EXPECT_LE(sink.MaxInside(), 4);
  for (const TestSink::Call& call : sink.Calls()) EXPECT_GT(call.comInit, 0u);
}

TEST_F(EventDispatcherTest, AnEventGoesToTheSinksOfItsSnapshotThatAreStillRegistered) {
  TestSink& a = NewSink(true);
  TestSink& b = NewSink(true);
  TestSink& c = NewSink(true);
  // a is registered first and is held in event 1, so b still has its turn for that event ahead
  // when it is unadvised. The snapshot is thus checked twice: it must leave out c, which came
  // later, and skip b, which is no longer registered.
  a.GateOn(1);
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&a, 1), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&b, 2), S_OK);
  Dispatch(1);
  ASSERT_TRUE(a.WaitAtGate());
  Dispatch(2);
  ASSERT_EQ(dispatcher_->raw_Advise(&c, 3), S_OK);  // after both dispatches: gets neither
  ASSERT_EQ(dispatcher_->raw_Unadvise(2), S_OK);    // before its deliveries: gets neither
  a.OpenGate();
  WaitIdle();
  Dispatch(3);
  WaitIdle();
  EXPECT_EQ(a.Numbers(), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(b.Numbers(), std::vector<int>());
  EXPECT_EQ(c.Numbers(), std::vector<int>({3}));
}

TEST_F(EventDispatcherTest, ACookieReusedByAnotherSinkDoesNotReceiveTheFormerSinksEvents) {
  TestSink& gate = NewSink();
  TestSink& first = NewSink();
  TestSink& second = NewSink();
  gate.GateOn(1);
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&gate, 1), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&first, 5), S_OK);
  Dispatch(1);
  ASSERT_TRUE(gate.WaitAtGate());
  ASSERT_EQ(dispatcher_->raw_Unadvise(5), S_OK);
  // The queued event 1 names cookie 5 with first. A check that just asks whether cookie 5 is
  // registered would now say yes and deliver to second, or call first after its Unadvise; both
  // must stay empty.
  ASSERT_EQ(dispatcher_->raw_Advise(&second, 5), S_OK);  // same cookie, another sink
  gate.OpenGate();
  WaitIdle();
  EXPECT_TRUE(first.Numbers().empty());
  EXPECT_TRUE(second.Numbers().empty());
}

// ---------------------------------------------------------------- registrations
TEST_F(EventDispatcherTest, RegistrationErrorsComeWithErrorInformation) {
  TestSink& sink = NewSink();
  NotASink notASink;
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 3), S_OK);
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"null sink", [&] { return dispatcher_->raw_Advise(nullptr, 4); }, E_POINTER},
      {"cookie in use", [&] { return dispatcher_->raw_Advise(&sink, 3); }, E_INVALIDARG},
      {"no sink at all", [&] { return dispatcher_->raw_Advise(&notASink, 4); }, CONNECT_E_CANNOTCONNECT},
      {"unknown cookie", [&] { return dispatcher_->raw_Unadvise(4); }, CONNECT_E_NOCONNECTION},
  };
  ISupportErrorInfoPtr support(dispatcher_);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IOrvEventDispatcher)), S_OK);
  for (const Case& c : cases) {
    // Clears what an earlier case may have left, so that the description must come from this call.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_FALSE(ErrorDescription().empty()) << c.what;
  }
  // The raising wrapper carries the error information along.
  try {
    dispatcher_->Unadvise(99);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), CONNECT_E_NOCONNECTION);
    EXPECT_GT(e.Description().length(), 0u);
  }
  // One delivery shows that the refused calls left the registration under cookie 3 alone, without
  // adding a second one for the same sink.
  Dispatch(1);
  WaitIdle();
  EXPECT_EQ(sink.Numbers(), std::vector<int>({1}));
}

TEST_F(EventDispatcherTest, ASinkWithoutTheSinkInterfaceIsCalledThroughIDispatch) {
  TestSink& plain = NewSink(false, /*answersSink=*/false);
  ASSERT_EQ(dispatcher_->raw_Advise(&plain, 1), S_OK);
  Dispatch(4);
  WaitIdle();
  EXPECT_EQ(plain.Numbers(), std::vector<int>({4}));
}

TEST_F(EventDispatcherTest, AdviseFailsWithTheChosenFailureWhileTheSwitchIsOn) {
  TestSink& sink = NewSink();
  OrvEventFailAdvise(E_ACCESSDENIED, L"refused by the test");
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(dispatcher_->raw_Advise(&sink, 1), E_ACCESSDENIED);
  EXPECT_EQ(ErrorDescription(), L"refused by the test");
  // A null text makes Advise fail without an error object; the one set before was already taken by
  // ErrorDescription.
  OrvEventFailAdvise(E_ABORT, nullptr);
  EXPECT_EQ(dispatcher_->raw_Advise(&sink, 1), E_ABORT);
  EXPECT_FALSE(OrvComTestThreadHasErrorInfo());
  OrvEventFailAdvise(S_OK, nullptr);
  EXPECT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
}

// ---------------------------------------------------------------- failing sinks
TEST_F(EventDispatcherTest, FailingSinksAreRetriedDroppedOrIgnored) {
  // A busy sink is called again up to three times: with five busy results, 1 + 3 = 4 calls are
  // made and the fifth result stays unused. A sink that is gone is dropped after one call; with
  // other failures it stays registered but the event is not repeated.
  struct Case {
    const char* what;
    std::vector<HRESULT> results;  // of the calls for the first event
    bool asException;              // the failure comes as DISP_E_EXCEPTION with its scode
    size_t firstEventCalls;
    bool keptAfterwards;
  } cases[] = {
      {"busy, then answers", {kRetryLater, kRetryLater, S_OK}, false, 3, true},
      {"busy four times: three retries", {kRetryLater, kRetryLater, kRetryLater, kRetryLater, kRetryLater}, false, 4, true},
      {"busy, as an exception", {kRetryLater, S_OK}, true, 2, true},
      {"gone", {kSinkGone}, false, 1, false},
      {"gone, as an exception", {kSinkGone}, true, 1, false},
      {"other failure", {E_FAIL}, false, 1, true},
      {"other failure, as an exception", {E_ACCESSDENIED}, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IOrvEventDispatcherPtr d = Make();
    ASSERT_EQ(d->raw_SetSerialize(VARIANT_TRUE), S_OK);
    // These sinks are locals declared after d, so they would be destroyed first; the d = nullptr
    // at the end of the round makes the dispatcher let go of them in time.
    TestSink failing, other;
    failing.Script(c.results, c.asException);
    ASSERT_EQ(d->raw_Advise(&failing, 1), S_OK);
    ASSERT_EQ(d->raw_Advise(&other, 2), S_OK);
    ASSERT_EQ(d->raw_DispatchEvent(MakeEvent(1)), S_OK);
    WaitIdle();
    EXPECT_EQ(failing.Calls().size(), c.firstEventCalls);
    failing.Script({});
    ASSERT_EQ(d->raw_DispatchEvent(MakeEvent(2)), S_OK);
    WaitIdle();
    // For the case of five busy results 4 + 1 = 5 calls, for a sink that is gone 1 + 0 = 1.
    EXPECT_EQ(failing.Calls().size(), c.firstEventCalls + (c.keptAfterwards ? 1 : 0));
    EXPECT_EQ(d->raw_Unadvise(1), c.keptAfterwards ? S_OK : CONNECT_E_NOCONNECTION);
    EXPECT_EQ(other.Numbers(), std::vector<int>({1, 2})) << "the other sink is not held up";
    d = nullptr;
    EXPECT_EQ(failing.References(), 0u);
  }
}

// ---------------------------------------------------------------- calls back into the dispatcher
TEST_F(EventDispatcherTest, ASinkMayCallTheDispatcherWhileItIsBeingCalled) {
  TestSink& a = NewSink();
  TestSink& b = NewSink();
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  IOrvEventDispatcher* raw = dispatcher_;
  // Runs on the delivery thread in the middle of event 1, so the three calls succeed only if the
  // dispatcher holds no lock against them while it calls a sink. Event 2 comes back here as well;
  // without the test for n it would dispatch itself again and again.
  a.OnCall([&](int n) {
    if (n != 1) return;
    EXPECT_EQ(raw->raw_Unadvise(2), S_OK);
    EXPECT_EQ(raw->raw_Advise(&b, 3), S_OK);
    EXPECT_EQ(raw->raw_DispatchEvent(MakeEvent(2)), S_OK);
  });
  ASSERT_EQ(dispatcher_->raw_Advise(&a, 1), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&b, 2), S_OK);
  Dispatch(1);
  WaitIdle();
  EXPECT_EQ(a.Numbers(), std::vector<int>({1, 2}));
  // Event 1's (2, b) was unadvised before its turn; event 2 was dispatched to (3, b).
  EXPECT_EQ(b.Numbers(), std::vector<int>({2}));
}

// ---------------------------------------------------------------- lifetime
TEST_F(EventDispatcherTest, TheFinalReleaseDrainsTheQueueAndEndsTheThreads) {
  TestSink& sink = NewSink();
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  for (int i = 0; i < 200; ++i) Dispatch(i);
  dispatcher_ = nullptr;  // returns once everything is delivered and the thread has ended
  EXPECT_EQ(sink.Calls().size(), 200u);
  EXPECT_EQ(sink.References(), 0u);
  const OrvEventTestCounters c = OrvEventTestGetCounters();
  EXPECT_EQ(c.dispatchersLive, 0);
  EXPECT_EQ(c.deliveryThreadsLive, 0);
}

TEST_F(EventDispatcherTest, TheFinalReleaseOnADeliveryThreadLeavesTheThreadsToFinish) {
  TestSink& sink = NewSink();
  ASSERT_EQ(dispatcher_->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  // Detach moves the fixture's reference out without releasing it, so TearDown finds a null
  // pointer and the exchange in the hook leads to the final Release.
  std::atomic<IOrvEventDispatcher*> held{dispatcher_.Detach()};  // the sink lets go of the last reference
  sink.OnCall([&](int n) {
    if (n == 0) held.exchange(nullptr)->Release();
  });
  // The gate holds event 0 ahead of the hook, until all three events are queued. Without it the
  // hook could set held to null while the loop below still calls through it.
  sink.GateOn(0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(held.load()->raw_DispatchEvent(MakeEvent(i)), S_OK);
  sink.OpenGate();
  ASSERT_TRUE(sink.WaitFinished(3));
  // A thread cannot join itself, so the release inside the hook returns before the thread ends;
  // the counter has to be polled.
  ASSERT_TRUE(orvtest::WaitUntil([] { return OrvEventTestGetCounters().deliveryThreadsLive == 0; }, kWaitMs));
  EXPECT_EQ(sink.Numbers(), std::vector<int>({0, 1, 2}));
  EXPECT_EQ(OrvEventTestGetCounters().dispatchersLive, 0);
  EXPECT_EQ(sink.References(), 0u);
}

TEST_F(EventDispatcherTest, TheModuleCanUnloadOnceEveryObjectAndThreadIsGone) {
  // RTLD_NOLOAD gives a handle just when the module is already loaded, but still adds a reference,
  // which dlclose gives back at the end.
  void* module = dlopen(ORV_EVENTS_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  TestSink& sink = NewSink();
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  Dispatch(1);
  EXPECT_EQ(canUnload(), S_FALSE);
  dispatcher_ = nullptr;
  // S_OK is due at once, without a wait, since the final release outside a delivery thread ends
  // the delivery threads before it returns.
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(module);
}

TEST_F(EventDispatcherTest, WaitIdleCoversEveryDispatcherAndAnnouncedBusySections) {
  IOrvEventDispatcherPtr other = Make();
  TestSink& a = NewSink();
  TestSink& b = NewSink();
  a.GateOn(1);
  ASSERT_EQ(dispatcher_->raw_Advise(&a, 1), S_OK);
  ASSERT_EQ(other->raw_Advise(&b, 1), S_OK);
  Dispatch(1);
  ASSERT_EQ(other->raw_DispatchEvent(MakeEvent(2)), S_OK);
  ASSERT_TRUE(a.WaitAtGate());
  // other may be done with event 2 by now; the held delivery of the first dispatcher alone must
  // keep the wait from succeeding.
  EXPECT_FALSE(OrvEventWaitIdle(10));
  a.OpenGate();
  WaitIdle();
  EXPECT_EQ(b.Numbers(), std::vector<int>({2}));
  // A busy section counts as pending work although no event is queued, until the matching
  // OrvEventBusyEnd.
  ASSERT_TRUE(OrvEventBusyBegin());
  EXPECT_FALSE(OrvEventWaitIdle(10));
  OrvEventBusyEnd();
  EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
}

TEST_F(EventDispatcherTest, TheEventIsCopiedByValue) {
  TestSink& sink = NewSink();
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  sink.GateOn(5);
  {
    _variant_t event = MakeEvent(5);
    VARIANT byRef;
    VariantInit(&byRef);
    // The VARIANT passed in merely points to event, which is destroyed at the end of the block. A
    // dispatcher that queued this pointer would be left with a dangling one, so it has to take the
    // value behind it.
    byRef.vt = VT_BYREF | VT_VARIANT;
    byRef.pvarVal = &event;
    ASSERT_EQ(dispatcher_->raw_DispatchEvent(byRef), S_OK);
  }  // the caller's VARIANT is gone before the delivery reads it
  sink.OpenGate();
  WaitIdle();
  EXPECT_EQ(sink.Numbers(), std::vector<int>({5}));
}

// ---------------------------------------------------------------- registration
// The default value (or `name`) of a key under HKEY_CLASSES_ROOT; empty when absent.
std::wstring ClassesValue(const std::wstring& key, const wchar_t* name = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"";
  wchar_t buffer[1024] = {};
  // The last character is held back from the size, so the zeroed buffer keeps its terminator even
  // for a value stored without one. A value too long for the rest makes the query fail and gives
  // an empty text, like a missing key.
  DWORD type = 0, size = sizeof buffer - sizeof(wchar_t);
  const LSTATUS status = RegQueryValueExW(h, name, nullptr, &type, (LPBYTE)buffer, &size);
  RegCloseKey(h);
  return status == ERROR_SUCCESS ? std::wstring(buffer) : L"";
}

TEST_F(EventDispatcherTest, RegistrationWritesBothClassesAndUnregistrationRemovesThem) {
  const std::wstring classes[][2] = {{L"{B6502C3C-7058-4C79-92A0-EAE19336F752}", L"OrvEventLib._OrvEventDispatcher"},
                                     {L"{49070224-C1E7-46FE-94B9-F20C6D629347}", L"OrvEventLib._OrvInnerEventListener"}};
  for (const auto& [clsid, progId] : classes) {
    const std::wstring key = L"CLSID\\" + clsid;
    EXPECT_EQ(ClassesValue(key + L"\\InprocServer32"), orvtest::ToWin(ORV_EVENTS_MODULE)) << progId;
    EXPECT_EQ(ClassesValue(key + L"\\InprocServer32", L"ThreadingModel"), L"Free") << progId;
    EXPECT_EQ(ClassesValue(key + L"\\ProgID"), progId + L".1");
    EXPECT_EQ(ClassesValue(progId + L"\\CLSID"), clsid);
  }
  EXPECT_EQ(ClassesValue(L"TypeLib\\{9EAF539D-0DDB-48D1-B8F7-E1A9866837D0}\\1.0"), L"OrvEvent 1.0 Type Library");
  EXPECT_EQ(ClassesValue(L"Interface\\{8DB0A335-BB6B-46EB-894A-672237B4F848}"), L"IOrvEventDispatcher");

  // Errors name the class by its ProgID.
  SetErrorInfo(0, nullptr);
  ASSERT_EQ(dispatcher_->raw_Unadvise(12), CONNECT_E_NOCONNECTION);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR source = nullptr;
  info->GetSource(&source);
  EXPECT_EQ(std::wstring(source ? source : L""), L"OrvEventLib._OrvEventDispatcher.1");
  SysFreeString(source);
  info->Release();

  dispatcher_ = nullptr;
  ASSERT_EQ(OrvUnregisterModule(L"" ORV_EVENTS_MODULE), S_OK);
  for (const auto& [clsid, progId] : classes) {
    EXPECT_EQ(ClassesValue(L"CLSID\\" + clsid + L"\\InprocServer32"), L"") << progId;
    EXPECT_EQ(ClassesValue(progId + L"\\CLSID"), L"") << progId;
  }
  EXPECT_EQ(ClassesValue(L"TypeLib\\{9EAF539D-0DDB-48D1-B8F7-E1A9866837D0}\\1.0"), L"");
  IOrvEventDispatcherPtr gone;
  EXPECT_EQ(gone.CreateInstance(CLSID__OrvEventDispatcher), REGDB_E_CLASSNOTREG);
}

// ---------------------------------------------------------------- type library and IDispatch
TEST_F(EventDispatcherTest, TheTypeLibraryMatchesTheHeader) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(L"" ORV_EVENTS_MODULE, &lib), S_OK);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->libid, LIBID_OrvEventLib);
  using orv::typelib::MethodKind;
  EXPECT_EQ(OrvTlbCheckInterface<IOrvEventDispatcher>(
                *model, L"IOrvEventDispatcher",
                {OrvTlbDescribe(L"Advise", MethodKind::Method, 1, &IOrvEventDispatcher::raw_Advise),
                 OrvTlbDescribe(L"Unadvise", MethodKind::Method, 2, &IOrvEventDispatcher::raw_Unadvise),
                 OrvTlbDescribe(L"DispatchEvent", MethodKind::Method, 3, &IOrvEventDispatcher::raw_DispatchEvent),
                 OrvTlbDescribe(L"SetSerialize", MethodKind::Method, 4, &IOrvEventDispatcher::raw_SetSerialize)}),
            L"");
  // SetListener carries a C++ pointer, which the library cannot describe: only the IID is kept.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvInnerEventListener>(*model, L"IOrvInnerEventListener", {}), L"");
  // Slots 0 to 2 belong to IUnknown and 3 to 6 to IDispatch, so the first method that follows them
  // is in slot 7.
  EXPECT_EQ(OrvVtableSlot(&IOrvInnerEventListener::raw_SetListener), 7);
  // The dispinterface: OnEvent, DISPID 1, one VARIANT.
  const orv::typelib::Type* sink = model->Find(L"IOrvEventSink");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->kind, orv::typelib::TypeKind::DispInterface);
  EXPECT_EQ(sink->guid, __uuidof(IOrvEventSink));
  ASSERT_EQ(sink->methods.size(), 1u);
  EXPECT_EQ(sink->methods[0].name, L"OnEvent");
  EXPECT_EQ(sink->methods[0].dispid, DISPID_IOrvEventSink_OnEvent);
  ASSERT_EQ(sink->methods[0].params.size(), 1u);
  EXPECT_EQ(sink->methods[0].params[0].type.base, orv::typelib::BaseType::Variant);
  for (const auto& [name, clsid] : {std::pair{L"_OrvEventDispatcher", CLSID__OrvEventDispatcher},
                                    std::pair{L"_OrvInnerEventListener", CLSID__OrvInnerEventListener}}) {
    const orv::typelib::Type* coclass = model->Find(name);
    ASSERT_NE(coclass, nullptr) << name;
    EXPECT_EQ(coclass->guid, clsid);
  }
  lib->Release();
}

TEST_F(EventDispatcherTest, DispatchEventByNameThroughIDispatch) {
  TestSink& sink = NewSink();
  ASSERT_EQ(dispatcher_->raw_Advise(&sink, 1), S_OK);
  IDispatchPtr dispatch(dispatcher_);
  ASSERT_TRUE(dispatch);
  // All lower case, against DispatchEvent in the type library: names in IDispatch are looked up
  // without regard to case. The cast is needed because the parameter is not const.
  LPOLESTR name = const_cast<LPOLESTR>(L"dispatchevent");
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 3);
  _variant_t event = MakeEvent(8);
  // One argument and no named ones, in the order of the structure: arguments, DISPIDs of the named
  // ones, then the two counts.
  DISPPARAMS params{&event, nullptr, 1, 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &excep, &argErr), S_OK);
  WaitIdle();
  EXPECT_EQ(sink.Numbers(), std::vector<int>({8}));
}

}  // namespace

// The event library's inner listener, through COM only: the calls of the listener's OnEvent, the
// exceptions it throws, and detaching the listener while calls are in flight.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#ifdef ORV_ITEMS_MODULE
#include "OrvItems.h"
#endif
#include "OrvTestSupport.h"
#include "OrvTypeLib.h"
#include "test/OrvComTest.h"
#include "test/OrvEventsTest.h"

// The component's listener is built with the generator; this executable links none of the
// component, so the two members a derived test listener needs stand in here (weak: the
// component's own win wherever it is linked).
__attribute__((weak)) COrvEventListener::COrvEventListener() = default;
__attribute__((weak)) COrvEventListener::~COrvEventListener() = default;

namespace {

// Upper bound in milliseconds for each timed wait in these tests. The waits end early once their
// condition holds, so the full 20 seconds pass only when something is stuck.
constexpr int kWaitMs = 20000;

// A listener that records its calls; OnEvent may block until released, or run a hook.
class TestListener final : public COrvEventListener {
 public:
  void OnEvent(IUnknownPtr piEvent) override {
    std::function<void()> hook;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Stored as a bare pointer with no reference taken, so recording does not disturb the
      // reference count the first test checks. Use it for identity only.
      events_.push_back(piEvent.GetInterfacePtr());
      threads_.push_back(std::this_thread::get_id());
      // Copied while the lock is held so that it can be called after the lock is gone.
      hook = hook_;
      // Raised before the blocking wait, so WaitEntered can return while this call is still inside
      // OnEvent.
      ++entered_;
      changed_.notify_all();
      // The wait gives up lock_ while it sleeps, which lets Release, Events and WaitEntered in.
      // After kWaitMs the call goes on even if nobody released it.
      if (block_) changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return released_; });
    }
    // Runs without lock_, so a hook may call back into this listener or into SetListener without
    // holding up other calls.
    if (hook) hook();
    // The last step of the call: the stamp marks the end of the hook and the wait, not the arrival
    // of the event.
    endedAt_.store(++clock_);
  }

  // Takes effect for calls that enter OnEvent afterwards; a call that is already past its check
  // does not stop.
  void Block() {
    std::lock_guard<std::mutex> hold(lock_);
    block_ = true;
  }
  // Lasting: released_ is not set back, so later calls pass straight through even with block_
  // still set.
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  void OnCall(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
  }
  // Counts entries since construction, not since the last wait. Returns false if fewer than n
  // calls have entered by the timeout.
  bool WaitEntered(int n = 1) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return entered_ >= n; });
  }
  std::vector<IUnknown*> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // Entry i belongs to the event at index i of Events(), since both are pushed under one hold of
  // the lock.
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }
  // A logical clock shared with the test, to order "OnEvent ended" against other steps.
  static long Tick() { return ++clock_; }
  // 0 until a call has ended, because the first tick is 1. With several calls it holds the stamp
  // of the one that stored last.
  long EndedAt() const { return endedAt_.load(); }

 private:
  // Static, so stamps from OnEvent and from Tick() come from one sequence and can be compared. It
  // is not reset between tests; only the order of two stamps means anything, not their values.
  static inline std::atomic<long> clock_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<IUnknown*> events_;
  std::vector<std::thread::id> threads_;
  std::function<void()> hook_;
  bool block_ = false;
  bool released_ = false;
  int entered_ = 0;
  std::atomic<long> endedAt_{0};
};

// A listener whose OnEvent throws what it is told to.
class ThrowingListener final : public COrvEventListener {
 public:
  explicit ThrowingListener(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  void OnEvent(IUnknownPtr) override { thrower_(); }

 private:
  std::function<void()> thrower_;
};

// Offers no interface beyond IUnknown; the tests look only at its address and its reference count.
class Event final : public OrvTestObject<IUnknown> {};

// Invoke(1, ...) with one argument, as a source calls a sink.
HRESULT Fire(IDispatch* sink, const VARIANT& arg) {
  // A shallow copy, because DISPPARAMS wants a non-const argument. It takes no reference and must
  // not be cleared: the caller's VARIANT still owns the content.
  VARIANT copy = arg;
  DISPPARAMS params{&copy, nullptr, 1, 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  const HRESULT hr =
      sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &excep, &argErr);
  // The caller owns the strings of an EXCEPINFO. SysFreeString accepts null, so this also holds
  // when Invoke filled in nothing.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

// Reads the calling thread's error object, so call it on the thread that made the failing call.
// GetErrorInfo also removes the object, so a second call gives an empty string.
std::wstring ErrorDescription() {
  IErrorInfo* info = nullptr;
  // With no error object GetErrorInfo returns S_FALSE, which is a success code; hence the
  // comparison with S_OK rather than a FAILED test.
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  info->Release();
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  return out;
}

// Runs `body` on a thread of its own (joined into the apartment) and reports whether it ended in
// time; a body that never ends is left behind, failing the test rather than hanging it.
bool RunOnThread(std::function<void()> body) {
  // Shared with the thread, because a thread left behind may still set the flag after this
  // function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body = std::move(body), done] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    body();
    CoUninitialize();
    done->store(true);
  });
  if (!orvtest::WaitUntil([&] { return done->load(); }, kWaitMs)) {
    // Destroying a std::thread that is still joinable ends the process, so it has to be detached
    // before returning.
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// Sets up one inner listener, seen through two interfaces: inner_ attaches and detaches the test's
// listener, sink_ receives the events. Each test starts with no listener attached.
class InnerListenerTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The multithreaded apartment lets the tests hand plain interface pointers to other threads of
    // that apartment without marshalling. Insisting on S_OK also rejects a thread where COM was
    // already initialised, which would give S_FALSE.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(OrvRegisterModule(L"" ORV_EVENTS_MODULE), S_OK);
    // Comes before CreateInstance so that the counters include this test's own inner listener; the
    // last assertions on innerListenersCreated expect exactly 1.
    OrvEventTestReset();
    ASSERT_EQ(inner_.CreateInstance(CLSID__OrvInnerEventListener), S_OK);
    sink_ = inner_;  // IOrvEventSink: the IDispatch a source calls
    ASSERT_TRUE(sink_);
    event_ = new Event;
  }
  void TearDown() override {
    // The check matters when SetUp stopped at a failed assertion: TearDown still runs, with inner_
    // empty.
    if (inner_) inner_->raw_SetListener(nullptr);
    // Both pointers are emptied here rather than by the fixture's destructor, which would release
    // them only after CoUninitialize.
    sink_ = nullptr;
    inner_ = nullptr;
    if (event_) event_->Release();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // The `true` adds a reference that the variant releases when it is destroyed. Without it each
  // argument would use up the reference event_ holds.
  _variant_t EventArg() { return _variant_t(static_cast<IUnknown*>(event_), true); }

  IOrvInnerEventListenerPtr inner_;
  IOrvEventSinkPtr sink_;
  // A plain pointer that owns one reference, given back in TearDown.
  Event* event_ = nullptr;
};

TEST_F(InnerListenerTest, AnEventReachesTheListenersOnEventOnTheCallingThread) {
  TestListener listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
  // As VT_DISPATCH too, and by reference.
  IDispatch* asDispatch = reinterpret_cast<IDispatch*>(static_cast<IUnknown*>(event_));  // only passed on
  // A plain VARIANT rather than _variant_t: it holds no reference and is not cleared, so nothing
  // is called through the pointer that merely poses as an IDispatch.
  VARIANT disp;
  VariantInit(&disp);
  disp.vt = VT_DISPATCH;
  disp.pdispVal = asDispatch;
  EXPECT_EQ(Fire(sink_, disp), S_OK);
  _variant_t inner = EventArg();
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_VARIANT;
  // Points at the local variant, which has to outlive the call.
  byRef.pvarVal = &inner;
  EXPECT_EQ(Fire(sink_, byRef), S_OK);

  const std::vector<IUnknown*> events = listener.Events();
  ASSERT_EQ(events.size(), 3u);
  for (IUnknown* e : events) EXPECT_EQ(e, static_cast<IUnknown*>(event_));
  for (std::thread::id t : listener.Threads()) EXPECT_EQ(t, std::this_thread::get_id());
  // The two are the one held by event_ and the one in the variant `inner`, still in scope. A third
  // would mean that a delivery kept its reference.
  EXPECT_EQ(event_->References(), 2u) << "the listener's reference is gone again (the test holds two)";
}

TEST_F(InnerListenerTest, CallsThatAreNoEventDeliveryAreRefused) {
  TestListener listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  // One valid argument shared by the cases that differ only in DISPID, flags or naming, so each
  // refusal has a single cause.
  _variant_t arg = EventArg();
  DISPPARAMS one{&arg, nullptr, 1, 0};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  _variant_t number(int32_t(5));
  DISPPARAMS wrongType{&number, nullptr, 1, 0};
  DISPID named = 0;
  // The same argument, but with one named argument counted, which makes it named instead of
  // positional.
  DISPPARAMS withName{&arg, &named, 1, 1};
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    DISPPARAMS* params;
    HRESULT expected;
  } cases[] = {
      {"another DISPID", 2, DISPATCH_METHOD, &one, DISP_E_MEMBERNOTFOUND},
      {"a property get", 1, DISPATCH_PROPERTYGET, &one, DISP_E_MEMBERNOTFOUND},
      {"no argument", 1, DISPATCH_METHOD, &none, DISP_E_BADPARAMCOUNT},
      {"not an object", 1, DISPATCH_METHOD, &wrongType, DISP_E_TYPEMISMATCH},
      {"a named argument", 1, DISPATCH_METHOD, &withName, DISP_E_NONAMEDARGS},
  };
  for (const Case& c : cases) {
    UINT argErr = 99;
    // Calls Invoke directly because Fire fixes the DISPID, the flags and the argument layout. The
    // result and EXCEPINFO pointers are null here, so a refusal has to cope without them.
    EXPECT_EQ(sink_->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, c.params, nullptr, nullptr, &argErr),
              c.expected)
        << c.what;
  }
  EXPECT_TRUE(listener.Events().empty());
  // The names a script would use.
  LPOLESTR name = const_cast<LPOLESTR>(L"onevent");
  DISPID id = 0;
  EXPECT_EQ(sink_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  // The same DISPID that Fire uses, reached here through an all-lowercase name.
  EXPECT_EQ(id, 1);
  name = const_cast<LPOLESTR>(L"Other");
  EXPECT_EQ(sink_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  // id still held 1 from the lookup before, so this shows that a failed lookup overwrites it.
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(InnerListenerTest, WithoutAListenerTheEventIsDropped) {
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
  TestListener listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  ASSERT_EQ(inner_->raw_SetListener(nullptr), S_OK);
  // The first Fire covers a listener never set, this one a listener set and then removed.
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
  EXPECT_TRUE(listener.Events().empty());
  EXPECT_EQ(OrvEventTestGetCounters().listenerCalls, 0);
}

TEST_F(InnerListenerTest, EveryExceptionOfOnEventBecomesEFailWithErrorInformation) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    // Text the error description must contain. Empty means that any non-empty description will do.
    std::wstring inDescription;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the store is gone"); }, L"the store is gone"},
      {"a COM error", [] { throw _com_error(E_ACCESSDENIED); }, L""},
      {"anything else", [] { throw 42; }, L""},
  };
  for (const Case& c : cases) {
    ThrowingListener listener(c.thrower);
    ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
    // Drops any error object left on this thread, so the description read below can only come from
    // this call.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(Fire(sink_, EventArg()), E_FAIL) << c.what;
    const std::wstring description = ErrorDescription();
    EXPECT_FALSE(description.empty()) << c.what;
    if (!c.inDescription.empty()) {
      EXPECT_NE(description.find(c.inDescription), std::wstring::npos) << c.what;
    }
    // The listener lives for one round of the loop, so it must be detached before it goes out of
    // scope.
    ASSERT_EQ(inner_->raw_SetListener(nullptr), S_OK);
  }
  // Still working afterwards.
  TestListener listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
  EXPECT_EQ(listener.Events().size(), 1u);
}

TEST_F(InnerListenerTest, ClearingTheListenerWaitsForACallInFlightOnAnotherThread) {
  // On the heap so that the test can destroy it at a chosen moment, right after the clearing call
  // has returned.
  auto listener = std::make_unique<TestListener>();
  listener->Block();
  ASSERT_EQ(inner_->raw_SetListener(listener.get()), S_OK);
  IOrvEventSink* sink = sink_;
  _variant_t arg = EventArg();
  std::thread source([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(Fire(sink, arg), S_OK);
    CoUninitialize();
  });
  // Makes sure the call is inside OnEvent before anyone tries to clear the listener; otherwise
  // there would be nothing to wait for.
  ASSERT_TRUE(listener->WaitEntered());

  std::atomic<long> clearedAt{0};
  // Taken after the SetListener above, so the next rise of the counter is the owner thread's call.
  const int64_t calls = OrvEventTestGetCounters().setListenerCalls;
  IOrvInnerEventListener* inner = inner_;
  std::thread owner([&] {
    EXPECT_EQ(inner->raw_SetListener(nullptr), S_OK);
    clearedAt.store(TestListener::Tick());
  });
  // Releases OnEvent only once the owner's call has been counted. Releasing earlier could let
  // OnEvent end first, and the test would pass without any overlap.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return OrvEventTestGetCounters().setListenerCalls > calls; }, kWaitMs));
  listener->Release();
  owner.join();
  source.join();
  // 0 would mean that OnEvent never finished, and would satisfy the comparison below for the wrong
  // reason.
  ASSERT_NE(listener->EndedAt(), 0);
  // If OnEvent ends at tick 7, the owner can tick 8 at the earliest, and 7 < 8 holds. A
  // SetListener that did not wait could tick first and reverse the order.
  EXPECT_LT(listener->EndedAt(), clearedAt.load()) << "SetListener(nullptr) returned while OnEvent still ran";
  listener.reset();  // safe once SetListener(nullptr) has returned
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
}

TEST_F(InnerListenerTest, OnEventMayClearItsOwnListenerWithoutWaitingForItself) {
  TestListener listener;
  IOrvInnerEventListener* inner = inner_;
  // The clearing call comes from inside the very delivery it would normally wait for, on the same
  // thread.
  listener.OnCall([&] { EXPECT_EQ(inner->raw_SetListener(nullptr), S_OK); });
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  IOrvEventSink* sink = sink_;
  _variant_t arg = EventArg();
  // On a thread of its own, so that a self-deadlock shows up as a failed assertion after the
  // timeout.
  ASSERT_TRUE(RunOnThread([&] { EXPECT_EQ(Fire(sink, arg), S_OK); })) << "the listener waited for its own call";
  EXPECT_EQ(listener.Events().size(), 1u);
  EXPECT_EQ(Fire(sink_, EventArg()), S_OK);
  EXPECT_EQ(listener.Events().size(), 1u) << "detached";
}

TEST_F(InnerListenerTest, OnEventClearingItsListenerStillWaitsForTheCallsOnOtherThreads) {
  // The first call blocks until released; the second clears the listener from inside OnEvent.
  struct TwoCalls final : public COrvEventListener {
    IOrvInnerEventListener* inner = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
    std::atomic<long> firstEndedAt{0};
    std::atomic<long> clearedAt{0};
    void OnEvent(IUnknownPtr) override {
      int n;
      {
        std::unique_lock<std::mutex> hold(lock);
        // Numbered under the lock, so exactly one call gets 1 and takes the blocking role,
        // whichever thread it runs on.
        n = ++calls;
        changed.notify_all();
        if (n == 1) changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return released; });
      }
      if (n == 1) {
        firstEndedAt.store(TestListener::Tick());
      } else {
        // Runs without holding `lock`; the first call needs that lock to wake up and finish while
        // this one waits for it.
        EXPECT_EQ(inner->raw_SetListener(nullptr), S_OK);
        clearedAt.store(TestListener::Tick());
      }
    }
  } listener;
  listener.inner = inner_;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  IOrvEventSink* sink = sink_;
  _variant_t arg = EventArg();
  std::thread first([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(Fire(sink, arg), S_OK);
    CoUninitialize();
  });
  {
    std::unique_lock<std::mutex> hold(listener.lock);
    // The second thread starts only after this, which guarantees that the first thread's call is
    // number 1.
    ASSERT_TRUE(listener.changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return listener.calls == 1; }));
  }
  const int64_t before = OrvEventTestGetCounters().setListenerCalls;
  auto secondDone = std::make_shared<std::atomic<bool>>(false);
  std::thread second([&, secondDone] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(Fire(sink, arg), S_OK);
    CoUninitialize();
    secondDone->store(true);
  });
  // The second call is now in SetListener while the first is still blocked; only then is the first
  // released.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return OrvEventTestGetCounters().setListenerCalls > before; }, kWaitMs));
  {
    std::lock_guard<std::mutex> hold(listener.lock);
    listener.released = true;
    listener.changed.notify_all();
  }
  first.join();
  // Checked before join, which has no timeout and would hang if the clearing call never came back.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return secondDone->load(); }, kWaitMs)) << "the clearing call waited for itself";
  second.join();
  ASSERT_NE(listener.clearedAt.load(), 0);
  EXPECT_LT(listener.firstEndedAt.load(), listener.clearedAt.load())
      << "SetListener(nullptr) returned while OnEvent still ran on the other thread";
}

TEST_F(InnerListenerTest, NoOnEventRunsAfterSetListenerNullReturnedUnderLoad) {
  struct Guarded final : public COrvEventListener {
    // Set after SetListener(nullptr) has returned, so a call that sees it true has started too
    // late.
    std::atomic<bool> gone{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    void OnEvent(IUnknownPtr) override {
      if (gone.load()) lateCalls++;
      calls++;
    }
  };
  IOrvEventSink* sink = sink_;
  // Shared by the four source threads; Fire only copies it, so they need no lock.
  _variant_t arg = EventArg();
  std::atomic<bool> stop{false};
  std::vector<std::thread> sources;
  for (int i = 0; i < 4; ++i)
    sources.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      while (!stop.load()) EXPECT_EQ(Fire(sink, arg), S_OK);
      CoUninitialize();
    });
  // Each round attaches a new listener under constant fire and removes it again. Between rounds
  // the sources still expect S_OK, as events without a listener are dropped.
  for (int round = 0; round < 200; ++round) {
    Guarded listener;
    ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
    // Lets at least one delivery arrive first, so that the removal happens amid real traffic and
    // not before it begins.
    orvtest::WaitUntil([&] { return listener.calls.load() > 0; }, kWaitMs);
    ASSERT_EQ(inner_->raw_SetListener(nullptr), S_OK);
    listener.gone.store(true);
    EXPECT_EQ(listener.lateCalls.load(), 0);
  }
  // The sources loop until this is set, so it must come before the joins.
  stop.store(true);
  for (std::thread& t : sources) t.join();
}

TEST_F(InnerListenerTest, TheInnerListenerAnswersItsInterfacesAndHearsADispatcher) {
  ISupportErrorInfoPtr support(inner_);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IOrvInnerEventListener)), S_OK);
  IDispatchPtr dispatch(inner_);
  ASSERT_TRUE(dispatch);
  EXPECT_TRUE(dispatch == sink_);
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
  // GetTypeInfo hands out a reference that the caller has to release.
  info->Release();

  // End to end: a dispatcher delivers to the inner listener on its own thread.
  TestListener listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  IOrvEventDispatcherPtr dispatcher;
  ASSERT_EQ(dispatcher.CreateInstance(CLSID__OrvEventDispatcher), S_OK);
  ASSERT_EQ(dispatcher->raw_Advise(inner_, 1), S_OK);
  ASSERT_EQ(dispatcher->raw_DispatchEvent(EventArg()), S_OK);
  // Delivery happens on another thread, so the listener's records are read only once the event
  // library is idle.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  ASSERT_EQ(listener.Events().size(), 1u);
  EXPECT_NE(listener.Threads()[0], std::this_thread::get_id());
  dispatcher = nullptr;
  const OrvEventTestCounters c = OrvEventTestGetCounters();
  EXPECT_EQ(c.innerListenersCreated, 1);
  // The counters start at zero in SetUp, so these are totals for this test: the fixture's one
  // inner listener and the one event sent.
  EXPECT_EQ(c.listenerCalls, 1);
}

#ifdef ORV_ITEMS_MODULE
// Items as events, as the component's sources send them: serialised, in order, each the item sent.
TEST_F(InnerListenerTest, ItemEventsTravelFromADispatcherThroughTheInnerListenerInOrder) {
  ASSERT_EQ(OrvRegisterModule(L"" ORV_ITEMS_MODULE), S_OK);
  struct Guids final : public COrvEventListener {
    std::mutex lock;
    std::vector<std::wstring> guids;
    void OnEvent(IUnknownPtr piEvent) override {
      // Asks the event for its item interface. If it has none the pointer is empty, and a marker
      // string is recorded so that the final comparison fails visibly.
      IOrvItemPtr item(piEvent);
      std::lock_guard<std::mutex> hold(lock);
      guids.push_back(item ? std::wstring(static_cast<const wchar_t*>(item->GetGUID())) : L"not an item");
    }
  } listener;
  ASSERT_EQ(inner_->raw_SetListener(&listener), S_OK);
  IOrvEventDispatcherPtr dispatcher;
  ASSERT_EQ(dispatcher.CreateInstance(CLSID__OrvEventDispatcher), S_OK);
  // The test compares exact order, so the dispatcher is switched to serialised delivery before the
  // first event.
  ASSERT_EQ(dispatcher->raw_SetSerialize(VARIANT_TRUE), S_OK);
  ASSERT_EQ(dispatcher->raw_Advise(inner_, 1), S_OK);
  std::vector<std::wstring> sent;
  for (int i = 0; i < 100; ++i) {
    // The test's own reference ends with each round, possibly before delivery, so the item then
    // lives on through the references taken along the way.
    IOrvItemPtr item;
    ASSERT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    // Gives {item-0} to {item-99}, each distinct, so that a swapped or repeated item can be told
    // apart.
    sent.push_back(L"{item-" + std::to_wstring(i) + L"}");
    item->PutGUID(sent.back().c_str());
    ASSERT_EQ(dispatcher->raw_DispatchEvent(_variant_t(static_cast<IUnknown*>(item.GetInterfacePtr()), true)), S_OK);
  }
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  dispatcher = nullptr;
  std::lock_guard<std::mutex> hold(listener.lock);
  // Comparing the whole vectors catches a missing, repeated, reordered or altered item in one
  // step.
  EXPECT_EQ(listener.guids, sent);
}
#endif

}  // namespace

// COrvEventListener with the real event library and fake event sources (small connection-point
// containers that call their sinks on the calling thread): connecting and disconnecting sources,
// the inner listener's life, the errors of sources that are no event sources, a source that
// refuses to let go during Clear, and Clear detaching before it disconnects anything.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtl.h"
#include "OrvComDef.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvEventsTest.h"

// The interface of a container whose one point is for another interface than IOrvEventSink.
struct IOtherEvents : public IUnknown {};
ORV_DEFINE_IID(IOtherEvents, "5B0F1C8E-3C55-4C1B-9B33-3F5E2B0C9A71");

namespace {

constexpr int kWaitMs = 20000;

// A logical clock, to order steps taken on different threads.
std::atomic<long> g_clock{0};

class Event final : public OrvTestObject<IUnknown> {};

// A source of IOrvEventSink events. Unadvise can refuse, or fire an event first (a source that
// is still busy while it is being disconnected).
class ATL_NO_VTABLE CFakeSource : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IConnectionPointContainerImpl<CFakeSource>,
                                  public IConnectionPointImpl<CFakeSource, &__uuidof(IOrvEventSink)> {
 public:
  typedef IConnectionPointImpl<CFakeSource, &__uuidof(IOrvEventSink)> Point;

  BEGIN_COM_MAP(CFakeSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CFakeSource)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()

  STDMETHOD(Unadvise)(DWORD cookie) override {
    unadvisedAt = ++g_clock;
    if (fireWhileUnadvising) Fire();
    if (FAILED(refuseUnadvise)) return refuseUnadvise;
    return Point::Unadvise(cookie);
  }

  // Calls every connected sink on this thread with a new event; returns the event.
  IUnknown* Fire() {
    IUnknownPtr event(new Event(), false);
    std::vector<IOrvEventSinkPtr> sinks;
    Lock();
    for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
      if (*pp) sinks.push_back(IOrvEventSinkPtr(static_cast<IOrvEventSink*>(*pp)));
    Unlock();
    for (const IOrvEventSinkPtr& sink : sinks) OrvCallEventSink(sink, _variant_t(event.GetInterfacePtr(), true));
    return event.GetInterfacePtr();
  }
  size_t Sinks() {
    size_t n = 0;
    Lock();
    for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
      if (*pp) ++n;
    Unlock();
    return n;
  }

  HRESULT refuseUnadvise = S_OK;
  bool fireWhileUnadvising = false;
  std::atomic<long> unadvisedAt{0};
};


// A container whose one point is for IOtherEvents.
class ATL_NO_VTABLE COtherSource : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IConnectionPointContainerImpl<COtherSource>,
                                   public IConnectionPointImpl<COtherSource, &__uuidof(IOtherEvents)> {
 public:
  BEGIN_COM_MAP(COtherSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COtherSource)
  CONNECTION_POINT_ENTRY(__uuidof(IOtherEvents))
  END_CONNECTION_POINT_MAP()
};

// No connection-point container at all.
class Stranger final : public OrvTestObject<IUnknown> {};

template <class T>
CComObject<T>* Make(IUnknownPtr& holder) {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
  holder = p->GetUnknown();
  return p;
}

// Records the events it hears; an event can be made to block until released.
class RecordingListener final : public COrvEventListener {
 public:
  ~RecordingListener() override { Clear(); }

  void OnEvent(IUnknownPtr piEvent) override {
    std::unique_lock<std::mutex> hold(lock_);
    events_.push_back(piEvent.GetInterfacePtr());
    if (block_) {
      block_ = false;
      entered_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_; });
      endedAt_ = ++g_clock;
    }
  }

  std::vector<IUnknown*> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  void BlockNext() {
    std::lock_guard<std::mutex> hold(lock_);
    block_ = true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  long EndedAt() {
    std::lock_guard<std::mutex> hold(lock_);
    return endedAt_;
  }

  size_t Sources() const { return m_mapSources.size(); }
  bool HasInnerListener() const { return m_spInnerListener != nullptr; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<IUnknown*> events_;
  bool block_ = false;
  bool entered_ = false;
  bool released_ = false;
  long endedAt_ = 0;
};

int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

std::vector<OrvEventLogRecord> Warnings() {
  std::vector<OrvEventLogRecord> out;
  for (const OrvEventLogRecord& r : OrvEventLogRead())
    if (r.type == EVENTLOG_WARNING_TYPE) out.push_back(r);
  return out;
}

class EventListenerTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_EVENTS_MODULE).c_str()), S_OK);
    OrvEventTestReset();
  }
  void TearDown() override {
    CoUninitialize();
    IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- idle listeners

TEST_F(EventListenerTest, AnIdleListenerMakesNoCallToTheEventLibrary) {
  IUnknownPtr holder;
  CFakeSource* source = Make<CFakeSource>(holder);
  {
    RecordingListener listener;
    listener.Clear();
    listener.Unadvise(holder);            // not connected
    listener.Unadvise(IUnknownPtr());     // null
    EXPECT_EQ(listener.Sources(), 0u);
    EXPECT_FALSE(listener.HasInnerListener());
  }
  const OrvEventTestCounters c = OrvEventTestGetCounters();
  EXPECT_EQ(c.innerListenersCreated, 0);
  EXPECT_EQ(c.setListenerCalls, 0);
  EXPECT_EQ(source->unadvisedAt.load(), 0);
}

// ---------------------------------------------------------------- connecting and disconnecting

TEST_F(EventListenerTest, TheInnerListenerLivesAsLongAsOneSourceIsConnected) {
  IUnknownPtr holderA, holderB;
  CFakeSource* a = Make<CFakeSource>(holderA);
  CFakeSource* b = Make<CFakeSource>(holderB);
  RecordingListener listener;

  listener.Advise(holderA);
  listener.Advise(holderB);
  EXPECT_EQ(listener.Sources(), 2u);
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersCreated, 1);
  const IUnknown* fromA = a->Fire();
  const IUnknown* fromB = b->Fire();
  EXPECT_EQ(listener.Events(), (std::vector<IUnknown*>{(IUnknown*)fromA, (IUnknown*)fromB}));

  // One source let go: the other is still heard through the same inner listener.
  listener.Unadvise(holderA);
  EXPECT_EQ(a->Sinks(), 0u);
  EXPECT_TRUE(listener.HasInnerListener());
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersLive, 1);
  const IUnknown* second = b->Fire();
  EXPECT_EQ(listener.Events().back(), second);

  // The last one: the inner listener goes.
  listener.Unadvise(holderB);
  EXPECT_EQ(b->Sinks(), 0u);
  EXPECT_FALSE(listener.HasInnerListener());
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersLive, 0);

  // Listening again makes a fresh inner listener, handed this listener again.
  listener.Advise(holderA);
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersCreated, 2);
  const IUnknown* again = a->Fire();
  EXPECT_EQ(listener.Events().size(), 4u);
  EXPECT_EQ(listener.Events().back(), again);
}

TEST_F(EventListenerTest, ASourceIsOneEntryByItsIdentityAndKeepsItsFirstConnection) {
  IUnknownPtr holder;
  CFakeSource* source = Make<CFakeSource>(holder);
  RecordingListener listener;
  listener.Advise(holder);
  // The same object through another of its interfaces.
  IConnectionPointContainer* container = static_cast<IConnectionPointContainer*>(source);
  listener.Advise(IUnknownPtr(static_cast<IUnknown*>(container)));
  EXPECT_EQ(listener.Sources(), 1u);
  EXPECT_EQ(source->Sinks(), 1u);
  source->Fire();
  EXPECT_EQ(listener.Events().size(), 1u);

  listener.Unadvise(IUnknownPtr(static_cast<IUnknown*>(container)));
  EXPECT_EQ(source->Sinks(), 0u);
  EXPECT_EQ(listener.Sources(), 0u);
}

TEST_F(EventListenerTest, AdviseOnWhatIsNoEventSourceThrowsItsHResultAndRecordsNothing) {
  IUnknownPtr other;
  Make<COtherSource>(other);
  IUnknownPtr stranger(new Stranger(), false);
  struct Case {
    const char* name;
    IUnknownPtr source;
    HRESULT expected;
  } cases[] = {
      {"no connection-point container", stranger, E_NOINTERFACE},
      {"no connection point for IOrvEventSink", other, CONNECT_E_NOCONNECTION},
      {"a null source", IUnknownPtr(), E_POINTER},
  };
  RecordingListener listener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      listener.Advise(c.source);
      ADD_FAILURE() << "Advise succeeded";
    } catch (const CVekException& e) {
      EXPECT_EQ(CauseCode(e), (int32_t)c.expected);
      EXPECT_EQ(e.GetHResult(), c.expected);
      EXPECT_NE(e.GetXML().Find(L"COrvEventListener::Advise"), -1);
      EXPECT_NE(e.GetXML().Find(CVekException::FormatErrorMessage((DWORD)c.expected)), -1);
    }
    EXPECT_EQ(listener.Sources(), 0u);
    // The inner listener was made and attached all the same: the listener is listening.
    EXPECT_TRUE(listener.HasInnerListener());
  }
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersCreated, 1);
  listener.Clear();
  EXPECT_FALSE(listener.HasInnerListener());
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersLive, 0);
}

TEST_F(EventListenerTest, UnadviseThatTheSourceRefusesThrowsAndStillForgetsTheSource) {
  IUnknownPtr holder;
  CFakeSource* source = Make<CFakeSource>(holder);
  source->refuseUnadvise = E_ACCESSDENIED;
  RecordingListener listener;
  listener.Advise(holder);
  try {
    listener.Unadvise(holder);
    ADD_FAILURE() << "Unadvise succeeded";
  } catch (const CVekException& e) {
    EXPECT_EQ(CauseCode(e), (int32_t)E_ACCESSDENIED);
    EXPECT_NE(e.GetXML().Find(L"COrvEventListener::Unadvise"), -1);
  }
  EXPECT_EQ(listener.Sources(), 0u);
  // The last source is gone: idle, and the source's events no longer reach this object.
  EXPECT_FALSE(listener.HasInnerListener());
  source->Fire();
  EXPECT_TRUE(listener.Events().empty());
}

// ---------------------------------------------------------------- Clear

TEST_F(EventListenerTest, ClearLogsARefusingSourceAndStillDisconnectsTheOthers) {
  IUnknownPtr holders[3];
  CFakeSource* sources[3];
  for (int i = 0; i < 3; ++i) sources[i] = Make<CFakeSource>(holders[i]);
  RecordingListener listener;
  for (IUnknownPtr& h : holders) listener.Advise(h);
  sources[1]->refuseUnadvise = CONNECT_E_NOCONNECTION;

  listener.Clear();

  EXPECT_EQ(listener.Sources(), 0u);
  EXPECT_FALSE(listener.HasInnerListener());
  EXPECT_EQ(sources[0]->Sinks(), 0u);
  EXPECT_EQ(sources[2]->Sinks(), 0u);
  EXPECT_EQ(sources[1]->Sinks(), 1u);  // it refused
  for (CFakeSource* s : sources) EXPECT_NE(s->unadvisedAt.load(), 0);

  const std::vector<OrvEventLogRecord> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_FALSE(warnings[0].strings.empty());
  const std::wstring& text = warnings[0].strings[0];
  EXPECT_NE(text.find(L"COrvEventListener::Unadvise"), std::wstring::npos);
  EXPECT_NE(text.find(CVekException::FormatErrorMessage((DWORD)CONNECT_E_NOCONNECTION).GetString()),
            std::wstring::npos);

  // The refusing source still holds the inner listener, which no longer reaches this object.
  sources[1]->Fire();
  EXPECT_TRUE(listener.Events().empty());
}

TEST_F(EventListenerTest, ClearDetachesBeforeItDisconnectsAnySource) {
  IUnknownPtr holders[2];
  CFakeSource* sources[2];
  for (int i = 0; i < 2; ++i) sources[i] = Make<CFakeSource>(holders[i]);
  RecordingListener listener;
  for (IUnknownPtr& h : holders) listener.Advise(h);
  // Both sources fire while they are being disconnected.
  for (CFakeSource* s : sources) s->fireWhileUnadvising = true;

  listener.Clear();

  EXPECT_TRUE(listener.Events().empty()) << "an event reached the listener during its shutdown";
  for (CFakeSource* s : sources) EXPECT_EQ(s->Sinks(), 0u);
}

// An event in flight on another thread when Clear starts: Clear detaches first, and detaching
// waits for that call, so no source is disconnected (nor the listener destroyed) before it ends.
TEST_F(EventListenerTest, ClearWaitsForAnEventInFlightBeforeItDisconnects) {
  IUnknownPtr holder;
  CFakeSource* source = Make<CFakeSource>(holder);
  RecordingListener listener;
  listener.Advise(holder);
  listener.BlockNext();

  std::thread firer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    source->Fire();
    CoUninitialize();
  });
  ASSERT_TRUE(listener.WaitEntered());

  const int64_t detachesBefore = OrvEventTestGetCounters().setListenerCalls;
  std::thread clearer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    listener.Clear();
    CoUninitialize();
  });
  // Clear has asked to detach (and is waiting there): let the event finish.
  EXPECT_TRUE(orvtest::WaitUntil([&] { return OrvEventTestGetCounters().setListenerCalls > detachesBefore; },
                                 kWaitMs));
  listener.Release();
  clearer.join();
  firer.join();

  ASSERT_NE(listener.EndedAt(), 0);
  EXPECT_LT(listener.EndedAt(), source->unadvisedAt.load());
  EXPECT_EQ(source->Sinks(), 0u);
  EXPECT_EQ(listener.Sources(), 0u);
}

// Leaves the whole shutdown to the base's destructor.
class PlainListener final : public COrvEventListener {
 public:
  void OnEvent(IUnknownPtr) override {}
};

TEST_F(EventListenerTest, TheDestructorDisconnectsEverySourceStillConnected) {
  IUnknownPtr holders[2];
  CFakeSource* sources[2];
  for (int i = 0; i < 2; ++i) sources[i] = Make<CFakeSource>(holders[i]);
  {
    PlainListener listener;
    for (IUnknownPtr& h : holders) listener.Advise(h);
  }
  for (CFakeSource* s : sources) EXPECT_EQ(s->Sinks(), 0u);
  EXPECT_EQ(OrvEventTestGetCounters().innerListenersLive, 0);
}

}  // namespace

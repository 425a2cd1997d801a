// COrvEventDispatcher<T> through the real event library: Advise and Unadvise kept in step with the
// library (a refused registration leaves no sink behind, an unknown cookie is still asked of the
// library), delivery of dispatched events, serialised delivery, the one library dispatcher made
// under concurrent first uses, the synchronous mode that never makes one, the instantiation's
// function texts; and COrvEventDispatcherHelper's synchronous delivery: busy, gone and failing
// subscribers, and the conversions between text and item events.
#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtl.h"
#include "OrvComDef.h"
#include "OrvEvent/OrvEventDispatcher.h"
#include "OrvEvents.h"
#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvEventsTest.h"

// Two small COM event sources, a scripted sink and a few helpers exercise the dispatcher from both
// of its ends. In the connection point tests, Source<T> creates the object and finds its
// connection point, sinks go in through Advise and events through DispatchEvent, and the sinks'
// records are read back. Asynchronous delivery has to be over before a record is read, hence the
// OrvEventWaitIdle calls between dispatch and check. The tests of the delivery routine go round
// the connection point and pass COrvEventDispatcherHelper a listener list built by hand. Exact
// counts are compared with the event library's counters, so the fixture calls OrvEventTestReset
// before each test.
ORV_EVENT_DISPATCHER_OWNER(CTestEventSource);
ORV_EVENT_DISPATCHER_OWNER(CTestSyncEventSource);

// An event source as the component's COM classes are: asynchronous.
class ATL_NO_VTABLE CTestEventSource : public CComObjectRootEx<CComMultiThreadModel>,
                                       public COrvEventDispatcher<CTestEventSource> {
 public:
  BEGIN_COM_MAP(CTestEventSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestEventSource)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()
};

// The same in synchronous mode.
class ATL_NO_VTABLE CTestSyncEventSource : public CComObjectRootEx<CComMultiThreadModel>,
                                           public COrvEventDispatcher<CTestSyncEventSource> {
 public:
  // The true selects synchronous mode, which IsSynchronous reports; CTestEventSource keeps the
  // base's default instead.
  CTestSyncEventSource() : COrvEventDispatcher<CTestSyncEventSource>(true) {}

  BEGIN_COM_MAP(CTestSyncEventSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTestSyncEventSource)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()
};

namespace {

// Upper bound of 20 seconds for asynchronous delivery to finish, so that a delivery that hangs
// fails the test instead of blocking it.
constexpr DWORD kWaitMs = 20000;
// Makes the delivery routine ask the same listener again, up to 21 calls in all. The cast is
// needed because the literal lies above the range of the signed 32-bit HRESULT.
constexpr HRESULT kRetryLater = (HRESULT)0x8001010A;
// Tells the delivery routine that the listener's process is gone: the entry is taken off the list
// and its cookie reported as removed.
constexpr HRESULT kServerUnavailable = (HRESULT)0x800706BA;

// An IOrvEventSink that records what it receives and answers from a script (S_OK once the script
// is used up).
class TestSink final : public IOrvEventSink {
 public:
  TestSink() = default;
  // Each accepted Invoke uses up one answer from the front. A script of one kRetryLater thus fails
  // the first call and accepts the second and later ones.
  explicit TestSink(std::vector<HRESULT> script) : script_(script.begin(), script.end()) {}

  // The three interfaces form one inheritance chain, so a single pointer serves them all and COM
  // identity holds. Another interface gets a null pointer and E_NOINTERFACE, as COM requires.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
      *ppv = static_cast<IOrvEventSink*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // fetch_sub gives the count before the decrement. The new count is kept in a local because
    // refs_ no longer exists once the object has deleted itself.
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // A call with another DISPID or argument count is turned away before anything is counted, so
    // it uses up no script answer and does not show in Calls.
    if (id != 1 || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    // Counted before lock_ is taken. Inside the lock the count could not exceed 1, and overlapping
    // deliveries would go unnoticed by MaxInFlight.
    const int now = inFlight_.fetch_add(1) + 1;
    // Raises the maximum to now without a lock. A failed exchange reloads seen, and the loop ends
    // once the stored maximum is at least now, whichever thread put it there.
    for (int seen = maxInFlight_.load(); now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    HRESULT hr = S_OK;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++calls_;
      threads_.push_back(std::this_thread::get_id());
      if (!script_.empty()) {
        hr = script_.front();
        script_.pop_front();
      }
      // Refused calls are counted in calls_ but leave no event here, so tests can tell attempts
      // from deliveries. The _variant_t copies the argument and so holds its own reference on an
      // event object, which outlasts the call.
      if (SUCCEEDED(hr)) received_.push_back(_variant_t(params->rgvarg[0]));
    }
    inFlight_.fetch_sub(1);
    return hr;
  }

  // Returns a copy made under the lock, so a caller can walk through it while deliveries go on.
  std::vector<_variant_t> Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  int Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }
  int MaxInFlight() const { return maxInFlight_.load(); }
  // A result of 1 means that the test's own reference is the last one, which is how tests see that
  // the connection point has let a sink go.
  ULONG References() const { return refs_.load(); }

 private:
  // Starts at 1 for the creator; NewSink hands that reference to the shared_ptr.
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::deque<HRESULT> script_;
  std::vector<_variant_t> received_;
  std::vector<std::thread::id> threads_;
  int calls_ = 0;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};
// The test's reference on a sink.
typedef std::shared_ptr<TestSink> TestSinkRef;
// The deleter calls Release instead of deleting, so a sink still referenced by the dispatcher
// survives the test's last shared_ptr.
template <class... Args>
TestSinkRef NewSink(Args&&... args) {
  return TestSinkRef(new TestSink(std::forward<Args>(args)...), [](TestSink* s) { s->Release(); });
}

// Does not offer IOrvEventSink, which is what Advise has to refuse.
class Stranger final : public OrvTestObject<IUnknown> {};
class Event final : public OrvTestObject<IUnknown> {};

template <class T>
struct Source {
  // CreateInstance returns the object with a reference count of zero; holder takes the first
  // reference and keeps the raw object pointer valid. Checks are EXPECT because gtest's ASSERT
  // macros contain a return that a constructor does not allow.
  Source() {
    EXPECT_EQ(CComObject<T>::CreateInstance(&object), S_OK);
    holder = object->GetUnknown();
    IConnectionPointContainerPtr container(holder);
    EXPECT_EQ(container->FindConnectionPoint(__uuidof(IOrvEventSink), &point), S_OK);
  }
  std::vector<DWORD> Cookies() {
    std::vector<DWORD> out;
    IEnumConnections* e = nullptr;
    EXPECT_EQ(point->EnumConnections(&e), S_OK);
    CONNECTDATA cd;
    ULONG fetched = 0;
    // Asks for one connection at a time; any answer but S_OK ends the list. Next hands over a
    // reference in pUnk, and without the Release below the later checks of a sink's reference
    // count would be off.
    while (e && e->Next(1, &cd, &fetched) == S_OK && fetched == 1) {
      out.push_back(cd.dwCookie);
      cd.pUnk->Release();
    }
    if (e) e->Release();
    return out;
  }
  CComObject<T>* object = nullptr;
  IUnknownPtr holder;
  CComPtr<IConnectionPoint> point;
};

// The false attaches the pointer without an AddRef, so the smart pointer takes over the reference
// made at creation.
IUnknownPtr NewEvent() { return IUnknownPtr(new Event(), false); }

int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// The texts of the event log, each without the logger's head.
std::vector<std::wstring> Logged() {
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    // The conditional yields a temporary whose life the const reference extends. A record without
    // strings reads as an empty text.
    const std::wstring& s = r.strings.empty() ? std::wstring() : r.strings[0];
    // The head ends at the first blank line: "head\n\ntext\n" gives "text\n", the 2 skipping both
    // line breaks. A record without a blank line is kept whole.
    const size_t head = s.find(L"\n\n");
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}

// Creates the key if it is missing. Call it before the dispatch whose logging it should affect.
void PutLogLevel(DWORD level) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Ostrell\\Logging\\Ostrell Orv Platform", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"EventLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class EventDispatcherTest : public orvtest::IsolatedTest {
 protected:
  // The base's isolation comes first, since the registrations below are meant to happen inside it.
  // SUCCEEDED also takes S_FALSE, the answer on a thread already initialised, which needs its
  // CoUninitialize just as S_OK does.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_EVENTS_MODULE).c_str()), S_OK);
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
    OrvEventTestReset();
  }
  // Undoes SetUp in reverse. A scripted refusal is cleared first, then deliveries still running
  // must end before COM goes away under them.
  void TearDown() override {
    OrvEventFailAdvise(S_OK, nullptr);
    EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
    CoUninitialize();
    IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- Advise, Unadvise, delivery

TEST_F(EventDispatcherTest, SubscribersGetTheDispatchedEventsUntilTheyUnadvise) {
  Source<CTestEventSource> source;
  TestSinkRef first = NewSink(), second = NewSink();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(source.point->Advise(first.get(), &c1), S_OK);
  ASSERT_EQ(source.point->Advise(second.get(), &c2), S_OK);
  // Cookies count up from 1 in the order of subscription.
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 2u);
  EXPECT_EQ(source.Cookies(), (std::vector<DWORD>{1, 2}));

  const IUnknownPtr event = NewEvent();
  source.object->DispatchEvent(event);
  // Delivery runs asynchronously, so the sinks may be read only after the library has gone idle.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  for (TestSink* sink : {first.get(), second.get()}) {
    const std::vector<_variant_t> got = sink->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vt, VT_UNKNOWN);
    EXPECT_EQ(got[0].punkVal, event.GetInterfacePtr()) << "the event goes out unchanged";
  }

  ASSERT_EQ(source.point->Unadvise(c1), S_OK);
  source.object->DispatchEvent(NewEvent());
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  // The first sink missed the second event: one received against two.
  EXPECT_EQ(first->Received().size(), 1u);
  EXPECT_EQ(second->Received().size(), 2u);
  // Two Advise calls, one Unadvise and two dispatches all shared a single library dispatcher.
  EXPECT_EQ(OrvEventTestGetCounters().dispatchersCreated, 1);
}

TEST_F(EventDispatcherTest, AnEventWithoutSubscribersIsStillHandedToTheEventLibrary) {
  Source<CTestEventSource> source;
  source.object->DispatchEvent(NewEvent());
  // No wait is needed here: the library counts the event before DispatchEvent returns.
  EXPECT_EQ(OrvEventTestGetCounters().eventsDispatched, 1);
}

TEST_F(EventDispatcherTest, ASinkWithoutTheEventInterfaceIsRefusedBeforeTheEventLibraryIsAsked) {
  Source<CTestEventSource> source;
  IUnknownPtr stranger(new Stranger(), false);
  // Starts at a value no test step would produce, so the 0 below proves that the failed Advise
  // wrote to it.
  DWORD cookie = 7;
  EXPECT_EQ(source.point->Advise(stranger, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(source.point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_TRUE(source.Cookies().empty());
  // Still zero after both refusals, so the sink is checked before the library's dispatcher is
  // made.
  EXPECT_EQ(OrvEventTestGetCounters().dispatchersCreated, 0);
}

TEST_F(EventDispatcherTest, ARegistrationTheEventLibraryRefusesLeavesNoSinkBehind) {
  Source<CTestEventSource> source;
  const struct {
    HRESULT hr;
    const wchar_t* description;
  } refusals[] = {{E_ACCESSDENIED, L"No more subscribers."}, {E_OUTOFMEMORY, nullptr}};
  TestSinkRef sink = NewSink();
  for (const auto& r : refusals) {
    // The refusal stays in force until the next call changes it, which is why S_OK is set after
    // the loop.
    OrvEventFailAdvise(r.hr, r.description);
    DWORD cookie = 7;
    EXPECT_EQ(source.point->Advise(sink.get(), &cookie), r.hr);
    EXPECT_EQ(cookie, 0u);
    EXPECT_TRUE(source.Cookies().empty());
    // Back to the test's own reference: the array had taken the sink before the library refused
    // it, and gave it up again.
    EXPECT_EQ(sink->References(), 1u) << "the array let its reference go";
  }

  // The slot is free again, and the sink hears the next event.
  OrvEventFailAdvise(S_OK, nullptr);
  DWORD cookie = 0;
  ASSERT_EQ(source.point->Advise(sink.get(), &cookie), S_OK);
  // Cookie 1 once more, so neither of the two refusals used up a slot.
  EXPECT_EQ(cookie, 1u);
  source.object->DispatchEvent(NewEvent());
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink->Received().size(), 1u);
}

TEST_F(EventDispatcherTest, UnadviseOfAnUnknownCookieIsRefusedAfterTheEventLibraryWasAsked) {
  Source<CTestEventSource> source;
  TestSinkRef sink = NewSink();
  DWORD cookie = 0;
  ASSERT_EQ(source.point->Advise(sink.get(), &cookie), S_OK);
  ASSERT_EQ(source.point->Unadvise(cookie), S_OK);
  // Three ways to be unknown: zero, a cookie already given back (1 here) and one that was not
  // handed out.
  for (const DWORD unknown : {0u, cookie, 5u})
    EXPECT_EQ(source.point->Unadvise(unknown), CONNECT_E_NOCONNECTION) << "cookie " << unknown;

  // A cookie the library knows but the array does not: the library lets it go, the answer stays
  // the array's.
  TestSinkRef direct = NewSink();
  // Registers past the connection point, so cookie 9 exists in the library and not in the array.
  // The raw_ form returns the HRESULT instead of throwing.
  ASSERT_EQ(source.object->GetEventDispatcher()->raw_Advise(direct.get(), 9), S_OK);
  EXPECT_EQ(source.point->Unadvise(9), CONNECT_E_NOCONNECTION);
  source.object->DispatchEvent(NewEvent());
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  // An Unadvise that stopped at the array's refusal would have left this sink registered, and it
  // would have heard the event.
  EXPECT_TRUE(direct->Received().empty());
  EXPECT_TRUE(sink->Received().empty());
}

TEST_F(EventDispatcherTest, AFailureOfTheEventLibraryReplacesASuccessfulUnadvise) {
  Source<CTestEventSource> source;
  TestSinkRef sink = NewSink();
  DWORD cookie = 0;
  ASSERT_EQ(source.point->Advise(sink.get(), &cookie), S_OK);
  // The library lets the cookie go behind the connection point's back.
  ASSERT_EQ(source.object->GetEventDispatcher()->raw_Unadvise(cookie), S_OK);
  // The array alone would answer S_OK, since it still knows the cookie; the library's failure
  // takes the place of that answer.
  EXPECT_EQ(source.point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_TRUE(source.Cookies().empty()) << "the array let the sink go all the same";
  EXPECT_EQ(sink->References(), 1u);
}

// Subscribers coming and going on several threads reuse each other's cookies: a cookie is never
// handed out again while the library still holds it, so no Advise fails.
TEST_F(EventDispatcherTest, SubscribersComingAndGoingOnSeveralThreadsNeverFail) {
  // 4 threads with 300 rounds each give 1200 pairs of Advise and Unadvise on one connection point.
  constexpr int kThreads = 4, kRounds = 300;
  Source<CTestEventSource> source;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // COM is initialised per thread, so each worker does it for itself.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      TestSinkRef sink = NewSink();
      for (int i = 0; i < kRounds; ++i) {
        DWORD cookie = 0;
        if (source.point->Advise(sink.get(), &cookie) != S_OK) {
          failures.fetch_add(1);
          // A failed Advise left no cookie to give back, so the round ends here and counts as one
          // failure.
          continue;
        }
        if (source.point->Unadvise(cookie) != S_OK) failures.fetch_add(1);
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(source.Cookies().empty());
}

// ---------------------------------------------------------------- the library's dispatcher

TEST_F(EventDispatcherTest, SerialisedDeliveryKeepsTheDispatchOrderOneEventAtATime) {
  Source<CTestEventSource> source;
  // Set before the first subscription and the first event, so all 40 events below go through
  // serialised delivery.
  source.object->SetSerialize(true);
  TestSinkRef sink = NewSink();
  DWORD cookie = 0;
  ASSERT_EQ(source.point->Advise(sink.get(), &cookie), S_OK);
  // Holds a reference on each event, so no address is reused and the pointers compared below stand
  // for 40 distinct objects.
  std::vector<IUnknownPtr> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(NewEvent());
    source.object->DispatchEvent(events.back());
  }
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  const std::vector<_variant_t> got = sink->Received();
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].punkVal, events[i].GetInterfacePtr()) << i;
  // Order alone would not prove serialisation; a maximum of 1 shows that no Invoke overlapped
  // another.
  EXPECT_EQ(sink->MaxInFlight(), 1);
}

TEST_F(EventDispatcherTest, FirstUsesOnSeveralThreadsMakeOneLibraryDispatcher) {
  constexpr int kThreads = 8;
  Source<CTestEventSource> source;
  // Holds the threads back until all 8 have arrived, so that their first uses come as close
  // together as possible.
  std::latch start(kThreads);
  // Each thread writes its own element, so no lock is needed, and the joins below make the values
  // visible here. The pointers are compared, not used, and hold no reference.
  std::vector<IOrvEventDispatcher*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      start.arrive_and_wait();
      seen[t] = source.object->GetEventDispatcher().GetInterfacePtr();
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(OrvEventTestGetCounters().dispatchersCreated, 1);
  for (IOrvEventDispatcher* d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST_F(EventDispatcherTest, SynchronousModeDeliversOnTheCallersThreadAndNeverMakesTheLibrary) {
  Source<CTestSyncEventSource> source;
  EXPECT_TRUE(source.object->IsSynchronous());
  // Called to show that setting serialisation in synchronous mode does not make a library
  // dispatcher either; the counter at the end is still 0.
  source.object->SetSerialize(true);
  TestSinkRef sink = NewSink();
  DWORD cookie = 0;
  ASSERT_EQ(source.point->Advise(sink.get(), &cookie), S_OK);
  const IUnknownPtr event = NewEvent();
  source.object->DispatchEvent(event);
  ASSERT_EQ(sink->Received().size(), 1u);  // delivered before DispatchEvent returned
  EXPECT_EQ(sink->Received()[0].punkVal, event.GetInterfacePtr());
  // The sink noted the thread that ran Invoke, which has to be this one.
  EXPECT_EQ(sink->Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(source.point->Unadvise(cookie), S_OK);
  // With no library to ask in this mode, the refusal comes from the connection point's array.
  EXPECT_EQ(source.point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(OrvEventTestGetCounters().dispatchersCreated, 0);
}

// ---------------------------------------------------------------- failures

TEST_F(EventDispatcherTest, FailuresNameTheInstantiationAndTheDispatcherHeader) {
  EXPECT_STREQ(COrvEventDispatcher<CTestEventSource>::kDispatchEventText.text,
               L"COrvEventDispatcher<class CTestEventSource>::DispatchEvent");
  // The text is built from the owner's Name and a method name, so the component's classes can be
  // checked without creating their objects.
  EXPECT_STREQ(OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<COrvThumbnailService>::Name,
                                              L"DispatchEvent").text,
               L"COrvEventDispatcher<class COrvThumbnailService>::DispatchEvent");
  EXPECT_STREQ(OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<COrvThumbnailGenerator>::Name,
                                              L"GetEventDispatcher").text,
               L"COrvEventDispatcher<class COrvThumbnailGenerator>::GetEventDispatcher");

  Source<CTestEventSource> source;
  try {
    source.object->DispatchEvent(IUnknownPtr());
    // Reached when DispatchEvent does not throw; without it the test would pass in silence.
    ADD_FAILURE() << "a null event was dispatched";
  } catch (const CVekException& e) {
    EXPECT_EQ(CauseCode(e), 1010);
    const std::vector<const XmlNode*> entries = e.GetEntries();
    ASSERT_FALSE(entries.empty());
    const CStringW xml = e.GetXML();
    // The angle brackets of the template name are escaped in XML, so the search text has to
    // contain &lt; and &gt; too.
    EXPECT_NE(xml.Find(L"<sourcefunction>COrvEventDispatcher&lt;class CTestEventSource&gt;::DispatchEvent"), -1)
        << orv::WideToUtf8(xml.GetString());
    EXPECT_NE(xml.Find(L"<sourcefile>OrvEventDispatcher</sourcefile>"), -1);
  }
  // The null event is refused before anything reaches the library.
  EXPECT_EQ(OrvEventTestGetCounters().eventsDispatched, 0);
}

TEST_F(EventDispatcherTest, WithoutTheEventLibraryAdviseFailsCleanlyAndDispatchThrows) {
  // Takes back the registration made in SetUp. It has to come before the source's first use of the
  // library, which is the Advise below.
  ASSERT_EQ(OrvUnregisterModule(orv::Utf8ToWide(ORV_EVENTS_MODULE).c_str()), S_OK);
  Source<CTestEventSource> source;
  TestSinkRef sink = NewSink();
  DWORD cookie = 7;
  // Kept for the comparison below: DispatchEvent's exception has to carry the same HRESULT that
  // Advise returned.
  const HRESULT hr = source.point->Advise(sink.get(), &cookie);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(cookie, 0u);
  EXPECT_TRUE(source.Cookies().empty());
  EXPECT_EQ(sink->References(), 1u);
  EXPECT_TRUE(FAILED(source.point->Unadvise(1)));

  try {
    source.object->DispatchEvent(NewEvent());
    ADD_FAILURE() << "dispatched without an event library";
  } catch (const CVekException& e) {
    EXPECT_EQ(e.GetHResult(), hr);
    const CStringW xml = e.GetXML();
    // Both names appear because the failure starts in GetEventDispatcher and DispatchEvent adds
    // its own entry as it passes through.
    EXPECT_NE(xml.Find(L"CTestEventSource&gt;::GetEventDispatcher"), -1);
    EXPECT_NE(xml.Find(L"CTestEventSource&gt;::DispatchEvent"), -1);
  }
  // Advise said why in the log, since its HRESULT is all a subscriber gets.
  bool logged = false;
  // Log texts are not escaped, so a plain > is searched for here, unlike in the XML above.
  for (const std::wstring& text : Logged()) logged = logged || text.find(L"CTestEventSource>::Advise") != std::wstring::npos;
  EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------- the synchronous delivery routine

struct Listeners {
  // The delivery routine may take entries out of list, while sinks keeps its order and length. An
  // index into sinks therefore still finds a listener that has been removed.
  std::vector<SOrvListenerEntry> list;
  std::vector<TestSinkRef> sinks;
  void Add(TestSinkRef sink, DWORD cookie, bool xml = false) {
    sinks.push_back(sink);
    SOrvListenerEntry e;
    e.spSink = static_cast<IOrvEventSink*>(sink.get());
    e.dwCookie = cookie;
    e.bXML = xml;
    list.push_back(e);
  }
};

TEST_F(EventDispatcherTest, ABusyListenerIsAskedTwentyOneTimesThenGivenUp) {
  Listeners l;
  // 21 busy answers cover the first call and 20 repeats. A 22nd call would find the script used
  // up, return S_OK and record the event, so the empty record below confirms the limit as well.
  l.Add(NewSink(std::vector<HRESULT>(21, kRetryLater)), 1);
  l.Add(NewSink(), 2);
  std::vector<DWORD> removed;
  // The true gives the variant its own reference on the event, apart from the temporary that
  // NewEvent returns. The last argument turns conversion off.
  COrvEventDispatcherHelper::DispatchEvent(l.list, _variant_t(NewEvent().GetInterfacePtr(), true), removed, false);

  EXPECT_EQ(l.sinks[0]->Calls(), 21);
  EXPECT_TRUE(l.sinks[0]->Received().empty());
  EXPECT_EQ(l.sinks[1]->Received().size(), 1u);
  EXPECT_EQ(l.list.size(), 2u) << "a listener given up stays in the list";
  EXPECT_TRUE(removed.empty());

  const std::vector<std::wstring> logged = Logged();
  // One record for the busy answer and one for giving up: the repeats are not logged one by one.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(CVekException::FormatErrorMessage((DWORD)kRetryLater).GetString()), std::wstring::npos);
  EXPECT_EQ(logged[1], L"Event listener timeout.\n");
}

TEST_F(EventDispatcherTest, ABusyListenerThatRecoversGetsTheEventOnce) {
  Listeners l;
  l.Add(NewSink(std::vector<HRESULT>{kRetryLater}), 1);
  std::vector<DWORD> removed;
  COrvEventDispatcherHelper::DispatchEvent(l.list, _variant_t(NewEvent().GetInterfacePtr(), true), removed, false);
  // One busy answer and one accepted call.
  EXPECT_EQ(l.sinks[0]->Calls(), 2);
  EXPECT_EQ(l.sinks[0]->Received().size(), 1u);
  // The busy answer is logged even though the listener recovers; no timeout record follows.
  EXPECT_EQ(Logged().size(), 1u);
}

TEST_F(EventDispatcherTest, AListenerThatIsGoneLeavesTheListAndTheNextOneStillHearsTheEvent) {
  Listeners l;
  // The two listeners that are gone stand next to each other, so a loop that skipped the entry
  // after an erased one would miss cookie 3.
  l.Add(NewSink(), 1);
  l.Add(NewSink(std::vector<HRESULT>{kServerUnavailable}), 2);
  l.Add(NewSink(std::vector<HRESULT>{kServerUnavailable}), 3);
  l.Add(NewSink(std::vector<HRESULT>{E_FAIL}), 4);
  l.Add(NewSink(), 5);
  std::vector<DWORD> removed;
  COrvEventDispatcherHelper::DispatchEvent(l.list, _variant_t(NewEvent().GetInterfacePtr(), true), removed, false);

  // Removed cookies are reported in list order.
  EXPECT_EQ(removed, (std::vector<DWORD>{2, 3}));
  std::vector<DWORD> left;
  for (const SOrvListenerEntry& e : l.list) left.push_back(e.dwCookie);
  EXPECT_EQ(left, (std::vector<DWORD>{1, 4, 5}));
  // Positions in sinks do not shift: index 3 is still the listener with cookie 4, and index 4 the
  // one with cookie 5.
  EXPECT_EQ(l.sinks[0]->Received().size(), 1u);
  EXPECT_EQ(l.sinks[3]->Calls(), 1) << "another failure is not retried";
  EXPECT_EQ(l.sinks[4]->Received().size(), 1u);

  const std::vector<std::wstring> logged = Logged();
  // One record for each of the three failures, in list order; the two listeners that took the
  // event add none.
  ASSERT_EQ(logged.size(), 3u);
  const std::wstring gone =
      L"Event dispatcher failed to connect to client. Client no longer available, removing client from listener "
      L"list.\n";
  EXPECT_EQ(logged[0], gone);
  EXPECT_EQ(logged[1], gone);
  EXPECT_NE(logged[2].find(CVekException::FormatErrorMessage((DWORD)E_FAIL).GetString()), std::wstring::npos);
}

TEST_F(EventDispatcherTest, AFailingListenerIsLoggedWithTheEventTextAtDebugLevel) {
  // Has to precede the dispatch, since the text of the event is expected in the log at this level.
  PutLogLevel(4);
  IOrvItemPtr item;
  ASSERT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  item->PutGUID(L"{0F9A1D2E-0000-4000-8000-00000000000A}");
  Listeners l;
  l.Add(NewSink(std::vector<HRESULT>{E_FAIL}), 1);
  std::vector<DWORD> removed;
  COrvEventDispatcherHelper::DispatchEvent(l.list, _variant_t(static_cast<IUnknown*>(item), true), removed, false);

  // The item has not changed since the dispatch, so its XML can be made again here. The whole
  // record is compared, closing line break included.
  const std::wstring expected =
      L"Client error occured while sending event\n" +
      std::wstring(static_cast<const wchar_t*>(IOrvXmlObjectPtr(item)->ToXML())) + L"\n";
  bool found = false;
  // Looks for the record anywhere in the log, so the test does not depend on other records written
  // at this level.
  for (const std::wstring& text : Logged()) found = found || text == expected;
  EXPECT_TRUE(found);
}

TEST_F(EventDispatcherTest, TextAndItemEventsAreDeliveredAsEachListenerTakesThem) {
  IOrvItemPtr item;
  ASSERT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
  const wchar_t* const guid = L"{5D41402A-BC4B-4A76-B971-9D911017C592}";
  item->PutGUID(guid);
  const _bstr_t text = IOrvXmlObjectPtr(item)->GetXML();

  // With convert off, the listener's XML setting has no effect: a text still arrives as an item,
  // and an item unchanged. With convert on, the setting decides between text and item.
  struct Case {
    const char* name;
    bool convert;
    bool xmlListener;
    bool textEvent;
    VARTYPE expected;  // VT_DISPATCH: an item loaded from the text; VT_BSTR: the text; VT_UNKNOWN: unchanged
  } cases[] = {
      {"text, no conversion: an item", false, false, true, VT_DISPATCH},
      {"text, no conversion, XML listener: still an item", false, true, true, VT_DISPATCH},
      {"text, converting, plain listener: an item", true, false, true, VT_DISPATCH},
      {"text, converting, XML listener: the text", true, true, true, VT_BSTR},
      {"item, no conversion: unchanged", false, true, false, VT_UNKNOWN},
      {"item, converting, plain listener: unchanged", true, false, false, VT_UNKNOWN},
      {"item, converting, XML listener: its text", true, true, false, VT_BSTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listeners l;
    // Two listeners of the same kind, so that a conversion made for the first has to serve the
    // second as well.
    l.Add(NewSink(), 1, c.xmlListener);
    l.Add(NewSink(), 2, c.xmlListener);
    std::vector<DWORD> removed;
    // The item is passed as VT_UNKNOWN although it is a dispatch object too, so an unchanged item
    // can be told from one loaded from text, which arrives as VT_DISPATCH.
    const _variant_t event = c.textEvent ? _variant_t(text) : _variant_t(static_cast<IUnknown*>(item), true);
    COrvEventDispatcherHelper::DispatchEvent(l.list, event, removed, c.convert);
    for (const TestSinkRef& sink : l.sinks) {
      const std::vector<_variant_t> got = sink->Received();
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].vt, c.expected);
      if (c.expected == VT_DISPATCH) {
        IOrvItemPtr loaded(got[0]);
        ASSERT_TRUE(loaded);
        // A different object with the same GUID: the item was built from the text and is not the
        // one that produced it.
        EXPECT_NE(loaded.GetInterfacePtr(), item.GetInterfacePtr());
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(loaded->GetGUID())), guid);
      } else if (c.expected == VT_BSTR) {
        EXPECT_EQ(std::wstring(got[0].bstrVal), std::wstring(static_cast<const wchar_t*>(text)));
      } else {
        EXPECT_EQ(got[0].punkVal, static_cast<IUnknown*>(item));
      }
    }
  }
}

TEST_F(EventDispatcherTest, AnEmptyListenerIsSkipped) {
  // The entry is default-made and has no sink. Its cookie is set to 3 so that a wrongful removal
  // would show up in removed.
  std::vector<SOrvListenerEntry> list(1);
  list[0].dwCookie = 3;
  std::vector<DWORD> removed;
  COrvEventDispatcherHelper::DispatchEvent(list, _variant_t(NewEvent().GetInterfacePtr(), true), removed, false);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(Logged().empty());
}

}  // namespace

// Connection points: cookies and slot reuse, the error codes, the container, EnumConnections as a
// snapshot, overriding Advise/Unadvise, references and the owner's lock.

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtlCP.h"
#include "OrvTestSupport.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"

struct ICpTestEvents : public IUnknown {
  STDMETHOD(OnValue)(LONG value) = 0;
};
ORV_DEFINE_IID(ICpTestEvents, "49B507EC-A1D8-4912-8CF9-27D884349381");

struct ICpTestOther : public IUnknown {
  STDMETHOD(OnOther)() = 0;
};
ORV_DEFINE_IID(ICpTestOther, "414ED2A6-D1E0-4F48-88B9-8AB665ADC123");

namespace {

// Records what the source fires. A new sink has one reference, which the test owns, so a count of
// 1 at the end of a test shows that the source gave back all of its own. The fields are atomic
// because the concurrent test fires from several threads.
class Sink : public OrvTestObject<ICpTestEvents> {
 public:
  STDMETHODIMP OnValue(LONG value) override {
    last = value;
    calls.fetch_add(1);
    return S_OK;
  }
  std::atomic<LONG> last{0};
  std::atomic<int> calls{0};
};

class OtherSink : public OrvTestObject<ICpTestOther> {
 public:
  STDMETHODIMP OnOther() override { return S_OK; }
};

// Answers neither event interface.
class Stranger : public OrvTestObject<IUnknown> {};

// A source with a growable point and a fixed point of two slots.
class ATL_NO_VTABLE CCpSource : public CComObjectRootEx<CComMultiThreadModel>,
                                public IConnectionPointContainerImpl<CCpSource>,
                                public IConnectionPointImpl<CCpSource, &__uuidof(ICpTestEvents)>,
                                public IConnectionPointImpl<CCpSource, &__uuidof(ICpTestOther), CComUnkArray<2>> {
 public:
  // Both bases have an m_vec of their own, so an unqualified m_vec would be ambiguous; the
  // typedefs name the point that is meant.
  typedef IConnectionPointImpl<CCpSource, &__uuidof(ICpTestEvents)> EventsPoint;
  typedef IConnectionPointImpl<CCpSource, &__uuidof(ICpTestOther), CComUnkArray<2>> OtherPoint;

  BEGIN_COM_MAP(CCpSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCpSource)
  CONNECTION_POINT_ENTRY(__uuidof(ICpTestEvents))
  CONNECTION_POINT_ENTRY(__uuidof(ICpTestOther))
  END_CONNECTION_POINT_MAP()

  // Calls every sink: a snapshot taken under the lock, the calls made after it.
  void Fire(LONG value) {
    // Each CComPtr holds a reference across the unlocked calls, so a sink that another thread
    // disconnects in the meantime still exists when OnValue reaches it.
    std::vector<CComPtr<ICpTestEvents>> sinks;
    Lock();
    // Unadvise leaves a null in the middle of the array, hence the test of each slot. The downcast
    // needs the stored pointer to be the sink's ICpTestEvents pointer, not just any IUnknown of
    // it.
    for (IUnknown** pp = EventsPoint::m_vec.begin(); pp < EventsPoint::m_vec.end(); ++pp)
      if (*pp) sinks.push_back(static_cast<ICpTestEvents*>(*pp));
    Unlock();
    for (auto& s : sinks) s->OnValue(value);
  }

  // The cookies of the growable point, as the array reports them.
  std::vector<DWORD> Cookies() {
    std::vector<DWORD> out;
    Lock();
    for (IUnknown** pp = EventsPoint::m_vec.begin(); pp < EventsPoint::m_vec.end(); ++pp)
      if (*pp) out.push_back(EventsPoint::m_vec.GetCookie(pp));
    Unlock();
    return out;
  }
};

// Overrides Advise and Unadvise and calls the framework's versions, as an event dispatcher does.
class ATL_NO_VTABLE CCpVetoSource : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IConnectionPointContainerImpl<CCpVetoSource>,
                                    public IConnectionPointImpl<CCpVetoSource, &__uuidof(ICpTestEvents)> {
 public:
  typedef IConnectionPointImpl<CCpVetoSource, &__uuidof(ICpTestEvents)> Base;

  BEGIN_COM_MAP(CCpVetoSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCpVetoSource)
  CONNECTION_POINT_ENTRY(__uuidof(ICpTestEvents))
  END_CONNECTION_POINT_MAP()

  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override {
    // The base registers the sink first and the veto comes afterwards, so a refused sink holds a
    // slot for a short time.
    const HRESULT hr = Base::Advise(sink, cookie);
    if (FAILED(hr) || veto == S_OK) return hr;
    // The qualified call goes past the override below, so this rollback is not recorded in
    // unadvised.
    Base::Unadvise(*cookie);
    *cookie = 0;
    return veto;
  }
  STDMETHOD(Unadvise)(DWORD cookie) override {
    // Recorded before the base judges the cookie, so calls that fail are listed as well.
    unadvised.push_back(cookie);
    return Base::Unadvise(cookie);
  }

  HRESULT veto = S_OK;
  std::vector<DWORD> unadvised;
};

// CreateInstance hands back an object with no references yet; the CComPtr takes the first one.
// Releasing the returned pointer therefore destroys the object unless a point or another interface
// still holds it.
template <class T>
CComPtr<IConnectionPointContainer> Make() {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&p));
  return CComPtr<IConnectionPointContainer>(p);
}

CComPtr<IConnectionPoint> Find(IConnectionPointContainer* c, REFIID iid) {
  CComPtr<IConnectionPoint> p;
  EXPECT_EQ(S_OK, c->FindConnectionPoint(iid, &p));
  return p;
}

// Gets from the interface pointer back to the C++ object in two downcasts, first to the base that
// implements the interface, then to the full class. It adds no reference, so the result is valid
// only while the container lives, and it fits only objects created as CComObject<T>, not
// aggregated ones.
template <class T>
T* Impl(IConnectionPointContainer* c) {
  return static_cast<CComObject<T>*>(static_cast<IConnectionPointContainerImpl<T>*>(c));
}

class CpTest : public orvtest::IsolatedTest {};

TEST_F(CpTest, CookiesAreSlotsFromOneAndFreedSlotsAreReused) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  Sink* sinks[5];
  for (auto& s : sinks) s = new Sink();
  DWORD c[5] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, point->Advise(sinks[i], &c[i]));
  EXPECT_EQ(1u, c[0]);
  EXPECT_EQ(2u, c[1]);
  EXPECT_EQ(3u, c[2]);
  EXPECT_EQ(2u, sinks[0]->References());  // the point holds one

  // Empties the middle slot and leaves 1 and 3 in place. After that, the cookie already given
  // back, zero and a number beyond the array all get the same error.
  ASSERT_EQ(S_OK, point->Unadvise(2));
  EXPECT_EQ(1u, sinks[1]->References());
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(2));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(0));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(99));

  ASSERT_EQ(S_OK, point->Advise(sinks[3], &c[3]));
  EXPECT_EQ(2u, c[3]);  // the freed slot
  // Slots 1 to 3 are full again, so the array has to go on to a fourth slot.
  ASSERT_EQ(S_OK, point->Advise(sinks[4], &c[4]));
  EXPECT_EQ(4u, c[4]);
  EXPECT_EQ((std::vector<DWORD>{1, 2, 3, 4}), Impl<CCpSource>(source)->Cookies());

  Impl<CCpSource>(source)->Fire(7);
  EXPECT_EQ(1, sinks[0]->calls.load());
  // This sink left before Fire, and its old slot now belongs to sinks[3].
  EXPECT_EQ(0, sinks[1]->calls.load());
  EXPECT_EQ(7, sinks[4]->last.load());

  // The same sink may connect twice, under two cookies.
  DWORD again = 0;
  ASSERT_EQ(S_OK, point->Advise(sinks[0], &again));
  EXPECT_EQ(5u, again);
  // One reference is the test's own, the others belong to slots 1 and 5.
  EXPECT_EQ(3u, sinks[0]->References());

  // Destroying the owner releases every sink still connected.
  point.Release();
  // The point counts as a reference on its owner, so the source is destroyed only now that both
  // pointers are gone.
  source.Release();
  for (auto* s : sinks) {
    EXPECT_EQ(1u, s->References());
    s->Release();
  }
}

TEST_F(CpTest, AdviseErrors) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  Sink* sink = new Sink();
  Stranger* stranger = new Stranger();
  // A value that is no result of these calls: reading 0 afterwards proves that the failing Advise
  // cleared the cookie.
  DWORD cookie = 77;
  EXPECT_EQ(E_POINTER, point->Advise(nullptr, &cookie));
  EXPECT_EQ(0u, cookie);
  EXPECT_EQ(E_POINTER, point->Advise(sink, nullptr));
  cookie = 77;
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(stranger, &cookie));
  EXPECT_EQ(0u, cookie);
  // Advise had to query the sink to learn that it lacks the interface; the refusal must leave no
  // reference behind.
  EXPECT_EQ(1u, stranger->References());
  EXPECT_EQ(1u, sink->References());

  // Nothing was taken by the refusals.
  ASSERT_EQ(S_OK, point->Advise(sink, &cookie));
  EXPECT_EQ(1u, cookie);
  EXPECT_EQ(S_OK, point->Unadvise(cookie));
  sink->Release();
  stranger->Release();
}

TEST_F(CpTest, OnlyTheFixedArrayHasAnAdviseLimit) {
  auto source = Make<CCpSource>();
  auto fixed = Find(source, __uuidof(ICpTestOther));
  OtherSink* sink = new OtherSink();
  DWORD a = 0, b = 0, c = 77;
  ASSERT_EQ(S_OK, fixed->Advise(sink, &a));
  ASSERT_EQ(S_OK, fixed->Advise(sink, &b));
  // The same sink fills both slots of CComUnkArray<2>, so the limit counts connections, not
  // distinct sinks.
  EXPECT_EQ(CONNECT_E_ADVISELIMIT, fixed->Advise(sink, &c));
  EXPECT_EQ(0u, c);
  // The test's own reference plus two slots. The refused third call must have returned whatever it
  // took while querying the sink.
  EXPECT_EQ(3u, sink->References());
  ASSERT_EQ(S_OK, fixed->Unadvise(a));
  ASSERT_EQ(S_OK, fixed->Advise(sink, &c));
  // With one slot free in a full array, the new connection can only get the cookie just given
  // back.
  EXPECT_EQ(a, c);

  // The growable point takes many.
  auto growing = Find(source, __uuidof(ICpTestEvents));
  Sink* many = new Sink();
  // One sink connects 100 times without a disconnect, so the cookies run from 1 to 100 without a
  // gap. Destroying the source must then drop all 100 references, which the count of 1 below
  // confirms.
  for (DWORD i = 1; i <= 100; ++i) {
    DWORD k = 0;
    ASSERT_EQ(S_OK, growing->Advise(many, &k));
    EXPECT_EQ(i, k);
  }
  growing.Release();
  fixed.Release();
  source.Release();
  EXPECT_EQ(1u, sink->References());
  EXPECT_EQ(1u, many->References());
  sink->Release();
  many->Release();
}

TEST_F(CpTest, TheContainerAndThePoints) {
  auto source = Make<CCpSource>();
  // A non-null marker that is not dereferenced; it shows that a failed search sets the output
  // pointer to null.
  IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(CONNECT_E_NOCONNECTION, source->FindConnectionPoint(__uuidof(IDispatch), &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(E_POINTER, source->FindConnectionPoint(__uuidof(ICpTestEvents), nullptr));

  auto events = Find(source, __uuidof(ICpTestEvents));
  auto other = Find(source, __uuidof(ICpTestOther));
  EXPECT_NE(events.p, other.p);
  // The temporary CComPtr releases its reference at the end of the statement. Only the addresses
  // are compared: a second search must find the same point, not a new one.
  EXPECT_EQ(events.p, Find(source, __uuidof(ICpTestEvents)).p);

  IID iid{};
  EXPECT_EQ(S_OK, other->GetConnectionInterface(&iid));
  EXPECT_TRUE(iid == __uuidof(ICpTestOther));
  EXPECT_EQ(E_POINTER, other->GetConnectionInterface(nullptr));

  CComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(S_OK, events->GetConnectionPointContainer(&back));
  // IsEqualObject compares the IUnknown identity of both sides, which COM requires to be the same
  // for one object whichever interface it is asked through.
  EXPECT_TRUE(back.IsEqualObject(source));
  EXPECT_EQ(E_POINTER, events->GetConnectionPointContainer(nullptr));

  // A point is an object of its own identity.
  CComPtr<IUnknown> pointUnknown;
  EXPECT_EQ(S_OK, events->QueryInterface(__uuidof(IUnknown), (void**)&pointUnknown));
  EXPECT_EQ(static_cast<IUnknown*>(events.p), pointUnknown.p);
  EXPECT_FALSE(pointUnknown.IsEqualObject(source));
  void* nothing = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, events->QueryInterface(__uuidof(IConnectionPointContainer), &nothing));
  EXPECT_EQ(nullptr, nothing);

  CComPtr<IEnumConnectionPoints> all;
  ASSERT_EQ(S_OK, source->EnumConnectionPoints(&all));
  IConnectionPoint* got[3] = {};
  ULONG fetched = 0;
  // Asking for three of two points gives S_FALSE with the two that exist, in the order of the
  // connection point map. Both arrive with a reference, which the loose pointers must release by
  // hand.
  EXPECT_EQ(S_FALSE, all->Next(3, got, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(events.p, got[0]);
  EXPECT_EQ(other.p, got[1]);
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(E_POINTER, source->EnumConnectionPoints(nullptr));
}

TEST_F(CpTest, APointKeepsItsOwnerAlive) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  source.Release();
  // The source pointer is gone, but the point's reference counts on the owner, so one object is
  // still alive and Advise still works.
  EXPECT_EQ(1, OrvAtlTestLiveObjects("CCpSource"));
  Sink* sink = new Sink();
  DWORD cookie = 0;
  EXPECT_EQ(S_OK, point->Advise(sink, &cookie));
  point.Release();
  // Releasing the point drops the owner's last reference. The sink was not disconnected first, so
  // its count of 1 below comes from the owner's destruction.
  EXPECT_EQ(0, OrvAtlTestLiveObjects("CCpSource"));
  EXPECT_EQ(1u, sink->References());
  sink->Release();
}

TEST_F(CpTest, EnumConnectionsIsASnapshot) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  Sink* a = new Sink();
  Sink* b = new Sink();
  Sink* c = new Sink();
  DWORD ca = 0, cb = 0, cc = 0;
  ASSERT_EQ(S_OK, point->Advise(a, &ca));
  ASSERT_EQ(S_OK, point->Advise(b, &cb));
  ASSERT_EQ(S_OK, point->Advise(c, &cc));
  // Leaves a hole at slot 2, so the snapshot must hold a with cookie 1 and c with cookie 3,
  // skipping the empty slot.
  ASSERT_EQ(S_OK, point->Unadvise(cb));

  CComPtr<IEnumConnections> e;
  ASSERT_EQ(S_OK, point->EnumConnections(&e));
  EXPECT_EQ(3u, a->References());  // own, the point's, the snapshot's

  // Later changes do not reach the snapshot, and it keeps its sinks alive.
  ASSERT_EQ(S_OK, point->Unadvise(ca));
  Sink* d = new Sink();
  DWORD cd = 0;
  ASSERT_EQ(S_OK, point->Advise(d, &cd));
  // Sink d takes over cookie 1 in the point while the snapshot still pairs cookie 1 with a, as the
  // first Next shows.
  EXPECT_EQ(1u, cd);
  EXPECT_EQ(2u, a->References());

  CONNECTDATA cds[4] = {};
  ULONG fetched = 0;
  EXPECT_EQ(S_OK, e->Next(1, cds, &fetched));
  EXPECT_EQ(1u, fetched);
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<ICpTestEvents*>(a)), cds[0].pUnk);
  EXPECT_EQ(1u, cds[0].dwCookie);
  EXPECT_EQ(3u, a->References());  // handed out AddRef'd
  cds[0].pUnk->Release();

  CComPtr<IEnumConnections> clone;
  // Cloned after one of the two entries was read, so both enumerators have just c left.
  ASSERT_EQ(S_OK, e->Clone(&clone));
  EXPECT_EQ(S_FALSE, e->Next(4, cds, &fetched));
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(3u, cds[0].dwCookie);
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<ICpTestEvents*>(c)), cds[0].pUnk);
  cds[0].pUnk->Release();
  EXPECT_EQ(S_FALSE, e->Next(1, cds, &fetched));
  EXPECT_EQ(0u, fetched);

  // The clone started where the original stood.
  e.Release();
  // The fetched count may be null when one item is asked for, since the return code alone tells
  // whether it came. With two items, as further down, a null count gives E_POINTER.
  EXPECT_EQ(S_OK, clone->Next(1, cds, nullptr));
  EXPECT_EQ(3u, cds[0].dwCookie);
  cds[0].pUnk->Release();
  EXPECT_EQ(S_OK, clone->Reset());
  // After Reset, skipping two passes both entries, so skipping one more finds nothing and returns
  // S_FALSE.
  EXPECT_EQ(S_OK, clone->Skip(2));
  EXPECT_EQ(S_FALSE, clone->Skip(1));
  EXPECT_EQ(E_POINTER, clone->Next(2, cds, nullptr));
  clone.Release();
  // The references the snapshot kept end once both the original enumerator and its clone are
  // released.
  EXPECT_EQ(1u, a->References());
  EXPECT_EQ(E_POINTER, point->EnumConnections(nullptr));

  point.Release();
  source.Release();
  for (Sink* s : {a, b, c, d}) {
    EXPECT_EQ(1u, s->References());
    s->Release();
  }
}

TEST_F(CpTest, AnOverrideReachedThroughThePointCallsTheBase) {
  auto source = Make<CCpVetoSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  CCpVetoSource* impl = Impl<CCpVetoSource>(source);
  Sink* sink = new Sink();
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, point->Advise(sink, &cookie));
  EXPECT_EQ(1u, cookie);

  impl->veto = E_ACCESSDENIED;
  DWORD refused = 0;
  // Cookie 1 is in use, so the base grants slot 2 before the override turns the call down and
  // gives that slot back.
  EXPECT_EQ(E_ACCESSDENIED, point->Advise(sink, &refused));
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(2u, sink->References());  // the base's registration under cookie 2 was undone
  EXPECT_TRUE(impl->unadvised.empty());

  EXPECT_EQ(S_OK, point->Unadvise(cookie));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(2));
  // The successful call and both failed ones are listed. Cookie 2 being unknown also shows that
  // the veto left no connection.
  EXPECT_EQ((std::vector<DWORD>{1, 1, 2}), impl->unadvised);
  EXPECT_EQ(1u, sink->References());
  sink->Release();
}

// An aggregating object in this test: answers its own IID and hands the rest to the inner one.
class Outer : public OrvTestObject<ICpTestOther> {
 public:
  // The outer object answers first, so IUnknown stays its own and the aggregate has a single
  // identity. The inner pointer must be the one that does not delegate, or a request unknown to
  // both would come back here without end.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    const HRESULT hr = OrvTestObject<ICpTestOther>::QueryInterface(riid, ppv);
    if (hr != E_NOINTERFACE || !inner) return hr;
    return inner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP OnOther() override { return S_OK; }
  // Not counted; the test holds the reference on the inner object itself.
  IUnknown* inner = nullptr;
};

TEST_F(CpTest, AnAggregatedOwnersPointsCountOnTheOuterObject) {
  Outer* outer = new Outer();
  CComAggObject<CCpSource>* agg = nullptr;
  ASSERT_EQ(S_OK, CComAggObject<CCpSource>::CreateInstance(outer, &agg));
  // The aggregate starts without references too, so the test takes one to keep it until the
  // Release at the end.
  agg->AddRef();
  outer->inner = agg;

  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, outer->QueryInterface(__uuidof(IConnectionPointContainer), (void**)&container));
  // Measured after the container was obtained, because that interface already counts on the outer
  // object; the difference below is then due to the point alone.
  const ULONG before = outer->References();
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(ICpTestEvents), &point));
  EXPECT_EQ(before + 1, outer->References());

  // The point's container is found through the outer object, which answers its own interfaces.
  CComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(S_OK, point->GetConnectionPointContainer(&back));
  CComPtr<ICpTestOther> outerOnly;
  EXPECT_EQ(S_OK, back->QueryInterface(__uuidof(ICpTestOther), (void**)&outerOnly));
  outerOnly.Release();
  back.Release();
  point->Release();
  EXPECT_EQ(before, outer->References());

  container.Release();
  // Cleared before the inner object goes, so that the outer one cannot forward a query to a
  // destroyed object.
  outer->inner = nullptr;
  agg->Release();
  EXPECT_EQ(0, OrvAtlTestLiveObjects("CCpSource"));
  outer->Release();
}

// A sink that checks, while the point calls its QueryInterface and its last Release, that another
// thread can take the owner's lock.
class LockProbe : public OrvTestObject<ICpTestEvents> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // Limited to the event interface, the one Advise asks a sink for.
    if (riid == __uuidof(ICpTestEvents)) Probe();
    return OrvTestObject<ICpTestEvents>::QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) Release() override {
    // At a count of 2 only the test and the point still hold the sink, so this call is the point
    // letting go.
    if (armRelease && References() == 2) Probe();
    return OrvTestObject<ICpTestEvents>::Release();
  }
  STDMETHODIMP OnValue(LONG) override { return S_OK; }

  void Probe() {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A second thread is needed because the owner's lock is a recursive critical section: the
    // calling thread could enter it again even while holding it, which would prove nothing.
    std::thread t([this, done] {
      CComPtr<IEnumConnections> e;
      point->EnumConnections(&e);  // takes the owner's lock
      SetEvent(done);
    });
    // Bounded, so that a held lock fails the test instead of hanging it.
    if (WaitForSingleObject(done, 20000) == WAIT_OBJECT_0) probesPassed++;
    probes++;
    t.join();
    CloseHandle(done);
  }

  // Not counted. While connected, the point holds this sink, so a reference from here back to the
  // point would close a cycle.
  IConnectionPoint* point = nullptr;
  bool armRelease = false;
  int probes = 0;
  int probesPassed = 0;
};

TEST_F(CpTest, NoLockIsHeldWhileASinkIsCalled) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  LockProbe* probe = new LockProbe();
  // Must be set before Advise, which queries the sink and so already starts a probe that uses this
  // pointer.
  probe->point = point;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, point->Advise(probe, &cookie));
  probe->armRelease = true;
  ASSERT_EQ(S_OK, point->Unadvise(cookie));
  probe->armRelease = false;
  // One probe came from the query during Advise, the other from the release during Unadvise.
  EXPECT_EQ(2, probe->probes);
  EXPECT_EQ(2, probe->probesPassed);
  probe->Release();
}

TEST_F(CpTest, ConcurrentAdviseUnadviseAndSnapshots) {
  auto source = Make<CCpSource>();
  auto point = Find(source, __uuidof(ICpTestEvents));
  constexpr int kThreads = 8, kRounds = 200;
  // Counts the eight advising threads and the snapshot thread; the main thread does not wait on
  // it.
  std::latch start(kThreads + 1);
  std::atomic<bool> failed{false};
  std::vector<Sink*> sinks;
  for (int t = 0; t < kThreads; ++t) sinks.push_back(new Sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The sink is captured by value, since t changes while the thread runs. The references to the
    // other locals hold because all threads are joined before the test returns.
    threads.emplace_back([&, sink = sinks[t]] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        DWORD cookie = 0;
        if (point->Advise(sink, &cookie) != S_OK || cookie == 0) failed = true;
        if (r % 16 == 0) Impl<CCpSource>(source)->Fire(r);
        if (point->Unadvise(cookie) != S_OK) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int r = 0; r < kRounds; ++r) {
      CComPtr<IEnumConnections> e;
      if (point->EnumConnections(&e) != S_OK) failed = true;
      // Each thread has at most one connection at a time, so eight entries are the maximum and the
      // ninth place leaves room to notice one too many.
      CONNECTDATA cd[kThreads + 1];
      ULONG n = 0;
      e->Next(kThreads + 1, cd, &n);
      std::set<DWORD> cookies;
      for (ULONG i = 0; i < n; ++i) {
        // With at most eight connections, one of the first eight slots is free for each newcomer.
        // A cookie above 8 means a free slot was passed over, and a repeated one that two sinks
        // shared a slot.
        if (!cookies.insert(cd[i].dwCookie).second || cd[i].dwCookie == 0 || cd[i].dwCookie > kThreads)
          failed = true;
        cd[i].pUnk->Release();
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(Impl<CCpSource>(source)->Cookies().empty());
  for (Sink* s : sinks) {
    // Fire, the snapshots and the connections all took references on these sinks; a count of 1
    // shows that none was lost or left over.
    EXPECT_EQ(1u, s->References());
    s->Release();
  }
}

TEST_F(CpTest, SinkArraysOnTheirOwn) {
  CComDynamicUnkArray dyn;
  Sink* s = new Sink();
  EXPECT_EQ(0u, dyn.Add(nullptr));
  EXPECT_EQ(1u, dyn.Add(s));
  EXPECT_EQ(2u, dyn.Add(s));
  EXPECT_TRUE(dyn.Remove(1));
  EXPECT_FALSE(dyn.Remove(1));
  // The size counts slots, including the one just emptied.
  EXPECT_EQ(2, dyn.GetSize());
  EXPECT_EQ(nullptr, dyn.GetAt(0));
  // GetAt takes an index from zero and GetUnknown a cookie from one, so index 1 and cookie 2 name
  // the same slot.
  EXPECT_EQ(s, dyn.GetAt(1));
  EXPECT_EQ(nullptr, dyn.GetAt(2));
  EXPECT_EQ(s, dyn.GetUnknown(2));
  EXPECT_EQ(nullptr, dyn.GetUnknown(1));
  EXPECT_EQ(nullptr, dyn.GetUnknown(0));
  // The first slot is empty, and an empty slot has no cookie.
  EXPECT_EQ(0u, dyn.GetCookie(dyn.begin()));
  EXPECT_EQ(2u, dyn.GetCookie(dyn.begin() + 1));
  IUnknown* lookFor = s;
  // This address lies outside the array, so the cookie is found by the pointer stored there, not
  // by its position.
  EXPECT_EQ(2u, dyn.GetCookie(&lookFor));
  EXPECT_EQ(1u, dyn.Add(s));

  CComUnkArray<1> one;
  EXPECT_EQ(1u, one.Add(s));
  // The only slot is taken, and 0 reports the failure, as it did for the null pointer above.
  EXPECT_EQ(0u, one.Add(s));
  EXPECT_EQ(1, one.GetSize());
  EXPECT_TRUE(one.Remove(1));
  EXPECT_FALSE(one.Remove(2));
  s->Release();  // the arrays hold no references
}

}  // namespace

// Objects, creators, aggregation, the class factory and the module's object map, through the
// test executable's own module object: DllCanUnloadNow following live objects and LockServer,
// failed FinalConstruct, one class object for concurrent first requests, CLASS_E_NOAGGREGATION,
// the COM map's answers, error reporting, and map order by key.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvTestSupport.h"
#include "atltest_classes.h"
#include "test/OrvAtlTest.h"

namespace {

// ---------------------------------------------------------------- test classes
class ATL_NO_VTABLE CAtlTestLifecycle : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CComCoClass<CAtlTestLifecycle, &CLSID_AtlTestLifecycle>,
                                        public IAtlTestPlain,
                                        public IAtlTestOther {
 public:
  // Registration succeeds without writing anything, so this class leaves no trace in the registry
  // tests.
  DECLARE_NO_REGISTRY()
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  BEGIN_COM_MAP(CAtlTestLifecycle)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  COM_INTERFACE_ENTRY(IAtlTestOther)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // Counted before anything can fail, so a forced failure is still seen as an attempt.
    ++AtlTestLifecycleProbe::finalConstructs;
    // Hands out an interface and drops it again: without the protection this would be the last
    // Release of an object still under construction.
    IAtlTestOther* other = nullptr;
    // With the protection the count goes from 1 to 2 and back. Inside an aggregate the query goes
    // to the outer object, which may refuse it, as FakeOuter does while its inner pointer is null;
    // hence the test for success.
    if (SUCCEEDED(QueryInterface(&other))) other->Release();
    // Tests set this value to make construction fail after an interface has already been handed
    // out.
    return AtlTestLifecycleProbe::finalConstructResult.load();
  }
  void FinalRelease() { ++AtlTestLifecycleProbe::finalReleases; }

  // The test classes in this file write different constants from Ping and Other, so the value
  // tells a test which object answered.
  STDMETHOD(Ping)(LONG* out) override {
    *out = 1;
    return S_OK;
  }
  STDMETHOD(Other)(LONG* out) override {
    *out = 2;
    return S_OK;
  }
};
// Enters the class in the module's object map with order key 0; DllGetClassObject can find it by
// CLSID only through such an entry.
OBJECT_ENTRY_AUTO(CLSID_AtlTestLifecycle, CAtlTestLifecycle)

class ATL_NO_VTABLE CAtlTestNoAgg : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CAtlTestNoAgg, &CLSID_AtlTestNoAgg>,
                                    public IAtlTestPlain {
 public:
  // DECLARE_NOT_AGGREGATABLE makes creation with an outer object fail with CLASS_E_NOAGGREGATION,
  // while plain creation works as usual.
  DECLARE_NO_REGISTRY()
  DECLARE_NOT_AGGREGATABLE(CAtlTestNoAgg)
  BEGIN_COM_MAP(CAtlTestNoAgg)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  END_COM_MAP()
  STDMETHOD(Ping)(LONG* out) override {
    *out = 3;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_AtlTestNoAgg, CAtlTestNoAgg)

class ATL_NO_VTABLE CAtlTestOnlyAgg : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CAtlTestOnlyAgg, &CLSID_AtlTestOnlyAgg>,
                                      public IAtlTestPlain {
 public:
  // DECLARE_ONLY_AGGREGATABLE is the reverse: creation without an outer object fails with E_FAIL,
  // so a caller has to supply one.
  DECLARE_NO_REGISTRY()
  DECLARE_ONLY_AGGREGATABLE(CAtlTestOnlyAgg)
  BEGIN_COM_MAP(CAtlTestOnlyAgg)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  END_COM_MAP()
  STDMETHOD(Ping)(LONG* out) override {
    *out = 4;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_AtlTestOnlyAgg, CAtlTestOnlyAgg)

// An outer object aggregating a CAtlTestLifecycle made in its FinalConstruct: IAtlTestOther is
// its own, IAtlTestPlain the inner object's (COM_INTERFACE_ENTRY_AGGREGATE); IDispatch reaches
// a calculator interface it inherits twice over.
class ATL_NO_VTABLE CAtlTestOuter : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CAtlTestOuter, &CLSID_AtlTestOuter>,
                                    public IAtlTestOther,
                                    public IDispatchImpl<IAtlTestCalc, &__uuidof(IAtlTestCalc)> {
 public:
  // The protection matters here because the inner object is created during this object's
  // FinalConstruct and may take and drop a reference on it. Only IAtlTestPlain is forwarded to
  // m_inner; the map answers IAtlTestOther itself, so the inner object's version is not reachable
  // from outside.
  DECLARE_NO_REGISTRY()
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  BEGIN_COM_MAP(CAtlTestOuter)
  COM_INTERFACE_ENTRY(IAtlTestOther)
  COM_INTERFACE_ENTRY2(IDispatch, IAtlTestCalc)
  COM_INTERFACE_ENTRY_IID(__uuidof(IAtlTestCalc), IAtlTestCalc)
  COM_INTERFACE_ENTRY_AGGREGATE(__uuidof(IAtlTestPlain), m_inner)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // An aggregated object may be asked only for IUnknown, which is the type of m_inner. The
    // controlling unknown is passed instead of this, so the inner object reports to the outermost
    // one if this object is itself aggregated. A failure here fails the outer object's
    // construction as well.
    return CComCoClass<CAtlTestLifecycle, &CLSID_AtlTestLifecycle>::CreateInstance(GetControllingUnknown(), &m_inner.p);
  }
  // Lets go of the inner object while this one is still whole, since the inner object's interfaces
  // delegate to it.
  void FinalRelease() { m_inner.Release(); }

  STDMETHOD(Other)(LONG* out) override {
    *out = 20;
    return S_OK;
  }
  // Multiplies on purpose, so that 6 and 7 give 42 here and a real addition, which would give 13,
  // can be told apart.
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) override {
    *sum = a * b;
    return S_OK;
  }
  // CopyTo allocates a new string that the caller frees; the temporary CComBSTR keeps and frees
  // its own.
  STDMETHOD(get_Name)(BSTR* name) override { return CComBSTR(L"outer").CopyTo(name); }
  STDMETHOD(put_Name)(BSTR) override { return E_NOTIMPL; }
  STDMETHOD(Describe)(BSTR, VARIANT, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(Fail)(LONG code) override { return code; }

  // This is the inner object's own unknown, which counts on the inner object and not on the outer
  // one. Holding it therefore does not keep the outer object alive in a cycle.
  CComPtr<IUnknown> m_inner;
};
OBJECT_ENTRY_AUTO(CLSID_AtlTestOuter, CAtlTestOuter)

// Only the concurrency test asks for this class, so its first class-object request is a race.
class ATL_NO_VTABLE CAtlTestConcurrent : public CComObjectRootEx<CComMultiThreadModel>,
                                         public CComCoClass<CAtlTestConcurrent, &CLSID_AtlTestConcurrent>,
                                         public IAtlTestPlain {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CAtlTestConcurrent)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  END_COM_MAP()
  STDMETHOD(Ping)(LONG* out) override {
    *out = 5;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_AtlTestConcurrent, CAtlTestConcurrent)

// Two classes with explicit order keys, written here against their key order and their name order.
std::vector<std::string>& RegistryCalls() {
  // A static inside the function is built on first use, so the list is ready whatever the order of
  // static initialisation.
  static std::vector<std::string> calls;
  return calls;
}
std::string& FailRegistryOf() {
  // Holds the name of the class whose registration should fail. Once cleared it matches neither A
  // nor Z, so both succeed.
  static std::string name;
  return name;
}
// The name is a template argument because UpdateRegistry has a fixed signature with no room for a
// context; each name gives a function of its own.
template <const char* kName>
HRESULT WINAPI RecordUpdateRegistry(BOOL bRegister) {
  // Recorded before the outcome is decided, so a failing call also appears in the list: "+Z" for
  // registering Z, "-Z" for removing it.
  RegistryCalls().push_back(std::string(bRegister ? "+" : "-") + kName);
  return FailRegistryOf() == kName ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
}
// Named arrays with static storage, because a string literal cannot be a template argument for a
// const char* parameter.
constexpr char kOrderA[] = "A";
constexpr char kOrderZ[] = "Z";

class ATL_NO_VTABLE CAtlTestAOrder : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CAtlTestAOrder, &CLSID_AtlTestOrderA>,
                                     public IAtlTestPlain {
 public:
  // Takes the place of a DECLARE_ registry macro, so the module's registration run calls the
  // recorder and the registry stays untouched.
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) { return RecordUpdateRegistry<kOrderA>(bRegister); }
  BEGIN_COM_MAP(CAtlTestAOrder)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  END_COM_MAP()
  STDMETHOD(Ping)(LONG* out) override {
    *out = 6;
    return S_OK;
  }
};
// Lower keys come first, so this class with -1 runs after the one below with -2 and before the
// classes with key 0.
OBJECT_ENTRY_AUTO_ORDER(-1, CLSID_AtlTestOrderA, CAtlTestAOrder)

class ATL_NO_VTABLE CAtlTestZOrder : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CAtlTestZOrder, &CLSID_AtlTestOrderB>,
                                     public IAtlTestPlain {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) { return RecordUpdateRegistry<kOrderZ>(bRegister); }
  BEGIN_COM_MAP(CAtlTestZOrder)
  COM_INTERFACE_ENTRY(IAtlTestPlain)
  END_COM_MAP()
  STDMETHOD(Ping)(LONG* out) override {
    *out = 7;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO_ORDER(-2, CLSID_AtlTestOrderB, CAtlTestZOrder)

// An outer object for aggregation through a class factory: it answers IUnknown itself, passes
// every other IID to the inner unknown, and counts the references it is given.
class FakeOuter : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    ++queries;
    // The outer object is the identity of the whole aggregate, so IUnknown must never be passed on
    // to the inner object.
    if (iid == __uuidof(IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // The inner unknown looks in its own COM map, and the interface it returns counts its
    // references here.
    if (inner) return inner->QueryInterface(iid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refs; }
  // Never deletes, because the tests keep this object on the stack.
  STDMETHODIMP_(ULONG) Release() override { return (ULONG)--refs; }

  // Starts at 1 for the test's own reference, so a count back at 1 means that everything handed
  // out was returned.
  std::atomic<LONG> refs{1};
  std::atomic<int> queries{0};
  // Set by the test after creation and not counted here. The test owns the inner reference and
  // clears this pointer before giving it up.
  IUnknown* inner = nullptr;
};

// ---------------------------------------------------------------- fixture
class AtlObjectTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The probe's counters and its forced result are static, so without this they would carry over
    // from the test before.
    AtlTestLifecycleProbe::Reset();
    RegistryCalls().clear();
    FailRegistryOf().clear();
    // Several tests check exact lock and object counts, which a leftover object would shift.
    ASSERT_EQ(_AtlModule.DllCanUnloadNow(), S_OK) << "a test before this one left objects alive";
  }
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    IsolatedTest::TearDown();
  }

  // Returns a null pointer when the lookup fails, since EXPECT_EQ records the failure and goes on.
  CComPtr<IClassFactory> Factory(REFCLSID clsid) {
    CComPtr<IClassFactory> cf;
    EXPECT_EQ(_AtlModule.DllGetClassObject(clsid, __uuidof(IClassFactory), (void**)&cf), S_OK);
    return cf;
  }
};

ULONG RefCount(IUnknown* p) {
  // Release returns the count after its own decrement, so the pair yields the number of references
  // before the call.
  p->AddRef();
  return p->Release();
}

// ---------------------------------------------------------------- lock count and lifetime
TEST_F(AtlObjectTest, DllCanUnloadNowFollowsLiveObjectsAndLockServer) {
  CComPtr<IClassFactory> cf = Factory(CLSID_AtlTestLifecycle);
  ASSERT_TRUE(cf);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK) << "a class object holds no lock";

  IAtlTestPlain* a = nullptr;
  IAtlTestPlain* b = nullptr;
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IAtlTestPlain), (void**)&a), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IAtlTestPlain), (void**)&b), S_OK);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 2);
  // Each live object holds one lock, so the count is 2 with a and b alive and the factory adds
  // nothing to it.
  EXPECT_EQ(_AtlModule.GetLockCount(), 2);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
  a->Release();
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE) << "one object is still alive";
  b->Release();
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 0);
  // Equal numbers of FinalConstruct and FinalRelease calls show that no object was skipped or
  // finished twice.
  EXPECT_EQ(AtlTestLifecycleProbe::finalConstructs.load(), 2);
  EXPECT_EQ(AtlTestLifecycleProbe::finalReleases.load(), 2);

  EXPECT_EQ(cf->LockServer(TRUE), S_OK);
  // LockServer calls nest: two locks need two unlocks, so the module is still held after the first
  // LockServer(FALSE).
  EXPECT_EQ(cf->LockServer(TRUE), S_OK);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(cf->LockServer(FALSE), S_OK);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(cf->LockServer(FALSE), S_OK);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

TEST_F(AtlObjectTest, FailedFinalConstructDestroysTheObjectTheWayOfALastRelease) {
  CComPtr<IClassFactory> cf = Factory(CLSID_AtlTestLifecycle);
  // Makes the next FinalConstruct calls fail until the value is set back further down.
  AtlTestLifecycleProbe::finalConstructResult = E_OUTOFMEMORY;
  // Junk instead of null, so the check proves that the failed creation cleared the pointer.
  IAtlTestPlain* p = reinterpret_cast<IAtlTestPlain*>(0x1);
  EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IAtlTestPlain), (void**)&p), E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(AtlTestLifecycleProbe::finalConstructs.load(), 1);
  EXPECT_EQ(AtlTestLifecycleProbe::finalReleases.load(), 1) << "FinalRelease runs for a failed construction too";
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 0);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);

  // The same inside an aggregate.
  FakeOuter outer;
  IUnknown* inner = reinterpret_cast<IUnknown*>(0x1);
  // outer.inner is still null, so the query made in FinalConstruct is refused and the object fails
  // with the forced result alone.
  EXPECT_EQ(cf->CreateInstance(&outer, __uuidof(IUnknown), (void**)&inner), E_OUTOFMEMORY);
  EXPECT_EQ(inner, nullptr);
  EXPECT_EQ(AtlTestLifecycleProbe::finalReleases.load(), 2);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);

  // CComObject<T>::CreateInstance takes the same road.
  CComObject<CAtlTestLifecycle>* raw = nullptr;
  EXPECT_EQ(CComObject<CAtlTestLifecycle>::CreateInstance(&raw), E_OUTOFMEMORY);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);

  // An interface the object lacks: created, then destroyed, E_NOINTERFACE.
  AtlTestLifecycleProbe::finalConstructResult = S_OK;
  void* none = reinterpret_cast<void*>(0x1);
  // FinalConstruct succeeds this time and only the query for IDispatch fails. Nobody else holds a
  // reference, so the object has to go away with it.
  EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IDispatch), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 0);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

TEST_F(AtlObjectTest, CComObjectCreateInstanceStartsWithoutAReference) {
  CComObject<CAtlTestLifecycle>* raw = nullptr;
  ASSERT_EQ(CComObject<CAtlTestLifecycle>::CreateInstance(&raw), S_OK);
  EXPECT_EQ(raw->m_dwRef.load(), 0) << "the protection's reference is gone after FinalConstruct";
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE) << "a live object locks the module from its construction";
  // Without this reference the query and release below would take the count from 0 to 1 and back,
  // which would destroy the object while raw is still in use. With it the count goes 1, 2, 1.
  raw->AddRef();
  CComPtr<IAtlTestPlain> plain;
  ASSERT_EQ(raw->QueryInterface(&plain.p), S_OK);
  LONG v = 0;
  EXPECT_EQ(plain->Ping(&v), S_OK);
  EXPECT_EQ(v, 1);
  plain.Release();
  // This was the last reference, so raw must not be used after this line.
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

// ---------------------------------------------------------------- class objects
TEST_F(AtlObjectTest, EightConcurrentFirstRequestsGetOneClassObject) {
  // The module keeps the class objects it has made, so earlier tests may have left some; only the
  // increase is checked.
  const LONG factoriesBefore = OrvAtlTestLiveObjects("CComClassFactory");
  constexpr int kThreads = 8;
  // Starts the requests together, so that several threads find no class object yet.
  std::latch start(kThreads);
  std::vector<IClassFactory*> got(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread fills its own slots, which need no lock and are read only after the join.
      results[i] = _AtlModule.DllGetClassObject(CLSID_AtlTestConcurrent, __uuidof(IClassFactory), (void**)&got[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK);
    EXPECT_EQ(got[i], got[0]) << "thread " << i;
  }
  EXPECT_EQ(OrvAtlTestLiveObjects("CComClassFactory"), factoriesBefore + 1) << "one class object was made";
  IClassFactory* again = nullptr;
  ASSERT_EQ(_AtlModule.DllGetClassObject(CLSID_AtlTestConcurrent, __uuidof(IUnknown), (void**)&again), S_OK);
  // IUnknown was asked for this time, and it still leads to the object the threads received.
  EXPECT_EQ(static_cast<IUnknown*>(again), static_cast<IUnknown*>(got[0]));
  again->Release();
  // Every successful request gave out a reference of its own, so there are as many releases as
  // threads, even for one object.
  for (IClassFactory* cf : got)
    if (cf) cf->Release();
  EXPECT_EQ(OrvAtlTestLiveObjects("CComClassFactory"), factoriesBefore + 1) << "the module keeps its class object";
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

TEST_F(AtlObjectTest, DllGetClassObjectErrors) {
  EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_AtlTestCalc, __uuidof(IClassFactory), nullptr), E_POINTER);
  void* p = reinterpret_cast<void*>(0x1);
  // A CLSID that no entry in the object map carries.
  const CLSID other = orv::GuidFromLiteral("0A7F8E67-1A0C-424A-85FB-FA70F0DF9539");
  EXPECT_EQ(_AtlModule.DllGetClassObject(other, __uuidof(IClassFactory), &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(0x1);
  // The class is found here, but its class object does not offer IDispatch, so the error differs
  // from the one for an unknown class.
  EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_AtlTestCalc, __uuidof(IDispatch), &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

TEST_F(AtlObjectTest, ClassFactoryCreateInstanceErrors) {
  CComPtr<IClassFactory> cf = Factory(CLSID_AtlTestLifecycle);
  FakeOuter outer;
  EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IAtlTestPlain), nullptr), E_POINTER);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cf->CreateInstance(&outer, __uuidof(IAtlTestPlain), &p), CLASS_E_NOAGGREGATION)
      << "an outer object may only ask for IUnknown";
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(AtlTestLifecycleProbe::finalConstructs.load(), 0) << "refused before anything is made";

  CComPtr<IClassFactory> noAgg = Factory(CLSID_AtlTestNoAgg);
  p = reinterpret_cast<void*>(0x1);
  // IUnknown is the permitted request for aggregation, so this refusal comes from the class itself
  // and not from the rule tested above.
  EXPECT_EQ(noAgg->CreateInstance(&outer, __uuidof(IUnknown), &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  CComPtr<IAtlTestPlain> plain;
  ASSERT_EQ(noAgg->CreateInstance(nullptr, __uuidof(IAtlTestPlain), (void**)&plain), S_OK);
  LONG v = 0;
  plain->Ping(&v);
  EXPECT_EQ(v, 3);

  CComPtr<IClassFactory> onlyAgg = Factory(CLSID_AtlTestOnlyAgg);
  p = reinterpret_cast<void*>(0x1);
  // No outer object is passed, which this class requires.
  EXPECT_EQ(onlyAgg->CreateInstance(nullptr, __uuidof(IAtlTestPlain), &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  // The refused attempts took no reference on the outer object that they failed to give back.
  EXPECT_EQ(outer.refs.load(), 1);
  // The object still holds a module lock, so it has to go before the unload check.
  plain.Release();
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

// ---------------------------------------------------------------- aggregation
TEST_F(AtlObjectTest, AggregatedObjectAnswersIUnknownItselfAndDelegatesTheRest) {
  CComPtr<IClassFactory> cf = Factory(CLSID_AtlTestLifecycle);
  FakeOuter outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(cf->CreateInstance(&outer, __uuidof(IUnknown), (void**)&inner), S_OK);
  // The outer object learns of the inner one only after creation, so until now it could forward
  // nothing.
  outer.inner = inner;
  EXPECT_EQ(outer.refs.load(), 1) << "creation leaves the outer object's count as it was";
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 1);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);

  // The inner unknown is its own identity and counts its own references.
  IUnknown* innerAgain = nullptr;
  ASSERT_EQ(inner->QueryInterface(__uuidof(IUnknown), (void**)&innerAgain), S_OK);
  EXPECT_EQ(innerAgain, inner);
  // The second query raised the inner object's own count to 2, and this release brings it back to
  // 1 without touching the outer count.
  EXPECT_EQ(inner->Release(), 1u);
  EXPECT_EQ(outer.refs.load(), 1);

  // Any other interface is the contained object's, counted and queried through the outer one.
  IAtlTestPlain* plain = nullptr;
  ASSERT_EQ(inner->QueryInterface(__uuidof(IAtlTestPlain), (void**)&plain), S_OK);
  EXPECT_EQ(outer.refs.load(), 2) << "the interface's AddRef went to the outer object";
  const int queriesBefore = outer.queries;
  IUnknown* identity = nullptr;
  // The query on an inner interface goes to the outer object, which answers IUnknown with itself
  // and counts the query.
  ASSERT_EQ(plain->QueryInterface(__uuidof(IUnknown), (void**)&identity), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer)) << "IUnknown of an inner interface is the outer object";
  EXPECT_GT(outer.queries.load(), queriesBefore);
  identity->Release();
  IAtlTestOther* other = nullptr;
  // The request goes from plain to the outer object, which does not know the IID and passes it to
  // the inner unknown; the value 2 below shows that the inner object answered.
  ASSERT_EQ(plain->QueryInterface(__uuidof(IAtlTestOther), (void**)&other), S_OK) << "through the outer object";
  LONG v = 0;
  other->Other(&v);
  EXPECT_EQ(v, 2);
  other->Release();
  plain->Release();
  EXPECT_EQ(outer.refs.load(), 1);

  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(inner->QueryInterface(__uuidof(IDispatch), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(inner->QueryInterface(__uuidof(IAtlTestPlain), nullptr), E_POINTER);

  // Cleared before the last release, so the outer object cannot forward a query to an inner object
  // that is gone.
  outer.inner = nullptr;
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(AtlTestLifecycleProbe::finalReleases.load(), 1);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 0);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

TEST_F(AtlObjectTest, OuterClassAggregatesAnInnerClassThroughItsComMap) {
  CComPtr<IClassFactory> cf = Factory(CLSID_AtlTestOuter);
  CComPtr<IUnknown> unk;
  ASSERT_EQ(cf->CreateInstance(nullptr, __uuidof(IUnknown), (void**)&unk), S_OK);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestOuter"), 1);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 1) << "the inner object, counted under its class";
  EXPECT_EQ(_AtlModule.GetLockCount(), 2) << "outer and inner each hold a lock";

  CComQIPtr<IAtlTestPlain> plain(unk);
  ASSERT_TRUE(plain) << "COM_INTERFACE_ENTRY_AGGREGATE";
  LONG v = 0;
  plain->Ping(&v);
  EXPECT_EQ(v, 1);
  // Compares the IUnknown pointers of both. The inner interface asks the outer object for its own,
  // so they match.
  EXPECT_TRUE(plain.IsEqualObject(unk)) << "one identity";
  // Asked from the inner object's interface, the query still starts at the outer map, where the
  // outer class's own entry answers: 20 and not 2.
  CComQIPtr<IAtlTestOther> other(plain);
  ASSERT_TRUE(other);
  other->Other(&v);
  EXPECT_EQ(v, 20) << "the outer object's own IAtlTestOther comes before the inner one's";

  CComQIPtr<IDispatch> disp(unk);
  CComQIPtr<IAtlTestCalc> calc(unk);
  ASSERT_TRUE(disp);
  ASSERT_TRUE(calc);
  EXPECT_EQ(static_cast<IDispatch*>(calc.p), disp.p) << "COM_INTERFACE_ENTRY2 reaches IDispatch through the calculator";
  EXPECT_EQ(calc->Add(6, 7, &v), S_OK);
  EXPECT_EQ(v, 42);

  plain.Release();
  other.Release();
  disp.Release();
  calc.Release();
  // The last reference to the outer object goes here. Its FinalRelease then drops the inner
  // object, so both counts below reach 0.
  unk.Release();
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestOuter"), 0);
  EXPECT_EQ(OrvAtlTestLiveObjects("CAtlTestLifecycle"), 0);
  EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
}

// ---------------------------------------------------------------- COM map
TEST_F(AtlObjectTest, ComMapAnswersItsInterfacesAndRefusesOthers) {
  CComPtr<IAtlTestCalc> calc;
  ASSERT_EQ(CAtlTestCalc::CreateInstance(&calc.p), S_OK);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(calc->QueryInterface(__uuidof(IUnknown), (void**)&a), S_OK);
  CComQIPtr<ISupportErrorInfo> sei(calc);
  ASSERT_TRUE(sei);
  // Asks from a second interface of the same object, because COM requires one IUnknown pointer
  // whichever interface is asked.
  ASSERT_EQ(sei->QueryInterface(__uuidof(IUnknown), (void**)&b), S_OK);
  EXPECT_EQ(a, b) << "IUnknown is answered through the first entry from every interface";
  EXPECT_EQ(a, static_cast<IUnknown*>(calc.p));
  a->Release();
  b->Release();
  // a and b have been given back by now, so only calc and sei still count.
  EXPECT_EQ(RefCount(calc), 2u) << "one from CreateInstance, one from the QI pointer";

  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(calc->QueryInterface(__uuidof(IAtlTestPlain), &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(calc->QueryInterface(__uuidof(IDispatch), nullptr), E_POINTER);

  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(__uuidof(IAtlTestCalc)), S_OK);
  // S_FALSE is a success code, so the exact value is compared; a SUCCEEDED test would accept both
  // answers.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(__uuidof(IDispatch)), S_FALSE);
}

// ---------------------------------------------------------------- error reporting
std::wstring Take(BSTR (*get)(IErrorInfo*), IErrorInfo* info) {
  // The getter returns a string that now belongs to this function, so it is freed once copied. A
  // null string becomes an empty one.
  BSTR s = get(info);
  std::wstring out = s ? s : L"";
  SysFreeString(s);
  return out;
}
BSTR SourceOf(IErrorInfo* info) {
  // Starts as null, so a getter that delivers nothing yields a null string, which Take can handle.
  BSTR s = nullptr;
  info->GetSource(&s);
  return s;
}
BSTR DescriptionOf(IErrorInfo* info) {
  BSTR s = nullptr;
  info->GetDescription(&s);
  return s;
}

TEST_F(AtlObjectTest, AtlReportErrorFillsTheErrorInformation) {
  const IID iid = __uuidof(IAtlTestCalc);
  // The function returns the HRESULT it was given, so a method can report an error and return in
  // one statement.
  EXPECT_EQ(AtlReportError(CLSID_AtlTestCalc, L"no such class here", iid, E_INVALIDARG), E_INVALIDARG);
  CComPtr<IErrorInfo> info;
  // GetErrorInfo removes the error object from the thread as it returns it, so each report can be
  // read only once.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_TRUE(info);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, iid);
  EXPECT_EQ(Take(DescriptionOf, info), L"no such class here");
  EXPECT_EQ(Take(SourceOf, info), L"") << "an unregistered class has no ProgID";
  // The pointer is filled again below, and passing its address while it still holds a reference
  // would leak the old object.
  info.Release();

  // Registered: the source is the class's ProgID.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C81}\\ProgID", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t progId[] = L"AtlTest.Calc.1";
  // The size is in bytes and includes the terminator, which sizeof on the array gives.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE*)progId, sizeof(progId)), ERROR_SUCCESS);
  RegCloseKey(key);

  CComPtr<IAtlTestCalc> calc;
  ASSERT_EQ(CAtlTestCalc::CreateInstance(&calc.p), S_OK);
  // Reports through a real method this time, so the source looked up is that of the calculator's
  // class.
  EXPECT_EQ(calc->Fail(E_ACCESSDENIED), E_ACCESSDENIED);
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(Take(SourceOf, info), L"AtlTest.Calc.1");
  EXPECT_EQ(Take(DescriptionOf, info), L"calc failed");
  info->GetGUID(&g);
  EXPECT_EQ(g, iid);
  info.Release();

  // HRESULT 0 reports DISP_E_EXCEPTION; a UTF-8 description is decoded.
  EXPECT_EQ(AtlReportError(CLSID_AtlTestCalc, "d\xC3\xA9j\xC3\xA0", GUID_NULL, 0), DISP_E_EXCEPTION);
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  // Each two-byte sequence has to become one character, so the six bytes give four characters.
  EXPECT_EQ(Take(DescriptionOf, info), L"d\u00e9j\u00e0");
}

// ---------------------------------------------------------------- object map
TEST_F(AtlObjectTest, ObjectMapFollowsOrderKeysAndHoldsEachClassOnce) {
  std::vector<std::string> names;
  int calcEntries = 0;
  for (size_t i = 0; i < ATL::orvdetail::ObjectMapSize(); ++i) {
    const _ATL_OBJMAP_ENTRY* e = ATL::orvdetail::ObjectMapAt(i);
    names.push_back(std::to_string(e->nOrder) + ":" + e->pszName);
    // Compares the GUIDs themselves and not the pointers, since each map entry holds only an
    // address of one.
    if (*e->pclsid == CLSID_AtlTestCalc) ++calcEntries;
  }
  EXPECT_EQ(calcEntries, 1) << "an object-map line in a header seen by several translation units";
  // Entries are ordered by key first and by class name within a key, not by their place in the
  // source: CAtlTestConcurrent is declared after CAtlTestOuter but comes before it. A class added
  // to the object map of this executable has to be added here too.
  const std::vector<std::string> expected = {
      "-2:CAtlTestZOrder",     "-1:CAtlTestAOrder",   "0:CAtlTestCalc",  "0:CAtlTestConcurrent",
      "0:CAtlTestLifecycle",   "0:CAtlTestNoAgg",     "0:CAtlTestOnlyAgg", "0:CAtlTestOuter"};
  EXPECT_EQ(names, expected);
}

TEST_F(AtlObjectTest, RegistrationRunsInKeyOrderAndStopsAtTheFirstFailure) {
  // FALSE leaves the type library out, so only the classes' own registration functions matter
  // here.
  EXPECT_EQ(_AtlModule.DllRegisterServer(FALSE), S_OK);
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{"+Z", "+A"}));
  RegistryCalls().clear();
  EXPECT_EQ(_AtlModule.DllUnregisterServer(FALSE), S_OK);
  // Removal uses the same order as registration and does not reverse it.
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{"-Z", "-A"}));

  RegistryCalls().clear();
  // Z has the lowest key, -2, so it is called first and its failure keeps A from being called at
  // all.
  FailRegistryOf() = "Z";
  EXPECT_EQ(_AtlModule.DllRegisterServer(FALSE), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{"+Z"})) << "the first failure stops the run";

  RegistryCalls().clear();
  FailRegistryOf().clear();
  // A CLSID limits the run to the matching class, so Z is not called although its key comes first.
  EXPECT_EQ(_AtlModule.RegisterServer(FALSE, &CLSID_AtlTestOrderA), S_OK);
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{"+A"})) << "one class only";
}

TEST_F(AtlObjectTest, TypeLibraryIsRegisteredWithTheServerAndRemovedWithIt) {
  // TRUE adds the type library, which is written below its own GUID, version and language.
  ASSERT_EQ(_AtlModule.DllRegisterServer(TRUE), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib\\{6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C80}\\1.0\\0\\win32", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  wchar_t path[1024] = {};
  // The registry counts in bytes, so this is the size of the whole array and not its number of
  // characters.
  DWORD size = sizeof(path);
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, (BYTE*)path, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  wchar_t self[1024] = {};
  // Asks for the path of the module that contains this code, which also carries the library as a
  // resource.
  ASSERT_GT(GetModuleFileNameW(ORV_THIS_MODULE(), self, 1024), 0u);
  EXPECT_EQ(std::wstring(path), std::wstring(self)) << "the module's own path";

  ASSERT_EQ(_AtlModule.DllUnregisterServer(TRUE), S_OK);
  // Opens the GUID key itself and not the deepest subkey, so an emptied branch left behind would
  // also fail the test.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib\\{6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C80}", 0, KEY_READ, &key),
            ERROR_SUCCESS);
}

}  // namespace

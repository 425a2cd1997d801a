// COM object creation and the class-object cache, against fake classes planted in the process's
// class table: the class object fetched once, the fallback to activation, the error entry with
// "ClassID" and "ProgID", the class context and OleRun.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OrvCom.h"
#include "OrvTestSupport.h"
#include "VekCOMUtils.h"
#include "VekException.h"
#include "VekGUID.h"
#include "test/OrvComTest.h"

namespace {

// Live objects of every fake class below.
std::atomic<int> g_liveObjects{0};

// Counts itself in and out through its constructor and destructor, so TearDown can tell from
// g_liveObjects whether a test left a reference behind.
class PlainObject : public OrvTestObject<IUnknown> {
 public:
  PlainObject() { ++g_liveObjects; }
  ~PlainObject() override { --g_liveObjects; }
};

// An object that can be put into the running state, counting the calls.
std::atomic<int> g_runCalls{0};
// What the next Run returns. SetUp puts it back to S_OK, so a test that sets a failure doesn't
// affect the next one.
std::atomic<HRESULT> g_runResult{S_OK};

class RunnableObject : public OrvTestObject<IRunnableObject> {
 public:
  RunnableObject() { ++g_liveObjects; }
  ~RunnableObject() override { --g_liveObjects; }
  STDMETHODIMP GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
  // The call is counted before the scripted result is returned, so a failing Run shows up in
  // g_runCalls as well.
  STDMETHODIMP Run(void*) override {
    ++g_runCalls;
    return g_runResult.load();
  }
  // Answers from the shared counter, not from the state of this object: once one RunnableObject
  // has been run, all of them report running until the counter is reset.
  STDMETHODIMP_(BOOL) IsRunning() override { return g_runCalls.load() > 0; }
  STDMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
  STDMETHODIMP SetContainedObject(BOOL) override { return S_OK; }
};

// A class factory whose next CreateInstance calls can be made to fail, or to succeed without an
// object. Owned by the test; its reference count only counts.
template <class T>
class ScriptedFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The out pointer is checked, then cleared, before the interface is looked at, so a refused
    // request leaves the caller with null and no added reference.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the factory is a local variable of the test. It must
  // therefore outlive everything that holds a reference to it.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // The scripted outcomes are used up in a fixed order: failures first, then empty successes, then
  // real objects. With failNext = 1 and emptyNext = 1, the first call returns failWith, the second
  // S_OK with a null pointer, and the third creates an object.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Counted ahead of the scripted outcomes, so failed and empty calls are included in the totals
    // the tests compare.
    ++calls;
    if (failNext > 0) {
      --failNext;
      return failWith;
    }
    if (emptyNext > 0) {
      --emptyNext;
      return S_OK;
    }
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new T();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Gives up the creation reference. After a successful QueryInterface the caller's reference
    // keeps the object alive; after a failed one this destroys it, so nothing leaks.
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{0};
  std::atomic<int> calls{0};
  // A plain int, unlike the counters above: the tests set it between calls on the same thread that
  // then creates the objects.
  int failNext = 0;
  HRESULT failWith = E_FAIL;
  int emptyNext = 0;
};

// Named children of an error entry.
std::wstring Child(const XmlNode* entry, const wchar_t* name) {
  const XmlNode* child = entry ? entry->FindChild(name) : nullptr;
  return child ? child->GetValue() : std::wstring();
}
// Needed beside Child, which returns an empty string both for a missing child and for an empty
// one.
bool HasChild(const XmlNode* entry, const wchar_t* name) { return entry && entry->FindChild(name) != nullptr; }

// Runs f and hands back a copy of the exception it threw. A wrong exception type or none at all is
// recorded as a test failure, and a default exception is returned so that the caller can carry on
// with its checks.
template <class F>
CVekException Thrown(F&& f) {
  try {
    f();
  } catch (const CVekException& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "an exception other than CVekException";
    return CVekException();
  }
  ADD_FAILURE() << "nothing was thrown";
  return CVekException();
}

// The CLSID as the registry writes it, without its braces.
std::wstring BareClsid(REFCLSID clsid) {
  // The braced form takes 38 characters and a terminator, so 64 is ample. Cutting one brace from
  // each end leaves 38 - 2 = 36 characters.
  wchar_t text[64] = {};
  StringFromGUID2(clsid, text, 64);
  std::wstring s(text);
  return s.substr(1, s.size() - 2);
}

// An activation raises this count too, because it fetches the class object on its way. One cached
// fetch plus one fallback therefore gives 2 here and 1 in Activations.
uint64_t ClassObjectRequests(REFCLSID clsid) { return OrvComTestClassCounters(clsid).classObjectRequests; }
uint64_t Activations(REFCLSID clsid) { return OrvComTestClassCounters(clsid).creations; }

class VekComUtils : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // S_OK is demanded, not just success: S_FALSE would mean that COM was already initialized on
    // this thread.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A new class for each test, so the per-class counters start from zero and can be compared
    // with absolute numbers.
    clsid_ = CVekGUID::CreateGUID();
    g_liveObjects = 0;
    g_runCalls = 0;
    g_runResult = S_OK;
  }
  void TearDown() override {
    // The locals of the test body are gone by now, so an object still alive has a reference that
    // nobody released.
    EXPECT_EQ(g_liveObjects.load(), 0) << "objects leaked";
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  CLSID clsid_;
};

TEST_F(VekComUtils, TheCacheFetchesTheClassObjectOnceAndCreatesThroughIt) {
  OrvCountingClassFactory<PlainObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  ASSERT_EQ(planted.hr(), S_OK);
  const ULONG base = factory.References();  // the class table's own
  {
    CVekCOMClassFactory cache;
    std::vector<CComPtr<IUnknown>> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(cache.CreateObject(clsid_, L"OrvItemsLib::OrvItem"));
    for (const CComPtr<IUnknown>& o : objects) EXPECT_TRUE(o != nullptr);
    EXPECT_NE(objects[0].p, objects[1].p);
    EXPECT_EQ(factory.CreateCalls(), 3);
    EXPECT_EQ(ClassObjectRequests(clsid_), 1u);
    EXPECT_EQ(Activations(clsid_), 0u) << "no CoCreateInstance once the class object is cached";
    EXPECT_EQ(factory.References(), base + 1) << "the cache holds one reference";
    EXPECT_EQ(cache.GetCount(), 1u);

    // Each object belongs to the caller alone.
    EXPECT_EQ(factory.LiveObjects(), 3);
    // Done while the cache still exists, which shows that it keeps the class object but none of
    // the objects created through it.
    objects.clear();
    EXPECT_EQ(factory.LiveObjects(), 0);

    cache.Clear();
    EXPECT_EQ(factory.References(), base);
    EXPECT_EQ(cache.GetCount(), 0u);
    EXPECT_TRUE(cache.CreateObject(clsid_, nullptr) != nullptr);
    EXPECT_EQ(ClassObjectRequests(clsid_), 2u) << "after Clear the class object is fetched anew";
    EXPECT_EQ(factory.References(), base + 1);
  }
  EXPECT_EQ(factory.References(), base) << "the destructor releases the cached class object";
}

TEST_F(VekComUtils, ClearOnAnEmptyCacheDoesNothing) {
  CVekCOMClassFactory cache;
  cache.Clear();
  EXPECT_EQ(cache.GetCount(), 0u);
}

TEST_F(VekComUtils, AnUnregisteredClassThrowsTheActivationErrorWithClassIdAndProgId) {
  CVekCOMClassFactory cache;
  const CVekException e = Thrown([&] { cache.CreateObject(clsid_, L"OrvItemsLib::OrvItem"); });
  const std::vector<const XmlNode*> entries = e.GetEntries();
  // One entry for the cause and three stack traces, ordered from the innermost function outwards.
  ASSERT_EQ(entries.size(), 4u) << e.GetXML().GetString();

  const XmlNode* cause = entries[0];
  EXPECT_EQ(Child(cause, L"description"), CVekException::FormatErrorMessage((DWORD)REGDB_E_CLASSNOTREG).GetString());
  EXPECT_EQ(CVekException::GetEntryCode(cause), (int32_t)REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Child(cause, L"sourcefunction"), L"CVekCOMUtils::CreateObject");
  EXPECT_EQ(Child(cause, L"sourcefile"), L"VekCOMUtilities");
  EXPECT_EQ(Child(cause, L"ClassID"), BareClsid(clsid_));
  EXPECT_EQ(Child(cause, L"ClassID").size(), 36u);
  EXPECT_EQ(Child(cause, L"ProgID"), L"OrvItemsLib::OrvItem");

  // Twice through the ladder of CreateObject, then once through the cache's.
  const wchar_t* functions[] = {L"CVekCOMUtils::CreateObject", L"CVekCOMUtils::CreateObject",
                                L"CVekCOMClassFactory::CreateObject"};
  const wchar_t* files[] = {L"VekCOMUtilities", L"VekCOMUtilities", L"VekCOMClassFactory"};
  // Entry 0 is the cause, so the traces start at 1 and the tables are read at i - 1.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CVekException::GetEntryCode(entries[i]), EVekErrorCode_Stacktrace);
    EXPECT_EQ(Child(entries[i], L"description"), L"Stacktrace.");
    EXPECT_EQ(Child(entries[i], L"sourcefunction"), functions[i - 1]);
    EXPECT_EQ(Child(entries[i], L"sourcefile"), files[i - 1]);
    EXPECT_FALSE(HasChild(entries[i], L"ClassID"));
  }
  // The result comes from the cause, not from the stack trace entries that were added after it.
  EXPECT_EQ(e.GetHResult(), REGDB_E_CLASSNOTREG);

  // The failed fetch is not remembered: the next request asks again.
  EXPECT_EQ(cache.GetCount(), 1u);
  // The entry counted above holds no class object, so its presence must not stop a new fetch.
  // Comparing against a saved value keeps this independent of how many requests the first attempt
  // made.
  const uint64_t before = ClassObjectRequests(clsid_);
  Thrown([&] { cache.CreateObject(clsid_, L"OrvItemsLib::OrvItem"); });
  EXPECT_EQ(ClassObjectRequests(clsid_), before + 2) << "CoGetClassObject again, then the fallback's";
}

TEST_F(VekComUtils, WithoutANameTheErrorCarriesNoProgId) {
  const CVekException e = Thrown([&] { CVekCOMUtils::CreateObject(clsid_, nullptr, CLSCTX_ALL); });
  const std::vector<const XmlNode*> entries = e.GetEntries();
  // One fewer than through the cache, whose own stack trace is absent when the utility is called
  // directly.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(Child(entries[0], L"ClassID"), BareClsid(clsid_));
  EXPECT_FALSE(HasChild(entries[0], L"ProgID"));
}

TEST_F(VekComUtils, AFailingCreateInstanceFallsBackToActivationAndKeepsTheClassObject) {
  // Declared before the override and the cache, so it is destroyed after both have released their
  // references to it.
  ScriptedFactory<PlainObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  const ULONG base = factory.refs.load();
  CVekCOMClassFactory cache;

  factory.failNext = 1;  // only the cache's own call fails; activation's succeeds
  CComPtr<IUnknown> first = cache.CreateObject(clsid_, L"OrvItemsLib::OrvItem");
  EXPECT_TRUE(first != nullptr);
  EXPECT_EQ(Activations(clsid_), 1u);
  EXPECT_EQ(factory.refs.load(), base + 1) << "the class object stays cached";

  CComPtr<IUnknown> second = cache.CreateObject(clsid_, L"OrvItemsLib::OrvItem");
  EXPECT_TRUE(second != nullptr);
  EXPECT_EQ(Activations(clsid_), 1u) << "the cached route works again";
  EXPECT_EQ(ClassObjectRequests(clsid_), 2u) << "one fetch by the cache, one by the fallback";

  factory.emptyNext = 1;  // a success without an object is no object
  CComPtr<IUnknown> third = cache.CreateObject(clsid_, nullptr);
  EXPECT_TRUE(third != nullptr);
  EXPECT_EQ(Activations(clsid_), 2u);
  // Two calls for the first object (failed, then activation), one for the second, two for the
  // third (empty, then activation): 2 + 1 + 2 = 5.
  EXPECT_EQ(factory.calls.load(), 5);
}

TEST_F(VekComUtils, WhenTheFallbackFailsToo_ItsHResultIsThrown) {
  ScriptedFactory<PlainObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  const ULONG base = factory.refs.load();
  CVekCOMClassFactory cache;
  // One failure for the cached class object and one for the activation behind it. With 1 the
  // fallback would succeed and nothing would be thrown.
  factory.failNext = 2;
  factory.failWith = E_OUTOFMEMORY;
  const CVekException e = Thrown([&] { cache.CreateObject(clsid_, L"OrvDataStoreLib::OrvDataStore"); });
  const std::vector<const XmlNode*> entries = e.GetEntries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(CVekException::GetEntryCode(entries[0]), (int32_t)E_OUTOFMEMORY);
  EXPECT_EQ(Child(entries[0], L"description"), CVekException::FormatErrorMessage((DWORD)E_OUTOFMEMORY).GetString());
  EXPECT_EQ(Child(entries[0], L"ProgID"), L"OrvDataStoreLib::OrvDataStore");
  EXPECT_EQ(factory.refs.load(), base + 1) << "a class object whose CreateInstance fails is not dropped";
}

// The object is run when the context includes a local or remote server bit. CLSCTX_ALL is 0x17 and
// contains both (0x04 and 0x10), while CLSCTX_INPROC is 0x03 and contains neither.
TEST_F(VekComUtils, TheContextDecidesWhetherTheObjectIsRun) {
  OrvCountingClassFactory<RunnableObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  struct Case {
    DWORD context;
    int runs;
  } cases[] = {
      {CLSCTX_ALL, 1},            // 0x17, every caller's context
      {CLSCTX_INPROC_SERVER, 0},  // no server bits: straight into the result
      {CLSCTX_INPROC, 0},
      {CLSCTX_LOCAL_SERVER, 1},
      {CLSCTX_REMOTE_SERVER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    // The counter is shared by all objects, so without this reset the runs of earlier cases would
    // add up.
    g_runCalls = 0;
    CComPtr<IUnknown> object = CVekCOMUtils::CreateObject(clsid_, L"OrvEventLib::OrvEventDispatcher", c.context);
    ASSERT_TRUE(object != nullptr);
    EXPECT_EQ(g_runCalls.load(), c.runs);
    CComPtr<IRunnableObject> runnable;
    // Whether or not it was run, the caller must receive the object itself, still able to answer
    // for its other interfaces.
    EXPECT_EQ(object.QueryInterface(&runnable), S_OK);
  }
}

TEST_F(VekComUtils, AFailingRunThrowsItsHResultAndReleasesTheObject) {
  OrvCountingClassFactory<RunnableObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  g_runResult = E_UNEXPECTED;
  const CVekException e = Thrown([&] { CVekCOMUtils::CreateObject(clsid_, L"OrvItemsLib::OrvEnum", CLSCTX_ALL); });
  EXPECT_EQ(CVekException::GetEntryCode(e.GetEntries().at(0)), (int32_t)E_UNEXPECTED);
  EXPECT_EQ(Child(e.GetEntries().at(0), L"ProgID"), L"OrvItemsLib::OrvEnum");
  EXPECT_EQ(g_runCalls.load(), 1);
  // The exception carries no reference to the object, which is already destroyed when the throw
  // reaches the test.
  EXPECT_EQ(factory.LiveObjects(), 0);
}

TEST_F(VekComUtils, OnlyTheFallbackRunsTheObject) {
  ScriptedFactory<RunnableObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  CVekCOMClassFactory cache;
  CComPtr<IUnknown> cached = cache.CreateObject(clsid_, nullptr);
  EXPECT_EQ(g_runCalls.load(), 0) << "the cached route costs one CreateInstance, no OleRun";
  // Makes the cached class object refuse once, which pushes the next request onto the activation
  // route.
  factory.failNext = 1;
  CComPtr<IUnknown> activated = cache.CreateObject(clsid_, nullptr);
  EXPECT_EQ(g_runCalls.load(), 1) << "the fallback creates with context 0x17";
}

TEST_F(VekComUtils, AThreadWithoutComGetsTheRuntimesError) {
  OrvCountingClassFactory<PlainObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  HRESULT seen = S_OK;
  // This thread deliberately makes no CoInitializeEx call; the one in SetUp was made on the test's
  // thread.
  std::thread worker([&] {
    CVekCOMClassFactory cache;
    // Caught inside the worker, since an exception leaving a thread function ends the process. The
    // result travels out in seen, which is read only after join.
    try {
      cache.CreateObject(clsid_, nullptr);
    } catch (const CVekException& e) {
      seen = e.GetHResult();
    }
  });
  worker.join();
  EXPECT_EQ(seen, CO_E_NOTINITIALIZED);
  // The request fails before the factory is reached, although the class is planted.
  EXPECT_EQ(factory.CreateCalls(), 0);
}

TEST_F(VekComUtils, OneCacheServesSeveralThreads) {
  OrvCountingClassFactory<PlainObject> factory;
  OrvScopedClassOverride planted(clsid_, &factory);
  const ULONG base = factory.References();
  CVekCOMClassFactory cache;
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> created{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each worker initializes COM for itself and balances it with CoUninitialize after its last
      // object has been released.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < kEach; ++i) {
        try {
          if (cache.CreateObject(clsid_, nullptr) != nullptr) ++created;
        } catch (...) {
          // Counted instead of escaping, so one failure is reported by the check below and doesn't
          // take down the test run.
          ++failed;
        }
        // Every thread empties the cache once, at i = 50, while others may be creating through it.
        // Those requests must still succeed, either with the class object they hold or with a
        // newly fetched one.
        if (i == kEach / 2) cache.Clear();
      }
      CoUninitialize();
    });
  for (std::thread& t : threads) t.join();
  // 8 threads with 100 requests each make 800 objects, with none lost to a concurrent Clear.
  EXPECT_EQ(created.load(), kThreads * kEach);
  EXPECT_EQ(failed.load(), 0);
  // All threads ask for the same class, so racing fetches must not leave duplicate entries.
  EXPECT_LE(cache.GetCount(), 1u);
  // The cache is still in scope here, so its reference has to be dropped by hand before the count
  // can return to base.
  cache.Clear();
  EXPECT_EQ(factory.References(), base);
  EXPECT_EQ(factory.LiveObjects(), 0);
}

}  // namespace

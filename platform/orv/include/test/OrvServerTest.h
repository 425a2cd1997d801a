// Test aids of the server library (OrvServerLib.so), and fakes for the contract tests of its
// clients and of the library itself.
//
// The aids are plain exports of the module (extern "C", default visibility, named in
// ORV_SERVER_TEST_* below). A test does not link the module: the inline wrappers here find it
// among the loaded libraries by its file name, OrvServerLib.so, and call the export through
// dlsym; so they reach the very copy COM activation loaded. Before the module is loaded they load
// it from ORV_SERVER_MODULE when the test defines that (tests/unit/orv/server.cmake does), else
// they do nothing.
//
//   OrvServerReset()             forgets every generator: the library lets go of each one it holds
//                                (calls on a generator handed out before then fail with
//                                0x800706BF), the switches go off, the counters restart
//   OrvServerSetGoneAway(TRUE)   while on, every call of a handed-out generator fails with
//                                0x800706BF ("gone away"); each such generator counts as lost, so
//                                the next CreateGenerator for its store makes a fresh one
//   OrvServerLoseGenerators()    the generators handed out so far are gone away for good (their
//                                calls fail with 0x800706BF); fresh ones replace them
//   OrvServerTestGetCounters()   calls, creations and live generators (below)
//
// A generator handed out is a thin proxy of the component's: it answers IOrvThumbnailGenerator,
// IDispatch and (when the generator does) IConnectionPointContainer, whose connection points are
// the generator's own. Connection-point calls keep working on a lost generator, so its clients
// can still disconnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvEvents.h"
#include "OrvServer.h"
#include "test/OrvModuleSymbol.h"

struct OrvServerTestCounters {
  int64_t createGeneratorCalls;  // IOrvThumbnailGeneratorFactory::CreateGenerator calls
  int64_t generatorsCreated;     // generators made by CLSID (CoCreateInstance succeeded)
  int64_t initFailures;          // ... whose Init failed (and which were released)
  int64_t generatorsLive;        // generators the library holds now
  int64_t goneAwayCalls;         // calls failed with 0x800706BF by the switches
};

#define ORV_SERVER_TEST_RESET "OrvServerReset"
#define ORV_SERVER_TEST_SET_GONE_AWAY "OrvServerSetGoneAway"
#define ORV_SERVER_TEST_LOSE_GENERATORS "OrvServerLoseGenerators"
#define ORV_SERVER_TEST_COUNTERS "OrvServerTestGetCounters"

typedef void (*OrvServerVoidFn)();
typedef void (*OrvServerSetGoneAwayFn)(BOOL on);
typedef void (*OrvServerTestGetCountersFn)(OrvServerTestCounters* counters);

// RPC_S_CALL_FAILED_DNE as an HRESULT: the server went away and the call did not execute.
inline constexpr HRESULT ORV_HRESULT_GONE_AWAY = (HRESULT)0x800706BF;

namespace orv_server_test {

// The loaded module's export `name`, or null.
inline void* Symbol(const char* name) {
#ifdef ORV_SERVER_MODULE
  return orv_module_test::Symbol("OrvServerLib.so", ORV_SERVER_MODULE, name);
#else
  return orv_module_test::Symbol("OrvServerLib.so", nullptr, name);
#endif
}

}  // namespace orv_server_test

#ifndef ORV_SERVER_BUILDING_MODULE
inline void OrvServerReset() {
  if (auto fn = reinterpret_cast<OrvServerVoidFn>(orv_server_test::Symbol(ORV_SERVER_TEST_RESET))) fn();
}
inline void OrvServerSetGoneAway(BOOL on) {
  if (auto fn = reinterpret_cast<OrvServerSetGoneAwayFn>(orv_server_test::Symbol(ORV_SERVER_TEST_SET_GONE_AWAY)))
    fn(on);
}
inline void OrvServerLoseGenerators() {
  if (auto fn = reinterpret_cast<OrvServerVoidFn>(orv_server_test::Symbol(ORV_SERVER_TEST_LOSE_GENERATORS))) fn();
}
inline OrvServerTestCounters OrvServerTestGetCounters() {
  OrvServerTestCounters counters{};
  if (auto fn = reinterpret_cast<OrvServerTestGetCountersFn>(orv_server_test::Symbol(ORV_SERVER_TEST_COUNTERS)))
    fn(&counters);
  return counters;
}

// ================================================================ fakes
// A fake generator and a fake generator factory, free-threaded COM objects written against the
// COM ABI alone. They count their calls, record what they were given, and can fail with a chosen
// HRESULT, with or without error information. Register them with OrvScopedClassOverride
// (test/OrvComTest.h) and the class factories below:
//
//   auto state = std::make_shared<OrvFakeGeneratorState>();
//   OrvFakeClassFactory<OrvFakeGenerator, OrvFakeGeneratorState> cf(state);
//   OrvScopedClassOverride over(CLSID_OrvThumbnailGenerator, &cf);
//   state->initFailure.Set(E_ACCESSDENIED, L"refused");        // every Init from now on
//   state->generateFailure.Set(E_FAIL, nullptr, 2);             // the next two Generate calls
//
// A generator can also hold its Generate calls (generateEntered / generateRelease), refuse a
// connection (adviseFailure) or a disconnection (unadviseFailure), and fire an event at every sink
// of every live generator (FireAll).

// What a failing call reports: the HRESULT, and error information when a description is set.
struct OrvFakeFailure {
  std::atomic<HRESULT> hr{S_OK};
  std::atomic<LONG> remaining{-1};  // calls still to fail; -1: every call
  std::mutex lock;
  std::wstring description;  // empty: no error information

  // The next `times` calls fail (-1: every call until the next Set).
  void Set(HRESULT failure, const wchar_t* text = nullptr, LONG times = -1) {
    std::lock_guard<std::mutex> hold(lock);
    description = text ? text : L"";
    remaining.store(times);
    hr.store(failure);
  }
  // S_OK, or the failure with its error information set (or the thread's cleared); a failure
  // counts against `remaining`.
  HRESULT Raise(REFIID iid, const wchar_t* source) {
    const HRESULT failure = hr.load();
    if (SUCCEEDED(failure) || !TakeOne()) return S_OK;
    std::wstring text;
    {
      std::lock_guard<std::mutex> hold(lock);
      text = description;
    }
    SetErrorInfo(0, nullptr);
    if (!text.empty()) {
      ICreateErrorInfo* create = nullptr;
      if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        create->SetGUID(iid);
        create->SetSource(const_cast<LPOLESTR>(source));
        create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info)) && info) {
          SetErrorInfo(0, info);
          info->Release();
        }
        create->Release();
      }
    }
    return failure;
  }

 private:
  bool TakeOne() {
    LONG n = remaining.load();
    while (n != 0) {
      if (n < 0) return true;
      if (remaining.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
};

class OrvFakeGenerator;

// Shared by every fake generator made with it (generators may outlive the test's other objects).
struct OrvFakeGeneratorState {
  std::atomic<LONG> created{0};        // generators made
  std::atomic<LONG> live{0};           // ... still alive
  std::atomic<LONG> initCalls{0};
  std::atomic<LONG> generateCalls{0};
  std::atomic<LONG> advises{0};        // connection-point Advise calls that succeeded
  std::atomic<LONG> unadvises{0};      // ... Unadvise calls that let a sink go (refused ones included)
  OrvFakeFailure initFailure;          // Init fails with this
  OrvFakeFailure generateFailure;      // Generate fails with this
  OrvFakeFailure createFailure;        // the class factory's CreateInstance fails with this
  OrvFakeFailure adviseFailure;        // Advise refuses with this
  OrvFakeFailure unadviseFailure;      // Unadvise reports this (the sink is let go all the same)
  // Generate sets `generateEntered` on entry, then waits for `generateRelease`, when given; the
  // wait is bounded, so that a test that forgets the release fails instead of hanging.
  std::atomic<HANDLE> generateEntered{nullptr};
  std::atomic<HANDLE> generateRelease{nullptr};
  static constexpr DWORD kReleaseWaitMs = 120000;

  std::mutex lock;
  std::vector<std::wstring> initPaths;    // Init's path, in call order (a null BSTR as "")
  std::vector<std::wstring> generateXml;  // Generate's text, in call order
  std::vector<std::string> journal;       // "generate-returned" and "unadvise", in call order
  std::vector<OrvFakeGenerator*> generators;  // alive, in creation order (not counted)

  std::vector<std::wstring> InitPaths() {
    std::lock_guard<std::mutex> hold(lock);
    return initPaths;
  }
  std::vector<std::wstring> GenerateXml() {
    std::lock_guard<std::mutex> hold(lock);
    return generateXml;
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> hold(lock);
    return journal;
  }
  void Note(const char* what) {
    std::lock_guard<std::mutex> hold(lock);
    journal.emplace_back(what);
  }
  // Sends `event` (VT_UNKNOWN or VT_DISPATCH) to every sink of every live generator, on the
  // calling thread; returns the number of sink calls.
  int FireAll(const VARIANT& event);
  // The same with an object, sent as VT_UNKNOWN.
  int FireAll(IUnknown* event) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = event;
    return FireAll(v);
  }
};

class OrvFakeGenerator final : public IOrvThumbnailGenerator,
                               public IConnectionPointContainer,
                               public IConnectionPoint,
                               public ISupportErrorInfo {
 public:
  explicit OrvFakeGenerator(std::shared_ptr<OrvFakeGeneratorState> state) : state_(std::move(state)) {
    state_->created.fetch_add(1);
    state_->live.fetch_add(1);
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->generators.push_back(this);
  }
  OrvFakeGenerator(const OrvFakeGenerator&) = delete;
  OrvFakeGenerator& operator=(const OrvFakeGenerator&) = delete;

  // ---- IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvThumbnailGenerator))
      *ppv = static_cast<IOrvThumbnailGenerator*>(this);
    else if (riid == __uuidof(IConnectionPointContainer))
      *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (riid == __uuidof(IConnectionPoint))
      *ppv = static_cast<IConnectionPoint*>(this);
    else if (riid == __uuidof(ISupportErrorInfo))
      *ppv = static_cast<ISupportErrorInfo*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  ULONG References() const { return refs_.load(); }
  // An AddRef that fails once the last reference is gone (the object is then being destroyed).
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n > 0 && !refs_.compare_exchange_weak(n, n + 1)) {
    }
    return n > 0;
  }

  // ---- ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IOrvThumbnailGenerator) ? S_OK : S_FALSE;
  }

  // ---- IDispatch (no type information; the tests call the vtable)
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // ---- IOrvThumbnailGenerator
  STDMETHODIMP raw_Init(BSTR strDataStorePath, VARIANT) override {
    state_->initCalls.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->initPaths.emplace_back(strDataStorePath ? strDataStorePath : L"");
    }
    return state_->initFailure.Raise(__uuidof(IOrvThumbnailGenerator), L"OrvFakeGenerator");
  }
  STDMETHODIMP raw_Generate(BSTR strXML, VARIANT) override {
    state_->generateCalls.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->generateXml.emplace_back(strXML ? strXML : L"");
    }
    if (HANDLE entered = state_->generateEntered.load()) SetEvent(entered);
    if (HANDLE release = state_->generateRelease.load()) WaitForSingleObject(release, state_->kReleaseWaitMs);
    const HRESULT hr = state_->generateFailure.Raise(__uuidof(IOrvThumbnailGenerator), L"OrvFakeGenerator");
    state_->Note("generate-returned");
    return hr;
  }

  // ---- IConnectionPointContainer: one connection point, for IOrvEventSink (this object)
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (riid != __uuidof(IOrvEventSink)) return CONNECT_E_NOCONNECTION;
    *ppCP = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }

  // ---- IConnectionPoint
  STDMETHODIMP GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    *pIID = __uuidof(IOrvEventSink);
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    return QueryInterface(__uuidof(IConnectionPointContainer), (void**)ppCPC);
  }
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    if (!pUnkSink || !pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    const HRESULT refused = state_->adviseFailure.Raise(__uuidof(IConnectionPoint), L"OrvFakeGenerator");
    if (FAILED(refused)) return refused;
    IDispatch* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(__uuidof(IOrvEventSink), (void**)&sink)) || !sink)
      return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> hold(sinksLock_);
    sinks_.push_back(sink);
    *pdwCookie = (DWORD)sinks_.size();
    state_->advises.fetch_add(1);
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD dwCookie) override {
    IDispatch* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(sinksLock_);
      if (dwCookie == 0 || dwCookie > sinks_.size() || !sinks_[dwCookie - 1]) return CONNECT_E_NOCONNECTION;
      sink = sinks_[dwCookie - 1];
      sinks_[dwCookie - 1] = nullptr;
    }
    sink->Release();
    state_->unadvises.fetch_add(1);
    state_->Note("unadvise");
    return state_->unadviseFailure.Raise(__uuidof(IConnectionPoint), L"OrvFakeGenerator");
  }
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }

  // The sinks connected now.
  size_t SinkCount() {
    std::lock_guard<std::mutex> hold(sinksLock_);
    size_t n = 0;
    for (IDispatch* s : sinks_) n += s != nullptr;
    return n;
  }
  // Sends `event` to every connected sink on the calling thread; returns the number of calls.
  int Fire(const VARIANT& event) {
    std::vector<IDispatch*> sinks;
    {
      std::lock_guard<std::mutex> hold(sinksLock_);
      for (IDispatch* s : sinks_)
        if (s) {
          s->AddRef();
          sinks.push_back(s);
        }
    }
    for (IDispatch* s : sinks) {
      OrvCallEventSink(s, event);
      s->Release();
    }
    return (int)sinks.size();
  }

 private:
  ~OrvFakeGenerator() {
    for (IDispatch* s : sinks_)
      if (s) s->Release();
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      auto& all = state_->generators;
      for (auto it = all.begin(); it != all.end(); ++it)
        if (*it == this) {
          all.erase(it);
          break;
        }
    }
    state_->live.fetch_sub(1);
  }

  std::shared_ptr<OrvFakeGeneratorState> state_;
  std::atomic<ULONG> refs_{1};
  std::mutex sinksLock_;
  std::vector<IDispatch*> sinks_;  // by cookie - 1; null once unadvised
};

inline int OrvFakeGeneratorState::FireAll(const VARIANT& event) {
  std::vector<OrvFakeGenerator*> all;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (OrvFakeGenerator* g : generators)
      if (g->TryAddRef()) all.push_back(g);
  }
  int calls = 0;
  for (OrvFakeGenerator* g : all) {
    calls += g->Fire(event);
    g->Release();
  }
  return calls;
}

// Shared by the fake factory objects made with it.
struct OrvFakeGeneratorFactoryState {
  std::atomic<LONG> createGeneratorCalls{0};
  OrvFakeFailure createGeneratorFailure;  // CreateGenerator fails with this
  OrvFakeFailure createFailure;           // the class factory's CreateInstance fails with this
  // The generators it hands out: fakes of this state (already initialised; Init is not called).
  std::shared_ptr<OrvFakeGeneratorState> generators = std::make_shared<OrvFakeGeneratorState>();

  std::mutex lock;
  std::vector<std::wstring> paths;  // CreateGenerator's path, in call order (a null BSTR as "")
  std::vector<std::wstring> Paths() {
    std::lock_guard<std::mutex> hold(lock);
    return paths;
  }
};

// A generator factory that hands out a new fake generator at every call.
class OrvFakeGeneratorFactory final : public IOrvThumbnailGeneratorFactory, public ISupportErrorInfo {
 public:
  explicit OrvFakeGeneratorFactory(std::shared_ptr<OrvFakeGeneratorFactoryState> state) : state_(std::move(state)) {}
  OrvFakeGeneratorFactory(const OrvFakeGeneratorFactory&) = delete;
  OrvFakeGeneratorFactory& operator=(const OrvFakeGeneratorFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvThumbnailGeneratorFactory))
      *ppv = static_cast<IOrvThumbnailGeneratorFactory*>(this);
    else if (riid == __uuidof(ISupportErrorInfo))
      *ppv = static_cast<ISupportErrorInfo*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IOrvThumbnailGeneratorFactory) ? S_OK : S_FALSE;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP raw_CreateGenerator(BSTR strDataStorePath, IOrvThumbnailGenerator** ppGenerator) override {
    if (!ppGenerator) return E_POINTER;
    *ppGenerator = nullptr;
    state_->createGeneratorCalls.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->paths.emplace_back(strDataStorePath ? strDataStorePath : L"");
    }
    const HRESULT hr =
        state_->createGeneratorFailure.Raise(__uuidof(IOrvThumbnailGeneratorFactory), L"OrvFakeGeneratorFactory");
    if (FAILED(hr)) return hr;
    OrvFakeGenerator* generator = new (std::nothrow) OrvFakeGenerator(state_->generators);
    if (!generator) return E_OUTOFMEMORY;
    *ppGenerator = generator;  // its one reference goes to the caller
    return S_OK;
  }

 private:
  ~OrvFakeGeneratorFactory() = default;

  std::shared_ptr<OrvFakeGeneratorFactoryState> state_;
  std::atomic<ULONG> refs_{1};
};

// A class factory making `new Object(state)` for OrvScopedClassOverride. Owned by the test: its
// reference count only counts, so it must outlive every registration. `State` has a createFailure.
template <class Object, class State>
class OrvFakeClassFactory final : public IClassFactory {
 public:
  explicit OrvFakeClassFactory(std::shared_ptr<State> state) : state_(std::move(state)) {}
  OrvFakeClassFactory(const OrvFakeClassFactory&) = delete;
  OrvFakeClassFactory& operator=(const OrvFakeClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override { return refs_.fetch_sub(1) - 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    const HRESULT fail = state_->createFailure.Raise(__uuidof(IClassFactory), L"OrvFakeClassFactory");
    if (FAILED(fail)) return fail;
    Object* object = new (std::nothrow) Object(state_);
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::shared_ptr<State> state_;
  std::atomic<ULONG> refs_{0};
};

using OrvFakeGeneratorClassFactory = OrvFakeClassFactory<OrvFakeGenerator, OrvFakeGeneratorState>;
using OrvFakeGeneratorFactoryClassFactory = OrvFakeClassFactory<OrvFakeGeneratorFactory, OrvFakeGeneratorFactoryState>;
#endif

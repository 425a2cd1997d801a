// What the service's tests share: a fixture that registers the platform's modules and the
// component into the per-test registry (on top of the generator tests' fake plug-ins), a fake
// generator factory whose generators record their requests and can fail, block or refuse a
// disconnection on demand, a sink that keeps the events it receives, and builders for items,
// stored thumbnails and the parsed request text.
//
// The service is reached through COM (the module), or as an object of the component's core linked
// into the test executable where a test looks at its pending list. Nothing here sleeps: waits are
// on events, or polls with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvServer.h"
#include "OrvThumbnailService.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekFileUtilities.h"
#include "VekResource.h"
#include "generator_support.h"
#include "test/OrvServerTest.h"

namespace svctest {

using gentest::Date;
using gentest::GuidText;
using gentest::kWaitMs;
using gentest::Text;

constexpr HRESULT kComponentError = (HRESULT)0x80045D53;

// The error document of the thread's error information, read back.
inline CVekException TakeError() {
  CVekException e;
  e.LoadXML(gentest::TakeErrorInfo().description.c_str());
  return e;
}
inline int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// ---------------------------------------------------------------- the fake generator factory

class SvcFakeGenerator;

// Shared by the factory and every generator it made.
struct SvcGeneratorState {
  std::atomic<LONG> createCalls{0};      // CreateGenerator calls
  std::atomic<LONG> created{0};          // generators handed out
  std::atomic<LONG> live{0};             // ... still alive
  std::atomic<LONG> generateCalls{0};    // Generate calls, failed ones included
  std::atomic<LONG> advises{0};          // connection-point Advise calls that succeeded
  std::atomic<LONG> unadvises{0};        // Unadvise calls (refused ones included)
  std::atomic<HRESULT> createFailure{S_OK};    // CreateGenerator fails with this
  std::atomic<HRESULT> generateFailure{S_OK};  // Generate fails with this ...
  std::atomic<LONG> generateFailCount{0};      // ... that many times (-1: always)
  std::atomic<HRESULT> unadviseFailure{S_OK};  // Unadvise refuses with this (the sink is let go all the same)
  std::atomic<HRESULT> adviseFailure{S_OK};    // Advise refuses with this
  std::atomic<HANDLE> generateEntered{nullptr};  // set when Generate is entered, when given
  std::atomic<HANDLE> generateRelease{nullptr};  // then Generate waits for it, when given

  std::mutex lock;
  std::vector<std::wstring> xml;        // Generate's text, in call order
  std::vector<std::string> journal;     // "generate-returned" and "unadvise", in order
  std::vector<SvcFakeGenerator*> generators;  // alive, in creation order

  std::vector<std::wstring> Xml() {
    std::lock_guard<std::mutex> hold(lock);
    return xml;
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> hold(lock);
    return journal;
  }
  void Note(const char* what) {
    std::lock_guard<std::mutex> hold(lock);
    journal.emplace_back(what);
  }
  // Whether the next Generate fails, counting it.
  HRESULT TakeGenerateFailure() {
    const HRESULT hr = generateFailure.load();
    if (SUCCEEDED(hr)) return S_OK;
    LONG n = generateFailCount.load();
    while (n != 0) {
      if (n < 0) return hr;
      if (generateFailCount.compare_exchange_weak(n, n - 1)) return hr;
    }
    return S_OK;
  }
  // Sends the event to every sink of every live generator on this thread; the number of sink calls.
  int FireAll(IUnknown* event);
};

class SvcFakeGenerator final : public IOrvThumbnailGenerator, public IConnectionPointContainer, public IConnectionPoint {
 public:
  explicit SvcFakeGenerator(std::shared_ptr<SvcGeneratorState> state) : state_(std::move(state)) {
    state_->created.fetch_add(1);
    state_->live.fetch_add(1);
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->generators.push_back(this);
  }
  SvcFakeGenerator(const SvcFakeGenerator&) = delete;
  SvcFakeGenerator& operator=(const SvcFakeGenerator&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvThumbnailGenerator))
      *ppv = static_cast<IOrvThumbnailGenerator*>(this);
    else if (riid == __uuidof(IConnectionPointContainer))
      *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (riid == __uuidof(IConnectionPoint))
      *ppv = static_cast<IConnectionPoint*>(this);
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
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n > 0 && !refs_.compare_exchange_weak(n, n + 1)) {
    }
    return n > 0;
  }

  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    if (p) *p = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // Handed out initialised: the service never calls Init.
  STDMETHODIMP raw_Init(BSTR, VARIANT) override { return E_UNEXPECTED; }
  STDMETHODIMP raw_Generate(BSTR strXML, VARIANT) override {
    state_->generateCalls.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->xml.emplace_back(strXML ? std::wstring(strXML, SysStringLen(strXML)) : L"");
    }
    if (HANDLE entered = state_->generateEntered.load()) ::SetEvent(entered);
    if (HANDLE release = state_->generateRelease.load()) ::WaitForSingleObject(release, kWaitMs);
    const HRESULT hr = state_->TakeGenerateFailure();
    ::SetErrorInfo(0, nullptr);
    state_->Note("generate-returned");
    return hr;
  }

  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid != __uuidof(IOrvEventSink)) return CONNECT_E_NOCONNECTION;
    *pp = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = __uuidof(IOrvEventSink);
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** pp) override {
    return QueryInterface(__uuidof(IConnectionPointContainer), (void**)pp);
  }
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    if (FAILED(state_->adviseFailure.load())) return state_->adviseFailure.load();
    IDispatch* d = nullptr;
    if (FAILED(sink->QueryInterface(__uuidof(IOrvEventSink), (void**)&d)) || !d) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> hold(sinksLock_);
    sinks_.push_back(d);
    *cookie = (DWORD)sinks_.size();
    state_->advises.fetch_add(1);
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    IDispatch* d = nullptr;
    {
      std::lock_guard<std::mutex> hold(sinksLock_);
      if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1]) return CONNECT_E_NOCONNECTION;
      d = sinks_[cookie - 1];
      sinks_[cookie - 1] = nullptr;
    }
    d->Release();
    state_->unadvises.fetch_add(1);
    state_->Note("unadvise");
    return state_->unadviseFailure.load();
  }
  STDMETHODIMP EnumConnections(IEnumConnections** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  size_t SinkCount() {
    std::lock_guard<std::mutex> hold(sinksLock_);
    size_t n = 0;
    for (IDispatch* d : sinks_) n += d != nullptr;
    return n;
  }
  int Fire(IUnknown* event) {
    std::vector<IDispatch*> sinks;
    {
      std::lock_guard<std::mutex> hold(sinksLock_);
      for (IDispatch* d : sinks_)
        if (d) d->AddRef(), sinks.push_back(d);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = event;
    for (IDispatch* d : sinks) {
      OrvCallEventSink(d, v);
      d->Release();
    }
    return (int)sinks.size();
  }

 private:
  ~SvcFakeGenerator() {
    for (IDispatch* d : sinks_)
      if (d) d->Release();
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

  std::shared_ptr<SvcGeneratorState> state_;
  std::atomic<ULONG> refs_{1};
  std::mutex sinksLock_;
  std::vector<IDispatch*> sinks_;
};

inline int SvcGeneratorState::FireAll(IUnknown* event) {
  std::vector<SvcFakeGenerator*> all;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (SvcFakeGenerator* g : generators)
      if (g->TryAddRef()) all.push_back(g);
  }
  int calls = 0;
  for (SvcFakeGenerator* g : all) {
    calls += g->Fire(event);
    g->Release();
  }
  return calls;
}

// The generator factory: a new fake generator at every CreateGenerator.
class SvcFakeFactory final : public IOrvThumbnailGeneratorFactory {
 public:
  explicit SvcFakeFactory(std::shared_ptr<SvcGeneratorState> state) : state_(std::move(state)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvThumbnailGeneratorFactory)) {
      *ppv = static_cast<IOrvThumbnailGeneratorFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    if (p) *p = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP raw_CreateGenerator(BSTR, IOrvThumbnailGenerator** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    state_->createCalls.fetch_add(1);
    ::SetErrorInfo(0, nullptr);
    const HRESULT hr = state_->createFailure.load();
    if (FAILED(hr)) return hr;
    *pp = new SvcFakeGenerator(state_);
    return S_OK;
  }

 private:
  ~SvcFakeFactory() = default;
  std::shared_ptr<SvcGeneratorState> state_;
  std::atomic<ULONG> refs_{1};
};

// Its class object, owned by the fixture (it outlives every service and their class-object caches).
class SvcFakeFactoryClass final : public IClassFactory {
 public:
  explicit SvcFakeFactoryClass(std::shared_ptr<SvcGeneratorState> state) : state_(std::move(state)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    SvcFakeFactory* factory = new SvcFakeFactory(state_);
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::shared_ptr<SvcGeneratorState> state_;
};

// ---------------------------------------------------------------- events

// An IOrvEventSink that keeps every event object it receives and wakes its waiters.
class SvcEventSink final : public IOrvEventSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
      *ppv = static_cast<IOrvEventSink*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 1 || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    const VARIANT& arg = params->rgvarg[0];
    IUnknownPtr event;
    if ((arg.vt == VT_UNKNOWN || arg.vt == VT_DISPATCH) && arg.punkVal) {
      IUnknown* identity = nullptr;
      if (SUCCEEDED(arg.punkVal->QueryInterface(__uuidof(IUnknown), (void**)&identity)))
        event = IUnknownPtr(identity, false);
    }
    std::lock_guard<std::mutex> hold(m_);
    events_.push_back(event);
    cv_.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t count, DWORD timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= count; });
  }
  std::vector<IUnknownPtr> Events() {
    std::lock_guard<std::mutex> hold(m_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<IUnknownPtr> events_;
};

// The IUnknown identity of an object.
inline IUnknownPtr Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(IUnknown), (void**)&identity))) return IUnknownPtr();
  return IUnknownPtr(identity, false);
}

// A thumbnail event as the generator sends it: an item with "Type" (VT_I4) and "Thumbnail".
inline IOrvItemPtr ThumbnailEvent(LONG type, IOrvItemPtr thumbnail, bool withType = true) {
  IOrvItemPtr event;
  EXPECT_EQ(event.CreateInstance(CLSID_OrvItem), S_OK);
  IOrvPropertiesPtr p = event->GetProperties();
  if (withType) p->SetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS, _variant_t((int32_t)type, VT_I4));
  if (thumbnail)
    p->SetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS,
                _variant_t(static_cast<IUnknown*>(thumbnail.GetInterfacePtr()), true));
  return event;
}

// ---------------------------------------------------------------- requests as the generator got them

struct SentItem {
  std::wstring guid;
  VARTYPE createDraftVt = VT_EMPTY;
  bool createDraft = false;
  IOrvItemPtr item;
};

inline std::vector<SentItem> ParseRequest(const std::wstring& xml) {
  std::vector<SentItem> out;
  IOrvEnumPtr e;
  EXPECT_EQ(e.CreateInstance(CLSID_OrvEnum), S_OK);
  if (!e || FAILED(e->raw_FromXML(_bstr_t(xml.c_str())))) {
    ADD_FAILURE() << "request text does not parse";
    return out;
  }
  for (LONG i = 0; i < e->GetCount(); ++i) {
    SentItem s;
    s.item = IOrvItemPtr(e->Item(_variant_t((int32_t)i)));
    s.guid = Text(s.item->GetGUID());
    const _variant_t draft = s.item->GetProperties()->GetValue(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS);
    s.createDraftVt = draft.vt;
    s.createDraft = draft.vt == VT_BOOL && draft.boolVal != VARIANT_FALSE;
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------- results

struct Got {
  std::wstring itemGuid;
  UINT width = 0;
  bool draft = false;
  std::wstring guid;  // the record's own
};

inline std::vector<Got> Read(IOrvEnum* result) {
  std::vector<Got> out;
  for (LONG i = 0; result && i < result->GetCount(); ++i) {
    IOrvItemPtr t(result->Item(_variant_t((int32_t)i)));
    IOrvPropertiesPtr p = t->GetProperties();
    Got g;
    g.guid = Text(t->GetGUID());
    g.itemGuid = Text(_bstr_t(p->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS)));
    g.width = (uint32_t)p->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
    const _variant_t d = p->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS);
    g.draft = d.vt != VT_EMPTY && (bool)d;
    out.push_back(g);
  }
  return out;
}
inline std::vector<UINT> Widths(IOrvEnum* result) {
  std::vector<UINT> w;
  for (const Got& g : Read(result)) w.push_back(g.width);
  return w;
}

inline _variant_t Flags(int32_t flags) { return _variant_t(flags, VT_I4); }

inline IOrvEnumPtr EnumOf(const std::vector<IOrvItemPtr>& items) {
  IOrvEnumPtr e;
  EXPECT_EQ(e.CreateInstance(CLSID_OrvEnum), S_OK);
  for (const IOrvItemPtr& item : items) e->Add(_variant_t(static_cast<IDispatch*>(item.GetInterfacePtr())));
  return e;
}

// ---------------------------------------------------------------- the fixture

class ServiceFixture : public gentest::GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* module : {ORV_SERVER_MODULE, ORV_ITEMPLUGINS_MODULE})
      ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(module).c_str()), S_OK) << module;
    OrvServerReset();
    // The item store is opened without the create flag: it must exist before Init.
    items_ = ItemStore();
    ASSERT_TRUE(items_);
    generators_ = std::make_shared<SvcGeneratorState>();
    factoryClass_ = std::make_unique<SvcFakeFactoryClass>(generators_);
  }
  void TearDown() override {
    if (HANDLE release = generators_ ? generators_->generateRelease.load() : nullptr) ::SetEvent(release);
    fakeFactory_.reset();
    items_ = nullptr;
    OrvServerReset();
    GeneratorFixture::TearDown();
    for (HANDLE h : handles_) ::CloseHandle(h);
  }

  // From now on the services obtain their generators from the fake factory.
  void UseFakeGenerators() {
    fakeFactory_ = std::make_unique<OrvScopedClassOverride>(CLSID_OrvThumbnailGeneratorFactory, factoryClass_.get());
    ASSERT_EQ(fakeFactory_->hr(), S_OK);
  }

  // A service through COM (the module), initialised on the test's store unless told otherwise.
  IOrvThumbnailServicePtr NewService(bool init = true) {
    IOrvThumbnailServicePtr service;
    const HRESULT hr = service.CreateInstance(CLSID_OrvThumbnailService);
    EXPECT_EQ(hr, S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
    if (service && init) {
      const HRESULT initHr = service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing);
      EXPECT_EQ(initHr, S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
    }
    return service;
  }

  // The thumbnails of one item, stored by the test: one record per width (height = width / 2).
  void Store(const std::wstring& itemGuid, const std::vector<UINT>& widths, bool draft = false,
             double date = 45000.25) {
    IOrvDataStorePtr store = ThumbnailStore();
    ASSERT_TRUE(store);
    ImportSchema(store);
    for (UINT width : widths) {
      IOrvItemPtr t = gentest::MakeThumbnail(itemGuid, width, draft);
      t->GetProperties()->SetValue(THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, Date(date));
      IDispatch* out = nullptr;
      ASSERT_EQ(store->raw_AddItem(t, vtMissing, &out), S_OK) << orv::WideToUtf8(gentest::TakeErrorInfo().description);
      if (out) out->Release();
    }
  }

  // The component's "Thumbnail" schema (the test executable carries the module's resources), so
  // that the test can store thumbnails before any service has opened the store.
  static void ImportSchema(IOrvDataStorePtr store) {
    CVekBufMalloc bytes;
    CVekResource::LoadBinaryResource(ORV_THIS_MODULE(), MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA),
                                     ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE, bytes);
    const CStringW schema = CVekFileUtilities::FileContentToString(bytes, EVekTextEncoding_Ansi);
    ASSERT_EQ(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(schema.GetString())), S_OK);
  }

  HRESULT Get(IOrvThumbnailService* service, IDispatch* itemOrEnum, const _variant_t& flags, IOrvEnumPtr& result) {
    IOrvEnum* out = nullptr;
    const HRESULT hr = service->raw_GetThumbnails(itemOrEnum, flags, &out);
    result = IOrvEnumPtr(out, false);
    return hr;
  }

  // Waits until the fake generators have been asked `n` times.
  bool WaitForGenerate(LONG n) {
    return orvtest::WaitUntil([&] { return generators_->generateCalls.load() >= n; }, (int)kWaitMs);
  }

  HANDLE NewEvent() {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_.push_back(h);
    return h;
  }

  IOrvDataStorePtr items_;  // the item store, as the test sees it
  std::shared_ptr<SvcGeneratorState> generators_;
  std::unique_ptr<SvcFakeFactoryClass> factoryClass_;
  std::unique_ptr<OrvScopedClassOverride> fakeFactory_;
  std::vector<HANDLE> handles_;
};

}  // namespace svctest

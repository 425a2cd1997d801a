#include "GeneratorTable.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "OrvAtl.h"
#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinFile.h"

namespace orvserver {

namespace {

std::atomic<bool> g_goneAway{false};

// The generator a proxy stands for. Shared, so that a call in progress keeps it without a call to
// it under a lock; the last holder releases it, never under a lock.
struct Real {
  IOrvThumbnailGeneratorPtr generator;
  IConnectionPointContainerPtr container;  // null when the generator is no event source
};
using RealPtr = std::shared_ptr<const Real>;

class CGeneratorProxy;

struct Table {
  struct Entry {
    CGeneratorProxy* proxy = nullptr;  // not counted: the proxy removes itself when it goes
    bool creating = false;             // a caller is making this store's generator
  };
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::wstring, Entry> entries;
  std::set<CGeneratorProxy*> proxies;  // every proxy alive, lost ones included (for Reset)
};
Table& TheTable() {
  static Table* table = new Table;  // never destroyed: proxies may outlive the statics
  return *table;
}

HRESULT ReportError(HRESULT hr, const wchar_t* description, REFIID iid) {
  return AtlReportError(CLSID_OrvThumbnailGeneratorFactory, description, iid, hr);
}

// ---------------------------------------------------------------- the proxy
class ATL_NO_VTABLE CGeneratorProxy : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IOrvThumbnailGenerator,
                                      public IConnectionPointContainer,
                                      public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(CGeneratorProxy)
  COM_INTERFACE_ENTRY(IOrvThumbnailGenerator)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IConnectionPointContainer), 0, &CGeneratorProxy::QueryContainer)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void Attach(RealPtr real, std::wstring key) {
    m_hasContainer = real && real->container;
    m_key = std::move(key);
    {
      std::lock_guard<std::mutex> hold(m_realLock);
      m_real = std::move(real);
    }
    Counters().generatorsLive.fetch_add(1);
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.proxies.insert(this);
  }

  void FinalRelease() {
    {
      Table& table = TheTable();
      std::lock_guard<std::mutex> hold(table.lock);
      table.proxies.erase(this);
      auto it = table.entries.find(m_key);
      if (it != table.entries.end() && it->second.proxy == this) table.entries.erase(it);
    }
    RealPtr real = Detach();  // released here, with no lock held
  }

  // An AddRef that fails once the last reference is gone (the proxy is then on its way out).
  // Called under the table's lock, which the proxy's destruction also takes before it is freed.
  bool TryAddRef() noexcept {
    LONG n = m_dwRef.load(std::memory_order_relaxed);
    while (n > 0 && !m_dwRef.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
    }
    return n > 0;
  }

  bool IsLost() const noexcept { return m_lost.load(); }
  void MarkLostLocked() noexcept { m_lost.store(true); }

  // Gives up the generator; later calls fail as gone away.
  RealPtr Detach() {
    RealPtr real;
    {
      std::lock_guard<std::mutex> hold(m_realLock);
      real.swap(m_real);
    }
    if (real) Counters().generatorsLive.fetch_sub(1);
    m_lost.store(true);
    return real;
  }

  // ---- ISupportErrorInfo
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return riid == __uuidof(IOrvThumbnailGenerator) ? S_OK : S_FALSE;
  }

  // ---- IOrvThumbnailGenerator
  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real); FAILED(hr)) return hr;
    return Watch(real->generator->raw_Init(strDataStorePath, nFlags));
  }
  STDMETHOD(raw_Generate)(BSTR strXML, VARIANT nFlags) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real); FAILED(hr)) return hr;
    return Watch(real->generator->raw_Generate(strXML, nFlags));
  }

  // ---- IDispatch: the generator's own
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
    RealPtr real = Current();
    if (!real) {
      if (!pctinfo) return E_POINTER;
      *pctinfo = 0;
      return S_OK;
    }
    return real->generator->GetTypeInfoCount(pctinfo);
  }
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real); FAILED(hr)) return hr;
    return real->generator->GetTypeInfo(iTInfo, lcid, ppTInfo);
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real); FAILED(hr)) return hr;
    return real->generator->GetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
  }
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real); FAILED(hr)) {
      if (pExcepInfo) {
        *pExcepInfo = EXCEPINFO{};
        pExcepInfo->scode = hr;
        pExcepInfo->bstrDescription = SysAllocString(_com_error(hr).ErrorMessage());
      }
      return DISP_E_EXCEPTION;
    }
    HRESULT hr = real->generator->Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    if (hr == DISP_E_EXCEPTION && pExcepInfo) Watch(pExcepInfo->scode);
    return Watch(hr);
  }

  // ---- IConnectionPointContainer: the generator's own connection points
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real, false); FAILED(hr)) return hr;
    return real->container->EnumConnectionPoints(ppEnum);
  }
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
    RealPtr real;
    if (const HRESULT hr = Reach(real, false); FAILED(hr)) return hr;
    return real->container->FindConnectionPoint(riid, ppCP);
  }

 private:
  static HRESULT WINAPI QueryContainer(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CGeneratorProxy*>(pv);
    if (!self->m_hasContainer) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPointContainer*>(self);
    self->AddRef();
    return S_OK;
  }

  RealPtr Current() {
    std::lock_guard<std::mutex> hold(m_realLock);
    return m_real;
  }

  // The generator for one call, or kGoneAway with error information. The switches apply to the
  // generator's own calls; the container goes on working while the generator is held, so that
  // clients can still disconnect from a lost generator.
  HRESULT Reach(RealPtr& real, bool generatorCall = true) {
    if (generatorCall && (g_goneAway.load() || m_lost.load())) {
      Counters().goneAwayCalls.fetch_add(1);
      Lose();
      return ReportError(kGoneAway, _com_error(kGoneAway).ErrorMessage(), __uuidof(IOrvThumbnailGenerator));
    }
    real = Current();
    if (!real) return ReportError(kGoneAway, _com_error(kGoneAway).ErrorMessage(), __uuidof(IOrvThumbnailGenerator));
    return S_OK;
  }

  // A generator that answers as gone away is replaced at the next CreateGenerator.
  HRESULT Watch(HRESULT hr) {
    if (hr == kGoneAway || hr == (HRESULT)0x800706BA) Lose();
    return hr;
  }

  void Lose() {
    m_lost.store(true);
    Forget();
  }

  // Leaves the table (if this proxy is still its store's entry).
  void Forget() {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.entries.find(m_key);
    if (it != table.entries.end() && it->second.proxy == this) table.entries.erase(it);
  }

  std::wstring m_key;
  bool m_hasContainer = false;
  std::atomic<bool> m_lost{false};
  std::mutex m_realLock;
  RealPtr m_real;
};

// Makes, initialises and wraps a new generator. No lock held.
HRESULT MakeGenerator(BSTR path, const std::wstring& key, CGeneratorProxy** out) {
  *out = nullptr;
  IOrvThumbnailGeneratorPtr generator;
  HRESULT hr = CoCreateInstance(CLSID_OrvThumbnailGenerator, nullptr, CLSCTX_ALL, __uuidof(IOrvThumbnailGenerator),
                                (void**)&generator);
  if (FAILED(hr) || !generator) {
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    // Keep what the runtime or the class reported; say what failed only when nothing was.
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      SetErrorInfo(0, info);
      info->Release();
      return hr;
    }
    return ReportError(hr, L"The thumbnail generator could not be created.", __uuidof(IOrvThumbnailGeneratorFactory));
  }
  Counters().generatorsCreated.fetch_add(1);

  hr = generator->raw_Init(path, OrvMakeMissingVariant());
  if (FAILED(hr)) {
    Counters().initFailures.fetch_add(1);
    // Releasing the generator may run its shutdown, which may touch the thread's error info:
    // the caller gets Init's as Init left it.
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    generator = nullptr;
    SetErrorInfo(0, info);
    if (info) info->Release();
    return hr;
  }

  auto real = std::make_shared<Real>();
  real->generator = generator;
  real->container = generator;  // queries IConnectionPointContainer
  CComObject<CGeneratorProxy>* proxy = nullptr;
  hr = CComObject<CGeneratorProxy>::CreateInstance(&proxy);
  if (FAILED(hr)) return ReportError(hr, L"The generator could not be handed out.", __uuidof(IOrvThumbnailGeneratorFactory));
  proxy->AddRef();
  proxy->Attach(std::move(real), key);
  *out = proxy;
  return S_OK;
}

}  // namespace

Stats& Counters() noexcept {
  static Stats* stats = new Stats;
  return *stats;
}

std::wstring CanonicalStorePath(const wchar_t* path) {
  std::string linux;
  if (!path || !*path) {
    linux = orv::settings::DefaultDataStore();
  } else if (OrvMapPath(path, linux) != ERROR_SUCCESS) {
    return std::wstring(L"\x1F") + path;  // cannot name a Linux path, so never equals a mapped one
  }
  namespace fs = std::filesystem;
  fs::path p = fs::path(linux).lexically_normal();
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (!ec) p = resolved;
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return orv::Utf8ToWide(text);
}

HRESULT GetGenerator(BSTR path, IOrvThumbnailGenerator** ppGenerator) {
  Counters().createGeneratorCalls.fetch_add(1);
  const std::wstring key = CanonicalStorePath(path);
  Table& table = TheTable();
  {
    std::unique_lock<std::mutex> hold(table.lock);
    for (;;) {
      auto it = table.entries.find(key);
      if (it == table.entries.end()) break;
      if (it->second.creating) {
        table.changed.wait(hold);  // one creation per store at a time
        continue;
      }
      CGeneratorProxy* proxy = it->second.proxy;
      if (proxy && !proxy->IsLost() && proxy->TryAddRef()) {
        *ppGenerator = proxy;
        return S_OK;
      }
      break;  // on its way out, or lost: replaced by a fresh one
    }
    table.entries[key] = Table::Entry{nullptr, true};
  }

  CGeneratorProxy* made = nullptr;
  HRESULT hr;
  try {
    hr = MakeGenerator(path, key, &made);
  } catch (const std::bad_alloc&) {
    hr = ReportError(E_OUTOFMEMORY, L"The generator could not be handed out.", __uuidof(IOrvThumbnailGeneratorFactory));
  }
  {
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.entries.find(key);
    if (SUCCEEDED(hr))
      table.entries[key] = Table::Entry{made, false};
    else if (it != table.entries.end() && it->second.creating)
      table.entries.erase(it);
    table.changed.notify_all();
  }
  if (FAILED(hr)) return hr;
  *ppGenerator = made;
  return S_OK;
}

void SetGoneAway(bool on) noexcept { g_goneAway.store(on); }

void LoseGenerators() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->second.proxy) {
      it->second.proxy->MarkLostLocked();
      it = table.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void Reset() {
  std::vector<CGeneratorProxy*> live;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    for (CGeneratorProxy* proxy : table.proxies)
      if (proxy->TryAddRef()) live.push_back(proxy);
    for (auto it = table.entries.begin(); it != table.entries.end();)
      it = it->second.creating ? std::next(it) : table.entries.erase(it);
  }
  for (CGeneratorProxy* proxy : live) {
    RealPtr real = proxy->Detach();
    real.reset();  // the generator goes now, with no lock held
    proxy->Release();
  }
  g_goneAway.store(false);
  Stats& c = Counters();
  c.createGeneratorCalls = 0;
  c.generatorsCreated = 0;
  c.initFailures = 0;
  c.goneAwayCalls = 0;
}

}  // namespace orvserver

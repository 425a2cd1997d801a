// The object root's QueryInterface over a COM map, the module's lock count and the live-object
// counters of the one instrumented creation path.
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <mutex>
#include <string>

#include "OrvAtlCom.h"
#include "test/OrvAtlTest.h"

namespace ATL {

// ---------------------------------------------------------------- lock count
namespace {
constinit std::atomic<LONG> g_lockCount{0};
}  // namespace

LONG AtlModuleLock() noexcept { return g_lockCount.fetch_add(1, std::memory_order_acq_rel) + 1; }
LONG AtlModuleUnlock() noexcept { return g_lockCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
LONG AtlModuleGetLockCount() noexcept { return g_lockCount.load(std::memory_order_acquire); }

// ---------------------------------------------------------------- QueryInterface
namespace {
IUnknown* CastEntry(void* pThis, const _ATL_INTMAP_ENTRY* entry) noexcept {
  return static_cast<IUnknown*>(reinterpret_cast<_ATL_CASTFUNC>(entry->dw)(pThis));
}
}  // namespace

HRESULT WINAPI CComObjectRootBase::InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                          void** ppvObject) noexcept {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  if (!pThis || !pEntries) return E_NOINTERFACE;
  if (InlineIsEqualGUID(iid, __uuidof(IUnknown))) {
    // The object's identity: the first plain interface of its map.
    for (const _ATL_INTMAP_ENTRY* e = pEntries; e->pFunc; ++e) {
      if (e->pFunc != _ATL_SIMPLEMAPENTRY) continue;
      IUnknown* p = CastEntry(pThis, e);
      p->AddRef();
      *ppvObject = p;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  for (const _ATL_INTMAP_ENTRY* e = pEntries; e->pFunc; ++e) {
    const bool blind = e->piid == nullptr;
    if (!blind && !InlineIsEqualGUID(*e->piid, iid)) continue;
    if (e->pFunc == _ATL_SIMPLEMAPENTRY) {
      IUnknown* p = CastEntry(pThis, e);
      p->AddRef();
      *ppvObject = p;
      return S_OK;
    }
    const HRESULT hr = e->pFunc(pThis, iid, ppvObject, e->dw);
    if (hr == S_OK) return S_OK;
    *ppvObject = nullptr;
    // A row for this very IID that fails ends the search; a blind row lets it go on.
    if (!blind && FAILED(hr)) return hr;
  }
  return E_NOINTERFACE;
}

// ---------------------------------------------------------------- live objects per class
namespace orvdetail {
namespace {

struct Counter {
  std::string name;       // as the compiler spells it: "ns::CFoo", "(anonymous namespace)::CBar"
  std::string shortName;  // without the scopes: "CFoo", "CBar"
  std::atomic<LONG> live{0};
};

struct Counters {
  std::mutex lock;
  std::deque<Counter> list;  // a deque: counters never move once handed out
};

// Never destroyed: objects may still go away while the process exits.
Counters& AllCounters() {
  static Counters* counters = new Counters;
  return *counters;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && text) ? text : mangled;
  std::free(text);
  return out;
}

// "a::b<c::d>::E<f::g>" -> "E<f::g>": after the last "::" outside template arguments.
std::string Unqualified(const std::string& name) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (c == ':' && depth == 0 && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

}  // namespace

std::atomic<LONG>& LiveObjectCounter(const std::type_info& type) noexcept {
  const std::string name = Demangle(type.name());
  Counters& all = AllCounters();
  std::lock_guard<std::mutex> hold(all.lock);
  for (Counter& c : all.list)
    if (c.name == name) return c.live;
  Counter& c = all.list.emplace_back();
  c.name = name;
  c.shortName = Unqualified(name);
  return c.live;
}

LONG LiveObjectCount(const char* className) noexcept {
  if (!className) return 0;
  const bool qualified = std::string_view(className).find("::") != std::string_view::npos;
  Counters& all = AllCounters();
  std::lock_guard<std::mutex> hold(all.lock);
  LONG total = 0;
  for (const Counter& c : all.list)
    if (qualified ? c.name == className : c.shortName == className) total += c.live.load(std::memory_order_relaxed);
  return total;
}

}  // namespace orvdetail
}  // namespace ATL

// Each module's own counters, for tests that look into a module from outside (dlsym by handle;
// nothing inside the module calls it, so another module's copy never interposes).
ORV_EXTERN_C ORV_TEST_API LONG OrvAtlLiveObjects(const char* className) {
  return ATL::orvdetail::LiveObjectCount(className);
}

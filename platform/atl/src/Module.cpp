// The module object, the object map and the registration helpers.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OrvAtlBase.h"
#include "OrvUnicode.h"

namespace ATL {

GUID _AtlModuleLibid::m_libid = {};
// Set by the constructor of the module object and cleared by its destructor, so it is null outside
// that object's lifetime.
CAtlModule* _pAtlModule = nullptr;

// ---------------------------------------------------------------- object map
namespace orvdetail {
namespace {

// The map points to entries it does not own, so an entry has to stay valid as long as the map is
// used. started tells ObjectMapAdd whether a late entry must have its hook run at once.
struct ObjectMap {
  // Guards the entry list and the creation of class objects. Recursive, so that a class object
  // whose construction asks for another class object of this module does not deadlock.
  std::recursive_mutex lock;
  std::vector<_ATL_OBJMAP_ENTRY*> entries;  // in key order
  bool started = false;
};

// Made at the first entry, whichever translation unit's static initialisation comes first, and
// never destroyed: the module object's destructor still needs it while statics go away.
ObjectMap& Map() {
  static ObjectMap* map = new ObjectMap;
  return *map;
}

// Orders by nOrder, then name, then the bytes of the CLSID, so the sequence does not depend on
// which static initialiser ran first. For example, order 1 named "Z" comes before order 2 named
// "A". A null name sorts as an empty one.
bool KeyLess(const _ATL_OBJMAP_ENTRY* a, const _ATL_OBJMAP_ENTRY* b) noexcept {
  if (a->nOrder != b->nOrder) return a->nOrder < b->nOrder;
  const int byName = std::strcmp(a->pszName ? a->pszName : "", b->pszName ? b->pszName : "");
  if (byName != 0) return byName < 0;
  return std::memcmp(a->pclsid, b->pclsid, sizeof(CLSID)) < 0;
}

// Copies the pointers under the lock so that the caller can walk them without it. The entries
// themselves are still shared.
std::vector<_ATL_OBJMAP_ENTRY*> Snapshot() {
  ObjectMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return map.entries;
}

}  // namespace

// Inserts in key order and ignores an entry whose CLSID and type name are both present already, so
// the first one stays. Entries with equal keys keep their order of arrival.
void ObjectMapAdd(_ATL_OBJMAP_ENTRY* entry) noexcept {
  if (!entry) return;
  ObjectMap& map = Map();
  bool start = false;
  {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    for (const _ATL_OBJMAP_ENTRY* e : map.entries)
      if (*e->pclsid == *entry->pclsid && std::strcmp(e->pszTypeName, entry->pszTypeName) == 0) return;
    map.entries.insert(std::upper_bound(map.entries.begin(), map.entries.end(), entry, KeyLess), entry);
    // bStarted is set under the lock, so an ObjectMapStart running at the same time skips this
    // entry and the hook does not run twice.
    if (map.started) start = entry->bStarted = true;
  }
  // The hook is the class's code: run it with no lock held.
  if (start && entry->pfnObjectMain) entry->pfnObjectMain(true);
}

size_t ObjectMapSize() noexcept {
  ObjectMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return map.entries.size();
}

// Returns null past the end. An index is stable only while nothing is added, since a new entry may
// be inserted before it.
_ATL_OBJMAP_ENTRY* ObjectMapAt(size_t index) noexcept {
  ObjectMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return index < map.entries.size() ? map.entries[index] : nullptr;
}

// Marks entries under the lock, then calls their hooks without it, in key order. Calling it again
// starts only entries that are not marked yet.
void ObjectMapStart() noexcept {
  ObjectMap& map = Map();
  std::vector<_ATL_OBJMAP_ENTRY*> toStart;
  {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    map.started = true;
    for (_ATL_OBJMAP_ENTRY* e : map.entries) {
      if (e->bStarted) continue;
      e->bStarted = true;
      toStart.push_back(e);
    }
  }
  for (_ATL_OBJMAP_ENTRY* e : toStart)
    if (e->pfnObjectMain) e->pfnObjectMain(true);
}

// Undoes ObjectMapStart and empties the class object cache. The hooks run before the class objects
// are released, and both happen outside the lock because they run code of the classes, which may
// come back into the map.
void ObjectMapStop() noexcept {
  ObjectMap& map = Map();
  std::vector<_ATL_OBJMAP_ENTRY*> toStop;
  std::vector<IUnknown*> classObjects;
  {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    map.started = false;
    for (_ATL_OBJMAP_ENTRY* e : map.entries) {
      if (e->bStarted) {
        e->bStarted = false;
        toStop.push_back(e);
      }
      // The exchange moves the cache's reference into the local list, so it is released exactly
      // once. A later request finds null and creates a new class object.
      if (IUnknown* cf = e->pCF.exchange(nullptr, std::memory_order_acq_rel)) classObjects.push_back(cf);
    }
  }
  for (_ATL_OBJMAP_ENTRY* e : toStop)
    if (e->pfnObjectMain) e->pfnObjectMain(false);
  for (IUnknown* cf : classObjects) cf->Release();
}

// Finds the entry by CLSID, creates its class object at the first request and keeps it in pCF
// until ObjectMapStop. The caller gets a reference of its own through QueryInterface.
HRESULT ObjectMapGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ObjectMap& map = Map();
  _ATL_OBJMAP_ENTRY* entry = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    for (_ATL_OBJMAP_ENTRY* e : map.entries) {
      // Entries without a class object function are passed over, so such a CLSID is reported as
      // not available.
      if (e->pfnGetClassObject && *e->pclsid == rclsid) {
        entry = e;
        break;
      }
    }
  }
  if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
  // Fast path: once the class object exists, no lock is needed to reach it. The acquire load pairs
  // with the release store below.
  IUnknown* classObject = entry->pCF.load(std::memory_order_acquire);
  if (!classObject) {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    // Checked again under the lock, because another thread may have created the object since the
    // first load.
    classObject = entry->pCF.load(std::memory_order_acquire);
    if (!classObject) {
      // Asks for IUnknown, whatever riid is, so that the cached pointer serves later requests for
      // other interfaces. The reference returned belongs to the cache.
      const HRESULT hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                                  __uuidof(IUnknown), reinterpret_cast<void**>(&classObject));
      if (FAILED(hr)) return hr;
      if (!classObject) return E_UNEXPECTED;
      entry->pCF.store(classObject, std::memory_order_release);
    }
  }
  return classObject->QueryInterface(riid, ppv);
}

// A null pclsid means every entry. Entries are handled in key order and the first failure ends the
// loop; classes already handled are not rolled back.
HRESULT ObjectMapUpdateRegistry(BOOL bRegister, const CLSID* pclsid) noexcept {
  // The scripts run with no lock held: they reach the registry and the classes' own code.
  for (_ATL_OBJMAP_ENTRY* e : Snapshot()) {
    if (pclsid && *pclsid != *e->pclsid) continue;
    if (!e->pfnUpdateRegistry) continue;
    const HRESULT hr = e->pfnUpdateRegistry(bRegister);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Gives back a wide copy that is not freed here, for text that must stay valid. Null stays null,
// while a failed allocation gives an empty text, so a non-null input never yields null.
const wchar_t* PersistWide(const char* text) noexcept {
  if (!text) return nullptr;
  const std::wstring wide = orv::Utf8ToWide(text);
  wchar_t* kept = new (std::nothrow) wchar_t[wide.size() + 1];
  if (!kept) return L"";
  std::wmemcpy(kept, wide.c_str(), wide.size() + 1);
  return kept;
}

}  // namespace orvdetail

// ---------------------------------------------------------------- the module
namespace {

// The module's file in Windows form; empty (with the last error) when it cannot be found.
std::wstring ModulePath(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), (DWORD)buffer.size());
    if (n == 0) return std::wstring();
    // A result equal to the buffer size means the path was cut off; only a smaller one is the
    // whole path. The buffer then doubles from MAX_PATH (260, 520, 1040 and so on) until it has
    // reached 0x10000 characters.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    if (buffer.size() >= 0x10000) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

// Call it right after the failing function, before another call changes the last error. An error
// of 0 would convert to S_OK, so it becomes E_FAIL.
HRESULT LastErrorHResult() {
  const DWORD error = ::GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

// The newest module object becomes the current one.
CAtlModule::CAtlModule() noexcept : m_bInitFailed(false) { _pAtlModule = this; }

CAtlModule::~CAtlModule() noexcept {
  // Cleared only if it still points here, so that destroying an older object does not unset a
  // newer one.
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

// Collects the replacements, then runs the REGISTRY resource nResID in the wanted direction.
// Nothing reaches the registry unless every replacement was accepted.
HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries) noexcept {
  HMODULE module = ORV_THIS_MODULE();
  const std::wstring path = ModulePath(module);
  if (path.empty()) return LastErrorHResult();
  // %MODULE% stands inside the scripts' quoted texts, where a quote is written twice.
  std::wstring quoted;
  quoted.reserve(path.size());
  for (wchar_t c : path) {
    quoted.push_back(c);
    // A path such as C:\it's\a.dll becomes C:\it''s\a.dll, which the parser reads back as a single
    // quote. %Module_Raw% carries the path without this doubling.
    if (c == L'\'') quoted.push_back(L'\'');
  }
  CRegObject registrar;
  HRESULT hr = registrar.AddReplacement(L"Module", quoted.c_str());
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(L"Module_Raw", path.c_str());
  // The order sets the precedence: AddReplacement overwrites an existing name, so the class's own
  // replacements can override Module, and pMapEntries can override both.
  if (SUCCEEDED(hr)) hr = AddReplacements(registrar);
  // The table ends at the first row whose szKey is null; a null table is allowed.
  for (const _ATL_REGMAP_ENTRY* e = pMapEntries; SUCCEEDED(hr) && e && e->szKey; ++e)
    hr = registrar.AddReplacement(e->szKey, e->szData ? e->szData : L"");
  if (FAILED(hr)) return hr;
  return bRegister ? registrar.ResourceRegister(module, nResID, L"REGISTRY")
                   : registrar.ResourceUnregister(module, nResID, L"REGISTRY");
}

// ---------------------------------------------------------------- type library
namespace {
// Only TYPELIB 1 is carried by modules here.
bool IsFirstTypeLib(LPCOLESTR index) {
  // Null, an empty text, "1" and "\1" all name the first library.
  return !index || !*index || std::wcscmp(index, L"\\1") == 0 || std::wcscmp(index, L"1") == 0;
}
}  // namespace

// Registers the library under the module's own path, since the library is a resource inside that
// file.
HRESULT WINAPI AtlRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex) noexcept {
  if (!IsFirstTypeLib(lpszIndex)) return TYPE_E_CANTLOADLIBRARY;
  const std::wstring path = ModulePath(hInstTypeLib);
  if (path.empty()) return LastErrorHResult();
  ITypeLib* lib = nullptr;
  HRESULT hr = ::OrvLoadTypeLibFromModule(hInstTypeLib, &lib);
  if (FAILED(hr)) return hr;
  hr = ::RegisterTypeLib(lib, path.c_str(), nullptr);
  lib->Release();
  return hr;
}

// The identity to remove (GUID, version, lcid and system kind) is read from the library itself, so
// the module must still be loadable as a type library at this point.
HRESULT WINAPI AtlUnRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex) noexcept {
  if (!IsFirstTypeLib(lpszIndex)) return TYPE_E_CANTLOADLIBRARY;
  ITypeLib* lib = nullptr;
  HRESULT hr = ::OrvLoadTypeLibFromModule(hInstTypeLib, &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    // The attributes belong to the library, so they are given back before it is released.
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

}  // namespace ATL

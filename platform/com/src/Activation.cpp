// Activation: the in-process class table, then HKCR\CLSID\{...}\InprocServer32 with the module
// loaded once per real path. No lock of this file is held while a module's code runs (DllMain,
// DllGetClassObject, a factory, a constructor), so nested activation from any of them works.
#include <condition_variable>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ComInternal.h"
#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinDebug.h"
#include "OrvWinEnv.h"
#include "OrvWinFile.h"
#include "OrvWinRegistry.h"
#include "test/OrvComTest.h"

namespace orv::com {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT (*)();
using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);
using RegistrationFn = HRESULT (*)();

struct LoadedModule {
  enum class State { Loading, Ready, Failed };

  std::string realPath;
  // Set once by the loader before the state leaves Loading; read-only afterwards.
  void* handle = nullptr;
  HMODULE base = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;

  std::mutex mutex;  // guards state, loader, failure, detail
  std::condition_variable loaded;
  State state = State::Loading;
  std::thread::id loader;
  HRESULT failure = S_OK;
  std::wstring detail;
};

namespace {

struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::wstring_view s) const { return std::hash<std::wstring_view>{}(s); }
};

struct Counters {
  OrvComClassCounters counts{};
  LoadedModule* module = nullptr;  // the module that last served the CLSID from the registry
};

struct Runtime {
  // The class table and the module tables; a leaf lock.
  std::shared_mutex mutex;
  std::vector<ClassEntry> classes;
  DWORD nextCookie = 1;
  std::map<std::string, std::shared_ptr<LoadedModule>> modulesByRealPath;
  // Registry text of InprocServer32 (after expansion) -> module, so a warm activation skips path
  // mapping and realpath. Only absolute mapped paths are kept; dropped by the platform reset.
  std::unordered_map<std::wstring, std::shared_ptr<LoadedModule>, StringHash, std::equal_to<>> modulesByText;

  // Test counters; their own leaf lock.
  std::mutex countersMutex;
  std::map<CLSID, Counters> counters;
};

Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime;  // never destroyed: modules' threads may activate during exit
  return *runtime;
}

void ResetCaches() {
  Runtime& rt = TheRuntime();
  {
    std::unique_lock lock(rt.mutex);
    rt.modulesByText.clear();
  }
  std::lock_guard lock(rt.countersMutex);
  rt.counters.clear();
}

[[maybe_unused]] const bool g_resetHookRegistered = (orv::settings::RegisterResetHook(ResetCaches), true);

template <class F>
void Count(REFCLSID clsid, F&& f) {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.countersMutex);
  f(rt.counters[clsid]);
}

void DebugLine(const std::wstring& text) { OutputDebugStringW((text + L"\n").c_str()); }

std::wstring Quoted(const wchar_t* s) { return std::wstring(L"\"") + (s ? s : L"") + L"\""; }

// The default value of HKCR\<subkey> as text: REG_SZ, or REG_EXPAND_SZ after expansion.
LONG ReadClassesRootDefaultImpl(const std::wstring& subkey, std::wstring& out, bool expand) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0;
  wchar_t small[MAX_PATH + 1];
  DWORD cb = sizeof(small) - sizeof(wchar_t);
  std::vector<wchar_t> big;
  const wchar_t* data = small;
  rc = RegQueryValueExW(key, nullptr, nullptr, &type, (LPBYTE)small, &cb);
  if (rc == ERROR_MORE_DATA && cb <= 64 * 1024) {
    big.resize(cb / sizeof(wchar_t) + 1);
    rc = RegQueryValueExW(key, nullptr, nullptr, &type, (LPBYTE)big.data(), &cb);
    data = big.data();
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
  // The bytes are stored as given: they may be odd or unterminated.
  const size_t units = cb / sizeof(wchar_t);
  std::wstring text(data, wcsnlen(data, units));
  if (type == REG_EXPAND_SZ && expand) {
    DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (need == 0) return ERROR_FILE_NOT_FOUND;
    std::wstring expanded(need, L'\0');
    DWORD got = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need);
    if (got == 0 || got > need) return ERROR_FILE_NOT_FOUND;
    expanded.resize(got - 1);
    text.swap(expanded);
  }
  out.swap(text);
  return ERROR_SUCCESS;
}

std::wstring ClsidText(REFCLSID clsid) {
  wchar_t text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return text;
}

// Finds the class object registered in-process (newest first), AddRef'd.
IUnknown* FindRegistered(REFCLSID clsid) {
  Runtime& rt = TheRuntime();
  std::shared_lock lock(rt.mutex);
  for (auto it = rt.classes.rbegin(); it != rt.classes.rend(); ++it) {
    if (it->clsid == clsid) {
      it->object->AddRef();
      return it->object;
    }
  }
  return nullptr;
}

HMODULE LoadBase(void* handle) {
  struct link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && dladdr((const void*)map->l_ld, &info) && info.dli_fbase)
    return (HMODULE)info.dli_fbase;
  return nullptr;
}

// A symbol defined by the module itself: dlsym on a handle also searches the module's
// dependencies, whose DllMain or DllGetClassObject are not this module's.
void* OwnSymbol(void* handle, HMODULE base, const char* name) {
  void* symbol = dlsym(handle, name);
  Dl_info info{};
  if (!symbol || !base || !dladdr(symbol, &info) || info.dli_fbase != (void*)base) return nullptr;
  return symbol;
}

std::string RealPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Runs the first load of `m` (no lock held): dlopen, then DllMain once.
void PerformLoad(LoadedModule& m, void* handle) {
  HRESULT hr = S_OK;
  std::wstring detail;
  m.handle = handle;
  m.base = LoadBase(handle);
  m.getClassObject = (DllGetClassObjectFn)OwnSymbol(handle, m.base, "DllGetClassObject");
  m.canUnloadNow = (DllCanUnloadNowFn)OwnSymbol(handle, m.base, "DllCanUnloadNow");
  if (auto dllMain = (DllMainFn)OwnSymbol(handle, m.base, "DllMain")) {
    if (!dllMain((HINSTANCE)m.base, DLL_PROCESS_ATTACH, nullptr)) {
      hr = HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED);
      detail = L"DllMain of " + orv::Utf8ToWide(m.realPath) + L" refused to attach";
    }
  }
  std::lock_guard lock(m.mutex);
  m.state = FAILED(hr) ? LoadedModule::State::Failed : LoadedModule::State::Ready;
  m.failure = hr;
  m.detail = detail;
  m.loaded.notify_all();
}

HRESULT WaitLoaded(LoadedModule& m, std::wstring* detail) {
  std::unique_lock lock(m.mutex);
  if (m.state == LoadedModule::State::Loading && m.loader == std::this_thread::get_id()) {
    // Called back from the module's own initialisation: it is usable as far as it got.
    return m.handle ? S_OK : E_UNEXPECTED;
  }
  m.loaded.wait(lock, [&] { return m.state != LoadedModule::State::Loading; });
  if (m.state == LoadedModule::State::Failed) {
    if (detail) *detail = m.detail;
    return m.failure;
  }
  return S_OK;
}

HRESULT ModuleNotFound(const std::wstring& text, std::wstring* detail) {
  DebugLine(text);
  if (detail) *detail = text;
  return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

}  // namespace

HRESULT LoadModule(const wchar_t* winPath, LoadedModule** module, std::wstring* detail, const CLSID* clsid) {
  *module = nullptr;
  Runtime& rt = TheRuntime();
  const std::wstring_view text = winPath ? std::wstring_view(winPath) : std::wstring_view();
  {
    std::shared_lock lock(rt.mutex);
    auto it = rt.modulesByText.find(text);
    if (it != rt.modulesByText.end()) {
      std::shared_ptr<LoadedModule> m = it->second;
      lock.unlock();
      const HRESULT hr = WaitLoaded(*m, detail);
      if (SUCCEEDED(hr)) *module = m.get();
      return hr;
    }
  }

  std::string mapped;
  const DWORD mapError = OrvMapPath(winPath, mapped, 0);
  if (mapError != ERROR_SUCCESS)
    return ModuleNotFound(L"The module path " + Quoted(winPath) + L" is not valid (error " +
                              std::to_wstring(mapError) + L")",
                          detail);

  std::string real = RealPathOf(mapped);
  void* earlyHandle = nullptr;
  if (real.empty()) {
    // Let the loader say why (it also finds a bare name on the library path).
    dlerror();
    earlyHandle = dlopen(mapped.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!earlyHandle) {
      const char* why = dlerror();
      return ModuleNotFound(L"Cannot load " + Quoted(winPath) + L": " + orv::Utf8ToWide(why ? why : "not found"),
                            detail);
    }
    struct link_map* map = nullptr;
    if (dlinfo(earlyHandle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) real = RealPathOf(map->l_name);
    if (real.empty()) real = mapped;
  }

  std::shared_ptr<LoadedModule> m;
  bool loader = false;
  {
    std::unique_lock lock(rt.mutex);
    auto it = rt.modulesByRealPath.find(real);
    if (it != rt.modulesByRealPath.end()) {
      m = it->second;
    } else {
      m = std::make_shared<LoadedModule>();
      m->realPath = real;
      m->loader = std::this_thread::get_id();
      rt.modulesByRealPath.emplace(real, m);
      loader = true;
    }
  }

  if (loader) {
    void* handle = earlyHandle;
    if (!handle) {
      dlerror();
      handle = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) {
      const char* why = dlerror();
      std::wstring line = L"Cannot load " + Quoted(winPath) + L": " + orv::Utf8ToWide(why ? why : "unknown error");
      {
        // A module that did not load is forgotten, so a later request tries again.
        std::unique_lock lock(rt.mutex);
        rt.modulesByRealPath.erase(real);
      }
      {
        std::lock_guard lock(m->mutex);
        m->state = LoadedModule::State::Failed;
        m->failure = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        m->detail = line;
        m->loaded.notify_all();
      }
      return ModuleNotFound(line, detail);
    }
    earlyHandle = nullptr;
    PerformLoad(*m, handle);
    if (clsid) Count(*clsid, [](Counters& c) { ++c.counts.loads; });
  } else if (earlyHandle) {
    dlclose(earlyHandle);  // drops only the extra reference of the probe above
  }

  const HRESULT hr = WaitLoaded(*m, detail);
  if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) return hr;  // another thread's failed dlopen
  if (!mapped.empty() && mapped[0] == '/' && text.size() < 4096) {
    std::unique_lock lock(rt.mutex);
    rt.modulesByText.emplace(std::wstring(text), m);
  }
  if (SUCCEEDED(hr)) *module = m.get();
  return hr;
}

RegistrationFn FindRegistrationExport(LoadedModule* module, ModuleExport which) {
  return (RegistrationFn)OwnSymbol(module->handle, module->base,
                                   which == ModuleExport::RegisterServer ? "DllRegisterServer" : "DllUnregisterServer");
}

}  // namespace orv::com

using orv::com::Count;
using orv::com::Counters;
using orv::com::TheRuntime;

ORV_EXTERN_C HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!orv::com::ThreadInitialised()) return CO_E_NOTINITIALIZED;
  if (dwClsContext == 0) return E_INVALIDARG;
  Count(rclsid, [](Counters& c) { ++c.counts.classObjectRequests; });

  if (IUnknown* registered = orv::com::FindRegistered(rclsid)) {
    const HRESULT hr = registered->QueryInterface(riid, ppv);
    registered->Release();
    return hr;
  }

  std::wstring path;
  const std::wstring clsidText = orv::com::ClsidText(rclsid);
  if (orv::com::ReadClassesRootDefaultImpl(L"CLSID\\" + clsidText + L"\\InprocServer32", path, true) !=
      ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;

  orv::com::LoadedModule* module = nullptr;
  const HRESULT hr = orv::com::LoadModule(path.c_str(), &module, nullptr, &rclsid);
  if (FAILED(hr)) return hr;
  Count(rclsid, [module](Counters& c) { c.module = module; });
  if (!module->getClassObject) {
    orv::com::DebugLine(L"CoGetClassObject: " + path + L" has no DllGetClassObject (class " + clsidText + L")");
    return CO_E_ERRORINDLL;
  }
  return module->getClassObject(rclsid, riid, ppv);
}

ORV_EXTERN_C HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                      LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!orv::com::ThreadInitialised()) return CO_E_NOTINITIALIZED;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, __uuidof(IClassFactory), (void**)&factory);
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  // The factory's HRESULT and error information come back as they are.
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  if (SUCCEEDED(hr)) Count(rclsid, [](Counters& c) { ++c.counts.creations; });
  return hr;
}

ORV_EXTERN_C HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD, DWORD,
                                           LPDWORD lpdwRegister) {
  // Every registration is multiple-use: this runtime has no single-use servers.
  if (!lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  if (!pUnk) return E_INVALIDARG;
  if (!orv::com::ThreadInitialised()) return CO_E_NOTINITIALIZED;
  auto& rt = TheRuntime();
  pUnk->AddRef();
  try {
    std::unique_lock lock(rt.mutex);
    const DWORD cookie = rt.nextCookie++;
    rt.classes.push_back({cookie, rclsid, pUnk});
    *lpdwRegister = cookie;
  } catch (const std::bad_alloc&) {
    pUnk->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

ORV_EXTERN_C HRESULT CoRevokeClassObject(DWORD dwRegister) {
  auto& rt = TheRuntime();
  IUnknown* object = nullptr;
  {
    std::unique_lock lock(rt.mutex);
    for (auto it = rt.classes.begin(); it != rt.classes.end(); ++it) {
      if (it->cookie == dwRegister) {
        object = it->object;
        rt.classes.erase(it);
        break;
      }
    }
  }
  if (!object) return CO_E_OBJNOTREG;
  object->Release();  // outside the lock: it may be the last reference
  return S_OK;
}

ORV_EXTERN_C void CoFreeUnusedLibraries(void) {
  auto& rt = TheRuntime();
  std::vector<std::shared_ptr<orv::com::LoadedModule>> modules;
  {
    std::shared_lock lock(rt.mutex);
    for (const auto& [path, m] : rt.modulesByRealPath) modules.push_back(m);
  }
  for (const auto& m : modules) {
    {
      std::lock_guard lock(m->mutex);
      if (m->state != orv::com::LoadedModule::State::Ready) continue;
    }
    if (!m->canUnloadNow) continue;
    // Asked and recorded; nothing is unloaded, because the module's threads may still run.
    const HRESULT answer = m->canUnloadNow();
    std::lock_guard lock(rt.countersMutex);
    for (auto& [clsid, c] : rt.counters) {
      if (c.module == m.get()) {
        ++c.counts.canUnloadQueries;
        c.counts.lastCanUnloadNow = answer;
      }
    }
  }
}

ORV_EXTERN_C HRESULT OleRun(LPUNKNOWN pUnknown) {
  if (!pUnknown) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  if (FAILED(pUnknown->QueryInterface(__uuidof(IRunnableObject), (void**)&runnable)) || !runnable) return S_OK;
  const HRESULT hr = runnable->Run(nullptr);
  runnable->Release();
  return hr;
}

OrvComClassCounters OrvComTestClassCounters(REFCLSID clsid) {
  auto& rt = TheRuntime();
  std::lock_guard lock(rt.countersMutex);
  auto it = rt.counters.find(clsid);
  return it == rt.counters.end() ? OrvComClassCounters{} : it->second.counts;
}

void OrvComTestResetCounters() {
  auto& rt = TheRuntime();
  std::lock_guard lock(rt.countersMutex);
  rt.counters.clear();
}

size_t OrvComTestLoadedModuleCount() {
  auto& rt = TheRuntime();
  std::shared_lock lock(rt.mutex);
  size_t n = 0;
  for (const auto& [path, m] : rt.modulesByRealPath) {
    std::lock_guard moduleLock(m->mutex);
    if (m->state != orv::com::LoadedModule::State::Loading) ++n;
  }
  return n;
}

size_t OrvComTestRegisteredClassCount() {
  auto& rt = TheRuntime();
  std::shared_lock lock(rt.mutex);
  return rt.classes.size();
}

namespace orv::com {
LONG ReadClassesRootDefault(const std::wstring& subkey, std::wstring& out) {
  return ReadClassesRootDefaultImpl(subkey, out, false);
}
}  // namespace orv::com

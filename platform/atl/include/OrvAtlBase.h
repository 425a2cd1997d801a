// The module of an in-process COM server: its lock count, its object map (the creatable classes,
// their class objects and registration), the helpers behind the four Dll* exports, and the
// registration scripts run with the module's replacements.
//
//   class CFooModule : public CAtlDllModuleT<CFooModule> {
//    public:
//     DECLARE_LIBID(LIBID_FooLib)
//     DECLARE_REGISTRY_APPID_RESOURCEID(101, "{547C6B71-...}")
//   };
//   CFooModule _AtlModule;
//   STDAPI DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p) { return _AtlModule.DllGetClassObject(c, i, p); }
//   ...
//
// The object map is filled by OBJECT_ENTRY_AUTO lines wherever the classes are written. Static
// initialisation runs in no fixed order across translation units, so the map is a registry that
// exists before its first entry, and it is kept sorted by each entry's order key: look-up,
// registration and unregistration follow the key, never the order the entries arrived in.
#pragma once

#include <atomic>
#include <string>

#include "OrvAtlCom.h"
#include "OrvAtlRegistrar.h"
#include "OrvTypeLib.h"
#include "OrvWinModule.h"

namespace ATL ORV_ATL_HIDDEN {

// ---------------------------------------------------------------- object map
// One creatable (or registration-only) class. The entry lives in static storage for the life of
// the module; pCF caches the class object.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;  // null for a class that is not creatable
  _ATL_CREATORFUNC* pfnCreateInstance;
  std::atomic<IUnknown*> pCF;
  LPCOLESTR(WINAPI* pfnGetObjectDescription)();
  void(WINAPI* pfnObjectMain)(bool bStarting);
  // The order key: entries sort by nOrder, then by the class name as written, then by CLSID.
  LONG nOrder;
  const char* pszName;
  // The class's type, so that an entry written in a header and seen from several translation units
  // joins the map once.
  const char* pszTypeName;
  bool bStarted;
};

namespace orvdetail {
// Adds an entry (once per class and CLSID). An entry arriving after the module started has its
// ObjectMain(true) called at once.
void ObjectMapAdd(_ATL_OBJMAP_ENTRY* entry) noexcept;
// The entries in key order.
size_t ObjectMapSize() noexcept;
_ATL_OBJMAP_ENTRY* ObjectMapAt(size_t index) noexcept;
// The module's start and end: ObjectMain(true) for every entry; ObjectMain(false), then the class
// objects released.
void ObjectMapStart() noexcept;
void ObjectMapStop() noexcept;
// E_POINTER, CLASS_E_CLASSNOTAVAILABLE (*ppv NULL), a class-object creation failure as it is, or
// the class object's QueryInterface for riid. The class object is made once, under the object
// map's lock, checked again once the lock is held.
HRESULT ObjectMapGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept;
// Every entry's UpdateRegistry (or only pclsid's) in key order; the first failure is returned.
HRESULT ObjectMapUpdateRegistry(BOOL bRegister, const CLSID* pclsid) noexcept;
}  // namespace orvdetail

template <class T>
class _ATL_OBJMAP_AUTO_ENTRY {
 public:
  _ATL_OBJMAP_AUTO_ENTRY(REFCLSID clsid, LONG order, const char* name, bool creatable) noexcept : m_clsid(clsid) {
    m_entry.pclsid = &m_clsid;
    m_entry.pfnUpdateRegistry = &T::UpdateRegistry;
    m_entry.pfnGetClassObject = nullptr;
    m_entry.pfnCreateInstance = nullptr;
    if (creatable) {
      m_entry.pfnGetClassObject = &T::_ClassFactoryCreatorClass::CreateInstance;
      m_entry.pfnCreateInstance = &T::_CreatorClass::CreateInstance;
    }
    m_entry.pCF.store(nullptr, std::memory_order_relaxed);
    m_entry.pfnGetObjectDescription = &T::GetObjectDescription;
    m_entry.pfnObjectMain = &T::ObjectMain;
    m_entry.nOrder = order;
    m_entry.pszName = name;
    m_entry.pszTypeName = typeid(T).name();
    m_entry.bStarted = false;
    orvdetail::ObjectMapAdd(&m_entry);
  }
  _ATL_OBJMAP_AUTO_ENTRY(const _ATL_OBJMAP_AUTO_ENTRY&) = delete;
  _ATL_OBJMAP_AUTO_ENTRY& operator=(const _ATL_OBJMAP_AUTO_ENTRY&) = delete;

 private:
  CLSID m_clsid;
  _ATL_OBJMAP_ENTRY m_entry;
};

#define ORV_ATL_PASTE2(a, b) a##b
#define ORV_ATL_PASTE(a, b) ORV_ATL_PASTE2(a, b)
// A creatable class in the object map, ordered by `order` (then by the class name).
#define OBJECT_ENTRY_AUTO_ORDER(order, clsid, class)                                              \
  [[maybe_unused]] static ::ATL::_ATL_OBJMAP_AUTO_ENTRY<class> ORV_ATL_PASTE(_orvObjMap_, __COUNTER__)( \
      (clsid), (order), #class, true);
// Order key 0: the classes of a module without explicit keys follow their names.
#define OBJECT_ENTRY_AUTO(clsid, class) OBJECT_ENTRY_AUTO_ORDER(0, clsid, class)
// A class that is registered with the module but has no class object.
#define OBJECT_ENTRY_NON_CREATEABLE_EX_AUTO(clsid, class)                                         \
  [[maybe_unused]] static ::ATL::_ATL_OBJMAP_AUTO_ENTRY<class> ORV_ATL_PASTE(_orvObjMap_, __COUNTER__)( \
      (clsid), 0, #class, false);

// ---------------------------------------------------------------- the module
// A replacement given to UpdateRegistryFromResource: %szKey% becomes szData.
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

class CAtlModule : public _AtlModuleLibid {
 public:
  CAtlModule() noexcept;
  virtual ~CAtlModule() noexcept;
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  // The lock count: atomic, one per live object and per LockServer(TRUE).
  LONG Lock() noexcept { return AtlModuleLock(); }
  LONG Unlock() noexcept { return AtlModuleUnlock(); }
  LONG GetLockCount() const noexcept { return AtlModuleGetLockCount(); }

  // What the module adds to every script it runs (DECLARE_REGISTRY_APPID_RESOURCEID adds APPID).
  virtual HRESULT AddReplacements(CRegObject& /*registrar*/) { return S_OK; }

  // Runs REGISTRY resource nResID of this module in register or unregister mode, with the
  // replacements "Module" (the module's path in Windows form, each ' doubled for the script's
  // quoted texts), "Module_Raw" (the same path as it is), AddReplacements' and pMapEntries'
  // (a list ending with a null szKey).
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr) noexcept;
  HRESULT UpdateRegistryFromResourceS(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr) noexcept {
    return UpdateRegistryFromResource(nResID, bRegister, pMapEntries);
  }

  // Set when the module could not be initialised; DllMain then refuses the load.
  bool m_bInitFailed;
};

// The module object of this module (null before it is constructed and after it is destroyed).
extern CAtlModule* _pAtlModule;

// TYPELIB 1 (or the given index, such as L"\\2") of a module: registered with the module's path,
// or unregistered by its LIBID and version.
HRESULT WINAPI AtlRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex) noexcept;
HRESULT WINAPI AtlUnRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex) noexcept;

template <class T>
class CAtlModuleT : public CAtlModule {
 public:
  CAtlModuleT() noexcept { T::InitLibId(); }

  // Overridden by DECLARE_LIBID and DECLARE_REGISTRY_APPID_RESOURCEID.
  static void InitLibId() noexcept {}
  static HRESULT WINAPI UpdateRegistryAppId(BOOL /*bRegister*/) noexcept { return S_OK; }

  // The classes' scripts in map order (or only pCLSID's), then the type library.
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept {
    HRESULT hr = orvdetail::ObjectMapUpdateRegistry(TRUE, pCLSID);
    if (SUCCEEDED(hr) && bRegTypeLib) hr = AtlRegisterTypeLib(ORV_THIS_MODULE(), nullptr);
    return hr;
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) noexcept {
    HRESULT hr = orvdetail::ObjectMapUpdateRegistry(FALSE, pCLSID);
    if (SUCCEEDED(hr) && bUnRegTypeLib) hr = AtlUnRegisterTypeLib(ORV_THIS_MODULE(), nullptr);
    return hr;
  }
};

// The module of a shared library serving classes in-process.
template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  // Starts the classes of the object map (their ObjectMain(true)).
  CAtlDllModuleT() noexcept { orvdetail::ObjectMapStart(); }
  // Stops them (ObjectMain(false)) and releases the class objects.
  ~CAtlDllModuleT() noexcept override { orvdetail::ObjectMapStop(); }

  // FALSE for DLL_PROCESS_ATTACH when the module failed to initialise, TRUE otherwise.
  BOOL WINAPI DllMain(DWORD dwReason, LPVOID /*lpReserved*/) noexcept {
    if (dwReason == DLL_PROCESS_ATTACH && this->m_bInitFailed) return FALSE;
    return TRUE;
  }
  // S_OK when no object is alive and no LockServer holds the module, else S_FALSE.
  HRESULT DllCanUnloadNow() noexcept { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    return static_cast<T*>(this)->GetClassObject(rclsid, riid, ppv);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    return orvdetail::ObjectMapGetClassObject(rclsid, riid, ppv);
  }
  // The AppID script, then every class's script in map order, then the type library; the first
  // failure stops the run and is returned, and what was done stays done.
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) noexcept {
    T* pT = static_cast<T*>(this);
    HRESULT hr = T::UpdateRegistryAppId(TRUE);
    if (SUCCEEDED(hr)) hr = pT->RegisterServer(bRegTypeLib);
    return hr;
  }
  // Every class's script in map order, the type library, then the AppID script.
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) noexcept {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->UnregisterServer(bUnRegTypeLib);
    if (SUCCEEDED(hr)) hr = T::UpdateRegistryAppId(FALSE);
    return hr;
  }
};

namespace orvdetail {
// A text macro argument as wide text that lives as long as the module: "..." (UTF-8) or L"...".
const wchar_t* PersistWide(const char* text) noexcept;
inline const wchar_t* PersistWide(const wchar_t* text) noexcept { return text; }
}  // namespace orvdetail

// ---------------------------------------------------------------- declarations in a module class
#define DECLARE_LIBID(libid) \
  static void InitLibId() noexcept { ::ATL::CAtlModule::m_libid = (libid); }

// The AppID: script `resid` run first on registration and last on unregistration, and the "APPID"
// replacement in every script the module runs.
#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                  \
  static LPCOLESTR GetAppId() noexcept {                                                 \
    static const wchar_t* const s_orvAppId = ::ATL::orvdetail::PersistWide(appid);       \
    return s_orvAppId;                                                                   \
  }                                                                                      \
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) noexcept {                   \
    ::ATL::_ATL_REGMAP_ENTRY aMapEntries[] = {{L"APPID", GetAppId()}, {nullptr, nullptr}}; \
    return ::ATL::_pAtlModule ? ::ATL::_pAtlModule->UpdateRegistryFromResource((resid), bRegister, aMapEntries) \
                              : E_UNEXPECTED;                                            \
  }                                                                                      \
  HRESULT AddReplacements(::ATL::CRegObject& registrar) override {                       \
    return registrar.AddReplacement(L"APPID", GetAppId());                               \
  }

// ---------------------------------------------------------------- declarations in a class
// The class's registration: REGISTRY resource x of its module, run with the module's replacements.
#define DECLARE_REGISTRY_RESOURCEID(x)                                                   \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) noexcept {                        \
    return ::ATL::_pAtlModule ? ::ATL::_pAtlModule->UpdateRegistryFromResource((x), bRegister) : E_UNEXPECTED; \
  }
#define DECLARE_REGISTRY_RESOURCEID_EX DECLARE_REGISTRY_RESOURCEID
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL /*bRegister*/) noexcept { return S_OK; }

}  // namespace ATL

using namespace ATL;

// The framework's small test module: a module object with an AppID, four classes whose order keys
// run against both their names and the order they are written in (two translation units), a
// dual class over the module's own type library, and the four exports.
#include "AtlModClasses.h"

class CAtlModTestModule : public CAtlDllModuleT<CAtlModTestModule> {
 public:
  DECLARE_LIBID(LIBID_AtlModTestLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, "{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F3F}")
};

CAtlModTestModule _AtlModule;

// Written first, ordered third.
ATLMOD_PLAIN_CLASS(CAtlModAlpha, CLSID_AtlModAlpha, 104)
OBJECT_ENTRY_AUTO_ORDER(3, CLSID_AtlModAlpha, CAtlModAlpha)

// Written second, ordered second.
ATLMOD_PLAIN_CLASS(CAtlModMike, CLSID_AtlModMike, 103)
OBJECT_ENTRY_AUTO_ORDER(2, CLSID_AtlModMike, CAtlModMike)

extern "C" ORV_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID lpReserved) {
  return _AtlModule.DllMain(dwReason, lpReserved);
}
extern "C" ORV_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
extern "C" ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" ORV_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(); }
extern "C" ORV_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }

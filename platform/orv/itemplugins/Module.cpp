// The module object and the four exports of an in-process COM server.
#include "ItemPluginsClasses.h"

namespace orv::itemplugins {

class COrvItemPluginsModule : public CAtlDllModuleT<COrvItemPluginsModule> {
 public:
  DECLARE_LIBID(LIBID_OrvItemPluginsLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(kAppIdScript, "{F8802B7A-35EE-4222-8B10-F7A5A0CCC95F}")
};

// The single module instance, which ATL also reaches through its global module pointer. Its lock
// count covers live objects and decides when the DLL may be unloaded.
COrvItemPluginsModule _AtlModule;

}  // namespace orv::itemplugins

using orv::itemplugins::_AtlModule;

extern "C" ORV_EXPORT BOOL DllMain(HINSTANCE, DWORD dwReason, LPVOID lpReserved) {
  return _AtlModule.DllMain(dwReason, lpReserved);
}
extern "C" ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
extern "C" ORV_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
// TRUE registers the type library along with the classes; the factory's IDispatch needs it.
// Unregistering passes TRUE too, so both are removed together.
extern "C" ORV_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(TRUE); }
extern "C" ORV_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(TRUE); }

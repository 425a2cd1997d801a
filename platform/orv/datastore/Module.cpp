// The module object and the four exports of OrvDataStoreLib.so.
#include "OrvAtl.h"
#include "OrvDataStore.h"

namespace orvds {

// Gives the library one ATL module object and forwards each exported entry point to it, so class
// lookup, the unload check and registration all work from the same state.
class COrvDataStoreLibModule : public CAtlDllModuleT<COrvDataStoreLibModule> {
 public:
  DECLARE_LIBID(LIBID_OrvDataStoreLib)
};

COrvDataStoreLibModule _AtlModule;

}  // namespace orvds

ORV_EXTERN_C ORV_EXPORT BOOL DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  return orvds::_AtlModule.DllMain(reason, reserved);
}
ORV_EXTERN_C ORV_EXPORT HRESULT DllCanUnloadNow() { return orvds::_AtlModule.DllCanUnloadNow(); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return orvds::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
// TRUE makes ATL handle the type library along with the registry entries.
ORV_EXTERN_C ORV_EXPORT HRESULT DllRegisterServer() { return orvds::_AtlModule.DllRegisterServer(TRUE); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllUnregisterServer() { return orvds::_AtlModule.DllUnregisterServer(TRUE); }

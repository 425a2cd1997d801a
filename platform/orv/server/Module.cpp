// The module object and the four exports of OrvServerLib.so.
#include "OrvAtl.h"
#include "OrvServer.h"

namespace orvserver {

// The library's one ATL module object, to which the exported entry points forward; it finds the
// creatable classes through the entries made by OBJECT_ENTRY_AUTO_ORDER.
class COrvServerLibModule : public CAtlDllModuleT<COrvServerLibModule> {
 public:
  DECLARE_LIBID(LIBID_OrvServerLib)
};

COrvServerLibModule _AtlModule;

}  // namespace orvserver

ORV_EXTERN_C ORV_EXPORT BOOL DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  return orvserver::_AtlModule.DllMain(reason, reserved);
}
// S_OK means that no counted objects or server locks remain; S_FALSE keeps the library loaded.
ORV_EXTERN_C ORV_EXPORT HRESULT DllCanUnloadNow() { return orvserver::_AtlModule.DllCanUnloadNow(); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return orvserver::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
// TRUE includes the type library in the registration.
ORV_EXTERN_C ORV_EXPORT HRESULT DllRegisterServer() { return orvserver::_AtlModule.DllRegisterServer(TRUE); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllUnregisterServer() { return orvserver::_AtlModule.DllUnregisterServer(TRUE); }

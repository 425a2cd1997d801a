// The module object and the four exports of OrvEventLib.so.
#include "OrvAtl.h"
#include "OrvEvents.h"

namespace orvevents {

// Ties the library's exported entry points to one ATL module object, which does the loading,
// class-object, unloading and registration work behind them.
class COrvEventLibModule : public CAtlDllModuleT<COrvEventLibModule> {
 public:
  DECLARE_LIBID(LIBID_OrvEventLib)
};

COrvEventLibModule _AtlModule;

}  // namespace orvevents

ORV_EXTERN_C ORV_EXPORT BOOL DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  return orvevents::_AtlModule.DllMain(reason, reserved);
}
ORV_EXTERN_C ORV_EXPORT HRESULT DllCanUnloadNow() { return orvevents::_AtlModule.DllCanUnloadNow(); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return orvevents::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
// TRUE includes the type library along with the classes; DllUnregisterServer passes it too, so
// both are removed together.
ORV_EXTERN_C ORV_EXPORT HRESULT DllRegisterServer() { return orvevents::_AtlModule.DllRegisterServer(TRUE); }
ORV_EXTERN_C ORV_EXPORT HRESULT DllUnregisterServer() { return orvevents::_AtlModule.DllUnregisterServer(TRUE); }

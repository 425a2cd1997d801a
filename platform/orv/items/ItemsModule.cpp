// The item library's module object and its four exports.
#include "ItemsObjects.h"

namespace {

// Keeps one ATL module object for the whole library and forwards the loader's and COM's entry
// points to it, so class requests, the unload decision and registration all work from the same
// module state.
class COrvItemsModule : public CAtlDllModuleT<COrvItemsModule> {
 public:
  DECLARE_LIBID(LIBID_OrvItemsLib)
};

COrvItemsModule _AtlModule;

}  // namespace

extern "C" ORV_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) { return _AtlModule.DllMain(reason, reserved); }

extern "C" ORV_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

extern "C" ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// TRUE asks ATL to register the type library together with the classes.
extern "C" ORV_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(TRUE); }

extern "C" ORV_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(TRUE); }

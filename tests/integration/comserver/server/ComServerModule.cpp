// The module of the cross-module test COM server and its four exports.

#include "OrvAtlBase.h"
#include "OrvItComServer.h"

namespace {

// The exports below forward to one instance of this class, so class lookup, registration and the
// unload answer work on the same state.
class COrvItComServerModule : public CAtlDllModuleT<COrvItComServerModule> {
 public:
  DECLARE_LIBID(LIBID_OrvItComServerLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, ORV_IT_APPID)
};

COrvItComServerModule _AtlModule;

}  // namespace

extern "C" ORV_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) { return _AtlModule.DllMain(reason, reserved); }

// S_OK is the answer only while no object and no server lock is outstanding; otherwise S_FALSE
// keeps the library loaded.
extern "C" ORV_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

extern "C" ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

extern "C" ORV_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(TRUE); }

extern "C" ORV_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(TRUE); }

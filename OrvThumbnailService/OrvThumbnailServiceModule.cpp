// The exports of libOrvThumbnailService.so: the entry point and the four COM server functions.
#include "OrvThumbnailServiceModule.h"

// FALSE for the process attach when the module object failed to initialise, so that the load
// fails; TRUE in every other case.
ORV_EXTERN_C ORV_EXPORT BOOL DllMain(HINSTANCE /*hInstance*/, DWORD dwReason, LPVOID lpReserved) {
  return _AtlModule.DllMain(dwReason, lpReserved);
}

// S_OK while no object of the component lives and no class object is locked, else S_FALSE.
ORV_EXTERN_C ORV_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

// The class object of a class of the object map (made once, kept until unload), asked for riid.
ORV_EXTERN_C ORV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

ORV_EXTERN_C ORV_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(TRUE); }

ORV_EXTERN_C ORV_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(TRUE); }

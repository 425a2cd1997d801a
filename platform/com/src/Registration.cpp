// Registration of a module by its own exports (regsvr and the test aid share this call).
#include <string>

#include "ComInternal.h"
#include "test/OrvComTest.h"

namespace {
constexpr const wchar_t* kSource = L"OrvRegisterModule";
}

ORV_EXTERN_C HRESULT OrvCallModuleRegistration(const wchar_t* path, BOOL unregister, int* stage) {
  int ignored = 0;
  // A null stage is redirected to a local, so the steps below can record progress unconditionally.
  // Each stage is stored before its step runs, so an early return or an exception leaves the step
  // that failed in the caller's variable.
  int& where = stage ? *stage : ignored;
  where = OrvModuleCallLoad;
  try {
    orv::com::LoadedModule* module = nullptr;
    std::wstring detail;
    HRESULT hr = orv::com::LoadModule(path, &module, &detail, nullptr);
    if (FAILED(hr)) {
      orv::com::SetSimpleErrorInfo(detail, kSource);
      return hr;
    }
    const auto which = unregister ? orv::com::ModuleExport::UnregisterServer : orv::com::ModuleExport::RegisterServer;
    auto entry = orv::com::FindRegistrationExport(module, which);
    if (!entry) {
      where = OrvModuleCallEntryPoint;
      orv::com::SetSimpleErrorInfo(std::wstring(L"The module \"") + path + L"\" has no " +
                                       (unregister ? L"DllUnregisterServer" : L"DllRegisterServer") + L" export",
                                   kSource);
      return CO_E_ERRORINDLL;
    }
    where = OrvModuleCallExport;
    hr = entry();  // its own error information, if any, stays as it set it
    // If the export itself fails, the stage stays at OrvModuleCallExport and its HRESULT is passed
    // on unchanged. That separates a module that refused from one that could not be loaded or
    // lacks the export.
    if (SUCCEEDED(hr)) where = OrvModuleCallDone;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

ORV_EXTERN_C HRESULT OrvRegisterModule(const wchar_t* path) { return OrvCallModuleRegistration(path, FALSE, nullptr); }

ORV_EXTERN_C HRESULT OrvUnregisterModule(const wchar_t* path) { return OrvCallModuleRegistration(path, TRUE, nullptr); }

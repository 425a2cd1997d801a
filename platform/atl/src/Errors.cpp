// Error reporting: the thread's error information filled for a class.
#include <string>

#include "OrvAtlCom.h"
#include "OrvUnicode.h"
#include "OrvWinModule.h"

namespace ATL {

// The other two overloads end here after turning their text into a wide string. Failing to build
// the error object loses only the description: hRes is returned either way.
HRESULT WINAPI AtlReportError(const CLSID& clsid, LPCOLESTR lpszDesc, const IID& iid, HRESULT hRes) noexcept {
  // Callers return this result directly, so a zero would read as success next to the error
  // information.
  if (hRes == 0) hRes = DISP_E_EXCEPTION;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(::CreateErrorInfo(&create)) || !create) return hRes;
  create->SetGUID(iid);
  // The source is the class's ProgID; a class that is not registered leaves it empty.
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(::ProgIDFromCLSID(clsid, &progId)) && progId) create->SetSource(progId);
  ::CoTaskMemFree(progId);
  create->SetDescription(const_cast<LPOLESTR>(lpszDesc ? lpszDesc : L""));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info))) && info) {
    ::SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hRes;
}

HRESULT WINAPI AtlReportError(const CLSID& clsid, LPCSTR lpszDesc, const IID& iid, HRESULT hRes) noexcept {
  // desc must outlive the nested call, which receives only a pointer into it.
  const std::wstring desc = lpszDesc ? orv::Utf8ToWide(lpszDesc) : std::wstring();
  return AtlReportError(clsid, desc.c_str(), iid, hRes);
}

HRESULT WINAPI AtlReportError(const CLSID& clsid, UINT nID, const IID& iid, HRESULT hRes) noexcept {
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself in the
  // buffer argument and returns its length. That text need not end in a NUL, so it is copied by
  // length.
  const int n = ::LoadStringW(ORV_THIS_MODULE(), nID, reinterpret_cast<LPWSTR>(&text), 0);
  const std::wstring desc = (n > 0 && text) ? std::wstring(text, (size_t)n) : std::wstring();
  return AtlReportError(clsid, desc.c_str(), iid, hRes);
}

}  // namespace ATL

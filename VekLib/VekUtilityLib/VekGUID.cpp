#include "VekGUID.h"

#include "VekLadder.h"

// GUIDToString and StringToGUID catch nothing: their error leaves them with its single entry.
CStringW CVekGUID::GUIDToString(REFGUID guid, bool stripBraces) {
  LPOLESTR text = nullptr;
  const HRESULT hr = ::StringFromCLSID(guid, &text);
  if (FAILED(hr) || !text) VEK_THROW_HRESULT(FAILED(hr) ? hr : E_OUTOFMEMORY, L"CVekGUID::GUIDToString");
  CStringW result;
  try {
    result = text;
  } catch (...) {
    ::CoTaskMemFree(text);
    throw;
  }
  ::CoTaskMemFree(text);
  if (stripBraces && result.GetLength() >= 2) return result.Mid(1, result.GetLength() - 2);
  return result;
}

GUID CVekGUID::StringToGUID(const wchar_t* text) {
  if (!text || !*text) return GUID_NULL;
  CStringW braced(text);
  const int length = braced.GetLength();
  // Braces are added only when both are missing; a text with one of them goes as it is.
  if (braced[0] != L'{' && braced[length - 1] != L'}') braced = L"{" + braced + L"}";
  GUID guid = GUID_NULL;
  const HRESULT hr = ::CLSIDFromString(braced, &guid);
  if (FAILED(hr)) VEK_THROW_HRESULT(hr, L"CVekGUID::StringToGUID");
  return guid;
}

GUID CVekGUID::CreateGUID() {
  VEK_TRY {
    GUID guid = GUID_NULL;
    VEK_CHECK_HRESULT(::CoCreateGuid(&guid), L"CVekGUID::CreateGUID");
    return guid;
  }
  VEK_CATCH(L"CVekGUID::CreateGUID")
}

// ProgIDs: HKCR\<ProgID>\CLSID (following CurVer) and HKCR\CLSID\{...}\ProgID.
#include <cstring>
#include <string>

#include "ComInternal.h"

namespace {
constexpr int kMaxCurVerHops = 8;  // CurVer chains are short; a loop must not spin
}

ORV_EXTERN_C HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  if (!*lpszProgID) return CO_E_CLASSSTRING;
  try {
    // A version-independent ProgID names its current version; the current version's CLSID wins,
    // the ProgID's own CLSID is the fallback.
    std::wstring progId = lpszProgID;
    std::wstring clsidText;
    // The result is ignored because a missing CLSID is not yet a failure: the CurVer walk may
    // supply one, and the empty check after it decides.
    orv::com::ReadClassesRootDefault(progId + L"\\CLSID", clsidText);
    std::wstring current = progId;
    // If App has CurVer App.2 and App.2 has a CLSID, that CLSID replaces App's and the walk goes
    // on from App.2. A version without a CLSID ends the walk and keeps the last text found.
    for (int hop = 0; hop < kMaxCurVerHops; ++hop) {
      std::wstring next;
      if (orv::com::ReadClassesRootDefault(current + L"\\CurVer", next) != ERROR_SUCCESS || next.empty() ||
          next == current)
        break;
      std::wstring versioned;
      if (orv::com::ReadClassesRootDefault(next + L"\\CLSID", versioned) == ERROR_SUCCESS) {
        clsidText = versioned;
        current = next;
        continue;
      }
      break;
    }
    if (clsidText.empty()) return CO_E_CLASSSTRING;
    CLSID clsid;
    // Parsing into a local keeps *lpclsid at GUID_NULL when the registry text is malformed.
    if (FAILED(CLSIDFromString(clsidText.c_str(), &clsid))) return CO_E_CLASSSTRING;
    *lpclsid = clsid;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

ORV_EXTERN_C HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  try {
    // 40 units are enough for the 39 that StringFromGUID2 writes, so its result needs no check.
    wchar_t clsidText[40] = {};
    StringFromGUID2(clsid, clsidText, 40);
    std::wstring progId;
    if (orv::com::ReadClassesRootDefault(std::wstring(L"CLSID\\") + clsidText + L"\\ProgID", progId) !=
            ERROR_SUCCESS ||
        progId.empty())
      return REGDB_E_CLASSNOTREG;
    // The extra unit carries the NUL. The caller frees the copy with CoTaskMemFree.
    const size_t bytes = (progId.size() + 1) * sizeof(wchar_t);
    auto* out = (LPOLESTR)CoTaskMemAlloc(bytes);
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, progId.c_str(), bytes);
    *lplpszProgID = out;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

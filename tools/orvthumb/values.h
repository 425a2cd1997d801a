// Small conversions between COM values and the texts orvthumb works with.
#pragma once

#include <cstdint>
#include <string>

#include "OrvComDef.h"

namespace orvthumb {

inline std::wstring Text(const _bstr_t& s) {
  return s.length() ? std::wstring((const wchar_t*)s, s.length()) : std::wstring();
}

// A-Z folded to upper case, as the stores compare GUIDs.
inline std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
  return s;
}

// The object a VARIANT holds (VT_UNKNOWN or VT_DISPATCH, also by reference), not AddRef'ed; null
// for anything else.
inline IUnknown* ObjectOf(const VARIANT& v) {
  const VARIANT* value = &v;
  if (value->vt == (VT_VARIANT | VT_BYREF) && value->pvarVal) value = value->pvarVal;
  if (value->vt == VT_UNKNOWN) return value->punkVal;
  if (value->vt == VT_DISPATCH) return value->pdispVal;
  return nullptr;
}

inline _variant_t IntValue(int32_t n) {
  _variant_t v;
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

}  // namespace orvthumb

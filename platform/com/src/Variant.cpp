// VARIANT life cycle: init, clear, deep copy, copy through references.
#include <cstring>

#include "OrvCom.h"
#include "VariantInternal.h"

namespace orv::com {

// Manages what a VARIANT owns: strings, interface references and arrays. The copy entry points
// check the source type, build an owned copy in a local, and only then pass it to ReplaceVariant,
// which clears the destination and moves the bits in. A copy that fails to build therefore leaves
// the destination as it was. The copy that follows references first flattens its source into a
// borrowed view, which is duplicated but not cleared.
bool IsValidVariantType(VARTYPE vt) {
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      return flags == 0;
    case VT_VARIANT:
      return flags != 0;  // only as a reference or an array element
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

HRESULT ReadThroughReference(const VARIANT& src, VARIANT& view) {
  if (!IsValidVariantType(src.vt)) return DISP_E_BADVARTYPE;
  if (!(src.vt & VT_BYREF)) {
    view = src;
    return S_OK;
  }
  if (!src.byref) return E_INVALIDARG;
  const VARTYPE vt = src.vt & ~VT_BYREF;
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  if (vt & VT_ARRAY) {
    // May yield a null array, which CopyVariantValue and VariantClear both accept.
    v.parray = *src.pparray;
  } else {
    switch (vt) {
      case VT_VARIANT: {
        const VARIANT& inner = *src.pvarVal;
        // Without this test a VARIANT that refers to itself would recurse without end.
        if (inner.vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
        // One more step at most: the inner VARIANT is a value or a reference to a value.
        return ReadThroughReference(inner, view);
      }
      case VT_I1: case VT_UI1: v.bVal = *src.pbVal; break;
      case VT_I2: case VT_UI2: case VT_BOOL: v.iVal = *src.piVal; break;
      // Cases are grouped by width, so raw bits move unconverted: an R4 travels through lVal
      // intact.
      case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: v.lVal = *src.plVal; break;
      case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: v.llVal = *src.pllVal; break;
      case VT_BSTR: v.bstrVal = *src.pbstrVal; break;
      case VT_UNKNOWN: case VT_DISPATCH: v.punkVal = *src.ppunkVal; break;
      case VT_DECIMAL: std::memcpy(&v.decVal, src.pdecVal, sizeof(DECIMAL)); break;
      default: return DISP_E_BADVARTYPE;
    }
  }
  v.vt = vt;  // after the DECIMAL copy, whose first field shares the place of vt
  view = v;
  return S_OK;
}

HRESULT CopyVariantValue(VARIANT& out, const VARIANT& in) {
  // Copies the borrowed pointers too; each owning type must then get its own duplicate or
  // reference below.
  out = in;
  if (in.vt & VT_BYREF) return S_OK;
  if (in.vt & VT_ARRAY) {
    if (!in.parray) return S_OK;
    const HRESULT hr = SafeArrayCopy(in.parray, &out.parray);
    // Retagged because the pointer may still be the source's, and clearing it would free the
    // source's array.
    if (FAILED(hr)) out.vt = VT_EMPTY;
    return hr;
  }
  switch (in.vt) {
    case VT_BSTR:
      // Null is tested first because CopyBstr also returns null for null input; only a non-null
      // string makes null mean out of memory.
      if (in.bstrVal && !(out.bstrVal = CopyBstr(in.bstrVal))) {
        out.vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (in.punkVal) in.punkVal->AddRef();
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT ReplaceVariant(VARIANT* dest, VARIANT& value) {
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    // The caller has handed over the value, so it would leak if not released here.
    VariantClear(&value);
    return hr;
  }
  *dest = value;
  return S_OK;
}

}  // namespace orv::com

using namespace orv::com;

ORV_EXTERN_C_BEGIN

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  // The tag decides which union member is freed, so an unknown one is refused with the contents
  // untouched.
  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {  // referenced data belongs to someone else
    if (vt & VT_ARRAY) {
      if (pvarg->parray) {
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) return hr;  // a locked array: the VARIANT keeps it
      }
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      // Emptied before the release, so whatever the release runs never sees a dangling pointer here.
      IUnknown* unk = pvarg->punkVal;
      pvarg->vt = VT_EMPTY;
      if (unk) unk->Release();
      return S_OK;
    }
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Comes after the type check, so copying a VARIANT with a bad type onto itself still reports the
  // error.
  if (pvargDest == pvargSrc) return S_OK;
  VARIANT copy;
  const HRESULT hr = CopyVariantValue(copy, *pvargSrc);
  if (FAILED(hr)) return hr;
  return ReplaceVariant(pvargDest, copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  VARIANT view;
  HRESULT hr = ReadThroughReference(*pvargSrc, view);
  if (FAILED(hr)) return hr;
  // An in-place reference must go on: VT_BYREF | VT_BSTR becomes a VT_BSTR owning its own string,
  // and clearing the old reference frees nothing.
  if (pvarDest == pvargSrc && !(pvargSrc->vt & VT_BYREF)) return S_OK;
  VARIANT copy;
  hr = CopyVariantValue(copy, view);
  if (FAILED(hr)) return hr;
  return ReplaceVariant(pvarDest, copy);
}

ORV_EXTERN_C_END

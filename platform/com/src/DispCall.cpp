// DispCallFunc on libffi: calls a vtable slot or a plain function with arguments described by
// VARIANT types.
#include <ffi.h>

#include <cstring>

#include "OrvTypeLib.h"

namespace {

constexpr UINT kMaxArgs = 64;

// A VARIANT passed by value: a 24-byte aggregate, which the x86_64 C convention passes in memory.
// Prepared once, so that libffi never fills in its size and alignment while other threads read it.
ffi_type* VariantFfiType() {
  static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                 &ffi_type_uint64, &ffi_type_uint64, nullptr};
  static ffi_type type = [] {
    ffi_type t{};
    t.size = 0;
    t.alignment = 0;
    t.type = FFI_TYPE_STRUCT;
    t.elements = elements;
    return t;
  }();
  static const bool prepared = [] {
    ffi_cif cif;
    ffi_type* args[] = {&type};
    return ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 1, &ffi_type_void, args) == FFI_OK && type.size == sizeof(VARIANT);
  }();
  return prepared ? &type : nullptr;
}

// The libffi type of a value of VARIANT type vt, or null when it cannot be passed.
ffi_type* FfiTypeOf(VARTYPE vt) {
  if (vt & (VT_BYREF | VT_ARRAY)) return &ffi_type_pointer;
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_LPSTR:
    case VT_LPWSTR: return &ffi_type_pointer;
    case VT_VARIANT: return VariantFfiType();
    default: return nullptr;
  }
}

}  // namespace

HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals, VARTYPE* prgvt,
                     VARIANTARG** prgpvarg, VARIANT* pvargResult) {
  if (cc != CC_STDCALL && cc != CC_CDECL) return E_INVALIDARG;
  if (cActuals > kMaxArgs || (cActuals > 0 && (!prgvt || !prgpvarg))) return E_INVALIDARG;
  if (pvInstance && oVft % sizeof(void*) != 0) return E_INVALIDARG;
  void* fn = pvInstance ? (*static_cast<void***>(pvInstance))[oVft / sizeof(void*)] : reinterpret_cast<void*>(oVft);
  if (!fn) return E_INVALIDARG;

  const UINT extra = pvInstance ? 1 : 0;
  ffi_type* types[kMaxArgs + 1];
  void* values[kMaxArgs + 1];
  void* byrefs[kMaxArgs];
  if (pvInstance) {
    types[0] = &ffi_type_pointer;
    values[0] = &pvInstance;
  }
  for (UINT i = 0; i < cActuals; ++i) {
    VARIANTARG* arg = prgpvarg[i];
    ffi_type* t = FfiTypeOf(prgvt[i]);
    if (!t) return DISP_E_BADVARTYPE;
    if (!arg) return E_INVALIDARG;
    types[extra + i] = t;
    if (prgvt[i] == VT_VARIANT) {
      values[extra + i] = arg;
    } else if (prgvt[i] & (VT_BYREF | VT_ARRAY)) {
      byrefs[i] = arg->byref;
      values[extra + i] = &byrefs[i];
    } else {
      values[extra + i] = &arg->llVal;  // every member of the union starts here
    }
  }

  const bool noResult = vtReturn == VT_EMPTY || vtReturn == VT_VOID;
  ffi_type* rtype = noResult ? &ffi_type_void : FfiTypeOf(vtReturn);
  if (!rtype || (vtReturn & VT_ARRAY)) return DISP_E_BADVARTYPE;

  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, extra + cActuals, rtype, types) != FFI_OK) return E_INVALIDARG;

  // Large enough for a VARIANT returned by value and for an integer widened to ffi_arg.
  alignas(16) unsigned char rvalue[sizeof(VARIANT) > sizeof(ffi_arg) ? sizeof(VARIANT) : sizeof(ffi_arg)] = {};
  ffi_call(&cif, reinterpret_cast<void (*)()>(fn), rvalue, values);

  if (!pvargResult) return S_OK;
  VARIANT result;
  VariantInit(&result);
  if (noResult) {
    // VT_EMPTY
  } else if (vtReturn == VT_VARIANT) {
    std::memcpy(&result, rvalue, sizeof result);
  } else {
    // Integers narrower than ffi_arg come back widened; the low bytes hold the value on this
    // little-endian machine, as do floats and doubles.
    std::memcpy(&result.llVal, rvalue, rtype->size);
    result.vt = vtReturn == VT_HRESULT ? (VARTYPE)VT_ERROR : vtReturn;
  }
  *pvargResult = result;
  return S_OK;
}

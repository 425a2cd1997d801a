/*
 * Reads VARIANT arguments by their exact type word and never coerces them. A caller tests the
 * argument with the predicates, which do not throw, and then takes the value with ToInt, which
 * throws for the types IsIntegerType rejects. The type lists of those two must stay in step.
 */
#include "VekVariant.h"

#include "VekLadder.h"

// Both bounds are inclusive, so 1 to 3 counts 3 elements, and an empty dimension with bounds 0 and
// -1 counts 0. The subtraction is done in 64 bits because the difference of two LONGs can
// overflow.
int32_t CVekVariant::GetSafeArraySize(const VARIANT& variant) {
  VEK_TRY {
    SAFEARRAY* array = nullptr;
    if (variant.vt & VT_ARRAY) {
      // A by-reference array holds the address of the array pointer, not the array.
      array = (variant.vt & VT_BYREF) ? (variant.pparray ? *variant.pparray : nullptr) : variant.parray;
    }
    if (!array) VEK_THROW(L"Invalid variant type", EVekErrorCode_InvalidVariantType, L"CVekVariant::GetSafeArraySize");
    LONG lower = 0, upper = -1;
    VEK_CHECK_HRESULT(::SafeArrayGetLBound(array, 1, &lower), L"CVekVariant::GetSafeArraySize");
    VEK_CHECK_HRESULT(::SafeArrayGetUBound(array, 1, &upper), L"CVekVariant::GetSafeArraySize");
    return (int32_t)((int64_t)upper - (int64_t)lower + 1);
  }
  VEK_CATCH(L"CVekVariant::GetSafeArraySize")
}

bool CVekVariant::IsIntegerType(const VARIANT& variant) noexcept {
  switch (variant.vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool CVekVariant::IsMissing(const VARIANT& variant) noexcept {
  return variant.vt == VT_ERROR && variant.scode == DISP_E_PARAMNOTFOUND;
}

bool CVekVariant::IsObject(const VARIANT& variant) noexcept {
  return (variant.vt == VT_DISPATCH && variant.pdispVal != nullptr) ||
         (variant.vt == VT_UNKNOWN && variant.punkVal != nullptr);
}

int64_t CVekVariant::ToInt(const VARIANT& variant) {
  VEK_TRY {
    switch (variant.vt) {
      // Plain char may be signed or unsigned depending on compiler settings, so the int8_t cast
      // settles it: the byte 0xFF gives -1 here but 255 as VT_UI1.
      case VT_I1:
        return (int64_t)(int8_t)variant.cVal;
      case VT_I2:
        return (int64_t)variant.iVal;
      case VT_I4:
        return (int64_t)variant.lVal;
      case VT_INT:
        return (int64_t)variant.intVal;
      case VT_UI1:
        return (int64_t)variant.bVal;
      case VT_UI2:
        return (int64_t)variant.uiVal;
      case VT_UI4:
        return (int64_t)variant.ulVal;
      case VT_UINT:
        return (int64_t)variant.uintVal;
      case VT_I8:
        return variant.llVal;
      case VT_UI8:
        return (int64_t)variant.ullVal;
      // VT_BOOL, VT_R8 and by-reference integers end here too.
      default:
        VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekVariant::ToInt");
    }
  }
  VEK_CATCH(L"CVekVariant::ToInt")
}

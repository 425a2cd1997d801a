// Inspecting the VARIANT arguments of COM methods. The VARIANT is never changed.
//
// An optional integer argument (flags) is read as: IsMissing gives 0; otherwise, when
// IsIntegerType, ToInt cut to 32 bits; otherwise the argument is refused with code 1010.
#pragma once

#include <cstdint>

#include "OrvCom.h"

class CVekVariant {
 public:
  // The element count of the first dimension of the variant's SAFEARRAY (any element type).
  // Code 1015 "Invalid variant type" when the variant holds no array.
  static int32_t GetSafeArraySize(const VARIANT& variant);
  // Exactly VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT and VT_UINT, compared
  // as the whole type word (a by-reference or array form never matches).
  static bool IsIntegerType(const VARIANT& variant) noexcept;
  // VT_ERROR holding DISP_E_PARAMNOTFOUND: an optional argument the caller left out.
  static bool IsMissing(const VARIANT& variant) noexcept;
  // VT_DISPATCH or VT_UNKNOWN with a pointer that is not null.
  static bool IsObject(const VARIANT& variant) noexcept;
  // The value of one of the ten integer types, sign- or zero-extended by the type (a VT_UI8 with
  // its top bit set comes out negative); code 1010 "Invalid function parameter." for any other.
  static int64_t ToInt(const VARIANT& variant);
};

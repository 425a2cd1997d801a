// Helpers shared by the BSTR, VARIANT and SAFEARRAY translation units (private to libplatwin.so).
#pragma once

#include <cstddef>

#include "OrvCom.h"

namespace orv::com {

// A copy of `b` with the same byte length (odd lengths and embedded NULs kept); NULL stays NULL,
// and NULL is also the answer when memory runs out (tell the two apart by the input).
BSTR CopyBstr(BSTR b);
// A BSTR of `units` characters copied from `s`, or zero-filled when `s` is NULL; NULL when memory
// runs out or the length cannot be held.
BSTR AllocBstr(const wchar_t* s, size_t units);

// Whether a VARIANT may carry `vt` (flags included).
bool IsValidVariantType(VARTYPE vt);

// Reads a by-reference VARIANT as a by-value one, without taking ownership of anything (the
// result must not be cleared). A value VARIANT comes back as it is. E_INVALIDARG for a null
// reference or a reference to a by-reference VARIANT, DISP_E_BADVARTYPE for an invalid type.
HRESULT ReadThroughReference(const VARIANT& src, VARIANT& view);

// Deep copy of a value (BSTR copied, interfaces AddRef'd, arrays copied; by-reference data is
// shared) into `out`, which is overwritten without being cleared. `out` is VT_EMPTY on failure.
HRESULT CopyVariantValue(VARIANT& out, const VARIANT& in);

// Replaces *dest by `value` (which it takes over). When *dest cannot be cleared (a locked array),
// `value` is cleared instead and the error returned.
HRESULT ReplaceVariant(VARIANT* dest, VARIANT& value);

}  // namespace orv::com

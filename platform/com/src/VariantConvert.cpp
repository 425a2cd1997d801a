// VariantChangeType(Ex): the conversions among the automation scalar types, BSTR text in the
// C locale, and interface and array copies.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "OrvCom.h"
#include "VariantInternal.h"

namespace {

using orv::com::AllocBstr;

// OLE dates that the date functions accept: 0100-01-01 to the end of 9999-12-31.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateExclusive = 2958466.0;

// ---------------------------------------------------------------- numbers read from a source

struct Number {
  enum Kind { Signed, Unsigned, Real, Boolean } kind;
  int64_t i = 0;   // Signed, Boolean (-1 or 0)
  uint64_t u = 0;  // Unsigned
  double d = 0;    // Real
};

Number SignedNum(int64_t v) { return Number{Number::Signed, v, 0, 0}; }
Number UnsignedNum(uint64_t v) { return Number{Number::Unsigned, 0, v, 0}; }
Number RealNum(double v) { return Number{Number::Real, 0, 0, v}; }

bool IsNumericType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// The value of an EMPTY or numeric source.
Number ReadNumber(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return SignedNum((int8_t)v.cVal);
    case VT_UI1: return UnsignedNum(v.bVal);
    case VT_I2: return SignedNum(v.iVal);
    case VT_UI2: return UnsignedNum(v.uiVal);
    case VT_I4: case VT_INT: return SignedNum(v.lVal);
    case VT_UI4: case VT_UINT: return UnsignedNum(v.ulVal);
    case VT_I8: return SignedNum(v.llVal);
    case VT_UI8: return UnsignedNum(v.ullVal);
    case VT_R4: return RealNum(v.fltVal);
    case VT_R8: case VT_DATE: return RealNum(v.dblVal);
    case VT_BOOL: return Number{Number::Boolean, v.boolVal ? -1 : 0, 0, 0};
    default: return SignedNum(0);  // VT_EMPTY
  }
}

double RoundHalfEven(double x) {
  if (!std::isfinite(x)) return x;
  const double f = std::floor(x);
  const double frac = x - f;
  if (frac > 0.5) return f + 1;
  if (frac < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

struct IntegerType {
  bool isSigned;
  int bits;
};

bool IntegerTypeOf(VARTYPE vt, IntegerType& t) {
  switch (vt) {
    case VT_I1: t = {true, 8}; return true;
    case VT_UI1: t = {false, 8}; return true;
    case VT_I2: t = {true, 16}; return true;
    case VT_UI2: t = {false, 16}; return true;
    case VT_I4: case VT_INT: t = {true, 32}; return true;
    case VT_UI4: case VT_UINT: t = {false, 32}; return true;
    case VT_I8: t = {true, 64}; return true;
    case VT_UI8: t = {false, 64}; return true;
    default: return false;
  }
}

// The value in the target's range as raw bits, or DISP_E_OVERFLOW.
HRESULT ToInteger(const Number& n, IntegerType t, uint64_t& bits) {
  const uint64_t umax = t.bits == 64 ? UINT64_MAX : (1ull << t.bits) - 1;
  const int64_t smax = (int64_t)(umax >> 1);
  const int64_t smin = -smax - 1;
  switch (n.kind) {
    case Number::Boolean:
      // VARIANT_TRUE is -1: all bits set in any width, so it never overflows.
      bits = n.i ? (t.isSigned ? (uint64_t)-1 : umax) : 0;
      return S_OK;
    case Number::Signed:
      if (t.isSigned ? (n.i < smin || n.i > smax) : (n.i < 0 || (uint64_t)n.i > umax)) return DISP_E_OVERFLOW;
      bits = (uint64_t)n.i;
      return S_OK;
    case Number::Unsigned:
      if (n.u > (t.isSigned ? (uint64_t)smax : umax)) return DISP_E_OVERFLOW;
      bits = n.u;
      return S_OK;
    case Number::Real: {
      const double r = RoundHalfEven(n.d);
      if (std::isnan(r)) return DISP_E_OVERFLOW;
      // Powers of two are exact in a double, so these bounds are exact too.
      if (t.isSigned) {
        const double limit = std::ldexp(1.0, t.bits - 1);
        if (r < -limit || r >= limit) return DISP_E_OVERFLOW;
        bits = (uint64_t)(int64_t)r;
      } else {
        if (r < 0 || r >= std::ldexp(1.0, t.bits)) return DISP_E_OVERFLOW;  // -0 passes as 0
        bits = (uint64_t)r;
      }
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

void StoreInteger(VARIANT& v, VARTYPE vt, uint64_t bits) {
  v.llVal = 0;
  switch (vt) {
    case VT_I1: v.cVal = (CHAR)(int8_t)bits; break;
    case VT_UI1: v.bVal = (BYTE)bits; break;
    case VT_I2: v.iVal = (SHORT)bits; break;
    case VT_UI2: v.uiVal = (USHORT)bits; break;
    case VT_I4: v.lVal = (LONG)bits; break;
    case VT_INT: v.intVal = (INT)bits; break;
    case VT_UI4: v.ulVal = (ULONG)bits; break;
    case VT_UINT: v.uintVal = (UINT)bits; break;
    default: v.ullVal = bits; break;  // VT_I8, VT_UI8
  }
  v.vt = vt;
}

double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::Signed: case Number::Boolean: return (double)n.i;
    case Number::Unsigned: return (double)n.u;
    default: return n.d;
  }
}

bool IsNonZero(const Number& n) {
  switch (n.kind) {
    case Number::Signed: case Number::Boolean: return n.i != 0;
    case Number::Unsigned: return n.u != 0;
    default: return n.d != 0;  // NaN is not zero
  }
}

// A number into any numeric target (integers, R4, R8, DATE, BOOL).
HRESULT NumberTo(const Number& n, VARTYPE vt, VARIANT& out) {
  IntegerType it;
  if (IntegerTypeOf(vt, it)) {
    uint64_t bits = 0;
    const HRESULT hr = ToInteger(n, it, bits);
    if (FAILED(hr)) return hr;
    StoreInteger(out, vt, bits);
    return S_OK;
  }
  out.llVal = 0;
  switch (vt) {
    case VT_R4: {
      const double d = AsDouble(n);
      if (!std::isnan(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out.fltVal = (float)d;
      break;
    }
    case VT_R8:
      out.dblVal = AsDouble(n);
      break;
    case VT_DATE: {
      const double d = AsDouble(n);
      if (!(d >= kMinDate && d < kMaxDateExclusive)) return DISP_E_OVERFLOW;  // NaN too
      out.date = d;
      break;
    }
    case VT_BOOL:
      out.boolVal = IsNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  out.vt = vt;
  return S_OK;
}

// ---------------------------------------------------------------- numbers to text

HRESULT BstrFromAscii(const char* s, size_t n, VARIANT& out) {
  wchar_t wide[64];
  if (n > sizeof wide / sizeof wide[0]) return E_UNEXPECTED;
  for (size_t i = 0; i < n; ++i) wide[i] = (wchar_t)(unsigned char)s[i];
  BSTR b = AllocBstr(wide, n);
  if (!b) return E_OUTOFMEMORY;
  out.llVal = 0;
  out.bstrVal = b;
  out.vt = VT_BSTR;
  return S_OK;
}

// Lays out a number given in scientific form by to_chars ("-1.2345e+07") the way %G does with 15
// significant digits: plain notation for decimal exponents -5 < e < 15, else "1.2345E+07".
// Trailing zeros of the fraction are dropped. Locale-free: always '.'.
size_t LayOutReal(const char* sci, size_t n, char* out) {
  const char* p = sci;
  const char* end = sci + n;
  char* o = out;
  if (p < end && *p == '-') *o++ = *p++;
  char digits[32];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.' && nd < sizeof digits) digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp10 < -4 || exp10 >= 15) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (size_t i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'E';
    *o++ = exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, a).ptr;
  } else if (exp10 >= 0) {
    for (int i = 0; i <= exp10; ++i) *o++ = (size_t)i < nd ? digits[i] : '0';
    if (nd > (size_t)exp10 + 1) {
      *o++ = '.';
      for (size_t i = (size_t)exp10 + 1; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp10; --i) *o++ = '0';
    for (size_t i = 0; i < nd; ++i) *o++ = digits[i];
  }
  return (size_t)(o - out);
}

HRESULT RealToBstr(double d, bool single, VARIANT& out) {
  char buf[48];
  size_t n = 0;
  if (std::isnan(d)) {
    std::memcpy(buf, "NaN", n = 3);
  } else if (std::isinf(d)) {
    if (d < 0) std::memcpy(buf, "-Infinity", n = 9);
    else std::memcpy(buf, "Infinity", n = 8);
  } else if (d == 0) {
    buf[0] = '0';
    n = 1;
  } else {
    char sci[40];
    // The shortest text that reads back as the same value (float for R4), cut to 15 significant
    // digits when it needs more.
    auto r = single ? std::to_chars(sci, sci + sizeof sci, (float)d, std::chars_format::scientific)
                    : std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    size_t significant = 0;
    for (const char* q = sci; q < r.ptr && *q != 'e'; ++q) significant += (*q >= '0' && *q <= '9');
    if (significant > 15) r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific, 14);
    n = LayOutReal(sci, (size_t)(r.ptr - sci), buf);
  }
  return BstrFromAscii(buf, n, out);
}

HRESULT NumberToBstr(const VARIANT& src, USHORT flags, VARIANT& out) {
  char buf[32];
  if (src.vt == VT_BOOL) {
    if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
      return src.boolVal ? BstrFromAscii("True", 4, out) : BstrFromAscii("False", 5, out);
    }
    return src.boolVal ? BstrFromAscii("-1", 2, out) : BstrFromAscii("0", 1, out);
  }
  const Number n = ReadNumber(src);
  switch (n.kind) {
    case Number::Signed: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.i);
      return BstrFromAscii(buf, (size_t)(r.ptr - buf), out);
    }
    case Number::Unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.u);
      return BstrFromAscii(buf, (size_t)(r.ptr - buf), out);
    }
    default:
      return RealToBstr(n.d, src.vt == VT_R4, out);
  }
}

// ---------------------------------------------------------------- text to numbers

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

struct ParsedText {
  bool integral = false;   // digits only: `magnitude` holds the exact value unless `tooBig`
  bool negative = false;
  bool tooBig = false;
  uint64_t magnitude = 0;
  double real = 0;
  bool realOverflow = false;
};

// Decimal text: blanks, an optional sign, digits with an optional fraction and exponent, blanks.
HRESULT ParseDecimal(const wchar_t* s, size_t n, ParsedText& out) {
  size_t b = 0, e = n;
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  // Copied to narrow text for from_chars, which takes no '+' and no locale.
  std::string text;
  char small[128];
  char* t = small;
  if (e - b >= sizeof small) {
    text.resize(e - b + 1);
    t = text.data();
  }
  size_t tn = 0;
  size_t i = b;
  if (i < e && (s[i] == L'+' || s[i] == L'-')) {
    out.negative = s[i] == L'-';
    if (out.negative) t[tn++] = '-';
    ++i;
  }
  size_t intDigits = 0, fracDigits = 0;
  // Decimal exponent of the first non-zero digit (before the text's own exponent), if any.
  bool sawNonZero = false;
  long long lead = 0;
  long long exp10 = 0;
  bool sawPoint = false, sawExp = false;
  uint64_t mag = 0;
  for (; i < e && s[i] >= L'0' && s[i] <= L'9'; ++i, ++intDigits) {
    const unsigned dgt = (unsigned)(s[i] - L'0');
    if (dgt && !sawNonZero) {
      sawNonZero = true;
      lead = (long long)intDigits;  // fixed up below once the number of integer digits is known
    }
    if (mag > (UINT64_MAX - dgt) / 10) out.tooBig = true;
    else mag = mag * 10 + dgt;
    t[tn++] = (char)s[i];
  }
  if (sawNonZero) lead = (long long)intDigits - lead - 1;
  if (i < e && s[i] == L'.') {
    sawPoint = true;
    t[tn++] = '.';
    for (++i; i < e && s[i] >= L'0' && s[i] <= L'9'; ++i, ++fracDigits) {
      if (s[i] != L'0' && !sawNonZero) {
        sawNonZero = true;
        lead = -(long long)fracDigits - 1;
      }
      t[tn++] = (char)s[i];
    }
  }
  if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
  if (i < e && (s[i] == L'e' || s[i] == L'E')) {
    sawExp = true;
    t[tn++] = 'e';
    ++i;
    bool negExp = false;
    if (i < e && (s[i] == L'+' || s[i] == L'-')) {
      negExp = s[i] == L'-';
      if (negExp) t[tn++] = '-';
      ++i;
    }
    size_t expDigits = 0;
    for (; i < e && s[i] >= L'0' && s[i] <= L'9'; ++i, ++expDigits) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (s[i] - L'0');  // saturates far beyond any double
      t[tn++] = (char)s[i];
    }
    if (!expDigits) return DISP_E_TYPEMISMATCH;
    if (negExp) exp10 = -exp10;
  }
  if (i != e) return DISP_E_TYPEMISMATCH;  // garbage, an embedded NUL, or blanks inside
  out.integral = !sawPoint && !sawExp;
  out.magnitude = mag;
  const auto r = std::from_chars(t, t + tn, out.real);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond a double: too large overflows, too small is zero.
    if (sawNonZero && lead + exp10 > 0) out.realOverflow = true;
    else out.real = out.negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != t + tn) {
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// Folds A-Z only: the comparison must not depend on the process locale.
bool EqualsIgnoringCase(const wchar_t* s, size_t n, const char* word) {
  const size_t wn = std::strlen(word);
  if (n != wn) return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = s[i];
    if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
    if (c != (wchar_t)word[i]) return false;
  }
  return true;
}

HRESULT BstrTo(BSTR b, VARTYPE vt, VARIANT& out) {
  const wchar_t* s = b ? b : L"";
  const size_t n = SysStringLen(b);
  if (vt == VT_BOOL) {
    size_t lo = 0, hi = n;
    while (lo < hi && IsBlank(s[lo])) ++lo;
    while (hi > lo && IsBlank(s[hi - 1])) --hi;
    if (EqualsIgnoringCase(s + lo, hi - lo, "true") || EqualsIgnoringCase(s + lo, hi - lo, "false")) {
      out.llVal = 0;
      out.boolVal = (s[lo] == L't' || s[lo] == L'T') ? VARIANT_TRUE : VARIANT_FALSE;
      out.vt = VT_BOOL;
      return S_OK;
    }
  }
  if (vt == VT_DATE || !IsNumericType(vt)) return DISP_E_TYPEMISMATCH;
  ParsedText p;
  const HRESULT hr = ParseDecimal(s, n, p);
  if (FAILED(hr)) return hr;
  IntegerType it;
  if (p.integral && IntegerTypeOf(vt, it)) {
    if (p.tooBig) return DISP_E_OVERFLOW;
    Number num;
    if (!p.negative) {
      num = UnsignedNum(p.magnitude);
    } else if (p.magnitude == 0) {
      num = SignedNum(0);
    } else if (p.magnitude <= (uint64_t)INT64_MAX + 1) {
      num = SignedNum((int64_t)(0 - p.magnitude));  // two's complement, INT64_MIN included
    } else {
      return DISP_E_OVERFLOW;
    }
    return NumberTo(num, vt, out);
  }
  if (p.realOverflow) return DISP_E_OVERFLOW;
  return NumberTo(RealNum(p.real), vt, out);
}

// ---------------------------------------------------------------- the table

HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT& out) {
  std::memset(&out, 0, sizeof out);
  const VARTYPE from = src.vt;
  if (from == vt) return orv::com::CopyVariantValue(out, src);
  // Arrays convert only to their own type (the copy above); nothing else converts to an array.
  if ((from & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;

  switch (from) {
    case VT_NULL:
      if (vt == VT_EMPTY) {
        out.vt = VT_EMPTY;
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    case VT_ERROR:
    case VT_CY:
    case VT_DECIMAL:
      return DISP_E_TYPEMISMATCH;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (vt != VT_UNKNOWN && vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      void* p = nullptr;
      if (src.punkVal) {
        const HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
        if (hr == E_NOINTERFACE) return DISP_E_TYPEMISMATCH;
        if (FAILED(hr)) return hr;
      }
      out.punkVal = static_cast<IUnknown*>(p);
      out.vt = vt;
      return S_OK;
    }
    default:
      break;
  }

  // From here the source is EMPTY, a number, BOOL, DATE or BSTR.
  if (vt == VT_EMPTY || vt == VT_NULL) {
    out.vt = vt;  // the value is dropped; the source still owns what it holds
    return S_OK;
  }
  if (from == VT_BSTR) {
    return BstrTo(src.bstrVal, vt, out);
  }
  if (vt == VT_BSTR) {
    if (from == VT_EMPTY) {
      BSTR b = AllocBstr(nullptr, 0);
      if (!b) return E_OUTOFMEMORY;
      out.bstrVal = b;
      out.vt = VT_BSTR;
      return S_OK;
    }
    if (from == VT_DATE) {
      BSTR b = nullptr;
      const HRESULT hr = VarBstrFromDate(src.date, lcid, 0, &b);
      if (FAILED(hr)) return hr;
      out.bstrVal = b;
      out.vt = VT_BSTR;
      return S_OK;
    }
    return NumberToBstr(src, flags, out);
  }
  if (!IsNumericType(vt)) return DISP_E_TYPEMISMATCH;  // ERROR, UNKNOWN, DISPATCH, CY, DECIMAL
  return NumberTo(ReadNumber(src), vt, out);
}

}  // namespace

ORV_EXTERN_C_BEGIN

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if ((vt & VT_BYREF) || !orv::com::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  VARIANT source;
  HRESULT hr = orv::com::ReadThroughReference(*pvarSrc, source);
  if (FAILED(hr)) return hr;
  VARIANT result;
  hr = Convert(source, lcid, wFlags, vt, result);
  if (FAILED(hr)) return hr;  // the destination is untouched
  // In place, clearing the destination releases what the source held; the result owns its own copy.
  return orv::com::ReplaceVariant(pvargDest, result);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_SYSTEM_DEFAULT, wFlags, vt);
}

ORV_EXTERN_C_END

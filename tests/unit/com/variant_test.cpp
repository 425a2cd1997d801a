/*
 * Exercises the VARIANT functions for conversion, clearing and copying, and checks their result
 * codes, values and ownership. The conversion cases are data: small factories describe values as
 * Val, a table pairs each source with a target type and an outcome, and one test turns the rows
 * into real VARIANTs with Make and judges them with Same. The other tests build VARIANTs by hand
 * for what a row does not express, such as references, live objects, arrays and self-assignment.
 * Ownership shows in reference counts, in pointer comparisons, and in strings that a leak checker
 * would report.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvWinTime.h"
#include "OrvTestSupport.h"
#include "test/OrvComTest.h"

namespace {

class VariantTest : public orvtest::IsolatedTest {};

// Takes the length from the BSTR's own prefix, not from the first NUL, so embedded NULs reach the
// comparison. A null BSTR has length 0, and the L"" keeps a null pointer out of the wstring
// constructor.
std::wstring Text(BSTR b) { return std::wstring(b ? b : L"", SysStringLen(b)); }

// A VARIANT that clears itself.
struct Var {
  // Tests write vt and the payload here directly. Whatever they store is then released by the
  // destructor, so an interface pointer put here needs its own AddRef first.
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  // A memberwise copy would leave two destructors releasing the same string, array or interface
  // reference.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // Lets a Var go straight into the API as &var. It hands out the live VARIANT without clearing
  // it, so a reused destination still holds its old value, and the called function has to release
  // that.
  VARIANT* operator&() { return &v; }
};

// ---------------------------------------------------------------- test objects
class DispObject : public OrvTestObject<IDispatch> {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    // Fails the test even if the conversion goes on to return the expected code, so an attempt to
    // fetch a default value cannot hide behind a type mismatch.
    ADD_FAILURE() << "no default-property call is made";
    return E_NOTIMPL;
  }
};

// Answers IUnknown and ISupportErrorInfo, not IDispatch.
class PlainObject : public OrvTestObject<ISupportErrorInfo> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }
};

// ---------------------------------------------------------------- the conversion table
struct Val {
  // Selects the field that counts: i for signed integers, BOOL, ERROR and CY, u for unsigned
  // integers, d for R4, R8 and DATE, s with len for BSTR. The factories fill the fields by
  // position, so their order must not change.
  VARTYPE vt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Null means a null BSTR, which Make and Same keep apart from an empty string.
  const wchar_t* s = nullptr;
  size_t len = SIZE_MAX;  // of s; SIZE_MAX: up to its NUL
};

Val EMPTY_() { return {VT_EMPTY}; }
Val NULL_() { return {VT_NULL}; }
Val I1(int64_t v) { return {VT_I1, v}; }
Val I2(int64_t v) { return {VT_I2, v}; }
Val I4(int64_t v) { return {VT_I4, v}; }
Val I8(int64_t v) { return {VT_I8, v}; }
Val INT_(int64_t v) { return {VT_INT, v}; }
Val UI1(uint64_t v) { return {VT_UI1, 0, v}; }
Val UI2(uint64_t v) { return {VT_UI2, 0, v}; }
Val UI4(uint64_t v) { return {VT_UI4, 0, v}; }
Val UI8(uint64_t v) { return {VT_UI8, 0, v}; }
Val UINT_(uint64_t v) { return {VT_UINT, 0, v}; }
Val R4(double v) { return {VT_R4, 0, 0, v}; }
Val R8(double v) { return {VT_R8, 0, 0, v}; }
Val DATE_(double v) { return {VT_DATE, 0, 0, v}; }
// The -1 matches VARIANT_TRUE, but Make and Same only ask whether i is nonzero.
Val BOOL_(bool b) { return {VT_BOOL, b ? -1 : 0}; }
Val ERR(int64_t scode) { return {VT_ERROR, scode}; }
// Text with an embedded or trailing NUL needs an explicit len, because the default is measured
// with wcslen: L"4\0" L"2" counts as three characters with len 3, but as one without it.
Val STR(const wchar_t* s, size_t len = SIZE_MAX) { return {VT_BSTR, 0, 0, 0, s, len}; }
// Takes the raw scaled integer of a currency value, in units of 1/10000, so 50000 means 5.
Val CY_(int64_t v) { return {VT_CY, v}; }

// Fills v with a value the caller owns and has to clear. The old content of v is overwritten
// without being released, so v must not own anything on entry.
void Make(const Val& x, VARIANT& v) {
  VariantInit(&v);
  // VariantInit need not touch the payload. Zeroing it gives known bytes above a narrow member
  // such as cVal, and a known payload for types that reach the default case.
  v.llVal = 0;
  switch (x.vt) {
    case VT_I1: v.cVal = (CHAR)x.i; break;
    case VT_I2: v.iVal = (SHORT)x.i; break;
    case VT_I4: v.lVal = (LONG)x.i; break;
    case VT_INT: v.intVal = (INT)x.i; break;
    case VT_I8: case VT_CY: v.llVal = x.i; break;
    case VT_UI1: v.bVal = (BYTE)x.u; break;
    case VT_UI2: v.uiVal = (USHORT)x.u; break;
    case VT_UI4: v.ulVal = (ULONG)x.u; break;
    case VT_UINT: v.uintVal = (UINT)x.u; break;
    case VT_UI8: v.ullVal = x.u; break;
    case VT_R4: v.fltVal = (float)x.d; break;
    case VT_R8: v.dblVal = x.d; break;
    case VT_DATE: v.date = x.d; break;
    case VT_BOOL: v.boolVal = x.i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: v.scode = (SCODE)x.i; break;
    // SysAllocStringLen copies by count, so NULs inside the text survive. A null s gives a null
    // BSTR, not an empty one.
    case VT_BSTR: v.bstrVal = x.s ? SysAllocStringLen(x.s, (UINT)(x.len == SIZE_MAX ? wcslen(x.s) : x.len)) : nullptr; break;
    default: break;
  }
  // Set for types without a case above as well; this is how rows get a source with an invalid vt
  // such as 0x7F.
  v.vt = x.vt;
}

::testing::AssertionResult Same(const VARIANT& v, const Val& x) {
  // The type is compared first, since the payload has a meaning only under its own vt. I4(5) and
  // INT_(5) therefore differ, although their bits agree.
  if (v.vt != x.vt) return ::testing::AssertionFailure() << "vt " << v.vt << ", expected " << x.vt;
  bool ok = true;
  switch (x.vt) {
    // Plain char may be unsigned on some platforms; without the cast, -1 would then read as 255
    // and not equal x.i.
    case VT_I1: ok = (int8_t)v.cVal == x.i; break;
    case VT_I2: ok = v.iVal == x.i; break;
    case VT_I4: ok = v.lVal == x.i; break;
    case VT_INT: ok = v.intVal == x.i; break;
    case VT_I8: ok = v.llVal == x.i; break;
    case VT_UI1: ok = v.bVal == x.u; break;
    case VT_UI2: ok = v.uiVal == x.u; break;
    case VT_UI4: ok = v.ulVal == x.u; break;
    case VT_UINT: ok = v.uintVal == x.u; break;
    case VT_UI8: ok = v.ullVal == x.u; break;
    // The expected value is narrowed first, because the float nearest to 0.1 is not equal to the
    // double 0.1.
    case VT_R4: ok = v.fltVal == (float)x.d; break;
    // NaN is unequal even to itself, so a pair of NaNs has to be accepted explicitly.
    case VT_R8: ok = v.dblVal == x.d || (std::isnan(v.dblVal) && std::isnan(x.d)); break;
    case VT_DATE: ok = v.date == x.d; break;
    // Requires exactly VARIANT_TRUE or VARIANT_FALSE; a conversion that stored 1 for true would be
    // reported.
    case VT_BOOL: ok = v.boolVal == (x.i ? VARIANT_TRUE : VARIANT_FALSE); break;
    case VT_ERROR: ok = v.scode == x.i; break;
    case VT_BSTR: {
      if (!x.s) {
        ok = v.bstrVal == nullptr;
        break;
      }
      // Compares counted strings, so "a\0b" does not pass for "a".
      ok = v.bstrVal != nullptr && Text(v.bstrVal) == std::wstring(x.s, x.len == SIZE_MAX ? wcslen(x.s) : x.len);
      // Text accepts a null BSTR, so this message also works when no string came back at all.
      if (!ok) return ::testing::AssertionFailure() << "text \"" << testing::PrintToString(Text(v.bstrVal)) << "\"";
      break;
    }
    // Types without a case here, such as EMPTY and NULL, match on vt alone.
    default: break;
  }
  if (!ok) return ::testing::AssertionFailure() << "value differs (raw " << v.llVal << " / " << v.dblVal << ")";
  return ::testing::AssertionSuccess();
}

struct Row {
  // Where the row stands in the source. It goes into the failure trace together with the two
  // types, since several rows can share a line.
  int line;
  Val from;
  VARTYPE to;
  // Handed to VariantChangeType as its flags; nonzero only in rows written with OKF.
  USHORT flags;
  HRESULT hr;
  // Read only when hr is a success code; FAILS puts EMPTY_() here just to fill the field.
  Val expected;
};

// These have to be macros: __LINE__ must expand where the row is written, whereas a function would
// record its own line for every row.
#define OK(from, to, expected) {__LINE__, from, to, 0, S_OK, expected}
#define OKF(from, to, flags, expected) {__LINE__, from, to, flags, S_OK, expected}
#define FAILS(from, to, hr) {__LINE__, from, to, 0, hr, EMPTY_()}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const HRESULT MISMATCH = DISP_E_TYPEMISMATCH;
const HRESULT OVERFLOW_ = DISP_E_OVERFLOW;

// Reals are rounded half to even first and range-checked afterwards: 127.4 becomes 127 and fits
// I1, 127.5 becomes 128 and overflows, -128.5 becomes -128 and fits, -128.6 becomes -129 and
// overflows. Negative integers never wrap into unsigned types, so I4(-1) to UI1 overflows. BOOL
// true is the exception: it sets all bits, giving 255 for UI1 and 65535 for UI2.
const std::vector<Row>& Table() {
  // For text, malformed input is a mismatch, while well-formed input that is too large is an
  // overflow: "42abc" against "2147483648" for I4. Integer text has to be parsed exactly and not
  // through a double, as 18446744073709551615 must fit UI8 but would round up to 2^64 as a double.
  // Too small is no error: "1e-400" gives 0. An empty or blank string is a mismatch, although
  // EMPTY itself converts to 0.
  static const std::vector<Row> rows = {
      // EMPTY and NULL
      OK(EMPTY_(), VT_I4, I4(0)), OK(EMPTY_(), VT_UI1, UI1(0)), OK(EMPTY_(), VT_UI8, UI8(0)),
      OK(EMPTY_(), VT_R8, R8(0)), OK(EMPTY_(), VT_R4, R4(0)), OK(EMPTY_(), VT_DATE, DATE_(0)),
      OK(EMPTY_(), VT_BOOL, BOOL_(false)), OK(EMPTY_(), VT_BSTR, STR(L"")), OK(EMPTY_(), VT_EMPTY, EMPTY_()),
      FAILS(EMPTY_(), VT_ERROR, MISMATCH), FAILS(EMPTY_(), VT_UNKNOWN, MISMATCH), FAILS(EMPTY_(), VT_DISPATCH, MISMATCH),
      OK(NULL_(), VT_NULL, NULL_()), OK(NULL_(), VT_EMPTY, EMPTY_()),
      FAILS(NULL_(), VT_I4, MISMATCH), FAILS(NULL_(), VT_BSTR, MISMATCH), FAILS(NULL_(), VT_BOOL, MISMATCH),
      FAILS(NULL_(), VT_R8, MISMATCH), FAILS(NULL_(), VT_DATE, MISMATCH), FAILS(NULL_(), VT_UNKNOWN, MISMATCH),

      // integers at the edges of each integer type
      OK(I4(127), VT_I1, I1(127)), OK(I4(-128), VT_I1, I1(-128)),
      FAILS(I4(128), VT_I1, OVERFLOW_), FAILS(I4(-129), VT_I1, OVERFLOW_),
      OK(I4(255), VT_UI1, UI1(255)), FAILS(I4(256), VT_UI1, OVERFLOW_), FAILS(I4(-1), VT_UI1, OVERFLOW_),
      OK(I1(-1), VT_I2, I2(-1)), FAILS(I1(-1), VT_UI2, OVERFLOW_),
      OK(I4(32767), VT_I2, I2(32767)), OK(I4(-32768), VT_I2, I2(-32768)),
      FAILS(I4(32768), VT_I2, OVERFLOW_), FAILS(I4(-32769), VT_I2, OVERFLOW_),
      OK(I4(65535), VT_UI2, UI2(65535)), FAILS(I4(65536), VT_UI2, OVERFLOW_),
      OK(I8(2147483647), VT_I4, I4(2147483647)), OK(I8(-2147483648LL), VT_I4, I4(-2147483648LL)),
      FAILS(I8(2147483648LL), VT_I4, OVERFLOW_), FAILS(I8(-2147483649LL), VT_I4, OVERFLOW_),
      FAILS(I8(2147483648LL), VT_INT, OVERFLOW_), OK(I8(-5), VT_INT, INT_(-5)),
      OK(I8(4294967295LL), VT_UI4, UI4(4294967295u)), FAILS(I8(4294967296LL), VT_UI4, OVERFLOW_),
      FAILS(I4(-1), VT_UI4, OVERFLOW_), FAILS(I4(-1), VT_UINT, OVERFLOW_), OK(I4(7), VT_UINT, UINT_(7)),
      FAILS(UI4(2147483648u), VT_I4, OVERFLOW_), OK(UI4(2147483647u), VT_I4, I4(2147483647)),
      FAILS(UINT_(4294967295u), VT_INT, OVERFLOW_),
      OK(UI8(0x7FFFFFFFFFFFFFFFull), VT_I8, I8(INT64_MAX)), FAILS(UI8(0x8000000000000000ull), VT_I8, OVERFLOW_),
      FAILS(I8(-1), VT_UI8, OVERFLOW_), OK(I8(INT64_MAX), VT_UI8, UI8(0x7FFFFFFFFFFFFFFFull)),
      FAILS(UI8(256), VT_UI1, OVERFLOW_), FAILS(UI2(200), VT_I1, OVERFLOW_),
      OK(UI1(200), VT_I2, I2(200)), FAILS(UI1(200), VT_I1, OVERFLOW_),
      OK(I8(INT64_MIN), VT_R8, R8(-9223372036854775808.0)), OK(UI8(UINT64_MAX), VT_R8, R8(18446744073709551615.0)),
      OK(I4(16777217), VT_R4, R4(16777216.0)), OK(I4(-3), VT_DATE, DATE_(-3)),
      FAILS(I4(3000000), VT_DATE, OVERFLOW_), FAILS(I4(-700000), VT_DATE, OVERFLOW_),

      // floating point into integers: half to even, range after rounding
      OK(R8(2.5), VT_I4, I4(2)), OK(R8(3.5), VT_I4, I4(4)), OK(R8(-2.5), VT_I4, I4(-2)), OK(R8(-3.5), VT_I4, I4(-4)),
      OK(R8(0.5), VT_I4, I4(0)), OK(R8(1.5), VT_I4, I4(2)), OK(R8(2.4999999), VT_I4, I4(2)),
      OK(R8(2.5000001), VT_I4, I4(3)), OK(R8(-0.5), VT_I4, I4(0)),
      OK(R4(2.5), VT_I2, I2(2)), OK(R4(-1.5), VT_I8, I8(-2)), OK(DATE_(2.5), VT_I4, I4(2)), OK(DATE_(3.5), VT_UI1, UI1(4)),
      OK(R8(127.4), VT_I1, I1(127)), FAILS(R8(127.5), VT_I1, OVERFLOW_), OK(R8(-128.5), VT_I1, I1(-128)),
      FAILS(R8(-128.6), VT_I1, OVERFLOW_), OK(R8(254.5), VT_UI1, UI1(254)), FAILS(R8(255.5), VT_UI1, OVERFLOW_),
      OK(R8(-0.4), VT_UI1, UI1(0)), OK(R8(-0.5), VT_UI4, UI4(0)), FAILS(R8(-0.6), VT_UI1, OVERFLOW_),
      FAILS(R8(-1), VT_UI8, OVERFLOW_),
      OK(R8(2147483647.4), VT_I4, I4(2147483647)), FAILS(R8(2147483647.5), VT_I4, OVERFLOW_),
      OK(R8(-2147483648.5), VT_I4, I4(-2147483648LL)), FAILS(R8(-2147483649.0), VT_I4, OVERFLOW_),
      OK(R8(4294967295.0), VT_UI4, UI4(4294967295u)), FAILS(R8(4294967295.5), VT_UI4, OVERFLOW_),
      OK(R8(-9223372036854775808.0), VT_I8, I8(INT64_MIN)), FAILS(R8(9223372036854775808.0), VT_I8, OVERFLOW_),
      OK(R8(18446744073709549568.0), VT_UI8, UI8(18446744073709549568ull)),
      FAILS(R8(18446744073709551616.0), VT_UI8, OVERFLOW_),
      FAILS(R8(kNaN), VT_I4, OVERFLOW_), FAILS(R8(kInf), VT_I4, OVERFLOW_), FAILS(R8(-kInf), VT_I8, OVERFLOW_),

      // between floating types
      OK(R4(0.1), VT_R8, R8((double)0.1f)), OK(R8(3.4e38), VT_R4, R4(3.4e38)), FAILS(R8(3.5e38), VT_R4, OVERFLOW_),
      FAILS(R8(-1e300), VT_R4, OVERFLOW_), OK(R8(1e-50), VT_R4, R4(0)),

      // BOOL both ways
      OK(BOOL_(true), VT_I4, I4(-1)), OK(BOOL_(false), VT_I4, I4(0)), OK(BOOL_(true), VT_I1, I1(-1)),
      OK(BOOL_(true), VT_I8, I8(-1)), OK(BOOL_(true), VT_R8, R8(-1)), OK(BOOL_(true), VT_DATE, DATE_(-1)),
      OK(BOOL_(true), VT_UI1, UI1(255)), OK(BOOL_(true), VT_UI2, UI2(65535)), OK(BOOL_(true), VT_UI4, UI4(0xFFFFFFFFu)),
      OK(BOOL_(true), VT_UI8, UI8(UINT64_MAX)), OK(BOOL_(false), VT_UI1, UI1(0)),
      OK(I4(5), VT_BOOL, BOOL_(true)), OK(I4(-5), VT_BOOL, BOOL_(true)), OK(I4(0), VT_BOOL, BOOL_(false)),
      OK(UI8(1ull << 40), VT_BOOL, BOOL_(true)), OK(R8(0.1), VT_BOOL, BOOL_(true)), OK(R8(-0.0), VT_BOOL, BOOL_(false)),
      OK(DATE_(0), VT_BOOL, BOOL_(false)), OK(UI1(0), VT_BOOL, BOOL_(false)),
      OK(BOOL_(true), VT_BSTR, STR(L"-1")), OK(BOOL_(false), VT_BSTR, STR(L"0")),
      OKF(BOOL_(true), VT_BSTR, VARIANT_ALPHABOOL, STR(L"True")), OKF(BOOL_(false), VT_BSTR, VARIANT_ALPHABOOL, STR(L"False")),
      OK(STR(L"True"), VT_BOOL, BOOL_(true)), OK(STR(L"false"), VT_BOOL, BOOL_(false)), OK(STR(L"  tRuE\t"), VT_BOOL, BOOL_(true)),
      OK(STR(L"-1"), VT_BOOL, BOOL_(true)), OK(STR(L"0"), VT_BOOL, BOOL_(false)), OK(STR(L" 2.5 "), VT_BOOL, BOOL_(true)),
      FAILS(STR(L"yes"), VT_BOOL, MISMATCH), FAILS(STR(L"Truth"), VT_BOOL, MISMATCH), FAILS(STR(L""), VT_BOOL, MISMATCH),

      // numbers to text: integers in decimal, reals in the shortest of up to 15 digits with '.'
      OK(I4(-42), VT_BSTR, STR(L"-42")), OK(I1(-128), VT_BSTR, STR(L"-128")), OK(UI1(255), VT_BSTR, STR(L"255")),
      OK(I8(INT64_MIN), VT_BSTR, STR(L"-9223372036854775808")), OK(UI8(UINT64_MAX), VT_BSTR, STR(L"18446744073709551615")),
      OK(UINT_(4294967295u), VT_BSTR, STR(L"4294967295")), OK(INT_(0), VT_BSTR, STR(L"0")),
      OK(R8(0.1), VT_BSTR, STR(L"0.1")), OK(R8(0.1 + 0.2), VT_BSTR, STR(L"0.3")), OK(R8(1.0 / 3), VT_BSTR, STR(L"0.333333333333333")),
      OK(R8(2.0 / 3), VT_BSTR, STR(L"0.666666666666667")), OK(R8(-1.5), VT_BSTR, STR(L"-1.5")), OK(R8(100), VT_BSTR, STR(L"100")),
      OK(R8(0), VT_BSTR, STR(L"0")), OK(R8(123456789012345.0), VT_BSTR, STR(L"123456789012345")),
      OK(R8(1e15), VT_BSTR, STR(L"1E+15")), OK(R8(1.5e300), VT_BSTR, STR(L"1.5E+300")), OK(R8(-2.5e-7), VT_BSTR, STR(L"-2.5E-07")),
      OK(R8(0.0001), VT_BSTR, STR(L"0.0001")), OK(R8(0.00001), VT_BSTR, STR(L"1E-05")), OK(R8(12.5e-3), VT_BSTR, STR(L"0.0125")),
      OK(R8(1234567.890625), VT_BSTR, STR(L"1234567.890625")), OK(R8(9007199254740993.0), VT_BSTR, STR(L"9.00719925474099E+15")),
      OK(R4(0.1), VT_BSTR, STR(L"0.1")), OK(R4(3.14159), VT_BSTR, STR(L"3.14159")), OK(R4(16777216.0), VT_BSTR, STR(L"16777216")),
      OK(R4(1e20), VT_BSTR, STR(L"1E+20")),

      // DATE and R8
      OK(DATE_(1.25), VT_R8, R8(1.25)), OK(R8(45000.5), VT_DATE, DATE_(45000.5)), OK(R8(-657434), VT_DATE, DATE_(-657434)),
      OK(R8(2958465.5), VT_DATE, DATE_(2958465.5)), FAILS(R8(-657434.5), VT_DATE, OVERFLOW_),
      FAILS(R8(2958466), VT_DATE, OVERFLOW_), FAILS(R8(kNaN), VT_DATE, OVERFLOW_), FAILS(R4(1e30), VT_DATE, OVERFLOW_),
      OK(DATE_(2.0), VT_BSTR, STR(L"1/1/1900")), OK(DATE_(2.5), VT_BSTR, STR(L"1/1/1900 12:00:00 PM")),
      OK(DATE_(0), VT_BSTR, STR(L"12:00:00 AM")), FAILS(STR(L"1/1/1900"), VT_DATE, MISMATCH), FAILS(STR(L"2"), VT_DATE, MISMATCH),

      // text to numbers: C locale, sign, blanks around
      OK(STR(L"42"), VT_I4, I4(42)), OK(STR(L"  42  "), VT_I4, I4(42)), OK(STR(L"\t-7\r\n"), VT_I2, I2(-7)),
      OK(STR(L"+5"), VT_UI1, UI1(5)), OK(STR(L"007"), VT_I4, I4(7)), OK(STR(L"-0"), VT_UI4, UI4(0)),
      OK(STR(L"1.5"), VT_I4, I4(2)), OK(STR(L"2.5"), VT_I4, I4(2)), OK(STR(L"-2.5"), VT_I4, I4(-2)), OK(STR(L"1e3"), VT_I4, I4(1000)),
      OK(STR(L"2147483647"), VT_I4, I4(2147483647)), OK(STR(L"-2147483648"), VT_I4, I4(-2147483648LL)),
      FAILS(STR(L"2147483648"), VT_I4, OVERFLOW_), FAILS(STR(L"256"), VT_UI1, OVERFLOW_), FAILS(STR(L"-1"), VT_UI4, OVERFLOW_),
      FAILS(STR(L"-0.6"), VT_UI1, OVERFLOW_), FAILS(STR(L"128"), VT_I1, OVERFLOW_), OK(STR(L"-128"), VT_I1, I1(-128)),
      OK(STR(L"18446744073709551615"), VT_UI8, UI8(UINT64_MAX)), FAILS(STR(L"18446744073709551616"), VT_UI8, OVERFLOW_),
      OK(STR(L"9223372036854775807"), VT_I8, I8(INT64_MAX)), OK(STR(L"-9223372036854775808"), VT_I8, I8(INT64_MIN)),
      FAILS(STR(L"-9223372036854775809"), VT_I8, OVERFLOW_), FAILS(STR(L"99999999999999999999999"), VT_I4, OVERFLOW_),
      OK(STR(L"1.5"), VT_R8, R8(1.5)), OK(STR(L" -2.5e-3 "), VT_R8, R8(-0.0025)), OK(STR(L".5"), VT_R8, R8(0.5)),
      OK(STR(L"5."), VT_R8, R8(5)), OK(STR(L"1E+2"), VT_R8, R8(100)), OK(STR(L"99999999999999999999999"), VT_R8, R8(99999999999999999999999.0)),
      FAILS(STR(L"1e400"), VT_R8, OVERFLOW_), FAILS(STR(L"-1e400"), VT_R8, OVERFLOW_), OK(STR(L"1e-400"), VT_R8, R8(0)),
      OK(STR(L"0.000e999"), VT_R8, R8(0)), FAILS(STR(L"1e99999999999999999999"), VT_R8, OVERFLOW_),
      OK(STR(L"1.5"), VT_R4, R4(1.5)), FAILS(STR(L"3.5e38"), VT_R4, OVERFLOW_), FAILS(STR(L"4e2"), VT_DATE, MISMATCH),
      FAILS(STR(L""), VT_I4, MISMATCH), FAILS(STR(L"   "), VT_I4, MISMATCH), FAILS(STR(L"4 2"), VT_I4, MISMATCH),
      FAILS(STR(L"42abc"), VT_I4, MISMATCH), FAILS(STR(L"abc"), VT_R8, MISMATCH), FAILS(STR(L"- 5"), VT_I4, MISMATCH),
      FAILS(STR(L"+-5"), VT_I4, MISMATCH), FAILS(STR(L"0x10"), VT_I4, MISMATCH), FAILS(STR(L"1,5"), VT_R8, MISMATCH),
      FAILS(STR(L"1,000"), VT_I4, MISMATCH), FAILS(STR(L"e5"), VT_R8, MISMATCH), FAILS(STR(L"1e"), VT_R8, MISMATCH),
      FAILS(STR(L"1e+"), VT_R8, MISMATCH), FAILS(STR(L"."), VT_R8, MISMATCH), FAILS(STR(L"inf"), VT_R8, MISMATCH),
      FAILS(STR(L"nan"), VT_R8, MISMATCH), FAILS(STR(L"1.5.2"), VT_R8, MISMATCH), FAILS(STR(L"\uFF11"), VT_I4, MISMATCH),
      FAILS(STR(L"4\0" L"2", 3), VT_I4, MISMATCH), FAILS(STR(L"42\0", 3), VT_I4, MISMATCH),
      FAILS(STR(nullptr), VT_I4, MISMATCH), OK(STR(L"12"), VT_EMPTY, EMPTY_()),
      FAILS(STR(L"12"), VT_ERROR, MISMATCH), FAILS(STR(L"12"), VT_UNKNOWN, MISMATCH), FAILS(STR(L"12"), VT_DISPATCH, MISMATCH),
      OK(STR(L"a\0b", 3), VT_BSTR, STR(L"a\0b", 3)),

      // ERROR, and types outside the table
      OK(ERR(DISP_E_PARAMNOTFOUND), VT_ERROR, ERR(DISP_E_PARAMNOTFOUND)), FAILS(ERR(5), VT_I4, MISMATCH),
      FAILS(ERR(5), VT_BSTR, MISMATCH), FAILS(ERR(5), VT_BOOL, MISMATCH), FAILS(ERR(5), VT_EMPTY, MISMATCH),
      FAILS(I4(5), VT_ERROR, MISMATCH), FAILS(CY_(50000), VT_I4, MISMATCH), FAILS(I4(5), VT_CY, MISMATCH),
      FAILS(I4(5), VT_DECIMAL, MISMATCH), FAILS(I4(5), VT_UNKNOWN, MISMATCH), FAILS(R8(1), VT_DISPATCH, MISMATCH),
      FAILS(I4(5), (VARTYPE)(VT_ARRAY | VT_UI1), MISMATCH), FAILS(STR(L"ab"), (VARTYPE)(VT_ARRAY | VT_UI1), MISMATCH),
      FAILS(I4(5), (VARTYPE)0x7F, DISP_E_BADVARTYPE), FAILS(I4(5), (VARTYPE)(VT_I4 | VT_BYREF), DISP_E_BADVARTYPE),
      FAILS(I4(5), VT_VARIANT, DISP_E_BADVARTYPE), FAILS(I4(5), VT_VOID, DISP_E_BADVARTYPE),
      FAILS(I4(5), (VARTYPE)(VT_VECTOR | VT_I4), DISP_E_BADVARTYPE), FAILS(Val{(VARTYPE)0x7F}, VT_I4, DISP_E_BADVARTYPE),
      FAILS(Val{VT_HRESULT}, VT_I4, DISP_E_BADVARTYPE),
  };
  // Dates are accepted from -657434 up to, but not including, 2958466, so 2958465.5 passes. Real
  // to text switches to exponent form at 1E+15 for R8 and below 0.0001, as in 1E-05. For types,
  // the code depends on validity: a known type without a conversion, such as CY or DECIMAL, is a
  // mismatch, while 0x7F, a BYREF target or a bare VT_VARIANT is a bad type.
  return rows;
}

// Runs each row twice, once into a separate destination and once with source and destination being
// the same VARIANT. The second run catches an implementation that clears the destination before it
// has finished reading the source.
TEST_F(VariantTest, ChangeTypeFollowsTheConversionTable) {
  for (const Row& row : Table()) {
    SCOPED_TRACE(::testing::Message() << "table row at line " << row.line << ": vt " << row.from.vt << " -> " << row.to);
    VARIANT src;
    Make(row.from, src);
    // The destination starts with something to free, so ASan sees whether it was cleared or kept.
    VARIANT dst;
    VariantInit(&dst);
    dst.vt = VT_BSTR;
    dst.bstrVal = SysAllocString(L"previous");
    // Kept to compare pointers: after a failure dst must hold this very string, not an equal copy.
    // After a success the string has been freed, so the value must not be used on that path.
    const BSTR previous = dst.bstrVal;

    const HRESULT hr = VariantChangeType(&dst, &src, row.flags, row.to);
    EXPECT_EQ(hr, row.hr);
    // Branches on the expected code and not on hr, so the checks below follow the row even when hr
    // was wrong.
    if (SUCCEEDED(row.hr)) {
      EXPECT_TRUE(Same(dst, row.expected));
    } else {
      EXPECT_EQ(dst.vt, VT_BSTR);  // untouched on failure
      EXPECT_EQ(dst.bstrVal, previous);
    }
    // The source is never altered by a conversion into another VARIANT.
    EXPECT_TRUE(row.from.vt == (VARTYPE)0x7F || row.from.vt == VT_HRESULT || Same(src, row.from));

    // The same conversion in place: success replaces the source, failure leaves it as it was.
    VARIANT inplace;
    // Built afresh, because the call overwrites its own input and src still has to be cleared
    // separately.
    Make(row.from, inplace);
    EXPECT_EQ(VariantChangeType(&inplace, &inplace, row.flags, row.to), row.hr);
    if (SUCCEEDED(row.hr)) {
      EXPECT_TRUE(Same(inplace, row.expected));
    } else if (row.from.vt != (VARTYPE)0x7F && row.from.vt != VT_HRESULT) {
      EXPECT_TRUE(Same(inplace, row.from));
    }
    // VariantClear refuses an invalid type and leaves it in place. Make gave these two types no
    // payload, so relabelling them as EMPTY loses nothing that would need freeing.
    if (row.from.vt == (VARTYPE)0x7F || row.from.vt == VT_HRESULT) src.vt = inplace.vt = VT_EMPTY;
    VariantClear(&src);
    // Frees either the converted value or, after a failed row, the string "previous".
    VariantClear(&dst);
    VariantClear(&inplace);
  }
}

// Length alone must neither truncate nor reject a number. 300 zeros after the point followed by 25
// give 0.25e-300, 200 nines round to 1e200, and 400 leading zeros before 42 still give 42. In the
// last case 400 ones would be too large for a double, but the trailing x makes the text malformed,
// and that decides the result.
TEST_F(VariantTest, LongNumberTextsParse) {
  struct Case {
    std::wstring text;
    VARTYPE to;
    HRESULT hr;
    double value;
  } cases[] = {
      {L"  0." + std::wstring(300, L'0') + L"25  ", VT_R8, S_OK, 0.25e-300},
      {L"-" + std::wstring(200, L'9'), VT_R8, S_OK, -1e200},
      {std::wstring(200, L'9'), VT_I8, DISP_E_OVERFLOW, 0},
      {std::wstring(400, L'0') + L"42", VT_I4, S_OK, 42},
      {std::wstring(400, L'1') + L"x", VT_R8, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    Var src, dst;
    src.v.vt = VT_BSTR;
    src.v.bstrVal = SysAllocStringLen(c.text.data(), (UINT)c.text.size());
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.hr);
    // For failing cases the code is all that is checked; dst has no converted value to look at.
    if (FAILED(c.hr)) continue;
    if (c.to == VT_R8) {
      // Tolerates a difference of a few units in the last place, so this does not pin the exact
      // rounding of the parser.
      EXPECT_DOUBLE_EQ(dst.v.dblVal, c.value);
    } else {
      EXPECT_EQ(dst.v.lVal, (LONG)c.value);
    }
  }
}

// The locale argument must have no effect in either direction: no comma or grouping in the output,
// and no comma accepted in the input.
TEST_F(VariantTest, ChangeTypeExTakesALocaleButKeepsTheCLocale) {
  Var src, dst;
  src.v.vt = VT_R8;
  src.v.dblVal = 1234.5;
  for (LCID lcid : {0x0409u, 0x0407u, 0x040Cu, (LCID)LOCALE_SYSTEM_DEFAULT}) {
    // From the second pass on, dst still holds the string of the pass before, which the call has
    // to free.
    ASSERT_EQ(VariantChangeTypeEx(&dst, &src, lcid, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst.v.bstrVal), L"1234.5");
  }
  Var text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(L"1234,5");
  // The decimal comma stays a mismatch although a locale is passed; the point is the only
  // separator.
  EXPECT_EQ(VariantChangeTypeEx(&dst, &text, 0x0407, 0, VT_R8), DISP_E_TYPEMISMATCH);
}

TEST_F(VariantTest, ChangeTypeRefusesNullArguments) {
  Var v;
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_I4), E_INVALIDARG);
}

TEST_F(VariantTest, ChangeTypeReadsThroughReferences) {
  LONG number = 37;
  BSTR text = SysAllocString(L" 12 ");
  DOUBLE real = 2.5;
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_R8;
  inner.dblVal = 3.5;

  Var dst;
  // A plain VARIANT and not a Var, since it only points at locals and owns nothing. The data it
  // refers to stays with the test, which is why text is freed by hand at the end.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &number;
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(dst.v.bstrVal), L"37");

  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text;
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.v.lVal, 12);
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_BSTR), S_OK);  // same base type: a copy, not the same string
  EXPECT_NE(dst.v.bstrVal, text);
  EXPECT_EQ(Text(dst.v.bstrVal), L" 12 ");

  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner;
  // Two steps in one call: the reference leads to inner, an R8 of 3.5, which then rounds to the
  // even 4.
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.v.lVal, 4);

  // In place: the reference is replaced by the value, the referenced data stays.
  ref.vt = VT_R8 | VT_BYREF;
  ref.pdblVal = &real;
  ASSERT_EQ(VariantChangeType(&ref, &ref, 0, VT_I2), S_OK);
  EXPECT_EQ(ref.vt, VT_I2);
  // 2.5 rounds to the even neighbour 2, not up to 3.
  EXPECT_EQ(ref.iVal, 2);
  EXPECT_EQ(real, 2.5);

  ref.vt = VT_I4 | VT_BYREF;
  // A reference to nothing is an invalid argument; it is not read as EMPTY or zero.
  ref.plVal = nullptr;
  EXPECT_EQ(VariantChangeType(&dst, &ref, 0, VT_BSTR), E_INVALIDARG);
  EXPECT_EQ(dst.v.vt, VT_I4);  // unchanged on failure
  // The 4 is left over from converting inner above, so a destination cleared too early would show
  // here.
  EXPECT_EQ(dst.v.lVal, 4);
  SysFreeString(text);
}

TEST_F(VariantTest, InterfacesConvertByQueryInterfaceOnly) {
  // Both objects start with one reference, which the test keeps until the Release calls at the
  // end. The counts below are that one plus one for each VARIANT holding the object.
  auto* disp = new DispObject();
  auto* plain = new PlainObject();
  {
    Var unk, out;
    unk.v.vt = VT_UNKNOWN;
    unk.v.punkVal = static_cast<IUnknown*>(disp);
    // unk releases its pointer when it goes out of scope, so it needs a reference of its own.
    disp->AddRef();
    ASSERT_EQ(VariantChangeType(&out, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(out.v.vt, VT_DISPATCH);
    EXPECT_EQ(out.v.pdispVal, static_cast<IDispatch*>(disp));
    // One from new, one in unk and one in out; back then adds the fourth.
    EXPECT_EQ(disp->References(), 3u);

    Var back;
    ASSERT_EQ(VariantChangeType(&back, &out, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(back.v.vt, VT_UNKNOWN);
    EXPECT_EQ(disp->References(), 4u);

    // No default-property call: anything else is a mismatch.
    Var dst;
    // VT_EMPTY and VT_NULL are refused too, although a string converts to EMPTY.
    // DispObject::Invoke reports a failure if the conversion asks the object for a value.
    for (VARTYPE vt : {VT_I4, VT_BSTR, VT_BOOL, VT_EMPTY, VT_NULL, VT_ERROR}) {
      EXPECT_EQ(VariantChangeType(&dst, &out, 0, vt), DISP_E_TYPEMISMATCH) << vt;
      EXPECT_EQ(dst.v.vt, VT_EMPTY);
    }

    Var pu, pd;
    pu.v.vt = VT_UNKNOWN;
    pu.v.punkVal = static_cast<IUnknown*>(plain);
    plain->AddRef();
    pd.v.vt = VT_I4;
    // Gives the destination a value to lose: clearing it before the interface is known to exist
    // would wipe out the 9.
    pd.v.lVal = 9;
    EXPECT_EQ(VariantChangeType(&pd, &pu, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);  // E_NOINTERFACE
    EXPECT_EQ(pd.v.vt, VT_I4);
    EXPECT_EQ(pd.v.lVal, 9);
    // One from new and one in pu; the failed query must leave no reference behind.
    EXPECT_EQ(plain->References(), 2u);

    // In place: the result holds its own reference, the original one is released.
    ASSERT_EQ(VariantChangeType(&unk, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(unk.v.vt, VT_DISPATCH);
    // Still new, unk, out and back. The query raises the count to 5, and releasing the old pointer
    // brings it back to 4.
    EXPECT_EQ(disp->References(), 4u);

    Var nullUnk, nullOut;
    nullUnk.v.vt = VT_UNKNOWN;
    nullUnk.v.punkVal = nullptr;
    // With no object to query, a null pointer converts to a null pointer of the other type and
    // does not count as a mismatch.
    ASSERT_EQ(VariantChangeType(&nullOut, &nullUnk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(nullOut.v.vt, VT_DISPATCH);
    EXPECT_EQ(nullOut.v.pdispVal, nullptr);
  }
  // The inner block has ended and its Vars have released their references, so only the one from
  // new may remain.
  EXPECT_EQ(disp->References(), 1u);
  EXPECT_EQ(plain->References(), 1u);
  disp->Release();
  plain->Release();
}

// Returns a new zero-based array that the caller owns and has to put into a Var or destroy. It
// holds exactly n bytes, without the literal's closing NUL.
SAFEARRAY* ByteArray(const char* bytes, ULONG n) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, n);
  void* data = nullptr;
  SafeArrayAccessData(psa, &data);
  std::memcpy(data, bytes, n);
  // Accessing the data locks the array. Without this matching call, a later destroy or clear would
  // be refused.
  SafeArrayUnaccessData(psa);
  return psa;
}

TEST_F(VariantTest, ByteArraysConvertOnlyToThemselvesAsACopy) {
  Var src, dst;
  src.v.vt = VT_ARRAY | VT_UI1;
  src.v.parray = ByteArray("abcdef", 6);
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_ARRAY | VT_UI1), S_OK);
  ASSERT_EQ(dst.v.vt, VT_ARRAY | VT_UI1);
  // A different pointer shows that the array was duplicated; sharing it would make both Vars
  // destroy the same one.
  EXPECT_NE(dst.v.parray, src.v.parray);
  EXPECT_EQ(std::memcmp(dst.v.parray->pvData, "abcdef", 6), 0);
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  // Even an element type of the same size is a mismatch, as no element-wise conversion takes
  // place.
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_ARRAY | VT_I1), DISP_E_TYPEMISMATCH);
  // dst keeps the copy from the first conversion through both failures.
  EXPECT_EQ(dst.v.vt, VT_ARRAY | VT_UI1);
}

// ---------------------------------------------------------------- clear and copy
TEST_F(VariantTest, ClearFreesWhatTheVariantOwnsOnly) {
  // The test holds one reference throughout, so a count of 1 after a clear means VariantClear gave
  // back what the VARIANT held and no more.
  auto* obj = new DispObject();
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_DISPATCH;
  v.pdispVal = obj;
  obj->AddRef();
  ASSERT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(obj->References(), 1u);

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"freed");  // ASan reports a leak if it is not
  ASSERT_EQ(VariantClear(&v), S_OK);

  BSTR owned = SysAllocString(L"not freed");
  v.vt = VT_BSTR | VT_BYREF;
  v.pbstrVal = &owned;
  // A BYREF VARIANT does not own what it points at. Clearing it leaves the string alone, and the
  // test has to free owned itself.
  ASSERT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(Text(owned), L"not freed");
  SysFreeString(owned);

  // held is a bare pointer without an AddRef. If VariantClear released through it, the count
  // checked below would drop under 1.
  IUnknown* held = obj;
  v.vt = VT_UNKNOWN | VT_BYREF;
  v.ppunkVal = &held;
  ASSERT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj->References(), 1u);
  obj->Release();

  v.vt = VT_UNKNOWN;
  v.punkVal = nullptr;
  EXPECT_EQ(VariantClear(&v), S_OK);
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  EXPECT_EQ(VariantClear(&v), S_OK);

  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  // VT_VARIANT is valid only by reference or as an array element, and VT_EMPTY cannot be
  // referenced. The refused vt stays in v, which has no destructor to clear it.
  for (VARTYPE bad : {(VARTYPE)0x7F, (VARTYPE)VT_VARIANT, (VARTYPE)(VT_EMPTY | VT_BYREF), (VARTYPE)(VT_VECTOR | VT_I4)}) {
    v.vt = bad;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << bad;
    EXPECT_EQ(v.vt, bad);
  }
}

TEST_F(VariantTest, ClearDestroysArraysButNotLockedOnes) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  LONG i = 1;
  Var element;
  element.v.vt = VT_BSTR;
  element.v.bstrVal = SysAllocString(L"inside");
  // The array stores its own copy of the element. The string therefore exists twice: element frees
  // one, and destroying the array must free the other.
  ASSERT_EQ(SafeArrayPutElement(v.parray, &i, &element), S_OK);

  ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
  // The refusal must leave v as it was. Resetting vt here would lose the only pointer to the array
  // and leak it.
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);  // still holds the array
  ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST_F(VariantTest, CopyIsDeep) {
  auto* obj = new DispObject();
  {
    Var src, dst;
    src.v.vt = VT_BSTR;
    // A copy made by counting whole characters would drop the last byte, and one that stopped at
    // the NUL would keep only the first.
    src.v.bstrVal = SysAllocStringByteLen("a\0bcd", 5);  // odd byte length, embedded NUL
    dst.v.vt = VT_BSTR;
    dst.v.bstrVal = SysAllocString(L"replaced");  // freed by the copy
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    ASSERT_EQ(dst.v.vt, VT_BSTR);
    EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
    EXPECT_EQ(SysStringByteLen(dst.v.bstrVal), 5u);
    EXPECT_EQ(std::memcmp(dst.v.bstrVal, "a\0bcd", 5), 0);

    Var di, dd;
    di.v.vt = VT_DISPATCH;
    di.v.pdispVal = obj;
    obj->AddRef();
    ASSERT_EQ(VariantCopy(&dd, &di), S_OK);
    EXPECT_EQ(dd.v.pdispVal, obj);
    // One from new, one in di and one in dd.
    EXPECT_EQ(obj->References(), 3u);

    Var arr, arrCopy;
    arr.v.vt = VT_ARRAY | VT_VARIANT;
    // The lower bound is 1, so the valid indexes are 1 and 2.
    arr.v.parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    LONG idx = 1;
    ASSERT_EQ(SafeArrayPutElement(arr.v.parray, &idx, &src), S_OK);
    idx = 2;
    ASSERT_EQ(SafeArrayPutElement(arr.v.parray, &idx, &di), S_OK);
    // Putting the interface into the array adds a reference for the stored copy.
    EXPECT_EQ(obj->References(), 4u);
    ASSERT_EQ(VariantCopy(&arrCopy, &arr), S_OK);
    EXPECT_NE(arrCopy.v.parray, arr.v.parray);
    // Copying the array copies each element in turn, so the new array holds a reference of its
    // own.
    EXPECT_EQ(obj->References(), 5u);
    // pvData is the raw storage and starts at the lower bound, so a[0] is the element with index
    // 1, the string.
    auto* a = static_cast<VARIANT*>(arr.v.parray->pvData);
    auto* b = static_cast<VARIANT*>(arrCopy.v.parray->pvData);
    EXPECT_NE(a[0].bstrVal, b[0].bstrVal);
    EXPECT_EQ(SysStringByteLen(b[0].bstrVal), 5u);

    Var self;
    self.v.vt = VT_BSTR;
    self.v.bstrVal = SysAllocString(L"self");
    // Releasing the destination first would free the string before it could be read as the source.
    EXPECT_EQ(VariantCopy(&self, &self), S_OK);
    EXPECT_EQ(Text(self.v.bstrVal), L"self");
  }
  // dd, di and the two arrays have each given their reference back.
  EXPECT_EQ(obj->References(), 1u);
  obj->Release();
}

TEST_F(VariantTest, CopySharesReferencedDataAndRefusesBadTypes) {
  LONG n = 5;
  Var ref, out;
  ref.v.vt = VT_I4 | VT_BYREF;
  ref.v.plVal = &n;
  ASSERT_EQ(VariantCopy(&out, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_I4 | VT_BYREF);
  // VariantCopy keeps the reference and copies only the pointer, so both VARIANTs refer to n.
  // VariantCopyInd is the call that follows it.
  EXPECT_EQ(out.v.plVal, &n);

  // Not a Var, so that no destructor passes the invalid type to VariantClear.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  Var keep;
  keep.v.vt = VT_I4;
  keep.v.lVal = 3;
  EXPECT_EQ(VariantCopy(&keep, &bad), DISP_E_BADVARTYPE);
  // The source type has to be checked before the destination is cleared, or the 3 would be gone.
  EXPECT_EQ(keep.v.lVal, 3);
  EXPECT_EQ(VariantCopy(nullptr, &keep), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&keep, nullptr), E_INVALIDARG);

  // A destination holding a locked array cannot be replaced.
  Var locked;
  locked.v.vt = VT_ARRAY | VT_UI1;
  locked.v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  SafeArrayLock(locked.v.parray);
  Var text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(L"t");
  EXPECT_EQ(VariantCopy(&locked, &text), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(locked.v.vt, VT_ARRAY | VT_UI1);
  // Has to happen before locked goes out of scope; its destructor's VariantClear would otherwise
  // be refused and the array would leak.
  SafeArrayUnlock(locked.v.parray);
}

TEST_F(VariantTest, CopyIndDereferences) {
  BSTR text = SysAllocString(L"by ref");
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BSTR | VT_BYREF;
  inner.pbstrVal = &text;
  // text and psa belong to the test throughout. The copies below get their own storage, and the
  // originals are released at the end.
  SAFEARRAY* psa = ByteArray("xyz", 3);

  Var ref, out;
  ref.v.vt = VT_BSTR | VT_BYREF;
  ref.v.pbstrVal = &text;
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  ASSERT_EQ(out.v.vt, VT_BSTR);
  EXPECT_NE(out.v.bstrVal, text);
  EXPECT_EQ(Text(out.v.bstrVal), L"by ref");

  ref.v.vt = VT_VARIANT | VT_BYREF;  // a reference to a VARIANT that is itself a reference
  ref.v.pvarVal = &inner;
  // Follows ref to inner and inner to text, and ends with an owned string, not another reference.
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.v.vt, VT_BSTR);
  EXPECT_EQ(Text(out.v.bstrVal), L"by ref");

  ref.v.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
  ref.v.pparray = &psa;
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  ASSERT_EQ(out.v.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(out.v.parray, psa);
  EXPECT_EQ(std::memcmp(out.v.parray->pvData, "xyz", 3), 0);

  // ref starts as a mere reference and ends up owning a copy, which its destructor frees. psa is
  // untouched and still has to be destroyed below.
  ASSERT_EQ(VariantCopyInd(&ref, &ref), S_OK);  // in place
  EXPECT_EQ(ref.v.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(ref.v.parray, psa);

  VARIANT loop;
  VariantInit(&loop);
  loop.vt = VT_VARIANT | VT_BYREF;
  // The VARIANT refers to itself, so following references without a limit would never end. The
  // call has to give up with an error and leave dst EMPTY.
  loop.pvarVal = &loop;
  Var dst;
  EXPECT_EQ(VariantCopyInd(&dst, &loop), E_INVALIDARG);
  EXPECT_EQ(dst.v.vt, VT_EMPTY);

  SafeArrayDestroy(psa);
  SysFreeString(text);
}

TEST_F(VariantTest, TheMissingArgumentIsAnError) {
  // The marker is an ERROR value carrying DISP_E_PARAMNOTFOUND, as the copy below shows. It holds
  // nothing to free, so a plain VARIANT is enough.
  VARIANT missing = OrvMakeMissingVariant();
  Var dst;
  EXPECT_EQ(VariantChangeType(&dst, &missing, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  // Copying the marker works although converting it to text does not, so it can be passed on
  // unchanged.
  ASSERT_EQ(VariantCopy(&dst, &missing), S_OK);
  EXPECT_EQ(dst.v.vt, VT_ERROR);
  EXPECT_EQ(dst.v.scode, DISP_E_PARAMNOTFOUND);
}

}  // namespace

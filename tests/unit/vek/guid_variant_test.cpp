// GUID and variant helpers, as tables of inputs and results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvTestSupport.h"
#include "VekException.h"
#include "VekGUID.h"
#include "VekVariant.h"

namespace {

// The result lets a test examine the exception after the call has ended. If nothing is thrown, or
// an exception of another type, it records a failure that does not end the test and returns a
// default exception, so the caller's next checks still run.
template <class F>
CVekException Thrown(F&& f) {
  try {
    f();
  } catch (const CVekException& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "an exception other than CVekException";
    return CVekException();
  }
  ADD_FAILURE() << "nothing was thrown";
  return CVekException();
}

int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// A null entry or an absent child gives an empty string, so a wrong exception fails the comparison
// with the expected text and does not crash the test.
std::wstring CauseChild(const CVekException& e, const wchar_t* name) {
  const XmlNode* entry = e.GetLastEntry(true);
  const XmlNode* child = entry ? entry->FindChild(name) : nullptr;
  return child ? child->GetValue() : std::wstring();
}

class GuidTest : public orvtest::IsolatedTest {};
class VariantTest : public orvtest::IsolatedTest {};

constexpr GUID kSample = orv::GuidFromLiteral("6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10");

// ---------------------------------------------------------------- CVekGUID

TEST_F(GuidTest, GuidToText) {
  // The second argument drops the braces, and left out it acts as false: the text has 38
  // characters with braces and 36 without.
  EXPECT_STREQ(CVekGUID::GUIDToString(GUID_NULL).GetString(), L"{00000000-0000-0000-0000-000000000000}");
  EXPECT_STREQ(CVekGUID::GUIDToString(GUID_NULL, true).GetString(), L"00000000-0000-0000-0000-000000000000");
  EXPECT_STREQ(CVekGUID::GUIDToString(kSample, false).GetString(), L"{6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10}");
  EXPECT_STREQ(CVekGUID::GUIDToString(kSample, true).GetString(), L"6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10");
}

TEST_F(GuidTest, TextToGuid) {
  // Braces and letter case make no difference to the result. Empty and null text are accepted as
  // GUID_NULL, unlike the malformed texts of the next test, which throw.
  struct Case {
    const wchar_t* text;
    GUID guid;
  } cases[] = {
      {L"{6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10}", kSample},
      {L"6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10", kSample},
      {L"{6e9d3b0a-8f27-4b9c-a4c1-3e5d7f2b9a10}", kSample},
      {L"6e9d3b0a-8f27-4b9c-a4c1-3e5d7f2b9a10", kSample},
      {L"{00000000-0000-0000-0000-000000000000}", GUID_NULL},
      {L"", GUID_NULL},
      {nullptr, GUID_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::wstring(c.text).size() : 0);
    EXPECT_TRUE(CVekGUID::StringToGUID(c.text) == c.guid);
  }
  // Text and back.
  const GUID made = CVekGUID::CreateGUID();
  EXPECT_TRUE(CVekGUID::StringToGUID(CVekGUID::GUIDToString(made)) == made);
  EXPECT_TRUE(CVekGUID::StringToGUID(CVekGUID::GUIDToString(made, true)) == made);
}

TEST_F(GuidTest, TextThatIsNoGuidThrowsTheConversionsError) {
  const wchar_t* bad[] = {
      L"{6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10",  // one brace: goes to the conversion unchanged
      L"6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10}",
      L"not a guid",
      L"{6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A1G}",
      L"{6E9D3B0A-8F27-4B9C-A4C1-3E5D7F2B9A10}x",
  };
  for (const wchar_t* text : bad) {
    // The lengths are 37, 37, 10, 38 and 39. The fourth text has the right length and both braces
    // and fails on its last digit alone, since G is not hexadecimal.
    SCOPED_TRACE(std::wstring(text).size());
    const CVekException e = Thrown([&] { CVekGUID::StringToGUID(text); });
    EXPECT_EQ(CauseCode(e), CO_E_CLASSSTRING);
    // The expected wording is asked for at run time from the same code, so the check does not
    // depend on a fixed message text.
    EXPECT_EQ(CauseChild(e, L"description"), CVekException::FormatErrorMessage((DWORD)CO_E_CLASSSTRING).GetString());
    EXPECT_EQ(CauseChild(e, L"sourcefunction"), L"CVekGUID::StringToGUID");
    EXPECT_EQ(CauseChild(e, L"sourcefile"), L"VekGUID");
    // It catches nothing, so its error has its single entry.
    EXPECT_EQ(e.CountEntries(), 1u);
  }
}

TEST_F(GuidTest, NewGuidsDiffer) {
  const GUID a = CVekGUID::CreateGUID();
  const GUID b = CVekGUID::CreateGUID();
  EXPECT_FALSE(a == GUID_NULL);
  EXPECT_FALSE(a == b);
}

// ---------------------------------------------------------------- CVekVariant

VARIANT Make(VARTYPE vt) {
  // The empty braces leave the value at zero, so Make(VT_UNKNOWN) holds a null interface pointer
  // and Make(VT_ARRAY | VT_UI1) a null array. The tests of null objects and null arrays depend on
  // that.
  VARIANT v{};
  v.vt = vt;
  return v;
}

TEST_F(VariantTest, IntegerTypesAreExactlyTheTen) {
  const VARTYPE integers[] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT};
  // VT_BOOL, VT_ERROR and VT_HRESULT store integers yet do not count as integer types, and a
  // VT_BYREF or VT_ARRAY flag disqualifies even VT_I4.
  const VARTYPE others[] = {VT_EMPTY,          VT_NULL,          VT_R4,        VT_R8,   VT_CY,
                            VT_DATE,           VT_BSTR,          VT_DISPATCH,  VT_ERROR, VT_BOOL,
                            VT_VARIANT,        VT_UNKNOWN,       VT_DECIMAL,   VT_HRESULT,
                            VT_I4 | VT_BYREF,  VT_I4 | VT_ARRAY, VT_UI1 | VT_ARRAY, VT_I8 | VT_BYREF};
  for (VARTYPE vt : integers) EXPECT_TRUE(CVekVariant::IsIntegerType(Make(vt))) << vt;
  for (VARTYPE vt : others) EXPECT_FALSE(CVekVariant::IsIntegerType(Make(vt))) << vt;
}

TEST_F(VariantTest, ToIntExtendsByTheType) {
  struct Case {
    VARIANT v;
    int64_t value;
  };
  std::vector<Case> cases;
  // The function passed as set must fill the union member that belongs to vt, because the expected
  // value assumes that ToInt reads the member by the type.
  auto add = [&](VARTYPE vt, auto set, int64_t value) {
    VARIANT v = Make(vt);
    set(v);
    cases.push_back({v, value});
  };
  // One bit pattern, two results: the byte 0xFF is 255 as VT_UI1 and -1 as VT_I1 in the next case.
  add(VT_UI1, [](VARIANT& v) { v.bVal = 255; }, 255);
  add(VT_I1, [](VARIANT& v) { v.cVal = (CHAR)-1; }, -1);
  add(VT_I1, [](VARIANT& v) { v.cVal = (CHAR)-128; }, -128);
  add(VT_I2, [](VARIANT& v) { v.iVal = -2; }, -2);
  add(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }, 65535);
  add(VT_I4, [](VARIANT& v) { v.lVal = INT32_MIN; }, INT32_MIN);
  add(VT_INT, [](VARIANT& v) { v.intVal = -7; }, -7);
  add(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }, 4294967295LL);
  add(VT_UINT, [](VARIANT& v) { v.uintVal = 0xFFFFFFFFu; }, 4294967295LL);
  add(VT_I8, [](VARIANT& v) { v.llVal = INT64_MIN; }, INT64_MIN);
  // Values above INT64_MAX keep their bits and come out negative: 0x8000000000000001 becomes
  // -9223372036854775807, with no overflow error.
  add(VT_UI8, [](VARIANT& v) { v.ullVal = 0x8000000000000001ull; }, (int64_t)0x8000000000000001ull);
  add(VT_UI8, [](VARIANT& v) { v.ullVal = 42; }, 42);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    VARIANT before = cases[i].v;
    EXPECT_EQ(CVekVariant::ToInt(cases[i].v), cases[i].value);
    // The byte comparison with the copy shows that ToInt reads its argument without converting it
    // in place.
    EXPECT_EQ(std::memcmp(&before, &cases[i].v, sizeof(VARIANT)), 0);
  }
}

TEST_F(VariantTest, ToIntRefusesEveryOtherType) {
  for (VARTYPE vt : std::vector<VARTYPE>{VT_BOOL, VT_BSTR, VT_R8, VT_EMPTY, VT_ERROR, (VARTYPE)(VT_I4 | VT_BYREF)}) {
    SCOPED_TRACE(vt);
    VARIANT v = Make(vt);
    const CVekException e = Thrown([&] { CVekVariant::ToInt(v); });
    EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidParameter);
    EXPECT_EQ(CauseChild(e, L"description"), L"Invalid function parameter.");
    EXPECT_EQ(CauseChild(e, L"sourcefunction"), L"CVekVariant::ToInt");
    // The ladder of ToInt adds its propagation entry.
    EXPECT_EQ(e.CountEntries(), 2u);
  }
}

TEST_F(VariantTest, MissingIsTheParamNotFoundError) {
  EXPECT_TRUE(CVekVariant::IsMissing(OrvMakeMissingVariant()));
  VARIANT other = Make(VT_ERROR);
  other.scode = E_FAIL;
  EXPECT_FALSE(CVekVariant::IsMissing(other));
  // lVal and scode share storage, so this VARIANT holds the missing-argument code under the wrong
  // type. IsMissing has to look at both the type and the code.
  VARIANT i4 = Make(VT_I4);
  i4.lVal = DISP_E_PARAMNOTFOUND;
  EXPECT_FALSE(CVekVariant::IsMissing(i4));
  EXPECT_FALSE(CVekVariant::IsMissing(Make(VT_EMPTY)));
}

// A minimal object for the object tests.
class Object : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count is a constant and Release deletes nothing, because the object lives on a test's
  // stack.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

TEST_F(VariantTest, ObjectsAreInterfacesThatAreNotNull) {
  Object object;
  IUnknown* unknown = &object;
  VARIANT unk = Make(VT_UNKNOWN);
  unk.punkVal = unknown;
  VARIANT disp = Make(VT_DISPATCH);
  disp.pdispVal = &object;
  EXPECT_TRUE(CVekVariant::IsObject(unk));
  EXPECT_TRUE(CVekVariant::IsObject(disp));
  EXPECT_FALSE(CVekVariant::IsObject(Make(VT_UNKNOWN)));
  EXPECT_FALSE(CVekVariant::IsObject(Make(VT_DISPATCH)));
  IUnknown* slot = unknown;
  // The reference leads to a live interface, yet IsObject does not follow it.
  VARIANT byref = Make(VT_UNKNOWN | VT_BYREF);
  byref.ppunkVal = &slot;
  EXPECT_FALSE(CVekVariant::IsObject(byref));
  VARIANT i8 = Make(VT_I8);
  i8.llVal = 1;
  EXPECT_FALSE(CVekVariant::IsObject(i8));
}

TEST_F(VariantTest, SafeArraySizeIsTheFirstDimensionsCount) {
  // SAFEARRAYBOUND holds the element count, then the lower bound: five elements with indexes 1 to
  // 5. A size computed as upper bound plus one would give 6 here.
  SAFEARRAYBOUND oneBased{5, 1};
  // Three elements from index 0, then seven from index 2: the expected size is 3, neither 7 nor
  // the total of 21.
  SAFEARRAYBOUND twoDims[2] = {{3, 0}, {7, 2}};
  struct Case {
    SAFEARRAY* array;
    VARTYPE vt;
    int32_t size;
  } cases[] = {
      {SafeArrayCreateVector(VT_UI1, 0, 10), VT_ARRAY | VT_UI1, 10},
      {SafeArrayCreate(VT_UI1, 1, &oneBased), VT_ARRAY | VT_UI1, 5},
      {SafeArrayCreateVector(VT_UI1, 0, 0), VT_ARRAY | VT_UI1, 0},
      {SafeArrayCreateVector(VT_BSTR, 0, 4), VT_ARRAY | VT_BSTR, 4},
      {SafeArrayCreate(VT_I4, 2, twoDims), VT_ARRAY | VT_I4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_NE(c.array, nullptr);
    VARIANT v = Make(c.vt);
    v.parray = c.array;
    EXPECT_EQ(CVekVariant::GetSafeArraySize(v), c.size);
    // A by-reference array is measured through its reference.
    SAFEARRAY* slot = c.array;
    VARIANT byref = Make(c.vt | VT_BYREF);
    byref.pparray = &slot;
    EXPECT_EQ(CVekVariant::GetSafeArraySize(byref), c.size);
    // Clearing v destroys the array. byref only points at it through slot and is left uncleared,
    // and both sizes must be read before this line.
    EXPECT_EQ(VariantClear(&v), S_OK);
  }
}

TEST_F(VariantTest, SafeArraySizeOfNoArrayIsAnInvalidVariantType) {
  VARIANT nullArray = Make(VT_ARRAY | VT_UI1);
  // Here pparray itself is null, so the reference has to be tested before the array behind it.
  VARIANT nullRef = Make(VT_ARRAY | VT_UI1 | VT_BYREF);
  VARIANT i4 = Make(VT_I4);
  i4.lVal = 10;
  for (const VARIANT* v : {&nullArray, &nullRef, &i4}) {
    const VARIANT empty = Make(VT_EMPTY);
    for (const VARIANT* w : {v, &empty}) {
      const CVekException e = Thrown([&] { CVekVariant::GetSafeArraySize(*w); });
      EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidVariantType);
      EXPECT_EQ(CauseChild(e, L"description"), L"Invalid variant type");
      EXPECT_EQ(CauseChild(e, L"sourcefile"), L"VekVariant");
    }
  }
}

}  // namespace

// Shared pieces of the item library's tests: the fixture that registers OrvItemsLib.so into the
// per-test registry (the tests then reach it only through COM, by CLSID), and VARIANT helpers.
#pragma once

#include <cmath>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"

namespace items_test {

inline const char* ModulePath() { return ORV_ITEMS_MODULE; }

class ItemsTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ModulePath()).c_str()), S_OK);
  }
  void TearDown() override {
    // Every object the test made is gone by now: the module must hold none.
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ModulePath(), "COrvItem"), 0);
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ModulePath(), "COrvEnum"), 0);
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ModulePath(), "COrvProperties"), 0);
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ModulePath(), "COrvProperty"), 0);
    CoUninitialize();
    orvtest::IsolatedTest::TearDown();
  }

  static IOrvItemPtr NewItem() {
    IOrvItemPtr item;
    EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    return item;
  }
  static IOrvEnumPtr NewEnum() {
    IOrvEnumPtr enumeration;
    EXPECT_EQ(enumeration.CreateInstance(CLSID_OrvEnum), S_OK);
    return enumeration;
  }
  // An item with a GUID and, when given, one property.
  static IOrvItemPtr ItemWith(const wchar_t* guid, const wchar_t* name = nullptr, const wchar_t* ns = nullptr,
                              const _variant_t& value = _variant_t()) {
    IOrvItemPtr item = NewItem();
    item->PutGUID(guid);
    if (name) item->GetProperties()->SetValue(name, ns, value);
    return item;
  }
};

// The thread's error information as (description, source), taken from the slot.
struct ErrorText {
  std::wstring description;
  std::wstring source;
  GUID guid{};
};
inline ErrorText TakeErrorInfo() {
  ErrorText out;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return out;
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)) && text) out.description = text;
  SysFreeString(text);
  text = nullptr;
  if (SUCCEEDED(info->GetSource(&text)) && text) out.source = text;
  SysFreeString(text);
  info->GetGUID(&out.guid);
  info->Release();
  return out;
}

// A VT_ARRAY|VT_UI1 of `bytes`, with the given lower bound.
inline _variant_t ByteArray(const std::vector<unsigned char>& bytes, LONG lbound = 0) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, lbound, (ULONG)bytes.size());
  if (!bytes.empty()) std::memcpy(sa->pvData, bytes.data(), bytes.size());
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  return _variant_t(v, false);
}

inline _variant_t Typed(VARTYPE vt, const std::function<void(VARIANT&)>& fill) {
  VARIANT v;
  VariantInit(&v);
  fill(v);
  v.vt = vt;
  return _variant_t(v, false);
}

inline _variant_t Text(std::wstring_view s) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(s.data(), (UINT)s.size());
  return _variant_t(v, false);
}

// Same type and the very same value: bit for bit for reals, unit for unit for texts, byte for byte
// (and the same bounds) for arrays, the same object for interfaces.
inline bool Identical(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR:
      return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
             std::wmemcmp(a.bstrVal ? a.bstrVal : L"", b.bstrVal ? b.bstrVal : L"", SysStringLen(a.bstrVal)) == 0;
    case VT_R4: return std::memcmp(&a.fltVal, &b.fltVal, 4) == 0 || (std::isnan(a.fltVal) && std::isnan(b.fltVal));
    case VT_R8:
    case VT_DATE: return std::memcmp(&a.dblVal, &b.dblVal, 8) == 0 || (std::isnan(a.dblVal) && std::isnan(b.dblVal));
    case VT_ARRAY | VT_UI1: {
      SAFEARRAY* x = a.parray;
      SAFEARRAY* y = b.parray;
      if (!x || !y) return x == y;
      return x->cDims == y->cDims && x->rgsabound[0].cElements == y->rgsabound[0].cElements &&
             x->rgsabound[0].lLbound == y->rgsabound[0].lLbound &&
             std::memcmp(x->pvData, y->pvData, x->rgsabound[0].cElements) == 0;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: return IUnknownPtr(a.punkVal) == IUnknownPtr(b.punkVal);
    case VT_I1:
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    default: return a.llVal == b.llVal;
  }
}

inline std::wstring Wide(const _bstr_t& s) { return s.length() ? std::wstring((const wchar_t*)s, s.length()) : L""; }

}  // namespace items_test

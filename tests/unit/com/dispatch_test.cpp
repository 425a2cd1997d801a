// ITypeInfo::Invoke and DispCallFunc on a small dual-interface object described by a test library.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "OrvCom.h"
#include "OrvTestSupport.h"
#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvTypeLibTest.h"

// ---------------------------------------------------------------- the hand-written header
// (IIDs are declared at namespace scope, so the interfaces live there too)
interface IOrvTlbTestDual : public IDispatch {
  STDMETHOD(Echo)(BSTR text, BSTR* result) = 0;
  STDMETHOD(Add)(LONG a, VARIANT b, LONG* sum) = 0;
  STDMETHOD(get_Count)(LONG* value) = 0;
  STDMETHOD(put_Count)(LONG value) = 0;
  STDMETHOD(Fail)(LONG code) = 0;
  STDMETHOD(Mixed)(VARIANT_BOOL flag, DOUBLE d, DATE when, ULONG u, INT i) = 0;
  STDMETHOD(Take)(IOrvTlbTestDual* other, IUnknown* any, VARIANT_BOOL* same) = 0;
  STDMETHOD(Store)(VARIANT v) = 0;
  STDMETHOD(GetSelf)(IOrvTlbTestDual** self) = 0;
  STDMETHOD(Twice)(LONG* value) = 0;
};
// The same IID stands in the library text below, and SetUp looks the type info up by it, so the
// two have to change together.
ORV_DEFINE_IID(IOrvTlbTestDual, "5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A41");

// A header out of step with the text: two methods swapped, a parameter of another type, methods
// missing.
interface IOrvTlbTestDrifted : public IDispatch {
  STDMETHOD(Add)(LONG a, VARIANT b, LONG* sum) = 0;
  STDMETHOD(Echo)(BSTR text, BSTR* result) = 0;
  STDMETHOD(get_Count)(ULONG* value) = 0;
};
// Ends in 99 where the real interface ends in 41, which gives the check an IID difference to
// report.
ORV_DEFINE_IID(IOrvTlbTestDrifted, "5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A99");

namespace {

// ... and the library text that describes it.
const char kDispatchLib[] = R"(library DispatchTestLib {5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A40} 1.0 help="Dispatch test library"
interface IOrvTlbTestDual {5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A41} base=IDispatch dual help="IOrvTlbTestDual Interface"
  method Echo dispid=1 slot=7
    param in BSTR text
    param out,retval BSTR result
  method Add dispid=2 slot=8
    param in LONG a
    param in,optional VARIANT b
    param out,retval LONG sum
  method Count dispid=3 slot=9 propget
    param out,retval LONG value
  method Count dispid=3 slot=10 propput
    param in LONG value
  method Fail dispid=4 slot=11
    param in LONG code
  method Mixed dispid=5 slot=12
    param in VARIANT_BOOL flag
    param in DOUBLE d
    param in DATE when
    param in ULONG u
    param in INT i
  method Take dispid=6 slot=13
    param in IOrvTlbTestDual* {5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A41} other
    param in IUnknown* any
    param out,retval VARIANT_BOOL same
  method Store dispid=7 slot=14
    param in VARIANT v
  method GetSelf dispid=8 slot=15
    param out,retval IOrvTlbTestDual* {5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A41} self
  method Twice dispid=9 slot=16
    param in,out LONG value
coclass TestObject {5D0C3B2A-1F4E-4D6C-8B7A-9E8D7C6B5A42} default=IOrvTlbTestDual
)";

// Serves both as the code handed to Fail and as the HRESULT expected back. The top bit is set, so
// it is a failure and is negative as a LONG.
constexpr HRESULT kFailure = (HRESULT)0x80045D01;
// An argument for Fail that selects the path without error info; other values are returned as the
// HRESULT.
constexpr LONG kFailWithoutInfo = 1;

// The caller frees the string.
BSTR Bstr(const wchar_t* s) { return SysAllocString(s); }
// Takes the length from the BSTR so that embedded nulls survive, and keeps a null BSTR
// distinguishable from an empty one.
std::wstring Str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(L"(null)"); }

// A plain object that only answers IUnknown.
class PlainUnknown final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // Refusing IDispatch and the dual interface is what makes this object a type mismatch when it
    // is passed to Take.
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Counts without deleting, so the object can live on the stack and its count can still be read
  // after a call.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // The initial 1 stands for the test itself, so 1 after a call means that all references taken
  // were given back.
  std::atomic<ULONG> refs{1};
};

// The object: IOrvTlbTestDual's methods record what they received; IDispatch goes to the type info.
class TestObject final : public IOrvTlbTestDual {
 public:
  // Holds the type info for as long as the object lives; the destructor gives the reference back.
  explicit TestObject(ITypeInfo* info) : info_(info) { info_->AddRef(); }
  ~TestObject() {
    VariantClear(&stored);
    info_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // One pointer answers all three IIDs, which keeps the object's identity stable and lets Take
    // compare its two arguments by address.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(IOrvTlbTestDual)) {
      *ppv = static_cast<IOrvTlbTestDual*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }  // owned by the test

  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    info_->AddRef();
    *pp = info_;
    return S_OK;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    // Names are resolved by the type info, so the ids come from the library text and not from this
    // class.
    return DispGetIDsOfNames(info_, names, n, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                      UINT* argErr) override {
    // The instance is passed as the dual interface pointer, because the slot numbers in the type
    // info index that vtable. Invoke thus ends up in one of the methods below.
    return DispInvoke(static_cast<IOrvTlbTestDual*>(this), info_, id, flags, dp, result, ei, argErr);
  }

  // The result is a new string that passes to the caller; Invoke puts it in the result VARIANT or
  // frees it.
  STDMETHODIMP Echo(BSTR text, BSTR* result) override {
    *result = SysAllocString((L"echo:" + Str(text)).c_str());
    return S_OK;
  }
  STDMETHODIMP Add(LONG a, VARIANT b, LONG* sum) override {
    // Recorded before use, so that a test can tell an omitted argument (VT_ERROR) from a number.
    // An argument that is not VT_I4 adds nothing: 5 with b omitted gives 5.
    lastB = b.vt;
    lastBScode = b.vt == VT_ERROR ? b.scode : 0;
    *sum = a + (b.vt == VT_I4 ? b.lVal : 0);
    return S_OK;
  }
  STDMETHODIMP get_Count(LONG* value) override {
    *value = count;
    return S_OK;
  }
  STDMETHODIMP put_Count(LONG value) override {
    count = value;
    return S_OK;
  }
  STDMETHODIMP Fail(LONG code) override {
    // Leaves the thread's error slot as it is, so whatever an earlier call put there remains.
    if (code == kFailWithoutInfo) return kFailure;
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetSource(const_cast<LPOLESTR>(L"Test.Object"));
    create->SetDescription(const_cast<LPOLESTR>(L"it went wrong"));
    create->SetHelpFile(const_cast<LPOLESTR>(L"C:\\help.chm"));
    create->SetHelpContext(42);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, (void**)&info);
    // Published before the local references go; the slot keeps its own.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return (HRESULT)code;
  }
  STDMETHODIMP Mixed(VARIANT_BOOL flag, DOUBLE d, DATE when, ULONG u, INT i) override {
    mixedFlag = flag;
    mixedD = d;
    mixedWhen = when;
    mixedU = u;
    mixedI = i;
    return S_OK;
  }
  STDMETHODIMP Take(IOrvTlbTestDual* other, IUnknown* any, VARIANT_BOOL* same) override {
    // Both pointers are stored without AddRef. They may be compared after the call but not called
    // through.
    tookOther = other;
    tookAny = any;
    *same = (other && static_cast<IUnknown*>(other) == any) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP Store(VARIANT v) override {
    VariantClear(&stored);
    // The argument belongs to the caller and is cleared after the call, so a copy is kept; the
    // destructor frees it.
    return VariantCopy(&stored, &v);
  }
  STDMETHODIMP GetSelf(IOrvTlbTestDual** self) override {
    // The returned pointer carries a reference that the receiver has to release.
    AddRef();
    *self = this;
    return S_OK;
  }
  STDMETHODIMP Twice(LONG* value) override {
    *value *= 2;
    return S_OK;
  }

  std::atomic<ULONG> refs{1};
  // A value no test expects, so a call that did not reach Add cannot pass for one that did.
  VARTYPE lastB = 0xFFFF;
  SCODE lastBScode = 0;
  LONG count = 0;
  VARIANT_BOOL mixedFlag = 0;
  double mixedD = 0, mixedWhen = 0;
  ULONG mixedU = 0;
  INT mixedI = 0;
  IOrvTlbTestDual* tookOther = nullptr;
  IUnknown* tookAny = nullptr;
  VARIANT stored{};

 private:
  ITypeInfo* info_;
};

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// Allocates the string; when the VARIANT is handed to Call, Call frees it.
VARIANT Text(const wchar_t* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(s);
  return x;
}
// Holds its own reference, as the VARIANT is cleared after the call.
VARIANT Unk(IUnknown* p, VARTYPE vt = VT_UNKNOWN) {
  VARIANT x;
  VariantInit(&x);
  x.vt = vt;
  x.punkVal = p;
  // Null is allowed and stays null, so tests can pass an empty interface argument of either type.
  if (p) p->AddRef();
  return x;
}

// Loads the library text, takes the type info of the dual interface from it and builds one object
// on top. Tests go through Call, which follows the IDispatch argument conventions, or use obj_ and
// info_ directly.
class DispatchTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The length leaves out the literal's terminating null, which is not part of the text.
    ASSERT_EQ(OrvLoadTypeLibFromText(kDispatchLib, sizeof kDispatchLib - 1, &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(__uuidof(IOrvTlbTestDual), &info_), S_OK);
    obj_ = new TestObject(info_);
  }
  void TearDown() override {
    EXPECT_EQ(obj_->refs.load(), 1u);  // every reference the calls took was given back
    // Deleted directly because Release just counts. This comes before info_ is released and before
    // COM is shut down, as the destructor still uses both the type info and the stored VARIANT.
    delete obj_;
    if (info_) info_->Release();
    if (lib_) lib_->Release();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // Arguments in the caller's order; they are reversed into rgvarg as IDispatch wants.
  HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr, UINT* argErr = nullptr,
               EXCEPINFO* ei = nullptr, bool namedPut = false) {
    // A shallow copy: both vectors refer to the same strings and interfaces. That is why one of
    // them alone is cleared below, and not before Invoke has returned.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    // For a named put, the single named argument is rgvarg[0] with the id DISPID_PROPERTYPUT;
    // otherwise all arguments are positional.
    DISPPARAMS dp{reversed.data(), namedPut ? &named : nullptr, (UINT)reversed.size(), namedPut ? 1u : 0u};
    HRESULT hr = obj_->Invoke(id, IID_NULL, 0, flags, &dp, result, ei, argErr);
    // Clearing a by-reference VARIANT leaves the caller's variable alone, so tests that pass one
    // free the target themselves.
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* info_ = nullptr;
  TestObject* obj_ = nullptr;
};

// ---------------------------------------------------------------- the header and the text agree

TEST_F(DispatchTest, HandWrittenHeaderAgreesWithTheLibraryText) {
  // Slots count from 0: IUnknown takes 0 to 2 and IDispatch 3 to 6, so the first method of a dual
  // interface is in slot 7.
  EXPECT_EQ(OrvVtableSlot(&IUnknown::AddRef), 1);
  EXPECT_EQ(OrvVtableSlot(&IDispatch::Invoke), 6);
  EXPECT_EQ(OrvVtableSlot(&IOrvTlbTestDual::Echo), 7);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib_);
  ASSERT_NE(model, nullptr);
  // An empty string means no difference was found. The list needs one entry per method of the
  // text, with the dispid given there; Count appears twice, as its getter and setter share dispid
  // 3.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvTlbTestDual>(*model, L"IOrvTlbTestDual",
                                            {ORV_TLB_METHOD(IOrvTlbTestDual, Echo, 1), ORV_TLB_METHOD(IOrvTlbTestDual, Add, 2),
                                             ORV_TLB_PROPGET(IOrvTlbTestDual, Count, 3), ORV_TLB_PROPPUT(IOrvTlbTestDual, Count, 3),
                                             ORV_TLB_METHOD(IOrvTlbTestDual, Fail, 4), ORV_TLB_METHOD(IOrvTlbTestDual, Mixed, 5),
                                             ORV_TLB_METHOD(IOrvTlbTestDual, Take, 6), ORV_TLB_METHOD(IOrvTlbTestDual, Store, 7),
                                             ORV_TLB_METHOD(IOrvTlbTestDual, GetSelf, 8), ORV_TLB_METHOD(IOrvTlbTestDual, Twice, 9)}),
            L"");
}

// Each difference of a drifted header is named.
TEST_F(DispatchTest, TheCheckNamesEachDifference) {
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib_);
  ASSERT_NE(model, nullptr);
  // Checks the drifted header against the description of the real interface, so one call has to
  // report several differences instead of stopping at the first.
  std::wstring diff = OrvTlbCheckInterface<IOrvTlbTestDrifted>(
      *model, L"IOrvTlbTestDual",
      {ORV_TLB_METHOD(IOrvTlbTestDrifted, Add, 2), ORV_TLB_METHOD(IOrvTlbTestDrifted, Echo, 1),
       ORV_TLB_PROPGET(IOrvTlbTestDrifted, Count, 3)});
  EXPECT_NE(diff.find(L"the IID differs"), std::wstring::npos);
  // Ten counts the getter and setter of Count separately.
  EXPECT_NE(diff.find(L"the library has 10 methods, the header 3"), std::wstring::npos);
  EXPECT_NE(diff.find(L"IOrvTlbTestDual::Add: slot 8 in the library, 7 in the header"), std::wstring::npos);
  EXPECT_NE(diff.find(L"IOrvTlbTestDual::Echo: slot 7 in the library, 8 in the header"), std::wstring::npos);
  // Count sits in slot 9 on both sides, so just the parameter type, ULONG against LONG, gives it
  // away.
  EXPECT_NE(diff.find(L"IOrvTlbTestDual::Count: parameter value differs"), std::wstring::npos);
}

// ---------------------------------------------------------------- Invoke

TEST_F(DispatchTest, InvokeByDispidConvertsToTheDeclaredType) {
  VARIANT result;
  VariantInit(&result);
  // Echo declares a BSTR, so the number 42 is converted to text before the method sees it.
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {I4(42)}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Str(result.bstrVal), L"echo:42");
  VariantClear(&result);

  // A by-reference argument is dereferenced first.
  BSTR held = Bstr(L"held");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &held;
  // Both flags together are accepted for a plain method; callers that cannot tell a method call
  // from a property read send this combination.
  ASSERT_EQ(Call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {ref}, &result), S_OK);
  EXPECT_EQ(Str(result.bstrVal), L"echo:held");
  VariantClear(&result);
  EXPECT_EQ(Str(held), L"held");  // the caller's value is untouched
  SysFreeString(held);

  // Without a place for the result, the [retval] is freed (ASan would see a leak).
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {Text(L"x")}), S_OK);
}

TEST_F(DispatchTest, InvokeByNameThroughGetIDsOfNames) {
  // The first name is the member and the rest are its parameters. Upper and lower case do not
  // matter.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"eCHO"), const_cast<LPOLESTR>(L"TEXT")};
  DISPID ids[2] = {};
  ASSERT_EQ(obj_->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  // A parameter's id is its position in the declaration, and text is the first.
  EXPECT_EQ(ids[1], 0);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(ids[0], DISPATCH_METHOD, {R8(2.5)}, &result), S_OK);
  EXPECT_EQ(Str(result.bstrVal), L"echo:2.5");
  VariantClear(&result);

  // Begins with a known name, so a match by prefix would wrongly succeed.
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Echoes")};
  EXPECT_EQ(obj_->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST_F(DispatchTest, MissingTrailingOptionalArgumentsArriveAsParamNotFound) {
  VARIANT result;
  VariantInit(&result);
  // b is declared optional, so one argument is enough; the call fills the gap with VT_ERROR and
  // DISP_E_PARAMNOTFOUND.
  ASSERT_EQ(Call(2, DISPATCH_METHOD, {I4(5)}, &result), S_OK);
  EXPECT_EQ(obj_->lastB, VT_ERROR);
  EXPECT_EQ(obj_->lastBScode, DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 5);
  // The text "5" becomes the LONG 5 that is declared for a, while b is a VARIANT and arrives as
  // the VT_I4 it was: 5 + 7 = 12.
  ASSERT_EQ(Call(2, DISPATCH_METHOD, {Text(L"5"), I4(7)}, &result), S_OK);
  EXPECT_EQ(obj_->lastB, VT_I4);
  EXPECT_EQ(result.lVal, 12);
}

TEST_F(DispatchTest, WrongArgumentCountsAreRefused) {
  VARIANT result;
  VariantInit(&result);
  // Echo takes exactly one argument, and Add one or two, so both sides of each limit are tried.
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1), I4(2)}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(2, DISPATCH_METHOD, {}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(2, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}, &result), DISP_E_BADPARAMCOUNT);
  // None of the refused calls wrote to the result.
  EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(DispatchTest, AMismatchNamesTheArgumentInRgvargOrder) {
  // args is a function and not a stored list, because Call clears the VARIANTs it gets; each run
  // builds its own.
  struct Case {
    const char* what;
    std::vector<VARIANT> (*args)();
    HRESULT hr;
    UINT argErr;
  };
  // Mixed(flag, d, when, u, i): rgvarg holds i at 0 ... flag at 4.
  const Case cases[] = {
      {"text where DOUBLE is declared", [] { return std::vector<VARIANT>{I4(1), Text(L"abc"), R8(0), I4(0), I4(0)}; },
       DISP_E_TYPEMISMATCH, 3},
      {"NULL where VARIANT_BOOL is declared",
       [] {
         // VT_NULL is a value of its own, unlike VT_EMPTY, and has no boolean meaning.
         VARIANT n;
         VariantInit(&n);
         n.vt = VT_NULL;
         return std::vector<VARIANT>{n, R8(1), R8(0), I4(0), I4(0)};
       },
       DISP_E_TYPEMISMATCH, 4},
      {"negative where ULONG is declared", [] { return std::vector<VARIANT>{I4(1), R8(1), R8(0), I4(-1), I4(0)}; },
       DISP_E_OVERFLOW, 1},
      {"an interface where INT is declared",
       [] { return std::vector<VARIANT>{I4(1), R8(1), R8(0), I4(0), Unk(nullptr)}; }, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 99 is no valid index for five arguments, so an argErr that was not written shows. For
    // example, d is second of five in call order and therefore at index 3 in rgvarg.
    UINT argErr = 99;
    EXPECT_EQ(Call(5, DISPATCH_METHOD, c.args(), nullptr, &argErr), c.hr);
    EXPECT_EQ(argErr, c.argErr);
  }
}

TEST_F(DispatchTest, EveryScalarTypeReachesTheMethodIntact) {
  // VARIANT_BOOL (int16), doubles and 32-bit integers interleave in registers.
  ASSERT_EQ(Call(5, DISPATCH_METHOD, {Text(L"True"), Text(L" -1.25 "), R8(45000.5), R8(4000000000.0), I4(-7)}),
            S_OK);
  // The argument was the text "True"; it arrives as -1, the COM form of true.
  EXPECT_EQ(obj_->mixedFlag, VARIANT_TRUE);
  EXPECT_EQ(obj_->mixedD, -1.25);
  EXPECT_EQ(obj_->mixedWhen, 45000.5);
  // 4000000000 does not fit a LONG but does fit a ULONG, so a conversion by way of a signed 32-bit
  // integer would fail here.
  EXPECT_EQ(obj_->mixedU, 4000000000u);
  EXPECT_EQ(obj_->mixedI, -7);
}

TEST_F(DispatchTest, AFailedMethodBecomesAnExceptionWithTheErrorInfo) {
  EXCEPINFO ei{};
  // The method's own HRESULT moves to scode; Invoke itself returns DISP_E_EXCEPTION.
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4((LONG)kFailure)}, nullptr, nullptr, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, kFailure);
  EXPECT_EQ(Str(ei.bstrSource), L"Test.Object");
  EXPECT_EQ(Str(ei.bstrDescription), L"it went wrong");
  EXPECT_EQ(Str(ei.bstrHelpFile), L"C:\\help.chm");
  EXPECT_EQ(ei.dwHelpContext, 42u);
  // The strings in an EXCEPINFO belong to the caller.
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);

  // Error info left over from before the call is not this failure's.
  Call(4, DISPATCH_METHOD, {I4((LONG)kFailure)});  // leaves error info behind (no EXCEPINFO to take it)
  EXCEPINFO bare{};
  // This failure publishes no error info, so the leftover from the call before must not end up in
  // bare: the strings stay null.
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4(kFailWithoutInfo)}, nullptr, nullptr, &bare), DISP_E_EXCEPTION);
  EXPECT_EQ(bare.scode, kFailure);
  EXPECT_EQ(bare.bstrDescription, nullptr);
  EXPECT_EQ(bare.bstrSource, nullptr);
}

TEST_F(DispatchTest, PropertiesGetAndPut) {
  // A property put conventionally names its value DISPID_PROPERTYPUT.
  ASSERT_EQ(Call(3, DISPATCH_PROPERTYPUT, {I4(9)}, nullptr, nullptr, nullptr, /*namedPut=*/true), S_OK);
  EXPECT_EQ(obj_->count, 9);
  ASSERT_EQ(Call(3, DISPATCH_PROPERTYPUT, {Text(L"11")}), S_OK);  // unnamed works too
  VARIANT result;
  VariantInit(&result);
  // Getter and setter share dispid 3, so the flags alone decide which slot is called. The text
  // "11" was converted to LONG by the put.
  ASSERT_EQ(Call(3, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 11);
  // Only DISPID_PROPERTYPUT may be named, and only for a put.
  EXPECT_EQ(Call(3, DISPATCH_PROPERTYGET, {I4(1)}, &result, nullptr, nullptr, /*namedPut=*/true), DISP_E_NONAMEDARGS);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1)}, &result, nullptr, nullptr, /*namedPut=*/true), DISP_E_NONAMEDARGS);
  // A method has no setter.
  EXPECT_EQ(Call(1, DISPATCH_PROPERTYPUT, {I4(1)}), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, AnUnknownDispidIsNotFound) {
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(Call(77, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);
  // The dispid exists, but with no flag set there is no kind of call to match.
  EXPECT_EQ(Call(1, 0, {I4(1)}, &result), DISP_E_MEMBERNOTFOUND);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Goes to the type info directly, without the object's own Invoke in between.
  EXPECT_EQ(info_->Invoke(static_cast<IOrvTlbTestDual*>(obj_), 77, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(info_->Invoke(nullptr, 1, DISPATCH_METHOD, &none, &result, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(info_->Invoke(static_cast<IOrvTlbTestDual*>(obj_), 1, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr),
            E_INVALIDARG);
}

TEST_F(DispatchTest, InterfaceArgumentsAreQueriedAndReleased) {
  // Both objects live on the stack with a count of 1. They must be back at 1 after the calls,
  // which covers the argument's reference as well as any taken by the query.
  TestObject other(info_);
  PlainUnknown plain;
  VARIANT result;
  VariantInit(&result);
  // VT_DISPATCH for IOrvTlbTestDual*, VT_UNKNOWN for IUnknown*: each is QueryInterfaced to its IID.
  ASSERT_EQ(Call(6, DISPATCH_METHOD, {Unk(static_cast<IOrvTlbTestDual*>(&other), VT_DISPATCH), Unk(&plain)}, &result), S_OK);
  EXPECT_EQ(obj_->tookOther, static_cast<IOrvTlbTestDual*>(&other));
  EXPECT_EQ(obj_->tookAny, &plain);
  EXPECT_EQ(result.vt, VT_BOOL);
  // Two different objects were passed, so Take's comparison fails although the call itself
  // succeeds.
  EXPECT_EQ(result.boolVal, VARIANT_FALSE);
  EXPECT_EQ(other.refs.load(), 1u);
  EXPECT_EQ(plain.refs.load(), 1u);

  // An object without the declared interface is a mismatch, and nothing stays referenced.
  UINT argErr = 99;
  // The first of two arguments is at index 1 in rgvarg; plain passes as IUnknown* but not as the
  // dual interface.
  EXPECT_EQ(Call(6, DISPATCH_METHOD, {Unk(&plain), Unk(&plain)}, &result, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);
  // Here the interface argument is fine and the text is not, so a reference already taken for the
  // former has to be released on the way out.
  EXPECT_EQ(Call(6, DISPATCH_METHOD, {Unk(static_cast<IOrvTlbTestDual*>(&other)), Text(L"x")}, &result, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(other.refs.load(), 1u);
  EXPECT_EQ(plain.refs.load(), 1u);

  // A null interface passes as null.
  ASSERT_EQ(Call(6, DISPATCH_METHOD, {Unk(nullptr, VT_DISPATCH), Unk(nullptr)}, &result), S_OK);
  EXPECT_EQ(obj_->tookOther, nullptr);
}

TEST_F(DispatchTest, AnInterfaceRetvalDerivedFromIDispatchIsVtDispatch) {
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(8, DISPATCH_METHOD, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(result.pdispVal, static_cast<IDispatch*>(static_cast<IOrvTlbTestDual*>(obj_)));
  // One reference is the test's and one is held by the result; VariantClear gives the latter back,
  // as TearDown expects.
  EXPECT_EQ(obj_->refs.load(), 2u);
  VariantClear(&result);
}

TEST_F(DispatchTest, AVariantTravelsByValue) {
  ASSERT_EQ(Call(7, DISPATCH_METHOD, {Text(L"kept")}), S_OK);
  EXPECT_EQ(obj_->stored.vt, VT_BSTR);
  EXPECT_EQ(Str(obj_->stored.bstrVal), L"kept");
  // A VARIANT by reference is dereferenced into a copy that Invoke frees.
  VARIANT inner = Text(L"inner");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner;
  // Call clears ref without touching inner, so inner is still the test's to clear.
  ASSERT_EQ(Call(7, DISPATCH_METHOD, {ref}), S_OK);
  EXPECT_EQ(Str(obj_->stored.bstrVal), L"inner");
  VariantClear(&inner);
}

TEST_F(DispatchTest, AnInOutArgumentIsTheCallersStorage) {
  LONG value = 21;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  // The method gets the address of value itself and doubles it in place: 21 becomes 42.
  ASSERT_EQ(Call(9, DISPATCH_METHOD, {ref}), S_OK);
  EXPECT_EQ(value, 42);
  UINT argErr = 99;
  // A plain VT_I4 offers no storage of the caller's to write back to, so it is refused instead of
  // being changed in a temporary.
  EXPECT_EQ(Call(9, DISPATCH_METHOD, {I4(1)}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
}

TEST_F(DispatchTest, ManyThreadsInvokeAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Apartment membership is per thread, so each worker enters and leaves on its own.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 200; ++i) {
        // Every round uses its own number, for example 3017 for thread 3 and round 17, so a result
        // that crossed over from another thread would be noticed.
        VARIANT arg = I4(t * 1000 + i);
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        if (obj_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr) != S_OK ||
            Str(result.bstrVal) != L"echo:" + std::to_wstring(t * 1000 + i))
          ++failures;
        // The string has to go before result is reused for the property below.
        VariantClear(&result);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // Echo touches no members and get_Count just reads one, so the object needs no lock here;
        // what is shared is the type info.
        if (info_->Invoke(static_cast<IOrvTlbTestDual*>(obj_), 3, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr) !=
                S_OK ||
            result.vt != VT_I4)
          ++failures;
      }
      CoUninitialize();
    });
  }
  // Joining first makes the final count complete and keeps the captured locals alive for as long
  // as the threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------- DispCallFunc

extern "C" {
// More arguments than registers: integers and doubles spill to the stack around the VARIANT.
static double ManyArguments(int8_t a, int16_t b, int32_t c, int64_t d, uint32_t e, VARIANT v, double f, float g,
                            double h, double i, double j, double k, double l, double m, double n, int32_t o,
                            void* p) {
  // -1000 throws the sum far off if the VARIANT arrives damaged or in the wrong place.
  double extra = v.vt == VT_R8 ? v.dblVal : -1000;
  return a + b + c + (double)d + e + extra + f + g + h + i + j + k + l + m + n + o + (p ? 1 : 0);
}
// A negative 16-bit value shows whether the result is read at its declared width and with its
// sign.
static SHORT NegativeShort() { return -5; }
// Returns a struct by value that is larger than one register, which takes a different return path
// from the scalars above.
static VARIANT MakeVariant(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x * 2;
  return v;
}
}

TEST_F(DispatchTest, DispCallFuncPassesEveryKindOfArgument) {
  VARIANT args[17];
  // The types passed come from this array. Most entries of args keep the VT_EMPTY that VariantInit
  // gave them, so the call cannot be relying on their vt.
  VARTYPE vts[17] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI4, VT_VARIANT, VT_R8, VT_R4, VT_R8,
                     VT_R8, VT_R8, VT_R8, VT_R8, VT_R8, VT_DATE, VT_INT, VT_PTR};
  VARIANTARG* ptrs[17];
  for (int i = 0; i < 17; ++i) {
    VariantInit(&args[i]);
    ptrs[i] = &args[i];
  }
  args[0].cVal = -1;
  args[1].iVal = -2;
  args[2].lVal = 3;
  args[3].llVal = 4;
  args[4].ulVal = 5;
  // vts says VT_VARIANT here, so the whole VARIANT is passed and not the double inside it.
  args[5] = R8(100);
  args[6].dblVal = 6;
  args[7].fltVal = 7;
  // Indexes 8 to 14 are all doubles, the last one a DATE, and each holds its own index.
  for (int i = 8; i < 15; ++i) args[i].dblVal = i;
  args[15].intVal = 15;
  // Any non-null pointer will do; ManyArguments adds 1 for it.
  args[16].byref = &args[0];
  VARIANT result;
  // Without an instance, the second argument is the function's address and not a vtable offset.
  ASSERT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&ManyArguments, CC_STDCALL, VT_R8, 17, vts, ptrs, &result), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  // The parts are 122 up to the float, 77 for the doubles from 8 to 14, then 15 and 1: 215.
  EXPECT_DOUBLE_EQ(result.dblVal, -1 - 2 + 3 + 4 + 5 + 100 + 6 + 7 + (8 + 9 + 10 + 11 + 12 + 13 + 14) + 15 + 1);

  ASSERT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&NegativeShort, CC_CDECL, VT_I2, 0, nullptr, nullptr, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I2);
  EXPECT_EQ(result.iVal, -5);

  VARIANT x = I4(21);
  VARIANTARG* px = &x;
  VARTYPE vt = VT_I4;
  // The callee's VARIANT becomes the result itself instead of being wrapped in another one: VT_I4
  // with 21 * 2.
  ASSERT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&MakeVariant, CC_STDCALL, VT_VARIANT, 1, &vt, &px, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
}

TEST_F(DispatchTest, DispCallFuncCallsThroughTheVtable) {
  BSTR text = Bstr(L"via slot");
  BSTR out = nullptr;
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = text;
  // With VT_BYREF the pointer itself is passed, which is the BSTR* that Echo writes its result
  // through.
  b.vt = VT_BYREF | VT_BSTR;
  b.pbstrVal = &out;
  VARTYPE vts[] = {VT_BSTR, (VARTYPE)(VT_BYREF | VT_BSTR)};
  VARIANTARG* ptrs[] = {&a, &b};
  VARIANT result;
  // With an instance, the second argument is a byte offset into the vtable: slot 7 times the
  // pointer size reaches Echo.
  ASSERT_EQ(DispCallFunc(static_cast<IOrvTlbTestDual*>(obj_), 7 * sizeof(void*), CC_STDCALL, VT_HRESULT, 2, vts, ptrs, &result),
            S_OK);
  // A VT_HRESULT return comes back as VT_ERROR with the code in scode. The return value of
  // DispCallFunc tells just whether the call could be made.
  EXPECT_EQ(result.vt, VT_ERROR);
  EXPECT_EQ(result.scode, S_OK);
  EXPECT_EQ(Str(out), L"echo:via slot");
  SysFreeString(out);
  // An in argument stays with the caller, so the test frees text as well as the string it
  // received.
  SysFreeString(text);
}

TEST_F(DispatchTest, DispCallFuncRefusesWhatItCannotPass) {
  VARIANT a = I4(1);
  VARIANTARG* pa = &a;
  VARTYPE bad = VT_DECIMAL;
  VARIANT result;
  EXPECT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&NegativeShort, CC_STDCALL, VT_I2, 1, &bad, &pa, &result),
            DISP_E_BADVARTYPE);
  EXPECT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&NegativeShort, CC_FASTCALL, VT_I2, 0, nullptr, nullptr, &result),
            E_INVALIDARG);
  // With neither an instance nor an address there is nothing to call.
  EXPECT_EQ(DispCallFunc(nullptr, 0, CC_STDCALL, VT_EMPTY, 0, nullptr, nullptr, &result), E_INVALIDARG);
  // The count promises one argument, but both arrays are null.
  EXPECT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&NegativeShort, CC_STDCALL, VT_I2, 1, nullptr, nullptr, &result),
            E_INVALIDARG);
  // Both arrays really have 65 entries here, so the E_INVALIDARG is not about missing arrays as in
  // the call before.
  VARTYPE many[65] = {};
  VARIANTARG* ptrs[65] = {};
  EXPECT_EQ(DispCallFunc(nullptr, (ULONG_PTR)&NegativeShort, CC_STDCALL, VT_I2, 65, many, ptrs, &result),
            E_INVALIDARG);
}

}  // namespace

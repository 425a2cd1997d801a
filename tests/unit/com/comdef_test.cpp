// The raising support types: _com_ptr_t, _com_error, _com_issue_error(ex), _bstr_t, _variant_t.
#include <string>
#include <thread>

#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"

namespace {

// Exercises the COM support classes for smart pointers, errors, strings and variants against two
// small test objects. A failing widget fills the thread's error-info slot and returns an HRESULT,
// the Spin wrapper turns that into a _com_error, and RaisedBy turns the exception back into an
// HRESULT a test can compare. Reference counts are checked as exact numbers, so a test that adds a
// reference has to account for it before the next check. The fixture enters the multithreaded
// apartment before a test and empties the error slot before leaving it, because the slot belongs
// to the thread and would carry over.
interface IWidget : public IUnknown {
  STDMETHOD(raw_Spin)(LONG turns, LONG* result) = 0;
  LONG Spin(LONG turns);
};
interface IGadget : public IUnknown {
  STDMETHOD(Ping)() = 0;
};

}  // namespace

// The unnamed namespace is closed around these two lines so that the macro expands at global
// scope, ahead of the first __uuidof that needs the IIDs.
ORV_DEFINE_IID(IWidget, "7D2C1A40-5E6F-4A1B-8C9D-0E1F2A3B4C5D");
ORV_DEFINE_IID(IGadget, "7D2C1A41-5E6F-4A1B-8C9D-0E1F2A3B4C5D");

namespace {

// The wrapper style of the interface headers: raise on failure, return the [retval].
inline LONG IWidget::Spin(LONG turns) {
  LONG result = 0;
  const HRESULT hr = raw_Spin(turns, &result);
  // Passes the object and the IID along, so that the exception picks up error info if the object
  // vouches for this interface.
  if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IWidget));
  return result;
}
// These define IWidgetPtr and IGadgetPtr, which carry the IID they query for when built from
// another interface.
_COM_SMARTPTR_TYPEDEF(IWidget, __uuidof(IWidget));
_COM_SMARTPTR_TYPEDEF(IGadget, __uuidof(IGadget));

// Fails its call with error information when turns < 0; answers ISupportErrorInfo for IWidget only.
class Widget : public OrvTestObject<IWidget, IGadget, ISupportErrorInfo> {
 public:
  // Zero turns still succeed. The result is written on the success path alone: 3 gives 6, while -1
  // leaves it as the caller set it.
  STDMETHODIMP raw_Spin(LONG turns, LONG* result) override {
    if (turns >= 0) {
      *result = turns * 2;
      return S_OK;
    }
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetDescription(const_cast<LPOLESTR>(L"negative turns"));
    create->SetSource(const_cast<LPOLESTR>(L"Widget.1"));
    create->SetHelpFile(const_cast<LPOLESTR>(L"widget.hlp"));
    create->SetHelpContext(12);
    create->SetGUID(__uuidof(IWidget));
    IErrorInfo* info = nullptr;
    create->QueryInterface(__uuidof(IErrorInfo), (void**)&info);
    // The slot takes its own reference, so both local ones are released afterwards and the error
    // info lives on in the slot.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return E_INVALIDARG;
  }
  STDMETHODIMP Ping() override { return S_OK; }
  // S_FALSE is a success code, so a caller has to compare with S_OK; SUCCEEDED would accept
  // IGadget as well.
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IWidget) ? S_OK : S_FALSE;
  }
};

// The same widget without ISupportErrorInfo.
class SilentWidget : public OrvTestObject<IWidget> {
 public:
  STDMETHODIMP raw_Spin(LONG, LONG*) override { return E_FAIL; }
};

// Release returns the count after undoing the AddRef, which is the count before the call. The
// pointer must be non-null, and the number means something only while no other thread touches the
// object.
ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// S_OK stands for "nothing was raised". Exceptions other than _com_error pass through and fail the
// test.
template <class F>
HRESULT RaisedBy(F&& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// The caller owns the returned reference. The queried pointer keeps the object alive once the
// creating one is released.
IErrorInfo* MakeErrorInfo(const wchar_t* description) {
  ICreateErrorInfo* create = nullptr;
  CreateErrorInfo(&create);
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  create->QueryInterface(__uuidof(IErrorInfo), (void**)&info);
  create->Release();
  return info;
}

class ComDefTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // S_FALSE would mean the thread was already initialized, for instance by a test that did not
    // balance its call, so S_OK is demanded.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // Must come before CoUninitialize; some tests leave error info in the slot on purpose.
    SetErrorInfo(0, nullptr);
    CoUninitialize();
    IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- _com_ptr_t

TEST_F(ComDefTest, CallsThroughANullPointerRaiseEPointer) {
  IWidgetPtr p;
  EXPECT_EQ(RaisedBy([&] { p->Spin(1); }), E_POINTER);
  EXPECT_EQ(RaisedBy([&] { (void)*p; }), E_POINTER);
  EXPECT_EQ(RaisedBy([&] { p.Release(); }), E_POINTER);
  EXPECT_EQ(RaisedBy([&] { p.AddRef(); }), E_POINTER);
  IWidget* raw = nullptr;
  // Unlike the calls above, QueryInterface reports the null pointer through its return value and
  // raises nothing.
  EXPECT_EQ(p.QueryInterface(__uuidof(IWidget), raw), E_POINTER);
}

TEST_F(ComDefTest, ReferencesAreCountedAcrossEveryOperation) {
  Widget* w = new Widget();
  IWidget* raw = w;
  {
    // The object starts with one reference from new, and the smart pointer adds its own, hence 2.
    IWidgetPtr a(raw);
    EXPECT_EQ(RefCount(raw), 2u);
    IWidgetPtr b = a;
    EXPECT_EQ(RefCount(raw), 3u);
    // The move hands b's reference to c, so the count stays at 3 and b becomes empty.
    IWidgetPtr c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(RefCount(raw), 3u);
    c = nullptr;
    EXPECT_EQ(RefCount(raw), 2u);
    // c is already empty; these lines check that NULL and 0 are accepted as null pointers just
    // like nullptr.
    c = NULL;
    c = 0;
    raw->AddRef();
    IWidgetPtr d(raw, false);  // takes that reference over
    EXPECT_EQ(RefCount(raw), 3u);
    // Detach gives the reference back without releasing it, so the explicit Release below is what
    // returns the count to 2.
    IWidget* detached = d.Detach();
    EXPECT_EQ(detached, raw);
    EXPECT_FALSE(d);
    detached->Release();
    IWidget** slot = &a;  // releases first
    EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(RefCount(raw), 1u);
    // With true, Attach adds a reference instead of adopting one: 1 becomes 2.
    a.Attach(raw, true);
    EXPECT_EQ(RefCount(raw), 2u);
    // Self-assignment must leave the count alone in the end.
    a = a;
    EXPECT_EQ(RefCount(raw), 2u);
  }
  EXPECT_EQ(w->References(), 1u);
  w->Release();
}

TEST_F(ComDefTest, QueryFromOtherInterfacesAndVariantsStaysNullOnFailure) {
  IWidgetPtr widget;
  // Attach adopts the reference that new starts with, so the test has nothing to release itself.
  widget.Attach(new Widget());
  IGadgetPtr gadget(widget);
  ASSERT_TRUE(gadget);
  EXPECT_EQ(gadget->Ping(), S_OK);
  IUnknownPtr unk = widget.GetInterfacePtr();
  EXPECT_TRUE(unk);

  IWidgetPtr silent;
  silent.Attach(new SilentWidget());
  IGadgetPtr none(silent);  // SilentWidget has no IGadget: null, no exception
  EXPECT_FALSE(none);
  none = silent.GetInterfacePtr();
  EXPECT_FALSE(none);

  // The cast selects the IUnknown* constructor; reading the variant back into an IGadgetPtr then
  // needs a QueryInterface.
  _variant_t v(static_cast<IUnknown*>(widget.GetInterfacePtr()));
  IGadgetPtr fromVariant(v);
  EXPECT_TRUE(fromVariant);
  _variant_t number(5);
  IGadgetPtr fromNumber(number);
  EXPECT_FALSE(fromNumber);
  fromNumber = v;
  EXPECT_TRUE(fromNumber);
}

TEST_F(ComDefTest, ComparisonIsByObjectIdentity) {
  IWidgetPtr w1, w2;
  w1.Attach(new Widget());
  w2.Attach(new Widget());
  IGadgetPtr g1(w1);
  ASSERT_TRUE(g1);
  // Proves that the equalities below cannot hold by comparing addresses: the two interfaces are
  // separate bases of one object, so identity has to be settled through IUnknown.
  ASSERT_NE((void*)g1.GetInterfacePtr(), (void*)w1.GetInterfacePtr()) << "different interface pointers";
  EXPECT_TRUE(w1 == g1);
  EXPECT_TRUE(g1 == w1.GetInterfacePtr());
  EXPECT_FALSE(w2 == g1);
  EXPECT_TRUE(w1 != w2);
  EXPECT_TRUE(w1 == w1);
  IWidgetPtr empty;
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(empty == NULL);
  EXPECT_FALSE(w1 == nullptr);
  EXPECT_FALSE(w1 == empty);
  // Which object sorts first depends on where it was allocated, so the test asks just that exactly
  // one direction holds.
  EXPECT_TRUE((w1 < w2) != (w2 < w1));
}

TEST_F(ComDefTest, CreateInstanceReturnsTheHResultAndTheConstructorRaises) {
  const CLSID clsid = orv::GuidFromLiteral("7D2C1A4F-5E6F-4A1B-8C9D-0E1F2A3B4C5D");
  // Declared outside the inner block so that it outlives the override and can be checked after the
  // override has ended.
  OrvCountingClassFactory<Widget> factory;
  IWidgetPtr p;
  EXPECT_EQ(p.CreateInstance(clsid), REGDB_E_CLASSNOTREG);
  // A constructor has no return value, so the same failure arrives as an exception.
  EXPECT_EQ(RaisedBy([&] { IWidgetPtr q(clsid); }), REGDB_E_CLASSNOTREG);
  {
    OrvScopedClassOverride override(clsid, &factory);
    ASSERT_EQ(override.hr(), S_OK);
    ASSERT_EQ(p.CreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(p->Spin(3), 6);
    IWidgetPtr q(clsid);
    EXPECT_TRUE(q);
    EXPECT_EQ(factory.CreateCalls(), 2);
    EXPECT_EQ(factory.LiveObjects(), 2);
    factory.FailCreateWith(E_OUTOFMEMORY);
    EXPECT_EQ(p.CreateInstance(clsid), E_OUTOFMEMORY);
    EXPECT_FALSE(p) << "the old object was released first";
    factory.FailCreateWith(S_OK);
    // A non-null outer object asks for aggregation, which the factory refuses once its forced
    // failure is lifted.
    IGadgetPtr outer;
    outer.Attach(new Widget());
    EXPECT_EQ(p.CreateInstance(clsid, outer), CLASS_E_NOAGGREGATION);
  }
  // p was emptied by the failed creations and q ended with the block, so both objects made by the
  // factory are gone.
  EXPECT_EQ(factory.LiveObjects(), 0);
  EXPECT_EQ(factory.References(), 0u) << "the runtime let go of the factory";

  HRESULT onOtherThread = S_OK;
  // The new thread has not called CoInitializeEx, and the call made by the test's own thread does
  // not count for it.
  std::thread t([&] { onOtherThread = IWidgetPtr().CreateInstance(clsid); });
  t.join();
  EXPECT_EQ(onOtherThread, CO_E_NOTINITIALIZED);
}

// ---------------------------------------------------------------- raising

TEST_F(ComDefTest, IssueErrorExTakesErrorInfoOnlyWhenTheInterfaceSupportsIt) {
  IWidgetPtr w;
  w.Attach(new Widget());
  try {
    w->Spin(-1);
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_STREQ((const wchar_t*)e.Description(), L"negative turns");
    EXPECT_STREQ((const wchar_t*)e.Source(), L"Widget.1");
    EXPECT_STREQ((const wchar_t*)e.HelpFile(), L"widget.hlp");
    EXPECT_EQ(e.HelpContext(), 12u);
    EXPECT_EQ(e.GUID(), __uuidof(IWidget));
    // ErrorInfo hands out a reference of its own, which the test has to release.
    IErrorInfo* info = e.ErrorInfo();
    ASSERT_NE(info, nullptr);
    info->Release();
  }
  EXPECT_FALSE(OrvComTestThreadHasErrorInfo()) << "taken out of the slot";

  struct Case {
    const char* what;
    IUnknown* punk;
    IID iid;
  };
  IWidgetPtr silent;
  silent.Attach(new SilentWidget());
  // The cases differ in who declines: the widget answers S_FALSE for IGadget, the silent one lacks
  // ISupportErrorInfo, and a null pointer leaves nobody to ask.
  const Case cases[] = {
      {"an interface the object does not support error info for", w, __uuidof(IGadget)},
      {"an object without ISupportErrorInfo", silent, __uuidof(IWidget)},
      {"no object", nullptr, __uuidof(IWidget)},
  };
  for (const Case& c : cases) {
    // Fresh error info is planted for each case, so that a wrongly attached description would show
    // up as "stale".
    IErrorInfo* stale = MakeErrorInfo(L"stale");
    SetErrorInfo(0, stale);
    stale->Release();
    try {
      _com_issue_errorex(E_FAIL, c.punk, c.iid);
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_FAIL) << c.what;
      EXPECT_EQ(e.ErrorInfo(), nullptr) << c.what;
      EXPECT_EQ(e.Description().length(), 0u) << c.what;
    }
    EXPECT_TRUE(OrvComTestThreadHasErrorInfo()) << c.what << ": left in the slot";
  }
}

TEST_F(ComDefTest, ComErrorWithoutErrorInfoAndItsMessage) {
  const _com_error e(E_POINTER);
  EXPECT_EQ(e.Error(), E_POINTER);
  EXPECT_EQ(e.ErrorInfo(), nullptr);
  EXPECT_EQ(e.Description().length(), 0u);
  EXPECT_EQ(e.Source().length(), 0u);
  EXPECT_EQ(e.HelpContext(), 0u);
  EXPECT_EQ(e.GUID(), GUID_NULL);

  for (HRESULT hr : {E_POINTER, E_OUTOFMEMORY, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), REGDB_E_CLASSNOTREG}) {
    wchar_t system[1024] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)hr, 0,
                             system, 1024, nullptr);
    ASSERT_GT(n, 0u) << std::hex << hr;
    // n leaves out the terminating null. System messages end in a line break, which is trimmed
    // here because ErrorMessage returns the text without it.
    std::wstring expected(system, n);
    while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r')) expected.pop_back();
    const _com_error err(hr);
    EXPECT_EQ(std::wstring(err.ErrorMessage()), expected) << std::hex << hr;
    // Compares pointers, not text, so a message formatted anew on each call would fail.
    EXPECT_EQ(err.ErrorMessage(), err.ErrorMessage()) << "made once, kept by the object";
  }
  EXPECT_STREQ(_com_error((HRESULT)0x80045D53).ErrorMessage(), L"Unknown error 0x80045D53");
  // WCode is the distance from 0x80040200, so 0x80040205 gives 5; E_FAIL lies outside that range
  // and gives 0.
  EXPECT_EQ(_com_error((HRESULT)0x80040205).WCode(), 5);
  EXPECT_EQ(_com_error(E_FAIL).WCode(), 0);
}

TEST_F(ComDefTest, ComErrorCopiesShareTheErrorInfo) {
  IErrorInfo* info = MakeErrorInfo(L"shared");
  {
    // With true the error adds its own reference, and the test keeps the one it got from
    // MakeErrorInfo: 2 in all.
    _com_error a(E_FAIL, info, true);
    EXPECT_EQ(RefCount(info), 2u);
    _com_error b = a;
    EXPECT_EQ(RefCount(info), 3u);
    _com_error c(S_OK);
    // Assignment to an error without info also shares the object: the test, a, b and c make 4.
    c = b;
    EXPECT_EQ(RefCount(info), 4u);
    EXPECT_STREQ((const wchar_t*)c.Description(), L"shared");
    EXPECT_EQ(RaisedBy([] { _com_issue_error(DISP_E_TYPEMISMATCH); }), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(RefCount(info), 1u);
  info->Release();
}

// ---------------------------------------------------------------- _bstr_t

TEST_F(ComDefTest, BstrDecodesUtf8AndSharesItsData) {
  // The literal is split before "e" because a hex escape takes in all hex digits that follow, and
  // \x9Fe would be one value.
  _bstr_t s("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  // Seven counts the emoji as a single unit, which holds where wchar_t is 32 bits wide; UTF-16
  // would need two.
  EXPECT_EQ(s.length(), 7u);
  EXPECT_STREQ((const wchar_t*)s, L"Gr\u00fc\u00dfe \U0001F600");
  EXPECT_STREQ((const char*)s, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  _bstr_t copy = s;
  EXPECT_EQ((const wchar_t*)copy, (const wchar_t*)s) << "a copy shares, it does not allocate";
  EXPECT_EQ(SysStringLen(copy.GetBSTR()), 7u) << "a real BSTR with its length";

  BSTR owned = s.copy();
  EXPECT_NE(owned, (BSTR)(const wchar_t*)s);
  EXPECT_STREQ(owned, (const wchar_t*)s);
  SysFreeString(owned);

  _bstr_t empty;
  EXPECT_TRUE(!empty);
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ((const wchar_t*)empty, nullptr);
  EXPECT_EQ(_bstr_t((const wchar_t*)nullptr).length(), 0u);
  // An empty string is still a string, so ! is false although the length is 0, the same as for a
  // default-constructed one.
  EXPECT_FALSE(!_bstr_t(L""));
}

TEST_F(ComDefTest, BstrOperations) {
  _bstr_t a(L"abc"), b("def");
  _bstr_t joined = a + b;
  EXPECT_STREQ((const wchar_t*)joined, L"abcdef");
  a += L"!";
  EXPECT_STREQ((const wchar_t*)a, L"abc!");
  // The literal is on the left, so this needs an operator that is not a member of _bstr_t.
  EXPECT_STREQ((const wchar_t*)(L"<" + b), L"<def");
  EXPECT_TRUE(b == L"def");
  EXPECT_TRUE(b == _bstr_t("def"));
  EXPECT_FALSE(b == L"de");
  EXPECT_TRUE(_bstr_t(L"abc") < _bstr_t(L"abd"));
  EXPECT_TRUE(_bstr_t(L"ab") < _bstr_t(L"abc"));

  BSTR withNul = SysAllocStringLen(L"x\0y", 3);
  _bstr_t attached;
  // Attach takes ownership, so withNul must not be freed while attached or sharer still holds it.
  attached.Attach(withNul);
  EXPECT_EQ(attached.length(), 3u) << "embedded NULs count";
  EXPECT_EQ((const wchar_t*)attached, withNul) << "attached, not copied";
  _bstr_t sharer = attached;
  BSTR detached = attached.Detach();
  EXPECT_NE(detached, withNul) << "still shared: the caller gets a copy";
  EXPECT_EQ(SysStringLen(detached), 3u);
  SysFreeString(detached);
  EXPECT_EQ(sharer.length(), 3u);
  BSTR last = sharer.Detach();
  EXPECT_EQ(last, withNul) << "the last holder hands its own over";
  SysFreeString(last);

  _bstr_t out(L"old");
  // GetAddress drops the old text and exposes an empty slot, the form an out parameter needs; the
  // string stored there then belongs to out.
  BSTR* slot = out.GetAddress();
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(L"new");
  EXPECT_STREQ((const wchar_t*)out, L"new");
  std::wstring w = (const wchar_t*)out;
  EXPECT_EQ(w, L"new");
}

// ---------------------------------------------------------------- _variant_t

TEST_F(ComDefTest, VariantConstructorsPickTheirTypes) {
  struct Case {
    const char* what;
    _variant_t v;
    VARTYPE vt;
  };
  const Case cases[] = {
      {"int32", _variant_t((int32_t)7), VT_I4},
      {"int32 as INT", _variant_t((int32_t)7, VT_INT), VT_INT},
      {"int64", _variant_t((int64_t)1 << 40), VT_I8},
      {"long long", _variant_t(5LL), VT_I8},
      {"uint32", _variant_t((uint32_t)7), VT_UI4},
      {"uint64", _variant_t((uint64_t)7), VT_UI8},
      {"int16", _variant_t((int16_t)7), VT_I2},
      {"byte", _variant_t((BYTE)7), VT_UI1},
      {"bool", _variant_t(true), VT_BOOL},
      {"double", _variant_t(2.5), VT_R8},
      {"date", _variant_t(45000.5, VT_DATE), VT_DATE},
      {"float", _variant_t(2.5f), VT_R4},
      {"wide text", _variant_t(L"text"), VT_BSTR},
      {"narrow text", _variant_t("text"), VT_BSTR},
      {"bstr_t", _variant_t(_bstr_t(L"text")), VT_BSTR},
      {"error", _variant_t((int32_t)DISP_E_PARAMNOTFOUND, VT_ERROR), VT_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.vt, c.vt) << c.what;
  // VARIANT_TRUE is -1, not 1, so a plain conversion of true would fail here.
  EXPECT_EQ(_variant_t(true).boolVal, VARIANT_TRUE);
  EXPECT_EQ(_variant_t((int32_t)-3).lVal, -3);
  EXPECT_STREQ(_variant_t("\xC3\xA9t\xC3\xA9").bstrVal, L"\u00e9t\u00e9");
  EXPECT_EQ(vtMissing.vt, VT_ERROR);
  EXPECT_EQ(vtMissing.scode, DISP_E_PARAMNOTFOUND);
  // The second argument may select another type of the same representation, as VT_INT and VT_ERROR
  // do above, but a number cannot be labelled as a string.
  EXPECT_EQ(RaisedBy([] { _variant_t v((int32_t)1, VT_BSTR); }), E_INVALIDARG);
  static_assert(sizeof(_variant_t) == sizeof(VARIANT), "a _variant_t is a VARIANT");
}

TEST_F(ComDefTest, VariantOwnsItsValue) {
  IWidgetPtr w;
  w.Attach(new Widget());
  IUnknown* unk = w;
  {
    _variant_t held(unk);
    EXPECT_EQ(held.vt, VT_UNKNOWN);
    EXPECT_EQ(RefCount(unk), 2u);
    _variant_t copy = held;
    EXPECT_EQ(RefCount(unk), 3u);
    copy.Clear();
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(RefCount(unk), 2u);
    unk->AddRef();
    // With false the variant takes over the AddRef from the line before: w, held and taken make 3.
    _variant_t taken(unk, false);
    EXPECT_EQ(RefCount(unk), 3u);
  }
  EXPECT_EQ(RefCount(unk), 1u);

  _variant_t text(L"deep");
  _variant_t copy(text);
  EXPECT_NE(copy.bstrVal, text.bstrVal) << "BSTRs are copied deeply";
  EXPECT_TRUE(copy == text);
  // Detach leaves raw as the sole owner of the string, without a destructor to free it, until
  // Attach takes it back and empties raw.
  VARIANT raw = copy.Detach();
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(raw.vt, VT_BSTR);
  _variant_t back;
  back.Attach(raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_STREQ(back.bstrVal, L"deep");
  _variant_t moved(std::move(back));
  EXPECT_EQ(back.vt, VT_EMPTY);
  EXPECT_STREQ(moved.bstrVal, L"deep");
}

TEST_F(ComDefTest, VariantChangeTypeAndExtractors) {
  _variant_t v((int32_t)42);
  v.ChangeType(VT_BSTR);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_STREQ(v.bstrVal, L"42");
  _variant_t converted;
  converted.ChangeType(VT_I4, &v);
  EXPECT_EQ(converted.vt, VT_I4);
  EXPECT_EQ(converted.lVal, 42);
  // v still holds the text "42"; the extractor converts on the way out.
  EXPECT_EQ((int32_t)v, 42);
  EXPECT_EQ((double)_variant_t(L"2.5"), 2.5);
  EXPECT_STREQ((const wchar_t*)_bstr_t(_variant_t((int64_t)-7)), L"-7");
  _variant_t word(L"word");
  EXPECT_EQ(RaisedBy([&] { word.ChangeType(VT_I4); }), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(word.vt, VT_BSTR) << "unchanged after a failure";
  // 100000 exceeds the int16_t maximum of 32767, so the extractor raises instead of truncating.
  EXPECT_EQ(RaisedBy([&] { (void)(int16_t)_variant_t((int32_t)100000); }), DISP_E_OVERFLOW);
}

}  // namespace

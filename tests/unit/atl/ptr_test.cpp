// The smart types: CComPtr/CComQIPtr reference counting and queries, CComBSTR, CComVariant's type
// choices (the same as _variant_t's) and ownership, and the re-entrant critical sections.
#include <thread>

#include <gtest/gtest.h>

#include "OrvAtlCom.h"
#include "OrvTestSupport.h"
#include "atltest_classes.h"

namespace {

// Checks the smart types by counting. Counted lives on the test's stack and exposes its reference
// count, so a test can read refs after each construction, copy, move, detach or release and expect
// 0 once the holders are gone. Strings, variants and arrays are checked the same way through
// pointer identity: a different pointer means a deep copy, the same pointer means ownership moved.
// The critical section test at the end uses real threads and a plain counter that only the lock
// protects.
class AtlPtrTest : public orvtest::IsolatedTest {};

// A counted object answering IUnknown and IAtlTestPlain.
class Counted : public IAtlTestPlain {
 public:
  // Both accepted interface ids yield the same pointer, which lets two interfaces of one object be
  // compared for identity. Success adds a reference that the caller must release; a refusal nulls
  // the output and leaves the count alone.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAtlTestPlain)) {
      *ppv = static_cast<IAtlTestPlain*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Nothing is deleted at zero because the tests keep these objects on the stack and read refs
  // afterwards. One Release too many would wrap the unsigned count, so the final comparison with 0
  // catches that as well as a leak.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP Ping(LONG* out) override {
    *out = 9;
    return S_OK;
  }
  ULONG refs = 0;
};

TEST_F(AtlPtrTest, CComPtrCountsReferences) {
  Counted obj;
  {
    CComPtr<IAtlTestPlain> a(&obj);
    EXPECT_EQ(obj.refs, 1u);
    CComPtr<IAtlTestPlain> b = a;
    EXPECT_EQ(obj.refs, 2u);
    CComPtr<IAtlTestPlain> c(std::move(b));
    EXPECT_EQ(obj.refs, 2u) << "a move takes the reference over";
    EXPECT_FALSE(b);
    a = a;  // self-assignment keeps the reference
    EXPECT_EQ(obj.refs, 2u);
    // This drops the reference that b gave to c by the move, so only the one held by a remains.
    c = nullptr;
    EXPECT_EQ(obj.refs, 1u);
    IAtlTestPlain* out = nullptr;
    // CopyTo adds a reference for the raw pointer, which no smart pointer will drop; hence the
    // explicit Release two lines below.
    EXPECT_EQ(a.CopyTo(&out), S_OK);
    EXPECT_EQ(obj.refs, 2u);
    out->Release();
    // Detach empties a but leaves its reference outstanding. The Attach below has to take it back,
    // or the count could not reach 0 after the block.
    IAtlTestPlain* detached = a.Detach();
    EXPECT_FALSE(a);
    EXPECT_EQ(obj.refs, 1u);
    a.Attach(detached);
    EXPECT_EQ(obj.refs, 1u) << "Attach takes the reference without AddRef";
    CComPtr<IUnknown> unk;
    // Writing straight into unk.p makes unk the owner of the queried reference. The count of 2 is
    // then a plus unk, and both let go at the closing brace.
    EXPECT_EQ(a.QueryInterface(&unk.p), S_OK);
    EXPECT_TRUE(a.IsEqualObject(unk));
    EXPECT_EQ(obj.refs, 2u);
  }
  EXPECT_EQ(obj.refs, 0u);

  // A call through an empty pointer raises E_POINTER rather than crashing.
  CComPtr<IAtlTestPlain> empty;
  LONG v = 0;
  try {
    empty->Ping(&v);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  IAtlTestPlain* none = nullptr;
  // The dot calls the smart pointer's own method, so the empty case comes back as an HRESULT here,
  // while the arrow above throws.
  EXPECT_EQ(empty.QueryInterface(&none), E_POINTER);
}

TEST_F(AtlPtrTest, CComQIPtrQueriesOnConstructionAndAssignment) {
  Counted obj;
  CComPtr<IUnknown> unk;
  unk = static_cast<IUnknown*>(&obj);
  CComQIPtr<IAtlTestPlain> plain(unk);
  ASSERT_TRUE(plain);
  EXPECT_EQ(obj.refs, 2u);
  CComQIPtr<IDispatch> disp(unk);
  EXPECT_FALSE(disp) << "the object does not answer IDispatch";
  // Assigning a raw pointer runs the query again. A refused query adds no reference, so the 3
  // counted below are unk, plain and again.
  disp = unk.p;
  EXPECT_FALSE(disp);
  CComQIPtr<IAtlTestPlain> again;
  again = unk.p;
  EXPECT_TRUE(again);
  EXPECT_EQ(obj.refs, 3u);
  // Releasing by hand, rather than at the end of the scope, lets the count be read while obj still
  // exists.
  plain.Release();
  again.Release();
  unk.Release();
  EXPECT_EQ(obj.refs, 0u);
}

TEST_F(AtlPtrTest, CComPtrCoCreatesThroughTheRuntime) {
  // S_OK is demanded because S_FALSE would mean that COM was already initialized on this thread.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CComPtr<IClassFactory> cf;
  ASSERT_EQ(_AtlModule.DllGetClassObject(CLSID_AtlTestCalc, __uuidof(IClassFactory), (void**)&cf), S_OK);
  DWORD cookie = 0;
  // The class object is taken from the module directly and registered under its CLSID, so the
  // creations below can find it through the runtime.
  ASSERT_EQ(CoRegisterClassObject(CLSID_AtlTestCalc, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  {
    // The inner scope makes calc and byText release their objects before the class is revoked and
    // COM is shut down.
    CComPtr<IAtlTestCalc> calc;
    ASSERT_EQ(calc.CoCreateInstance(CLSID_AtlTestCalc), S_OK);
    LONG sum = 0;
    EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    CComPtr<IAtlTestCalc> byText;
    EXPECT_EQ(byText.CoCreateInstance(L"{6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C81}"), S_OK);
    EXPECT_TRUE(byText);
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
}

TEST_F(AtlPtrTest, CComBSTR) {
  CComBSTR empty;
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_TRUE(!empty);
  EXPECT_TRUE(empty == L"") << "NULL is the empty string";

  CComBSTR s(L"abc");
  EXPECT_EQ(s.Length(), 3u);
  // The byte length follows the platform's wchar_t: 3 characters of 4 bytes each make 12.
  EXPECT_EQ(s.ByteLength(), 12u);
  EXPECT_EQ(s.Append(L"de"), S_OK);
  EXPECT_EQ(s.Append(L'f'), S_OK);
  // Narrow text is read as UTF-8, so these two bytes add one character. The length is now 3 + 2 +
  // 1 + 1 = 7, and appending the copy below doubles it to 14.
  EXPECT_EQ(s.Append("\xC3\xA9"), S_OK);
  EXPECT_TRUE(s == L"abcdef\u00e9");
  CComBSTR copy = s;
  EXPECT_NE(copy.m_str, s.m_str) << "a deep copy";
  EXPECT_TRUE(copy == s);
  s += copy;
  EXPECT_EQ(s.Length(), 14u);

  CComBSTR counted(3, L"abcdef");
  EXPECT_TRUE(counted == L"abc");
  CComBSTR embedded(3, L"a\0b");
  EXPECT_EQ(embedded.Length(), 3u);
  EXPECT_FALSE(embedded == L"a") << "embedded NULs count";

  // The one allocation passes from copy to raw to taken, as the equal pointers show, and Empty
  // finally frees it. The duplicate made by Copy belongs to the caller and needs its own
  // SysFreeString.
  BSTR raw = copy.Detach();
  EXPECT_EQ(copy.m_str, nullptr);
  CComBSTR taken;
  taken.Attach(raw);
  EXPECT_EQ(taken.m_str, raw);
  BSTR dup = taken.Copy();
  EXPECT_NE(dup, raw);
  EXPECT_EQ(SysStringLen(dup), 7u);
  SysFreeString(dup);
  taken.Empty();
  EXPECT_EQ(taken.m_str, nullptr);

  // & hands out the slot for an [out] BSTR.
  CComBSTR out;
  *&out = SysAllocString(L"filled");
  EXPECT_TRUE(out == L"filled");

  CComVariant v;
  EXPECT_EQ(out.CopyTo(&v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_STREQ(v.bstrVal, L"filled");
  EXPECT_TRUE(CComBSTR(GUID_NULL) == L"{00000000-0000-0000-0000-000000000000}");
}

TEST_F(AtlPtrTest, CComVariantPicksTheSameTypesAsVariantT) {
  struct Row {
    const char* what;
    CComVariant ours;
    _variant_t theirs;
  };
  // The pointer is typed so that overload resolution picks the IUnknown* constructor in both
  // variant classes.
  IUnknown* nullUnk = nullptr;
  Row rows[] = {
      {"int32", CComVariant((int32_t)-7), _variant_t((int32_t)-7)},
      {"int", CComVariant(5), _variant_t(5)},
      {"VT_INT", CComVariant((int32_t)5, VT_INT), _variant_t((int32_t)5, VT_INT)},
      {"int16", CComVariant((int16_t)3), _variant_t((int16_t)3)},
      {"int64", CComVariant((int64_t)1 << 40), _variant_t((int64_t)1 << 40)},
      {"uint32", CComVariant((uint32_t)9), _variant_t((uint32_t)9)},
      {"uint64", CComVariant((uint64_t)9), _variant_t((uint64_t)9)},
      {"byte", CComVariant((BYTE)200), _variant_t((BYTE)200)},
      {"char", CComVariant((char)-2), _variant_t((char)-2)},
      {"bool", CComVariant(true), _variant_t(true)},
      {"double", CComVariant(2.5), _variant_t(2.5)},
      {"float", CComVariant(1.5f), _variant_t(1.5f)},
      {"date", CComVariant(45000.25, VT_DATE), _variant_t(45000.25, VT_DATE)},
      {"wide text", CComVariant(L"t\u00e9"), _variant_t(L"t\u00e9")},
      {"utf8 text", CComVariant("t\xC3\xA9"), _variant_t("t\xC3\xA9")},
      {"unknown", CComVariant(nullUnk), _variant_t(nullUnk)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.ours.vt, r.theirs.vt) << r.what;
    // The cast presents the other class as a plain VARIANT, so the comparison covers the stored
    // value as well as the type tag checked above.
    EXPECT_TRUE(r.ours == static_cast<const VARIANT&>(r.theirs)) << r.what;
  }
}

TEST_F(AtlPtrTest, CComVariantOwnsItsValue) {
  Counted obj;
  {
    CComVariant v(static_cast<IUnknown*>(&obj));
    EXPECT_EQ(obj.refs, 1u);
    CComVariant copy = v;
    EXPECT_EQ(obj.refs, 2u);
    VARIANT out;
    // A plain VARIANT starts with indeterminate contents; this gives Detach a valid destination.
    // It has no destructor either, so the reference it receives must go on to back through Attach.
    VariantInit(&out);
    EXPECT_EQ(copy.Detach(&out), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(obj.refs, 2u);
    CComVariant back;
    EXPECT_EQ(back.Attach(&out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(obj.refs, 2u);
  }
  EXPECT_EQ(obj.refs, 0u);

  CComVariant n(L"42");
  EXPECT_EQ(n.ChangeType(VT_I4), S_OK);
  EXPECT_EQ(n.vt, VT_I4);
  EXPECT_EQ(n.lVal, 42);
  CComVariant text(L"not a number");
  EXPECT_EQ(text.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(text.vt, VT_BSTR) << "left as it was";
  CComVariant from;
  // The two-argument form converts from another variant and stores the result in from, giving the
  // text of the 42 held by n.
  EXPECT_EQ(from.ChangeType(VT_BSTR, &n), S_OK);
  EXPECT_STREQ(from.bstrVal, L"42");
  EXPECT_EQ(from.Clear(), S_OK);
  EXPECT_EQ(from.vt, VT_EMPTY);

  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(sa, nullptr);
  CComVariant arr(sa);
  EXPECT_EQ(arr.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(arr.parray, sa) << "a copy of the array";
  SafeArrayDestroy(sa);
}

TEST_F(AtlPtrTest, CComSafeArrayOwnsItsArrayAndElements) {
  CComSafeArray<BYTE> bytes(3);
  EXPECT_EQ(bytes.GetCount(), 3u);
  EXPECT_EQ(bytes[1], 0) << "zero-filled";
  EXPECT_EQ(bytes.SetAt(2, 0xAB), S_OK);
  EXPECT_EQ(bytes.Add(0xCD), S_OK);
  ASSERT_EQ(bytes.GetCount(), 4u);
  EXPECT_EQ(bytes[2], 0xAB);
  EXPECT_EQ(bytes[3], 0xCD);
  // Four elements have indexes 0 to 3, so 4 is the first one outside. SetAt can report that in its
  // HRESULT; GetAt returns the element itself and has to throw.
  EXPECT_EQ(bytes.SetAt(4, 1), DISP_E_BADINDEX);
  try {
    (void)bytes.GetAt(-1);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_BADINDEX);
  }
  EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED) << "locked while held";

  // Into a VARIANT and back: the copy is the VARIANT's own.
  CComVariant v(static_cast<const SAFEARRAY*>(bytes));
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  CComSafeArray<BYTE> back;
  EXPECT_EQ(back.CopyFrom(v.parray), S_OK);
  EXPECT_EQ(back[3], 0xCD);
  CComSafeArray<LONG> wrongType;
  // The array holds bytes, not LONGs. The refused Attach must not take ownership, since v still
  // frees this array.
  EXPECT_EQ(wrongType.Attach(v.parray), E_INVALIDARG);

  SAFEARRAY* raw = bytes.Detach();
  EXPECT_EQ(bytes.m_psa, nullptr);
  EXPECT_EQ(SafeArrayDestroy(raw), S_OK) << "Detach unlocks";

  // Elements that own resources: copies in, freed with the array (ASan counts the leaks).
  CComSafeArray<BSTR> texts(2, 1);
  EXPECT_EQ(texts.GetLowerBound(), 1);
  CComBSTR one(L"one");
  EXPECT_EQ(texts.SetAt(1, one), S_OK);
  EXPECT_NE(texts[1], one.m_str);
  EXPECT_EQ(texts.SetAt(1, one), S_OK) << "the old text is freed";
  EXPECT_EQ(texts.Add(one), S_OK);
  EXPECT_STREQ(texts[3], L"one");
  // Starting at index 1, the array held three elements after Add. Resizing to one keeps index 1
  // and has to free the texts at 2 and 3.
  EXPECT_EQ(texts.Resize(1, 1), S_OK);
  EXPECT_EQ(texts.GetCount(), 1u);

  Counted obj;
  {
    CComSafeArray<IUnknown*> unks(1);
    EXPECT_EQ(unks.SetAt(0, static_cast<IUnknown*>(&obj)), S_OK);
    EXPECT_EQ(obj.refs, 1u);
    // Copying the array adds a reference for the element it holds, so each array can release its
    // own.
    CComSafeArray<IUnknown*> copy(unks);
    EXPECT_EQ(obj.refs, 2u);
  }
  EXPECT_EQ(obj.refs, 0u);
}

TEST_F(AtlPtrTest, CriticalSectionsAreReentrantAndExclusive) {
  CComAutoCriticalSection cs;
  {
    CComCritSecLock<CComAutoCriticalSection> outer(cs);
    // A lock that was not re-entrant would hang here. Both holds must end at the brace, or the
    // threads below would wait for ever.
    CComCritSecLock<CComAutoCriticalSection> inner(cs);  // the same thread again
  }
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CComCritSecLock<CComAutoCriticalSection> hold(cs);
        // The counter is a plain int, so only the lock keeps increments from being lost: 4 threads
        // times 10000 must give exactly 40000.
        ++counter;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(counter, 40000);

  CComCriticalSection manual;
  ASSERT_EQ(manual.Init(), S_OK);
  {
    // Passing false builds the holder without locking. The block ends with the lock taken, leaving
    // the destructor to release it before Term.
    CComCritSecLock<CComCriticalSection> hold(manual, false);
    hold.Lock();
    hold.Unlock();
    hold.Lock();
  }
  EXPECT_EQ(manual.Term(), S_OK);
}

}  // namespace

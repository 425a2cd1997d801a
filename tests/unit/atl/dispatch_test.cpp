// IDispatchImpl over the module's own TYPELIB 1 (atltest.tlb.txt embedded in this executable):
// Invoke by DISPID and by name, properties, optional arguments, errors, and the type info loaded
// once when eight threads ask for it first.
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvTestSupport.h"
#include "atltest_classes.h"
#include "test/OrvTypeLibTest.h"

namespace {

// Drives a calculator object through IDispatch, so a call has to pass name lookup, argument
// conversion and result packing before its answer is checked. SetUp creates a new object into
// disp_, IdOf turns a name into a DISPID, and Call packs the arguments and invokes. The tests then
// compare the HRESULT with what came back in the VARIANT, EXCEPINFO or argument index. The
// threaded test leaves disp_ alone and gives each thread its own object, so that the type info
// behind them is what they share.
class AtlDispatchTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CAtlTestCalc::CreateInstance(&disp_.p), S_OK);
  }
  void TearDown() override {
    // Released by hand because the member's destructor runs only after the whole TearDown, the
    // base class's part included.
    disp_.Release();
    // Error information belongs to the thread, so what a failing call left behind would still be
    // there for the next test.
    SetErrorInfo(0, nullptr);
    IsolatedTest::TearDown();
  }

  DISPID IdOf(const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // Not a DISPID used here, so a lookup that leaves the id unwritten shows up in the caller's
    // comparison.
    DISPID id = 12345;
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << name;
    return id;
  }
  // Arguments in the order written; DISPPARAMS wants them reversed.
  HRESULT Call(DISPID id, WORD flags, std::vector<CComVariant> args, VARIANT* result, EXCEPINFO* excep = nullptr,
               UINT* argErr = nullptr) {
    std::vector<VARIANT> reversed;
    // These are flat copies: a BSTR in reversed still belongs to args, which outlives the Invoke
    // below, so nothing is cleared here. For {40, 2} the array becomes {2, 40}.
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it);
    DISPID put = DISPID_PROPERTYPUT;
    // A property put has to pass its new value as a named argument with the id DISPID_PROPERTYPUT;
    // other calls have no named arguments. The comparison is for equality, so put combined with
    // another flag would not be recognised.
    DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr, (UINT)reversed.size(),
                      flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    return disp_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, excep, argErr);
  }

  CComPtr<IDispatch> disp_;
};

// Goes from the object to its type info and on to the containing library, then compares that
// library's model with the C++ interface. Name is listed twice under DISPID 2 because get and put
// share an id and differ only in the invoke flag.
TEST_F(AtlDispatchTest, HeaderAndTypeLibraryAgree) {
  CComPtr<ITypeInfo> info;
  ASSERT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
  CComPtr<ITypeLib> lib;
  UINT index = 0;
  ASSERT_EQ(info->GetContainingTypeLib(&lib, &index), S_OK);
  EXPECT_EQ(OrvTlbCheckInterface<IAtlTestCalc>(*orv::typelib::ModelOf(lib), L"IAtlTestCalc",
                                               {ORV_TLB_METHOD(IAtlTestCalc, Add, 1),
                                                ORV_TLB_PROPGET(IAtlTestCalc, Name, 2),
                                                ORV_TLB_PROPPUT(IAtlTestCalc, Name, 2),
                                                ORV_TLB_METHOD(IAtlTestCalc, Describe, 3),
                                                ORV_TLB_METHOD(IAtlTestCalc, Fail, 4)}),
            L"");
}

TEST_F(AtlDispatchTest, TypeInfoComesFromTheModulesOwnLibrary) {
  UINT count = 0;
  EXPECT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(disp_->GetTypeInfoCount(nullptr), E_POINTER);

  CComPtr<ITypeInfo> info;
  ASSERT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, __uuidof(IAtlTestCalc));
  // The TYPEATTR belongs to the type info and goes back through it, after the last read of attr.
  info->ReleaseTypeAttr(attr);
  CComPtr<ITypeInfo> again;
  ASSERT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &again), S_OK);
  // Both pointers still hold references, so equal addresses mean one object and not a reused
  // allocation.
  EXPECT_EQ(info.p, again.p) << "loaded once and kept";

  // A junk value instead of null, so the check below proves that the failing call cleared the
  // pointer.
  ITypeInfo* none = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(disp_->GetTypeInfo(1, LOCALE_USER_DEFAULT, &none), DISP_E_BADINDEX);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr), E_POINTER);

  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib", 0, KEY_READ, &key), ERROR_SUCCESS)
      << "nothing was registered: the library is the module's own";
}

TEST_F(AtlDispatchTest, InvokeByDispidAndByName) {
  CComVariant result;
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(40), CComVariant(2)}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);

  // By name, ignoring the case of A-Z; arguments converted to the declared types.
  const DISPID add = IdOf(L"aDD");
  EXPECT_EQ(add, 1);
  result.Clear();
  // The string "5" and the 16-bit 6 both have to become LONG before Add sees them: 5 + 6 = 11.
  ASSERT_EQ(Call(add, DISPATCH_METHOD, {CComVariant(L"5"), CComVariant((int16_t)6)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 11);

  // An optional argument left out, then given.
  const DISPID describe = IdOf(L"Describe");
  EXPECT_EQ(describe, 3);
  result.Clear();
  ASSERT_EQ(Call(describe, DISPATCH_METHOD, {CComVariant(L"pear")}, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_STREQ(result.bstrVal, L"pear (no count)");
  // The result is an out parameter, so the BSTR from the call before has to be freed first or it
  // could be overwritten and leaked.
  result.Clear();
  ASSERT_EQ(Call(describe, DISPATCH_METHOD, {CComVariant(L"pear"), CComVariant(3)}, &result), S_OK);
  EXPECT_STREQ(result.bstrVal, L"pear x3");

  // A property put, then get.
  const DISPID name = IdOf(L"Name");
  // A put returns no value, so there is no result to pass.
  EXPECT_EQ(Call(name, DISPATCH_PROPERTYPUT, {CComVariant(L"calc")}, nullptr), S_OK);
  result.Clear();
  ASSERT_EQ(Call(name, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_STREQ(result.bstrVal, L"calc");
}

TEST_F(AtlDispatchTest, InvokeErrors) {
  CComVariant result;
  EXPECT_EQ(Call(99, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);

  LPOLESTR names[] = {const_cast<LPOLESTR>(L"NoSuchMember")};
  // Zero is a valid DISPID (DISPID_VALUE), so the call has to overwrite it with DISPID_UNKNOWN for
  // the check to hold.
  DISPID id = 0;
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  const IID notNull = __uuidof(IAtlTestCalc);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The riid parameter is reserved and must be IID_NULL; even the object's own interface is
  // refused. Add gets no arguments here, so this answer also shows that the riid is checked before
  // the argument count.
  EXPECT_EQ(disp_->Invoke(1, notNull, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  LPOLESTR add[] = {const_cast<LPOLESTR>(L"Add")};
  EXPECT_EQ(disp_->GetIDsOfNames(notNull, add, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNINTERFACE);

  UINT argErr = 77;
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(L"x"), CComVariant(1)}, &result, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // Call turns ("x", 1) into {1, "x"}, so the string that cannot become a number sits at index 1.
  EXPECT_EQ(argErr, 1u) << "the first argument, reversed";
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(1)}, &result), DISP_E_BADPARAMCOUNT);

  // A failing method: DISP_E_EXCEPTION with its HRESULT and error information.
  EXCEPINFO excep{};
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {CComVariant((int32_t)E_ACCESSDENIED)}, &result, &excep), DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, E_ACCESSDENIED);
  EXPECT_STREQ(excep.bstrDescription, L"calc failed");
  // The caller owns the strings in an EXCEPINFO. SysFreeString accepts null, so a field left
  // unfilled needs no test.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
}

TEST_F(AtlDispatchTest, EightThreadsInvokingFirstShareOneTypeInfo) {
  // A class of its own whose type info nobody has asked for yet.
  constexpr int kThreads = 8;
  // Holds the threads back until all eight have an object, so that their first type info requests
  // overlap.
  std::latch start(kThreads);
  // Each thread writes only its own element and the vectors never grow, so no lock is needed.
  // E_FAIL marks a slot whose thread never got as far as Invoke.
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<LONG> sums(kThreads, 0);
  std::vector<ITypeInfo*> infos(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CComPtr<IDispatch> mine;
      if (FAILED(CAtlTestCalc::CreateInstance(&mine.p))) return;
      start.arrive_and_wait();
      VARIANT args[2];
      // Filled in DISPPARAMS order by hand, since Call is not used here. Integers own nothing, so
      // plain VARIANTs need no clearing.
      args[0] = CComVariant(i);  // b
      args[1] = CComVariant(100);  // a
      DISPPARAMS params{args, nullptr, 2, 0};
      CComVariant result;
      results[i] = mine->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      sums[i] = result.lVal;
      mine->GetTypeInfo(0, LOCALE_USER_DEFAULT, &infos[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK);
    // The sum differs for each thread, 103 for i = 3, so a result that crossed between threads
    // would show.
    EXPECT_EQ(sums[i], 100 + i);
    EXPECT_EQ(infos[i], infos[0]);
    // The reference was kept until after the join, so no type info could be freed and its address
    // reused while threads were still asking.
    if (infos[i]) infos[i]->Release();
  }
}

}  // namespace

// Error information: the error object, the per-thread slot, and error information crossing modules.
#include <thread>

#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "testserver/OrvComTestServer.h"
#include "testserver/OrvComTestServerAids.h"

namespace {

// Empties the calling thread's error slot after each test, so an object that a test leaves there
// is released and cannot turn up in a later GetErrorInfo on the same thread.
class ErrorInfoTest : public orvtest::IsolatedTest {
 protected:
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    IsolatedTest::TearDown();
  }
};

// A fresh error object with a description, as IErrorInfo (one reference for the caller).
IErrorInfo* MakeErrorInfo(const wchar_t* description) {
  // Both pointers refer to one object. Creation gives the first reference, QueryInterface adds a
  // second, and releasing the create pointer leaves exactly one for the caller, which has to
  // release it or attach it to a smart pointer.
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  // The setters take a non-const LPOLESTR, hence the cast on constant text here and in the tests.
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  EXPECT_EQ(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info), S_OK);
  create->Release();
  return info;
}

// The getter hands out a BSTR that the caller owns, so the text is copied before the string is
// freed. A null BSTR becomes an empty string.
std::wstring Description(IErrorInfo* info) {
  BSTR s = nullptr;
  EXPECT_EQ(info->GetDescription(&s), S_OK);
  std::wstring out = s ? s : L"";
  SysFreeString(s);
  return out;
}

// Reads the count from what Release returns: with two references held, AddRef makes it 3 and
// Release returns 2. The result is meaningful only while no other thread changes the count.
ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST_F(ErrorInfoTest, OneObjectAnswersBothInterfacesAndKeepsEveryField) {
  ICreateErrorInfoPtr create;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  // Building one smart pointer from the other asks the object for IErrorInfo. A refusal would
  // leave info empty, so this is asserted before info is used.
  IErrorInfoPtr info(create);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info == create) << "one object";

  const GUID iid = orv::GuidFromLiteral("01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(create->SetGUID(iid), S_OK);
  EXPECT_EQ(create->SetSource(const_cast<LPOLESTR>(L"Src.Prog.1")), S_OK);
  // The text mixes an accented letter with a character beyond U+FFFF, which takes two units where
  // wchar_t has 16 bits and one where it has 32.
  EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(L"Something failed: \u00e9\U0001F600")), S_OK);
  EXPECT_EQ(create->SetHelpFile(const_cast<LPOLESTR>(L"C:\\help\\file.chm")), S_OK);
  EXPECT_EQ(create->SetHelpContext(77), S_OK);

  GUID g{};
  EXPECT_EQ(info->GetGUID(&g), S_OK);
  EXPECT_EQ(g, iid);
  // The three text getters share a signature, so a table of member function pointers runs the same
  // check on each of them.
  struct Text {
    HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*);
    const wchar_t* expected;
  } texts[] = {
      {&IErrorInfo::GetSource, L"Src.Prog.1"},
      {&IErrorInfo::GetDescription, L"Something failed: \u00e9\U0001F600"},
      {&IErrorInfo::GetHelpFile, L"C:\\help\\file.chm"},
  };
  for (const Text& t : texts) {
    BSTR s = nullptr;
    // The ->* operator needs the raw interface pointer, which the smart pointer gives without
    // adding a reference.
    EXPECT_EQ((info.GetInterfacePtr()->*t.get)(&s), S_OK);
    EXPECT_STREQ(s, t.expected);
    SysFreeString(s);
  }
  DWORD context = 0;
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 77u);
}

TEST_F(ErrorInfoTest, UnsetFieldsAndBadArguments) {
  IErrorInfoPtr info;
  // Attach takes over the single reference from MakeErrorInfo without adding one, so the smart
  // pointer's destructor frees the object.
  info.Attach(MakeErrorInfo(nullptr));
  // Starting from a non-null pointer proves that the getter writes its output even for a field
  // that was not set. SysStringLen counts a null BSTR as length 0, so either null or an empty
  // string passes.
  BSTR s = (BSTR)L"junk";
  EXPECT_EQ(info->GetSource(&s), S_OK);
  EXPECT_EQ(SysStringLen(s), 0u);
  SysFreeString(s);
  // A non-zero start value shows that GUID_NULL was really written and was not just left over.
  GUID g = orv::GuidFromLiteral("11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(info->GetGUID(&g), S_OK);
  EXPECT_EQ(g, GUID_NULL);
  EXPECT_EQ(info->GetDescription(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetGUID(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetHelpContext(nullptr), E_INVALIDARG);
  EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST_F(ErrorInfoTest, SlotAddRefsHandsOverAndClears) {
  IErrorInfo* info = MakeErrorInfo(L"first");
  EXPECT_FALSE(OrvComTestThreadHasErrorInfo());
  // The test keeps its own reference throughout, so RefCount reads 2 with the object in the slot
  // and 1 once the slot has let go.
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  EXPECT_EQ(RefCount(info), 2u) << "the slot holds its own reference";
  EXPECT_TRUE(OrvComTestThreadHasErrorInfo());

  IErrorInfo* got = nullptr;
  // Reading moves the slot's reference to the caller: the count stays at 2, the slot is empty, and
  // the caller must release what it got.
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, info);
  EXPECT_EQ(RefCount(info), 2u) << "handed over, not copied";
  EXPECT_FALSE(OrvComTestThreadHasErrorInfo());
  got->Release();

  // A junk pointer goes in, so the null found afterwards must have been written by the call that
  // returned S_FALSE.
  got = (IErrorInfo*)0x1;
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE) << "cleared by the first read";
  EXPECT_EQ(got, nullptr);

  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(RefCount(info), 1u) << "NULL clears and releases";
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

  IErrorInfo* second = MakeErrorInfo(L"second");
  // Storing the first object again raises its count to 2; storing the second over it drops it back
  // to 1.
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  ASSERT_EQ(SetErrorInfo(0, second), S_OK);
  EXPECT_EQ(RefCount(info), 1u) << "replaced and released";
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(Description(got), L"second");
  got->Release();

  // The first argument is reserved and has to be 0.
  EXPECT_EQ(SetErrorInfo(1, info), E_INVALIDARG);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  second->Release();
  info->Release();
}

TEST_F(ErrorInfoTest, EachThreadHasItsOwnSlotAndNeedsNoInitialisation) {
  IErrorInfo* mine = MakeErrorInfo(L"main thread");
  ASSERT_EQ(SetErrorInfo(0, mine), S_OK);
  // Starts as a failure code, so the S_FALSE expected below can only come from the call on the
  // other thread.
  HRESULT otherSawMine = E_FAIL;
  std::wstring otherGotBack;
  std::thread other([&] {
    IErrorInfo* got = nullptr;
    otherSawMine = GetErrorInfo(0, &got);
    if (got) got->Release();
    IErrorInfo* theirs = MakeErrorInfo(L"other thread");
    SetErrorInfo(0, theirs);
    // The slot's own reference keeps the object alive after this release, until GetErrorInfo hands
    // it back.
    theirs->Release();
    if (GetErrorInfo(0, &got) == S_OK) {
      otherGotBack = Description(got);
      got->Release();
    }
  });
  // The join must come before the checks: only then are the variables captured by reference
  // complete and free of concurrent writes.
  other.join();
  EXPECT_EQ(otherSawMine, S_FALSE);
  EXPECT_EQ(otherGotBack, L"other thread");
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(Description(got), L"main thread");
  got->Release();
  mine->Release();
}

// The thread stores the object and ends without reading it. Its slot held a second reference, so a
// count of 1 after the join shows that thread exit gave it back.
TEST_F(ErrorInfoTest, SlotIsReleasedAtThreadExit) {
  IErrorInfo* info = MakeErrorInfo(L"left behind");
  std::thread other([info] { SetErrorInfo(0, info); });
  other.join();
  EXPECT_EQ(RefCount(info), 1u);
  info->Release();
}

// Creates an object from the separate test server module, so that calls cross a module boundary.
// COM is initialised before the server is registered and created, and teardown goes in reverse,
// releasing the server before CoUninitialize.
class ErrorInfoAcrossModulesTest : public ErrorInfoTest {
 protected:
  void SetUp() override {
    ErrorInfoTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::wstring path = orv::Utf8ToWide(OrvComTestServerPath());
    ASSERT_EQ(OrvRegisterModule(path.c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_OrvTestServer, nullptr, CLSCTX_ALL, __uuidof(IOrvTestServer), (void**)&server_),
              S_OK);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp fails, and the pointer may then still be null.
    if (server_) server_->Release();
    CoUninitialize();
    ErrorInfoTest::TearDown();
  }
  IOrvTestServer* server_ = nullptr;
};

TEST_F(ErrorInfoAcrossModulesTest, SetInTheServerModuleReadHere) {
  // The call returns the code it was given and leaves an error object behind. Reading that object
  // from this module works only if both modules use the same slot for the thread.
  EXPECT_EQ(server_->Fail(E_ACCESSDENIED, L"made in the server"), E_ACCESSDENIED);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(Description(info), L"made in the server");
  BSTR source = nullptr;
  info->GetSource(&source);
  EXPECT_STREQ(source, ORV_TESTSERVER_SOURCE);
  SysFreeString(source);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, __uuidof(IOrvTestServer));
  info->Release();

  // And the other way: what this module sets, the server's code sees replaced.
  auto setError = OrvComTestServerExport<OrvTestServerSetErrorFn>(ORV_TESTSERVER_SET_ERROR);
  ASSERT_NE(setError, nullptr);
  IErrorInfo* mine = MakeErrorInfo(L"made here");
  SetErrorInfo(0, mine);
  // From here on only the slot refers to this object, so replacing it in the server is what frees
  // it.
  mine->Release();
  setError(L"replaced by the server");
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(Description(info), L"replaced by the server");
  info->Release();
}

// Matching a catch clause across modules depends on both sides agreeing on the type's identity.
// The catch-all clause turns a mismatch into a clear test failure.
TEST_F(ErrorInfoAcrossModulesTest, ComErrorThrownInTheServerIsCaughtHere) {
  auto throwError = OrvComTestServerExport<OrvTestServerThrowFn>(ORV_TESTSERVER_THROW);
  ASSERT_NE(throwError, nullptr);
  bool caught = false;
  try {
    throwError((HRESULT)0x80045D53, L"<error/>");
  } catch (const _com_error& e) {
    caught = true;
    EXPECT_EQ(e.Error(), (HRESULT)0x80045D53);
    // Description and Source return temporary string objects, which live until the end of the full
    // expression, long enough for the comparison.
    EXPECT_STREQ((const wchar_t*)e.Description(), L"<error/>");
    EXPECT_STREQ((const wchar_t*)e.Source(), ORV_TESTSERVER_SOURCE);
  } catch (...) {
    ADD_FAILURE() << "a _com_error from another module must be caught as _com_error";
  }
  EXPECT_TRUE(caught);
}

}  // namespace

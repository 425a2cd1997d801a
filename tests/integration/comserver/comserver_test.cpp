// The cross-module test COM server, registered by its DllRegisterServer into each test's registry
// and used from this executable only through COM, by CLSID: registration, error information
// across modules, concurrent first requests for a class object, DllCanUnloadNow, IDispatch by
// DISPID and by name, aggregation and connection points across modules, and the registrar reading
// the module's resources.

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtlCP.h"
#include "OrvAtlRegistrar.h"
#include "OrvItComServer.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"
#include "test/OrvRegistryTest.h"

// An interface only the aggregating object of the tests answers.
struct IOuterOnly : public IUnknown {
  STDMETHOD(Ping)() = 0;
};
ORV_DEFINE_IID(IOuterOnly, "9868922F-9660-4135-AAB3-6DB2731BDB4F");

namespace {

// The macro gives a Linux path. It is used in three forms: as it stands for the live-object
// counters, wide through ModulePath() for registration and module look-up, and through ToWin for
// comparison with what the registry stores.
const char kModulePath[] = ORV_IT_COMSERVER_PATH;

std::wstring ModulePath() { return orv::Utf8ToWide(kModulePath); }

// The registry form of a GUID has 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the
// terminating zero that makes 39; a smaller buffer makes StringFromGUID2 fail and leave no text to
// return.
std::wstring Guid(REFGUID g) {
  wchar_t text[39];
  StringFromGUID2(g, text, 39);
  return text;
}

// The default (or named) REG_SZ value of a key, or "<missing>".
std::wstring ReadSz(HKEY root, const std::wstring& key, const wchar_t* name = L"") {
  // The size passed to RegGetValueW is in bytes, not characters. An absent key or value, a value
  // of another type and a string too long for the buffer all come back as "<missing>", so a
  // comparison with real text fails rather than reading an unset buffer.
  wchar_t buf[1024];
  DWORD size = sizeof(buf);
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<missing>";
  return buf;
}

// Any failure to open counts as absence, not only a key that is not there.
bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// What the server's DllCanUnloadNow answers now, asked by the runtime (the module was reached
// through `clsid`).
HRESULT CanUnloadNow(REFCLSID clsid = CLSID_OrvItDual) {
  // This call makes the runtime put the question to the module; the counters then hold the answer.
  // If no query has been recorded the result is E_UNEXPECTED, so a test that expects S_OK or
  // S_FALSE cannot pass without the server having been asked.
  CoFreeUnusedLibraries();
  const OrvComClassCounters c = OrvComTestClassCounters(clsid);
  return c.canUnloadQueries > 0 ? c.lastCanUnloadNow : E_UNEXPECTED;
}

class ComServerTest : public orvtest::IsolatedTest {
 protected:
  // The base fixture is set up before COM starts and torn down after COM stops, so everything COM
  // does falls inside the isolated environment. Each test's main thread is in the multithreaded
  // apartment.
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  void TearDown() override {
    CoUninitialize();
    orvtest::IsolatedTest::TearDown();
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed, but its body goes
  // on after Register().
  static void Register() { ASSERT_EQ(S_OK, OrvRegisterModule(ModulePath().c_str())); }

  template <class Q>
  static CComPtr<Q> Create(REFCLSID clsid) {
    // ASSERT_EQ cannot be used in a function that returns a value, hence the EXPECT_EQ. After a
    // failure the caller still gets a pointer, a null one, and has to check it before use.
    CComPtr<Q> p;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(Q), (void**)&p));
    return p;
  }
};

// ---------------------------------------------------------------- registration

TEST_F(ComServerTest, RegistrationWritesTheClassesAndTheTypeLibraryAndUnregistrationRemovesThem) {
  Register();
  const std::wstring dual = L"CLSID\\" + Guid(CLSID_OrvItDual);
  EXPECT_EQ(L"OrvItDual Class", ReadSz(HKEY_CLASSES_ROOT, dual));
  // The server path is stored in its Windows form, so the expected text goes through ToWin.
  EXPECT_EQ(orvtest::ToWin(kModulePath), ReadSz(HKEY_CLASSES_ROOT, dual + L"\\InprocServer32"));
  EXPECT_EQ(L"Free", ReadSz(HKEY_CLASSES_ROOT, dual + L"\\InprocServer32", L"ThreadingModel"));
  EXPECT_EQ(ORV_IT_APPID, ReadSz(HKEY_CLASSES_ROOT, dual, L"AppID"));
  EXPECT_EQ(L"OrvIt.Dual.1", ReadSz(HKEY_CLASSES_ROOT, dual + L"\\ProgID"));
  EXPECT_EQ(L"OrvIt.Dual.1", ReadSz(HKEY_CLASSES_ROOT, L"OrvIt.Dual\\CurVer"));
  // The AppID is recorded twice: a key named by the GUID holds the server's name, and a key named
  // by the module file points back to the GUID.
  EXPECT_EQ(L"OrvItComServer", ReadSz(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + ORV_IT_APPID));
  EXPECT_EQ(ORV_IT_APPID, ReadSz(HKEY_CLASSES_ROOT, L"AppID\\OrvItComServer.so", L"AppID"));
  // HKEY_CLASSES_ROOT is a merged view; reading through HKEY_LOCAL_MACHINE shows that the classes
  // were written for the machine, not for the current user.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + Guid(CLSID_OrvItSource)));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + Guid(LIBID_OrvItComServerLib) + L"\\1.0"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + Guid(__uuidof(IOrvItDual))));
  CLSID byProgId{};
  EXPECT_EQ(S_OK, CLSIDFromProgID(L"OrvIt.Dual", &byProgId));
  EXPECT_TRUE(byProgId == CLSID_OrvItDual);

  // Registering again replaces the class key wholesale.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, dual.c_str(), L"Stray", REG_SZ, L"x", 8));
  Register();
  EXPECT_EQ(L"<missing>", ReadSz(HKEY_CLASSES_ROOT, dual, L"Stray"));
  EXPECT_EQ(L"OrvItDual Class", ReadSz(HKEY_CLASSES_ROOT, dual));

  // A class key that is not the server's own, planted to show that unregistration removes only
  // what the server registered. The size of 8 bytes is one character and its terminator, at 4
  // bytes per wchar_t.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-1111-2222-3333-444444444444}", L"",
                                           REG_SZ, L"y", 8));
  ASSERT_EQ(S_OK, OrvUnregisterModule(ModulePath().c_str()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, dual));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + Guid(CLSID_OrvItSource)));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"OrvIt.Dual"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"OrvIt.Source.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + ORV_IT_APPID));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + Guid(LIBID_OrvItComServerLib)));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-1111-2222-3333-444444444444}"));
  // The parent key is shared by all applications and has to outlive the removal of the server's
  // entries under it.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID"));
  CComPtr<IUnknown> gone;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_OrvItDual, nullptr, CLSCTX_ALL, IID_IUnknown, (void**)&gone));
}

// Refusing one key in the middle of the sequence makes the order of the writes visible: what comes
// before it exists afterwards, what comes after does not, and nothing is rolled back. The refusal
// has to be set before registration starts.
TEST_F(ComServerTest, ARefusedWriteStopsRegistrationAndKeepsWhatWasWritten) {
  ASSERT_TRUE(OrvRegistryDenyWrites((L"HKCR\\CLSID\\" + Guid(CLSID_OrvItSource)).c_str()));
  EXPECT_EQ(E_ACCESSDENIED, OrvRegisterModule(ModulePath().c_str()));
  // The AppID and the first class of the map are in; the second class and the type library are not.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + ORV_IT_APPID));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + Guid(CLSID_OrvItDual) + L"\\InprocServer32"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"OrvIt.Source.1"));  // written before the refused key
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + Guid(CLSID_OrvItSource)));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + Guid(LIBID_OrvItComServerLib)));
}

// ---------------------------------------------------------------- error information

TEST_F(ComServerTest, ErrorInformationCrossesModules) {
  Register();
  auto dual = Create<IOrvItDual>(CLSID_OrvItDual);
  ASSERT_TRUE(dual);
  CComBSTR text(L"it broke");
  // The method returns the very code it was given. The cast is needed because 0x80045D53 is too
  // large for a signed 32-bit integer, so the bare literal is unsigned while HRESULT is signed.
  EXPECT_EQ((HRESULT)0x80045D53, dual->Fail(text, (LONG)0x80045D53));

  // GetErrorInfo hands over the calling thread's error object and clears it, so it can be fetched
  // once per failure and the caller must release it. It has to be called before another COM call
  // on this thread replaces the object.
  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  CComBSTR description, source;
  GUID guid{};
  EXPECT_EQ(S_OK, info->GetDescription(&description));
  EXPECT_EQ(S_OK, info->GetSource(&source));
  EXPECT_EQ(S_OK, info->GetGUID(&guid));
  info->Release();
  EXPECT_STREQ(L"it broke", description);
  EXPECT_STREQ(L"OrvIt.Dual.1", source);
  EXPECT_TRUE(guid == __uuidof(IOrvItDual));

  CComQIPtr<ISupportErrorInfo> support(dual);
  ASSERT_TRUE(support);
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(__uuidof(IOrvItDual)));
  // S_FALSE means that errors from this interface carry no error information; it is still a
  // success code, so SUCCEEDED would not tell the two answers apart.
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(__uuidof(IDispatch)));

  // The raising wrapper of this module picks it up.
  try {
    const HRESULT hr = dual->Fail(CComBSTR(L"again"), E_ACCESSDENIED);
    // _com_issue_errorex first asks the object, through ISupportErrorInfo, whether it vouches for
    // this interface, and only then takes the thread's error object. It reports by throwing, so
    // the checks stand in the handler.
    _com_issue_errorex(hr, dual, __uuidof(IOrvItDual));
  } catch (const _com_error& e) {
    EXPECT_EQ(E_ACCESSDENIED, e.Error());
    EXPECT_STREQ(L"again", (const wchar_t*)e.Description());
    EXPECT_STREQ(L"OrvIt.Dual.1", (const wchar_t*)e.Source());
  }

  // Through IDispatch the failure comes back as an exception.
  CComQIPtr<IDispatch> disp(dual);
  // DISPPARAMS lists arguments last to first: args[1] is the text, the first parameter of Fail,
  // and args[0] is the code, the second.
  VARIANT args[2];
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(L"by dispatch");
  args[0].vt = VT_I4;
  args[0].lVal = (LONG)0x80045D53;
  DISPPARAMS params = {args, nullptr, 2, 0};
  EXCEPINFO excep{};
  // DISPID 3 is Fail. Invoke itself returns DISP_E_EXCEPTION, and the method's own code moves to
  // excep.scode.
  EXPECT_EQ(DISP_E_EXCEPTION, disp->Invoke(3, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &excep,
                                           nullptr));
  EXPECT_EQ((HRESULT)0x80045D53, excep.scode);
  EXPECT_STREQ(L"by dispatch", excep.bstrDescription);
  EXPECT_STREQ(L"OrvIt.Dual.1", excep.bstrSource);
  // The strings in EXCEPINFO belong to the caller. Freeing the help file is right even when none
  // was given, since excep starts zeroed and SysFreeString accepts null.
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrHelpFile);
  VariantClear(&args[1]);
}

// ---------------------------------------------------------------- class objects and unloading

TEST_F(ComServerTest, EightConcurrentFirstRequestsGetTheSameClassObject) {
  Register();
  constexpr int kThreads = 8;
  // Each thread counts the latch down and waits for the rest, so the eight requests start close
  // together, after every thread has entered its apartment. Without it the first thread could
  // finish before the last one is created.
  std::latch start(kThreads);
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own element, so no lock is needed. The main thread reads them after the joins. E_FAIL marks a
  // slot that was never written.
  std::vector<IUnknown*> got(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      start.arrive_and_wait();
      IClassFactory* factory = nullptr;
      results[i] = CoGetClassObject(CLSID_OrvItDual, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&factory);
      // The reference outlives the thread's CoUninitialize. The main thread's own initialization
      // from SetUp keeps COM running until the pointers are released below.
      got[i] = factory;
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(S_OK, results[i]);
    EXPECT_EQ(got[0], got[i]);
  }
  // Equal pointers alone would not show a surplus class object made by a thread that lost the
  // race; the count of live factories does.
  EXPECT_EQ(1, OrvAtlTestModuleLiveObjects(kModulePath, "CComClassFactory"));
  EXPECT_LE(OrvComTestClassCounters(CLSID_OrvItDual).loads, 1u);
  // Each successful request returned a reference of its own, so the same pointer is released once
  // per thread.
  for (IUnknown* f : got)
    if (f) f->Release();

  // Another class has a class object of its own.
  CComPtr<IClassFactory> other;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_OrvItSource, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&other));
  EXPECT_NE(static_cast<IUnknown*>(other.p), got[0]);
  // The first factory still counts here although all eight client references are gone, so the
  // server side keeps its class objects alive. That also makes the address in got[0] still
  // meaningful in the comparison above.
  EXPECT_EQ(2, OrvAtlTestModuleLiveObjects(kModulePath, "CComClassFactory"));
}

TEST_F(ComServerTest, DllCanUnloadNowFollowsLiveObjectsAndLockServer) {
  Register();
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_OrvItDual, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&factory));
  EXPECT_EQ(S_OK, CanUnloadNow());  // class objects hold no lock

  CComPtr<IOrvItDual> object;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(IOrvItDual), (void**)&object));
  EXPECT_EQ(S_FALSE, CanUnloadNow());
  object.Release();
  EXPECT_EQ(S_OK, CanUnloadNow());

  // A lock keeps the module loaded with no object alive; each LockServer(TRUE) has to be matched
  // by a LockServer(FALSE).
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(S_FALSE, CanUnloadNow());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(S_OK, CanUnloadNow());

  // An enumerator made by the server is one of its live objects, and outlives its source.
  CComPtr<IEnumConnectionPoints> points;
  {
    // The block drops the test's only direct reference to the source, leaving the enumerator alone
    // to keep it.
    auto source = Create<IConnectionPointContainer>(CLSID_OrvItSource);
    ASSERT_EQ(S_OK, source->EnumConnectionPoints(&points));
  }
  EXPECT_EQ(S_FALSE, CanUnloadNow());
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(S_OK, points->Next(1, &point, nullptr));
  // With the enumerator gone, the chain that keeps the module busy is the point and the source
  // behind it.
  points.Release();
  EXPECT_EQ(S_FALSE, CanUnloadNow());  // the point holds its source
  point->Release();
  EXPECT_EQ(S_OK, CanUnloadNow());
  // The source is created through another CLSID, but DllCanUnloadNow answers for the whole module,
  // so the default class of CanUnloadNow serves. This count confirms that the source itself was
  // destroyed.
  EXPECT_EQ(0, OrvAtlTestModuleLiveObjects(kModulePath, "COrvItSource"));
}

// ---------------------------------------------------------------- IDispatch

TEST_F(ComServerTest, InvokeByDispidAndByName) {
  Register();
  auto disp = Create<IDispatch>(CLSID_OrvItDual);
  ASSERT_TRUE(disp);
  UINT count = 0;
  EXPECT_EQ(S_OK, disp->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);

  struct Name {
    const wchar_t* name;
    DISPID id;
  };
  // "ADD" and "echo" differ in case from the declared names and must still give the same DISPIDs.
  for (const Name& n : {Name{L"Add", 1}, Name{L"ADD", 1}, Name{L"echo", 2}, Name{L"Fail", 3}, Name{L"Name", 4}}) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(n.name)};
    DISPID id = 0;
    EXPECT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << n.name;
    EXPECT_EQ(n.id, id) << n.name;
  }
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Nothing")};
  DISPID id = 0;
  EXPECT_EQ(DISP_E_UNKNOWNNAME, disp->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id));
  EXPECT_EQ(DISPID_UNKNOWN, id);

  // Add(2, "40") by DISPID: arguments arrive reversed and are converted to their declared types.
  VARIANT args[2];
  args[1].vt = VT_I4;
  args[1].lVal = 2;
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(L"40");
  DISPPARAMS params = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  EXPECT_EQ(VT_I4, result.vt);
  EXPECT_EQ(42, result.lVal);

  // Echo by name.
  LPOLESTR echo[] = {const_cast<LPOLESTR>(L"Echo")};
  ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, echo, 1, LOCALE_USER_DEFAULT, &id));
  // Takes only args[0], the string "40", from the array filled for Add. It serves Echo here and is
  // one argument short for Add further down.
  DISPPARAMS one = {args, nullptr, 1, 0};
  ASSERT_EQ(S_OK, disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, &result, nullptr, nullptr));
  EXPECT_EQ(VT_BSTR, result.vt);
  EXPECT_STREQ(L"40", result.bstrVal);
  // The returned string belongs to the caller and has to be freed before result is used again; the
  // integer from Add needed no such step.
  VariantClear(&result);

  // The property by name.
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"Name")};
  ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id));
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(S_OK, disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
  EXPECT_STREQ(L"OrvItDual", result.bstrVal);
  VariantClear(&result);

  EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
            disp->Invoke(99, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
  EXPECT_EQ(DISP_E_BADPARAMCOUNT,
            disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, &result, nullptr, nullptr));
  // The old string is freed before its pointer is overwritten. "forty" cannot be converted to a
  // number, whereas "40" could.
  SysFreeString(args[0].bstrVal);
  args[0].bstrVal = SysAllocString(L"forty");
  // Starts at 99 so that the expected 0 must have been written by Invoke. The value is an index
  // into the reversed array: 0 is args[0], the last parameter.
  UINT argErr = 99;
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, &argErr));
  EXPECT_EQ(0u, argErr);
  VariantClear(&args[0]);
}

// ---------------------------------------------------------------- aggregation

// The controlling object, in this module: answers IOuterOnly and hands the rest to the inner one.
class Outer : public OrvTestObject<IOuterOnly> {
 public:
  // Its own interfaces come first, IUnknown among them, so the aggregate has the outer object's
  // identity. Only E_NOINTERFACE is passed on, and while inner is null, as it is during creation,
  // the refusal stands.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    const HRESULT hr = OrvTestObject<IOuterOnly>::QueryInterface(riid, ppv);
    if (hr != E_NOINTERFACE || !inner) return hr;
    return inner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP Ping() override { return S_OK; }
  // A plain pointer: the reference belongs to the test, which clears this field and releases the
  // inner object itself.
  IUnknown* inner = nullptr;
};

TEST_F(ComServerTest, AggregationAcrossModules) {
  Register();
  Outer* outer = new Outer();
  IUnknown* inner = nullptr;
  // The pointer returned is the inner object's own IUnknown, the one that does not delegate to the
  // outer object. It controls the inner object's lifetime.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_OrvItDual, outer, CLSCTX_ALL, IID_IUnknown, (void**)&inner));
  outer->inner = inner;
  EXPECT_EQ(1u, outer->References());  // the inner object holds no reference on its outer

  // The inner unknown answers IUnknown with itself.
  IUnknown* same = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, (void**)&same));
  EXPECT_EQ(inner, same);
  same->Release();
  EXPECT_EQ(1u, outer->References());

  // Its other interfaces count and query on the outer object.
  IOrvItDual* dual = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(__uuidof(IOrvItDual), (void**)&dual));
  // The reference taken for dual was counted on the outer object, 1 to 2. That reference is
  // returned through dual->Release().
  EXPECT_EQ(2u, outer->References());
  LONG sum = 0;
  EXPECT_EQ(S_OK, dual->Add(20, 22, &sum));
  EXPECT_EQ(42, sum);
  CComPtr<IOuterOnly> viaInner;
  // The query starts at an interface of the server and is answered by the outer object in this
  // module, which shows that the inner object delegates it.
  EXPECT_EQ(S_OK, dual->QueryInterface(__uuidof(IOuterOnly), (void**)&viaInner));
  CComPtr<IUnknown> identity;
  EXPECT_EQ(S_OK, dual->QueryInterface(IID_IUnknown, (void**)&identity));
  // COM identity requires one IUnknown for the whole aggregate, whichever interface is asked.
  EXPECT_EQ(static_cast<IUnknown*>(outer), identity.p);
  identity.Release();
  viaInner.Release();
  dual->Release();
  EXPECT_EQ(1u, outer->References());
  EXPECT_EQ(S_FALSE, CanUnloadNow());

  // An outer object may only ask for IUnknown, and only of an aggregatable class.
  IUnknown* refused = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_OrvItDual, outer, CLSCTX_ALL, __uuidof(IOrvItDual),
                                                    (void**)&refused));
  EXPECT_EQ(nullptr, refused);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_OrvItSource, outer, CLSCTX_ALL, IID_IUnknown,
                                                    (void**)&refused));

  // Forwarding is cut before the release, since that release destroys the inner object and the
  // field would otherwise point to it.
  outer->inner = nullptr;
  inner->Release();
  EXPECT_EQ(S_OK, CanUnloadNow());
  EXPECT_EQ(1u, outer->References());
  outer->Release();
}

// ---------------------------------------------------------------- connection points

// A sink of this module: records every Invoke.
class EventSink : public OrvTestObject<IOrvItEvents> {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Accepts just the exact shape of the event: the right DISPID, a method call and one 32-bit
  // integer. Anything else is recorded as -1, so a malformed event breaks the comparison of values
  // instead of passing unnoticed.
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (id == DISPID_IOrvItEvents_OnValue && flags == DISPATCH_METHOD && params && params->cArgs == 1 &&
        params->rgvarg[0].vt == VT_I4) {
      values.push_back(params->rgvarg[0].lVal);
    } else {
      values.push_back(-1);
    }
    return S_OK;
  }
  std::mutex mutex;
  std::vector<LONG> values;
};

class NotASink : public OrvTestObject<IOuterOnly> {
 public:
  // Has no IOrvItEvents to offer, which is why Advise turns it away with CONNECT_E_CANNOTCONNECT.
  STDMETHODIMP Ping() override { return S_OK; }
};

TEST_F(ComServerTest, ConnectionPointsAcrossModules) {
  Register();
  auto source = Create<IOrvItSource>(CLSID_OrvItSource);
  ASSERT_TRUE(source);
  CComQIPtr<IConnectionPointContainer> container(source);
  ASSERT_TRUE(container);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IOrvItEvents), &point));
  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(__uuidof(IOrvItDual), &none));
  CComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(S_OK, point->GetConnectionPointContainer(&back));
  // The two are pointers to different interfaces, so they are compared by their IUnknown, not by
  // address.
  EXPECT_TRUE(back.IsEqualObject(source));

  // The sinks are plain pointers that start with one reference, the test's own. Whatever
  // References() shows above 1 is held by the server.
  EventSink* a = new EventSink();
  EventSink* b = new EventSink();
  NotASink* stranger = new NotASink();
  DWORD ca = 0, cb = 0, cs = 0;
  ASSERT_EQ(S_OK, point->Advise(a, &ca));
  ASSERT_EQ(S_OK, point->Advise(b, &cb));
  EXPECT_EQ(1u, ca);
  EXPECT_EQ(2u, cb);
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(stranger, &cs));
  LONG sinks = 0;
  EXPECT_EQ(S_OK, source->get_SinkCount(&sinks));
  // The refused stranger takes no slot.
  EXPECT_EQ(2, sinks);

  EXPECT_EQ(S_OK, source->Fire(5));
  EXPECT_EQ(S_OK, point->Unadvise(ca));
  EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(ca));

  // Fire by name through the source's IDispatch.
  CComQIPtr<IDispatch> disp(source);
  LPOLESTR fire[] = {const_cast<LPOLESTR>(L"fire")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, fire, 1, LOCALE_USER_DEFAULT, &id));
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = 6;
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  EXPECT_EQ(S_OK, disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // Sink a was disconnected between the two events, so it has 5 only, while b has 5 and 6.
  EXPECT_EQ((std::vector<LONG>{5}), a->values);
  EXPECT_EQ((std::vector<LONG>{5, 6}), b->values);

  // The freed slot is reused, and the snapshot lists the connections of its moment.
  ASSERT_EQ(S_OK, point->Advise(a, &ca));
  EXPECT_EQ(1u, ca);
  CComPtr<IEnumConnections> e;
  // The enumerator is made before b is disconnected, so it must still list b under cookie 2.
  ASSERT_EQ(S_OK, point->EnumConnections(&e));
  ASSERT_EQ(S_OK, point->Unadvise(cb));
  CONNECTDATA cd[3];
  ULONG n = 0;
  // Three were asked for and two exist: Next fills two entries and says S_FALSE, with the number
  // delivered in n.
  EXPECT_EQ(S_FALSE, e->Next(3, cd, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(1u, cd[0].dwCookie);
  EXPECT_EQ(static_cast<IUnknown*>(a), cd[0].pUnk);
  EXPECT_EQ(2u, cd[1].dwCookie);
  EXPECT_EQ(static_cast<IUnknown*>(b), cd[1].pUnk);
  // Each entry carries a reference that the caller must release.
  cd[0].pUnk->Release();
  cd[1].pUnk->Release();
  e.Release();
  // The connection, the enumerator's copy and the entry in cd have all let go of b, leaving the
  // test's own reference.
  EXPECT_EQ(1u, b->References());

  // The server releases the sinks still connected when the source goes.
  EXPECT_EQ(2u, a->References());
  // Every interface pointer to the source, and the connection point that holds it, has to go
  // before the source can be destroyed and drop its connection to a.
  back.Release();
  disp.Release();
  container.Release();
  point.Release();
  source.Release();
  EXPECT_EQ(1u, a->References());
  EXPECT_EQ(1u, stranger->References());
  a->Release();
  b->Release();
  stranger->Release();
  // The server was reached through this class alone here, so the query is looked up under its
  // CLSID, not the default one.
  EXPECT_EQ(S_OK, CanUnloadNow(CLSID_OrvItSource));
}

// ---------------------------------------------------------------- the registrar and resources

TEST_F(ComServerTest, TheRegistrarReadsScriptsFromTheModulesResources) {
  Register();  // loads the module
  const std::wstring path = ModulePath();
  const std::wstring key = L"Software\\OrvIt\u00DCnicode \u20AC";
  CRegObject reg;
  ASSERT_EQ(S_OK, reg.AddReplacement(L"Module_Raw", path.c_str()));

  // UTF-8 with a byte-order mark and CR LF lines, found by file name and type text of any case.
  ASSERT_EQ(S_OK, reg.ResourceRegister(path.c_str(), 191, L"registry"));
  EXPECT_EQ(L"Gr\u00FC\u00DFe %MODULE_RAW%", ReadSz(HKEY_CURRENT_USER, key));
  EXPECT_EQ(path, ReadSz(HKEY_CURRENT_USER, key, L"Path"));
  ASSERT_EQ(S_OK, reg.ResourceUnregister(path.c_str(), 191, L"REGISTRY"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key));

  // By module handle.
  HMODULE module = GetModuleHandleW(path.c_str());
  // GetModuleHandleW finds only a module that is already loaded and adds no reference, so the
  // handle is not freed.
  ASSERT_NE(nullptr, module);
  ASSERT_EQ(S_OK, reg.ResourceRegister(module, 191, L"REGISTRY"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, key));

  // A malformed script writes nothing; missing resources and modules give the look-up's error.
  OrvDebugOutputCaptureBegin();
  EXPECT_EQ(DISP_E_EXCEPTION, reg.ResourceRegister(module, 190, L"REGISTRY"));
  const std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
  // The captured lines are taken before the capture is ended.
  OrvDebugOutputCaptureEnd();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::wstring::npos, lines[0].find(L"line 7, column 19")) << lines[0];
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\OrvItMalformed"));
  // The two look-up errors differ: here the type exists but has no resource 999, while in the next
  // case the type itself is unknown.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), reg.ResourceRegister(module, 999, L"REGISTRY"));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND), reg.ResourceRegister(module, 101, L"NOSUCHTYPE"));
  // A Win32 error is wrapped into an HRESULT of facility 7: ERROR_MOD_NOT_FOUND, 126, becomes
  // 0x8007007E.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
            reg.ResourceRegister(orvtest::ToWin(Path("absent.so")).c_str(), 101, L"REGISTRY"));
  EXPECT_EQ(E_INVALIDARG, reg.ResourceRegister(module, 191, nullptr));
}

}  // namespace

// Apartments and activation: the class table, the registry, modules loaded once, ProgIDs,
// CoFreeUnusedLibraries, OleRun, and registration of a module by its exports (with regsvr).
#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "OrvComDef.h"
#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"
#include "testserver/OrvComTestServer.h"
#include "testserver/OrvComTestServerAids.h"

// POSIX leaves this declaration to the program. RunRegsvr hands it to posix_spawn, so regsvr
// starts with the environment of this process.
extern char** environ;

namespace {

std::wstring ServerPath() { return orv::Utf8ToWide(OrvComTestServerPath()); }

// A GUID in braces is 38 characters plus the NUL, so 40 units are enough; StringFromGUID2 writes
// nothing into a buffer that is too small.
std::wstring ClsidKey(REFCLSID clsid) {
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text;
}

// Writes the unnamed value of a key under HKEY_CLASSES_ROOT, creating the key if it is absent. The
// size goes in as bytes and counts the NUL: "Loop.B" is 6 units, so (6 + 1) * sizeof(wchar_t). A
// failed ASSERT leaves this helper alone, not the calling test, which goes on without the value.
void SetDefault(const std::wstring& key, const std::wstring& value, DWORD type = REG_SZ) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, type, (const BYTE*)value.c_str(),
                           (DWORD)((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// Replaces a path that is already there, so a test can call RegisterServer first and then redirect
// the class. The type matters: a path with %NAME% parts is stored as REG_EXPAND_SZ.
void SetInproc(REFCLSID clsid, const std::wstring& path, DWORD type = REG_SZ) {
  SetDefault(ClsidKey(clsid) + L"\\InprocServer32", path, type);
}

// Finds the module through the address of CoCreateInstance, so the result follows wherever that
// function was linked. If the name can't be read, n is 0 and the string is empty, which the caller
// must check before using it as a server path.
std::wstring PlatwinPath() {
  wchar_t path[4096];
  const DWORD n = GetModuleFileNameW(OrvModuleFromAddress((const void*)&CoCreateInstance), path, 4096);
  return std::wstring(path, n);
}

// Looks for a substring, because a line of debugger output holds more than the path or reason a
// test knows beforehand.
bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  for (const std::wstring& l : lines)
    if (l.find(part) != std::wstring::npos) return true;
  return false;
}

// GetErrorInfo hands over the thread's error object and clears it, so a second call in a row
// returns an empty string. Tests rely on this to reset the thread between steps.
std::wstring TakeErrorDescription() {
  IErrorInfo* info = nullptr;
  std::wstring text;
  if (GetErrorInfo(0, &info) == S_OK) {
    BSTR s = nullptr;
    info->GetDescription(&s);
    if (s) text = s;
    SysFreeString(s);
    info->Release();
  }
  return text;
}

// A class whose objects answer IOrvTestServer with 7, to tell them from the server module's (42).
class Fake : public OrvTestObject<IOrvTestServer> {
 public:
  // The second out-parameter stays unwritten, which suits ValueOf: it passes null there.
  STDMETHODIMP GetValue(LONG* value, LONG*) override {
    *value = 7;
    return S_OK;
  }
  STDMETHODIMP Fail(HRESULT hr, LPCOLESTR) override { return hr; }
};

// Returns either the object's value or the failing HRESULT through the same LONG. The two can't be
// confused, since failure codes are negative and the values in use (42 and 7) are positive.
LONG ValueOf(REFCLSID clsid, DWORD context = CLSCTX_ALL) {
  IOrvTestServer* p = nullptr;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, context, __uuidof(IOrvTestServer), (void**)&p);
  if (FAILED(hr)) return hr;
  LONG value = 0;
  p->GetValue(&value, nullptr);
  p->Release();
  return value;
}

// Unlike ActivationTest, this fixture does not enter an apartment, because its tests check what a
// thread sees at count 0.
class ApartmentTest : public orvtest::IsolatedTest {};

TEST_F(ApartmentTest, CountedPerThreadWithOneModel) {
  // A new thread is certain to start at count 0, whatever earlier tests did on the main thread.
  std::thread t([] {
    EXPECT_EQ(OrvComTestInitCount(), 0u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The extra flag does not change the threading model, so the call is accepted. S_FALSE is a
    // success that counts, and it needs its own CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE) << "CoInitialize asks for the apartment model";
    EXPECT_EQ(OrvComTestInitCount(), 2u) << "refused calls are not counted";
    // Two calls balance the S_OK and the S_FALSE above. The two refused calls must not be
    // balanced.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(OrvComTestInitCount(), 0u);
    CoUninitialize();  // at 0: nothing happens
    EXPECT_EQ(OrvComTestInitCount(), 0u);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "a new first call may choose again";
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    // A non-null reserved pointer is refused before the thread's count or model changes, so no
    // CoUninitialize follows.
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(OrvComTestInitCount(), 0u);
  });
  t.join();
  // The main thread holds a count of 1 while the other thread reads its own 0.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  std::thread other([] { EXPECT_EQ(OrvComTestInitCount(), 0u) << "another thread's count is its own"; });
  other.join();
  CoUninitialize();
}

TEST_F(ApartmentTest, UninitialisedThreadGetsCoENotInitialized) {
  OrvCountingClassFactory<Fake> factory;
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C90-1D2E-4F30-8A4B-5C6D7E8F9012");
  // Runs on a thread that is outside an apartment. The out-parameters start as non-null or
  // non-zero rubbish, so the checks prove that a refused call clears them instead of leaving them
  // alone.
  auto check = [&] {
    void* pv = (void*)0x1;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), &pv), CO_E_NOTINITIALIZED);
    EXPECT_EQ(pv, nullptr);
    pv = (void*)0x1;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), &pv), CO_E_NOTINITIALIZED);
    EXPECT_EQ(pv, nullptr);
    DWORD cookie = 1;
    EXPECT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(cookie, 0u);
  };
  // Two ways to be outside an apartment are tried: a thread that did not enter one, and a thread
  // that entered and left again.
  std::thread never(check);
  never.join();
  std::thread after([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    check();
  });
  after.join();
  // Both refused registrations must have left the factory without a reference; a leftover one
  // would point at a local that is about to go out of scope.
  EXPECT_EQ(factory.References(), 0u);
}

// Puts the test's own thread in the multithreaded apartment for the length of a test. The base
// fixture is set up first and torn down last, so COM is entered and left inside the isolated
// environment.
class ActivationTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // Error information belongs to the thread, which the next test reuses. Left in place, it would
    // upset checks such as the one in ModulesThatDoNotLoad that the thread has none.
    SetErrorInfo(0, nullptr);
    CoUninitialize();
    IsolatedTest::TearDown();
  }
  // Lets the server write its own keys through its registration export. Tests that need the class
  // absent, or served by another path, skip this or overwrite the result.
  void RegisterServer() { ASSERT_EQ(OrvRegisterModule(ServerPath().c_str()), S_OK); }
};

TEST_F(ActivationTest, UnknownClassIsNotRegistered) {
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C91-1D2E-4F30-8A4B-5C6D7E8F9012");
  void* pv = (void*)0x1;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), &pv), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(pv, nullptr);
  // 3 is CLSCTX_INPROC_SERVER (1) with CLSCTX_INPROC_HANDLER (2).
  EXPECT_EQ(CoGetClassObject(clsid, 3, nullptr, __uuidof(IClassFactory), &pv), REGDB_E_CLASSNOTREG);
  // A key without InprocServer32, and one whose value is not text.
  SetDefault(ClsidKey(clsid), L"a class without a server");
  EXPECT_EQ(CoGetClassObject(clsid, 1, nullptr, __uuidof(IClassFactory), &pv), REGDB_E_CLASSNOTREG);
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (ClsidKey(clsid) + L"\\InprocServer32").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The value exists but is a REG_DWORD. Its four bytes must not be taken for a path, so the
  // answer is the same as for a missing key.
  const DWORD number = 5;
  RegSetValueExW(h, nullptr, 0, REG_DWORD, (const BYTE*)&number, sizeof(number));
  RegCloseKey(h);
  EXPECT_EQ(CoGetClassObject(clsid, 1, nullptr, __uuidof(IClassFactory), &pv), REGDB_E_CLASSNOTREG);
  // With nowhere to put the result the two calls answer differently: E_POINTER from
  // CoCreateInstance, E_INVALIDARG from CoGetClassObject.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), nullptr), E_INVALIDARG);
}

TEST_F(ActivationTest, RegisteredServerIsCreatedThroughTheRegistry) {
  RegisterServer();
  IOrvTestServer* p = nullptr;
  // 0x17 is the sum of the in-process server (1), in-process handler (2), local server (4) and
  // remote server (0x10) bits.
  ASSERT_EQ(CoCreateInstance(CLSID_OrvTestServer, nullptr, 0x17, __uuidof(IOrvTestServer), (void**)&p), S_OK);
  LONG value = 0, calls = 0;
  EXPECT_EQ(p->GetValue(&value, &calls), S_OK);
  EXPECT_EQ(value, 42);
  p->Release();
  for (DWORD ctx : {1u, 3u}) EXPECT_EQ(ValueOf(CLSID_OrvTestServer, ctx), 42) << ctx;

  const OrvComClassCounters c = OrvComTestClassCounters(CLSID_OrvTestServer);
  // One creation above plus two through ValueOf makes three. Each CoCreateInstance counts both as
  // a class object request and as a creation.
  EXPECT_EQ(c.classObjectRequests, 3u);
  EXPECT_EQ(c.creations, 3u);
  EXPECT_LE(c.loads, 1u) << "loaded at most once (earlier tests of this process may have loaded it)";
  EXPECT_GE(OrvComTestLoadedModuleCount(), 1u);

  // DllMain got the load base, the module handle every other call uses.
  auto instance = OrvComTestServerExport<OrvTestServerInstanceFn>(ORV_TESTSERVER_DLLMAIN_INSTANCE);
  auto entry = OrvComTestServerExport<void*>("DllGetClassObject");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance(), OrvModuleFromAddress(entry));
  // Three activations and the registration before them all went through the same loaded module, so
  // its entry point ran once.
  EXPECT_EQ(OrvComTestServerExport<OrvTestServerCounterFn>(ORV_TESTSERVER_DLLMAIN_CALLS)(), 1);

  // Removing the keys is enough to make the class unknown, even though this process has already
  // loaded the module.
  ASSERT_EQ(OrvUnregisterModule(ServerPath().c_str()), S_OK);
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, ClassObjectWithoutTheAskedInterface) {
  RegisterServer();
  void* pv = (void*)0x1;
  // Here the class object itself lacks the interface. The CoCreateInstance below fails one step
  // later, when the created object is asked for it.
  EXPECT_EQ(CoGetClassObject(CLSID_OrvTestServer, CLSCTX_ALL, nullptr, __uuidof(IStream), &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  OrvCountingClassFactory<Fake> factory;
  OrvScopedClassOverride override(CLSID_OrvTestServer, &factory);
  EXPECT_EQ(CoGetClassObject(CLSID_OrvTestServer, CLSCTX_ALL, nullptr, __uuidof(IStream), &pv), E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(CLSID_OrvTestServer, nullptr, CLSCTX_ALL, __uuidof(IStream), &pv), E_NOINTERFACE);
  // An object made for the failed creation must have been released again, not leaked.
  EXPECT_EQ(factory.LiveObjects(), 0);
}

TEST_F(ActivationTest, ExpandableServerPathAndLowerCaseKey) {
  RegisterServer();
  const std::string server = OrvComTestServerPath();
  const std::string dir = server.substr(0, server.find_last_of('/'));
  const std::string file = server.substr(server.find_last_of('/') + 1);
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORV_TEST_SERVER_DIR", orv::Utf8ToWide(dir).c_str()));
  // Overwrites the plain path that RegisterServer stored. For a server at /a/b.so the variable
  // holds /a and the value becomes %ORV_TEST_SERVER_DIR%\b.so, so the test covers both the
  // expansion and the backslash.
  SetInproc(CLSID_OrvTestServer, L"%ORV_TEST_SERVER_DIR%\\" + orv::Utf8ToWide(file), REG_EXPAND_SZ);
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 42);
  // A null value deletes the variable, so later tests in this process don't see it.
  SetEnvironmentVariableW(L"ORV_TEST_SERVER_DIR", nullptr);

  // The refusing class's key is written in lower case; its factory's HRESULT and error
  // information come back unchanged.
  void* pv = (void*)0x1;
  EXPECT_EQ(CoCreateInstance(CLSID_OrvTestServerRefusing, nullptr, CLSCTX_ALL, __uuidof(IUnknown), &pv),
            E_ACCESSDENIED);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(TakeErrorDescription(), ORV_TESTSERVER_REFUSAL);
  // A creation that the factory refuses is not counted.
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvTestServerRefusing).creations, 0u);
}

TEST_F(ActivationTest, ProgIds) {
  RegisterServer();
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(ORV_TESTSERVER_PROGID, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_OrvTestServer);
  // Cleared so that the next comparison can't pass on the result of the previous call.
  clsid = GUID_NULL;
  ASSERT_EQ(CLSIDFromProgID(ORV_TESTSERVER_VI_PROGID, &clsid), S_OK) << "through CurVer";
  EXPECT_EQ(clsid, CLSID_OrvTestServer);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_OrvTestServer, &progId), S_OK);
  EXPECT_STREQ(progId, ORV_TESTSERVER_PROGID);
  // The string comes from the task allocator and belongs to the caller.
  CoTaskMemFree(progId);
  // progId still holds the freed pointer here, so the null check that follows shows that the
  // failing call reset it.
  EXPECT_EQ(ProgIDFromCLSID(CLSID_OrvTestServerRefusing, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(CLSIDFromProgID(L"No.Such.Class", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);

  // The current version wins over the ProgID's own CLSID; a CurVer loop ends.
  SetDefault(L"Chain.A\\CLSID", L"{00000000-0000-0000-0000-0000000000A1}");
  SetDefault(L"Chain.A\\CurVer", L"Chain.A.2");
  SetDefault(L"Chain.A.2\\CLSID", L"{00000000-0000-0000-0000-0000000000A2}");
  ASSERT_EQ(CLSIDFromProgID(L"chain.a", &clsid), S_OK) << "names ignore case";
  EXPECT_EQ(clsid, orv::GuidFromLiteral("00000000-0000-0000-0000-0000000000A2"));
  SetDefault(L"Loop.A\\CLSID", L"{00000000-0000-0000-0000-0000000000B1}");
  SetDefault(L"Loop.A\\CurVer", L"Loop.B");
  SetDefault(L"Loop.B\\CLSID", L"{00000000-0000-0000-0000-0000000000B2}");
  SetDefault(L"Loop.B\\CurVer", L"Loop.A");
  // Loop.A leads to Loop.B and back again. The test asks that the lookup ends with success and
  // leaves open which of the two CLSIDs it returns.
  EXPECT_EQ(CLSIDFromProgID(L"Loop.A", &clsid), S_OK);
  // Text that does not parse as a CLSID gives the same code as a ProgID that does not exist.
  SetDefault(L"Broken\\CLSID", L"not a clsid");
  EXPECT_EQ(CLSIDFromProgID(L"Broken", &clsid), CO_E_CLASSSTRING);

  ASSERT_EQ(OrvUnregisterModule(ServerPath().c_str()), S_OK);
  EXPECT_EQ(CLSIDFromProgID(ORV_TESTSERVER_PROGID, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_OrvTestServer, &progId), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, ModulesThatDoNotLoad) {
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C92-1D2E-4F30-8A4B-5C6D7E8F9012");
  {
    // The inner block closes the stream, so the text has reached the file before dlopen reads it.
    std::ofstream garbage(Path("garbage.so"));
    garbage << "this is not a shared object";
  }
  // Drops any older loader error, so the dlerror call below reports on this dlopen alone.
  dlerror();
  ASSERT_EQ(dlopen(Path("garbage.so").c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  // The loader's reason, without the path it starts with (the runtime opens the real path).
  std::wstring garbageWhy = orv::Utf8ToWide(dlerror());
  // Keeps what follows the last ": ". A message such as "/tmp/garbage.so: invalid ELF header"
  // becomes "invalid ELF header".
  garbageWhy = garbageWhy.substr(garbageWhy.rfind(L": ") + 2);
  // Three different causes that must give one and the same HRESULT; the debugger output is what
  // tells them apart.
  struct Case {
    const char* what;
    std::wstring path;
    std::wstring expectedLine;  // a part of the debugger output
  } cases[] = {
      {"missing file", WinPath("missing.so"), L"missing.so"},
      {"not a shared object", WinPath("garbage.so"), garbageWhy},
      {"another drive", L"D:\\server.so", L"D:\\server.so"},
  };
  for (const Case& c : cases) {
    SetInproc(clsid, c.path);
    OrvDebugOutputCaptureBegin();
    void* pv = (void*)0x1;
    // 0x8007007E is ERROR_MOD_NOT_FOUND (126) as an HRESULT.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), &pv), (HRESULT)0x8007007E)
        << c.what;
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), &pv), (HRESULT)0x8007007E) << c.what;
    const std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
    OrvDebugOutputCaptureEnd();
    EXPECT_TRUE(Contains(lines, c.expectedLine)) << c.what;
    EXPECT_FALSE(OrvComTestThreadHasErrorInfo()) << "activation leaves the error information alone";

    // Starts at a value that is not a stage, so the check below proves that the call stored one.
    int stage = -1;
    EXPECT_EQ(OrvCallModuleRegistration(c.path.c_str(), FALSE, &stage), (HRESULT)0x8007007E) << c.what;
    EXPECT_EQ(stage, OrvModuleCallLoad);
    // Registration does set error information, where activation does not. Taking it here also
    // clears it, which the next round needs for its check that activation left none behind.
    EXPECT_NE(TakeErrorDescription().find(c.expectedLine), std::wstring::npos) << c.what;
  }
  // Failed attempts to load are not counted as loads.
  EXPECT_EQ(OrvComTestClassCounters(clsid).loads, 0u);
}

TEST_F(ActivationTest, ModuleWithoutTheExports) {
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C93-1D2E-4F30-8A4B-5C6D7E8F9012");
  const std::wstring platwin = PlatwinPath();
  ASSERT_FALSE(platwin.empty());
  // The runtime's own library loads without trouble but lacks the server exports. The failure
  // therefore comes after loading, with another code than in ModulesThatDoNotLoad.
  SetInproc(clsid, platwin);
  void* pv = (void*)0x1;
  EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), &pv), CO_E_ERRORINDLL);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), &pv), CO_E_ERRORINDLL);
  int stage = -1;
  // TRUE asks for unregistration, which is why the description names DllUnregisterServer.
  EXPECT_EQ(OrvCallModuleRegistration(platwin.c_str(), TRUE, &stage), CO_E_ERRORINDLL);
  EXPECT_EQ(stage, OrvModuleCallEntryPoint);
  EXPECT_NE(TakeErrorDescription().find(L"DllUnregisterServer"), std::wstring::npos);
  EXPECT_EQ(OrvRegisterModule(platwin.c_str()), CO_E_ERRORINDLL);
}

TEST_F(ActivationTest, DllMainRefusingGivesDllInitFailedOnce) {
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C94-1D2E-4F30-8A4B-5C6D7E8F9012");
  // The copy has the same bytes as the working server, so its path is what sets it apart. As a
  // separate file it is also loaded as a separate module, with counters of its own.
  std::filesystem::copy_file(OrvComTestServerPath(), Path("dllmain-fails.so"));
  SetInproc(clsid, WinPath("dllmain-fails.so"));
  // The second round must get the same failure from what was remembered, since DllMain may not run
  // again; the counter below confirms it.
  for (int i = 0; i < 2; ++i) {
    void* pv = (void*)0x1;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), &pv),
              HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(pv, nullptr);
  }
  EXPECT_EQ(OrvRegisterModule(WinPath("dllmain-fails.so").c_str()), HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED));
  // RTLD_NOLOAD returns a handle only if the module is already in the process, so this proves the
  // module stayed loaded without loading it. The handle adds a reference, which dlclose gives
  // back.
  void* copy = dlopen(Path("dllmain-fails.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(copy, nullptr) << "loaded, never unloaded";
  // Looked up through the copy's own handle, because the ordinary server module may be loaded too
  // and has its own counter.
  auto calls = (OrvTestServerCounterFn)dlsym(copy, ORV_TESTSERVER_DLLMAIN_CALLS);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls(), 1) << "DllMain runs once per module";
  dlclose(copy);
  // The load itself succeeded and counts, although DllMain then refused.
  EXPECT_EQ(OrvComTestClassCounters(clsid).loads, 1u);
}

TEST_F(ActivationTest, InProcessRegistrationsShadowAndRevoke) {
  RegisterServer();
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 42);
  // Declared outside the block so that both factories outlive their registrations.
  OrvCountingClassFactory<Fake> first, second;
  {
    // Registers the factory for the length of this block; the checks after the closing brace show
    // that its reference and its table entry are gone.
    OrvScopedClassOverride a(CLSID_OrvTestServer, &first);
    ASSERT_EQ(a.hr(), S_OK);
    EXPECT_EQ(first.References(), 1u) << "the table holds a reference";
    EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 7);
    EXPECT_EQ(first.CreateCalls(), 1);

    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_OrvTestServer, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, a.cookie());
    EXPECT_EQ(OrvComTestRegisteredClassCount(), 2u);
    EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 7);
    EXPECT_EQ(second.CreateCalls(), 1) << "the later registration shadows the earlier";
    EXPECT_EQ(first.CreateCalls(), 1);

    // Revoking drops the table's reference at once and uses up the cookie. The earlier
    // registration becomes visible again, so the next ValueOf reaches `first` for the second time.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(second.References(), 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 7);
    EXPECT_EQ(first.CreateCalls(), 2);
  }
  EXPECT_EQ(first.References(), 0u);
  EXPECT_EQ(OrvComTestRegisteredClassCount(), 0u);
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 42) << "the registry's class again";
  EXPECT_EQ(first.LiveObjects() + second.LiveObjects(), 0);

  DWORD cookie = 1;
  EXPECT_EQ(CoRegisterClassObject(CLSID_OrvTestServer, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(CLSID_OrvTestServer, &first, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr),
            E_INVALIDARG);
  // 0 is what a refused registration stores in the cookie, so it must not name an entry.
  EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
}

TEST_F(ActivationTest, FreeUnusedLibrariesRecordsTheModulesAnswers) {
  RegisterServer();
  IOrvTestServer* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_OrvTestServer, nullptr, CLSCTX_ALL, __uuidof(IOrvTestServer), (void**)&object),
            S_OK);
  CoFreeUnusedLibraries();
  OrvComClassCounters c = OrvComTestClassCounters(CLSID_OrvTestServer);
  // One query for one CoFreeUnusedLibraries call: the module is asked once and its answer is
  // recorded.
  EXPECT_EQ(c.canUnloadQueries, 1u);
  EXPECT_EQ(c.lastCanUnloadNow, S_FALSE) << "an object is alive";
  object->Release();
  CoFreeUnusedLibraries();
  c = OrvComTestClassCounters(CLSID_OrvTestServer);
  EXPECT_EQ(c.canUnloadQueries, 2u);
  EXPECT_EQ(c.lastCanUnloadNow, S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_OrvTestServer, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), (void**)&factory),
            S_OK);
  // A lock must keep the module in use even when none of its objects is alive.
  factory->LockServer(TRUE);
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvTestServer).lastCanUnloadNow, S_FALSE) << "locked";
  factory->LockServer(FALSE);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_OrvTestServer).lastCanUnloadNow, S_OK);
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 42) << "nothing was unloaded";
}

// A factory that blocks inside CreateInstance until told to go on.
struct BlockingObject : OrvTestObject<IOrvTestServer> {
  STDMETHODIMP GetValue(LONG* value, LONG*) override {
    *value = 1;
    return S_OK;
  }
  STDMETHODIMP Fail(HRESULT hr, LPCOLESTR) override { return hr; }
};
// Shakes hands with the test through two events: the factory sets `entered` when a call is inside
// it, and the test sets `proceed` to let that call finish.
class BlockingFactory final : public OrvTestObject<IClassFactory> {
 public:
  // Both are manual-reset events, so a signal stays set and is not lost if it comes before the
  // other side starts to wait.
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~BlockingFactory() override {
    CloseHandle(entered);
    CloseHandle(proceed);
  }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    SetEvent(entered);
    // A safety bound, not a measurement: a runtime holding its lock here would deadlock the test.
    if (WaitForSingleObject(proceed, 30000) != WAIT_OBJECT_0) return E_ABORT;
    // The new object starts with one reference and QueryInterface adds the caller's. Releasing the
    // first leaves the caller as sole owner, or destroys the object if the interface was refused.
    auto* object = new BlockingObject();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

TEST_F(ActivationTest, NoLockIsHeldWhileAFactoryRuns) {
  const CLSID blocking = orv::GuidFromLiteral("3A5B7C95-1D2E-4F30-8A4B-5C6D7E8F9012");
  const CLSID other = orv::GuidFromLiteral("3A5B7C96-1D2E-4F30-8A4B-5C6D7E8F9012");
  // Allocated on the heap and released by hand at the end. The registration `a` holds a reference
  // of its own, so the factory lives on until `a` leaves scope.
  auto* factory = new BlockingFactory();
  OrvCountingClassFactory<Fake> otherFactory;
  OrvScopedClassOverride a(blocking, static_cast<IClassFactory*>(factory));
  OrvScopedClassOverride b(other, &otherFactory);
  // Written by the thread and read after join, so it needs no lock.
  HRESULT blocked = E_FAIL;
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown* p = nullptr;
    blocked = CoCreateInstance(blocking, nullptr, CLSCTX_ALL, __uuidof(IUnknown), (void**)&p);
    if (p) p->Release();
    CoUninitialize();
  });
  // From here on the other thread is known to be inside CreateInstance. Without this wait the
  // calls below might run before it got there and prove nothing.
  ASSERT_EQ(WaitForSingleObject(factory->entered, 30000), WAIT_OBJECT_0);
  // While the factory runs on the other thread, this one activates, registers and revokes.
  EXPECT_EQ(ValueOf(other), 7);
  DWORD cookie = 0;
  // Uses the very class whose factory is busy, so a lock held for a single class would show up as
  // well.
  EXPECT_EQ(CoRegisterClassObject(blocking, &otherFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  CoFreeUnusedLibraries();
  // Must come before join: otherwise the thread would sit out its 30 seconds and return E_ABORT.
  SetEvent(factory->proceed);
  t.join();
  EXPECT_EQ(blocked, S_OK);
  factory->Release();
}

TEST_F(ActivationTest, NestedActivationFromInsideAFactory) {
  struct Outer : OrvTestObject<IClassFactory> {
    CLSID inner;
    // Enters the runtime again on the same thread, in the middle of an activation. A lock held
    // around the factory call would be taken a second time here.
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
      return CoCreateInstance(inner, nullptr, CLSCTX_ALL, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  };
  RegisterServer();
  auto* outer = new Outer();
  outer->inner = CLSID_OrvTestServer;
  const CLSID clsid = orv::GuidFromLiteral("3A5B7C97-1D2E-4F30-8A4B-5C6D7E8F9012");
  {
    OrvScopedClassOverride o(clsid, static_cast<IClassFactory*>(outer));
    // 42 is the server module's value, which shows that the object came through the inner
    // activation.
    EXPECT_EQ(ValueOf(clsid), 42);
  }
  outer->Release();
}

TEST_F(ActivationTest, OleRunCallsRunWhenThereIsOne) {
  struct Runnable : OrvTestObject<IRunnableObject> {
    int runs = 0;
    STDMETHODIMP GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
    STDMETHODIMP Run(void*) override {
      ++runs;
      // S_FALSE differs from the S_OK that OleRun gives for a plain object, so the test can tell
      // that Run's result was passed on.
      return S_FALSE;
    }
    STDMETHODIMP_(BOOL) IsRunning() override { return runs > 0; }
    STDMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
    STDMETHODIMP SetContainedObject(BOOL) override { return S_OK; }
  };
  auto* runnable = new Runnable();
  EXPECT_EQ(OleRun(static_cast<IRunnableObject*>(runnable)), S_FALSE) << "Run's own answer";
  EXPECT_EQ(runnable->runs, 1);
  // OleRun must release the interface it asked for, leaving the creator's reference alone.
  EXPECT_EQ(runnable->References(), 1u);
  runnable->Release();
  // An object without IRunnableObject has nothing to start, and that counts as success.
  auto* plain = new Fake();
  EXPECT_EQ(OleRun(static_cast<IOrvTestServer*>(plain)), S_OK);
  plain->Release();
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

// ---------------------------------------------------------------- a fresh process

ORV_CHILD_ROLE(concurrent_first_requests) {
  // Runs in a child process, so the first load and the first class object are made here. The exit
  // code names the step that failed: 10 threads not ready, 11 a request failed, 12 different class
  // objects, 13 exports not found, 14 wrong counters, 15 a second registration went wrong.
  constexpr int kThreads = 8;
  // Manual reset, so one SetEvent releases all eight threads; an auto-reset event would let a
  // single one through.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ready{0};
  // Sized before the threads start, and each thread writes its own slot, so the vectors need no
  // lock.
  std::vector<IClassFactory*> seen(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ready.fetch_add(1);
      WaitForSingleObject(go, INFINITE);
      results[i] = CoGetClassObject(CLSID_OrvTestServer, CLSCTX_ALL, nullptr, __uuidof(IClassFactory),
                                    (void**)&seen[i]);
      CoUninitialize();
    });
  }
  // Waits until all threads have entered the apartment, so that their requests start as close
  // together as possible.
  if (!orvtest::WaitUntil([&] { return ready.load() == kThreads; })) return 10;
  SetEvent(go);
  for (auto& t : threads) t.join();
  CloseHandle(go);
  int failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i] != S_OK || !seen[i]) {
      std::fprintf(stderr, "thread %d: 0x%08X\n", i, (unsigned)results[i]);
      return 11;
    }
    // The pointers are compared while every thread's reference is still held; the loop below then
    // gives all of them back.
    if (seen[i] != seen[0]) ++failures;
  }
  for (IClassFactory* f : seen) f->Release();
  if (failures) {
    std::fprintf(stderr, "%d threads got another class object\n", failures);
    return 12;
  }
  const OrvComClassCounters c = OrvComTestClassCounters(CLSID_OrvTestServer);
  auto dllMainCalls = OrvComTestServerExport<OrvTestServerCounterFn>(ORV_TESTSERVER_DLLMAIN_CALLS);
  auto made = OrvComTestServerExport<OrvTestServerCounterFn>(ORV_TESTSERVER_CLASS_OBJECTS_MADE);
  if (!dllMainCalls || !made) return 13;
  std::fprintf(stderr, "requests %llu loads %llu DllMain %d class objects %d modules %zu\n",
               (unsigned long long)c.classObjectRequests, (unsigned long long)c.loads, (int)dllMainCalls(),
               (int)made(), OrvComTestLoadedModuleCount());
  // Eight requests must have shared one load, one DllMain call, one class object and one module.
  if (c.classObjectRequests != kThreads || c.loads != 1 || dllMainCalls() != 1 || made() != 1 ||
      OrvComTestLoadedModuleCount() != 1)
    return 14;
  // Registering again through the same module does not run DllMain again.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HRESULT hr = OrvRegisterModule(ServerPath().c_str());
  CoUninitialize();
  if (hr != S_OK || dllMainCalls() != 1) return 15;
  return 0;
}

TEST_F(ActivationTest, ConcurrentFirstRequestsGetOneClassObjectAndOneLoad) {
  RegisterServer();  // into the per-test registry, which the child shares
  EXPECT_EQ(orvtest::RunChild("concurrent_first_requests"), 0);
}

// ---------------------------------------------------------------- the regsvr tool

std::string RegsvrPath() {
#ifdef ORV_REGSVR_PATH
  // The build may fix the tool's path; otherwise it is expected in the directory of the test
  // executable.
  return ORV_REGSVR_PATH;
#else
  return OrvExecutableDir() + "/regsvr";
#endif
}

// Runs regsvr with `args`; returns its exit code and what it wrote to stderr.
int RunRegsvr(const std::vector<std::string>& args, const std::string& errFile, std::string* err) {
  // Owns the strings that argv points into. It has to be complete before the pointers are taken,
  // since growing the vector would move them.
  std::vector<std::string> all{RegsvrPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Sends stderr to a file, truncated for each run, so `err` holds the text of this run alone and
  // the child can't stall on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error directly. In that case there is no child to wait for and `err`
  // keeps its old content.
  if (rc != 0) return -1;
  int status = 0;
  // The file is read after the child has ended, when its output is complete.
  waitpid(pid, &status, 0);
  std::ifstream in(errFile);
  err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A child killed by a signal gives 128 plus the signal number, as shells do: signal 11 becomes
  // 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ActivationTest, RegsvrRegistersUnregistersAndExplainsFailures) {
  if (access(RegsvrPath().c_str(), X_OK) != 0) GTEST_SKIP() << "regsvr not built beside the tests";
  const std::string errFile = Path("regsvr.err");
  std::string err;
  EXPECT_EQ(RunRegsvr({OrvComTestServerPath()}, errFile, &err), 0) << err;
  // The keys were written by another process, so this also shows that regsvr and the test work on
  // the same registry.
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), 42);
  EXPECT_EQ(RunRegsvr({"/u", OrvComTestServerPath()}, errFile, &err), 0) << err;
  EXPECT_EQ(ValueOf(CLSID_OrvTestServer), REGDB_E_CLASSNOTREG);

  // The exit code tells the stages apart: 3 for a module that does not load, 4 for a missing entry
  // point, 1 for wrong usage.
  EXPECT_EQ(RunRegsvr({Path("missing.so")}, errFile, &err), 3);
  EXPECT_NE(err.find("missing.so"), std::string::npos) << err;
  EXPECT_NE(err.find("0x8007007E"), std::string::npos) << err;
  // Even with /s the reason is still written to stderr.
  EXPECT_EQ(RunRegsvr({"/s", orv::WideToUtf8(PlatwinPath())}, errFile, &err), 4);
  EXPECT_NE(err.find("DllRegisterServer"), std::string::npos) << err;
  EXPECT_EQ(RunRegsvr({}, errFile, &err), 1);
  EXPECT_NE(err.find("usage"), std::string::npos) << err;
  EXPECT_EQ(RunRegsvr({"/x", "a.so"}, errFile, &err), 1);
}

}  // namespace

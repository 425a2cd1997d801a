// The component's module: its exports (class objects, the unload test, the entry point), its object
// map, what happens at load, and its resources.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceModule.h"
#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekLogging.h"
#include "VekXml.h"
#include "test/OrvComTest.h"

namespace {

// The six classes in the order of the object map, with their implementation classes.
struct ComponentClass {
  // Compared with the name in the object map, and used to label failures.
  const char* implementation;
  CLSID clsid;
  // The sort key expected in the object map entry's nOrder.
  LONG order;
};
// The tests look only for the classes in this table. A class added to the module needs a row here,
// or the object map and activation tests will pass without having looked at it.
const ComponentClass kClasses[] = {
    {"COrvThumbnailAudio", CLSID_OrvThumbnailAudio, EOrvObjectMapOrder_Audio},
    {"COrvThumbnailFactory", CLSID_OrvThumbnailFactory, EOrvObjectMapOrder_Factory},
    {"COrvThumbnailGenerator", CLSID_OrvThumbnailGenerator, EOrvObjectMapOrder_Generator},
    {"COrvThumbnailImage", CLSID_OrvThumbnailImage, EOrvObjectMapOrder_Image},
    {"COrvThumbnailService", CLSID_OrvThumbnailService, EOrvObjectMapOrder_Service},
    {"COrvThumbnailVideo", CLSID_OrvThumbnailVideo, EOrvObjectMapOrder_Video},
};

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT (*)();
using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// The component's module, loaded as the COM runtime loads it (the runtime's dlopen of the same
// path finds this copy).
class ComponentModule {
 public:
  // RTLD_LOCAL keeps the module's symbols apart from the copy of the core linked into this test,
  // and RTLD_NOW makes an unresolved symbol fail here instead of at a later call. A failure leaves
  // the pointers null, and Loaded reports it.
  ComponentModule() {
    handle_ = dlopen(ORV_COMPONENT_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(handle_, "DllCanUnloadNow"));
    dllMain = reinterpret_cast<DllMainFn>(dlsym(handle_, "DllMain"));
  }
  // Gives back only the reference taken by the constructor. OnceLoadedTheModuleStays checks that
  // the module remains in memory after a balanced load and unload.
  ~ComponentModule() {
    if (handle_) dlclose(handle_);
  }
  // A library that opens but lacks one of the three exports does not count as loaded either.
  bool Loaded() const { return handle_ && getClassObject && canUnloadNow && dllMain; }
  // The value from dlopen is not used as an HMODULE; the handle is looked up from the address of a
  // function inside the module. Call this only after Loaded has returned true.
  HMODULE Handle() const { return OrvModuleFromAddress(reinterpret_cast<const void*>(getClassObject)); }

  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
  DllMainFn dllMain = nullptr;

 private:
  void* handle_ = nullptr;
};

// COM requires an object to return the same pointer each time it is asked for IUnknown, so equal
// results mean the same object. The reference is released before returning, which makes the result
// good for comparison only, and only while the caller still holds the object. Null comes back for
// a null pointer or a failed query.
IUnknown* Identity(IUnknown* p) {
  IUnknown* id = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_IUnknown, (void**)&id))) return nullptr;
  id->Release();
  return id;
}

// Gives each test an initialised COM apartment and an open handle to the component's module. Two
// copies of the core are in play: the one inside the loaded module, reached through module_, and
// the one linked into this test, reached directly through names such as _AtlModule. Their global
// state is separate, so a change to one does not show in the other.
class ModuleTest : public orvtest::IsolatedTest {
 protected:
  // S_OK is demanded here, so S_FALSE, the sign that COM was already initialised on this thread,
  // fails the test.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_TRUE(module_.Loaded()) << dlerror();
  }
  void TearDown() override {
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // The classes the module serves (those whose issue has landed), in map order.
  std::vector<ComponentClass> ServedClasses() {
    // Asking is not free of side effects: each served class gets its class object made by this
    // call. A class that is not served must answer with CLASS_E_CLASSNOTAVAILABLE; another error
    // is reported as a failure instead of being taken for absence.
    std::vector<ComponentClass> served;
    for (const ComponentClass& c : kClasses) {
      IUnknown* cf = nullptr;
      const HRESULT hr = module_.getClassObject(c.clsid, IID_IUnknown, (void**)&cf);
      if (hr == S_OK) {
        served.push_back(c);
        cf->Release();
      } else {
        EXPECT_EQ(hr, CLASS_E_CLASSNOTAVAILABLE) << c.implementation;
      }
    }
    return served;
  }

  // Constructed before SetUp and destroyed after TearDown, so the module's handle outlasts
  // CoUninitialize.
  ComponentModule module_;
};

// ---------------------------------------------------------------- object map and class objects

TEST_F(ModuleTest, TheObjectMapListsTheWrittenClassesInTheirOrder) {
  // The core linked into this test is the module's object map without its exports: each class
  // written so far has its order key and is named by its implementation class.
  std::map<LONG, std::string> listed;
  // This walks the map linked into the test, not the one in the loaded module. Entries that match
  // no row of kClasses are passed over.
  for (size_t i = 0; i < ATL::orvdetail::ObjectMapSize(); ++i) {
    const ATL::_ATL_OBJMAP_ENTRY* e = ATL::orvdetail::ObjectMapAt(i);
    for (const ComponentClass& c : kClasses) {
      if (*e->pclsid != c.clsid) continue;
      EXPECT_EQ(e->nOrder, c.order) << c.implementation;
      EXPECT_STREQ(e->pszName, c.implementation);
      EXPECT_NE(e->pfnGetClassObject, nullptr) << c.implementation << " is creatable";
      listed[e->nOrder] = e->pszName;
    }
  }
  // The module serves exactly those classes, and no other.
  std::map<LONG, std::string> served;
  // The loaded module is now asked the same question. Equal maps mean that both copies of the core
  // carry the same classes under the same keys.
  for (const ComponentClass& c : ServedClasses()) served[c.order] = c.implementation;
  EXPECT_EQ(served, listed);
}

TEST_F(ModuleTest, AForeignClsidIsNotAvailable) {
  // Besides classes of another library, the list holds the null GUID and a type library's id,
  // neither of which names a class.
  for (const CLSID& foreign : {CLSID_OrvItem, CLSID_OrvEnum, GUID_NULL, LIBID_OrvThumbnailServiceLib}) {
    // Starts as a non-null value so that the check below proves the function cleared it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(module_.getClassObject(foreign, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
  }
  // The class is foreign here too, yet the answer is E_POINTER, so the output pointer is checked
  // before the class is looked up.
  EXPECT_EQ(module_.getClassObject(CLSID_OrvItem, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleTest, OneClassObjectPerClass) {
  const std::vector<ComponentClass> served = ServedClasses();
  if (served.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  std::set<IUnknown*> identities;
  for (const ComponentClass& c : served) {
    IClassFactory* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(module_.getClassObject(c.clsid, IID_IClassFactory, (void**)&first), S_OK);
    ASSERT_EQ(module_.getClassObject(c.clsid, IID_IUnknown, (void**)&second), S_OK);
    // Both references are still held here, which Identity needs for a meaningful comparison.
    EXPECT_EQ(Identity(first), Identity(second)) << c.implementation;
    // An interface the class object lacks: its QueryInterface answer, and no pointer.
    void* none = reinterpret_cast<void*>(0x1);
    // The class is served, so the error must come from the interface query and not be the one for
    // an unknown class.
    EXPECT_EQ(module_.getClassObject(c.clsid, IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // The set relies on the module keeping its class objects after the releases below. If one were
    // destroyed, a later one could get the same address and the set would come out too small.
    identities.insert(Identity(first));
    first->Release();
    second->Release();
  }
  EXPECT_EQ(identities.size(), served.size()) << "each class has its own class object";
}

TEST_F(ModuleTest, ConcurrentFirstRequestsMakeOneClassObject) {
  const std::vector<ComponentClass> served = ServedClasses();
  if (served.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  // ServedClasses made the class objects already; a copy of the module loaded from elsewhere has
  // none yet.
  const std::string copy = Path("copy/libOrvThumbnailService.so");
  std::filesystem::create_directories(Path("copy"));
  // A file at another path is loaded as a separate library with its own globals, so its class
  // objects do not exist yet.
  std::filesystem::copy_file(ORV_COMPONENT_MODULE, copy);
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);

  constexpr int kThreads = 8;
  // The slots are created before the threads start and each thread writes only its own index, so
  // the vectors need no lock.
  std::vector<IUnknown*> got(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> hold(m);
        // The gate lets the threads make their requests as close together as possible. Waiting on
        // the flag, not just on the signal, means a thread that arrives after notify_all still
        // gets through.
        cv.wait(hold, [&] { return go; });
      }
      // This calls the export directly and does not go through the COM runtime, so the worker
      // threads do not initialise COM.
      results[i] = getClassObject(served.front().clsid, IID_IUnknown, (void**)&got[i]);
    });
  }
  {
    std::lock_guard<std::mutex> hold(m);
    go = true;
  }
  cv.notify_all();
  // The results are read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK);
    // Every request was for IUnknown, so the pointers can be compared directly without Identity.
    EXPECT_EQ(got[i], got[0]);
  }
  // Each successful request added a reference, so the same pointer is released once per thread.
  for (IUnknown* p : got)
    if (p) p->Release();
  // The class objects are the module's until it goes: the copy stays loaded.
}

TEST_F(ModuleTest, ActivationThroughTheRegistryReachesTheSameClassObject) {
  const std::vector<ComponentClass> served = ServedClasses();
  if (served.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  // Writes the module's classes into this test's registry, where CoGetClassObject looks them up.
  ASSERT_EQ(OrvRegisterModule(orvtest::ToWin(ORV_COMPONENT_MODULE).c_str()), S_OK);
  for (const ComponentClass& c : served) {
    IUnknown* direct = nullptr;
    IUnknown* activated = nullptr;
    ASSERT_EQ(module_.getClassObject(c.clsid, IID_IUnknown, (void**)&direct), S_OK);
    ASSERT_EQ(CoGetClassObject(c.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, (void**)&activated), S_OK)
        << c.implementation;
    // Equal identities show that the runtime uses the copy already loaded. A second copy in the
    // process would have its own class objects and its own lock count.
    EXPECT_EQ(Identity(direct), Identity(activated)) << c.implementation;
    direct->Release();
    activated->Release();
  }
}

// ---------------------------------------------------------------- unloading

TEST_F(ModuleTest, CanUnloadOnlyWhileNothingHoldsTheModule) {
  const std::vector<ComponentClass> served = ServedClasses();
  // ServedClasses has just made and released the class objects, so this also shows that having
  // made them does not block unloading.
  EXPECT_EQ(module_.canUnloadNow(), S_OK) << "a fresh module, class objects made";
  if (served.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  // The plug-in registration key exists, so a plug-in factory starts its listener thread.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Closing the handle leaves the key in the registry, which is all the test needs.
  RegCloseKey(key);

  IClassFactory* cf = nullptr;
  ASSERT_EQ(module_.getClassObject(served.front().clsid, IID_IClassFactory, (void**)&cf), S_OK);
  EXPECT_EQ(module_.canUnloadNow(), S_OK) << "a class object holds no lock";
  // Server locks are counted, not switched: after two locks and one unlock, one is left and the
  // module must still refuse. Only the second unlock brings the answer back to S_OK.
  EXPECT_EQ(cf->LockServer(TRUE), S_OK);
  EXPECT_EQ(module_.canUnloadNow(), S_FALSE);
  EXPECT_EQ(cf->LockServer(TRUE), S_OK);
  EXPECT_EQ(cf->LockServer(FALSE), S_OK);
  EXPECT_EQ(module_.canUnloadNow(), S_FALSE) << "one lock left";
  EXPECT_EQ(cf->LockServer(FALSE), S_OK);
  EXPECT_EQ(module_.canUnloadNow(), S_OK);
  cf->Release();

  // Every live object holds the module; a creation that fails leaves nothing behind.
  int created = 0;
  for (const ComponentClass& c : served) {
    SCOPED_TRACE(c.implementation);
    ASSERT_EQ(module_.getClassObject(c.clsid, IID_IClassFactory, (void**)&cf), S_OK);
    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    // A class may fail to create in this nearly empty registry, and that is accepted. What matters
    // then is that no pointer is returned and the module's count is back where it was.
    const HRESULT hr = cf->CreateInstance(nullptr, IID_IUnknown, (void**)&first);
    if (FAILED(hr)) {
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(module_.canUnloadNow(), S_OK) << "failed creation: " << std::hex << hr;
      cf->Release();
      continue;
    }
    ++created;
    // Two objects show that the module counts them: releasing the first must not make it
    // unloadable.
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, (void**)&second), S_OK);
    // The class object is let go before the checks, so the two objects are the only things left
    // holding the module.
    cf->Release();
    EXPECT_EQ(module_.canUnloadNow(), S_FALSE);
    first->Release();
    EXPECT_EQ(module_.canUnloadNow(), S_FALSE) << "the second object still lives";
    second->Release();
    // There is no wait before this check, so an object must have given up its hold on the module
    // by the time its last Release returns.
    EXPECT_EQ(module_.canUnloadNow(), S_OK);
  }
  // If every creation failed, the loop would have tested nothing about live objects, and this
  // makes that visible.
  EXPECT_GT(created, 0) << "no class of the module could be created in a bare registry";
}

TEST_F(ModuleTest, CoFreeUnusedLibrariesAsksTheModule) {
  const std::vector<ComponentClass> served = ServedClasses();
  if (served.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  ASSERT_EQ(OrvRegisterModule(orvtest::ToWin(ORV_COMPONENT_MODULE).c_str()), S_OK);
  IClassFactory* cf = nullptr;
  ASSERT_EQ(CoGetClassObject(served.front().clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, (void**)&cf),
            S_OK);
  // The lock makes the module answer S_FALSE, so the first query has a known result that differs
  // from the later one.
  ASSERT_EQ(cf->LockServer(TRUE), S_OK);
  CoFreeUnusedLibraries();
  OrvComClassCounters counters = OrvComTestClassCounters(served.front().clsid);
  // A query must have been made first, otherwise the last answer below would mean nothing.
  ASSERT_GT(counters.canUnloadQueries, 0u);
  EXPECT_EQ(counters.lastCanUnloadNow, S_FALSE);
  ASSERT_EQ(cf->LockServer(FALSE), S_OK);
  // With the lock and the reference gone, the second call must get S_OK. The fixture's own handle
  // keeps the library open whatever the runtime does with its reference.
  cf->Release();
  CoFreeUnusedLibraries();
  counters = OrvComTestClassCounters(served.front().clsid);
  EXPECT_EQ(counters.lastCanUnloadNow, S_OK);
}

// ---------------------------------------------------------------- entry point and load

TEST_F(ModuleTest, TheEntryPointRefusesTheLoadOnlyWhenTheModuleFailedToInitialise) {
  // The loaded module initialised properly, so it accepts all four reasons.
  for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
    EXPECT_EQ(module_.dllMain(module_.Handle(), reason, nullptr), TRUE) << reason;

  // The same module class, linked into this test: a module object marked as failed.
  ASSERT_FALSE(_AtlModule.m_bInitFailed);
  // The flag belongs to a global of this process, so it has to be set back at the end of the test.
  // The checks in between use EXPECT, which carries on after a failure, so the reset is reached.
  _AtlModule.m_bInitFailed = true;
  // Only the process attach can refuse a load; the other three reasons return TRUE even for a
  // failed module.
  EXPECT_EQ(_AtlModule.DllMain(DLL_PROCESS_ATTACH, nullptr), FALSE);
  for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
    EXPECT_EQ(_AtlModule.DllMain(reason, nullptr), TRUE) << reason;
  _AtlModule.m_bInitFailed = false;
}

TEST_F(ModuleTest, TheModuleObjectAndTheLoggerExistBeforeAnyCallAndNothingRunsAtLoad) {
  // This process's copy of the core was set up by static initialisation: the module object is
  // the framework's, and the logger exists without having read its configuration.
  EXPECT_EQ(ATL::_pAtlModule, static_cast<ATL::CAtlModule*>(&_AtlModule));
  EXPECT_EQ(ATL::CAtlModule::m_libid, LIBID_OrvThumbnailServiceLib);
  EXPECT_FALSE(CVekLogging::Instance().IsInitialized());
  EXPECT_EQ(CVekLogConfig::GetReadCount(), 0u);
  EXPECT_STREQ(VekApplicationName, L"Ostrell Orv Platform");
  EXPECT_STREQ(VekApplicationVersion, L"2.7.72");

  // Loading a copy of the module starts no thread.
  auto threads = [] {
    // On Linux this directory has one entry per thread of the process, so counting the entries
    // counts the threads.
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::string copy = Path("copy/libOrvThumbnailService.so");
  std::filesystem::create_directories(Path("copy"));
  std::filesystem::copy_file(ORV_COMPONENT_MODULE, copy);
  // Taken right before the load, after the file work, so that the load is the only step between
  // the two counts.
  const size_t before = threads();
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(threads(), before);
  auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_OK) << "loaded: the lock count is 0";
}

TEST_F(ModuleTest, OnceLoadedTheModuleStays) {
  // A copy nobody else loaded: a balanced load and unload, as LoadTypeLib makes for a module that
  // is not loaded yet, leaves it loaded with its never-destroyed logger and tables.
  const std::string copy = Path("copy/libOrvThumbnailService.so");
  // The copy has its own path, so the handle held by the fixture does not keep it loaded and
  // cannot hide an unload.
  std::filesystem::create_directories(Path("copy"));
  std::filesystem::copy_file(ORV_COMPONENT_MODULE, copy);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(orvtest::ToWin(copy).c_str(), &lib), S_OK);
  lib->Release();
  // RTLD_NOLOAD loads nothing; it returns a handle only if the library is already in memory. Such
  // a handle counts as a reference, which the dlclose below gives back.
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "the module was unloaded";
  dlclose(handle);
}

// ---------------------------------------------------------------- resources

std::string ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD* error = nullptr) {
  // Clears an error left by an earlier call, so the code read below belongs to this lookup.
  SetLastError(0);
  HRSRC found = FindResourceW(module, name, type);
  // Read at once, before another call can overwrite it.
  if (error) *error = found ? 0 : GetLastError();
  // A marker instead of an empty text, because a resource may exist and be empty, as the manifest
  // in TheModuleCarriesItsResources is.
  if (!found) return "<missing>";
  // The memory belongs to the module and needs no freeing; the bytes are copied into the returned
  // string.
  HGLOBAL loaded = LoadResource(module, found);
  const char* bytes = static_cast<const char*>(LockResource(loaded));
  // The size is passed because a resource does not have to end with a null.
  return std::string(bytes, SizeofResource(module, found));
}

TEST_F(ModuleTest, TheModuleCarriesItsResources) {
  const HMODULE m = module_.Handle();
  // The ids have a gap: 102 is not a registry script, and the check after the loop pins that down.
  for (UINT id : {101u, 103u, 104u, 105u, 106u, 107u, 108u}) {
    const std::string script = ResourceBytes(m, MAKEINTRESOURCEW(id), L"REGISTRY");
    EXPECT_NE(script, "<missing>") << id;
    // The placeholder must still be in the stored script, to be replaced when the script is used.
    EXPECT_NE(script.find("%APPID%"), std::string::npos) << id;
  }
  EXPECT_EQ(ResourceBytes(m, MAKEINTRESOURCEW(102), L"REGISTRY"), "<missing>");
  // A search from the end that may match only at position 0 is a test for how the text begins,
  // here with "# ".
  EXPECT_EQ(ResourceBytes(m, MAKEINTRESOURCEW(1), L"TYPELIB").rfind("# ", 0), 0u);

  // The schema lives under the resource type named "RT_RCDATA", not under the numeric type.
  EXPECT_NE(ResourceBytes(m, MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA), ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE).find("<schema>"),
            std::string::npos);
  DWORD error = 0;
  EXPECT_EQ(ResourceBytes(m, MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA), RT_RCDATA, &error), "<missing>");
  // The error says that the type itself is unknown, so the module has no resource at all under the
  // numeric type, not merely none with this id.
  EXPECT_EQ(error, (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);

  wchar_t text[64] = {};
  // LoadStringW returns the number of characters without the terminating null, and
  // OrvThumbnailService has 19.
  EXPECT_EQ(LoadStringW(m, IDS_PROJNAME, text, 64), 19);
  EXPECT_STREQ(text, L"OrvThumbnailService");

  const std::string version = ResourceBytes(m, MAKEINTRESOURCEW(1), RT_VERSION);
  for (const char* line : {"FileVersion=2.7.72.0\n", "ProductVersion=2.7.72.0\n", "CompanyName=Ostrell\n",
                           "FileDescription=Ostrell Orv Platform\n", "InternalName=Ostrell Orv Platform\n",
                           "ProductName=Ostrell Orv Platform\n"})
    EXPECT_NE(version.find(line), std::string::npos) << line;
  // The manifest is there but has no content; a missing one would give the marker text instead.
  EXPECT_EQ(ResourceBytes(m, MAKEINTRESOURCEW(2), RT_MANIFEST), "");
}

TEST_F(ModuleTest, TheSchemaIsTheThumbnailTypeWithThePlatformsNamespaces) {
  const std::string bytes =
      ResourceBytes(module_.Handle(), MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA), ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE);
  // The next line depends on this: it looks for the end of the declaration and cuts there without
  // checking that it was found.
  ASSERT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << "declared as UTF-8";
  // The declaration is dropped because it describes the bytes as UTF-8, which no longer holds for
  // the wide text handed to the parser. The +2 steps over the two characters that close it.
  const std::wstring text = orv::Utf8ToWide(bytes.substr(bytes.find("?>") + 2));
  XmlNode root;
  XmlParseInfo info = XmlDefaultParseInfo();
  ASSERT_NE(root.Load(text.c_str(), &info), nullptr) << info.errorCode;
  ASSERT_EQ(root.GetName(), L"schema");
  const std::vector<XmlNode*> types = root.GetChildrenByName(L"schematype");
  ASSERT_EQ(types.size(), 1u);
  auto attr = [](const XmlNode* n, const wchar_t* name) {
    // An absent attribute gives a marker text, so it can be told from one that is present but
    // empty.
    const XmlAttribute* a = n->FindAttribute(name);
    return a ? a->GetValue() : std::wstring(L"<none>");
  };
  EXPECT_EQ(attr(types[0], L"name"), L"Thumbnail");
  EXPECT_EQ(attr(types[0], L"root"), L"true");

  struct Row {
    const wchar_t *name, *ns, *type, *canbenull, *defaultValue;
  };
  // The order counts, since row i is compared with the i-th property. Nine rows state canbenull
  // and have no default; Draft has a default and no canbenull.
  const Row expected[] = {
      {L"GUID", ORV_NS_METADATA, L"guid", L"false", L"<none>"},
      {L"ItemGUID", ORV_NS_THUMBNAIL, L"guid", L"false", L"<none>"},
      {L"LastModifiedDate", ORV_NS_THUMBNAIL, L"date", L"false", L"<none>"},
      {L"Source", ORV_NS_THUMBNAIL, L"string", L"true", L"<none>"},
      {L"Format", ORV_NS_THUMBNAIL, L"string", L"false", L"<none>"},
      {L"Size", ORV_NS_THUMBNAIL, L"int", L"false", L"<none>"},
      {L"Data", ORV_NS_THUMBNAIL, L"blob", L"false", L"<none>"},
      {L"Width", ORV_NS_THUMBNAIL, L"int", L"true", L"<none>"},
      {L"Height", ORV_NS_THUMBNAIL, L"int", L"true", L"<none>"},
      {L"Draft", ORV_NS_THUMBNAIL, L"bool", L"<none>", L"false"},
  };
  const std::vector<XmlNode*> props = types[0]->GetChildrenByName(L"property");
  // This has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(props.size(), std::size(expected));
  for (size_t i = 0; i < props.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attr(props[i], L"name"), expected[i].name);
    EXPECT_EQ(attr(props[i], L"namespace"), expected[i].ns);
    EXPECT_EQ(attr(props[i], L"type"), expected[i].type);
    EXPECT_EQ(attr(props[i], L"canbenull"), expected[i].canbenull);
    EXPECT_EQ(attr(props[i], L"default"), expected[i].defaultValue);
    // The four are name, namespace, type and either canbenull or default. The count catches an
    // additional attribute that the comparisons above would not notice.
    EXPECT_EQ(props[i]->CountAttributes(), 4u);
  }
  // The ten properties are followed by the index on ItemGUID.
  ASSERT_EQ(types[0]->CountChildren(), std::size(expected) + 1);
  const XmlNode* index = types[0]->GetChild(std::size(expected));
  ASSERT_EQ(index->GetName(), L"index");
  const std::vector<XmlNode*> indexed = index->GetChildrenByName(L"property");
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(attr(indexed[0], L"name"), L"ItemGUID");
}

#ifdef ORV_DATASTORE_MODULE
TEST_F(ModuleTest, TheSchemaImportsIntoAThumbnailStoreAgainAndAgain) {
  // Unlike the other tests here, this one creates a real data store, so it registers three more
  // libraries besides the module under test.
  ASSERT_EQ(OrvRegisterModule(orvtest::ToWin(ORV_ITEMS_MODULE).c_str()), S_OK);
  ASSERT_EQ(OrvRegisterModule(orvtest::ToWin(ORV_EVENTS_MODULE).c_str()), S_OK);
  ASSERT_EQ(OrvRegisterModule(orvtest::ToWin(ORV_DATASTORE_MODULE).c_str()), S_OK);
  const std::string bytes =
      ResourceBytes(module_.Handle(), MAKEINTRESOURCEW(IDR_THUMBNAIL_SCHEMA), ORV_THUMBNAIL_SCHEMA_RESOURCE_TYPE);
  IOrvDataStorePtr store;
  ASSERT_EQ(store.CreateInstance(CLSID_OrvDataStore), S_OK);
  // The raw_ methods return the HRESULT, so the test can compare it directly; the plain wrappers
  // report a failure by throwing.
  ASSERT_EQ(store->raw_Open(_variant_t(WinPath("Thumbnail").c_str()), _variant_t(302, VT_INT),
                            _variant_t(L"OrvThumbnailService")),
            S_OK);
  IOrvSchemaManagerPtr schemas;
  ASSERT_EQ(store->raw_GetSchemaManager(&schemas), S_OK);
  // Here the whole resource is passed, declaration included, whereas the test above cuts it off
  // before parsing. The _bstr_t makes its own copy, so the temporary wide text may go.
  const _bstr_t xml(orv::Utf8ToWide(bytes).c_str());
  EXPECT_EQ(schemas->raw_ImportSchema(xml), S_OK);
  EXPECT_EQ(schemas->raw_ImportSchema(xml), S_OK) << "a store that has the schema takes it again";
}
#endif

}  // namespace

// The server library's generator factory, through COM only, with a fake generator registered in
// place of the component's: one generator per store while clients hold it, its failures, the
// gone-away switches, the type library, and the fakes offered to the factory's clients.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvServer.h"
#include "OrvTestSupport.h"
#include "OrvTypeLib.h"
#include "test/OrvComTest.h"
#include "test/OrvServerTest.h"
#include "test/OrvTypeLibTest.h"

namespace {

// GetErrorInfo hands over the thread's error object and clears it, so a second call after the same
// failure returns an empty string. Tests therefore read a description once per failure, and clear
// leftovers with SetErrorInfo(0, nullptr) where an older one could be mistaken for new.
std::wstring ErrorDescription() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  info->Release();
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  return out;
}

// The object's COM identity.
IUnknown* Identity(IUnknown* p) {
  // COM promises the same IUnknown pointer for one object whichever interface is asked, which
  // makes the results comparable. The reference is given back at once, so the pointer serves for
  // comparison while somebody else holds the object and must not be called through. Null input and
  // a failed query both give null, so two nulls compare equal.
  IUnknown* unk = nullptr;
  if (!p || FAILED(p->QueryInterface(__uuidof(IUnknown), (void**)&unk))) return nullptr;
  unk->Release();
  return unk;
}

// A sink counting the events it receives.
class CountingSink final : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(IDispatch) && riid != __uuidof(IOrvEventSink)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  // The count starts at 0 and Release deletes nothing, because the tests keep the sink on their
  // stack. A count of 0 thus means that everybody who was given the sink has let it go.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == 1) ++events;
    return S_OK;
  }
  std::atomic<ULONG> refs{0};
  std::atomic<int> events{0};
};

// Each test talks to the factory in the server module, while the class that the factory creates is
// overridden by a fake. state_ is the shared back door: tests set failures in it and read how many
// generators were created, initialised and are still live. OrvServerTestGetCounters gives the
// library's own view of the same events.
class GeneratorFactoryTest : public orvtest::IsolatedTest {
 protected:
  // The order matters: COM must be up before anything is registered, and the fake class must be in
  // place before a test asks the factory for its first generator. A failed ASSERT ends SetUp and
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(OrvRegisterModule(L"" ORV_SERVER_MODULE), S_OK);
    // Counters, switches and generators of the library are not tied to a fixture, so whatever an
    // earlier test left is dropped here.
    OrvServerReset();
    state_ = std::make_shared<OrvFakeGeneratorState>();
    classFactory_ = std::make_unique<OrvFakeGeneratorClassFactory>(state_);
    override_ = std::make_unique<OrvScopedClassOverride>(CLSID_OrvThumbnailGenerator, classFactory_.get());
    ASSERT_EQ(override_->hr(), S_OK);
    ASSERT_EQ(factory_.CreateInstance(CLSID_OrvThumbnailGeneratorFactory), S_OK);
  }
  // Release runs in the opposite order: the factory pointer and the library's generators go while
  // COM is still initialised, and the override is revoked after the library has let go of its
  // fakes.
  void TearDown() override {
    factory_ = nullptr;
    OrvServerReset();
    override_.reset();
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // The description is streamed only when the expectation fails, so a successful call leaves the
  // thread's error object unread. EXPECT is used because ASSERT cannot return from a function with
  // a result.
  IOrvThumbnailGeneratorPtr Create(const std::wstring& path) {
    IOrvThumbnailGeneratorPtr generator;
    EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(path.c_str()), &generator), S_OK) << ErrorDescription();
    return generator;
  }
  static HRESULT Generate(IOrvThumbnailGenerator* g, const wchar_t* xml = L"<enum/>") {
    return g->raw_Generate(_bstr_t(xml), OrvMakeMissingVariant());
  }

  std::shared_ptr<OrvFakeGeneratorState> state_;
  std::unique_ptr<OrvFakeGeneratorClassFactory> classFactory_;
  std::unique_ptr<OrvScopedClassOverride> override_;
  IOrvThumbnailGeneratorFactoryPtr factory_;
};

// ---------------------------------------------------------------- one per store
TEST_F(GeneratorFactoryTest, OneLiveGeneratorPerCanonicalStorePath) {
  std::filesystem::create_directories(Path("stores/real"));
  std::filesystem::create_symlink(Path("stores/real"), Path("stores/link"));
  const std::wstring store = WinPath("stores/real");
  IOrvThumbnailGeneratorPtr first = Create(store);
  ASSERT_TRUE(first);
  // Each spelling must reduce to the same key: a trailing separator, a dot, a parent step, a
  // doubled separator, a symbolic link, and a mix of both separators.
  const std::wstring sameStore[] = {
      store,
      store + L"\\",
      WinPath("stores/./real"),
      WinPath("stores/other/../real"),
      WinPath("stores//real"),
      WinPath("stores/link"),
      orvtest::ToWin(Path("stores")) + L"/real",
  };
  for (const std::wstring& spelling : sameStore) {
    IOrvThumbnailGeneratorPtr again = Create(spelling);
    EXPECT_EQ(Identity(again), Identity(first)) << std::string(spelling.begin(), spelling.end());
  }
  EXPECT_EQ(state_->created.load(), 1);
  // Init ran once, with the spelling of the first request; the later spellings serve for the
  // lookup and do not reach the generator.
  EXPECT_EQ(state_->InitPaths(), std::vector<std::wstring>({store}));

  // Another store, and a store whose name differs only in letter case, get generators of their own.
  IOrvThumbnailGeneratorPtr other = Create(WinPath("stores/other"));
  IOrvThumbnailGeneratorPtr upper = Create(WinPath("stores/REAL"));
  EXPECT_NE(Identity(other), Identity(first));
  EXPECT_NE(Identity(upper), Identity(first));
  // One for the shared store, one for stores/other and one for stores/REAL make 3; the seven
  // repeated requests added none.
  EXPECT_EQ(state_->created.load(), 3);
  EXPECT_EQ(OrvServerTestGetCounters().generatorsLive, 3);

  // Calls reach the store's generator.
  EXPECT_EQ(Generate(first, L"<enum>1</enum>"), S_OK);
  EXPECT_EQ(state_->GenerateXml(), std::vector<std::wstring>({L"<enum>1</enum>"}));
}

TEST_F(GeneratorFactoryTest, TheGeneratorGoesWithItsLastClientAndAFreshOneComesNext) {
  const std::wstring store = WinPath("store");
  IOrvThumbnailGeneratorPtr a = Create(store);
  IOrvThumbnailGeneratorPtr b = Create(store);
  ASSERT_TRUE(a && b);
  a = nullptr;
  EXPECT_EQ(state_->live.load(), 1) << "still held by the other client";
  EXPECT_EQ(Identity(Create(store)), Identity(b));
  b = nullptr;
  EXPECT_EQ(state_->live.load(), 0) << "the library does not keep it alive on its own";
  EXPECT_EQ(OrvServerTestGetCounters().generatorsLive, 0);

  IOrvThumbnailGeneratorPtr fresh = Create(store);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(state_->created.load(), 2);
  EXPECT_EQ(state_->initCalls.load(), 2);
  EXPECT_EQ(Generate(fresh), S_OK);
}

TEST_F(GeneratorFactoryTest, ConcurrentFirstRequestsForOneStoreMakeOneGenerator) {
  const std::wstring store = WinPath("store");
  constexpr int kThreads = 8;
  std::vector<IUnknown*> identities(kThreads);
  std::atomic<int> ready{0}, got{0};
  std::vector<std::thread> threads;
  IOrvThumbnailGeneratorFactory* factory = factory_;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      // A starting gate: no thread asks for a generator before all eight are running, so their
      // first requests overlap as far as the scheduler allows.
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      IOrvThumbnailGeneratorPtr g;
      // EXPECT lets the thread go on after a failure. A fatal assertion would return before got is
      // raised and leave the other threads spinning in the second loop.
      EXPECT_EQ(factory->raw_CreateGenerator(_bstr_t(store.c_str()), &g), S_OK);
      identities[i] = Identity(g);
      // A thread that released early could let the generator's last client disappear before a
      // slower thread asked, and a second one would rightly be created.
      got++;
      while (got.load() < kThreads) std::this_thread::yield();  // every thread holds its generator
      g = nullptr;
      CoUninitialize();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state_->created.load(), 1);
  EXPECT_EQ(state_->initCalls.load(), 1);
  for (IUnknown* identity : identities) EXPECT_EQ(identity, identities[0]);
  EXPECT_EQ(state_->live.load(), 0);
}

TEST_F(GeneratorFactoryTest, ConcurrentRequestsWhileOneIsHeldShareIt) {
  const std::wstring store = WinPath("store");
  IOrvThumbnailGeneratorPtr held = Create(store);
  // held keeps the generator alive for the whole test, so the 8 threads with 50 rounds each make
  // 400 requests that must all find this one. A release in one thread while another looks the
  // generator up must not lose it.
  IUnknown* expected = Identity(held);
  std::vector<std::thread> threads;
  IOrvThumbnailGeneratorFactory* factory = factory_;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int round = 0; round < 50; ++round) {
        IOrvThumbnailGeneratorPtr g;
        EXPECT_EQ(factory->raw_CreateGenerator(_bstr_t(store.c_str()), &g), S_OK);
        EXPECT_EQ(Identity(g), expected);
      }
      CoUninitialize();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state_->created.load(), 1);
}

// ---------------------------------------------------------------- failures
TEST_F(GeneratorFactoryTest, AFailingInitIsReturnedAsInitLeftItAndTheGeneratorReleased) {
  struct Case {
    const char* what;
    const wchar_t* description;
  } cases[] = {{"with error information", L"the store cannot be opened"}, {"without", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_->initFailure.Set(E_ACCESSDENIED, c.description);
    SetErrorInfo(0, nullptr);
    IOrvThumbnailGeneratorPtr g;
    EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(WinPath("store").c_str()), &g), E_ACCESSDENIED);
    EXPECT_FALSE(g);
    // The library adds nothing of its own to a failing Init: the description is passed on when
    // there is one, and the thread stays without an error object when there is none.
    if (c.description) {
      EXPECT_EQ(ErrorDescription(), c.description);
    } else {
      EXPECT_FALSE(OrvComTestThreadHasErrorInfo());
    }
    EXPECT_EQ(state_->live.load(), 0) << "no half-initialised generator stays";
    EXPECT_EQ(OrvServerTestGetCounters().generatorsLive, 0);
  }
  // The store is not marked: once Init works, a generator comes.
  state_->initFailure.Set(S_OK);
  EXPECT_TRUE(Create(WinPath("store")));
  EXPECT_EQ(state_->created.load(), 3);
  EXPECT_EQ(OrvServerTestGetCounters().initFailures, 2);
}

TEST_F(GeneratorFactoryTest, AGeneratorThatCannotBeCreatedIsReportedWithErrorInformation) {
  override_.reset();  // the fake's own class factory is revoked: a failing one takes its place
  state_->createFailure.Set(E_OUTOFMEMORY, L"no room for a generator");
  // It shares state_ with the fixture's class factory, so createFailure governs it. Because the
  // fixture's override is gone, the end of the scope below leaves the class unregistered for the
  // last check.
  auto failing = std::make_unique<OrvFakeGeneratorClassFactory>(state_);
  {
    OrvScopedClassOverride over(CLSID_OrvThumbnailGenerator, failing.get());
    SetErrorInfo(0, nullptr);
    IOrvThumbnailGeneratorPtr g;
    EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(WinPath("store").c_str()), &g), E_OUTOFMEMORY);
    EXPECT_EQ(ErrorDescription(), L"no room for a generator") << "the class's own error information is kept";
    state_->createFailure.Set(E_ABORT);
    EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(WinPath("store").c_str()), &g), E_ABORT);
    EXPECT_FALSE(ErrorDescription().empty()) << "without any, the library says what failed";
  }
  // Not registered at all.
  IOrvThumbnailGeneratorPtr g;
  EXPECT_TRUE(FAILED(factory_->raw_CreateGenerator(_bstr_t(WinPath("store").c_str()), &g)));
  EXPECT_FALSE(g);
}

TEST_F(GeneratorFactoryTest, BadArguments) {
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(WinPath("store").c_str()), nullptr), E_POINTER);
  EXPECT_FALSE(ErrorDescription().empty());
  // A null path and an empty one both name the platform's default store.
  IOrvThumbnailGeneratorPtr fromNull, fromEmpty, fromDefault;
  EXPECT_EQ(factory_->raw_CreateGenerator(nullptr, &fromNull), S_OK);
  EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(L""), &fromEmpty), S_OK);
  // The default store spelled out in full finds the generator made for the null path, since the
  // lookup compares resolved paths. The three requests therefore lead to one Init call, with the
  // first caller's argument.
  EXPECT_EQ(factory_->raw_CreateGenerator(_bstr_t(orvtest::ToWin(Path("datastore")).c_str()), &fromDefault), S_OK);
  EXPECT_EQ(Identity(fromNull), Identity(fromEmpty));
  EXPECT_EQ(Identity(fromNull), Identity(fromDefault));
  EXPECT_EQ(state_->InitPaths(), std::vector<std::wstring>({L""})) << "Init gets the path as the caller gave it";
}

// ---------------------------------------------------------------- gone away
TEST_F(GeneratorFactoryTest, WhileTheGoneAwaySwitchIsOnEveryGeneratorCallFailsAndFreshOnesAreMade) {
  const std::wstring store = WinPath("store");
  IOrvThumbnailGeneratorPtr before = Create(store);
  // The switch affects generators already handed out as well as those made while it is on. It does
  // not stop creation: Create still succeeds below, and the calls on its result fail.
  OrvServerSetGoneAway(TRUE);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(Generate(before), ORV_HRESULT_GONE_AWAY);
  EXPECT_FALSE(ErrorDescription().empty());
  try {
    before->Generate(L"<enum/>");
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), ORV_HRESULT_GONE_AWAY);
  }
  IOrvThumbnailGeneratorPtr during = Create(store);
  EXPECT_NE(Identity(during), Identity(before)) << "a lost generator is replaced";
  EXPECT_EQ(Generate(during), ORV_HRESULT_GONE_AWAY);
  OrvServerSetGoneAway(FALSE);
  IOrvThumbnailGeneratorPtr after = Create(store);
  // Having been lost stays with the generator, so turning the switch off does not bring back the
  // one made during the outage.
  EXPECT_NE(Identity(after), Identity(during));
  EXPECT_EQ(Generate(after), S_OK);
  EXPECT_EQ(state_->generateCalls.load(), 1) << "failed calls never reached a generator";
  // Two calls on before and one on during make 3. The lower bound leaves room for other calls the
  // library may count.
  EXPECT_GE(OrvServerTestGetCounters().goneAwayCalls, 3);
}

TEST_F(GeneratorFactoryTest, LosingTheGeneratorsHandedOutFailsThemForGoodButNotTheirSuccessors) {
  const std::wstring store = WinPath("store");
  IOrvThumbnailGeneratorPtr lost = Create(store);
  CountingSink sink;
  IConnectionPointContainerPtr container(lost);
  ASSERT_TRUE(container);
  IConnectionPointPtr point;
  ASSERT_EQ(container->FindConnectionPoint(__uuidof(IOrvEventSink), &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  OrvServerLoseGenerators();
  EXPECT_EQ(Generate(lost), ORV_HRESULT_GONE_AWAY);
  IOrvThumbnailGeneratorPtr successor = Create(store);
  EXPECT_NE(Identity(successor), Identity(lost));
  EXPECT_EQ(Generate(successor), S_OK);
  EXPECT_EQ(Generate(lost), ORV_HRESULT_GONE_AWAY) << "for good";
  // Its client can still disconnect from it.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point = nullptr;
  container = nullptr;
  // sink was declared after lost and is destroyed before it. Disconnecting and dropping these
  // pointers by hand makes sure nothing still refers to the sink when its count is read or when it
  // leaves the stack.
  lost = nullptr;
  EXPECT_EQ(sink.refs.load(), 0u);
  EXPECT_EQ(state_->live.load(), 1);
}

TEST_F(GeneratorFactoryTest, AGeneratorAnsweringGoneAwayIsReplacedAtTheNextRequest) {
  const std::wstring store = WinPath("store");
  IOrvThumbnailGeneratorPtr first = Create(store);
  // Here the fake itself answers with the code while the library's switches stay untouched. The
  // handed-out object passes the code on, and the factory takes it as a sign that the generator is
  // lost, so the next request gets another.
  state_->generateFailure.Set(ORV_HRESULT_GONE_AWAY, L"gone");
  EXPECT_EQ(Generate(first), ORV_HRESULT_GONE_AWAY);
  state_->generateFailure.Set(S_OK);
  IOrvThumbnailGeneratorPtr second = Create(store);
  EXPECT_NE(Identity(second), Identity(first));
  EXPECT_EQ(Generate(second), S_OK);
  // Another failure is only passed on.
  state_->generateFailure.Set(E_INVALIDARG, L"bad request");
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(Generate(second), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), L"bad request");
  EXPECT_EQ(Identity(Create(store)), Identity(second));
}

TEST_F(GeneratorFactoryTest, ResetLetsGoOfEveryGenerator) {
  IOrvThumbnailGeneratorPtr a = Create(WinPath("a"));
  IOrvThumbnailGeneratorPtr b = Create(WinPath("b"));
  // The switch is turned on first so that the later S_OK proves that Reset turned it off.
  OrvServerSetGoneAway(TRUE);
  OrvServerReset();
  EXPECT_EQ(state_->live.load(), 0) << "released although clients still hold the handed-out objects";
  EXPECT_EQ(Generate(a), ORV_HRESULT_GONE_AWAY);
  IOrvThumbnailGeneratorPtr c = Create(WinPath("a"));
  EXPECT_EQ(Generate(c), S_OK) << "the switch is off again";
  const OrvServerTestCounters counters = OrvServerTestGetCounters();
  // The counters restarted at Reset, so a and b are no longer included and c alone is counted.
  EXPECT_EQ(counters.generatorsCreated, 1);
  EXPECT_EQ(counters.generatorsLive, 1);
}

// ---------------------------------------------------------------- the generator as an event source
TEST_F(GeneratorFactoryTest, TheHandedOutGeneratorIsTheGeneratorsEventSource) {
  IOrvThumbnailGeneratorPtr g = Create(WinPath("store"));
  IConnectionPointContainerPtr container(g);
  ASSERT_TRUE(container);
  IConnectionPointPtr point;
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IDispatch), &point), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(__uuidof(IOrvEventSink), &point), S_OK);
  CountingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  // The true argument makes the variant take a reference of its own, so its destructor does not
  // release the one g holds.
  _variant_t event(static_cast<IUnknown*>(g.GetInterfacePtr()), true);
  EXPECT_EQ(state_->FireAll(event), 1);
  EXPECT_EQ(sink.events.load(), 1);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(state_->advises.load(), 1);
  EXPECT_EQ(state_->unadvises.load(), 1);
  // The handed-out object keeps one identity across its interfaces.
  IDispatchPtr dispatch(g);
  EXPECT_EQ(Identity(dispatch), Identity(container));
  ISupportErrorInfoPtr support(g);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IOrvThumbnailGenerator)), S_OK);
}

// ---------------------------------------------------------------- module, type library, IDispatch
TEST_F(GeneratorFactoryTest, TheTypeLibraryMatchesTheHeader) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(L"" ORV_SERVER_MODULE, &lib), S_OK);
  const orv::typelib::Library* model = orv::typelib::ModelOf(lib);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->libid, LIBID_OrvServerLib);
  EXPECT_EQ(OrvTlbCheckInterface<IOrvThumbnailGeneratorFactory>(
                *model, L"IOrvThumbnailGeneratorFactory",
                {OrvTlbDescribe(L"CreateGenerator", orv::typelib::MethodKind::Method, 1,
                                &IOrvThumbnailGeneratorFactory::raw_CreateGenerator)}),
            L"");
  const orv::typelib::Type* coclass = model->Find(L"OrvThumbnailGeneratorFactory");
  ASSERT_NE(coclass, nullptr);
  EXPECT_EQ(coclass->guid, CLSID_OrvThumbnailGeneratorFactory);
  EXPECT_EQ(__uuidof(OrvServerLib::OrvThumbnailGeneratorFactory), CLSID_OrvThumbnailGeneratorFactory);
  // The component's interface as the header gives it.
  EXPECT_EQ(OrvVtableSlot(&IOrvThumbnailGenerator::raw_Init), 7);
  // Slots count from 0: three of IUnknown and four of IDispatch fill 0 to 6, so Init takes 7 and
  // Generate 8. Clients compiled against the header call by slot, so the order is fixed.
  EXPECT_EQ(OrvVtableSlot(&IOrvThumbnailGenerator::raw_Generate), 8);
  lib->Release();
}

TEST_F(GeneratorFactoryTest, CreateGeneratorByNameThroughIDispatch) {
  IDispatchPtr dispatch(factory_);
  ASSERT_TRUE(dispatch);
  LPOLESTR name = const_cast<LPOLESTR>(L"CreateGenerator");
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 1);
  _variant_t path(WinPath("store").c_str());
  DISPPARAMS params{&path, nullptr, 1, 0};
  _variant_t result;
  EXCEPINFO excep{};
  UINT argErr = 0;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep, &argErr),
            S_OK);
  IOrvThumbnailGeneratorPtr g(result);
  ASSERT_TRUE(g);
  EXPECT_EQ(Identity(g), Identity(Create(WinPath("store"))));
}

TEST_F(GeneratorFactoryTest, TheModuleCanUnloadOnceItsClientsLetGo) {
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so the test examines the copy
  // that the factory came from. It still adds a reference, which the dlclose at the end gives
  // back.
  void* module = dlopen(ORV_SERVER_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  IOrvThumbnailGeneratorPtr g = Create(WinPath("store"));
  // With the factory gone, the handed-out generator is the one object left that can keep the
  // module busy. TearDown sets the pointer to null again, which does nothing.
  factory_ = nullptr;
  EXPECT_EQ(canUnload(), S_FALSE) << "the handed-out generator is the module's object";
  g = nullptr;
  EXPECT_EQ(canUnload(), S_OK);
  EXPECT_EQ(state_->live.load(), 0);
  dlclose(module);
}

// ---------------------------------------------------------------- the fakes offered to clients
class FakeGeneratorFactoryTest : public orvtest::IsolatedTest {};

TEST_F(FakeGeneratorFactoryTest, HandsOutFakeGeneratorsAndFailsAsTold) {
  // This fixture does not start COM, so the test pairs the two calls itself and keeps its COM
  // pointers in the inner scope, to be released before CoUninitialize.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  auto state = std::make_shared<OrvFakeGeneratorFactoryState>();
  {
    OrvFakeGeneratorFactoryClassFactory cf(state);
    OrvScopedClassOverride over(CLSID_OrvThumbnailGeneratorFactory, &cf);
    IOrvThumbnailGeneratorFactoryPtr factory;
    ASSERT_EQ(factory.CreateInstance(CLSID_OrvThumbnailGeneratorFactory), S_OK);
    IOrvThumbnailGeneratorPtr g = factory->CreateGenerator(L"C:\\stores\\a");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->raw_Generate(_bstr_t(L"<enum/>"), OrvMakeMissingVariant()), S_OK);
    EXPECT_EQ(state->generators->GenerateXml(), std::vector<std::wstring>({L"<enum/>"}));
    EXPECT_EQ(state->Paths(), std::vector<std::wstring>({L"C:\\stores\\a"}));
    EXPECT_TRUE(IConnectionPointContainerPtr(g));

    state->generators->generateFailure.Set(ORV_HRESULT_GONE_AWAY);
    EXPECT_EQ(g->raw_Generate(_bstr_t(L"<enum/>"), OrvMakeMissingVariant()), ORV_HRESULT_GONE_AWAY);
    EXPECT_FALSE(OrvComTestThreadHasErrorInfo());
    state->createGeneratorFailure.Set(E_ACCESSDENIED, L"no server");
    try {
      factory->CreateGenerator(L"C:\\stores\\b");
      ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_ACCESSDENIED);
      EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(e.Description())), L"no server");
    }
    EXPECT_EQ(state->createGeneratorCalls.load(), 2);
  }
  // state was made outside the scope, so the count can be read once the pointers are gone.
  EXPECT_EQ(state->generators->live.load(), 0);
  CoUninitialize();
}

}  // namespace

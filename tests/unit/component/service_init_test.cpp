// COrvThumbnailService: the object, Init and the release. Its COM identity, the methods of later
// issues, the stores it opens (and the one folder it may wipe: a corrupt store's, never after
// contention or a transient failure), what a failed Init leaves behind, the generator it keeps
// listening to across a second Init, the process that may not use the server, and a release that
// stops the service's thread before it lets go of anything the thread uses.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_support.h"

using namespace svctest;

namespace {

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class ServiceInitTest : public ServiceFixture {};

TEST_F(ServiceInitTest, AnswersItsFourInterfacesAndErrorInfoForItsOwn) {
  IOrvThumbnailServicePtr service = NewService(false);
  ASSERT_TRUE(service);
  for (const IID& iid : {__uuidof(IOrvThumbnailService), __uuidof(IDispatch), __uuidof(ISupportErrorInfo),
                         __uuidof(IConnectionPointContainer)}) {
    IUnknown* p = nullptr;
    EXPECT_EQ(service->QueryInterface(iid, (void**)&p), S_OK);
    if (p) p->Release();
  }
  IUnknown* p = nullptr;
  EXPECT_EQ(service->QueryInterface(__uuidof(IConnectionPoint), (void**)&p), E_NOINTERFACE);
  ISupportErrorInfoPtr info(service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IOrvThumbnailService)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IDispatch)), S_FALSE);
}

TEST_F(ServiceInitTest, TheMethodsOfLaterIssuesAreNotImplemented) {
  IOrvThumbnailServicePtr service = NewService();
  IOrvEnum* e = reinterpret_cast<IOrvEnum*>(0x1);
  EXPECT_EQ(service->raw_GetThumbnailsMetaData(nullptr, vtMissing, &e), E_NOTIMPL);
  EXPECT_EQ(e, nullptr);
  IOrvDataStore* ds = reinterpret_cast<IOrvDataStore*>(0x1);
  EXPECT_EQ(service->raw_GetThumbnailDS(&ds), E_NOTIMPL);
  EXPECT_EQ(ds, nullptr);
  EXPECT_EQ(service->raw_UpdateThumbnails(nullptr, vtMissing), E_NOTIMPL);
  EXPECT_EQ(service->raw_EnableSearch(VARIANT_TRUE), E_NOTIMPL);
  EXPECT_EQ(service->raw_WriteIntoFile(VARIANT_TRUE), E_NOTIMPL);
  EXPECT_EQ(service->raw_SearchOrder(vtMissing), E_NOTIMPL);
  EXPECT_EQ(service->raw_UpdateThumbnailFromFile(_bstr_t(L"a.jpg"), _bstr_t(L"{0}")), E_NOTIMPL);
}

TEST_F(ServiceInitTest, RequestsBeforeInitAreRefusedWithTheTraceEntryLineOnly) {
  // The logger reads its level once per process; ctest runs each test in a process of its own.
  if (CVekLogConfig::GetReadCount() != 0) GTEST_SKIP() << "the logger has read its settings already";
  gentest::PutLogLevel(3);
  // The core's own copy: its logger reads the level at its first line, which comes now.
  CComObject<COrvThumbnailService>* object = nullptr;
  ASSERT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
  IOrvThumbnailServicePtr service(static_cast<IOrvThumbnailService*>(object));
  IOrvEnumPtr result;
  EXPECT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), kComponentError);
  const CVekException e = TakeError();
  EXPECT_EQ(CauseCode(e), EVekErrorCode_NotInitialized);
  EXPECT_TRUE(gentest::LoggedContains(L"Thumbnail method COrvThumbnailService::GetThumbnails called for object 0x"));
  EXPECT_FALSE(gentest::LoggedContains(L") COrvThumbnailService::GetThumbnails took "));

  // Once initialised, the three traced methods of the request road write both lines.
  UseFakeGenerators();
  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
  const std::wstring address = OrvFormatW(L"0x%08I64x", (LONGLONG)(intptr_t)static_cast<const void*>(object));
  for (const wchar_t* name : {L"COrvThumbnailService::Init", L"COrvThumbnailService::GetThumbnails",
                              L"COrvThumbnailService::ProcessReturnedThumbnails"}) {
    SCOPED_TRACE(orv::WideToUtf8(name));
    EXPECT_TRUE(gentest::LoggedContains(std::wstring(L"Thumbnail method ") + name + L" called for object " + address +
                                        L"."));
    EXPECT_TRUE(gentest::LoggedContains(L" - Thumbnail method (object " + address + L") " + name + L" took "));
  }
}

TEST_F(ServiceInitTest, AnEmptyPathIsRefusedAndBindsNothingToTheDefaultStore) {
  UseFakeGenerators();
  IOrvThumbnailServicePtr service = NewService(false);
  const _bstr_t empty(L"");
  for (BSTR path : {static_cast<BSTR>(nullptr), static_cast<BSTR>(empty)}) {
    EXPECT_EQ(service->raw_Init(path, vtMissing), kComponentError);
    EXPECT_EQ(CauseCode(TakeError()), EVekErrorCode_InvalidParameter);
  }
  EXPECT_FALSE(Exists(Path("datastore"))) << "the platform's default store was opened";
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 0);
  IOrvEnumPtr result;
  EXPECT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), kComponentError);
  EXPECT_EQ(CauseCode(TakeError()), EVekErrorCode_NotInitialized);
  // The object is as new: a good path works.
  EXPECT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), _variant_t(L"any flags")), S_OK);
  EXPECT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
}

TEST_F(ServiceInitTest, InitCreatesTheThumbnailStoreWithItsSchemaButNeverTheItemStore) {
  UseFakeGenerators();
  IOrvThumbnailServicePtr service = NewService(false);
  // No item store there: it is opened without the create flag.
  EXPECT_EQ(service->raw_Init(_bstr_t(WinPath("elsewhere").c_str()), vtMissing), kComponentError);
  EXPECT_EQ(CauseCode(TakeError()), (int32_t)0x80070003);
  EXPECT_FALSE(Exists(Path("elsewhere")));

  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  EXPECT_TRUE(Exists(ThumbnailFolder() + "/store.sqlite"));
  // The schema is there: a thumbnail record is accepted and found by the service.
  Store(GuidText(1), {256, 128, 64});
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), Flags(2), result), S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{128}));
}

TEST_F(ServiceInitTest, ACorruptThumbnailStoreIsDeletedAndMadeAnew) {
  UseFakeGenerators();
  ASSERT_EQ(::mkdir(ThumbnailFolder().c_str(), 0700), 0);
  std::ofstream(ThumbnailFolder() + "/store.sqlite") << std::string(4096, 'x');
  std::ofstream(ThumbnailFolder() + "/stray.txt") << "left over";

  IOrvThumbnailServicePtr service = NewService();
  EXPECT_FALSE(Exists(ThumbnailFolder() + "/stray.txt"));
  Store(GuidText(1), {256, 128, 64});
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), Flags(3), result), S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{256}));
}

// Contention and transient failures are not corruption: the store's folder and what it holds stay,
// Init fails with the failure, and the next Init opens the same store afresh.
TEST_F(ServiceInitTest, AStoreThatFailsToOpenForAnyOtherReasonIsLeftAlone) {
  UseFakeGenerators();
  for (HRESULT failure : {ORV_E_DATASTORE_BUSY, E_ACCESSDENIED, E_OUTOFMEMORY}) {
    SCOPED_TRACE(failure);
    const std::wstring guid = GuidText((int)(failure & 0xFFFF));
    Store(guid, {256, 128, 64});
    IOrvThumbnailServicePtr service = NewService(false);
    OrvDataStoreInjectFailure(L"Open", failure, 1, L"store/Thumbnail");
    EXPECT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), kComponentError);
    EXPECT_EQ(CauseCode(TakeError()), (int32_t)failure);
    OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr);

    EXPECT_EQ(Thumbnails(ThumbnailStore(), guid).size(), 3u) << "the store's folder was wiped";
    ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
    IOrvEnumPtr result;
    ASSERT_EQ(Get(service, gentest::MediaItem(guid, GEN_TYPE_FULL), Flags(1), result), S_OK);
    EXPECT_EQ(Widths(result), (std::vector<UINT>{64}));
  }
}

// Whatever step fails, a first Init keeps nothing: the next Init, for its own path, opens both
// stores and obtains the generator afresh, and the service then works on that path.
TEST_F(ServiceInitTest, AFailedFirstInitLeavesNothingHalfOpen) {
  UseFakeGenerators();
  // A second store folder, with its own item store and a stored item.
  const std::wstring other = WinPath("other");
  ASSERT_TRUE(OpenStore(other));
  Store(GuidText(7), {256, 128, 64});  // in the first store: must not be found through "other"

  struct Case {
    const char* name;
    std::function<void()> arm, disarm;
  } cases[] = {
      {"item store", [] { OrvDataStoreInjectFailure(L"Open", E_OUTOFMEMORY, 1, nullptr); },
       [] { OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr); }},
      {"thumbnail store", [] { OrvDataStoreInjectFailure(L"Open", E_OUTOFMEMORY, 1, L"store/Thumbnail"); },
       [] { OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr); }},
      {"schema", [] { OrvDataStoreInjectFailure(L"ImportSchema", E_OUTOFMEMORY, 1, nullptr); },
       [] { OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr); }},
      {"generator", [&] { factory_->createGeneratorFailure.Set(E_OUTOFMEMORY); },
       [&] { factory_->createGeneratorFailure.Set(S_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOrvThumbnailServicePtr service = NewService(false);
    c.arm();
    EXPECT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), kComponentError);
    c.disarm();
    TakeError();
    IOrvEnumPtr result;
    EXPECT_EQ(Get(service, gentest::MediaItem(GuidText(7), GEN_TYPE_FULL), Flags(3), result), kComponentError);
    EXPECT_EQ(CauseCode(TakeError()), EVekErrorCode_NotInitialized);

    const LONG before = factory_->createGeneratorCalls.load();
    ASSERT_EQ(service->raw_Init(_bstr_t(other.c_str()), vtMissing), S_OK);
    EXPECT_EQ(factory_->createGeneratorCalls.load(), before + 1);
    EXPECT_TRUE(Exists(Path("other/Thumbnail/store.sqlite")));
    ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(7), GEN_TYPE_FULL), Flags(3), result), S_OK);
    EXPECT_TRUE(Read(result).empty()) << "answered from the first path's store";
  }
}

// A second Init restarts the service's thread; the generator obtained by the first stays, and so
// does the connection to it: its events still reach the service's subscribers.
TEST_F(ServiceInitTest, ASecondInitKeepsTheGeneratorAndItsEvents) {
  ThumbnailSink sink;  // declared first: the service holds it until it goes
  UseFakeGenerators();
  IOrvThumbnailServicePtr service = NewService();
  ASSERT_NE(gentest::AdviseSink(service, &sink), 0u);
  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  ASSERT_EQ(service->raw_Init(_bstr_t(WinPath("other-path").c_str()), vtMissing), S_OK);
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 1);
  EXPECT_EQ(generators_->unadvises.load(), 0);

  IOrvItemPtr event = ThumbnailEvent(1, gentest::MakeThumbnail(GuidText(1), 256, false));
  ASSERT_EQ(generators_->FireAll(event), 1);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(sink.Events()[0].object, Identity(event));

  // The thread runs too: a request still reaches the generator.
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(2), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(1));
  EXPECT_EQ(ParseRequest(generators_->GenerateXml()[0]).size(), 1u);
}

// A generator whose connection cannot be made is not kept: the Init fails, and the next Init
// obtains one it listens to.
TEST_F(ServiceInitTest, AGeneratorThatCannotBeListenedToIsNotKept) {
  ThumbnailSink sink;  // declared first: the service holds it until it goes
  UseFakeGenerators();
  IOrvThumbnailServicePtr service = NewService(false);
  generators_->adviseFailure.Set(CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), kComponentError);
  EXPECT_TRUE(TakeError().HasErrorCode((int32_t)CONNECT_E_ADVISELIMIT));
  EXPECT_EQ(generators_->live.load(), 0) << "a generator the service does not hear is still held";
  generators_->adviseFailure.Set(S_OK);

  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 2);
  ASSERT_NE(gentest::AdviseSink(service, &sink), 0u);
  IOrvItemPtr event = ThumbnailEvent(1, gentest::MakeThumbnail(GuidText(3), 256, false));
  ASSERT_EQ(generators_->FireAll(event), 1);
  ASSERT_TRUE(sink.WaitFor(1));
}

// Without the INTERACTIVE group the service answers and generates, but never obtains a generator
// and never queues.
TEST_F(ServiceInitTest, AProcessThatMayNotUseTheServerNeverQueues) {
  UseFakeGenerators();
  setenv("ORV_TOKEN_INTERACTIVE", "0", 1);
  CComObject<COrvThumbnailService>* object = nullptr;
  ASSERT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
  IOrvThumbnailServicePtr service(static_cast<IOrvThumbnailService*>(object));
  EXPECT_FALSE(object->MayUseServer());
  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 0);
  EXPECT_FALSE(object->HasGenerator());
  EXPECT_TRUE(object->IsRunning());

  Store(GuidText(1), {160}, true);  // a draft: would be queued
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf({gentest::MediaItem(GuidText(1), GEN_TYPE_FULL),
                                 gentest::MediaItem(GuidText(2), GEN_TYPE_FULL)}),
                Flags(EOrvGetThumbnailsFlags_SynchronousStoreToDB | 3), result),
            S_OK);
  const std::vector<Got> got = Read(result);
  ASSERT_EQ(got.size(), 4u);  // the stored draft, then the three made at once
  EXPECT_TRUE(got[0].draft);
  EXPECT_EQ(Thumbnails(ThumbnailStore(), GuidText(2)).size(), 3u);
  EXPECT_TRUE(object->GetPendingList().empty());
  EXPECT_EQ(generators_->generateCalls.load(), 0);
}

TEST_F(ServiceInitTest, WithoutTheItemPluginLibraryTheServiceCannotBeCreated) {
  ASSERT_EQ(OrvUnregisterModule(orv::Utf8ToWide(ORV_ITEMPLUGINS_MODULE).c_str()), S_OK);
  IOrvThumbnailServicePtr service;
  EXPECT_EQ(service.CreateInstance(CLSID_OrvThumbnailService), kComponentError);
  EXPECT_FALSE(service);
}

// The release waits for the service's thread (in the middle of a request to the generator here)
// before it lets the generator go; it runs on another thread than Init, so the generator is taken
// from its stream there.
TEST_F(ServiceInitTest, TheReleaseStopsTheThreadBeforeItLetsTheGeneratorGo) {
  UseFakeGenerators();
  HANDLE entered = NewEvent(), release = NewEvent();
  generators_->generateEntered = entered;
  generators_->generateRelease = release;

  CComObject<COrvThumbnailService>* object = nullptr;
  ASSERT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
  object->AddRef();
  ASSERT_EQ(object->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(object, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_EQ(::WaitForSingleObject(entered, kWaitMs), WAIT_OBJECT_0);

  std::thread releaser([object] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    object->Release();
    CoUninitialize();
  });
  // The releaser has asked the thread to stop; the object is alive until the thread has ended.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return object->IsStopRequested(); }, (int)kWaitMs));
  EXPECT_EQ(generators_->unadvises.load(), 0) << "the generator went while the thread still used it";
  ::SetEvent(release);
  releaser.join();

  EXPECT_EQ(generators_->Journal(), (std::vector<std::string>{"generate-returned", "unadvise"}));
  EXPECT_EQ(generators_->live.load(), 0);
}

// A shutdown step that fails does not keep the later ones from running: the generator refuses to
// disconnect, and the handler's plug-ins and the generator are let go all the same.
TEST_F(ServiceInitTest, AFailingShutdownStepSkipsNoOther) {
  UseFakeGenerators();
  generators_->unadviseFailure.Set(E_FAIL);
  {
    IOrvThumbnailServicePtr service = NewService();
    IOrvEnumPtr result;
    ASSERT_EQ(Get(service, gentest::MediaItem(GuidText(1), GEN_TYPE_FULL), Flags(EOrvGetThumbnailsFlags_Synchronous),
                  result),
              S_OK);
    EXPECT_EQ(Read(result).size(), 3u);
    EXPECT_GT(plugins_->LiveObjects(), 0);
  }
  EXPECT_EQ(generators_->unadvises.load(), 1);
  EXPECT_EQ(generators_->live.load(), 0);
  EXPECT_TRUE(orvtest::WaitUntil([&] { return plugins_->LiveObjects() == 0; }, (int)kWaitMs));
  EXPECT_TRUE(gentest::LoggedContains(L"COrvThumbnailService::Clear"));
}

// Inits, requests and the replacement of lost generators on the service's thread, side by side:
// they are serialised, so every generator obtained is listened to exactly once, and the release
// disconnects and lets go of each.
TEST_F(ServiceInitTest, InitRequestsAndGeneratorReplacementRunSideBySide) {
  UseFakeGenerators();
  // Every pass finds its generator gone and replaces it.
  generators_->generateFailure.Set(ORV_SERVICE_E_GENERATOR_GONE);
  IOrvThumbnailServicePtr service = NewService();
  const _bstr_t path(StorePath().c_str());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 15; ++i) {
        if (FAILED(service->raw_Init(path, vtMissing))) ++failures;
        IOrvItemPtr item;
        item.CreateInstance(CLSID_OrvItem);
        item->PutGUID(GuidText(t * 100 + i).c_str());
        item->GetProperties()->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(GEN_TYPE_NONE));
        IOrvEnum* out = nullptr;
        if (FAILED(service->raw_GetThumbnails(item, vtMissing, &out))) ++failures;
        if (out) out->Release();
      }
      CoUninitialize();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  service = nullptr;
  EXPECT_EQ(generators_->live.load(), 0);
  EXPECT_EQ(generators_->advises.load(), generators_->created.load());
  EXPECT_EQ(generators_->unadvises.load(), generators_->advises.load());
}

}  // namespace

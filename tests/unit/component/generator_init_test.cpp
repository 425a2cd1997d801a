// COrvThumbnailGenerator's object, Init and shutdown, on the real item, event and data-store
// libraries: the two stores and the schema, the thumbnail folder wiped only when it holds no usable
// store, a failed Init that leaves nothing half open behind, listening that starts last, a second
// Init, the COM identity and the trace lines.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvThumbnailGenerator.h"
#include "VekException.h"
#include "generator_support.h"
#include "test/OrvAtlTest.h"

using namespace gentest;

namespace {

// A generator of the test executable's own copy of the component, held by the test.
struct Generator {
  // A raw pointer that carries no reference of its own. It is valid only while holder is set, so
  // both are cleared together in Release().
  CComObject<COrvThumbnailGenerator>* object = nullptr;
  IUnknownPtr holder;

  // Both accessors hand out the raw pointer without adding a reference, and after Release() it is
  // null, so a test must make its last check before that.
  COrvThumbnailGenerator* operator->() const { return object; }
  IOrvThumbnailGenerator* Itf() const { return object; }
  void Release() {
    // Cleared before the holder, because letting go of the last reference destroys the object and
    // would leave this pointer dangling.
    object = nullptr;
    holder = nullptr;
  }
};

// CComObject's CreateInstance returns an object with a reference count of zero, so the assignment
// to holder makes the first reference. When creation fails, the expectation is recorded and the
// caller gets a Generator with both members null.
Generator NewGenerator() {
  Generator g;
  EXPECT_EQ(CComObject<COrvThumbnailGenerator>::CreateInstance(&g.object), S_OK);
  if (g.object) g.holder = static_cast<IOrvThumbnailGenerator*>(g.object);
  return g;
}

// The newest cause entry's code of the error information the thread holds.
int32_t ErrorCode() {
  // Error information belongs to the calling thread, so this has to run on the thread of the
  // failed call and before another call replaces it. Tests that need the text as well as the code
  // read the description themselves.
  const std::wstring description = TakeErrorInfo().description;
  CVekException e;
  e.LoadXML(description.c_str());
  return CVekException::GetEntryCode(e.GetLastEntry(true));
}

class GeneratorInitTest : public GeneratorFixture {
 protected:
  // The raw_ form returns the HRESULT where the wrapper method would throw, so tests can compare
  // failures directly. vtMissing stands for the omitted nFlags.
  HRESULT Init(Generator& g, const std::wstring& path) {
    return g->raw_Init(_bstr_t(path.c_str()), vtMissing);
  }
  // A marker file inside the thumbnail folder, which only a wipe removes.
  void PutMarker() {
    // Accepts a folder that already exists, so the marker can be put before a first Init as well
    // as beside an existing store. The stream on the next line would not create the folder itself.
    std::filesystem::create_directories(ThumbnailFolder());
    std::ofstream(ThumbnailFolder() + "/marker") << "kept";
  }
  bool HasMarker() const { return std::filesystem::exists(ThumbnailFolder() + "/marker"); }
  // Stops at the first running worker, so false means that none of the kWorkerCount workers runs.
  bool AnyWorkerRunning(Generator& g) {
    for (size_t i = 0; i < COrvThumbnailGenerator::kWorkerCount; ++i)
      if (g->GetWorker(i).IsRunning()) return true;
    return false;
  }
};

TEST_F(GeneratorInitTest, InitOpensBothStoresGivesTheSchemaAndStartsTheWorkersListeningLast) {
  ThumbnailSink sink;  // outlives the generator, which holds it
  ASSERT_TRUE(ItemStore());
  Generator g = NewGenerator();
  EXPECT_FALSE(g->IsInitialized());
  EXPECT_FALSE(AnyWorkerRunning(g)) << "construction starts no thread";

  // A failed Init returns VEK_E_EXCEPTION whatever the cause, so the description is streamed into
  // the message to show what went wrong.
  ASSERT_EQ(Init(g, StorePath()), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_TRUE(g->IsInitialized());
  for (size_t i = 0; i < COrvThumbnailGenerator::kWorkerCount; ++i) EXPECT_TRUE(g->GetWorker(i).IsRunning()) << i;
  EXPECT_TRUE(std::filesystem::exists(ThumbnailFolder() + "/" + orv::WideToUtf8(ORV_DATASTORE_FILE_NAME)));

  // The thumbnail store knows the schema: a thumbnail record can be stored and found by ItemGUID.
  IOrvDataStorePtr thumbnails = g->GetThumbnailDS();
  ASSERT_TRUE(thumbnails);
  IOrvItemPtr record = MakeThumbnail(GuidText(1), 256, false);
  ASSERT_EQ(thumbnails->raw_AddItem(record, vtMissing, nullptr), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_EQ(Thumbnails(ThumbnailStore(), GuidText(1)).size(), 1u);
  // Listening: an item added to the item store is queued and generated.
  ASSERT_NE(AdviseSink(g.Itf(), &sink), 0u);
  IOrvDataStorePtr items = ItemStore();
  ASSERT_EQ(items->raw_AddItem(MediaItem(GuidText(2), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  // Generation happens on worker threads, so the test has to wait. It is an ASSERT because the
  // next line reads Events()[0].
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(sink.Events()[0].itemGuid, GuidText(2));

  // Clear() is called while the object is still held, so the workers can be seen to have stopped.
  // After Release() there would be nothing left to ask.
  g->Clear();
  EXPECT_FALSE(AnyWorkerRunning(g));
  g.Release();
}

// Round 0 starts without a thumbnail store and its retry leaves one that has the schema. Round 1
// meets that store. If the import were skipped there, the injected failure would not strike and
// the first Init would return S_OK.
TEST_F(GeneratorInitTest, TheSchemaIsImportedByEveryNewGeneratorAlsoIntoAStoreThatHasIt) {
  ASSERT_TRUE(ItemStore());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The count of 1 spends the failure on one import, so the retry in the same round gets
    // through.
    OrvDataStoreInjectFailure(L"ImportSchema", E_ACCESSDENIED, 1, nullptr);
    // Declared inside the loop, so the generator is gone before the next round injects its
    // failure.
    Generator g = NewGenerator();
    EXPECT_EQ(Init(g, StorePath()), VEK_E_EXCEPTION) << "the import was made and failed";
    // The returned HRESULT is the same for different causes. The code that tells them apart is in
    // the last cause entry of the error information.
    EXPECT_EQ(ErrorCode(), (int32_t)E_ACCESSDENIED);
    EXPECT_FALSE(g->IsInitialized());
    EXPECT_FALSE(AnyWorkerRunning(g));
    // The retry opens a new thumbnail store object and imports again.
    EXPECT_EQ(Init(g, StorePath()), S_OK);
    EXPECT_TRUE(g->IsInitialized());
  }
}

TEST_F(GeneratorInitTest, AFolderHoldingNoUsableStoreIsWipedAndMadeAnew) {
  ASSERT_TRUE(ItemStore());
  // Also creates the folder, which the database file written next needs.
  PutMarker();
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before Init opens it.
  std::ofstream(ThumbnailFolder() + "/" + orv::WideToUtf8(ORV_DATASTORE_FILE_NAME))
      << "this is not a database, only text that is long enough to be read as a header";
  Generator g = NewGenerator();
  ASSERT_EQ(Init(g, StorePath()), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_FALSE(HasMarker()) << "the folder was deleted";
  EXPECT_TRUE(g->IsInitialized());
  IOrvDataStorePtr thumbnails = g->GetThumbnailDS();
  EXPECT_EQ(thumbnails->raw_AddItem(MakeThumbnail(GuidText(1), 64, false), vtMissing, nullptr), S_OK)
      << "the new store has the schema";
}

TEST_F(GeneratorInitTest, ContentionAndOtherFailuresNeverWipeTheThumbnailStore) {
  ASSERT_TRUE(ItemStore());
  {
    // The inner scope lets go of this store pointer and the first generator before the failures
    // are injected, so the Inits below start without them.
    IOrvDataStorePtr existing = ThumbnailStore();
    Generator first = NewGenerator();
    ASSERT_EQ(Init(first, StorePath()), S_OK);
    ASSERT_EQ(existing->raw_AddItem(MakeThumbnail(GuidText(9), 256, false), vtMissing, nullptr), S_OK);
  }
  // Put after the first generator's Init has succeeded, so only one of the failing Inits below
  // could have removed it.
  PutMarker();
  // The cast gives the unsigned literal the type of the other values, since a braced list in a
  // range-for must have one element type.
  for (HRESULT failure : {ORV_E_DATASTORE_BUSY, E_ACCESSDENIED, E_OUTOFMEMORY, (HRESULT)0x80070003}) {
    SCOPED_TRACE(failure);
    // The last argument aims the failure at the thumbnail store, so Init fails at its second
    // store. The count of 1 uses it up within this round.
    OrvDataStoreInjectFailure(L"Open", failure, 1, L"/store/Thumbnail");
    Generator g = NewGenerator();
    EXPECT_EQ(Init(g, StorePath()), VEK_E_EXCEPTION);
    EXPECT_EQ(ErrorCode(), (int32_t)failure);
    EXPECT_TRUE(HasMarker()) << "left alone";
    EXPECT_FALSE(g->IsInitialized());
    EXPECT_FALSE(AnyWorkerRunning(g)) << "no workers without both stores";
    // ErrorCode() has already been read for the Init above, so the code checked next is that of
    // Generate.
    EXPECT_EQ(g->raw_Generate(_bstr_t(EnumXml({}).c_str()), vtMissing), VEK_E_EXCEPTION);
    EXPECT_EQ(ErrorCode(), EVekErrorCode_NotInitialized);
  }
  EXPECT_EQ(Thumbnails(ThumbnailStore(), GuidText(9)).size(), 1u) << "the records are all there";
}

TEST_F(GeneratorInitTest, AnUnusableStoreWhoseFolderCannotBeDeletedFailsInitAndARetryOpensAfresh) {
  ASSERT_TRUE(ItemStore());
  PutMarker();
  std::ofstream(ThumbnailFolder() + "/" + orv::WideToUtf8(ORV_DATASTORE_FILE_NAME))
      << "this is not a database, only text that is long enough to be read as a header";
  // A name holding a backslash cannot be reached from a Windows-form path, so the folder stays.
  std::ofstream(ThumbnailFolder() + "/stuck\\file") << "x";
  Generator g = NewGenerator();
  EXPECT_EQ(Init(g, StorePath()), VEK_E_EXCEPTION);
  // Taken once and kept, because the test needs both the code and the raw text, and ErrorCode()
  // gives only the code.
  const std::wstring description = TakeErrorInfo().description;
  CVekException e;
  e.LoadXML(description.c_str());
  EXPECT_EQ(CVekException::GetEntryCode(e.GetLastEntry(true)), (int32_t)ORV_E_DATASTORE_CORRUPT)
      << "the open's own error, not a second open's";
  EXPECT_NE(description.find(L"<File>"), std::wstring::npos) << "names the folder";
  EXPECT_FALSE(g->IsInitialized());
  EXPECT_FALSE(AnyWorkerRunning(g));
  EXPECT_EQ(g->raw_Generate(_bstr_t(EnumXml({}).c_str()), vtMissing), VEK_E_EXCEPTION);
  EXPECT_EQ(ErrorCode(), EVekErrorCode_NotInitialized);

  // The retry opens new objects: the stores it ends with answer queries.
  std::filesystem::remove(ThumbnailFolder() + "/stuck\\file");
  ASSERT_EQ(Init(g, StorePath()), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
  EXPECT_TRUE(g->IsInitialized());
  // A successful raw_Query hands over a reference that the test must release. The pointer stays
  // null if the query fails, hence the check before Release().
  IOrvEnum* found = nullptr;
  // A query shows that the store is open. A pointer that is merely not null could belong to a
  // store whose Open failed.
  EXPECT_EQ(g->GetThumbnailDS()->raw_Query(_bstr_t(L"Thumbnail"), vtMissing, vtMissing, &found), S_OK);
  if (found) found->Release();
}

TEST_F(GeneratorInitTest, AnItemStoreThatFailsToOpenIsNotKeptForTheRetry) {
  ASSERT_TRUE(ItemStore());
  OrvDataStoreInjectFailure(L"Open", E_ACCESSDENIED, 1, L"/store");
  Generator g = NewGenerator();
  EXPECT_EQ(Init(g, StorePath()), VEK_E_EXCEPTION);
  // Init must stop at the failed item store. A thumbnail folder here would mean that the second
  // store was touched although the first was not open.
  EXPECT_FALSE(std::filesystem::exists(ThumbnailFolder())) << "the item store comes first";
  ASSERT_EQ(Init(g, StorePath()), S_OK);
  IOrvEnum* found = nullptr;
  EXPECT_EQ(g->GetDS()->raw_Query(_bstr_t(L"Item"), vtMissing, vtMissing, &found), S_OK)
      << "an opened store, not the one whose Open failed";
  if (found) found->Release();
}

TEST_F(GeneratorInitTest, AnInitThatCannotListenFailsAndItsRetryListens) {
  ThumbnailSink sink;  // outlives the generator, which holds it
  ASSERT_TRUE(ItemStore());
  // Unlike the injected store failures, this one has no count. It is switched off by hand below,
  // before the retry.
  OrvEventFailAdvise(E_ACCESSDENIED, L"no listening");
  Generator g = NewGenerator();
  EXPECT_EQ(Init(g, StorePath()), VEK_E_EXCEPTION);
  EXPECT_FALSE(g->IsInitialized()) << "never initialised without listening to its store";
  OrvEventFailAdvise(S_OK, nullptr);

  ASSERT_EQ(Init(g, StorePath()), S_OK);
  // The sink joins after the retry, on the same object. An Init that returned S_OK without
  // listening would show up as a wait that runs out.
  ASSERT_NE(AdviseSink(g.Itf(), &sink), 0u);
  ASSERT_EQ(ItemStore()->raw_AddItem(MediaItem(GuidText(3), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink.WaitFor(1)) << "the item store's events arrive";
  EXPECT_EQ(sink.Events()[0].itemGuid, GuidText(3));
}

TEST_F(GeneratorInitTest, AnEmptyPathIsRefused) {
  Generator g = NewGenerator();
  // A null BSTR means the empty string in COM, so it must be refused with the same code as the
  // empty path below.
  EXPECT_EQ(g->raw_Init(nullptr, vtMissing), VEK_E_EXCEPTION);
  EXPECT_EQ(ErrorCode(), EVekErrorCode_InvalidParameter);
  EXPECT_EQ(Init(g, L""), VEK_E_EXCEPTION);
  EXPECT_EQ(ErrorCode(), EVekErrorCode_InvalidParameter);
  EXPECT_FALSE(g->IsInitialized());
  EXPECT_FALSE(AnyWorkerRunning(g));
}

TEST_F(GeneratorInitTest, ASecondInitKeepsItsStoresForAnyPathAndRestartsTheWorkers) {
  ThumbnailSink sink;  // outlives the generator, which holds it
  ASSERT_TRUE(ItemStore());
  Generator g = NewGenerator();
  ASSERT_EQ(Init(g, StorePath()), S_OK);
  // These copies hold references, so the first stores stay alive and a new store object could not
  // appear at an old address and pass the comparisons below.
  IOrvDataStorePtr items = g->GetDS(), thumbnails = g->GetThumbnailDS();
  std::vector<DWORD> threads;
  for (size_t i = 0; i < COrvThumbnailGenerator::kWorkerCount; ++i) threads.push_back(g->GetWorker(i).GetWorkerThreadId());

  // nFlags of any type, or omitted, changes nothing.
  const _variant_t flags[] = {_variant_t(L"text"), _variant_t((int32_t)7), vtMissing};
  for (const _variant_t& f : flags) {
    ASSERT_EQ(g->raw_Init(_bstr_t(WinPath("elsewhere").c_str()), f), S_OK);
    EXPECT_TRUE(g->GetDS() == items);
    EXPECT_TRUE(g->GetThumbnailDS() == thumbnails);
    for (size_t i = 0; i < COrvThumbnailGenerator::kWorkerCount; ++i) {
      EXPECT_TRUE(g->GetWorker(i).IsRunning());
      EXPECT_NE(g->GetWorker(i).GetWorkerThreadId(), threads[i]) << "a new thread";
      // Each round is compared with the one before it and not with the first Init, so every one of
      // the three calls has to start new threads.
      threads[i] = g->GetWorker(i).GetWorkerThreadId();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere"))) << "nothing opened for the second path";
  // Still listening to the first store, once.
  ASSERT_NE(AdviseSink(g.Itf(), &sink), 0u);
  ASSERT_EQ(ItemStore()->raw_AddItem(MediaItem(GuidText(4), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink.WaitFor(1));
  // Waits until the event dispatcher has nothing left to deliver. If the repeated Inits had
  // advised the item store more than once, a second event would have arrived before the count is
  // checked.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink.Events().size(), 1u);
}

TEST_F(GeneratorInitTest, TheComIdentity) {
  Generator g = NewGenerator();
  IUnknown* unknown = g.holder;
  const IID answered[] = {__uuidof(IUnknown), IID_IOrvThumbnailGenerator, __uuidof(IDispatch),
                          __uuidof(ISupportErrorInfo), __uuidof(IConnectionPointContainer)};
  for (const IID& iid : answered) {
    // Each successful QueryInterface adds a reference, which is given back at once so that the
    // holder keeps the only lasting one.
    IUnknown* p = nullptr;
    EXPECT_EQ(unknown->QueryInterface(iid, (void**)&p), S_OK);
    if (p) p->Release();
  }
  // IOrvEventSink is among the refused interfaces although the generator receives store events:
  // its own object does not answer for the sink.
  const IID refused[] = {__uuidof(IConnectionPoint), IID_IOrvEventSink, IID_IOrvThumbnailService, IID_IOrvItem};
  for (const IID& iid : refused) {
    IUnknown* p = nullptr;
    EXPECT_EQ(unknown->QueryInterface(iid, (void**)&p), E_NOINTERFACE);
  }
  EXPECT_EQ(g->InterfaceSupportsErrorInfo(IID_IOrvThumbnailGenerator), S_OK);
  // S_FALSE is a success code, so these results are compared by value. IDispatch gets S_FALSE here
  // although QueryInterface answers it.
  EXPECT_EQ(g->InterfaceSupportsErrorInfo(__uuidof(IDispatch)), S_FALSE);
  EXPECT_EQ(g->InterfaceSupportsErrorInfo(IID_IOrvThumbnailService), S_FALSE);
  // The one connection point is for IOrvEventSink.
  IConnectionPointContainerPtr container(unknown);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(IID_IOrvEventSink, &point), S_OK);
  if (point) point->Release();
}

TEST_F(GeneratorInitTest, ThroughComTheClassIsCreatedAndInitialised) {
  ASSERT_TRUE(ItemStore());
  IOrvThumbnailGeneratorPtr generator;
  // Goes through the class's registration and its factory, where the other tests make the
  // CComObject directly.
  ASSERT_EQ(generator.CreateInstance(CLSID_OrvThumbnailGenerator), S_OK);
  EXPECT_EQ(generator->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  IDispatchPtr dispatch(generator);
  DISPID id = 0;
  // GetIDsOfNames takes names that are not const, though it only reads them.
  LPOLESTR name = const_cast<LPOLESTR>(L"Generate");
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  // Late-bound callers invoke by this number, so changing it would break those that have kept it.
  EXPECT_EQ(id, 2);
}

TEST_F(GeneratorInitTest, ACreationWhoseEventDispatcherCannotBeMadeFails) {
  OrvCountingClassFactory<FakePlugin<1>> refusing;
  refusing.FailCreateWith(E_OUTOFMEMORY);
  // Declared after the factory and so destroyed before it. The override never points to a factory
  // that is gone.
  OrvScopedClassOverride over(CLSID__OrvEventDispatcher, &refusing);
  CComObject<COrvThumbnailGenerator>* object = nullptr;
  EXPECT_EQ(CComObject<COrvThumbnailGenerator>::CreateInstance(&object), VEK_E_EXCEPTION);
  // CComObject deletes the object when FinalConstruct fails and gives back null, so there is
  // nothing to release here.
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(TakeErrorInfo().description.find(L"COrvThumbnailGenerator::FinalConstruct"), std::wstring::npos);
}

TEST_F(GeneratorInitTest, ReleasingAGeneratorThatWasNeverInitialisedTouchesNothing) {
  // Only the difference between the two readings counts, because earlier tests in the same process
  // may have created listeners.
  const OrvEventTestCounters before = OrvEventTestGetCounters();
  {
    Generator g = NewGenerator();
    // Called twice to show that Clear() bears both an object that was never initialised and one
    // that is already cleared.
    g->Clear();
    g->Clear();
    g.Release();
  }
  const OrvEventTestCounters after = OrvEventTestGetCounters();
  EXPECT_EQ(after.innerListenersCreated, before.innerListenersCreated) << "nothing was ever advised";
  EXPECT_EQ(OrvAtlTestLiveObjects("COrvThumbnailGenerator"), 0);
}

TEST_F(GeneratorInitTest, InitAndGenerateWriteTheirTraceLinesGenerateFailsBeforeInit) {
  // Set before the generator exists, because the logger reads its level once.
  PutLogLevel(EVekLogLevel_Info);
  ASSERT_TRUE(ItemStore());
  Generator g = NewGenerator();
  // Built in the form the trace lines use: at least eight hexadecimal digits filled with zeros, so
  // 0x1234 would read 0x00001234.
  const std::wstring address = OrvFormatW(L"0x%08I64x", (LONGLONG)(intptr_t)static_cast<const void*>(g.object));

  EXPECT_EQ(g->raw_Generate(_bstr_t(EnumXml({}).c_str()), vtMissing), VEK_E_EXCEPTION);
  CVekException e;
  e.LoadXML(TakeErrorInfo().description.c_str());
  const std::vector<const XmlNode*> entries = e.GetEntries();
  // The next lines read entries[0], the cause, and entries[1], the stack trace added after it, so
  // fewer than two entries must end the test.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(CVekException::GetEntryCode(entries[0]), EVekErrorCode_NotInitialized);
  EXPECT_NE(e.GetXML().ToStdString().find(L"Object not initialized."), std::wstring::npos);
  EXPECT_NE(e.GetXML().ToStdString().find(L"COrvThumbnailGenerator::Generate"), std::wstring::npos);
  EXPECT_EQ(CVekException::GetEntryCode(entries[1]), EVekErrorCode_Stacktrace);
  EXPECT_TRUE(LoggedContains(L"Thumbnail method COrvThumbnailGenerator::Generate called for object " + address + L"."));
  // Has to be checked before the Generate further down succeeds, since that call writes this very
  // line.
  EXPECT_FALSE(LoggedContains(L"COrvThumbnailGenerator::Generate took")) << "no exit line after a failure";

  ASSERT_EQ(Init(g, StorePath()), S_OK);
  ASSERT_EQ(g->raw_Generate(_bstr_t(EnumXml({}).c_str()), vtMissing), S_OK);
  EXPECT_TRUE(LoggedContains(L"Thumbnail method COrvThumbnailGenerator::Init called for object " + address + L"."));
  EXPECT_TRUE(LoggedContains(L" - Thumbnail method (object " + address + L") COrvThumbnailGenerator::Init took "));
  EXPECT_TRUE(LoggedContains(L" - Thumbnail method (object " + address + L") COrvThumbnailGenerator::Generate took "));
}

}  // namespace

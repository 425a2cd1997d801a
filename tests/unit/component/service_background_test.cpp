// COrvThumbnailService's thread: the pass that fills in missing dates with one query of exact
// text, drops what is up to date (never a stored draft), builds the request items, and sends them
// to a fake generator; a generator gone away is replaced once, any other failure is dropped
// without a word, and a pass that fails costs only its own entries, not the thread.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_support.h"

using namespace svctest;
using gentest::FakePlugin;
using gentest::MediaItem;

namespace {

const double kOld = 45000.0, kMid = 45100.0, kNew = 45200.0;

class ServiceBackgroundTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    UseFakeGenerators();
  }

  // A request item with the date given (0: none), and the same item in the item store with its
  // own date (0: not there).
  IOrvItemPtr Item(int n, double requestDate, double storeDate, const wchar_t* type = GEN_TYPE_FULL) {
    IOrvItemPtr item = MediaItem(GuidText(n), type);
    if (storeDate != 0.0) {
      item->GetProperties()->SetValue(L"LastModifiedDate", ORV_NS_METADATA, Date(storeDate));
      IDispatch* out = nullptr;
      EXPECT_EQ(items_->raw_AddItem(item, vtMissing, &out), S_OK);
      if (out) out->Release();
      item = MediaItem(GuidText(n), type);
    }
    if (requestDate == 0.0) item->GetProperties()->RemoveValue(L"LastModifiedDate", ORV_NS_METADATA);
    else item->GetProperties()->SetValue(L"LastModifiedDate", ORV_NS_METADATA, Date(requestDate));
    return item;
  }

  static std::vector<std::wstring> Guids(const std::vector<SentItem>& sent) {
    std::vector<std::wstring> out;
    for (const SentItem& s : sent) out.push_back(s.guid);
    return out;
  }

  static std::vector<OrvDataStoreSpyQuery> ItemStoreQueries() { return StoreQueries(L"/store"); }

  static size_t WarningsNaming(const wchar_t* text) {
    size_t n = 0;
    for (const OrvEventLogRecord& r : OrvEventLogRead())
      if (r.type == EVENTLOG_WARNING_TYPE && !r.strings.empty() && r.strings[0].find(text) != std::wstring::npos) ++n;
    return n;
  }
};

// Dates the requests did not carry come from the item store in one query; an entry then goes out
// unless both dates are known and the stored thumbnail is the later. A stored draft always goes.
TEST_F(ServiceBackgroundTest, MissingDatesAreFilledAndWhatIsUpToDateIsDropped) {
  IOrvThumbnailServicePtr service = NewService();
  Store(GuidText(1), {256, 128, 64}, false, kMid);  // item older in the store: up to date
  Store(GuidText(2), {256, 128, 64}, false, kMid);  // item newer in the store: sent
  Store(GuidText(3), {256, 128, 64}, false, kMid);  // item not in the store: sent
  Store(GuidText(4), {256, 128, 64}, false, kMid);  // the same date: sent
  Store(GuidText(5), {160}, true, kNew);            // a draft newer than the item: sent all the same
  std::vector<IOrvItemPtr> items = {Item(1, 0, kOld), Item(2, 0, kNew), Item(3, 0, 0), Item(4, 0, kMid),
                                    Item(5, kMid, kMid)};
  OrvDataStoreSpyReset();
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf(items), Flags(3), result), S_OK);
  ASSERT_TRUE(WaitForGenerate(1));

  const std::vector<SentItem> sent = ParseRequest(generators_->GenerateXml()[0]);
  EXPECT_EQ(Guids(sent), (std::vector<std::wstring>{GuidText(2), GuidText(3), GuidText(4), GuidText(5)}));
  for (const SentItem& s : sent) {
    EXPECT_EQ(s.createDraftVt, VT_BOOL);
    EXPECT_FALSE(s.createDraft) << "a full set is asked for";
  }
  const std::vector<OrvDataStoreSpyQuery> queries = ItemStoreQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].select, L"Item.LastModifiedDate");
  EXPECT_EQ(queries[0].condition, L"Item.GUID in (\"" + GuidText(1) + L"\",\"" + GuidText(2) + L"\",\"" + GuidText(3) +
                                      L"\",\"" + GuidText(4) + L"\")");
}

// A request item carries its GUID, what the plug-ins of its type read (as far as the item has it)
// and "CreateDraft"; the same item twice gives two request items.
TEST_F(ServiceBackgroundTest, RequestItemsCarryWhatThePlugInsRead) {
  FakePlugin<3>::Script().SetRequired({{L"Album", ORV_NS_METADATA}});
  IOrvThumbnailServicePtr service = NewService();
  IOrvItemPtr withAlbum = MediaItem(GuidText(1), GEN_TYPE_FAIL);
  withAlbum->GetProperties()->SetValue(L"Album", ORV_NS_METADATA, _variant_t(L"Blue"));
  withAlbum->GetProperties()->SetValue(L"Artist", ORV_NS_METADATA, _variant_t(L"not read"));
  IOrvItemPtr without = MediaItem(GuidText(2), GEN_TYPE_FAIL, false);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf({withAlbum, without, withAlbum}), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(1));

  const std::vector<SentItem> sent = ParseRequest(generators_->GenerateXml()[0]);
  ASSERT_EQ(Guids(sent), (std::vector<std::wstring>{GuidText(1), GuidText(2), GuidText(1)}));
  auto has = [](const SentItem& s, const wchar_t* name) {
    return s.item->GetProperties()->HasProperty(name, ORV_NS_METADATA) != VARIANT_FALSE;
  };
  EXPECT_EQ(Text(_bstr_t(sent[0].item->GetProperties()->GetValue(L"Album", ORV_NS_METADATA))), L"Blue");
  EXPECT_TRUE(has(sent[0], L"ItemType") && has(sent[0], L"URI") && has(sent[0], L"LastModifiedDate"));
  EXPECT_FALSE(has(sent[0], L"Artist"));
  EXPECT_FALSE(has(sent[1], L"Album"));
  EXPECT_FALSE(has(sent[1], L"URI"));
  for (const SentItem& s : sent) {
    EXPECT_EQ(s.createDraftVt, VT_BOOL);
    EXPECT_TRUE(s.createDraft) << "nothing stored: a draft first";
  }
}

// A wake with nothing pending, and a pass that drops everything, still send an (empty) request;
// neither asks the item store.
TEST_F(ServiceBackgroundTest, AnEmptyPassSendsAnEmptyRequest) {
  CComObject<COrvThumbnailService>* object = nullptr;
  ASSERT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
  IOrvThumbnailServicePtr service(static_cast<IOrvThumbnailService*>(object));
  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  OrvDataStoreSpyReset();
  object->WakeUp();
  ASSERT_TRUE(WaitForGenerate(1));
  EXPECT_TRUE(ParseRequest(generators_->GenerateXml()[0]).empty());
  EXPECT_TRUE(ItemStoreQueries().empty());

  Store(GuidText(1), {256, 128, 64}, false, kMid);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, Item(1, 0, kOld), Flags(3), result), S_OK);
  ASSERT_TRUE(WaitForGenerate(2));
  EXPECT_TRUE(ParseRequest(generators_->GenerateXml()[1]).empty());
}

// The generator went away: it is let go (and disconnected), a new one is obtained, listened to and
// given the same text once more; its events reach the subscribers.
TEST_F(ServiceBackgroundTest, AGeneratorGoneAwayIsReplacedOnce) {
  ThumbnailSink sink;  // declared first: the service holds it until it goes
  IOrvThumbnailServicePtr service = NewService();
  ASSERT_NE(gentest::AdviseSink(service, &sink), 0u);
  generators_->generateFailure.Set(ORV_SERVICE_E_GENERATOR_GONE, nullptr, 1);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(2));
  ASSERT_TRUE(orvtest::WaitUntil([&] { return generators_->live.load() == 1; }, (int)kWaitMs));
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 2);
  EXPECT_EQ(generators_->unadvises.load(), 1);
  const std::vector<std::wstring> xml = generators_->GenerateXml();
  ASSERT_EQ(xml.size(), 2u);
  EXPECT_EQ(xml[1], xml[0]);

  IOrvItemPtr event = ThumbnailEvent(1, gentest::MakeThumbnail(GuidText(1), 256, false));
  ASSERT_EQ(generators_->FireAll(event), 1);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(WarningsNaming(L"COrvThumbnailService::CallGenerateThumbnails"), 0u);
}

// When the new generator fails as well: one WARNING line and no third attempt. The new generator
// stays and serves the next pass.
TEST_F(ServiceBackgroundTest, WhenTheNewGeneratorFailsTooOneWarningAndNoMore) {
  IOrvThumbnailServicePtr service = NewService();
  generators_->generateFailure.Set(ORV_SERVICE_E_GENERATOR_GONE, nullptr, 2);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return WarningsNaming(L"COrvThumbnailService::CallGenerateThumbnails") > 0; },
                                 (int)kWaitMs));
  ASSERT_EQ(Get(service, MediaItem(GuidText(2), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(3));
  EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(generators_->generateCalls.load(), 3);
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 2);
  EXPECT_EQ(WarningsNaming(L"COrvThumbnailService::CallGenerateThumbnails"), 1u);
  EXPECT_EQ(Guids(ParseRequest(generators_->GenerateXml()[2])), (std::vector<std::wstring>{GuidText(2)}));
}

// Any other failure of the generator: no new generator, no second attempt, no log line; the
// pass's entries are not put back.
TEST_F(ServiceBackgroundTest, AnyOtherFailureIsDroppedWithoutAWord) {
  IOrvThumbnailServicePtr service = NewService();
  generators_->generateFailure.Set(E_ACCESSDENIED, nullptr, 1);
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(1));
  ASSERT_EQ(Get(service, MediaItem(GuidText(2), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(2));
  EXPECT_EQ(factory_->createGeneratorCalls.load(), 1);
  EXPECT_EQ(Guids(ParseRequest(generators_->GenerateXml()[1])), (std::vector<std::wstring>{GuidText(2)}));
  EXPECT_EQ(WarningsNaming(L"COrvThumbnailService::CallGenerateThumbnails"), 0u);
}

// A pass that fails (the item store's query here) is logged and costs its own entries; the thread
// goes on and sends the next request's.
TEST_F(ServiceBackgroundTest, TheThreadSurvivesAFailedPass) {
  CComObject<COrvThumbnailService>* object = nullptr;
  ASSERT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
  IOrvThumbnailServicePtr service(static_cast<IOrvThumbnailService*>(object));
  ASSERT_EQ(service->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
  object->StopWorkerThread();
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, Item(1, 0, kOld), vtMissing, result), S_OK);  // undated: its pass asks the item store

  OrvDataStoreInjectFailure(L"Query", E_OUTOFMEMORY, 1, nullptr);
  object->StartWorkerThread(0);
  object->WakeUp();
  ASSERT_TRUE(orvtest::WaitUntil([&] { return WarningsNaming(L"COrvThumbnailService::CallGenerateThumbnails") > 0; },
                                 (int)kWaitMs));
  OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr);
  EXPECT_TRUE(object->IsRunning());
  EXPECT_EQ(generators_->generateCalls.load(), 0);

  ASSERT_EQ(Get(service, MediaItem(GuidText(2), GEN_TYPE_FULL), vtMissing, result), S_OK);
  ASSERT_TRUE(WaitForGenerate(1));
  EXPECT_EQ(Guids(ParseRequest(generators_->GenerateXml()[0])), (std::vector<std::wstring>{GuidText(2)}));
}

}  // namespace

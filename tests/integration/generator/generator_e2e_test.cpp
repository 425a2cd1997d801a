// The generator end to end, through COM only: a generator handed out by the server library for a
// data store on disk, the item store's changes (added, changed, removed) reaching it through the
// real event library and the SQLite store, thumbnails made by fake plug-ins found through the
// registry, stored in the thumbnail store and announced to a subscriber of the generator; requests
// through IOrvThumbnailGenerator::Generate; and a failing plug-in and malformed events that leave
// it working.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvServer.h"
#include "generator_support.h"
#include "test/OrvServerTest.h"

using namespace gentest;

namespace {

class GeneratorEndToEndTest : public GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_SERVER_MODULE).c_str()), S_OK);
    items_ = ItemStore();
    ASSERT_TRUE(items_);
    IOrvThumbnailGeneratorFactoryPtr factory;
    ASSERT_EQ(factory.CreateInstance(CLSID_OrvThumbnailGeneratorFactory), S_OK);
    IOrvThumbnailGenerator* generator = nullptr;
    ASSERT_EQ(factory->raw_CreateGenerator(_bstr_t(StorePath().c_str()), &generator), S_OK)
        << orv::WideToUtf8(TakeErrorInfo().description);
    generator_.Attach(generator);
    ASSERT_NE(AdviseSink(generator_, &sink_), 0u);
    thumbnails_ = ThumbnailStore();
    ASSERT_TRUE(thumbnails_);
  }
  void TearDown() override {
    generator_ = nullptr;
    thumbnails_ = nullptr;
    items_ = nullptr;
    OrvServerReset();
    GeneratorFixture::TearDown();
  }

  std::set<std::wstring> RecordGuids(const std::wstring& itemGuid) {
    std::set<std::wstring> out;
    for (const IOrvItemPtr& t : Thumbnails(thumbnails_, itemGuid)) out.insert(Text(t->GetGUID()));
    return out;
  }

  IOrvDataStorePtr items_, thumbnails_;
  IOrvThumbnailGeneratorPtr generator_;
  ThumbnailSink sink_;
};

TEST_F(GeneratorEndToEndTest, AddedChangedAndRemovedItemsOfTheItemStore) {
  const std::wstring guid = GuidText(1);
  IOrvItemPtr item = MediaItem(guid, GEN_TYPE_FULL);
  ASSERT_EQ(items_->raw_AddItem(item, vtMissing, nullptr), S_OK);

  // Added: three records, one event carrying the 256-pixel one.
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  std::vector<ThumbnailEvent> events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EOrvThumbnailEventType_ThumnbailGenerated);
  EXPECT_EQ(events[0].thumbnailVt, VT_UNKNOWN);
  EXPECT_EQ(events[0].itemGuid, guid);
  EXPECT_EQ(events[0].width, 256u);
  const std::set<std::wstring> first = RecordGuids(guid);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first.count(events[0].guid)) << "the announced thumbnail is a stored record";
  std::set<UINT> widths;
  for (const IOrvItemPtr& t : Thumbnails(thumbnails_, guid)) widths.insert(WidthOf(t));
  EXPECT_EQ(widths, (std::set<UINT>{64, 128, 256}));

  // Changed: made again, the old records replaced by new ones.
  item->GetProperties()->SetValue(L"LastModifiedDate", ORV_NS_METADATA, Date(45200.75));
  ASSERT_EQ(items_->raw_UpdateItems(item, vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink_.WaitFor(2));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  const std::set<std::wstring> second = RecordGuids(guid);
  ASSERT_EQ(second.size(), 3u);
  for (const std::wstring& g : second) EXPECT_FALSE(first.count(g));

  // Removed: the thumbnails go with the item.
  ASSERT_EQ(items_->raw_RemoveItem(item), S_OK);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return RecordGuids(guid).empty(); }, (int)kWaitMs));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink_.Events().size(), 2u) << "a removal announces nothing";
}

TEST_F(GeneratorEndToEndTest, AnAddedItemOfADraftTypeGetsItsDraftThenItsFullSet) {
  const std::wstring guid = GuidText(2);
  ASSERT_EQ(items_->raw_AddItem(MediaItem(guid, GEN_TYPE_DRAFT), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink_.WaitFor(2));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  const std::vector<ThumbnailEvent> events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].draft);
  EXPECT_EQ(events[0].width, 64u);
  EXPECT_FALSE(events[1].draft);
  EXPECT_EQ(events[1].width, 256u);
  const std::vector<IOrvItemPtr> stored = Thumbnails(thumbnails_, guid);
  ASSERT_EQ(stored.size(), 3u) << "the full set replaced the draft";
  for (const IOrvItemPtr& t : stored)
    EXPECT_FALSE((bool)t->GetProperties()->GetValue(THUMBNAIL_PROPERTY_DRAFT, THUMBNAIL_NS));
  EXPECT_EQ(FakePlugin<2>::Script().overlaps.load(), 0);
}

TEST_F(GeneratorEndToEndTest, RequestsThroughGenerate) {
  // Items the store knows, sent as a client sends them: one without its URI (completed from the
  // store), one asking for a draft first.
  ASSERT_EQ(items_->raw_AddItem(MediaItem(GuidText(3), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink_.WaitFor(1));  // its addition
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  const std::wstring xml = EnumXml({RequestItem(GuidText(3), GEN_TYPE_FULL, false, false),
                                    RequestItem(GuidText(4), GEN_TYPE_DRAFT, true),
                                    RequestItem(GuidText(5), GEN_TYPE_FULL)});
  ASSERT_EQ(generator_->raw_Generate(_bstr_t(xml.c_str()), vtMissing), S_OK)
      << orv::WideToUtf8(TakeErrorInfo().description);
  ASSERT_TRUE(sink_.WaitFor(5));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink_.Events().size(), 5u);
  for (int n : {3, 4, 5}) EXPECT_EQ(Thumbnails(thumbnails_, GuidText(n)).size(), 3u) << n;

  // A request the generator refuses: the error document comes back through COM.
  const std::wstring bad = EnumXml({RequestItem(L"{not a guid}", GEN_TYPE_FULL)});
  EXPECT_EQ(generator_->raw_Generate(_bstr_t(bad.c_str()), vtMissing), (HRESULT)0x80045D53);
  EXPECT_NE(TakeErrorInfo().description.find(L"<errorcode>1010</errorcode>"), std::wstring::npos);
}

TEST_F(GeneratorEndToEndTest, AFailingPlugInAndMalformedEventsLeaveTheGeneratorWorking) {
  FakePlugin<3>::Script().failWith = E_FAIL;
  for (int n = 10; n < 13; ++n) ASSERT_EQ(items_->raw_AddItem(MediaItem(GuidText(n), GEN_TYPE_FAIL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(orvtest::WaitUntil([] { return FakePlugin<3>::Script().calls.load() == 3; }, (int)kWaitMs));

  // Events the store never sends but a peer might: other types, not an item, no type.
  IOrvItemPtr item = MediaItem(GuidText(20), GEN_TYPE_FULL);
  for (int type : {2, 4, 6}) {
    const _variant_t event(static_cast<IDispatch*>(StoreEvent(type, item).GetInterfacePtr()));
    EXPECT_EQ(OrvDataStoreInjectEvent(StorePath().c_str(), event), S_OK);
  }
  EXPECT_EQ(OrvDataStoreInjectEvent(StorePath().c_str(), _variant_t((int32_t)1)), S_OK);
  EXPECT_EQ(OrvDataStoreInjectEvent(StorePath().c_str(), _variant_t(static_cast<IDispatch*>(item.GetInterfacePtr()))),
            S_OK);
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));

  ASSERT_EQ(items_->raw_AddItem(MediaItem(GuidText(21), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  const std::vector<ThumbnailEvent> events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].itemGuid, GuidText(21));
  EXPECT_EQ(CountAll(thumbnails_, L"Thumbnail"), 3) << "nothing of the failing items, nothing half";
}

}  // namespace

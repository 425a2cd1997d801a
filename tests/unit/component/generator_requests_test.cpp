// COrvThumbnailGenerator's requests (Generate) and item-store events (OnEvent), on an initialised
// generator whose workers are stopped, so the queue holds exactly what the requests put there:
// the lanes of drafts and full requests, completion from the item store with the exact query
// texts, GUIDs refused before any store is asked, malformed and large requests, and the events
// that queue, move, delete or change nothing.
#include <cwctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvThumbnailGenerator.h"
#include "VekException.h"
#include "generator_support.h"

using namespace gentest;

namespace {

// A COM object that is nothing but an IUnknown, to be handed over as an event where the generator
// expects an item.
class Stranger final : public OrvTestObject<IUnknown> {};

// A plain copy of one popped queue entry with the lane it came from. The smart pointer keeps the
// item alive after the entry is reused for the next pop.
struct Queued {
  std::wstring guid;
  bool draft;
  int32_t lane;
  IOrvItemPtr item;
};

// Takes the text and not the thread's error information, because the callers have already taken
// that.
int32_t ErrorCodeOf(const std::wstring& description) {
  CVekException e;
  e.LoadXML(description.c_str());
  return CVekException::GetEntryCode(e.GetLastEntry(true));
}

class GeneratorRequestsTest : public GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    // Made before the generator, whose Init opens the store at the same path.
    items_ = ItemStore();
    ASSERT_TRUE(items_);
    ASSERT_EQ(CComObject<COrvThumbnailGenerator>::CreateInstance(&g_), S_OK);
    // The new object has a reference count of zero. This assignment makes the first reference, and
    // g_ is valid only as long as holder_ keeps it.
    holder_ = static_cast<IOrvThumbnailGenerator*>(g_);
    ASSERT_EQ(g_->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
    // The queue keeps what the requests put there: nobody takes from it.
    g_->ClearWorkers();
    // Forgets the queries made during setup, so a test counts only what its own requests and
    // events ask.
    OrvDataStoreSpyReset();
  }
  void TearDown() override {
    // The generator goes first, while the item store it listens to and the fixture's folders are
    // still there.
    holder_ = nullptr;
    g_ = nullptr;
    items_ = nullptr;
    GeneratorFixture::TearDown();
  }

  HRESULT Generate(const std::wstring& xml) { return g_->raw_Generate(_bstr_t(xml.c_str()), vtMissing); }

  // Everything queued, lane 0 first, each lane from the front; the queue is left empty.
  std::vector<Queued> Drain() {
    std::vector<Queued> out;
    COrvItemEntry entry;
    CStringW guid;
    int32_t lane = -1;
    // The empty list names no busy item, so no entry is skipped. PopItem returning false is what
    // ends the loop.
    while (g_->GetItemQueue().PopItem(entry, {}, guid, lane))
      out.push_back({entry.GUID.ToStdString(), entry.CreateDraft, lane, entry.Item});
    return out;
  }
  // The queries of the item store since the fixture began.
  std::vector<OrvDataStoreSpyQuery> ItemStoreQueries() {
    std::vector<OrvDataStoreSpyQuery> out;
    const std::wstring tail = L"/store";
    // Keeps a query whose folder ends in /store and drops one that ends in /store/Thumbnail. The
    // length is compared first, because the subtraction would wrap around for a folder shorter
    // than the tail.
    for (const OrvDataStoreSpyQuery& q : OrvDataStoreSpyQueries())
      if (q.folder.size() >= tail.size() && q.folder.compare(q.folder.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(q);
    return out;
  }

  // Calls OnEvent directly on the test's thread, so its effect on the queue can be checked as soon
  // as it returns, with no waiting.
  void Event(int type, IOrvItemPtr item) { g_->OnEvent(IUnknownPtr(StoreEvent(type, item))); }

  IOrvDataStorePtr items_;
  CComObject<COrvThumbnailGenerator>* g_ = nullptr;
  IUnknownPtr holder_;
};

// ---------------------------------------------------------------- Generate

TEST_F(GeneratorRequestsTest, AnEmptyEnumerationQueuesNothing) {
  ASSERT_EQ(Generate(EnumXml({})), S_OK);
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
}

TEST_F(GeneratorRequestsTest, ADraftRequestGoesToLaneZeroAndEveryFullRequestToLaneOne) {
  // The request's own draft flag decides here, whatever the type: item 1 is of GEN_TYPE_FULL and
  // still gets a draft entry. Three requests, two of them with the flag, make 3 + 2 = 5 entries.
  ASSERT_EQ(Generate(EnumXml({RequestItem(GuidText(1), GEN_TYPE_FULL, true), RequestItem(GuidText(2), GEN_TYPE_FULL),
                              RequestItem(GuidText(3), GEN_TYPE_DRAFT, true)})),
            S_OK);
  const std::vector<Queued> q = Drain();
  ASSERT_EQ(q.size(), 5u);
  // Listed in the order Drain() gives: lane 0 with the two drafts, then lane 1 with the three full
  // requests, each lane in the order of the enumeration.
  const struct {
    int n;
    bool draft;
    int32_t lane;
  } expected[] = {{1, true, 0}, {3, true, 0}, {1, false, 1}, {2, false, 1}, {3, false, 1}};
  for (size_t i = 0; i < q.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(q[i].guid, GuidText(expected[i].n));
    EXPECT_EQ(q[i].draft, expected[i].draft);
    EXPECT_EQ(q[i].lane, expected[i].lane);
  }
  EXPECT_TRUE(ItemStoreQueries().empty()) << "complete items need no query";
}

TEST_F(GeneratorRequestsTest, TheSameItemTwiceLeavesOneFullRequestWaiting) {
  // The third request names item 1 again while its first is still waiting. It adds no entry, and
  // item 1 keeps its place ahead of item 2.
  ASSERT_EQ(Generate(EnumXml({RequestItem(GuidText(1), GEN_TYPE_FULL), RequestItem(GuidText(2), GEN_TYPE_FULL),
                              RequestItem(GuidText(1), GEN_TYPE_FULL)})),
            S_OK);
  const std::vector<Queued> q = Drain();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].guid, GuidText(1));
  EXPECT_EQ(q[1].guid, GuidText(2));
}

TEST_F(GeneratorRequestsTest, AnItemLackingWhatItsPlugInsNeedIsCompletedFromTheItemStore) {
  // Known to the store, with its URI there; the request has none.
  ASSERT_EQ(items_->raw_AddItem(MediaItem(GuidText(1), GEN_TYPE_FULL), vtMissing, nullptr), S_OK);
  // The last argument false leaves the URI out of the request. Item 1 can get it from the store,
  // while item 2 is unknown there.
  ASSERT_EQ(Generate(EnumXml({RequestItem(GuidText(1), GEN_TYPE_FULL, true, false),
                              RequestItem(GuidText(2), GEN_TYPE_FULL, false, false)})),
            S_OK);
  const std::vector<OrvDataStoreSpyQuery> queries = ItemStoreQueries();
  // One query for each item. Item 1 ends up with a draft and a full entry, but a single lookup
  // serves both.
  ASSERT_EQ(queries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(queries[i].select, L"Item.ItemType, Item.URI, Item.LastModifiedDate");
    EXPECT_EQ(queries[i].condition, L"Item.GUID = \"" + GuidText(i + 1) + L"\"");
  }
  const std::vector<Queued> q = Drain();
  // One draft and two full requests. An item the store does not know is no error and still takes
  // its place.
  ASSERT_EQ(q.size(), 3u);
  // The known item: the store's item, its request's draft kept.
  EXPECT_EQ(q[0].guid, GuidText(1));
  EXPECT_TRUE(q[0].draft);
  EXPECT_EQ(q[1].guid, GuidText(1));
  // The URI was not in the request, so its presence shows that the queued item came from the
  // store.
  EXPECT_NE(q[1].item->GetProperties()->HasProperty(L"URI", ORV_NS_METADATA), VARIANT_FALSE);
  // The unknown one: queued as it came.
  EXPECT_EQ(q[2].guid, GuidText(2));
  EXPECT_EQ(q[2].item->GetProperties()->HasProperty(L"URI", ORV_NS_METADATA), VARIANT_FALSE);
}

TEST_F(GeneratorRequestsTest, APropertyOutsideTheColumnsIsReadWithTheWholeItem) {
  // Makes a property required that is not among the three columns of the usual query. The request
  // has its URI, so Rating is all that it lacks.
  FakePlugin<3>::Script().SetRequired({{L"Rating", ORV_NS_METADATA}});
  IOrvItemPtr stored = MediaItem(GuidText(5), GEN_TYPE_FAIL);
  stored->GetProperties()->SetValue(L"Rating", ORV_NS_METADATA, _variant_t((int32_t)4));
  ASSERT_EQ(items_->raw_AddItem(stored, vtMissing, nullptr), S_OK);
  ASSERT_EQ(Generate(EnumXml({RequestItem(GuidText(5), GEN_TYPE_FAIL)})), S_OK);
  const std::vector<OrvDataStoreSpyQuery> queries = ItemStoreQueries();
  ASSERT_EQ(queries.size(), 2u);
  // The narrow query comes first and cannot supply Rating, so a second one reads the whole item
  // under the same GUID condition.
  EXPECT_EQ(queries[0].select, L"Item.ItemType, Item.URI, Item.LastModifiedDate");
  EXPECT_EQ(queries[1].select, L"Item");
  EXPECT_EQ(queries[1].condition, L"Item.GUID = \"" + GuidText(5) + L"\"");
  const std::vector<Queued> q = Drain();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ((int32_t)q[0].item->GetProperties()->GetValue(L"Rating", ORV_NS_METADATA), 4);
}

TEST_F(GeneratorRequestsTest, GuidsThatCouldNotGoIntoAConditionAreRefusedBeforeTheStoreIsAsked) {
  // The GUID is placed between quotes in the condition text, so one that contains a quote would
  // end the literal early and turn the rest into query syntax. Empty text, blanks, letters beyond
  // F and a trailing line break are refused as well.
  const wchar_t* bad[] = {L"", L"{1234} OR Item.GUID <> \"x", L"{12\"34}", L"12 34", L"{ZZ}", L"a;b", L"{1234}\n"};
  for (const wchar_t* guid : bad) {
    SCOPED_TRACE(orv::WideToUtf8(guid));
    // Reset in every round, so the single query expected below is the one for this round's good
    // item.
    OrvDataStoreSpyReset();
    // A good item lacking its URI first (asked of the store), then the bad one, lacking it too.
    const HRESULT hr = Generate(EnumXml({RequestItem(GuidText(1), GEN_TYPE_FULL, false, false),
                                         RequestItem(guid, GEN_TYPE_FULL, false, false),
                                         RequestItem(GuidText(3), GEN_TYPE_FULL)}));
    // The enumeration is worked through in order: item 1 is looked up and queued, the second GUID
    // is refused, and item 3 is not reached. What was queued before the error is not taken back.
    EXPECT_EQ(hr, VEK_E_EXCEPTION);
    EXPECT_EQ(ErrorCodeOf(TakeErrorInfo().description), EVekErrorCode_InvalidParameter);
    EXPECT_EQ(ItemStoreQueries().size(), 1u) << "only the good item was looked up";
    const std::vector<Queued> q = Drain();
    ASSERT_EQ(q.size(), 1u) << "the item before it stays queued, the ones after it are not read";
    EXPECT_EQ(q[0].guid, GuidText(1));
  }
  // Either case, with or without braces.
  const wchar_t* good[] = {L"{abcdef01-2345-6789-abcd-ef0123456789}", L"ABCDEF01-2345-6789-ABCD-EF0123456789", L"7"};
  // The text 7 passes too, so the full length of a GUID is not demanded.
  for (const wchar_t* guid : good) {
    SCOPED_TRACE(orv::WideToUtf8(guid));
    EXPECT_EQ(Generate(EnumXml({RequestItem(guid, GEN_TYPE_FULL)})), S_OK);
  }
  // Three different GUIDs, so three entries: each accepted text was also queued and not merely
  // tolerated.
  EXPECT_EQ(Drain().size(), 3u);
}

TEST_F(GeneratorRequestsTest, AnElementThatIsNotAnItemIsRefused) {
  IOrvEnumPtr nested;
  ASSERT_EQ(nested.CreateInstance(CLSID_OrvEnum), S_OK);
  IOrvEnumPtr outer;
  ASSERT_EQ(outer.CreateInstance(CLSID_OrvEnum), S_OK);
  // The cast picks the IDispatch constructor of the variant, which adds its own reference. The
  // item therefore outlives the temporary pointer returned by RequestItem.
  outer->Add(_variant_t(static_cast<IDispatch*>(RequestItem(GuidText(1), GEN_TYPE_FULL).GetInterfacePtr())));
  outer->Add(_variant_t(static_cast<IDispatch*>(nested.GetInterfacePtr())));
  EXPECT_EQ(Generate(Text(outer->GetXML())), VEK_E_EXCEPTION);
  EXPECT_EQ(ErrorCodeOf(TakeErrorInfo().description), EVekErrorCode_InvalidParameter);
  // The good item stands before the nested enumeration and stays queued, as with a refused GUID.
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(GeneratorRequestsTest, MalformedTextFailsAndQueuesNothing) {
  // The last text is well-formed XML but describes a single item, so being parseable is not
  // enough: the outer element must be an enumeration.
  const std::wstring texts[] = {L"", L"<enum><item guid=\"{1}\"", L"not xml at all", Text(RequestItem(GuidText(1), GEN_TYPE_FULL)->GetXML())};
  for (const std::wstring& text : texts) {
    SCOPED_TRACE(orv::WideToUtf8(text));
    EXPECT_EQ(Generate(text), VEK_E_EXCEPTION);
    EXPECT_FALSE(TakeErrorInfo().description.empty());
  }
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
  EXPECT_EQ(g_->raw_Generate(nullptr, vtMissing), VEK_E_EXCEPTION);
}

TEST_F(GeneratorRequestsTest, ThousandsOfItemsAreAllQueued) {
  std::vector<IOrvItemPtr> many;
  // Every GUID is different, since a repeated full request would not add an entry and the count
  // would fall short of 5000.
  for (int i = 0; i < 5000; ++i) many.push_back(RequestItem(GuidText(i), GEN_TYPE_FULL));
  ASSERT_EQ(Generate(EnumXml(many)), S_OK);
  EXPECT_EQ(g_->GetItemQueue().GetCount(1), 5000u);
  EXPECT_EQ(g_->GetItemQueue().GetCount(0), 0u);
}

// ---------------------------------------------------------------- OnEvent

TEST_F(GeneratorRequestsTest, AnAddedItemGetsADraftFirstOnlyWhenAPlugInOfItsTypeMakesDrafts) {
  // The draft type gives two entries, a draft in lane 0 and a full request in lane 1. The other
  // two types give one full request each, straight in lane 0, so the total is 2 + 1 + 1 = 4.
  Event(EOrvDataStoreEventType_Added, MediaItem(GuidText(1), GEN_TYPE_DRAFT));
  Event(EOrvDataStoreEventType_Added, MediaItem(GuidText(2), GEN_TYPE_FULL));
  Event(EOrvDataStoreEventType_Added, MediaItem(GuidText(3), GEN_TYPE_NONE));
  const std::vector<Queued> q = Drain();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].guid, GuidText(1));
  EXPECT_TRUE(q[0].draft);
  EXPECT_EQ(q[0].lane, 0);
  EXPECT_EQ(q[1].guid, GuidText(2));
  EXPECT_FALSE(q[1].draft);
  EXPECT_EQ(q[1].lane, 0);
  EXPECT_EQ(q[2].guid, GuidText(3));
  EXPECT_EQ(q[2].lane, 0);
  // Item 1's event came first, yet its full request is drained last, because lane 1 is read after
  // lane 0.
  EXPECT_EQ(q[3].guid, GuidText(1));
  EXPECT_FALSE(q[3].draft);
  EXPECT_EQ(q[3].lane, 1);
  EXPECT_TRUE(ItemStoreQueries().empty()) << "events are queued as they come";
}

TEST_F(GeneratorRequestsTest, AChangedItemIsAFullRequestInLaneZeroMovedThereFromLaneOne) {
  // Without the draft flag both requests go to lane 1, which gives the change event below
  // something to move.
  ASSERT_EQ(Generate(EnumXml({RequestItem(GuidText(1), GEN_TYPE_DRAFT), RequestItem(GuidText(2), GEN_TYPE_DRAFT)})),
            S_OK);
  Event(EOrvDataStoreEventType_Changed, MediaItem(GuidText(2), GEN_TYPE_DRAFT));
  Event(EOrvDataStoreEventType_Changed, MediaItem(GuidText(3), GEN_TYPE_DRAFT));
  const std::vector<Queued> q = Drain();
  // Item 2's waiting request was moved and not copied. Two requests and two events therefore leave
  // three entries, where a copy would leave four.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].guid, GuidText(2));
  EXPECT_EQ(q[0].lane, 0);
  EXPECT_FALSE(q[0].draft) << "draft support is not asked for a change";
  EXPECT_EQ(q[1].guid, GuidText(3));
  EXPECT_EQ(q[1].lane, 0);
  EXPECT_EQ(q[2].guid, GuidText(1));
  EXPECT_EQ(q[2].lane, 1);
}

TEST_F(GeneratorRequestsTest, ARemovedItemLosesItsThumbnailsAndItsWaitingRequests) {
  IOrvDataStorePtr thumbnails = ThumbnailStore();
  // Two items with two records each. Item 2 is there to show that the removal touches nothing but
  // the item it names.
  for (int n : {1, 2}) {
    IOrvEnumPtr set;
    ASSERT_EQ(set.CreateInstance(CLSID_OrvEnum), S_OK);
    for (UINT w : {256u, 64u})
      set->Add(_variant_t(static_cast<IDispatch*>(MakeThumbnail(GuidText(n), w, false).GetInterfacePtr())));
    ASSERT_TRUE(COrvThumbnailGenerator::StoreThumbnails(thumbnails, MediaItem(GuidText(n), GEN_TYPE_FULL), set));
  }
  Event(EOrvDataStoreEventType_Added, MediaItem(GuidText(1), GEN_TYPE_DRAFT));  // draft and full
  Event(EOrvDataStoreEventType_Added, MediaItem(GuidText(2), GEN_TYPE_FULL));
  // Cleared after the preparation, so the first query recorded from here on is the one made by the
  // removal.
  OrvDataStoreSpyReset();

  // The GUID as the store writes it may differ in case from the queued one.
  std::wstring lower = GuidText(1);
  for (wchar_t& c : lower) c = (wchar_t)towlower(c);
  Event(EOrvDataStoreEventType_Removed, MediaItem(lower, GEN_TYPE_DRAFT));
  EXPECT_TRUE(Thumbnails(thumbnails, GuidText(1)).empty());
  EXPECT_EQ(Thumbnails(thumbnails, GuidText(2)).size(), 2u);
  const std::vector<Queued> q = Drain();
  ASSERT_EQ(q.size(), 1u) << "both lanes lost the removed item's requests";
  EXPECT_EQ(q[0].guid, GuidText(2));

  const std::vector<OrvDataStoreSpyQuery> queries = OrvDataStoreSpyQueries();
  // At least one, because the Thumbnails() lookups above may have been recorded as well. Only the
  // first is examined.
  ASSERT_GE(queries.size(), 1u);
  EXPECT_EQ(queries[0].select, L"Thumbnail.GUID");
  // The condition carries the GUID as the event gave it, in lower case, and not as it was queued.
  EXPECT_EQ(queries[0].condition, L"Thumbnail.ItemGUID = \"" + lower + L"\"");
  // An item without thumbnails: nothing to do, nothing fails.
  Event(EOrvDataStoreEventType_Removed, MediaItem(GuidText(7), GEN_TYPE_FULL));
  EXPECT_FALSE(LoggedContains(L"COrvThumbnailGenerator::OnEvent"));
}

TEST_F(GeneratorRequestsTest, EventsOfOtherTypesOrOtherShapesChangeNothing) {
  IOrvItemPtr item = MediaItem(GuidText(1), GEN_TYPE_FULL);
  // None of these values is a type the generator acts on, so even a complete item that comes with
  // them is ignored.
  for (int type : {0, 2, 4, 6, 7, -1}) Event(type, item);
  // Not an item; an item without a type; a type that is text.
  g_->OnEvent(IUnknownPtr(static_cast<IUnknown*>(new Stranger()), false));
  // An event without an object, and below it an item that is not an event because it has no type
  // property.
  g_->OnEvent(IUnknownPtr());
  g_->OnEvent(IUnknownPtr(MediaItem(GuidText(2), GEN_TYPE_FULL)));
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
  EXPECT_TRUE(OrvDataStoreSpyQueries().empty());
  EXPECT_FALSE(LoggedContains(L"COrvThumbnailGenerator::OnEvent")) << "dropped without a line";

  IOrvItemPtr textual = StoreEvent(0, item);
  // Overwrites the type 0, which is ignored above, with the text 3. The entry that then appears in
  // lane 0 can come only from the converted text.
  textual->GetProperties()->SetValue(ORV_DATASTORE_EVENT_PROPERTY_TYPE, ORV_NS_DATASTORE_EVENT, _variant_t(L"3"));
  g_->OnEvent(IUnknownPtr(textual));
  EXPECT_EQ(g_->GetItemQueue().GetCount(0), 1u) << "a type that converts counts";
}

TEST_F(GeneratorRequestsTest, ABrokenEventIsLoggedAndLetsNothingOut) {
  // "Item" that is no item; a type that does not convert; a removal whose GUID may not go into a
  // condition; an addition of such an item.
  IOrvItemPtr noItem = StoreEvent(EOrvDataStoreEventType_Added, nullptr);
  // The event's type is valid and its item property is a number, so the fault is met only when the
  // item is read.
  noItem->GetProperties()->SetValue(ORV_DATASTORE_EVENT_PROPERTY_ITEM, ORV_NS_DATASTORE_EVENT, _variant_t((int32_t)5));
  g_->OnEvent(IUnknownPtr(noItem));
  IOrvItemPtr badType = StoreEvent(0, MediaItem(GuidText(1), GEN_TYPE_FULL));
  // Text that does not convert to a number, in contrast to the text 3 in the test above, which is
  // accepted.
  badType->GetProperties()->SetValue(ORV_DATASTORE_EVENT_PROPERTY_TYPE, ORV_NS_DATASTORE_EVENT, _variant_t(L"three"));
  g_->OnEvent(IUnknownPtr(badType));
  Event(EOrvDataStoreEventType_Removed, MediaItem(L"{1\" OR \"1\" = \"1}", GEN_TYPE_FULL));
  Event(EOrvDataStoreEventType_Added, MediaItem(L"no guid here", GEN_TYPE_FULL));
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
  EXPECT_TRUE(OrvDataStoreSpyQueries().empty()) << "no condition was built from the bad GUID";
  // Shows that a failure inside OnEvent reaches the log. One matching line is enough, so this does
  // not tell which of the four events wrote it.
  EXPECT_TRUE(LoggedContains(L"Exception caught in COrvThumbnailGenerator::OnEvent (OrvThumbnailGenerator : "));
}

}  // namespace

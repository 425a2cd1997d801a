// COrvThumbnailGenerator's results: the choice of the next entry among busy workers, storing an
// item's thumbnails in one transaction (replaced wholesale, rolled back whole, never announced
// when rolled back), deleting them, the thumbnail event, the failed draft; and four workers on a
// thousand items with drafts, none of which is ever in two workers at once.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvThumbnailGenerator.h"
#include "VekException.h"
#include "generator_support.h"

using namespace gentest;

namespace {

// A COM object that is only an IUnknown, to be put into a set of thumbnails as an element that is
// no item.
class Stranger final : public OrvTestObject<IUnknown> {};

// Each variant adds its own reference, so the enumeration keeps its thumbnails alive. An empty
// vector gives an empty enumeration, which is a different case from a null one.
IOrvEnumPtr Set(const std::vector<IOrvItemPtr>& thumbnails) {
  IOrvEnumPtr set;
  EXPECT_EQ(set.CreateInstance(CLSID_OrvEnum), S_OK);
  for (const IOrvItemPtr& t : thumbnails) set->Add(_variant_t(static_cast<IDispatch*>(t.GetInterfacePtr())));
  return set;
}
// The thumbnails keep the order of the widths, so tests can find one again by its position: with
// {64, 256, 128} the widest is at index 1.
IOrvEnumPtr Widths(const std::wstring& itemGuid, std::vector<UINT> widths) {
  std::vector<IOrvItemPtr> thumbnails;
  for (UINT w : widths) thumbnails.push_back(MakeThumbnail(itemGuid, w, false));
  return Set(thumbnails);
}

bool IsNewGuidText(const std::wstring& guid) {
  // 32 digits, 4 dashes and 2 braces make 38 characters.
  if (guid.size() != 38 || guid.front() != L'{' || guid.back() != L'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const wchar_t c = guid[i];
    // Counted with the opening brace at 0: eight digits fill 1 to 8, so the first dash is at 9.
    // Three groups of four digits then put the others at 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // Only upper-case digits pass, so a GUID written in lower case would fail this check.
    if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

class GeneratorResultsTest : public GeneratorFixture {
 protected:
  void SetUp() override {
    GeneratorFixture::SetUp();
    // Before anything logs: the logger reads its level once.
    if (logLevel_) PutLogLevel(logLevel_);
    items_ = ItemStore();
    ASSERT_TRUE(items_);
    ASSERT_EQ(CComObject<COrvThumbnailGenerator>::CreateInstance(&g_), S_OK);
    holder_ = static_cast<IOrvThumbnailGenerator*>(g_);
    ASSERT_EQ(g_->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
    thumbnails_ = ThumbnailStore();
    ASSERT_TRUE(thumbnails_);
    // Connected after Init and before any test asks for thumbnails, so no event of a test's own
    // work is missed.
    ASSERT_NE(AdviseSink(holder_, &sink_), 0u);
  }
  void TearDown() override {
    // Only a test that blocks the plug-in sets this event. Taking it out here also covers a test
    // that ended early: the blocked workers must be let go before the generator is released. Later
    // plug-in calls then find no event to wait for.
    if (HANDLE release = FakePlugin<1>::Script().release.exchange(nullptr)) {
      ::SetEvent(release);
      holder_ = nullptr;  // the workers finish while the event is still open
      ::CloseHandle(release);
    }
    holder_ = nullptr;
    g_ = nullptr;
    thumbnails_ = nullptr;
    items_ = nullptr;
    GeneratorFixture::TearDown();
  }

  COrvItemEntry Entry(int n, const wchar_t* type, bool draft = false) {
    COrvItemEntry entry(MediaItem(GuidText(n), type));
    entry.CreateDraft = draft;
    return entry;
  }
  HRESULT Generate(const std::vector<IOrvItemPtr>& requests) {
    return g_->raw_Generate(_bstr_t(EnumXml(requests).c_str()), vtMissing);
  }

  // Zero leaves the log level alone. A derived fixture sets it in its constructor, which runs
  // before SetUp() reads it.
  DWORD logLevel_ = 0;
  IOrvDataStorePtr items_, thumbnails_;
  CComObject<COrvThumbnailGenerator>* g_ = nullptr;
  IUnknownPtr holder_;
  // A member and not a local of the tests, so it is still alive when TearDown() releases the
  // generator that holds it.
  ThumbnailSink sink_;
};

// The same with the trace lines in the event log.
class GeneratorTracedResultsTest : public GeneratorResultsTest {
 protected:
  GeneratorTracedResultsTest() { logLevel_ = EVekLogLevel_Info; }
};

// ---------------------------------------------------------------- choosing the next entry

TEST_F(GeneratorResultsTest, PopItemSkipsEveryItemAWorkerIsBusyWith) {
  PluginScript& script = FakePlugin<1>::Script();
  // A manual-reset event, not yet signalled. A single SetEvent therefore frees all four workers,
  // and the calls that follow pass without waiting.
  script.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Four items hold the four workers inside the plug-in.
  ASSERT_EQ(Generate({RequestItem(GuidText(1), GEN_TYPE_FULL), RequestItem(GuidText(2), GEN_TYPE_FULL),
                      RequestItem(GuidText(3), GEN_TYPE_FULL), RequestItem(GuidText(4), GEN_TYPE_FULL)}),
            S_OK);
  // The list of busy items is complete only when all four workers are inside the plug-in, so the
  // test waits for that before asking.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return script.running.load() == 4; }, (int)kWaitMs));

  COrvItemGUIDList busy = g_->GetWorkerItems();
  // Which worker took which item is a matter of timing, so the list is sorted before it is
  // compared.
  std::sort(busy.begin(), busy.end(), [](const CStringW& a, const CStringW& b) { return a.ToStdString() < b.ToStdString(); });
  ASSERT_EQ(busy.size(), 4u);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(busy[n - 1].ToStdString(), GuidText(n));

  // A's draft and full request and B wait while A is busy: B is next.
  COrvItemQueue& queue = g_->GetItemQueue();
  // Item 1 is A and item 5 is B. All four workers are held in the plug-in, so none of them
  // competes with the test for these entries.
  queue.AddItem(Entry(1, GEN_TYPE_FULL, true), 0);
  queue.AddItem(Entry(1, GEN_TYPE_FULL), 1);
  queue.AddItem(Entry(5, GEN_TYPE_FULL), 1);
  COrvItemEntry entry;
  CStringW guid;
  int32_t lane = -1;
  ASSERT_TRUE(g_->PopItem(entry, guid, lane));
  EXPECT_EQ(guid.ToStdString(), GuidText(5));
  EXPECT_EQ(entry.GUID.ToStdString(), GuidText(5));
  EXPECT_EQ(lane, 1);
  // Only A is left, and A is busy.
  guid = L"stale";
  EXPECT_FALSE(g_->PopItem(entry, guid, lane));
  // A pop that finds nothing empties the GUID, so a caller cannot mistake an old value for a busy
  // item. The lane still reads 1, as it did after the pop before.
  EXPECT_TRUE(guid.IsEmpty());
  EXPECT_EQ(lane, 1);
  EXPECT_EQ(queue.GetCount(), 2u);

  ::SetEvent(script.release.load());
  // Four held items plus the two entries of item 1 make six events. Item 5 was taken out by the
  // test itself, so no worker generates it.
  ASSERT_TRUE(sink_.WaitFor(6)) << "the four, then A's draft and full request";
  EXPECT_EQ(script.overlaps.load(), 0);
}

TEST_F(GeneratorResultsTest, FourWorkersAThousandItemsWithDraftsNeverOneItemTwiceAtOnce) {
  constexpr int kItems = 1000;
  PluginScript& script = FakePlugin<2>::Script();
  script.work = 20;  // a plug-in that costs some time
  std::vector<IOrvItemPtr> requests;
  // Each request carries the draft flag and so makes two entries, which gives 2000 plug-in calls
  // for 1000 items.
  for (int i = 0; i < kItems; ++i) requests.push_back(RequestItem(GuidText(i), GEN_TYPE_DRAFT, true));
  ASSERT_EQ(Generate(requests), S_OK);

  // A draft and a full set for each: two events per item.
  ASSERT_TRUE(sink_.WaitFor(2 * kItems)) << sink_.Events().size();
  // Lets any surplus event arrive before the events are counted per item.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(script.overlaps.load(), 0) << "no GUID was ever in two workers at once";
  // An upper limit only, since how many workers really overlap depends on scheduling.
  EXPECT_LE(script.mostRunning.load(), 4);
  EXPECT_EQ(script.calls.load(), 2 * kItems);

  std::map<std::wstring, std::pair<int, int>> perItem;  // drafts, full sets
  for (const ThumbnailEvent& e : sink_.Events()) {
    EXPECT_EQ(e.type, EOrvThumbnailEventType_ThumnbailGenerated);
    // The first access creates the pair as {0, 0}, so each item starts with no drafts and no full
    // sets.
    auto& counts = perItem[e.itemGuid];
    (e.draft ? counts.first : counts.second)++;
    EXPECT_EQ(e.width, e.draft ? 64u : 256u);
  }
  ASSERT_EQ(perItem.size(), (size_t)kItems);
  for (const auto& [guid, counts] : perItem) {
    EXPECT_EQ(counts.first, 1) << orv::WideToUtf8(guid);
    EXPECT_EQ(counts.second, 1) << orv::WideToUtf8(guid);
  }
  // Each item ends with its full set only: the full set replaced the draft.
  EXPECT_EQ(CountAll(thumbnails_, L"Thumbnail"), 3 * kItems);
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
}

// ---------------------------------------------------------------- storing and announcing

TEST_F(GeneratorTracedResultsTest, AReportStoresThreeRecordsWithNewGuidsAndAnnouncesTheWidest) {
  const COrvItemEntry entry = Entry(1, GEN_TYPE_FULL);
  IOrvEnumPtr set = Widths(GuidText(1), {64, 256, 128});
  // Called directly on the test's thread, without the queue or a plug-in, so the result depends on
  // this set alone.
  g_->ReportThumbnailsGenerated(entry, set);
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));

  const std::vector<IOrvItemPtr> stored = Thumbnails(thumbnails_, GuidText(1));
  ASSERT_EQ(stored.size(), 3u);
  std::set<std::wstring> guids;
  for (const IOrvItemPtr& t : stored) {
    EXPECT_TRUE(IsNewGuidText(Text(t->GetGUID()))) << orv::WideToUtf8(Text(t->GetGUID()));
    guids.insert(Text(t->GetGUID()));
  }
  // A set drops equal values, so three entries prove that the three new GUIDs differ.
  EXPECT_EQ(guids.size(), 3u);

  const std::vector<ThumbnailEvent> events = sink_.Events();
  // One event for the whole report and not one for each record.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].typeVt, VT_I4);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].thumbnailVt, VT_UNKNOWN);
  EXPECT_EQ(events[0].width, 256u);
  EXPECT_TRUE(guids.count(events[0].guid)) << "the stored record's new GUID";
  // Positions count from zero, so 1 is the second thumbnail, the one 256 wide.
  IOrvItemPtr second(set->Item(_variant_t((int32_t)1)));
  // Both sides are converted to IUnknown, because COM promises one fixed pointer per object only
  // for that interface.
  EXPECT_TRUE(IUnknownPtr(events[0].thumbnail) == IUnknownPtr(second)) << "the very object that was stored";

  const std::wstring address = OrvFormatW(L"0x%08I64x", (LONGLONG)(intptr_t)static_cast<const void*>(g_));
  EXPECT_TRUE(LoggedContains(L"Thumbnail method COrvThumbnailGenerator::ReportThumbnailsGenerated called for object " +
                             address + L"."));
  EXPECT_TRUE(LoggedContains(L" - Thumbnail method (object " + address +
                             L") COrvThumbnailGenerator::ReportThumbnailsGenerated took "));
}

TEST_F(GeneratorResultsTest, TheFirstOfEqualWidthsIsTheWidest) {
  // The two thumbnails at positions 1 and 2 tie at 256. The later one must not displace the
  // earlier, so the choice has to compare with greater and not with greater or equal.
  IOrvEnumPtr set = Widths(GuidText(1), {128, 256, 256});
  const IOrvItemPtr widest = COrvThumbnailGenerator::StoreThumbnails(thumbnails_, MediaItem(GuidText(1), GEN_TYPE_FULL), set);
  ASSERT_TRUE(widest);
  EXPECT_TRUE(IUnknownPtr(widest) == IUnknownPtr(IOrvItemPtr(set->Item(_variant_t((int32_t)1)))));
}

TEST_F(GeneratorResultsTest, StoringReplacesTheItemsRecordsAndLeavesOtherItemsAlone) {
  const IOrvItemPtr item = MediaItem(GuidText(1), GEN_TYPE_FULL);
  ASSERT_TRUE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, item, Widths(GuidText(1), {256, 128, 64})));
  // A second item in the same store, to show that replacing the first item's records leaves others
  // alone.
  ASSERT_TRUE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, MediaItem(GuidText(2), GEN_TYPE_FULL),
                                                      Widths(GuidText(2), {256})));
  std::set<std::wstring> before;
  // The GUIDs are kept because stored records get new ones, so an old record that survived could
  // be recognised by its GUID.
  for (const IOrvItemPtr& t : Thumbnails(thumbnails_, GuidText(1))) before.insert(Text(t->GetGUID()));

  ASSERT_TRUE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, item, Widths(GuidText(1), {200, 100})));
  const std::vector<IOrvItemPtr> after = Thumbnails(thumbnails_, GuidText(1));
  ASSERT_EQ(after.size(), 2u);
  for (const IOrvItemPtr& t : after) EXPECT_FALSE(before.count(Text(t->GetGUID()))) << "only the new records";
  EXPECT_EQ(Thumbnails(thumbnails_, GuidText(2)).size(), 1u);

  // No thumbnails: the item's records go, and nothing is announced.
  EXPECT_FALSE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, item, IOrvEnumPtr()));
  // The null enumeration emptied the item's records. The empty enumeration on the next line is
  // accepted in the same way, this time with nothing left to delete.
  EXPECT_TRUE(Thumbnails(thumbnails_, GuidText(1)).empty());
  EXPECT_FALSE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, item, Set({})));
}

TEST_F(GeneratorResultsTest, AFailureInsideTheTransactionRollsItBackWholeAndAnnouncesNothing) {
  const IOrvItemPtr item = MediaItem(GuidText(1), GEN_TYPE_FULL);
  ASSERT_TRUE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, item, Widths(GuidText(1), {256, 128, 64})));
  std::set<std::wstring> old;
  for (const IOrvItemPtr& t : Thumbnails(thumbnails_, GuidText(1))) old.insert(Text(t->GetGUID()));

  // The second record lacks its data; a width that is no number; an element that is no item; a
  // commit that fails.
  IOrvItemPtr noData = MakeThumbnail(GuidText(1), 128, false);
  // In this case and the next the faulty record is second, after a good one. The transaction has
  // already done work when it fails, which is what the rollback has to undo.
  noData->GetProperties()->RemoveValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS);
  IOrvItemPtr badWidth = MakeThumbnail(GuidText(1), 128, false);
  badWidth->GetProperties()->SetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, _variant_t(L"wide"));
  IOrvEnumPtr withStranger = Widths(GuidText(1), {256});
  // The false hands the new object's first reference to the variant instead of adding another, so
  // it is freed with the set.
  withStranger->Add(_variant_t(static_cast<IUnknown*>(new Stranger()), false));
  struct Case {
    const char* name;
    IOrvEnumPtr set;
    bool failCommit;
  } cases[] = {
      {"record refused", Set({MakeThumbnail(GuidText(1), 256, false), noData}), false},
      {"width", Set({MakeThumbnail(GuidText(1), 256, false), badWidth}), false},
      {"not an item", withStranger, false},
      {"commit", Widths(GuidText(1), {256, 128}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails one commit only. Here every record was accepted, so the failure comes at the last
    // possible moment.
    if (c.failCommit) OrvDataStoreInjectFailure(L"Commit", E_ACCESSDENIED, 1, nullptr);
    // Goes through the report and not straight to StoreThumbnails, so the same run also shows
    // whether an event is sent.
    g_->ReportThumbnailsGenerated(Entry(1, GEN_TYPE_FULL), c.set);
    std::set<std::wstring> now;
    for (const IOrvItemPtr& t : Thumbnails(thumbnails_, GuidText(1))) now.insert(Text(t->GetGUID()));
    // The comparison is by GUID. Since storing gives new GUIDs, equality means that the old
    // records themselves are back and not replacements with the same content.
    EXPECT_EQ(now, old) << "exactly the old records";
  }
  // Without this wait an event still on its way would be missed, and the empty list would prove
  // nothing.
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_TRUE(sink_.Events().empty()) << "a rolled-back store announces nothing";
  EXPECT_TRUE(LoggedContains(L"COrvThumbnailGenerator::StoreThumbnails")) << "logged at level 2";
}

TEST_F(GeneratorResultsTest, ABeginThatFailsChangesNothingAndIsNoRollback) {
  OrvDataStoreInjectFailure(L"Begin", ORV_E_DATASTORE_BUSY, 1, nullptr);
  // A failed Begin is reported by an empty result and a log line, not by an exception.
  EXPECT_FALSE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, MediaItem(GuidText(1), GEN_TYPE_FULL),
                                                       Widths(GuidText(1), {256})));
  EXPECT_TRUE(Thumbnails(thumbnails_, GuidText(1)).empty());
  EXPECT_TRUE(LoggedContains(L"Begin failed (injected)."));
}

TEST_F(GeneratorResultsTest, DeletingNeedsAGuidThatMayGoIntoACondition) {
  OrvDataStoreSpyReset();
  for (const wchar_t* bad : {L"", L"{1\" OR \"\" = \"}", L"x y"}) {
    SCOPED_TRACE(orv::WideToUtf8(bad));
    try {
      // Called on its own, the deletion throws. The same GUID given to StoreThumbnails below is
      // caught there and gives an empty result.
      COrvThumbnailGenerator::DeleteThumbnails(thumbnails_, MediaItem(bad, GEN_TYPE_FULL));
      ADD_FAILURE() << "no error";
    } catch (const CVekException& e) {
      EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_InvalidParameter));
    }
    // Inside a store: rolled back, nothing announced.
    EXPECT_FALSE(COrvThumbnailGenerator::StoreThumbnails(thumbnails_, MediaItem(bad, GEN_TYPE_FULL),
                                                         Widths(GuidText(1), {256})));
  }
  EXPECT_TRUE(OrvDataStoreSpyQueries().empty()) << "the store was never asked";
  EXPECT_TRUE(Thumbnails(thumbnails_, GuidText(1)).empty());
  try {
    // A missing store is thrown to the caller, unlike the failures during storing, which end in an
    // empty result.
    COrvThumbnailGenerator::StoreThumbnails(IOrvDataStorePtr(), MediaItem(GuidText(1), GEN_TYPE_FULL), Set({}));
    ADD_FAILURE() << "no error";
  } catch (const CVekException& e) {
    EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_InvalidParameter));
  }

  // A good GUID without records: one query with the exact texts, nothing removed, no failure.
  OrvDataStoreSpyReset();
  COrvThumbnailGenerator::DeleteThumbnails(thumbnails_, MediaItem(GuidText(8), GEN_TYPE_FULL));
  const std::vector<OrvDataStoreSpyQuery> queries = OrvDataStoreSpyQueries();
  // Finding no records ends the work: exactly one query is made.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].select, L"Thumbnail.GUID");
  EXPECT_EQ(queries[0].condition, L"Thumbnail.ItemGUID = \"" + GuidText(8) + L"\"");
}

// ---------------------------------------------------------------- failed reports

TEST_F(GeneratorResultsTest, AFailedDraftLetsItsFullRequestGoFirstAFailedFullRequestChangesNothing) {
  // Stops the workers, which would otherwise take the entries before their order can be checked.
  g_->ClearWorkers();
  COrvItemQueue& queue = g_->GetItemQueue();
  // The start is lane 0 with item 2's draft and item 3's full request, and lane 1 with the full
  // requests of items 2 and 1.
  queue.AddItem(Entry(2, GEN_TYPE_FULL, true), 0);
  queue.AddItem(Entry(3, GEN_TYPE_FULL), 0);
  queue.AddItem(Entry(2, GEN_TYPE_FULL), 1);
  queue.AddItem(Entry(1, GEN_TYPE_FULL), 1);

  g_->ReportThumbnailsFailed(Entry(1, GEN_TYPE_FULL));       // a full request: dropped
  g_->ReportThumbnailsFailed(Entry(3, GEN_TYPE_FULL, true));  // its full request is in lane 0: nothing
  // Neither of the two reports above may move, add or remove an entry, so both lanes still hold
  // two.
  EXPECT_EQ(queue.GetCount(0), 2u);
  EXPECT_EQ(queue.GetCount(1), 2u);
  // This one moves item 1's full request from lane 1 to the front of lane 0. The lanes are then 1,
  // 2 (draft), 3 and, in lane 1, 2, which is the order expected below.
  g_->ReportThumbnailsFailed(Entry(1, GEN_TYPE_FULL, true));  // item 1's full request waits in lane 1

  std::vector<std::pair<std::wstring, bool>> order;
  COrvItemEntry entry;
  CStringW guid;
  int32_t lane = -1;
  while (queue.PopItem(entry, {}, guid, lane)) order.emplace_back(entry.GUID.ToStdString(), entry.CreateDraft);
  const std::vector<std::pair<std::wstring, bool>> expected = {
      {GuidText(1), false}, {GuidText(2), true}, {GuidText(3), false}, {GuidText(2), false}};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(GeneratorResultsTest, APlugInThatFailsForEveryItemStoresNothingAndTheGeneratorGoesOn) {
  FakePlugin<3>::Script().failWith = E_FAIL;
  std::vector<IOrvItemPtr> requests;
  // Every even item also asks for a draft, so there are 10 drafts and 20 full requests, the 30
  // calls awaited below. A failed draft must not cost an item its full request.
  for (int i = 0; i < 20; ++i) requests.push_back(RequestItem(GuidText(i), GEN_TYPE_FAIL, i % 2 == 0));
  ASSERT_EQ(Generate(requests), S_OK);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return FakePlugin<3>::Script().calls.load() == 30; }, (int)kWaitMs));
  // A request of another type after all the failures shows that the workers are still alive and
  // taking entries.
  ASSERT_EQ(Generate({RequestItem(GuidText(100), GEN_TYPE_FULL)}), S_OK);
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].itemGuid, GuidText(100));
  // The three records are the full set of item 100. None of the twenty failed items left anything
  // in the store.
  EXPECT_EQ(CountAll(thumbnails_, L"Thumbnail"), 3);
  EXPECT_EQ(g_->GetItemQueue().GetCount(), 0u);
}

}  // namespace

// COrvThumbnailService::GetThumbnails: the one query and its exact text, the size choice among
// stored thumbnails (and the item for which no stored size serves), the flags and their types,
// refused input (nothing queued, nothing asked of the store), synchronous generation with and
// without storing, and what goes onto the pending list with which draft flag and stored date.
//
// Where a test reads the pending list it uses the core's own object with its thread stopped, so
// the list keeps what the requests put there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_support.h"

using namespace svctest;
using gentest::FakePlugin;
using gentest::MediaItem;

namespace {

const double kItemDate = 45100.5;  // gentest::MediaItem's "LastModifiedDate"
const double kOlder = 45000.25, kNewer = 45200.75;

class ServiceRequestsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    UseFakeGenerators();
  }
  void TearDown() override {
    held_ = nullptr;
    ServiceFixture::TearDown();
  }

  // The core's object, initialised, with its thread stopped: the pending list keeps its entries.
  CComObject<COrvThumbnailService>* Quiet() {
    CComObject<COrvThumbnailService>* object = nullptr;
    EXPECT_EQ(CComObject<COrvThumbnailService>::CreateInstance(&object), S_OK);
    held_ = static_cast<IOrvThumbnailService*>(object);
    EXPECT_EQ(object->raw_Init(_bstr_t(StorePath().c_str()), vtMissing), S_OK);
    object->StopWorkerThread();
    return object;
  }

  static IOrvItemPtr Undated(const std::wstring& guid, const wchar_t* type = GEN_TYPE_FULL) {
    IOrvItemPtr item = MediaItem(guid, type);
    item->GetProperties()->RemoveValue(L"LastModifiedDate", ORV_NS_METADATA);
    return item;
  }

  // The queries of the thumbnail store since the last reset.
  static std::vector<OrvDataStoreSpyQuery> ThumbnailQueries() { return StoreQueries(L"/store/Thumbnail"); }

  IOrvThumbnailServicePtr held_;
};

TEST_F(ServiceRequestsTest, OneQueryNamesEveryRequestedGuidWithoutBlanks) {
  IOrvThumbnailServicePtr service = NewService();
  OrvDataStoreSpyReset();
  const std::wstring a = L"{0A0B0C0D-0000-4000-8000-00000000000A}", b = L"{0a0b0c0d-0000-4000-8000-00000000000b}";
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf({MediaItem(a, GEN_TYPE_FULL), MediaItem(b, GEN_TYPE_FULL)}), Flags(2), result), S_OK);
  const std::vector<OrvDataStoreSpyQuery> queries = ThumbnailQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].select, L"Thumbnail");
  EXPECT_EQ(queries[0].condition, L"Thumbnail.ItemGUID in (\"" + a + L"\",\"" + b + L"\")");
}

// The sizes served by each stored set (longer sides), for the flag values 0 to 7.
TEST_F(ServiceRequestsTest, TheStoredSizeIsChosenByTheRules) {
  struct Row {
    std::vector<UINT> stored;
    std::vector<std::vector<UINT>> bySize;  // sizes 0 to 7
  };
  const std::vector<UINT> none;
  const Row rows[] = {
      {{256, 128, 64}, {{256, 128, 64}, {64}, {128}, {256}, {256}, {256}, {256}, {256}}},
      {{160}, {{160}, {160}, {160}, {160}, {160}, {160}, {160}, {160}}},
      {{64}, {{64}, {64}, {64}, {64}, {64}, {64}, {64}, {64}}},
      {{256, 64}, {{256, 64}, {64}, {256}, {256}, {256}, {256}, {256}, {256}}},
      {{128, 64}, {{128, 64}, {64}, {128}, {128}, {128}, {128}, {128}, {128}}},
      {{64, 100}, {{64, 100}, {64}, none, none, none, none, none, none}},
      {{256, 128, 90}, {{256, 128, 90}, {256}, {128}, {256}, {256}, {256}, {256}, {256}}},
  };
  IOrvThumbnailServicePtr service = NewService();
  for (size_t r = 0; r < std::size(rows); ++r) {
    const std::wstring guid = GuidText(100 + (int)r);
    Store(guid, rows[r].stored);
    for (int32_t size = 0; size < 8; ++size) {
      SCOPED_TRACE("row " + std::to_string(r) + ", size " + std::to_string(size));
      IOrvEnumPtr result;
      ASSERT_EQ(Get(service, MediaItem(guid, GEN_TYPE_FULL), Flags(size | EOrvGetThumbnailsFlags_ThumbnailData), result),
                S_OK);
      EXPECT_EQ(Widths(result), rows[r].bySize[size]);
    }
  }
}

// No stored size serves: nothing is dereferenced, the item gets nothing in the answer, and it is
// queued for a full set with no stored date that could make it look up to date.
TEST_F(ServiceRequestsTest, AnItemNoStoredSizeServesIsQueuedForAFullSet) {
  CComObject<COrvThumbnailService>* service = Quiet();
  Store(GuidText(1), {64, 100});
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_FULL), Flags(2), result), S_OK);
  EXPECT_TRUE(Read(result).empty());
  const COrvPendingList pending = service->GetPendingList();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Entry.GUID.ToStdString(), GuidText(1));
  EXPECT_FALSE(pending[0].Entry.CreateDraft);
  EXPECT_EQ(pending[0].Entry.ThumbnailLastModifiedDate, 0.0);
}

// What goes onto the pending list, with which draft flag and stored date.
TEST_F(ServiceRequestsTest, ThePendingListGetsWhatNeedsThumbnails) {
  CComObject<COrvThumbnailService>* service = Quiet();
  Store(GuidText(1), {256, 128, 64}, false, kOlder);  // up to date
  Store(GuidText(2), {160}, true, kNewer);            // a draft, newer than the item
  Store(GuidText(3), {256, 128, 64}, false, kNewer);  // the item's date unknown
  // GuidText(4): nothing stored.
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service,
                EnumOf({MediaItem(GuidText(1), GEN_TYPE_FULL), MediaItem(GuidText(2), GEN_TYPE_FULL),
                        Undated(GuidText(3)), MediaItem(GuidText(4), GEN_TYPE_FULL)}),
                Flags(3), result),
            S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{256, 160, 256}));

  const COrvPendingList pending = service->GetPendingList();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Entry.GUID.ToStdString(), GuidText(2));
  EXPECT_FALSE(pending[0].Entry.CreateDraft);
  EXPECT_EQ(pending[0].Entry.ThumbnailLastModifiedDate, kNewer);
  EXPECT_TRUE(pending[0].StoredDraft);
  EXPECT_EQ(pending[1].Entry.GUID.ToStdString(), GuidText(3));
  EXPECT_FALSE(pending[1].Entry.CreateDraft);
  EXPECT_EQ(pending[1].Entry.ThumbnailLastModifiedDate, kNewer);
  EXPECT_FALSE(pending[1].StoredDraft);
  EXPECT_EQ(pending[1].Entry.LastModifiedDate, 0.0);
  EXPECT_EQ(pending[2].Entry.GUID.ToStdString(), GuidText(4));
  EXPECT_TRUE(pending[2].Entry.CreateDraft);
  EXPECT_EQ(pending[2].Entry.ThumbnailLastModifiedDate, 0.0);

  // Omitted flags: every stored thumbnail; the same item twice is answered and queued twice.
  ASSERT_EQ(Get(service, EnumOf({MediaItem(GuidText(2), GEN_TYPE_FULL), MediaItem(GuidText(2), GEN_TYPE_FULL)}),
                vtMissing, result),
            S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{160, 160}));
  EXPECT_EQ(service->GetPendingList().size(), 5u);
}

TEST_F(ServiceRequestsTest, FlagsOfEveryIntegerTypeAreReadAndNoOthers) {
  IOrvThumbnailServicePtr service = NewService();
  Store(GuidText(1), {256, 128, 64});
  IOrvItemPtr item = MediaItem(GuidText(1), GEN_TYPE_FULL);
  auto typed = [](VARTYPE vt, LONGLONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.llVal = value;  // the union's low bytes carry the smaller types
    return _variant_t(v, false);
  };
  for (VARTYPE vt : {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT}) {
    SCOPED_TRACE(vt);
    IOrvEnumPtr result;
    ASSERT_EQ(Get(service, item, typed(vt, 2), result), S_OK);
    EXPECT_EQ(Widths(result), (std::vector<UINT>{128}));
  }
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, item, typed(VT_I8, 0x100000001LL), result), S_OK);  // the low 32 bits
  EXPECT_EQ(Widths(result), (std::vector<UINT>{64}));
  ASSERT_EQ(Get(service, item, vtMissing, result), S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{256, 128, 64}));

  VARIANT empty;
  VariantInit(&empty);
  for (const _variant_t& bad : {_variant_t(L"1"), _variant_t(empty), _variant_t(2.0), _variant_t(true)}) {
    SCOPED_TRACE(bad.vt);
    EXPECT_EQ(Get(service, item, bad, result), kComponentError);
    EXPECT_EQ(CauseCode(TakeError()), EVekErrorCode_InvalidParameter);
    EXPECT_FALSE(result);
  }
}

// Anything but an item or an enumeration of items, and GUIDs that are no GUID texts, fail the
// request with 1010 before the store is asked, and queue nothing.
TEST_F(ServiceRequestsTest, RefusedInputAsksNoStoreAndQueuesNothing) {
  CComObject<COrvThumbnailService>* service = Quiet();
  OrvDataStoreSpyReset();
  IOrvEnumPtr stranger;  // an enumeration answers IDispatch but is no item
  ASSERT_EQ(stranger.CreateInstance(CLSID_OrvEnum), S_OK);
  IOrvItemPtr noGuid = MediaItem(L"", GEN_TYPE_FULL);

  std::vector<std::pair<const char*, IDispatchPtr>> cases = {
      {"null", IDispatchPtr()},
      {"an enumeration of a non-item", IDispatchPtr(EnumOf({MediaItem(GuidText(1), GEN_TYPE_FULL)}))},
      {"no GUID", IDispatchPtr(noGuid)},
  };
  // The enumeration of the second case gets a non-item behind its item.
  IOrvEnumPtr(cases[1].second)->Add(_variant_t(static_cast<IDispatch*>(stranger.GetInterfacePtr())));
  for (const wchar_t* guid : {L"{1\") or (\"x", L"abc-def-xyz", L"{00000000-0000-4000-8000-00000000000G}",
                              L"{0000 0000}", L"{00000000-0000-4000-8000-000000000000};"})
    cases.emplace_back("a GUID text that is none", IDispatchPtr(MediaItem(guid, GEN_TYPE_FULL)));
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    IOrvEnumPtr result;
    EXPECT_EQ(Get(service, input, Flags(EOrvGetThumbnailsFlags_SynchronousStoreToDB), result), kComponentError);
    EXPECT_EQ(CauseCode(TakeError()), EVekErrorCode_InvalidParameter);
  }
  EXPECT_TRUE(ThumbnailQueries().empty());
  EXPECT_TRUE(service->GetPendingList().empty());
  EXPECT_EQ(plugins_->factory1.LiveObjects(), 0) << "a plug-in ran for refused input";
}

TEST_F(ServiceRequestsTest, AnEmptyEnumerationAsksNothingAndQueuesNothing) {
  CComObject<COrvThumbnailService>* service = Quiet();
  OrvDataStoreSpyReset();
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf({}), vtMissing, result), S_OK);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetCount(), 0);
  EXPECT_TRUE(ThumbnailQueries().empty());
  EXPECT_TRUE(service->GetPendingList().empty());
}

// A media item whose "ItemType" is present and empty fails the whole request; an item that is no
// media item, or has no "ItemType" at all, passes.
TEST_F(ServiceRequestsTest, AMediaItemWithAnEmptyTypeFailsTheRequest) {
  CComObject<COrvThumbnailService>* service = Quiet();
  Store(GuidText(1), {256, 128, 64});
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf({MediaItem(GuidText(1), GEN_TYPE_FULL), MediaItem(GuidText(2), L"")}), Flags(3),
                result),
            kComponentError);
  const CVekException e = TakeError();
  EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidItemType);
  EXPECT_NE(e.GetXML().ToStdString().find(L"Item Type is not valid or empty."), std::wstring::npos);
  EXPECT_NE(e.GetXML().ToStdString().find(L"COrvThumbnailService::ProcessReturnedThumbnails"), std::wstring::npos);
  EXPECT_TRUE(service->GetPendingList().empty());

  IOrvItemPtr notMedia = MediaItem(GuidText(3), L"", true, nullptr);  // no schema type, not in the store
  IOrvItemPtr untyped = MediaItem(GuidText(4), GEN_TYPE_FULL);
  untyped->GetProperties()->RemoveValue(L"ItemType", ORV_NS_METADATA);
  ASSERT_EQ(Get(service, EnumOf({notMedia, untyped}), Flags(EOrvGetThumbnailsFlags_Synchronous), result), S_OK);
  EXPECT_TRUE(Read(result).empty());
  EXPECT_EQ(service->GetPendingList().size(), 2u);
}

// Flag 8 makes what the plug-ins make (a draft where they make drafts) and stores nothing; flag 16
// makes the full set and stores it. Either way the item is queued.
TEST_F(ServiceRequestsTest, SynchronousRequestsGenerateAtOnce) {
  CComObject<COrvThumbnailService>* service = Quiet();
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_DRAFT), Flags(EOrvGetThumbnailsFlags_Synchronous | 2),
                result),
            S_OK);
  std::vector<Got> got = Read(result);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].draft);
  EXPECT_EQ(got[0].itemGuid, GuidText(1));
  EXPECT_TRUE(Thumbnails(ThumbnailStore(), GuidText(1)).empty());

  for (int32_t flags : {(int32_t)EOrvGetThumbnailsFlags_SynchronousStoreToDB,
                        (int32_t)(EOrvGetThumbnailsFlags_SynchronousStoreToDB | EOrvGetThumbnailsFlags_Synchronous | 1)}) {
    const std::wstring guid = GuidText(10 + flags);
    ASSERT_EQ(Get(service, MediaItem(guid, GEN_TYPE_DRAFT), Flags(flags), result), S_OK);
    EXPECT_EQ(Widths(result), (std::vector<UINT>{256, 128, 64}));
    EXPECT_EQ(Thumbnails(ThumbnailStore(), guid).size(), 3u);
  }
  const COrvPendingList pending = service->GetPendingList();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_TRUE(pending[0].Entry.CreateDraft);
  EXPECT_FALSE(pending[1].Entry.CreateDraft);
  EXPECT_FALSE(pending[2].Entry.CreateDraft);
  const std::vector<std::pair<std::wstring, bool>> seen = FakePlugin<2>::Script().Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].second);
  EXPECT_FALSE(seen[1].second);
}

// An item without what its plug-ins need gets nothing made; a store that refuses the thumbnails
// made at once costs only their storing.
TEST_F(ServiceRequestsTest, SynchronousGenerationNeedsTheRequiredPropertiesAndSurvivesAFailedStore) {
  CComObject<COrvThumbnailService>* service = Quiet();
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, MediaItem(GuidText(1), GEN_TYPE_FULL, false), Flags(EOrvGetThumbnailsFlags_Synchronous),
                result),
            S_OK);
  EXPECT_TRUE(Read(result).empty());
  EXPECT_EQ(FakePlugin<1>::Script().calls.load(), 0);

  OrvDataStoreInjectFailure(L"AddItem", E_OUTOFMEMORY, -1, L"store/Thumbnail");
  ASSERT_EQ(Get(service, MediaItem(GuidText(2), GEN_TYPE_FULL), Flags(EOrvGetThumbnailsFlags_SynchronousStoreToDB),
                result),
            S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{256, 128, 64}));
  OrvDataStoreInjectFailure(nullptr, S_OK, 0, nullptr);
  EXPECT_TRUE(Thumbnails(ThumbnailStore(), GuidText(2)).empty()) << "stored half";

  // A plug-in that fails, or a type nobody serves, gives an empty answer, not a failed request.
  FakePlugin<3>::Script().failWith = E_ACCESSDENIED;
  ASSERT_EQ(Get(service, EnumOf({MediaItem(GuidText(3), GEN_TYPE_FAIL), MediaItem(GuidText(4), GEN_TYPE_NONE)}),
                Flags(EOrvGetThumbnailsFlags_SynchronousStoreToDB), result),
            S_OK);
  EXPECT_TRUE(Read(result).empty());
  EXPECT_EQ(service->GetPendingList().size(), 4u);
}

// 10,000 items in one request: one query, one request to the generator, and the service answers
// the next request as usual.
TEST_F(ServiceRequestsTest, TenThousandItemsInOneRequest) {
  IOrvThumbnailServicePtr service = NewService();
  Store(GuidText(5), {256, 128, 64});
  std::vector<IOrvItemPtr> items;
  for (int i = 0; i < 10000; ++i) items.push_back(MediaItem(GuidText(i), GEN_TYPE_FULL));
  IOrvEnumPtr result;
  ASSERT_EQ(Get(service, EnumOf(items), Flags(2), result), S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{128}));
  ASSERT_TRUE(WaitForGenerate(1));
  EXPECT_EQ(ParseRequest(generators_->GenerateXml()[0]).size(), 9999u);

  ASSERT_EQ(Get(service, MediaItem(GuidText(5), GEN_TYPE_FULL), Flags(1), result), S_OK);
  EXPECT_EQ(Widths(result), (std::vector<UINT>{64}));
}

}  // namespace

// Queries of the data store: the condition grammar as a table of accepted and refused forms
// (injection attempts among them), what the forms mean, the select forms and the results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore_support.h"

using namespace datastore_test;

namespace {

// Runs condition and select texts against a small store of known records and compares counts,
// error positions and returned values. The fixture fills a new store with six thumbnails before
// each test, and the expected counts in the tables follow from those six rows. Accepted forms go
// through Count, while refused forms go through raw_Query so that the HRESULT and the error text
// can be read. Later tests cover types derived from Item, very long lists, the raising wrappers
// and the spy that logs queries.
const std::wstring kA = L"{AAAAAAAA-0000-4000-8000-00000000000A}";
const std::wstring kB = L"{BBBBBBBB-0000-4000-8000-00000000000B}";
// This GUID is stored in lower case, so finding it with upper-case text shows that the stored side
// is compared without regard to case too.
const std::wstring kCLower = L"{cccccccc-0000-4000-8000-00000000000c}";
const std::wstring kT1 = L"{11111111-0000-4000-8000-000000000001}";

// Holds the store under test. Changing a row in SetUp changes the expected counts throughout the
// tests that use store_.
class DataStoreQueryTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    store_ = OpenThumbnails();
    ASSERT_TRUE(store_);
    struct Row {
      std::wstring item;
      UINT w, h;
      const wchar_t* guid;
    };
    // kA has three landscape sizes, kB a portrait and a square one, and kCLower a landscape one
    // with a height of 64. The first row alone has a fixed record GUID, so that tests can ask for
    // it by name.
    const Row rows[] = {{kA, 256, 192, kT1.c_str()}, {kA, 128, 96, nullptr}, {kA, 64, 48, nullptr},
                        {kB, 40, 64, nullptr},       {kB, 64, 64, nullptr},  {kCLower, 100, 64, nullptr}};
    for (const Row& r : rows) {
      IOrvItemPtr t = Thumbnail(r.item, r.w, r.h, 64 + r.w, r.guid);
      // The width of 100 picks out the kCLower row. It is the one record with Draft set to true,
      // which gives 1 match for Draft = 1 and 5 for Draft = 0.
      if (r.w == 100) t->GetProperties()->SetValue(L"Draft", kThumbNs, Typed(VT_BOOL, 1));
      ASSERT_EQ(store_->raw_AddItem(t, vtMissing, nullptr), S_OK) << orv::WideToUtf8(TakeErrorInfo().description);
    }
  }
  void TearDown() override {
    // Without this the member would hold the store until the fixture's destructor, after the base
    // class has torn down.
    store_ = nullptr;
    DataStoreTest::TearDown();
  }
  IOrvDataStorePtr store_;
};

// A condition and the number of the six fixture records it has to match.
struct Accepted {
  std::wstring condition;
  LONG count;
};

TEST_F(DataStoreQueryTest, AcceptedFormsMatchWhatTheyMean) {
  // Asks for records whose longer side is 64. 64x48 and 64x64 match by width and 40x64 by height,
  // which makes 3. 100x64 stays out: it is wider than high, so its width of 100 decides.
  const std::wstring sizeCondition = L"Thumbnail.ItemGUID in (\"" + kA + L"\",\"" + kB + L"\",\"" + kCLower +
                                     L"\") AND ((Thumbnail.Width >= Thumbnail.Height AND Thumbnail.Width = 64) OR "
                                     L"(Thumbnail.Width < Thumbnail.Height AND Thumbnail.Height = 64))";
  // AND binds tighter than OR. Without parentheses the condition on 256, 40 and 64 matches 256x192
  // and 40x64, so 2; with them 256x192 fails the height and 1 is left. A GUID repeated in a list
  // does not count its records twice, an empty list matches nothing, and a blank condition matches
  // all six.
  const std::vector<Accepted> table = {
      {L"Thumbnail.ItemGUID = \"" + kA + L"\"", 3},
      // GUIDs compare ignoring case, the component's own form and any other.
      {L"Thumbnail.ItemGUID = \"{aaaaaaaa-0000-4000-8000-00000000000a}\"", 3},
      {L"Thumbnail.ItemGUID = \"{CCCCCCCC-0000-4000-8000-00000000000C}\"", 1},
      {L"Thumbnail.ItemGUID = \"AAAAAAAA-0000-4000-8000-00000000000A\"", 0},
      {L"Thumbnail.ItemGUID in (\"" + kA + L"\",\"" + kB + L"\")", 5},
      {L"Thumbnail.ItemGUID in (\"" + kA + L"\", \"" + kA + L"\")", 3},
      {L"Thumbnail.ItemGUID IN ()", 0},
      {L"thumbnail.ItemGUID In (\"" + kB + L"\")", 2},
      {L"Thumbnail.GUID = \"" + kT1 + L"\"", 1},
      {L"Thumbnail.Width >= 128", 2},
      {L"Thumbnail.Width < 64", 1},
      {L"Thumbnail.Width <> 64", 4},
      {L"Thumbnail.Width > 63.0", 5},
      {L"Thumbnail.Width = \"128\"", 1},
      {L"Thumbnail.Width >= Thumbnail.Height", 5},
      {L"Thumbnail.Height > Thumbnail.Width", 1},
      {sizeCondition, 3},
      {L"Thumbnail.Format = \"image/jpeg\"", 6},
      {L"Thumbnail.Format = \"IMAGE/JPEG\"", 0},  // strings compare exactly
      {L"Thumbnail.Format > \"image\"", 6},
      {L"Thumbnail.Source = \"It\"\"s\"", 0},
      {L"Thumbnail.Draft = 1", 1},
      {L"Thumbnail.Draft = 0", 5},  // the default made the others false
      {L"Thumbnail.Draft = \"true\"", 1},
      {L"Thumbnail.LastModifiedDate > 44999", 6},
      {L"Thumbnail.LastModifiedDate < 45000.25", 0},
      {L"Thumbnail.Width = 256 or Thumbnail.Width = 40 AND Thumbnail.Height = 64", 2},
      {L"(Thumbnail.Width = 256 or Thumbnail.Width = 40) AND Thumbnail.Height = 64", 1},
      {L"((((Thumbnail.Width = 64))))", 2},
      {L" \t\r\n", 6},
      {L"", 6},
  };
  for (const Accepted& row : table) {
    // The trace puts the condition into the failure message, since all rows share one assertion.
    SCOPED_TRACE(orv::WideToUtf8(row.condition));
    EXPECT_EQ(Count(store_, L"Thumbnail", row.condition.c_str()), row.count);
  }
}

// A condition that has to fail to parse or to fit the schema, with the place the error has to
// name.
struct Refused {
  std::wstring condition;
  int position;  // 1-based position named in the error information; 0: not checked
};

TEST_F(DataStoreQueryTest, RefusedFormsGiveInvalidArgWithThePosition) {
  std::wstring deep;
  // The error is expected at position 65, the 65th opening parenthesis, so the parser stops while
  // descending and not at the end of the text.
  for (int i = 0; i < 65; ++i) deep += L"(";
  deep += L"Thumbnail.Width = 1";
  for (int i = 0; i < 65; ++i) deep += L")";
  // The literal alone has 1,048,576 characters. Its row checks the refusal and the presence of a
  // text, not the position.
  const std::wstring huge = L"Thumbnail.Format = \"" + std::wstring(1u << 20, L'x') + L"\"";
  // Positions count characters from 1. The text up to the first quote has 21 characters, so a
  // faulty GUID literal is named at 22, its opening quote. The 38 characters of kA fill 23 to 60
  // and the closing quote is 61, which puts a semicolon right after it at 62. A text that ends too
  // early is named one past its end: "Thumbnail.Width" has 15 characters and gives 16.
  const std::vector<Refused> table = {
      {L"Thumbnail.ItemGUID = \"" + kA, 22},             // unbalanced quote
      {L"Thumbnail.ItemGUID = \"" + kA + L"\" --", 63},  // a comment
      {L"Thumbnail.ItemGUID = \"" + kA + L"\"; DROP TABLE record", 62},
      {L"Thumbnail.ItemGUID = \"" + kA + L"\" OR 1=1", 66},
      {L"Thumbnail.ItemGUID = \"{A}\"\" OR \"\"1\"\"=\"\"1\"", 22},  // a quote inside the GUID text
      {L"Thumbnail.ItemGUID = \"{AAAA--1}\"", 22},                   // "--" inside the GUID text
      {L"Thumbnail.ItemGUID = \"x' OR '1'='1\"", 22},
      {L"Thumbnail.ItemGUID in (\"" + kA + L"\", 5)", 66},
      {L"Thumbnail.ItemGUID in (\"" + kA + L"\"", 64},
      {L"Thumbnail.ItemGUID in \"" + kA + L"\"", 23},
      {L"Thumbnail.ItemGUID LIKE \"A%\"", 20},
      {L"Thumbnail.Nope = \"A\"", 11},
      {L"Nope.ItemGUID = \"" + kA + L"\"", 1},
      {L"Item.GUID = \"" + kA + L"\"", 1},  // not the select's type nor a base
      {L"Thumbnail.Data = \"AA\"", 18},
      {L"Thumbnail.Width = Thumbnail.Data", 19},
      {L"Thumbnail.Width = \"wide\"", 19},
      {L"Thumbnail.Width = 1.5", 19},
      {L"Thumbnail.LastModifiedDate = \"not a date\"", 30},
      {L"Thumbnail.Width == 1", 18},
      {L"Thumbnail.Width != 1", 17},
      {L"Thumbnail.Width", 16},
      {L"Thumbnail.Width = 1 AND", 24},
      {L"(Thumbnail.Width = 1", 21},
      {L"Thumbnail.Width = 1)", 20},
      {L"Thumbnail.Width = 1 Thumbnail.Height = 1", 21},
      {L"Thumbnail", 10},
      {L"Thumbnail.Width = 1x", 20},
      {L"AND Thumbnail.Width = 1", 1},
      {deep, 65},
      {huge, 0},
  };
  for (const Refused& row : table) {
    // The cut at 200 characters keeps the million-character row out of the trace.
    SCOPED_TRACE(orv::WideToUtf8(row.condition.substr(0, 200)));
    // The pointer starts as a value that is not null, so the check below proves that a failing
    // query itself clears the output.
    IOrvEnum* out = reinterpret_cast<IOrvEnum*>(0x1);
    EXPECT_EQ(store_->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(row.condition.c_str()), vtMissing, &out),
              E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    const std::wstring text = TakeErrorInfo().description;
    EXPECT_FALSE(text.empty());
    if (row.position) {
      // The full stop is part of the searched text. Without it, position 1 would also be found in
      // "at position 18".
      EXPECT_NE(text.find(OrvFormatW(L"at position %d.", row.position)), std::wstring::npos) << orv::WideToUtf8(text);
    }
  }
  // Nothing ran: every record is still there.
  EXPECT_EQ(Count(store_, L"Thumbnail"), 6);
}

TEST_F(DataStoreQueryTest, AConditionOfAnotherVariantTypeIsRefused) {
  IOrvEnum* out = nullptr;
  // A number is refused and not converted to the condition text "1".
  EXPECT_EQ(store_->raw_Query(_bstr_t(L"Thumbnail"), Typed(VT_I4, 1), vtMissing, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  // VT_EMPTY and an omitted condition mean none.
  EXPECT_EQ(store_->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(), vtMissing, &out), S_OK);
  // The raw call hands over a reference that no smart pointer holds, so the test releases it
  // itself after checking the count.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetCount(), 6);
  out->Release();
}

TEST_F(DataStoreQueryTest, SelectFormsAndTheirResults) {
  // Whole records: every property with its VARIANT type, in record order.
  IOrvEnumPtr all = Query(store_, L"Thumbnail", (L"Thumbnail.ItemGUID = \"" + kA + L"\"").c_str());
  ASSERT_EQ(all->GetCount(), 3);
  IOrvItemPtr first = At(all, 0);
  // The first row added is the first returned, and it is the one that was given kT1.
  EXPECT_EQ(Text(first->GetGUID()), kT1);
  EXPECT_EQ(Text(first->GetSchemaType()), L"Thumbnail");
  IOrvPropertiesPtr p = first->GetProperties();
  EXPECT_EQ(p->GetValue(L"Width", kThumbNs).vt, VT_UINT);
  EXPECT_EQ(p->GetValue(L"Width", kThumbNs).uintVal, 256u);
  EXPECT_EQ(p->GetValue(L"Size", kThumbNs).vt, VT_I8);
  EXPECT_EQ(p->GetValue(L"Data", kThumbNs).vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(p->GetValue(L"Draft", kThumbNs).vt, VT_BOOL);
  // Draft was not set on this record, so the value comes from the schema's default and is present
  // as a real VT_BOOL.
  EXPECT_EQ(p->GetValue(L"Draft", kThumbNs).boolVal, VARIANT_FALSE);
  // The record's GUID can also be read as a property in the kMetaNs namespace, which is where a
  // GUID column appears below.
  EXPECT_EQ(Text(_bstr_t(p->GetValue(L"GUID", kMetaNs))), kT1);

  // Columns: the GUID and those properties only, each in its schema namespace.
  IOrvEnumPtr cols = Query(store_, L"Thumbnail.GUID, Thumbnail.Width,Thumbnail.Height",
                           (L"Thumbnail.GUID = \"" + kT1 + L"\"").c_str());
  ASSERT_EQ(cols->GetCount(), 1);
  IOrvPropertiesPtr c = At(cols, 0)->GetProperties();
  EXPECT_EQ(c->GetCount(), 3);
  EXPECT_EQ(c->GetValue(L"Height", kThumbNs).uintVal, 192u);
  EXPECT_EQ(Text(_bstr_t(c->GetValue(L"GUID", kMetaNs))), kT1);
  // GetValue gives VT_EMPTY for a property that is absent, so HasProperty is what shows that the
  // column was left out.
  EXPECT_EQ(c->HasProperty(L"Data", kThumbNs), VARIANT_FALSE);
  EXPECT_EQ(c->GetValue(L"Data", kThumbNs).vt, VT_EMPTY);

  // A result is a snapshot: removals leave it as it was.
  EXPECT_EQ(store_->raw_RemoveItem(At(all, 1)), S_OK);
  EXPECT_EQ(all->GetCount(), 3);
  EXPECT_EQ(Count(store_, L"Thumbnail", (L"Thumbnail.ItemGUID = \"" + kA + L"\"").c_str()), 2);

  // Nothing matches: an empty enumeration, never null.
  EXPECT_EQ(Count(store_, L"Thumbnail", L"Thumbnail.Width = 7"), 0);

  // The refused forms include an empty select, unknown names, columns of two types in one list, a
  // missing comma and lists that end too early.
  for (const wchar_t* bad : {L"", L"Nope", L"Thumbnail.Nope", L"Thumbnail.Width, Item.URI", L"Thumbnail.",
                             L"Thumbnail Width", L"Thumbnail.Width,"}) {
    SCOPED_TRACE(orv::WideToUtf8(bad));
    IOrvEnum* out = nullptr;
    EXPECT_EQ(store_->raw_Query(_bstr_t(bad), vtMissing, vtMissing, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(TakeErrorInfo().description.find(L"position"), std::wstring::npos);
  }
}

TEST_F(DataStoreQueryTest, ItemConditionsApplyToTypesOfItems) {
  IOrvDataStorePtr items = OpenStore("items");
  const std::wstring audio = GuidText(1);
  const std::wstring image = GuidText(2);
  // The two items differ in GUID and type and share the rest, so the counts below depend on those
  // two alone.
  for (const auto& [guid, type] : {std::pair{audio, L"Audio"}, std::pair{image, L"Image"}}) {
    IOrvItemPtr item = NewItem();
    item->PutGUID(guid.c_str());
    item->PutSchemaType(type);
    IOrvPropertiesPtr p = item->GetProperties();
    p->SetValue(L"ItemType", kMetaNs, _variant_t(type));
    p->SetValue(L"URI", kMetaNs, _variant_t(L"C:\\media\\a.mp3"));
    p->SetValue(L"LastModifiedDate", kMetaNs, Date(45100.5));
    p->SetValue(L"Other", kThumbNs, Typed(VT_I4, 9));
    ASSERT_EQ(items->raw_AddItem(item, vtMissing, nullptr), S_OK);
  }
  const std::wstring byGuid = L"Item.GUID = \"" + audio + L"\"";
  // The select restricts by type before the condition counts: the audio record's GUID finds
  // nothing under Image. Item and MediaItem are bases, so they take in both records.
  EXPECT_EQ(Count(items, L"Audio", byGuid.c_str()), 1);
  EXPECT_EQ(Count(items, L"Image", byGuid.c_str()), 0);
  EXPECT_EQ(Count(items, L"Item"), 2);
  EXPECT_EQ(Count(items, L"MediaItem", L"Item.ItemType = \"Image\""), 1);
  IOrvEnumPtr cols = Query(items, L"Item.ItemType, Item.URI, Item.LastModifiedDate", byGuid.c_str());
  ASSERT_EQ(cols->GetCount(), 1);
  IOrvPropertiesPtr p = At(cols, 0)->GetProperties();
  EXPECT_EQ(Text(_bstr_t(p->GetValue(L"ItemType", kMetaNs))), L"Audio");
  _variant_t date = p->GetValue(L"LastModifiedDate", kMetaNs);
  EXPECT_EQ(date.vt, VT_DATE);
  // The date is a day number with the time as its fraction, and .5 is noon. Comparing the fraction
  // shows that the time of day survives storage.
  EXPECT_DOUBLE_EQ(date.date, 45100.5);
  EXPECT_EQ(p->HasProperty(L"Other", kThumbNs), VARIANT_FALSE);
  // Properties outside the schema are kept in whole records.
  IOrvEnumPtr whole = Query(items, L"Audio");
  EXPECT_EQ(At(whole, 0)->GetProperties()->GetValue(L"Other", kThumbNs).lVal, 9);
}

TEST_F(DataStoreQueryTest, AnInListHasNoLimitOnItsLength) {
  std::wstring list = L"\"" + kB + L"\"";
  // The 20,000 other GUIDs sit between kB at the front and kA at the end. The result of 2 + 3 = 5
  // needs both ends of the list to be read.
  for (int i = 0; i < 20000; ++i) list += L",\"" + GuidText(i) + L"\"";
  list += L",\"" + kA + L"\"";
  EXPECT_EQ(Count(store_, L"Thumbnail", (L"Thumbnail.ItemGUID in (" + list + L")").c_str()), 5);
}

TEST_F(DataStoreQueryTest, TheRaisingWrappersCarryTheErrorInformation) {
  try {
    store_->Query(L"Thumbnail", _variant_t(L"Thumbnail.Nope = 1"));
    // Reached when the call returns normally, which would otherwise let the test pass without
    // checking anything.
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_NE(Text(e.Description()).find(L"Nope"), std::wstring::npos);
  }
  EXPECT_EQ(store_->Query(L"Thumbnail")->GetCount(), 6);
  EXPECT_EQ(store_->GetSchemaInfo()->IsOfType(At(store_->Query(L"Thumbnail"), 0), L"Thumbnail"), VARIANT_TRUE);
}

TEST_F(DataStoreQueryTest, TheSpySeesEveryQuery) {
  // SetUp and earlier tests may have run queries, so the log is emptied before the three counted
  // ones.
  OrvDataStoreSpyReset();
  Count(store_, L"Thumbnail", L"Thumbnail.Width = 64");
  Count(store_, L"Thumbnail.GUID");
  IOrvEnum* out = nullptr;
  // This query is refused for its syntax but still has to be logged, so the spy records a call
  // before its condition is judged.
  store_->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(L"bad ("), vtMissing, &out);
  const std::vector<OrvDataStoreSpyQuery> seen = OrvDataStoreSpyQueries();
  EXPECT_EQ(OrvDataStoreSpyQueryCount(), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].select, L"Thumbnail");
  EXPECT_EQ(seen[0].condition, L"Thumbnail.Width = 64");
  EXPECT_EQ(seen[1].select, L"Thumbnail.GUID");
  // An omitted condition is logged as an empty text.
  EXPECT_EQ(seen[1].condition, L"");
  EXPECT_EQ(seen[2].condition, L"bad (");
  EXPECT_NE(seen[0].folder.find(L"/Thumbnail"), std::wstring::npos);
}

}  // namespace

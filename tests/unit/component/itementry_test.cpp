// COrvItemEntry over the real item library (OrvItemsLib registered into the per-test registry):
// items and enumerations to entries, the quoted GUID list, FindItem, required properties, and
// what a failing read leaves behind.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvItemEntry.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "test/OrvEventLogTest.h"

namespace {

// Checks COrvItemEntry against real item and enumeration objects. The fixture registers the item
// library for each test, so that CLSID_OrvItem and CLSID_OrvEnum can be created, and its static
// helpers build items property by property. A test passes such an item through the constructor,
// SetItem or GetItemEntries and compares the entry's fields. Tests of the GUID list and of
// FindItem fill in entries by hand, because those functions work from the GUID text alone.
// Failures are checked through CVekException: its HRESULT, its cause code and the function names
// in its XML.
class ItemEntryTest : public orvtest::IsolatedTest {
 protected:
  // The base comes first because the registration below must land in the registry it prepares for
  // this test. SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this
  // thread.
  void SetUp() override {
    IsolatedTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
  }
  // This runs after the test body's locals are gone, so their interface pointers are released
  // while COM is still up. An interface pointer kept as a fixture member would outlive
  // CoUninitialize; keep such pointers inside the test.
  void TearDown() override {
    CoUninitialize();
    IsolatedTest::TearDown();
  }

  // Without a guid the item's GUID is left as the library created it. The helper uses EXPECT
  // because ASSERT needs a function that returns void.
  static IOrvItemPtr NewItem(const wchar_t* guid = nullptr) {
    IOrvItemPtr item;
    EXPECT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    if (guid) item->PutGUID(guid);
    return item;
  }
  static IOrvEnumPtr NewEnum() {
    IOrvEnumPtr enumeration;
    EXPECT_EQ(enumeration.CreateInstance(CLSID_OrvEnum), S_OK);
    return enumeration;
  }
  // Namespace and name together identify the property, so the same name can be put under two
  // namespaces as two different properties.
  static void Put(const IOrvItemPtr& item, const wchar_t* name, const wchar_t* ns, const _variant_t& value) {
    item->GetProperties()->SetValue(name, ns, value);
  }
  // A media item as the service receives it.
  static IOrvItemPtr MediaItem(const wchar_t* guid, const wchar_t* type, double date) {
    // The draft flag is not set here, so an entry built from this item alone has CreateDraft
    // false.
    IOrvItemPtr item = NewItem(guid);
    Put(item, L"ItemType", ORV_NS_METADATA, _variant_t(type));
    Put(item, L"LastModifiedDate", ORV_NS_METADATA, _variant_t(date, VT_DATE));
    return item;
  }
  // Item stays null and the other fields keep their start values.
  static COrvItemEntry EntryWithGUID(const wchar_t* guid) {
    COrvItemEntry entry;
    entry.GUID = guid;
    return entry;
  }
  // Only the type tag is set, which is enough for VT_NULL because that type has no value. A type
  // that owns memory, such as VT_BSTR, would need its value set too, since the destructor frees
  // it.
  static _variant_t Typed(VARTYPE vt) {
    _variant_t v;
    v.vt = vt;
    return v;
  }
};

// The code of the newest entry that is not a propagation entry.
int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

// The texts of the event log's records.
std::vector<std::wstring> EventLogTexts() {
  // The strings of all records end up in one flat list, so a caller can search for a text but
  // cannot tell which record it came from.
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead())
    for (const std::wstring& s : r.strings) texts.push_back(s);
  return texts;
}

// ---------------------------------------------------------------- values

TEST_F(ItemEntryTest, NewEntryIsEmpty) {
  // These start values matter beyond this test: SetItem leaves some fields alone when the item
  // lacks the property, and what then remains is the 0.0 or false checked here.
  const COrvItemEntry entry;
  EXPECT_TRUE(entry.GUID.IsEmpty());
  EXPECT_TRUE(entry.ItemType.IsEmpty());
  EXPECT_EQ(entry.LastModifiedDate, 0.0);
  EXPECT_EQ(entry.ThumbnailLastModifiedDate, 0.0);
  EXPECT_FALSE(entry.Item);
  EXPECT_FALSE(entry.CreateDraft);
}

TEST_F(ItemEntryTest, CopiesCarryEveryFieldAndShareTheItem) {
  COrvItemEntry entry(MediaItem(L"{A}", L"image/jpeg", 7.5));
  // Both fields get a value other than their start value, so a copy that forgot one of them would
  // show.
  entry.ThumbnailLastModifiedDate = 3.25;
  entry.CreateDraft = true;

  // Copy construction and assignment are separate functions, so each gets its own target.
  const COrvItemEntry copy(entry);
  COrvItemEntry assigned;
  assigned = entry;
  // The cast gives both list elements the same type; &assigned is a pointer to non-const, and a
  // braced list of mixed types would not compile here.
  for (const COrvItemEntry* e : {&copy, static_cast<const COrvItemEntry*>(&assigned)}) {
    EXPECT_EQ(e->GUID, L"{A}");
    EXPECT_EQ(e->ItemType, L"image/jpeg");
    EXPECT_EQ(e->LastModifiedDate, 7.5);
    EXPECT_EQ(e->ThumbnailLastModifiedDate, 3.25);
    EXPECT_TRUE(e->CreateDraft);
    // Comparing addresses shows that the item is shared; a cloned item with equal properties would
    // fail.
    EXPECT_EQ(e->Item.GetInterfacePtr(), entry.Item.GetInterfacePtr());
  }

  // Three entries and this test hold the item; Clear lets one go and empties every field.
  IOrvItemPtr item = entry.Item;
  // AddRef returns the count after adding, so subtracting 1 gives the count before, and the
  // Release below restores it. With four holders AddRef returns 5 and held is 4; after Clear it
  // returns 4, which gives 3. The test compares with held rather than a fixed number, so
  // references the library might hold itself do not matter.
  const ULONG held = item.GetInterfacePtr()->AddRef() - 1;
  item.GetInterfacePtr()->Release();
  // The count must fall by exactly one: no change would mean a leaked reference, and a fall by two
  // would take one that belongs to another entry.
  assigned.Clear();
  EXPECT_EQ(item.GetInterfacePtr()->AddRef() - 1, held - 1);
  item.GetInterfacePtr()->Release();
  EXPECT_TRUE(assigned.GUID.IsEmpty());
  EXPECT_TRUE(assigned.ItemType.IsEmpty());
  EXPECT_EQ(assigned.LastModifiedDate, 0.0);
  EXPECT_EQ(assigned.ThumbnailLastModifiedDate, 0.0);
  EXPECT_FALSE(assigned.Item);
  EXPECT_FALSE(assigned.CreateDraft);
}

// ---------------------------------------------------------------- SetItem

TEST_F(ItemEntryTest, SetItemReadsTheItemAsItStands) {
  // Mixed case makes any normalising of the GUID visible.
  IOrvItemPtr item = NewItem(L"{ab12cd34-0000-4e6e-A763-81b6601de08f}");
  Put(item, L"ItemType", ORV_NS_METADATA, _variant_t(L"Image/JPEG"));
  Put(item, L"LastModifiedDate", ORV_NS_METADATA, _variant_t(45123.5, VT_DATE));
  // The draft flag is read from the internal namespace, unlike the type and the date, which are
  // metadata.
  Put(item, THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS, _variant_t(true));
  const COrvItemEntry entry(item);
  EXPECT_EQ(entry.GUID, L"{ab12cd34-0000-4e6e-A763-81b6601de08f}");  // case and braces as given
  EXPECT_EQ(entry.ItemType, L"Image/JPEG");
  EXPECT_EQ(entry.LastModifiedDate, 45123.5);
  EXPECT_TRUE(entry.CreateDraft);
  EXPECT_EQ(entry.Item.GetInterfacePtr(), item.GetInterfacePtr());
  // The item's own date must not leak into the thumbnail's date; SetItem does not fill that field.
  EXPECT_EQ(entry.ThumbnailLastModifiedDate, 0.0);
}

TEST_F(ItemEntryTest, SetItemConvertsValuesWithTheStandardConversion) {
  // Each row gives the three property values as stored and the three field values expected after
  // conversion. The integer row, for example, stores 12 as the type and expects the text "12", and
  // stores 40000 as the date and expects 40000.0. VT_EMPTY converts to an empty text, 0.0 and
  // false without an error, unlike VT_NULL in AFailedReadStopsAtItsStep.
  const struct Case {
    const char* what;
    _variant_t type;
    _variant_t date;
    _variant_t draft;
    const wchar_t* wantType;
    double wantDate;
    bool wantDraft;
  } cases[] = {
      {"R8 date, bool true", _variant_t(L"audio/mpeg"), _variant_t(2.5), _variant_t(true), L"audio/mpeg", 2.5, true},
      {"integer type and date, bool false", _variant_t((LONG)12), _variant_t((LONG)40000), _variant_t(false), L"12",
       40000.0, false},
      {"a BOOL that is non-zero but not VARIANT_TRUE", _variant_t(L"x"), _variant_t(1.0),
       [] {
         // The bool constructor of _variant_t stores VARIANT_TRUE, which is -1, so the value 1 has
         // to be written by hand. It must still count as true, which rules out a comparison with
         // VARIANT_TRUE.
         _variant_t v;
         v.vt = VT_BOOL;
         v.boolVal = 1;
         return v;
       }(),
       L"x", 1.0, true},
      {"integers for the flag", _variant_t(L"x"), _variant_t(1.0), _variant_t((LONG)5), L"x", 1.0, true},
      {"zero for the flag", _variant_t(L"x"), _variant_t(1.0), _variant_t((LONG)0), L"x", 1.0, false},
      {"texts", _variant_t(L"x"), _variant_t(L" 123.25 "), _variant_t(L"TRUE"), L"x", 123.25, true},
      {"empty values", _variant_t(), _variant_t(), _variant_t(), L"", 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IOrvItemPtr item = NewItem(L"{1}");
    Put(item, L"ItemType", ORV_NS_METADATA, c.type);
    Put(item, L"LastModifiedDate", ORV_NS_METADATA, c.date);
    Put(item, THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS, c.draft);
    // A fresh entry per row keeps a value from the row before from passing as the result of this
    // one.
    COrvItemEntry entry;
    entry.SetItem(item);
    EXPECT_EQ(entry.ItemType, c.wantType);
    EXPECT_EQ(entry.LastModifiedDate, c.wantDate);
    EXPECT_EQ(entry.CreateDraft, c.wantDraft);
  }
}

TEST_F(ItemEntryTest, AbsentDateAndDraftKeepWhatTheEntryHad) {
  // Properties of the right name in another namespace do not count.
  IOrvItemPtr bare = NewItem(L"{B}");
  // Both values would show if they were read: 9.0 differs from the 0.0 and the 5.0 expected below,
  // and true differs from the fresh entry's false.
  Put(bare, L"LastModifiedDate", THUMBNAIL_NS, _variant_t(9.0));
  Put(bare, THUMBNAIL_PROPERTY_CREATEDRAFT, ORV_NS_METADATA, _variant_t(true));

  const COrvItemEntry fresh(bare);
  EXPECT_EQ(fresh.GUID, L"{B}");
  EXPECT_EQ(fresh.LastModifiedDate, 0.0);
  EXPECT_FALSE(fresh.CreateDraft);

  IOrvItemPtr first = MediaItem(L"{A}", L"image/png", 5.0);
  Put(first, THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS, _variant_t(true));
  COrvItemEntry entry(first);
  entry.ThumbnailLastModifiedDate = 4.0;
  // The entry is reused without Clear. The GUID, the type and the item now come from the second
  // item, while the date 5.0 and the draft flag remain from the first. A missing type empties the
  // field, but a missing date or flag leaves it alone, so a caller who wants nothing carried over
  // has to call Clear first.
  entry.SetItem(bare);
  EXPECT_EQ(entry.GUID, L"{B}");
  EXPECT_TRUE(entry.ItemType.IsEmpty());
  EXPECT_EQ(entry.LastModifiedDate, 5.0);
  EXPECT_TRUE(entry.CreateDraft);
  EXPECT_EQ(entry.ThumbnailLastModifiedDate, 4.0);
  EXPECT_EQ(entry.Item.GetInterfacePtr(), bare.GetInterfacePtr());
}

TEST_F(ItemEntryTest, AFailedReadStopsAtItsStep) {
  // A VT_NULL date cannot become a double: GUID and type are written, the date is not, and the
  // entry does not take the item.
  IOrvItemPtr item = NewItem(L"{C}");
  Put(item, L"ItemType", ORV_NS_METADATA, _variant_t(L"video/mp4"));
  Put(item, L"LastModifiedDate", ORV_NS_METADATA, Typed(VT_NULL));
  COrvItemEntry entry;
  // Presetting 8.0 tells a date left alone from one reset to 0.0.
  entry.LastModifiedDate = 8.0;
  try {
    entry.SetItem(item);
    FAIL() << "SetItem took a VT_NULL date";
  } catch (const CVekException& e) {
    // The HRESULT of the failed conversion comes through unchanged.
    EXPECT_EQ(e.GetHResult(), DISP_E_TYPEMISMATCH);
    EXPECT_NE(e.GetXML().Find(L"COrvItemEntry::SetItem"), -1);
  }
  EXPECT_EQ(entry.GUID, L"{C}");
  EXPECT_EQ(entry.ItemType, L"video/mp4");
  EXPECT_EQ(entry.LastModifiedDate, 8.0);
  // The item is taken last, so a null Item marks an entry whose read did not finish, even though
  // its GUID and type are already filled in.
  EXPECT_FALSE(entry.Item);

  COrvItemEntry empty;
  // A null item is an error too, not an empty entry.
  EXPECT_THROW(empty.SetItem(IOrvItemPtr()), CVekException);
}

TEST_F(ItemEntryTest, ConstructorFromAnItemLogsAndSwallowsAFailure) {
  IOrvItemPtr item = NewItem(L"{D}");
  // The type is read after the GUID and before the item is taken, so a failure here leaves an
  // entry with a GUID and nothing else.
  Put(item, L"ItemType", ORV_NS_METADATA, Typed(VT_NULL));
  const COrvItemEntry entry(item);
  EXPECT_EQ(entry.GUID, L"{D}");
  EXPECT_TRUE(entry.ItemType.IsEmpty());
  // The constructor does not throw, so a null Item is how its caller can recognise the failure.
  EXPECT_FALSE(entry.Item);

  // The records are searched as a whole, so the test does not depend on how many there are or in
  // which order they come.
  bool logged = false;
  for (const std::wstring& text : EventLogTexts())
    logged |= text.find(L"Exception caught in COrvItemEntry::COrvItemEntry") != std::wstring::npos;
  EXPECT_TRUE(logged) << "no WARNING record for the swallowed failure";
}

// ---------------------------------------------------------------- GetItemEntries

TEST_F(ItemEntryTest, AnItemGivesOneEntry) {
  // The same function takes a single item or an enumeration and tells them apart by the object it
  // is given.
  const COrvItemEntryList entries = COrvItemEntry::GetItemEntries(MediaItem(L"{A}", L"image/gif", 1.0));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].GUID, L"{A}");
  EXPECT_EQ(entries[0].ItemType, L"image/gif");
  EXPECT_EQ(entries[0].ThumbnailLastModifiedDate, 0.0);
}

TEST_F(ItemEntryTest, AnEnumerationGivesOneEntryPerElementInOrder) {
  IOrvEnumPtr enumeration = NewEnum();
  // An enumeration without elements is valid input and gives an empty list, not an error.
  EXPECT_TRUE(COrvItemEntry::GetItemEntries(enumeration).empty());

  // The variant takes its own reference to the object, so the element survives the temporary smart
  // pointer.
  enumeration->Add(_variant_t((IDispatch*)MediaItem(L"{1}", L"image/png", 1.0)));
  enumeration->Add(_variant_t((IDispatch*)NewEnum()));  // not an item: an empty entry
  enumeration->Add(_variant_t((IDispatch*)MediaItem(L"{3}", L"audio/mpeg", 3.0)));
  const COrvItemEntryList entries = COrvItemEntry::GetItemEntries(enumeration);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].GUID, L"{1}");
  EXPECT_TRUE(entries[0].Item);
  // An element that is no item keeps its place, so entry i still belongs to element i. Code that
  // walks such a list has to expect entries whose Item is null.
  EXPECT_TRUE(entries[1].GUID.IsEmpty());
  EXPECT_FALSE(entries[1].Item);
  EXPECT_EQ(entries[2].GUID, L"{3}");
  EXPECT_EQ(entries[2].ItemType, L"audio/mpeg");
  EXPECT_EQ(entries[2].LastModifiedDate, 3.0);
}

TEST_F(ItemEntryTest, AnythingElseIsAnInvalidParameter) {
  // An item's property set is a dispatch object that is neither an item nor an enumeration, which
  // is the case needed here.
  IOrvPropertiesPtr properties = NewItem()->GetProperties();
  IDispatchPtr neither(properties);
  // If this were null, the second round below would merely repeat the null case.
  ASSERT_TRUE(neither);
  for (IDispatch* object : {static_cast<IDispatch*>(nullptr), neither.GetInterfacePtr()}) {
    try {
      COrvItemEntry::GetItemEntries(object);
      ADD_FAILURE() << "no error for " << object;
    } catch (const CVekException& e) {
      // The cause code skips the propagation entries that lie on top of the original error.
      EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidParameter);
      EXPECT_NE(e.GetXML().Find(L"Invalid function parameter."), -1);
      EXPECT_NE(e.GetXML().Find(L"COrvItemEntry::GetItemEntries"), -1);
    }
  }
}

// ---------------------------------------------------------------- GetItemGUIDs

TEST_F(ItemEntryTest, GUIDListQuotesAndJoins) {
  // Commas stand only between entries, and an empty list gives an empty text rather than a pair of
  // quotes. The last row shows that case and braces pass through as given, and that the check
  // looks at the characters, not at the length: the six digits ABCDEF are accepted.
  const struct Case {
    std::vector<const wchar_t*> guids;
    const wchar_t* want;
  } cases[] = {
      {{}, L""},
      {{L"{A}"}, L"\"{A}\""},
      {{L"{A}", L"{B}"}, L"\"{A}\",\"{B}\""},
      {{L"{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539}", L"0a7f8e67-1a0c-424a-85fb-fa70f0df9539", L"ABCDEF"},
       L"\"{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539}\",\"0a7f8e67-1a0c-424a-85fb-fa70f0df9539\",\"ABCDEF\""},
  };
  for (const Case& c : cases) {
    COrvItemEntryList entries;
    for (const wchar_t* g : c.guids) entries.push_back(EntryWithGUID(g));
    EXPECT_EQ(COrvItemEntry::GetItemGUIDs(entries), c.want);
  }
}

TEST_F(ItemEntryTest, GUIDListRefusesAnythingButAGUIDText) {
  // The GUIDs are placed between double quotes, so a quote inside one would end its text early and
  // the rest would be read as part of the query. The other rows cover the empty text, a comma, a
  // blank, a semicolon, a letter beyond F and a letter outside ASCII.
  const std::wstring bad[] = {
      L"",
      L"{A}\" or Item.GUID = \"{B}",
      L"{A},{B}",
      L"{A} ",
      L"{G}",
      L"{A};",
      L"{\u00C4}",
      std::wstring(L"{A}\0\"", 5),  // an embedded null hides nothing
  };
  for (const std::wstring& guid : bad) {
    SCOPED_TRACE(orv::WideToUtf8(guid));
    COrvItemEntryList entries;
    // A valid entry comes first, so the rows also show that one bad entry makes the whole list
    // fail instead of being left out.
    entries.push_back(EntryWithGUID(L"{A}"));
    COrvItemEntry entry;
    // The length is passed along so that the text after an embedded null is kept. In the last row
    // these are five characters: three for {A}, the null and the quote.
    entry.GUID = CStringW(guid.data(), (int)guid.size());
    entries.push_back(entry);
    try {
      COrvItemEntry::GetItemGUIDs(entries);
      ADD_FAILURE() << "accepted";
    } catch (const CVekException& e) {
      EXPECT_EQ(CauseCode(e), EVekErrorCode_InvalidParameter);
      EXPECT_NE(e.GetXML().Find(L"COrvItemEntry::GetItemGUIDs"), -1);
    }
    EXPECT_FALSE(COrvItemEntry::IsGUIDText(entry.GUID));
  }
  // A null pointer is answered with false, not with an exception.
  EXPECT_FALSE(COrvItemEntry::IsGUIDText(static_cast<const wchar_t*>(nullptr)));
  EXPECT_TRUE(COrvItemEntry::IsGUIDText(L"{0a7f8e67-1A0C-424A-85FB-FA70F0DF9539}"));
}

// ---------------------------------------------------------------- FindItem

TEST_F(ItemEntryTest, FindItemIgnoresCaseAndGivesTheFirst) {
  COrvItemEntryList entries;
  entries.push_back(EntryWithGUID(L"{0a7f8e67-aaaa}"));
  entries.push_back(EntryWithGUID(L"{0a7f8e67-bbbb}"));
  entries.push_back(EntryWithGUID(L"{0A7F8E67-BBBB}"));
  // The search text is spelled exactly like entries[2], yet entries[1] is returned: position
  // decides, not the closer spelling. The result points into the list itself, so it is valid no
  // longer than the list.
  EXPECT_EQ(COrvItemEntry::FindItem(entries, L"{0A7F8E67-BBBB}"), &entries[1]);
  EXPECT_EQ(COrvItemEntry::FindItem(entries, L"{0a7f8e67-AAAA}"), &entries[0]);
  EXPECT_EQ(COrvItemEntry::FindItem(entries, L"{0a7f8e67-cccc}"), nullptr);
  // One digit short of an existing GUID: the whole text has to match, not a prefix.
  EXPECT_EQ(COrvItemEntry::FindItem(entries, L"{0a7f8e67-bbb}"), nullptr);
  const COrvItemEntryList& constant = entries;
  EXPECT_EQ(COrvItemEntry::FindItem(constant, L"{0a7f8e67-BBBB}"), &entries[1]);
  EXPECT_EQ(COrvItemEntry::FindItem(COrvItemEntryList(), L"{A}"), nullptr);
}

// ---------------------------------------------------------------- ContainsRequiredProperties

TEST_F(ItemEntryTest, RequiredProperties) {
  const COrvItemEntry entry(MediaItem(L"{A}", L"image/jpeg", 1.0));
  const COrvItemEntry noItem;
  const COrvRequiredPropertyList empty;
  // With nothing required, the answer is true before the item is looked at, so even an entry
  // without one passes.
  EXPECT_TRUE(noItem.ContainsRequiredProperties(nullptr));
  EXPECT_TRUE(noItem.ContainsRequiredProperties(&empty));
  EXPECT_TRUE(entry.ContainsRequiredProperties(nullptr));
  EXPECT_TRUE(entry.ContainsRequiredProperties(&empty));

  COrvRequiredPropertyList present;
  present.push_back(COrvRequiredProperty(L"ItemType", ORV_NS_METADATA));
  present.push_back(COrvRequiredProperty(L"LastModifiedDate", ORV_NS_METADATA));
  EXPECT_TRUE(entry.ContainsRequiredProperties(&present));

  const struct Case {
    const char* what;
    const wchar_t* name;
    const wchar_t* ns;
  } missing[] = {
      {"absent", L"URI", ORV_NS_METADATA},
      {"other namespace", L"ItemType", THUMBNAIL_NS},
      {"name case counts", L"itemtype", ORV_NS_METADATA},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.what);
    // Each row adds one unmet requirement to a list that is otherwise met, so a check that stopped
    // at the first match would be caught.
    COrvRequiredPropertyList list = present;
    list.push_back(COrvRequiredProperty(c.name, c.ns));
    EXPECT_FALSE(entry.ContainsRequiredProperties(&list));
  }

  // As soon as something is required, a missing item is an error and not simply false, so callers
  // cannot mistake it for an item that lacks a property.
  try {
    noItem.ContainsRequiredProperties(&present);
    ADD_FAILURE() << "no error without an item";
  } catch (const CVekException& e) {
    EXPECT_EQ(e.GetHResult(), E_POINTER);
  }
}

}  // namespace

/*
 * Reads one media item's GUID, type, date and draft flag into a plain value, and builds, searches
 * and tests lists of such values. GetItemEntries constructs one entry per item, and that
 * constructor leaves the reading to SetItem. The finished lists serve GetItemGUIDs, which turns
 * them into condition text, and FindItem, which looks an entry up by GUID. GetItemGUIDs and both
 * IsGUIDText forms rest on the same character test.
 */
#include "OrvItemEntry.h"

#include <string_view>

#include "OrvNamespaces.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "VekLadder.h"

namespace {

const wchar_t kItemTypeProperty[] = L"ItemType";
const wchar_t kLastModifiedDateProperty[] = L"LastModifiedDate";

bool IsGUIDCharacter(wchar_t c) noexcept {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || c == L'-' ||
         c == L'{' || c == L'}';
}

// Every character counts, an embedded null included.
bool IsGUIDView(std::wstring_view text) noexcept {
  // An empty text would run through the loop without a single test and pass, so it is refused
  // first.
  if (text.empty()) return false;
  for (const wchar_t c : text)
    if (!IsGUIDCharacter(c)) return false;
  return true;
}

}  // namespace

COrvItemEntry::COrvItemEntry()
    : LastModifiedDate(0.0), ThumbnailLastModifiedDate(0.0), CreateDraft(false) {}

COrvItemEntry::COrvItemEntry(const COrvItemEntry& other)
    : LastModifiedDate(0.0), ThumbnailLastModifiedDate(0.0), CreateDraft(false) {
  VEK_CTOR_TRY {
    *this = other;
  }
  VEK_CTOR_CATCH(L"COrvItemEntry::COrvItemEntry")
}

COrvItemEntry::COrvItemEntry(IOrvItemPtr item)
    : LastModifiedDate(0.0), ThumbnailLastModifiedDate(0.0), CreateDraft(false) {
  VEK_CTOR_TRY {
    SetItem(item);
  }
  VEK_CTOR_CATCH(L"COrvItemEntry::COrvItemEntry")
}

COrvItemEntry::~COrvItemEntry() {
  // Releasing the item here keeps a failure in its release inside the ladder; the member's own
  // destructor runs after this body, outside the catch.
  VEK_CTOR_TRY {
    Item = nullptr;
  }
  VEK_CTOR_CATCH(L"COrvItemEntry::~COrvItemEntry")
}

COrvItemEntry& COrvItemEntry::operator=(const COrvItemEntry& other) {
  if (this != &other) {
    GUID = other.GUID;
    ItemType = other.ItemType;
    LastModifiedDate = other.LastModifiedDate;
    ThumbnailLastModifiedDate = other.ThumbnailLastModifiedDate;
    Item = other.Item;
    CreateDraft = other.CreateDraft;
  }
  return *this;
}

// Nothing is reset first: an entry filled a second time without Clear keeps its old date or draft
// flag when the new item lacks that property. ThumbnailLastModifiedDate is not touched at all.
void COrvItemEntry::SetItem(IOrvItemPtr item) {
  VEK_TRY {
    // Each field is written as soon as it is read, so a failure leaves the earlier ones in place.
    GUID = CStringW(item->GetGUID());

    ItemType = CStringW(_bstr_t(item->GetProperties()->GetValue(kItemTypeProperty, ORV_NS_METADATA)));

    if (item->GetProperties()->HasProperty(kLastModifiedDateProperty, ORV_NS_METADATA) != VARIANT_FALSE) {
      _variant_t date = item->GetProperties()->GetValue(kLastModifiedDateProperty, ORV_NS_METADATA);
      // dblVal is meaningful only under VT_R8. A VT_DATE value holds the same day count, so
      // 45000.5 stays 45000.5; a value that cannot be converted throws and ends the filling here.
      if (date.vt != VT_R8) date.ChangeType(VT_R8);
      LastModifiedDate = date.dblVal;
    }

    if (item->GetProperties()->HasProperty(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS) != VARIANT_FALSE) {
      _variant_t draft = item->GetProperties()->GetValue(THUMBNAIL_PROPERTY_CREATEDRAFT, THUMBNAIL_INTERNAL_NS);
      // A value that is already VT_BOOL counts as true for any non-zero content, 1 as well as
      // VARIANT_TRUE (-1). Other types are converted first, which yields exactly -1 or 0, so an
      // integer 1 also ends up true.
      if (draft.vt == VT_BOOL) {
        CreateDraft = draft.boolVal != VARIANT_FALSE;
      } else {
        draft.ChangeType(VT_BOOL);
        CreateDraft = draft.boolVal == VARIANT_TRUE;
      }
    }

    Item = item;
  }
  VEK_CATCH(L"COrvItemEntry::SetItem")
}

void COrvItemEntry::Clear() {
  VEK_TRY {
    GUID.Empty();
    ItemType.Empty();
    LastModifiedDate = 0.0;
    ThumbnailLastModifiedDate = 0.0;
    Item = nullptr;
    CreateDraft = false;
  }
  VEK_CATCH(L"COrvItemEntry::Clear")
}

COrvItemEntryList COrvItemEntry::GetItemEntries(IDispatch* piItemOrEnum) {
  VEK_TRY {
    COrvItemEntryList entries;
    const IOrvItemPtr item(piItemOrEnum);
    const IOrvEnumPtr enumeration(piItemOrEnum);
    if (item) {
      entries.push_back(COrvItemEntry(item));
    } else if (enumeration) {
      // The count is asked anew for every element.
      for (int32_t i = 0; i < enumeration->GetCount(); ++i) {
        _variant_t index;
        index.vt = VT_INT;
        index.intVal = i;
        const IOrvItemPtr element(enumeration->Item(index));
        // The constructor swallows a failed reading, so an unreadable or null element still gets
        // its place in the list. Its GUID may then be empty, and GetItemGUIDs refuses the whole
        // list.
        entries.push_back(COrvItemEntry(element));
      }
    } else {
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvItemEntry::GetItemEntries");
    }
    return entries;
  }
  VEK_CATCH(L"COrvItemEntry::GetItemEntries")
}

bool COrvItemEntry::IsGUIDText(const wchar_t* text) noexcept {
  // The view ends at the first null, so "AB", null, "x" passes here as "AB", while the CStringW
  // form sees all four characters and refuses them.
  return text && IsGUIDView(std::wstring_view(text));
}

bool COrvItemEntry::IsGUIDText(const CStringW& text) noexcept { return IsGUIDView(text.View()); }

// GUIDs {A1} and {B2} give "{A1}","{B2}", and the trim then takes the last comma. It stops at the
// closing quote, and no GUID that passed the check contains a quote or comma.
CStringW COrvItemEntry::GetItemGUIDs(const COrvItemEntryList& entries) {
  VEK_TRY {
    // Every GUID is checked before any of them becomes condition text.
    for (const COrvItemEntry& entry : entries)
      if (!IsGUIDText(entry.GUID))
        VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvItemEntry::GetItemGUIDs");
    CStringW list;
    for (const COrvItemEntry& entry : entries) list.AppendFormat(L"\"%s\",", entry.GUID.GetString());
    list.TrimRight(L',');
    return list;
  }
  VEK_CATCH(L"COrvItemEntry::GetItemGUIDs")
}

COrvItemEntry* COrvItemEntry::FindItem(COrvItemEntryList& entries, const wchar_t* guid) {
  VEK_TRY {
    for (COrvItemEntry& entry : entries)
      if (entry.GUID.CompareNoCase(guid) == 0) return &entry;
    return nullptr;
  }
  VEK_CATCH(L"COrvItemEntry::FindItem")
}

const COrvItemEntry* COrvItemEntry::FindItem(const COrvItemEntryList& entries, const wchar_t* guid) {
  // The cast selects the other overload; without it this function would call itself endlessly. The
  // search only reads the list, and the result is const again.
  return FindItem(const_cast<COrvItemEntryList&>(entries), guid);
}

bool COrvItemEntry::ContainsRequiredProperties(const COrvRequiredPropertyList* properties) const {
  VEK_TRY {
    if (!properties) return true;
    for (const auto& property : *properties) {
      if (Item->GetProperties()->HasProperty(_bstr_t(property.first.GetString()), _bstr_t(property.second.GetString())) ==
          VARIANT_FALSE)
        return false;
    }
    return true;
  }
  VEK_CATCH(L"COrvItemEntry::ContainsRequiredProperties")
}

// Only a-z is changed, so {ab-1f} becomes {AB-1F}. Exactly length characters are taken, embedded
// nulls included, so the text must hold that many; a null text gives an empty key whatever the
// length.
std::wstring COrvItemEntry::GUIDKey(const wchar_t* text, size_t length) {
  std::wstring key(text ? text : L"", text ? length : 0);
  for (wchar_t& c : key)
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
  return key;
}

IOrvItemPtr COrvItemEntry::AsItem(const VARIANT& value) {
  // The type must match exactly: a by-reference variant (VT_BYREF added) gives an empty result.
  if (value.vt != VT_DISPATCH && value.vt != VT_UNKNOWN) return IOrvItemPtr();
  IUnknown* object = value.vt == VT_DISPATCH ? static_cast<IUnknown*>(value.pdispVal) : value.punkVal;
  return object ? IOrvItemPtr(object) : IOrvItemPtr();
}

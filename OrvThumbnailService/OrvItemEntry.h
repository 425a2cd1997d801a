// COrvItemEntry: one media item on its way to thumbnails, as the service, the generator and the
// thumbnail workers handle it. A value: copies share the item (one more reference each) and copy
// everything else.
//
//   COrvItemEntryList entries = COrvItemEntry::GetItemEntries(piItemOrEnum);   // an item or an enumeration
//   CStringW condition;
//   condition.Format(L"%s.%s in (%s)", L"Thumbnail", L"ItemGUID", COrvItemEntry::GetItemGUIDs(entries).GetString());
//
// The GUID list is the one place where entry GUIDs become condition text, so it refuses (code
// 1010) any GUID that is not made of hexadecimal digits, hyphens and braces before it builds
// anything; IsGUIDText is the same test for callers that build conditions of their own.
#pragma once

#include <string>

#include <vector>

#include "OrvAtlStr.h"
#include "OrvItems.h"
#include "OrvThumbnailPlugin.h"

class COrvItemEntry;

// An ordered list of entries; the static operations return new lists and take lists by reference.
typedef std::vector<COrvItemEntry> COrvItemEntryList;

class COrvItemEntry {
 public:
  // Empty strings, both dates 0.0, no item, CreateDraft false.
  COrvItemEntry();
  // Made through assignment.
  COrvItemEntry(const COrvItemEntry& other);
  // An empty entry filled by SetItem. A failure is logged at level 2 and swallowed: the entry
  // keeps what was written before it (the GUID, for instance) and holds no item.
  explicit COrvItemEntry(IOrvItemPtr item);
  // Releases the item reference.
  virtual ~COrvItemEntry();

  // Copies all six fields; the item is shared.
  COrvItemEntry& operator=(const COrvItemEntry& other);

  // Fills the entry from the item: the GUID as the item gives it, "ItemType" (converted to text,
  // read without a presence test), "LastModifiedDate" and "CreateDraft" when the item has them
  // (else they keep their values), then the item itself. A failure stops at its step; what was
  // written before stays and the item is not set. An empty reference fails with E_POINTER.
  void SetItem(IOrvItemPtr item);
  // Both strings empty, both dates 0.0, no item, CreateDraft false.
  void Clear();

  // One entry for an object that answers IOrvItem; else one per element, in order, for an object
  // that answers IOrvEnum; anything else, null included, throws code 1010.
  static COrvItemEntryList GetItemEntries(IDispatch* piItemOrEnum);
  // The GUIDs in double quotes, joined by commas, for "%s.%s in (%s)"; empty for no entries.
  // Throws code 1010, building nothing, when any GUID fails IsGUIDText.
  static CStringW GetItemGUIDs(const COrvItemEntryList& entries);
  // The first entry whose GUID equals the given one ignoring the case of A-Z; null when none.
  // Points into the caller's list and stays valid until that list changes.
  static COrvItemEntry* FindItem(COrvItemEntryList& entries, const wchar_t* guid);
  static const COrvItemEntry* FindItem(const COrvItemEntryList& entries, const wchar_t* guid);
  // Whether a text may go into a store condition as a GUID: not empty, and only hexadecimal
  // digits, hyphens and braces.
  static bool IsGUIDText(const wchar_t* text) noexcept;
  // The same over the whole string, an embedded null included (which never passes).
  static bool IsGUIDText(const CStringW& text) noexcept;

  // The GUID text folded as FindItem compares: A-Z ignoring case, for a map's key.
  static std::wstring GUIDKey(const wchar_t* text, size_t length);
  static std::wstring GUIDKey(const CStringW& text) { return GUIDKey(text.GetString(), (size_t)text.GetLength()); }
  // The object a VARIANT holds (VT_UNKNOWN or VT_DISPATCH), asked for IOrvItem; empty otherwise.
  static IOrvItemPtr AsItem(const VARIANT& value);

  // Whether the item has every listed (name, namespace) property. A null list is satisfied at
  // once, item or not; an empty list too. A non-empty list without an item fails with E_POINTER.
  bool ContainsRequiredProperties(const COrvRequiredPropertyList* properties) const;

  CStringW GUID;                         // exactly as the item library gave it
  CStringW ItemType;                     // "ItemType" of the metadata namespace
  double LastModifiedDate;               // OLE date; 0.0 when the item gave none
  double ThumbnailLastModifiedDate;      // the stored thumbnail's date the service recorded; 0.0 = none
  IOrvItemPtr Item;                      // may be empty
  bool CreateDraft;                      // "CreateDraft" of the thumbnail-internal namespace
};

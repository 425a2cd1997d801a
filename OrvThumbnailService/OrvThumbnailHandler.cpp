/*
 * Answers which plug-ins serve an item's type and which item properties they read, asking the
 * plug-ins once per type and then answering from memory. A public call reads the item's type and
 * looks it up; on a miss, Resolve asks the factory, questions each plug-in about its capabilities
 * and stores the entries, their sequence and the union of their properties together. The two maps
 * hold the same keys, and the sequences are plain pointers into the entry list, so the three
 * containers have to be filled and emptied together.
 */
#include "OrvThumbnailHandler.h"

#include <algorithm>

#include "VekCOMUtils.h"
#include "VekLadder.h"

namespace {

// The pairs every plug-in gets: with declared properties all three (each only when missing), else
// the type and the file.
const COrvRequiredProperty& ItemTypeProperty() {
  // Built on the first call and then shared by every handler; the language makes that first
  // construction safe when workers on several threads arrive at once.
  static const COrvRequiredProperty property(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA);
  return property;
}
const COrvRequiredProperty& UriProperty() {
  static const COrvRequiredProperty property(ORV_PROPERTY_URI, ORV_NS_METADATA);
  return property;
}
const COrvRequiredProperty& LastModifiedDateProperty() {
  static const COrvRequiredProperty property(ORV_PROPERTY_LASTMODIFIEDDATE, ORV_NS_METADATA);
  return property;
}

// Keeps the order of first appearance. The linear search is by equality, so the list needs no
// sorting.
void AppendIfMissing(COrvRequiredPropertyList& list, const COrvRequiredProperty& property) {
  if (std::find(list.begin(), list.end(), property) == list.end()) list.push_back(property);
}

}  // namespace

// ---------------------------------------------------------------- COrvThumbnailHandlerEntry
COrvThumbnailHandlerEntry::COrvThumbnailHandlerEntry() : SupportsDraft(false), HasRequiredProperties(false) {}

COrvThumbnailHandlerEntry::COrvThumbnailHandlerEntry(const COrvThumbnailHandlerEntry& other)
    : Plugin(other.Plugin),
      RequiredProperties(other.RequiredProperties),
      SupportsDraft(other.SupportsDraft),
      HasRequiredProperties(other.HasRequiredProperties) {}

COrvThumbnailHandlerEntry& COrvThumbnailHandlerEntry::operator=(const COrvThumbnailHandlerEntry& other) {
  if (this != &other) {
    Plugin = other.Plugin;
    RequiredProperties = other.RequiredProperties;
    SupportsDraft = other.SupportsDraft;
    HasRequiredProperties = other.HasRequiredProperties;
  }
  return *this;
}

// Members go in reverse order: the list, then the plug-in reference.
COrvThumbnailHandlerEntry::~COrvThumbnailHandlerEntry() = default;

// ---------------------------------------------------------------- COrvThumbnailHandler
COrvThumbnailHandler::COrvThumbnailHandler() = default;

// Clear can throw, and an exception that left a destructor would end the process, so it is stopped
// here.
COrvThumbnailHandler::~COrvThumbnailHandler() {
  VEK_CTOR_TRY { Clear(); }
  VEK_CTOR_CATCH(L"COrvThumbnailHandler::~COrvThumbnailHandler")
}

// A type found with an empty sequence gives null without asking the factory again, so a plug-in
// registered later is not seen before Clear. The returned address stays good while other types are
// added, because a map does not move its elements.
const COrvThumbnailHandlerEntryList* COrvThumbnailHandler::GetItemThumbnailPlugins(IOrvItemPtr item) {
  VEK_TRY {
    const CStringW itemType = ReadItemType(item);
    const auto cached = m_pluginsByType.find(itemType);
    if (cached != m_pluginsByType.end()) return cached->second.empty() ? nullptr : &cached->second;
    return Resolve(item, itemType);
  }
  VEK_CATCH(L"COrvThumbnailHandler::GetItemThumbnailPlugins")
}

// The first call is made only to fill the cache; its result is not needed, since the properties
// are stored in the same step as the plug-ins. A failed resolution leaves through the exception
// and never reaches the lookup.
const COrvRequiredPropertyList* COrvThumbnailHandler::GetItemRequiredProperties(IOrvItemPtr item) {
  VEK_TRY {
    GetItemThumbnailPlugins(item);
    const auto cached = m_requiredPropertiesByType.find(ReadItemType(item));
    if (cached == m_requiredPropertiesByType.end() || cached->second.empty()) return nullptr;
    return &cached->second;
  }
  VEK_CATCH(L"COrvThumbnailHandler::GetItemRequiredProperties")
}

// One entry that makes drafts is enough for true, so a caller still has to test SupportsDraft on
// each entry before asking it for one.
bool COrvThumbnailHandler::SupportsDraft(IOrvItemPtr item) {
  VEK_TRY {
    const COrvThumbnailHandlerEntryList* plugins = GetItemThumbnailPlugins(item);
    if (!plugins) return false;
    for (const COrvThumbnailHandlerEntry* entry : *plugins)
      if (entry->SupportsDraft) return true;
    return false;
  }
  VEK_CATCH(L"COrvThumbnailHandler::SupportsDraft")
}

// The maps go before the entries, so no sequence is left pointing at an entry that is gone.
void COrvThumbnailHandler::Clear() {
  VEK_TRY {
    m_piFactory = nullptr;
    m_pluginsByType.clear();
    m_requiredPropertiesByType.clear();
    m_entries.clear();
  }
  VEK_CATCH(L"COrvThumbnailHandler::Clear")
}

// A value that cannot be read as text fails the whole lookup with DISP_E_TYPEMISMATCH instead of
// becoming a cache key.
CStringW COrvThumbnailHandler::ReadItemType(IOrvItemPtr& item) {
  VEK_TRY {
    const _variant_t value = item->GetProperties()->GetValue(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA);
    CStringW itemType;
    if (!OrvVariantToText(value, itemType))
      VEK_THROW_HRESULT(DISP_E_TYPEMISMATCH, L"COrvThumbnailHandler::ReadItemType");
    return itemType;
  }
  VEK_CATCH(L"COrvThumbnailHandler::ReadItemType")
}

// Called only for a type that is not in the cache yet.
const COrvThumbnailHandlerEntryList* COrvThumbnailHandler::Resolve(IOrvItemPtr& item, const CStringW& itemType) {
  VEK_TRY {
    if (!m_piFactory) {
      CComPtr<IUnknown> unknown = CVekCOMUtils::CreateObject(
          CLSID_OrvThumbnailFactory, L"OrvThumbnailServiceLib::OrvThumbnailFactory", kVekClassContext);
      IOrvThumbnailFactoryPtr factory;
      VEK_CHECK_HRESULT(unknown->QueryInterface(IID_IOrvThumbnailFactory, (void**)&factory),
                        L"COrvThumbnailHandler::Resolve");
      // Stored only after the query has succeeded, so a failed attempt leaves the member null and
      // the next call creates the factory again.
      m_piFactory = factory;
    }

    const IOrvEnumPtr plugins = m_piFactory->CreatePlugin(item, vtMissing);

    // Everything is built aside and joins the cache only once the whole type has resolved, so a
    // type whose resolution keeps failing leaves nothing behind.
    std::list<COrvThumbnailHandlerEntry> entries;
    COrvThumbnailHandlerEntryList sequence;
    COrvRequiredPropertyList properties;
    if (plugins && plugins->GetCount() > 0) {
      for (LONG i = 0; i < plugins->GetCount(); ++i) {
        const _variant_t element = plugins->Item(_variant_t((int32_t)i, VT_INT));
        // The entry is built in its place in the list, so the address taken for the sequence below
        // stays right while further entries are added.
        COrvThumbnailHandlerEntry& entry = entries.emplace_back();
        entry.Plugin = element;
        // A null element, or one that is no plug-in, fails here with E_POINTER.
        entry.SupportsDraft = entry.Plugin->QueryCapability(EOrvThumbnailCapability_DraftThumbnail) != VARIANT_FALSE;
        entry.HasRequiredProperties =
            entry.Plugin->QueryCapability(EOrvThumbnailCapability_RequiredProperties) != VARIANT_FALSE;
        // The answer decides whether the plug-in is asked for its collection at all. One that
        // answers no may return a null collection, which ReadRequiredProperties would not accept.
        if (entry.HasRequiredProperties) {
          ReadRequiredProperties(entry);
        } else {
          entry.RequiredProperties.push_back(ItemTypeProperty());
          entry.RequiredProperties.push_back(UriProperty());
        }
        // Example: a first plug-in without declared properties gives ItemType and URI; a second
        // that declares only X gives X, ItemType, URI and the modified date. The union becomes
        // ItemType, URI, X, modified date.
        for (const COrvRequiredProperty& property : entry.RequiredProperties) AppendIfMissing(properties, property);
        sequence.push_back(&entry);
      }
    }

    // Insert both maps' values before anything is moved, so a failing insertion leaves the handler
    // as it was; splicing keeps the entries where they are, and the sequence's pointers with them.
    auto stored = m_pluginsByType.emplace(itemType, std::move(sequence)).first;
    try {
      m_requiredPropertiesByType.emplace(itemType, std::move(properties));
    } catch (...) {
      // Without this the type would count as resolved while its properties were missing, and its
      // sequence would point at entries that die with the local list.
      m_pluginsByType.erase(stored);
      throw;
    }
    m_entries.splice(m_entries.end(), entries);
    return stored->second.empty() ? nullptr : &stored->second;
  }
  VEK_CATCH(L"COrvThumbnailHandler::Resolve")
}

void COrvThumbnailHandler::ReadRequiredProperties(COrvThumbnailHandlerEntry& entry) {
  VEK_TRY {
    // A plug-in that declares properties must give a collection: a null one fails with E_POINTER.
    const IOrvPropertiesPtr declared = entry.Plugin->GetRequiredProperties();
    const IEnumVARIANTPtr walk = declared->_NewEnum();
    for (;;) {
      // A fresh variant for each pass: Next overwrites its target without releasing it, and the
      // destructor frees the element of the pass before.
      _variant_t element;
      ULONG fetched = 0;
      // Anything but S_OK ends the walk; an enumerator at its end answers S_FALSE.
      if (walk->Next(1, &element, &fetched) != S_OK) break;
      const IOrvPropertyPtr property = element;
      // Pairs are taken as they come, repeats included; only the defaults below and the union in
      // Resolve are checked for duplicates. An element that is no property fails here with
      // E_POINTER.
      entry.RequiredProperties.emplace_back(CStringW(property->GetName()), CStringW(property->GetNamespace()));
    }
    AppendIfMissing(entry.RequiredProperties, ItemTypeProperty());
    AppendIfMissing(entry.RequiredProperties, UriProperty());
    AppendIfMissing(entry.RequiredProperties, LastModifiedDateProperty());
  }
  VEK_CATCH(L"COrvThumbnailHandler::ReadRequiredProperties")
}

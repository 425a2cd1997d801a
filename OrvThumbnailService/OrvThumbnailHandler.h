// COrvThumbnailHandler: the plug-ins that serve an item's type and the item properties they need,
// resolved once per type through a plug-in factory of the handler's own and kept until Clear.
//
//   COrvThumbnailHandler handler;                  // one per owner: service, generator, each worker
//   if (const COrvThumbnailHandlerEntryList* plugins = handler.GetItemThumbnailPlugins(item))
//     for (const COrvThumbnailHandlerEntry* entry : *plugins)
//       entry->Plugin->Generate(item, _variant_t((int32_t)(draft && entry->SupportsDraft), VT_I4));
//
// The type is the item's "ItemType" (metadata namespace) exactly as the item gives it: types that
// differ only in case are separate cache keys, though the factory serves both alike. A type that
// no plug-in serves is cached as such. A resolution that fails keeps nothing, so the next call for
// the type starts again.
//
// Not thread-safe: the owner lets one thread at a time call it. The pointers handed out point into
// the handler and stay valid until Clear or destruction; callers only read through them.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvItems.h"
#include "OrvThumbnailPlugin.h"
#include "OrvThumbnailServiceInterfaces.h"

// One resolved plug-in of one item type.
class COrvThumbnailHandlerEntry {
 public:
  // No plug-in, no properties, both flags false.
  COrvThumbnailHandlerEntry();
  // All four fields; the plug-in is shared (one more reference).
  COrvThumbnailHandlerEntry(const COrvThumbnailHandlerEntry& other);
  COrvThumbnailHandlerEntry& operator=(const COrvThumbnailHandlerEntry& other);
  // The list goes first, then the plug-in reference.
  virtual ~COrvThumbnailHandlerEntry();

  IOrvThumbnailPtr Plugin;
  // What the plug-in reads of an item, in the plug-in's order, the defaults appended.
  COrvRequiredPropertyList RequiredProperties;
  // The plug-in's answers to EOrvThumbnailCapability_DraftThumbnail and _RequiredProperties.
  bool SupportsDraft;
  bool HasRequiredProperties;
};

// The entries of one type, in the order the factory handed out the plug-ins.
typedef std::vector<const COrvThumbnailHandlerEntry*> COrvThumbnailHandlerEntryList;

class COrvThumbnailHandler {
 public:
  COrvThumbnailHandler();
  // Clear; a failure is logged and goes no further.
  virtual ~COrvThumbnailHandler();
  COrvThumbnailHandler(const COrvThumbnailHandler&) = delete;
  COrvThumbnailHandler& operator=(const COrvThumbnailHandler&) = delete;

  // The entries of the item's type, resolving the type on its first use; null when no plug-in
  // serves it.
  const COrvThumbnailHandlerEntryList* GetItemThumbnailPlugins(IOrvItemPtr item);
  // The union of the pairs of the type's entries, in order of first appearance; null when empty.
  const COrvRequiredPropertyList* GetItemRequiredProperties(IOrvItemPtr item);
  // Whether a plug-in of the item's type makes drafts.
  bool SupportsDraft(IOrvItemPtr item);
  // Releases the factory and every entry and forgets every type: the next call creates a new
  // factory, which reads the registration afresh, and asks the plug-ins again.
  void Clear();

  // Entries held, across all types.
  size_t GetEntryCount() const noexcept { return m_entries.size(); }

 private:
  // "ItemType" of the metadata namespace as text, read without a presence test.
  static CStringW ReadItemType(IOrvItemPtr& item);
  // Asks the factory (made on first use) and the plug-ins, and stores the type's answers.
  const COrvThumbnailHandlerEntryList* Resolve(IOrvItemPtr& item, const CStringW& itemType);
  // Fills the entry's pairs from the plug-in's collection, then appends the defaults.
  static void ReadRequiredProperties(COrvThumbnailHandlerEntry& entry);

  IOrvThumbnailFactoryPtr m_piFactory;
  // A list never moves its elements, so the per-type sequences point into it.
  std::list<COrvThumbnailHandlerEntry> m_entries;
  std::map<CStringW, COrvThumbnailHandlerEntryList, SOrvCodeUnitLess> m_pluginsByType;
  std::map<CStringW, COrvRequiredPropertyList, SOrvCodeUnitLess> m_requiredPropertiesByType;
};

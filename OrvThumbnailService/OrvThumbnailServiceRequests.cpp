// COrvThumbnailService: thumbnail requests. One query of the thumbnail store for all requested
// items, the per-item choice among what is stored, synchronous generation for items with nothing
// stored, and the pending list for the service's thread.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OrvMethodTrace.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailGenerator.h"
#include "OrvThumbnailPlugin.h"
#include "OrvThumbnailService.h"
#include "OrvThumbnailWorker.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekVariant.h"

namespace {

// The longer sides of the three stored sizes.
constexpr int32_t kSmallSide = 64;
constexpr int32_t kMediumSide = 128;
constexpr int32_t kLargeSide = 256;

// A thumbnail record's property as the request reads it. A property the record lacks reads as
// empty: 0, 0.0, false. A value that does not convert fails the request.
int32_t ReadInt(IOrvPropertiesPtr& properties, const wchar_t* name) {
  _variant_t value = properties->GetValue(name, THUMBNAIL_NS);
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return 0;
  value.ChangeType(VT_I4);
  return value.lVal;
}
double ReadDate(IOrvPropertiesPtr& properties, const wchar_t* name) {
  _variant_t value = properties->GetValue(name, THUMBNAIL_NS);
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return 0.0;
  value.ChangeType(VT_R8);
  return value.dblVal;
}
bool ReadBool(IOrvPropertiesPtr& properties, const wchar_t* name) {
  _variant_t value = properties->GetValue(name, THUMBNAIL_NS);
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return false;
  value.ChangeType(VT_BOOL);
  return value.boolVal != VARIANT_FALSE;
}

// The query's records by item, each item's in the query's order.
typedef std::unordered_map<std::wstring, std::vector<IOrvItemPtr>> COrvStoredByItem;

// One pass over the query's result: each record under the folded text of its "ItemGUID". Records
// without one belong to no item.
COrvStoredByItem GroupByItem(IOrvEnumPtr& queryResult) {
  COrvStoredByItem stored;
  if (!queryResult) return stored;
  const LONG count = queryResult->GetCount();
  for (LONG i = 0; i < count; ++i) {
    IOrvItemPtr record = COrvItemEntry::AsItem(queryResult->Item(_variant_t((int32_t)i, VT_INT)));
    if (!record) continue;
    _variant_t guid = record->GetProperties()->GetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS);
    if (guid.vt == VT_EMPTY || guid.vt == VT_NULL) continue;
    guid.ChangeType(VT_BSTR);
    stored[COrvItemEntry::GUIDKey(guid.bstrVal, SysStringLen(guid.bstrVal))].push_back(std::move(record));
  }
  return stored;
}

// The thumbnail of the requested size among two or more stored ones: the candidate whose longer
// side matches the size (the last of equals), else the large one, else the medium one; null when
// none of them is stored.
IOrvItemPtr ChooseBySize(const std::vector<IOrvItemPtr>& stored, int32_t size) {
  IOrvItemPtr small, medium, large;
  for (const IOrvItemPtr& thumbnail : stored) {
    IOrvPropertiesPtr properties = thumbnail->GetProperties();
    const int32_t width = ReadInt(properties, THUMBNAIL_PROPERTY_WIDTH);
    const int32_t height = ReadInt(properties, THUMBNAIL_PROPERTY_HEIGHT);
    const int32_t longer = width >= height ? width : height;
    if (longer == kSmallSide) small = thumbnail;
    else if (longer == kMediumSide) medium = thumbnail;
    else if (longer == kLargeSide) large = thumbnail;
  }
  IOrvItemPtr chosen;
  if (size == EOrvThumbnailSize_Small) chosen = small;
  if (!chosen && size == EOrvThumbnailSize_Medium) chosen = medium;
  if (!chosen) chosen = large;
  if (!chosen) chosen = medium;
  return chosen;
}

// The flags of a request: omitted gives 0, an integer type its low 32 bits, anything else 1010.
int32_t ReadFlags(const VARIANT& flags) {
  if (CVekVariant::IsMissing(flags)) return 0;
  if (!CVekVariant::IsIntegerType(flags))
    VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailService::GetThumbnails");
  return (int32_t)(uint32_t)((uint64_t)CVekVariant::ToInt(flags) & 0xFFFFFFFFu);
}

}  // namespace

// ================================================================ GetThumbnails

STDMETHODIMP COrvThumbnailService::raw_GetThumbnails(IDispatch* piItemOrEnum, VARIANT dwFlags, IOrvEnum** ppiEnum) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailService::GetThumbnails");
  VEK_COM_TRY {
    if (!ppiEnum)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailService::GetThumbnails");
    *ppiEnum = nullptr;
    if (!IsInitialized())
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, L"COrvThumbnailService::GetThumbnails");
    const int32_t flags = ReadFlags(dwFlags);
    COrvItemEntryList entries = COrvItemEntry::GetItemEntries(piItemOrEnum);

    IOrvEnumPtr result;
    if (entries.empty()) {
      result = NewEnum();
    } else {
      // The GUID list checks every GUID text before any of it goes into the condition.
      CStringW condition;
      condition.Format(L"%s.%s in (%s)", SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_ITEMGUID,
                       COrvItemEntry::GetItemGUIDs(entries).GetString());
      IOrvEnumPtr queryResult =
          ThumbnailStore()->Query(_bstr_t(SCHEMA_TYPE_THUMBNAIL), _variant_t(condition.GetString()));
      result = ProcessReturnedThumbnails(queryResult, entries, flags);
    }
    *ppiEnum = result.Detach();
    ORV_METHOD_TRACE_END();
  }
  VEK_COM_CATCH(L"COrvThumbnailService::GetThumbnails", CLSID_OrvThumbnailService, IID_IOrvThumbnailService)
  return S_OK;
}

IOrvEnumPtr COrvThumbnailService::ProcessReturnedThumbnails(IOrvEnumPtr queryResult, COrvItemEntryList& entries,
                                                            int32_t flags) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailService::ProcessReturnedThumbnails");
  VEK_TRY {
    IOrvEnumPtr result = NewEnum();
    // Split in memory, in one pass over the one result, whatever the number of items.
    const COrvStoredByItem stored = GroupByItem(queryResult);
    const int32_t size = flags & EOrvGetThumbnailsFlags_SizeMask;
    IOrvSchemaInfoPtr schemaInfo;
    COrvPendingList queue;

    for (COrvItemEntry& entry : entries) {
      entry.CreateDraft = true;
      bool mark = false;
      bool storedDraft = false;
      const auto found = stored.find(COrvItemEntry::GUIDKey(entry.GUID));

      if (found == stored.end() || found->second.empty()) {
        // Nothing stored: queued whatever happens next, also when made here and now.
        mark = true;
        CheckItemType(entry, schemaInfo);
        if (flags & (EOrvGetThumbnailsFlags_Synchronous | EOrvGetThumbnailsFlags_SynchronousStoreToDB))
          GenerateNow(entry, flags, result);
      } else if (size == 0) {
        // Every stored thumbnail; a draft, or an item of unknown date, asks for the full set.
        for (const IOrvItemPtr& thumbnail : found->second)
          result->Add(_variant_t(static_cast<IUnknown*>(thumbnail.GetInterfacePtr()), true));
        for (const IOrvItemPtr& thumbnail : found->second) {
          IOrvPropertiesPtr properties = thumbnail->GetProperties();
          const bool draft = ReadBool(properties, THUMBNAIL_PROPERTY_DRAFT);
          storedDraft = storedDraft || draft;
          if (!mark && (draft || entry.LastModifiedDate == 0.0)) {
            mark = true;
            entry.ThumbnailLastModifiedDate = ReadDate(properties, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE);
            entry.CreateDraft = false;
          }
        }
      } else {
        const std::vector<IOrvItemPtr>& candidates = found->second;
        IOrvItemPtr chosen = candidates.size() == 1 ? candidates.front() : ChooseBySize(candidates, size);
        if (chosen) {
          result->Add(_variant_t(static_cast<IUnknown*>(chosen.GetInterfacePtr()), true));
          IOrvPropertiesPtr properties = chosen->GetProperties();
          const double date = ReadDate(properties, THUMBNAIL_PROPERTY_LASTMODIFIEDDATE);
          const bool draft = ReadBool(properties, THUMBNAIL_PROPERTY_DRAFT);
          if (draft || entry.LastModifiedDate == 0.0) {
            mark = true;
            storedDraft = draft;
            entry.ThumbnailLastModifiedDate = date;
            entry.CreateDraft = false;
          }
        } else {
          // None of the stored sizes serves: nothing in the answer, and a full set is asked for,
          // without a stored date that could make it look up to date.
          mark = true;
          entry.ThumbnailLastModifiedDate = 0.0;
          entry.CreateDraft = false;
        }
      }

      if (mark) queue.push_back(SOrvPendingEntry{entry, storedDraft});
    }

    // Only after the last item: a request that fails part-way queues nothing.
    if (m_bCanCallServer && !queue.empty()) {
      {
        CVekLockHolder hold(m_pendingLock);
        if (!hold.IsLocked())
          VEK_THROW_HRESULT(E_UNEXPECTED, L"COrvThumbnailService::ProcessReturnedThumbnails");
        m_pendingList.insert(m_pendingList.end(), std::make_move_iterator(queue.begin()),
                             std::make_move_iterator(queue.end()));
      }
      WakeUpThread();
    }
    ORV_METHOD_TRACE_END();
    return result;
  }
  VEK_CATCH(L"COrvThumbnailService::ProcessReturnedThumbnails")
}

void COrvThumbnailService::CheckItemType(const COrvItemEntry& entry, IOrvSchemaInfoPtr& schemaInfo) {
  VEK_TRY {
    if (!schemaInfo) schemaInfo = ItemStore()->GetSchemaInfo();
    if (schemaInfo->IsOfType(entry.Item, L"MediaItem") == VARIANT_FALSE) return;
    IOrvPropertiesPtr properties = entry.Item->GetProperties();
    if (properties->HasProperty(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA) == VARIANT_FALSE) return;
    _variant_t type = properties->GetValue(ORV_PROPERTY_ITEMTYPE, ORV_NS_METADATA);
    type.ChangeType(VT_BSTR);
    if (SysStringLen(type.bstrVal) == 0)
      VEK_THROW(L"Item Type is not valid or empty.", EVekErrorCode_InvalidItemType,
                L"COrvThumbnailService::ProcessReturnedThumbnails");
  }
  VEK_CATCH(L"COrvThumbnailService::ProcessReturnedThumbnails")
}

void COrvThumbnailService::GenerateNow(COrvItemEntry& entry, int32_t flags, IOrvEnumPtr& result) {
  VEK_TRY {
    const bool store = (flags & EOrvGetThumbnailsFlags_SynchronousStoreToDB) != 0;
    IOrvEnumPtr generated;
    {
      // The handler and the lists it hands out serve one thread at a time.
      CVekLockHolder hold(m_handlerLock);
      if (!entry.ContainsRequiredProperties(m_handler.GetItemRequiredProperties(entry.Item))) return;
      if (store) entry.CreateDraft = false;
      generated = COrvThumbnailWorker::GenerateThumbnails(entry, m_handler, m_classFactory);
    }
    result->Append(generated);
    if (store && generated && generated->GetCount() > 0) {
      // The thumbnails are in the answer whatever becomes of storing them.
      try {
        COrvThumbnailGenerator::StoreThumbnails(ThumbnailStore(), entry.Item, generated);
      } catch (...) {
      }
    }
  }
  VEK_CATCH(L"COrvThumbnailService::ProcessReturnedThumbnails")
}

IOrvEnumPtr COrvThumbnailService::NewEnum() {
  VEK_TRY {
    CComPtr<IUnknown> object = m_classFactory.CreateObject(CLSID_OrvEnum, L"OrvItemsLib::OrvEnum");
    IOrvEnumPtr enumeration(object.p);
    if (!enumeration) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailService::NewEnum");
    return enumeration;
  }
  VEK_CATCH(L"COrvThumbnailService::NewEnum")
}

void COrvThumbnailService::WakeUpThread() {
  VEK_TRY {
    // Under the thread lock: a thread being stopped closes its wake event, and a handle closed
    // between reading and signalling it could already name another object.
    CVekLockHolder hold(m_threadLock);
    WakeUp();
  }
  VEK_CATCH(L"COrvThumbnailService::WakeUpThread")
}

COrvPendingList COrvThumbnailService::GetPendingList() {
  VEK_TRY {
    CVekLockHolder hold(m_pendingLock);
    return m_pendingList;
  }
  VEK_CATCH(L"COrvThumbnailService::GetPendingList")
}

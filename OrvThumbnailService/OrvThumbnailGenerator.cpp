#include "OrvThumbnailGenerator.h"

#include <utility>

#include "OrvComponentStores.h"
#include "OrvMethodTrace.h"
#include "OrvThumbnailPlugin.h"
#include "OrvWin.h"
#include "VekFileUtilities.h"
#include "VekGUID.h"
#include "VekLadder.h"
#include "VekLogging.h"

OBJECT_ENTRY_AUTO_ORDER(EOrvObjectMapOrder_Generator, CLSID_OrvThumbnailGenerator, COrvThumbnailGenerator)

namespace {

// A text of the item library as the component's string.
CStringW ToText(const _bstr_t& text) {
  const wchar_t* p = static_cast<const wchar_t*>(text);
  return p ? CStringW(p, (int)text.length()) : CStringW();
}

// Element i of an enumeration, asked for IOrvItem (empty when it is none).
IOrvItemPtr ElementAt(IOrvEnumPtr& enumeration, LONG index) {
  return COrvItemEntry::AsItem(enumeration->Item(_variant_t((int32_t)index, VT_INT)));
}

// The GUID an error about a refused GUID names, cut short: the text came from outside.
void NameRefusedGUID(CVekException& e, const CStringW& guid) {
  constexpr int kShown = 64;
  e.SetValue(L"GUID", guid.GetLength() > kShown ? guid.Left(kShown).GetString() : guid.GetString());
}

// "Item.GUID = "{...}"": the condition that finds one item of the item store.
CStringW ItemCondition(const CStringW& guid) {
  CStringW condition;
  condition.Format(L"%s.%s = \"%s\"", L"Item", L"GUID", guid.GetString());
  return condition;
}

}  // namespace

// ================================================================ object, initialisation, shutdown

COrvThumbnailGenerator::COrvThumbnailGenerator()
    : COrvEventDispatcher<COrvThumbnailGenerator>(false),
      m_bInitialized(false),
      m_bWorkersStopping(false),
      m_bListening(false) {
  VEK_CTOR_TRY {
    m_bInitialized.store(false, std::memory_order_release);
  }
  VEK_CTOR_CATCH(L"COrvThumbnailGenerator::COrvThumbnailGenerator")
}

COrvThumbnailGenerator::~COrvThumbnailGenerator() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"COrvThumbnailGenerator::~COrvThumbnailGenerator")
}

HRESULT COrvThumbnailGenerator::FinalConstruct() {
  VEK_COM_TRY {
    SetSerialize(true);
  }
  VEK_COM_CATCH(L"COrvThumbnailGenerator::FinalConstruct", CLSID_OrvThumbnailGenerator, IID_IOrvThumbnailGenerator)
  return S_OK;
}

void COrvThumbnailGenerator::FinalRelease() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"COrvThumbnailGenerator::FinalRelease")
}

STDMETHODIMP COrvThumbnailGenerator::InterfaceSupportsErrorInfo(REFIID riid) {
  return InlineIsEqualGUID(riid, IID_IOrvThumbnailGenerator) ? S_OK : S_FALSE;
}

STDMETHODIMP COrvThumbnailGenerator::raw_Init(BSTR strDataStorePath, VARIANT /*nFlags*/) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailGenerator::Init");
  VEK_COM_TRY {
    const CStringW path = strDataStorePath ? CStringW(strDataStorePath, (int)SysStringLen(strDataStorePath)) : CStringW();
    // The item store would be the platform's default store and the thumbnail store a folder
    // "Thumbnail" in whatever the working folder is.
    if (path.IsEmpty())
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailGenerator::Init");
    m_strDataStorePath = path;

    GetDS();
    GetThumbnailDS();
    StartWorkers();
    // Last: an event now finds both stores and running workers to wake.
    ListenToItemStore();
    m_bInitialized.store(true, std::memory_order_release);
    ORV_METHOD_TRACE_END();
  }
  VEK_COM_CATCH(L"COrvThumbnailGenerator::Init", CLSID_OrvThumbnailGenerator, IID_IOrvThumbnailGenerator)
  return S_OK;
}

IOrvDataStorePtr COrvThumbnailGenerator::GetDS() {
  VEK_TRY {
    {
      CVekLockHolder hold(m_storeLock);
      if (m_spDS) return m_spDS;
    }
    // Kept only once open: an object whose Open failed is dropped, so a retried Init starts anew.
    IOrvDataStorePtr store = orvstores::OpenStore(nullptr, m_strDataStorePath, ORV_GENERATOR_ITEM_STORE_FLAGS,
                                                  ORV_GENERATOR_CLIENT_NAME, L"COrvThumbnailGenerator::OpenStore");
    CVekLockHolder hold(m_storeLock);
    m_spDS = store;
    return m_spDS;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::GetDS")
}

IOrvDataStorePtr COrvThumbnailGenerator::GetThumbnailDS() {
  VEK_TRY {
    {
      CVekLockHolder hold(m_storeLock);
      if (m_spThumbnailDS) return m_spThumbnailDS;
    }
    const CStringW path = CVekFileUtilities::ConcatPathname(m_strDataStorePath, ORV_THUMBNAIL_STORE_FOLDER);
    IOrvDataStorePtr store = orvstores::OpenThumbnailStore(nullptr, path, ORV_GENERATOR_THUMBNAIL_STORE_FLAGS,
                                                           ORV_GENERATOR_CLIENT_NAME,
                                                           L"COrvThumbnailGenerator::OpenStore");
    CVekLockHolder hold(m_storeLock);
    m_spThumbnailDS = store;
    return m_spThumbnailDS;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::GetThumbnailDS")
}

void COrvThumbnailGenerator::ListenToItemStore() {
  VEK_TRY {
    if (m_bListening) return;
    COrvEventListener::Advise(IUnknownPtr(ItemStore()));
    m_bListening = true;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ListenToItemStore")
}

IOrvDataStorePtr COrvThumbnailGenerator::ItemStore() {
  VEK_TRY {
    IOrvDataStorePtr store;
    {
      CVekLockHolder hold(m_storeLock);
      store = m_spDS;
    }
    if (!store)
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, L"COrvThumbnailGenerator::ItemStore");
    return store;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ItemStore")
}

IOrvDataStorePtr COrvThumbnailGenerator::ThumbnailStore() {
  VEK_TRY {
    IOrvDataStorePtr store;
    {
      CVekLockHolder hold(m_storeLock);
      store = m_spThumbnailDS;
    }
    if (!store)
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized,
                L"COrvThumbnailGenerator::ThumbnailStore");
    return store;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ThumbnailStore")
}

void COrvThumbnailGenerator::StartWorkers() {
  VEK_TRY {
    CVekLockHolder hold(m_workersLock);
    // The threads being replaced take nothing more; what waits is taken by the new ones.
    m_bWorkersStopping.store(true, std::memory_order_release);
    try {
      for (size_t i = 0; i < kWorkerCount; ++i) {
        m_workers[i].SetCallback(this);
        m_workers[i].Start();
        RequeueOutstanding(i);
      }
    } catch (...) {
      // The workers that did start still serve the queue.
      m_bWorkersStopping.store(false, std::memory_order_release);
      for (COrvThumbnailWorker& worker : m_workers) worker.WakeUp();
      throw;
    }
    m_bWorkersStopping.store(false, std::memory_order_release);
    // Entries queued while no thread ran would otherwise wait for the next request's wake.
    for (COrvThumbnailWorker& worker : m_workers) worker.WakeUp();
  }
  VEK_CATCH(L"COrvThumbnailGenerator::StartWorkers")
}

void COrvThumbnailGenerator::WakeUpWorkers() {
  VEK_TRY {
    // Under the workers lock: a thread being stopped closes its wake event, and a handle closed
    // between reading and signalling it could already name another object.
    CVekLockHolder hold(m_workersLock);
    for (COrvThumbnailWorker& worker : m_workers) worker.WakeUp();
  }
  VEK_CATCH(L"COrvThumbnailGenerator::WakeUpWorkers")
}

void COrvThumbnailGenerator::ClearWorkers() {
  VEK_TRY {
    CVekLockHolder hold(m_workersLock);
    // Set first: while one worker is being stopped the others finish their entry and take no
    // other, so nothing starts after the generations in progress.
    m_bWorkersStopping.store(true, std::memory_order_release);
    for (COrvThumbnailWorker& worker : m_workers) worker.Clear();
    // Nothing runs any more: an entry taken during the stop is simply dropped with the queue.
    COrvItemEntry dropped[kWorkerCount];
    {
      CVekLockHolder lock(m_generatorLock);
      for (size_t i = 0; i < kWorkerCount; ++i) {
        std::swap(dropped[i], m_outstanding[i].entry);
        m_outstanding[i].held = false;
      }
    }
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ClearWorkers")
}

size_t COrvThumbnailGenerator::CallingWorker() const noexcept {
  const DWORD self = ::GetCurrentThreadId();
  for (size_t i = 0; i < kWorkerCount; ++i)
    if (m_workers[i].GetWorkerThreadId() == self) return i;
  return kWorkerCount;
}

void COrvThumbnailGenerator::ForgetOutstanding() noexcept {
  try {
    const size_t worker = CallingWorker();
    if (worker == kWorkerCount) return;
    COrvItemEntry reported;  // released after the lock
    CVekLockHolder lock(m_generatorLock);
    std::swap(reported, m_outstanding[worker].entry);
    m_outstanding[worker].held = false;
  } catch (...) {
    // Only a failing lock gets here; the entry then stays recorded and is at worst taken again.
  }
}

void COrvThumbnailGenerator::RequeueOutstanding(size_t worker) {
  VEK_TRY {
    COrvItemEntry entry;
    int32_t lane = 1;
    {
      CVekLockHolder lock(m_generatorLock);
      if (!m_outstanding[worker].held) return;
      std::swap(entry, m_outstanding[worker].entry);
      lane = m_outstanding[worker].lane;
      m_outstanding[worker].held = false;
    }
    m_itemQueue.AddItem(entry, lane);
  }
  VEK_CATCH(L"COrvThumbnailGenerator::RequeueOutstanding")
}

void COrvThumbnailGenerator::Clear() {
  VEK_TRY {
    CVekException first;
    bool failed = false;
    auto step = [&](auto&& action) {
      try {
        VEK_TRY {
          action();
        }
        VEK_CATCH(L"COrvThumbnailGenerator::Clear")
      } catch (const CVekException& e) {
        if (!failed) first = e;
        failed = true;
      }
    };

    m_bWorkersStopping.store(true, std::memory_order_release);
    // No event after this: the listener detaches (waiting for a delivery in progress) before the
    // stores go, and nothing queues behind the stopped workers.
    step([&] {
      m_bListening = false;
      COrvEventListener::Clear();
    });
    step([&] { ClearWorkers(); });
    step([&] {
      CVekLockHolder hold(m_handlerLock);
      m_handler.Clear();
    });
    step([&] { m_itemQueue.Clear(); });
    step([&] {
      IOrvDataStorePtr itemStore, thumbnailStore;
      {
        CVekLockHolder hold(m_storeLock);
        itemStore = std::move(m_spDS);
        thumbnailStore = std::move(m_spThumbnailDS);
        m_spDS = nullptr;
        m_spThumbnailDS = nullptr;
      }
      // Released here, outside the lock.
    });
    if (failed) throw first;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::Clear")
}

// ================================================================ requests and item-store events

bool COrvThumbnailGenerator::HasRequiredProperties(const COrvItemEntry& entry) {
  VEK_TRY {
    // The list belongs to the handler's cache: looked up and used under the one lock.
    CVekLockHolder hold(m_handlerLock);
    return entry.ContainsRequiredProperties(m_handler.GetItemRequiredProperties(entry.Item));
  }
  VEK_CATCH(L"COrvThumbnailGenerator::HasRequiredProperties")
}

void COrvThumbnailGenerator::CompleteFromItemStore(COrvItemEntry& entry) {
  VEK_TRY {
    if (HasRequiredProperties(entry)) return;
    const CStringW condition = ItemCondition(entry.GUID);
    CStringW columns;
    columns.Format(L"%s.%s, %s.%s, %s.%s", L"Item", L"ItemType", L"Item", L"URI", L"Item", L"LastModifiedDate");
    IOrvDataStorePtr store = ItemStore();
    IOrvEnumPtr found = store->Query(_bstr_t(columns.GetString()), _variant_t(condition.GetString()));
    if (!found || found->GetCount() <= 0) return;
    entry.SetItem(ElementAt(found, 0));
    if (HasRequiredProperties(entry)) return;
    // The columns were not enough: the whole item.
    found = store->Query(_bstr_t(L"Item"), _variant_t(condition.GetString()));
    if (found && found->GetCount() > 0) entry.SetItem(ElementAt(found, 0));
  }
  VEK_CATCH(L"COrvThumbnailGenerator::CompleteFromItemStore")
}

STDMETHODIMP COrvThumbnailGenerator::raw_Generate(BSTR strXML, VARIANT /*nFlags*/) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailGenerator::Generate");
  VEK_COM_TRY {
    if (!m_bInitialized.load(std::memory_order_acquire))
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, L"COrvThumbnailGenerator::Generate");

    IOrvEnumPtr requests;
    {
      CVekLockHolder hold(m_handlerLock);
      CComPtr<IUnknown> object = m_classFactory.CreateObject(CLSID_OrvEnum, L"OrvItemsLib::OrvEnum");
      requests = object.p;
    }
    if (!requests) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailGenerator::Generate");
    requests->FromXML(_bstr_t(strXML ? strXML : L""));

    for (LONG i = 0; i < requests->GetCount(); ++i) {
      COrvItemEntry entry(ElementAt(requests, i));
      // The GUID goes into a store condition, and the entry must hold the item it was read from.
      if (!COrvItemEntry::IsGUIDText(entry.GUID) || !entry.Item) {
        CVekException e =
            VEK_EXCEPTION(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailGenerator::Generate");
        NameRefusedGUID(e, entry.GUID);
        e.SetNumericValue(L"Index", (int32_t)i);
        throw e;
      }
      CompleteFromItemStore(entry);
      if (entry.CreateDraft) m_itemQueue.AddItem(entry, 0);
      entry.CreateDraft = false;
      m_itemQueue.AddItem(entry, 1);
      // Each item as soon as it is queued: generation starts while the rest is being read.
      WakeUpWorkers();
    }
    ORV_METHOD_TRACE_END();
  }
  VEK_COM_CATCH(L"COrvThumbnailGenerator::Generate", CLSID_OrvThumbnailGenerator, IID_IOrvThumbnailGenerator)
  return S_OK;
}

void COrvThumbnailGenerator::OnEvent(IUnknownPtr piEvent) {
  VEK_CTOR_TRY {
    const IOrvItemPtr event(piEvent);
    if (!event) return;
    IOrvPropertiesPtr properties = event->GetProperties();
    if (properties->HasProperty(ORV_DATASTORE_EVENT_PROPERTY_TYPE, ORV_NS_DATASTORE_EVENT) == VARIANT_FALSE) return;
    _variant_t type = properties->GetValue(ORV_DATASTORE_EVENT_PROPERTY_TYPE, ORV_NS_DATASTORE_EVENT);
    type.ChangeType(VT_INT);

    switch (type.intVal) {
      case EOrvDataStoreEventType_Added:
      case EOrvDataStoreEventType_Changed: {
        COrvItemEntry entry(
            COrvItemEntry::AsItem(properties->GetValue(ORV_DATASTORE_EVENT_PROPERTY_ITEM, ORV_NS_DATASTORE_EVENT)));
        // Its thumbnails could never be stored under a GUID that no condition may carry.
        if (!COrvItemEntry::IsGUIDText(entry.GUID)) {
          CVekException e =
              VEK_EXCEPTION(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailGenerator::OnEvent");
          NameRefusedGUID(e, entry.GUID);
          throw e;
        }
        int32_t lane = 0;
        bool draft = false;
        if (type.intVal == EOrvDataStoreEventType_Added) {
          CVekLockHolder hold(m_handlerLock);
          draft = m_handler.SupportsDraft(entry.Item);
        }
        if (draft) {
          entry.CreateDraft = true;
          m_itemQueue.AddItem(entry, 0);
          lane = 1;
        }
        entry.CreateDraft = false;
        m_itemQueue.AddItem(entry, lane);
        WakeUpWorkers();
        break;
      }
      case EOrvDataStoreEventType_Removed: {
        const IOrvItemPtr item =
            COrvItemEntry::AsItem(properties->GetValue(ORV_DATASTORE_EVENT_PROPERTY_ITEM, ORV_NS_DATASTORE_EVENT));
        // Waiting requests of a removed item would only store thumbnails of an item that is gone.
        if (item) m_itemQueue.RemoveItem(ToText(item->GetGUID()).GetString());
        DeleteThumbnails(ThumbnailStore(), item);
        break;
      }
      default:
        break;
    }
  }
  VEK_CTOR_CATCH(L"COrvThumbnailGenerator::OnEvent")
}

// ================================================================ results

COrvItemGUIDList COrvThumbnailGenerator::GetWorkerItems() {
  VEK_TRY {
    COrvItemGUIDList busy;
    busy.reserve(kWorkerCount);
    for (COrvThumbnailWorker& worker : m_workers) {
      CStringW guid = worker.GetCurrentItemGUID();
      if (!guid.IsEmpty()) busy.push_back(std::move(guid));
    }
    return busy;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::GetWorkerItems")
}

bool COrvThumbnailGenerator::PopItem(COrvItemEntry& entry, CStringW& itemGUID, int32_t& lane) {
  VEK_TRY {
    CVekLockHolder hold(m_generatorLock);
    if (m_bWorkersStopping.load(std::memory_order_acquire)) {
      itemGUID.Empty();
      lane = 1;
      return false;
    }
    const COrvItemGUIDList busy = GetWorkerItems();
    // The queue writes the GUID into the worker's field while this lock is held: no other worker
    // can choose an entry of the same item until that worker has emptied it.
    if (!m_itemQueue.PopItem(entry, busy, itemGUID, lane)) return false;
    // Until it is reported: a worker stopped for a restart just after taking it drops it.
    const size_t worker = CallingWorker();
    if (worker < kWorkerCount) {
      try {
        m_outstanding[worker].entry = entry;
        m_outstanding[worker].lane = lane;
        m_outstanding[worker].held = true;
      } catch (...) {
        // Out of memory: the entry is handed out unrecorded rather than lost (an error here would
        // end the worker's thread).
        m_outstanding[worker].held = false;
      }
    }
    return true;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::PopItem")
}

void COrvThumbnailGenerator::ReportThumbnailsGenerated(const COrvItemEntry& entry, IOrvEnumPtr thumbnails) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailGenerator::ReportThumbnailsGenerated");
  ForgetOutstanding();
  VEK_TRY {
    IOrvItemPtr widest;
    {
      // One worker's transaction at a time: the store has a single writer, and a worker waiting
      // here goes on as soon as the one before it commits, where one waiting in the store polls.
      CVekLockHolder hold(m_writeLock);
      widest = StoreThumbnails(ThumbnailStore(), entry.Item, thumbnails);
    }
    if (widest) DispatchEventThumbnail(EOrvThumbnailEventType_ThumnbailGenerated, widest);
    ORV_METHOD_TRACE_END();
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ReportThumbnailsGenerated")
}

void COrvThumbnailGenerator::ReportThumbnailsFailed(const COrvItemEntry& entry) {
  ForgetOutstanding();
  VEK_TRY {
    // A failed full request is dropped; a failed draft lets its full request go first.
    if (entry.CreateDraft) m_itemQueue.ElevateItemPriority(entry.GUID.GetString());
  }
  VEK_CATCH(L"COrvThumbnailGenerator::ReportThumbnailsFailed")
}

IOrvItemPtr COrvThumbnailGenerator::StoreThumbnails(IOrvDataStorePtr store, IOrvItemPtr item,
                                                   IOrvEnumPtr thumbnails) {
  VEK_TRY {
    if (!store || !item)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailGenerator::StoreThumbnails");
    IOrvItemPtr widest;
    bool begun = false;
    try {
      VEK_TRY {
        // The transaction object is asked for anew before each of Begin, Commit and Rollback.
        store->GetTransaction()->Begin();
        begun = true;
        DeleteThumbnails(store, item);
        if (thumbnails) {
          uint32_t widestWidth = 0;
          for (LONG i = 0; i < thumbnails->GetCount(); ++i) {
            IOrvItemPtr thumbnail = ElementAt(thumbnails, i);
            if (!thumbnail)
              VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter,
                        L"COrvThumbnailGenerator::StoreThumbnails");
            thumbnail->PutGUID(_bstr_t(CVekGUID::GUIDToString(CVekGUID::CreateGUID()).GetString()));
            store->AddItem(thumbnail);
            _variant_t width = thumbnail->GetProperties()->GetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS);
            width.ChangeType(VT_UINT);
            // The first of equal widths stays.
            if (!widest || widestWidth < (uint32_t)width.uintVal) {
              widest = thumbnail;
              widestWidth = (uint32_t)width.uintVal;
            }
          }
        }
        store->GetTransaction()->Commit();
      }
      VEK_CATCH(L"COrvThumbnailGenerator::StoreThumbnails")
    } catch (const CVekException& e) {
      // Nothing is stored half, and nothing rolled back is announced.
      orvstores::LogWarning(e);
      if (begun) store->GetTransaction()->Rollback();
      return IOrvItemPtr();
    }
    return widest;
  }
  VEK_CATCH(L"COrvThumbnailGenerator::StoreThumbnails")
}

void COrvThumbnailGenerator::DeleteThumbnails(IOrvDataStorePtr store, IOrvItemPtr item) {
  VEK_TRY {
    const CStringW guid = item ? ToText(item->GetGUID()) : CStringW();
    if (!store || !COrvItemEntry::IsGUIDText(guid)) {
      CVekException e =
          VEK_EXCEPTION(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailGenerator::DeleteThumbnails");
      NameRefusedGUID(e, guid);
      throw e;
    }
    CStringW condition, columns;
    condition.Format(L"%s.%s = \"%s\"", SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_ITEMGUID, guid.GetString());
    columns.Format(L"%s.%s", SCHEMA_TYPE_THUMBNAIL, THUMBNAIL_PROPERTY_GUID);
    IOrvEnumPtr records = store->Query(_bstr_t(columns.GetString()), _variant_t(condition.GetString()));
    if (!records) return;
    for (LONG i = 0; i < records->GetCount(); ++i) {
      IOrvItemPtr record = ElementAt(records, i);
      if (!record) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailGenerator::DeleteThumbnails");
      store->RemoveItem(record);
    }
  }
  VEK_CATCH(L"COrvThumbnailGenerator::DeleteThumbnails")
}

void COrvThumbnailGenerator::DispatchEventThumbnail(int32_t type, IOrvItemPtr thumbnail) {
  VEK_TRY {
    IOrvItemPtr event;
    {
      CVekLockHolder hold(m_handlerLock);
      CComPtr<IUnknown> object = m_classFactory.CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem");
      event = object.p;
    }
    if (!event) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailGenerator::DispatchEventThumbnail");
    IOrvPropertiesPtr properties = event->GetProperties();
    properties->SetValue(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS, _variant_t(type, VT_I4));
    properties->SetValue(THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, THUMBNAIL_EVENT_NS,
                         _variant_t(static_cast<IUnknown*>(thumbnail.GetInterfacePtr()), true));
    COrvEventDispatcher<COrvThumbnailGenerator>::DispatchEvent(IUnknownPtr(IDispatchPtr(event)));
  }
  VEK_CATCH(L"COrvThumbnailGenerator::DispatchEventThumbnail")
}

// COrvThumbnailGenerator, the COM class OrvThumbnailGenerator: the background producer of
// thumbnails for one data store. Init opens the item store and the thumbnail store (the folder
// "Thumbnail" inside the data-store path), starts four thumbnail workers and then listens to the
// item store's change events; Generate takes further work as the XML text of request items. Every
// request ends as item entries in a two-lane queue, from which the workers take them; each item's
// thumbnails are replaced in one transaction of the thumbnail store and the widest new one is
// announced to the subscribers of the generator's connection point.
//
//   IOrvThumbnailGeneratorPtr generator(CLSID_OrvThumbnailGenerator);
//   generator->Init(L"C:\\data\\store");       // or the server library's generator factory
//   generator->Generate(enumerationXml);         // request items, "CreateDraft" asks for a draft first
//
// Threads and locks. Generate runs on its callers' threads, OnEvent on the event library's, the
// callbacks on the four worker threads, Init and the release on their caller's. The locks nest in
// one order only: GeneratorLock (choosing the next entry), then each worker's lock in turn, then
// the queue's mutex. HandlerLock (the handler and the class-object cache, which serve one thread
// at a time), the store lock (the two store references) and the write lock (the workers' store
// transactions, one at a time) are each taken alone. The workers lock
// (starting, stopping and waking the worker threads) is outermost: starting and stopping hold it
// while they wait for the threads and take GeneratorLock for a moment; no worker thread takes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "OrvAtl.h"
#include "OrvDataStore.h"
#include "OrvEvent/OrvEventDispatcher.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#include "OrvItemEntry.h"
#include "OrvItemQueue.h"
#include "OrvItems.h"
#include "OrvThumbnailHandler.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailServiceModule.h"
#include "OrvThumbnailWorker.h"
#include "OrvThumbnailWorkerCallback.h"
#include "VekCOMUtils.h"
#include "VekLock.h"

// The open flags and the client name the generator gives the data-store library.
#define ORV_GENERATOR_ITEM_STORE_FLAGS 16
#define ORV_GENERATOR_THUMBNAIL_STORE_FLAGS 318
#define ORV_GENERATOR_CLIENT_NAME L"OrvThumbnailGenerator"

class ATL_NO_VTABLE COrvThumbnailGenerator
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvThumbnailGenerator, &CLSID_OrvThumbnailGenerator>,
      public ISupportErrorInfo,
      public IDispatchImpl<IOrvThumbnailGenerator, &__uuidof(IOrvThumbnailGenerator), &LIBID_OrvThumbnailServiceLib,
                           1, 0>,
      public COrvEventListener,
      public COrvEventDispatcher<COrvThumbnailGenerator>,
      public COrvThumbnailWorkerCallback {
 public:
  // The number of worker threads.
  static constexpr size_t kWorkerCount = 4;

  // Not initialised, no stores, no threads; the dispatcher in asynchronous mode.
  COrvThumbnailGenerator();
  // Clear, then the members; failures are logged and go no further.
  ~COrvThumbnailGenerator() override;

  DECLARE_REGISTRY_RESOURCEID(IDR_ORVTHUMBNAILGENERATOR)

  BEGIN_COM_MAP(COrvThumbnailGenerator)
  COM_INTERFACE_ENTRY(IOrvThumbnailGenerator)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COrvThumbnailGenerator)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()

  DECLARE_PROTECT_FINAL_CONSTRUCT()

  // Asks the event library for serialised delivery of this generator's events (one at a time, in
  // dispatch order); a failure fails the creation with 0x80045D53.
  HRESULT FinalConstruct();
  // Clear; failures are logged and go no further.
  void FinalRelease();

  // ISupportErrorInfo: S_OK for IOrvThumbnailGenerator only.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // IOrvThumbnailGenerator::Init: opens the item store at the path (flags 16) and the thumbnail
  // store in its folder "Thumbnail" (flags 318, given the "Thumbnail" schema), starts the workers
  // and only then listens to the item store, so no event arrives before the stores are there and
  // every queued entry finds a worker to wake. An empty path is refused (code 1010): it would put
  // the thumbnail store in the working folder. A store is kept only once it is fully opened, so a
  // retried Init opens afresh what failed; a second Init keeps the stores it holds (for any path)
  // and restarts the workers. nFlags is not read.
  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) override;
  // IOrvThumbnailGenerator::Generate: the text of an enumeration of request items. Each item
  // becomes a full request in lane 1, preceded by a draft request in lane 0 when its "CreateDraft"
  // (thumbnail-internal namespace) is true; an item that lacks properties its plug-ins need is
  // first completed from the item store. The workers are woken after each item. Before Init:
  // code 1013; an item whose GUID is empty or holds anything but hexadecimal digits, hyphens and
  // braces, or that could not be read as an item: code 1010, the items before it staying queued.
  // nFlags is not read.
  STDMETHOD(raw_Generate)(BSTR strXML, VARIANT nFlags) override;

  // COrvEventListener: one change event of the item store. Added (1): a draft request in lane 0
  // and the full one in lane 1 when a plug-in of the type makes drafts, else the full one in lane
  // 0; changed (3): the full request in lane 0; removed (5): the item's waiting requests are
  // dropped from both lanes and its thumbnails deleted. Anything else is ignored. Never throws:
  // a failure is logged at level 2.
  void OnEvent(IUnknownPtr piEvent) override;

  // COrvThumbnailWorkerCallback, on the worker threads.
  // Under GeneratorLock: the first entry of lane 0, else of lane 1, whose GUID no worker is busy
  // with; the GUID is written into `itemGUID` (the calling worker's own field) before the lock
  // is let go. Nothing while the workers are being stopped or restarted.
  bool PopItem(COrvItemEntry& entry, CStringW& itemGUID, int32_t& lane) override;
  // Replaces the item's stored thumbnails by these in one transaction and announces the widest.
  void ReportThumbnailsGenerated(const COrvItemEntry& entry, IOrvEnumPtr thumbnails) override;
  // A failed draft: the item's full request, when it waits in lane 1, goes to the front of lane 0.
  void ReportThumbnailsFailed(const COrvItemEntry& entry) override;

  // Within one transaction of the store: deletes the item's thumbnail records, gives each new
  // thumbnail a new GUID and adds it, commits, and returns the one with the largest "Width" (the
  // first of equals); empty thumbnails only delete. Any failure inside the transaction rolls it
  // back, is logged at level 2 and gives an empty result, so nothing is stored half and nothing
  // rolled back is announced; a failing rollback is thrown. A null store or item: code 1010.
  static IOrvItemPtr StoreThumbnails(IOrvDataStorePtr store, IOrvItemPtr item, IOrvEnumPtr thumbnails);
  // Removes every thumbnail record of the item (Thumbnail.ItemGUID = its GUID). A GUID that is
  // not a GUID text, or a null item: code 1010 before the store is asked.
  static void DeleteThumbnails(IOrvDataStorePtr store, IOrvItemPtr item);
  // A thumbnail event item ("Type" VT_I4, "Thumbnail" VT_UNKNOWN in the thumbnail-event
  // namespace) handed to the event library for the subscribers; does not wait for them.
  void DispatchEventThumbnail(int32_t type, IOrvItemPtr thumbnail);
  // The non-empty current-item GUIDs of the workers, in worker order.
  COrvItemGUIDList GetWorkerItems();

  // The item store, opened at the first call (not listened to: Init does that last).
  IOrvDataStorePtr GetDS();
  // The thumbnail store, opened at the first call and given the schema. A first open that fails
  // because the folder holds no usable store (the library's "not a data store") deletes the folder
  // and opens once more with a fresh object; any other failure is thrown as it is, and the folder
  // is left alone.
  IOrvDataStorePtr GetThumbnailDS();

  // Gives each worker its callback and (re)starts it, then wakes them all.
  void StartWorkers();
  // Wakes the four workers; safe while they are being started or stopped.
  void WakeUpWorkers();
  // Stops the four workers; each finishes the entry in progress first and takes no new one.
  void ClearWorkers();
  // Shutdown: workers take nothing new, the item store is no longer listened to, the workers are
  // stopped, handler and queue emptied and both stores let go. Every step runs even when one
  // before it failed; the first failure is thrown at the end. Never call it on a worker thread.
  void Clear();

  // For tests and the service: the state behind the interface.
  bool IsInitialized() const noexcept { return m_bInitialized.load(std::memory_order_acquire); }
  COrvItemQueue& GetItemQueue() noexcept { return m_itemQueue; }
  COrvThumbnailWorker& GetWorker(size_t index) noexcept { return m_workers[index % kWorkerCount]; }

 private:
  // The stores as the running generator uses them: the references under the store lock, code
  // 1013 when there is none (before Init, after Clear). They never open anything.
  IOrvDataStorePtr ItemStore();
  IOrvDataStorePtr ThumbnailStore();
  // Advises the listener on the item store once.
  void ListenToItemStore();
  // Completes a request item that lacks properties its plug-ins need from the item store.
  void CompleteFromItemStore(COrvItemEntry& entry);
  // Whether the entry's item has what the plug-ins of its type need (under HandlerLock).
  bool HasRequiredProperties(const COrvItemEntry& entry);
  // The worker whose thread is calling, or kWorkerCount for any other thread.
  size_t CallingWorker() const noexcept;
  // The calling worker has reported its entry: it is no longer outstanding.
  void ForgetOutstanding() noexcept;
  // A worker that was stopped right after it took an entry drops it unreported: such an entry
  // goes back into its lane.
  void RequeueOutstanding(size_t worker);

  CVekCOMLock m_generatorLock;  // GeneratorLock: the choice of the next entry
  CVekCOMLock m_handlerLock;    // HandlerLock: m_handler and m_classFactory
  CVekCOMClassFactory m_classFactory;
  CStringW m_strDataStorePath;
  IOrvDataStorePtr m_spDS;           // the item store
  IOrvDataStorePtr m_spThumbnailDS;  // the thumbnail store
  COrvItemQueue m_itemQueue;
  COrvThumbnailHandler m_handler;
  std::atomic<bool> m_bInitialized;
  CVekCOMLock m_storeLock;    // m_spDS and m_spThumbnailDS
  CVekCOMLock m_writeLock;    // the workers' thumbnail-store transactions
  CVekCOMLock m_workersLock;  // the worker threads' start, stop and wake
  // Set while the workers are stopped or restarted: PopItem hands nothing out.
  std::atomic<bool> m_bWorkersStopping;
  bool m_bListening;  // advised on m_spDS; Init and Clear only
  // Per worker, the entry it took and has not reported yet (under GeneratorLock).
  struct SOutstanding {
    COrvItemEntry entry;
    int32_t lane = 1;
    bool held = false;
  };
  SOutstanding m_outstanding[kWorkerCount];
  // Last: destroyed first, so no worker outlives what its callbacks use.
  COrvThumbnailWorker m_workers[kWorkerCount];
};

// COrvThumbnailService, the COM class OrvThumbnailService: the object a client of the platform
// creates in its own process to obtain thumbnails.
//
//   IOrvThumbnailServicePtr service(CLSID_OrvThumbnailService);
//   service->Init(L"C:\\data\\store");                  // the item store and its "Thumbnail" folder
//   IOrvEnumPtr thumbnails = service->GetThumbnails(itemOrEnum, EOrvThumbnailSize_Medium);
//   ... advise an IOrvEventSink on the service's connection point for the background results ...
//
// A request answers at once from the thumbnail store (one query for all requested items). Items
// with nothing stored can be made at once on the caller's thread (flags 8 and 16); every item that
// has nothing stored, only a draft, or no known modification date goes onto the pending list,
// which the service's own thread hands to the generator of the server library as the XML text of
// request items. The generator's thumbnail events come back through the service's listener and
// go out unchanged to the subscribers of the service's connection point.
//
// Only a process whose token holds the INTERACTIVE group uses the server library
// (COrvServerHelpers::CanCallServer, decided once at creation); any other process answers from
// the store and generates synchronously, but never queues.
//
// Threads and locks. Requests run on the callers' threads, the pending list is sent on the
// service's thread, OnEvent runs on the event library's threads. Each lock is taken alone:
//  - the service lock: the path, the two stores, the generator, its stream and the listener's
//    sources; Init, the generator's replacement on the service's thread and Clear are serialised
//    by it. It is never held while the thread is stopped or waited for.
//  - the thread lock: starting, stopping and waking the service's thread (the thread itself never
//    takes it, so waiting for the thread under it is safe).
//  - the handler lock: the handler, which serves one thread at a time.
//  - the pending lock: the pending list, held only to copy, append or empty it.
// The object lock of the COM framework guards the sink array and the event library's dispatcher
// only; OnEvent takes no other lock, so the listener can wait for an event in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "OrvAtl.h"
#include "OrvDataStore.h"
#include "OrvEvent/OrvEventDispatcher.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#include "OrvGdiPlus.h"
#include "OrvItemEntry.h"
#include "OrvItemPlugins.h"
#include "OrvItems.h"
#include "OrvThumbnailHandler.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailServiceModule.h"
#include "VekCOMUtils.h"
#include "VekLock.h"
#include "VekWorkerThreadHost.h"

// The open flags and the client name the service gives the data-store library.
#define ORV_SERVICE_ITEM_STORE_FLAGS 20
#define ORV_SERVICE_THUMBNAIL_STORE_FLAGS 302
#define ORV_SERVICE_CLIENT_NAME L"OrvThumbnailService"
// RPC_S_CALL_FAILED_DNE as an HRESULT: the generator went away and the call did not execute.
#define ORV_SERVICE_E_GENERATOR_GONE ((HRESULT)0x800706BF)

// One item waiting on the pending list.
struct SOrvPendingEntry {
  COrvItemEntry Entry;
  // Queued because its stored thumbnail is a draft: the full set is still to be made, however
  // new the draft is.
  bool StoredDraft = false;
};
typedef std::vector<SOrvPendingEntry> COrvPendingList;

class ATL_NO_VTABLE COrvThumbnailService
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvThumbnailService, &CLSID_OrvThumbnailService>,
      public ISupportErrorInfo,
      public IDispatchImpl<IOrvThumbnailService, &__uuidof(IOrvThumbnailService), &LIBID_OrvThumbnailServiceLib, 1,
                           0>,
      public COrvEventDispatcher<COrvThumbnailService>,
      public COrvEventListener,
      public CVekWorkerThreadHost {
 public:
  // Starts the imaging library and looks up its JPEG encoder; failures are logged and swallowed.
  COrvThumbnailService();
  // Stops a thread still running and shuts the imaging library down; failures are logged.
  ~COrvThumbnailService() override;

  DECLARE_REGISTRY_RESOURCEID(IDR_ORVTHUMBNAILSERVICE)

  BEGIN_COM_MAP(COrvThumbnailService)
  COM_INTERFACE_ENTRY(IOrvThumbnailService)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COrvThumbnailService)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
  END_CONNECTION_POINT_MAP()

  DECLARE_PROTECT_FINAL_CONSTRUCT()

  // Decides whether the process may use the server library and creates the item-plugin
  // library's factory; a failure fails the creation with 0x80045D53.
  HRESULT FinalConstruct();
  // Clear, then everything else the object holds; failures are logged and go no further.
  void FinalRelease();

  // ISupportErrorInfo: S_OK for IOrvThumbnailService only.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // ---- IOrvThumbnailService
  // Opens the item store at the path (flags 20) and the thumbnail store in its folder "Thumbnail"
  // (flags 302, given the "Thumbnail" schema), obtains the generator when the process may use the
  // server, and (re)starts the service's thread. An empty path is refused (code 1010). A store or
  // generator is kept only once fully obtained; a first Init that fails keeps nothing, so the
  // next one starts afresh. A second Init keeps what the first obtained (whatever the path) and
  // restarts the thread; the pending list keeps its entries. nFlags is not read.
  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) override;
  // The stored thumbnails of an item or of an enumeration of items, grouped by item in request
  // order: every one (size 0) or the one of the requested size (EOrvGetThumbnailsFlags). Before
  // Init: code 1013; flags of a non-integer type, or anything but an item or enumeration: 1010;
  // a GUID that is not a GUID text: 1010, before the store is asked; a media item whose
  // "ItemType" is present and empty: 1019.
  STDMETHOD(raw_GetThumbnails)(IDispatch* piItemOrEnum, VARIANT dwFlags, IOrvEnum** ppiEnum) override;
  // Later issues: E_NOTIMPL (out parameters cleared).
  STDMETHOD(raw_GetThumbnailsMetaData)(IDispatch* piItemOrEnum, VARIANT dwFlags, IOrvEnum** ppiEnum) override;
  STDMETHOD(raw_GetThumbnailDS)(IOrvDataStore** ppiThumbnailDS) override;
  STDMETHOD(raw_UpdateThumbnails)(IDispatch* piItemOrEnum, VARIANT dwFlags) override;
  STDMETHOD(raw_EnableSearch)(VARIANT_BOOL flag) override;
  STDMETHOD(raw_WriteIntoFile)(VARIANT_BOOL flag) override;
  STDMETHOD(raw_SearchOrder)(VARIANT varSearchOrder) override;
  STDMETHOD(raw_UpdateThumbnailFromFile)(BSTR STRImagePath, BSTR strItemGUID) override;

  // ---- requests
  // The per-item work on the query's result: picks what each entry gets, generates at once for
  // items with nothing stored when the flags ask, and queues the items that need thumbnails
  // (only in a process that may use the server, and only after the last item). Changes the
  // entries' CreateDraft flags and second dates.
  IOrvEnumPtr ProcessReturnedThumbnails(IOrvEnumPtr queryResult, COrvItemEntryList& entries, int32_t flags);

  // ---- events (COrvEventListener)
  // An item that carries "Type" in the thumbnail-event namespace goes unchanged to the
  // subscribers; anything else is ignored. Failures are thrown back to the event library.
  void OnEvent(IUnknownPtr piEvent) override;

  // ---- the service's thread (CVekWorkerThreadHost)
  // Waits for wakes and runs one pass per wake until a stop is requested. A pass that fails is
  // logged at level 2 and its entries dropped (they come back with the next request); the thread
  // goes on.
  DWORD WorkerProc(ULONG_PTR param) override;
  // One pass: takes the whole pending list, fills in missing modification dates from the item
  // store, drops the entries whose stored thumbnail is newer than the item (never those queued
  // for a stored draft), and sends the rest to the generator; a generator gone away (0x800706BF)
  // is replaced once and the request sent again.
  void CallGenerateThumbnails();

  // ---- stores and generator (obtained on first use, kept once fully obtained)
  // The item store.
  IOrvDataStorePtr GetDS();
  // The thumbnail store, given the schema. A first open that fails because the folder holds no
  // usable store (the data-store library's "not a data store") deletes the folder and opens once
  // more; any other failure is thrown as it is and the folder is left alone.
  IOrvDataStorePtr GetThumbnailDS();
  // The generator, obtained, marshalled and listened to on first use when the process may use
  // the server; null when it may not.
  IOrvThumbnailGeneratorPtr GetThumbnailGenerator();
  // Releases what the object holds for its work: stops the thread first, then empties the
  // pending list, lets the generator go (unadvised), releases the thumbnail store and clears the
  // handler. Every step runs even when one before it failed; failures are logged at level 2.
  void Clear();

  // For tests: the state behind the interface.
  bool IsInitialized() const noexcept { return m_bInitialized.load(std::memory_order_acquire); }
  bool MayUseServer() const noexcept { return m_bCanCallServer; }
  // A copy of the pending list.
  COrvPendingList GetPendingList();
  bool HasGenerator();

 private:
  // The stores for a request: the fields under the service lock; code 1013 when there is none.
  IOrvDataStorePtr ItemStore();
  IOrvDataStorePtr ThumbnailStore();
  // A new empty enumeration through the class-object cache.
  IOrvEnumPtr NewEnum();
  // Unadvises and releases the generator and its stream (under the service lock). With
  // `useStream`, a generator obtained on another thread is taken from its stream first.
  void DropGenerator(bool useStream);
  // Everything Init obtained, let go again (a first Init that failed).
  void DropStores();
  // Wakes the service's thread, when one runs.
  void WakeUpThread();

  // Per-item steps of ProcessReturnedThumbnails.
  void CheckItemType(const COrvItemEntry& entry, IOrvSchemaInfoPtr& schemaInfo);
  void GenerateNow(COrvItemEntry& entry, int32_t flags, IOrvEnumPtr& result);

  // One pass's request: the XML text of the enumeration of request items.
  CStringW BuildRequest(const COrvPendingList& pass);
  // Sends the text to the generator, replacing a generator gone away once.
  void SendRequest(const CStringW& xml);

  CVekCOMClassFactory m_classFactory;
  CStringW m_strDataStorePath;
  IOrvDataStorePtr m_spThumbnailDS;
  IOrvThumbnailGeneratorPtr m_spGenerator;
  DWORD m_dwGeneratorThreadId;
  CComPtr<IStream> m_spGeneratorStream;
  IOrvDataStorePtr m_spDS;
  std::atomic<bool> m_bInitialized;
  CVekMutexLock m_pendingLock;
  COrvPendingList m_pendingList;
  COrvThumbnailHandler m_handler;
  IOrvItemPluginFactoryPtr m_spItemPluginFactory;
  bool m_bCanCallServer;
  CLSID m_jpegEncoder;
  ULONG_PTR m_gdiplusToken;

  CVekCOMLock m_serviceLock;  // path, stores, generator, stream, listener sources
  CVekCOMLock m_threadLock;   // the thread's start, stop and wake
  CVekCOMLock m_handlerLock;  // m_handler
};

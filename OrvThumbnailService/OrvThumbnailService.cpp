// COrvThumbnailService: the object, its initialisation and shutdown, the stores and the generator,
// and the re-dispatch of the generator's events. The requests are in
// OrvThumbnailServiceRequests.cpp, the service's thread in OrvThumbnailServiceBackground.cpp.
#include "OrvThumbnailService.h"

#include <utility>

#include "OrvComponentStores.h"
#include "OrvImageProcessor.h"
#include "OrvMethodTrace.h"
#include "OrvServer.h"
#include "OrvServer/OrvServerHelpers.h"
#include "OrvWin.h"
#include "VekFileUtilities.h"
#include "VekLadder.h"
#include "VekLogging.h"

OBJECT_ENTRY_AUTO_ORDER(EOrvObjectMapOrder_Service, CLSID_OrvThumbnailService, COrvThumbnailService)

namespace {

// One step of a shutdown: its failure is logged at level 2 and the next step still runs.
template <class Step>
void RunShutdownStep(const wchar_t* function, Step step) noexcept {
  VEK_CTOR_TRY {
    step();
  }
  VEK_CTOR_CATCH(function)
}

}  // namespace

// ================================================================ object

COrvThumbnailService::COrvThumbnailService()
    : COrvEventDispatcher<COrvThumbnailService>(false),
      CVekWorkerThreadHost(L"COrvThumbnailService::COrvThumbnailService"),
      m_dwGeneratorThreadId(0),
      m_bInitialized(false),
      m_bCanCallServer(true),
      m_jpegEncoder(GUID_NULL),
      m_gdiplusToken(0) {
  VEK_CTOR_TRY {
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr);
    COrvImageProcessor::GetEncoderClsid(COrvImageProcessor::kJpegMimeType, &m_jpegEncoder);
  }
  VEK_CTOR_CATCH(L"COrvThumbnailService::COrvThumbnailService")
}

COrvThumbnailService::~COrvThumbnailService() {
  VEK_CTOR_TRY {
    // FinalRelease has stopped it; a thread must never outlive the members it uses.
    StopWorkerThread();
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
  }
  VEK_CTOR_CATCH(L"COrvThumbnailService::~COrvThumbnailService")
}

HRESULT COrvThumbnailService::FinalConstruct() {
  VEK_COM_TRY {
    m_bCanCallServer = COrvServerHelpers::CanCallServer();
    CComPtr<IUnknown> object = CVekCOMUtils::CreateObject(CLSID_OrvItemPluginFactory,
                                                          L"OrvItemPluginsLib::OrvItemPluginFactory", CLSCTX_ALL);
    IOrvItemPluginFactoryPtr factory(object.p);
    if (!factory) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailService::FinalConstruct");
    m_spItemPluginFactory = factory;
  }
  VEK_COM_CATCH(L"COrvThumbnailService::FinalConstruct", CLSID_OrvThumbnailService, IID_IOrvThumbnailService)
  return S_OK;
}

void COrvThumbnailService::FinalRelease() {
  Clear();
  RunShutdownStep(L"COrvThumbnailService::FinalRelease", [&] { m_spItemPluginFactory = nullptr; });
  RunShutdownStep(L"COrvThumbnailService::FinalRelease", [&] {
    IOrvDataStorePtr thumbnailStore, itemStore;
    IOrvThumbnailGeneratorPtr generator;
    {
      CVekLockHolder hold(m_serviceLock);
      thumbnailStore = std::move(m_spThumbnailDS);
      generator = std::move(m_spGenerator);
      itemStore = std::move(m_spDS);
      m_spThumbnailDS = nullptr;
      m_spGenerator = nullptr;
      m_spDS = nullptr;
    }
    // Released here, outside the lock.
  });
  RunShutdownStep(L"COrvThumbnailService::FinalRelease", [&] { m_classFactory.Clear(); });
}

STDMETHODIMP COrvThumbnailService::InterfaceSupportsErrorInfo(REFIID riid) {
  return InlineIsEqualGUID(riid, IID_IOrvThumbnailService) ? S_OK : S_FALSE;
}

// ================================================================ initialisation

STDMETHODIMP COrvThumbnailService::raw_Init(BSTR strDataStorePath, VARIANT /*nFlags*/) {
  ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailService::Init");
  VEK_COM_TRY {
    const CStringW path =
        strDataStorePath ? CStringW(strDataStorePath, (int)SysStringLen(strDataStorePath)) : CStringW();
    // An empty path would bind the item store to the platform's default store and put the
    // thumbnail store in whatever the working folder is.
    if (path.IsEmpty())
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvThumbnailService::Init");

    // Inits and Clear one at a time. The service lock is taken inside only, for the stores and
    // the generator, and is free while the thread is stopped and started.
    CVekLockHolder serialise(m_threadLock);
    const bool first = !IsInitialized();
    try {
      VEK_TRY {
        {
          CVekLockHolder hold(m_serviceLock);
          m_strDataStorePath = path;
          GetDS();
          GetThumbnailDS();
          if (m_bCanCallServer) GetThumbnailGenerator();
        }
        StartWorkerThread(0);
      }
      VEK_CATCH(L"COrvThumbnailService::Init")
    } catch (...) {
      // A first Init that failed keeps nothing: the next one opens everything afresh, for its path.
      if (first) DropStores();
      throw;
    }
    m_bInitialized.store(true, std::memory_order_release);

    // Entries kept from before the restart go out without waiting for the next request.
    bool pending = false;
    {
      CVekLockHolder hold(m_pendingLock);
      pending = !m_pendingList.empty();
    }
    if (pending) WakeUp();
    ORV_METHOD_TRACE_END();
  }
  VEK_COM_CATCH(L"COrvThumbnailService::Init", CLSID_OrvThumbnailService, IID_IOrvThumbnailService)
  return S_OK;
}

IOrvDataStorePtr COrvThumbnailService::GetDS() {
  VEK_TRY {
    CVekLockHolder hold(m_serviceLock);
    // Kept only once open, so a failed open is tried again by the next Init.
    if (!m_spDS)
      m_spDS = orvstores::OpenStore(nullptr, m_strDataStorePath, ORV_SERVICE_ITEM_STORE_FLAGS, ORV_SERVICE_CLIENT_NAME,
                                    L"COrvThumbnailService::OpenStore");
    return m_spDS;
  }
  VEK_CATCH(L"COrvThumbnailService::GetDS")
}

IOrvDataStorePtr COrvThumbnailService::GetThumbnailDS() {
  VEK_TRY {
    CVekLockHolder hold(m_serviceLock);
    if (m_spThumbnailDS) return m_spThumbnailDS;
    const CStringW folder = CVekFileUtilities::ConcatPathname(m_strDataStorePath, ORV_THUMBNAIL_STORE_FOLDER);
    IOrvDataStorePtr store = orvstores::OpenThumbnailStore(&m_classFactory, folder, ORV_SERVICE_THUMBNAIL_STORE_FLAGS,
                                                           ORV_SERVICE_CLIENT_NAME,
                                                           L"COrvThumbnailService::OpenStore");
    // Kept only once open and given its schema.
    m_spThumbnailDS = store;
    return m_spThumbnailDS;
  }
  VEK_CATCH(L"COrvThumbnailService::GetThumbnailDS")
}

IOrvThumbnailGeneratorPtr COrvThumbnailService::GetThumbnailGenerator() {
  VEK_TRY {
    CVekLockHolder hold(m_serviceLock);
    if (!m_spGenerator && m_bCanCallServer) {
      CComPtr<IUnknown> object = m_classFactory.CreateObject(CLSID_OrvThumbnailGeneratorFactory,
                                                             L"OrvServerLib::OrvThumbnailGeneratorFactory");
      IOrvThumbnailGeneratorFactoryPtr factory(object.p);
      if (!factory) VEK_THROW_HRESULT(E_NOINTERFACE, L"COrvThumbnailService::GetThumbnailGenerator");
      IOrvThumbnailGeneratorPtr generator = factory->CreateGenerator(_bstr_t(m_strDataStorePath.GetString()));
      if (!generator) VEK_THROW_HRESULT(E_POINTER, L"COrvThumbnailService::GetThumbnailGenerator");
      // Listened to before it is kept: a generator the service would not hear is never held, and
      // the next call obtains and advises one afresh.
      COrvEventListener::Advise(IUnknownPtr(generator));

      IStream* stream = nullptr;
      ::CoMarshalInterThreadInterfaceInStream(IID_IOrvThumbnailGenerator, generator, &stream);
      m_spGeneratorStream.Release();  // an earlier generator's
      m_spGeneratorStream.Attach(stream);
      m_dwGeneratorThreadId = ::GetCurrentThreadId();
      m_spGenerator = generator;
    }
    return m_spGenerator;
  }
  VEK_CATCH(L"COrvThumbnailService::GetThumbnailGenerator")
}

void COrvThumbnailService::DropGenerator(bool useStream) {
  VEK_TRY {
    CVekLockHolder hold(m_serviceLock);
    IOrvThumbnailGeneratorPtr generator = std::move(m_spGenerator);
    m_spGenerator = nullptr;
    if (useStream && m_dwGeneratorThreadId != 0 && m_dwGeneratorThreadId != ::GetCurrentThreadId() &&
        m_spGeneratorStream) {
      // Obtained on another thread: the reference for this one comes from the stream, which the
      // call consumes.
      IOrvThumbnailGenerator* unmarshalled = nullptr;
      ::CoGetInterfaceAndReleaseStream(m_spGeneratorStream.Detach(), IID_IOrvThumbnailGenerator,
                                       reinterpret_cast<void**>(&unmarshalled));
      if (unmarshalled) generator = IOrvThumbnailGeneratorPtr(unmarshalled, false);
    }
    m_spGeneratorStream.Release();
    m_dwGeneratorThreadId = 0;
    // The listener forgets the source before it disconnects it, so a refusal leaves nothing held.
    if (generator) COrvEventListener::Unadvise(IUnknownPtr(generator));
  }
  VEK_CATCH(L"COrvThumbnailService::DropGenerator")
}

void COrvThumbnailService::DropStores() {
  RunShutdownStep(L"COrvThumbnailService::Init", [&] { DropGenerator(false); });
  RunShutdownStep(L"COrvThumbnailService::Init", [&] {
    IOrvDataStorePtr thumbnailStore, itemStore;
    CVekLockHolder hold(m_serviceLock);
    thumbnailStore = std::move(m_spThumbnailDS);
    itemStore = std::move(m_spDS);
    m_spThumbnailDS = nullptr;
    m_spDS = nullptr;
  });
}

IOrvDataStorePtr COrvThumbnailService::ItemStore() {
  VEK_TRY {
    IOrvDataStorePtr store;
    {
      CVekLockHolder hold(m_serviceLock);
      store = m_spDS;
    }
    if (!store)
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, L"COrvThumbnailService::ItemStore");
    return store;
  }
  VEK_CATCH(L"COrvThumbnailService::ItemStore")
}

IOrvDataStorePtr COrvThumbnailService::ThumbnailStore() {
  VEK_TRY {
    IOrvDataStorePtr store;
    {
      CVekLockHolder hold(m_serviceLock);
      store = m_spThumbnailDS;
    }
    if (!store)
      VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, L"COrvThumbnailService::ThumbnailStore");
    return store;
  }
  VEK_CATCH(L"COrvThumbnailService::ThumbnailStore")
}

bool COrvThumbnailService::HasGenerator() {
  VEK_TRY {
    CVekLockHolder hold(m_serviceLock);
    return m_spGenerator != nullptr;
  }
  VEK_CATCH(L"COrvThumbnailService::HasGenerator")
}

// ================================================================ shutdown

void COrvThumbnailService::Clear() {
  m_bInitialized.store(false, std::memory_order_release);
  // First: the thread uses everything below. The service lock is not held while it stops, since
  // its pass may need it to replace a lost generator.
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] {
    CVekLockHolder hold(m_threadLock);
    StopWorkerThread();
  });
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] {
    COrvPendingList dropped;
    CVekLockHolder hold(m_pendingLock);
    dropped.swap(m_pendingList);
  });
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] { DropGenerator(true); });
  // Every source the listener still hears, and the inner listener itself (an event in flight is
  // waited for): no OnEvent reaches the object once it goes.
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] {
    CVekLockHolder hold(m_serviceLock);
    COrvEventListener::Clear();
  });
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] {
    IOrvDataStorePtr store;
    CVekLockHolder hold(m_serviceLock);
    store = std::move(m_spThumbnailDS);
    m_spThumbnailDS = nullptr;
  });
  RunShutdownStep(L"COrvThumbnailService::Clear", [&] {
    CVekLockHolder hold(m_handlerLock);
    m_handler.Clear();
  });
}

// ================================================================ events

void COrvThumbnailService::OnEvent(IUnknownPtr piEvent) {
  VEK_TRY {
    const IOrvItemPtr item(piEvent);
    if (!item) return;
    if (item->GetProperties()->HasProperty(THUMBNAIL_EVENT_PROPERTY_TYPE, THUMBNAIL_EVENT_NS) == VARIANT_FALSE) return;
    // Passed on unchanged, whatever its type.
    COrvEventDispatcher<COrvThumbnailService>::DispatchEvent(piEvent);
  }
  VEK_CATCH(L"COrvThumbnailService::OnEvent")
}

// ================================================================ methods of later issues

STDMETHODIMP COrvThumbnailService::raw_GetThumbnailsMetaData(IDispatch* /*piItemOrEnum*/, VARIANT /*dwFlags*/,
                                                             IOrvEnum** ppiEnum) {
  if (ppiEnum) *ppiEnum = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP COrvThumbnailService::raw_GetThumbnailDS(IOrvDataStore** ppiThumbnailDS) {
  if (ppiThumbnailDS) *ppiThumbnailDS = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP COrvThumbnailService::raw_UpdateThumbnails(IDispatch* /*piItemOrEnum*/, VARIANT /*dwFlags*/) {
  return E_NOTIMPL;
}

STDMETHODIMP COrvThumbnailService::raw_EnableSearch(VARIANT_BOOL /*flag*/) { return E_NOTIMPL; }

STDMETHODIMP COrvThumbnailService::raw_WriteIntoFile(VARIANT_BOOL /*flag*/) { return E_NOTIMPL; }

STDMETHODIMP COrvThumbnailService::raw_SearchOrder(VARIANT /*varSearchOrder*/) { return E_NOTIMPL; }

STDMETHODIMP COrvThumbnailService::raw_UpdateThumbnailFromFile(BSTR /*STRImagePath*/, BSTR /*strItemGUID*/) {
  return E_NOTIMPL;
}

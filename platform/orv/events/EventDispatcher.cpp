// _OrvEventDispatcher: registrations by cookie and asynchronous delivery on the library's threads.
#include <memory>
#include <new>

#include "EventCore.h"
#include "OrvAtl.h"
#include "OrvEvents.h"
#include "OrvFormat.h"

namespace orvevents {

// Lets callers register sinks under cookies they choose themselves and fire events at them without
// waiting for delivery. Each method checks or converts its arguments, passes the work to a shared
// DeliveryCore and turns a failed HRESULT into COM error information. The core, not this object,
// holds the registrations, the queue and the threads, so a delivery still running can outlast the
// final release. FinalConstruct makes the core and FinalRelease shuts it down.
class ATL_NO_VTABLE CEventDispatcher
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CEventDispatcher, &CLSID__OrvEventDispatcher>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvEventDispatcher)>,
      public IDispatchImpl<IOrvEventDispatcher, &__uuidof(IOrvEventDispatcher), &LIBID_OrvEventLib, 1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(CEventDispatcher)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CEventDispatcher)
  COM_INTERFACE_ENTRY(IOrvEventDispatcher)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // Held by a shared_ptr from the start, because the core calls shared_from_this when it starts
    // a thread.
    m_core = std::shared_ptr<DeliveryCore>(new (std::nothrow) DeliveryCore);
    if (!m_core) return Fail(E_OUTOFMEMORY, L"The event dispatcher could not be made.");
    Counters().dispatchersCreated.fetch_add(1);
    Counters().dispatchersLive.fetch_add(1);
    return S_OK;
  }

  void FinalRelease() {
    // Null when FinalConstruct failed; the live count was not raised then, so it must not be
    // lowered here.
    if (!m_core) return;
    // Drains the queue and ends the threads (or leaves them to end alone on a delivery thread).
    m_core->Shutdown();
    m_core.reset();
    Counters().dispatchersLive.fetch_sub(1);
  }

  STDMETHOD(raw_Advise)(IUnknown* pSink, DWORD dwCookie) override {
    if (!pSink) return Fail(E_POINTER, L"The sink is null.");
    std::wstring description;
    bool withDescription = false;
    const HRESULT refused = AdviseFailure(description, withDescription);
    if (FAILED(refused)) {
      if (withDescription) return Fail(refused, description.c_str());
      // Clears the thread's error information, so that the caller does not read an older
      // description as belonging to this failure.
      SetErrorInfo(0, nullptr);
      return refused;
    }
    IDispatch* sink = nullptr;
    // The event interface is asked for first; a plain IDispatch object is accepted as a fallback.
    if (FAILED(pSink->QueryInterface(__uuidof(IOrvEventSink), (void**)&sink)) || !sink) {
      sink = nullptr;
      if (FAILED(pSink->QueryInterface(__uuidof(IDispatch), (void**)&sink))) sink = nullptr;
    }
    if (!sink) return Fail(CONNECT_E_CANNOTCONNECT, L"The object is neither an event sink nor a dispatch object.");
    HRESULT hr;
    try {
      hr = m_core->Advise(sink, dwCookie);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    // Drops the reference from QueryInterface on success and failure alike; the core keeps its own
    // for a registered sink.
    sink->Release();
    if (hr == E_INVALIDARG) return Fail(hr, OrvFormatW(L"The cookie %u is already in use.", dwCookie).c_str());
    if (FAILED(hr)) return Fail(hr, L"The sink could not be registered.");
    return S_OK;
  }

  STDMETHOD(raw_Unadvise)(DWORD dwCookie) override {
    const HRESULT hr = m_core->Unadvise(dwCookie);
    if (FAILED(hr)) return Fail(hr, OrvFormatW(L"No sink is registered under the cookie %u.", dwCookie).c_str());
    return S_OK;
  }

  STDMETHOD(raw_DispatchEvent)(VARIANT vEvent) override {
    HRESULT hr;
    try {
      // Success means queued only: what the sinks return later never reaches this caller.
      hr = m_core->Dispatch(vEvent);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return Fail(hr, L"The event could not be queued.");
    return S_OK;
  }

  STDMETHOD(raw_SetSerialize)(VARIANT_BOOL bSerialize) override {
    m_core->SetSerialize(bSerialize != VARIANT_FALSE);
    return S_OK;
  }

 private:
  static HRESULT Fail(HRESULT hr, const wchar_t* description) {
    return Error(description, __uuidof(IOrvEventDispatcher), hr);
  }

  std::shared_ptr<DeliveryCore> m_core;
};

OBJECT_ENTRY_AUTO_ORDER(1, CLSID__OrvEventDispatcher, CEventDispatcher)

}  // namespace orvevents

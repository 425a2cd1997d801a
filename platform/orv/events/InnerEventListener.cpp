// _OrvInnerEventListener: the sink a component's COrvEventListener connects to its sources. It
// calls the listener's OnEvent outside every lock and keeps track of the calls in flight, so that
// detaching the listener waits for them (the owner may be going away).
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "EventCore.h"
#include "OrvAtl.h"
#include "OrvEvent/OrvEventListener.h"
#include "OrvEvents.h"
#include "OrvUnicode.h"

namespace orvevents {

class ATL_NO_VTABLE CInnerEventListener : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CInnerEventListener, &CLSID__OrvInnerEventListener>,
                                          public ISupportErrorInfo,
                                          public IOrvInnerEventListener,
                                          public IOrvEventSink {
 public:
  DECLARE_REGISTRY_RESOURCEID(103)
  DECLARE_NOT_AGGREGATABLE(CInnerEventListener)

  BEGIN_COM_MAP(CInnerEventListener)
  COM_INTERFACE_ENTRY(IOrvInnerEventListener)
  COM_INTERFACE_ENTRY2(IDispatch, IOrvInnerEventListener)
  COM_INTERFACE_ENTRY(IOrvEventSink)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    Counters().innerListenersCreated.fetch_add(1);
    Counters().innerListenersLive.fetch_add(1);
    return S_OK;
  }
  void FinalRelease() { Counters().innerListenersLive.fetch_sub(1); }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return (riid == __uuidof(IOrvInnerEventListener) || riid == __uuidof(IOrvEventSink) ||
            riid == __uuidof(IDispatch))
               ? S_OK
               : S_FALSE;
  }

  // ---- IOrvInnerEventListener
  STDMETHOD(raw_SetListener)(COrvEventListener* pListener) override {
    Counters().setListenerCalls.fetch_add(1);
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(m_lock);
    COrvEventListener* previous = m_listener;
    m_listener = pListener;
    if (previous && previous != pListener) {
      // The previous listener may be destroyed once this returns: wait for its calls on other
      // threads. One on this thread is the caller itself (OnEvent detaching its own listener);
      // waiting for it would never end.
      m_callEnded.wait(hold, [&] {
        for (const Call& c : m_calls)
          if (c.listener == previous && c.thread != self) return false;
        return true;
      });
    }
    return S_OK;
  }

  // ---- IDispatch: the IOrvEventSink dispinterface
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
    return s_sinkInfo.GetTypeInfo(itinfo, lcid, pptinfo);
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID /*lcid*/, DISPID* rgDispId) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!rgszNames || !rgDispId) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i) {
      // The one member takes one argument, whose name callers need not look up.
      if (i == 0 && rgszNames[0] && EqualsIgnoringAZ(rgszNames[0], L"OnEvent")) {
        rgDispId[i] = DISPID_IOrvEventSink_OnEvent;
      } else if (i == 1 && rgszNames[1] && EqualsIgnoringAZ(rgszNames[1], L"vEvent")) {
        rgDispId[i] = 0;
      } else {
        rgDispId[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
      }
    }
    return hr;
  }
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID /*lcid*/, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* /*pExcepInfo*/, UINT* puArgErr) override {
    if (dispIdMember != DISPID_IOrvEventSink_OnEvent || !(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!pDispParams) return E_POINTER;
    if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (pDispParams->cArgs != 1 || !pDispParams->rgvarg) return DISP_E_BADPARAMCOUNT;
    const VARIANT* arg = &pDispParams->rgvarg[0];
    if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) arg = arg->pvarVal;
    IUnknown* event = nullptr;
    switch (arg->vt) {
      case VT_UNKNOWN: event = arg->punkVal; break;
      case VT_DISPATCH: event = static_cast<IUnknown*>(arg->pdispVal); break;
      case VT_UNKNOWN | VT_BYREF:
      case VT_DISPATCH | VT_BYREF: event = arg->ppunkVal ? *arg->ppunkVal : nullptr; break;
      default:
        if (puArgErr) *puArgErr = 0;
        return DISP_E_TYPEMISMATCH;
    }
    if (pVarResult) VariantInit(pVarResult);
    return Deliver(event);
  }

 private:
  struct Call {
    std::thread::id thread;
    COrvEventListener* listener;
  };

  static HRESULT Fail(HRESULT hr, const wchar_t* description) {
    return Error(description, __uuidof(IOrvEventSink), hr);
  }

  static bool EqualsIgnoringAZ(const wchar_t* a, const wchar_t* b) {
    auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; };
    for (; *a && *b; ++a, ++b)
      if (fold(*a) != fold(*b)) return false;
    return *a == *b;
  }

  // The listener's dynamic type lives in the component, whose type information this module cannot
  // see (modules are loaded privately): the call is made without the sanitizer's type check.
  __attribute__((no_sanitize("vptr"))) static void CallOnEvent(COrvEventListener* listener, IUnknown* event) {
    listener->OnEvent(IUnknownPtr(event));
  }

  HRESULT Deliver(IUnknown* event) {
    const Call call{std::this_thread::get_id(), nullptr};
    COrvEventListener* listener;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      listener = m_listener;
      if (!listener) return S_OK;  // no listener (any more): the event is dropped
      try {
        m_calls.push_back(Call{call.thread, listener});
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    Counters().listenerCalls.fetch_add(1);
    HRESULT hr = S_OK;
    std::wstring failure;
    // The component's OnEvent reports failures by throwing; none may leave this COM method.
    try {
      CallOnEvent(listener, event);
    } catch (const _com_error& e) {
      hr = E_FAIL;
      failure = Describe(e);
    } catch (const std::exception& e) {
      hr = E_FAIL;
      failure = Describe(e);
    } catch (...) {
      hr = E_FAIL;
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
        if (it->thread == call.thread && it->listener == listener) {
          m_calls.erase(it);
          break;
        }
      }
    }
    m_callEnded.notify_all();
    if (FAILED(hr)) {
      try {
        const std::wstring text = failure.empty() ? std::wstring(L"The event listener failed to handle an event.")
                                                  : L"The event listener failed to handle an event: " + failure;
        return Fail(hr, text.c_str());
      } catch (...) {
        return Fail(hr, L"The event listener failed to handle an event.");
      }
    }
    return S_OK;
  }

  // The text of an exception, or nothing when even that fails.
  static std::wstring Describe(const _com_error& e) noexcept {
    try {
      const _bstr_t description = e.Description();
      return description.length() ? std::wstring(static_cast<const wchar_t*>(description)) : e.ErrorMessage();
    } catch (...) {
      return std::wstring();
    }
  }
  static std::wstring Describe(const std::exception& e) noexcept {
    try {
      return orv::Utf8ToWide(e.what());
    } catch (...) {
      return std::wstring();
    }
  }

  static inline CComTypeInfoHolder s_sinkInfo = {&__uuidof(IOrvEventSink), &LIBID_OrvEventLib, 1, 0, {nullptr}};

  std::mutex m_lock;
  std::condition_variable m_callEnded;
  COrvEventListener* m_listener = nullptr;
  std::vector<Call> m_calls;  // the OnEvent calls in flight, with the listener each one called
};

OBJECT_ENTRY_AUTO_ORDER(2, CLSID__OrvInnerEventListener, CInnerEventListener)

}  // namespace orvevents

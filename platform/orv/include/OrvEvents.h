// The event library OrvEventLib: the event sink dispinterface every event source calls, the
// dispatcher that delivers events on the library's own threads, and the inner listener through
// which a component's COrvEventListener hears its sources.
//
// In the style of generated imports: `raw_X` returns the HRESULT, the inline `X` raises a
// _com_error (with the thread's error information) on failure.
#pragma once

#include "OrvCom.h"
#include "OrvComDef.h"

// The component's listener class (OrvEvent/OrvEventListener.h); the inner listener only holds a
// pointer to it.
class COrvEventListener;

ORV_DEFINE_GUID(LIBID_OrvEventLib, "9EAF539D-0DDB-48D1-B8F7-E1A9866837D0");
ORV_DEFINE_GUID(CLSID__OrvEventDispatcher, "B6502C3C-7058-4C79-92A0-EAE19336F752");
ORV_DEFINE_GUID(CLSID__OrvInnerEventListener, "49070224-C1E7-46FE-94B9-F20C6D629347");
// The same CLSIDs without the coclasses' leading underscore.
#define CLSID_OrvEventDispatcher CLSID__OrvEventDispatcher
#define CLSID_OrvInnerEventListener CLSID__OrvInnerEventListener

// The classes by name, so that __uuidof(OrvEventLib::_OrvEventDispatcher) gives the CLSID.
namespace OrvEventLib {
struct _OrvEventDispatcher;
struct _OrvInnerEventListener;
}  // namespace OrvEventLib
ORV_DEFINE_IID(OrvEventLib::_OrvEventDispatcher, "B6502C3C-7058-4C79-92A0-EAE19336F752");
ORV_DEFINE_IID(OrvEventLib::_OrvInnerEventListener, "49070224-C1E7-46FE-94B9-F20C6D629347");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvEventSink;
struct IOrvEventDispatcher;
struct IOrvInnerEventListener;

ORV_DEFINE_IID(IOrvEventSink, "2AFE407D-459D-4668-AA10-D2A567941E34");
ORV_DEFINE_IID(IOrvEventDispatcher, "8DB0A335-BB6B-46EB-894A-672237B4F848");
ORV_DEFINE_IID(IOrvInnerEventListener, "7887DE81-0D8D-4DF3-A773-8090533E69CB");

#define IID_IOrvEventSink __uuidof(IOrvEventSink)
#define IID_IOrvEventDispatcher __uuidof(IOrvEventDispatcher)
#define IID_IOrvInnerEventListener __uuidof(IOrvInnerEventListener)

_COM_SMARTPTR_TYPEDEF(IOrvEventSink, __uuidof(IOrvEventSink));
_COM_SMARTPTR_TYPEDEF(IOrvEventDispatcher, __uuidof(IOrvEventDispatcher));
_COM_SMARTPTR_TYPEDEF(IOrvInnerEventListener, __uuidof(IOrvInnerEventListener));

// ---------------------------------------------------------------- IOrvEventSink
// A dispinterface: one method, OnEvent (DISPID 1), whose one VARIANT argument is the event
// (VT_UNKNOWN or VT_DISPATCH). Sources call it as
//   Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, {event}, NULL, &excep, &argErr).
inline constexpr DISPID DISPID_IOrvEventSink_OnEvent = 1;

// Calls OnEvent on a sink. Returns the sink's HRESULT: for DISP_E_EXCEPTION the exception's own
// code (EXCEPINFO.scode, or the one its wCode stands for). With `ppErrorInfo` non-null the
// exception's source and description come back there as an error object (null when there were
// none). Throws nothing of its own (a sink must not throw across its Invoke).
inline HRESULT OrvCallEventSink(IDispatch* sink, const VARIANT& event, IErrorInfo** ppErrorInfo = nullptr) {
  if (ppErrorInfo) *ppErrorInfo = nullptr;
  if (!sink) return E_POINTER;
  VARIANT arg = event;  // a shallow copy: the callee may not change the caller's VARIANT
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  HRESULT hr = sink->Invoke(DISPID_IOrvEventSink_OnEvent, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                            nullptr, &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    if (FAILED(excep.scode))
      hr = excep.scode;
    else if (excep.wCode != 0)
      hr = _com_error::WCodeToHRESULT(excep.wCode);
    if (ppErrorInfo && (excep.bstrDescription || excep.bstrSource)) {
      ICreateErrorInfo* create = nullptr;
      if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        create->SetGUID(__uuidof(IDispatch));
        if (excep.bstrSource) create->SetSource(excep.bstrSource);
        if (excep.bstrDescription) create->SetDescription(excep.bstrDescription);
        create->QueryInterface(__uuidof(IErrorInfo), (void**)ppErrorInfo);
        create->Release();
      }
    }
  }
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

struct IOrvEventSink : public IDispatch {
  // Raises on failure, with the exception's description when the sink gave one.
  HRESULT OnEvent(const _variant_t& vEvent) {
    IErrorInfo* info = nullptr;
    const HRESULT hr = OrvCallEventSink(this, vEvent, &info);
    if (FAILED(hr)) throw _com_error(hr, info);
    if (info) info->Release();
    return hr;
  }
};

// ---------------------------------------------------------------- IOrvEventDispatcher
// Dual. DispatchEvent copies the event, takes a snapshot of the registrations and returns at once;
// the library's threads deliver it to each sink still registered.
struct IOrvEventDispatcher : public IDispatch {
  // Registers `pSink` (queried for IOrvEventSink, else IDispatch) under `dwCookie`. E_POINTER for
  // null, E_INVALIDARG for a cookie in use, CONNECT_E_CANNOTCONNECT for an object that is no sink.
  HRESULT Advise(IUnknown* pSink, DWORD dwCookie) { return Check(raw_Advise(pSink, dwCookie)); }
  // CONNECT_E_NOCONNECTION for a cookie that is not registered.
  HRESULT Unadvise(DWORD dwCookie) { return Check(raw_Unadvise(dwCookie)); }
  HRESULT DispatchEvent(const _variant_t& vEvent) { return Check(raw_DispatchEvent(vEvent)); }
  // VARIANT_TRUE: one library thread delivers every event, in dispatch order, one at a time.
  HRESULT SetSerialize(VARIANT_BOOL bSerialize) { return Check(raw_SetSerialize(bSerialize)); }

  STDMETHOD(raw_Advise)(IUnknown* pSink, DWORD dwCookie) = 0;           // slot 7, DISPID 1
  STDMETHOD(raw_Unadvise)(DWORD dwCookie) = 0;                          // slot 8, DISPID 2
  STDMETHOD(raw_DispatchEvent)(VARIANT vEvent) = 0;                     // slot 9, DISPID 3
  STDMETHOD(raw_SetSerialize)(VARIANT_BOOL bSerialize) = 0;             // slot 10, DISPID 4

 private:
  HRESULT Check(HRESULT hr) {
    if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvEventDispatcher));
    return hr;
  }
};

// ---------------------------------------------------------------- IOrvInnerEventListener
// Dual; the object also answers IOrvEventSink and IDispatch, whose Invoke(1, ...) calls the
// listener's OnEvent. SetListener takes a pointer-sized argument. Replacing a listener (with null,
// or another) waits for the previous one's calls in flight on other threads, never for one on the
// calling thread (OnEvent may detach its own listener). Automation cannot carry a C++ pointer, so the type
// library describes the interface without SetListener: it is called through the vtable only.
struct IOrvInnerEventListener : public IDispatch {
  HRESULT SetListener(COrvEventListener* pListener) {
    const HRESULT hr = raw_SetListener(pListener);
    if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvInnerEventListener));
    return hr;
  }

  STDMETHOD(raw_SetListener)(COrvEventListener* pListener) = 0;  // slot 7
};

// COrvEventDispatcher<T>: makes a COM class of the component an event source for IOrvEventSink.
// It gives the owner T the framework's connection-point container and one connection point over a
// growable sink array (guarded by T's object lock), and DispatchEvent, which hands an event item
// to every subscriber.
//
// In asynchronous mode (the one every owner uses) each subscriber is also registered, under the
// same cookie, with the event library's dispatcher, which delivers the events on its own threads;
// in synchronous mode the caller's thread delivers them, sink by sink, through
// COrvEventDispatcherHelper.
//
//   ORV_EVENT_DISPATCHER_OWNER(CFoo);   // names CFoo in the dispatcher's error entries
//   class ATL_NO_VTABLE CFoo : public CComObjectRootEx<CComMultiThreadModel>, ...,
//                              public COrvEventDispatcher<CFoo> {
//     BEGIN_COM_MAP(CFoo) ... COM_INTERFACE_ENTRY(IConnectionPointContainer) END_COM_MAP()
//     BEGIN_CONNECTION_POINT_MAP(CFoo)
//       CONNECTION_POINT_ENTRY(__uuidof(IOrvEventSink))
//     END_CONNECTION_POINT_MAP()
//     HRESULT FinalConstruct();   // the generator calls SetSerialize(true) here
//   };
//   ...
//   DispatchEvent(piEvent);     // never under T's lock or another lock of the owner
//
// No lock is held while the event library or a sink is called: the object lock guards the sink
// array and the one-time creation of the event library's dispatcher only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OrvAtl.h"
#include "OrvEvents.h"
#include "OrvItems.h"
#include "OrvWin.h"
#include "VekCOMUtils.h"
#include "VekException.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekVariant.h"

// ---------------------------------------------------------------- function texts
// The owner's class name, for the function texts of the dispatcher's error entries
// ("COrvEventDispatcher<class COrvThumbnailService>::DispatchEvent"). Specialised, for each owner,
// by ORV_EVENT_DISPATCHER_OWNER.
template <class T>
struct COrvEventDispatcherOwner;

#define ORV_EVENT_DISPATCHER_OWNER(Class)                \
  class Class;                                           \
  template <>                                            \
  struct COrvEventDispatcherOwner<Class> {               \
    static constexpr wchar_t Name[] = L"" #Class;        \
  }

ORV_EVENT_DISPATCHER_OWNER(COrvThumbnailService);
ORV_EVENT_DISPATCHER_OWNER(COrvThumbnailGenerator);

template <size_t N>
struct COrvEventFunctionText {
  wchar_t text[N] = {};
};

// "COrvEventDispatcher<class " owner ">::" method, made at compile time (the other compiler's
// function names, which the error documents keep).
inline constexpr wchar_t kOrvEventDispatcherTextHead[] = L"COrvEventDispatcher<class ";
inline constexpr wchar_t kOrvEventDispatcherTextMiddle[] = L">::";

template <size_t NOwner, size_t NMethod>
constexpr auto OrvEventDispatcherFunctionText(const wchar_t (&owner)[NOwner], const wchar_t (&method)[NMethod]) {
  constexpr size_t nHead = sizeof(kOrvEventDispatcherTextHead) / sizeof(wchar_t) - 1;
  constexpr size_t nMiddle = sizeof(kOrvEventDispatcherTextMiddle) / sizeof(wchar_t) - 1;
  COrvEventFunctionText<nHead + (NOwner - 1) + nMiddle + (NMethod - 1) + 1> out{};
  size_t k = 0;
  for (size_t i = 0; i < nHead; ++i) out.text[k++] = kOrvEventDispatcherTextHead[i];
  for (size_t i = 0; i + 1 < NOwner; ++i) out.text[k++] = owner[i];
  for (size_t i = 0; i < nMiddle; ++i) out.text[k++] = kOrvEventDispatcherTextMiddle[i];
  for (size_t i = 0; i + 1 < NMethod; ++i) out.text[k++] = method[i];
  out.text[k] = L'\0';
  return out;
}

// ---------------------------------------------------------------- synchronous delivery
// One subscriber of a synchronous delivery. Copies share the sink.
struct SOrvListenerEntry {
  IOrvEventSinkPtr spSink;  // null: the subscriber answers no IOrvEventSink (nothing is sent)
  bool bXML = false;        // wants events as XML text (only when the delivery converts)
  DWORD dwCookie = 0;       // its connection cookie
};

class COrvEventDispatcherHelper {
 public:
  // HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE): the subscriber is gone for good.
  static constexpr HRESULT kServerUnavailable = (HRESULT)0x800706BA;
  // RPC_E_SERVERCALL_RETRYLATER: the subscriber is busy; asked again after a pause.
  static constexpr HRESULT kRetryLater = (HRESULT)0x8001010A;
  // Pauses of a busy subscriber before it is given up, and their length.
  static constexpr int kMaxRetries = 20;
  static constexpr DWORD kRetryPauseMs = 10;

  // Delivers the event to each listener in list order, on this thread. A text event becomes an
  // item loaded from it (unless converting for a listener that wants XML); with `convert`, an
  // object event goes as its XML text to a listener that wants XML. A listener that is gone
  // (kServerUnavailable) is erased from the list and its cookie appended to `removedCookies`; a
  // busy one is asked up to 21 times; any other failure gives that listener up. No failure of a
  // single delivery reaches the caller.
  static void DispatchEvent(std::vector<SOrvListenerEntry>& listeners, _variant_t vEvent,
                            std::vector<DWORD>& removedCookies, bool convert) {
    VEK_TRY {
      size_t i = 0;
      while (i < listeners.size()) {
        if (DeliverWithRetries(listeners[i], vEvent, convert)) {
          removedCookies.push_back(listeners[i].dwCookie);
          listeners.erase(listeners.begin() + (ptrdiff_t)i);
          continue;  // the next listener now stands at this place
        }
        ++i;
      }
    }
    VEK_CATCH(L"COrvEventDispatcherHelper::DispatchEvent")
  }

 private:
  // Whether the listener is gone and must leave the list.
  static bool DeliverWithRetries(const SOrvListenerEntry& listener, const _variant_t& vEvent, bool convert) {
    int retries = 0;
    for (;;) {
      try {
        VEK_TRY {
          Deliver(listener, vEvent, convert);
        }
        VEK_CATCH(L"COrvEventDispatcherHelper::DispatchEvent")
        return false;
      } catch (const CVekException& e) {
        const HRESULT hr = e.GetHResult();
        if (hr == kServerUnavailable) {
          CVekLogWriter(EVekLogLevel_Warning, false)(
              L"Event dispatcher failed to connect to client. Client no longer available, removing client from "
              L"listener list.\n");
          return true;
        }
        if (retries == 0) CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
        if (hr == kRetryLater) {
          if (++retries > kMaxRetries) {
            CVekLogWriter(EVekLogLevel_Warning, false)(L"Event listener timeout.\n");
            return false;
          }
          ::Sleep(kRetryPauseMs);
          continue;
        }
        LogClientError(vEvent);
        return false;
      }
    }
  }

  static void Deliver(const SOrvListenerEntry& listener, const _variant_t& vEvent, bool convert) {
    if (!listener.spSink) return;
    if (vEvent.vt == VT_BSTR && (!convert || !listener.bXML)) {
      CComPtr<IUnknown> object = CVekCOMUtils::CreateObject(CLSID_OrvItem, L"OrvItemsLib::OrvItem", CLSCTX_ALL);
      IOrvXmlObjectPtr xml(object.p);
      xml->FromXML(_bstr_t(vEvent.bstrVal));
      IDispatchPtr item(object.p);
      listener.spSink->OnEvent(_variant_t(static_cast<IDispatch*>(item), true));
      return;
    }
    if (convert && listener.bXML && CVekVariant::IsObject(vEvent)) {
      IOrvXmlObjectPtr xml(vEvent);
      if (xml) {
        listener.spSink->OnEvent(_variant_t(xml->GetXML()));
        return;
      }
    }
    listener.spSink->OnEvent(vEvent);
  }

  // The event's text at DEBUG level, for a subscriber that failed; never fails itself.
  static void LogClientError(const _variant_t& vEvent) noexcept {
    try {
      if (!CVekVariant::IsObject(vEvent)) return;
      IOrvXmlObjectPtr xml(vEvent);
      if (!xml || !CVekLogging::IsDebuggingLevel()) return;
      const _bstr_t text = xml->ToXML();
      CVekLogWriter(EVekLogLevel_Debug, false)(L"Client error occured while sending event\n%s\n",
                                               static_cast<const wchar_t*>(text));
    } catch (...) {
    }
  }
};

// ---------------------------------------------------------------- the dispatcher
template <class T>
class ATL_NO_VTABLE COrvEventDispatcher
    : public IConnectionPointContainerImpl<T>,
      public IConnectionPointImpl<T, &__uuidof(IOrvEventSink), CComDynamicUnkArray> {
 public:
  typedef IConnectionPointImpl<T, &__uuidof(IOrvEventSink), CComDynamicUnkArray> CEventPoint;

  // The function texts of this instantiation's error entries.
  static constexpr auto kAdviseText = OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"Advise");
  static constexpr auto kUnadviseText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"Unadvise");
  static constexpr auto kDispatchEventText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"DispatchEvent");
  static constexpr auto kDispatchEventSynchronousText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"DispatchEventSynchronous");
  static constexpr auto kSetSerializeText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"SetSerialize");
  static constexpr auto kGetEventDispatcherText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"GetEventDispatcher");
  static constexpr auto kDestructorText =
      OrvEventDispatcherFunctionText(COrvEventDispatcherOwner<T>::Name, L"~COrvEventDispatcher");

  // An empty sink array and no event-library dispatcher yet. Every owner passes false.
  explicit COrvEventDispatcher(bool synchronous = false) : m_bSynchronous(synchronous) {}
  // Releases the event library's dispatcher (it delivers what it has queued); the connection
  // point then releases the sinks still connected.
  ~COrvEventDispatcher() override {
    VEK_CTOR_TRY {
      m_spEventDispatcher = nullptr;
    }
    VEK_CTOR_CATCH(kDestructorText.text)
  }

  COrvEventDispatcher(const COrvEventDispatcher&) = delete;
  COrvEventDispatcher& operator=(const COrvEventDispatcher&) = delete;

  // IConnectionPoint::Advise: the framework's (CONNECT_E_CANNOTCONNECT for a sink without
  // IOrvEventSink, E_POINTER for nulls), then, asynchronously, the event library's under the same
  // cookie. A registration the library refuses is taken out of the array again and the library's
  // HRESULT returned. No exception leaves it.
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    const HRESULT hr = CEventPoint::Advise(pUnkSink, pdwCookie);
    if (FAILED(hr) || m_bSynchronous) return hr;
    const DWORD cookie = *pdwCookie;
    const HRESULT library = CallLibrary(kAdviseText.text, [&](IOrvEventDispatcher* d) { d->Advise(pUnkSink, cookie); });
    if (FAILED(library)) {
      CEventPoint::Unadvise(cookie);
      *pdwCookie = 0;
      return library;
    }
    return hr;
  }

  // IConnectionPoint::Unadvise: the framework's result (CONNECT_E_NOCONNECTION for a cookie not in
  // the array), except that a failure of the event library replaces a success. The library is
  // asked in every case, and first: the cookie is not free for another Advise before the library
  // has let it go. No exception leaves it.
  STDMETHOD(Unadvise)(DWORD dwCookie) override {
    HRESULT library = S_OK;
    if (!m_bSynchronous)
      library = CallLibrary(kUnadviseText.text, [&](IOrvEventDispatcher* d) { d->Unadvise(dwCookie); });
    const HRESULT hr = CEventPoint::Unadvise(dwCookie);
    return (SUCCEEDED(hr) && FAILED(library)) ? library : hr;
  }

  // Sends the event item to every subscriber: asynchronously, hands it to the event library as a
  // VT_UNKNOWN and returns; synchronously, delivers it on this thread. A null event is refused
  // (code 1010). Failures are thrown as a CVekException.
  void DispatchEvent(IUnknownPtr piEvent) {
    VEK_TRY {
      if (!piEvent)
        VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, kDispatchEventText.text);
      if (m_bSynchronous) {
        DispatchEventSynchronous(piEvent);
        return;
      }
      _variant_t event(static_cast<IUnknown*>(piEvent), true);
      IOrvEventDispatcherPtr dispatcher = GetEventDispatcher();
      dispatcher->DispatchEvent(event);
      event.Clear();
    }
    VEK_CATCH(kDispatchEventText.text)
  }

  // Asks the event library for serialised delivery (each sink gets one event at a time, in
  // dispatch order) or ends it; nothing in synchronous mode.
  void SetSerialize(bool serialize) {
    VEK_TRY {
      if (m_bSynchronous) return;
      IOrvEventDispatcherPtr dispatcher = GetEventDispatcher();
      dispatcher->SetSerialize(serialize ? VARIANT_TRUE : VARIANT_FALSE);
    }
    VEK_CATCH(kSetSerializeText.text)
  }

  // The event library's dispatcher, created on first use: the check and the creation are made
  // under T's object lock, so two first uses make one.
  IOrvEventDispatcherPtr GetEventDispatcher() {
    VEK_TRY {
      COwnerLock hold(Owner());
      if (!m_spEventDispatcher) {
        CComPtr<IUnknown> object = CVekCOMUtils::CreateObject(__uuidof(OrvEventLib::_OrvEventDispatcher),
                                                              L"OrvEventLib::_OrvEventDispatcher", CLSCTX_ALL);
        IOrvEventDispatcherPtr dispatcher(object.p);
        if (!dispatcher) VEK_THROW_HRESULT(E_NOINTERFACE, kGetEventDispatcherText.text);
        m_spEventDispatcher = dispatcher;
      }
      return m_spEventDispatcher;
    }
    VEK_CATCH(kGetEventDispatcherText.text)
  }

  // Delivers the event on this thread to a snapshot of the sink array, taken one slot at a time
  // under T's lock (never across a delivery). Subscribers found gone stay in the array.
  void DispatchEventSynchronous(IUnknownPtr piEvent) {
    VEK_TRY {
      std::vector<SOrvListenerEntry> listeners;
      for (int i = 0;; ++i) {
        IUnknownPtr slot;
        {
          COwnerLock hold(Owner());
          if (i >= this->m_vec.GetSize()) break;
          slot = this->m_vec.GetAt(i);
        }
        SOrvListenerEntry entry;
        entry.spSink = slot;  // queried outside the lock; an empty slot gives no sink
        listeners.push_back(entry);
      }
      std::vector<DWORD> removedCookies;
      COrvEventDispatcherHelper::DispatchEvent(listeners, _variant_t(static_cast<IUnknown*>(piEvent), true),
                                               removedCookies, false);
    }
    VEK_CATCH(kDispatchEventSynchronousText.text)
  }

  bool IsSynchronous() const noexcept { return m_bSynchronous; }

 private:
  // T's object lock for a scope.
  class COwnerLock {
   public:
    explicit COwnerLock(T* owner) noexcept : m_pOwner(owner) { m_pOwner->Lock(); }
    ~COwnerLock() { m_pOwner->Unlock(); }
    COwnerLock(const COwnerLock&) = delete;
    COwnerLock& operator=(const COwnerLock&) = delete;

   private:
    T* m_pOwner;
  };

  T* Owner() noexcept { return static_cast<T*>(this); }

  // Runs one call on the event library's dispatcher, outside every lock, and turns what it throws
  // into an HRESULT: a COM method of the connection point lets no exception out.
  template <class Call>
  HRESULT CallLibrary(const wchar_t* function, Call call) noexcept {
    try {
      try {
        IOrvEventDispatcherPtr dispatcher = GetEventDispatcher();
        call(dispatcher.GetInterfacePtr());
        return S_OK;
      } catch (const _com_error& e) {
        return e.Error();
      } catch (CVekException& e) {
        // The dispatcher could not be made: its own error, logged since the HRESULT is all the
        // subscriber gets.
        CVekLadder::AddStacktrace(e, VEK_SOURCE_FILE, __LINE__, function);
        CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
        const HRESULT hr = e.GetHResult();
        return FAILED(hr) ? hr : E_FAIL;
      }
    } catch (...) {
      return E_FAIL;
    }
  }

  // The event library's dispatcher: set once under T's lock, then kept until destruction.
  IOrvEventDispatcherPtr m_spEventDispatcher;
  // Fixed at construction.
  const bool m_bSynchronous;
};

// OrvItSource: a class with a connection point for IOrvItEvents; Fire calls every sink.

#include <vector>

#include "OrvAtlBase.h"
#include "OrvAtlCP.h"
#include "OrvItComServer.h"

namespace {

class ATL_NO_VTABLE COrvItSource
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvItSource, &CLSID_OrvItSource>,
      public IDispatchImpl<IOrvItSource, &__uuidof(IOrvItSource), &LIBID_OrvItComServerLib, 1, 0>,
      public IConnectionPointContainerImpl<COrvItSource>,
      public IConnectionPointImpl<COrvItSource, &__uuidof(IOrvItEvents)> {
 public:
  // Fire and get_SinkCount reach the base's list of sinks, m_vec, through this name.
  typedef IConnectionPointImpl<COrvItSource, &__uuidof(IOrvItEvents)> EventsPoint;

  DECLARE_REGISTRY_RESOURCEID(103)
  DECLARE_NOT_AGGREGATABLE(COrvItSource)

  BEGIN_COM_MAP(COrvItSource)
  COM_INTERFACE_ENTRY(IOrvItSource)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COrvItSource)
  CONNECTION_POINT_ENTRY(__uuidof(IOrvItEvents))
  END_CONNECTION_POINT_MAP()

  // The sinks are taken under the object's lock and called after it is released.
  STDMETHODIMP Fire(LONG value) override {
    std::vector<CComPtr<IDispatch>> sinks;
    // Growing the vector can throw while the lock is held, so the handler must unlock before it
    // returns, and no exception may cross the COM boundary.
    try {
      Lock();
      // A slot is null once its sink has disconnected. The cast relies on Advise having stored the
      // pointer it queried for IOrvItEvents.
      for (IUnknown** pp = EventsPoint::m_vec.begin(); pp < EventsPoint::m_vec.end(); ++pp)
        if (*pp) sinks.emplace_back(static_cast<IOrvItEvents*>(*pp));
      Unlock();
    } catch (const std::bad_alloc&) {
      Unlock();
      return E_OUTOFMEMORY;
    }
    // The references in the vector keep a sink alive even if it disconnects during its own call,
    // and such a disconnect cannot disturb this loop.
    for (auto& sink : sinks) {
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_I4;
      arg.lVal = value;
      DISPPARAMS params = {&arg, nullptr, 1, 0};
      // The result is ignored, so a sink that fails does not keep the value from those after it.
      sink->Invoke(DISPID_IOrvItEvents_OnValue, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                   nullptr, nullptr);
    }
    return S_OK;
  }

  STDMETHODIMP get_SinkCount(LONG* count) override {
    if (!count) return E_POINTER;
    Lock();
    LONG n = 0;
    // Empty slots stay in the list after a disconnect, so its length alone would count too many.
    for (IUnknown** pp = EventsPoint::m_vec.begin(); pp < EventsPoint::m_vec.end(); ++pp)
      if (*pp) ++n;
    Unlock();
    *count = n;
    return S_OK;
  }
};

OBJECT_ENTRY_AUTO_ORDER(2, CLSID_OrvItSource, COrvItSource)

}  // namespace

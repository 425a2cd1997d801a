#include "OrvEvent/OrvEventListener.h"

#include <exception>
#include <optional>

#include "OrvAtl.h"
#include "VekCOMUtils.h"
#include "VekLadder.h"
#include "VekLogging.h"

namespace {

// The source's COM identity: the key of the source map, whatever interface the caller holds.
IUnknownPtr Identity(IUnknown* source) {
  if (!source) return IUnknownPtr();
  IUnknown* identity = nullptr;
  if (SUCCEEDED(source->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity))) && identity)
    return IUnknownPtr(identity, false);
  return IUnknownPtr(source);
}

// The source's connection point for IOrvEventSink, or the HRESULT of the step that failed.
HRESULT FindEventPoint(IUnknown* source, CComPtr<IConnectionPoint>& point) {
  if (!source) return E_POINTER;
  CComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container));
  if (FAILED(hr)) return hr;
  if (!container) return E_NOINTERFACE;
  hr = container->FindConnectionPoint(__uuidof(IOrvEventSink), &point);
  if (FAILED(hr)) return hr;
  return point ? S_OK : CONNECT_E_NOCONNECTION;
}

void LogWarning(const CVekException& e) noexcept {
  try {
    CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
  } catch (...) {
    // Logging never stops the shutdown it reports on.
  }
}

}  // namespace

COrvEventListener::COrvEventListener() {
  VEK_CTOR_TRY {
  }
  VEK_CTOR_CATCH(L"COrvEventListener::COrvEventListener")
}

COrvEventListener::~COrvEventListener() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"COrvEventListener::~COrvEventListener")
}

IOrvInnerEventListenerPtr COrvEventListener::GetInnerListener() {
  VEK_TRY {
    if (!m_spInnerListener) {
      CComPtr<IUnknown> object = CVekCOMUtils::CreateObject(
          __uuidof(OrvEventLib::_OrvInnerEventListener), L"OrvEventLib::_OrvInnerEventListener", CLSCTX_ALL);
      // Kept only once it is attached: a failed attach leaves no half-made listener behind, and
      // the next call starts afresh. An object without the interface fails here with E_POINTER.
      IOrvInnerEventListenerPtr inner(object.p);
      inner->SetListener(this);
      m_spInnerListener = inner;
    }
    return m_spInnerListener;
  }
  VEK_CATCH(L"COrvEventListener::GetInnerListener")
}

void COrvEventListener::Advise(IUnknownPtr piSource) {
  VEK_TRY {
    DWORD cookie = 0;
    IOrvInnerEventListenerPtr inner = GetInnerListener();
    const IUnknownPtr source = Identity(piSource);
    // A source already connected keeps its first connection; no second one is made.
    if (source && m_mapSources.find(source.GetInterfacePtr()) != m_mapSources.end()) return;

    CComPtr<IConnectionPoint> point;
    HRESULT hr = FindEventPoint(source, point);
    if (SUCCEEDED(hr)) hr = point->Advise(inner, &cookie);
    if (FAILED(hr)) VEK_THROW_HRESULT(hr, L"COrvEventListener::Advise");

    try {
      m_mapSources.emplace(source.GetInterfacePtr(), std::make_pair(cookie, source));
    } catch (...) {
      // Not recorded, so not left connected either.
      point->Unadvise(cookie);
      throw;
    }
  }
  VEK_CATCH(L"COrvEventListener::Advise")
}

void COrvEventListener::Unadvise(IUnknownPtr piSource) {
  VEK_TRY {
    if (!piSource) return;
    const IUnknownPtr identity = Identity(piSource);
    const auto found = m_mapSources.find(identity.GetInterfacePtr());
    if (found == m_mapSources.end()) return;
    const DWORD cookie = found->second.first;
    const IUnknownPtr source = found->second.second;  // alive until it is disconnected
    m_mapSources.erase(found);

    CComPtr<IConnectionPoint> point;
    HRESULT hr = FindEventPoint(source, point);
    if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
    // The last source gone, the listener is idle again, also when this source refused: it is
    // forgotten all the same, and an inner listener left attached would still reach OnEvent.
    if (m_mapSources.empty()) Clear();
    if (FAILED(hr)) VEK_THROW_HRESULT(hr, L"COrvEventListener::Unadvise");
  }
  VEK_CATCH(L"COrvEventListener::Unadvise")
}

void COrvEventListener::Clear() {
  VEK_TRY {
    const auto sources = m_mapSources;

    // Detached first, so that no event fired while the sources go reaches an object that may be
    // going away. A failure here still lets every source go before it is reported.
    std::optional<CVekException> detachFailure;
    if (m_spInnerListener) {
      try {
        VEK_TRY {
          m_spInnerListener->SetListener(nullptr);
        }
        VEK_CATCH(L"COrvEventListener::Clear")
      } catch (const CVekException& e) {
        detachFailure = e;
      }
    }

    for (const auto& entry : sources) {
      try {
        Unadvise(entry.second.second);
      } catch (const CVekException& e) {
        LogWarning(e);
      } catch (...) {
        try {
          VEK_TRY {
            throw;
          }
          VEK_CATCH(L"COrvEventListener::Clear")
        } catch (const CVekException& e) {
          LogWarning(e);
        } catch (...) {
        }
      }
    }

    m_mapSources.clear();
    m_spInnerListener = nullptr;
    if (detachFailure) throw *detachFailure;
  }
  VEK_CATCH(L"COrvEventListener::Clear")
}

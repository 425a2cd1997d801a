// IDispatch over a type library: the type info of an interface, loaded once per module and kept.
#include "OrvAtlCom.h"
#include "OrvWinModule.h"

namespace ATL {
namespace {

// This module's own TYPELIB 1, loaded at the first need. Two threads may both load it; one copy
// wins and the other is released.
constinit std::atomic<ITypeLib*> g_ownTypeLib{nullptr};

// Returns the cached library with a reference added for the caller. The cache keeps the reference
// it got from loading, so callers may release theirs freely.
HRESULT OwnTypeLib(ITypeLib** out) {
  ITypeLib* lib = g_ownTypeLib.load(std::memory_order_acquire);
  if (!lib) {
    ITypeLib* loaded = nullptr;
    const HRESULT hr = ::OrvLoadTypeLibFromModule(ORV_THIS_MODULE(), &loaded);
    if (FAILED(hr)) return hr;
    // On failure the exchange writes the winner's pointer into lib, so both outcomes leave lib
    // pointing at the cached library.
    if (g_ownTypeLib.compare_exchange_strong(lib, loaded, std::memory_order_acq_rel)) {
      lib = loaded;
    } else {
      loaded->Release();
    }
  }
  lib->AddRef();
  *out = lib;
  return S_OK;
}

// The module's own library when it is the one asked for, else the registered one.
HRESULT LibraryFor(const GUID& libid, WORD major, WORD minor, LCID lcid, ITypeLib** out) {
  // Only the GUID decides whether the own library fits; major, minor and lcid matter just for the
  // registered one. GUID_NULL accepts the own library, which is how a holder without a library id
  // finds its types.
  ITypeLib* own = nullptr;
  if (SUCCEEDED(OwnTypeLib(&own))) {
    TLIBATTR* attr = nullptr;
    bool ours = false;
    if (SUCCEEDED(own->GetLibAttr(&attr)) && attr) {
      ours = libid == GUID_NULL || attr->guid == libid;
      own->ReleaseTLibAttr(attr);
    }
    if (ours) {
      *out = own;
      // The reference from OwnTypeLib passes to the caller here; the path below has to release it
      // instead.
      return S_OK;
    }
    own->Release();
  }
  return ::LoadRegTypeLib(libid, major, minor, lcid, out);
}

}  // namespace

// Lock-free lazy load: the first successful lookup is stored in m_pInfo and later calls only add a
// reference. A failure is not stored, so the next call tries again. As the cache is filled once,
// the lcid of later calls has no effect.
HRESULT CComTypeInfoHolder::GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept {
  if (!ppInfo) return E_POINTER;
  *ppInfo = nullptr;
  ITypeInfo* info = m_pInfo.load(std::memory_order_acquire);
  if (!info) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LibraryFor(m_plibid ? *m_plibid : GUID_NULL, m_wMajor, m_wMinor, lcid, &lib);
    if (FAILED(hr)) return hr;
    ITypeInfo* found = nullptr;
    hr = lib->GetTypeInfoOfGuid(*m_pguid, &found);
    lib->Release();
    if (FAILED(hr)) return hr;
    // Guards against a success code without a pointer, which would otherwise be cached as null and
    // then dereferenced.
    if (!found) return TYPE_E_ELEMENTNOTFOUND;
    if (m_pInfo.compare_exchange_strong(info, found, std::memory_order_acq_rel)) {
      info = found;
    } else {
      found->Release();
    }
  }
  info->AddRef();
  *ppInfo = info;
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept {
  if (!pptinfo) return E_POINTER;
  *pptinfo = nullptr;
  // An IDispatch object has at most one type info, so only index 0 exists.
  if (itinfo != 0) return DISP_E_BADINDEX;
  return GetTI(lcid, pptinfo);
}

HRESULT CComTypeInfoHolder::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgdispid) noexcept {
  // IDispatch reserves riid, and it must be IID_NULL.
  if (!InlineIsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!rgszNames || !rgdispid) return E_POINTER;
  ITypeInfo* info = nullptr;
  HRESULT hr = GetTI(lcid, &info);
  if (FAILED(hr)) return hr;
  hr = info->GetIDsOfNames(rgszNames, cNames, rgdispid);
  info->Release();
  return hr;
}

// The type info does the whole dispatch: it finds the member for dispidMember and calls it on
// pInstance. The reference from GetTI is held across the call.
HRESULT CComTypeInfoHolder::Invoke(void* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                                   UINT* puArgErr) noexcept {
  if (!InlineIsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = nullptr;
  HRESULT hr = GetTI(lcid, &info);
  if (FAILED(hr)) return hr;
  hr = info->Invoke(pInstance, dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
  info->Release();
  return hr;
}

}  // namespace ATL

// The interfaces, classes and identifiers of the type library OrvThumbnailServiceLib, as the
// component and its clients (the platform's server library among them) see them.
//
// In the style of generated imports: `raw_X` returns the HRESULT, the inline `X` raises a
// _com_error (with the thread's error information) on failure. Each interface has its own
// section below; the slot numbers count IUnknown's three and IDispatch's four slots first.
#pragma once

#include "OrvCom.h"
#include "OrvComDef.h"

// ---------------------------------------------------------------- library and classes
ORV_DEFINE_GUID(LIBID_OrvThumbnailServiceLib, "9345475D-46AF-45DA-9EE1-A754B570F784");
ORV_DEFINE_GUID(CLSID_OrvThumbnailGenerator, "F793E0C3-D9D3-49E0-B373-3C9A51448A74");

// The classes by name, so that __uuidof(OrvThumbnailServiceLib::OrvThumbnailGenerator) gives the
// CLSID.
namespace OrvThumbnailServiceLib {
struct OrvThumbnailGenerator;
}  // namespace OrvThumbnailServiceLib
ORV_DEFINE_IID(OrvThumbnailServiceLib::OrvThumbnailGenerator, "F793E0C3-D9D3-49E0-B373-3C9A51448A74");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvThumbnailGenerator;

ORV_DEFINE_IID(IOrvThumbnailGenerator, "29F9887F-345A-408A-95AC-06CF9A8A996A");

#define IID_IOrvThumbnailGenerator __uuidof(IOrvThumbnailGenerator)

_COM_SMARTPTR_TYPEDEF(IOrvThumbnailGenerator, __uuidof(IOrvThumbnailGenerator));

// ---------------------------------------------------------------- IOrvThumbnailGenerator
// Dual, OLE-automation compatible.
struct IOrvThumbnailGenerator : public IDispatch {
  HRESULT Init(_bstr_t strDataStorePath, const _variant_t& nFlags = vtMissing) {
    const HRESULT hr = raw_Init(strDataStorePath, nFlags);
    if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvThumbnailGenerator));
    return hr;
  }
  HRESULT Generate(_bstr_t strXML, const _variant_t& nFlags = vtMissing) {
    const HRESULT hr = raw_Generate(strXML, nFlags);
    if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvThumbnailGenerator));
    return hr;
  }

  STDMETHOD(raw_Init)(BSTR strDataStorePath, VARIANT nFlags) = 0;  // slot 7, DISPID 1
  STDMETHOD(raw_Generate)(BSTR strXML, VARIANT nFlags) = 0;        // slot 8, DISPID 2
};

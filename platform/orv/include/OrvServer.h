// The server library OrvServerLib: the generator factory that hands out one initialised
// thumbnail generator per data-store path.
//
// In the style of generated imports: `raw_X` returns the HRESULT, the inline `X` raises a
// _com_error (with the thread's error information) on failure.
#pragma once

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvThumbnailService/OrvThumbnailServiceInterfaces.h"

ORV_DEFINE_GUID(LIBID_OrvServerLib, "CA8D87EF-C4A0-44BA-95BF-ACC55D909F15");
ORV_DEFINE_GUID(CLSID_OrvThumbnailGeneratorFactory, "6484C2CA-7B02-4DE6-BD35-505C9DCA1CDB");

// The class by name, so that __uuidof(OrvServerLib::OrvThumbnailGeneratorFactory) gives the CLSID.
namespace OrvServerLib {
struct OrvThumbnailGeneratorFactory;
}  // namespace OrvServerLib
ORV_DEFINE_IID(OrvServerLib::OrvThumbnailGeneratorFactory, "6484C2CA-7B02-4DE6-BD35-505C9DCA1CDB");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvThumbnailGeneratorFactory;

ORV_DEFINE_IID(IOrvThumbnailGeneratorFactory, "AD3836D7-E93A-494D-BF2F-8AAACDC34E0B");

#define IID_IOrvThumbnailGeneratorFactory __uuidof(IOrvThumbnailGeneratorFactory)

_COM_SMARTPTR_TYPEDEF(IOrvThumbnailGeneratorFactory, __uuidof(IOrvThumbnailGeneratorFactory));

// ---------------------------------------------------------------- IOrvThumbnailGeneratorFactory
// Dual. CreateGenerator gives the live generator of the store at `strDataStorePath` (compared in
// canonical form), or a new one initialised with Init(path, missing). The generator is held only
// while its clients hold it. It answers IOrvThumbnailGenerator, IDispatch and
// IConnectionPointContainer (the generator's own connection point for IOrvEventSink).
struct IOrvThumbnailGeneratorFactory : public IDispatch {
  IOrvThumbnailGeneratorPtr CreateGenerator(_bstr_t strDataStorePath) {
    IOrvThumbnailGenerator* generator = nullptr;
    const HRESULT hr = raw_CreateGenerator(strDataStorePath, &generator);
    if (FAILED(hr)) _com_issue_errorex(hr, this, __uuidof(IOrvThumbnailGeneratorFactory));
    return IOrvThumbnailGeneratorPtr(generator, false);
  }

  STDMETHOD(raw_CreateGenerator)(BSTR strDataStorePath, IOrvThumbnailGenerator** ppGenerator) = 0;  // slot 7, DISPID 1
};

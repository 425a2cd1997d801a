// OrvThumbnailGeneratorFactory: hands out the initialised generator of a data store.
#include <new>

#include "GeneratorTable.h"
#include "OrvAtl.h"
#include "OrvServer.h"

namespace orvserver {

// A creatable COM class whose one method passes a store path on to GetGenerator. It keeps no state
// of its own, so separate factory objects share the same table of generators. The out pointer is
// nulled before the work starts, so it is not left with garbage on failure.
class ATL_NO_VTABLE CGeneratorFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CGeneratorFactory, &CLSID_OrvThumbnailGeneratorFactory>,
      public ISupportErrorInfoImpl<&__uuidof(IOrvThumbnailGeneratorFactory)>,
      public IDispatchImpl<IOrvThumbnailGeneratorFactory, &__uuidof(IOrvThumbnailGeneratorFactory), &LIBID_OrvServerLib,
                           1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(CGeneratorFactory)

  BEGIN_COM_MAP(CGeneratorFactory)
  COM_INTERFACE_ENTRY(IOrvThumbnailGeneratorFactory)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_CreateGenerator)(BSTR strDataStorePath, IOrvThumbnailGenerator** ppGenerator) override {
    if (!ppGenerator) return Error(L"The out pointer is null.", __uuidof(IOrvThumbnailGeneratorFactory), E_POINTER);
    *ppGenerator = nullptr;
    // GetGenerator builds the store's key outside its own handler, so bad_alloc can arrive here; a
    // C++ exception must not cross the COM boundary.
    try {
      return GetGenerator(strDataStorePath, ppGenerator);
    } catch (const std::bad_alloc&) {
      return Error(L"Out of memory.", __uuidof(IOrvThumbnailGeneratorFactory), E_OUTOFMEMORY);
    }
  }
};

OBJECT_ENTRY_AUTO_ORDER(1, CLSID_OrvThumbnailGeneratorFactory, CGeneratorFactory)

}  // namespace orvserver

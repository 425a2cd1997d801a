// The module's other translation unit: the class ordered first, and the dual class.
#include "AtlModClasses.h"

ATLMOD_PLAIN_CLASS(CAtlModZulu, CLSID_AtlModZulu, 102)
OBJECT_ENTRY_AUTO_ORDER(1, CLSID_AtlModZulu, CAtlModZulu)

// IDispatch over this module's own TYPELIB 1 (the test executable has a TYPELIB 1 of its own).
class ATL_NO_VTABLE CAtlModDual : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CAtlModDual, &CLSID_AtlModDual>,
                                  public IDispatchImpl<IAtlModCalc, &__uuidof(IAtlModCalc), &LIBID_AtlModTestLib, 1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(105)
  BEGIN_COM_MAP(CAtlModDual)
  COM_INTERFACE_ENTRY(IAtlModCalc)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  STDMETHOD(Twice)(LONG value, LONG* result) override {
    if (!result) return E_POINTER;
    *result = 2 * value;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO_ORDER(4, CLSID_AtlModDual, CAtlModDual)

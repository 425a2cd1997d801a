// OrvItDual: an aggregatable class behind a dual interface described in the type library, which
// reports its failures as error information.

#include "OrvAtlBase.h"
#include "OrvItComServer.h"

namespace {

// ISupportErrorInfoImpl tells clients that failures of IOrvItDual carry error information, so they
// know to fetch what Fail sets.
class ATL_NO_VTABLE COrvItDual : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<COrvItDual, &CLSID_OrvItDual>,
                                 public ISupportErrorInfoImpl<&__uuidof(IOrvItDual)>,
                                 public IDispatchImpl<IOrvItDual, &__uuidof(IOrvItDual), &LIBID_OrvItComServerLib, 1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_AGGREGATABLE(COrvItDual)

  BEGIN_COM_MAP(COrvItDual)
  COM_INTERFACE_ENTRY(IOrvItDual)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  DECLARE_PROTECT_FINAL_CONSTRUCT()

  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    // The sum is formed in uint32_t, so an overflow wraps instead of being undefined: 2147483647 +
    // 1 gives -2147483648.
    if (!sum) return E_POINTER;
    *sum = (LONG)((uint32_t)a + (uint32_t)b);
    return S_OK;
  }

  STDMETHODIMP Echo(BSTR text, BSTR* copy) override {
    // The length comes from the BSTR itself, not from a terminator, so embedded nulls survive the
    // copy; a null text counts as length 0. The caller owns the copy and frees it with
    // SysFreeString.
    if (!copy) return E_POINTER;
    *copy = SysAllocStringLen(text, SysStringLen(text));
    return *copy ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP Fail(BSTR description, LONG hr) override {
    return Error(description ? description : L"", __uuidof(IOrvItDual), (HRESULT)hr);
  }

  STDMETHODIMP get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocString(L"OrvItDual");
    return *name ? S_OK : E_OUTOFMEMORY;
  }
};

OBJECT_ENTRY_AUTO_ORDER(1, CLSID_OrvItDual, COrvItDual)

}  // namespace

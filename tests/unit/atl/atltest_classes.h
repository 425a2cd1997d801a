// Test classes of the object framework built into the test executable itself: their interfaces
// (IAtlTestCalc is described by atltest.tlb.txt, embedded as the executable's TYPELIB 1), their
// CLSIDs and the calculator class, whose object-map line sits here in a header seen by several
// translation units on purpose (it must join the map once).
#pragma once

#include <atomic>

#include "OrvAtl.h"

ORV_DEFINE_GUID(LIBID_AtlTestLib, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C80");
ORV_DEFINE_GUID(CLSID_AtlTestCalc, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C81");
ORV_DEFINE_GUID(CLSID_AtlTestLifecycle, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C82");
ORV_DEFINE_GUID(CLSID_AtlTestNoAgg, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C83");
ORV_DEFINE_GUID(CLSID_AtlTestOuter, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C84");
ORV_DEFINE_GUID(CLSID_AtlTestConcurrent, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C85");
ORV_DEFINE_GUID(CLSID_AtlTestOnlyAgg, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C86");
ORV_DEFINE_GUID(CLSID_AtlTestOrderA, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C87");
ORV_DEFINE_GUID(CLSID_AtlTestOrderB, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C88");

interface IAtlTestCalc : public IDispatch {
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) = 0;
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(put_Name)(BSTR name) = 0;
  STDMETHOD(Describe)(BSTR text, VARIANT count, BSTR* result) = 0;
  STDMETHOD(Fail)(LONG code) = 0;
};
ORV_DEFINE_IID(IAtlTestCalc, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C90");

interface IAtlTestPlain : public IUnknown {
  STDMETHOD(Ping)(LONG* out) = 0;
};
ORV_DEFINE_IID(IAtlTestPlain, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C91");

interface IAtlTestOther : public IUnknown {
  STDMETHOD(Other)(LONG* out) = 0;
};
ORV_DEFINE_IID(IAtlTestOther, "6B1D3C20-7A4E-4F11-9C2B-1E0F5A6D7C92");

// The executable's module object (atltest_module.cpp).
class CAtlTestExeModule : public CAtlDllModuleT<CAtlTestExeModule> {
 public:
  DECLARE_LIBID(LIBID_AtlTestLib)
};
extern CAtlTestExeModule _AtlModule;

// A dual interface over the executable's own type library, with error information.
class ATL_NO_VTABLE CAtlTestCalc : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CAtlTestCalc, &CLSID_AtlTestCalc>,
                                   public ISupportErrorInfoImpl<&__uuidof(IAtlTestCalc)>,
                                   public IDispatchImpl<IAtlTestCalc, &__uuidof(IAtlTestCalc)> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CAtlTestCalc)
  COM_INTERFACE_ENTRY(IAtlTestCalc)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  STDMETHOD(get_Name)(BSTR* name) override { return m_name.CopyTo(name); }
  STDMETHOD(put_Name)(BSTR name) override {
    m_name = name;
    return S_OK;
  }
  STDMETHOD(Describe)(BSTR text, VARIANT count, BSTR* result) override {
    if (!result) return E_POINTER;
    CStringW out;
    if (count.vt == VT_ERROR && count.scode == DISP_E_PARAMNOTFOUND) {
      out.Format(L"%s (no count)", text ? text : L"");
    } else {
      CComVariant n;
      if (FAILED(n.ChangeType(VT_I4, &count))) return DISP_E_TYPEMISMATCH;
      out.Format(L"%s x%d", text ? text : L"", n.lVal);
    }
    *result = out.AllocSysString();
    return S_OK;
  }
  STDMETHOD(Fail)(LONG code) override { return Error(L"calc failed", __uuidof(IAtlTestCalc), code); }

 private:
  CComBSTR m_name;
};
OBJECT_ENTRY_AUTO(CLSID_AtlTestCalc, CAtlTestCalc)

// The lifecycle probe: counts its hooks, can be told to fail FinalConstruct, and hands out and
// releases an interface of its own inside FinalConstruct (safe only with the protection).
struct AtlTestLifecycleProbe {
  static inline std::atomic<HRESULT> finalConstructResult{S_OK};
  static inline std::atomic<int> finalConstructs{0};
  static inline std::atomic<int> finalReleases{0};
  static void Reset() {
    finalConstructResult = S_OK;
    finalConstructs = 0;
    finalReleases = 0;
  }
};

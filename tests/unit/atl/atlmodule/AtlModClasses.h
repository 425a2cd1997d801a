// The classes of the framework's small test module.
#pragma once

#include "AtlModTest.h"
#include "OrvAtl.h"

// A class with nothing but an identity and a registration script.
#define ATLMOD_PLAIN_CLASS(name, clsid, script)                                     \
  class ATL_NO_VTABLE name : public CComObjectRootEx<CComMultiThreadModel>,         \
                             public CComCoClass<name, &clsid>,                      \
                             public IDispatch {                                     \
   public:                                                                          \
    DECLARE_REGISTRY_RESOURCEID(script)                                             \
    BEGIN_COM_MAP(name)                                                             \
    COM_INTERFACE_ENTRY(IDispatch)                                                  \
    END_COM_MAP()                                                                   \
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }               \
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }  \
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {     \
      return E_NOTIMPL;                                                             \
    }                                                                               \
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
      return E_NOTIMPL;                                                             \
    }                                                                               \
  };

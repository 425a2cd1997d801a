// The module's two classes: the audio object (ReadPicture, WritePicture) and the plug-in factory.
// Both are free-threaded and keep no state of their own.
#pragma once

#include "OrvAtl.h"
#include "OrvItemPlugins.h"

namespace orv::itemplugins {

// Resource ids of the registration scripts.
enum : UINT { kAppIdScript = 101, kFactoryScript = 102, kAudioScript = 103 };

// Reached through its own interface only: the map has no IDispatch entry, unlike the factory's.
// ISupportErrorInfo has to stay in the map, because clients query it before relying on the error
// text these methods set.
class ATL_NO_VTABLE COrvItemAudio : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<COrvItemAudio, &CLSID_OrvItemAudio>,
                                    public IOrvItemAudio,
                                    public ISupportErrorInfoImpl<&IID_IOrvItemAudio> {
 public:
  DECLARE_REGISTRY_RESOURCEID(kAudioScript)
  DECLARE_NOT_AGGREGATABLE(COrvItemAudio)

  BEGIN_COM_MAP(COrvItemAudio)
  COM_INTERFACE_ENTRY(IOrvItemAudio)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_ReadPicture)(BSTR path, VARIANT* pPicture) override;
  STDMETHOD(raw_WritePicture)(BSTR path, VARIANT picture) override;
};

// IDispatchImpl answers late-bound calls from the type library, version 1.0. Those numbers must
// match the library that is registered, or name lookup and Invoke fail while direct vtable calls
// still work.
class ATL_NO_VTABLE COrvItemPluginFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvItemPluginFactory, &CLSID_OrvItemPluginFactory>,
      public IDispatchImpl<IOrvItemPluginFactory, &IID_IOrvItemPluginFactory, &LIBID_OrvItemPluginsLib, 1, 0>,
      public ISupportErrorInfoImpl<&IID_IOrvItemPluginFactory> {
 public:
  DECLARE_REGISTRY_RESOURCEID(kFactoryScript)
  DECLARE_NOT_AGGREGATABLE(COrvItemPluginFactory)

  BEGIN_COM_MAP(COrvItemPluginFactory)
  COM_INTERFACE_ENTRY(IOrvItemPluginFactory)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(raw_CreateWithMimeType)(BSTR mimeType, IUnknown** ppPlugin) override;
  // The result is a plain IUnknown, so a caller has to query it for the interface it wants.
  STDMETHOD(raw_CreateWithFile)(BSTR path, IUnknown** ppPlugin) override;
};

}  // namespace orv::itemplugins

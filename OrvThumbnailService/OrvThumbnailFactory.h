// COrvThumbnailFactory, the COM class OrvThumbnailFactory: the plug-in table read from the
// plug-in registration (OrvThumbnailPlugin.h), and CreatePlugin, which hands out the plug-in
// objects of an item's type.
//
// The table maps each registered MIME type, folded to lower case (A-Z only), to its plug-in
// objects by subkey name in code-unit order; that order is the order CreatePlugin hands them out
// in. The factory reads the registration when it is created and again after every change under
// the key, on its registry listener's thread, creating a new object for every (plug-in, type)
// pair each time; objects handed out before stay with their holders. A registered class that
// cannot be created, or that does not answer IOrvThumbnail, is left out with a WARNING line, and
// the other plug-ins of its types are served as usual.
//
// The factory lock serialises a reading and CreatePlugin, so CreatePlugin sees the table either
// before or after a reading, never half built.
#pragma once

#include <map>
#include <vector>

#include "OrvAtl.h"
#include "OrvItems.h"
#include "OrvThumbnailPlugin.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvThumbnailServiceModule.h"
#include "VekCOMUtils.h"
#include "VekLock.h"
#include "VekRegistryListener.h"

class ATL_NO_VTABLE COrvThumbnailFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<COrvThumbnailFactory, &CLSID_OrvThumbnailFactory>,
      public ISupportErrorInfo,
      public IDispatchImpl<IOrvThumbnailFactory, &__uuidof(IOrvThumbnailFactory), &LIBID_OrvThumbnailServiceLib, 1, 0>,
      public CVekRegistryListenerNotify {
 public:
  // The registry listener's change filter: name, attribute, last-set and security changes.
  static constexpr DWORD kChangeFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                         REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

  // Plug-in objects of one type by subkey name, exactly as the registry gives it.
  typedef std::map<CStringW, IOrvThumbnailPtr, SOrvCodeUnitLess> COrvPluginsBySubkey;
  // The table: folded MIME type to that type's plug-ins.
  typedef std::map<CStringW, COrvPluginsBySubkey, SOrvCodeUnitLess> COrvPluginTable;

  COrvThumbnailFactory();
  virtual ~COrvThumbnailFactory();

  DECLARE_REGISTRY_RESOURCEID(IDR_ORVTHUMBNAILFACTORY)

  BEGIN_COM_MAP(COrvThumbnailFactory)
  COM_INTERFACE_ENTRY(IOrvThumbnailFactory)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  DECLARE_PROTECT_FINAL_CONSTRUCT()

  // Reads the registration, then starts the listener on the registration key. A failure (a
  // missing key among them) is logged at WARNING and leaves the factory without a listener; the
  // object is made all the same.
  HRESULT FinalConstruct();
  // Stops the listener (waiting for a reading in progress), then empties the table and the
  // class-object cache.
  void FinalRelease();

  // ISupportErrorInfo: S_OK for IOrvThumbnailFactory only.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // IOrvThumbnailFactory: a new enumeration of the plug-in objects (VT_UNKNOWN elements) of the
  // item's "ItemType", matched ignoring the case of A-Z; empty for an item without a type and for
  // a type nobody serves. nFlags is not read.
  STDMETHOD(raw_CreatePlugin)(IOrvItem* piItem, VARIANT nFlags, IOrvEnum** ppiPlugin) override;

  // CVekRegistryListenerNotify, on the listener's thread: reads the registration again.
  void OnRegistryChange(const wchar_t* keyPath) override;

  // Rebuilds the table from the registry. Each subkey is read inside its own guard: a subkey that
  // fails logs one WARNING line and keeps the types it added before the failure.
  void LoadConfig();

 private:
  // Adds the subkey's types to the table, the caller holding the lock; throws at the first
  // failure. A type the subkey lists twice leaves its second object in `dropped`.
  void LoadPlugin(const CStringW& subkeyName, std::vector<IOrvThumbnailPtr>& dropped);
  // A new plug-in object of the class; throws when it cannot be made or is not a plug-in.
  IOrvThumbnailPtr CreatePluginObject(REFCLSID clsid);

  CVekCOMLock m_lock;                   // guards m_plugins
  CVekCOMClassFactory m_classFactory;   // plug-in classes and OrvEnum, until FinalRelease
  CVekRegistryListener m_listener;
  COrvPluginTable m_plugins;
};

// The item library's classes: OrvItem and OrvEnum (creatable), and the property collection and
// property snapshot that items hand out.
#pragma once

#include "ItemsCore.h"
#include "OrvAtl.h"

namespace orv::items {

// Declares four COM classes over one content model of items, properties and enumerations. Each
// also answers IOrvItemsNode, through which a holder of a plain object pointer can ask what kind
// it is and copy out its content. An item keeps its GUID and schema type itself but leaves its
// properties to a collection object of its own, so property lookups pass through to that
// collection. The collection and the property snapshot have no class object, so clients meet them
// only as results of other calls.
inline constexpr const wchar_t* kSourceItem = ORV_ITEMS_PROGID_ITEM;
inline constexpr const wchar_t* kSourceEnum = ORV_ITEMS_PROGID_ENUM;
inline constexpr const wchar_t* kSourceProperties = L"OrvItemsLib.OrvProperties";
inline constexpr const wchar_t* kSourceProperty = L"OrvItemsLib.OrvProperty";

// ---------------------------------------------------------------- the property collection
class ATL_NO_VTABLE COrvProperties
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IOrvProperties, &__uuidof(IOrvProperties), &LIBID_OrvItemsLib, 1, 0>,
      public ISupportErrorInfo,
      public IOrvItemsNode {
 public:
  // ATL answers IUnknown through the first entry, so that entry must stay a plain interface entry.
  // IOrvItemsNode is listed by its IID, which makes it reachable through QueryInterface although
  // it is no part of the dispatch interface.
  BEGIN_COM_MAP(COrvProperties)
  COM_INTERFACE_ENTRY(IOrvProperties)
  COM_INTERFACE_ENTRY(IOrvXmlObject)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY_IID(__uuidof(IOrvItemsNode), IOrvItemsNode)
  END_COM_MAP()

  // IOrvXmlObject
  STDMETHODIMP raw_ToXML(VARIANT vOptions, BSTR* pbstrXML) override;
  STDMETHODIMP raw_GetXML(BSTR* pbstrXML) override;
  STDMETHODIMP raw_FromXML(BSTR bstrXML) override;
  // IOrvProperties
  STDMETHODIMP raw_GetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT* pvValue) override;
  STDMETHODIMP raw_SetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue) override;
  STDMETHODIMP raw__NewEnum(IUnknown** ppEnum) override;
  STDMETHODIMP raw_GetCount(LONG* plCount) override;
  STDMETHODIMP raw_RemoveValue(BSTR bstrName, BSTR bstrNamespace) override;
  STDMETHODIMP raw_RemoveAll() override;
  STDMETHODIMP raw_GetProperty(VARIANT vIndex, IOrvProperty** ppProperty) override;
  STDMETHODIMP raw_HasProperty(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbHas) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
  // IOrvItemsNode
  Kind NodeKind() override { return kProperties; }
  const void* NodeModule() override { return ThisModuleTag(); }
  // Fills only the properties; the GUID and schema type in `out` stay as the caller left them.
  void NodeItem(ItemContent& out) override { Snapshot(out.properties); }
  void NodeEnum(EnumContent&) override {}
  bool NodeFind(std::wstring_view name, std::wstring_view ns, ValuePtr& value) override;

  // A copy of the map as it is now.
  void Snapshot(PropertyMap& out);
  // Replaces the whole map; the old values are let go of outside the lock.
  void Replace(PropertyMap&& map);

 private:
  // Shared by callers on different threads, so it is read and changed under the object's lock.
  // Letting go of a value can run the last Release of a foreign object, which may call back in;
  // that is why Replace does it outside the lock.
  PropertyMap map_;
};

// ---------------------------------------------------------------- a property snapshot
// Immutable once made, so it needs no lock.
class ATL_NO_VTABLE COrvProperty
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IOrvProperty, &__uuidof(IOrvProperty), &LIBID_OrvItemsLib, 1, 0>,
      public ISupportErrorInfo,
      public IOrvItemsNode {
 public:
  // IOrvXmlObject is not listed: raw_GetXML here belongs to IOrvProperty itself, so a
  // QueryInterface for IOrvXmlObject fails on a property while it succeeds on the other three
  // classes.
  BEGIN_COM_MAP(COrvProperty)
  COM_INTERFACE_ENTRY(IOrvProperty)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY_IID(__uuidof(IOrvItemsNode), IOrvItemsNode)
  END_COM_MAP()

  // A new snapshot of `property`, AddRef'd.
  static HRESULT Create(const Property& property, IOrvProperty** out);

  STDMETHODIMP raw_GetXML(BSTR* pbstrXML) override;
  STDMETHODIMP raw_GetVarType(LONG* pvt) override;
  // The numbers in the Reserved names are vtable slots counted from 0. IUnknown and IDispatch take
  // slots 0 to 6, raw_GetXML is 7 and raw_GetVarType 8, so this one is 9. They are overridden
  // because the class could not be instantiated with a pure method left over.
  STDMETHODIMP raw_Reserved9() override;
  STDMETHODIMP raw_GetName(BSTR* pbstrName) override;
  STDMETHODIMP raw_GetValue(VARIANT* pvValue) override;
  STDMETHODIMP raw_Reserved12() override;
  STDMETHODIMP raw_Reserved13() override;
  STDMETHODIMP raw_Reserved14() override;
  STDMETHODIMP raw_Reserved15() override;
  STDMETHODIMP raw_GetNamespace(BSTR* pbstrNamespace) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
  Kind NodeKind() override { return kProperty; }
  const void* NodeModule() override { return ThisModuleTag(); }
  // Leaves `out` untouched, which looks the same as an item without content. A caller has to look
  // at NodeKind before it trusts what NodeItem or NodeEnum gave.
  void NodeItem(ItemContent&) override {}
  void NodeEnum(EnumContent&) override {}
  bool NodeFind(std::wstring_view, std::wstring_view, ValuePtr&) override { return false; }

 private:
  Property property_;
};

// ---------------------------------------------------------------- the item
class ATL_NO_VTABLE COrvItem : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<COrvItem, &CLSID_OrvItem>,
                               public IDispatchImpl<IOrvItem, &__uuidof(IOrvItem), &LIBID_OrvItemsLib, 1, 0>,
                               public ISupportErrorInfo,
                               public IOrvItemsNode {
 public:
  // The resource number selects the registration script and differs from the enumeration's.
  // DECLARE_PROTECT_FINAL_CONSTRUCT holds an extra reference while FinalConstruct runs, so that a
  // passing AddRef and Release in there cannot delete the half-built item.
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(COrvItem)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(COrvItem)
  COM_INTERFACE_ENTRY(IOrvItem)
  COM_INTERFACE_ENTRY(IOrvXmlObject)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY_IID(__uuidof(IOrvItemsNode), IOrvItemsNode)
  END_COM_MAP()

  HRESULT FinalConstruct();
  // Runs after the last Release and before the destructor. properties_ is a raw pointer that
  // releases nothing by itself, so the item's reference to the collection ends here or not at all.
  void FinalRelease();

  // IOrvXmlObject
  STDMETHODIMP raw_ToXML(VARIANT vOptions, BSTR* pbstrXML) override;
  STDMETHODIMP raw_GetXML(BSTR* pbstrXML) override;
  STDMETHODIMP raw_FromXML(BSTR bstrXML) override;
  // IOrvItem
  STDMETHODIMP raw_GetGUID(BSTR* pbstrGUID) override;
  STDMETHODIMP raw_PutGUID(BSTR bstrGUID) override;
  STDMETHODIMP raw_GetSchemaType(BSTR* pbstrSchemaType) override;
  STDMETHODIMP raw_PutSchemaType(BSTR bstrSchemaType) override;
  STDMETHODIMP raw_GetProperties(IOrvProperties** ppProperties) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
  // IOrvItemsNode
  Kind NodeKind() override { return kItem; }
  const void* NodeModule() override { return ThisModuleTag(); }
  // The content comes from two objects: the two strings are here, the map is in the collection
  // with a lock of its own. Holding the item's lock therefore does not freeze the properties.
  void NodeItem(ItemContent& out) override;
  void NodeEnum(EnumContent&) override {}
  // Takes no lock of the item, because properties_ does not change after construction. It must not
  // be called on an item whose construction failed, since the pointer may still be null.
  bool NodeFind(std::wstring_view name, std::wstring_view ns, ValuePtr& value) override {
    return properties_->NodeFind(name, ns, value);
  }

  // Replaces the whole content.
  void Assign(ItemContent&& content);

 private:
  // Kept as text, not as a GUID structure. The XML reader stores the attribute as it finds it, so
  // this may be empty or not have the form of a GUID.
  std::wstring guid_;
  std::wstring schemaType_;
  // The item's own collection, made with the item and kept for its life.
  CComObject<COrvProperties>* properties_ = nullptr;
};

// ---------------------------------------------------------------- the enumeration
class ATL_NO_VTABLE COrvEnum : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<COrvEnum, &CLSID_OrvEnum>,
                               public IDispatchImpl<IOrvEnum, &__uuidof(IOrvEnum), &LIBID_OrvItemsLib, 1, 0>,
                               public ISupportErrorInfo,
                               public IOrvItemsNode {
 public:
  // No DECLARE_PROTECT_FINAL_CONSTRUCT as on the item, since this class has no FinalConstruct that
  // could take and drop references.
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(COrvEnum)

  BEGIN_COM_MAP(COrvEnum)
  COM_INTERFACE_ENTRY(IOrvEnum)
  COM_INTERFACE_ENTRY(IOrvXmlObject)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY_IID(__uuidof(IOrvItemsNode), IOrvItemsNode)
  END_COM_MAP()

  // IOrvXmlObject
  STDMETHODIMP raw_ToXML(VARIANT vOptions, BSTR* pbstrXML) override;
  STDMETHODIMP raw_GetXML(BSTR* pbstrXML) override;
  STDMETHODIMP raw_FromXML(BSTR bstrXML) override;
  // IOrvEnum
  STDMETHODIMP raw_Item(VARIANT vIndex, VARIANT* pvItem) override;
  STDMETHODIMP raw__NewEnum(IUnknown** ppEnum) override;
  STDMETHODIMP raw_Remove(VARIANT vIndex) override;
  STDMETHODIMP raw_Clear() override;
  STDMETHODIMP raw_Add(VARIANT vItem, VARIANT vIndex) override;
  // Slot 15 by the same count as in COrvProperty: the three XML methods take 7 to 9, and raw_Item
  // to raw_Add take 10 to 14.
  STDMETHODIMP raw_Reserved15() override;
  STDMETHODIMP raw_GetCount(LONG* plCount) override;
  STDMETHODIMP raw_Reserved17() override;
  STDMETHODIMP raw_Append(IOrvEnum* pEnum) override;
  STDMETHODIMP raw_Reserved19() override;
  STDMETHODIMP raw_Reserved20() override;
  STDMETHODIMP raw_Filter(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IOrvEnum** ppEnum) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
  // IOrvItemsNode
  Kind NodeKind() override { return kEnum; }
  const void* NodeModule() override { return ThisModuleTag(); }
  void NodeItem(ItemContent&) override {}
  // The only one of the four classes that gives anything here, as the others have no elements.
  void NodeEnum(EnumContent& out) override;
  bool NodeFind(std::wstring_view, std::wstring_view, ValuePtr&) override { return false; }

  // Replaces the elements.
  void Assign(EnumContent&& content);

 private:
  // The order is the order of the enumeration, and the XML reader appends in document order. An
  // element may be an item or another enumeration, and nothing in the vector keeps the same object
  // from standing in it twice.
  std::vector<ObjectPtr> elements_;
};

}  // namespace orv::items

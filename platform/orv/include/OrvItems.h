// The item library (OrvItemsLib): items, their property collections, properties and enumerations
// of items, with their XML text. The interfaces are dual and listed in vtable slot order
// (IUnknown's 3 and IDispatch's 4 slots first); the module's type library describes the same
// slots and DISPIDs. Methods named ReservedN keep a slot free and return E_NOTIMPL.
//
// Each method comes twice: `raw_X` returns the HRESULT; the inline `X` raises a _com_error (with
// the object's error information) on failure and returns the [retval].
//
// What the objects do, in short:
//  - An item keeps its GUID and schema type texts exactly as put (empty for a new item).
//    GetProperties returns the item's own live collection, the same object every time.
//  - Properties are kept in insertion order under (name, namespace URI), both compared exactly.
//    GetValue returns a copy; a missing property reads as VT_EMPTY with S_OK. SetValue stores a
//    deep copy (arrays copied, interfaces AddRef'd, by-reference values dereferenced) and keeps
//    the VARIANT type; an existing value is replaced in place. _NewEnum gives an IEnumVARIANT over
//    VT_DISPATCH snapshots answering IOrvProperty.
//  - An enumeration holds IDispatch objects in order. Item takes any integer VARIANT index from 0
//    (DISP_E_BADINDEX out of range) and returns VT_DISPATCH. Add takes a VT_DISPATCH or
//    VT_UNKNOWN object (VT_EMPTY or a null object: nothing, S_OK). Append adds the same objects
//    of another enumeration (NULL: nothing, S_OK). Filter makes a new enumeration of the elements
//    whose property converts to the value's type and equals it (texts ignoring the case of A-Z).
//  - The XML text: <item guid=".." schematype=".."><property name=".." namespace=".." vt="3">256
//    </property>...</item>, enumerations as <enum> around their elements; nested items and
//    enumerations inside their <property>. FromXML replaces everything; a wrong root, malformed
//    text, a DOCTYPE, nesting deeper than 64 objects or a text over 64 MiB (as BSTR bytes) give
//    E_INVALIDARG with the message, line and column in the error information.
//  - Objects are free-threaded; every failure sets error information (ISupportErrorInfo).
#pragma once

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvNamespaces.h"

// ---------------------------------------------------------------- library and classes
ORV_DEFINE_GUID(LIBID_OrvItemsLib, "60022071-F4AD-40B1-86A9-23968A931C95");
// A new, empty item: no GUID, no schema type, no properties.
ORV_DEFINE_GUID(CLSID_OrvItem, "306DF7C9-09CE-428A-8926-A5CB61F7DE13");
// A new, empty enumeration.
ORV_DEFINE_GUID(CLSID_OrvEnum, "3C49D121-922D-4EC9-B558-96E9117937CB");

#define ORV_ITEMS_PROGID_ITEM L"OrvItemsLib.OrvItem"
#define ORV_ITEMS_PROGID_ENUM L"OrvItemsLib.OrvEnum"

// The classes by name, so that __uuidof(OrvItemsLib::OrvItem) gives the CLSID.
namespace OrvItemsLib {
struct OrvItem;
struct OrvEnum;
}  // namespace OrvItemsLib
ORV_DEFINE_IID(OrvItemsLib::OrvItem, "306DF7C9-09CE-428A-8926-A5CB61F7DE13");
ORV_DEFINE_IID(OrvItemsLib::OrvEnum, "3C49D121-922D-4EC9-B558-96E9117937CB");

// ---------------------------------------------------------------- interfaces and smart pointers
struct IOrvXmlObject;
struct IOrvProperty;
struct IOrvProperties;
struct IOrvItem;
struct IOrvEnum;

ORV_DEFINE_IID(IOrvXmlObject, "4B274C7B-ADB5-49F5-B2B7-659F86EE8A9E");
ORV_DEFINE_IID(IOrvItem, "A039DC08-4058-41FA-A6AA-8D70AB5ADF16");
ORV_DEFINE_IID(IOrvProperties, "EBE5D1F4-805D-4190-8BBB-2567EB4AC27C");
ORV_DEFINE_IID(IOrvProperty, "87E79537-8921-4196-9BB4-1DCE0F8DF808");
ORV_DEFINE_IID(IOrvEnum, "34EB9D8D-F27A-4794-B281-C3B306A40887");

#define IID_IOrvXmlObject __uuidof(IOrvXmlObject)
#define IID_IOrvItem __uuidof(IOrvItem)
#define IID_IOrvProperties __uuidof(IOrvProperties)
#define IID_IOrvProperty __uuidof(IOrvProperty)
#define IID_IOrvEnum __uuidof(IOrvEnum)

_COM_SMARTPTR_TYPEDEF(IOrvXmlObject, __uuidof(IOrvXmlObject));
_COM_SMARTPTR_TYPEDEF(IOrvProperty, __uuidof(IOrvProperty));
_COM_SMARTPTR_TYPEDEF(IOrvProperties, __uuidof(IOrvProperties));
_COM_SMARTPTR_TYPEDEF(IOrvItem, __uuidof(IOrvItem));
_COM_SMARTPTR_TYPEDEF(IOrvEnum, __uuidof(IOrvEnum));

// The XML text of an object. The base of IOrvItem, IOrvProperties and IOrvEnum.
struct IOrvXmlObject : public IDispatch {
  // 7: the XML text; vOptions is not read (pass it omitted). The same text as GetXML.
  _bstr_t ToXML(const _variant_t& vOptions = vtMissing);
  // 8: the XML text.
  _bstr_t GetXML();
  // 9: replaces the whole content with what the text describes.
  HRESULT FromXML(_bstr_t bstrXML);

  virtual HRESULT STDMETHODCALLTYPE raw_ToXML(VARIANT vOptions, BSTR* pbstrXML) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetXML(BSTR* pbstrXML) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_FromXML(BSTR bstrXML) = 0;
};

// One property of a collection, as _NewEnum hands it out: a snapshot taken at that moment.
struct IOrvProperty : public IDispatch {
  // 7: the property as its XML element (<property name=".." namespace=".." vt="..">...</property>).
  _bstr_t GetXML();
  // 8: the VARIANT type of the value.
  LONG GetVarType();
  // 9
  HRESULT Reserved9();
  // 10: the name.
  _bstr_t GetName();
  // 11: a copy of the value.
  _variant_t GetValue();
  // 12 to 15
  HRESULT Reserved12();
  HRESULT Reserved13();
  HRESULT Reserved14();
  HRESULT Reserved15();
  // 16: the namespace URI.
  _bstr_t GetNamespace();

  virtual HRESULT STDMETHODCALLTYPE raw_GetXML(BSTR* pbstrXML) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetVarType(LONG* pvt) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved9() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetName(BSTR* pbstrName) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetValue(VARIANT* pvValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved12() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved13() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved14() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved15() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetNamespace(BSTR* pbstrNamespace) = 0;
};

// The properties of an item. Its XML root is <properties>.
struct IOrvProperties : public IOrvXmlObject {
  // 10: a copy of the value; VT_EMPTY when the item lacks the property.
  _variant_t GetValue(_bstr_t bstrName, _bstr_t bstrNamespace);
  // 11: adds the value, or replaces the one stored under (name, namespace) in its place.
  HRESULT SetValue(_bstr_t bstrName, _bstr_t bstrNamespace, const _variant_t& vValue);
  // 12: an IEnumVARIANT over VT_DISPATCH IOrvProperty snapshots, in insertion order.
  IUnknownPtr _NewEnum();
  // 13: the number of properties.
  LONG GetCount();
  // 14: removes the property: S_OK, or S_FALSE when there was none.
  HRESULT RemoveValue(_bstr_t bstrName, _bstr_t bstrNamespace);
  // 15: removes every property.
  HRESULT RemoveAll();
  // 16: the property at an integer position from 0 (DISP_E_BADINDEX out of range).
  IOrvPropertyPtr GetProperty(const _variant_t& vIndex);
  // 17: VARIANT_TRUE when the property is there, else VARIANT_FALSE.
  VARIANT_BOOL HasProperty(_bstr_t bstrName, _bstr_t bstrNamespace);

  virtual HRESULT STDMETHODCALLTYPE raw_GetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT* pvValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_SetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw__NewEnum(IUnknown** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* plCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_RemoveValue(BSTR bstrName, BSTR bstrNamespace) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_RemoveAll() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetProperty(VARIANT vIndex, IOrvProperty** ppProperty) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_HasProperty(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbHas) = 0;
};

// An item: a GUID text, a schema type and one property collection.
struct IOrvItem : public IOrvXmlObject {
  // 10: the GUID text exactly as put; empty for a new item.
  _bstr_t GetGUID();
  // 11
  HRESULT PutGUID(_bstr_t bstrGUID);
  // 12: the schema type; empty until one is set.
  _bstr_t GetSchemaType();
  // 13
  HRESULT PutSchemaType(_bstr_t bstrSchemaType);
  // 14: the item's own collection (the same object every time).
  IOrvPropertiesPtr GetProperties();

  virtual HRESULT STDMETHODCALLTYPE raw_GetGUID(BSTR* pbstrGUID) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_PutGUID(BSTR bstrGUID) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetSchemaType(BSTR* pbstrSchemaType) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_PutSchemaType(BSTR bstrSchemaType) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetProperties(IOrvProperties** ppProperties) = 0;
};

// An ordered collection of objects (items, mostly).
struct IOrvEnum : public IOrvXmlObject {
  // 10: the element at an integer index from 0, as VT_DISPATCH.
  _variant_t Item(const _variant_t& vIndex);
  // 11: an IEnumVARIANT over a snapshot of the elements (VT_DISPATCH).
  IUnknownPtr _NewEnum();
  // 12: removes the element at an integer index from 0.
  HRESULT Remove(const _variant_t& vIndex);
  // 13: removes every element.
  HRESULT Clear();
  // 14: appends a VT_DISPATCH or VT_UNKNOWN object, or inserts it before the integer index vIndex
  // (0 to the count) when that is given. VT_EMPTY or a null object: nothing, S_OK.
  HRESULT Add(const _variant_t& vItem, const _variant_t& vIndex = vtMissing);
  // 15
  HRESULT Reserved15();
  // 16: the number of elements.
  LONG GetCount();
  // 17
  HRESULT Reserved17();
  // 18: appends the elements of pEnum (the same objects), in order; NULL: nothing, S_OK.
  HRESULT Append(IOrvEnum* pEnum);
  // 19, 20
  HRESULT Reserved19();
  HRESULT Reserved20();
  // 21: a new enumeration of the elements whose property (name, namespace), converted to vValue's
  // type, equals vValue; texts compare ignoring the case of A-Z.
  IOrvEnumPtr Filter(_bstr_t bstrName, _bstr_t bstrNamespace, const _variant_t& vValue);

  virtual HRESULT STDMETHODCALLTYPE raw_Item(VARIANT vIndex, VARIANT* pvItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw__NewEnum(IUnknown** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Remove(VARIANT vIndex) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Add(VARIANT vItem, VARIANT vIndex) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved15() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* plCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved17() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Append(IOrvEnum* pEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved19() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Reserved20() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_Filter(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue,
                                               IOrvEnum** ppEnum) = 0;
};

// ---------------------------------------------------------------- raising wrappers
namespace orv::items_detail {
template <class I>
inline HRESULT Check(HRESULT hr, I* self) {
  if (FAILED(hr)) _com_issue_errorex(hr, self, __uuidof(I));
  return hr;
}
}  // namespace orv::items_detail

#define ORV_ITEMS_CHECK(Itf, call) ::orv::items_detail::Check<Itf>((call), this)

// IOrvXmlObject
inline _bstr_t IOrvXmlObject::ToXML(const _variant_t& vOptions) {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvXmlObject, raw_ToXML(vOptions, &out));
  return _bstr_t(out, false);
}
inline _bstr_t IOrvXmlObject::GetXML() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvXmlObject, raw_GetXML(&out));
  return _bstr_t(out, false);
}
inline HRESULT IOrvXmlObject::FromXML(_bstr_t bstrXML) { return ORV_ITEMS_CHECK(IOrvXmlObject, raw_FromXML(bstrXML)); }

// IOrvProperty
inline _bstr_t IOrvProperty::GetXML() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvProperty, raw_GetXML(&out));
  return _bstr_t(out, false);
}
inline LONG IOrvProperty::GetVarType() {
  LONG vt = 0;
  ORV_ITEMS_CHECK(IOrvProperty, raw_GetVarType(&vt));
  return vt;
}
inline HRESULT IOrvProperty::Reserved9() { return ORV_ITEMS_CHECK(IOrvProperty, raw_Reserved9()); }
inline _bstr_t IOrvProperty::GetName() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvProperty, raw_GetName(&out));
  return _bstr_t(out, false);
}
inline _variant_t IOrvProperty::GetValue() {
  VARIANT out;
  VariantInit(&out);
  ORV_ITEMS_CHECK(IOrvProperty, raw_GetValue(&out));
  return _variant_t(out, false);
}
inline HRESULT IOrvProperty::Reserved12() { return ORV_ITEMS_CHECK(IOrvProperty, raw_Reserved12()); }
inline HRESULT IOrvProperty::Reserved13() { return ORV_ITEMS_CHECK(IOrvProperty, raw_Reserved13()); }
inline HRESULT IOrvProperty::Reserved14() { return ORV_ITEMS_CHECK(IOrvProperty, raw_Reserved14()); }
inline HRESULT IOrvProperty::Reserved15() { return ORV_ITEMS_CHECK(IOrvProperty, raw_Reserved15()); }
inline _bstr_t IOrvProperty::GetNamespace() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvProperty, raw_GetNamespace(&out));
  return _bstr_t(out, false);
}

// IOrvProperties
inline _variant_t IOrvProperties::GetValue(_bstr_t bstrName, _bstr_t bstrNamespace) {
  VARIANT out;
  VariantInit(&out);
  ORV_ITEMS_CHECK(IOrvProperties, raw_GetValue(bstrName, bstrNamespace, &out));
  return _variant_t(out, false);
}
inline HRESULT IOrvProperties::SetValue(_bstr_t bstrName, _bstr_t bstrNamespace, const _variant_t& vValue) {
  return ORV_ITEMS_CHECK(IOrvProperties, raw_SetValue(bstrName, bstrNamespace, vValue));
}
inline IUnknownPtr IOrvProperties::_NewEnum() {
  IUnknown* out = nullptr;
  ORV_ITEMS_CHECK(IOrvProperties, raw__NewEnum(&out));
  return IUnknownPtr(out, false);
}
inline LONG IOrvProperties::GetCount() {
  LONG count = 0;
  ORV_ITEMS_CHECK(IOrvProperties, raw_GetCount(&count));
  return count;
}
inline HRESULT IOrvProperties::RemoveValue(_bstr_t bstrName, _bstr_t bstrNamespace) {
  return ORV_ITEMS_CHECK(IOrvProperties, raw_RemoveValue(bstrName, bstrNamespace));
}
inline HRESULT IOrvProperties::RemoveAll() { return ORV_ITEMS_CHECK(IOrvProperties, raw_RemoveAll()); }
inline IOrvPropertyPtr IOrvProperties::GetProperty(const _variant_t& vIndex) {
  IOrvProperty* out = nullptr;
  ORV_ITEMS_CHECK(IOrvProperties, raw_GetProperty(vIndex, &out));
  return IOrvPropertyPtr(out, false);
}
inline VARIANT_BOOL IOrvProperties::HasProperty(_bstr_t bstrName, _bstr_t bstrNamespace) {
  VARIANT_BOOL has = VARIANT_FALSE;
  ORV_ITEMS_CHECK(IOrvProperties, raw_HasProperty(bstrName, bstrNamespace, &has));
  return has;
}

// IOrvItem
inline _bstr_t IOrvItem::GetGUID() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvItem, raw_GetGUID(&out));
  return _bstr_t(out, false);
}
inline HRESULT IOrvItem::PutGUID(_bstr_t bstrGUID) { return ORV_ITEMS_CHECK(IOrvItem, raw_PutGUID(bstrGUID)); }
inline _bstr_t IOrvItem::GetSchemaType() {
  BSTR out = nullptr;
  ORV_ITEMS_CHECK(IOrvItem, raw_GetSchemaType(&out));
  return _bstr_t(out, false);
}
inline HRESULT IOrvItem::PutSchemaType(_bstr_t bstrSchemaType) {
  return ORV_ITEMS_CHECK(IOrvItem, raw_PutSchemaType(bstrSchemaType));
}
inline IOrvPropertiesPtr IOrvItem::GetProperties() {
  IOrvProperties* out = nullptr;
  ORV_ITEMS_CHECK(IOrvItem, raw_GetProperties(&out));
  return IOrvPropertiesPtr(out, false);
}

// IOrvEnum
inline _variant_t IOrvEnum::Item(const _variant_t& vIndex) {
  VARIANT out;
  VariantInit(&out);
  ORV_ITEMS_CHECK(IOrvEnum, raw_Item(vIndex, &out));
  return _variant_t(out, false);
}
inline IUnknownPtr IOrvEnum::_NewEnum() {
  IUnknown* out = nullptr;
  ORV_ITEMS_CHECK(IOrvEnum, raw__NewEnum(&out));
  return IUnknownPtr(out, false);
}
inline HRESULT IOrvEnum::Remove(const _variant_t& vIndex) { return ORV_ITEMS_CHECK(IOrvEnum, raw_Remove(vIndex)); }
inline HRESULT IOrvEnum::Clear() { return ORV_ITEMS_CHECK(IOrvEnum, raw_Clear()); }
inline HRESULT IOrvEnum::Add(const _variant_t& vItem, const _variant_t& vIndex) {
  return ORV_ITEMS_CHECK(IOrvEnum, raw_Add(vItem, vIndex));
}
inline HRESULT IOrvEnum::Reserved15() { return ORV_ITEMS_CHECK(IOrvEnum, raw_Reserved15()); }
inline LONG IOrvEnum::GetCount() {
  LONG count = 0;
  ORV_ITEMS_CHECK(IOrvEnum, raw_GetCount(&count));
  return count;
}
inline HRESULT IOrvEnum::Reserved17() { return ORV_ITEMS_CHECK(IOrvEnum, raw_Reserved17()); }
inline HRESULT IOrvEnum::Append(IOrvEnum* pEnum) { return ORV_ITEMS_CHECK(IOrvEnum, raw_Append(pEnum)); }
inline HRESULT IOrvEnum::Reserved19() { return ORV_ITEMS_CHECK(IOrvEnum, raw_Reserved19()); }
inline HRESULT IOrvEnum::Reserved20() { return ORV_ITEMS_CHECK(IOrvEnum, raw_Reserved20()); }
inline IOrvEnumPtr IOrvEnum::Filter(_bstr_t bstrName, _bstr_t bstrNamespace, const _variant_t& vValue) {
  IOrvEnum* out = nullptr;
  ORV_ITEMS_CHECK(IOrvEnum, raw_Filter(bstrName, bstrNamespace, vValue, &out));
  return IOrvEnumPtr(out, false);
}

#undef ORV_ITEMS_CHECK

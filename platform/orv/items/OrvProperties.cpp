// The property collection of an item, and the property snapshots its enumerator hands out.
#include "ItemsObjects.h"
#include "ItemsXml.h"
#include "OrvFormat.h"

namespace orv::items {

namespace {

// Keeps an item's properties in a locked map and hands out single entries as separate property
// objects. XML output and enumeration first copy the map under the lock and then work on the copy,
// so slow work does not block other callers. Whole-map changes go through Replace, which swaps
// maps. A property object is filled once by Create and only read afterwards, so it needs no lock
// and does not follow later changes to the collection.
const IID& kPropertiesIid = __uuidof(IOrvProperties);
const IID& kPropertyIid = __uuidof(IOrvProperty);

HRESULT PropertiesError(HRESULT hr, const std::wstring& text) { return ReportError(kSourceProperties, kPropertiesIid, hr, text); }
HRESULT PropertyError(HRESULT hr, const std::wstring& text) { return ReportError(kSourceProperty, kPropertyIid, hr, text); }

// _Copy<VARIANT> gives a client its own VariantCopy of each element, so the client clears what it
// receives without affecting the enumerator's items.
typedef CComObject<CComEnum<IEnumVARIANT, &__uuidof(IEnumVARIANT), VARIANT, _Copy<VARIANT>>> VariantEnumerator;

}  // namespace

// ---------------------------------------------------------------- COrvProperties
void COrvProperties::Snapshot(PropertyMap& out) {
  ObjectLock lock(this);
  out = map_;
}

void COrvProperties::Replace(PropertyMap&& map) {
  {
    ObjectLock lock(this);
    // After the swap the caller's map holds the old entries, and the swap with a temporary below
    // empties it. Callers must not expect their map to keep its content.
    map_.Swap(map);
  }
  // `map` now holds the old values; they go here, unlocked.
  PropertyMap().Swap(map);
}

// Copies the ValuePtr out under the lock, which lets GetValue run VariantCopy after the lock has
// been released. When nothing matches, `value` is left untouched.
bool COrvProperties::NodeFind(std::wstring_view name, std::wstring_view ns, ValuePtr& value) {
  ObjectLock lock(this);
  const Property* p = map_.Find(name, ns);
  if (!p) return false;
  value = p->value;
  return true;
}

STDMETHODIMP COrvProperties::raw_ToXML(VARIANT, BSTR* pbstrXML) { return raw_GetXML(pbstrXML); }

STDMETHODIMP COrvProperties::raw_GetXML(BSTR* pbstrXML) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    if (!pbstrXML) return PropertiesError(E_POINTER, L"IOrvProperties::GetXML: the result pointer is null");
    *pbstrXML = nullptr;
    PropertyMap snapshot;
    Snapshot(snapshot);
    ScratchText scratch;
    std::wstring& text = scratch.get();
    XmlError error;
    if (!WritePropertiesXml(snapshot, text, error)) return PropertiesError(error.hr, error.message);
    *pbstrXML = AllocBstr(text);
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw_FromXML(BSTR bstrXML) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    ParsedXml parsed;
    XmlError error;
    // The parse goes into a local, so on failure the map keeps its entries. On success the parsed
    // properties replace the whole map; they are not merged into it.
    if (!ReadXml(bstrXML, XmlRoot::Properties, parsed, error)) return PropertiesError(error.hr, error.message);
    Replace(std::move(parsed.item.properties));
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw_GetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT* pvValue) {
  if (!pvValue) return PropertiesError(E_POINTER, L"IOrvProperties::GetValue: the result pointer is null");
  // VariantInit does not free earlier content: this is an out parameter and may hold garbage on
  // entry. A missing name also ends in S_OK, so a caller who must detect absence should ask
  // HasProperty.
  VariantInit(pvValue);
  ValuePtr value;
  if (!NodeFind(View(bstrName), View(bstrNamespace), value)) return S_OK;  // missing: VT_EMPTY
  const HRESULT hr = VariantCopy(pvValue, &value->v);
  if (FAILED(hr)) return PropertiesError(hr, L"IOrvProperties::GetValue: the value could not be copied");
  return S_OK;
}

STDMETHODIMP COrvProperties::raw_SetValue(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    ValuePtr value;
    // The value is copied before the lock is taken, so a type that cannot be stored is reported
    // with the map unchanged.
    const HRESULT hr = CopyValue(vValue, value);
    if (FAILED(hr))
      return PropertiesError(hr, OrvFormatW(L"IOrvProperties::SetValue: a value of VARIANT type %u cannot be stored",
                                            (unsigned)vValue.vt));
    ValuePtr replaced;  // let go of after the lock
    // Locals are destroyed in reverse order, so the lock goes first and `replaced` after it.
    // Swapping the two declarations would free the old value while the lock is held.
    ObjectLock lock(this);
    replaced = map_.Set(View(bstrName), View(bstrNamespace), std::move(value));
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw__NewEnum(IUnknown** ppEnum) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    if (!ppEnum) return PropertiesError(E_POINTER, L"IOrvProperties::_NewEnum: the result pointer is null");
    *ppEnum = nullptr;
    PropertyMap snapshot;
    Snapshot(snapshot);
    std::vector<VARIANT> items;
    // With the room reserved, push_back need not allocate, so it cannot throw while `v` holds a
    // reference that is not yet in the vector.
    items.reserve(snapshot.Size());
    // VARIANT is a plain struct and the vector's destructor releases nothing, so the early returns
    // before Init call this to give the property references back.
    auto clear = [&items]() {
      for (VARIANT& v : items) VariantClear(&v);
    };
    for (const Property& p : snapshot.List()) {
      IOrvProperty* property = nullptr;
      const HRESULT hr = COrvProperty::Create(p, &property);
      if (FAILED(hr)) {
        clear();
        return PropertiesError(hr, L"IOrvProperties::_NewEnum: a property could not be made");
      }
      VARIANT v;
      v.vt = VT_DISPATCH;
      // The VARIANT takes over the one reference that Create returned, hence no further AddRef.
      v.pdispVal = property;
      items.push_back(v);
    }
    VariantEnumerator* enumerator = nullptr;
    HRESULT hr = VariantEnumerator::CreateInstance(&enumerator);
    if (FAILED(hr)) {
      clear();
      return PropertiesError(hr, L"IOrvProperties::_NewEnum: the enumerator could not be made");
    }
    // Holds the enumerator through Init and QueryInterface. On success the count goes from 1 to 2
    // and the Release below leaves 1 for the client; on failure that Release takes it from 1 to 0
    // and destroys the object.
    enumerator->AddRef();
    hr = enumerator->Init(std::move(items));  // takes the items over, also when it fails
    if (SUCCEEDED(hr)) hr = enumerator->QueryInterface(__uuidof(IUnknown), (void**)ppEnum);
    enumerator->Release();
    if (FAILED(hr)) return PropertiesError(hr, L"IOrvProperties::_NewEnum: the enumerator could not be made");
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw_GetCount(LONG* plCount) {
  if (!plCount) return PropertiesError(E_POINTER, L"IOrvProperties::GetCount: the result pointer is null");
  ObjectLock lock(this);
  *plCount = (LONG)map_.Size();
  return S_OK;
}

STDMETHODIMP COrvProperties::raw_RemoveValue(BSTR bstrName, BSTR bstrNamespace) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    ValuePtr removed;
    // Declared after `removed`, so the removed value outlives the lock. A name that is not there
    // gives S_FALSE, which still passes SUCCEEDED.
    ObjectLock lock(this);
    return map_.Remove(View(bstrName), View(bstrNamespace), removed) ? S_OK : S_FALSE;
  });
}

STDMETHODIMP COrvProperties::raw_RemoveAll() {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    // Going through Replace frees the old values outside the lock.
    Replace(PropertyMap());
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw_GetProperty(VARIANT vIndex, IOrvProperty** ppProperty) {
  return Guard(kSourceProperties, kPropertiesIid, [&]() -> HRESULT {
    if (!ppProperty) return PropertiesError(E_POINTER, L"IOrvProperties::GetProperty: the result pointer is null");
    *ppProperty = nullptr;
    int64_t index = 0;
    if (FAILED(IndexOf(vIndex, index)))
      return PropertiesError(DISP_E_TYPEMISMATCH, L"IOrvProperties::GetProperty: the index is not an integer");
    Property property;
    size_t count;
    {
      ObjectLock lock(this);
      count = map_.Size();
      // The index counts from zero: with 3 properties, 0 to 2 are found, while 3 or -1 leave
      // `property` empty. The comparison is done in 64 bits, before the cast to size_t, so a large
      // index cannot be cut down to a valid one.
      if (index >= 0 && (uint64_t)index < count) property = map_.List()[(size_t)index];
    }
    // An empty value doubles as the "not found" mark, which relies on map entries having a value.
    // The error is built here, after the lock, from the count read under it.
    if (!property.value)
      return PropertiesError(DISP_E_BADINDEX, OrvFormatW(L"IOrvProperties::GetProperty: index %I64d is out of range (%u properties)",
                                                         (long long)index, (unsigned)count));
    const HRESULT hr = COrvProperty::Create(property, ppProperty);
    if (FAILED(hr)) return PropertiesError(hr, L"IOrvProperties::GetProperty: the property could not be made");
    return S_OK;
  });
}

STDMETHODIMP COrvProperties::raw_HasProperty(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbHas) {
  if (!pbHas) return PropertiesError(E_POINTER, L"IOrvProperties::HasProperty: the result pointer is null");
  ObjectLock lock(this);
  *pbHas = map_.Find(View(bstrName), View(bstrNamespace)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP COrvProperties::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == __uuidof(IOrvProperties) || riid == __uuidof(IOrvXmlObject) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------- COrvProperty
HRESULT COrvProperty::Create(const Property& property, IOrvProperty** out) {
  *out = nullptr;
  CComObject<COrvProperty>* p = nullptr;
  HRESULT hr = CComObject<COrvProperty>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  // Takes the reference that the caller will own, before anything can throw.
  p->AddRef();
  // Copying the property may throw. The half-made object is then released, `out` stays null, and
  // the exception travels on to the Guard around the calling method.
  try {
    p->property_ = property;
  } catch (...) {
    p->Release();
    throw;
  }
  *out = p;
  return S_OK;
}

STDMETHODIMP COrvProperty::raw_GetXML(BSTR* pbstrXML) {
  return Guard(kSourceProperty, kPropertyIid, [&]() -> HRESULT {
    if (!pbstrXML) return PropertyError(E_POINTER, L"IOrvProperty::GetXML: the result pointer is null");
    *pbstrXML = nullptr;
    ScratchText scratch;
    std::wstring& text = scratch.get();
    XmlError error;
    if (!WritePropertyXml(property_, text, error)) return PropertyError(error.hr, error.message);
    *pbstrXML = AllocBstr(text);
    return S_OK;
  });
}

STDMETHODIMP COrvProperty::raw_GetVarType(LONG* pvt) {
  if (!pvt) return PropertyError(E_POINTER, L"IOrvProperty::GetVarType: the result pointer is null");
  *pvt = property_.value->v.vt;
  return S_OK;
}

STDMETHODIMP COrvProperty::raw_GetName(BSTR* pbstrName) {
  return Guard(kSourceProperty, kPropertyIid, [&]() -> HRESULT {
    if (!pbstrName) return PropertyError(E_POINTER, L"IOrvProperty::GetName: the result pointer is null");
    *pbstrName = AllocBstr(property_.name);
    return S_OK;
  });
}

STDMETHODIMP COrvProperty::raw_GetNamespace(BSTR* pbstrNamespace) {
  return Guard(kSourceProperty, kPropertyIid, [&]() -> HRESULT {
    if (!pbstrNamespace) return PropertyError(E_POINTER, L"IOrvProperty::GetNamespace: the result pointer is null");
    *pbstrNamespace = AllocBstr(property_.ns);
    return S_OK;
  });
}

STDMETHODIMP COrvProperty::raw_GetValue(VARIANT* pvValue) {
  if (!pvValue) return PropertyError(E_POINTER, L"IOrvProperty::GetValue: the result pointer is null");
  VariantInit(pvValue);
  // VariantCopy duplicates a string and adds a reference to an interface, so the client owns the
  // result and must clear it.
  const HRESULT hr = VariantCopy(pvValue, &property_.value->v);
  if (FAILED(hr)) return PropertyError(hr, L"IOrvProperty::GetValue: the value could not be copied");
  return S_OK;
}

// The reserved methods fail with E_NOTIMPL and an error text that names the method called.
STDMETHODIMP COrvProperty::raw_Reserved9() { return PropertyError(E_NOTIMPL, L"IOrvProperty::Reserved9 is not implemented"); }
STDMETHODIMP COrvProperty::raw_Reserved12() { return PropertyError(E_NOTIMPL, L"IOrvProperty::Reserved12 is not implemented"); }
STDMETHODIMP COrvProperty::raw_Reserved13() { return PropertyError(E_NOTIMPL, L"IOrvProperty::Reserved13 is not implemented"); }
STDMETHODIMP COrvProperty::raw_Reserved14() { return PropertyError(E_NOTIMPL, L"IOrvProperty::Reserved14 is not implemented"); }
STDMETHODIMP COrvProperty::raw_Reserved15() { return PropertyError(E_NOTIMPL, L"IOrvProperty::Reserved15 is not implemented"); }

STDMETHODIMP COrvProperty::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == __uuidof(IOrvProperty) ? S_OK : S_FALSE;
}

}  // namespace orv::items

// OrvEnum: an ordered collection of objects (IDispatch where they have one).
#include "ItemsObjects.h"
#include "ItemsXml.h"
#include "OrvFormat.h"

namespace orv::items {

namespace {

const IID& kEnumIid = __uuidof(IOrvEnum);
HRESULT EnumError(HRESULT hr, const std::wstring& text) { return ReportError(kSourceEnum, kEnumIid, hr, text); }

typedef CComObject<CComEnum<IEnumVARIANT, &__uuidof(IEnumVARIANT), VARIANT, _Copy<VARIANT>>> VariantEnumerator;

// Automation passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND; an empty
// VARIANT counts as omitted too, but VT_NULL does not.
bool IsMissing(const VARIANT& v) { return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND); }

// The elements of another enumeration (the same objects), read through its interface.
HRESULT ReadElements(IOrvEnum* source, std::vector<ObjectPtr>& out) {
  // A node gives its whole list in one call. Any other object is read by count and index in
  // separate calls, so if it shrinks meanwhile, a failing raw_Item ends the read with that error.
  if (IOrvItemsNode* node = NodeOf(source)) {
    EnumContent content;
    try {
      node->NodeEnum(content);
    } catch (...) {
      node->Release();
      throw;
    }
    node->Release();
    // This replaces what out held, while the loop below adds to it, so callers should pass an
    // empty vector.
    out = std::move(content.elements);
    return S_OK;
  }
  LONG count = 0;
  HRESULT hr = source->raw_GetCount(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count; ++i) {
    VARIANT index;
    index.vt = VT_I4;
    index.lVal = i;
    _variant_t element;
    if (FAILED(hr = source->raw_Item(index, &element))) return hr;
    if ((element.vt == VT_DISPATCH || element.vt == VT_UNKNOWN) && element.punkVal) {
      // The variant releases its own reference when it goes out of scope, so the adopted pointer
      // needs one of its own.
      element.punkVal->AddRef();
      out.push_back(AdoptAnyObject(element.punkVal));
    }
  }
  return S_OK;
}

// The value of an element's property, for Filter: false when the element is not an item or lacks
// the property.
bool ElementValue(IUnknown* element, std::wstring_view name, std::wstring_view ns, BSTR bstrName, BSTR bstrNamespace,
                  _variant_t& foreignValue, const VARIANT*& value, ValuePtr& own) {
  if (IOrvItemsNode* node = NodeOf(element)) {
    const bool found = node->NodeKind() == IOrvItemsNode::kItem && node->NodeFind(name, ns, own);
    node->Release();
    // The result points into own, or into foreignValue on the other path. The caller must keep
    // both alive for as long as it uses value.
    if (found) value = &own->v;
    return found;
  }
  IOrvItemPtr item(element);
  if (!item) return false;
  IOrvPropertiesPtr properties;
  // Failures of a foreign object count as "no such property", so one bad element does not stop the
  // whole filter.
  if (FAILED(item->raw_GetProperties(&properties)) || !properties) return false;
  VARIANT_BOOL has = VARIANT_FALSE;
  if (FAILED(properties->raw_HasProperty(bstrName, bstrNamespace, &has)) || has == VARIANT_FALSE) return false;
  if (FAILED(properties->raw_GetValue(bstrName, bstrNamespace, &foreignValue))) return false;
  value = &foreignValue;
  return true;
}

}  // namespace

// Copies the list under the lock, but the copy refers to the same objects. Callers work on it
// unlocked, and later additions or removals do not show in it.
void COrvEnum::NodeEnum(EnumContent& out) {
  ObjectLock lock(this);
  out.elements = elements_;
}

// Replaces the whole list by a swap, so the lock is held only briefly. Releasing an object can run
// its destructor, and with it code that calls back into this enumeration, which is why the old
// list is emptied after the lock.
void COrvEnum::Assign(EnumContent&& content) {
  {
    ObjectLock lock(this);
    elements_.swap(content.elements);
  }
  // The old elements go here, unlocked.
  std::vector<ObjectPtr>().swap(content.elements);
}

// The VARIANT argument is ignored; the result is that of GetXML.
STDMETHODIMP COrvEnum::raw_ToXML(VARIANT, BSTR* pbstrXML) { return raw_GetXML(pbstrXML); }

STDMETHODIMP COrvEnum::raw_GetXML(BSTR* pbstrXML) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    if (!pbstrXML) return EnumError(E_POINTER, L"IOrvEnum::GetXML: the result pointer is null");
    *pbstrXML = nullptr;
    EnumContent content;
    // Writing goes through nested objects and may call foreign ones, so it works on a snapshot and
    // not under this object's lock.
    NodeEnum(content);
    ScratchText scratch;
    std::wstring& text = scratch.get();
    XmlError error;
    if (!WriteEnumXml(content, text, error)) return EnumError(error.hr, error.message);
    *pbstrXML = AllocBstr(text);
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_FromXML(BSTR bstrXML) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    ParsedXml parsed;
    XmlError error;
    // The text is parsed completely before Assign is reached, so text with an error leaves the
    // present elements as they were. Good text replaces them and is not added to them.
    if (!ReadXml(bstrXML, XmlRoot::Enum, parsed, error)) return EnumError(error.hr, error.message);
    Assign(std::move(parsed.enumeration));
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_Item(VARIANT vIndex, VARIANT* pvItem) {
  if (!pvItem) return EnumError(E_POINTER, L"IOrvEnum::Item: the result pointer is null");
  VariantInit(pvItem);
  int64_t index = 0;
  if (FAILED(IndexOf(vIndex, index)))
    return EnumError(DISP_E_TYPEMISMATCH, OrvFormatW(L"IOrvEnum::Item: the index (VARIANT type %u) is not an integer",
                                                     (unsigned)vIndex.vt));
  // Holds the object after the lock ends, so a Remove on another thread cannot destroy it before
  // the AddRef below. It stays null for an index out of range: with 3 elements, 0 to 2 find one,
  // while -1 and 3 do not.
  ObjectPtr element;
  size_t count;
  {
    ObjectLock lock(this);
    count = elements_.size();
    if (index >= 0 && (uint64_t)index < count) element = elements_[(size_t)index];
  }
  if (!element)
    return EnumError(DISP_E_BADINDEX, OrvFormatW(L"IOrvEnum::Item: index %I64d is out of range (%u elements)",
                                                 (long long)index, (unsigned)count));
  // This reference belongs to the caller, who gives it up by clearing the VARIANT.
  element->p->AddRef();
  pvItem->vt = element->Vt();
  pvItem->punkVal = element->p;
  return S_OK;
}

STDMETHODIMP COrvEnum::raw__NewEnum(IUnknown** ppEnum) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    if (!ppEnum) return EnumError(E_POINTER, L"IOrvEnum::_NewEnum: the result pointer is null");
    *ppEnum = nullptr;
    EnumContent content;
    NodeEnum(content);
    std::vector<VARIANT> items;
    // Reserving first means push_back cannot throw after the AddRef in the loop, which would leave
    // a reference that nobody releases.
    items.reserve(content.elements.size());
    for (const ObjectPtr& element : content.elements) {
      VARIANT v;
      v.vt = element->Vt();
      v.punkVal = element->p;
      element->p->AddRef();
      items.push_back(v);
    }
    VariantEnumerator* enumerator = nullptr;
    HRESULT hr = VariantEnumerator::CreateInstance(&enumerator);
    if (FAILED(hr)) {
      // Plain VARIANTs have no destructor, so the references taken above must be given back by
      // hand.
      for (VARIANT& v : items) VariantClear(&v);
      return EnumError(hr, L"IOrvEnum::_NewEnum: the enumerator could not be made");
    }
    // A new object starts with a count of zero. This reference keeps it alive through Init and
    // QueryInterface; the Release below leaves the caller's reference as the only one, or destroys
    // the enumerator if either step failed.
    enumerator->AddRef();
    hr = enumerator->Init(std::move(items));
    if (SUCCEEDED(hr)) hr = enumerator->QueryInterface(__uuidof(IUnknown), (void**)ppEnum);
    enumerator->Release();
    if (FAILED(hr)) return EnumError(hr, L"IOrvEnum::_NewEnum: the enumerator could not be made");
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_Remove(VARIANT vIndex) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    int64_t index = 0;
    if (FAILED(IndexOf(vIndex, index)))
      return EnumError(DISP_E_TYPEMISMATCH, L"IOrvEnum::Remove: the index is not an integer");
    ObjectPtr removed;  // let go of after the lock
    size_t count;
    {
      ObjectLock lock(this);
      count = elements_.size();
      if (index >= 0 && (uint64_t)index < count) {
        // Moved out first, so that erase only closes the gap and does not release the object under
        // the lock. The elements after it move down by one: removing index 1 of 3 makes the old
        // index 2 the new 1.
        removed = std::move(elements_[(size_t)index]);
        elements_.erase(elements_.begin() + (ptrdiff_t)index);
      }
    }
    if (!removed)
      return EnumError(DISP_E_BADINDEX, OrvFormatW(L"IOrvEnum::Remove: index %I64d is out of range (%u elements)",
                                                   (long long)index, (unsigned)count));
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_Clear() {
  Assign(EnumContent());
  return S_OK;
}

STDMETHODIMP COrvEnum::raw_Add(VARIANT vItem, VARIANT vIndex) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    _variant_t direct;
    const VARIANT* item = &vItem;
    // Script languages often pass variables by reference. VariantCopyInd follows the reference,
    // and direct owns the copy that item then points to.
    if (vItem.vt & VT_BYREF) {
      const HRESULT hr = VariantCopyInd(&direct, &vItem);
      if (FAILED(hr)) return EnumError(hr, L"IOrvEnum::Add: the value could not be read");
      item = &direct;
    }
    // An empty value, like a null object pointer below, is accepted and adds nothing. VT_NULL is
    // not included and gives a type mismatch.
    if (item->vt == VT_EMPTY) return S_OK;
    if (item->vt != VT_DISPATCH && item->vt != VT_UNKNOWN)
      return EnumError(DISP_E_TYPEMISMATCH,
                       OrvFormatW(L"IOrvEnum::Add: the value is not an object (VT_DISPATCH or VT_UNKNOWN) but of VARIANT type %u",
                                  (unsigned)item->vt));
    if (!item->punkVal) return S_OK;

    bool insert = !IsMissing(vIndex);
    int64_t index = 0;
    if (insert && FAILED(IndexOf(vIndex, index)))
      return EnumError(DISP_E_TYPEMISMATCH, L"IOrvEnum::Add: the index is not an integer");

    // The reference is for AdoptAnyObject to take over; the caller keeps the one in its argument.
    // This is done before the lock, so the object is not called while the list is held.
    item->punkVal->AddRef();
    ObjectPtr element = AdoptAnyObject(item->punkVal);

    size_t count;
    {
      ObjectLock lock(this);
      count = elements_.size();
      if (!insert) {
        elements_.push_back(std::move(element));
      } else if (index >= 0 && (uint64_t)index <= count) {
        elements_.insert(elements_.begin() + (ptrdiff_t)index, std::move(element));
      }
    }
    if (element)  // not taken: the index was out of range
      return EnumError(DISP_E_BADINDEX, OrvFormatW(L"IOrvEnum::Add: index %I64d is out of range (%u elements)",
                                                   (long long)index, (unsigned)count));
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_GetCount(LONG* plCount) {
  if (!plCount) return EnumError(E_POINTER, L"IOrvEnum::GetCount: the result pointer is null");
  ObjectLock lock(this);
  *plCount = (LONG)elements_.size();
  return S_OK;
}

STDMETHODIMP COrvEnum::raw_Append(IOrvEnum* pEnum) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    if (!pEnum) return S_OK;
    std::vector<ObjectPtr> more;
    // The other list is read in full before this one is locked. pEnum may therefore be this same
    // enumeration: more is a separate copy, and 3 elements become 6. On failure nothing has been
    // added yet.
    const HRESULT hr = ReadElements(pEnum, more);
    if (FAILED(hr)) return EnumError(hr, L"IOrvEnum::Append: the elements of the other enumeration could not be read");
    ObjectLock lock(this);
    elements_.insert(elements_.end(), more.begin(), more.end());
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_Filter(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IOrvEnum** ppEnum) {
  return Guard(kSourceEnum, kEnumIid, [&]() -> HRESULT {
    if (!ppEnum) return EnumError(E_POINTER, L"IOrvEnum::Filter: the result pointer is null");
    *ppEnum = nullptr;
    ValuePtr target;
    // The wanted value is copied once, before the elements are visited, and each comparison uses
    // that copy.
    HRESULT hr = CopyValue(vValue, target);
    if (FAILED(hr)) return EnumError(hr, L"IOrvEnum::Filter: the value could not be read");
    EnumContent all;
    NodeEnum(all);
    EnumContent matching;
    const std::wstring_view name = View(bstrName), ns = View(bstrNamespace);
    for (const ObjectPtr& element : all.elements) {
      // These hold what value points to, so they must live until MatchesFilter has returned. value
      // is set only when ElementValue returns true, so the order of the two conditions matters.
      _variant_t foreignValue;
      const VARIANT* value = nullptr;
      ValuePtr own;
      if (ElementValue(element->p, name, ns, bstrName, bstrNamespace, foreignValue, value, own) &&
          MatchesFilter(*value, target->v))
        matching.elements.push_back(element);
    }
    // The result is a new enumeration that shares the matching objects. When nothing matches it is
    // empty, which is not an error.
    hr = NewEnum(std::move(matching), ppEnum);
    if (FAILED(hr)) return EnumError(hr, L"IOrvEnum::Filter: the result could not be made");
    return S_OK;
  });
}

STDMETHODIMP COrvEnum::raw_Reserved15() { return EnumError(E_NOTIMPL, L"IOrvEnum::Reserved15 is not implemented"); }
STDMETHODIMP COrvEnum::raw_Reserved17() { return EnumError(E_NOTIMPL, L"IOrvEnum::Reserved17 is not implemented"); }
STDMETHODIMP COrvEnum::raw_Reserved19() { return EnumError(E_NOTIMPL, L"IOrvEnum::Reserved19 is not implemented"); }
STDMETHODIMP COrvEnum::raw_Reserved20() { return EnumError(E_NOTIMPL, L"IOrvEnum::Reserved20 is not implemented"); }

STDMETHODIMP COrvEnum::InterfaceSupportsErrorInfo(REFIID riid) {
  // Clients ask this before they trust the error text set for an interface; S_FALSE tells them
  // that none is offered for that one.
  return riid == __uuidof(IOrvEnum) || riid == __uuidof(IOrvXmlObject) ? S_OK : S_FALSE;
}

HRESULT NewEnum(EnumContent&& content, IOrvEnum** out) {
  *out = nullptr;
  CComObject<COrvEnum>* enumeration = nullptr;
  const HRESULT hr = CComObject<COrvEnum>::CreateInstance(&enumeration);
  if (FAILED(hr)) return hr;
  // Taken before anything else is done with the object, whose count starts at zero. This one
  // reference passes to the caller through out, so there is no Release here.
  enumeration->AddRef();
  enumeration->Assign(std::move(content));
  *out = enumeration;
  return S_OK;
}

HRESULT NewEnum(EnumContent&& content, IDispatch** out) {
  IOrvEnum* enumeration = nullptr;
  // The other overload sets its result to null first, so a failure leaves null in out here as
  // well. The reference it returns is passed on with the pointer, without another AddRef.
  const HRESULT hr = NewEnum(std::move(content), &enumeration);
  *out = enumeration;
  return hr;
}

OBJECT_ENTRY_AUTO_ORDER(2, CLSID_OrvEnum, COrvEnum)

}  // namespace orv::items

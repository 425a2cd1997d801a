// OrvItem: a GUID text, a schema type and the item's own property collection.
#include "ItemsObjects.h"
#include "ItemsXml.h"

namespace orv::items {

namespace {
// An item holds a GUID text, a schema type and a reference to a separate collection object. Its
// lock covers only the two strings, while the collection guards its own map. XML output starts
// from a copy made by NodeItem, and new content from FromXML or NewItem arrives through Assign.
// FinalConstruct has to succeed first, because these paths use properties_ without a null check.
const IID& kItemIid = __uuidof(IOrvItem);
HRESULT ItemError(HRESULT hr, const std::wstring& text) { return ReportError(kSourceItem, kItemIid, hr, text); }
}  // namespace

HRESULT COrvItem::FinalConstruct() {
  HRESULT hr = CComObject<COrvProperties>::CreateInstance(&properties_);
  if (FAILED(hr)) return hr;
  // CreateInstance leaves the count at zero; this is the item's own reference, given back in
  // FinalRelease.
  properties_->AddRef();
  return S_OK;
}

void COrvItem::FinalRelease() {
  // The CComObject destructor runs FinalRelease even when FinalConstruct failed, so the pointer
  // can be null here.
  if (properties_) properties_->Release();
  properties_ = nullptr;
}

// Each half of the copy is consistent in itself, but an Assign on another thread can land between
// the two.
void COrvItem::NodeItem(ItemContent& out) {
  {
    ObjectLock lock(this);
    out.guid = guid_;
    out.schemaType = schemaType_;
  }
  // The item first, then its collection: never both locks at once.
  properties_->Snapshot(out.properties);
}

// Swapping leaves the old strings in `content`, so they are freed by its owner after the lock is
// gone.
void COrvItem::Assign(ItemContent&& content) {
  {
    ObjectLock lock(this);
    guid_.swap(content.guid);
    schemaType_.swap(content.schemaType);
  }
  properties_->Replace(std::move(content.properties));
}

STDMETHODIMP COrvItem::raw_ToXML(VARIANT, BSTR* pbstrXML) { return raw_GetXML(pbstrXML); }

STDMETHODIMP COrvItem::raw_GetXML(BSTR* pbstrXML) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    if (!pbstrXML) return ItemError(E_POINTER, L"IOrvItem::GetXML: the result pointer is null");
    *pbstrXML = nullptr;
    ItemContent content;
    NodeItem(content);
    ScratchText scratch;
    std::wstring& text = scratch.get();
    XmlError error;
    if (!WriteItemXml(content, text, error)) return ItemError(error.hr, error.message);
    *pbstrXML = AllocBstr(text);
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_FromXML(BSTR bstrXML) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    ParsedXml parsed;
    XmlError error;
    // Parsing fills a local, so bad XML leaves the item as it was.
    if (!ReadXml(bstrXML, XmlRoot::Item, parsed, error)) return ItemError(error.hr, error.message);
    Assign(std::move(parsed.item));
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_GetGUID(BSTR* pbstrGUID) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    if (!pbstrGUID) return ItemError(E_POINTER, L"IOrvItem::GetGUID: the result pointer is null");
    ObjectLock lock(this);
    *pbstrGUID = AllocBstr(guid_);
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_PutGUID(BSTR bstrGUID) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    std::wstring text(View(bstrGUID));
    ObjectLock lock(this);
    // The old text moves into `text`, which was declared before the lock and is therefore
    // destroyed after it.
    guid_.swap(text);
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_GetSchemaType(BSTR* pbstrSchemaType) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    if (!pbstrSchemaType) return ItemError(E_POINTER, L"IOrvItem::GetSchemaType: the result pointer is null");
    ObjectLock lock(this);
    *pbstrSchemaType = AllocBstr(schemaType_);
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_PutSchemaType(BSTR bstrSchemaType) {
  return Guard(kSourceItem, kItemIid, [&]() -> HRESULT {
    std::wstring text(View(bstrSchemaType));
    ObjectLock lock(this);
    schemaType_.swap(text);
    return S_OK;
  });
}

STDMETHODIMP COrvItem::raw_GetProperties(IOrvProperties** ppProperties) {
  if (!ppProperties) return ItemError(E_POINTER, L"IOrvItem::GetProperties: the result pointer is null");
  // The client gets the live collection, not a copy, so its changes show in the item. No lock is
  // needed, as the pointer stays the same from FinalConstruct to FinalRelease.
  properties_->AddRef();
  *ppProperties = properties_;
  return S_OK;
}

STDMETHODIMP COrvItem::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == __uuidof(IOrvItem) || riid == __uuidof(IOrvXmlObject) ? S_OK : S_FALSE;
}

HRESULT NewItem(ItemContent&& content, IDispatch** out) {
  *out = nullptr;
  CComObject<COrvItem>* item = nullptr;
  const HRESULT hr = CComObject<COrvItem>::CreateInstance(&item);
  if (FAILED(hr)) return hr;
  // This reference passes to the caller through `out`.
  item->AddRef();
  item->Assign(std::move(content));
  *out = static_cast<IOrvItem*>(item);
  return S_OK;
}

OBJECT_ENTRY_AUTO_ORDER(1, CLSID_OrvItem, COrvItem)

}  // namespace orv::items

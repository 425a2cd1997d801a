/*
 * Holds the shared groundwork of items and enumerations. Incoming VARIANTs and interface pointers
 * are turned into reference-counted holders that own them, and the property map stores such
 * holders by name and namespace. Filtering converts a stored value to the target's type before
 * comparing. Ownership passes at each Adopt call, and the out-of-memory paths differ: AdoptValue
 * leaves the VARIANT with its caller, while the object functions release the reference they were
 * given.
 */
#include "ItemsCore.h"

#include <cstring>
#include <new>

namespace orv::items {

// ---------------------------------------------------------------- values and element references
ValuePtr AdoptValue(VARIANT& v) {
  // Allocated before `v` is touched, so if this throws the caller still owns `v` and must clear
  // it, as CopyValue does.
  auto value = std::make_shared<Value>();
  std::memcpy(&value->v, &v, sizeof(VARIANT));
  // The bytes, with any string or interface pointer in them, now belong to `value`; a later
  // VariantClear of `v` must not free them again.
  v.vt = VT_EMPTY;
  return value;
}

HRESULT CopyValue(const VARIANT& src, ValuePtr& out) {
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopyInd(&copy, &src);
  if (FAILED(hr)) return hr;
  if (copy.vt & VT_BYREF) {
    // A VT_VARIANT reference to a reference: one more step, and no further.
    VARIANT inner;
    VariantInit(&inner);
    hr = VariantCopyInd(&inner, &copy);
    VariantClear(&copy);
    if (FAILED(hr)) return hr;
    if (inner.vt & VT_BYREF) return DISP_E_BADVARTYPE;
    // Ownership moves with the plain assignment, so `inner` is not cleared.
    copy = inner;
  }
  try {
    out = AdoptValue(copy);
  } catch (...) {
    VariantClear(&copy);
    throw;
  }
  return S_OK;
}

ObjectPtr AdoptObject(IDispatch* p) {
  try {
    return std::make_shared<const ObjectRef>(p, true);
  } catch (...) {
    if (p) p->Release();
    throw;
  }
}

ObjectPtr AdoptAnyObject(IUnknown* p) {
  IDispatch* dispatch = nullptr;
  if (SUCCEEDED(p->QueryInterface(__uuidof(IDispatch), (void**)&dispatch)) && dispatch) {
    // QueryInterface added a reference of its own for `dispatch`, so the one handed over on `p` is
    // surplus.
    p->Release();
    return AdoptObject(dispatch);
  }
  try {
    return std::make_shared<const ObjectRef>(p, false);
  } catch (...) {
    p->Release();
    throw;
  }
}

// ---------------------------------------------------------------- the property map
namespace {
// The ninth property brings the index into being; removing back down to eight drops it.
constexpr size_t kLinearLimit = 8;
constexpr size_t kNotFound = ~size_t(0);
}  // namespace

uint64_t PropertyMap::Hash(std::wstring_view name, std::wstring_view ns) {
  // FNV-1a, fed whole characters instead of bytes.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint32_t unit) {
    h ^= unit;
    h *= 1099511628211ull;
  };
  for (wchar_t c : name) mix((uint32_t)c);
  mix(0xFFFFFFFFu);  // no code point: keeps ("ab", "c") apart from ("a", "bc")
  for (wchar_t c : ns) mix((uint32_t)c);
  // Folds high bits into the low ones, the only ones the index mask keeps.
  return h ^ (h >> 29);
}

size_t PropertyMap::Locate(std::wstring_view name, std::wstring_view ns) const {
  if (index_.empty()) {
    for (size_t i = 0; i < list_.size(); ++i)
      if (list_[i].name == name && list_[i].ns == ns) return i;
    return kNotFound;
  }
  // The capacity is a power of two, so the mask acts as a modulo: in a table of 32, a probe at
  // slot 31 goes on to slot 0. At most half the slots are used, so the search always meets a match
  // or a free slot.
  const size_t mask = index_.size() - 1;
  for (size_t s = (size_t)Hash(name, ns) & mask;; s = (s + 1) & mask) {
    const uint32_t slot = index_[s];
    // A free slot can end the search because Remove never frees a single slot; it discards the
    // whole index.
    if (slot == 0) return kNotFound;
    const Property& p = list_[slot - 1];
    if (p.name == name && p.ns == ns) return slot - 1;
  }
}

void PropertyMap::Insert(uint64_t hash, uint32_t position) {
  const size_t mask = index_.size() - 1;
  size_t s = (size_t)hash & mask;
  while (index_[s] != 0) s = (s + 1) & mask;
  index_[s] = position + 1;
}

void PropertyMap::Rebuild() {
  // Doubles until at least half the slots stay free: 9 properties fit in 32, 17 need 34 and so get
  // 64.
  size_t capacity = 32;
  while (capacity < list_.size() * 2) capacity *= 2;
  index_.assign(capacity, 0);
  for (size_t i = 0; i < list_.size(); ++i) Insert(Hash(list_[i].name, list_[i].ns), (uint32_t)i);
}

const Property* PropertyMap::Find(std::wstring_view name, std::wstring_view ns) const {
  const size_t i = Locate(name, ns);
  return i == kNotFound ? nullptr : &list_[i];
}

ValuePtr PropertyMap::Set(std::wstring_view name, std::wstring_view ns, ValuePtr value) {
  const size_t i = Locate(name, ns);
  if (i != kNotFound) {
    ValuePtr old = std::move(list_[i].value);
    list_[i].value = std::move(value);
    return old;
  }
  list_.push_back(Property{std::wstring(name), std::wstring(ns), std::move(value)});
  // The new property is already in the list, so Rebuild indexes it too. With 32 slots the 16th is
  // simply inserted (32 > 32 is false) and the 17th causes a rebuild.
  if (index_.empty()) {
    if (list_.size() > kLinearLimit) Rebuild();
  } else if (list_.size() * 2 > index_.size()) {
    Rebuild();
  } else {
    Insert(Hash(name, ns), (uint32_t)(list_.size() - 1));
  }
  return nullptr;
}

bool PropertyMap::Remove(std::wstring_view name, std::wstring_view ns, ValuePtr& removed) {
  const size_t i = Locate(name, ns);
  if (i == kNotFound) return false;
  removed = std::move(list_[i].value);
  list_.erase(list_.begin() + (ptrdiff_t)i);
  // Positions after it moved down: index again (or search in order once small).
  index_.clear();
  if (list_.size() > kLinearLimit) Rebuild();
  return true;
}

// ---------------------------------------------------------------- the module's own objects
const void* ThisModuleTag() {
  // Only the address matters: each loaded copy of the library has its own static, so the addresses
  // differ.
  static const char tag = 0;
  return &tag;
}

IOrvItemsNode* NodeOf(IUnknown* p) {
  if (!p) return nullptr;
  IOrvItemsNode* node = nullptr;
  if (FAILED(p->QueryInterface(__uuidof(IOrvItemsNode), (void**)&node)) || !node) return nullptr;
  if (node->NodeModule() != ThisModuleTag()) {
    node->Release();
    return nullptr;
  }
  return node;
}

// ---------------------------------------------------------------- helpers
BSTR AllocBstr(std::wstring_view s) {
  // An empty view may have a null data pointer, for which SysAllocStringLen would not copy any
  // text; L"" avoids that.
  BSTR b = SysAllocStringLen(s.empty() ? L"" : s.data(), (UINT)s.size());
  if (!b) throw std::bad_alloc();
  return b;
}

HRESULT IndexOf(const VARIANT& v, int64_t& index) {
  VARIANT direct;
  VariantInit(&direct);
  const VARIANT* p = &v;
  if (v.vt & VT_BYREF) {
    if (FAILED(VariantCopyInd(&direct, &v))) return DISP_E_TYPEMISMATCH;
    p = &direct;
  }
  HRESULT hr = S_OK;
  switch (p->vt) {
    // The cast keeps the sign where plain char is unsigned: 0xFF is -1, not 255.
    case VT_I1: index = (int8_t)p->cVal; break;
    case VT_UI1: index = p->bVal; break;
    case VT_I2: index = p->iVal; break;
    case VT_UI2: index = p->uiVal; break;
    case VT_I4: index = p->lVal; break;
    case VT_UI4: index = p->ulVal; break;
    case VT_INT: index = p->intVal; break;
    case VT_UINT: index = p->uintVal; break;
    case VT_I8: index = p->llVal; break;
    // Values above INT64_MAX are clamped, so 2^63 becomes a huge index and not a negative one.
    case VT_UI8: index = p->ullVal > (ULONGLONG)INT64_MAX ? INT64_MAX : (int64_t)p->ullVal; break;
    default: hr = DISP_E_TYPEMISMATCH; break;
  }
  VariantClear(&direct);
  return hr;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= L'A' && x <= L'Z') x = (wchar_t)(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = (wchar_t)(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  // Interface pointers of one object may differ; by COM's identity rule only the pointers returned
  // for IUnknown can be compared.
  a->QueryInterface(__uuidof(IUnknown), (void**)&ua);
  b->QueryInterface(__uuidof(IUnknown), (void**)&ub);
  const bool same = ua && ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

bool SameBytes(SAFEARRAY* a, SAFEARRAY* b) {
  if (a == b) return true;
  // Only one-dimensional arrays of one-byte elements are compared; lower bounds play no part.
  if (!a || !b || a->cDims != 1 || b->cDims != 1 || a->cbElements != 1 || b->cbElements != 1) return false;
  const ULONG n = a->rgsabound[0].cElements;
  if (n != b->rgsabound[0].cElements) return false;
  return n == 0 || std::memcmp(a->pvData, b->pvData, n) == 0;
}

// Two values of the same type.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR: return EqualsIgnoringAsciiCase(View(a.bstrVal), View(b.bstrVal));
    case VT_I1:
    // Signed and unsigned types share a comparison because, with equal types, equal bits mean
    // equal values.
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8:
    case VT_CY: return a.llVal == b.llVal;
    case VT_R4: return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE: return a.dblVal == b.dblVal;
    case VT_DECIMAL:
      // Its first two bytes are the VARIANT's type.
      return std::memcmp((const char*)&a.decVal + 2, (const char*)&b.decVal + 2, sizeof(DECIMAL) - 2) == 0;
    case VT_UNKNOWN:
    case VT_DISPATCH: return SameObject(a.punkVal, b.punkVal);
    case VT_ARRAY | VT_UI1: return SameBytes(a.parray, b.parray);
    default: return false;
  }
}

}  // namespace

bool MatchesFilter(const VARIANT& value, const VARIANT& target) {
  // Settled before any conversion, so an empty target matches only empty values and a null target
  // only null ones.
  if (target.vt == VT_EMPTY || target.vt == VT_NULL) return value.vt == target.vt;
  if (value.vt == target.vt) return SameValue(value, target);
  VARIANT converted;
  VariantInit(&converted);
  // A value that cannot be converted is a mismatch, not an error. The integer 5 matches the text
  // "5" because it is turned into text first.
  if (FAILED(VariantChangeType(&converted, &value, 0, target.vt))) return false;
  const bool same = converted.vt == target.vt && SameValue(converted, target);
  VariantClear(&converted);
  return same;
}

// ---------------------------------------------------------------- errors
HRESULT ReportError(const wchar_t* source, REFIID iid, HRESULT hr, const std::wstring& description) {
  ICreateErrorInfo* create = nullptr;
  // Error information is a best effort: `hr` is returned even when none can be set.
  if (FAILED(CreateErrorInfo(&create)) || !create) return hr;
  create->SetGUID(iid);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info)) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

}  // namespace orv::items

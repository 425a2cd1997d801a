// The item library's inner parts: shared immutable values, the property map, the contents of
// items and enumerations, the private interface through which the module's objects recognise one
// another, and error reporting.
//
// Locking: each object guards its state with its own lock and holds it only to copy or swap
// shared pointers and strings. Values and element references are immutable and shared, so every
// VariantCopy, AddRef, Release and QueryInterface happens with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvItems.h"

namespace orv::items {

// Objects nested deeper than this (the outermost counts 1) are refused, in both directions.
constexpr int kMaxDepth = 64;
// The largest XML text read, in BSTR bytes (4 per character).
constexpr size_t kMaxXmlBytes = size_t(64) << 20;

// ---------------------------------------------------------------- values and element references
// A VARIANT that never changes once made, shared by a collection and the snapshots taken of it.
struct Value {
  VARIANT v;
  Value() noexcept { VariantInit(&v); }
  ~Value() { VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};
using ValuePtr = std::shared_ptr<const Value>;

// Takes `v` over (it is left VT_EMPTY).
ValuePtr AdoptValue(VARIANT& v);
// A deep copy of `src`, by-reference values dereferenced.
HRESULT CopyValue(const VARIANT& src, ValuePtr& out);

// An object reference held by an enumeration and the snapshots taken of it. Items and most elements
// answer IDispatch; plug-ins (IOrvThumbnail is IUnknown-based) do not, and are kept and handed back
// as VT_UNKNOWN.
struct ObjectRef {
  IUnknown* p;
  bool isDispatch;  // p is the object's IDispatch
  ObjectRef(IUnknown* adopted, bool dispatch) noexcept : p(adopted), isDispatch(dispatch) {}
  VARTYPE Vt() const { return isDispatch ? (VARTYPE)VT_DISPATCH : (VARTYPE)VT_UNKNOWN; }
  ~ObjectRef() {
    if (p) p->Release();
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
};
using ObjectPtr = std::shared_ptr<const ObjectRef>;
// Takes one reference of `p` over.
ObjectPtr AdoptObject(IDispatch* p);
// Takes one reference of `p` over: its IDispatch when it has one (the reference to `p` is then
// released), else `p` itself.
ObjectPtr AdoptAnyObject(IUnknown* p);

// ---------------------------------------------------------------- properties
struct Property {
  std::wstring name;
  std::wstring ns;
  ValuePtr value;
};
using PropertyList = std::vector<Property>;

// An insertion-ordered map from (name, namespace) to value, both compared exactly. Small maps are
// searched in order; larger ones keep an open-addressing index. Not synchronised.
class PropertyMap {
 public:
  const Property* Find(std::wstring_view name, std::wstring_view ns) const;
  // Adds the value, or replaces the stored one in place; returns the value replaced (to be let go
  // of outside the owner's lock), or null.
  ValuePtr Set(std::wstring_view name, std::wstring_view ns, ValuePtr value);
  // Removes the property; false when there was none. `removed` takes its value.
  bool Remove(std::wstring_view name, std::wstring_view ns, ValuePtr& removed);
  const PropertyList& List() const { return list_; }
  size_t Size() const { return list_.size(); }
  void Swap(PropertyMap& other) noexcept {
    list_.swap(other.list_);
    index_.swap(other.index_);
  }

 private:
  static uint64_t Hash(std::wstring_view name, std::wstring_view ns);
  size_t Locate(std::wstring_view name, std::wstring_view ns) const;
  void Rebuild();
  void Insert(uint64_t hash, uint32_t position);

  PropertyList list_;
  // Slots hold position + 1 (0 is free); empty while the map is small.
  std::vector<uint32_t> index_;
};

// ---------------------------------------------------------------- contents
struct ItemContent {
  std::wstring guid;
  std::wstring schemaType;
  PropertyMap properties;
};
struct EnumContent {
  std::vector<ObjectPtr> elements;
};

// ---------------------------------------------------------------- the module's own objects
// Answered only by this module's objects (never in the type library), so that one of them can
// read another's content without a round of COM calls.
struct IOrvItemsNode : public IUnknown {
  enum Kind { kItem, kEnum, kProperties, kProperty };
  virtual Kind NodeKind() = 0;
  // The module the object belongs to: a copy of this library loaded from another path answers
  // the same IID with other code.
  virtual const void* NodeModule() = 0;
  // Snapshots: an item's content; an enumeration's elements (the other kinds leave `out` alone).
  virtual void NodeItem(ItemContent& out) = 0;
  virtual void NodeEnum(EnumContent& out) = 0;
  // Items and property collections: the value stored under (name, namespace), or false.
  virtual bool NodeFind(std::wstring_view name, std::wstring_view ns, ValuePtr& value) = 0;
};
}  // namespace orv::items
ORV_DEFINE_IID(orv::items::IOrvItemsNode, "6A0C3E51-2F47-4D1B-9C3E-7B95D0A1E2F4");
namespace orv::items {

const void* ThisModuleTag();
// The node of one of this module's objects, AddRef'd, or null.
IOrvItemsNode* NodeOf(IUnknown* p);

// Makes the module's objects from contents (the XML reader's and Filter's needs).
HRESULT NewItem(ItemContent&& content, IDispatch** out);
HRESULT NewEnum(EnumContent&& content, IDispatch** out);
HRESULT NewEnum(EnumContent&& content, IOrvEnum** out);

// ---------------------------------------------------------------- helpers
// A BSTR's text (NULL is empty), embedded NULs included.
inline std::wstring_view View(BSTR s) { return s ? std::wstring_view(s, SysStringLen(s)) : std::wstring_view(); }
// A new BSTR of `s`; E_OUTOFMEMORY as bad_alloc.
BSTR AllocBstr(std::wstring_view s);

// An index from any integer VARIANT type (by reference too). DISP_E_TYPEMISMATCH otherwise.
HRESULT IndexOf(const VARIANT& v, int64_t& index);
// Texts equal ignoring the case of A-Z.
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);
// Filter's test: `value` converted to `target`'s type equals `target`.
bool MatchesFilter(const VARIANT& value, const VARIANT& target);

// ---------------------------------------------------------------- errors
// Sets the thread's error information (source, description, the interface as GUID) and returns hr.
HRESULT ReportError(const wchar_t* source, REFIID iid, HRESULT hr, const std::wstring& description);

// Runs `body` (returning an HRESULT) so that no exception leaves a COM method.
template <class F>
HRESULT Guard(const wchar_t* source, REFIID iid, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ReportError(source, iid, E_OUTOFMEMORY, L"Out of memory");
  } catch (const _com_error& e) {
    return ReportError(source, iid, e.Error(), e.ErrorMessage());
  } catch (...) {
    return ReportError(source, iid, E_UNEXPECTED, L"Unexpected failure");
  }
}

}  // namespace orv::items

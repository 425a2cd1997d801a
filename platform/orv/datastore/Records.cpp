// Records: values converted for storage and back with their VARIANT types, and records read into
// new items.
#include <algorithm>
#include <cstring>

#include "DataStoreInternal.h"
#include "OrvFormat.h"
#include "OrvNamespaces.h"

namespace orvds {

namespace {

// As a number this is 8192 + 17 = 8209, the value the SQL in ReadRecords compares p.vt with; the
// two must stay equal.
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;

// `why` is the rest of a sentence that starts with the property name, so it carries no full stop.
// Does not return: callers go on as if their check had passed.
[[noreturn]] void Refuse(const std::wstring& prop, const wchar_t* why) {
  Throw(E_INVALIDARG, OrvFormatW(L"The property %s %s.", prop.c_str(), why));
}

// A null array is accepted and gives a blob of zero bytes. The array stays the caller's; its bytes
// are copied out.
Stored FromBytes(SAFEARRAY* sa, const std::wstring& prop) {
  Stored s;
  s.kind = Stored::Blob;
  s.vt = kByteArray;
  if (!sa) return s;
  if (SafeArrayGetDim(sa) != 1) Refuse(prop, L"is an array of more than one dimension");
  // The element count is also the byte count, because ToStored lets through only VT_UI1 arrays,
  // with one byte to an element.
  const ULONG n = sa->rgsabound[0].cElements;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) Refuse(prop, L"holds an array that cannot be read");
  s.s.assign(static_cast<const char*>(data), n);
  SafeArrayUnaccessData(sa);
  return s;
}

// Converts to `vt` with the standard conversions; false when it does not convert.
bool Convert(const VARIANT& in, VARTYPE vt, VARIANT& out) {
  // VariantChangeType clears its target before writing, so the target must hold a valid type
  // first. On success the caller owns `out`, which matters when it is a BSTR.
  VariantInit(&out);
  return SUCCEEDED(VariantChangeType(&out, &in, 0, vt));
}

}  // namespace

// With a definition the schema type picks how the value is kept; without one its own VARIANT type
// does. Either way s.vt records the type it was given as, which FromColumn uses to turn it back.
// The text "42" for an int property becomes kind Int, i = 42, vt = VT_BSTR, and is read back as
// the text "42".
Stored ToStored(const VARIANT& given, const PropDef* def, const std::wstring& propName) {
  VARIANT value;
  VariantInit(&value);
  // Follows VT_BYREF, so the cases below see plain values only.
  if (FAILED(VariantCopyInd(&value, &given))) Refuse(propName, L"holds a value that cannot be read");
  // Passing false hands the copy over instead of copying again: the holder frees it on each return
  // and throw below, and `value` must not be cleared separately.
  _variant_t holder(value, false);
  const VARIANT& v = holder;
  Stored s;
  s.vt = v.vt;
  // Comes before the schema check, so an empty value passes for a property of any type. s.vt still
  // tells VT_EMPTY from VT_NULL.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return s;
  if (def) {
    VARIANT out;
    // Each case returns on success; a break means the value does not fit and leads to the Throw
    // after the switch.
    switch (def->type) {
      case PType::Int:
      case PType::Bool:
        // Objects are kept out before converting because VariantChangeType would otherwise ask
        // them for their default property and store that instead.
        if ((v.vt & VT_ARRAY) || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) break;
        if (!Convert(v, def->type == PType::Int ? VT_I8 : VT_BOOL, out)) break;
        s.kind = Stored::Int;
        // VARIANT_TRUE is -1, but a bool is kept as 1, the same as in the branch without a
        // definition, so both compare equal in the store.
        s.i = def->type == PType::Int ? out.llVal : (out.boolVal ? 1 : 0);
        return s;
      case PType::Date:
        if ((v.vt & VT_ARRAY) || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) break;
        if (!Convert(v, VT_DATE, out)) break;
        s.kind = Stored::Real;
        // An automation date is a count of days from 30 December 1899, with the time as the
        // fraction: 1.5 is noon on 31 December 1899.
        s.d = out.date;
        return s;
      case PType::String:
      case PType::Guid:
        if ((v.vt & VT_ARRAY) || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) break;
        if (v.vt == VT_BSTR) {
          s.kind = Stored::Text;
          // SysStringLen reads the length kept with the BSTR, so embedded null characters survive,
          // and a null BSTR counts as length 0.
          s.s = ToUtf8(v.bstrVal, SysStringLen(v.bstrVal));
          return s;
        }
        // The conversion allocates a new BSTR that the holder knows nothing of, hence the
        // VariantClear below.
        if (!Convert(v, VT_BSTR, out)) break;
        s.kind = Stored::Text;
        s.s = ToUtf8(out.bstrVal, SysStringLen(out.bstrVal));
        VariantClear(&out);
        return s;
      case PType::Blob:
        // Bytes are not converted from anything else: text or an array of another element type is
        // refused.
        if (v.vt != kByteArray) break;
        return FromBytes(v.parray, propName);
    }
    Throw(E_INVALIDARG, OrvFormatW(L"The property %s does not convert to its schema type %s (VARIANT type %u).",
                                   propName.c_str(), PTypeName(def->type), (unsigned)v.vt));
  }
  switch (v.vt) {
    case VT_I1:
      s.kind = Stored::Int;
      s.i = v.cVal;
      return s;
    case VT_UI1:
      s.kind = Stored::Int;
      s.i = v.bVal;
      return s;
    case VT_I2:
      s.kind = Stored::Int;
      s.i = v.iVal;
      return s;
    case VT_UI2:
      s.kind = Stored::Int;
      s.i = v.uiVal;
      return s;
    case VT_I4:
      s.kind = Stored::Int;
      s.i = v.lVal;
      return s;
    case VT_UI4:
      s.kind = Stored::Int;
      s.i = v.ulVal;
      return s;
    case VT_INT:
      s.kind = Stored::Int;
      s.i = v.intVal;
      return s;
    case VT_UINT:
      s.kind = Stored::Int;
      s.i = v.uintVal;
      return s;
    case VT_I8:
      s.kind = Stored::Int;
      s.i = v.llVal;
      return s;
    case VT_UI8:
      s.kind = Stored::Int;
      // Values above the signed range wrap to negative: 18446744073709551615 is kept as -1.
      // SetInteger casts back and gets the same bits.
      s.i = (int64_t)v.ullVal;
      return s;
    case VT_BOOL:
      s.kind = Stored::Int;
      s.i = v.boolVal ? 1 : 0;
      return s;
    case VT_ERROR:
      s.kind = Stored::Int;
      s.i = v.scode;
      return s;
    case VT_CY:
      s.kind = Stored::Int;
      // Currency is kept in its own scaled form, ten-thousandths: 1.25 is stored as 12500.
      // SetInteger puts that number back without scaling.
      s.i = v.cyVal.int64;
      return s;
    case VT_R4:
      s.kind = Stored::Real;
      // Widening a float to double is exact, so the narrowing in FromColumn gives back the same
      // float.
      s.d = v.fltVal;
      return s;
    case VT_R8:
      s.kind = Stored::Real;
      s.d = v.dblVal;
      return s;
    case VT_DATE:
      s.kind = Stored::Real;
      s.d = v.date;
      return s;
    case VT_BSTR:
      s.kind = Stored::Text;
      s.s = ToUtf8(v.bstrVal, SysStringLen(v.bstrVal));
      return s;
    case kByteArray: return FromBytes(v.parray, propName);
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      // punkVal and pdispVal share storage in the VARIANT, so this one test serves both types.
      if (!v.punkVal) return Stored{Stored::Null, 0, 0, {}, v.vt};
      IOrvXmlObject* xml = nullptr;
      IOrvItem* item = nullptr;
      IOrvEnum* en = nullptr;
      // Items and enumerations are both kept as their XML text. Each successful QueryInterface
      // adds a reference: the item or enumeration is released at once, and `xml` keeps the object
      // alive until its text is made.
      if (SUCCEEDED(v.punkVal->QueryInterface(__uuidof(IOrvItem), (void**)&item)) && item) {
        item->QueryInterface(__uuidof(IOrvXmlObject), (void**)&xml);
        item->Release();
      } else if (SUCCEEDED(v.punkVal->QueryInterface(__uuidof(IOrvEnum), (void**)&en)) && en) {
        en->QueryInterface(__uuidof(IOrvXmlObject), (void**)&xml);
        en->Release();
      }
      if (!xml) Refuse(propName, L"holds an object that is neither an item nor an enumeration");
      BSTR text = nullptr;
      const HRESULT hr = xml->raw_GetXML(&text);
      xml->Release();
      if (FAILED(hr)) {
        SysFreeString(text);
        Refuse(propName, L"holds an item whose XML text cannot be made");
      }
      s.kind = Stored::Text;
      s.s = ToUtf8(text, SysStringLen(text));
      SysFreeString(text);
      return s;
    }
    default: break;
  }
  Throw(E_INVALIDARG, OrvFormatW(L"The property %s has a VARIANT type the store cannot keep (%u).", propName.c_str(),
                                 (unsigned)v.vt));
}

// Turns the default's text into a typed VARIANT and sends it through ToStored, so a default is
// kept like a value a caller gave. For an int property "5" becomes VT_I4 and then kind Int, i = 5.
// Text for a blob property is refused there, as it is not a byte array.
Stored DefaultValue(const PropDef& def) {
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocStringLen(def.defval.data(), (UINT)def.defval.size());
  _variant_t holder(text, false);
  // A default keeps the VARIANT type of its schema type.
  VARTYPE vt = VT_BSTR;
  switch (def.type) {
    // The 32-bit type also limits the range: a default of 2147483648 fails the conversion below
    // and throws.
    case PType::Int: vt = VT_I4; break;
    case PType::Bool: vt = VT_BOOL; break;
    case PType::Date: vt = VT_DATE; break;
    default: break;
  }
  // Bool text is read by hand and cannot fail: "true", "1" and "-1" are true and anything else,
  // such as "yes", is false.
  if (def.type == PType::Bool) {
    const std::wstring t = FoldCase(def.defval);
    VARIANT b;
    b.vt = VT_BOOL;
    b.boolVal = (t == L"true" || t == L"1" || t == L"-1") ? VARIANT_TRUE : VARIANT_FALSE;
    return ToStored(b, &def, def.name);
  }
  if (vt == VT_BSTR) return ToStored(holder, &def, def.name);
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &holder, 0, vt)))
    Throw(E_INVALIDARG,
          OrvFormatW(L"The default of %s does not convert to %s.", def.name.c_str(), PTypeName(def.type)));
  Stored s = ToStored(converted, &def, def.name);
  VariantClear(&converted);
  return s;
}

// The guid column is unique and compares without case, so one step is enough and the caller's
// spelling need not match. `out` gets the stored spelling, and is left untouched when nothing is
// found.
bool FindRecord(Conn& c, const std::wstring& guid, RecordRow& out) {
  Stmt s(c, "SELECT id, guid, type FROM record WHERE guid = ?1");
  s.Bind(1, ToUtf8(guid));
  if (!s.Step()) return false;
  out.id = s.Int(0);
  out.guid = s.WText(1);
  out.type = s.WText(2);
  return true;
}

// ---------------------------------------------------------------- items
HRESULT ItemFactory::Init() {
  // Keeps both class factories, so that making an item later needs no class lookup. Must succeed
  // before NewItem and NewEnum are used.
  HRESULT hr = CoGetClassObject(CLSID_OrvItem, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&m_item);
  if (SUCCEEDED(hr)) hr = CoGetClassObject(CLSID_OrvEnum, CLSCTX_ALL, nullptr, IID_IClassFactory, (void**)&m_enum);
  return hr;
}

IOrvItemPtr ItemFactory::NewItem() const {
  IOrvItem* item = nullptr;
  // Without a factory this ends in the Throw below with E_UNEXPECTED, so callers get a usable item
  // or an exception, not null.
  const HRESULT hr = m_item ? m_item->CreateInstance(nullptr, __uuidof(IOrvItem), (void**)&item) : E_UNEXPECTED;
  if (FAILED(hr) || !item) Throw(FAILED(hr) ? hr : E_UNEXPECTED, L"An item of the item library cannot be made.");
  // Passing false adopts the reference CreateInstance returned; adding another would leak the
  // item.
  return IOrvItemPtr(item, false);
}

IOrvEnumPtr ItemFactory::NewEnum() const {
  IOrvEnum* en = nullptr;
  const HRESULT hr = m_enum ? m_enum->CreateInstance(nullptr, __uuidof(IOrvEnum), (void**)&en) : E_UNEXPECTED;
  if (FAILED(hr) || !en) Throw(FAILED(hr) ? hr : E_UNEXPECTED, L"An enumeration of the item library cannot be made.");
  return IOrvEnumPtr(en, false);
}

namespace {

// Undoes the widening to 64 bits in ToStored. Values are cast, not checked: 300 as VT_UI1 becomes
// 44. `vt` must be one IsIntegerVt accepts, as any other would get its type set but no value.
void SetInteger(VARIANT& out, VARTYPE vt, int64_t i) {
  switch (vt) {
    case VT_I1: out.cVal = (CHAR)i; break;
    case VT_UI1: out.bVal = (BYTE)i; break;
    case VT_I2: out.iVal = (SHORT)i; break;
    case VT_UI2: out.uiVal = (USHORT)i; break;
    case VT_I4: out.lVal = (LONG)i; break;
    case VT_UI4: out.ulVal = (ULONG)i; break;
    case VT_INT: out.intVal = (INT)i; break;
    case VT_UINT: out.uintVal = (UINT)i; break;
    case VT_I8: out.llVal = i; break;
    case VT_UI8: out.ullVal = (ULONGLONG)i; break;
    case VT_BOOL: out.boolVal = i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: out.scode = (SCODE)i; break;
    case VT_CY: out.cyVal.int64 = i; break;
    default: break;
  }
  out.vt = vt;
}

// UTF-8 text as a BSTR; plain ASCII (the GUIDs, formats and names) without a detour.
BSTR TextToBstr(const char* t, size_t n) {
  bool ascii = true;
  // Stops at the first byte of 0x80 or above, which in UTF-8 belongs to a longer sequence.
  for (size_t i = 0; i < n && ascii; ++i) ascii = (unsigned char)t[i] < 0x80;
  BSTR b = nullptr;
  if (ascii) {
    // A null source only reserves the space and writes the terminator; the loop fills the rest.
    // With n = 0 the result is an empty BSTR, not null. The caller owns it.
    b = SysAllocStringLen(nullptr, (UINT)n);
    if (b)
      for (size_t i = 0; i < n; ++i) b[i] = (wchar_t)(unsigned char)t[i];
  } else {
    const std::wstring w = FromUtf8(t, n);
    b = SysAllocStringLen(w.data(), (UINT)w.size());
  }
  if (!b) Throw(E_OUTOFMEMORY, L"Out of memory.");
  return b;
}

// Must list the same types as SetInteger: a type added here alone would come back without its
// value.
bool IsIntegerVt(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_BOOL:
    case VT_ERROR:
    case VT_CY: return true;
    default: return false;
  }
}

// The stored value of a prop row (its value column `col`, the joined blob bytes after it) as the
// VARIANT it was given as.
// Bytes waiting to be copied into an item: a static array over a buffer that is used again for
// the next record, so reading many blobs does not allocate and free a block for each.
struct Scratch {
  SAFEARRAY array{};
  std::vector<unsigned char> bytes;
};

// Goes by the column's storage class first and by `vt` second: where the two agree the value is
// filled in directly, otherwise it goes through `raw` and a conversion at the end. The caller
// clears `out`, except for a byte array, which points into `scratch` and lasts until that scratch
// is used again.
void FromColumn(const ItemFactory& items, VARTYPE vt, sqlite3_stmt* st, int col, VARIANT& out, Scratch& scratch) {
  VariantInit(&out);
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) {
    // Only VT_NULL is restored as such; a null object, for instance, comes back as VT_EMPTY.
    out.vt = vt == VT_NULL ? VT_NULL : VT_EMPTY;
    return;
  }
  if (vt == kByteArray) {
    // The bytes come with the row, joined from `blob` (the column after the value). The array is
    // the scratch's: SetValue copies it, and it is never freed as a VARIANT.
    const int n = sqlite3_column_bytes(st, col + 1);
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(st, col + 1));
    // SQLite returns a null pointer for an empty blob and for a row the join did not match; both
    // give an empty array.
    scratch.bytes.assign(data, data + (data ? n : 0));
    scratch.array.cDims = 1;
    scratch.array.fFeatures = FADF_STATIC | FADF_FIXEDSIZE;
    scratch.array.cbElements = 1;
    scratch.array.cLocks = 0;
    scratch.array.pvData = scratch.bytes.empty() ? nullptr : scratch.bytes.data();
    scratch.array.rgsabound[0].cElements = (ULONG)scratch.bytes.size();
    scratch.array.rgsabound[0].lLbound = 0;
    out.vt = kByteArray;
    out.parray = &scratch.array;
    return;
  }
  VARIANT raw;
  VariantInit(&raw);
  if (type == SQLITE_INTEGER) {
    const int64_t i = sqlite3_column_int64(st, col);
    if (IsIntegerVt(vt)) return SetInteger(out, vt, i);
    raw.vt = VT_I8;
    raw.llVal = i;
  } else if (type == SQLITE_FLOAT) {
    const double d = sqlite3_column_double(st, col);
    if (vt == VT_R8 || vt == VT_DATE) {
      out.vt = vt;
      // VT_DATE is a double in the same place of the union as dblVal, so one assignment serves
      // both types.
      out.dblVal = d;
      return;
    }
    if (vt == VT_R4) {
      out.vt = VT_R4;
      out.fltVal = (float)d;
      return;
    }
    raw.vt = VT_R8;
    raw.dblVal = d;
  } else {
    const char* t = (const char*)sqlite3_column_text(st, col);
    // Asked after sqlite3_column_text, so that it is the length of the UTF-8 text just fetched.
    const size_t bytes = (size_t)sqlite3_column_bytes(st, col);
    if (vt == VT_BSTR) {
      out.vt = VT_BSTR;
      out.bstrVal = TextToBstr(t, bytes);
      return;
    }
    const std::wstring w = FromUtf8(t, bytes);
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      // A nested item or enumeration, kept as its XML text.
      IOrvXmlObjectPtr xml;
      IUnknownPtr object;
      // The row does not say which of the two kinds of object it holds, so the root tag of the XML
      // decides.
      if (w.rfind(L"<enum", 0) == 0) {
        IOrvEnumPtr en = items.NewEnum();
        xml = en;
        object = en;
      } else {
        IOrvItemPtr item = items.NewItem();
        xml = item;
        object = item;
      }
      _bstr_t text(w.c_str());
      if (FAILED(xml->raw_FromXML(text)))
        Throw(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"A nested item in the store cannot be read.");
      out.vt = vt;
      if (vt == VT_DISPATCH) {
        IDispatch* d = nullptr;
        object->QueryInterface(__uuidof(IDispatch), (void**)&d);
        out.pdispVal = d;
      } else {
        // Detach passes the reference on to the VARIANT, whose VariantClear releases it.
        out.punkVal = object.Detach();
      }
      return;
    }
    raw.vt = VT_BSTR;
    raw.bstrVal = SysAllocStringLen(w.data(), (UINT)w.size());
  }
  // Kept by its schema type, given as another: converted back to what it was given as.
  if (FAILED(VariantChangeType(&out, &raw, 0, vt))) {
    VariantClear(&out);
    // A plain struct copy that takes over what `raw` owns, so `raw` must not be cleared on this
    // path. The caller then sees VT_I8, VT_R8 or VT_BSTR instead of `vt`.
    out = raw;  // the stored value as it is
    return;
  }
  VariantClear(&raw);
}

}  // namespace

// Returns one item per record, in the order of `records`. A null `keys` reads all properties,
// otherwise only those listed; `withGuidProp` decides for each record whether its GUID is also set
// as a property.
std::vector<IOrvItemPtr> ReadRecords(Conn& c, const ItemFactory& items, const std::vector<RecordRow>& records,
                                     const std::vector<int64_t>* keys,
                                     const std::function<bool(const RecordRow&)>& withGuidProp) {
  struct Value {
    int64_t ord;
    int64_t key;
    VARIANT value;  // a byte array here is a scratch's, not to be cleared
  };
  // Held by pointer because the values in a group point at the SAFEARRAY inside a scratch, which
  // must not move when the vector grows.
  std::vector<std::unique_ptr<Scratch>> scratches;
  // Counts the scratches the current group points into. After a record with three blobs, the next
  // record starts again with the first scratch.
  size_t scratchUsed = 0;
  auto release = [](Value& v) {
    if (v.value.vt == kByteArray)
      v.value.vt = VT_EMPTY;
    else
      VariantClear(&v.value);
  };
  std::vector<IOrvItemPtr> out;
  out.reserve(records.size());
  // Property names by key id, kept across batches so that each key is looked up once per call.
  std::unordered_map<int64_t, std::shared_ptr<const Store::Key>> names;
  static const _bstr_t kGuid(L"GUID");
  static const _bstr_t kMeta(ORV_NS_METADATA);
  // The properties of many records come from one statement, a batch of record ids at a time.
  constexpr size_t kBatch = 512;
  // 1300 records are read as batches of 512, 512 and 276.
  for (size_t first = 0; first < records.size(); first += kBatch) {
    const size_t last = std::min(records.size(), first + kBatch);
    std::unordered_map<int64_t, size_t> position;
    std::string ids = "[";
    for (size_t i = first; i < last; ++i) {
      // Maps a record id to its place in the batch. It has one slot per id, so the ids in a batch
      // are expected to differ.
      position[records[i].id] = i - first;
      if (i > first) ids += ",";
      ids += std::to_string(records[i].id);
    }
    // The ids go in as one JSON text such as [7,9,12], which json_each unpacks, so the SQL stays
    // the same for any batch size.
    ids += "]";
    // Rows come grouped by record: each record becomes its item as soon as its rows are read, so
    // its values are still in the cache when the item copies them.
    std::vector<IOrvItemPtr> made(last - first);
    std::vector<Value> group;
    // SIZE_MAX means that no row has been read yet.
    size_t groupAt = SIZE_MAX;
    auto clear = [&] {
      for (Value& v : group) release(v);
      group.clear();
      scratchUsed = 0;
    };
    // Makes the item at `at` from the values gathered in `group` and leaves the group empty. The
    // steps are chained through `hr`, so after a failure no later one runs.
    auto build = [&](size_t at) {
      const RecordRow& row = records[first + at];
      IOrvItemPtr item = items.NewItem();
      const _bstr_t guid(row.guid.c_str());
      HRESULT hr = item->raw_PutGUID(guid);
      if (SUCCEEDED(hr)) hr = item->raw_PutSchemaType(_bstr_t(row.type.c_str()));
      IOrvProperties* propsRaw = nullptr;
      if (SUCCEEDED(hr)) hr = item->raw_GetProperties(&propsRaw);
      if (FAILED(hr) || !propsRaw)
        Throw(FAILED(hr) ? hr : E_UNEXPECTED, L"An item of the item library cannot be filled.");
      IOrvPropertiesPtr props(propsRaw, false);
      if (withGuidProp(row)) {
        VARIANT g;
        g.vt = VT_BSTR;
        // Borrows the string of `guid`, which frees it; `g` must therefore not be cleared.
        g.bstrVal = guid;
        hr = props->raw_SetValue(kGuid, kMeta, g);
      }
      // The query sets no order within a record, so `ord` restores the order of the properties
      // here.
      std::sort(group.begin(), group.end(), [](const Value& a, const Value& b) { return a.ord < b.ord; });
      for (Value& v : group) {
        if (FAILED(hr)) break;
        auto known = names.find(v.key);
        if (known == names.end()) known = names.emplace(v.key, c.store->KeyById(c, v.key)).first;
        hr = props->raw_SetValue(known->second->bname, known->second->bns, v.value);
      }
      // Comes before the throw, so the values are freed on failure too; the clear in the catch
      // block then finds an empty group.
      clear();
      if (FAILED(hr)) Throw(hr, L"A record of the store cannot be read into an item.");
      made[at] = std::move(item);
    };
    try {
      // The test on p.vt keeps ordinary integers from matching a blob id by chance, and the left
      // join keeps rows without a blob. A changed query must still deliver a record's rows
      // together: a second build for the same record would replace its first item.
      Stmt s(c,
             "SELECT p.record, p.key, p.ord, p.vt, p.value, b.data FROM prop p LEFT JOIN blob b "
             "ON p.vt = 8209 AND b.id = p.value WHERE p.record IN (SELECT value FROM json_each(?1))");
      s.Bind(1, ids);
      while (s.Step()) {
        auto at = position.find(s.Int(0));
        if (at == position.end()) continue;
        // Done before the filter on `keys`, so that a record whose rows are all filtered out still
        // closes the group before it.
        if (at->second != groupAt) {
          if (groupAt != SIZE_MAX) build(groupAt);
          groupAt = at->second;
        }
        const int64_t key = s.Int(1);
        if (keys && std::find(keys->begin(), keys->end(), key) == keys->end()) continue;
        // Makes sure there is a free scratch before the value's type is known; it counts as used
        // only if a byte array was put into it.
        if (scratchUsed == scratches.size()) scratches.push_back(std::make_unique<Scratch>());
        Value v{s.Int(2), key, {}};
        const VARTYPE vt = (VARTYPE)s.Int(3);
        FromColumn(items, vt, s.Raw(), 4, v.value, *scratches[scratchUsed]);
        if (v.value.vt == kByteArray) ++scratchUsed;
        group.push_back(v);
      }
      // The last record has no following row to trigger its build.
      if (groupAt != SIZE_MAX) build(groupAt);
      // Records without any property.
      for (size_t at = 0; at < made.size(); ++at)
        if (!made[at]) build(at);
    } catch (...) {
      clear();
      throw;
    }
    for (IOrvItemPtr& item : made) out.push_back(std::move(item));
  }
  return out;
}

IOrvItemPtr ReadRecord(Conn& c, const ItemFactory& items, const RecordRow& row, const std::vector<int64_t>* keys,
                       bool withGuidProp) {
  // One record in gives one item out, so front() has an element to return.
  std::vector<IOrvItemPtr> one = ReadRecords(c, items, {row}, keys, [&](const RecordRow&) { return withGuidProp; });
  return one.front();
}

}  // namespace orvds

// Writing the XML text. Nested objects are read through snapshots taken one at a time, so no
// object's lock is held while another is read.
#include <charconv>
#include "ItemsXml.h"
#include "OrvFormat.h"

namespace orv::items {

namespace {

// What a nested value turned out to be.
enum class Nested { None, Item, Enum, Failed };

// Appends to the caller's string and never clears it. Item, Enum and PropertyElement call one
// another as nested objects are met, with Resolve first turning each object pointer into plain
// content. A method that returns false has already filled error_, and its callers return at once,
// so after a failure the string may end in the middle of an element.
class Writer {
 public:
  Writer(std::wstring& out, XmlError& error) : out_(out), error_(error) {}

  // The properties get the item's own depth; only a nested object adds one. The root is written at
  // depth 1, so an item held in one of its properties is at depth 2.
  bool Item(const ItemContent& item, int depth) {
    if (!Enter(depth)) return false;
    out_ += L"<item";
    Attribute(L"guid", item.guid);
    Attribute(L"schematype", item.schemaType);
    out_ += L'>';
    for (const Property& p : item.properties.List())
      if (!PropertyElement(p, depth)) return false;
    out_ += L"</item>";
    return Room();
  }

  bool Enum(const EnumContent& enumeration, int depth) {
    if (!Enter(depth)) return false;
    out_ += L"<enum>";
    for (const ObjectPtr& element : enumeration.elements) {
      // Both are made afresh for each element, because reading a foreign enumeration adds to the
      // list it is given; a shared one would repeat earlier elements.
      ItemContent item;
      EnumContent inner;
      switch (Resolve(element->p, item, inner)) {
        case Nested::Item:
          if (!Item(item, depth + 1)) return false;
          break;
        case Nested::Enum:
          if (!Enum(inner, depth + 1)) return false;
          break;
        // An element that is neither an item nor an enumeration is left out without an error, so
        // the text can hold fewer elements than the list.
        case Nested::None: break;
        case Nested::Failed: return false;
      }
    }
    out_ += L"</enum>";
    return Room();
  }

  bool Properties(const PropertyMap& properties, int depth) {
    if (!Enter(depth)) return false;
    out_ += L"<properties>";
    for (const Property& p : properties.List())
      if (!PropertyElement(p, depth)) return false;
    out_ += L"</properties>";
    return Room();
  }

  // `depth` is that of the object holding the property.
  bool PropertyElement(const Property& p, int depth) {
    // The value pointer is followed unchecked: a property in a map must always have one.
    const VARIANT& v = p.value->v;
    out_ += L"<property";
    Attribute(L"name", p.name);
    Attribute(L"namespace", p.ns);
    out_ += L" vt=\"";
    // The type is written as its decimal number: VT_I4 gives vt="3", and VT_ARRAY | VT_UI1 gives
    // 8192 + 17 = 8209.
    Number((uint64_t)v.vt);
    out_ += L'"';
    // The start tag is still open here, so a case may add attributes. Each case that writes a
    // value must close the tag before the value, and a case without content ends the element
    // itself with "/>" and returns.
    switch (v.vt) {
      case VT_EMPTY:
      case VT_NULL: out_ += L"/>"; return true;
      case VT_BSTR: {
        const std::wstring_view text = View(v.bstrVal);
        // One character that IsXmlChar rejects sends the whole string out as base64, marked by the
        // enc attribute; the two forms are not mixed within a value.
        if (Representable(text)) {
          out_ += L'>';
          Escaped(text, false);
        } else {
          out_ += L" enc=\"base64\">";
          const std::string bytes = EncodeUnitsUtf8(text);
          AppendBase64(out_, (const unsigned char*)bytes.data(), bytes.size());
        }
        break;
      }
      // The cast to int8_t fixes the sign whether or not plain char is signed: the byte 0xFF is
      // written as -1 here, and as 255 under VT_UI1.
      case VT_I1: Open(), Number((int64_t)(int8_t)v.cVal); break;
      case VT_UI1: Open(), Number((uint64_t)v.bVal); break;
      case VT_I2: Open(), Number((int64_t)v.iVal); break;
      case VT_UI2: Open(), Number((uint64_t)v.uiVal); break;
      case VT_I4: Open(), Number((int64_t)v.lVal); break;
      case VT_UI4: Open(), Number((uint64_t)v.ulVal); break;
      case VT_INT: Open(), Number((int64_t)v.intVal); break;
      case VT_UINT: Open(), Number((uint64_t)v.uintVal); break;
      case VT_I8: Open(), Number((int64_t)v.llVal); break;
      case VT_UI8: Open(), Number((uint64_t)v.ullVal); break;
      // A currency is written as its raw integer, scaled by 10,000, which keeps it exact: 1.5
      // becomes 15000.
      case VT_CY: Open(), Number((int64_t)v.cyVal.int64); break;
      // VARIANT_TRUE is -1, so true is written as -1 and not as 1.
      case VT_BOOL: Open(), Number((int64_t)v.boolVal); break;
      // Error codes come out signed: 0x80004005 is written as -2147467259.
      case VT_ERROR: Open(), Number((int64_t)v.scode); break;
      // A float is widened first, so its exact value is what gets printed: 0.1f becomes
      // 0.10000000149011612.
      case VT_R4: Open(), Real((double)v.fltVal); break;
      case VT_R8:
      case VT_DATE: Open(), Real(v.dblVal); break;
      case VT_ARRAY | VT_UI1: {
        SAFEARRAY* sa = v.parray;
        // With one dimension and one-byte elements, the element count is also the byte count that
        // the encoder needs. A null array passes this test and gives an element with no text.
        if (sa && (sa->cDims != 1 || sa->cbElements != 1))
          return Fail(p, L"is a byte array of more than one dimension, which has no XML form");
        // The lower bound is written only when it is not 0, so a missing lbound stands for 0.
        if (sa && sa->rgsabound[0].lLbound != 0) {
          out_ += L" lbound=\"";
          Number((int64_t)sa->rgsabound[0].lLbound);
          out_ += L'"';
        }
        Open();
        // The value is never changed once stored, so its bytes are read without locking the array.
        if (sa) AppendBase64(out_, (const unsigned char*)sa->pvData, sa->rgsabound[0].cElements);
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        ItemContent item;
        EnumContent inner;
        // Resolved before the tag is closed, because an object with no content to write still
        // needs the "/>" form. punkVal also serves VT_DISPATCH: both pointers share one place in
        // the VARIANT, and IDispatch derives from IUnknown.
        switch (Resolve(v.punkVal, item, inner)) {
          case Nested::Item:
            Open();
            if (!Item(item, depth + 1)) return false;
            break;
          case Nested::Enum:
            Open();
            if (!Enum(inner, depth + 1)) return false;
            break;
          // A null pointer or an object of another kind keeps its property, with name and type but
          // no content. This differs from Enum, which drops such an element.
          case Nested::None: out_ += L"/>"; return true;
          case Nested::Failed: return false;
        }
        break;
      }
      default: {
        return Fail(p, OrvFormatW(L"holds a value of VARIANT type %u, which has no XML form", (unsigned)v.vt));
      }
    }
    out_ += L"</property>";
    return Room();
  }

 private:
  // Also what ends a cycle: an item that contains itself goes one level deeper on each round until
  // the depth passes kMaxDepth.
  bool Enter(int depth) {
    if (depth <= kMaxDepth) return true;
    error_.hr = E_INVALIDARG;
    error_.message = L"Items and enumerations are nested deeper than 64 levels (does an item contain itself?)";
    return false;
  }

  // Objects shared at several places are written at each, so the text can grow fast: it is held
  // to what the reader takes.
  bool Room() {
    // Checked after an element has been appended, so the string can pass the limit by that element
    // before writing stops. The size is counted in bytes: with a two-byte wchar_t, 64 MiB is
    // 33,554,432 characters.
    if (out_.size() * sizeof(wchar_t) <= kMaxXmlBytes) return true;
    error_.hr = E_INVALIDARG;
    error_.message = L"The XML text would be larger than 64 MiB";
    return false;
  }

  bool Fail(const Property& p, const std::wstring& why) {
    error_.hr = E_INVALIDARG;
    error_.message = L"The property \"" + p.name + L"\" of namespace \"" + p.ns + L"\" " + why;
    return false;
  }

  void Open() { out_ += L'>'; }

  void Number(int64_t n) {
    // The longest result, -9223372036854775808, has 20 characters, so the conversion cannot run
    // out of room and its error code is not looked at. No terminator is written; r.ptr marks the
    // end.
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, r.ptr);
  }
  // Needed beside the signed overload for values above the int64_t range. The casts at the calls
  // pick the overload.
  void Number(uint64_t n) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, r.ptr);
  }
  void Real(double d) {
    char buffer[40];
    // Seventeen significant digits are enough to read back the same double, and to_chars uses a
    // point whatever the locale is.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17);
    out_.append(buffer, r.ptr);
  }

  static bool Representable(std::wstring_view text) {
    for (wchar_t c : text)
      if (!IsXmlChar(c)) return false;
    return true;
  }

  // Copies unchanged stretches whole. For a&b, the "a" and the entity are appended at i = 1, run
  // becomes 2, and the last append adds "b". Tabs and line breaks become character references
  // because an XML parser would otherwise turn them into spaces in attributes and change carriage
  // returns in text.
  void Escaped(std::wstring_view text, bool attribute) {
    size_t run = 0;  // start of the characters not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
      const wchar_t* entity;
      switch (text[i]) {
        case L'&': entity = L"&amp;"; break;
        case L'<': entity = L"&lt;"; break;
        case L'>': entity = L"&gt;"; break;
        case L'\r': entity = L"&#13;"; break;
        case L'\t': entity = L"&#9;"; break;
        case L'\n': entity = L"&#10;"; break;
        case L'"': entity = attribute ? L"&quot;" : nullptr; break;
        default: entity = nullptr; break;
      }
      if (!entity) continue;
      out_.append(text.data() + run, i - run);
      out_ += entity;
      run = i + 1;
    }
    out_.append(text.data() + run, text.size() - run);
  }

  // A value that XML cannot hold changes the attribute's name as well: name="..." becomes
  // name-base64="...".
  void Attribute(const wchar_t* name, std::wstring_view value) {
    out_ += L' ';
    out_ += name;
    if (Representable(value)) {
      out_ += L"=\"";
      Escaped(value, true);
    } else {
      out_ += L"-base64=\"";
      const std::string bytes = EncodeUnitsUtf8(value);
      AppendBase64(out_, (const unsigned char*)bytes.data(), bytes.size());
    }
    out_ += L'"';
  }

  // ---- nested objects
  Nested Resolve(IUnknown* p, ItemContent& item, EnumContent& enumeration) {
    if (!p) return Nested::None;
    // NodeOf hands back a reference that must be released on every way out, including when copying
    // the content throws.
    if (IOrvItemsNode* node = NodeOf(p)) {
      const IOrvItemsNode::Kind kind = node->NodeKind();
      Nested result = Nested::None;
      try {
        if (kind == IOrvItemsNode::kItem) {
          node->NodeItem(item);
          result = Nested::Item;
        } else if (kind == IOrvItemsNode::kEnum) {
          node->NodeEnum(enumeration);
          result = Nested::Enum;
        }
      } catch (...) {
        node->Release();
        throw;
      }
      node->Release();
      return result;
    }
    // An object of another library that answers the interfaces.
    IOrvItem* foreignItem = nullptr;
    // The item interface is asked for first, so a foreign object that answers both is written as
    // an item.
    if (SUCCEEDED(p->QueryInterface(__uuidof(IOrvItem), (void**)&foreignItem)) && foreignItem) {
      const HRESULT hr = ReadForeignItem(foreignItem, item);
      foreignItem->Release();
      return FAILED(hr) ? ForeignFailure(hr) : Nested::Item;
    }
    IOrvEnum* foreignEnum = nullptr;
    if (SUCCEEDED(p->QueryInterface(__uuidof(IOrvEnum), (void**)&foreignEnum)) && foreignEnum) {
      const HRESULT hr = ReadForeignEnum(foreignEnum, enumeration);
      foreignEnum->Release();
      return FAILED(hr) ? ForeignFailure(hr) : Nested::Enum;
    }
    return Nested::None;
  }

  Nested ForeignFailure(HRESULT hr) {
    error_.hr = hr;
    error_.message = OrvFormatW(L"A nested object could not be read (0x%08X)", (unsigned)hr);
    return Nested::Failed;
  }

  static HRESULT ReadForeignItem(IOrvItem* p, ItemContent& item) {
    BSTR text = nullptr;
    HRESULT hr = p->raw_GetGUID(&text);
    if (FAILED(hr)) return hr;
    item.guid.assign(View(text));
    SysFreeString(text);
    text = nullptr;
    hr = p->raw_GetSchemaType(&text);
    if (FAILED(hr)) return hr;
    item.schemaType.assign(View(text));
    SysFreeString(text);

    IOrvPropertiesPtr properties;
    hr = p->raw_GetProperties(&properties);
    // A call that succeeds but gives no object is turned into E_POINTER, so the pointer can be
    // used below.
    if (FAILED(hr) || !properties) return FAILED(hr) ? hr : E_POINTER;
    IUnknownPtr unknown;
    hr = properties->raw__NewEnum(&unknown);
    if (FAILED(hr)) return hr;
    IEnumVARIANTPtr enumerator(unknown);
    if (!enumerator) return E_NOINTERFACE;
    // A bound, so that an enumerator that never ends cannot keep the writer.
    for (size_t n = 0; n < (size_t(1) << 24); ++n) {
      _variant_t element;
      ULONG fetched = 0;
      hr = enumerator->Next(1, &element, &fetched);
      if (FAILED(hr)) return hr;
      if (hr != S_OK || fetched == 0) break;
      IOrvPropertyPtr property(element);
      if (!property) continue;
      BSTR name = nullptr, ns = nullptr;
      if (FAILED(hr = property->raw_GetName(&name))) return hr;
      // The holders take over the strings without copying (false), so the early returns below free
      // them.
      _bstr_t nameHolder(name, false);
      if (FAILED(hr = property->raw_GetNamespace(&ns))) return hr;
      _bstr_t nsHolder(ns, false);
      VARIANT value;
      VariantInit(&value);
      if (FAILED(hr = property->raw_GetValue(&value))) return hr;
      ValuePtr copy;
      hr = CopyValue(value, copy);
      // Cleared before the result is tested, so the foreign value is freed when the copy fails
      // too.
      VariantClear(&value);
      if (FAILED(hr)) return hr;
      item.properties.Set(View(name), View(ns), std::move(copy));
    }
    return S_OK;
  }

  static HRESULT ReadForeignEnum(IOrvEnum* p, EnumContent& enumeration) {
    LONG count = 0;
    HRESULT hr = p->raw_GetCount(&count);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < count; ++i) {
      VARIANT index;
      index.vt = VT_I4;
      index.lVal = i;
      VARIANT element;
      VariantInit(&element);
      if (FAILED(hr = p->raw_Item(index, &element))) return hr;
      if ((element.vt == VT_DISPATCH || element.vt == VT_UNKNOWN) && element.punkVal) {
        // AdoptAnyObject takes over one reference and VariantClear gives up the variant's own,
        // hence the extra AddRef.
        element.punkVal->AddRef();
        enumeration.elements.push_back(AdoptAnyObject(element.punkVal));
      }
      VariantClear(&element);
    }
    return S_OK;
  }

  std::wstring& out_;
  XmlError& error_;
};

}  // namespace

// The root counts as level 1. When the result is false, the caller should ignore whatever was
// appended to out.
bool WriteItemXml(const ItemContent& item, std::wstring& out, XmlError& error) {
  return Writer(out, error).Item(item, 1);
}
bool WriteEnumXml(const EnumContent& enumeration, std::wstring& out, XmlError& error) {
  return Writer(out, error).Enum(enumeration, 1);
}
bool WritePropertiesXml(const PropertyMap& properties, std::wstring& out, XmlError& error) {
  return Writer(out, error).Properties(properties, 1);
}
// Here depth 1 stands for the absent holder of the property, so an object in its value is written
// at depth 2.
bool WritePropertyXml(const Property& property, std::wstring& out, XmlError& error) {
  return Writer(out, error).PropertyElement(property, 1);
}

}  // namespace orv::items

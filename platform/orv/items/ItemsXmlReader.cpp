// Reading the XML text with expat. Client text reaches this parser, so it is strict and bounded:
// the size is checked before parsing, DOCTYPEs (and with them every entity declaration) are
// refused, parameter entities are never parsed and no external entity is ever read, and objects
// nest at most 64 deep.
#include <expat.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ItemsXml.h"
#include "OrvFormat.h"

namespace orv::items {

namespace {

// Turns the XML text into item and enumeration contents in one pass of expat, with a stack that
// holds one frame for each open element. The start callback checks an element's place and
// attributes and pushes its frame, the text callback gathers a property's characters, and the end
// callback pops the frame, builds the value or object and gives it to the frame below, or to the
// result for the root. The first failure records its message and position, stops the parser and
// turns later callbacks into no-ops. Exceptions are stored during parsing and thrown again once
// expat has returned.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllBlank(std::string_view s) {
  for (char c : s)
    if (!IsBlank(c)) return false;
  return true;
}

// Returns a view into the same characters, valid only as long as they are.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::wstring Wide(std::string_view utf8) { return Utf8ToWideFast(utf8); }

bool IsObjectVt(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// The types the vt attribute may name. It has to match the cases of BuildValue, as a type let
// through here without a case there fails only when the element closes.
bool KnownVt(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_DATE: case VT_CY:
    case VT_BOOL: case VT_BSTR: case VT_ERROR: case VT_UNKNOWN: case VT_DISPATCH: case VT_ARRAY | VT_UI1:
      return true;
    default: return false;
  }
}

// The whole trimmed text has to be consumed, so "12x" fails, as do an overflow and a leading '+',
// which from_chars does not take. The locale plays no part.
template <class T>
bool ParseInteger(std::string_view s, T& out) {
  s = Trimmed(s);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Signed within [lo, hi].
bool ParseSigned(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  return ParseInteger(s, out) && out >= lo && out <= hi;
}
bool ParseUnsigned(std::string_view s, uint64_t hi, uint64_t& out) {
  s = Trimmed(s);
  if (!s.empty() && s.front() == '-') return false;
  return ParseInteger(s, out) && out <= hi;
}

// Reads decimal and exponent forms as well as "inf" and "nan", but no hexadecimal. A number beyond
// the range of double, such as 1e999, fails.
bool ParseReal(std::string_view s, double& out) {
  s = Trimmed(s);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// One open element of any kind; only the fields of its own kind are filled.
struct Frame {
  enum Kind { Enum, Item, Properties, Property } kind = Item;
  ItemContent item;         // Item, Properties
  EnumContent enumeration;  // Enum
  // Property
  std::wstring name;
  std::wstring ns;
  VARTYPE vt = VT_EMPTY;
  bool base64 = false;
  LONG lbound = 0;
  // The object inside a VT_UNKNOWN or VT_DISPATCH property; null until one has been read.
  ObjectPtr nested;
};

// Good for one text only: failed_, the stack and the parser are never reset. It keeps references
// to the caller's result and error, which have to outlive it.
class Reader {
 public:
  Reader(XmlRoot root, ParsedXml& out, XmlError& error) : root_(root), out_(out), error_(error) {}
  // Frees the parser on every way out, also when Run throws. It is still null when the text was
  // refused for its size.
  ~Reader() {
    if (parser_) XML_ParserFree(parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Run(BSTR text) {
    // Set ahead of everything, so an early return already carries a failure code; only the end of
    // a good parse changes it to S_OK.
    error_.hr = E_INVALIDARG;
    if ((size_t)SysStringByteLen(text) > kMaxXmlBytes) {
      error_.message = L"The XML text is larger than 64 MiB (line 1, column 1)";
      return false;
    }
    // The tags 1, 2 and 3 in this class keep apart three buffers of the same type that are in use
    // at once: the input, the gathered text and decoded bytes.
    Scratch<std::string, 1> input;
    std::string& utf8 = input.get();
    WideToUtf8Into(View(text), utf8);
    // Naming the encoding overrides the one in the XML declaration, which no longer applies after
    // the conversion. A text declaring UTF-16 is therefore still read correctly.
    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnText);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::OnDoctype);
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntity);
    stack_.reserve(8);
    // The cast to int holds because of the size check: a 32-bit unit becomes at most four bytes of
    // UTF-8, so the converted text is no larger than the BSTR.
    const XML_Status status = XML_Parse(parser_, utf8.data(), (int)utf8.size(), XML_TRUE);
    // The order matters. An exception also sets failed_, so it has to be looked for first or it
    // would be lost. A stopped parser also returns an error status, whose general message would
    // overwrite the precise one from Fail if status were tested earlier.
    if (exception_) std::rethrow_exception(exception_);
    if (failed_) return false;
    if (status != XML_STATUS_OK) {
      Describe(Wide(XML_ErrorString(XML_GetErrorCode(parser_))));
      return false;
    }
    error_.hr = S_OK;
    return true;
  }

 private:
  // ---- expat's callbacks: they never throw into expat
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Reader*>(self)->Guarded([&](Reader& r) { r.Start(name, attributes); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* /*name*/) {
    static_cast<Reader*>(self)->Guarded([](Reader& r) { r.End(); });
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<Reader*>(self)->Guarded([&](Reader& r) { r.Text(std::string_view(s, (size_t)len)); });
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->Fail(L"a DOCTYPE is not allowed");
  }
  static void XMLCALL OnEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->Fail(L"entity declarations are not allowed");
  }

  template <class F>
  void Guarded(F&& f) {
    // Expat may still make a callback or two after XML_StopParser, and these must not touch the
    // half-finished state.
    if (failed_) return;
    try {
      f(*this);
    } catch (...) {
      // An exception must not unwind through expat's C frames, so it is kept here until Run can
      // throw it again.
      exception_ = std::current_exception();
      failed_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void Describe(const std::wstring& why) {
    error_.hr = E_INVALIDARG;
    // Expat counts lines from 1 but columns from 0, hence the 1 added to the column alone.
    error_.message = OrvFormatW(L"The XML text is not valid: %s (line %u, column %u)", why.c_str(),
                                (unsigned)XML_GetCurrentLineNumber(parser_),
                                (unsigned)XML_GetCurrentColumnNumber(parser_) + 1);
  }

  void Fail(const std::wstring& why) {
    // Keeps the first message; what follows a failure is often only its consequence.
    if (failed_) return;
    Describe(why);
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // ---- elements
  void Start(std::string_view name, const XML_Char** attributes) {
    Frame::Kind kind;
    if (name == "item") {
      kind = Frame::Item;
    } else if (name == "enum") {
      kind = Frame::Enum;
    } else if (name == "properties") {
      kind = Frame::Properties;
    } else if (name == "property") {
      kind = Frame::Property;
    } else {
      return Fail(L"unknown element <" + Wide(name) + L">");
    }

    if (stack_.empty()) {
      // Indexed by XmlRoot, so the names have to stay in the order of that enum.
      static const wchar_t* const kRootNames[] = {L"item", L"enum", L"properties"};
      const Frame::Kind expected = root_ == XmlRoot::Item ? Frame::Item : root_ == XmlRoot::Enum ? Frame::Enum : Frame::Properties;
      if (kind != expected)
        return Fail(L"the root element is <" + Wide(name) + L">, not <" + kRootNames[(int)root_] + L">");
    } else {
      Frame& parent = stack_.back();
      bool allowed = false;
      switch (parent.kind) {
        case Frame::Enum: allowed = kind == Frame::Item || kind == Frame::Enum; break;
        case Frame::Item:
        case Frame::Properties: allowed = kind == Frame::Property; break;
        case Frame::Property:
          // The parent's vt is known by now, since all attributes arrive with its start tag. A
          // second object in the same property is refused because `nested` is already set.
          allowed = (kind == Frame::Item || kind == Frame::Enum) && IsObjectVt(parent.vt) && !parent.nested;
          break;
      }
      if (!allowed) return Fail(L"<" + Wide(name) + L"> is not allowed here");
    }

    // Properties do not count: enum, item, property, item is depth 3. The count goes down again in
    // End, for the same kinds that raise it here.
    if (kind != Frame::Property && ++depth_ > kMaxDepth)
      return Fail(L"items and enumerations are nested deeper than 64 levels");

    Frame frame;
    frame.kind = kind;
    Seen seen;
    // Expat passes names and values in turn, closed by a null name.
    for (const XML_Char** a = attributes; a[0]; a += 2)
      if (!Attribute(frame, seen, a[0], a[1])) return;
    if (kind == Frame::Property && !seen.vt) return Fail(L"a <property> has no vt");
    if (kind == Frame::Property && !seen.name) return Fail(L"a <property> has no name");
    // These checks wait until all attributes are read, because enc or lbound may stand before vt.
    if (frame.base64 && frame.vt != VT_BSTR) return Fail(L"enc=\"base64\" is only for texts");
    if (seen.lbound && frame.vt != (VT_ARRAY | VT_UI1)) return Fail(L"lbound is only for byte arrays");
    // Only the innermost open property gathers text (one holding an object gathers none), so one
    // buffer serves them all.
    if (kind == Frame::Property) text_.clear();
    // May move the frames in memory, so no reference into the stack may be kept across it.
    stack_.push_back(std::move(frame));
  }

  // The attributes met on one element.
  struct Seen {
    // Records that an attribute was present, whatever its value, so name="" counts as given.
    bool guid = false, schema = false, name = false, ns = false, vt = false, enc = false, lbound = false;
  };

  // Sets the attribute on `frame`; false (having failed) for one that does not belong there.
  bool Attribute(Frame& frame, Seen& seen, std::string_view name, std::string_view value) {
    std::string_view base = name;
    bool encoded = false;
    // "name-base64" becomes base "name" with `encoded` set. Something has to stand before the
    // suffix, so a bare "-base64" is left whole and refused as unknown.
    if (base.size() > 7 && base.substr(base.size() - 7) == "-base64") {
      base.remove_suffix(7);
      encoded = true;
    }
    auto text = [&](std::wstring& out) {
      if (!encoded) {
        out = Wide(value);
        return true;
      }
      std::string bytes;
      if (DecodeBase64(value, bytes) && DecodeUnitsUtf8(bytes, out)) return true;
      Fail(L"the attribute " + Wide(name) + L" is not valid base64 text");
      return false;
    };
    // An attribute given twice (also once plain and once encoded).
    auto once = [&](bool& flag) {
      // The assignment sets the flag and returns true. Expat itself refuses the same name twice,
      // so this catches mainly a plain and an encoded form together. Callers test it before
      // text(), so the first value is not overwritten.
      if (!flag) return flag = true;
      Fail(L"the attribute " + Wide(base) + L" is given twice");
      return false;
    };
    switch (frame.kind) {
      case Frame::Item:
        if (base == "guid") return once(seen.guid) && text(frame.item.guid);
        if (base == "schematype") return once(seen.schema) && text(frame.item.schemaType);
        break;
      case Frame::Property:
        if (base == "name") return once(seen.name) && text(frame.name);
        if (base == "namespace") return once(seen.ns) && text(frame.ns);
        // The remaining attributes have no encoded form, so "vt-base64" ends up as unknown.
        if (encoded) break;
        if (name == "vt") {
          uint64_t vt = 0;
          // The limit keeps the narrowing cast exact; without it 65544 would turn into 8, the
          // value of VT_BSTR.
          if (!ParseUnsigned(value, 0xFFFF, vt) || !KnownVt((VARTYPE)vt)) {
            Fail(L"vt=\"" + Wide(value) + L"\" is not a type this text can hold");
            return false;
          }
          frame.vt = (VARTYPE)vt;
          return once(seen.vt);
        }
        if (name == "enc") {
          if (value != "base64") {
            Fail(L"enc=\"" + Wide(value) + L"\" is not known");
            return false;
          }
          frame.base64 = true;
          return once(seen.enc);
        }
        if (name == "lbound") {
          int64_t lbound = 0;
          if (!ParseSigned(value, INT32_MIN, INT32_MAX, lbound)) {
            Fail(L"lbound=\"" + Wide(value) + L"\" is not a 32-bit integer");
            return false;
          }
          frame.lbound = (LONG)lbound;
          return once(seen.lbound);
        }
        break;
      // <enum> and <properties> take no attributes, so each one given there is refused.
      default: break;
    }
    Fail(L"the attribute " + Wide(name) + L" is not known");
    return false;
  }

  void Text(std::string_view s) {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == Frame::Property && !IsObjectVt(top.vt)) {
      // Expat may deliver one text in several pieces, for instance around a character reference,
      // so they are joined here and read only when the element closes.
      text_.append(s);
      return;
    }
    // Blanks between elements, such as indentation, are let through and dropped.
    if (!AllBlank(s)) Fail(L"text is not allowed here");
  }

  void End() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.kind == Frame::Property) {
      VARIANT value{};  // VT_EMPTY, and no stray bytes beside a narrow value
      // BuildValue allocates only as its last step, so after false there is nothing in `value` to
      // free.
      if (!BuildValue(frame, value)) return;
      ValuePtr shared = AdoptValue(value);
      // The stack cannot be empty here: Start admits a property only inside an item or a property
      // collection, never as the root.
      stack_.back().item.properties.Set(frame.name, frame.ns, std::move(shared));
      return;
    }
    --depth_;
    if (stack_.empty()) {
      // The root is handed over as plain content and not made into an object. A <properties> root
      // travels in the item's content.
      if (frame.kind == Frame::Enum) {
        out_.enumeration = std::move(frame.enumeration);
      } else {
        out_.item = std::move(frame.item);
      }
      return;
    }
    IDispatch* object = nullptr;
    const HRESULT hr = frame.kind == Frame::Item ? NewItem(std::move(frame.item), &object)
                                                 : NewEnum(std::move(frame.enumeration), &object);
    if (FAILED(hr)) {
      // Lack of memory is thrown on, so it is not reported as a fault in the text.
      if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
      return Fail(OrvFormatW(L"a nested object could not be made (0x%08X)", (unsigned)hr));
    }
    // Takes over the reference that NewItem or NewEnum returned, so no Release follows.
    ObjectPtr made = AdoptObject(object);
    Frame& parent = stack_.back();
    if (parent.kind == Frame::Enum) {
      parent.enumeration.elements.push_back(std::move(made));
    } else {
      parent.nested = std::move(made);
    }
  }

  bool BuildValue(Frame& f, VARIANT& v) {
    const std::string_view s = text_;
    auto bad = [&](const wchar_t* what) {
      Fail(L"the value of property \"" + f.name + L"\" is not " + what);
      return false;
    };
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    switch (f.vt) {
      case VT_EMPTY:
      case VT_NULL:
        if (!AllBlank(s)) return bad(L"empty");
        break;
      case VT_I1:
        if (!ParseSigned(s, INT8_MIN, INT8_MAX, i)) return bad(L"an 8-bit integer");
        v.cVal = (CHAR)(int8_t)i;
        break;
      case VT_UI1:
        if (!ParseUnsigned(s, UINT8_MAX, u)) return bad(L"an unsigned 8-bit integer");
        v.bVal = (BYTE)u;
        break;
      case VT_I2:
      case VT_BOOL:
        if (!ParseSigned(s, INT16_MIN, INT16_MAX, i)) return bad(f.vt == VT_BOOL ? L"a boolean (-1 or 0)" : L"a 16-bit integer");
        v.iVal = (SHORT)i;
        break;
      case VT_UI2:
        if (!ParseUnsigned(s, UINT16_MAX, u)) return bad(L"an unsigned 16-bit integer");
        v.uiVal = (USHORT)u;
        break;
      case VT_I4:
      case VT_INT:
        if (!ParseSigned(s, INT32_MIN, INT32_MAX, i)) return bad(L"a 32-bit integer");
        v.lVal = (LONG)i;
        break;
      case VT_ERROR:
        // Its 32 bits, written signed; the unsigned form is read too.
        if (!ParseSigned(s, INT32_MIN, UINT32_MAX, i)) return bad(L"an error code");
        // Both spellings give the same bits: -2147467259 and 2147500037 are each 0x80004005.
        v.scode = (SCODE)(uint32_t)i;
        break;
      case VT_UI4:
      case VT_UINT:
        if (!ParseUnsigned(s, UINT32_MAX, u)) return bad(L"an unsigned 32-bit integer");
        v.ulVal = (ULONG)u;
        break;
      case VT_I8:
      case VT_CY:
        if (!ParseSigned(s, INT64_MIN, INT64_MAX, i)) return bad(L"a 64-bit integer");
        // Also fills a currency value, which shares these 64 bits and counts ten-thousandths:
        // 15000 stands for 1.5.
        v.llVal = i;
        break;
      case VT_UI8:
        if (!ParseUnsigned(s, UINT64_MAX, u)) return bad(L"an unsigned 64-bit integer");
        v.ullVal = u;
        break;
      case VT_R4:
        // Read as double and then narrowed, so a finite value such as 1e39 has to be refused
        // before the cast. Infinities and NaN pass.
        if (!ParseReal(s, d) || (std::isfinite(d) && std::fabs(d) > FLT_MAX)) return bad(L"a 32-bit real number");
        v.fltVal = (float)d;
        break;
      case VT_R8:
      case VT_DATE:
        if (!ParseReal(s, d)) return bad(L"a real number");
        v.dblVal = d;
        break;
      case VT_BSTR: {
        if (f.base64) {
          std::wstring text;
          std::string bytes;
          if (!DecodeBase64(s, bytes) || !DecodeUnitsUtf8(bytes, text)) return bad(L"valid base64 text");
          v.bstrVal = AllocBstr(text);
        } else {
          v.bstrVal = Utf8ToBstr(s);
        }
        break;
      }
      case VT_ARRAY | VT_UI1: {
        Scratch<std::string, 3> decoded;
        std::string& bytes = decoded.get();
        if (!DecodeBase64(s, bytes)) return bad(L"valid base64");
        // SafeArrayCreateVector takes a 32-bit count, and a larger size would be cut short by the
        // cast.
        if (bytes.size() > UINT32_MAX) return bad(L"a byte array of a size that fits");
        // With lbound 5 and three bytes the valid indexes are 5 to 7. No bytes at all still gives
        // an array, one with zero elements.
        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, f.lbound, (ULONG)bytes.size());
        if (!sa) throw std::bad_alloc();
        if (!bytes.empty()) std::memcpy(sa->pvData, bytes.data(), bytes.size());
        v.parray = sa;
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH:
        // An object with no XML form reads back as nothing.
        if (!f.nested) return true;
        // The frame lets go of its own reference when it ends, so the value needs one for itself.
        // The same union member serves VT_DISPATCH, as an IDispatch pointer is also an IUnknown
        // pointer.
        v.punkVal = f.nested->p;
        v.punkVal->AddRef();
        break;
      default: return bad(L"of a known type");
    }
    // Set last, so that each earlier return leaves `v` as VT_EMPTY.
    v.vt = f.vt;
    return true;
  }

  const XmlRoot root_;
  ParsedXml& out_;
  XmlError& error_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  // Has to be declared before text_, which is bound to its buffer during construction in the order
  // of declaration.
  Scratch<std::string, 2> textBuffer_;
  std::string& text_ = textBuffer_.get();
  int depth_ = 0;
  bool failed_ = false;
  std::exception_ptr exception_;
};

}  // namespace

// `out` is filled when the root element closes, so an error behind the root can still return false
// with `out` already set. It may be used only after true.
bool ReadXml(BSTR text, XmlRoot root, ParsedXml& out, XmlError& error) {
  Reader reader(root, out, error);
  return reader.Run(text);
}

}  // namespace orv::items

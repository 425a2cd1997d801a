// The type-library text and its parser.
//
// One declaration per line, UTF-8:
//
//   library <Name> {LIBID} <major>.<minor> [help="..."]
//   import <Name> {LIBID} <major>.<minor>
//   interface <Name> {IID} base=<Itf> [dual] [oleautomation] [help="..."]
//   dispinterface <Name> {IID} [help="..."]
//     method <Name> dispid=<n> slot=<n> [propget|propput] [help="..."]
//       param [<attrs>] <Type> [{IID}] <Name>
//   coclass <Name> {CLSID} [help="..."] [default=<Itf>] [source=<Itf>]
//   enum <Name> [{GUID}] [help="..."]
//     <Name> = <integer>
//   module <Name> [{GUID}] [help="..."]
//     const <Name> <Type> <value>
//
// The details:
// - `library` is the first declaration and appears once; `import` is kept for information only
//   and ends the type above it.
// - Blank lines and lines whose first non-blank character is '#' are skipped; nothing may follow
//   a declaration on its line. Indentation is free and means nothing: a method or an enum value
//   belongs to the type above it, a param to the method above it. A byte-order mark at the start,
//   CR LF line ends and NUL bytes at the very end (as resource tools may leave) are accepted.
// - Tokens are separated by blanks (space, tab). Options follow the fixed tokens in any order,
//   each at most once. Strings are in double quotes; \" and \\ are the only escapes.
// - Names are [A-Za-z_][A-Za-z0-9_]*, at most 255 characters, and compare with their case. GUIDs
//   are {8-4-4-4-12} in hexadecimal of either case. Integers are decimal with an optional '-', or
//   0x hexadecimal; a DISPID or LONG written in hexadecimal is its 32 bits (0xFFFFFFFC is -4).
//   Versions and slots are decimal. DISPID_UNKNOWN (-1) and DISPID_PROPERTYPUT (-3) are no member's.
// - `slot=` counts IUnknown's three slots first and is required in an interface, refused in a
//   dispinterface. The slots of an interface follow its base's without gaps or repeats.
// - <attrs> is a comma list, without blanks, of in, out, optional and retval ("in,optional");
//   none means in. `optional` is for a VARIANT input, and every later parameter but the retval
//   is optional too. `retval` goes with `out` on the last parameter. An `out` parameter's type is
//   the pointed-to type: `param out,retval BSTR pbstr` is a BSTR* in C++.
// - <Type> is BSTR, VARIANT, VARIANT_BOOL, LONG, ULONG, INT, UINT, DOUBLE, DATE, IUnknown*,
//   IDispatch*, or <Itf>* followed by that interface's IID (which must agree with the interface's
//   own line when the interface is in this text).
// - Only a propget and a propput of one name share a DISPID; any other repeated DISPID or method
//   name in an interface, its bases included, is refused. A propget ends with its retval; a
//   propput has an input and no retval.
// - `base=` names IUnknown, IDispatch or an interface anywhere in this text (at most 32 levels);
//   `dual` needs IDispatch among the bases. A coclass's `default=` and `source=` name an
//   interface or dispinterface of this text or, when the text imports a library, possibly one of
//   the imported library's, which cannot be checked here.
// - Enum values are 32-bit; their names are unique in the library. `const` types are BSTR (a
//   string), LONG, INT, ULONG, UINT (integers), DOUBLE and VARIANT_BOOL (true or false).
// - Bounds: 1 MiB of text, 4096 bytes a line, 4096 types, 1024 methods a type, 64 parameters a
//   method, 4096 values an enum or module.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvTypeLib.h"
#include "OrvUnicode.h"

namespace orv::typelib {

VARTYPE TypeRef::Vt() const {
  switch (base) {
    case BaseType::Bstr: return VT_BSTR;
    case BaseType::Variant: return VT_VARIANT;
    case BaseType::VariantBool: return VT_BOOL;
    case BaseType::Long: return VT_I4;
    case BaseType::ULong: return VT_UI4;
    case BaseType::Int: return VT_INT;
    case BaseType::UInt: return VT_UINT;
    case BaseType::Double: return VT_R8;
    case BaseType::Date: return VT_DATE;
    case BaseType::Unknown: return VT_UNKNOWN;
    case BaseType::Dispatch: return VT_DISPATCH;
    case BaseType::Interface: return VT_UNKNOWN;
  }
  return VT_EMPTY;
}

namespace {

constexpr size_t kMaxText = 1u << 20;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxTypes = 4096;
constexpr size_t kMaxMethods = 1024;
constexpr size_t kMaxParams = 64;
constexpr size_t kMaxValues = 4096;
constexpr size_t kMaxName = 255;
constexpr int kMaxBaseDepth = 32;
constexpr int kMaxSlot = 4096;

std::wstring Wide(std::string_view s) { return Utf8ToWide(s); }
std::wstring Quoted(std::string_view s) { return L"\"" + Wide(s) + L"\""; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsName(std::string_view s) {
  if (s.empty() || s.size() > kMaxName) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool ParseGuid(std::string_view s, GUID& out) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : HexDigit(s[i]) < 0) return false;
  }
  out = GuidFromLiteral(s.data());
  return true;
}

// Decimal with an optional '-', or 0x hexadecimal (1 to 8 digits, the value's 32 bits).
bool ParseInteger(std::string_view s, bool& hex, LONGLONG& out) {
  hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    if (s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = (v << 4) | (uint64_t)d;
    }
    out = (LONGLONG)v;
    return true;
  }
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.size() - i > 12) return false;
  LONGLONG v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

bool ParseSigned32(std::string_view s, LONG& out) {
  bool hex = false;
  LONGLONG v = 0;
  if (!ParseInteger(s, hex, v)) return false;
  if (hex) {
    out = (LONG)(uint32_t)v;
    return true;
  }
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = (LONG)v;
  return true;
}

bool ParseUnsigned32(std::string_view s, ULONG& out) {
  bool hex = false;
  LONGLONG v = 0;
  if (!ParseInteger(s, hex, v) || v < 0 || v > (LONGLONG)UINT32_MAX) return false;
  out = (ULONG)v;
  return true;
}

bool ParseVersion(std::string_view s, WORD& major, WORD& minor) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  auto part = [](std::string_view p, WORD& w) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (unsigned)(c - '0');
    }
    if (v > 0xFFFF) return false;
    w = (WORD)v;
    return true;
  };
  return part(s.substr(0, dot), major) && part(s.substr(dot + 1), minor);
}

struct Token {
  std::string_view raw;  // the token as written (for a key=value, the whole of it)
  std::string_view key;  // before '=' when hasKey
  std::string value;     // after '=' when hasKey, or the string's content when quoted
  bool hasKey = false;
  bool quoted = false;  // the value (or the token) is a quoted string
  bool IsWord(std::string_view w) const { return !hasKey && !quoted && raw == w; }
  bool IsPlain() const { return !hasKey && !quoted; }
};

class Parser {
 public:
  Parser(Library& lib, ParseError& err) : lib_(lib), err_(err) {}

  bool Run(std::string_view text) {
    if (text.size() > kMaxText) return FailAt(0, L"the text is larger than 1 MiB");
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    std::vector<Token> tokens;
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      ++line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!DoLine(line, tokens)) return false;
      if (end == text.size()) break;
      pos = end + 1;
    }
    if (!FinishMethod()) return false;
    if (!haveLibrary_) return FailAt(1, L"there is no library line");
    return Resolve();
  }

 private:
  bool Fail(const std::wstring& msg) { return FailAt(line_, msg); }
  bool FailAt(int line, const std::wstring& msg) {
    err_.line = line;
    err_.message = msg;
    return false;
  }

  bool DoLine(std::string_view line, std::vector<Token>& tokens) {
    if (line.size() > kMaxLine) return Fail(L"the line is longer than 4096 bytes");
    std::wstring wide;
    if (!Utf8ToWideStrict(line, wide)) return Fail(L"the line is not valid UTF-8");
    for (char c : line)
      if ((unsigned char)c < 0x20 && c != '\t') return Fail(L"the line holds a control character");
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') return true;
    tokens.clear();
    if (!Tokenize(line.substr(first), tokens)) return false;
    return Declaration(tokens);
  }

  bool Tokenize(std::string_view s, std::vector<Token>& out) {
    size_t i = 0;
    while (i < s.size()) {
      if (IsBlank(s[i])) {
        ++i;
        continue;
      }
      Token t;
      size_t start = i;
      if (s[i] == '"') {
        if (!ReadString(s, i, t.value)) return false;
        t.quoted = true;
      } else {
        while (i < s.size() && !IsBlank(s[i]) && s[i] != '"') ++i;
        std::string_view word = s.substr(start, i - start);
        size_t eq = word.find('=');
        if (eq != std::string_view::npos && word != "=") {
          if (eq == 0) return Fail(L"a value without a name: " + Quoted(word));
          t.hasKey = true;
          t.key = word.substr(0, eq);
          if (eq + 1 == word.size() && i < s.size() && s[i] == '"') {
            if (!ReadString(s, i, t.value)) return false;
            t.quoted = true;
          } else {
            t.value = std::string(word.substr(eq + 1));
            if (t.value.empty()) return Fail(L"an option without a value: " + Quoted(word));
          }
        } else if (i < s.size() && s[i] == '"') {
          return Fail(L"a quote inside a word: " + Quoted(s.substr(start)));
        }
      }
      t.raw = s.substr(start, i - start);
      if (i < s.size() && !IsBlank(s[i])) return Fail(L"no blank after " + Quoted(t.raw));
      out.push_back(std::move(t));
    }
    return true;
  }

  // s[i] is the opening quote; leaves i after the closing one.
  bool ReadString(std::string_view s, size_t& i, std::string& value) {
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i == s.size() || (s[i] != '"' && s[i] != '\\')) return Fail(L"an unknown escape in a string");
        c = s[i++];
      }
      value.push_back(c);
    }
    return Fail(L"a string without its closing quote");
  }

  bool Declaration(std::vector<Token>& t) {
    const Token& k = t[0];
    if (k.IsWord("library")) return LibraryLine(t);
    if (!haveLibrary_) return Fail(L"the first declaration must be the library line");
    if (k.IsWord("import")) return ImportLine(t);
    if (k.IsWord("interface")) return InterfaceLine(t, false);
    if (k.IsWord("dispinterface")) return InterfaceLine(t, true);
    if (k.IsWord("method")) return MethodLine(t);
    if (k.IsWord("param")) return ParamLine(t);
    if (k.IsWord("coclass")) return CoclassLine(t);
    if (k.IsWord("enum")) return EnumLine(t);
    if (k.IsWord("module")) return ModuleLine(t);
    if (k.IsWord("const")) return ConstLine(t);
    if (t.size() >= 2 && k.IsPlain() && IsName(k.raw) && t[1].IsWord("=")) return EnumValueLine(t);
    return Fail(L"unknown keyword " + Quoted(k.raw));
  }

  // ---------------------------------------------------------------- pieces of a line
  bool Need(const std::vector<Token>& t, size_t n, const wchar_t* what) {
    if (t.size() <= n) return Fail(std::wstring(L"missing ") + what);
    return true;
  }
  bool NameAt(const std::vector<Token>& t, size_t i, const wchar_t* what, std::wstring& out) {
    if (!Need(t, i, what)) return false;
    if (!t[i].IsPlain() || !IsName(t[i].raw)) return Fail(std::wstring(L"bad ") + what + L" " + Quoted(t[i].raw));
    out = Wide(t[i].raw);
    return true;
  }
  bool GuidAt(const std::vector<Token>& t, size_t i, GUID& out) {
    if (!Need(t, i, L"GUID")) return false;
    if (!t[i].IsPlain() || !ParseGuid(t[i].raw, out)) return Fail(L"bad GUID " + Quoted(t[i].raw));
    return true;
  }
  bool Once(bool& seen, std::string_view what) {
    if (seen) return Fail(L"repeated option " + Quoted(what));
    seen = true;
    return true;
  }
  bool StringOption(const Token& t, std::wstring& out) {
    if (!t.quoted) return Fail(L"the value of " + Quoted(t.key) + L" must be a quoted string");
    out = Wide(t.value);
    return true;
  }
  bool NameOption(const Token& t, std::wstring& out) {
    if (t.quoted || !IsName(t.value)) return Fail(L"bad name in " + Quoted(t.raw));
    out = Wide(t.value);
    return true;
  }
  bool UnknownOption(const Token& t) { return Fail(L"unknown option " + Quoted(t.raw)); }

  // ---------------------------------------------------------------- declarations
  bool LibraryLine(const std::vector<Token>& t) {
    if (haveLibrary_) return Fail(L"a second library line");
    if (!NameAt(t, 1, L"library name", lib_.name) || !GuidAt(t, 2, lib_.libid)) return false;
    if (!Need(t, 3, L"version")) return false;
    if (!t[3].IsPlain() || !ParseVersion(t[3].raw, lib_.major, lib_.minor))
      return Fail(L"bad version " + Quoted(t[3].raw));
    bool help = false;
    for (size_t i = 4; i < t.size(); ++i) {
      if (t[i].hasKey && t[i].key == "help") {
        if (!Once(help, "help") || !StringOption(t[i], lib_.help)) return false;
      } else {
        return UnknownOption(t[i]);
      }
    }
    haveLibrary_ = true;
    return true;
  }

  bool ImportLine(const std::vector<Token>& t) {
    // An import ends the type above it: nothing after it belongs to that type.
    if (!FinishMethod()) return false;
    current_ = -1;
    Import imp;
    imp.line = line_;
    if (!NameAt(t, 1, L"import name", imp.name) || !GuidAt(t, 2, imp.libid)) return false;
    if (!Need(t, 3, L"version")) return false;
    if (!t[3].IsPlain() || !ParseVersion(t[3].raw, imp.major, imp.minor))
      return Fail(L"bad version " + Quoted(t[3].raw));
    if (t.size() > 4) return UnknownOption(t[4]);
    lib_.imports.push_back(std::move(imp));
    return true;
  }

  // Common start of every type line: name, optional/required GUID. Leaves the index of the next
  // token in `next`.
  bool BeginType(const std::vector<Token>& t, TypeKind kind, bool guidRequired, size_t& next) {
    if (!FinishMethod()) return false;
    if (lib_.types.size() >= kMaxTypes) return Fail(L"more than 4096 types");
    Type type;
    type.kind = kind;
    type.line = line_;
    if (!NameAt(t, 1, L"type name", type.name)) return false;
    if (type.name == L"IUnknown" || type.name == L"IDispatch" || lib_.Find(type.name))
      return Fail(L"the type name " + type.name + L" is taken");
    next = 2;
    if (guidRequired || (t.size() > 2 && t[2].IsPlain() && !t[2].raw.empty() && t[2].raw[0] == '{')) {
      if (!GuidAt(t, 2, type.guid)) return false;
      type.hasGuid = true;
      if (type.guid == lib_.libid || lib_.FindGuid(type.guid)) return Fail(L"the GUID of " + type.name + L" is taken");
      next = 3;
    }
    lib_.types.push_back(std::move(type));
    current_ = (int)lib_.types.size() - 1;
    method_ = -1;
    return true;
  }

  bool InterfaceLine(const std::vector<Token>& t, bool dispinterface) {
    size_t i = 0;
    if (!BeginType(t, dispinterface ? TypeKind::DispInterface : TypeKind::Interface, true, i)) return false;
    Type& type = lib_.types[(size_t)current_];
    bool help = false, base = false, dual = false, ole = false;
    for (; i < t.size(); ++i) {
      const Token& o = t[i];
      if (o.hasKey && o.key == "help") {
        if (!Once(help, "help") || !StringOption(o, type.help)) return false;
      } else if (!dispinterface && o.hasKey && o.key == "base") {
        if (!Once(base, "base") || !NameOption(o, type.base)) return false;
      } else if (!dispinterface && o.IsWord("dual")) {
        if (!Once(dual, "dual")) return false;
        type.dual = true;
      } else if (!dispinterface && o.IsWord("oleautomation")) {
        if (!Once(ole, "oleautomation")) return false;
        type.oleautomation = true;
      } else {
        return UnknownOption(o);
      }
    }
    if (dispinterface) {
      type.base = L"IDispatch";
      type.dispatchable = true;
      type.firstSlot = type.slotCount = 7;
    } else if (!base) {
      return Fail(L"the interface " + type.name + L" has no base=");
    }
    return true;
  }

  bool MethodLine(const std::vector<Token>& t) {
    if (!FinishMethod()) return false;
    if (current_ < 0 || (lib_.types[(size_t)current_].kind != TypeKind::Interface &&
                         lib_.types[(size_t)current_].kind != TypeKind::DispInterface))
      return Fail(L"a method outside an interface");
    Type& type = lib_.types[(size_t)current_];
    bool dispinterface = type.kind == TypeKind::DispInterface;
    if (type.methods.size() >= kMaxMethods) return Fail(L"more than 1024 methods in " + type.name);
    Method m;
    m.line = line_;
    if (!NameAt(t, 1, L"method name", m.name)) return false;
    bool help = false, dispid = false, slot = false, prop = false;
    for (size_t i = 2; i < t.size(); ++i) {
      const Token& o = t[i];
      if (o.hasKey && o.key == "help") {
        if (!Once(help, "help") || !StringOption(o, m.help)) return false;
      } else if (o.hasKey && o.key == "dispid") {
        if (!Once(dispid, "dispid")) return false;
        if (o.quoted || !ParseSigned32(o.value, m.dispid)) return Fail(L"bad DISPID " + Quoted(o.raw));
        if (m.dispid == DISPID_UNKNOWN || m.dispid == DISPID_PROPERTYPUT)
          return Fail(L"the DISPID " + Wide(o.value) + L" is reserved");
      } else if (!dispinterface && o.hasKey && o.key == "slot") {
        if (!Once(slot, "slot")) return false;
        int v = 0;
        bool digits = !o.quoted && o.value.size() <= 4;
        for (char c : o.value) {
          digits = digits && c >= '0' && c <= '9';
          v = v * 10 + (c - '0');
        }
        if (!digits || v > kMaxSlot) return Fail(L"bad slot " + Quoted(o.raw));
        m.slot = v;
      } else if (o.IsWord("propget") || o.IsWord("propput")) {
        if (!Once(prop, "propget/propput")) return false;
        m.kind = o.raw == "propget" ? MethodKind::PropGet : MethodKind::PropPut;
      } else {
        return UnknownOption(o);
      }
    }
    if (!dispid) return Fail(L"the method " + m.name + L" has no dispid=");
    if (!dispinterface && !slot) return Fail(L"the method " + m.name + L" has no slot=");
    for (const Method& other : type.methods) {
      bool pair = other.name == m.name && other.dispid == m.dispid && other.kind != m.kind &&
                  other.kind != MethodKind::Method && m.kind != MethodKind::Method;
      if (!pair && other.name == m.name) return Fail(L"the method name " + m.name + L" is repeated");
      if (!pair && other.dispid == m.dispid)
        return Fail(L"the DISPID of " + m.name + L" is already " + other.name + L"'s");
      if (!dispinterface && other.slot == m.slot)
        return Fail(L"the slot of " + m.name + L" is already " + other.name + L"'s");
    }
    type.methods.push_back(std::move(m));
    method_ = (int)type.methods.size() - 1;
    return true;
  }

  static bool ParseAttrs(std::string_view s, unsigned& flags) {
    flags = 0;
    size_t pos = 0;
    while (true) {
      size_t comma = s.find(',', pos);
      std::string_view w = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      unsigned f = 0;
      if (w == "in") f = kParamIn;
      if (w == "out") f = kParamOut;
      if (w == "optional") f = kParamOptional;
      if (w == "retval") f = kParamRetval;
      if (f == 0 || (flags & f)) return false;
      flags |= f;
      if (comma == std::string_view::npos) return true;
      pos = comma + 1;
    }
  }
  static bool LooksLikeAttrs(std::string_view s) {
    size_t comma = s.find(',');
    std::string_view w = s.substr(0, comma);
    return w == "in" || w == "out" || w == "optional" || w == "retval";
  }

  static bool ParseBaseType(std::string_view s, TypeRef& out) {
    static const struct {
      const char* word;
      BaseType base;
    } kTypes[] = {{"BSTR", BaseType::Bstr},      {"VARIANT", BaseType::Variant}, {"VARIANT_BOOL", BaseType::VariantBool},
                  {"LONG", BaseType::Long},      {"ULONG", BaseType::ULong},     {"INT", BaseType::Int},
                  {"UINT", BaseType::UInt},      {"DOUBLE", BaseType::Double},   {"DATE", BaseType::Date}};
    for (const auto& k : kTypes)
      if (s == k.word) {
        out.base = k.base;
        return true;
      }
    if (s == "IUnknown*") {
      out.base = BaseType::Unknown;
      out.iid = IID_IUnknown;
      return true;
    }
    if (s == "IDispatch*") {
      out.base = BaseType::Dispatch;
      out.iid = IID_IDispatch;
      return true;
    }
    if (s.size() > 1 && s.back() == '*' && IsName(s.substr(0, s.size() - 1))) {
      out.base = BaseType::Interface;
      out.interfaceName = Wide(s.substr(0, s.size() - 1));
      return true;
    }
    return false;
  }

  bool ParamLine(const std::vector<Token>& t) {
    if (method_ < 0) return Fail(L"a param outside a method");
    Method& m = lib_.types[(size_t)current_].methods[(size_t)method_];
    if (m.params.size() >= kMaxParams) return Fail(L"more than 64 parameters in " + m.name);
    Param p;
    p.line = line_;
    size_t i = 1;
    if (!Need(t, i, L"parameter type")) return false;
    if (t[i].IsPlain() && LooksLikeAttrs(t[i].raw)) {
      if (!ParseAttrs(t[i].raw, p.flags)) return Fail(L"bad parameter attributes " + Quoted(t[i].raw));
      ++i;
    }
    if (!Need(t, i, L"parameter type")) return false;
    if (!t[i].IsPlain() || !ParseBaseType(t[i].raw, p.type)) return Fail(L"unknown parameter type " + Quoted(t[i].raw));
    ++i;
    if (p.type.base == BaseType::Interface) {
      if (!Need(t, i, L"IID of the parameter's interface")) return false;
      if (!t[i].IsPlain() || !ParseGuid(t[i].raw, p.type.iid)) return Fail(L"bad IID " + Quoted(t[i].raw));
      ++i;
    }
    if (!NameAt(t, i, L"parameter name", p.name)) return false;
    if (t.size() > i + 1) return Fail(L"unexpected " + Quoted(t[i + 1].raw) + L" after the parameter name");

    if ((p.flags & (kParamIn | kParamOut)) == 0) p.flags |= kParamIn;
    for (const Param& other : m.params) {
      if (other.name == p.name) return Fail(L"the parameter name " + p.name + L" is repeated");
      if (other.IsRetval()) return Fail(L"a parameter after the retval");
    }
    if (p.IsRetval() && !p.IsOut()) return Fail(L"retval without out");
    if (p.IsOptional() && (p.IsOut() || p.type.base != BaseType::Variant))
      return Fail(L"optional is for a VARIANT input");
    if (!p.IsRetval() && !p.IsOptional() && !m.params.empty() && m.params.back().IsOptional())
      return Fail(L"the required parameter " + p.name + L" follows an optional one");
    m.params.push_back(std::move(p));
    return true;
  }

  // Checks that need the method's whole parameter list.
  bool FinishMethod() {
    if (method_ < 0) return true;
    const Method& m = lib_.types[(size_t)current_].methods[(size_t)method_];
    method_ = -1;
    bool retval = !m.params.empty() && m.params.back().IsRetval();
    if (m.kind == MethodKind::PropGet && !retval) return FailAt(m.line, L"the propget " + m.name + L" has no retval");
    if (m.kind == MethodKind::PropPut) {
      bool input = false;
      for (const Param& p : m.params) input |= !p.IsOut();
      if (retval || !input) return FailAt(m.line, L"the propput " + m.name + L" needs an input and no retval");
    }
    return true;
  }

  bool CoclassLine(const std::vector<Token>& t) {
    size_t i = 0;
    if (!BeginType(t, TypeKind::CoClass, true, i)) return false;
    Type& type = lib_.types[(size_t)current_];
    bool help = false, def = false, src = false;
    for (; i < t.size(); ++i) {
      const Token& o = t[i];
      if (o.hasKey && o.key == "help") {
        if (!Once(help, "help") || !StringOption(o, type.help)) return false;
      } else if (o.hasKey && o.key == "default") {
        if (!Once(def, "default") || !NameOption(o, type.defaultInterface)) return false;
      } else if (o.hasKey && o.key == "source") {
        if (!Once(src, "source") || !NameOption(o, type.sourceInterface)) return false;
      } else {
        return UnknownOption(o);
      }
    }
    return true;
  }

  bool HelpOnly(const std::vector<Token>& t, size_t i, Type& type) {
    bool help = false;
    for (; i < t.size(); ++i) {
      if (t[i].hasKey && t[i].key == "help") {
        if (!Once(help, "help") || !StringOption(t[i], type.help)) return false;
      } else {
        return UnknownOption(t[i]);
      }
    }
    return true;
  }

  bool EnumLine(const std::vector<Token>& t) {
    size_t i = 0;
    if (!BeginType(t, TypeKind::Enum, false, i)) return false;
    return HelpOnly(t, i, lib_.types[(size_t)current_]);
  }

  bool EnumValueLine(const std::vector<Token>& t) {
    if (!FinishMethod()) return false;
    if (current_ < 0 || lib_.types[(size_t)current_].kind != TypeKind::Enum) return Fail(L"an enum value outside an enum");
    Type& type = lib_.types[(size_t)current_];
    if (type.values.size() >= kMaxValues) return Fail(L"more than 4096 values in " + type.name);
    EnumValue v;
    v.line = line_;
    v.name = Wide(t[0].raw);
    if (t.size() < 3) return Fail(L"missing value of " + v.name);
    if (!t[2].IsPlain() || !ParseSigned32(t[2].raw, v.value)) return Fail(L"bad value " + Quoted(t[2].raw));
    if (t.size() > 3) return Fail(L"unexpected " + Quoted(t[3].raw) + L" after the value");
    if (!enumNames_.insert(v.name).second) return Fail(L"the enum value name " + v.name + L" is repeated");
    type.values.push_back(std::move(v));
    return true;
  }

  bool ModuleLine(const std::vector<Token>& t) {
    size_t i = 0;
    if (!BeginType(t, TypeKind::Module, false, i)) return false;
    return HelpOnly(t, i, lib_.types[(size_t)current_]);
  }

  bool ConstLine(const std::vector<Token>& t) {
    if (!FinishMethod()) return false;
    if (current_ < 0 || lib_.types[(size_t)current_].kind != TypeKind::Module) return Fail(L"a const outside a module");
    Type& type = lib_.types[(size_t)current_];
    if (type.constants.size() >= kMaxValues) return Fail(L"more than 4096 constants in " + type.name);
    Constant c;
    c.line = line_;
    if (!NameAt(t, 1, L"constant name", c.name)) return false;
    for (const Constant& other : type.constants)
      if (other.name == c.name) return Fail(L"the constant name " + c.name + L" is repeated");
    if (!Need(t, 2, L"constant type") || !Need(t, 3, L"constant value")) return false;
    if (t.size() > 4) return Fail(L"unexpected " + Quoted(t[4].raw) + L" after the value");
    TypeRef ref;
    if (!t[2].IsPlain() || !ParseBaseType(t[2].raw, ref)) return Fail(L"unknown constant type " + Quoted(t[2].raw));
    c.type = ref.base;
    const Token& v = t[3];
    bool ok = false;
    switch (c.type) {
      case BaseType::Bstr:
        if (v.quoted && !v.hasKey) {
          c.text = Wide(v.value);
          ok = true;
        }
        break;
      case BaseType::Long:
      case BaseType::Int: {
        LONG l = 0;
        ok = v.IsPlain() && ParseSigned32(v.raw, l);
        c.integer = l;
        break;
      }
      case BaseType::ULong:
      case BaseType::UInt: {
        ULONG u = 0;
        ok = v.IsPlain() && ParseUnsigned32(v.raw, u);
        c.integer = u;
        break;
      }
      case BaseType::Double: {
        if (!v.IsPlain()) break;
        auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), c.real, std::chars_format::general);
        ok = r.ec == std::errc() && r.ptr == v.raw.data() + v.raw.size() && std::isfinite(c.real);
        break;
      }
      case BaseType::VariantBool:
        ok = v.IsWord("true") || v.IsWord("false");
        c.integer = v.raw == "true" ? -1 : 0;
        break;
      default:
        return Fail(L"a constant cannot be of type " + Wide(t[2].raw));
    }
    if (!ok) return Fail(L"bad value " + Quoted(v.raw) + L" for a constant of type " + Wide(t[2].raw));
    type.constants.push_back(std::move(c));
    return true;
  }

  // ---------------------------------------------------------------- cross-references
  bool Resolve() {
    std::vector<int> state(lib_.types.size(), 0);  // 0 open, 1 on the current chain, 2 done
    for (size_t i = 0; i < lib_.types.size(); ++i)
      if (lib_.types[i].kind == TypeKind::Interface && !ResolveBase((int)i, state)) return false;
    for (Type& type : lib_.types) {
      if (type.kind == TypeKind::Interface && !CheckInterface(type)) return false;
      if (type.kind == TypeKind::CoClass) {
        for (const std::wstring* ref : {&type.defaultInterface, &type.sourceInterface}) {
          if (ref->empty()) continue;
          const Type* target = lib_.Find(*ref);
          if (target && target->kind != TypeKind::Interface && target->kind != TypeKind::DispInterface)
            return FailAt(type.line, *ref + L" is not an interface");
          if (!target && lib_.imports.empty()) return FailAt(type.line, L"the interface " + *ref + L" is not defined");
        }
      }
      for (const Method& m : type.methods)
        for (const Param& p : m.params) {
          if (p.type.base != BaseType::Interface) continue;
          const Type* target = lib_.Find(p.type.interfaceName);
          if (!target) continue;
          if (target->kind != TypeKind::Interface && target->kind != TypeKind::DispInterface)
            return FailAt(p.line, p.type.interfaceName + L" is not an interface");
          if (target->guid != p.type.iid) return FailAt(p.line, L"the IID of " + p.type.interfaceName + L" differs from its own");
        }
    }
    return true;
  }

  // Walks up the bases of interface `index` and fills firstSlot, slotCount and dispatchable from
  // the top down.
  bool ResolveBase(int index, std::vector<int>& state) {
    std::vector<int> chain;
    int cur = index;
    while (cur >= 0 && state[(size_t)cur] != 2) {
      Type& type = lib_.types[(size_t)cur];
      if (state[(size_t)cur] == 1) return FailAt(type.line, L"the interface " + type.name + L" derives from itself");
      state[(size_t)cur] = 1;
      chain.push_back(cur);
      if ((int)chain.size() > kMaxBaseDepth) return FailAt(type.line, L"more than 32 levels of bases");
      if (type.base == L"IUnknown" || type.base == L"IDispatch") break;
      const Type* base = lib_.Find(type.base);
      if (!base) return FailAt(type.line, L"the base " + type.base + L" is not defined");
      if (base->kind != TypeKind::Interface) return FailAt(type.line, L"the base " + type.base + L" is not an interface");
      cur = (int)(base - lib_.types.data());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Type& type = lib_.types[(size_t)*it];
      if (type.base == L"IUnknown" || type.base == L"IDispatch") {
        type.baseIndex = -1;
        type.dispatchable = type.base == L"IDispatch";
        type.firstSlot = type.dispatchable ? 7 : 3;
      } else {
        const Type* base = lib_.Find(type.base);
        type.baseIndex = (int)(base - lib_.types.data());
        type.dispatchable = base->dispatchable;
        type.firstSlot = base->slotCount;
      }
      type.slotCount = type.firstSlot + (int)type.methods.size();
      state[(size_t)*it] = 2;
    }
    return true;
  }

  bool CheckInterface(const Type& type) {
    if (type.dual && !type.dispatchable) return FailAt(type.line, L"the dual interface " + type.name + L" does not derive from IDispatch");
    for (const Method& m : type.methods) {
      if (m.slot < type.firstSlot) return FailAt(m.line, L"the slot of " + m.name + L" belongs to the base");
      if (m.slot >= type.slotCount) return FailAt(m.line, L"the slots of " + type.name + L" leave a gap");
      for (int b = type.baseIndex; b >= 0; b = lib_.types[(size_t)b].baseIndex)
        for (const Method& inherited : lib_.types[(size_t)b].methods)
          if (inherited.name == m.name || inherited.dispid == m.dispid)
            return FailAt(m.line, L"the method " + m.name + L" clashes with " + inherited.name + L" of the base " +
                                      lib_.types[(size_t)b].name);
    }
    return true;
  }

  Library& lib_;
  ParseError& err_;
  int line_ = 0;
  bool haveLibrary_ = false;
  int current_ = -1;
  int method_ = -1;
  std::unordered_set<std::wstring> enumNames_;
};

}  // namespace

bool Parse(std::string_view text, Library& out, ParseError& error) {
  out = Library{};
  error = ParseError{};
  try {
    Parser parser(out, error);
    return parser.Run(text);
  } catch (const std::bad_alloc&) {
    error.line = 0;
    error.message = L"out of memory";
    return false;
  }
}

}  // namespace orv::typelib

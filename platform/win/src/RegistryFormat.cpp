// The hive model and its text form:
//
//   OrvRegistryHive 1
//   generation=<n>
//   next-id=<n>
//
//   [] id=1 subkeys=<seq> values=<seq>
//   [Software\Classes] id=<n> subkeys=<seq> values=<seq>
//   "name"=sz:"text"
//   @=dword:0x0000002a
//   "blob"=hex(3):00ff
//   end
//
// Keys come depth-first, sorted ignoring case; values in insertion order. A path holding a
// character that cannot stand bare is written quoted (["..."], "\" doubled). The closing "end"
// line tells a truncated file from a complete one.
#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <unistd.h>

#include "OrvUnicode.h"
#include "RegistryInternal.h"

namespace orv::reg {

// ---------------------------------------------------------------------------------------------
// Folding

namespace {

// The static is initialised once, on first use, and kept for the life of the process. If newlocale
// fails, the null result is kept too, and FoldChar then uses FoldFallback on each call.
locale_t FoldLocale() {
  // An explicit locale, never the process's: the same folding in every process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  return loc;
}

// Upper-cases by fixed offsets for Latin-1, Greek, Cyrillic, fullwidth Latin and Latin Extended-A;
// other characters come back unchanged. In the first ranges the capital sits 0x20 lower, as U+00E9
// to U+00C9. U+00F7 is the division sign, so it is left out.
wchar_t FoldFallback(wchar_t c) {
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
    return c - 0x20;
  // Final sigma has no capital of its own at minus 0x20, so it shares U+03A3 with the ordinary
  // sigma.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0x100 && c <= 0x17F) {
    // Capitals and small letters alternate in this block. Mostly the capital is even (U+0101 gives
    // U+0100), but in these two stretches it is odd (U+013A gives U+0139).
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These have no capital next to them. Without this line U+0131 would become U+0130 and U+0149
    // would become U+0148, both of them different letters.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (oddUpper ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
  }
  return c;
}

}  // namespace

// Folds one unit to exactly one unit, so Fold keeps the length of its input. ASCII is settled
// without the locale, and units above U+10FFFF pass through untouched because they are not
// characters that towupper_l can map.
wchar_t FoldChar(wchar_t c) {
  if ((uint32_t)c < 0x80) return (c >= L'a' && c <= L'z') ? (wchar_t)(c - 0x20) : c;
  if ((uint32_t)c > 0x10FFFF) return c;
  if (locale_t loc = FoldLocale()) return (wchar_t)towupper_l((wint_t)c, loc);
  return FoldFallback(c);
}

std::wstring Fold(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = FoldChar(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Model

Node* Node::FindChild(std::wstring_view f) const {
  // The argument must already be folded. ChildPos gives the first child that is not less than f,
  // which may be a different key or the end, so both cases are checked before the child is
  // returned.
  const size_t pos = ChildPos(f);
  return pos < children.size() && children[pos]->folded == f ? children[pos].get() : nullptr;
}

// Binary search, valid only while children stay sorted by folded name. When f is absent the result
// is the place where inserting it keeps that order, and it equals children.size() when f sorts
// last. ParseKeyLine relies on this for its insert.
size_t Node::ChildPos(std::wstring_view f) const {
  auto it = std::lower_bound(children.begin(), children.end(), f,
                             [](const std::unique_ptr<Node>& n, std::wstring_view key) { return n->folded < key; });
  return (size_t)(it - children.begin());
}

// Takes a folded name and returns a position in values, or -1. A non-empty valueIndex is trusted
// completely: a miss there is final and no scan follows, so the index has to match values whenever
// it is filled.
ptrdiff_t Node::FindValue(std::wstring_view f) const {
  if (!valueIndex.empty()) {
    auto it = valueIndex.find(std::wstring(f));
    return it == valueIndex.end() ? -1 : (ptrdiff_t)it->second;
  }
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].folded == f) return (ptrdiff_t)i;
  return -1;
}

// A hive has a root from the start, with an empty name and identity 1; Finalize and Serialize
// dereference root without a check.
HiveData::HiveData() : root(std::make_unique<Node>()) { root->id = 1; }

// The hive owns its descriptor, and a negative fd means it holds none. Clone does not copy fd,
// otherwise two hives would close the same descriptor.
HiveData::~HiveData() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Copies the stored fields of a whole subtree. Parent links, the tree sequences and valueIndex are
// left for Finalize, since they are derived. Children are appended in source order, which is
// already the sorted order.
std::unique_ptr<Node> CloneNode(const Node& n) {
  auto c = std::make_unique<Node>();
  c->name = n.name;
  c->folded = n.folded;
  c->id = n.id;
  c->subkeySeq = n.subkeySeq;
  c->valueSeq = n.valueSeq;
  c->values = n.values;
  c->children.reserve(n.children.size());
  for (const auto& child : n.children) c->children.push_back(CloneNode(*child));
  return c;
}

// Nodes with fewer values than this get no index, and FindValue scans them: 11 values are scanned,
// 12 are indexed.
constexpr size_t kIndexValuesFrom = 12;

// Sets the derived fields of one subtree. The tree sequences start from the node's own numbers and
// are raised after each child has been finished, so they end as the maximum over the node and
// everything below it: own 3 with children at 5 and 2 gives 5.
void FinalizeNode(HiveData& d, Node* n, Node* parent) {
  n->parent = parent;
  // A raw pointer is enough here because nodes are held by unique_ptr, so they stay at the same
  // address when a children vector grows or shifts. The entry is valid only while the node exists.
  d.byId[n->id] = n;
  n->treeSubkeySeq = n->subkeySeq;
  n->treeValueSeq = n->valueSeq;
  n->valueIndex.clear();
  if (n->values.size() >= kIndexValuesFrom)
    for (size_t i = 0; i < n->values.size(); ++i) n->valueIndex.emplace(n->values[i].folded, i);
  for (auto& child : n->children) {
    FinalizeNode(d, child.get(), n);
    n->treeSubkeySeq = std::max(n->treeSubkeySeq, child->treeSubkeySeq);
    n->treeValueSeq = std::max(n->treeValueSeq, child->treeValueSeq);
  }
}

}  // namespace

// Deep copy that shares no nodes with the source. Finalize comes last because byId and the parent
// links must point at the new nodes, not at the source's.
std::unique_ptr<HiveData> HiveData::Clone() const {
  auto c = std::make_unique<HiveData>();
  c->generation = generation;
  c->nextId = nextId;
  c->root = CloneNode(*root);
  c->loadError = loadError;
  c->Finalize();
  return c;
}

// Rebuilds what is derived from the tree. byId is emptied first so that identities of nodes no
// longer in the tree do not linger.
void HiveData::Finalize() {
  byId.clear();
  FinalizeNode(*this, root.get(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {


void AppendEscaped(std::string& out, std::wstring_view units) {
  char buf[16];
  for (wchar_t wc : units) {
    const uint32_t c = (uint32_t)wc;
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back((char)c);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // A digit may follow directly: NUL then "1" is written \01, and ParseQuoted takes just one
      // character after the backslash, so it reads back as the same two units.
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Units that are not code points have no valid UTF-8 form and DecodeUtf8 would reject them, so
    // they travel as hex numbers.
    if (c < 0x20 || c == 0x7F || !IsCodePoint(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%" PRIX32 "}", c);
      out += buf;
    } else {
      AppendUtf8(out, c);
    }
  }
}

// A bare path ends at the first "]" when read, so that character forces quoting. A backslash is
// allowed, being the key separator.
bool IsBarePathChar(uint32_t c) { return c >= 0x20 && c != 0x7F && c != ']' && IsCodePoint(c); }

void AppendHex(std::string& out, const BYTE* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
}

// Null means the type has no text form and AppendData must choose another one.
const char* StringTypeWord(DWORD type) {
  switch (type) {
    case REG_SZ: return "sz";
    case REG_EXPAND_SZ: return "expand_sz";
    case REG_MULTI_SZ: return "multi_sz";
    default: return nullptr;
  }
}

// With three numbers of 20 digits the attributes take 82 characters plus the terminator, within
// buf.
void AppendKeyLine(std::string& out, const Node& n, const std::wstring& path) {
  AppendKeyPath(out, path);
  char buf[96];
  std::snprintf(buf, sizeof buf, " id=%" PRIu64 " subkeys=%" PRIu64 " values=%" PRIu64 "\n", n.id, n.subkeySeq,
                n.valueSeq);
  out += buf;
}

// One path buffer serves the whole walk: each child's name is appended, then cut off again, so
// path is unchanged on return. The root's path is empty, so its children get no leading backslash.
// A key is written before its children and directly before its values, as the parser requires.
void SerializeNode(std::string& out, const Node& n, std::wstring& path) {
  AppendKeyLine(out, n, path);
  for (const Value& v : n.values) AppendValueLine(out, v);
  for (const auto& child : n.children) {
    const size_t len = path.size();
    if (len) path.push_back(L'\\');
    path += child->name;
    SerializeNode(out, *child, path);
    path.resize(len);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::wstring_view units) {
  out.push_back('"');
  AppendEscaped(out, units);
  out.push_back('"');
}

// A path starting with a quote is quoted as well, because the reader takes a quote after "[" as
// the start of the quoted form. Thus a]b becomes ["a]b"], and the root's empty path becomes [].
void AppendKeyPath(std::string& out, std::wstring_view path) {
  out.push_back('[');
  bool bare = path.empty() || path[0] != L'"';
  for (wchar_t c : path)
    if (!IsBarePathChar((uint32_t)c)) bare = false;
  if (bare) {
    for (wchar_t c : path) AppendUtf8(out, (uint32_t)c);
  } else {
    AppendQuoted(out, path);
  }
  out.push_back(']');
}

// A readable form is used only when the parser can rebuild the very same bytes from it; everything
// else falls through to hex. A REG_DWORD of two bytes 01 00 is written hex(4):0100, and a REG_SZ
// without a final terminator goes out as hex(1).
void AppendData(std::string& out, DWORD type, const BYTE* data, size_t size) {
  char buf[64];
  const size_t units = size / sizeof(wchar_t);
  // The bytes need not be aligned for wchar_t, so units are copied out instead of being read
  // through a cast pointer.
  auto unitAt = [data](size_t i) {
    wchar_t u;
    std::memcpy(&u, data + i * sizeof(wchar_t), sizeof u);
    return u;
  };
  // The units > 0 test must come before unitAt, which would otherwise read before the data. Only
  // the last terminator is dropped; inner ones are written as \0, so the multi_sz units a, 0, b,
  // 0, 0 become "a\0b\0".
  if (const char* word = StringTypeWord(type);
      word && units > 0 && size % sizeof(wchar_t) == 0 && unitAt(units - 1) == L'\0') {
    out += word;
    out += ":\"";
    // Copying in blocks gives AppendEscaped aligned units without allocating. Escaping works unit
    // by unit, so a block boundary cannot change the text.
    wchar_t chunk[256];
    for (size_t i = 0; i + 1 < units;) {  // all units but the final terminator
      const size_t n = std::min(units - 1 - i, sizeof chunk / sizeof chunk[0]);
      std::memcpy(chunk, data + i * sizeof(wchar_t), n * sizeof(wchar_t));
      AppendEscaped(out, std::wstring_view(chunk, n));
      i += n;
    }
    out.push_back('"');
    return;
  }
  if (type == REG_DWORD && size == 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    // Padding to full width matters: ParseValueLine accepts exactly 8 digits for a dword and 16
    // for a qword.
    std::snprintf(buf, sizeof buf, "dword:0x%08" PRIx32, v);
    out += buf;
    return;
  }
  if (type == REG_QWORD && size == 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    std::snprintf(buf, sizeof buf, "qword:0x%016" PRIx64, v);
    out += buf;
    return;
  }
  std::snprintf(buf, sizeof buf, "hex(%" PRIu32 "):", type);
  out += buf;
  AppendHex(out, data, size);
}

// The default value has an empty name and is written as @, since the parser refuses "" as a name.
void AppendValueLine(std::string& out, const Value& v) {
  if (v.name.empty()) out.push_back('@'); else AppendQuoted(out, v.name);
  out.push_back('=');
  AppendData(out, v.type, (const BYTE*)v.data.data(), v.data.size());
  out.push_back('\n');
}

// sizeHint only affects how much memory is reserved up front; a wrong one does not change the
// text.
std::string Serialize(const HiveData& d, size_t sizeHint) {
  std::string out;
  char buf[96];
  std::snprintf(buf, sizeof buf, "OrvRegistryHive 1\ngeneration=%" PRIu64 "\nnext-id=%" PRIu64 "\n\n", d.generation,
                d.nextId);
  out.reserve(sizeHint + 4096);
  out = buf;
  std::wstring path;
  SerializeNode(out, *d.root, path);
  out += "end\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Reads the text in one pass, line by line, and stops at the first failure. It keeps a view of the
// text and a reference to the hive, so both must outlive it, and the hive's root must exist before
// Run. An instance serves for one run.
class Parser {
 public:
  Parser(std::string_view text, HiveData& out) : text_(text), out_(out) {}

  // The number reported is that of the last line read, so a missing end line is reported against
  // the final line of the text. error is untouched on success.
  bool Run(std::string& error) {
    if (!ParseAll()) {
      error = "line " + std::to_string(lineNo_) + ": " + why_;
      return false;
    }
    return true;
  }

 private:
  bool Fail(const char* why) {
    why_ = why;
    return false;
  }

  // Text ending in a newline yields no extra empty line. A trailing carriage return is dropped, so
  // files with CRLF endings read the same.
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      // A complete hive ends with a newline; anything after the last one is a cut-off line.
      line = text_.substr(pos_);
      pos_ = text_.size();
      truncatedLine_ = true;
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    ++lineNo_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  static bool ParseU64(std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      const uint64_t d = (uint64_t)(c - '0');
      // Tests before multiplying, so v cannot wrap. At v = 1844674407370955161 a digit 5 still
      // passes and gives the 64-bit maximum, while a 6 lowers the bound to ...160 and is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    return true;
  }

  static bool ParseHexU32(std::string_view s, uint32_t& v) {
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = (v << 4) | (uint32_t)d;
    }
    return true;
  }

  // Decodes one UTF-8 sequence strictly at s[i]; -1 when invalid.
  static int64_t DecodeUtf8(std::string_view s, size_t& i) {
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      ++i;
      return c;
    }
    int n;
    uint32_t cp, min;
    // The lead byte gives the number of continuation bytes and the smallest value that length may
    // encode. E2 82 AC has n = 2 and builds 0x2, 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; min = 0x10000; }
    else return -1;
    if (i + (size_t)n >= s.size()) return -1;
    for (int k = 1; k <= n; ++k) {
      const unsigned char cc = (unsigned char)s[i + (size_t)k];
      if ((cc & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 needed for three bytes. i
    // moves only after success.
    if (cp < min || !IsCodePoint(cp)) return -1;
    i += (size_t)n + 1;
    return cp;
  }

  // Reads a quoted text starting at s[i] == '"'; leaves i after the closing quote.
  bool ParseQuoted(std::string_view s, size_t& i, std::wstring& out) {
    if (i >= s.size() || s[i] != '"') return Fail("expected a quoted text");
    ++i;
    out.clear();
    while (true) {
      if (i >= s.size()) return Fail("unterminated quoted text");
      const char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) return Fail("bad escape");
        const char e = s[i + 1];
        i += 2;
        switch (e) {
          case '\\': out.push_back(L'\\'); break;
          case '"': out.push_back(L'"'); break;
          case 'n': out.push_back(L'\n'); break;
          case 'r': out.push_back(L'\r'); break;
          case 't': out.push_back(L'\t'); break;
          case '0': out.push_back(L'\0'); break;
          case 'u': {
            if (i >= s.size() || s[i] != '{') return Fail("bad \\u escape");
            const size_t close = s.find('}', i);
            if (close == std::string_view::npos) return Fail("bad \\u escape");
            uint32_t v;
            // Any 32-bit number is accepted, code point or not, because AppendEscaped writes such
            // units this way. Empty braces fail in ParseHexU32.
            if (!ParseHexU32(s.substr(i + 1, close - i - 1), v)) return Fail("bad \\u escape");
            out.push_back((wchar_t)v);
            i = close + 1;
            break;
          }
          default: return Fail("bad escape");
        }
        continue;
      }
      const int64_t cp = DecodeUtf8(s, i);
      if (cp < 0) return Fail("invalid UTF-8");
      out.push_back((wchar_t)cp);
    }
  }

  bool ParseHeader() {
    std::string_view line;
    if (!NextLine(line) || line != "OrvRegistryHive 1") return Fail("not a registry hive (bad header)");
    uint64_t v;
    // The prefix comparison comes first, so substr(11) is reached only on a line at least that
    // long and cannot throw.
    if (!NextLine(line) || line.substr(0, 11) != "generation=" || !ParseU64(line.substr(11), v))
      return Fail("bad generation line");
    out_.generation = v;
    if (!NextLine(line) || line.substr(0, 8) != "next-id=" || !ParseU64(line.substr(8), v))
      return Fail("bad next-id line");
    out_.nextId = v;
    return true;
  }

  // The empty path is the root and gives no parts. A leading, trailing or doubled backslash
  // produces an empty part and is refused: "A\" splits into "A" and "".
  bool SplitPath(const std::wstring& path, std::vector<std::wstring>& parts) {
    parts.clear();
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
      const size_t sep = path.find(L'\\', start);
      const std::wstring part = path.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start);
      if (part.empty() || part.size() > kMaxKeyName) return Fail("bad key name in path");
      parts.push_back(part);
      if (parts.size() > kMaxDepth) return Fail("key path too deep");
      if (sep == std::wstring::npos) return true;
      start = sep + 1;
    }
  }

  // Expects a line starting with "[". On success current_ is the key that the following value
  // lines belong to.
  bool ParseKeyLine(std::string_view line) {
    size_t i = 1;  // after '['
    std::wstring path;
    if (i < line.size() && line[i] == '"') {
      if (!ParseQuoted(line, i, path)) return false;
      if (i >= line.size() || line[i] != ']') return Fail("expected ']'");
    } else {
      const size_t close = line.find(']', i);
      if (close == std::string_view::npos) return Fail("expected ']'");
      std::wstring bare;
      if (!Utf8ToWideStrict(line.substr(i, close - i), bare)) return Fail("invalid UTF-8");
      path = bare;
      i = close;
    }
    ++i;  // ']'
    std::string_view rest = line.substr(i);
    uint64_t id, sk, sv;
    // The attributes have a fixed order. In " id=5 subkeys=3 values=9", a is 5 and b is 15, so the
    // numbers are cut at 4, 14 and 23. The prefix and order tests run first and keep these lengths
    // from going negative.
    const size_t a = rest.find(" subkeys="), b = rest.find(" values=");
    if (rest.substr(0, 4) != " id=" || a == std::string_view::npos || b == std::string_view::npos || b < a ||
        !ParseU64(rest.substr(4, a - 4), id) || !ParseU64(rest.substr(a + 9, b - a - 9), sk) ||
        !ParseU64(rest.substr(b + 8), sv))
      return Fail("bad key attributes");
    if (id == 0) return Fail("bad key identity");
    // byId maps one identity to one node, so a repeated identity would hide a key.
    if (!ids_.emplace(id, true).second) return Fail("duplicate key identity");
    maxId_ = std::max(maxId_, id);

    std::vector<std::wstring> parts;
    if (!SplitPath(path, parts)) return false;
    // The root node already exists in the hive, so its line only fills in the numbers, replacing
    // the identity it was created with.
    if (!sawRoot_) {
      if (!parts.empty()) return Fail("the first key must be the root []");
      sawRoot_ = true;
      current_ = out_.root.get();
    } else {
      if (parts.empty()) return Fail("duplicate root key");
      Node* parent = out_.root.get();
      for (size_t k = 0; k + 1 < parts.size(); ++k) {
        // Parents must have been read already. The lookup is by folded name, so the path may spell
        // a parent in different case from the parent's own line.
        parent = parent->FindChild(Fold(parts[k]));
        if (!parent) return Fail("key without its parent");
      }
      auto node = std::make_unique<Node>();
      node->name = parts.back();
      node->folded = Fold(node->name);
      // Inserting at the search position keeps children sorted even if the file's order differs.
      // The same position reveals a duplicate, including names that differ only in case.
      const size_t at = parent->ChildPos(node->folded);
      if (at < parent->children.size() && parent->children[at]->folded == node->folded)
        return Fail("duplicate key");
      // Taken before the move, which passes on ownership but leaves the node at its address.
      current_ = node.get();
      parent->children.insert(parent->children.begin() + (ptrdiff_t)at, std::move(node));
    }
    current_->id = id;
    current_->subkeySeq = sk;
    current_->valueSeq = sv;
    // Value names need to be unique only within one key.
    valueNames_.clear();
    return true;
  }

  // The size limit is checked before memory is reserved. No digits at all is valid and gives empty
  // data.
  bool ParseHexBytes(std::string_view s, std::string& out) {
    if (s.size() % 2) return Fail("odd hex digits");
    if (s.size() / 2 > kMaxValueData) return Fail("value too large");
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t k = 0; k < s.size(); k += 2) {
      uint32_t v;
      if (!ParseHexU32(s.substr(k, 2), v)) return Fail("bad hex digit");
      out.push_back((char)v);
    }
    return true;
  }

  bool ParseValueLine(std::string_view line) {
    if (!current_) return Fail("value before any key");
    Value v;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else {
      if (!ParseQuoted(line, i, v.name)) return false;
      if (v.name.empty()) return Fail("empty value name (the default value is @)");
      if (v.name.size() > kMaxValueName) return Fail("value name too long");
    }
    if (i >= line.size() || line[i] != '=') return Fail("expected '='");
    ++i;
    // The search starts after "=", so a colon inside the value name is not mistaken for the end of
    // the type. Further colons belong to the data.
    const size_t colon = line.find(':', i);
    if (colon == std::string_view::npos) return Fail("expected a type");
    const std::string_view word = line.substr(i, colon - i);
    const std::string_view data = line.substr(colon + 1);
    if (word == "sz" || word == "expand_sz" || word == "multi_sz") {
      v.type = word == "sz" ? REG_SZ : word == "expand_sz" ? REG_EXPAND_SZ : REG_MULTI_SZ;
      std::wstring units;
      size_t k = 0;
      if (!ParseQuoted(data, k, units)) return false;
      if (k != data.size()) return Fail("text after the quoted data");
      // Puts back the terminator that AppendData left out, before the size check so that the limit
      // counts it. sz:"" thus becomes a single zero unit, not empty data.
      units.push_back(L'\0');
      if (units.size() * sizeof(wchar_t) > kMaxValueData) return Fail("value too large");
      v.data.assign((const char*)units.data(), units.size() * sizeof(wchar_t));
    } else if (word == "dword" || word == "qword") {
      const bool q = word == "qword";
      if (data.size() != (q ? 18u : 10u) || data.substr(0, 2) != "0x") return Fail("bad number");
      uint32_t hi = 0, lo = 0;
      // A qword is read as two halves because ParseHexU32 takes at most 8 digits:
      // 0x0000000100000002 gives hi = 1 and lo = 2, combined to 4294967298.
      if (q ? !(ParseHexU32(data.substr(2, 8), hi) && ParseHexU32(data.substr(10, 8), lo))
            : !ParseHexU32(data.substr(2, 8), lo))
        return Fail("bad number");
      v.type = q ? REG_QWORD : REG_DWORD;
      if (q) {
        const uint64_t n = ((uint64_t)hi << 32) | lo;
        v.data.assign((const char*)&n, 8);
      } else {
        v.data.assign((const char*)&lo, 4);
      }
    } else if (word.size() > 5 && word.substr(0, 4) == "hex(" && word.back() == ')') {
      uint64_t t;
      // The 5 counts "hex(" and ")", so hex(3) leaves "3". Types that also have a word form are
      // accepted here, which is how their irregular data comes back.
      if (!ParseU64(word.substr(4, word.size() - 5), t) || t > UINT32_MAX) return Fail("bad type number");
      v.type = (DWORD)t;
      if (!ParseHexBytes(data, v.data)) return false;
    } else {
      return Fail("unknown value type");
    }
    v.folded = Fold(v.name);
    // Compares folded names, so "Path" and "PATH" collide. The default value folds to an empty
    // name, so a second @ is caught too.
    if (!valueNames_.emplace(v.folded, true).second) return Fail("duplicate value");
    current_->values.push_back(std::move(v));
    return true;
  }

  bool ParseAll() {
    if (!ParseHeader()) return false;
    std::string_view line;
    bool ended = false;
    while (NextLine(line)) {
      // Checked before the content, so even a final "end" without its newline counts as cut off.
      if (truncatedLine_) return Fail("cut-off last line");
      if (ended) {
        if (!line.empty()) return Fail("text after the end line");
        continue;
      }
      if (line.empty()) continue;
      if (line == "end") {
        ended = true;
      } else if (line[0] == '[') {
        if (!ParseKeyLine(line)) return false;
      } else if (line[0] == '"' || line[0] == '@') {
        if (!ParseValueLine(line)) return false;
      } else {
        return Fail("unexpected line");
      }
    }
    if (!ended) return Fail("no end line (truncated?)");
    if (!sawRoot_) return Fail("no root key");
    // Keeps the next identity above those in use: next-id=5 in a hive holding id 9 becomes 10.
    if (out_.nextId <= maxId_) out_.nextId = maxId_ + 1;
    return true;
  }

  std::string_view text_;
  HiveData& out_;
  size_t pos_ = 0;
  size_t lineNo_ = 0;
  bool truncatedLine_ = false;
  bool sawRoot_ = false;
  // Points into the tree owned by out_; null until the root line has been read.
  Node* current_ = nullptr;
  uint64_t maxId_ = 0;
  // Identities seen in the whole text, unlike valueNames_, which covers only the current key.
  std::unordered_map<uint64_t, bool> ids_;
  std::unordered_map<std::wstring, bool> valueNames_;
  // Only the pointer is kept, so Fail must be given string literals or other text that outlives
  // the parser.
  const char* why_ = "";
};

}  // namespace

// Starts from a fresh root, so keys already in out are dropped and not merged with those read.
bool Parse(std::string_view text, HiveData& out, std::string& error) {
  out.root = std::make_unique<Node>();
  out.root->id = 1;
  if (text.size() > kMaxHiveBytes) {
    error = "file too large";
    return false;
  }
  Parser p(text, out);
  if (!p.Run(error)) {
    // Discards the half-read tree. Finalize then makes byId describe the new empty root, not nodes
    // that were just destroyed.
    out.root = std::make_unique<Node>();
    out.root->id = 1;
    out.Finalize();
    return false;
  }
  // One pass at the end is enough: parsing needs only children and folded names, not the parent
  // links, byId or indexes set here.
  out.Finalize();
  return true;
}

}  // namespace orv::reg

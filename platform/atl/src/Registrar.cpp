// The registrar: parses a registration script completely, then runs it against the registry.

#include "OrvAtlRegistrar.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

#include "OrvUnicode.h"

namespace {

// A registration script is a few kilobytes; anything far beyond that is refused before it is read.
constexpr size_t kMaxScriptBytes = 1024 * 1024;
// Applied to the script before replacement; kMaxExpandedChars is the limit afterwards, since a
// short script can grow a lot through its replacements.
constexpr size_t kMaxScriptChars = 256 * 1024;
constexpr size_t kMaxExpandedChars = 1024 * 1024;
// Bounds the recursion of ParseBody, and with it that of Runner, which follows the same tree.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxEntries = 16384;
constexpr size_t kMaxReplacementName = 255;
constexpr size_t kMaxReplacementText = 32767;
constexpr size_t kMaxKeyName = ORV_REG_MAX_KEY_NAME;
constexpr size_t kMaxValueName = ORV_REG_MAX_VALUE_NAME;

// Thrown by Parser and filled in by DecodeScript; both end in ReportSyntax. Line and column count
// from 1.
struct SyntaxError {
  uint32_t line = 1;
  uint32_t column = 1;
  std::wstring what;
};

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

// Folds only ASCII letters, so keywords and names compare the same in every locale.
wchar_t FoldAZ(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c; }

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAZ(a[i]) != FoldAZ(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------- decoding

// Strict UTF-8 (an optional byte-order mark; UTF-16 with its mark is taken too). Stops at a NUL.
bool DecodeScript(const BYTE* p, size_t n, std::wstring& out, SyntaxError& err) {
  out.clear();
  if (n > kMaxScriptBytes) {
    err.what = L"the script is too long";
    return false;
  }
  if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    // The last argument is true for the mark FE FF, which means big-endian; FF FE is
    // little-endian. The two bytes of the mark are skipped.
    out = orv::Utf16BytesToWide(p + 2, n - 2, p[0] == 0xFE);
    const size_t nul = out.find(L'\0');
    if (nul != std::wstring::npos) out.resize(nul);
    return true;
  }
  size_t i = 0;
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
  uint32_t line = 1, column = 1;
  out.reserve(n - i);
  while (i < n && p[i] != 0) {
    const BYTE b = p[i];
    // min is the smallest code point that needs this sequence length, and is used below to refuse
    // overlong forms. The bytes C0 AF give cp 0x2F, which is under the minimum 0x80 for two bytes,
    // so they are refused.
    uint32_t cp = 0, min = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3, min = 0x10000;
    } else {
      // Marks a byte that cannot start a sequence. It must never reach the step at the end of the
      // loop, which adds extra to i.
      extra = SIZE_MAX;
    }
    bool ok = extra != SIZE_MAX;
    for (size_t k = 1; ok && k <= extra; ++k) {
      // Catches both a sequence cut off by the end of the data and a byte that is not of the form
      // 10xxxxxx.
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    if (ok && extra > 0 && (cp < min || !orv::IsCodePoint(cp))) ok = false;
    if (!ok) {
      err.line = line;
      err.column = column;
      err.what = L"the script is not valid UTF-8";
      return false;
    }
    out.push_back((wchar_t)cp);
    if (cp == L'\n') {
      ++line;
      column = 1;
    } else {
      // Columns count characters, not bytes, so a position matches what an editor shows after a
      // multi-byte character.
      ++column;
    }
    i += extra + 1;
  }
  return true;
}

// ---------------------------------------------------------------- the parsed script

enum class Flag { None, NoRemove, ForceRemove, Delete };

// The type and raw bytes exactly as RegSetValueExW takes them.
struct Data {
  DWORD type = REG_SZ;
  std::vector<BYTE> bytes;
};

// One line of a script body: a named value when isValue is set, else a key. flag and children are
// used by keys only.
struct Entry {
  bool isValue = false;
  Flag flag = Flag::None;
  std::wstring name;
  // For a key this means that its default value is given; a named value always has data.
  bool hasData = false;
  Data data;
  std::vector<Entry> children;
};

// hive and subkey say where the body is applied, while displayName is only for messages. An HKCR
// error is therefore reported under HKEY_CLASSES_ROOT although the write goes to HKLM.
struct Root {
  HKEY hive = nullptr;
  const wchar_t* subkey = nullptr;  // HKCR lives in HKLM\Software\Classes
  const wchar_t* displayName = L"";
  std::vector<Entry> body;
};

// Accepts the short or the long name in any case and leaves root untouched when the name is
// unknown.
bool LookupRoot(std::wstring_view name, Root& root) {
  struct Known {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY hive;
    const wchar_t* subkey;
  };
  static const Known kRoots[] = {
      {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_LOCAL_MACHINE, L"Software\\Classes"},
      {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER, nullptr},
      {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, nullptr},
      {L"HKU", L"HKEY_USERS", HKEY_USERS, nullptr},
  };
  for (const Known& k : kRoots) {
    if (EqualsNoCase(name, k.shortName) || EqualsNoCase(name, k.longName)) {
      root.hive = k.hive;
      root.subkey = k.subkey;
      root.displayName = k.longName;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- the parser

struct Char {
  // A character with its place in the script as written, so that errors found after replacement
  // still point at the source.
  wchar_t c;
  uint32_t line;
  uint32_t column;
};

enum class Tok { End, Word, Quoted, Open, Close, Equals };

struct Token {
  Tok kind = Tok::End;
  std::wstring text;
  uint32_t line = 1;
  uint32_t column = 1;
};

// A recursive descent parser. Expand turns the script into text_, Read cuts tokens from it, and
// ParseBody builds the tree through Take and Peek. Every error is thrown from Fail, so the tree is
// usable only when Parse returns normally.
class Parser {
 public:
  explicit Parser(const std::vector<std::pair<std::wstring, std::wstring>>& replacements)
      : replacements_(replacements) {}

  // Throws SyntaxError.
  void Parse(std::wstring_view script, std::vector<Root>& roots) {
    Expand(script);
    for (;;) {
      Token t = Take();
      if (t.kind == Tok::End) break;
      if (t.kind != Tok::Word) Fail(t, L"expected a root key (HKCR, HKCU, HKLM or HKU)");
      Root root;
      if (!LookupRoot(t.text, root)) {
        // Gives a clearer message when a modifier stands where a root belongs, as in "NoRemove
        // HKCR".
        if (ModifierOf(t.text) != Flag::None) Fail(t, L"a root key cannot be marked " + t.text);
        Fail(t, L"unknown root key '" + t.text + L"'");
      }
      const Token open = Take();
      if (open.kind != Tok::Open) Fail(open, L"expected '{' after " + t.text);
      ParseBody(root.body, 1);
      roots.push_back(std::move(root));
    }
  }

 private:
  [[noreturn]] static void Fail(uint32_t line, uint32_t column, std::wstring what) {
    throw SyntaxError{line, column, std::move(what)};
  }
  [[noreturn]] static void Fail(const Token& t, std::wstring what) { Fail(t.line, t.column, std::move(what)); }

  static Flag ModifierOf(std::wstring_view word) {
    if (EqualsNoCase(word, L"NoRemove")) return Flag::NoRemove;
    if (EqualsNoCase(word, L"ForceRemove")) return Flag::ForceRemove;
    if (EqualsNoCase(word, L"Delete")) return Flag::Delete;
    return Flag::None;
  }

  // %NAME% and %% are replaced first; each replaced character keeps the position of its '%'.
  void Expand(std::wstring_view s) {
    if (s.size() > kMaxScriptChars) Fail(1, 1, L"the script is too long");
    text_.clear();
    text_.reserve(s.size());
    uint32_t line = 1, column = 1;
    size_t i = 0;
    auto advance = [&](wchar_t c) {
      if (c == L'\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    };
    while (i < s.size()) {
      const wchar_t c = s[i];
      if (c != L'%') {
        text_.push_back(Char{c, line, column});
        advance(c);
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < s.size() && s[end] != L'%' && s[end] != L'\n' && end - i <= kMaxReplacementName) ++end;
      if (end >= s.size() || s[end] != L'%') Fail(line, column, L"'%' without its closing '%'");
      const std::wstring_view name = s.substr(i + 1, end - i - 1);
      if (name.empty()) {
        text_.push_back(Char{L'%', line, column});
      } else {
        const std::wstring* value = Lookup(name);
        if (!value) Fail(line, column, L"unknown replacement %" + std::wstring(name) + L"%");
        // The replaced text is not searched for '%' again, so a path holding one is taken
        // literally. Its quotes, braces and blanks do count when tokens are read, which is why
        // %Module% needs doubled quotes inside quoted text.
        for (wchar_t r : *value) text_.push_back(Char{r, line, column});
      }
      // Checked after each replacement, so the text can pass the limit by no more than one
      // replacement before it stops.
      if (text_.size() > kMaxExpandedChars) Fail(line, column, L"the script is too long once replaced");
      // Moves the position over the source characters from '%' to '%', not over the replaced text.
      for (size_t k = i; k <= end; ++k) advance(s[k]);
      i = end + 1;
    }
    // Resets the reading state, so each Parse starts from the beginning of its own text.
    pos_ = 0;
    entries_ = 0;
    peeked_ = false;
  }

  const std::wstring* Lookup(std::wstring_view name) const {
    for (const auto& [key, value] : replacements_)
      if (EqualsNoCase(key, name)) return &value;
    return nullptr;
  }

  bool BlankOrEndAt(size_t i) const { return i >= text_.size() || IsBlank(text_[i].c); }

  // Returns the next token, or End again and again once the text is used up.
  Token Read() {
    while (pos_ < text_.size() && IsBlank(text_[pos_].c)) ++pos_;
    Token t;
    if (pos_ >= text_.size()) {
      // Places the end just after the last character, so that a missing '}' is reported there.
      if (!text_.empty()) {
        t.line = text_.back().line;
        t.column = text_.back().column + 1;
      }
      return t;
    }
    const Char& first = text_[pos_];
    t.line = first.line;
    t.column = first.column;
    // A brace is a token only when a blank or the end follows. That lets a CLSID such as {0000-11}
    // be read as one word, but it also means "{Key" is a word and not an opening brace.
    if ((first.c == L'{' || first.c == L'}') && BlankOrEndAt(pos_ + 1)) {
      t.kind = first.c == L'{' ? Tok::Open : Tok::Close;
      ++pos_;
      return t;
    }
    if (first.c == L'=') {
      t.kind = Tok::Equals;
      ++pos_;
      return t;
    }
    if (first.c == L'\'') {
      t.kind = Tok::Quoted;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) Fail(t, L"quoted text without its closing quote");
        const wchar_t c = text_[pos_].c;
        // Two quotes in a row stand for one inside the text: 'it''s' gives it's. A single quote
        // ends the token.
        if (c == L'\'') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1].c == L'\'') {
            t.text.push_back(L'\'');
            pos_ += 2;
            continue;
          }
          ++pos_;
          return t;
        }
        t.text.push_back(c);
        ++pos_;
      }
    }
    t.kind = Tok::Word;
    while (pos_ < text_.size()) {
      const wchar_t c = text_[pos_].c;
      // Braces do not end a word, so "Key{" is one name; a blank is needed before an opening
      // brace. '=' and a quote do end it, so "a=s" reads as three tokens.
      if (IsBlank(c) || c == L'=' || c == L'\'') break;
      t.text.push_back(c);
      ++pos_;
    }
    return t;
  }

  // Hands over the token that Peek has read, if there is one. Reading past Take with Read directly
  // would lose the order of tokens.
  Token Take() {
    if (peeked_) {
      peeked_ = false;
      return std::move(peek_);
    }
    return Read();
  }

  // Looks one token ahead; the reference is good only until the next Take or Peek.
  const Token& Peek() {
    if (!peeked_) {
      peek_ = Read();
      peeked_ = true;
    }
    return peek_;
  }

  // Counts keys and values together over the whole script, at all depths.
  void Count(const Token& t) {
    if (++entries_ > kMaxEntries) Fail(t, L"the script has too many entries");
  }

  // Reads entries up to the matching '}', which it consumes. The caller has already taken the '{'.
  void ParseBody(std::vector<Entry>& out, int depth) {
    for (;;) {
      Token t = Take();
      if (t.kind == Tok::Close) return;
      if (t.kind == Tok::End) Fail(t, L"'}' expected before the end of the script");
      if (t.kind == Tok::Open) Fail(t, L"'{' without a key name before it");
      if (t.kind == Tok::Equals) Fail(t, L"'=' without a key name before it");
      Count(t);
      Entry e;
      // Only the bare word starts a value; a quoted 'val' is an ordinary key name.
      if (t.kind == Tok::Word && EqualsNoCase(t.text, L"val")) {
        ParseValue(t, e);
        out.push_back(std::move(e));
        continue;
      }
      Token name = std::move(t);
      if (name.kind == Tok::Word) {
        e.flag = ModifierOf(name.text);
        if (e.flag != Flag::None) {
          const std::wstring modifier = name.text;
          name = Take();
          if (name.kind != Tok::Word && name.kind != Tok::Quoted) Fail(name, L"a key name expected after " + modifier);
          // A bare modifier or "val" is refused here as a likely missing name. Quoting lets a key
          // carry such a name: NoRemove 'Delete' is accepted.
          if (name.kind == Tok::Word && (ModifierOf(name.text) != Flag::None || EqualsNoCase(name.text, L"val")))
            Fail(name, L"a key name expected after " + modifier + L", not " + name.text);
        }
      }
      CheckKeyName(name);
      e.name = std::move(name.text);
      // A key's default value comes before its body, as in Key = s 'text' { ... }. Both parts are
      // optional.
      if (Peek().kind == Tok::Equals) {
        Take();
        e.hasData = true;
        ParseData(e.data);
      }
      if (Peek().kind == Tok::Open) {
        const Token open = Take();
        // A root's body has depth 1, so bodies may nest to depth 32. A key at that depth is
        // allowed but may not open a body of its own.
        if (depth >= kMaxDepth) Fail(open, L"keys nested too deeply");
        ParseBody(e.children, depth + 1);
      }
      out.push_back(std::move(e));
    }
  }

  static void CheckKeyName(const Token& name) {
    if (name.text.empty()) Fail(name, L"an empty key name");
    if (name.text.size() > kMaxKeyName) Fail(name, L"a key name longer than 255 characters");
    // A backslash would make the registry functions create or delete several levels through one
    // entry.
    if (name.text.find(L'\\') != std::wstring::npos) Fail(name, L"a key name holding '\\'");
    // The registry functions take the name as a C string, so a NUL would silently shorten it.
    if (name.text.find(L'\0') != std::wstring::npos) Fail(name, L"a key name holding a NUL");
  }

  // An empty quoted name is accepted and stands for the key's default value.
  void ParseValue(const Token& keyword, Entry& e) {
    e.isValue = true;
    Token name = Take();
    if (name.kind != Tok::Word && name.kind != Tok::Quoted) Fail(name, L"a value name expected after " + keyword.text);
    if (name.text.size() > kMaxValueName) Fail(name, L"a value name longer than 16383 characters");
    e.name = std::move(name.text);
    const Token eq = Take();
    if (eq.kind != Tok::Equals) Fail(eq, L"'=' expected after the value name");
    e.hasData = true;
    ParseData(e.data);
  }

  void ParseData(Data& d) {
    const Token type = Take();
    if (type.kind != Tok::Word) Fail(type, L"a value type (s, d or b) expected after '='");
    const Token value = Take();
    if (value.kind != Tok::Quoted && value.kind != Tok::Word) Fail(value, L"the data of the value expected");
    if (EqualsNoCase(type.text, L"s")) {
      d.type = REG_SZ;
      // The stored size includes the terminating NUL, as REG_SZ data should. An empty text is
      // therefore one character long, not zero bytes.
      d.bytes.resize((value.text.size() + 1) * sizeof(wchar_t));
      std::memcpy(d.bytes.data(), value.text.c_str(), d.bytes.size());
    } else if (EqualsNoCase(type.text, L"d")) {
      d.type = REG_DWORD;
      DWORD n = 0;
      if (!ParseNumber(value.text, n)) Fail(value, L"'" + value.text + L"' is not a 32-bit number (decimal or 0x hex)");
      d.bytes.resize(sizeof(DWORD));
      std::memcpy(d.bytes.data(), &n, sizeof(DWORD));
    } else if (EqualsNoCase(type.text, L"b")) {
      d.type = REG_BINARY;
      if (!ParseHexPairs(value.text, d.bytes)) Fail(value, L"'" + value.text + L"' is not a sequence of hex pairs");
    } else {
      Fail(type, L"unknown value type '" + type.text + L"' (s, d or b)");
    }
  }

  static int Hex(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  }

  // Decimal (a leading '-' gives the two's complement of a LONG) or 0x hex, 32 bits.
  static bool ParseNumber(std::wstring_view s, DWORD& out) {
    uint64_t v = 0;
    // The length test sends a bare "0x" to the decimal branch, where the 'x' is refused.
    if (s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
      for (size_t i = 2; i < s.size(); ++i) {
        const int h = Hex(s[i]);
        if (h < 0) return false;
        v = (v << 4) | (uint64_t)h;
        // Testing after each digit keeps v far below the 64-bit limit, however long the text is.
        if (v > 0xFFFFFFFFull) return false;
      }
      out = (DWORD)v;
      return true;
    }
    const bool negative = !s.empty() && s[0] == L'-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) return false;
    for (wchar_t c : s) {
      if (c < L'0' || c > L'9') return false;
      v = v * 10 + (uint64_t)(c - L'0');
      if (v > 0xFFFFFFFFull) return false;
    }
    if (negative) {
      // The lowest value is -2147483648, stored as 0x80000000. "-1" has v = 1 and gives
      // 0xFFFFFFFF.
      if (v > 0x80000000ull) return false;
      out = (DWORD)(0 - (uint32_t)v);
    } else {
      out = (DWORD)v;
    }
    return true;
  }

  // Two digits make one byte, the high half first: "0aFF" gives 0A FF. An empty text gives empty
  // data, and separators between pairs are refused.
  static bool ParseHexPairs(std::wstring_view s, std::vector<BYTE>& out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      const int hi = Hex(s[i]), lo = Hex(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back((BYTE)((hi << 4) | lo));
    }
    return true;
  }

  // Held by reference, so the list must outlive the parser and stay unchanged while it runs.
  const std::vector<std::pair<std::wstring, std::wstring>>& replacements_;
  std::vector<Char> text_;
  size_t pos_ = 0;
  size_t entries_ = 0;
  bool peeked_ = false;
  Token peek_;
};

// ---------------------------------------------------------------- reporting

void SetErrorText(const std::wstring& text) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) return;
  create->SetGUID(GUID_NULL);
  create->SetSource(const_cast<LPOLESTR>(L"Registrar"));
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info)) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

// Reports the same text to the debug output and to the error information, and returns the result
// the caller should pass on.
HRESULT ReportSyntax(const SyntaxError& e) {
  const std::wstring text =
      OrvFormatW(L"Registrar: syntax error at line %u, column %u: %s", e.line, e.column, e.what.c_str());
  OutputDebugStringW((text + L"\n").c_str());
  SetErrorText(text);
  return DISP_E_EXCEPTION;
}

// ---------------------------------------------------------------- running

bool Missing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// Applies a parsed tree in one direction, chosen at construction. Parent keys stay open while
// their children are handled, and the first failure ends the walk with an error naming the path.
class Runner {
 public:
  explicit Runner(bool doRegister) : register_(doRegister) {}

  HRESULT RunRoot(const Root& root) {
    if (root.body.empty()) return S_OK;
    std::wstring path = root.displayName;
    HKEY base = root.hive;
    bool close = false;
    // Only a key opened here is closed again; a predefined hive is used as it is.
    if (root.subkey) {
      LONG rc;
      if (register_) {
        rc = RegCreateKeyExW(root.hive, root.subkey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &base, nullptr);
      } else {
        rc = RegOpenKeyExW(root.hive, root.subkey, 0, KEY_READ | KEY_WRITE, &base);
        // Without the parent key nothing below it can exist, so there is nothing to unregister.
        if (Missing(rc)) return S_OK;
      }
      if (rc != ERROR_SUCCESS) return Fail(rc, register_ ? L"create the key" : L"open the key", path);
      close = true;
    }
    const HRESULT hr = register_ ? RegisterBody(base, path, root.body) : UnregisterKeptBody(base, path, root.body);
    if (close) RegCloseKey(base);
    return hr;
  }

 private:
  static HRESULT Fail(LONG rc, const wchar_t* action, const std::wstring& path) {
    const std::wstring text = OrvFormatW(L"Registrar: cannot %s %s (error %ld)", action, path.c_str(), rc);
    OutputDebugStringW((text + L"\n").c_str());
    SetErrorText(text);
    const HRESULT hr = HRESULT_FROM_WIN32(rc);
    // A code of 0 would convert to S_OK, so a failure is forced.
    return SUCCEEDED(hr) ? E_FAIL : hr;
  }

  static std::wstring Child(const std::wstring& path, const std::wstring& name) { return path + L"\\" + name; }
  static std::wstring ValuePath(const std::wstring& path, const std::wstring& name) {
    return path + L"\\" + (name.empty() ? std::wstring(L"(default)") : L"[" + name + L"]");
  }

  static HRESULT SetData(HKEY key, const std::wstring& path, const std::wstring& name, const Data& d) {
    const LONG rc = RegSetValueExW(key, name.c_str(), 0, d.type, d.bytes.empty() ? nullptr : d.bytes.data(),
                                   (DWORD)d.bytes.size());
    return rc == ERROR_SUCCESS ? S_OK : Fail(rc, L"set the value", ValuePath(path, name));
  }

  HRESULT RegisterBody(HKEY key, const std::wstring& path, const std::vector<Entry>& body) {
    for (const Entry& e : body) {
      const HRESULT hr = e.isValue ? SetData(key, path, e.name, e.data) : RegisterKey(key, path, e);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Brings one key into the wanted state, then goes into its children. NoRemove makes no
  // difference here; it matters only when unregistering.
  HRESULT RegisterKey(HKEY parent, const std::wstring& parentPath, const Entry& e) {
    const std::wstring path = Child(parentPath, e.name);
    if (e.flag == Flag::ForceRemove || e.flag == Flag::Delete) {
      // Removes the key with everything below it before it is created anew, so ForceRemove leaves
      // no old values or subkeys behind. For Delete this is the whole work, and any data or
      // children given are ignored.
      const LONG rc = RegDeleteTreeW(parent, e.name.c_str());
      if (rc != ERROR_SUCCESS && !Missing(rc)) return Fail(rc, L"delete the key", path);
      if (e.flag == Flag::Delete) return S_OK;
    }
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyExW(parent, e.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(rc, L"create the key", path);
    // The empty name addresses the key's default value.
    HRESULT hr = e.hasData ? SetData(key, path, L"", e.data) : S_OK;
    if (SUCCEEDED(hr)) hr = RegisterBody(key, path, e.children);
    RegCloseKey(key);
    return hr;
  }

  // The body of a key that stays (a root or a NoRemove key): listed values go, listed keys follow
  // their own marks.
  HRESULT UnregisterKeptBody(HKEY key, const std::wstring& path, const std::vector<Entry>& body) {
    for (const Entry& e : body) {
      HRESULT hr = S_OK;
      if (e.isValue) {
        const LONG rc = RegDeleteValueW(key, e.name.c_str());
        if (rc != ERROR_SUCCESS && !Missing(rc)) hr = Fail(rc, L"delete the value", ValuePath(path, e.name));
      } else {
        hr = UnregisterKey(key, path, e);
      }
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT UnregisterKey(HKEY parent, const std::wstring& parentPath, const Entry& e) {
    const std::wstring path = Child(parentPath, e.name);
    // Registering only deleted this key, so there is nothing to take back.
    if (e.flag == Flag::Delete) return S_OK;
    if (e.flag == Flag::NoRemove) {
      HKEY key = nullptr;
      const LONG rc = RegOpenKeyExW(parent, e.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
      if (Missing(rc)) return S_OK;
      if (rc != ERROR_SUCCESS) return Fail(rc, L"open the key", path);
      const HRESULT hr = UnregisterKeptBody(key, path, e.children);
      RegCloseKey(key);
      return hr;
    }
    // An unmarked or ForceRemove key goes with its whole tree, including subkeys the script does
    // not list. The marks of its children are not looked at, so a NoRemove key is kept only if
    // every key above it is NoRemove too.
    const LONG rc = RegDeleteTreeW(parent, e.name.c_str());
    if (rc != ERROR_SUCCESS && !Missing(rc)) return Fail(rc, L"delete the key", path);
    return S_OK;
  }

  bool register_;
};

}  // namespace

// ---------------------------------------------------------------- CRegObject

namespace ATL {

HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
  if (!key || !item) return E_INVALIDARG;
  const std::wstring_view name(key), text(item);
  // Expand ends a name at '%' or at a line end and limits its length, so a name breaking these
  // rules could never be found from a script.
  if (name.empty() || name.size() > kMaxReplacementName || name.find(L'%') != std::wstring_view::npos ||
      name.find(L'\n') != std::wstring_view::npos || text.size() > kMaxReplacementText)
    return E_INVALIDARG;
  try {
    for (auto& [k, v] : replacements_) {
      // Names are unique without regard to ASCII case, and adding one again replaces its text.
      if (EqualsNoCase(k, name)) {
        v.assign(text);
        return S_OK;
      }
    }
    replacements_.emplace_back(std::wstring(name), std::wstring(text));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRegObject::ClearReplacements() {
  replacements_.clear();
  return S_OK;
}

// Parses the whole script before the first registry call, so a syntax error changes nothing. Roots
// are then run in script order; a failure there stops the run, and changes made before it remain.
HRESULT CRegObject::Run(std::wstring_view script, bool doRegister) {
  std::vector<Root> roots;
  try {
    Parser(replacements_).Parse(script, roots);
  } catch (const SyntaxError& e) {
    return ReportSyntax(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  try {
    Runner runner(doRegister);
    for (const Root& root : roots) {
      const HRESULT hr = runner.RunRoot(root);
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Every resource entry point ends here: it finds the resource, decodes its bytes and passes the
// text to Run.
HRESULT CRegObject::RunResource(HMODULE module, LPCWSTR name, LPCOLESTR type, bool doRegister) {
  if (!type || !name) return E_INVALIDARG;
  HRSRC found = FindResourceW(module, name, type);
  if (!found) {
    const HRESULT hr = HRESULT_FROM_WIN32((LONG)GetLastError());
    // A last error of 0 would convert to a success code, so E_FAIL stands in for it.
    return FAILED(hr) ? hr : E_FAIL;
  }
  const HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) {
    const HRESULT hr = HRESULT_FROM_WIN32((LONG)GetLastError());
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The data has no terminator to rely on, so its size comes from the resource.
  const DWORD size = SizeofResource(module, found);
  try {
    std::wstring script;
    SyntaxError err;
    if (!DecodeScript(static_cast<const BYTE*>(bytes), size, script, err)) return ReportSyntax(err);
    return Run(script, doRegister);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CRegObject::RunResource(LPCOLESTR moduleFileName, LPCWSTR name, LPCOLESTR type, bool doRegister) {
  // Finds only a module that is already loaded and adds no reference, so there is nothing to free
  // afterwards.
  HMODULE module = GetModuleHandleW(moduleFileName);
  if (!module) {
    const HRESULT hr = HRESULT_FROM_WIN32((LONG)GetLastError());
    return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  return RunResource(module, name, type, doRegister);
}

HRESULT CRegObject::ResourceRegister(HMODULE module, UINT id, LPCOLESTR type) {
  return RunResource(module, MAKEINTRESOURCEW(id), type, true);
}
HRESULT CRegObject::ResourceRegister(LPCOLESTR moduleFileName, UINT id, LPCOLESTR type) {
  return RunResource(moduleFileName, MAKEINTRESOURCEW(id), type, true);
}
HRESULT CRegObject::ResourceRegisterSz(HMODULE module, LPCOLESTR name, LPCOLESTR type) {
  return RunResource(module, name, type, true);
}
HRESULT CRegObject::ResourceRegisterSz(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type) {
  return RunResource(moduleFileName, name, type, true);
}
HRESULT CRegObject::ResourceUnregister(HMODULE module, UINT id, LPCOLESTR type) {
  return RunResource(module, MAKEINTRESOURCEW(id), type, false);
}
HRESULT CRegObject::ResourceUnregister(LPCOLESTR moduleFileName, UINT id, LPCOLESTR type) {
  return RunResource(moduleFileName, MAKEINTRESOURCEW(id), type, false);
}
HRESULT CRegObject::ResourceUnregisterSz(HMODULE module, LPCOLESTR name, LPCOLESTR type) {
  return RunResource(module, name, type, false);
}
HRESULT CRegObject::ResourceUnregisterSz(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type) {
  return RunResource(moduleFileName, name, type, false);
}

HRESULT CRegObject::StringRegister(LPCOLESTR script) {
  if (!script) return E_POINTER;
  // Reads at most one character beyond the limit. A script that is too long thus reaches Expand
  // with an excessive length and is refused there, instead of being cut off and run in part.
  return Run(std::wstring_view(script, wcsnlen(script, kMaxScriptChars + 1)), true);
}

HRESULT CRegObject::StringUnregister(LPCOLESTR script) {
  if (!script) return E_POINTER;
  return Run(std::wstring_view(script, wcsnlen(script, kMaxScriptChars + 1)), false);
}

}  // namespace ATL

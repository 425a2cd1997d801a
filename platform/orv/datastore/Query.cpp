// Selects and conditions: parsed by recursive descent into SQL whose every value is a bound
// parameter. No text of a caller is ever part of the SQL: names are resolved against the schema
// to property-key numbers, literals become parameters.
#include <cmath>
#include <cstdlib>
#include <cwctype>

#include "DataStoreInternal.h"
#include "OrvFormat.h"
#include "OrvNamespaces.h"

namespace orvds {

namespace {

// Turns a select text and an optional condition into one SELECT over the record table plus the
// values to bind. CompileQuery reads the select first, because the type it settles is what the
// condition's columns are checked against. Compiler then pulls tokens from its Lexer one at a
// time, and its grammar methods return SQL fragments. Values join a shared bind list as the
// fragments are built, so a parameter's number follows from its place in that list. Bad input
// throws with a 1-based position, so a half-built query is never returned.
constexpr size_t kMaxConditionChars = 1u << 20;
constexpr int kMaxNesting = 64;

bool IsIdentStart(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_'; }
bool IsIdentPart(wchar_t c) { return IsIdentStart(c) || (c >= L'0' && c <= L'9'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

enum class Tok { End, LParen, RParen, Comma, Dot, Op, String, Integer, Real, Ident };

struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;     // 0-based offset of its first character
  std::wstring text;  // identifier, operator, string contents or number as written
};

// Keeps references to the text and the message prefix, not copies, so both must outlive it. Blanks
// separate tokens but are otherwise dropped.
class Lexer {
 public:
  Lexer(const std::wstring& text, const wchar_t* what) : m_t(text), m_what(what) {}

  Token Next() {
    while (m_i < m_t.size() && IsBlank(m_t[m_i])) ++m_i;
    Token tok;
    tok.pos = m_i;
    // The End token carries the text's length as its position, and further calls return it again.
    // An error on it therefore points one past the last character.
    if (m_i >= m_t.size()) return tok;
    const wchar_t c = m_t[m_i];
    if (c == L'(' || c == L')' || c == L',' || c == L'.') {
      tok.kind = c == L'(' ? Tok::LParen : c == L')' ? Tok::RParen : c == L',' ? Tok::Comma : Tok::Dot;
      ++m_i;
      return tok;
    }
    if (c == L'=' || c == L'<' || c == L'>') {
      tok.kind = Tok::Op;
      tok.text = c;
      ++m_i;
      // Joins <=, <> and >= only when the two characters touch. A second = after = stays a token
      // of its own, so == is refused later, where a value is expected.
      if (m_i < m_t.size() &&
          ((c == L'<' && (m_t[m_i] == L'=' || m_t[m_i] == L'>')) || (c == L'>' && m_t[m_i] == L'=')))
        tok.text += m_t[m_i++];
      return tok;
    }
    if (c == L'"') {
      tok.kind = Tok::String;
      ++m_i;
      for (;;) {
        if (m_i >= m_t.size()) Fail(tok.pos, L"the quoted text is not closed");
        if (m_t[m_i] == L'"') {
          // A doubled quote stands for one quote inside the text: "a""b" yields a"b. This must be
          // tested before the closing quote is accepted.
          if (m_i + 1 < m_t.size() && m_t[m_i + 1] == L'"') {
            tok.text += L'"';
            m_i += 2;
            continue;
          }
          ++m_i;
          return tok;
        }
        tok.text += m_t[m_i++];
      }
    }
    // A sign belongs to the number only when a digit follows directly; there is no arithmetic, so
    // a lone sign ends up as an unexpected character.
    if (IsDigit(c) || ((c == L'-' || c == L'+') && m_i + 1 < m_t.size() && IsDigit(m_t[m_i + 1]))) {
      tok.kind = Tok::Integer;
      tok.text += m_t[m_i++];
      while (m_i < m_t.size() && IsDigit(m_t[m_i])) tok.text += m_t[m_i++];
      if (m_i + 1 < m_t.size() && m_t[m_i] == L'.' && IsDigit(m_t[m_i + 1])) {
        tok.kind = Tok::Real;
        tok.text += m_t[m_i++];
        while (m_i < m_t.size() && IsDigit(m_t[m_i])) tok.text += m_t[m_i++];
      }
      if (m_i < m_t.size() && (m_t[m_i] == L'e' || m_t[m_i] == L'E')) {
        // Looks ahead with j and consumes nothing until a digit is found, so 1e5 becomes a Real
        // while 1e leaves the e in place for the check below to refuse.
        size_t j = m_i + 1;
        if (j < m_t.size() && (m_t[j] == L'-' || m_t[j] == L'+')) ++j;
        if (j < m_t.size() && IsDigit(m_t[j])) {
          tok.kind = Tok::Real;
          while (m_i < j) tok.text += m_t[m_i++];
          while (m_i < m_t.size() && IsDigit(m_t[m_i])) tok.text += m_t[m_i++];
        }
      }
      if (m_i < m_t.size() && IsIdentPart(m_t[m_i])) Fail(m_i, L"a number runs into a name");
      return tok;
    }
    if (IsIdentStart(c)) {
      tok.kind = Tok::Ident;
      while (m_i < m_t.size() && IsIdentPart(m_t[m_i])) tok.text += m_t[m_i++];
      return tok;
    }
    Fail(m_i, OrvFormatW(L"unexpected character '%c'", c));
  }

  [[noreturn]] void Fail(size_t pos, const std::wstring& message) const {
    Throw(E_INVALIDARG, OrvFormatW(L"%s: %s at position %u.", m_what, message.c_str(), (unsigned)(pos + 1)));
  }

 private:
  const std::wstring& m_t;
  const wchar_t* m_what;
  size_t m_i = 0;
};

// The word must be passed in lower case, since it is compared with the folded text. Quoted text is
// never a keyword because its kind is String.
bool IsKeyword(const Token& t, const wchar_t* word) { return t.kind == Tok::Ident && FoldCase(t.text) == word; }

// Escapes quotes, backslashes and control characters as JSON requires; bytes of 0x80 and above
// pass through, so UTF-8 sequences stay whole.
std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// A column of the condition or the select.
struct Column {
  bool guid = false;  // the record's GUID
  // Null for the GUID column, so guid has to be tested before def is used. Otherwise it points
  // into the schema.
  const PropDef* def = nullptr;
  // Stays -1 when no record has the property; it is bound all the same, and the lookup in prop
  // then finds no row.
  int64_t key = -1;
};

// Precedence comes from the call chain: Expr handles OR, Term handles AND, Factor handles one
// comparison or a parenthesis. Expr, Term, Factor, InList and ParseColumn start with m_tok on
// their first token and leave it on the first token after their part; Literal does not advance, so
// its callers do.
class Compiler {
 public:
  Compiler(const Schema& schema, const TypeDef& selectType, const std::wstring& text,
           const std::function<int64_t(const std::wstring&, const std::wstring&)>& keyId, std::vector<Bound>& binds)
      : m_schema(schema),
        m_select(selectType),
        m_lex(text, L"The condition is refused"),
        m_keyId(keyId),
        m_binds(binds) {
    Advance();
  }

  std::string Compile() {
    std::string sql = Expr(0);
    // Without this check a valid beginning followed by leftover tokens would be accepted and the
    // rest silently ignored.
    if (m_tok.kind != Tok::End) m_lex.Fail(m_tok.pos, L"expected AND, OR or the end");
    return sql;
  }

 private:
  void Advance() { m_tok = m_lex.Next(); }

  std::string Expr(int depth) {
    std::string sql = Term(depth);
    while (IsKeyword(m_tok, L"or")) {
      Advance();
      // The parentheses keep the grouping: a OR b AND c becomes (a OR (b AND c)). They also matter
      // because CompileQuery joins the result to the type filter with AND; a bare OR would let in
      // records of other types.
      sql = "(" + sql + " OR " + Term(depth) + ")";
    }
    return sql;
  }

  std::string Term(int depth) {
    std::string sql = Factor(depth);
    while (IsKeyword(m_tok, L"and")) {
      Advance();
      sql = "(" + sql + " AND " + Factor(depth) + ")";
    }
    return sql;
  }

  std::string Factor(int depth) {
    if (m_tok.kind == Tok::LParen) {
      // Parentheses are the only source of recursion here, so this bounds the stack. The 64th
      // level passes and the 65th is refused.
      if (depth + 1 > kMaxNesting) m_lex.Fail(m_tok.pos, L"the parentheses nest deeper than 64");
      Advance();
      std::string sql = Expr(depth + 1);
      if (m_tok.kind != Tok::RParen) m_lex.Fail(m_tok.pos, L"expected ')'");
      Advance();
      return "(" + sql + ")";
    }
    // Keywords are barred only where a type name is expected; after the dot ParseColumn takes any
    // identifier, so a property may be named In or Or.
    if (m_tok.kind != Tok::Ident || IsKeyword(m_tok, L"and") || IsKeyword(m_tok, L"or") || IsKeyword(m_tok, L"in"))
      m_lex.Fail(m_tok.pos, L"expected a column (Type.Property) or '('");
    const Column col = ParseColumn();
    if (IsKeyword(m_tok, L"in")) {
      Advance();
      return InList(col);
    }
    if (m_tok.kind != Tok::Op) m_lex.Fail(m_tok.pos, L"expected a comparison operator or IN");
    // The lexer yields only =, <, >, <=, >= and <>, which SQL spells the same way, so this text
    // can go into the statement directly.
    const std::string op = ToUtf8(m_tok.text);
    Advance();
    if (m_tok.kind == Tok::Ident) {
      const size_t pos = m_tok.pos;
      const Column right = ParseColumn();
      if ((col.def && col.def->type == PType::Blob) || (right.def && right.def->type == PType::Blob))
        m_lex.Fail(pos, L"blob properties cannot be compared");
      // A GUID on either side makes the comparison ignore case. If a record lacks one of the
      // properties, its subquery gives NULL and the comparison does not match, whatever the
      // operator.
      const bool nocase = col.guid || right.guid || (col.def && col.def->type == PType::Guid) ||
                          (right.def && right.def->type == PType::Guid);
      return "(" + ValueOf(col) + (nocase ? " COLLATE NOCASE " : " ") + op + " " + ValueOf(right) + ")";
    }
    if (m_tok.kind != Tok::String && m_tok.kind != Tok::Integer && m_tok.kind != Tok::Real)
      m_lex.Fail(m_tok.pos, L"expected a value");
    const Bound value = Literal(col, m_tok);
    Advance();
    // Bound once and referred to by number, so the test below can use the same parameter twice.
    const std::string p = Param(value);
    if (col.guid) return "(r.guid " + op + " " + p + ")";
    const PType type = col.def->type;
    std::string test;
    if (type == PType::String) {
      // The index is ordered ignoring case: its equality narrows, the exact test decides.
      test =
          op == "=" && col.def->indexed ? "value = " + p + " COLLATE NOCASE AND value = " + p : "value " + op + " " + p;
    } else {
      // The collation matters for GUID properties, which are stored as text; it has no effect on
      // numbers.
      test = "value " + op + " " + p + " COLLATE NOCASE";
    }
    return PropTest(col, test);
  }

  // The records whose property `col` passes `test`: found through the value index for an indexed
  // property, else tested record by record.
  std::string PropTest(const Column& col, const std::string& test) {
    // If the first comparison is Type.Prop = 5 on an unindexed integer, the literal is already ?2
    // and the key becomes ?3. Both forms need a stored row, so a record without the property fails
    // even a <> test.
    const std::string k = KeyParam(col);
    if (col.def->indexed) return "r.id IN (SELECT record FROM prop WHERE key = " + k + " AND ix = 1 AND " + test + ")";
    return "EXISTS (SELECT 1 FROM prop WHERE record = r.id AND key = " + k + " AND " + test + ")";
  }

  // The whole list travels as one JSON array parameter, so its length does not change the number
  // of parameters. For an integer column, ("1","2") is bound as [1,2].
  std::string InList(const Column& col) {
    if (m_tok.kind != Tok::LParen) m_lex.Fail(m_tok.pos, L"expected '(' after IN");
    Advance();
    std::string json = "[";
    size_t count = 0;
    if (m_tok.kind != Tok::RParen) {
      for (;;) {
        if (m_tok.kind != Tok::String) m_lex.Fail(m_tok.pos, L"expected a quoted text in the IN list");
        const Bound v = Literal(col, m_tok);
        if (count++) json += ",";
        if (v.kind == Bound::Int)
          json += std::to_string(v.i);
        else if (v.kind == Bound::Real)
          json += OrvFormatNumber(v.d);
        else
          json += JsonString(v.s);
        Advance();
        if (m_tok.kind == Tok::Comma) {
          Advance();
          continue;
        }
        if (m_tok.kind != Tok::RParen) m_lex.Fail(m_tok.pos, L"expected ',' or ')' in the IN list");
        break;
      }
    }
    Advance();
    // An empty list matches nothing, so a constant false replaces the test and no parameter is
    // added.
    if (count == 0) return "(0)";
    Bound list;
    list.kind = Bound::Text;
    list.s = json + "]";
    const std::string p = Param(list);
    const std::string set = "(SELECT value FROM json_each(" + p + "))";
    if (col.guid) return "(r.guid IN " + set + ")";
    // The IN takes its collation from the left side: the first test can use the case-ignoring
    // index, and the second keeps only exact matches.
    if (col.def->type == PType::String) return PropTest(col, "value COLLATE NOCASE IN " + set + " AND value IN " + set);
    return PropTest(col, "value COLLATE NOCASE IN " + set);
  }

  static std::string OrvFormatNumber(double d) {
    char buf[40];
    // 17 significant digits are enough for a double to read back as the same value.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
  }

  Column ParseColumn() {
    // Copied, since Advance overwrites m_tok and the position is still needed for the errors
    // below.
    const Token type = m_tok;
    Advance();
    if (m_tok.kind != Tok::Dot) m_lex.Fail(m_tok.pos, L"expected '.' after the type name");
    Advance();
    if (m_tok.kind != Tok::Ident) m_lex.Fail(m_tok.pos, L"expected a property name");
    const Token prop = m_tok;
    Advance();
    const TypeDef* t = m_schema.Find(type.text);
    if (!t) m_lex.Fail(type.pos, L"unknown schema type \"" + type.text + L"\"");
    // The selected type must be the column's type or derive from it, so the property is declared
    // for every selected record. Selecting a base type and testing a property through a subtype's
    // name is refused.
    if (!m_schema.Derives(m_select.name, t->name))
      m_lex.Fail(type.pos, L"the type " + t->name + L" is neither " + m_select.name + L" nor one of its bases");
    Column col;
    // Only this exact spelling means the record's own GUID, and it wins over any property of that
    // name; other spellings go through the schema lookup.
    if (prop.text == L"GUID") {
      col.guid = true;
      return col;
    }
    col.def = m_schema.FindProp(*t, prop.text);
    if (!col.def) m_lex.Fail(prop.pos, L"unknown property \"" + prop.text + L"\" of " + t->name);
    col.key = m_keyId(col.def->name, col.def->ns);
    return col;
  }

  std::string ValueOf(const Column& col) {
    if (col.guid) return "r.guid";
    return "(SELECT value FROM prop WHERE record = r.id AND key = " + KeyParam(col) + ")";
  }

  std::string KeyParam(const Column& col) {
    Bound k;
    k.kind = Bound::Int;
    k.i = col.key;
    return Param(k);
  }

  // The first value added gets ?2. This holds only while the list starts empty and CompileQuery
  // places it right after the type list.
  std::string Param(const Bound& b) {
    m_binds.push_back(b);
    return "?" + std::to_string(m_binds.size() + 1);  // ?1 is the type list
  }

  // The literal converted to the column's type.
  Bound Literal(const Column& col, const Token& tok) {
    const PType type = col.guid ? PType::Guid : col.def->type;
    Bound b;
    switch (type) {
      case PType::Blob: m_lex.Fail(tok.pos, L"blob properties cannot be compared");
      case PType::Guid:
        // Only the form is checked; the text is bound with its braces, hyphens and letter case as
        // written.
        if (tok.kind != Tok::String || !IsGuidLiteral(tok.text)) m_lex.Fail(tok.pos, L"the value is not a GUID text");
        b.kind = Bound::Text;
        b.s = ToUtf8(tok.text);
        return b;
      case PType::String:
        b.kind = Bound::Text;
        // A number token is accepted too and keeps its spelling, so 007 is compared as the text
        // 007.
        b.s = ToUtf8(tok.text);
        return b;
      case PType::Int:
      case PType::Bool: {
        if (tok.kind == Tok::Real) {
          const double d = std::wcstod(tok.text.c_str(), nullptr);
          // Accepts whole values such as 1e3. The bound lies just under the int64_t maximum, so
          // the cast below cannot overflow; infinity fails it as well.
          if (d != std::floor(d) || std::fabs(d) > 9.2e18) m_lex.Fail(tok.pos, L"the value is not an integer");
          b.i = (int64_t)d;
        } else if (!ParseInteger(tok.text, b.i)) {
          // The words arrive here only in quotes, because a bare identifier after an operator is
          // parsed as a column.
          const std::wstring t = FoldCase(tok.text);
          if (type == PType::Bool && (t == L"true" || t == L"false"))
            b.i = t == L"true" ? 1 : 0;
          else
            m_lex.Fail(tok.pos, type == PType::Bool ? L"the value is not a boolean" : L"the value is not an integer");
        }
        // Any non-zero number counts as true, so 5 and "true" bind the same value.
        if (type == PType::Bool) b.i = b.i != 0 ? 1 : 0;
        b.kind = Bound::Int;
        return b;
      }
      case PType::Date: {
        b.kind = Bound::Real;
        // A bare number is taken as the day count of VT_DATE: 2.5 means noon on 1 January 1900.
        if (tok.kind != Tok::String) {
          b.d = std::wcstod(tok.text.c_str(), nullptr);
          return b;
        }
        VARIANT in;
        in.vt = VT_BSTR;
        in.bstrVal = SysAllocStringLen(tok.text.data(), (UINT)tok.text.size());
        VARIANT out;
        VariantInit(&out);
        const HRESULT hr = VariantChangeType(&out, &in, 0, VT_DATE);
        // Freed before the result is tested, because Fail throws and would otherwise leak the
        // string.
        VariantClear(&in);
        if (FAILED(hr)) m_lex.Fail(tok.pos, L"the value is not a date");
        b.d = out.date;
        return b;
      }
    }
    m_lex.Fail(tok.pos, L"the value does not fit the property");
  }

  // Also receives quoted text, so it checks every character itself: an empty text, a lone sign or
  // a blank gives false and leaves out unchanged.
  static bool ParseInteger(const std::wstring& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    if (i >= text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
      if (!IsDigit(text[i])) return false;
      const uint64_t digit = (uint64_t)(text[i] - L'0');
      // Tests before multiplying that v * 10 + digit still fits in 64 bits, so the sum never
      // wraps.
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    // A negative value may reach 2^63, one more than a positive one. The negation below is done
    // unsigned because that magnitude has no positive int64_t.
    if (negative ? v > (uint64_t)INT64_MAX + 1 : v > (uint64_t)INT64_MAX) return false;
    out = negative ? (int64_t)(0 - v) : (int64_t)v;
    return true;
  }

  const Schema& m_schema;
  const TypeDef& m_select;
  Lexer m_lex;
  const std::function<int64_t(const std::wstring&, const std::wstring&)>& m_keyId;
  std::vector<Bound>& m_binds;
  Token m_tok;
};

}  // namespace

// Does not demand the usual 8-4-4-4-12 grouping: ab-12 passes, while {} and ab- fail.
bool IsGuidLiteral(const std::wstring& s) {
  if (s.empty() || s.size() > 64) return false;
  size_t begin = 0;
  size_t end = s.size();
  if (s[0] == L'{') {
    if (s.size() < 3 || s[end - 1] != L'}') return false;
    begin = 1;
    --end;
  }
  bool previousHyphen = true;  // no leading hyphen
  size_t digits = 0;
  for (size_t i = begin; i < end; ++i) {
    const wchar_t c = s[i];
    if (c == L'-') {
      if (previousHyphen) return false;  // no "--" and no leading hyphen
      previousHyphen = true;
      continue;
    }
    // The second test limits digits to ASCII, whatever the locale makes iswxdigit accept.
    if (!std::iswxdigit(c) || c > 0x7F) return false;
    previousHyphen = false;
    ++digits;
  }
  return digits > 0 && !previousHyphen;
}

// The result's type points into the schema, so the caller must keep that schema alive as long as
// it uses the query.
CompiledQuery CompileQuery(const Schema& schema, const std::wstring& select, const std::wstring* condition,
                           const std::function<int64_t(const std::wstring&, const std::wstring&)>& keyId) {
  CompiledQuery q;
  if (select.size() > kMaxConditionChars) Throw(E_INVALIDARG, L"The select text is longer than 1 MiB.");
  // ---- the select: a type name, or columns of one type
  Lexer lex(select, L"The select is refused");
  Token tok = lex.Next();
  if (tok.kind != Tok::Ident) lex.Fail(tok.pos, L"expected a schema type name");
  Token first = tok;
  tok = lex.Next();
  if (tok.kind == Tok::End) {
    q.type = schema.Find(first.text);
    if (!q.type) lex.Fail(first.pos, L"unknown schema type \"" + first.text + L"\"");
    q.whole = true;
  } else {
    q.whole = false;
    for (;;) {
      if (tok.kind != Tok::Dot) lex.Fail(tok.pos, L"expected '.' after the type name");
      tok = lex.Next();
      if (tok.kind != Tok::Ident) lex.Fail(tok.pos, L"expected a property name");
      const TypeDef* t = schema.Find(first.text);
      if (!t) lex.Fail(first.pos, L"unknown schema type \"" + first.text + L"\"");
      // Comparing pointers is enough, since the schema holds one TypeDef per folded name.
      if (q.type && q.type != t) lex.Fail(first.pos, L"the columns name more than one type");
      q.type = t;
      if (tok.text == L"GUID") {
        q.withGuid = true;
      } else {
        const PropDef* def = schema.FindProp(*t, tok.text);
        if (!def) lex.Fail(tok.pos, L"unknown property \"" + tok.text + L"\" of " + t->name);
        // Keeps the order of the select, repeated columns included, and -1 for a property no
        // record has.
        q.keys.push_back(keyId(def->name, def->ns));
      }
      tok = lex.Next();
      if (tok.kind == Tok::End) break;
      if (tok.kind != Tok::Comma) lex.Fail(tok.pos, L"expected ',' or the end");
      tok = lex.Next();
      if (tok.kind != Tok::Ident) lex.Fail(tok.pos, L"expected a column (Type.Property)");
      first = tok;
      tok = lex.Next();
    }
  }
  // ---- the SQL: ?1 is the JSON list of the selected type and its subtypes
  std::string types = "[";
  for (const std::wstring& name : schema.SelfAndSubtypes(*q.type)) {
    if (types.size() > 1) types += ",";
    types += JsonString(ToUtf8(name));
  }
  Bound typeList;
  typeList.kind = Bound::Text;
  typeList.s = types + "]";
  q.binds.push_back(typeList);
  q.sql = "SELECT r.id, r.guid, r.type FROM record r WHERE r.type IN (SELECT value FROM json_each(?1))";
  if (condition) {
    if (condition->size() > kMaxConditionChars) Throw(E_INVALIDARG, L"The condition is longer than 1 MiB.");
    bool blank = true;
    for (wchar_t c : *condition) blank = blank && IsBlank(c);
    // A blank condition means the same as none; Compiler would refuse it for lack of a column.
    if (!blank) {
      std::vector<Bound> binds;
      Compiler compiler(schema, *q.type, *condition, keyId, binds);
      const std::string where = compiler.Compile();
      // The type list must already be first, so that element i of binds is parameter i + 1.
      q.binds.insert(q.binds.end(), binds.begin(), binds.end());
      q.sql += " AND " + where;
    }
  }
  q.sql += " ORDER BY r.id";
  return q;
}

}  // namespace orvds

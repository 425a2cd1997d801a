/*
 * Turns markup text into a tree of XmlNode objects and writes such a tree back as text.
 * XmlNode::Load sets up one XmlParser over the character range; its Load fills a node, calls
 * itself for each child and reports the first error through the XmlParseInfo. Text and attribute
 * values pass through TakeText, which trims, unescapes and resolves references with an
 * XmlEntityTable; WriteTo uses such a table the other way round. A node owns its children and
 * attributes, which point back to it with raw pointers, so moving or copying a node has to set
 * those pointers again.
 */
#include "VekXml.h"

#include <cwchar>

#include "OrvFormat.h"

// ---------------------------------------------------------------- entity table

namespace {

// The number is the length of the reference without its terminator.
constexpr XmlEntity kStandardEntities[] = {
    {L'&', L"&amp;", 5}, {L'"', L"&quot;", 6}, {L'\'', L"&apos;", 6}, {L'<', L"&lt;", 4}, {L'>', L"&gt;", 4},
};

// White space between markup.
inline bool IsMarkupSpace(wchar_t c) {
  // Narrower than IsWideSpace: a no-break space between tags, for instance, is not skipped as
  // markup space.
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// The white-space class of wide characters (for trimming and the white-space-only test), fixed
// here so that it never depends on the process locale.
inline bool IsWideSpace(wchar_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An empty string counts as blank, so a node without a value can still receive one while parsing.
inline bool IsBlankText(const std::wstring& s) {
  for (wchar_t c : s)
    if (!IsWideSpace(c)) return false;
  return true;
}

}  // namespace

// The rows are copied, so BuildIndex may correct them without touching the caller's array.
XmlEntityTable::XmlEntityTable(const XmlEntity* rows, size_t count) : m_rows(rows, rows + count) { BuildIndex(); }

XmlEntityTable::XmlEntityTable(std::initializer_list<XmlEntity> rows) : m_rows(rows) { BuildIndex(); }

// Brings each row into a form the searches can rely on, then notes which characters and which
// first reference characters occur, so that most lookups can end without walking the rows.
void XmlEntityTable::BuildIndex() {
  for (XmlEntity& row : m_rows) {
    // A row's length never exceeds what its buffer holds.
    const size_t stored = wcsnlen(row.reference, 10);
    // The terminator goes in before the length is checked: a row without one is cut to ten
    // characters.
    row.reference[10] = 0;
    // A length that is negative or too long becomes the stored length: "&lt;" given with 9 gets 4.
    // A shorter one stays, and then just that many characters are compared and written.
    if (row.referenceLength < 0 || (size_t)row.referenceLength > stored) row.referenceLength = (int32_t)stored;
    if ((uint32_t)row.character < 128)
      m_hasAscii[(uint32_t)row.character] = true;
    else
      m_hasWide = true;
    if (row.referenceLength > 0) {
      const wchar_t first = row.reference[0];
      if ((uint32_t)first < 128)
        m_startsAscii[(uint32_t)first] = true;
      else
        m_startsWide = true;
    }
  }
}

// Built once, on first use, and never deleted, so it can still be used while static objects are
// being destroyed.
const XmlEntityTable& XmlEntityTable::Standard() {
  static const XmlEntityTable* table =
      new XmlEntityTable(kStandardEntities, sizeof kStandardEntities / sizeof kStandardEntities[0]);
  return *table;
}

// The flags answer first: an ASCII character has a flag of its own, all others share one. If
// several rows hold the same character, the first in table order wins.
const XmlEntity* XmlEntityTable::FindByCharacter(wchar_t c) const {
  if ((uint32_t)c < 128 ? !m_hasAscii[(uint32_t)c] : !m_hasWide) return nullptr;
  for (const XmlEntity& row : m_rows)
    if (row.character == c) return &row;
  return nullptr;
}

// Compares without reading at or past end. The first matching row in table order wins, not the
// longest, so a reference that is the beginning of another must come after it.
const XmlEntity* XmlEntityTable::FindByReference(const wchar_t* pos, const wchar_t* end) const {
  if (!pos || pos >= end) return nullptr;
  const size_t avail = (size_t)(end - pos);
  for (const XmlEntity& row : m_rows) {
    const size_t n = (size_t)row.referenceLength;
    // A row with an empty reference would match everywhere, so it is passed over.
    if (n == 0 || n > avail || pos[0] != row.reference[0]) continue;
    size_t i = 1;
    while (i < n && pos[i] == row.reference[i]) ++i;
    if (i == n) return &row;
  }
  return nullptr;
}

// For text without a known end: it must be zero-terminated.
const XmlEntity* XmlEntityTable::FindByReference(const wchar_t* pos) const {
  if (!pos) return nullptr;
  for (const XmlEntity& row : m_rows) {
    const size_t n = (size_t)row.referenceLength;
    size_t i = 0;
    // Stops at the text's terminator, which never matches a reference character.
    while (i < n && pos[i] == row.reference[i]) ++i;
    if (n != 0 && i == n) return &row;
  }
  return nullptr;
}

size_t XmlEntityTable::CountCharacters(std::wstring_view text) const {
  size_t n = 0;
  for (wchar_t c : text)
    if (FindByCharacter(c)) ++n;
  return n;
}

// Copies plain characters in runs. For "a<b" the row found at index 1 appends "a" and "&lt;", the
// run restarts at 2, and the last append adds "b". The text must not be a view into out, whose
// buffer may move as it grows.
void XmlEntityTable::AppendCharactersToReferences(std::wstring& out, std::wstring_view text) const {
  size_t run = 0;  // start of the pending run of plain characters
  for (size_t i = 0; i < text.size(); ++i) {
    const XmlEntity* row = FindByCharacter(text[i]);
    if (!row) continue;
    out.append(text.data() + run, i - run);
    out.append(row->reference, (size_t)row->referenceLength);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::wstring XmlEntityTable::CharactersToReferences(std::wstring_view text) const {
  std::wstring out;
  // A lower bound: each reference written can make the result longer than the text.
  out.reserve(text.size());
  AppendCharactersToReferences(out, text);
  return out;
}

// Makes one pass and never looks again at what it has produced: "&amp;lt;" becomes "&lt;", not
// "<". An ampersand that starts no known reference stays as it is.
void XmlEntityTable::AppendReferencesToCharacters(std::wstring& out, std::wstring_view text) const {
  const wchar_t* p = text.data();
  const wchar_t* const end = p + text.size();
  const wchar_t* run = p;
  while (p < end) {
    const XmlEntity* row = MayStartReference(*p) ? FindByReference(p, end) : nullptr;
    if (!row) {
      ++p;
      continue;
    }
    out.append(run, (size_t)(p - run));
    out.push_back(row->character);
    // At least 1, since the search skips rows with an empty reference; the loop therefore moves on
    // at every step.
    p += row->referenceLength;
    run = p;
  }
  out.append(run, (size_t)(end - run));
}

std::wstring XmlEntityTable::ReferencesToCharacters(std::wstring_view text) const {
  std::wstring out;
  // Enough for the whole result, because a reference of one or more characters shrinks to a single
  // one.
  out.reserve(text.size());
  AppendReferencesToCharacters(out, text);
  return out;
}

// Shared and constant; XmlNode::Load parses with a copy, so an error is never written into it.
const XmlParseInfo& XmlDefaultParseInfo() {
  static const XmlParseInfo* info = new XmlParseInfo();
  return *info;
}

const XmlDisplayOptions& XmlDefaultDisplayOptions() {
  static const XmlDisplayOptions* options = new XmlDisplayOptions();
  return *options;
}

// ---------------------------------------------------------------- parser

namespace {

// A set of ASCII delimiter characters, tested with one shift.
struct DelimiterSet {
  // One bit for each code: 0 to 63 in low, 64 to 127 in high. For example L'<' is 60 and sets bit
  // 60 of low.
  uint64_t low = 0, high = 0;
  constexpr explicit DelimiterSet(const wchar_t* chars) {
    for (; *chars; ++chars) {
      const uint32_t c = (uint32_t)*chars;
      // Delimiters must be below 128; a higher one would shift by 64 or more, which a constexpr
      // set does not compile with.
      if (c < 64)
        low |= 1ull << c;
      else
        high |= 1ull << (c - 64);
    }
  }
  bool Has(wchar_t ch) const {
    const uint32_t c = (uint32_t)ch;
    // The range is tested before each shift, so a character of 128 or above is simply not in the
    // set.
    return c < 64 ? ((low >> c) & 1) != 0 : c < 128 && ((high >> (c - 64)) & 1) != 0;
  }
};

constexpr DelimiterSet kTagOpen(L"<");
constexpr DelimiterSet kNameEnd(L" />\t\r\n");
constexpr DelimiterSet kAttributeNameEnd(L" =");
constexpr DelimiterSet kUnquotedValueEnd(L" >");
constexpr DelimiterSet kClosingNameEnd(L" >");
constexpr DelimiterSet kDoubleQuote(L"\"");
constexpr DelimiterSet kSingleQuote(L"'");

}  // namespace

// One parse over [begin, end): every look at a character is bounded by end.
class XmlParser {
 public:
  // Keeps a reference to info, which must outlive the parser. An escape character of zero turns
  // escaping off.
  XmlParser(const wchar_t* end, XmlParseInfo& info) : m_end(end), m_info(info), m_esc(info.escapeChar) {}

  // Fills node from the next element at or after p. Returns the position after what it consumed,
  // the position of a closing tag it met first, or the end of the text for an element left open.
  // Null means stop: an error was recorded, or the text ended before an element or section was
  // complete.
  const wchar_t* Load(XmlNode& node, const wchar_t* p, int32_t depth);

 private:
  const wchar_t* SkipSpace(const wchar_t* p) const {
    while (p < m_end && IsMarkupSpace(*p)) ++p;
    return p;
  }
  // The first of the delimiters, no escape character (names and markup); m_end when none.
  const wchar_t* FindPlain(const wchar_t* p, const DelimiterSet& delims) const {
    while (p < m_end && !delims.Has(*p)) ++p;
    return p;
  }
  // The first delimiter of a text or value: an escape character makes the next one literal.
  const wchar_t* FindDelimiter(const wchar_t* p, const DelimiterSet& delims) const {
    if (!m_esc) return FindPlain(p, delims);
    while (p < m_end) {
      if (*p == m_esc) {
        // An escape character at the very end has no partner; stepping over two would pass the
        // end.
        if (m_end - p < 2) return m_end;
        p += 2;
        continue;
      }
      if (delims.Has(*p)) return p;
      ++p;
    }
    return m_end;
  }
  // The marker at p, letters compared without case (ASCII markers only).
  bool StartsWithNoCase(const wchar_t* p, const wchar_t* marker) const {
    // Only the text is folded to upper case, so the marker must be given in upper case:
    // "<![cdata[" then matches L"<![CDATA[".
    for (; *marker; ++marker, ++p) {
      if (p >= m_end) return false;
      wchar_t c = *p;
      if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
      if (c != *marker) return false;
    }
    return true;
  }
  // The first occurrence of the literal at or after p; null when none.
  const wchar_t* FindLiteral(const wchar_t* p, const wchar_t* lit, size_t n) const {
    // The remaining length is tested first, so the comparison never reads past the end.
    while (m_end - p >= (ptrdiff_t)n) {
      if (std::wmemcmp(p, lit, n) == 0) return p;
      ++p;
    }
    return nullptr;
  }
  void TakeText(const wchar_t* from, const wchar_t* to, std::wstring& target) const;
  void RecordError(int32_t code, const wchar_t* pos, std::wstring text) const {
    // The first error stays, as it is the one nearest the cause. Its position points into the
    // parsed text and is of use only while that text lives.
    if (m_info.error) return;
    m_info.error = true;
    m_info.errorPosition = pos;
    m_info.errorCode = code;
    m_info.errorText = std::move(text);
  }
  const wchar_t* MarkupSection(XmlNode& node, const wchar_t* p, const wchar_t* open, const wchar_t* close,
                               XmlNode::Kind kind, const wchar_t* name, bool& appended);

  const wchar_t* const m_end;
  XmlParseInfo& m_info;
  const wchar_t m_esc;
};

// Replaces target with the cleaned text between from and to. When nothing is left after trimming
// or unescaping, target keeps its old content.
void XmlParser::TakeText(const wchar_t* from, const wchar_t* to, std::wstring& target) const {
  if (m_info.trim) {
    while (from < to && IsWideSpace(*from)) ++from;
    while (to > from && IsWideSpace(to[-1])) --to;
  }
  if (from >= to) return;
  std::wstring_view text(from, (size_t)(to - from));
  std::wstring unescaped;
  // The text is copied only if an escape character really occurs in it; otherwise the view on the
  // source is enough.
  if (m_esc && text.find(m_esc) != std::wstring_view::npos) {
    unescaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == m_esc) {
        if (++i == text.size()) break;
      }
      unescaped.push_back(text[i]);
    }
    if (unescaped.empty()) return;
    text = unescaped;
  }
  if (m_info.resolveEntities && m_info.entityTable) {
    // The table appends, so the old value has to go first.
    target.clear();
    m_info.entityTable->AppendReferencesToCharacters(target, text);
  } else {
    target.assign(text);
  }
}

// A comment or CDATA section at p: passed over for a node without parent; otherwise appended to the
// parent as a node of its own (appended = true). Returns the position after it, or null when its
// end marker is missing.
const wchar_t* XmlParser::MarkupSection(XmlNode& node, const wchar_t* p, const wchar_t* open, const wchar_t* close,
                                        XmlNode::Kind kind, const wchar_t* name, bool& appended) {
  const size_t openLen = std::wcslen(open), closeLen = std::wcslen(close);
  // The search starts behind the opening marker, so that its own characters cannot serve as part
  // of the end: "<!-->" is not a complete comment.
  const wchar_t* stop = FindLiteral(p + openLen, close, closeLen);
  if (!stop) return nullptr;
  // The section becomes a sibling, not a child, of the node being filled. It is appended before
  // that node's successor is parsed, which keeps the order of the text.
  if (XmlNode* parent = node.m_parent) {
    auto section = std::make_unique<XmlNode>(std::wstring(name), std::wstring(p + openLen, stop), kind);
    section->m_parent = parent;
    section->m_document = parent->m_document;
    parent->m_children.push_back(std::move(section));
    appended = true;
  }
  return stop + closeLen;
}

const wchar_t* XmlParser::Load(XmlNode& node, const wchar_t* p, int32_t depth) {
  // Drops children and attributes but not the value: a value that is not blank survives the parse,
  // because text is taken only into a blank one.
  node.Reset();

  // Up to the start tag of an element, passing over processing instructions, comments and CDATA.
  for (;;) {
    p = FindPlain(p, kTagOpen);
    if (p >= m_end) return nullptr;
    // The node has no name yet, and the content loop drops a nameless child.
    if (m_end - p >= 2 && p[1] == L'/') return p;  // a closing tag, left for the caller
    bool consumed = true;
    // Repeats until a round finds no markup to pass over, so instructions and comments may follow
    // each other in any number.
    while (consumed) {
      consumed = false;
      p = SkipSpace(p);
      if (StartsWithNoCase(p, L"<?")) {
        const wchar_t* stop = FindLiteral(p + 2, L"?>", 2);
        if (!stop) return nullptr;
        p = stop + 2;
        consumed = true;
      }
      p = SkipSpace(p);
      bool appended = false;
      if (StartsWithNoCase(p, L"<!--")) {
        p = MarkupSection(node, p, L"<!--", L"-->", XmlNode::KindComment, L"#COMMENT", appended);
        if (!p || appended) return p;
        consumed = true;
      }
      p = SkipSpace(p);
      if (StartsWithNoCase(p, L"<![CDATA[")) {
        p = MarkupSection(node, p, L"<![CDATA[", L"]]>", XmlNode::KindCData, L"#CDATA", appended);
        if (!p || appended) return p;
        consumed = true;
      }
    }
    // Only a start tag leaves the loop. Anything else goes round again, where plain text up to the
    // next "<" is skipped.
    if (p < m_end && *p == L'<' && !(m_end - p >= 2 && p[1] == L'/')) break;
    // Text or a closing tag after the markup: look again from here.
  }

  // The element's name.
  const wchar_t* nameEnd = FindPlain(p + 1, kNameEnd);
  if (nameEnd >= m_end) return nullptr;
  // The outermost element has depth 1, so a limit of 2 allows it and its children but no
  // grandchildren. This also bounds the recursion, which takes one call per level.
  if (depth > m_info.maxDepth) {
    // Checked before the node takes its name, so the element too deep is not kept.
    RecordError(EXmlParseError_TooDeep, p,
                OrvFormatW(L"Elements are nested too deeply (more than %d levels).", m_info.maxDepth));
    return nullptr;
  }
  node.m_name.assign(p + 1, nameEnd);
  p = nameEnd;

  // Attributes.
  for (;;) {
    if (p >= m_end) return nullptr;
    p = SkipSpace(p);
    // The only way out of the loop that goes on with the element; it guarantees that p is below
    // the end, so the code after it may read *p.
    if (p < m_end && (*p == L'/' || *p == L'>')) break;
    const wchar_t* attrEnd = FindPlain(p, kAttributeNameEnd);
    if (attrEnd >= m_end) {
      RecordError(EXmlParseError_Attribute, p, OrvFormatW(L"<%s> attribute has error ", node.m_name.c_str()));
      return nullptr;
    }
    // Stored before its value is known, so a name without "=" is kept with an empty value: in <a b
    // c=1>, b is empty and c is "1".
    auto attr = std::make_unique<XmlAttribute>(std::wstring(p, attrEnd), std::wstring(), &node);
    // Stays valid after the push, since the vector takes over the pointer while the attribute
    // itself does not move.
    XmlAttribute& a = *attr;
    node.m_attributes.push_back(std::move(attr));
    p = SkipSpace(attrEnd);
    if (p < m_end && *p == L'=') {
      p = SkipSpace(p + 1);
      if (p < m_end && (*p == L'"' || *p == L'\'')) {
        // The opening quote decides the closing one, so the other kind is ordinary text, as in
        // b="it's".
        const wchar_t* close = FindDelimiter(p + 1, *p == L'"' ? kDoubleQuote : kSingleQuote);
        TakeText(p + 1, close, a.m_value);
        if (close >= m_end) return nullptr;  // no closing quote: the text ends inside the value
        p = close + 1;
      } else {
        const wchar_t* stop = FindDelimiter(p, kUnquotedValueEnd);
        TakeText(p, stop, a.m_value);
        p = stop;
      }
    }
  }

  if (*p == L'/') {
    if (m_end - p >= 2 && p[1] == L'>') return p + 2;
    RecordError(EXmlParseError_ElementNotClosed, p + 1, L"Element must be closed.");
    return nullptr;
  }

  // At ">": the first text becomes the value unless the node already has one.
  ++p;
  {
    const wchar_t* stop = FindDelimiter(p, kTagOpen);
    if (IsBlankText(node.m_value)) TakeText(p, stop, node.m_value);
    p = stop;
  }

  // The content.
  for (;;) {
    // Not a failure: "<a><b>" gives a with the child b, and each level returns the end of the
    // text.
    if (p >= m_end) return p;  // left open at the end of the text: stays as parsed
    const bool closing = m_end - p >= 2 && p[0] == L'<' && p[1] == L'/';
    if (!closing) {
      auto child = std::make_unique<XmlNode>();
      // Set before the call, because a comment or CDATA section found there is appended through
      // this pointer.
      child->m_parent = &node;
      child->m_document = node.m_document;
      child->m_kind = node.m_kind;
      const wchar_t* next = Load(*child, p, depth + 1);
      // Done before the result is tested, so after an error the part parsed so far stays in the
      // tree. A nameless child merely served to find a section, a closing tag or the end, and is
      // dropped.
      if (!child->m_name.empty()) node.m_children.push_back(std::move(child));
      if (!next) return nullptr;
      p = next;
    }
    if (m_end - p >= 2 && p[0] == L'<' && p[1] == L'/') {
      const wchar_t* name = SkipSpace(p + 2);
      const wchar_t* nameStop = FindPlain(name, kClosingNameEnd);
      if (nameStop >= m_end) {
        RecordError(EXmlParseError_ClosingTagOpen, name,
                    OrvFormatW(L"it must be closed with </%s>", node.m_name.c_str()));
        return nullptr;
      }
      const std::wstring_view closingName(name, (size_t)(nameStop - name));
      // Names are compared exactly, including case.
      if (closingName == node.m_name) return nameStop + 1;
      // With force a closing tag that does not match is passed over and the element stays open: in
      // "<a></b><c/></a>", c still becomes a child of a.
      if (!m_info.force) {
        const std::wstring closingText(closingName);
        RecordError(EXmlParseError_TagMismatch, name,
                    OrvFormatW(L"'<%s> ... </%s>' is not wel-formed.", node.m_name.c_str(), closingText.c_str()));
        return nullptr;
      }
      p = nameStop + 1;
      continue;
    }
    if (p < m_end && *p != L'<') {
      // Text after a child: it becomes the value only while the value is blank.
      const wchar_t* stop = FindDelimiter(p, kTagOpen);
      // In "<a>x<b/>y</a>" the value is "x" and "y" is passed over; with only blanks before <b/>
      // it is "y". This must happen before the next child is loaded, which would skip the text.
      if (IsBlankText(node.m_value)) TakeText(p, stop, node.m_value);
      p = stop;
    }
  }
}

// ---------------------------------------------------------------- node

XmlNode::XmlNode(const XmlNode& other) { CopyTreeUnchecked(other); }

// Takes content, not position: the new node is not linked to the old parent, and other stays
// behind without name, value, children or attributes.
XmlNode::XmlNode(XmlNode&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_value(std::move(other.m_value)),
      m_kind(other.m_kind),
      m_document(other.m_document) {
  AdoptChildrenOf(other);
  other.m_name.clear();
  other.m_value.clear();
}

XmlNode::~XmlNode() { Reset(); }

XmlNode& XmlNode::operator=(const XmlNode& other) {
  CopyTree(other);
  return *this;
}

XmlNode& XmlNode::operator=(XmlNode&& other) noexcept {
  if (this == &other) return *this;
  // The other node may live inside this tree: take its content before this tree goes.
  XmlNode taken(std::move(other));
  // May destroy other, if it was a descendant, so other must not be used from here on.
  Reset();
  m_name = std::move(taken.m_name);
  m_value = std::move(taken.m_value);
  m_kind = taken.m_kind;
  m_document = taken.m_document;
  AdoptChildrenOf(taken);
  return *this;
}

// Both kinds of owned object hold a raw pointer to their node; without the two loops they would go
// on pointing at the old one.
void XmlNode::AdoptChildrenOf(XmlNode& other) noexcept {
  m_children = std::move(other.m_children);
  m_attributes = std::move(other.m_attributes);
  other.m_children.clear();
  other.m_attributes.clear();
  for (auto& child : m_children) child->m_parent = this;
  for (auto& attr : m_attributes) attr->m_parent = this;
}

// Leaves name, value, kind and the links to parent and document alone. Pointers obtained earlier
// to children or attributes become invalid.
void XmlNode::Reset() {
  m_children.clear();
  m_attributes.clear();
}

// Climbs from other to its root, so the cost depends on depth and not on the size of the tree.
bool XmlNode::IsSelfOrAncestorOf(const XmlNode& other) const {
  for (const XmlNode* n = &other; n; n = n->m_parent)
    if (n == this) return true;
  return false;
}

const wchar_t* XmlNode::Load(const wchar_t* text, const wchar_t* end, XmlParseInfo* info) {
  XmlParseInfo local;
  if (!info) {
    // Without an info the caller learns of a failure from the null result alone.
    local = XmlDefaultParseInfo();
    info = &local;
  }
  if (!text || !end || end < text) {
    Reset();
    return nullptr;
  }
  XmlParser parser(end, *info);
  return parser.Load(*this, text, 1);
}

const wchar_t* XmlNode::Load(const wchar_t* text, XmlParseInfo* info) {
  return Load(text, text ? text + std::wcslen(text) : nullptr, info);
}

// Appends this node and, by recursion, all below it. With line breaks on, every node starts with a
// new line, the first one included.
void XmlNode::WriteTo(std::wstring& out, const XmlDisplayOptions& options, int32_t level) const {
  const bool lines = options.lineBreaks;
  // Null means that text is written as it stands.
  const XmlEntityTable* table = options.entityReferences ? options.entityTable : nullptr;
  auto newLine = [&](int32_t tabs) {
    out.append(L"\r\n", 2);
    if (tabs > 0) out.append((size_t)tabs, L'\t');
  };
  auto escaped = [&](const std::wstring& text) {
    if (table)
      table->AppendCharactersToReferences(out, text);
    else
      out.append(text);
  };
  auto attributes = [&]() {
    if (m_attributes.empty()) return;
    out.push_back(L' ');
    for (const auto& attr : m_attributes) {
      out.append(attr->m_name);
      out.push_back(L'=');
      out.push_back(options.quoteChar);
      escaped(attr->m_value);
      out.push_back(options.quoteChar);
      // The blank follows each attribute, the last too, so an empty element reads <a b="1" />.
      out.push_back(L' ');
    }
  };

  if (lines) newLine(level);
  switch (m_kind) {
    case KindDocument:
      // A document node writes no tag of its own, so its children stay on its level.
      for (const auto& child : m_children) child->WriteTo(out, options, level);
      return;
    case KindProcessingInstruction:
      out.append(L"<?", 2);
      out.append(m_name);
      attributes();
      out.append(L"?>", 2);
      return;
    case KindComment:
      out.append(L"<!--", 4);
      // Written without references, as the parser also stores comments and CDATA unchanged.
      out.append(m_value);
      out.append(L"-->", 3);
      return;
    case KindCData:
      out.append(L"<![CDATA[", 9);
      out.append(m_value);
      out.append(L"]]>", 3);
      return;
    case KindElement:
    default:
      break;
  }
  out.push_back(L'<');
  out.append(m_name);
  attributes();
  if (m_children.empty() && m_value.empty()) {
    out.append(L"/>", 2);
    return;
  }
  out.push_back(L'>');
  // Without children the value stays on one line, as in <a>x</a>, so that no white space is added
  // to it.
  const bool indented = lines && !m_children.empty();
  const int32_t childLevel = indented ? level + 1 : level;
  for (const auto& child : m_children) child->WriteTo(out, options, childLevel);
  // The value follows the children whatever its place in the source: "<a>x<b/></a>" is written
  // without line breaks as "<a><b/>x</a>".
  if (!m_value.empty()) {
    if (indented) newLine(childLevel);
    escaped(m_value);
  }
  if (indented) newLine(level);
  out.append(L"</", 2);
  out.append(m_name);
  out.push_back(L'>');
}

void XmlNode::AppendXML(std::wstring& out, const XmlDisplayOptions& options) const {
  WriteTo(out, options, options.indentBase);
}

std::wstring XmlNode::GetXML(const XmlDisplayOptions& options) const {
  std::wstring out;
  AppendXML(out, options);
  return out;
}

// The pointers are borrowed: the nodes still belong to this one and vanish with its next reset.
std::vector<XmlNode*> XmlNode::GetChildrenByName(std::wstring_view name) const {
  std::vector<XmlNode*> found;
  for (const auto& child : m_children)
    if (child->m_name == name) found.push_back(child.get());
  return found;
}

std::vector<XmlNode*> XmlNode::GetChildList() const {
  std::vector<XmlNode*> all;
  all.reserve(m_children.size());
  for (const auto& child : m_children) all.push_back(child.get());
  return all;
}

XmlNode* XmlNode::FindChild(std::wstring_view name) const {
  for (const auto& child : m_children)
    if (child->m_name == name) return child.get();
  return nullptr;
}

XmlNode* XmlNode::AppendChild(std::wstring name, std::wstring value) {
  auto child = std::make_unique<XmlNode>(std::move(name), std::move(value));
  return AppendChild(std::move(child));
}

// The copy is complete before it is linked in, so the argument may be a node of this tree, even
// this node itself.
XmlNode* XmlNode::AppendChild(const XmlNode& node) { return AppendChild(std::make_unique<XmlNode>(node)); }

XmlNode* XmlNode::AppendChild(std::unique_ptr<XmlNode> node) {
  if (!node) return nullptr;
  node->m_parent = this;
  node->m_document = m_document;
  m_children.push_back(std::move(node));
  // Remains valid when more children are added, since the vector moves pointers, not nodes.
  return m_children.back().get();
}

XmlAttribute* XmlNode::FindAttribute(std::wstring_view name) const {
  for (const auto& attr : m_attributes)
    if (attr->m_name == name) return attr.get();
  return nullptr;
}

// Does not look for the name first: a second attribute of the same name is stored and written, but
// FindAttribute returns the earlier one.
XmlAttribute* XmlNode::AppendAttribute(std::wstring name, std::wstring value) {
  m_attributes.push_back(std::make_unique<XmlAttribute>(std::move(name), std::move(value), this));
  return m_attributes.back().get();
}

// Copies everything but the children, and drops those this node had. Given itself, it just loses
// its children and attributes.
void XmlNode::CopyFrom(const XmlNode& other) {
  if (&other == this) {
    Reset();
    return;
  }
  // Taken before the reset: the other node may be a descendant of this one.
  std::wstring name = other.m_name, value = other.m_value;
  std::vector<std::unique_ptr<XmlAttribute>> attributes;
  attributes.reserve(other.m_attributes.size());
  for (const auto& attr : other.m_attributes)
    attributes.push_back(std::make_unique<XmlAttribute>(attr->m_name, attr->m_value, this));
  const Kind kind = other.m_kind;
  XmlNode* document = other.m_document;
  // Everything that allocates memory is done by now, so running out of it leaves this node
  // unchanged.
  Reset();
  m_name = std::move(name);
  m_value = std::move(value);
  m_kind = kind;
  m_document = document;
  m_attributes = std::move(attributes);
}

// The source must not lie inside this node's tree: CopyFrom would destroy it before its children
// are read. CopyTree checks this; the copy constructor starts from a node without children.
void XmlNode::CopyTreeUnchecked(const XmlNode& other) {
  CopyFrom(other);
  m_children.reserve(other.m_children.size());
  for (const auto& child : other.m_children) {
    auto copy = std::make_unique<XmlNode>();
    copy->CopyTreeUnchecked(*child);
    copy->m_parent = this;
    copy->m_document = m_document;
    m_children.push_back(std::move(copy));
  }
}

// Also covers assigning a node to itself: the content is the same afterwards, but the children are
// new objects.
void XmlNode::CopyTree(const XmlNode& other) {
  if (IsSelfOrAncestorOf(other)) {
    // Copying a node of this very tree: copy it aside first, since the reset destroys it.
    XmlNode aside(other);
    XmlNode* const parent = m_parent;
    *this = std::move(aside);
    m_parent = parent;
    return;
  }
  CopyTreeUnchecked(other);
}

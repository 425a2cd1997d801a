// A small XML tree with its parser and writer. It holds the error document of CVekException: the
// error object writes its entries as child elements, sends the document's text through COM error
// information and reads such text back. The parser reads what the writer produces, plus comments,
// CDATA sections and processing instructions; it records the first error it meets and never throws
// for bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One row of an entity table: a character and the reference that stands for it.
struct XmlEntity {
  wchar_t character;
  wchar_t reference[11];  // up to 10 characters and the terminator
  int32_t referenceLength;
};

// An ordered list of entity rows. The standard table holds &amp; &quot; &apos; &lt; &gt; in that order.
class XmlEntityTable {
 public:
  XmlEntityTable(const XmlEntity* rows, size_t count);
  XmlEntityTable(std::initializer_list<XmlEntity> rows);

  // The shared standard table; built on first use, never destroyed (error objects may be written
  // while the process unloads).
  static const XmlEntityTable& Standard();

  // The first row for the character, or null.
  const XmlEntity* FindByCharacter(wchar_t c) const;
  // The first row, in table order, whose whole reference stands at pos; never looks at or past end.
  const XmlEntity* FindByReference(const wchar_t* pos, const wchar_t* end) const;
  // The same for a NUL-terminated text.
  const XmlEntity* FindByReference(const wchar_t* pos) const;
  // How many characters of the text have a row.
  size_t CountCharacters(std::wstring_view text) const;
  // Every character that has a row replaced by its reference.
  std::wstring CharactersToReferences(std::wstring_view text) const;
  void AppendCharactersToReferences(std::wstring& out, std::wstring_view text) const;
  // Every reference of the table replaced by its character; case-sensitive, numeric references
  // and unknown ones stay as they are.
  std::wstring ReferencesToCharacters(std::wstring_view text) const;
  void AppendReferencesToCharacters(std::wstring& out, std::wstring_view text) const;

  size_t GetCount() const { return m_rows.size(); }
  const XmlEntity& GetRow(size_t i) const { return m_rows[i]; }

 private:
  void BuildIndex();

  // Whether a wide character may need a look at the rows (an ASCII one is looked up exactly).
  bool MayStartReference(wchar_t c) const {
    return (uint32_t)c < 128 ? m_startsAscii[(uint32_t)c] : m_startsWide;
  }

  std::vector<XmlEntity> m_rows;
  bool m_hasAscii[128] = {};     // the ASCII characters that have a row
  bool m_hasWide = false;        // a row with a character above 127
  bool m_startsAscii[128] = {};  // the ASCII characters that begin a reference
  bool m_startsWide = false;     // a reference that begins above 127
};

// Parser error codes, recorded in XmlParseInfo.
enum EXmlParseError : int32_t {
  EXmlParseError_None = 0,
  EXmlParseError_ElementNotClosed = 1,  // "Element must be closed."
  EXmlParseError_ClosingTagOpen = 2,    // "it must be closed with </%s>"
  EXmlParseError_TagMismatch = 3,       // "'<%s> ... </%s>' is not wel-formed."
  EXmlParseError_Attribute = 4,         // "<%s> attribute has error "
  EXmlParseError_TooDeep = 5,           // "Elements are nested too deeply (more than %d levels)."
};

// Elements nested deeper than this end the parse with EXmlParseError_TooDeep, so that a foreign
// document can never exhaust the stack.
constexpr int32_t kXmlDefaultMaxDepth = 256;

// The options and the result of one parse.
struct XmlParseInfo {
  bool trim = false;                      // remove white space around texts and attribute values
  bool resolveEntities = true;            // replace entity references in texts and values
  const XmlEntityTable* entityTable = &XmlEntityTable::Standard();
  wchar_t escapeChar = L'\\';             // makes the next character literal; 0: none
  bool force = false;                     // go on after a closing tag that does not match
  const wchar_t* sourceText = nullptr;    // not used by the parser
  bool error = false;                     // set by the first error of the parse
  const wchar_t* errorPosition = nullptr; // where that error was found
  int32_t errorCode = EXmlParseError_None;
  std::wstring errorText;
  int32_t maxDepth = kXmlDefaultMaxDepth;  // deepest element level accepted (the root is level 1)
};

// The shared parse defaults (backslash as escape character). Callers that parse copy them; a parse
// never writes into the shared value.
const XmlParseInfo& XmlDefaultParseInfo();

// The options of writing.
struct XmlDisplayOptions {
  bool lineBreaks = true;        // each node on a new line, indented with tabs
  bool entityReferences = true;  // texts and attribute values written with references
  wchar_t quoteChar = L'"';      // encloses attribute values
  const XmlEntityTable* entityTable = &XmlEntityTable::Standard();
  int32_t indentBase = 0;        // tabs before a top-level node
};

// The shared display defaults, used for every error document. Never changed by a write.
const XmlDisplayOptions& XmlDefaultDisplayOptions();

class XmlNode;

class XmlAttribute {
 public:
  XmlAttribute(std::wstring name, std::wstring value, XmlNode* parent = nullptr)
      : m_name(std::move(name)), m_value(std::move(value)), m_parent(parent) {}

  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetValue() const { return m_value; }
  XmlNode* GetParent() const { return m_parent; }
  void SetName(std::wstring name) { m_name = std::move(name); }
  void SetValue(std::wstring value) { m_value = std::move(value); }
  void SetParent(XmlNode* parent) { m_parent = parent; }

 private:
  friend class XmlNode;
  friend class XmlParser;
  std::wstring m_name;
  std::wstring m_value;
  XmlNode* m_parent;
};

// One node of the tree. It owns its children and attributes.
class XmlNode {
 public:
  enum Kind : int32_t {
    KindElement = 0,
    KindProcessingInstruction = 1,
    KindComment = 2,  // named "#COMMENT"
    KindCData = 3,    // named "#CDATA"
    KindDocument = 4, // a container whose text is that of its children
  };

  XmlNode() = default;
  explicit XmlNode(std::wstring name, std::wstring value = std::wstring(), Kind kind = KindElement)
      : m_name(std::move(name)), m_value(std::move(value)), m_kind(kind) {}
  // A deep copy (XmlNode::CopyTree); the copy has no parent.
  XmlNode(const XmlNode& other);
  // Takes the other node's content (name, value, kind, document, children, attributes); the copy has
  // no parent and the other node is left empty.
  XmlNode(XmlNode&& other) noexcept;
  ~XmlNode();

  // Reset, then CopyTree. Safe when other is this node or one of its descendants.
  XmlNode& operator=(const XmlNode& other);
  XmlNode& operator=(XmlNode&& other) noexcept;

  // Destroys every child and attribute; name, value, kind, parent and document stay.
  void Reset();

  // Parses text into this node. Returns the position after what the node consumed, or null when
  // the text held no element or the parse failed; info (null: a copy of the shared defaults)
  // receives the first error. Never reads at or past end.
  const wchar_t* Load(const wchar_t* text, const wchar_t* end, XmlParseInfo* info = nullptr);
  // The same for a NUL-terminated text (null: no element).
  const wchar_t* Load(const wchar_t* text, XmlParseInfo* info = nullptr);

  // The text of this node and its subtree. The indentation level is state of the one call.
  std::wstring GetXML(const XmlDisplayOptions& options = XmlDefaultDisplayOptions()) const;
  void AppendXML(std::wstring& out, const XmlDisplayOptions& options = XmlDefaultDisplayOptions()) const;

  // Children.
  std::vector<XmlNode*> GetChildrenByName(std::wstring_view name) const;  // case-sensitive
  std::vector<XmlNode*> GetChildList() const;
  size_t CountChildren() const { return m_children.size(); }
  XmlNode* GetChild(size_t i) const { return i < m_children.size() ? m_children[i].get() : nullptr; }
  // The first child with that name (case-sensitive), or null.
  XmlNode* FindChild(std::wstring_view name) const;
  // A new element with that name and value, appended and returned.
  XmlNode* AppendChild(std::wstring name, std::wstring value = std::wstring());
  // A deep copy of the node, appended and returned.
  XmlNode* AppendChild(const XmlNode& node);
  // Takes over a node made elsewhere; appended and returned.
  XmlNode* AppendChild(std::unique_ptr<XmlNode> node);

  // Attributes.
  size_t CountAttributes() const { return m_attributes.size(); }
  XmlAttribute* GetAttribute(size_t i) const { return i < m_attributes.size() ? m_attributes[i].get() : nullptr; }
  XmlAttribute* FindAttribute(std::wstring_view name) const;
  XmlAttribute* AppendAttribute(std::wstring name, std::wstring value = std::wstring());

  // Reset, then the other node's document, name, value, kind and copies of its attributes; the
  // parent link stays this node's.
  void CopyFrom(const XmlNode& other);
  // CopyFrom, then a copy of each child subtree, in order.
  void CopyTree(const XmlNode& other);

  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetValue() const { return m_value; }
  Kind GetKind() const { return m_kind; }
  XmlNode* GetParent() const { return m_parent; }
  XmlNode* GetDocument() const { return m_document; }
  void SetName(std::wstring name) { m_name = std::move(name); }
  void SetValue(std::wstring value) { m_value = std::move(value); }
  void SetKind(Kind kind) { m_kind = kind; }
  void SetDocument(XmlNode* document) { m_document = document; }

 private:
  friend class XmlParser;
  bool IsSelfOrAncestorOf(const XmlNode& other) const;
  void CopyTreeUnchecked(const XmlNode& other);
  void WriteTo(std::wstring& out, const XmlDisplayOptions& options, int32_t level) const;
  void AdoptChildrenOf(XmlNode& other) noexcept;

  std::wstring m_name;
  std::wstring m_value;
  XmlNode* m_parent = nullptr;
  std::vector<std::unique_ptr<XmlNode>> m_children;
  std::vector<std::unique_ptr<XmlAttribute>> m_attributes;
  Kind m_kind = KindElement;
  XmlNode* m_document = nullptr;
};

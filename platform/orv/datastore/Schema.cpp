// The schema model: the store's tables, the built-in types and the parser of schema texts.
#include <expat.h>

#include <cstring>

#include "DataStoreInternal.h"
#include "OrvFormat.h"
#include "OrvNamespaces.h"

namespace orvds {

const char* const kFormatMarker = "OrvDataStore/1";

// prop is keyed by (record, key) without a rowid, so a record's properties are one range; the
// bytes of blobs live apart in `blob`, so that prop rows stay small. Only the values of indexed
// properties (guid properties, and those a schema <index> names) carry ix = 1 and are in the value
// index: a write touches few index pages, and conditions on them are found through it.
const char* const kCreateTablesSql =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);"
    "CREATE TABLE IF NOT EXISTS schema_type(name TEXT PRIMARY KEY COLLATE NOCASE, base TEXT, "
    "  root INTEGER NOT NULL DEFAULT 0, ord INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS schema_prop(type TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, "
    "  ns TEXT NOT NULL, ptype TEXT NOT NULL, canbenull INTEGER NOT NULL, defval TEXT, "
    "  ord INTEGER NOT NULL DEFAULT 0, indexed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(type, name));"
    "CREATE TABLE IF NOT EXISTS propkey(id INTEGER PRIMARY KEY, name TEXT NOT NULL, ns TEXT NOT NULL, "
    "  UNIQUE(name, ns));"
    "CREATE TABLE IF NOT EXISTS record(id INTEGER PRIMARY KEY, guid TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "  type TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS prop(record INTEGER NOT NULL REFERENCES record(id) ON DELETE CASCADE, "
    "  key INTEGER NOT NULL, ord INTEGER NOT NULL, vt INTEGER NOT NULL, value, ix INTEGER, "
    "  PRIMARY KEY(record, key)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS prop_value ON prop(key, value COLLATE NOCASE) WHERE ix = 1;"
    "CREATE TABLE IF NOT EXISTS blob(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS event_log(seq INTEGER PRIMARY KEY, origin TEXT NOT NULL, "
    "  kind INTEGER NOT NULL, guid TEXT NOT NULL, type TEXT NOT NULL, snapshot TEXT);"
    "CREATE TABLE IF NOT EXISTS watcher(origin TEXT PRIMARY KEY, pid INTEGER NOT NULL);";

// The names in the table are compared with the folded text, so schema texts may write them in any
// case. Returns false and leaves `out` alone for an unknown name; PTypeName is the reverse.
bool ParsePType(const std::wstring& text, PType& out) {
  static const std::pair<const wchar_t*, PType> kNames[] = {{L"guid", PType::Guid}, {L"string", PType::String},
                                                            {L"int", PType::Int},   {L"date", PType::Date},
                                                            {L"bool", PType::Bool}, {L"blob", PType::Blob}};
  const std::wstring folded = FoldCase(text);
  for (const auto& [name, type] : kNames) {
    if (folded == name) {
      out = type;
      return true;
    }
  }
  return false;
}

const wchar_t* PTypeName(PType t) {
  switch (t) {
    case PType::Guid: return L"guid";
    case PType::String: return L"string";
    case PType::Int: return L"int";
    case PType::Date: return L"date";
    case PType::Bool: return L"bool";
    case PType::Blob: return L"blob";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new PType is not handled.
  return L"string";
}

// MediaItem derives from Item, and Image, Audio and Video from MediaItem, so those four declare no
// properties and inherit Item's.
std::vector<TypeDef> BuiltInTypes() {
  auto prop = [](const wchar_t* name, const wchar_t* ns, PType type) {
    PropDef p;
    p.name = name;
    p.ns = ns;
    p.type = type;
    return p;
  };
  std::vector<TypeDef> types(6);
  types[0].name = L"Item";
  types[0].props = {prop(L"GUID", ORV_NS_METADATA, PType::Guid), prop(L"ItemType", ORV_NS_METADATA, PType::String),
                    prop(L"URI", ORV_NS_METADATA, PType::String),
                    prop(L"LastModifiedDate", ORV_NS_METADATA, PType::Date)};
  types[1].name = L"MediaItem";
  types[1].base = L"Item";
  types[2].name = L"Image";
  types[2].base = L"MediaItem";
  types[3].name = L"Audio";
  types[3].base = L"MediaItem";
  types[4].name = L"Video";
  types[4].base = L"MediaItem";
  // Has no base, so it declares its own GUID. The spelling is the name types are looked up by, so
  // changing it would stop lookups by this name.
  types[5].name = L"ThumbnailRefrence";
  types[5].props = {prop(L"GUID", ORV_NS_METADATA, PType::Guid),
                    prop(L"RefCount", ORV_NS_THUMBNAIL_REFERENCE, PType::Int)};
  return types;
}

// ---------------------------------------------------------------- Schema
const TypeDef* Schema::Find(const std::wstring& name) const {
  // Keys are folded names, so type names match in any case. The pointer refers into the map and
  // lasts only as long as its entry.
  auto it = types.find(FoldCase(name));
  return it == types.end() ? nullptr : &it->second;
}

// Searches the type first and then its bases, so the nearest declaration wins. Unlike type names,
// property names must match in case.
const PropDef* Schema::FindProp(const TypeDef& type, const std::wstring& name) const {
  const TypeDef* t = &type;
  // The limit ends the walk if two types name each other as base; an unknown base ends it too,
  // since Find returns null.
  for (int depth = 0; t && depth < 64; ++depth) {
    for (const PropDef& p : t->props)
      if (p.name == name) return &p;
    t = t->base.empty() ? nullptr : Find(t->base);
  }
  return nullptr;
}

// Own properties come first, then those of each base; a name already taken is skipped, which
// agrees with what FindProp would return. For Image, with the built-in types, the result is Item's
// GUID, ItemType, URI and LastModifiedDate.
std::vector<const PropDef*> Schema::AllProps(const TypeDef& type) const {
  std::vector<const PropDef*> out;
  const TypeDef* t = &type;
  for (int depth = 0; t && depth < 64; ++depth) {
    for (const PropDef& p : t->props) {
      bool seen = false;
      for (const PropDef* q : out) seen = seen || q->name == p.name;
      if (!seen) out.push_back(&p);
    }
    t = t->base.empty() ? nullptr : Find(t->base);
  }
  return out;
}

// A type counts as deriving from itself. For Image and Item the walk goes Image, MediaItem, Item
// and succeeds at the third step. An unknown `type` gives false.
bool Schema::Derives(const std::wstring& type, const std::wstring& base) const {
  const std::wstring want = FoldCase(base);
  const TypeDef* t = Find(type);
  for (int depth = 0; t && depth < 64; ++depth) {
    if (FoldCase(t->name) == want) return true;
    t = t->base.empty() ? nullptr : Find(t->base);
  }
  return false;
}

// Tests every type in the schema by walking up its bases. With the built-in types, MediaItem gives
// itself, Image, Audio and Video, in the order of the map.
std::vector<std::wstring> Schema::SelfAndSubtypes(const TypeDef& type) const {
  std::vector<std::wstring> out;
  for (const auto& [key, t] : types)
    if (Derives(t.name, type.name)) out.push_back(t.name);
  return out;
}

// ---------------------------------------------------------------- schema text
namespace {

// Counted in wide characters, 1048576 of them. UTF-8 takes at most three bytes for each UTF-16
// unit, so the length still fits the int that XML_Parse takes.
constexpr size_t kMaxSchemaChars = 1u << 20;
constexpr int kMaxDepth = 64;

struct SchemaParse {
  XML_Parser parser = nullptr;
  ParsedSchema out;
  // Names of the open elements, innermost last; OnStart takes the parent from it.
  std::vector<std::wstring> stack;
  std::wstring error;
  bool inIndex = false;
  // True for an <index> directly under <schema>, whose properties belong to no single type.
  bool indexAtTop = false;

  // Keeps the first message, because expat may still call a handler after it is told to stop.
  // XML_FALSE makes the stop final, and XML_Parse then reports an error.
  void Fail(const std::wstring& message) {
    if (error.empty()) error = message;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Expat passes names and values in turn, ended by a null. A missing attribute and an empty one
// both give an empty string; `present` tells them apart.
std::wstring Attr(const XML_Char** attrs, const char* name, bool* present = nullptr) {
  if (present) *present = false;
  for (int i = 0; attrs && attrs[i]; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) {
      if (present) *present = true;
      return FromUtf8(std::string(attrs[i + 1]));
    }
  }
  return std::wstring();
}

// Leaves `out` unchanged when the text is none of the four accepted words, and returns false.
bool ParseBool(const std::wstring& text, bool& out) {
  const std::wstring t = FoldCase(text);
  if (t == L"true" || t == L"1") {
    out = true;
    return true;
  }
  if (t == L"false" || t == L"0") {
    out = false;
    return true;
  }
  return false;
}

// Decides by the element and its parent together. Each accepted combination returns, so whatever
// reaches the end is refused as unexpected.
void XMLCALL OnStart(void* data, const XML_Char* nameUtf8, const XML_Char** attrs) {
  auto* s = static_cast<SchemaParse*>(data);
  const std::wstring name = FromUtf8(std::string(nameUtf8));
  const std::wstring parent = s->stack.empty() ? L"" : s->stack.back();
  // Checked before the push: 64 open elements are allowed and the 65th is refused.
  if ((int)s->stack.size() >= kMaxDepth) return s->Fail(L"The schema nests too deeply.");
  s->stack.push_back(name);
  if (parent.empty()) {
    if (name != L"schema") return s->Fail(L"The root element is not <schema>.");
    return;
  }
  if (name == L"schematype" && parent == L"schema") {
    TypeDef t;
    t.name = Attr(attrs, "name");
    if (t.name.empty()) return s->Fail(L"A <schematype> has no name.");
    // Not checked here, so a base may be declared further down or be a built-in type.
    t.base = Attr(attrs, "base");
    bool present = false;
    const std::wstring root = Attr(attrs, "root", &present);
    // Without the attribute, t.root keeps the value TypeDef starts with.
    if (present && !ParseBool(root, t.root))
      return s->Fail(L"The root attribute of " + t.name + L" is not true or false.");
    for (const TypeDef& other : s->out.types)
      if (FoldCase(other.name) == FoldCase(t.name))
        return s->Fail(L"The schema type " + t.name + L" is declared twice.");
    s->out.types.push_back(std::move(t));
    return;
  }
  if (name == L"index" && (parent == L"schematype" || parent == L"schema")) {
    s->inIndex = true;
    s->indexAtTop = parent == L"schema";
    return;
  }
  if (name == L"property" && parent == L"index") {
    const std::wstring prop = Attr(attrs, "name");
    if (prop.empty()) return s->Fail(L"An index <property> has no name.");
    // A pair of type and property name. Inside the schematype Note, an index on Title gives (Note,
    // Title); directly under <schema> the type part is empty. Whether the property exists is not
    // checked here.
    s->out.indexes.emplace_back(s->indexAtTop || s->out.types.empty() ? L"" : s->out.types.back().name, prop);
    return;
  }
  if (name == L"property" && parent == L"schematype") {
    // There is a last type, because the parent <schematype> was added when it was opened.
    TypeDef& t = s->out.types.back();
    PropDef p;
    p.name = Attr(attrs, "name");
    if (p.name.empty()) return s->Fail(L"A <property> of " + t.name + L" has no name.");
    p.ns = Attr(attrs, "namespace");
    const std::wstring type = Attr(attrs, "type");
    // Also refuses a property without a type attribute, since the empty text is no type name.
    if (!ParsePType(type, p.type))
      return s->Fail(L"The property " + t.name + L"." + p.name + L" has the unknown type \"" + type + L"\".");
    bool present = false;
    const std::wstring canBeNull = Attr(attrs, "canbenull", &present);
    if (present && !ParseBool(canBeNull, p.canBeNull))
      return s->Fail(L"The canbenull attribute of " + t.name + L"." + p.name + L" is not true or false.");
    // hasDefault separates default="" from no default. The text is not compared with the type
    // here; DefaultValue converts it.
    p.defval = Attr(attrs, "default", &p.hasDefault);
    // Looks only at this type's own properties, so one inherited from a base may be declared again
    // and then hides the base's.
    for (const PropDef& other : t.props)
      if (other.name == p.name) return s->Fail(L"The property " + t.name + L"." + p.name + L" is declared twice.");
    t.props.push_back(std::move(p));
    return;
  }
  s->Fail(L"Unexpected element <" + name + L"> in <" + parent + L">.");
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* s = static_cast<SchemaParse*>(data);
  // The stack can be empty here, since OnStart does not push an element it refuses for its depth.
  if (!s->stack.empty()) {
    if (s->stack.back() == L"index") s->inIndex = false;
    s->stack.pop_back();
  }
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<SchemaParse*>(data)->Fail(L"A schema may not hold a DOCTYPE.");
}

// Entity declarations stand inside a DOCTYPE, so OnDoctype fails first and its message is the one
// kept.
void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<SchemaParse*>(data)->Fail(L"A schema may not declare entities.");
}

}  // namespace

// Parses the whole text in one call, with the handlers filling `s`, and then throws the first
// error or hands over the result. Bases, indexes and defaults are not resolved here.
ParsedSchema ParseSchemaXml(const std::wstring& xml) {
  if (xml.size() > kMaxSchemaChars) Throw(E_INVALIDARG, L"The schema text is longer than 1 MiB.");
  const std::string utf8 = ToUtf8(xml);
  SchemaParse s;
  // The caller's text is wide: its bytes are UTF-8 whatever its declaration says.
  s.parser = XML_ParserCreate("UTF-8");
  if (!s.parser) Throw(E_OUTOFMEMORY, L"Out of memory.");
  // The handlers get this pointer to a local, so the parser must not be used after the function
  // returns.
  XML_SetUserData(s.parser, &s);
  // No handler is set for character data, so text between the elements is ignored.
  XML_SetElementHandler(s.parser, &OnStart, &OnEnd);
  XML_SetStartDoctypeDeclHandler(s.parser, &OnDoctype);
  XML_SetEntityDeclHandler(s.parser, &OnEntity);
  // XML_TRUE marks the text as complete, so an empty text or an element left open is an error.
  const XML_Status status = XML_Parse(s.parser, utf8.data(), (int)utf8.size(), XML_TRUE);
  std::wstring error = s.error;
  // A message from Fail goes first: expat itself would report only that parsing was aborted.
  if (status != XML_STATUS_OK && error.empty())
    error = FromUtf8(std::string(XML_ErrorString(XML_GetErrorCode(s.parser))));
  // The position has to be read before the parser is freed. Expat counts columns from 0, hence the
  // + 1 in the message, and lines from 1.
  const unsigned long line = XML_GetCurrentLineNumber(s.parser);
  const unsigned long column = XML_GetCurrentColumnNumber(s.parser);
  XML_ParserFree(s.parser);
  if (!error.empty())
    Throw(E_INVALIDARG, OrvFormatW(L"The schema text is refused: %s (line %u, column %u).", error.c_str(),
                                   (unsigned)line, (unsigned)column + 1));
  // A member of a local is not moved by itself on return; without std::move the types and indexes
  // would be copied.
  return std::move(s.out);
}

}  // namespace orvds

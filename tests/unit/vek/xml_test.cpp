// The XML tree, its parser and its writer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VekXml.h"

namespace {

// A parse over a buffer that holds exactly the text and no terminator, so that ASan sees any read
// past its end.
struct Parse {
  // The options are taken by value, so each parse records its errors in its own info. An empty
  // text still allocates one element, but the range given to Load is empty.
  explicit Parse(const std::wstring& text, XmlParseInfo options = XmlDefaultParseInfo())
      : info(std::move(options)), size(text.size()), buffer(new wchar_t[text.size() ? text.size() : 1]) {
    std::wmemcpy(buffer.get(), text.data(), text.size());
    const wchar_t* ret = node.Load(buffer.get(), buffer.get() + size, &info);
    // Load returns the position after what it read, or null on failure. It is kept as an offset,
    // so tests can compare it with the text's length.
    consumed = ret ? (ptrdiff_t)(ret - buffer.get()) : -1;
  }
  // The recorded position points into buffer, which is why the buffer stays alive as long as this
  // object.
  ptrdiff_t ErrorOffset() const { return info.errorPosition ? info.errorPosition - buffer.get() : -1; }

  XmlParseInfo info;
  size_t size;
  std::unique_ptr<wchar_t[]> buffer;
  XmlNode node;
  ptrdiff_t consumed = -1;  // -1: none
};

XmlParseInfo NoEscape() {
  XmlParseInfo info = XmlDefaultParseInfo();
  // Zero switches escaping off, so a backslash is ordinary text.
  info.escapeChar = 0;
  return info;
}

// Puts a semicolon after each name, so children b and c give "b;c;" and a node without children
// gives an empty string.
std::wstring Names(const XmlNode& node) {
  std::wstring s;
  for (XmlNode* child : node.GetChildList()) s += child->GetName() + L";";
  return s;
}

}  // namespace

// ---------------------------------------------------------------- writer

TEST(XmlWriter, LeafWithEntityAndEmptyElement) {
  // The text of an element starts with its line break, not with its tag, so even a single node
  // begins with CR LF.
  XmlNode a(L"a", L"x & y");
  EXPECT_EQ(a.GetXML(), L"\r\n<a>x &amp; y</a>");
  XmlNode empty(L"a");
  EXPECT_EQ(empty.GetXML(), L"\r\n<a/>");
}

TEST(XmlWriter, ChildrenIndentedWithTabs) {
  XmlNode a(L"a");
  a.AppendChild(L"b", L"1");
  a.AppendChild(L"c");
  // A leaf's value stays on the line of its tags. Once there are children, each gets its own line
  // one tab deeper, and the closing tag returns to the parent's level.
  EXPECT_EQ(a.GetXML(), L"\r\n<a>\r\n\t<b>1</b>\r\n\t<c/>\r\n</a>");
}

TEST(XmlWriter, ValueAfterChildrenAndAttributesWithTrailingBlank) {
  XmlNode a(L"a", L"v<");
  a.AppendAttribute(L"x", L"1\"2");
  a.AppendAttribute(L"y", L"");
  a.AppendChild(L"b")->AppendAttribute(L"z", L"'");
  // With children present the value moves to a line of its own after them, indented like a child.
  // Each attribute is followed by a blank, hence the one before ">".
  EXPECT_EQ(a.GetXML(), L"\r\n<a x=\"1&quot;2\" y=\"\" >\r\n\t<b z=\"&apos;\" />\r\n\tv&lt;\r\n</a>");
}

TEST(XmlWriter, OptionsChangeOnlyTheirCall) {
  XmlNode a(L"a");
  a.AppendChild(L"b", L"&")->AppendChild(L"c");
  a.AppendAttribute(L"q", L"<");

  XmlDisplayOptions flat;
  flat.lineBreaks = false;
  flat.entityReferences = false;
  flat.quoteChar = L'\'';
  // Without line breaks the indentation goes too, and without entity references "<" and "&" are
  // written as they are.
  EXPECT_EQ(a.GetXML(flat), L"<a q='<' ><b><c/>&</b></a>");

  XmlDisplayOptions indented;
  indented.indentBase = 2;
  // A base of 2 puts a at two tabs, b at three, and c and the value of b at four.
  EXPECT_EQ(a.GetXML(indented), L"\r\n\t\t<a q=\"&lt;\" >\r\n\t\t\t<b>\r\n\t\t\t\t<c/>\r\n\t\t\t\t&amp;\r\n\t\t\t</b>\r\n\t\t</a>");

  // The shared defaults are untouched by either call.
  EXPECT_TRUE(XmlDefaultDisplayOptions().lineBreaks);
  EXPECT_EQ(XmlDefaultDisplayOptions().indentBase, 0);
}

TEST(XmlWriter, OtherKinds) {
  XmlNode doc(L"", L"", XmlNode::KindDocument);
  XmlNode* pi = doc.AppendChild(L"xml");
  pi->SetKind(XmlNode::KindProcessingInstruction);
  pi->AppendAttribute(L"version", L"1.0");
  XmlNode* comment = doc.AppendChild(L"#COMMENT", L" a & b ");
  comment->SetKind(XmlNode::KindComment);
  XmlNode* cdata = doc.AppendChild(L"#CDATA", L"<x>");
  cdata->SetKind(XmlNode::KindCData);
  // The document node writes no tag, only its line break, which is why the text begins with two.
  // Its children are not indented, and the text of comments and CDATA is written without entity
  // references.
  EXPECT_EQ(doc.GetXML(), L"\r\n\r\n<?xml version=\"1.0\" ?>\r\n<!-- a & b -->\r\n<![CDATA[<x>]]>");
}

// All threads write the same tree with the same shared default options, so a writer that changed
// either during a call would give a differing text.
TEST(XmlWriter, SharedOptionsFromSeveralThreads) {
  XmlNode a(L"a");
  for (int i = 0; i < 20; ++i) a.AppendChild(L"b")->AppendChild(L"c", L"x&y");
  const std::wstring expected = a.GetXML();
  std::vector<std::thread> threads;
  // One int for each thread: neighbouring elements are separate objects, so the threads can count
  // without a lock.
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) same[t] += a.GetXML() == expected;
    });
  for (auto& th : threads) th.join();
  for (int n : same) EXPECT_EQ(n, 50);
}

// ---------------------------------------------------------------- entity table

TEST(XmlEntities, StandardTableInOrder) {
  const XmlEntityTable& t = XmlEntityTable::Standard();
  ASSERT_EQ(t.GetCount(), 5u);
  const wchar_t chars[] = L"&\"'<>";
  const wchar_t* refs[] = {L"&amp;", L"&quot;", L"&apos;", L"&lt;", L"&gt;"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t.GetRow(i).character, chars[i]);
    EXPECT_STREQ(t.GetRow(i).reference, refs[i]);
    EXPECT_EQ((size_t)t.GetRow(i).referenceLength, std::wcslen(refs[i]));
    // The lookup returns the table's own row and not a copy, so the addresses are compared.
    EXPECT_EQ(t.FindByCharacter(chars[i]), &t.GetRow(i));
  }
  EXPECT_EQ(t.FindByCharacter(L'a'), nullptr);
  EXPECT_EQ(t.FindByCharacter(L'\x20AC'), nullptr);
  EXPECT_EQ(t.CountCharacters(L"a<b>&c\"'"), 5u);
  EXPECT_EQ(t.CharactersToReferences(L"a<b>&c\"'"), L"a&lt;b&gt;&amp;c&quot;&apos;");
}

// A reference is replaced only if it matches a table row in full, with its semicolon and in the
// same case. Everything else stays in the text unchanged.
TEST(XmlEntities, ReferencesToCharacters) {
  const XmlEntityTable& t = XmlEntityTable::Standard();
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"a &amp; b", L"a & b"},
      {L"&lt;&gt;&quot;&apos;", L"<>\"'"},
      {L"&ampx", L"&ampx"},      // "amp" followed by something other than ";"
      {L"&#38;&#x26;", L"&#38;&#x26;"},  // numeric references stay
      {L"&AMP;", L"&AMP;"},      // case counts
      {L"&amp;amp;", L"&amp;"},  // one pass only
      {L"&", L"&"},
      {L"x&am", L"x&am"},        // a reference cut by the end of the text
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(t.ReferencesToCharacters(c.in), c.out) << c.in;
}

TEST(XmlEntities, FindByReferenceNeverLooksPastTheEnd) {
  const XmlEntityTable& t = XmlEntityTable::Standard();
  // Exactly four characters without a terminator: looking for the semicolon of "&amp;" would read
  // past the buffer, so the given end has to stop the comparison.
  std::unique_ptr<wchar_t[]> buf(new wchar_t[4]{L'&', L'a', L'm', L'p'});
  EXPECT_EQ(t.FindByReference(buf.get(), buf.get() + 4), nullptr);
  std::unique_ptr<wchar_t[]> whole(new wchar_t[4]{L'&', L'l', L't', L';'});
  const XmlEntity* row = t.FindByReference(whole.get(), whole.get() + 4);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->character, L'<');
  // Without an end pointer the terminating null is the limit, and text after the semicolon does
  // not matter.
  EXPECT_EQ(t.FindByReference(L"&gt;x")->character, L'>');
  EXPECT_EQ(t.FindByReference(L"&g"), nullptr);
}

TEST(XmlEntities, OwnTable) {
  // The number is the length of the reference, with the ampersand and semicolon: "&euro;" has 6
  // characters.
  XmlEntityTable t{{L'\x20AC', L"&euro;", 6}, {L'&', L"&amp;", 5}};
  EXPECT_EQ(t.CharactersToReferences(L"\x20AC & \x20AC"), L"&euro; &amp; &euro;");
  // A table of one's own replaces the standard rows and does not add to them, so "&lt;" is unknown
  // here and stays.
  EXPECT_EQ(t.ReferencesToCharacters(L"&euro;&lt;"), L"\x20AC&lt;");
}

// ---------------------------------------------------------------- parser

TEST(XmlParser, RoundTripOfTheWritersText) {
  XmlNode a(L"a");
  a.AppendChild(L"b", L"1 < 2 & \"q\"");
  a.AppendChild(L"c");
  XmlNode* d = a.AppendChild(L"d");
  d->AppendChild(L"e", L"deep");
  d->AppendAttribute(L"k", L"v w");
  const std::wstring text = a.GetXML();

  Parse p(text);
  // The leading line break that the writer puts out is skipped and counted, so the whole text is
  // consumed.
  ASSERT_EQ(p.consumed, (ptrdiff_t)text.size());
  EXPECT_FALSE(p.info.error);
  const XmlNode& r = p.node;
  EXPECT_EQ(r.GetName(), L"a");
  EXPECT_EQ(Names(r), L"b;c;d;");
  EXPECT_EQ(r.GetChild(0)->GetValue(), L"1 < 2 & \"q\"");
  EXPECT_EQ(r.GetChild(1)->GetValue(), L"");
  EXPECT_EQ(r.GetChild(2)->FindAttribute(L"k")->GetValue(), L"v w");
  EXPECT_EQ(r.GetChild(2)->GetChild(0)->GetValue(), L"deep");
  // The root is the caller's own node, and the children link back to it by address.
  EXPECT_EQ(r.GetChild(0)->GetParent(), &r);
  // The indentation between children becomes the value of an element with children: the run
  // before its closing tag.
  EXPECT_EQ(r.GetValue(), L"\r\n");
  EXPECT_EQ(r.GetChild(2)->GetValue(), L"\r\n\t");
}

// The line break before a closing tag is read as the parent's value. The writer then puts that
// value on an indented line and adds its own break, so the next parse finds a longer run. Each
// cycle adds five characters here: CR LF and a tab before the value, CR LF after it.
TEST(XmlParser, WhiteSpaceGrowsOnEveryParseWriteCycle) {
  XmlNode a(L"a");
  a.AppendChild(L"b", L"1");
  std::wstring text = a.GetXML();
  size_t previous = text.size();
  for (int cycle = 0; cycle < 3; ++cycle) {
    Parse p(text);
    ASSERT_GE(p.consumed, 0);
    EXPECT_EQ(p.node.GetChild(0)->GetValue(), L"1");  // leaf texts stay exact
    text = p.node.GetXML();
    EXPECT_GT(text.size(), previous);
    previous = text.size();
  }
  EXPECT_EQ(text, L"\r\n<a>\r\n\t<b>1</b>\r\n\t\r\n\t\r\n\t\r\n\r\n\r\n\r\n</a>");
}

TEST(XmlParser, FirstTextIsTheValueLaterTextIsDropped) {
  Parse p(L"<a>first<b>in b</b>second</a>");
  ASSERT_GE(p.consumed, 0);
  EXPECT_EQ(p.node.GetValue(), L"first");
  EXPECT_EQ(Names(p.node), L"b;");
  EXPECT_EQ(p.node.GetChild(0)->GetValue(), L"in b");

  // A blank first text gives way to the text after a child.
  Parse q(L"<a> <b/>tail<c/>more</a>");
  EXPECT_EQ(q.node.GetValue(), L"tail");
  EXPECT_EQ(Names(q.node), L"b;c;");
}

TEST(XmlParser, Attributes) {
  // Covers double quotes, single quotes, no quotes, a name without a value, and blanks around the
  // equals sign.
  Parse p(L"<a x=\"1 &amp; 2\" y='q\"' z=bare w flag = \"s\"/>");
  ASSERT_EQ(p.consumed, (ptrdiff_t)p.size);
  ASSERT_EQ(p.node.CountAttributes(), 5u);
  EXPECT_EQ(p.node.GetAttribute(0)->GetValue(), L"1 & 2");
  EXPECT_EQ(p.node.GetAttribute(1)->GetValue(), L"q\"");
  EXPECT_EQ(p.node.GetAttribute(2)->GetName(), L"z");
  EXPECT_EQ(p.node.GetAttribute(2)->GetValue(), L"bare");
  EXPECT_EQ(p.node.GetAttribute(3)->GetName(), L"w");
  EXPECT_EQ(p.node.GetAttribute(3)->GetValue(), L"");  // no "=": empty value
  EXPECT_EQ(p.node.GetAttribute(4)->GetName(), L"flag");
  EXPECT_EQ(p.node.GetAttribute(4)->GetValue(), L"s");
  EXPECT_EQ(p.node.GetAttribute(0)->GetParent(), &p.node);
}

TEST(XmlParser, CommentsCDataAndDeclaration) {
  // The declaration and the comment before the root leave no trace in the tree: the node is a
  // itself, with three children. The CDATA keyword is accepted in lower case too.
  Parse p(L"<?xml version=\"1.0\"?>\r\n<!-- lead -->\r\n<a><!-- in a & <b> --><![cdata[<raw>&amp;]]><c/></a>");
  ASSERT_GE(p.consumed, 0);
  EXPECT_EQ(p.node.GetName(), L"a");
  ASSERT_EQ(p.node.CountChildren(), 3u);
  EXPECT_EQ(p.node.GetChild(0)->GetName(), L"#COMMENT");
  EXPECT_EQ(p.node.GetChild(0)->GetKind(), XmlNode::KindComment);
  EXPECT_EQ(p.node.GetChild(0)->GetValue(), L" in a & <b> ");
  EXPECT_EQ(p.node.GetChild(1)->GetName(), L"#CDATA");
  EXPECT_EQ(p.node.GetChild(1)->GetKind(), XmlNode::KindCData);
  EXPECT_EQ(p.node.GetChild(1)->GetValue(), L"<raw>&amp;");  // references left in
  EXPECT_EQ(p.node.GetChild(2)->GetName(), L"c");
}

TEST(XmlParser, EscapeCharacter) {
  // The shared defaults: the backslash makes the next character literal and is dropped.
  Parse p(L"<a k=\"x\\\"y\">C:\\\\dir\\<b</a>");
  ASSERT_GE(p.consumed, 0);
  EXPECT_EQ(p.node.FindAttribute(L"k")->GetValue(), L"x\"y");
  EXPECT_EQ(p.node.GetValue(), L"C:\\dir<b");
  EXPECT_EQ(p.node.CountChildren(), 0u);

  // Without it a Windows path keeps every backslash.
  Parse q(L"<a>C:\\Temp\\</a>", NoEscape());
  ASSERT_GE(q.consumed, 0);
  EXPECT_EQ(q.node.GetValue(), L"C:\\Temp\\");
}

TEST(XmlParser, TrimOption) {
  XmlParseInfo trim = XmlDefaultParseInfo();
  trim.trim = true;
  // Trimming takes white space off both ends, of attribute values as well, and leaves the blank
  // inside "x y".
  Parse p(L"<a k=\" v \">\r\n\t x y \r\n</a>", trim);
  EXPECT_EQ(p.node.GetValue(), L"x y");
  EXPECT_EQ(p.node.FindAttribute(L"k")->GetValue(), L"v");
}

TEST(XmlParser, MismatchedClosingTag) {
  Parse p(L"<a></b>");
  EXPECT_EQ(p.consumed, -1);
  EXPECT_TRUE(p.info.error);
  EXPECT_EQ(p.info.errorCode, EXmlParseError_TagMismatch);
  EXPECT_EQ(p.info.errorText, L"'<a> ... </b>' is not wel-formed.");

  XmlParseInfo force = XmlDefaultParseInfo();
  force.force = true;
  // With force the closing tag that does not match is passed over and a stays open, so d becomes
  // its second child.
  Parse f(L"<a><c/></b><d/>", force);
  EXPECT_EQ(f.consumed, (ptrdiff_t)f.size);  // the end of the text closes a
  EXPECT_FALSE(f.info.error);
  EXPECT_EQ(Names(f.node), L"c;d;");

  // Closing names count case.
  Parse c(L"<a></A>");
  EXPECT_EQ(c.info.errorCode, EXmlParseError_TagMismatch);
  EXPECT_EQ(c.info.errorText, L"'<a> ... </A>' is not wel-formed.");
}

// The position is an offset into the text. In "<a / >" it is 4, the character after the slash,
// where ">" was expected; in "<a></a" it is 5, the start of the closing name.
TEST(XmlParser, ErrorTable) {
  struct Case {
    const wchar_t* text;
    int32_t code;        // 0: none recorded
    const wchar_t* message;
    ptrdiff_t position;  // offset of the error, -1 when none
  } cases[] = {
      {L"<a / >", EXmlParseError_ElementNotClosed, L"Element must be closed.", 4},
      {L"<a/", EXmlParseError_ElementNotClosed, L"Element must be closed.", 3},
      {L"<a></a", EXmlParseError_ClosingTagOpen, L"it must be closed with </a>", 5},
      {L"<a ", EXmlParseError_Attribute, L"<a> attribute has error ", 3},
      {L"<a b", EXmlParseError_Attribute, L"<a> attribute has error ", 3},
      {L"<a", 0, L"", -1},              // ends right after the name
      {L"<a b=\"1\"", 0, L"", -1},      // ends right after a value
      {L"<a b=\"1", 0, L"", -1},        // a quoted value without its closing quote
      {L"<a b=1", 0, L"", -1},
      {L"no markup at all", 0, L"", -1},
      {L"", 0, L"", -1},
      {L"<", 0, L"", -1},
      {L"<?xml never closed", 0, L"", -1},
      {L"<!-- never closed <a/>", 0, L"", -1},
      {L"<![CDATA[ never closed", 0, L"", -1},
  };
  for (const Case& c : cases) {
    Parse p(c.text);
    EXPECT_EQ(p.consumed, -1) << c.text;
    // Rows with code 0 fail without a recorded error, so a caller has to test the returned pointer
    // and not only info.error.
    EXPECT_EQ(p.info.error, c.code != 0) << c.text;
    EXPECT_EQ(p.info.errorCode, c.code) << c.text;
    EXPECT_EQ(p.info.errorText, c.message) << c.text;
    EXPECT_EQ(p.ErrorOffset(), c.position) << c.text;
  }
}

// Both loads fail and share one info, which keeps the first failure. A caller who wants the error
// of each parse needs a fresh info for each.
TEST(XmlParser, OnlyTheFirstErrorIsRecorded) {
  XmlParseInfo info = XmlDefaultParseInfo();
  XmlNode n;
  EXPECT_EQ(n.Load(L"<a></b>", &info), nullptr);
  EXPECT_EQ(n.Load(L"<a / >", &info), nullptr);
  EXPECT_EQ(info.errorCode, EXmlParseError_TagMismatch);
}

TEST(XmlParser, PartialTreeStaysAfterAnError) {
  Parse p(L"<a><b>1</b><c><d/></x></a>");
  EXPECT_EQ(p.consumed, -1);
  EXPECT_EQ(p.info.errorCode, EXmlParseError_TagMismatch);
  EXPECT_EQ(Names(p.node), L"b;c;");
  // The faulty closing tag belongs to c, yet c and its child d are in the tree, so a failed parse
  // leaves a node that is partly filled.
  EXPECT_EQ(Names(*p.node.GetChild(1)), L"d;");
}

TEST(XmlParser, ClosingTagAtTheStartIsLeftForTheCaller) {
  Parse p(L"  </a>");
  // The two blanks are skipped and the position stays on the "<", so the caller can still read the
  // closing tag itself. The node is left unnamed.
  EXPECT_EQ(p.consumed, 2);
  EXPECT_TRUE(p.node.GetName().empty());
}

TEST(XmlParser, ElementLeftOpenAtTheEnd) {
  Parse p(L"<a><b>x</b>");
  // The end of the text closes a without an error and without force, because the text stops
  // between tags and not inside one.
  EXPECT_EQ(p.consumed, (ptrdiff_t)p.size);
  EXPECT_EQ(Names(p.node), L"b;");
}

TEST(XmlParser, NullAndNulTerminatedText) {
  XmlNode n;
  EXPECT_EQ(n.Load(nullptr), nullptr);
  const wchar_t* text = L"<a>x</a> trailing";
  // Without an end pointer the terminating null bounds the text. Load returns right after the
  // root's closing tag, 8 characters in, and does not look at the rest.
  EXPECT_EQ(n.Load(text), text + 8);
  EXPECT_EQ(n.GetValue(), L"x");
}

TEST(XmlParser, DepthIsBounded) {
  // Far deeper than any stack would take: the parse ends with an error, no crash.
  std::wstring deep;
  for (int i = 0; i < 200000; ++i) deep += L"<a>";
  Parse p(deep);
  EXPECT_EQ(p.consumed, -1);
  EXPECT_EQ(p.info.errorCode, EXmlParseError_TooDeep);
  // Each "<a>" has 3 characters, so the error stands at the first tag beyond the limit.
  EXPECT_EQ(p.ErrorOffset(), 3 * kXmlDefaultMaxDepth);
  // The tree holds the levels that were accepted, and copying and writing it is fine.
  size_t levels = 1;
  for (const XmlNode* n = &p.node; n->CountChildren(); n = n->GetChild(0)) ++levels;
  EXPECT_EQ(levels, (size_t)kXmlDefaultMaxDepth);
  XmlNode copy(p.node);
  EXPECT_FALSE(copy.GetXML().empty());

  // The limit is exact.
  XmlParseInfo three = XmlDefaultParseInfo();
  three.maxDepth = 3;
  EXPECT_GE(Parse(L"<a><b><c/></b></a>", three).consumed, 0);
  Parse four(L"<a><b><c><d/></c></b></a>", three);
  EXPECT_EQ(four.consumed, -1);
  EXPECT_EQ(four.info.errorCode, EXmlParseError_TooDeep);
}

// Cuts the text at every length, so the parser meets the end in every state, under four sets of
// options. Results are not compared; what counts is that it stays within the buffer and returns.
TEST(XmlParser, EveryPrefixOfARichDocument) {
  const std::wstring text =
      L"<?xml version=\"1.0\"?><!-- c --><root a=\"1\" b='x&amp;y' c=z d>\r\n\t<e>t&lt;</e>"
      L"<f/><g k=\"v\\\"w\"><!-- in --><![CDATA[<cd>]]>tail</g>\r\n</root>";
  // The first two sets differ in escaping; the last two repeat them with force and trim on.
  XmlParseInfo options[4] = {XmlDefaultParseInfo(), NoEscape(), XmlDefaultParseInfo(), NoEscape()};
  options[2].force = options[3].force = true;
  options[2].trim = options[3].trim = true;
  for (const XmlParseInfo& o : options)
    for (size_t n = 0; n <= text.size(); ++n) {
      Parse p(text.substr(0, n), o);
      // A failed parse gives -1 and passes as well; only a position beyond the cut is wrong.
      ASSERT_LE(p.consumed, (ptrdiff_t)n);
      // The text is thrown away: the tree may be incomplete, and the writer has to cope with it.
      p.node.GetXML();
    }
}

// ---------------------------------------------------------------- tree

TEST(XmlTree, CopyTreeIsDeepWithItsOwnLinks) {
  XmlNode a(L"a", L"va");
  a.AppendAttribute(L"k", L"v");
  XmlNode* b = a.AppendChild(L"b", L"vb");
  b->AppendChild(L"c");

  XmlNode copy;
  copy.CopyTree(a);
  EXPECT_EQ(copy.GetXML(), a.GetXML());
  // The links inside the copy must lead to the copy's own nodes; a link into the source would
  // dangle once the source is gone.
  EXPECT_EQ(copy.GetChild(0)->GetParent(), &copy);
  EXPECT_EQ(copy.GetChild(0)->GetChild(0)->GetParent(), copy.GetChild(0));
  EXPECT_EQ(copy.GetAttribute(0)->GetParent(), &copy);
  // Changes the source after the copy was made. The copy keeps "vb", while the append below copies
  // the tree again and so carries "changed".
  b->SetValue(L"changed");
  EXPECT_EQ(copy.GetChild(0)->GetValue(), L"vb");

  XmlNode* appended = copy.AppendChild(a);
  EXPECT_EQ(appended->GetParent(), &copy);
  EXPECT_EQ(appended->GetChild(0)->GetValue(), L"changed");
}

TEST(XmlTree, CopyFromTakesTheNodeWithoutChildren) {
  XmlNode a(L"a", L"va");
  a.AppendAttribute(L"k", L"v");
  a.AppendChild(L"b");
  XmlNode parent(L"p");
  XmlNode* target = parent.AppendChild(L"t");
  target->AppendChild(L"old");
  // Replaces name, value and attributes. The target loses its old child and does not get the child
  // of a, but it keeps its place under its parent.
  target->CopyFrom(a);
  EXPECT_EQ(target->GetName(), L"a");
  EXPECT_EQ(target->GetValue(), L"va");
  EXPECT_EQ(target->CountChildren(), 0u);
  EXPECT_EQ(target->CountAttributes(), 1u);
  EXPECT_EQ(target->GetParent(), &parent);  // the parent link stays
}

TEST(XmlTree, AssignmentFromItselfOrADescendant) {
  XmlNode a(L"a");
  a.AppendChild(L"b", L"1")->AppendChild(L"c", L"2");
  const std::wstring before = a.GetXML();
  XmlNode& self = a;
  a = self;
  EXPECT_EQ(a.GetXML(), before);

  XmlNode* b = a.GetChild(0);
  // The source has to be copied before the old children are destroyed. Afterwards b belongs to a
  // tree that has been replaced, so it must not be used again.
  a = *b;  // the node to copy lives in the tree being replaced
  EXPECT_EQ(a.GetName(), L"b");
  EXPECT_EQ(a.GetValue(), L"1");
  ASSERT_EQ(a.CountChildren(), 1u);
  EXPECT_EQ(a.GetChild(0)->GetValue(), L"2");
  EXPECT_EQ(a.GetChild(0)->GetParent(), &a);
}

// Only children and attributes go; name and value stay.
TEST(XmlTree, ResetKeepsTheNodeItself) {
  XmlNode a(L"a", L"v");
  a.AppendChild(L"b");
  a.AppendAttribute(L"k");
  a.Reset();
  EXPECT_EQ(a.GetName(), L"a");
  EXPECT_EQ(a.GetValue(), L"v");
  EXPECT_EQ(a.CountChildren(), 0u);
  EXPECT_EQ(a.CountAttributes(), 0u);
}

TEST(XmlTree, ChildrenByName) {
  XmlNode a(L"a");
  a.AppendChild(L"x", L"1");
  a.AppendChild(L"X", L"2");
  a.AppendChild(L"x", L"3");
  // Names count case, so "X" is left out, and the matches keep the order in which they were
  // appended.
  const auto xs = a.GetChildrenByName(L"x");
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_EQ(xs[0]->GetValue(), L"1");
  EXPECT_EQ(xs[1]->GetValue(), L"3");
  EXPECT_EQ(a.FindChild(L"X")->GetValue(), L"2");
  EXPECT_EQ(a.FindChild(L"y"), nullptr);
  // Three children have the indexes 0 to 2, and an index beyond them gives null, as does a name
  // that is not found.
  EXPECT_EQ(a.GetChild(3), nullptr);
}

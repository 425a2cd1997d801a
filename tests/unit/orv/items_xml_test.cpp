// The XML text of items and enumerations: every VARIANT type round-trips exactly, nested items and
// enumerations keep their VT, the text has the documented form, and hostile text is refused with
// its position.

#include <cfloat>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "items_support.h"

using namespace items_test;

namespace {

// Checks the XML text of items, enumerations and property collections in both directions. Values
// are stored through COM, written with GetXML, read into a new object with FromXML, and compared
// with Identical, which looks at type and bits. EveryType supplies the values for the round trip,
// and BadTexts and Nest supply texts for the reader's refusals. Failing calls go through the raw_
// methods, and TakeErrorInfo then empties the thread's error slot, so it is called once after each
// failure. The later tests build cyclic, widely shared or unsupported content, for which the
// writer must give an error.
const wchar_t kNs[] = L"http://ns.orvplatform.invalid/test";

struct Case {
  // Serves as the property name as well as the trace text, so labels must be unique within the
  // list.
  const char* label;
  _variant_t value;
};

// The fixed seed makes the same bytes on every run, since the standard defines the sequence of
// mt19937.
std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> out(n);
  for (auto& b : out) b = (unsigned char)random();
  return out;
}

// Returns one or more values for each type the text form can carry, chosen at the edges where a
// careless conversion loses something. A new case needs a new label, because a repeated one would
// replace the earlier property and break the count check.
std::vector<Case> EveryType() {
  std::vector<Case> cases;
  auto add = [&](const char* label, _variant_t v) { cases.push_back({label, std::move(v)}); };
  add("EMPTY", _variant_t());
  add("NULL", Typed(VT_NULL, [](VARIANT&) {}));
  // Both ends of the signed 8-bit range; a value treated as unsigned would turn -128 into 128.
  add("I1 min", Typed(VT_I1, [](VARIANT& v) { v.cVal = (CHAR)-128; }));
  add("I1 max", Typed(VT_I1, [](VARIANT& v) { v.cVal = 127; }));
  add("UI1", Typed(VT_UI1, [](VARIANT& v) { v.bVal = 255; }));
  add("I2", Typed(VT_I2, [](VARIANT& v) { v.iVal = -32768; }));
  add("UI2", Typed(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }));
  add("I4", Typed(VT_I4, [](VARIANT& v) { v.lVal = std::numeric_limits<LONG>::min(); }));
  add("UI4", Typed(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }));
  add("I8", Typed(VT_I8, [](VARIANT& v) { v.llVal = std::numeric_limits<LONGLONG>::min(); }));
  add("UI8", Typed(VT_UI8, [](VARIANT& v) { v.ullVal = std::numeric_limits<ULONGLONG>::max(); }));
  add("INT", Typed(VT_INT, [](VARIANT& v) { v.intVal = -5; }));
  add("UINT", Typed(VT_UINT, [](VARIANT& v) { v.uintVal = 4000000000u; }));
  // A currency is a 64-bit integer in units of 1/10000, here -123456789.0123, so it must not pass
  // through a floating-point type.
  add("CY", Typed(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -1234567890123LL; }));
  add("R4", Typed(VT_R4, [](VARIANT& v) { v.fltVal = 3.14159274f; }));
  // The smallest positive float: it turns into 0 if the number is written with fixed decimals or
  // denormals are flushed.
  add("R4 denormal", Typed(VT_R4, [](VARIANT& v) { v.fltVal = std::numeric_limits<float>::denorm_min(); }));
  add("R4 max", Typed(VT_R4, [](VARIANT& v) { v.fltVal = FLT_MAX; }));
  add("R8 0.1", Typed(VT_R8, [](VARIANT& v) { v.dblVal = 0.1; }));
  add("R8 tiny", Typed(VT_R8, [](VARIANT& v) { v.dblVal = -2.5e-300; }));
  add("R8 max", Typed(VT_R8, [](VARIANT& v) { v.dblVal = DBL_MAX; }));
  // Identical compares the bits, so losing the sign fails here although -0.0 == 0.0 is true.
  add("R8 negative zero", Typed(VT_R8, [](VARIANT& v) { v.dblVal = -0.0; }));
  add("R8 infinity", Typed(VT_R8, [](VARIANT& v) { v.dblVal = -std::numeric_limits<double>::infinity(); }));
  // NaN is unequal to itself, so Identical has a branch of its own that accepts one NaN for
  // another.
  add("R8 nan", Typed(VT_R8, [](VARIANT& v) { v.dblVal = std::numeric_limits<double>::quiet_NaN(); }));
  add("DATE", Typed(VT_DATE, [](VARIANT& v) { v.date = 45123.987654321012; }));
  add("BOOL true", Typed(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }));
  add("BOOL false", Typed(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }));
  add("ERROR", Typed(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }));
  add("ERROR zero", Typed(VT_ERROR, [](VARIANT& v) { v.scode = S_OK; }));
  add("BSTR empty", Text(L""));
  // The one case that does not come back the same; the round-trip test has a branch for it.
  add("BSTR null", Typed(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }));
  // Holds the markup characters, an entity that is already escaped and must not be unescaped
  // twice, and "]]>", which XML forbids unescaped in text.
  add("BSTR markup", Text(L"<a href=\"x\">&amp; 'q' ]]></a>"));
  // An XML parser turns a literal CR LF or CR into LF, so the carriage returns survive only when
  // written as character references.
  add("BSTR line ends", Text(L"one\r\ntwo\rthree\n\tfour  "));
  // Lost if the reader drops blank text inside a property as it may between elements.
  add("BSTR blanks only", Text(L"  \t "));
  add("BSTR non-ASCII", Text(L"Gr\u00FC\u00DFe \u2713 \U0001D11E"));
  // The literal is split because a hex escape takes in all hex digits that follow: "\x01b" would
  // be the single character 0x1B.
  add("BSTR control characters", Text(std::wstring(L"a\x01" L"b\x1F" L"c")));
  add("BSTR embedded NUL", Text(std::wstring(L"a\0b", 3)));
  add("BSTR lone surrogate", Text(std::wstring(1, (wchar_t)0xD800)));
  // None of these 32-bit wchar_t values is a Unicode character (the last one is 0x10FFFF), so they
  // have no ordinary XML or UTF-8 form, and yet they must return unchanged.
  add("BSTR beyond Unicode", Text(std::wstring{(wchar_t)0x110000, (wchar_t)0x7FFFFFFF, (wchar_t)-1}));
  add("BSTR U+FFFE", Text(std::wstring(1, (wchar_t)0xFFFE)));
  // A real array with no elements, which must not come back as a null array or as VT_EMPTY.
  add("bytes empty", ByteArray({}));
  add("bytes", ByteArray({0, 1, 2, 0xFF}));
  // 20480 bytes become 27308 base64 characters, a length that a parser may deliver in several
  // pieces.
  add("bytes 20 KB", ByteArray(Bytes(20 * 1024, 7)));
  // Bounds 5 to 7: the lower bound has to travel with the bytes, since Identical compares it too.
  add("bytes lower bound", ByteArray({9, 8, 7}, 5));
  return cases;
}

class ItemsXmlTest : public ItemsTest {
 protected:
  // An enumeration holding one item.
  IOrvEnumPtr Items() {
    IOrvEnumPtr enumeration = NewEnum();
    // The cast picks the VT_DISPATCH constructor of _variant_t. The item made here is a temporary,
    // so the reference held by the enumeration is what keeps it alive.
    enumeration->Add(_variant_t((IDispatch*)ItemWith(L"only").GetInterfacePtr()));
    return enumeration;
  }
};

// One item holding every case round-trips through GetXML and FromXML into a new item.
TEST_F(ItemsXmlTest, EveryVariantTypeRoundTripsExactly) {
  const std::vector<Case> cases = EveryType();
  IOrvItemPtr item = NewItem();
  item->PutGUID(L"{6b1a9e3c-0000-4000-8000-ABCDEF012345}");
  item->PutSchemaType(L"Thumbnail");
  IOrvPropertiesPtr properties = item->GetProperties();
  for (const Case& c : cases) properties->SetValue(c.label, kNs, c.value);

  const _bstr_t xml = item->GetXML();
  IOrvItemPtr copy = NewItem();
  copy->FromXML(xml);

  EXPECT_EQ(Wide(copy->GetGUID()), L"{6b1a9e3c-0000-4000-8000-ABCDEF012345}");
  EXPECT_EQ(Wide(copy->GetSchemaType()), L"Thumbnail");
  IOrvPropertiesPtr read = copy->GetProperties();
  // A missing property reads as VT_EMPTY, just like the stored "EMPTY" case, so this count is what
  // shows that case was really written and read.
  EXPECT_EQ(read->GetCount(), (LONG)cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    _variant_t back = read->GetValue(c.label, kNs);
    // Identical would accept a null BSTR against an empty one, as both have length 0; this branch
    // states the expected result openly.
    if (c.value.vt == VT_BSTR && c.value.bstrVal == nullptr) {
      // A null text reads back as an empty one.
      ASSERT_EQ(back.vt, VT_BSTR);
      EXPECT_EQ(SysStringLen(back.bstrVal), 0u);
      continue;
    }
    EXPECT_TRUE(Identical(back, c.value)) << "vt " << back.vt;
  }
  // Written again, the copy gives the same text.
  EXPECT_EQ(Wide(copy->GetXML()), Wide(xml));
}

TEST_F(ItemsXmlTest, TextHasTheDocumentedForm) {
  IOrvItemPtr item = ItemWith(L"g1", L"Width", L"urn:a", _variant_t((int32_t)256));
  IOrvPropertiesPtr properties = item->GetProperties();
  // Carriage return, line feed and tab must appear as character references, & and < and > as
  // entities, while quotes stay plain inside element text.
  properties->SetValue(L"Note", L"urn:a", Text(L"a\r\nb\tc & <d> \"e\""));
  properties->SetValue(L"Flag", L"urn:a", _variant_t(true));
  properties->SetValue(L"Nothing", L"urn:a", Typed(VT_NULL, [](VARIANT&) {}));
  // "Man" is TWFu in base64, and 8209 is VT_ARRAY (8192) plus VT_UI1 (17).
  properties->SetValue(L"Bytes", L"urn:a", ByteArray({'M', 'a', 'n'}));
  properties->SetValue(L"Ratio", L"urn:a", _variant_t(0.1));
  properties->SetValue(L"Odd", L"urn:a", Text(std::wstring(L"x\x01", 2)));
  item->PutSchemaType(L"S & \"T\"");

  const std::wstring xml = Wide(item->GetXML());
  // rfind with position 0 is a starts-with test. Unlike in element text, quotes inside an
  // attribute must be escaped.
  EXPECT_EQ(xml.rfind(L"<item guid=\"g1\" schematype=\"S &amp; &quot;T&quot;\">", 0), 0u) << xml;
  EXPECT_NE(xml.find(L"<property name=\"Width\" namespace=\"urn:a\" vt=\"3\">256</property>"), std::wstring::npos);
  EXPECT_NE(xml.find(L">a&#13;&#10;b&#9;c &amp; &lt;d&gt; \"e\"</property>"), std::wstring::npos) << xml;
  // 11 is VT_BOOL, and true is written as its stored value, VARIANT_TRUE, which is -1.
  EXPECT_NE(xml.find(L"vt=\"11\">-1</property>"), std::wstring::npos);
  EXPECT_NE(xml.find(L"<property name=\"Nothing\" namespace=\"urn:a\" vt=\"1\"/>"), std::wstring::npos);
  EXPECT_NE(xml.find(L"vt=\"8209\">TWFu</property>"), std::wstring::npos);
  // Seventeen significant digits are enough to read any double back to the same bits, which is why
  // 0.1 shows a trailing 1.
  EXPECT_NE(xml.find(L"vt=\"5\">0.10000000000000001</property>"), std::wstring::npos);
  // "x\x01" as base64 of its UTF-8.
  EXPECT_NE(xml.find(L"vt=\"8\" enc=\"base64\">eAE=</property>"), std::wstring::npos) << xml;
  // The closing tag is seven characters long, so this checks that nothing follows it.
  EXPECT_EQ(xml.substr(xml.size() - 7), L"</item>");
  // ToXML with its option omitted gives the same text.
  EXPECT_EQ(Wide(item->ToXML()), xml);

  IOrvEnumPtr enumeration = NewEnum();
  EXPECT_EQ(Wide(enumeration->GetXML()), L"<enum></enum>");
}

TEST_F(ItemsXmlTest, AttributesThatXmlCannotHoldAreWrittenAsBase64) {
  // XML 1.0 has no way to write U+0002, not even as a character reference, so the whole attribute
  // has to change its form and its name.
  const std::wstring guid = std::wstring(L"{g\x02}", 4);
  IOrvItemPtr item = NewItem();
  item->PutGUID(_bstr_t(Text(guid)));
  const std::wstring name(L"n\x0B", 2);
  // U+007F is a control character that XML 1.0 does allow. The test asks just that the namespace
  // reads back, not in which form it was written.
  item->GetProperties()->SetValue(_bstr_t(Text(name)), L"urn:\x7F", _variant_t((int32_t)1));
  const _bstr_t xml = item->GetXML();
  EXPECT_NE(Wide(xml).find(L"guid-base64=\""), std::wstring::npos);
  EXPECT_NE(Wide(xml).find(L"name-base64=\""), std::wstring::npos);

  IOrvItemPtr copy = NewItem();
  copy->FromXML(xml);
  EXPECT_EQ(Wide(copy->GetGUID()), guid);
  EXPECT_EQ(copy->GetProperties()->HasProperty(_bstr_t(Text(name)), L"urn:\x7F"), VARIANT_TRUE);
}

// Items and enumerations nest inside properties and enumerations and come back as new objects of
// the same shape, keeping VT_UNKNOWN or VT_DISPATCH.
TEST_F(ItemsXmlTest, NestedItemsAndEnumerationsRoundTrip) {
  IOrvItemPtr inner = ItemWith(L"inner", L"Size", kNs, _variant_t((int64_t)20480));
  IOrvEnumPtr list = NewEnum();
  list->Add(_variant_t((IDispatch*)ItemWith(L"e1", L"A", kNs, _variant_t(L"one")).GetInterfacePtr()));
  list->Add(_variant_t((IDispatch*)ItemWith(L"e2").GetInterfacePtr()));
  // This item plays the container: a plain VT_INT value, one nested item and one nested
  // enumeration, so a single text covers the three kinds of property content.
  IOrvItemPtr event = ItemWith(L"event", L"DataStoreEventType", ORV_NS_DATASTORE_EVENT, _variant_t(3, VT_INT));
  IOrvPropertiesPtr properties = event->GetProperties();
  // Cast to IUnknown here and to IDispatch on the next line, which makes one value VT_UNKNOWN and
  // the other VT_DISPATCH; the copies must keep that difference.
  properties->SetValue(L"Item", ORV_NS_DATASTORE_EVENT, _variant_t((IUnknown*)inner.GetInterfacePtr()));
  properties->SetValue(L"List", kNs, _variant_t((IDispatch*)list.GetInterfacePtr()));

  IOrvEnumPtr outer = NewEnum();
  outer->Add(_variant_t((IUnknown*)event.GetInterfacePtr()));
  // The same list object is also held by the event, so it is written out at both places.
  outer->Add(_variant_t((IDispatch*)list.GetInterfacePtr()));  // an enumeration as an element

  IOrvEnumPtr copy = NewEnum();
  copy->FromXML(outer->GetXML());
  ASSERT_EQ(copy->GetCount(), 2);

  IOrvItemPtr eventCopy(copy->Item(_variant_t(0, VT_INT)));
  ASSERT_TRUE(eventCopy);
  EXPECT_FALSE(eventCopy == event);  // a new object, not the old one
  IOrvPropertiesPtr copied = eventCopy->GetProperties();
  _variant_t type = copied->GetValue(L"DataStoreEventType", ORV_NS_DATASTORE_EVENT);
  EXPECT_EQ(type.vt, VT_INT);
  EXPECT_EQ(type.intVal, 3);

  _variant_t held = copied->GetValue(L"Item", ORV_NS_DATASTORE_EVENT);
  EXPECT_EQ(held.vt, VT_UNKNOWN);
  IOrvItemPtr innerCopy(held);
  ASSERT_TRUE(innerCopy);
  EXPECT_EQ(Wide(innerCopy->GetGUID()), L"inner");
  _variant_t size = innerCopy->GetProperties()->GetValue(L"Size", kNs);
  EXPECT_EQ(size.vt, VT_I8);
  EXPECT_EQ(size.llVal, 20480);

  _variant_t heldList = copied->GetValue(L"List", kNs);
  EXPECT_EQ(heldList.vt, VT_DISPATCH);
  IOrvEnumPtr listCopy(heldList);
  ASSERT_TRUE(listCopy);
  ASSERT_EQ(listCopy->GetCount(), 2);
  IOrvItemPtr e1(listCopy->Item(_variant_t(0, VT_INT)));
  EXPECT_EQ(Wide(e1->GetGUID()), L"e1");
  EXPECT_EQ(Wide(_bstr_t(e1->GetProperties()->GetValue(L"A", kNs))), L"one");

  IOrvEnumPtr elementList(copy->Item(_variant_t(1, VT_INT)));
  ASSERT_TRUE(elementList);
  EXPECT_EQ(elementList->GetCount(), 2);
  // Comparing the whole texts covers what was not looked at one by one, such as the item "e2" and
  // the order of the elements.
  EXPECT_EQ(Wide(copy->GetXML()), Wide(outer->GetXML()));
}

// An object that is neither item nor enumeration has no XML form: as a value it reads back as
// VT_EMPTY, as an element it is left out.
TEST_F(ItemsXmlTest, OtherObjectsHaveNoXmlForm) {
  IOrvItemPtr item = NewItem();
  IOrvPropertiesPtr properties = item->GetProperties();
  // The item is a temporary and goes away here; the collection lives on through this pointer.
  IOrvPropertiesPtr other = NewItem()->GetProperties();  // an object of the library, but not an item
  properties->SetValue(L"Other", kNs, _variant_t((IUnknown*)other.GetInterfacePtr()));
  // A null interface is not looked up afterwards; it is there so that writing it and reading the
  // text back both have to succeed.
  properties->SetValue(L"Null", kNs, _variant_t((IUnknown*)nullptr));

  const std::wstring xml = Wide(item->GetXML());
  EXPECT_NE(xml.find(L"<property name=\"Other\" namespace=\"" + std::wstring(kNs) + L"\" vt=\"13\"/>"),
            std::wstring::npos)
      << xml;
  IOrvItemPtr copy = NewItem();
  copy->FromXML(xml.c_str());
  EXPECT_EQ(copy->GetProperties()->GetValue(L"Other", kNs).vt, VT_EMPTY);
  // Needed beside the check above, because a property that had been dropped would read as VT_EMPTY
  // too.
  EXPECT_EQ(copy->GetProperties()->HasProperty(L"Other", kNs), VARIANT_TRUE);

  IOrvEnumPtr enumeration = NewEnum();
  enumeration->Add(_variant_t((IDispatch*)other.GetInterfacePtr()));
  enumeration->Add(_variant_t((IDispatch*)ItemWith(L"kept").GetInterfacePtr()));
  IOrvEnumPtr enumCopy = NewEnum();
  enumCopy->FromXML(enumeration->GetXML());
  // Two elements were added, but the collection object is skipped when writing, so one item is
  // left and stands at position 0.
  ASSERT_EQ(enumCopy->GetCount(), 1);
  EXPECT_EQ(Wide(IOrvItemPtr(enumCopy->Item(_variant_t(0)))->GetGUID()), L"kept");
}

TEST_F(ItemsXmlTest, FromXmlReplacesEverything) {
  IOrvItemPtr item = ItemWith(L"old", L"Old", kNs, _variant_t(1));
  item->PutSchemaType(L"OldType");
  item->FromXML(L"<item guid=\"new\"><property name=\"New\" namespace=\"\" vt=\"3\">2</property></item>");
  EXPECT_EQ(Wide(item->GetGUID()), L"new");
  // The new text has no schematype, and the old "OldType" must be cleared by that and not left
  // standing.
  EXPECT_EQ(Wide(item->GetSchemaType()), L"");
  EXPECT_EQ(item->GetProperties()->HasProperty(L"Old", kNs), VARIANT_FALSE);
  EXPECT_EQ((int32_t)item->GetProperties()->GetValue(L"New", L""), 2);

  IOrvEnumPtr enumeration = NewEnum();
  enumeration->Add(_variant_t((IDispatch*)NewItem().GetInterfacePtr()));
  // Line breaks and indentation between elements, and after the root, are accepted, while other
  // text there is refused, as the "text in item" case shows.
  enumeration->FromXML(L"<enum>\n  <item guid=\"a\"/>\n  <item guid=\"b\"/>\n</enum>\n");
  ASSERT_EQ(enumeration->GetCount(), 2);
  EXPECT_EQ(Wide(IOrvItemPtr(enumeration->Item(_variant_t(1)))->GetGUID()), L"b");

  // The same property twice: the later value, in the first one's place.
  item->FromXML(L"<item><property name=\"p\" namespace=\"\" vt=\"3\">1</property>"
                L"<property name=\"q\" namespace=\"\" vt=\"3\">2</property>"
                L"<property name=\"p\" namespace=\"\" vt=\"8\">x</property></item>");
  // Three property elements give two properties: "p" stays at position 0 and now holds the text
  // "x" in place of the number 1.
  EXPECT_EQ(item->GetProperties()->GetCount(), 2);
  EXPECT_EQ(Wide(IOrvPropertyPtr(item->GetProperties()->GetProperty(_variant_t(0)))->GetName()), L"p");
  EXPECT_EQ(Wide(_bstr_t(item->GetProperties()->GetValue(L"p", L""))), L"x");
}

TEST_F(ItemsXmlTest, PropertyCollectionHasItsOwnText) {
  IOrvItemPtr item = ItemWith(L"g", L"A", kNs, _variant_t(7));
  IOrvPropertiesPtr properties = item->GetProperties();
  const std::wstring xml = Wide(properties->GetXML());
  EXPECT_EQ(xml.rfind(L"<properties><property name=\"A\"", 0), 0u) << xml;
  IOrvItemPtr other = NewItem();
  // Reads into the collection that the new item owns, so the value is then found through that
  // item.
  other->GetProperties()->FromXML(xml.c_str());
  EXPECT_EQ((int32_t)other->GetProperties()->GetValue(L"A", kNs), 7);
  // An item's text is not a collection's.
  EXPECT_THROW(other->GetProperties()->FromXML(item->GetXML()), _com_error);
}

// ---------------------------------------------------------------- hostile and malformed text
struct BadText {
  const char* label;
  std::wstring text;
  const wchar_t* reason;  // a piece of the description
};

// Builds a text with the given number of objects in all: levels - 1 items that each hold the next
// in a VT_UNKNOWN property (vt 13), and an empty item in the middle. Nest(1) is just <item/>, and
// Nest(3) has two wrappers around it.
std::wstring Nest(int levels) {
  std::wstring open, close;
  for (int i = 0; i < levels - 1; ++i) {
    open += L"<item><property name=\"n\" namespace=\"\" vt=\"13\">";
    close = L"</property></item>" + close;
  }
  return open + L"<item/>" + close;
}

std::vector<BadText> BadTexts() {
  std::wstring laughs = L"<!DOCTYPE item [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity is ten of the one before: a is 10 characters, b is 100, and j, used in the
  // property, would be 10 to the power of 10. The expected reason names the DOCTYPE, so the
  // refusal comes before any expansion.
  for (int i = 1; i < 10; ++i) {
    laughs += L"<!ENTITY " + std::wstring(1, L'a' + i) + L" \"";
    for (int k = 0; k < 10; ++k) laughs += L"&" + std::wstring(1, L'a' + i - 1) + L";";
    laughs += L"\">";
  }
  laughs += L"]><item><property name=\"p\" namespace=\"\" vt=\"8\">&j;</property></item>";
  // Several rows sit just past a limit: 65 levels where 64 are read, 256 for vt 17 (VT_UI1), and
  // 1e39 for vt 4 (VT_R4), whose largest value is about 3.4e38. The vt 12 row is VT_VARIANT, a
  // type with no text form of its own. A changed message in the reader must keep the piece in the
  // last column, or change it here as well.
  return {
      {"empty", L"", L"no element found"},
      {"wrong root", L"<enum></enum>", L"the root element is <enum>, not <item>"},
      {"unknown root", L"<items/>", L"unknown element <items>"},
      {"malformed", L"<item><property name=\"a\" namespace=\"\" vt=\"3\">1</item>", L"mismatched tag"},
      {"trailing junk", L"<item/><item/>", L"junk after document element"},
      {"entity expansion", laughs, L"DOCTYPE"},
      {"external entity", L"<!DOCTYPE item [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><item guid=\"&x;\"/>", L"DOCTYPE"},
      {"external DTD", L"<!DOCTYPE item SYSTEM \"http://example.invalid/x.dtd\"><item/>", L"DOCTYPE"},
      {"undefined entity", L"<item guid=\"&nope;\"/>", L"undefined entity"},
      {"too deep", Nest(65), L"nested deeper than 64"},
      {"text in item", L"<item>stray</item>", L"text is not allowed"},
      {"unknown attribute", L"<item id=\"1\"/>", L"attribute id is not known"},
      {"no vt", L"<item><property name=\"a\" namespace=\"\">1</property></item>", L"has no vt"},
      {"no name", L"<item><property namespace=\"\" vt=\"3\">1</property></item>", L"has no name"},
      {"unknown vt", L"<item><property name=\"a\" namespace=\"\" vt=\"12\">1</property></item>", L"vt=\"12\""},
      {"not a number", L"<item><property name=\"a\" namespace=\"\" vt=\"3\">12a</property></item>", L"a 32-bit integer"},
      {"out of range", L"<item><property name=\"a\" namespace=\"\" vt=\"17\">256</property></item>", L"8-bit"},
      {"float out of range", L"<item><property name=\"a\" namespace=\"\" vt=\"4\">1e39</property></item>", L"32-bit real"},
      {"bad base64", L"<item><property name=\"a\" namespace=\"\" vt=\"8209\">T$Fu</property></item>", L"base64"},
      {"enc on a number", L"<item><property name=\"a\" namespace=\"\" vt=\"3\" enc=\"base64\">MQ==</property></item>",
       L"only for texts"},
      {"object in a number", L"<item><property name=\"a\" namespace=\"\" vt=\"3\"><item/></property></item>",
       L"<item> is not allowed here"},
      {"two objects", L"<item><property name=\"a\" namespace=\"\" vt=\"13\"><item/><item/></property></item>",
       L"<item> is not allowed here"},
      {"value in empty", L"<item><property name=\"a\" namespace=\"\" vt=\"0\">x</property></item>", L"empty"},
  };
}

TEST_F(ItemsXmlTest, HostileAndMalformedTextIsRefusedWithItsPosition) {
  for (const BadText& bad : BadTexts()) {
    SCOPED_TRACE(bad.label);
    // A new item with known content for each text, so that a partly applied read would show in the
    // checks at the end of the loop.
    IOrvItemPtr item = ItemWith(L"kept", L"K", kNs, _variant_t(1));
    _bstr_t text(bad.text.c_str());
    EXPECT_EQ(item->raw_FromXML(text), E_INVALIDARG);
    // Taking the error empties the slot, so the result is kept for all the checks, and the next
    // round cannot pass on an old message.
    const ErrorText error = TakeErrorInfo();
    EXPECT_NE(error.description.find(bad.reason), std::wstring::npos) << error.description;
    EXPECT_NE(error.description.find(L"(line "), std::wstring::npos) << error.description;
    EXPECT_NE(error.description.find(L", column "), std::wstring::npos) << error.description;
    EXPECT_EQ(error.source, ORV_ITEMS_PROGID_ITEM);
    EXPECT_EQ(error.guid, __uuidof(IOrvItem));
    // A refused text changes nothing.
    EXPECT_EQ(Wide(item->GetGUID()), L"kept");
    EXPECT_EQ(item->GetProperties()->GetCount(), 1);
  }
}

TEST_F(ItemsXmlTest, EnumerationRefusesAnItemRoot) {
  // Starts with one element, so the final count shows that the refused text did not empty the
  // enumeration.
  IOrvEnumPtr enumeration = Items();
  EXPECT_EQ(enumeration->raw_FromXML(_bstr_t(L"<item/>")), E_INVALIDARG);
  const ErrorText error = TakeErrorInfo();
  EXPECT_NE(error.description.find(L"the root element is <item>, not <enum>"), std::wstring::npos);
  EXPECT_EQ(error.source, ORV_ITEMS_PROGID_ENUM);
  EXPECT_EQ(enumeration->GetCount(), 1);
}

TEST_F(ItemsXmlTest, ErrorPositionIsWhereTheTextGoesWrong) {
  IOrvItemPtr item = NewItem();
  EXPECT_EQ(item->raw_FromXML(_bstr_t(L"<item>\n\n  <bad/>\n</item>")), E_INVALIDARG);
  EXPECT_NE(TakeErrorInfo().description.find(L"(line 3, column 3)"), std::wstring::npos);
}

TEST_F(ItemsXmlTest, NestingUpTo64ObjectsIsRead) {
  IOrvItemPtr item = NewItem();
  // The deepest text that is accepted; Nest(65) is among the refused ones.
  item->FromXML(Nest(64).c_str());
  int depth = 1;
  // Follows "n" from item to item. The innermost one has no such property, so next is empty and
  // the break leaves before another increment: the outermost counts as 1 and the innermost as 64.
  for (IOrvItemPtr at = item; at; ++depth) {
    IOrvItemPtr next(at->GetProperties()->GetValue(L"n", L""));
    if (!next) break;
    at = next;
  }
  EXPECT_EQ(depth, 64);
  // And written back.
  IOrvItemPtr copy = NewItem();
  copy->FromXML(item->GetXML());
  EXPECT_EQ(Wide(copy->GetXML()), Wide(item->GetXML()));
}

TEST_F(ItemsXmlTest, TextOver64MiBIsRefusedBeforeParsing) {
  // 100 MB of BSTR (25 million characters), then just over the limit.
  for (size_t chars : {size_t(25) << 20, (size_t(16) << 20) + 1}) {
    SCOPED_TRACE(chars);
    // A null source allocates the length without filling it, so the whole buffer is set below.
    // With 4-byte characters the sizes are 100 MiB, and 64 MiB plus 4 bytes.
    BSTR text = SysAllocStringLen(nullptr, (UINT)chars);
    ASSERT_NE(text, nullptr);
    std::wmemset(text, L' ', chars);
    // The element is never closed, so a parser would complain about something else; the size
    // message shows that the length was tested first.
    std::wmemcpy(text, L"<item>", 6);
    IOrvItemPtr item = NewItem();
    EXPECT_EQ(item->raw_FromXML(text), E_INVALIDARG);
    SysFreeString(text);
    EXPECT_NE(TakeErrorInfo().description.find(L"larger than 64 MiB"), std::wstring::npos);
  }
}

// A self-containing item cannot be written: the depth guard stops it.
TEST_F(ItemsXmlTest, SelfContainingItemIsRefused) {
  IOrvItemPtr item = NewItem();
  IOrvPropertiesPtr properties = item->GetProperties();
  // The item owns the collection and the collection now holds the item, so their counts cannot
  // reach zero until the property is removed at the end.
  properties->SetValue(L"Self", kNs, _variant_t((IUnknown*)item.GetInterfacePtr()));
  BSTR xml = nullptr;
  EXPECT_EQ(item->raw_GetXML(&xml), E_INVALIDARG);
  // A failed call leaves no text behind, so there is nothing to free and the variable can be used
  // again for the enumeration.
  EXPECT_EQ(xml, nullptr);
  EXPECT_NE(TakeErrorInfo().description.find(L"nested deeper than 64"), std::wstring::npos);

  IOrvEnumPtr enumeration = NewEnum();
  enumeration->Add(_variant_t((IDispatch*)enumeration.GetInterfacePtr()));
  EXPECT_EQ(enumeration->raw_GetXML(&xml), E_INVALIDARG);
  // Break the cycles, or the objects would keep each other.
  properties->RemoveValue(L"Self", kNs);
  // Leaving either cycle in place would make the live-object counts in TearDown fail.
  enumeration->Clear();
}

// One object shared many times over is written at each place; the text is held to what the reader
// takes instead of growing without end.
TEST_F(ItemsXmlTest, SharedObjectsCannotBlowTheTextUp) {
  IOrvItemPtr level = ItemWith(L"leaf", L"Data", kNs, ByteArray(Bytes(4096, 1)));
  // Each round wraps the previous item twice, so 31 items in memory would be written as 2 to the
  // power of 30 copies of the 4096-byte leaf. The nesting is 31 deep, under the limit of 64, so
  // the size limit is what has to stop the writer.
  for (int i = 0; i < 30; ++i) {
    IOrvItemPtr up = NewItem();
    up->GetProperties()->SetValue(L"a", kNs, _variant_t((IUnknown*)level.GetInterfacePtr()));
    up->GetProperties()->SetValue(L"b", kNs, _variant_t((IUnknown*)level.GetInterfacePtr()));
    level = up;
  }
  BSTR xml = nullptr;
  EXPECT_EQ(level->raw_GetXML(&xml), E_INVALIDARG);
  EXPECT_NE(TakeErrorInfo().description.find(L"larger than 64 MiB"), std::wstring::npos);
}

TEST_F(ItemsXmlTest, UnsupportedTypesCannotBeWritten) {
  IOrvItemPtr item = NewItem();
  SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 2);
  VARIANT v;
  v.vt = VT_ARRAY | VT_I4;
  v.parray = sa;
  // The false argument gives the array to the temporary variant, which frees it. Storing an
  // integer array succeeds; it is writing it as XML that fails.
  item->GetProperties()->SetValue(L"Ints", kNs, _variant_t(v, false));
  BSTR xml = nullptr;
  EXPECT_EQ(item->raw_GetXML(&xml), E_INVALIDARG);
  // The message names the property, so a caller can tell which value of the item has no text form.
  EXPECT_NE(TakeErrorInfo().description.find(L"The property \"Ints\""), std::wstring::npos);
}

}  // namespace

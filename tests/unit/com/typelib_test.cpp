// Type libraries: the text format, ITypeLib/ITypeInfo, loading from modules, registration.
#include <dlfcn.h>

#include <set>
#include <string>
#include <vector>

#include "OrvCom.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvTypeLib.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

using orv::typelib::BaseType;
using orv::typelib::Library;
using orv::typelib::MethodKind;
using orv::typelib::ParseError;
using orv::typelib::TypeKind;

// The example of the format's description, as written there.
const char kExample[] = R"(library OrvThumbnailServiceLib {9345475D-46AF-45DA-9EE1-A754B570F784} 1.0 help="OrvThumbnailService 1.0 Type Library"
import OrvItems {60022071-F4AD-40B1-86A9-23968A931C95} 1.0
interface IOrvThumbnailGenerator {29F9887F-345A-408A-95AC-06CF9A8A996A} base=IDispatch dual help="IOrvThumbnailGenerator Interface"
  method Init dispid=1 slot=7
    param in BSTR strDataStorePath
    param in,optional VARIANT nFlags
enum EOrvThumbnailEventType
  EOrvThumbnailEventType_ThumnbailGenerated = 1
coclass OrvThumbnailGenerator {F793E0C3-D9D3-49E0-B373-3C9A51448A74} help="OrvThumbnailGenerator Class" default=IOrvThumbnailGenerator source=IOrvEventSink
module OrvThumbnailServiceConstants {8D6E90D4-F379-4C17-87E6-C70AA91A089D} help="OrvThumbnailService Constants"
  const THUMBNAIL_PROPERTY_ITEMGUID BSTR "ItemGUID"
)";

// A library of the component's shape: dual and IUnknown-based interfaces, hexadecimal DISPIDs, a
// property getter, a parameter without a direction, coclasses with imported source interfaces,
// enums and the constants module.
const char kServiceLib[] = R"(# The component's type library.
library OrvThumbnailServiceLib {9345475D-46AF-45DA-9EE1-A754B570F784} 1.0 help="OrvThumbnailService 1.0 Type Library"
import stdole {00020430-0000-0000-C000-000000000046} 2.0
import OrvItems {60022071-F4AD-40B1-86A9-23968A931C95} 1.0
import OrvDataStore {A2FB447F-B024-45F3-8D6F-CF3EA7056885} 1.0
import OrvEvent {9EAF539D-0DDB-48D1-B8F7-E1A9866837D0} 1.0

interface IOrvThumbnailService {CFB1839C-E7F0-40AA-A260-2EBA182DF34E} base=IDispatch dual oleautomation help="IOrvThumbnailService Interface"
  method Init dispid=1 slot=7
    param in BSTR strDataStorePath
    param in,optional VARIANT nFlags
  method GetThumbnails dispid=2 slot=8
    param in IDispatch* piItemOrEnum
    param in,optional VARIANT dwFlags
    param out,retval IOrvEnum* {7E3C2D51-0A4B-4C8D-9E1F-2A3B4C5D6E7F} ppiEnum
  method GetThumbnailsMetaData dispid=3 slot=9
    param in IDispatch* piItemOrEnum
    param in,optional VARIANT dwFlags
    param out,retval IOrvEnum* {7E3C2D51-0A4B-4C8D-9E1F-2A3B4C5D6E7F} ppiEnum
  method GetThumbnailDS dispid=4 slot=10
    param out,retval IOrvDataStore* {5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D} ppiThumbnailDS
  method UpdateThumbnails dispid=5 slot=11
    param in IDispatch* piItemOrEnum
    param in,optional VARIANT dwFlags
  method EnableSearch dispid=6 slot=12 help="method EnableSearch"
    param in VARIANT_BOOL flag
  method WriteIntoFile dispid=7 slot=13 help="method WriteIntoFile"
    param in VARIANT_BOOL flag
  method SearchOrder dispid=8 slot=14 help="method SearchOrder"
    param in VARIANT varSearchOrder
  method UpdateThumbnailFromFile dispid=9 slot=15 help="method UpdateThumbnailFromFile"
    param in BSTR STRImagePath
    param BSTR strItemGUID

interface IOrvThumbnailGenerator {29F9887F-345A-408A-95AC-06CF9A8A996A} base=IDispatch dual oleautomation help="IOrvThumbnailGenerator Interface"
  method Init dispid=1 slot=7
    param in BSTR strDataStorePath
    param in,optional VARIANT nFlags
  method Generate dispid=2 slot=8
    param in BSTR strXML
    param in,optional VARIANT nFlags

interface IOrvThumbnail {AC4D5076-DBB6-484A-8DE3-7D64CE2EC1B6} base=IUnknown oleautomation help="IOrvThumbnail Interface"
  method Generate dispid=0x60010000 slot=3
    param in IOrvItem* {1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9} piItem
    param in,optional VARIANT nFlags
    param out,retval IOrvEnum* {7E3C2D51-0A4B-4C8D-9E1F-2A3B4C5D6E7F} ppiEnum
  method QueryCapability dispid=0x60010001 slot=4
    param in LONG nCapability
    param out,retval VARIANT_BOOL pbRetVal
  method RequiredProperties dispid=0x60010002 slot=5 propget
    param out,retval IOrvProperties* {2C3D4E5F-6071-4829-93A4-B5C6D7E8F90A} ppiRetVal

interface IOrvThumbnailFactory {009A41B3-6B59-4645-ABE4-9F7E6E9F8569} base=IDispatch dual oleautomation help="IOrvThumbnailFactory Interface"
  method CreatePlugin dispid=0x60020000 slot=7
    param in IOrvItem* {1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9} piItem
    param in,optional VARIANT nFlags
    param out,retval IOrvEnum* {7E3C2D51-0A4B-4C8D-9E1F-2A3B4C5D6E7F} ppiPlugin

coclass OrvThumbnailAudio {325275D8-6E6D-40B7-9B7C-BD58655C0A7C} help="OrvThumbnailAudio Class" default=IOrvThumbnail
coclass OrvThumbnailFactory {79856622-7B3A-4E6E-A763-81B6601DE08F} help="OrvThumbnailFactory Class" default=IOrvThumbnailFactory
coclass OrvThumbnailGenerator {F793E0C3-D9D3-49E0-B373-3C9A51448A74} help="OrvThumbnailGenerator Class" default=IOrvThumbnailGenerator source=IOrvEventSink
coclass OrvThumbnailImage {FA0018CA-BCA5-454B-989C-636C249356FF} help="OrvThumbnailImage Class" default=IOrvThumbnail
coclass OrvThumbnailService {0A7F8E67-1A0C-424A-85FB-FA70F0DF9539} help="OrvThumbnailService Class" default=IOrvThumbnailService source=IOrvEventSink
coclass OrvThumbnailVideo {85DF47BE-6CA9-4982-91A3-B3FE1C868C63} help="OrvThumbnailVideo Class" default=IOrvThumbnail

enum EOrvThumbnailEventType
  EOrvThumbnailEventType_ThumnbailGenerated = 1
  EOrvThumbnailEventType_ThumnbailDeleted = 2
  EOrvThumbnailEventType_ThumnbailUpdated = 3
enum EOrvGetThumbnailsFlags
  EOrvThumbnailSize_Small = 1
  EOrvThumbnailSize_Medium = 2
  EOrvThumbnailSize_Large = 3
  EOrvGetThumbnailsFlags_SizeMask = 7
  EOrvGetThumbnailsFlags_Synchronous = 8
  EOrvGetThumbnailsFlags_SynchronousStoreToDB = 16
  EOrvGetThumbnailsFlags_ThumbnailData = 32
enum EOrvGenerateFlags
  EOrvGenerateFlags_DraftThumbnail = 1
enum EOrvSearchOrder
  EOrvMelodeck = 1
  EOrvWMP = 2
  EOrviTunes = 3
enum EOrvThumbnailCapability
  EOrvThumbnailCapability_DraftThumbnail = 1
  EOrvThumbnailCapability_RequiredProperties = 2

module OrvThumbnailServiceConstants {8D6E90D4-F379-4C17-87E6-C70AA91A089D} help="OrvThumbnailService Constants"
  const THUMBNAIL_EVENT_NS BSTR "http://ns.orvplatform.invalid/Zemlo/ns/thumbnail#event"
  const THUMBNAIL_EVENT_PROPERTY_TYPE BSTR "Type"
  const THUMBNAIL_EVENT_PROPERTY_THUMBNAIL BSTR "Thumbnail"
  const THUMBNAIL_NS BSTR "http://ns.orvplatform.invalid/Zemlo/ns/thumbnail"
  const THUMBNAIL_PROPERTY_GUID BSTR "GUID"
  const THUMBNAIL_PROPERTY_ITEMGUID BSTR "ItemGUID"
  const THUMBNAIL_PROPERTY_LASTMODIFIEDDATE BSTR "LastModifiedDate"
  const THUMBNAIL_PROPERTY_SOURCE BSTR "Source"
  const THUMBNAIL_PROPERTY_FORMAT BSTR "Format"
  const THUMBNAIL_PROPERTY_SIZE BSTR "Size"
  const THUMBNAIL_PROPERTY_DATA BSTR "Data"
  const THUMBNAIL_PROPERTY_WIDTH BSTR "Width"
  const THUMBNAIL_PROPERTY_HEIGHT BSTR "Height"
  const THUMBNAIL_PROPERTY_DRAFT BSTR "Draft"
  const SCHEMA_TYPE_THUMBNAIL BSTR "Thumbnail"
  const THUMBNAIL_INTERNAL_NS BSTR "http://ns.orvplatform.invalid/Zemlo/ns/thumbnail#internal"
  const THUMBNAIL_PROPERTY_CREATEDRAFT BSTR "CreateDraft"
  const THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM BSTR "OrvPlatform"
)";

// The same identifier stands in the library line of both kExample and kServiceLib, so one constant
// serves both parses. The three constants below are parsed at compile time and compared with what
// the library reports, which means a change to a GUID in the texts has to be made here as well.
constexpr GUID kServiceLibId = orv::GuidFromLiteral("9345475D-46AF-45DA-9EE1-A754B570F784");
constexpr GUID kServiceIid = orv::GuidFromLiteral("CFB1839C-E7F0-40AA-A260-2EBA182DF34E");
constexpr GUID kThumbnailIid = orv::GuidFromLiteral("AC4D5076-DBB6-484A-8DE3-7D64CE2EC1B6");

// A library from a text, through the ITypeLib road.
ITypeLib* Load(const std::string& text) {
  // A failed load is recorded by EXPECT_EQ and does not stop the caller, so lib may come back
  // null. That is why most callers follow with ASSERT_NE before using it. On success the caller
  // owns one reference and has to release it.
  ITypeLib* lib = nullptr;
  // The length is passed along with the pointer, so NULs inside or after the text reach the parser
  // instead of ending the text early.
  EXPECT_EQ(OrvLoadTypeLibFromText(text.data(), text.size(), &lib), S_OK);
  return lib;
}

// A null BSTR gives the marker "(null)", so a missing string fails a comparison differently from
// an empty one. The length comes from SysStringLen, not from a terminator search, so an embedded
// NUL would show up as a difference.
std::wstring Str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(L"(null)"); }

// Every test here runs inside the isolation of its base class and with COM initialised on the test
// thread. The tests assert on whole registry trees, so they depend on each test starting without
// entries left by another.
class TypeLibTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    // The isolated environment has to stand before COM starts, and TearDown undoes the two in the
    // opposite order.
    IsolatedTest::SetUp();
    // Only S_OK will do. S_FALSE would mean that COM was still initialised on this thread, left
    // over from an earlier test whose CoUninitialize did not balance.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- the format

TEST_F(TypeLibTest, TheFormatsOwnExampleLoads) {
  Library lib;
  ParseError err;
  // Parse is called directly here, without the ITypeLib layer, so that the model's own fields can
  // be checked. A failure must stop the test because the lines below index into vectors that would
  // be empty. The message shows the parser's line and reason.
  ASSERT_TRUE(orv::typelib::Parse(kExample, lib, err)) << err.line << ": " << orv::WideToUtf8(err.message);
  EXPECT_EQ(lib.name, L"OrvThumbnailServiceLib");
  EXPECT_EQ(lib.libid, kServiceLibId);
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 0);
  EXPECT_EQ(lib.help, L"OrvThumbnailService 1.0 Type Library");
  ASSERT_EQ(lib.imports.size(), 1u);
  EXPECT_EQ(lib.imports[0].name, L"OrvItems");
  // Types keep the order of the text, whatever their kind: the interface is 0, the enum 1, the
  // coclass 2 and the module 3. The import is not counted here; it sits in its own list.
  ASSERT_EQ(lib.types.size(), 4u);

  const auto& itf = lib.types[0];
  EXPECT_EQ(itf.kind, TypeKind::Interface);
  EXPECT_TRUE(itf.dual);
  // The text says "dual" and base=IDispatch but has no word for dispatchable. The parser derives
  // that flag.
  EXPECT_TRUE(itf.dispatchable);
  EXPECT_EQ(itf.base, L"IDispatch");
  EXPECT_EQ(itf.help, L"IOrvThumbnailGenerator Interface");
  ASSERT_EQ(itf.methods.size(), 1u);
  const auto& init = itf.methods[0];
  EXPECT_EQ(init.name, L"Init");
  EXPECT_EQ(init.dispid, 1);
  // Slots count from the start of the whole vtable. IDispatch fills 0 to 6 (three methods of
  // IUnknown and four of its own), so the first method of a type based directly on it has to be 7.
  EXPECT_EQ(init.slot, 7);
  ASSERT_EQ(init.params.size(), 2u);
  EXPECT_EQ(init.params[0].type.base, BaseType::Bstr);
  EXPECT_EQ(init.params[0].flags, (unsigned)orv::typelib::kParamIn);
  EXPECT_EQ(init.params[1].type.base, BaseType::Variant);
  // The attribute list "in,optional" becomes the two bits combined. The cast only gives both sides
  // of the comparison the same unsigned type.
  EXPECT_EQ(init.params[1].flags, (unsigned)(orv::typelib::kParamIn | orv::typelib::kParamOptional));

  ASSERT_EQ(lib.types[1].values.size(), 1u);
  EXPECT_EQ(lib.types[1].values[0].name, L"EOrvThumbnailEventType_ThumnbailGenerated");
  EXPECT_EQ(lib.types[1].values[0].value, 1);
  EXPECT_EQ(lib.types[2].kind, TypeKind::CoClass);
  EXPECT_EQ(lib.types[2].defaultInterface, L"IOrvThumbnailGenerator");
  EXPECT_EQ(lib.types[2].sourceInterface, L"IOrvEventSink");  // imported, not checked
  ASSERT_EQ(lib.types[3].constants.size(), 1u);
  EXPECT_EQ(lib.types[3].constants[0].text, L"ItemGUID");
}

TEST_F(TypeLibTest, TheComponentsLibraryLoads) {
  Library lib;
  ParseError err;
  ASSERT_TRUE(orv::typelib::Parse(kServiceLib, lib, err)) << err.line << ": " << orv::WideToUtf8(err.message);
  // Four interfaces, six coclasses, five enums and one module, in that order. The ITypeLib tests
  // further down rely on the resulting indexes: interfaces 0 to 3, coclasses 4 to 9, enums 10 to
  // 14 and the module 15.
  EXPECT_EQ(lib.types.size(), 4u + 6u + 5u + 1u);

  const auto* service = lib.Find(L"IOrvThumbnailService");
  ASSERT_NE(service, nullptr);
  // slotCount is the size of the whole vtable, inherited slots included: 7 from IDispatch plus the
  // nine methods in slots 7 to 15 make 16.
  EXPECT_EQ(service->slotCount, 16);
  // The lookup takes the kind as well as the name, because a propget and a propput may share one
  // name.
  const auto* update = service->FindMethod(L"UpdateThumbnailFromFile", MethodKind::Method);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->help, L"method UpdateThumbnailFromFile");
  EXPECT_EQ(update->params[1].flags, (unsigned)orv::typelib::kParamIn);  // no direction written: an input

  const auto* thumb = lib.Find(L"IOrvThumbnail");
  ASSERT_NE(thumb, nullptr);
  EXPECT_FALSE(thumb->dual);
  EXPECT_FALSE(thumb->dispatchable);
  // An interface based on IUnknown starts after QueryInterface, AddRef and Release, which hold
  // slots 0 to 2. Here the methods take 3, 4 and 5.
  EXPECT_EQ(thumb->firstSlot, 3);
  const auto* req = thumb->FindMethod(L"RequiredProperties", MethodKind::PropGet);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->dispid, 0x60010002);
  // A type written as "IOrvProperties*" with an IID is stored as the base type Interface, with the
  // name held separately and without its star. The library neither declares nor imports that
  // interface by name; the IID in the text is what makes the parameter acceptable.
  EXPECT_EQ(req->params[0].type.base, BaseType::Interface);
  EXPECT_EQ(req->params[0].type.interfaceName, L"IOrvProperties");
  EXPECT_TRUE(req->params[0].IsRetval());

  const auto* flags = lib.Find(L"EOrvGetThumbnailsFlags");
  ASSERT_NE(flags, nullptr);
  // The values follow the text's order, so the last one is EOrvGetThumbnailsFlags_ThumbnailData
  // with 32.
  EXPECT_EQ(flags->values.back().value, 32);

  // The namespace constants spell the platform's URIs.
  const auto* consts = lib.Find(L"OrvThumbnailServiceConstants");
  ASSERT_NE(consts, nullptr);
  // The count has to be checked first, since the lines below use fixed positions up to 17. Adding
  // or moving a constant in kServiceLib shifts them, and it also changes the 18 expected from
  // cVars in TypeAttributesFollowTheKindOfType.
  ASSERT_EQ(consts->constants.size(), 18u);
  EXPECT_EQ(consts->constants[0].text, ORV_NS_THUMBNAIL_EVENT);
  EXPECT_EQ(consts->constants[3].text, ORV_NS_THUMBNAIL);
  EXPECT_EQ(consts->constants[15].text, ORV_NS_THUMBNAIL_INTERNAL);
  EXPECT_EQ(consts->constants[17].name, L"THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM");
}

TEST_F(TypeLibTest, TheFormatsOpenDetailsAreAccepted) {
  // Comments and blank lines, CR LF, a byte-order mark, NULs at the very end, escapes in strings,
  // free indentation, a base defined further down, a propget/propput pair, a DISPID written as its
  // 32 bits, and every constant type.
  std::string text =
      "\xEF\xBB\xBF# leading comment\r\n"
      "library L {11111111-2222-3333-4444-555555555555} 2.10 help=\"say \\\"hi\\\" \\\\ there\"\r\n"
      "\r\n"
      "   # indented comment\n"
      "interface IDerived {11111111-2222-3333-4444-000000000002} base=IBase\n"
      "method Value dispid=0xFFFFFFFC slot=8 propget\n"
      "param out,retval LONG v\n"
      "\tmethod Value dispid=-4 slot=9 propput\n"
      "\t\tparam in LONG v\n"
      "interface IBase {11111111-2222-3333-4444-000000000001} base=IDispatch dual\n"
      "  method Ping dispid=0 slot=7\n"
      "module M\n"
      "  const A LONG -2147483648\n"
      "  const B ULONG 0xFFFFFFFF\n"
      "  const C DOUBLE 2.5e-3\n"
      "  const D VARIANT_BOOL true\n"
      "  const E INT 7\n"
      "  const F BSTR \"Grüße\"\n";
  // The NULs are appended with a count because a NUL inside the literal would end it when it is
  // turned into a std::string. At the very end they are accepted; a NUL followed by more text is
  // refused, as BadTexts shows.
  text.append(3, '\0');
  Library lib;
  ParseError err;
  ASSERT_TRUE(orv::typelib::Parse(text, lib, err)) << err.line << ": " << orv::WideToUtf8(err.message);
  EXPECT_EQ(lib.major, 2);
  // The minor version is a whole number after the dot and not a decimal fraction, so 2.10 gives 10
  // and not 1.
  EXPECT_EQ(lib.minor, 10);
  EXPECT_EQ(lib.help, L"say \"hi\" \\ there");
  const auto* derived = lib.Find(L"IDerived");
  ASSERT_NE(derived, nullptr);
  // The slots are worked out through the chain of bases although IBase stands below IDerived in
  // the text. IDispatch gives 7 slots and Ping takes slot 7, so IDerived starts at 8, and its two
  // methods in 8 and 9 bring the total to 10.
  EXPECT_EQ(derived->firstSlot, 8);
  EXPECT_EQ(derived->slotCount, 10);
  // IDerived itself names neither IDispatch nor dual. It is dispatchable because its base IBase
  // goes back to IDispatch.
  EXPECT_TRUE(derived->dispatchable);
  // The text writes the getter's DISPID as 0xFFFFFFFC, which read as a signed 32-bit number is -4.
  // The setter writes -4 directly, so the pair shares one DISPID, which is allowed for a propget
  // and a propput of the same name.
  EXPECT_EQ(derived->methods[0].dispid, -4);
  EXPECT_EQ(derived->methods[1].kind, MethodKind::PropPut);
  const auto& c = lib.Find(L"M")->constants;
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].integer, INT32_MIN);
  // The ULONG is kept as a positive 64-bit value. If it were stored through a signed 32-bit type
  // it would come out as -1 and fail here.
  EXPECT_EQ(c[1].integer, 0xFFFFFFFFLL);
  EXPECT_DOUBLE_EQ(c[2].real, 2.5e-3);
  // The word true becomes VARIANT_TRUE, which is -1 and not 1.
  EXPECT_EQ(c[3].integer, -1);
  EXPECT_EQ(c[5].text, L"Grüße");

  // The derived interface's names include its base's.
  ITypeLib* tl = Load(text);
  ASSERT_NE(tl, nullptr);
  ITypeInfo* info = nullptr;
  // Index 0 is IDerived, the first type in the text. Ping belongs to IBase, so finding it from
  // here shows that the search climbs to the base, and the capitals in PING show that case does
  // not matter.
  ASSERT_EQ(tl->GetTypeInfo(0, &info), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"PING")};
  // Ping's DISPID is 0, so the variable starts at 99. Otherwise an id that was never written would
  // pass for the right answer.
  MEMBERID id = 99;
  EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 0);
  info->Release();
  tl->Release();
}

// One malformed text: what names the case in failure output, text is the input, and line is the
// 1-based line that the parser has to report for it.
struct BadText {
  const char* what;
  std::string text;
  int line;
};

const std::string kLib = "library L {11111111-2222-3333-4444-555555555555} 1.0\n";
const std::string kItf = "interface I {11111111-2222-3333-4444-000000000001} base=IDispatch dual\n";

std::vector<BadText> BadTexts() {
  // Some limits shown here: a minor version of 65536 does not fit 16 bits, and an enum value of
  // 4294967296 is one more than 32 bits can hold. Enum value names must be unique across enums,
  // not just within one. In the UTF-8 case 0xC3 needs a continuation byte after it and gets 0x28.
  // The NUL case gives its length of 8 explicitly, as the string constructor would otherwise stop
  // at the NUL and leave a valid declaration.
  return {
      {"empty text", "", 1},
      {"only comments", "# nothing\n\n", 1},
      {"first declaration not the library", kItf + kLib, 1},
      {"second library line", kLib + kLib, 2},
      {"unknown keyword", kLib + "interfaces I {11111111-2222-3333-4444-000000000001} base=IDispatch\n", 2},
      {"keyword in the wrong case", kLib + "Interface I {11111111-2222-3333-4444-000000000001} base=IDispatch\n", 2},
      {"GUID too short", kLib + "interface I {11111111-2222-3333-4444-00000000001} base=IDispatch\n", 2},
      {"GUID not hexadecimal", kLib + "interface I {1111111G-2222-3333-4444-000000000001} base=IDispatch\n", 2},
      {"GUID without braces", kLib + "interface I 11111111-2222-3333-4444-000000000001 base=IDispatch\n", 2},
      {"library GUID bad", "library L {11111111-2222-3333-4444-55555555555Z} 1.0\n", 1},
      {"bad version", "library L {11111111-2222-3333-4444-555555555555} 1\n", 1},
      {"version out of range", "library L {11111111-2222-3333-4444-555555555555} 1.65536\n", 1},
      {"interface without base", kLib + "interface I {11111111-2222-3333-4444-000000000001}\n", 2},
      {"dangling base", kLib + "interface I {11111111-2222-3333-4444-000000000001} base=INowhere\n", 2},
      {"base that is no interface",
       kLib + "enum E\ninterface I {11111111-2222-3333-4444-000000000001} base=E\n", 3},
      {"base cycle",
       kLib + "interface A {11111111-2222-3333-4444-000000000001} base=B\n"
              "interface B {11111111-2222-3333-4444-000000000002} base=A\n",
       2},
      {"dual without IDispatch", kLib + "interface I {11111111-2222-3333-4444-000000000001} base=IUnknown dual\n", 2},
      {"duplicate DISPID", kLib + kItf + "  method A dispid=1 slot=7\n  method B dispid=1 slot=8\n", 4},
      {"duplicate slot", kLib + kItf + "  method A dispid=1 slot=7\n  method B dispid=2 slot=7\n", 4},
      {"duplicate method name", kLib + kItf + "  method A dispid=1 slot=7\n  method A dispid=2 slot=8\n", 4},
      {"two propgets", kLib + kItf +
                           "  method P dispid=1 slot=7 propget\n    param out,retval LONG v\n"
                           "  method P dispid=1 slot=8 propget\n    param out,retval LONG v\n",
       5},
      {"slot gap", kLib + kItf + "  method A dispid=1 slot=7\n  method B dispid=2 slot=9\n", 4},
      {"slot of the base", kLib + kItf + "  method A dispid=1 slot=6\n", 3},
      {"clash with a base method",
       kLib + kItf + "  method A dispid=1 slot=7\n" +
           "interface J {11111111-2222-3333-4444-000000000002} base=I\n  method B dispid=1 slot=8\n",
       5},
      {"method without dispid", kLib + kItf + "  method A slot=7\n", 3},
      {"method without slot", kLib + kItf + "  method A dispid=1\n", 3},
      {"slot in a dispinterface",
       kLib + "dispinterface D {11111111-2222-3333-4444-000000000001}\n  method A dispid=1 slot=7\n", 3},
      {"reserved DISPID", kLib + kItf + "  method A dispid=-1 slot=7\n", 3},
      {"DISPID not a number", kLib + kItf + "  method A dispid=one slot=7\n", 3},
      {"slot not a number", kLib + kItf + "  method A dispid=1 slot=0x7\n", 3},
      {"unknown method option", kLib + kItf + "  method A dispid=1 slot=7 hidden\n", 3},
      {"repeated option", kLib + kItf + "  method A dispid=1 slot=7 help=\"a\" help=\"b\"\n", 3},
      {"propget and propput together", kLib + kItf + "  method A dispid=1 slot=7 propget propput\n", 3},
      {"method outside an interface", kLib + "enum E\n  method A dispid=1 slot=7\n", 3},
      {"method after an import", kLib + kItf + "import X {11111111-2222-3333-4444-000000000009} 1.0\n  method A dispid=1 slot=7\n", 4},
      {"param outside a method", kLib + kItf + "  param in LONG x\n", 3},
      {"unknown parameter type", kLib + kItf + "  method A dispid=1 slot=7\n    param in long x\n", 4},
      {"unknown attribute", kLib + kItf + "  method A dispid=1 slot=7\n    param inout LONG x\n", 4},
      {"attributes with a blank", kLib + kItf + "  method A dispid=1 slot=7\n    param in, optional VARIANT x\n", 4},
      {"repeated attribute", kLib + kItf + "  method A dispid=1 slot=7\n    param in,in LONG x\n", 4},
      {"retval without out", kLib + kItf + "  method A dispid=1 slot=7\n    param retval LONG x\n", 4},
      {"param after the retval",
       kLib + kItf + "  method A dispid=1 slot=7\n    param out,retval LONG x\n    param in LONG y\n", 5},
      {"optional that is no VARIANT", kLib + kItf + "  method A dispid=1 slot=7\n    param in,optional LONG x\n", 4},
      {"required after optional",
       kLib + kItf + "  method A dispid=1 slot=7\n    param in,optional VARIANT x\n    param in LONG y\n", 5},
      {"repeated parameter name",
       kLib + kItf + "  method A dispid=1 slot=7\n    param in LONG x\n    param in BSTR x\n", 5},
      {"interface pointer without its IID", kLib + kItf + "  method A dispid=1 slot=7\n    param in IFoo* x\n", 4},
      {"IID that differs from the interface's",
       kLib + kItf + "  method A dispid=1 slot=7\n    param in I* {11111111-2222-3333-4444-000000000009} x\n", 4},
      {"words after the parameter name", kLib + kItf + "  method A dispid=1 slot=7\n    param in LONG x y\n", 4},
      {"propget without retval", kLib + kItf + "  method P dispid=1 slot=7 propget\n    param in LONG x\n", 3},
      {"propput with retval", kLib + kItf + "  method P dispid=1 slot=7 propput\n    param out,retval LONG x\n", 3},
      {"dangling coclass interface", kLib + "coclass C {11111111-2222-3333-4444-000000000003} default=INowhere\n", 2},
      {"coclass naming an enum", kLib + "enum E\ncoclass C {11111111-2222-3333-4444-000000000003} default=E\n", 3},
      {"enum value outside an enum", kLib + "  A = 1\n", 2},
      {"enum value not a number", kLib + "enum E\n  A = one\n", 3},
      {"enum value too large", kLib + "enum E\n  A = 4294967296\n", 3},
      {"enum value without blanks", kLib + "enum E\n  A=1\n", 3},
      {"enum value name repeated", kLib + "enum E\n  A = 1\nenum F\n  A = 2\n", 5},
      {"const outside a module", kLib + "enum E\n  const A LONG 1\n", 3},
      {"const of a bad value", kLib + "module M\n  const A LONG \"1\"\n", 3},
      {"const of a type it cannot have", kLib + "module M\n  const A VARIANT 1\n", 3},
      {"const string unquoted", kLib + "module M\n  const A BSTR ItemGUID\n", 3},
      {"duplicate type name", kLib + kItf + "enum I\n", 3},
      {"type named IDispatch", kLib + "enum IDispatch\n", 2},
      {"duplicate GUID", kLib + kItf + "coclass C {11111111-2222-3333-4444-000000000001}\n", 3},
      {"bad name", kLib + "enum 1E\n", 2},
      {"unterminated string", "library L {11111111-2222-3333-4444-555555555555} 1.0 help=\"open\n", 1},
      {"unknown escape", "library L {11111111-2222-3333-4444-555555555555} 1.0 help=\"a\\nb\"\n", 1},
      {"text after a string", "library L {11111111-2222-3333-4444-555555555555} 1.0 help=\"a\"b\n", 1},
      {"quote inside a word", "library L {11111111-2222-3333-4444-555555555555} 1.0 he\"lp\"\n", 1},
      {"help that is no string", "library L {11111111-2222-3333-4444-555555555555} 1.0 help=text\n", 1},
      {"invalid UTF-8", kLib + "enum E help=\"\xC3\x28\"\n", 2},
      {"control character", kLib + "enum E\x01\n", 2},
      {"NUL inside the text", kLib + std::string("enum E\0\n", 8) + "enum F\n", 2},
      {"line too long", kLib + "enum E help=\"" + std::string(5000, 'x') + "\"\n", 2},
  };
}

TEST_F(TypeLibTest, MalformedTextsAreRefusedWithTheirLine) {
  for (const BadText& bad : BadTexts()) {
    // The trace adds the case's name to each failure in this round, since all cases fail at the
    // same source lines.
    SCOPED_TRACE(bad.what);
    Library lib;
    ParseError err;
    // Parse comes first on its own, because its err supplies the reason that the log line of the
    // second road is compared with.
    EXPECT_FALSE(orv::typelib::Parse(bad.text, lib, err));
    EXPECT_EQ(err.line, bad.line) << orv::WideToUtf8(err.message);
    EXPECT_FALSE(err.message.empty());

    // The capture starts after the direct Parse, so the single line expected below belongs to
    // OrvLoadTypeLibFromText alone.
    OrvDebugOutputCaptureBegin();
    // The pointer starts as a non-null value that is never dereferenced. It has to come back null,
    // which proves that the function clears its result on failure instead of leaving it untouched.
    ITypeLib* tl = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(OrvLoadTypeLibFromText(bad.text.data(), bad.text.size(), &tl), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(tl, nullptr);
    std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
    OrvDebugOutputCaptureEnd();
    // Each refusal writes one line and no more. This is an ASSERT because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"line " + std::to_wstring(bad.line) + L": " + err.message), std::wstring::npos)
        << orv::WideToUtf8(lines[0]);
    // The reason is in the thread's error info as well.
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so each round sees the
    // error of its own load and not the previous one. The caller owns the object and the
    // description string, and both are freed below.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    BSTR desc = nullptr;
    info->GetDescription(&desc);
    EXPECT_NE(Str(desc).find(L"line " + std::to_wstring(bad.line)), std::wstring::npos);
    SysFreeString(desc);
    info->Release();
  }
}

TEST_F(TypeLibTest, TooLargeATextIsRefused) {
  // The text starts as a valid library, and the loop adds only comment lines until it is longer
  // than 1 MiB (1048576 bytes). Nothing but the size is then left as a reason for refusing it.
  std::string text = std::string(kServiceLib);
  while (text.size() <= (1u << 20)) text += "# filler line that only makes the text larger than allowed\n";
  Library lib;
  ParseError err;
  EXPECT_FALSE(orv::typelib::Parse(text, lib, err));
  EXPECT_EQ(err.line, 0);
}

TEST_F(TypeLibTest, DamagedTextsNeverCrash) {
  // Cut the component's text anywhere and spoil single bytes: each parse ends, either way.
  const std::string good = kServiceLib;
  // The two counters show that the loop reached both outcomes. Without them a parser that refused
  // everything, or accepted everything, would pass unnoticed.
  size_t accepted = 0, refused = 0;
  // These are characters with a meaning in the format, plus a NUL and 0xFF, a byte that cannot
  // occur in UTF-8.
  const char spoilers[] = {'{', '"', '=', '\\', '\0', '\xFF', ' ', '\n', ','};
  // The step of 13 samples the text to keep the run short. Each position costs ten parses: one of
  // the text cut there and one for each of the nine spoilers.
  for (size_t at = 0; at < good.size(); at += 13) {
    // One lib and one err serve all ten parses of a position, so Parse also meets objects that
    // still hold the result of an earlier call.
    Library lib;
    ParseError err;
    (orv::typelib::Parse(good.substr(0, at), lib, err) ? accepted : refused)++;
    for (char c : spoilers) {
      // Each spoiler starts from a fresh copy, so exactly one byte differs from the good text, or
      // none where the spoiler equals the byte already there.
      std::string bad = good;
      bad[at] = c;
      (orv::typelib::Parse(bad, lib, err) ? accepted : refused)++;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);  // e.g. a cut after a complete declaration
}

// ---------------------------------------------------------------- ITypeLib and ITypeInfo

TEST_F(TypeLibTest, TypeLibAnswersItsTypesAndAttributes) {
  ITypeLib* lib = Load(kServiceLib);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->GetTypeInfoCount(), 16u);
  // ModelOf gives the parsed model behind the interface pointer. The result is used as a plain
  // pointer and not released.
  ASSERT_NE(orv::typelib::ModelOf(lib), nullptr);
  EXPECT_EQ(orv::typelib::ModelOf(lib)->name, L"OrvThumbnailServiceLib");

  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kServiceLibId);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  // The attribute block belongs to the library and goes back through ReleaseTLibAttr, not through
  // a general free function.
  lib->ReleaseTLibAttr(attr);

  // file and ctx start with values that are not the expected answers, so a null file name and a
  // help context of 0 prove that both were written.
  BSTR name = nullptr, doc = nullptr, file = reinterpret_cast<BSTR>(1);
  DWORD ctx = 7;
  // Index -1 asks for the library itself; 0 and above ask for its types.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, &ctx, &file), S_OK);
  EXPECT_EQ(Str(name), L"OrvThumbnailServiceLib");
  EXPECT_EQ(Str(doc), L"OrvThumbnailService 1.0 Type Library");
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(file, nullptr);
  SysFreeString(name);
  SysFreeString(doc);
  // Results that are not wanted may be null. Index 4 is the first coclass, straight after the four
  // interfaces.
  ASSERT_EQ(lib->GetDocumentation(4, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), L"OrvThumbnailAudio");
  SysFreeString(name);
  // Sixteen types make 15 the last index, so 16 is the first one that must be refused.
  EXPECT_EQ(lib->GetDocumentation(16, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  TYPEKIND kind = TKIND_MAX;
  EXPECT_EQ(lib->GetTypeInfoType(0, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_INTERFACE);
  EXPECT_EQ(lib->GetTypeInfoType(4, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_COCLASS);
  EXPECT_EQ(lib->GetTypeInfoType(10, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_ENUM);
  EXPECT_EQ(lib->GetTypeInfoType(15, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_MODULE);
  EXPECT_EQ(lib->GetTypeInfoType(16, &kind), TYPE_E_ELEMENTNOTFOUND);

  ITypeInfo* a = nullptr;
  ITypeInfo* b = nullptr;
  ASSERT_EQ(lib->GetTypeInfo(0, &a), S_OK);
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kServiceIid, &b), S_OK);
  // Reaching the type by index and by GUID gives the same pointer, each time with a reference of
  // its own. That is why b is released here while a stays usable.
  EXPECT_EQ(a, b);  // one object per type
  b->Release();
  b = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(lib->GetTypeInfo(16, &b), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(b, nullptr);
  b = reinterpret_cast<ITypeInfo*>(1);
  // IDispatch is the base of several types here but is not declared by the library, so a search by
  // its GUID finds nothing. The result is cleared on failure, as it is for a bad index.
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, &b), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(lib->GetTypeInfoOfGuid(kServiceIid, nullptr), E_INVALIDARG);

  // The rest of ITypeLib is not offered.
  EXPECT_EQ(lib->GetTypeComp(nullptr), E_NOTIMPL);
  // found starts as TRUE to show that IsName writes FALSE even though it only answers E_NOTIMPL.
  BOOL found = TRUE;
  EXPECT_EQ(lib->IsName(const_cast<LPOLESTR>(L"Init"), 0, &found), E_NOTIMPL);
  EXPECT_FALSE(found);

  // A type info keeps its library alive.
  EXPECT_EQ(lib->Release(), 1u);
  ITypeLib* back = nullptr;
  UINT index = 99;
  ASSERT_EQ(a->GetContainingTypeLib(&back, &index), S_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(back->GetTypeInfoCount(), 16u);
  back->Release();
  // The last reference goes here: back has already been released, so the library ends together
  // with its type info.
  a->Release();
}

TEST_F(TypeLibTest, TypeAttributesFollowTheKindOfType) {
  ITypeLib* lib = Load(kServiceLib);
  ASSERT_NE(lib, nullptr);
  struct Expect {
    UINT index;
    TYPEKIND kind;
    WORD funcs, vars, vft, flags;
  };
  // These flags are expected for a type written as "dual oleautomation" with an IDispatch base.
  // IOrvThumbnail at index 2 is oleautomation on IUnknown, so it has just the one flag.
  const WORD dual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  // Sizes are in bytes, with 8 for each vtable slot: 16 slots give 128 for index 0 and 6 slots
  // give 48 for index 2. Methods count as funcs; enum values and module constants count as vars,
  // so the enum at 11 has 7 and the module 18. Types without a vtable report 0.
  for (const Expect& e : {Expect{0, TKIND_INTERFACE, 9, 0, 16 * 8, dual}, Expect{2, TKIND_INTERFACE, 3, 0, 6 * 8, TYPEFLAG_FOLEAUTOMATION},
                          Expect{8, TKIND_COCLASS, 0, 0, 0, TYPEFLAG_FCANCREATE}, Expect{11, TKIND_ENUM, 0, 7, 0, 0},
                          Expect{15, TKIND_MODULE, 0, 18, 0, 0}}) {
    SCOPED_TRACE(e.index);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(e.index, &info), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, e.kind);
    EXPECT_EQ(ta->cFuncs, e.funcs);
    EXPECT_EQ(ta->cVars, e.vars);
    EXPECT_EQ(ta->cbSizeVft, e.vft);
    EXPECT_EQ(ta->wTypeFlags, e.flags);
    // The type lines carry no version of their own. The value expected for every type matches the
    // library's 1.0.
    EXPECT_EQ(ta->wMajorVerNum, 1);
    EXPECT_EQ(ta->memidConstructor, MEMBERID_NIL);
    // Each attribute block is returned to the type info that gave it, so this has to come before
    // the type info's release.
    info->ReleaseTypeAttr(ta);
    info->Release();
  }
  ITypeInfo* thumb = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kThumbnailIid, &thumb), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(thumb->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->guid, kThumbnailIid);
  thumb->ReleaseTypeAttr(ta);
  thumb->Release();
  lib->Release();
}

TEST_F(TypeLibTest, TypeInfoNamesAndDocumentation) {
  ITypeLib* lib = Load(kServiceLib);
  ASSERT_NE(lib, nullptr);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kServiceIid, &info), S_OK);

  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), L"IOrvThumbnailService");
  EXPECT_EQ(Str(doc), L"IOrvThumbnailService Interface");
  SysFreeString(name);
  SysFreeString(doc);
  // The argument is a DISPID and not a position. 6 is EnableSearch, which is the sixth method and
  // so has index 5; taken as an index, 6 would give WriteIntoFile.
  ASSERT_EQ(info->GetDocumentation(6, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), L"EnableSearch");
  EXPECT_EQ(Str(doc), L"method EnableSearch");
  SysFreeString(name);
  SysFreeString(doc);
  EXPECT_EQ(info->GetDocumentation(77, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  // Names ignore the case of A-Z; the parameter names give their positions.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"getTHUMBNAILS"), const_cast<LPOLESTR>(L"DWFLAGS"),
                      const_cast<LPOLESTR>(L"piItemOrEnum")};
  MEMBERID ids[3] = {};
  // The first name is the method and gives its DISPID, 2. The names after it are that method's
  // parameters and give zero-based positions in any order, so dwFlags is 1 and piItemOrEnum is 0.
  ASSERT_EQ(info->GetIDsOfNames(names, 3, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Nothing")};
  // A value other than DISPID_UNKNOWN goes in first, so the check below proves that the failed
  // call wrote its answer.
  ids[0] = 5;
  EXPECT_EQ(info->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  LPOLESTR halfKnown[] = {const_cast<LPOLESTR>(L"Init"), const_cast<LPOLESTR>(L"nope"),
                          const_cast<LPOLESTR>(L"nFlags")};
  // One unknown name makes the whole call fail, but the search goes on past it. Init still gets
  // its DISPID 1 and nFlags, which comes after the unknown name, its position 1.
  EXPECT_EQ(info->GetIDsOfNames(halfKnown, 3, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(ids[2], 1);
  // Only A-Z fold: a non-ASCII letter in another case is another name.
  LPOLESTR folded[] = {const_cast<LPOLESTR>(L"\u0130nit")};
  EXPECT_EQ(info->GetIDsOfNames(folded, 1, ids), DISP_E_UNKNOWNNAME);

  BSTR all[4] = {};
  UINT count = 0;
  // Here 1 is the DISPID of Init. The method's name comes first and its parameters follow in
  // order, which makes three strings; the array has room for four, so the count tells how many
  // were filled.
  ASSERT_EQ(info->GetNames(1, all, 4, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(Str(all[0]), L"Init");
  EXPECT_EQ(Str(all[2]), L"nFlags");
  // Each name is a BSTR of its own that belongs to the caller, so every filled entry is freed.
  for (UINT i = 0; i < count; ++i) SysFreeString(all[i]);

  // The rest of ITypeInfo is not offered.
  EXPECT_EQ(info->GetFuncDesc(0, nullptr), E_NOTIMPL);
  EXPECT_EQ(info->GetTypeComp(nullptr), E_NOTIMPL);
  // The value starts at 5 to show that the output is set to 0 although the method is not offered.
  HREFTYPE ref = 5;
  EXPECT_EQ(info->GetRefTypeOfImplType(0, &ref), E_NOTIMPL);
  EXPECT_EQ(ref, 0u);
  info->Release();
  lib->Release();
}

TEST_F(TypeLibTest, ForeignObjectsHaveNoModel) {
  EXPECT_EQ(orv::typelib::ModelOf(nullptr), nullptr);
  // A second implementation of ITypeLib that has no parsed model behind it. ModelOf has to tell it
  // from the platform's own objects, because treating any ITypeLib as one of those would read
  // memory that is not there.
  struct Foreign : ITypeLib {
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // The object lives on the stack, so the counts are fixed numbers and Release never deletes
    // anything.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(UINT) GetTypeInfoCount() override { return 0; }
    STDMETHODIMP GetTypeInfo(UINT, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfoType(UINT, TYPEKIND*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID, ITypeInfo**) override { return E_NOTIMPL; }
    // A library that cannot give its attributes or names cannot be registered. The E_NOTIMPL
    // returned by these methods is also what RegisterTypeLib answers at the end of this test.
    STDMETHODIMP GetLibAttr(TLIBATTR**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDocumentation(INT, BSTR*, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP IsName(LPOLESTR, ULONG, BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override { return E_NOTIMPL; }
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR*) override {}
  } foreign;
  EXPECT_EQ(orv::typelib::ModelOf(&foreign), nullptr);
  // Registration only needs the interface, and reports what the library cannot give.
  EXPECT_EQ(RegisterTypeLib(&foreign, L"C:\\x.so", nullptr), E_NOTIMPL);
}

// ---------------------------------------------------------------- loading from modules

#ifdef ORV_TEST_TLBMODULE
const char kModulePath[] = ORV_TEST_TLBMODULE;
const char kBadModulePath[] = ORV_TEST_TLBBAD;
#else
// Without the build's module paths both strings are empty. REQUIRE_MODULES looks for that and
// skips the tests that need the modules.
const char kModulePath[] = "";
const char kBadModulePath[] = "";
#endif
constexpr GUID kModuleLibId = orv::GuidFromLiteral("3C1E5F70-2B4D-4A6E-9F81-0D2C3B4A5E6F");

// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test's body and ahead of anything that would need cleaning up. In a helper it would leave the
// helper and let the test run on.
#define REQUIRE_MODULES()                                                      \
  if (!*kModulePath) GTEST_SKIP() << "built without the type-library test modules (tlbmodule.cmake)"

TEST_F(TypeLibTest, LoadTypeLibReadsTypelibOneOfAModule) {
  REQUIRE_MODULES();
  // The same module is named once in Windows form and once as a plain Linux path. Both have to
  // lead to the same library.
  for (const std::wstring& path : {orvtest::ToWin(kModulePath), orv::Utf8ToWide(kModulePath)}) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK) << orv::WideToUtf8(path);
    const Library* model = orv::typelib::ModelOf(lib);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->libid, kModuleLibId);
    EXPECT_EQ(model->name, L"OrvTestTlbLib");
    lib->Release();
  }
  // A module that is loaded already is read in place.
  void* handle = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLibEx(orvtest::ToWin(kModulePath).c_str(), REGKIND_NONE, &lib), S_OK);
  EXPECT_EQ(orv::typelib::ModelOf(lib)->types.size(), 2u);
  lib->Release();
  dlclose(handle);
  // Loading did not register anything.
  HKEY key = nullptr;
  // The key is opened through HKEY_CLASSES_ROOT and must not exist at all. An empty TypeLib key
  // would already mean that one of the loads above had written to the registry.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(TypeLibTest, WhatCannotBeLoadedGivesCantLoadLibrary) {
  OrvDebugOutputCaptureBegin();
  ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(LoadTypeLib(WinPath("missing.so").c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(lib, nullptr);
  // The platform's own library is a module without a TYPELIB 1.
  std::string platwin;
  // The address of LoadTypeLib leads to the module that contains it, so the path of the platform's
  // library need not be known in advance.
  ASSERT_EQ(orv::ModuleLinuxPath(OrvModuleFromAddress(reinterpret_cast<const void*>(&LoadTypeLib)), platwin),
            (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(LoadTypeLib(orvtest::ToWin(platwin).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
  OrvDebugOutputCaptureEnd();
  // Two loads failed and each wrote one line, in the order of the calls. The calls with bad
  // arguments come after the capture has ended and are not part of this count.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(L"missing.so"), std::wstring::npos);
  EXPECT_NE(lines[1].find(L"no TYPELIB 1"), std::wstring::npos);

  EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLib(L"", &lib), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLib(L"C:\\x", nullptr), E_POINTER);
  // A kind outside the enumeration is refused by the argument check, so the answer is E_INVALIDARG
  // and not the TYPE_E_CANTLOADLIBRARY that a missing file gives.
  EXPECT_EQ(LoadTypeLibEx(L"C:\\x", (REGKIND)7, &lib), E_INVALIDARG);
}

TEST_F(TypeLibTest, AModuleWhoseTextDoesNotParse) {
  REQUIRE_MODULES();
  OrvDebugOutputCaptureBegin();
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadTypeLib(orvtest::ToWin(kBadModulePath).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
  OrvDebugOutputCaptureEnd();
  ASSERT_EQ(lines.size(), 1u);
  // The line is counted within the text embedded in the module, and the message quotes the
  // misspelt word as it stands there.
  EXPECT_NE(lines[0].find(L"line 3: unknown keyword \"methd\""), std::wstring::npos) << orv::WideToUtf8(lines[0]);
}

TEST_F(TypeLibTest, LoadRegTypeLibFollowsTheRegistration) {
  REQUIRE_MODULES();
  ITypeLib* lib = nullptr;
  // Nothing is registered yet, so the lookup fails before any module is opened. This has a
  // different code from the case at the end, where an entry exists but its module does not.
  EXPECT_EQ(LoadRegTypeLib(kModuleLibId, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
  const std::wstring path = orvtest::ToWin(kModulePath);
  // REGKIND_REGISTER loads the library and registers it under this path in one call, which the
  // lookups below depend on.
  ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();

  // The module holds version 1.2. A request for 1.0 or 1.2 is met by it, since a higher minor
  // version will do, and the attributes report 2 in both cases. The language 0x0409 is accepted as
  // well, although registration writes its entry under 0.
  for (WORD minor : {0, 2}) {
    lib = nullptr;
    ASSERT_EQ(LoadRegTypeLib(kModuleLibId, 1, minor, 0x0409, &lib), S_OK) << minor;
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kModuleLibId);
    EXPECT_EQ(attr->wMinorVerNum, 2);
    lib->ReleaseTLibAttr(attr);
    lib->Release();
  }
  EXPECT_EQ(LoadRegTypeLib(kModuleLibId, 1, 3, 0, &lib), TYPE_E_LIBNOTREGISTERED);  // only 1.2 is there
  // The major version has to match exactly; 1.2 is no answer to a request for 2.0.
  EXPECT_EQ(LoadRegTypeLib(kModuleLibId, 2, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);

  // A registration that points at a module that is gone.
  ASSERT_EQ(UnRegisterTypeLib(kModuleLibId, 1, 2, 0, SYS_WIN32), S_OK);
  // A library with the same LIBID and version but without types is enough here, because
  // registration takes the path as given and does not need the file to exist.
  ITypeLib* text = Load(std::string(R"(library OrvTestTlbLib {3C1E5F70-2B4D-4A6E-9F81-0D2C3B4A5E6F} 1.2)"));
  ASSERT_EQ(RegisterTypeLib(text, WinPath("gone.so").c_str(), nullptr), S_OK);
  text->Release();
  EXPECT_EQ(LoadRegTypeLib(kModuleLibId, 1, 0, 0, &lib), TYPE_E_CANTLOADLIBRARY);
}

// ---------------------------------------------------------------- registration

// Every key below HKLM\Software\Classes as "path" and every value as "path|name=data" (the
// default value's name is empty).
std::set<std::wstring> ClassesTree() {
  std::set<std::wstring> out;
  // The walk keeps a stack of paths that are still to be visited instead of calling itself. The
  // empty path stands for the Classes key.
  std::vector<std::wstring> todo = {L""};
  while (!todo.empty()) {
    std::wstring path = todo.back();
    todo.pop_back();
    HKEY key = nullptr;
    std::wstring full = L"Software\\Classes" + (path.empty() ? L"" : L"\\" + path);
    // A key that cannot be opened is passed over. If the Classes key itself does not exist the
    // result is an empty set, which UnregisteringWhatWasNeverRegisteredSucceeds relies on.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    if (!path.empty()) out.insert(path);
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      // RegEnumKeyExW takes the buffer's size in len and replaces it with the length of the name
      // it found. It has to be set afresh in each round, or a short name would make the buffer
      // look too small for the next one.
      DWORD len = 256;
      if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // Subkeys are only noted here and opened in later rounds, so one key handle is open at a
      // time.
      todo.push_back(path.empty() ? name : path + L"\\" + name);
    }
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD len = 256, type = 0;
      BYTE data[4096];
      // The size is in bytes and is overwritten by each call, just like len, so both are reset for
      // every value.
      DWORD size = sizeof data;
      if (RegEnumValueW(key, i, name, &len, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      EXPECT_EQ(type, REG_SZ);
      // The data is read as text up to its terminator, which has to be part of the stored value.
      // For a default value the name is empty, which gives entries such as "path|=data".
      out.insert(path + L"|" + name + L"=" + reinterpret_cast<const wchar_t*>(data));
    }
    RegCloseKey(key);
  }
  return out;
}

// One type of each shape that registration treats differently. IDualOne is dual and IAutomation is
// marked oleautomation, and these two get keys under Interface. IPlain has neither mark, DEvents
// is a dispinterface and RegObject a coclass, and none of the three leaves a key.
const char kRegLib[] = R"(library RegLib {A1B2C3D4-0001-4000-8000-000000000001} 1.0 help="Registration Test Library"
interface IDualOne {A1B2C3D4-0002-4000-8000-000000000002} base=IDispatch dual help="IDualOne Interface"
  method Go dispid=1 slot=7
interface IAutomation {A1B2C3D4-0003-4000-8000-000000000003} base=IUnknown oleautomation
  method Go dispid=1 slot=3
interface IPlain {A1B2C3D4-0004-4000-8000-000000000004} base=IUnknown
  method Go dispid=1 slot=3
dispinterface DEvents {A1B2C3D4-0005-4000-8000-000000000005}
  method Fired dispid=1
coclass RegObject {A1B2C3D4-0006-4000-8000-000000000006} default=IDualOne source=DEvents
)";
constexpr GUID kRegLibId = orv::GuidFromLiteral("A1B2C3D4-0001-4000-8000-000000000001");

// The complete tree after registering kRegLib, as ClassesTree writes it: 12 entries for the
// library and the two top keys, plus 7 for each of the two registered interfaces, 26 in all.
// Because the comparison is for equality, an extra key fails it just as a missing one does.
std::set<std::wstring> ExpectedRegistration(const std::wstring& path, const std::wstring& helpDir) {
  const std::wstring lib = L"TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}";
  const std::wstring v = lib + L"\\1.0";
  const std::wstring psoa = L"{00020424-0000-0000-C000-000000000046}";
  // The "0" below the version is the language and "win32" the platform's subkey, whose default
  // value is the module's path. The keys in between are listed too, since ClassesTree reports keys
  // without values.
  std::set<std::wstring> out = {
      L"TypeLib", lib, v, v + L"|=Registration Test Library", v + L"\\0", v + L"\\0\\win32", v + L"\\0\\win32|=" + path,
      v + L"\\FLAGS", v + L"\\FLAGS|=0", v + L"\\HELPDIR", v + L"\\HELPDIR|=" + helpDir, L"Interface"};
  for (const auto& [iid, name] : {std::pair<std::wstring, std::wstring>{L"{A1B2C3D4-0002-4000-8000-000000000002}", L"IDualOne"},
                                  {L"{A1B2C3D4-0003-4000-8000-000000000003}", L"IAutomation"}}) {
    const std::wstring k = L"Interface\\" + iid;
    for (const std::wstring& e :
         {k, k + L"|=" + name, k + L"\\ProxyStubClsid32", k + L"\\ProxyStubClsid32|=" + psoa, k + L"\\TypeLib",
          k + L"\\TypeLib|={A1B2C3D4-0001-4000-8000-000000000001}", k + L"\\TypeLib|Version=1.0"})
      out.insert(e);
  }
  return out;
}

// Puts each entry on a line of its own in the set's sorted order, so that a failed comparison
// shows a readable tree.
std::wstring Dump(const std::set<std::wstring>& s) {
  std::wstring out;
  for (const auto& e : s) out += e + L"\n";
  return out;
}

TEST_F(TypeLibTest, RegisterWritesExactlyTheKeysAndUnregisterRemovesThem) {
  ITypeLib* lib = Load(kRegLib);
  ASSERT_NE(lib, nullptr);
  // The number of open registry handles is taken before the first registration and compared at the
  // end. Register, unregister and ClassesTree all run in between, so a key left open by any of
  // them would show.
  const size_t handles = OrvTestLiveRegistryHandleCount();
  const std::wstring path = WinPath("bin/reg.so");
  ASSERT_EQ(RegisterTypeLib(lib, path.c_str(), nullptr), S_OK);
  // With no help folder given, HELPDIR falls back to the folder of the module, which is the path
  // up to its last backslash: the one ending in "bin" here.
  const std::wstring folder = path.substr(0, path.rfind(L'\\'));
  std::set<std::wstring> tree = ClassesTree();
  std::set<std::wstring> expected = ExpectedRegistration(path, folder);
  EXPECT_EQ(tree, expected) << orv::WideToUtf8(Dump(tree));

  // Again, with a help folder and a Linux path: the same keys, the path in Windows form.
  ASSERT_EQ(RegisterTypeLib(lib, orv::Utf8ToWide(Path("bin/reg.so")).c_str(), L"C:\\help"), S_OK);
  tree = ClassesTree();
  // Registering again replaces values and adds no keys. The module path is still expected in
  // Windows form although a Linux path was passed in.
  expected = ExpectedRegistration(path, L"C:\\help");
  EXPECT_EQ(tree, expected) << orv::WideToUtf8(Dump(tree));

  ASSERT_EQ(UnRegisterTypeLib(kRegLibId, 1, 0, 0, SYS_WIN32), S_OK);
  // Unregistering removes the library's keys and its interfaces' keys but leaves the two top keys,
  // which are shared by all libraries, even when they end up empty.
  EXPECT_EQ(ClassesTree(), (std::set<std::wstring>{L"TypeLib", L"Interface"}));
  EXPECT_EQ(OrvTestLiveRegistryHandleCount(), handles);
  lib->Release();
}

TEST_F(TypeLibTest, UnregisterLeavesOtherLibrariesAndVersions) {
  ITypeLib* lib = Load(kRegLib);
  std::string v2 = kRegLib;
  // Only the version in the library line is changed; the first match of " 1.0 " with its blanks is
  // there. LIBID and IIDs stay the same, so both versions compete for the same Interface keys.
  v2.replace(v2.find(" 1.0 "), 5, " 2.0 ");
  ITypeLib* lib2 = Load(v2);
  ASSERT_TRUE(lib && lib2);
  // Someone else's interface, and a stray value of ours, stay.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Interface\\{B0000000-0000-4000-8000-000000000001}\\TypeLib",
                            0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t other[] = L"{B0000000-0000-4000-8000-0000000000FF}";
  // sizeof counts the terminating NUL, so it is stored with the value. ClassesTree needs it to
  // find the end of the data.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof other), ERROR_SUCCESS);
  RegCloseKey(key);
  // Taken after the foreign interface key has been written and before either library is
  // registered. It is the state that has to return once both versions are gone.
  const std::set<std::wstring> before = ClassesTree();

  ASSERT_EQ(RegisterTypeLib(lib, WinPath("one.so").c_str(), nullptr), S_OK);
  // The order matters: the second registration overwrites the Version value under each shared
  // interface key, so these keys say 2.0 by the time version 1.0 is removed.
  ASSERT_EQ(RegisterTypeLib(lib2, WinPath("two.so").c_str(), nullptr), S_OK);
  ASSERT_EQ(UnRegisterTypeLib(kRegLibId, 1, 0, 0, SYS_WIN32), S_OK);
  // Version 2.0 took the interface keys over; they stay with it, and so does the LIBID key.
  std::set<std::wstring> tree = ClassesTree();
  EXPECT_TRUE(tree.count(L"TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}\\2.0\\0\\win32|=" + WinPath("two.so")));
  EXPECT_FALSE(tree.count(L"TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}\\1.0"));
  EXPECT_TRUE(tree.count(L"Interface\\{A1B2C3D4-0002-4000-8000-000000000002}\\TypeLib|Version=2.0"));
  ASSERT_EQ(UnRegisterTypeLib(kRegLibId, 2, 0, 0, SYS_WIN32), S_OK);
  tree = ClassesTree();
  std::set<std::wstring> expected = before;
  // The top key TypeLib was not there before and stays behind empty. Interface needs no such line
  // because the foreign key already put it into the earlier state.
  expected.insert(L"TypeLib");
  EXPECT_EQ(tree, expected) << orv::WideToUtf8(Dump(tree));
  lib->Release();
  lib2->Release();
}

TEST_F(TypeLibTest, UnregisteringWhatWasNeverRegisteredSucceeds) {
  EXPECT_EQ(UnRegisterTypeLib(kRegLibId, 1, 0, 0, SYS_WIN32), S_OK);
  // Removing nothing must not create anything either, not even the top keys.
  EXPECT_TRUE(ClassesTree().empty());
  HKEY key = nullptr;
  // Just a version key without content. It makes the LIBID key exist while version 1.0 is still
  // not registered, so the next call has to leave the LIBID key alone because another version is
  // below it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}\\3.0",
                            0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(UnRegisterTypeLib(kRegLibId, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_TRUE(ClassesTree().count(L"TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}\\3.0"));
  // An unknown system kind is an error even where a missing library is not, since the argument is
  // checked in its own right.
  EXPECT_EQ(UnRegisterTypeLib(kRegLibId, 1, 0, 0, (SYSKIND)9), E_INVALIDARG);
}

TEST_F(TypeLibTest, ADeniedRegistryWriteStopsRegistration) {
  ITypeLib* lib = Load(kRegLib);
  ASSERT_NE(lib, nullptr);
  // Only the Interface branch is closed to writing. The library's own keys under TypeLib are
  // written first and succeed, so the failure falls in the middle of the registration, and nothing
  // is rolled back.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKLM\\Software\\Classes\\Interface"));
  EXPECT_EQ(RegisterTypeLib(lib, WinPath("reg.so").c_str(), nullptr), TYPE_E_REGISTRYACCESS);
  // What was written before the failure stays.
  EXPECT_TRUE(ClassesTree().count(L"TypeLib\\{A1B2C3D4-0001-4000-8000-000000000001}\\1.0\\FLAGS|=0"));
  // Writes to Interface are still denied, so E_INVALIDARG shows that the arguments are checked
  // before that part of the registry is touched.
  EXPECT_EQ(RegisterTypeLib(nullptr, L"C:\\x", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(lib, nullptr, nullptr), E_INVALIDARG);
  lib->Release();
}

}  // namespace

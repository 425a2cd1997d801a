// The type library OrvThumbnailServiceLib: its text (TYPELIB 1 of the module) and the C++ header
// OrvThumbnailServiceInterfaces.h kept in step (IIDs, slots, DISPIDs, parameters, enumerations,
// constants), its registration through regsvr, and IDispatch over it.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvTypeLibTest.h"

// POSIX leaves this declaration to the program. RunRegsvr hands it to posix_spawn, so the child
// tool starts with the environment this test process has at that moment.
extern char** environ;

namespace {

using orv::typelib::BaseType;
using orv::typelib::MethodKind;
using orv::typelib::TypeKind;

// The empty wide literal in front of the stringised name makes the joined literal wide, so Init
// becomes L"Init". The pointer to the header's raw_ method gives OrvTlbDescribe the declared C++
// signature, so the parameters are not listed by hand a second time.
#define RAW_METHOD(Itf, Name, dispid) OrvTlbDescribe(L"" #Name, MethodKind::Method, (DISPID)(dispid), &Itf::raw_##Name)

// Loads the type library out of the built component module for each test and offers its parsed
// model. The tests mostly read the model. They use lib_ where the COM interface itself is under
// test.
class TypeLibTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks lib_ before releasing it.
    ASSERT_EQ(LoadTypeLib(orvtest::ToWin(ORV_COMPONENT_MODULE).c_str(), &lib_), S_OK);
    // The model is obtained from lib_ and has no release of its own here. Use it only while lib_
    // is held.
    model_ = orv::typelib::ModelOf(lib_);
    ASSERT_NE(model_, nullptr);
  }
  void TearDown() override {
    if (lib_) lib_->Release();
    IsolatedTest::TearDown();
  }

  // Looks a type up by name and insists on its kind, so an enumeration with an interface's name
  // does not pass as one.
  const orv::typelib::Type& Type(const wchar_t* name, TypeKind kind) {
    const orv::typelib::Type* t = model_->Find(name);
    if (!t || t->kind != kind) {
      // A function that returns a value cannot use the ASSERT macros. The failure is recorded and
      // the test goes on with an empty type, whose fields then differ from the expected ones.
      ADD_FAILURE() << "no type " << orv::WideToUtf8(name) << " of that kind";
      // Static, because the caller receives a reference that must stay valid after the return.
      static const orv::typelib::Type none;
      return none;
    }
    return *t;
  }

  ITypeLib* lib_ = nullptr;
  const orv::typelib::Library* model_ = nullptr;
};

TEST_F(TypeLibTest, TheLibraryAndItsImports) {
  EXPECT_EQ(model_->name, L"OrvThumbnailServiceLib");
  EXPECT_EQ(model_->libid, LIBID_OrvThumbnailServiceLib);
  EXPECT_EQ(model_->major, 1);
  EXPECT_EQ(model_->minor, 0);
  EXPECT_EQ(model_->help, L"OrvThumbnailService 1.0 Type Library");
  // The standard OLE library and the platform's item, data-store and event libraries.
  struct Import {
    const wchar_t* name;
    GUID libid;
  };
  // The order is part of the expectation, since the imports are compared index by index.
  const Import imports[] = {{L"stdole", orv::GuidFromLiteral("00020430-0000-0000-C000-000000000046")},
                            {L"OrvItemsLib", LIBID_OrvItemsLib},
                            {L"OrvDataStoreLib", LIBID_OrvDataStoreLib},
                            {L"OrvEventLib", LIBID_OrvEventLib}};
  // Fatal, so that the loop cannot run past a shorter list of imports.
  ASSERT_EQ(model_->imports.size(), std::size(imports));
  for (size_t i = 0; i < std::size(imports); ++i) {
    EXPECT_EQ(model_->imports[i].name, imports[i].name);
    EXPECT_EQ(model_->imports[i].libid, imports[i].libid) << orv::WideToUtf8(imports[i].name);
  }
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_OrvThumbnailServiceLib);
  // The attribute block belongs to the library that handed it out and must go back through the
  // same ITypeLib.
  lib_->ReleaseTLibAttr(attr);
}

TEST_F(TypeLibTest, TheInterfacesAgreeWithTheHeader) {
  // OrvTlbCheckInterface returns a text, and the empty one means agreement. Comparing with L""
  // instead of testing a flag puts the differences into the failure message.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvThumbnailService>(
                *model_, L"IOrvThumbnailService",
                {RAW_METHOD(IOrvThumbnailService, Init, 1), RAW_METHOD(IOrvThumbnailService, GetThumbnails, 2),
                 RAW_METHOD(IOrvThumbnailService, GetThumbnailsMetaData, 3),
                 RAW_METHOD(IOrvThumbnailService, GetThumbnailDS, 4),
                 RAW_METHOD(IOrvThumbnailService, UpdateThumbnails, 5),
                 RAW_METHOD(IOrvThumbnailService, EnableSearch, 6), RAW_METHOD(IOrvThumbnailService, WriteIntoFile, 7),
                 RAW_METHOD(IOrvThumbnailService, SearchOrder, 8),
                 RAW_METHOD(IOrvThumbnailService, UpdateThumbnailFromFile, 9)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvThumbnailGenerator>(
                *model_, L"IOrvThumbnailGenerator",
                {RAW_METHOD(IOrvThumbnailGenerator, Init, 1), RAW_METHOD(IOrvThumbnailGenerator, Generate, 2)}),
            L"");
  // RequiredProperties is described as a property getter and not with RAW_METHOD, because the
  // library holds it under another method kind. The same test checks below that it cannot be found
  // as a plain method.
  EXPECT_EQ(OrvTlbCheckInterface<IOrvThumbnail>(*model_, L"IOrvThumbnail",
                                                {RAW_METHOD(IOrvThumbnail, Generate, 0x60010000),
                                                 RAW_METHOD(IOrvThumbnail, QueryCapability, 0x60010001),
                                                 ORV_TLB_PROPGET(IOrvThumbnail, RequiredProperties, 0x60010002)}),
            L"");
  EXPECT_EQ(OrvTlbCheckInterface<IOrvThumbnailFactory>(*model_, L"IOrvThumbnailFactory",
                                                       {RAW_METHOD(IOrvThumbnailFactory, CreatePlugin, 0x60020000)}),
            L"");

  // Kinds, bases, flags and help strings.
  struct Row {
    const wchar_t* name;
    const wchar_t* base;
    bool dual;
  };
  // The dual interfaces are the ones based on IDispatch. IOrvThumbnail derives from IUnknown
  // directly and must not be marked dual, though it is still oleautomation.
  for (const Row& r : {Row{L"IOrvThumbnailService", L"IDispatch", true}, Row{L"IOrvThumbnailGenerator", L"IDispatch", true},
                       Row{L"IOrvThumbnail", L"IUnknown", false}, Row{L"IOrvThumbnailFactory", L"IDispatch", true}}) {
    SCOPED_TRACE(orv::WideToUtf8(r.name));
    const orv::typelib::Type& t = Type(r.name, TypeKind::Interface);
    EXPECT_EQ(t.base, r.base);
    EXPECT_EQ(t.dual, r.dual);
    EXPECT_TRUE(t.oleautomation);
    EXPECT_EQ(t.help, std::wstring(r.name) + L" Interface");
  }
  // Slots include the inherited ones: seven of IDispatch plus nine own methods give 16.
  EXPECT_EQ(Type(L"IOrvThumbnailService", TypeKind::Interface).slotCount, 16);
  // Three slots of IUnknown plus two methods and one property getter give 6.
  EXPECT_EQ(Type(L"IOrvThumbnail", TypeKind::Interface).slotCount, 6);

  // The details the slot check cannot see: the help strings, the property getter, the parameter
  // without a direction, the optional flags.
  const orv::typelib::Type& service = Type(L"IOrvThumbnailService", TypeKind::Interface);
  // These four methods carry a help string built from their name, and the five in the next loop
  // carry none. Together they cover the nine methods of the interface.
  for (const wchar_t* name : {L"EnableSearch", L"WriteIntoFile", L"SearchOrder", L"UpdateThumbnailFromFile"}) {
    const orv::typelib::Method* m = service.FindMethod(name, MethodKind::Method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->help, std::wstring(L"method ") + name);
  }
  for (const wchar_t* name : {L"Init", L"GetThumbnails", L"GetThumbnailsMetaData", L"GetThumbnailDS", L"UpdateThumbnails"})
    EXPECT_EQ(service.FindMethod(name, MethodKind::Method)->help, L"") << orv::WideToUtf8(name);
  const orv::typelib::Method* fromFile = service.FindMethod(L"UpdateThumbnailFromFile", MethodKind::Method);
  // Fatal, because the two parameters are indexed next. The names are checked as the library
  // spells them, including their differing prefixes.
  ASSERT_EQ(fromFile->params.size(), 2u);
  EXPECT_EQ(fromFile->params[0].name, L"STRImagePath");
  EXPECT_EQ(fromFile->params[1].name, L"strItemGUID");
  EXPECT_EQ(fromFile->params[1].flags, orv::typelib::kParamIn) << "declared without a direction: an input";
  const orv::typelib::Method* getThumbnails = service.FindMethod(L"GetThumbnails", MethodKind::Method);
  // The return value counts as the last parameter in the model, so index 1 is the optional
  // argument and index 2 the result.
  EXPECT_TRUE(getThumbnails->params[1].IsOptional());
  EXPECT_TRUE(getThumbnails->params[2].IsRetval());
  EXPECT_EQ(Type(L"IOrvThumbnail", TypeKind::Interface).FindMethod(L"RequiredProperties", MethodKind::Method), nullptr);
}

TEST_F(TypeLibTest, TheCoclasses) {
  struct Row {
    const wchar_t* name;
    CLSID clsid;
    CLSID byName;
    const wchar_t* defaultInterface;
    const wchar_t* source;
  };
  // Each class is named twice on the C++ side, by its CLSID constant and by the class that
  // __uuidof reads. Both must give the same identifier. An empty last column means that the class
  // declares no event source.
  const Row rows[] = {
      {L"OrvThumbnailService", CLSID_OrvThumbnailService, __uuidof(OrvThumbnailServiceLib::OrvThumbnailService),
       L"IOrvThumbnailService", L"IOrvEventSink"},
      {L"OrvThumbnailGenerator", CLSID_OrvThumbnailGenerator, __uuidof(OrvThumbnailServiceLib::OrvThumbnailGenerator),
       L"IOrvThumbnailGenerator", L"IOrvEventSink"},
      {L"OrvThumbnailImage", CLSID_OrvThumbnailImage, __uuidof(OrvThumbnailServiceLib::OrvThumbnailImage),
       L"IOrvThumbnail", L""},
      {L"OrvThumbnailAudio", CLSID_OrvThumbnailAudio, __uuidof(OrvThumbnailServiceLib::OrvThumbnailAudio),
       L"IOrvThumbnail", L""},
      {L"OrvThumbnailVideo", CLSID_OrvThumbnailVideo, __uuidof(OrvThumbnailServiceLib::OrvThumbnailVideo),
       L"IOrvThumbnail", L""},
      {L"OrvThumbnailFactory", CLSID_OrvThumbnailFactory, __uuidof(OrvThumbnailServiceLib::OrvThumbnailFactory),
       L"IOrvThumbnailFactory", L""},
  };
  size_t coclasses = 0;
  // The comparison adds 0 or 1. The count finds a class that is in the library but not in the
  // table, and the loop below finds the reverse.
  for (const orv::typelib::Type& t : model_->types) coclasses += t.kind == TypeKind::CoClass;
  EXPECT_EQ(coclasses, std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(orv::WideToUtf8(r.name));
    const orv::typelib::Type& t = Type(r.name, TypeKind::CoClass);
    EXPECT_EQ(t.guid, r.clsid);
    EXPECT_EQ(r.byName, r.clsid);
    EXPECT_EQ(t.help, std::wstring(r.name) + L" Class");
    EXPECT_EQ(t.defaultInterface, r.defaultInterface);
    EXPECT_EQ(t.sourceInterface, r.source);
  }
  // The event sink is the event library's.
  EXPECT_EQ(model_->Find(L"IOrvEventSink"), nullptr);
  ITypeInfo* info = nullptr;
  // Shows that a class can also be found by its CLSID through ITypeLib. The check is not fatal, so
  // the pointer is tested before it is released.
  EXPECT_EQ(lib_->GetTypeInfoOfGuid(CLSID_OrvThumbnailFactory, &info), S_OK);
  if (info) info->Release();
}

TEST_F(TypeLibTest, TheEnumerationsAgreeWithTheHeader) {
  struct Value {
    const wchar_t* name;
    LONG value;
  };
  struct Enum {
    const wchar_t* name;
    std::vector<Value> values;
  };
  // The strings are compared with the library's names letter for letter, and the numbers come from
  // the header's enumerators. A renamed or reordered value therefore has to change in the library,
  // the header and this table together.
  const Enum enums[] = {
      {L"EOrvThumbnailEventType",
       {{L"EOrvThumbnailEventType_ThumnbailGenerated", EOrvThumbnailEventType_ThumnbailGenerated},
        {L"EOrvThumbnailEventType_ThumnbailDeleted", EOrvThumbnailEventType_ThumnbailDeleted},
        {L"EOrvThumbnailEventType_ThumnbailUpdated", EOrvThumbnailEventType_ThumnbailUpdated}}},
      {L"EOrvGetThumbnailsFlags",
       {{L"EOrvThumbnailSize_Small", EOrvThumbnailSize_Small},
        {L"EOrvThumbnailSize_Medium", EOrvThumbnailSize_Medium},
        {L"EOrvThumbnailSize_Large", EOrvThumbnailSize_Large},
        {L"EOrvGetThumbnailsFlags_SizeMask", EOrvGetThumbnailsFlags_SizeMask},
        {L"EOrvGetThumbnailsFlags_Synchronous", EOrvGetThumbnailsFlags_Synchronous},
        {L"EOrvGetThumbnailsFlags_SynchronousStoreToDB", EOrvGetThumbnailsFlags_SynchronousStoreToDB},
        {L"EOrvGetThumbnailsFlags_ThumbnailData", EOrvGetThumbnailsFlags_ThumbnailData}}},
      {L"EOrvGenerateFlags", {{L"EOrvGenerateFlags_DraftThumbnail", EOrvGenerateFlags_DraftThumbnail}}},
      {L"EOrvSearchOrder", {{L"EOrvMelodeck", EOrvMelodeck}, {L"EOrvWMP", EOrvWMP}, {L"EOrviTunes", EOrviTunes}}},
      {L"EOrvThumbnailCapability",
       {{L"EOrvThumbnailCapability_DraftThumbnail", EOrvThumbnailCapability_DraftThumbnail},
        {L"EOrvThumbnailCapability_RequiredProperties", EOrvThumbnailCapability_RequiredProperties}}},
  };
  // The fixed values, so that the header and the text cannot drift together.
  static_assert(EOrvThumbnailEventType_ThumnbailGenerated == 1 && EOrvThumbnailEventType_ThumnbailUpdated == 3);
  // The size mask takes the three lowest bits, while 16 and 32 are single bits above it, so a size
  // can be combined with these flags: 7 | 16 | 32 is 55 with no overlap.
  static_assert(EOrvGetThumbnailsFlags_SizeMask == 7 && EOrvGetThumbnailsFlags_SynchronousStoreToDB == 16 &&
                EOrvGetThumbnailsFlags_ThumbnailData == 32);
  static_assert(EOrviTunes == 3 && EOrvThumbnailCapability_RequiredProperties == 2);
  // The model's values are compared as LONG, which is also 32 bits wide.
  static_assert(sizeof(EOrvGetThumbnailsFlags) == 4, "32-bit values");

  size_t count = 0;
  for (const orv::typelib::Type& t : model_->types) count += t.kind == TypeKind::Enum;
  // Catches an enumeration that was added to the library but not to this table.
  EXPECT_EQ(count, std::size(enums));
  for (const Enum& e : enums) {
    SCOPED_TRACE(orv::WideToUtf8(e.name));
    const orv::typelib::Type& t = Type(e.name, TypeKind::Enum);
    // Fatal, because the values are then compared index by index. This also fixes their order.
    ASSERT_EQ(t.values.size(), e.values.size());
    for (size_t i = 0; i < e.values.size(); ++i) {
      EXPECT_EQ(t.values[i].name, e.values[i].name);
      EXPECT_EQ(t.values[i].value, e.values[i].value) << orv::WideToUtf8(e.values[i].name);
    }
  }
}

TEST_F(TypeLibTest, TheConstantsAgreeWithTheHeaderAndThePlatformsNamespaces) {
  struct Row {
    const wchar_t* name;
    const wchar_t* header;
    const wchar_t* value;
  };
  // Each row holds three sources: the name in the library, the header's constant and the expected
  // text. Both the library's text and the header's constant are compared with the third column, so
  // changing both of them alike still fails. Three expected values are the platform's namespace
  // constants. The others are literals.
  const Row rows[] = {
      {L"THUMBNAIL_EVENT_NS", THUMBNAIL_EVENT_NS, ORV_NS_THUMBNAIL_EVENT},
      {L"THUMBNAIL_EVENT_PROPERTY_TYPE", THUMBNAIL_EVENT_PROPERTY_TYPE, L"Type"},
      {L"THUMBNAIL_EVENT_PROPERTY_THUMBNAIL", THUMBNAIL_EVENT_PROPERTY_THUMBNAIL, L"Thumbnail"},
      {L"THUMBNAIL_NS", THUMBNAIL_NS, ORV_NS_THUMBNAIL},
      {L"THUMBNAIL_PROPERTY_GUID", THUMBNAIL_PROPERTY_GUID, L"GUID"},
      {L"THUMBNAIL_PROPERTY_ITEMGUID", THUMBNAIL_PROPERTY_ITEMGUID, L"ItemGUID"},
      {L"THUMBNAIL_PROPERTY_LASTMODIFIEDDATE", THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, L"LastModifiedDate"},
      {L"THUMBNAIL_PROPERTY_SOURCE", THUMBNAIL_PROPERTY_SOURCE, L"Source"},
      {L"THUMBNAIL_PROPERTY_FORMAT", THUMBNAIL_PROPERTY_FORMAT, L"Format"},
      {L"THUMBNAIL_PROPERTY_SIZE", THUMBNAIL_PROPERTY_SIZE, L"Size"},
      {L"THUMBNAIL_PROPERTY_DATA", THUMBNAIL_PROPERTY_DATA, L"Data"},
      {L"THUMBNAIL_PROPERTY_WIDTH", THUMBNAIL_PROPERTY_WIDTH, L"Width"},
      {L"THUMBNAIL_PROPERTY_HEIGHT", THUMBNAIL_PROPERTY_HEIGHT, L"Height"},
      {L"THUMBNAIL_PROPERTY_DRAFT", THUMBNAIL_PROPERTY_DRAFT, L"Draft"},
      {L"SCHEMA_TYPE_THUMBNAIL", SCHEMA_TYPE_THUMBNAIL, L"Thumbnail"},
      {L"THUMBNAIL_INTERNAL_NS", THUMBNAIL_INTERNAL_NS, ORV_NS_THUMBNAIL_INTERNAL},
      {L"THUMBNAIL_PROPERTY_CREATEDRAFT", THUMBNAIL_PROPERTY_CREATEDRAFT, L"CreateDraft"},
      {L"THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM", THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM, L"OrvPlatform"},
  };
  const orv::typelib::Type& module = Type(L"OrvThumbnailServiceConstants", TypeKind::Module);
  EXPECT_EQ(module.guid, GUID_OrvThumbnailServiceConstants);
  EXPECT_EQ(module.help, L"OrvThumbnailService Constants");
  // Fatal, because rows and constants are paired by index below.
  ASSERT_EQ(module.constants.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(orv::WideToUtf8(rows[i].name));
    EXPECT_EQ(module.constants[i].name, rows[i].name) << "in the library's order";
    EXPECT_EQ(module.constants[i].type, BaseType::Bstr);
    EXPECT_EQ(module.constants[i].text, rows[i].value);
    EXPECT_STREQ(rows[i].header, rows[i].value);
  }
  // The namespace constants are absolute URIs on the platform's bases.
  EXPECT_STREQ(THUMBNAIL_NS, L"http://ns.orvplatform.invalid/Zemlo/ns/thumbnail");
}

// ---------------------------------------------------------------- registration through regsvr

int RunRegsvr(const std::vector<std::string>& args) {
  // The tool's own path comes first, since by convention argv[0] is the program. The silent switch
  // follows, then the caller's arguments.
  std::vector<std::string> all{ORV_REGSVR_TOOL, "/s"};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the buffers of the strings in "all", so that vector must be complete
  // before this loop and must not change until the child has been started.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  // The argument array ends with a null pointer, which is how posix_spawn finds its end.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes the path as it is, without searching PATH, and returns an error number
  // instead of setting a negative result. Not being able to start the tool gives -1, which no exit
  // code can equal.
  if (posix_spawn(&pid, ORV_REGSVR_TOOL, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives 128 plus the signal number, as shells do: signal 11 gives 139.
  // Zero therefore means a normal exit with success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads one string value under HKEY_CLASSES_ROOT, the key's default value when no name is given. A
// missing key, a missing value and a value too long for the buffer all give "<missing>", so a test
// can compare without a separate error path.
std::wstring ReadHkcr(const std::wstring& key, const wchar_t* value = nullptr) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"<missing>";
  wchar_t data[2048] = {};
  // One character is kept back from the size offered. As the buffer starts zeroed, the text is
  // terminated even if the stored value is not.
  DWORD size = sizeof(data) - sizeof(wchar_t);
  const LSTATUS rc = RegQueryValueExW(h, value, nullptr, nullptr, (BYTE*)data, &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::wstring(data) : L"<missing>";
}

TEST_F(TypeLibTest, RegsvrRegistersAndUnregistersTheTypeLibrary) {
  const std::wstring module = orvtest::ToWin(ORV_COMPONENT_MODULE);
  const std::wstring lib = L"TypeLib\\{9345475D-46AF-45DA-9EE1-A754B570F784}";
  // The registration is done by another process, and the checks below read its result from the
  // registry that this test sees.
  ASSERT_EQ(RunRegsvr({orv::WideToUtf8(module)}), 0);
  EXPECT_EQ(ReadHkcr(lib + L"\\1.0"), L"OrvThumbnailService 1.0 Type Library");
  // The path must be the very one given to the tool, in its Windows form.
  EXPECT_EQ(ReadHkcr(lib + L"\\1.0\\0\\win32"), module);
  EXPECT_EQ(ReadHkcr(lib + L"\\1.0\\FLAGS"), L"0");
  struct Itf {
    const wchar_t* iid;
    const wchar_t* name;
  };
  const Itf itfs[] = {{L"{CFB1839C-E7F0-40AA-A260-2EBA182DF34E}", L"IOrvThumbnailService"},
                      {L"{29F9887F-345A-408A-95AC-06CF9A8A996A}", L"IOrvThumbnailGenerator"},
                      {L"{AC4D5076-DBB6-484A-8DE3-7D64CE2EC1B6}", L"IOrvThumbnail"},
                      {L"{009A41B3-6B59-4645-ABE4-9F7E6E9F8569}", L"IOrvThumbnailFactory"}};
  for (const Itf& i : itfs) {
    const std::wstring key = std::wstring(L"Interface\\") + i.iid;
    EXPECT_EQ(ReadHkcr(key), i.name);
    // The four interfaces share one proxy class, and each points back to this library by its LIBID
    // and version.
    EXPECT_EQ(ReadHkcr(key + L"\\ProxyStubClsid32"), L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(ReadHkcr(key + L"\\TypeLib"), L"{9345475D-46AF-45DA-9EE1-A754B570F784}");
    EXPECT_EQ(ReadHkcr(key + L"\\TypeLib", L"Version"), L"1.0");
  }
  // Registered, the library loads by its LIBID.
  ITypeLib* registered = nullptr;
  // Only the success matters here, so the library is released again at once.
  ASSERT_EQ(LoadRegTypeLib(LIBID_OrvThumbnailServiceLib, 1, 0, 0, &registered), S_OK);
  registered->Release();

  ASSERT_EQ(RunRegsvr({"/u", orv::WideToUtf8(module)}), 0);
  // Looks at the LIBID key itself and not at the version below it, so a leftover empty parent key
  // would fail.
  EXPECT_EQ(ReadHkcr(lib), L"<missing>");
  for (const Itf& i : itfs) EXPECT_EQ(ReadHkcr(std::wstring(L"Interface\\") + i.iid), L"<missing>");
  // With the keys gone, the lookup by LIBID must fail with the code for an unregistered library,
  // even though lib_, loaded from the file, is still open.
  EXPECT_EQ(LoadRegTypeLib(LIBID_OrvThumbnailServiceLib, 1, 0, 0, &registered), TYPE_E_LIBNOTREGISTERED);
}

// ---------------------------------------------------------------- IDispatch over the library

TEST_F(TypeLibTest, NamesResolveToTheirDispids) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(__uuidof(IOrvThumbnailService), &info), S_OK);
  struct Row {
    const wchar_t* name;
    DISPID dispid;
  };
  // The lower-case "getthumbnails" shows that names are matched without regard to case, as
  // IDispatch callers expect.
  for (const Row& r : {Row{L"Init", 1}, Row{L"getthumbnails", 2}, Row{L"GetThumbnailDS", 4},
                       Row{L"UpdateThumbnailFromFile", 9}}) {
    // GetIDsOfNames takes non-const strings, hence the cast from the literal.
    LPOLESTR names[] = {const_cast<LPOLESTR>(r.name)};
    // Zero is none of the expected DISPIDs, so a lookup that leaves the value untouched cannot
    // pass.
    MEMBERID id = 0;
    EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK) << orv::WideToUtf8(r.name);
    EXPECT_EQ(id, r.dispid);
  }
  // The pointer is used again for the next interface, so the first reference has to be given back
  // before it is overwritten.
  info->Release();
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(__uuidof(IOrvThumbnailFactory), &info), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"CreatePlugin")};
  MEMBERID id = 0;
  EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, (MEMBERID)0x60020000);
  info->Release();
}

}  // namespace

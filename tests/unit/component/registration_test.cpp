// Registration: the seven scripts against the tables of the registration (key by key, value by
// value), DllRegisterServer and DllUnregisterServer of the module (only the classes of the object
// map run their scripts), a second registration, unregistration, a registry that refuses a write,
// a module that does not load, and the thread locale during both runs.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvTestSupport.h"
#include "OrvThumbnailServiceModule.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvRegistryTest.h"

namespace {

// ---------------------------------------------------------------- a probe in this test's object map
// Registration-only, ordered before the component's classes: it records the thread locale in
// force when the module runs it and fails when asked to.
ORV_DEFINE_GUID(CLSID_RegistrationProbe, "5E0C7A11-2B3D-4E5F-8A9B-0C1D2E3F4A5B");

// Both creator typedefs return E_NOTIMPL for a creation request, so the object map can hold this
// entry although no instance ever comes of it. That is why the state below is static.
struct RegistrationProbe {
  typedef ATL::CComFailCreator<E_NOTIMPL> _ClassFactoryCreatorClass;
  typedef ATL::CComFailCreator<E_NOTIMPL> _CreatorClass;
  // The locale is stored before failWith is returned, so a run that is told to fail still leaves
  // its record. The same failWith applies to both directions.
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) noexcept {
    (bRegister ? registerLocale : unregisterLocale).store(GetThreadLocale());
    return failWith.load();
  }
  static LPCOLESTR WINAPI GetObjectDescription() noexcept { return nullptr; }
  static void WINAPI ObjectMain(bool) noexcept {}

  // Zero stands for "not called yet": LOCALE_SYSTEM_DEFAULT is 0x0800, so a run in the system
  // locale cannot be mistaken for the initial value.
  static inline std::atomic<LCID> registerLocale{0};
  static inline std::atomic<LCID> unregisterLocale{0};
  static inline std::atomic<HRESULT> failWith{S_OK};
};
OBJECT_ENTRY_NON_CREATEABLE_EX_AUTO(CLSID_RegistrationProbe, RegistrationProbe)

// ---------------------------------------------------------------- the tables
const wchar_t* const kAppId = L"{547C6B71-B0C3-4167-ACAE-448BBADDFC80}";
const wchar_t* const kLibId = L"{9345475D-46AF-45DA-9EE1-A754B570F784}";

// One class as its script registers it. The expected trees are built from these rows alone, so a
// change to a script needs the same change here.
struct ClassRow {
  // Resource number of the class's own script, passed to RunScript. Script 101 belongs to no class
  // and writes the AppID keys.
  UINT script;
  CLSID clsid;
  // Tree keys compare case-sensitively, so "4e6e" in place of "4E6E" would show up as one missing
  // and one extra key.
  const wchar_t* clsidText;  // exactly as the scripts write it
  const wchar_t* name;       // the coclass
  bool programmable;
  // Null for a class that is no plug-in. ExpectedPlugins and PlantStrays both use this to tell the
  // two kinds apart.
  const wchar_t* mimes;  // plug-ins only
};
// MapRows hands out pointers into this table; they stay valid because it has static storage.
const ClassRow kRows[] = {
    {103, CLSID_OrvThumbnailService, L"{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539}", L"OrvThumbnailService", true, nullptr},
    {104, CLSID_OrvThumbnailImage, L"{FA0018CA-BCA5-454B-989C-636C249356FF}", L"OrvThumbnailImage", false,
     L"image/jpeg|image/bmp|image/gif|image/png|image/tiff"},
    {105, CLSID_OrvThumbnailGenerator, L"{F793E0C3-D9D3-49E0-B373-3C9A51448A74}", L"OrvThumbnailGenerator", true,
     nullptr},
    {106, CLSID_OrvThumbnailVideo, L"{85DF47BE-6CA9-4982-91A3-B3FE1C868C63}", L"OrvThumbnailVideo", false,
     L"video/3gpp2|video/3gpp|video/mp4|video/avi|video/mpeg|video/x-ms-wmv|video/asf"},
    {107, CLSID_OrvThumbnailFactory, L"{79856622-7B3A-4e6e-A763-81B6601DE08F}", L"OrvThumbnailFactory", false, nullptr},
    {108, CLSID_OrvThumbnailAudio, L"{325275D8-6E6D-40b7-9B7C-BD58655C0A7C}", L"OrvThumbnailAudio", false,
     L"audio/mpeg|audio/m4a|audio/mp4|audio/wav|audio/x-ms-wma|audio/3gpp|audio/3gpp2|audio/asf"},
};

// A key's values by name, each as "<type>:<data>"; a tree: key paths below a root -> values.
using Values = std::map<std::wstring, std::wstring>;
using Tree = std::map<std::wstring, Values>;

std::wstring Sz(const std::wstring& s) { return L"sz:" + s; }

// Puts the type in front of the data, so the same text stored as REG_SZ and as REG_EXPAND_SZ
// counts as a difference.
std::wstring ValueText(DWORD type, const BYTE* data, DWORD size) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // The size is in bytes and normally covers the terminator: "Free" arrives as five characters,
    // loses the trailing null in the loop below and becomes "sz:Free".
    std::wstring s(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return (type == REG_SZ ? L"sz:" : L"expand_sz:") + s;
  }
  if (type == REG_DWORD && size == 4) return L"dword:" + std::to_wstring(*reinterpret_cast<const DWORD*>(data));
  // Every other type, and a REG_DWORD that is not four bytes long, is reduced to type number and
  // length; eight bytes of REG_BINARY read "type3:8 bytes".
  return L"type" + std::to_wstring(type) + L":" + std::to_wstring(size) + L" bytes";
}

// Every key below `path` of `root` (the key itself as ""), with its values; `skip` names direct
// subkeys left out.
void DumpInto(HKEY key, const std::wstring& relative, Tree& out, const std::vector<std::wstring>& skip) {
  // Indexing creates the entry even if the key has no values, so an empty key such as Programmable
  // still appears in the tree.
  Values& values = out[relative];
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    // Both lengths go in as capacities and come back as actual sizes, so they have to be set anew
    // for each value.
    DWORD nameLength = 16384;
    BYTE data[8192];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    values[std::wstring(name, nameLength)] = ValueText(type, data, size);
  }
  for (DWORD i = 0;; ++i) {
    // A registry key name has at most 255 characters, which leaves room for the terminator.
    wchar_t name[256];
    DWORD nameLength = 256;
    if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring sub(name, nameLength);
    // Skipping applies to the top level only. The TypeLib subkey inside each CLSID key has the
    // same name as a skipped root key but must stay in the dump, because ExpectedClasses lists it.
    if (relative.empty() && std::find(skip.begin(), skip.end(), sub) != skip.end()) continue;
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    // The separator is left out at the top, so paths read "CLSID\{...}\ProgID" with no leading
    // backslash, the form the expected trees use.
    DumpInto(child, relative.empty() ? sub : relative + L"\\" + sub, out, skip);
    RegCloseKey(child);
  }
}

// A path that cannot be opened gives a tree with no entries, while an existing empty key gives one
// entry, "". The tests rely on this to tell "never created" from "created and emptied".
Tree Dump(HKEY root, const wchar_t* path, const std::vector<std::wstring>& skip = {}) {
  Tree out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  DumpInto(key, L"", out, skip);
  RegCloseKey(key);
  return out;
}

// HKCR as written (HKLM\Software\Classes), without what the type-library registration writes.
Tree Classes() { return Dump(HKEY_LOCAL_MACHINE, L"Software\\Classes", {L"TypeLib", L"Interface"}); }
// The plug-in registration's side: HKLM\Software\Ostrell.
Tree Plugins() { return Dump(HKEY_LOCAL_MACHINE, L"Software\\Ostrell"); }

// What script 101 and the class scripts write, for the classes listed.
Tree ExpectedClasses(const std::vector<const ClassRow*>& rows, const std::wstring& module) {
  Tree t;
  t[L""] = {};
  t[L"AppID"] = {};
  t[std::wstring(L"AppID\\") + kAppId] = {{L"", Sz(L"OrvThumbnailService")}};
  t[L"AppID\\OrvThumbnailService.DLL"] = {{L"AppID", Sz(kAppId)}};
  // Script 101 does not create the CLSID parent; it appears with the first class script. With no
  // rows the key must therefore be absent.
  if (!rows.empty()) t[L"CLSID"] = {};
  for (const ClassRow* r : rows) {
    const std::wstring description = std::wstring(r->name) + L" Class";
    // For the audio row this gives "OrvThumbnailService.OrvThumbnailAudio", and the versioned name
    // below adds ".1". CurVer leads from the first to the second.
    const std::wstring viProgId = std::wstring(L"OrvThumbnailService.") + r->name;
    const std::wstring progId = viProgId + L".1";
    t[progId] = {{L"", Sz(description)}};
    t[progId + L"\\CLSID"] = {{L"", Sz(r->clsidText)}};
    t[viProgId] = {{L"", Sz(description)}};
    t[viProgId + L"\\CLSID"] = {{L"", Sz(r->clsidText)}};
    t[viProgId + L"\\CurVer"] = {{L"", Sz(progId)}};
    const std::wstring key = std::wstring(L"CLSID\\") + r->clsidText;
    t[key] = {{L"", Sz(description)}, {L"AppID", Sz(kAppId)}};
    t[key + L"\\ProgID"] = {{L"", Sz(progId)}};
    t[key + L"\\VersionIndependentProgID"] = {{L"", Sz(viProgId)}};
    // The key carries no value; its presence is the whole statement, so it is expected as an empty
    // entry.
    if (r->programmable) t[key + L"\\Programmable"] = {};
    t[key + L"\\InprocServer32"] = {{L"", Sz(module)}, {L"ThreadingModel", Sz(L"Free")}};
    t[key + L"\\TypeLib"] = {{L"", Sz(kLibId)}};
  }
  return t;
}

// Without a plug-in among the rows the result has no entries at all, not even the root, which
// matches a dump of a Software\Ostrell that was never created.
Tree ExpectedPlugins(const std::vector<const ClassRow*>& rows) {
  Tree t;
  for (const ClassRow* r : rows) {
    if (!r->mimes) continue;
    // The parents are set again for each plug-in, which changes nothing after the first. Placing
    // them inside the loop ties them to there being at least one.
    t[L""] = {};
    t[L"OrvPlatform"] = {};
    t[L"OrvPlatform\\ThumbnailPlugins"] = {};
    t[std::wstring(L"OrvPlatform\\ThumbnailPlugins\\") + r->clsidText] = {{L"SupportedMIMEs", Sz(r->mimes)}};
  }
  return t;
}

// A readable difference of two trees (empty when equal).
std::wstring Diff(const Tree& expected, const Tree& actual) {
  std::wstring out;
  for (const auto& [key, values] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      out += L"missing key " + key + L"\n";
      // The values of a missing key are not listed one by one; the single line for the key covers
      // them.
      continue;
    }
    for (const auto& [name, data] : values) {
      auto v = it->second.find(name);
      if (v == it->second.end())
        out += L"missing value " + key + L" [" + name + L"]\n";
      else if (v->second != data)
        out += L"value " + key + L" [" + name + L"] is " + v->second + L", expected " + data + L"\n";
    }
    // The loop above finds what is missing or different; this one finds values nobody expected,
    // which is how a leftover "Stray" comes to light.
    for (const auto& [name, data] : it->second)
      if (!values.count(name)) out += L"extra value " + key + L" [" + name + L"] = " + data + L"\n";
  }
  for (const auto& [key, values] : actual)
    if (!expected.count(key)) out += L"extra key " + key + L"\n";
  return out;
}

// Creates the key and its parents as needed. A null name sets the key's default value. The ASSERT
// macros return from this helper only, so a caller carries on after a failure that has been
// recorded.
void SetSz(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& data) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS)
      << orv::WideToUtf8(key);
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           (DWORD)((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// Looks through the HKEY_CLASSES_ROOT view, and so also serves for the TypeLib and Interface keys
// that Classes() leaves out.
bool HkcrKeyExists(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// Neither foreign GUID occurs in kRows, so no script under test has a reason to touch these keys.
const wchar_t* const kForeignPlugin = L"{11111111-2222-3333-4444-555555555555}";
const wchar_t* const kForeignClsid = L"{66666666-7777-8888-9999-AAAAAAAAAAAA}";

// Loads the component module for each test and works out its handle and path. The tests compare
// whole registry trees, so each one depends on starting without entries from the one before.
class RegistrationTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    handle_ = dlopen(ORV_COMPONENT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    getClassObject_ =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(dlsym(handle_, "DllGetClassObject"));
    ASSERT_NE(getClassObject_, nullptr);
    // The address of an exported function identifies the module that contains it, which gives the
    // handle RunScript needs to find the script resources.
    module_ = OrvModuleFromAddress(reinterpret_cast<const void*>(getClassObject_));
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(module_, path, MAX_PATH), 0u);
    modulePath_ = path;
  }
  void TearDown() override {
    // Drops this thread's error object while the module is still loaded: if its code lives in the
    // module, its release could not run after dlclose.
    SetErrorInfo(0, nullptr);
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (handle_) dlclose(handle_);
    IsolatedTest::TearDown();
  }

  // The rows of the classes in the module's object map.
  std::vector<const ClassRow*> MapRows() {
    // Asks the module itself: a class whose class object cannot be had is left out, and the
    // expectations shrink with it. The result follows the order of kRows, which need not be that
    // of the object map.
    std::vector<const ClassRow*> rows;
    for (const ClassRow& r : kRows) {
      IUnknown* cf = nullptr;
      if (getClassObject_(r.clsid, IID_IUnknown, (void**)&cf) == S_OK) {
        rows.push_back(&r);
        cf->Release();
      }
    }
    return rows;
  }

  // Runs one of the module's scripts with the replacements the module gives it.
  HRESULT RunScript(UINT id, bool doRegister) {
    // Goes past the object map straight to the script resource, so a script can be tested even if
    // its class is not in the map. A new registrar each time means no replacements carry over.
    CRegObject registrar;
    registrar.AddReplacement(L"APPID", kAppId);
    registrar.AddReplacement(L"Module", modulePath_.c_str());
    registrar.AddReplacement(L"Module_Raw", modulePath_.c_str());
    return doRegister ? registrar.ResourceRegister(module_, id, L"REGISTRY")
                      : registrar.ResourceUnregister(module_, id, L"REGISTRY");
  }

  // Keys of others that registration must leave alone.
  void PlantForeignKeys() {
    // Placed beside the component's own plug-in keys, under the same parent, so a script that
    // removed the parent on unregistration would be caught.
    SetSz(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins\\") + kForeignPlugin,
          L"SupportedMIMEs", L"x-test/foreign");
    SetSz(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kForeignClsid, nullptr, L"Foreign Class");
  }
  static void AddForeignKeys(Tree& classes, Tree& plugins) {
    // Plain indexing adds an empty entry only where there is none, so values already expected for
    // these parents are kept. The function thus works on full trees and on nearly empty ones.
    classes[L"CLSID"];
    classes[std::wstring(L"CLSID\\") + kForeignClsid] = {{L"", Sz(L"Foreign Class")}};
    plugins[L""];
    plugins[L"OrvPlatform"];
    plugins[L"OrvPlatform\\ThumbnailPlugins"];
    plugins[std::wstring(L"OrvPlatform\\ThumbnailPlugins\\") + kForeignPlugin] = {
        {L"SupportedMIMEs", Sz(L"x-test/foreign")}};
  }

  // Values and keys added under what a script wrote: those under a ForceRemove key go with the
  // next registration, those under a ProgID key stay.
  void PlantStrays(const ClassRow& r) {
    const std::wstring key = std::wstring(L"CLSID\\") + r.clsidText;
    SetSz(HKEY_CLASSES_ROOT, key, L"Stray", L"stray");
    SetSz(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"Stray", L"stray");
    SetSz(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    SetSz(HKEY_CLASSES_ROOT, key + L"\\StrayKey", nullptr, L"stray");
    const std::wstring progId = std::wstring(L"OrvThumbnailService.") + r.name + L".1";
    // The default value is changed and a second value added. The next run has to restore the first
    // and leave "Kept" alone.
    SetSz(HKEY_CLASSES_ROOT, progId, nullptr, L"changed");
    SetSz(HKEY_CLASSES_ROOT, progId, L"Kept", L"kept");
    if (r.mimes) {
      const std::wstring plugin = std::wstring(L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins\\") + r.clsidText;
      SetSz(HKEY_LOCAL_MACHINE, plugin, L"SupportedMIMEs", L"image/changed");
      SetSz(HKEY_LOCAL_MACHINE, plugin, L"Stray", L"stray");
      SetSz(HKEY_LOCAL_MACHINE, plugin + L"\\StrayKey", nullptr, L"stray");
    }
  }
  // Only "Kept" joins the expectation. Everything else PlantStrays did must be undone, so it would
  // show up in Diff as an extra or a wrong value.
  static void AddKeptStrays(Tree& classes, const ClassRow& r) {
    classes[std::wstring(L"OrvThumbnailService.") + r.name + L".1"][L"Kept"] = Sz(L"kept");
  }

  void* handle_ = nullptr;
  HRESULT (*getClassObject_)(REFCLSID, REFIID, LPVOID*) = nullptr;
  HMODULE module_ = nullptr;
  std::wstring modulePath_;
};

// ---------------------------------------------------------------- the scripts themselves

TEST_F(RegistrationTest, TheSevenScriptsWriteTheirTablesAndRemoveThemAgain) {
  std::vector<const ClassRow*> all;
  for (const ClassRow& r : kRows) all.push_back(&r);
  PlantForeignKeys();

  // An ASSERT inside the lambda leaves only the lambda. The test then goes on, with the failure
  // recorded, and the comparisons show how far the scripts got.
  auto registerAll = [&] {
    ASSERT_EQ(RunScript(101, true), S_OK);
    for (const ClassRow& r : kRows) ASSERT_EQ(RunScript(r.script, true), S_OK) << r.script;
  };
  registerAll();
  Tree classes = ExpectedClasses(all, modulePath_);
  Tree plugins = ExpectedPlugins(all);
  AddForeignKeys(classes, plugins);
  EXPECT_EQ(Diff(classes, Classes()), L"");
  EXPECT_EQ(Diff(plugins, Plugins()), L"");

  // The CLSID texts keep the case the table writes, partly lower case.
  for (const ClassRow& r : kRows)
    EXPECT_TRUE(Classes().count(std::wstring(L"CLSID\\") + r.clsidText)) << orv::WideToUtf8(r.clsidText);

  // A second registration: the CLSID and plug-in keys are replaced wholesale, the ProgID keys
  // rewritten.
  for (const ClassRow& r : kRows) PlantStrays(r);
  registerAll();
  for (const ClassRow& r : kRows) AddKeptStrays(classes, r);
  EXPECT_EQ(Diff(classes, Classes()), L"");
  EXPECT_EQ(Diff(plugins, Plugins()), L"");

  // Unregistration: the parents and the others' keys stay.
  for (const ClassRow& r : kRows) ASSERT_EQ(RunScript(r.script, false), S_OK) << r.script;
  ASSERT_EQ(RunScript(101, false), S_OK);
  // The AppID parent remains but is empty: the GUID key and the OrvThumbnailService.DLL key under
  // it must both be gone.
  Tree leftClasses{{L"", {}}, {L"AppID", {}}};
  Tree leftPlugins;
  AddForeignKeys(leftClasses, leftPlugins);
  EXPECT_EQ(Diff(leftClasses, Classes()), L"");
  EXPECT_EQ(Diff(leftPlugins, Plugins()), L"");

  // Unregistering what is not there is no failure.
  for (const ClassRow& r : kRows) EXPECT_EQ(RunScript(r.script, false), S_OK) << r.script;
  EXPECT_EQ(RunScript(101, false), S_OK);
}

TEST_F(RegistrationTest, OnlyTheServiceAndTheGeneratorAreProgrammable) {
  // Script 101 is not run here, so this also shows that the class scripts work without the AppID
  // keys in place.
  for (const ClassRow& r : kRows) ASSERT_EQ(RunScript(r.script, true), S_OK) << r.script;
  for (const ClassRow& r : kRows)
    EXPECT_EQ(HkcrKeyExists(std::wstring(L"CLSID\\") + r.clsidText + L"\\Programmable"),
              r.clsid == CLSID_OrvThumbnailService || r.clsid == CLSID_OrvThumbnailGenerator)
        << orv::WideToUtf8(r.name);
}

// ---------------------------------------------------------------- the module's registration

TEST_F(RegistrationTest, TheModuleRegistersItsMapAndTheTypeLibraryAndRemovesThemAgain) {
  const std::vector<const ClassRow*> rows = MapRows();
  PlantForeignKeys();
  ASSERT_EQ(OrvRegisterModule(modulePath_.c_str()), S_OK);
  Tree classes = ExpectedClasses(rows, modulePath_);
  Tree plugins = ExpectedPlugins(rows);
  AddForeignKeys(classes, plugins);
  EXPECT_EQ(Diff(classes, Classes()), L"") << "the classes of the map, and only those";
  EXPECT_EQ(Diff(plugins, Plugins()), L"");

  // Classes() skips the type library's keys, so they are checked by hand: version 1.0, language 0,
  // platform win32.
  const std::wstring typeLib = std::wstring(L"TypeLib\\") + kLibId + L"\\1.0";
  EXPECT_TRUE(HkcrKeyExists(typeLib + L"\\0\\win32"));
  for (const wchar_t* iid : {L"{CFB1839C-E7F0-40AA-A260-2EBA182DF34E}", L"{29F9887F-345A-408A-95AC-06CF9A8A996A}",
                             L"{AC4D5076-DBB6-484A-8DE3-7D64CE2EC1B6}", L"{009A41B3-6B59-4645-ABE4-9F7E6E9F8569}"})
    EXPECT_TRUE(HkcrKeyExists(std::wstring(L"Interface\\") + iid)) << orv::WideToUtf8(iid);

  // Registering again leaves one set of entries.
  for (const ClassRow* r : rows) PlantStrays(*r);
  ASSERT_EQ(OrvRegisterModule(modulePath_.c_str()), S_OK);
  for (const ClassRow* r : rows) AddKeptStrays(classes, *r);
  EXPECT_EQ(Diff(classes, Classes()), L"");
  EXPECT_EQ(Diff(plugins, Plugins()), L"");

  ASSERT_EQ(OrvUnregisterModule(modulePath_.c_str()), S_OK);
  Tree leftClasses{{L"", {}}, {L"AppID", {}}};
  if (!rows.empty()) leftClasses[L"CLSID"] = {};
  Tree leftPlugins;
  AddForeignKeys(leftClasses, leftPlugins);
  EXPECT_EQ(Diff(leftClasses, Classes()), L"");
  EXPECT_EQ(Diff(leftPlugins, Plugins()), L"");
  // The whole library key has to go, not just its 1.0 subkey.
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));
  EXPECT_FALSE(HkcrKeyExists(L"Interface\\{CFB1839C-E7F0-40AA-A260-2EBA182DF34E}"));
}

// The stages build on each other: each denial is lifted before the next run, and what one stage
// left in the registry is the starting point of the following one.
TEST_F(RegistrationTest, ARefusedWriteStopsTheRunAndKeepsWhatWasDone) {
  const std::vector<const ClassRow*> rows = MapRows();
  // Any locale other than the system default would do; with the default, a run that forgot to
  // restore the locale would go unnoticed.
  const LCID before = 0x0407;
  ASSERT_TRUE(SetThreadLocale(before));

  // The AppID first: nothing else is written.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKEY_CLASSES_ROOT\\AppID"));
  EXPECT_EQ(OrvRegisterModule(modulePath_.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetThreadLocale(), before);
  // No foreign keys are planted in this test, so the bare CLSID parent can serve as the sign that
  // no class script ran.
  EXPECT_FALSE(HkcrKeyExists(L"CLSID"));
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));
  ASSERT_TRUE(OrvRegistryAllowWrites(L"HKEY_CLASSES_ROOT\\AppID"));

  // The type library last: the AppID and the classes stay written.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKEY_CLASSES_ROOT\\TypeLib"));
  EXPECT_EQ(OrvRegisterModule(modulePath_.c_str()), TYPE_E_REGISTRYACCESS);
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_EQ(Diff(ExpectedClasses(rows, modulePath_), Classes()), L"");
  ASSERT_TRUE(OrvRegistryAllowWrites(L"HKEY_CLASSES_ROOT\\TypeLib"));
  // A complete registration is needed before the next stage, which checks that the type library
  // survives a failed unregistration.
  ASSERT_EQ(OrvRegisterModule(modulePath_.c_str()), S_OK);

  // The checks above hold for an empty map too; those below need a first row to block.
  if (rows.empty()) GTEST_SKIP() << "no class of the component has landed yet";
  // A class key that cannot be removed stops unregistration before the type library and the AppID.
  const std::wstring key = std::wstring(L"HKEY_CLASSES_ROOT\\CLSID\\") + rows.front()->clsidText;
  ASSERT_TRUE(OrvRegistryDenyWrites(key.c_str()));
  EXPECT_EQ(OrvUnregisterModule(modulePath_.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId));
  ASSERT_TRUE(OrvRegistryAllowWrites(key.c_str()));
  // Succeeds from whatever the stopped run left behind, since removing keys that are already gone
  // is no failure.
  EXPECT_EQ(OrvUnregisterModule(modulePath_.c_str()), S_OK);
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId));

  // A class key that cannot be written stops registration at that class.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKEY_CLASSES_ROOT\\CLSID"));
  EXPECT_EQ(OrvRegisterModule(modulePath_.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId));
  // The unregistration before this stage removed the type library, so its absence now shows that
  // this run did not get that far.
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));
}

TEST_F(RegistrationTest, AModuleThatDoesNotLoadRegistersNothing) {
  // A damaged copy of the module.
  const std::string broken = Path("broken/libOrvThumbnailService.so");
  std::filesystem::create_directories(Path("broken"));
  {
    std::ifstream in(ORV_COMPONENT_MODULE, std::ios::binary);
    // Only the first 512 bytes are copied, so the file exists and begins like the real module but
    // cannot be loaded. This tests a failed load, not a wrong path.
    std::string head(512, '\0');
    in.read(head.data(), (std::streamsize)head.size());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the load is tried.
    std::ofstream(broken, std::ios::binary).write(head.data(), (std::streamsize)head.size());
  }
  int stage = -1;
  EXPECT_EQ(OrvCallModuleRegistration(orvtest::ToWin(broken).c_str(), FALSE, &stage),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(stage, OrvModuleCallLoad);
  // Stricter than checking for missing classes: had Software\Classes been created and left empty,
  // the dump would hold one entry and the comparison would fail.
  EXPECT_EQ(Classes(), Tree{});
  EXPECT_EQ(Plugins(), Tree{});
}

// ---------------------------------------------------------------- the thread locale

TEST_F(RegistrationTest, BothRunsHappenInTheSystemLocaleWhichIsRestoredAfterwards) {
  // This test's own copy of the module class, with the probe first in its map and the module's
  // resources embedded in this executable.
  const LCID before = 0x0407;
  ASSERT_TRUE(SetThreadLocale(before));
  // Calls the module object in this executable, not the library loaded by SetUp, because only this
  // one has the probe in its map.
  EXPECT_EQ(_AtlModule.DllRegisterServer(), S_OK);
  EXPECT_EQ(RegistrationProbe::registerLocale.load(), (LCID)LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));

  EXPECT_EQ(_AtlModule.DllUnregisterServer(), S_OK);
  EXPECT_EQ(RegistrationProbe::unregisterLocale.load(), (LCID)LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId));
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId));

  // A failing class: the run stops there, its HRESULT comes back, the locale is restored.
  RegistrationProbe::failWith = E_ACCESSDENIED;
  // The successful run above left the system locale here. Without the reset, the check below would
  // pass even if the probe were never called.
  RegistrationProbe::registerLocale = 0;
  EXPECT_EQ(_AtlModule.DllRegisterServer(), E_ACCESSDENIED);
  EXPECT_EQ(RegistrationProbe::registerLocale.load(), (LCID)LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId)) << "the AppID came first and stays";
  EXPECT_FALSE(HkcrKeyExists(std::wstring(L"TypeLib\\") + kLibId)) << "the type library was not reached";

  // failWith is still set, so the probe stops this run too. The AppID key it should leave alone is
  // the one the failed registration wrote.
  EXPECT_EQ(_AtlModule.DllUnregisterServer(), E_ACCESSDENIED);
  EXPECT_EQ(GetThreadLocale(), before);
  EXPECT_TRUE(HkcrKeyExists(std::wstring(L"AppID\\") + kAppId)) << "the AppID comes last and was not reached";
  // The flag is static and outlives the test; left set, it would fail any later run of this
  // executable's own module in the same process.
  RegistrationProbe::failWith = S_OK;
}

}  // namespace

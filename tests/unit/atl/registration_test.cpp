// Registration through the module class: the scripts of the small test module run in the order
// of their keys with the replacements "Module", "Module_Raw" and "APPID"; the first failure stops
// the run and keeps what was done; the type library follows the classes; unregistration removes
// what registration wrote. And IDispatch over the module's own type library, reached by CLSID.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "AtlModTest.h"
#include "OrvTestSupport.h"
#include "atltest_classes.h"
#include "test/OrvAtlTest.h"
#include "test/OrvComTest.h"
#include "test/OrvRegistryTest.h"

namespace {

// A value of a key under HKCR, or "<missing>".
std::wstring ReadHkcr(const std::wstring& key, const wchar_t* value = nullptr) {
  // A null value name reads the key's default value. A key that won't open and a value that can't
  // be read give the same "<missing>", so callers can't tell them apart.
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"<missing>";
  wchar_t data[2048] = {};
  // The size is in bytes and leaves out the last element of the zeroed buffer. A value stored
  // without its terminator therefore still ends in a NUL when it is turned into a string. A value
  // that needs more than 2047 characters fails the query and reads as "<missing>".
  DWORD size = sizeof(data) - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS rc = RegQueryValueExW(h, value, nullptr, &type, (BYTE*)data, &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return L"<missing>";
  return std::wstring(data);
}
// Any failure to open counts as absent, not only a key that isn't there. The handle is closed at
// once because only the answer matters.
bool HkcrKeyExists(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// These paths are relative to HKCR, so both helpers take them as they are. A test that needs the
// machine-wide place has to put the HKEY_LOCAL_MACHINE classes prefix in front.
const std::wstring kZulu = L"CLSID\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F31}";
const std::wstring kMike = L"CLSID\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F32}";
const std::wstring kAlpha = L"CLSID\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F33}";
const std::wstring kDual = L"CLSID\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F34}";
const std::wstring kTypeLib = L"TypeLib\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F30}";

class AtlRegistrationTest : public orvtest::IsolatedTest {
 protected:
  // The error object belongs to the thread and not to the test, so one left by a failed
  // registration would still be there in the next test. It is dropped before the base class takes
  // its own environment down.
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    IsolatedTest::TearDown();
  }
  // A copy of the module in a folder of the per-test directory (its own copy once loaded).
  std::string CopyModule(const std::string& folder) {
    const std::string dir = Path(folder);
    std::filesystem::create_directories(dir);
    const std::string to = dir + "/OrvAtlModTest.so";
    // The target may exist if the same folder name is used twice in one test, and without the
    // overwrite option the copy would then throw.
    std::filesystem::copy_file(ORV_TEST_ATLMODULE, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }
};

TEST_F(AtlRegistrationTest, ScriptsRunInKeyOrderWithTheModulesReplacements) {
  // Registration takes a path in Windows form. The same converted text is compared with the
  // registry values below, so both sides have to come from this one conversion.
  const std::wstring winPath = orvtest::ToWin(ORV_TEST_ATLMODULE);
  ASSERT_EQ(OrvRegisterModule(winPath.c_str()), S_OK);

  EXPECT_EQ(ReadHkcr(L"AppID\\" ATLMOD_APPID), L"AtlModTest");
  EXPECT_EQ(ReadHkcr(L"AppID\\AtlModTest.DLL", L"AppID"), ATLMOD_APPID);
  // Alpha is left out of this loop because its path is checked through its "Raw" value below.
  for (const std::wstring& key : {kZulu, kMike, kDual}) {
    EXPECT_EQ(ReadHkcr(key + L"\\InprocServer32"), winPath) << key;
    EXPECT_EQ(ReadHkcr(key, L"AppID"), ATLMOD_APPID) << "the module's APPID reaches every class script";
  }
  EXPECT_EQ(ReadHkcr(kAlpha, L"Raw"), winPath) << "Module_Raw";
  // The subkeys are the library's version 1.0, its locale 0 (neutral) and the platform, the usual
  // layout under TypeLib.
  EXPECT_EQ(ReadHkcr(kTypeLib + L"\\1.0\\0\\win32"), winPath);
  EXPECT_EQ(ReadHkcr(L"Interface\\{2C5E8A10-3B7D-4C9E-8F21-6A4B0D1E2F40}"), L"IAtlModCalc");

  ASSERT_EQ(OrvUnregisterModule(winPath.c_str()), S_OK);
  // The loop covers the keys that belong to the module alone, including a versioned ProgID. The
  // two parents checked after it are shared with other classes, so removing them would damage
  // registrations that aren't the module's.
  for (const std::wstring& key : {kZulu, kMike, kAlpha, kDual, kTypeLib, std::wstring(L"AppID\\" ATLMOD_APPID),
                                  std::wstring(L"OrvAtlModTest.Zulu.1")})
    EXPECT_FALSE(HkcrKeyExists(key)) << key;
  EXPECT_TRUE(HkcrKeyExists(L"CLSID")) << "NoRemove";
  EXPECT_TRUE(HkcrKeyExists(L"AppID")) << "NoRemove";
}

TEST_F(AtlRegistrationTest, FirstFailureStopsTheRunInKeyOrderAndKeepsWhatWasDone) {
  // Keys 1 Zulu, 2 Mike, 3 Alpha, 4 Dual: against their names and the order they are written in.
  const std::wstring winPath = orvtest::ToWin(ORV_TEST_ATLMODULE);
  // The denial is set on the machine-wide path, while the checks below read through HKCR, which
  // shows those same classes. Only Mike's key is closed to writes, so key 1 can finish and key 2
  // is the first to fail.
  ASSERT_TRUE(OrvRegistryDenyWrites((L"HKEY_LOCAL_MACHINE\\Software\\Classes\\" + kMike).c_str()));
  EXPECT_EQ(OrvRegisterModule(winPath.c_str()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadHkcr(L"AppID\\" ATLMOD_APPID), L"AtlModTest") << "the AppID script runs first";
  EXPECT_EQ(ReadHkcr(kZulu + L"\\InprocServer32"), winPath) << "done before the failure, kept";
  EXPECT_FALSE(HkcrKeyExists(kMike));
  EXPECT_FALSE(HkcrKeyExists(kAlpha)) << "after the failure: not run";
  EXPECT_FALSE(HkcrKeyExists(kDual));
  EXPECT_FALSE(HkcrKeyExists(kTypeLib)) << "the type library comes after the classes";
}

TEST_F(AtlRegistrationTest, QuoteInTheModulePathIsDoubledForModuleOnly) {
  // The module's build path is fixed, so a copy in a folder with an apostrophe supplies the quote.
  const std::string copy = CopyModule("it's here");
  const std::wstring winPath = orvtest::ToWin(copy);
  // The rest of the test means something only if the quote survived the conversion to a Windows
  // path.
  ASSERT_NE(winPath.find(L'\''), std::wstring::npos);
  // Module doubles the quote inside the scripts' quoted texts; Module_Raw does not, so Alpha's
  // script (which quotes Module_Raw) cannot be read and stops the run with its parse error.
  EXPECT_EQ(OrvRegisterModule(winPath.c_str()), DISP_E_EXCEPTION);
  // For Module, "it's here" goes into the script as "it''s here", and reading the quoted text
  // turns the pair back into one quote. The stored value therefore equals the real path.
  EXPECT_EQ(ReadHkcr(kZulu + L"\\InprocServer32"), winPath) << "the path exactly, quote and all";
  EXPECT_EQ(ReadHkcr(kMike + L"\\InprocServer32"), winPath);
  EXPECT_FALSE(HkcrKeyExists(kAlpha)) << "a script that does not parse writes nothing";
  EXPECT_FALSE(HkcrKeyExists(kDual));
}

TEST_F(AtlRegistrationTest, UpdateRegistryFromResourceAddsTheGivenReplacements) {
  wchar_t self[1024] = {};
  // The return value is the length of the path, with 0 for failure. The path is the expected text
  // for two of the values read below.
  ASSERT_GT(GetModuleFileNameW(ORV_THIS_MODULE(), self, 1024), 0u);
  // The entry with two null pointers ends the map. The quote is doubled by hand here, since a
  // given replacement isn't escaped on the way in: "it''s extra" inside a quoted script text is
  // stored as "it's extra".
  _ATL_REGMAP_ENTRY extra[] = {{L"Extra", L"it''s extra"}, {nullptr, nullptr}};
  ASSERT_EQ(_AtlModule.UpdateRegistryFromResource(300, TRUE, extra), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\OrvAtlReplacements", 0, KEY_READ, &key), ERROR_SUCCESS);
  // EXPECT is used because ASSERT returns without a value and can't stand in a lambda that returns
  // a string. A failed read gives the empty string, and the comparison then fails as well.
  auto read = [&](const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD size = sizeof(data) - sizeof(wchar_t);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, (BYTE*)data, &size), ERROR_SUCCESS) << name;
    return std::wstring(data);
  };
  EXPECT_EQ(read(nullptr), self);
  EXPECT_EQ(read(L"Raw"), self);
  EXPECT_EQ(read(L"Extra"), L"it's extra") << "replacement names ignore case; the text goes in as given";
  RegCloseKey(key);
  // FALSE runs the same script for removal. The handle was closed just before, so the test itself
  // holds nothing open under the key.
  ASSERT_EQ(_AtlModule.UpdateRegistryFromResource(300, FALSE, extra), S_OK);
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\OrvAtlReplacements", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Only the test's own key may go, and its parent "Software" must still open.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  EXPECT_NE(_AtlModule.UpdateRegistryFromResource(399, TRUE), S_OK) << "a script the module does not carry";
}

TEST_F(AtlRegistrationTest, DualClassOfAModuleInvokesThroughItsOwnTypeLibrary) {
  // COM has to be initialised before the first object is created. The inner block below ends the
  // life of the smart pointer and the variants before CoUninitialize runs.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const std::wstring winPath = orvtest::ToWin(ORV_TEST_ATLMODULE);
  ASSERT_EQ(OrvRegisterModule(winPath.c_str()), S_OK);
  {
    CComPtr<IDispatch> disp;
    ASSERT_EQ(disp.CoCreateInstance(CLSID_AtlModDual), S_OK);
    // GetIDsOfNames takes non-const strings, hence the cast on a literal.
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"twice")};
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 7);
    CComVariant arg(21);
    // One positional argument and no named ones. The method gets 21 and its answer is checked to
    // be 42, so both the argument and the result went through Invoke.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    CComVariant result;
    ASSERT_EQ(disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 42);
    EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_TEST_ATLMODULE, "CAtlModDual"), 1);
    EXPECT_EQ(OrvAtlTestLiveObjects("CAtlModDual"), 0) << "each module counts its own objects";
    EXPECT_EQ(OrvAtlTestLockCount(), 0) << "and holds its own lock count";
  }
  // The pointer was released at the end of the block, so the module's count is back to 0. That has
  // to come first, because a module with live objects must refuse to be unloaded.
  EXPECT_EQ(OrvAtlTestModuleLiveObjects(ORV_TEST_ATLMODULE, "CAtlModDual"), 0);
  // This makes COM ask loaded servers whether they can go, and the counter read next holds the
  // module's last answer.
  CoFreeUnusedLibraries();
  EXPECT_EQ(OrvComTestClassCounters(CLSID_AtlModDual).lastCanUnloadNow, S_OK);
  CoUninitialize();
}

}  // namespace

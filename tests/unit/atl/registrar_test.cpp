// The registrar: the registry each accepted script produces, malformed scripts refused whole,
// ForceRemove/NoRemove in both modes, replacements, and a registry that refuses a write.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvAtlRegistrar.h"
#include "OrvTestSupport.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

// Every key and value of a subtree, one line each, in the registry's enumeration order:
//   "HKCU\Software\T"   and   "HKCU\Software\T [name] sz:text" / "dword:0x0000002A" / "binary:00FF".
void ListKey(HKEY parent, const std::wstring& sub, const std::wstring& shown, std::vector<std::wstring>& out) {
  HKEY key = nullptr;
  // A missing key adds no line and is not an error, so an absent subtree compares equal to an
  // empty list.
  if (RegOpenKeyExW(parent, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  out.push_back(shown);
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> name(ORV_REG_MAX_VALUE_NAME + 1);
    std::vector<BYTE> data(1 << 16);
    // The enumeration overwrites both lengths with the actual sizes, so they are set to the full
    // capacity again on each pass.
    DWORD nameLen = (DWORD)name.size(), type = 0, size = (DWORD)data.size();
    if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    std::wstring line = shown + L" [" + std::wstring(name.data(), nameLen) + L"] ";
    if (type == REG_SZ) {
      // The stored size includes the terminating NUL, which is dropped here: 'top' is stored as 4
      // characters and listed as 3.
      line += L"sz:" + std::wstring(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t) - 1);
    } else if (type == REG_DWORD && size == 4) {
      DWORD v;
      // Copying avoids reading a DWORD through a byte pointer.
      std::memcpy(&v, data.data(), 4);
      line += OrvFormatW(L"dword:0x%08X", v);
    } else {
      // Other types show their number and raw bytes. REG_BINARY is 3, so the bytes 00 FF 10 print
      // as "type3:00FF10" and an empty value as "type3:".
      line += OrvFormatW(L"type%u:", type);
      for (DWORD b = 0; b < size; ++b) line += OrvFormatW(L"%02X", data[b]);
    }
    out.push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[ORV_REG_MAX_KEY_NAME + 1];
    DWORD len = ORV_REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The recursion runs after the values are listed and before the next sibling, so a key's own
    // values come first and each subkey is followed at once by its whole subtree.
    ListKey(key, name, shown + L"\\" + name, out);
  }
  RegCloseKey(key);
}

std::vector<std::wstring> List(HKEY root, const std::wstring& sub, const std::wstring& shown) {
  std::vector<std::wstring> out;
  ListKey(root, sub, shown, out);
  return out;
}

bool KeyExists(HKEY root, const std::wstring& sub) {
  // An open for reading is the whole test, so a key that cannot be opened for another reason also
  // counts as absent.
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void SetSz(HKEY root, const std::wstring& sub, const std::wstring& name, const std::wstring& text) {
  // RegSetKeyValueW creates missing keys on the path, and an empty name sets the default value.
  // The size counts the terminating NUL. A failed ASSERT here leaves only this helper; the calling
  // test goes on.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(root, sub.c_str(), name.c_str(), REG_SZ, text.c_str(),
                                           (DWORD)((text.size() + 1) * sizeof(wchar_t))));
}

// Comparing one text with a line per entry lets a failure show which entries differ, instead of
// two vectors.
std::wstring Joined(const std::vector<std::wstring>& lines) {
  std::wstring s;
  for (const auto& l : lines) s += l + L"\n";
  return s;
}

// Each test gets a fresh registrar, but within a test reg keeps its replacements from one script
// to the next until ClearReplacements.
class RegistrarTest : public orvtest::IsolatedTest {
 protected:
  // Everything these tests write lives below HKCU\Software\T.
  std::vector<std::wstring> Tree() { return List(HKEY_CURRENT_USER, L"Software\\T", L"T"); }
  CRegObject reg;
};

// ---------------------------------------------------------------- accepted scripts

struct Accepted {
  const char* what;  // a label
  const wchar_t* script;
  // The expected lines follow the enumeration order: values as they were first written, keys
  // sorted. In the brace row a{b}c is written last but listed first.
  std::vector<std::wstring> tree;
};

// GoogleTest finds this overload by its name and prints the label instead of the raw bytes of the
// row.
void PrintTo(const Accepted& a, std::ostream* os) { *os << a.what; }

class AcceptedScript : public RegistrarTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedScript, ProducesTheRegistry) {
  // The doubled quote matters because the text is inserted before quoted strings are read: inside
  // '%MODULE%' the pair becomes one quote, and the stored value is C:\lib\it's.so.
  ASSERT_EQ(S_OK, reg.AddReplacement(L"Module", L"C:\\lib\\it''s.so"));
  ASSERT_EQ(S_OK, reg.AddReplacement(L"APPID", L"{547C6B71-B0C3-4167-ACAE-448BBADDFC80}"));
  ASSERT_EQ(S_OK, reg.StringRegister(GetParam().script)) << GetParam().what;
  EXPECT_EQ(Joined(GetParam().tree), Joined(Tree())) << GetParam().what;
}

// The rows are picked by index further down, so their order matters. Numbers may be decimal,
// hexadecimal or negative: '0x1F' gives 0x0000001F, while '-1' and '4294967295' both give
// 0xFFFFFFFF. A brace that touches other name characters belongs to the name, as in a{b}c; one
// standing apart opens or closes a block. In the keyword row, Delete Gone leaves no line because
// the key never existed.
const Accepted kAccepted[] = {
    {"defaults-types-nesting",
     L"HKCU\n{\n  NoRemove Software\n  {\n    ForceRemove T = s 'top'\n    {\n      val Text = s 'some text'\n"
     L"      val Dec = d '42'\n      val Hex = d '0x1F'\n      val Neg = d '-1'\n      val Max = d '4294967295'\n"
     L"      val Bin = b '00ff10'\n      val Empty = b ''\n      Sub = s 'below'\n      {\n        Deeper\n      }\n"
     L"    }\n  }\n}\n",
     {L"T", L"T [] sz:top", L"T [Text] sz:some text", L"T [Dec] dword:0x0000002A", L"T [Hex] dword:0x0000001F",
      L"T [Neg] dword:0xFFFFFFFF", L"T [Max] dword:0xFFFFFFFF", L"T [Bin] type3:00FF10", L"T [Empty] type3:",
      L"T\\Sub", L"T\\Sub [] sz:below", L"T\\Sub\\Deeper"}},
    {"quoted-names",
     L"HKCU { NoRemove Software { T { 'a key' = s 'it''s' { val 'a value' = s '''' } 'x''y' } } }",
     {L"T", L"T\\a key", L"T\\a key [] sz:it's", L"T\\a key [a value] sz:'", L"T\\x'y"}},
    {"brace-in-bare-name",
     L"HKCU { NoRemove Software { T { {0A7F8E67-1A0C-424A-85FB-FA70F0DF9539} = s 'c' { InprocServer32 } "
     L"'{quoted}' a{b}c } } }",
     {L"T", L"T\\a{b}c", L"T\\{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539}",
      L"T\\{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539} [] sz:c",
      L"T\\{0A7F8E67-1A0C-424A-85FB-FA70F0DF9539}\\InprocServer32", L"T\\{quoted}"}},
    {"free-whitespace",
     L"HKCU\t{\r\nNoRemove\tSoftware {\tT {\nA= s'x'\r\n\r\n\tval  V\t=\td\t'7' B\f=\vs 'y'\t}\r\n}\n}",
     {L"T", L"T [V] dword:0x00000007", L"T\\A", L"T\\A [] sz:x", L"T\\B", L"T\\B [] sz:y"}},
    {"keywords-ignore-case",
     L"hkey_current_user { noremove Software { FORCEREMOVE T { VAL v = S 'x' Delete Gone w = D '1' } } }",
     {L"T", L"T [v] sz:x", L"T\\w", L"T\\w [] dword:0x00000001"}},
    {"replacements",
     L"HKCU { NoRemove Software { T { A = s '%MODULE%' B = s '%module%' C = s '100%%' D = s '%AppId%' "
     L"%MODULE_NAME% } } }",
     {}},  // set in the test below, where a further replacement is added
    {"empty-default-then-val",
     L"HKCU { NoRemove Software { T = s '' { val '' = s 'set by val' } } }",
     {L"T", L"T [] sz:set by val"}},
};

// The indexes are listed by hand, so a new row runs only once it is added here. Row 5 is left out
// because it needs one more replacement and has its own test below.
INSTANTIATE_TEST_SUITE_P(Registrar, AcceptedScript,
                         ::testing::Values(kAccepted[0], kAccepted[1], kAccepted[2], kAccepted[3], kAccepted[4],
                                           kAccepted[6]));

TEST_F(RegistrarTest, ReplacementsIgnoreCaseAndAreNotReadAgain) {
  ASSERT_EQ(S_OK, reg.AddReplacement(L"Module", L"C:\\lib\\it''s.so"));
  ASSERT_EQ(S_OK, reg.AddReplacement(L"APPID", L"{547C6B71-B0C3-4167-ACAE-448BBADDFC80}"));
  // The inserted text itself looks like a replacement. The expected key named %Module% shows that
  // inserted text is not expanded again.
  ASSERT_EQ(S_OK, reg.AddReplacement(L"module_name", L"%Module%"));
  ASSERT_EQ(S_OK, reg.StringRegister(kAccepted[5].script));
  // A and B show that the case of a replacement's name does not matter, C that a doubled percent
  // sign stands for one, and D that %AppId% finds the entry added as APPID.
  const std::vector<std::wstring> want = {L"T",
                                          L"T\\%Module%",
                                          L"T\\A",
                                          L"T\\A [] sz:C:\\lib\\it's.so",
                                          L"T\\B",
                                          L"T\\B [] sz:C:\\lib\\it's.so",
                                          L"T\\C",
                                          L"T\\C [] sz:100%",
                                          L"T\\D",
                                          L"T\\D [] sz:{547C6B71-B0C3-4167-ACAE-448BBADDFC80}"};
  EXPECT_EQ(Joined(want), Joined(Tree()));
}

TEST_F(RegistrarTest, AddingAReplacementAgainReplacesItAndClearingForgetsThem) {
  ASSERT_EQ(S_OK, reg.AddReplacement(L"Name", L"first"));
  // The names differ only in case, so this overwrites the first entry, and %name% below yields
  // "second".
  ASSERT_EQ(S_OK, reg.AddReplacement(L"NAME", L"second"));
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCU { NoRemove Software { T = s '%name%' } }"));
  EXPECT_EQ(Joined({L"T", L"T [] sz:second"}), Joined(Tree()));

  ASSERT_EQ(S_OK, reg.ClearReplacements());
  // With the table cleared the name is unknown, which is an error in the script and not an empty
  // text, so U is not created.
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(L"HKCU { NoRemove Software { U = s '%name%' } }"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\U"));
}

TEST_F(RegistrarTest, BadReplacementsAndNullScriptsAreRefused) {
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(nullptr, L"x"));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(L"x", nullptr));
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(L"", L"x"));
  // A percent sign ends a name in a script, so a name containing one could never be written there.
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(L"a%b", L"x"));
  // 40000 characters are refused, while a later test adds 32000 successfully; the limit lies
  // between the two.
  EXPECT_EQ(E_INVALIDARG, reg.AddReplacement(L"x", std::wstring(40000, L'a').c_str()));
  EXPECT_EQ(E_POINTER, reg.StringRegister(nullptr));
  EXPECT_EQ(E_POINTER, reg.StringUnregister(nullptr));
}

TEST_F(RegistrarTest, EmptyScriptsDoNothing) {
  EXPECT_EQ(S_OK, reg.StringRegister(L""));
  EXPECT_EQ(S_OK, reg.StringRegister(L" \r\n\t "));
  EXPECT_EQ(S_OK, reg.StringRegister(L"HKCR { } HKLM { }"));
  EXPECT_EQ(S_OK, reg.StringUnregister(L"HKCU { }"));
  // HKCR is stored under this key, so its absence shows that naming a root with an empty block
  // creates nothing, not even the root's own path.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes"));
}

TEST_F(RegistrarTest, ClassesRootIsWrittenToTheMachineHive) {
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCR { OrvRegistrarKey = s 'v' } HKEY_CLASSES_ROOT { Other }"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\OrvRegistrarKey"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Other"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"OrvRegistrarKey"));
  // The per-user hive could also hold classes, so this rules out a write that went there.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\OrvRegistrarKey"));

  // Only the listed key goes. Other was registered by the same object but is not in this script,
  // so it stays.
  ASSERT_EQ(S_OK, reg.StringUnregister(L"HKCR { OrvRegistrarKey }"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"OrvRegistrarKey"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Other"));
}

// ---------------------------------------------------------------- malformed scripts

struct Malformed {
  const char* label;
  const wchar_t* bad;  // written on line 2, after a line that on its own would write HKCU\Software\T
  uint32_t column;     // where the error is reported on line 2 (0: not checked)
};

void PrintTo(const Malformed& m, std::ostream* os) { *os << m.label; }

class MalformedScript : public RegistrarTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedScript, IsRefusedWholeWithItsPosition) {
  const std::wstring script = std::wstring(L"HKCU { NoRemove Software { ForceRemove T { Written = s 'x' } } }\n") +
                              GetParam().bad;
  // Capture starts just before the failing call, so the single line expected below can only come
  // from it.
  OrvDebugOutputCaptureBegin();
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(script.c_str())) << GetParam().bad;
  const std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
  OrvDebugOutputCaptureEnd();
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\T")) << GetParam().bad;

  ASSERT_EQ(1u, lines.size()) << GetParam().bad;
  // A column of 0 relaxes the check to the word "line", for errors whose exact place is not pinned
  // down.
  const std::wstring where = GetParam().column ? OrvFormatW(L"line 2, column %u:", GetParam().column) : L"line ";
  EXPECT_NE(std::wstring::npos, lines[0].find(where)) << lines[0];

  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it, so the test owns info and
  // must release it; the description is likewise the caller's to free.
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  BSTR description = nullptr;
  EXPECT_EQ(S_OK, info->GetDescription(&description));
  EXPECT_NE(std::wstring::npos, std::wstring(description ? description : L"").find(where));
  SysFreeString(description);
  info->Release();

  // Unregistering refuses it the same way and deletes nothing.
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCU { NoRemove Software { T { Written } } }"));
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringUnregister(script.c_str()));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\T\\Written"));
}

// Columns count from 1. "HKCU { T = s 'x'" has 16 characters, so its missing brace is reported at
// 17. Bad data is reported at its opening quote, column 14 in these rows, but a bad replacement at
// its percent sign, column 15. The number rows sit just outside the range: 4294967296 is one above
// the largest DWORD and -2147483649 one below the smallest LONG. In the last row }} reads as a key
// name, so the block never closes.
INSTANTIATE_TEST_SUITE_P(
    Registrar, MalformedScript,
    ::testing::Values(Malformed{"no-closing-brace", L"HKCU { T = s 'x'", 17},
                      Malformed{"unknown-root", L"HKXX { }", 1},
                      Malformed{"no-brace-after-root", L"HKCU T { }", 6},
                      Malformed{"marked-root", L"NoRemove HKCU { }", 1},
                      Malformed{"unterminated-quote", L"HKCU { T = s 'open }", 14},
                      Malformed{"unknown-type", L"HKCU { T = q 'x' }", 12},
                      Malformed{"quoted-type", L"HKCU { T = 's' 'x' }", 12},
                      Malformed{"no-data", L"HKCU { T = s }", 14},
                      Malformed{"not-a-number", L"HKCU { T = d 'abc' }", 14},
                      Malformed{"hex-too-big", L"HKCU { T = d '0x100000000' }", 14},
                      Malformed{"decimal-too-big", L"HKCU { T = d '4294967296' }", 14},
                      Malformed{"negative-too-big", L"HKCU { T = d '-2147483649' }", 14},
                      Malformed{"empty-number", L"HKCU { T = d '' }", 14},
                      Malformed{"odd-hex", L"HKCU { T = b 'abc' }", 14},
                      Malformed{"not-hex", L"HKCU { T = b 'zz' }", 14},
                      Malformed{"value-without-name", L"HKCU { val = s 'x' }", 12},
                      Malformed{"value-without-equals", L"HKCU { val X s 'x' }", 14},
                      Malformed{"value-without-data", L"HKCU { val X }", 14},
                      Malformed{"unknown-replacement", L"HKCU { T = s '%Unknown%' }", 15},
                      Malformed{"unterminated-replacement", L"HKCU { T = s '%open' }", 15},
                      Malformed{"modifier-without-key", L"HKCU { NoRemove }", 17},
                      Malformed{"two-modifiers", L"HKCU { NoRemove ForceRemove T }", 17},
                      Malformed{"empty-key-name", L"HKCU { '' }", 8},
                      Malformed{"backslash-in-key-name", L"HKCU { 'a\\b' }", 8},
                      Malformed{"block-without-key", L"HKCU { { } }", 8},
                      Malformed{"two-defaults", L"HKCU { T = s 'x' = s 'y' }", 18},
                      Malformed{"double-brace-is-a-name", L"HKCU { T }}", 0}));

TEST_F(RegistrarTest, AbsurdScriptsAreRefused) {
  std::wstring deep = L"HKCU { NoRemove Software { T ";
  // Forty blocks inside one another test the limit on nesting depth.
  for (int i = 0; i < 40; ++i) deep += L"{ K ";
  for (int i = 0; i < 40; ++i) deep += L"} ";
  deep += L"} }";
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(deep.c_str()));

  // Here the script's own length is the problem: 300 * 1024 makes a single value of 307200
  // characters.
  std::wstring big = L"HKCU { NoRemove Software { T = s '" + std::wstring(300 * 1024, L'x') + L"' } }";
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(big.c_str()));

  ASSERT_EQ(S_OK, reg.AddReplacement(L"Big", std::wstring(32000, L'y').c_str()));
  std::wstring expanding = L"HKCU { NoRemove Software { T = s '";
  // The script text stays short, about 200 characters of names, but expands to 40 times 32000, or
  // 1280000 characters. The limit therefore has to apply to the expanded text too.
  for (int i = 0; i < 40; ++i) expanding += L"%BIG%";
  expanding += L"' } }";
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(expanding.c_str()));

  std::wstring many = L"HKCU { NoRemove Software { T { ";
  // Each entry is tiny, so it is the number of keys, 20000, that is excessive here.
  for (int i = 0; i < 20000; ++i) many += L"K ";
  many += L"} } }";
  EXPECT_EQ(DISP_E_EXCEPTION, reg.StringRegister(many.c_str()));
  // One check serves all four scripts, since each would have created T had any part of it run.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\T"));
}

// ---------------------------------------------------------------- ForceRemove and NoRemove

// Shaped like the component's class scripts: a ProgID, a version-independent ProgID, the class
// key under a NoRemove CLSID, and a plug-in key under NoRemove parents.
const wchar_t kClassScript[] =
    L"HKCR\n"
    L"{\n"
    L"  Orv.Test.1 = s 'Test Class'\n"
    L"  {\n"
    L"    CLSID = s '{85DF47BE-6CA9-4982-91A3-B3FE1C868C63}'\n"
    L"  }\n"
    L"  Orv.Test = s 'Test Class'\n"
    L"  {\n"
    L"    CLSID = s '{85DF47BE-6CA9-4982-91A3-B3FE1C868C63}'\n"
    L"    CurVer = s 'Orv.Test.1'\n"
    L"  }\n"
    L"  NoRemove CLSID\n"
    L"  {\n"
    L"    ForceRemove {85DF47BE-6CA9-4982-91A3-B3FE1C868C63} = s 'Test Class'\n"
    L"    {\n"
    L"      ProgID = s 'Orv.Test.1'\n"
    L"      VersionIndependentProgID = s 'Orv.Test'\n"
    L"      ForceRemove 'Programmable'\n"
    L"      InprocServer32 = s '%MODULE%'\n"
    L"      {\n"
    L"        val ThreadingModel = s 'Free'\n"
    L"      }\n"
    L"      val AppID = s '%APPID%'\n"
    L"      'TypeLib' = s '{9345475D-46AF-45DA-9EE1-A754B570F784}'\n"
    L"    }\n"
    L"  }\n"
    L"}\n"
    L"HKLM\n"
    L"{\n"
    L"  NoRemove SOFTWARE\n"
    L"  {\n"
    L"    NoRemove Ostrell\n"
    L"    {\n"
    L"      NoRemove OrvPlatform\n"
    L"      {\n"
    L"        NoRemove ThumbnailPlugins\n"
    L"        {\n"
    L"          ForceRemove {85DF47BE-6CA9-4982-91A3-B3FE1C868C63}\n"
    L"          {\n"
    L"            val SupportedMIMEs = s 'video/mp4|video/avi'\n"
    L"          }\n"
    L"        }\n"
    L"      }\n"
    L"    }\n"
    L"  }\n"
    L"}\n";

// This path is relative to HKCR; tests that go through HKEY_LOCAL_MACHINE put Software\Classes in
// front of it.
const wchar_t kClassKey[] = L"CLSID\\{85DF47BE-6CA9-4982-91A3-B3FE1C868C63}";
const wchar_t kPlugins[] = L"SOFTWARE\\Ostrell\\OrvPlatform\\ThumbnailPlugins";

class ClassScriptTest : public RegistrarTest {
 protected:
  void SetUp() override {
    // The base class sets up first, before the registrar is used. Both replacements must be
    // present before a test runs the class script, because an unknown name makes the whole script
    // fail.
    RegistrarTest::SetUp();
    ASSERT_EQ(S_OK, reg.AddReplacement(L"Module", L"C:\\lib\\OrvTest.so"));
    ASSERT_EQ(S_OK, reg.AddReplacement(L"APPID", L"{547C6B71-B0C3-4167-ACAE-448BBADDFC80}"));
  }
  std::vector<std::wstring> All() {
    // Both places the class script writes to are listed completely, so a stray or missing entry
    // anywhere below them shows up in a comparison. Registry key names ignore case, so Software
    // and SOFTWARE name the same key.
    std::vector<std::wstring> all = List(HKEY_LOCAL_MACHINE, L"Software\\Classes", L"HKCR");
    for (const auto& l : List(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrell", L"Ostrell")) all.push_back(l);
    return all;
  }
};

TEST_F(ClassScriptTest, RegisteringTwiceLeavesOneSetAndDropsStrays) {
  ASSERT_EQ(S_OK, reg.StringRegister(kClassScript));
  // The state after the first run is the reference. The two searches below make sure it is not
  // simply empty, which would let the final comparison pass for nothing.
  const std::vector<std::wstring> once = All();
  const std::wstring key = std::wstring(L"Software\\Classes\\") + kClassKey;
  EXPECT_NE(std::wstring::npos, Joined(once).find(L"InprocServer32 [] sz:C:\\lib\\OrvTest.so"));
  EXPECT_NE(std::wstring::npos, Joined(once).find(L"InprocServer32 [ThreadingModel] sz:Free"));

  // Strays under the ForceRemove keys disappear; the plain keys are rewritten in place.
  SetSz(HKEY_LOCAL_MACHINE, key, L"Stray", L"old");
  SetSz(HKEY_LOCAL_MACHINE, key + L"\\StrayKey", L"", L"old");
  SetSz(HKEY_LOCAL_MACHINE, std::wstring(kPlugins) + L"\\{85DF47BE-6CA9-4982-91A3-B3FE1C868C63}", L"Stray", L"old");
  // Orv.Test carries no ForceRemove, so it is not emptied; its default returns to 'Test Class'
  // only because the script writes that value again.
  SetSz(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Orv.Test", L"", L"changed");
  ASSERT_EQ(S_OK, reg.StringRegister(kClassScript));
  EXPECT_EQ(Joined(once), Joined(All()));
}

TEST_F(ClassScriptTest, UnregisteringKeepsTheNoRemoveKeysAndTheirOtherChildren) {
  // These neighbours share the NoRemove parents but belong to other classes, so unregistering must
  // leave them and the keys above them in place.
  SetSz(HKEY_CLASSES_ROOT, L"CLSID\\{11111111-2222-3333-4444-555555555555}", L"", L"another class");
  SetSz(HKEY_LOCAL_MACHINE, std::wstring(kPlugins) + L"\\{FA0018CA-BCA5-454B-989C-636C249356FF}", L"SupportedMIMEs",
        L"image/jpeg");
  ASSERT_EQ(S_OK, reg.StringRegister(kClassScript));
  // The script does not mention this key, but its parent is a plain key, which unregistering
  // removes with everything below it.
  SetSz(HKEY_CLASSES_ROOT, L"Orv.Test\\Unlisted", L"", L"goes with its parent");

  ASSERT_EQ(S_OK, reg.StringUnregister(kClassScript));
  // What remains is the NoRemove chain and the two neighbours. The first line, HKCR, is the
  // Software\Classes key itself.
  const std::vector<std::wstring> want = {
      L"HKCR",
      L"HKCR\\CLSID",
      L"HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}",
      L"HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555} [] sz:another class",
      L"Ostrell",
      L"Ostrell\\OrvPlatform",
      L"Ostrell\\OrvPlatform\\ThumbnailPlugins",
      L"Ostrell\\OrvPlatform\\ThumbnailPlugins\\{FA0018CA-BCA5-454B-989C-636C249356FF}",
      L"Ostrell\\OrvPlatform\\ThumbnailPlugins\\{FA0018CA-BCA5-454B-989C-636C249356FF} [SupportedMIMEs] sz:image/jpeg"};
  EXPECT_EQ(Joined(want), Joined(All()));

  // Nothing left to remove is not a failure.
  EXPECT_EQ(S_OK, reg.StringUnregister(kClassScript));
  EXPECT_EQ(Joined(want), Joined(All()));
}

TEST_F(RegistrarTest, UnregisterModeTable) {
  // T is a plain key here but NoRemove in the unregistering script below. What gets removed
  // depends on the script given to StringUnregister, not on the one that created the keys.
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCU { NoRemove Software { T { NoRemove Kept = s 'default' { val Listed = s 'a' "
                                     L"val Other = s 'b' Plain { Inner } ForceRemove Forced { Inner } } "
                                     L"Remains } } }"));
  // These entries are in neither script. The one below Plain goes with that key's subtree, while
  // the one directly below Kept survives because Kept itself stays.
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Kept\\Plain\\Unlisted", L"", L"x");
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Kept\\Unlisted", L"", L"x");
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Remains", L"", L"x");

  // A NoRemove key stays with its default and unlisted values; its listed value goes; plain and
  // ForceRemove keys go with their whole subtree; Delete keys and missing entries are left alone.
  ASSERT_EQ(S_OK, reg.StringUnregister(L"HKCU { NoRemove Software { NoRemove T { NoRemove Kept { val Listed = s 'a' "
                                       L"val Missing = s 'm' Plain ForceRemove Forced Absent NoRemove AbsentToo { X } } "
                                       L"Delete Remains } } }"));
  // Listed is gone while the default and Other remain, although the script gives Kept no default.
  // Absent, AbsentToo and Missing were never there and cause no error.
  const std::vector<std::wstring> want = {L"T",
                                          L"T\\Kept",
                                          L"T\\Kept [] sz:default",
                                          L"T\\Kept [Other] sz:b",
                                          L"T\\Kept\\Unlisted",
                                          L"T\\Kept\\Unlisted [] sz:x",
                                          L"T\\Remains",
                                          L"T\\Remains [] sz:x"};
  EXPECT_EQ(Joined(want), Joined(Tree()));
}

TEST_F(RegistrarTest, DeleteAndForceRemoveInRegisterMode) {
  // Doomed and Forced each get a child, so both deletions have to deal with a key that is not
  // empty.
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Doomed\\Child", L"", L"x");
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Forced\\Child", L"", L"x");
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Forced", L"Stray", L"x");
  SetSz(HKEY_CURRENT_USER, L"Software\\T\\Opened", L"Kept", L"x");
  // Three treatments side by side: Delete removes a key and ignores a missing one, ForceRemove
  // empties a key and then creates it anew, and a plain key is opened with its contents kept.
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCU { NoRemove Software { T { Delete Doomed Delete NeverThere "
                                     L"ForceRemove Forced = s 'new' ForceRemove Fresh Opened = s 'y' } } }"));
  // Forced has lost its child and its stray value. Opened lists Kept before its default because
  // Kept was written first.
  const std::vector<std::wstring> want = {L"T",          L"T\\Forced", L"T\\Forced [] sz:new", L"T\\Fresh",
                                          L"T\\Opened",  L"T\\Opened [Kept] sz:x", L"T\\Opened [] sz:y"};
  EXPECT_EQ(Joined(want), Joined(Tree()));
}

// ---------------------------------------------------------------- a registry that refuses a write

TEST_F(RegistrarTest, ADeniedWriteStopsTheRunAndKeepsWhatWasDone) {
  // Entries are applied in script order, so denying the middle key separates what is done before
  // the failure from what would follow it.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKCU\\Software\\T\\B"));
  OrvDebugOutputCaptureBegin();
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            reg.StringRegister(L"HKCU { NoRemove Software { T { A = s 'a' B = s 'b' C = s 'c' } } }"));
  const std::vector<std::wstring> lines = OrvDebugOutputCaptureTake();
  OrvDebugOutputCaptureEnd();
  // A stays written, B was refused and C was never reached: a failed write ends the run but undoes
  // nothing.
  EXPECT_EQ(Joined({L"T", L"T\\A", L"T\\A [] sz:a"}), Joined(Tree()));
  ASSERT_EQ(1u, lines.size());
  // The message names the key by its full root name, although the script and the denial both use
  // the short HKCU.
  EXPECT_NE(std::wstring::npos, lines[0].find(L"HKEY_CURRENT_USER\\Software\\T\\B")) << lines[0];

  // An existing key that refuses to be opened for writing.
  ASSERT_TRUE(OrvRegistryAllowWrites(L"HKCU\\Software\\T\\B"));
  // Now the existing key is the refused one. B, listed first, can be created; A then fails before
  // its value V is written, and C is not reached.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKCU\\Software\\T\\A"));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            reg.StringRegister(L"HKCU { NoRemove Software { T { B = s 'b' A { val V = s 'v' } C } } }"));
  EXPECT_EQ(Joined({L"T", L"T\\A", L"T\\A [] sz:a", L"T\\B", L"T\\B [] sz:b"}), Joined(Tree()));
}

TEST_F(RegistrarTest, ADeniedDeleteStopsForceRemoveAndUnregistration) {
  ASSERT_EQ(S_OK, reg.StringRegister(L"HKCU { NoRemove Software { T { A B { Sub } C } } }"));
  // The refusal sits one level below the key being removed, so deleting B has to fail because of
  // its child.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKCU\\Software\\T\\B\\Sub"));

  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            reg.StringRegister(L"HKCU { NoRemove Software { T { ForceRemove B = s 'new' } } }"));
  // ForceRemove could not clear B, so the run stops before writing the new default. B and Sub
  // remain as they were, and B has no value.
  EXPECT_EQ(Joined({L"T", L"T\\A", L"T\\B", L"T\\B\\Sub", L"T\\C"}), Joined(Tree()));

  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
            reg.StringUnregister(L"HKCU { NoRemove Software { NoRemove T { A B C } } }"));
  // A was deleted before the refusal and is not restored. B stays because its child could not go,
  // and C stays because the run stopped before it.
  EXPECT_EQ(Joined({L"T", L"T\\B", L"T\\B\\Sub", L"T\\C"}), Joined(Tree()));
}

}  // namespace

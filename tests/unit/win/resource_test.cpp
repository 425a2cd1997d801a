/*
 * Loads a shared library built with known resources and checks the Win32 module, resource and
 * string calls against it. The fixture opens the library with dlopen and gets the HMODULE from a
 * function the library exports; most tests then pass that handle to the calls. Content checks go
 * through one helper that finds, loads, locks and measures a resource, and turns a failed lookup
 * into "#" plus the error code, so a table row can expect either bytes or an error. When the build
 * does not define the library's path and source directory, a single skipped test takes the place
 * of all this.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

#if defined(ORV_TEST_RESMODULE) && defined(ORV_TEST_RESMODULE_DIR)

namespace {

// Reads the file in binary so the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which is why callers check that some of the sources are not empty.
std::string ReadSource(const std::string& name) {
  std::ifstream f(std::string(ORV_TEST_RESMODULE_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether the page holding `p` is mapped without write permission.
bool ReadOnlyMemory(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    // Lines without an address range and permissions are passed over.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3) continue;
    // The end address is exclusive. The second permission character is the write flag: "r--p"
    // gives true and "rw-p" gives false.
    if ((uintptr_t)p >= from && (uintptr_t)p < to) return perms[1] == '-';
  }
  // An address in no mapping counts as not read-only, so a stray pointer fails the test.
  return false;
}

// handle_ is the dlopen reference that keeps the library mapped; module_ is the Win32 handle for
// the same library and is not closed separately. Resource pointers must not be used after
// TearDown.
class ResourceTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
    handle_ = dlopen(ORV_TEST_RESMODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto self = (HMODULE(*)())dlsym(handle_, "OrvTestResModuleSelf");
    ASSERT_NE(self, nullptr);
    module_ = self();
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when handle_ may still be null.
    if (handle_) dlclose(handle_);
    IsolatedTest::TearDown();
  }

  // The resource's bytes, or "#<error>".
  std::string Bytes(LPCWSTR type, LPCWSTR name, int lang = -1) {
    // Clearing the error first makes a failure that sets no code show up as "#0".
    SetLastError(0);
    // A negative lang means no language was asked for, while 0 is a real request for the neutral
    // one. The two calls take name and type in opposite order.
    HRSRC r = lang < 0 ? FindResourceW(module_, name, type) : FindResourceExW(module_, type, name, (WORD)lang);
    if (!r) return "#" + std::to_string(GetLastError());
    HGLOBAL g = LoadResource(module_, r);
    EXPECT_NE(g, nullptr);
    const void* p = LockResource(g);
    EXPECT_NE(p, nullptr);
    // The length comes from the resource size, so zero bytes are kept and an empty resource gives
    // an empty string rather than an error text.
    return std::string((const char*)p, SizeofResource(module_, r));
  }

  void* handle_ = nullptr;
  HMODULE module_ = nullptr;
};

TEST_F(ResourceTest, ModuleHandlesAgree) {
  EXPECT_EQ(GetModuleHandleW(L"liborvtestres.so"), module_);
  EXPECT_EQ(GetModuleHandleW(L"orvtestres"), module_);  // "lib" + name + ".so"
  const std::wstring winPath = orvtest::ToWin(ORV_TEST_RESMODULE);
  EXPECT_EQ(GetModuleHandleW(winPath.c_str()), module_);
  // An address inside the library is enough to find the module that contains it.
  EXPECT_EQ(OrvModuleFromAddress(dlsym(handle_, "OrvTestResModuleSelf")), module_);
  EXPECT_EQ(ORV_THIS_MODULE(), GetModuleHandleW(nullptr));  // the test executable's own
  EXPECT_NE(module_, GetModuleHandleW(nullptr));
  EXPECT_TRUE(DisableThreadLibraryCalls(module_));

  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(L"libnosuchmodule.so"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  int local = 0;
  EXPECT_EQ(OrvModuleFromAddress(&local), nullptr);  // the stack is no module
}

TEST_F(ResourceTest, ModuleFileNameInWindowsForm) {
  wchar_t buf[MAX_PATH * 4];
  const std::wstring expected = orvtest::ToWin(ORV_TEST_RESMODULE);
  DWORD n = GetModuleFileNameW(module_, buf, MAX_PATH * 4);
  EXPECT_EQ(std::wstring(buf, n), expected);

  char exe[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  EXPECT_EQ(std::wstring(buf, n), orvtest::ToWin(std::string(exe, (size_t)len)));

  // Too small: truncated, terminated, nSize returned with 122.
  wchar_t small[6];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(module_, small, 6), 6u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // Six slots hold five characters and the terminator, although the call returned 6.
  EXPECT_EQ(std::wstring(small), expected.substr(0, 5));
  EXPECT_EQ(GetModuleFileNameW(module_, small, 0), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

  int local = 0;
  EXPECT_EQ(GetModuleFileNameW((HMODULE)&local, buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST_F(ResourceTest, FindByNumberAndByText) {
  const std::string script = ReadSource("script101.rgs");
  const std::string schema = ReadSource("schema.xml");
  // Were the source missing, an empty resource would match an empty expectation unnoticed.
  ASSERT_FALSE(script.empty());
  struct Case {
    LPCWSTR type;
    LPCWSTR name;
    std::string expected;
  };
  // "#1813" means the type is missing and "#1814" that the type exists but the name does not. The
  // manifest row expects an empty resource, not a failure. The quoting row must come back
  // unchanged, with its quotes, brackets and placeholders intact.
  const Case cases[] = {
      {L"REGISTRY", MAKEINTRESOURCEW(101), script},
      {L"registry", MAKEINTRESOURCEW(101), script},  // texts ignore the case of A-Z
      {L"ReGiStRy", L"#101", script},                // "#101" is id 101
      {L"REGISTRY", MAKEINTRESOURCEW(103), "HKCR { NoRemove CLSID { } }"},
      {L"TYPELIB", MAKEINTRESOURCEW(1), ReadSource("typelib.txt")},
      // The text type "RT_RCDATA" and the numeric RT_RCDATA (10) are different types.
      {L"RT_RCDATA", MAKEINTRESOURCEW(4), schema},
      {L"rt_rcdata", MAKEINTRESOURCEW(4), schema},
      {RT_RCDATA, MAKEINTRESOURCEW(4), "numeric RT_RCDATA 4"},
      {L"#10", MAKEINTRESOURCEW(4), "numeric RT_RCDATA 4"},
      {L"RT_RCDATA", MAKEINTRESOURCEW(123), "#1814"},
      {RT_RCDATA, L"#123", "id 123"},
      {RT_RCDATA, MAKEINTRESOURCEW(123), "id 123"},
      {RT_RCDATA, L"123", "#1814"},  // without '#' it is a text name
      {RT_RCDATA, L"SCHEMA", "text name"},
      {RT_RCDATA, L"schema", "text name"},
      {RT_VERSION, MAKEINTRESOURCEW(1), ReadSource("version.txt")},
      {RT_MANIFEST, MAKEINTRESOURCEW(2), ""},
      {L"QUOTING", MAKEINTRESOURCEW(1),
       "\nleading newline; semicolons;; \"quotes\" \\backslash ]=] ]==] ${not_a_var} @at@"},
      // missing type, name
      {L"NOSUCHTYPE", MAKEINTRESOURCEW(1), "#1813"},
      {MAKEINTRESOURCEW(99), MAKEINTRESOURCEW(1), "#1813"},
      {L"REGISTRY", MAKEINTRESOURCEW(102), "#1814"},
      {L"REGISTRY", L"#0", "#1814"},
      {L"EXE", MAKEINTRESOURCEW(1), "#1813"},  // the executable's table is not the module's
  };
  for (const Case& c : cases) {
    // A numeric id is not a pointer to text, so it is printed as a number instead of being read as
    // a string.
    EXPECT_EQ(Bytes(c.type, c.name), c.expected)
        << (IS_INTRESOURCE(c.type) ? std::to_string((uintptr_t)c.type) : orv::WideToUtf8(c.type)) << " / "
        << (IS_INTRESOURCE(c.name) ? std::to_string((uintptr_t)c.name) : orv::WideToUtf8(c.name));
  }
  EXPECT_NE(ReadSource("version.txt").find("FileVersion=2.7.72.0"), std::string::npos);
}

// Without a language the neutral entry wins, then US English, then whatever exists, as with the
// German-only name 2. A language given explicitly (0x0407 German, 0x0409 US English) must match
// exactly, or the result is "#1815".
TEST_F(ResourceTest, LanguageOrderNeutralThenEnglishThenAny) {
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(1)), "neutral");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(2)), "de only");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(3)), "en-us");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(1), 0x0407), "de");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(1), 0x0409), "en-us");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(1), 0), "neutral");
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(2), 0x0409), "#1815");
  EXPECT_EQ(Bytes(L"TYPELIB", MAKEINTRESOURCEW(1), 0x0407), "#1815");
  EXPECT_EQ(Bytes(L"TYPELIB", MAKEINTRESOURCEW(1), 0x0409), ReadSource("typelib.txt"));
  EXPECT_EQ(Bytes(L"LANGS", MAKEINTRESOURCEW(9), 0x0407), "#1814");  // name before language
}

TEST_F(ResourceTest, ResourceBytesAreReadOnlyAndStayPut) {
  HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(4), L"RT_RCDATA");
  ASSERT_NE(r, nullptr);
  const void* p = LockResource(LoadResource(module_, r));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(ReadOnlyMemory(p));
  EXPECT_EQ(LockResource(LoadResource(nullptr, r)), p);  // the handle knows its module
  // Finding the same resource again gives the same handle, so handles can be compared.
  EXPECT_EQ(FindResourceW(module_, MAKEINTRESOURCEW(4), L"RT_RCDATA"), r);
  // FreeResource reports success with FALSE.
  EXPECT_FALSE(FreeResource(LoadResource(module_, r)));
  EXPECT_EQ(LockResource(LoadResource(module_, r)), p);  // freeing changes nothing

  HRSRC empty = FindResourceW(module_, MAKEINTRESOURCEW(2), RT_MANIFEST);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SizeofResource(module_, empty), 0u);
  EXPECT_NE(LoadResource(module_, empty), nullptr);  // an empty resource still loads
}

TEST_F(ResourceTest, BadHandlesFailCleanly) {
  int local = 0;
  HRSRC good = FindResourceW(module_, MAKEINTRESOURCEW(1), L"TYPELIB");
  ASSERT_NE(good, nullptr);
  // One byte into a good entry and a function inside the same library are both refused, so lying
  // within the module does not make an address a resource handle.
  for (HRSRC bad : {(HRSRC) nullptr, (HRSRC)(void*)&local, (HRSRC)((char*)good + 1),
                    (HRSRC)(void*)dlsym(handle_, "OrvTestResModuleSelf")}) {
    SetLastError(0);
    EXPECT_EQ(LoadResource(module_, bad), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(SizeofResource(module_, bad), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(LockResource(nullptr), nullptr);

  // Not a module; a module without a table; the pseudo module.
  EXPECT_EQ(FindResourceW((HMODULE)(void*)&local, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  HMODULE platwin = GetModuleHandleW(L"libplatwin.so");
  ASSERT_NE(platwin, nullptr);
  EXPECT_EQ(FindResourceW(platwin, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
  // The error differs from the one above: this module is known but carries no resources.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(FindResourceW(GetModuleHandleW(L"winhttp.dll"), MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(ResourceTest, ExecutableHasItsOwnTable) {
  EXPECT_EQ(std::string((const char*)LockResource(LoadResource(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(1), L"exe")))),
            "the test executable's own table");
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), L"REGISTRY"), nullptr);
  // The executable does have a table, so the error names the missing type rather than missing
  // resource data.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST_F(ResourceTest, LoadStringCopiesOrPointsAtTheText) {
  wchar_t buf[64];
  EXPECT_EQ(LoadStringW(module_, 100, buf, 64), 19);
  EXPECT_EQ(std::wstring(buf), L"OrvThumbnailService");
  EXPECT_EQ(LoadStringW(module_, 100, buf, 4), 3);  // truncated and terminated
  EXPECT_EQ(std::wstring(buf), L"Orv");
  // The emoji counts as one character, which holds because wchar_t is 32 bits wide here: 5
  // letters, a space, the emoji, a space, "tab", a tab and "end" make 15.
  EXPECT_EQ(LoadStringW(module_, 101, buf, 64), 15);
  EXPECT_EQ(std::wstring(buf), L"Gr\u00fc\u00dfe \U0001F600 tab\tend");
  EXPECT_EQ(LoadStringW(module_, 102, buf, 64), 0);  // an empty string
  EXPECT_EQ(buf[0], 0);

  const wchar_t* text = nullptr;
  // With size 0 the buffer argument is taken as the address of a pointer, which is set to the text
  // itself. The text has no promised terminator, so the returned length must be used.
  EXPECT_EQ(LoadStringW(module_, 100, (LPWSTR)&text, 0), 19);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text, 19), L"OrvThumbnailService");
  EXPECT_TRUE(ReadOnlyMemory(text));
  HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(100), RT_STRING);
  ASSERT_NE(r, nullptr);
  // String 100 is a resource of its own, named by its id and stored without a terminator: 19
  // characters and nothing more.
  EXPECT_EQ(SizeofResource(module_, r), 19 * sizeof(wchar_t));
  EXPECT_EQ(LockResource(LoadResource(module_, r)), (const void*)text);

  SetLastError(0);
  // The buffer already starts with 0 from the empty string, so it is marked first to prove that a
  // failed load writes the terminator.
  buf[0] = L'x';
  EXPECT_EQ(LoadStringW(module_, 999, buf, 64), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(LoadStringW(nullptr, 100, buf, 64), 0);  // the executable has no strings
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(LoadStringW(module_, 100, nullptr, 64), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace

#else

// Reports a skip, so a build without the library does not look as if these checks had passed. It
// is a plain TEST because the fixture class exists only in the other branch.
TEST(ResourceTest, NeedsTheTestModule) {
  GTEST_SKIP() << "tests/unit/win/resources.cmake is not included: the test module is not built";
}

#endif

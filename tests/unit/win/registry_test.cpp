// The registry API in one process: keys, values, errors, the classes view, denied writes, the
// hive files (round trip, corruption, permissions) and change waits.
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWinError.h"
#include "OrvWinHandle.h"
#include "OrvWinRegistry.h"
#include "OrvWinSync.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

// Owns one registry handle and closes it when the scope ends. Copying is deleted because two
// owners would close the same handle twice. The tests pass &k.h straight to the API, which
// overwrites it without closing what was there, so a Key has to be empty when it is used as an
// output.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  ~Key() {
    // The check matters because RegCloseKey(nullptr) fails with ERROR_INVALID_HANDLE, as
    // ErrorTable expects.
    if (h) RegCloseKey(h);
  }
  // Lets a Key stand wherever an HKEY is expected. The handle is only lent: the Key still closes
  // it.
  operator HKEY() const { return h; }
};

// Takes the length explicitly, so zero bytes inside the data are kept and a literal's own
// terminator is left out.
std::string Bytes(const void* p, size_t n) { return std::string((const char*)p, n); }
// The raw bytes of the characters without a terminator. With a 4-byte wchar_t, L"abc" becomes 12
// bytes.
std::string Units(std::wstring_view w) { return Bytes(w.data(), w.size() * sizeof(wchar_t)); }
// Copies the text to append a terminator that counts as data: L"abc" becomes 4 units, 16 bytes
// with a 4-byte wchar_t.
std::string Sz(std::wstring_view w) { return Units(std::wstring(w) + L'\0'); }

class RegistryTest : public orvtest::IsolatedTest {
 protected:
  // Returns the error code instead of asserting, so that tests can also expect a refusal. The
  // handle goes into k, which must not hold one already.
  LONG Create(HKEY root, const wchar_t* path, Key& k, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
    return RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k.h, disp);
  }
  // A failed ASSERT returns from this helper only; the calling test carries on with its next line.
  void MustCreate(HKEY root, const wchar_t* path, Key& k) { ASSERT_EQ(Create(root, path, k), ERROR_SUCCESS) << path; }
  // Stores exactly the given bytes under the given type. Nothing is appended or checked here, so
  // tests can write unterminated strings, odd lengths and numbers that are too short.
  LONG Set(HKEY k, const wchar_t* name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(k, name, 0, type, (const BYTE*)bytes.data(), (DWORD)bytes.size());
  }
  LONG SetSz(HKEY k, const wchar_t* name, const wchar_t* text) { return Set(k, name, REG_SZ, Sz(text)); }
  // The raw bytes and type of a value, or the error.
  LONG Get(HKEY k, const wchar_t* name, std::string& bytes, DWORD* type = nullptr) {
    // Two calls: the first passes no buffer and only learns the size, the second fetches the data
    // into a buffer of that size. A missing value or a deleted key already shows in the first
    // call, and then bytes is left as it was.
    DWORD cb = 0;
    LONG rc = RegQueryValueExW(k, name, nullptr, type, nullptr, &cb);
    if (rc) return rc;
    bytes.assign(cb, '\0');
    rc = RegQueryValueExW(k, name, nullptr, type, (LPBYTE)bytes.data(), &cb);
    // The second call writes the actual size back to cb, so the string ends up exactly as long as
    // the stored data.
    bytes.resize(cb);
    return rc;
  }
  // Folds three outcomes into one string so a single EXPECT_EQ can tell them apart: the key does
  // not open, the value cannot be read, or the raw bytes. It opens its own read handle each time,
  // so the result does not depend on the rights of handles the test holds. A null name reads the
  // default value.
  std::string GetOr(HKEY root, const wchar_t* path, const wchar_t* name) {
    Key k;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k.h)) return "<no key>";
    std::string b;
    return Get(k, name, b) ? "<no value>" : b;
  }
  // Lists names by raising the index until a call fails. Any error ends the loop, not just
  // ERROR_NO_MORE_ITEMS, so a handle that cannot be enumerated gives an empty list. Keys must not
  // be added or removed meanwhile, since the index is a position.
  std::vector<std::wstring> SubkeyNames(HKEY k) {
    std::vector<std::wstring> out;
    wchar_t buf[256];
    for (DWORD i = 0;; ++i) {
      // cch goes in as the buffer size and comes back as the name's length without the terminator,
      // so it has to be set again on every turn. 256 is enough for a 255-character key name plus
      // its terminator; ErrorTable shows that a 256-character name is refused.
      DWORD cch = 256;
      if (RegEnumKeyExW(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr)) break;
      out.emplace_back(buf, cch);
    }
    return out;
  }
  std::vector<std::wstring> ValueNames(HKEY k) {
    std::vector<std::wstring> out;
    // Value names may be far longer than key names, 16383 characters in the Windows registry,
    // hence the larger buffer, kept on the heap.
    std::vector<wchar_t> buf(16384);
    for (DWORD i = 0;; ++i) {
      DWORD cch = 16384;
      if (RegEnumValueW(k, i, buf.data(), &cch, nullptr, nullptr, nullptr, nullptr)) break;
      out.emplace_back(buf.data(), cch);
    }
    return out;
  }
  std::string HivePath(const char* file) { return Path("registry/") + file; }
  // Binary mode keeps every byte as stored, which the comparisons of whole hive files rely on. A
  // file that cannot be opened reads as an empty string.
  std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Replaces the file behind the registry's back. The stream is flushed and closed when the
  // function returns, so the next registry call can see the complete text.
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  Key a;
  DWORD disp = 0;
  // The whole path is new, so this spelling is the one that the enumerations further down must
  // give back.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"SOFTWARE\\Ostrell\\{325275D8-6E6D-40b7-A}", a, KEY_ALL_ACCESS, &disp), 0);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetSz(a, L"LogLevel", L"3"), 0);
  Key b;
  // Same path in different case: it must open the existing key, which the disposition shows, and
  // not add a second one beside it.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\ostrell\\{325275d8-6e6d-40B7-a}", b, KEY_READ, &disp), 0);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  std::string v;
  // Read through b although the value was written through a: both handles refer to the same key.
  ASSERT_EQ(Get(b, L"LOGLEVEL", v), 0);
  EXPECT_EQ(v, Sz(L"3"));
  // Setting under another spelling replaces the value and keeps its name.
  ASSERT_EQ(SetSz(a, L"loglevel", L"4"), 0);
  EXPECT_EQ(ValueNames(b), std::vector<std::wstring>{L"LogLevel"});
  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\OSTRELL", 0, KEY_READ, &parent.h), 0);
  EXPECT_EQ(SubkeyNames(parent), std::vector<std::wstring>{L"{325275D8-6E6D-40b7-A}"});
  Key root;
  // A null subkey opens the root itself. Creating the deep path also made the levels above it, and
  // the top one kept the spelling "SOFTWARE".
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &root.h), 0);
  EXPECT_EQ(SubkeyNames(root), std::vector<std::wstring>{L"SOFTWARE"});
}

TEST_F(RegistryTest, SubkeysSortIgnoringCaseAndValuesKeepInsertionOrder) {
  Key k;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Order", k);
  // Created in an order that is neither sorted nor grouped by case, so a plain insertion order or
  // a case-sensitive sort would fail the comparison.
  for (const wchar_t* n : {L"beta", L"Alpha", L"gamma", L"alpha2", L"Beta2", L"_x"}) {
    Key c;
    MustCreate(k, n, c);
  }
  // Compared upper-cased: "_" (0x5F) sorts after the letters.
  EXPECT_EQ(SubkeyNames(k), (std::vector<std::wstring>{L"Alpha", L"alpha2", L"beta", L"Beta2", L"gamma", L"_x"}));
  for (const wchar_t* n : {L"z", L"a", L"m"}) ASSERT_EQ(SetSz(k, n, n), 0);
  // The order so far is z, a, m. "A" matches "a" and only replaces its data; deleting "z" leaves
  // a, m; setting "z" again appends it, giving a, m, z.
  ASSERT_EQ(SetSz(k, L"A", L"again"), 0);  // keeps its place
  ASSERT_EQ(RegDeleteValueW(k, L"z"), 0);
  ASSERT_EQ(SetSz(k, L"z", L"new"), 0);  // a new value goes last
  EXPECT_EQ(ValueNames(k), (std::vector<std::wstring>{L"a", L"m", L"z"}));
  // The order survives the hive file.
  OrvTestResetPlatformState();
  // Opened after the reset, so the names listed below come from the parsed hive file.
  Key again;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Order", 0, KEY_READ, &again.h), 0);
  EXPECT_EQ(ValueNames(again), (std::vector<std::wstring>{L"a", L"m", L"z"}));
  EXPECT_EQ(SubkeyNames(again).back(), L"_x");
}

// Every value's bytes come back exactly, from memory and from the hive file.
TEST_F(RegistryTest, RawBytesSurviveExactly) {
  // All 256 byte values once, so that no byte gets special treatment in a binary value.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back((char)i);
  // Units that plain UTF-8 text cannot carry or that clash with the file's syntax: a lone
  // surrogate (0xD800), a value one above the last code point (0x110000), quotes, backslash,
  // control characters and a bracket. With the final 0 that makes 11 units.
  const wchar_t odd[] = {(wchar_t)0xD800, (wchar_t)0x110000, L'"', L'\\', L'\n', L'\r', L'\t', 1, 0x7F, L']', 0};
  // Covers the type and the bytes separately, since the registry does not require them to agree: a
  // REG_SZ of 5 bytes is not a whole number of characters, and a REG_DWORD may hold 2 bytes.
  // Lengths are given explicitly where zeros are embedded; L"one\0two\0\0" is 3 + 1 + 3 + 1 + 1 =
  // 9 units.
  const struct {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {L"", REG_SZ, Sz(L"default")},
      {L"terminated", REG_SZ, Sz(L"hello \u00e9\u4e2d\U0001F600")},
      {L"unterminated", REG_SZ, Units(L"abc")},
      {L"odd length", REG_SZ, Bytes("abcde", 5)},
      {L"zero length", REG_SZ, std::string()},
      {L"just a terminator", REG_EXPAND_SZ, Sz(L"")},
      {L"embedded nul", REG_SZ, Units(std::wstring(L"a\0b\0", 4))},
      {L"escapes and non-code-points", REG_SZ, Units(std::wstring(odd, 11))},
      {L"expand", REG_EXPAND_SZ, Sz(L"%TEMP%\\x")},
      {L"multi", REG_MULTI_SZ, Units(std::wstring(L"one\0two\0\0", 9))},
      {L"dword", REG_DWORD, Bytes("\x2a\0\0\0", 4)},
      {L"short dword", REG_DWORD, Bytes("\x01\x02", 2)},
      {L"qword", REG_QWORD, Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {L"binary", REG_BINARY, all},
      {L"empty binary", REG_BINARY, std::string()},
      {L"type 99", 99, Bytes("\xff", 1)},
      {L"name \"with\" \\ and \n", REG_NONE, std::string()},
  };
  Key k;
  // The key name holds brackets, quotes and a space, which the hive file also uses in its own key
  // and value lines.
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\Bytes\\[odd] \"key\"", k);
  for (const auto& c : cases) ASSERT_EQ(Set(k, c.name, c.type, c.bytes), 0) << c.name;
  // Run twice, on the live key and on the reloaded one, so a failure tells whether storing or the
  // file format lost something. An ASSERT inside leaves only the lambda.
  auto check = [&](HKEY key) {
    for (const auto& c : cases) {
      std::string b;
      DWORD type = 0;
      ASSERT_EQ(Get(key, c.name, b, &type), 0) << c.name;
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(b, c.bytes) << c.name;
    }
  };
  check(k);
  OrvTestResetPlatformState();  // drop the copy in memory: read the file
  Key again;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Bytes\\[odd] \"key\"", 0, KEY_READ, &again.h), 0);
  check(again);
  const std::string text = ReadFile(HivePath("HKLM.hive"));
  // The last bytes are the UTF-8 form of U+00E9: text is stored readable wherever it can be.
  EXPECT_NE(text.find("\"terminated\"=sz:\"hello \xc3\xa9"), std::string::npos) << text;
  // The bytes 2a 00 00 00 are a little-endian number, written as 0x0000002a.
  EXPECT_NE(text.find("\"dword\"=dword:0x0000002a"), std::string::npos);
  // Five bytes cannot be split into characters, so the value falls back to hex with its type
  // number: type 1 is REG_SZ, and 61 to 65 are the letters a to e.
  EXPECT_NE(text.find("\"odd length\"=hex(1):6162636465"), std::string::npos);
  // The two units that are not valid code points appear as numeric escapes instead of being
  // replaced or dropped.
  EXPECT_NE(text.find("\\u{D800}\\u{110000}"), std::string::npos);
}

TEST_F(RegistryTest, QueryReportsSizesAndNeverAddsATerminator) {
  Key k;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Q", k);
  ASSERT_EQ(SetSz(k, L"s", L"abcd"), 0);
  DWORD type = 0, cb = 0;
  ASSERT_EQ(RegQueryValueExW(k, L"s", nullptr, &type, nullptr, &cb), 0);
  EXPECT_EQ(type, REG_SZ);
  // Sizes are in bytes and include the stored terminator: 4 characters plus 1.
  EXPECT_EQ(cb, 5 * sizeof(wchar_t));
  // Room for 2 of the 5 units, so the call must fail and still report the full size needed.
  wchar_t small[2];
  cb = sizeof small;
  // Cleared first, so the check below proves that the failing call set the last error as well as
  // returning it.
  SetLastError(0);
  EXPECT_EQ(RegQueryValueExW(k, L"s", nullptr, &type, (LPBYTE)small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 5 * sizeof(wchar_t));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  ASSERT_EQ(Set(k, L"u", REG_SZ, Units(L"xy")), 0);
  wchar_t buf[8];
  // Filled with a marker so that a terminator written after the data would show: "xy" fills buf[0]
  // and buf[1], and buf[2] must still be '#'.
  std::fill(std::begin(buf), std::end(buf), L'#');
  cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k, L"u", nullptr, nullptr, (LPBYTE)buf, &cb), 0);
  EXPECT_EQ(cb, 2 * sizeof(wchar_t));
  EXPECT_EQ(buf[2], L'#');
  // Type and existence only.
  EXPECT_EQ(RegQueryValueExW(k, L"u", nullptr, &type, nullptr, nullptr), 0);
  // subkeys starts at 9 so that the expected 1 can only come from the call.
  DWORD n = 0, maxName = 0, maxData = 0, subkeys = 9, maxSub = 0;
  Key c;
  MustCreate(k, L"LongerChildName", c);
  // Name lengths count characters without the terminator ("LongerChildName" is 15, "s" and "u" are
  // 1), while the data size is in bytes: the largest value is "abcd" with its terminator, 5 units.
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &n, &maxName, &maxData,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(maxSub, 15u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(maxName, 1u);
  EXPECT_EQ(maxData, 5 * sizeof(wchar_t));
}

// Unlike RegQueryValueExW, RegGetValueW filters by type, adds a missing terminator and expands
// environment strings. cb is both input and output, so it is set again before each call that
// passes a buffer.
TEST_F(RegistryTest, GetValueChecksTypesAndTerminatesStrings) {
  Key k;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Get", k);
  ASSERT_EQ(Set(k, L"unterminated", REG_SZ, Units(L"abc")), 0);
  ASSERT_EQ(Set(k, L"n", REG_DWORD, Bytes("\x07\0\0\0", 4)), 0);
  ASSERT_EQ(Set(k, L"exp", REG_EXPAND_SZ, Sz(L"<%ORV_REG_GET_TEST%>")), 0);
  // Gives the expansion a known result, so "<%ORV_REG_GET_TEST%>" must come back as exactly "<v>".
  setenv("ORV_REG_GET_TEST", "v", 1);
  wchar_t buf[32];
  DWORD type = 0, cb = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Get", L"unterminated", RRF_RT_REG_SZ, &type, buf, &cb), 0);
  // Three units are stored and four are reported, because the added terminator is counted.
  EXPECT_EQ(cb, 4 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(buf), L"abc");
  cb = 0;
  // A size query counts the added terminator too; otherwise a caller allocating that size would be
  // one unit short.
  ASSERT_EQ(RegGetValueW(k, nullptr, L"unterminated", RRF_RT_ANY, nullptr, nullptr, &cb), 0);
  EXPECT_EQ(cb, 4 * sizeof(wchar_t));
  DWORD n = 0;
  cb = sizeof n;
  EXPECT_EQ(RegGetValueW(k, nullptr, L"n", RRF_RT_DWORD, &type, &n, &cb), 0);
  EXPECT_EQ(n, 7u);
  cb = sizeof buf;
  EXPECT_EQ(RegGetValueW(k, nullptr, L"n", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_UNSUPPORTED_TYPE);
  cb = sizeof buf;
  // Asking for REG_EXPAND_SZ without RRF_NOEXPAND contradicts itself, since expansion turns the
  // result into a REG_SZ. The next call adds the flag and gets the raw text.
  EXPECT_EQ(RegGetValueW(k, nullptr, L"exp", RRF_RT_REG_EXPAND_SZ, &type, buf, &cb), ERROR_INVALID_PARAMETER);
  cb = sizeof buf;
  ASSERT_EQ(RegGetValueW(k, nullptr, L"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf, &cb), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(std::wstring(buf), L"<%ORV_REG_GET_TEST%>");
  cb = sizeof buf;
  // A REG_EXPAND_SZ value passes a REG_SZ filter because it is expanded first, and the type
  // reported is that of the result.
  ASSERT_EQ(RegGetValueW(k, nullptr, L"exp", RRF_RT_REG_SZ, &type, buf, &cb), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::wstring(buf), L"<v>");
  unsetenv("ORV_REG_GET_TEST");
  // Two bytes do not hold even one character. The size reported back is still the full 4 units,
  // terminator included.
  cb = 2;
  EXPECT_EQ(RegGetValueW(k, nullptr, L"unterminated", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, buf, &cb),
            ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4 * sizeof(wchar_t));
  EXPECT_EQ(RegGetValueW(k, L"Missing", L"x", RRF_RT_ANY, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
}

// One call per row, each expected to fail. Because a refused call changes nothing, the rows can
// share k, which has one subkey "Child" and one value "v"; the enumeration rows depend on exactly
// that content. A new row that succeeds would disturb the others.
TEST_F(RegistryTest, ErrorTable) {
  Key k, sub, ro;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Err", k);
  MustCreate(k, L"Child\\Grandchild", sub);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Err", 0, KEY_READ, &ro.h), 0);
  ASSERT_EQ(SetSz(k, L"v", L"x"), 0);
  // A non-null start value. It is never closed, as no row is expected to open anything.
  HKEY out = (HKEY)1;
  wchar_t name[4];
  DWORD cch = 0;
  // One character over the limit of 255 for a key name.
  const std::wstring longName(256, L'n');
  const HKEY bogus = (HKEY)(uintptr_t)0x123450;
  const struct {
    const char* what;
    std::function<LONG()> call;
    LONG expected;
  } cases[] = {
      {"open missing", [&] { return RegOpenKeyExW(k, L"Nope", 0, KEY_READ, &out); }, ERROR_FILE_NOT_FOUND},
      {"open leading \\", [&] { return RegOpenKeyExW(k, L"\\Child", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
      {"open doubled \\", [&] { return RegOpenKeyExW(k, L"Child\\\\Grandchild", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
      {"create doubled \\", [&] { return RegCreateKeyExW(k, L"a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); }, ERROR_BAD_PATHNAME},
      {"create name too long", [&] { return RegCreateKeyExW(k, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); }, ERROR_INVALID_PARAMETER},
      {"open null result", [&] { return RegOpenKeyExW(k, L"Child", 0, KEY_READ, nullptr); }, ERROR_INVALID_PARAMETER},
      {"open bad handle", [&] { return RegOpenKeyExW(bogus, L"Child", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"open null handle", [&] { return RegOpenKeyExW(nullptr, L"Child", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"query missing", [&] { DWORD cb = 0; return RegQueryValueExW(k, L"w", nullptr, nullptr, nullptr, &cb); }, ERROR_FILE_NOT_FOUND},
      {"query data without size", [&] { BYTE b[4]; return RegQueryValueExW(k, L"v", nullptr, nullptr, b, nullptr); }, ERROR_INVALID_PARAMETER},
      {"set without KEY_SET_VALUE", [&] { return SetSz(ro, L"v", L"y"); }, ERROR_ACCESS_DENIED},
      {"delete value without KEY_SET_VALUE", [&] { return RegDeleteValueW(ro, L"v"); }, ERROR_ACCESS_DENIED},
      {"set null data with a size", [&] { return RegSetValueExW(k, L"v", 0, REG_BINARY, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"delete missing value", [&] { return RegDeleteValueW(k, L"w"); }, ERROR_FILE_NOT_FOUND},
      {"delete key with subkeys", [&] { return RegDeleteKeyW(k, L"Child"); }, ERROR_ACCESS_DENIED},
      {"delete missing key", [&] { return RegDeleteKeyW(k, L"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete tree of missing key", [&] { return RegDeleteTreeW(k, L"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete a hive root", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, L""); }, ERROR_ACCESS_DENIED},
      {"enum keys past the end", [&] { cch = 4; return RegEnumKeyExW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_NO_MORE_ITEMS},
      {"enum key name too small", [&] { cch = 4; return RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_MORE_DATA},
      {"enum values past the end", [&] { cch = 4; return RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_NO_MORE_ITEMS},
      {"enum value name too small", [&] { cch = 1; return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_MORE_DATA},
      {"notify filter 0", [&] { return RegNotifyChangeKeyValue(k, FALSE, 0, nullptr, FALSE); }, ERROR_INVALID_PARAMETER},
      {"notify unknown filter bit", [&] { return RegNotifyChangeKeyValue(k, FALSE, 0x40, nullptr, FALSE); }, ERROR_INVALID_PARAMETER},
      {"notify async without event", [&] { return RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE); }, ERROR_INVALID_PARAMETER},
      {"close bad handle", [&] { return RegCloseKey(bogus); }, ERROR_INVALID_HANDLE},
      {"close null", [&] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Cleared before every row, so a match below shows that this call set the last error and that
    // it is not left over from the row before.
    SetLastError(0);
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(GetLastError(), (DWORD)c.expected) << c.what;
  }
  // A too-small enumeration buffer reports what it needs, terminator included.
  cch = 4;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // "Child" has 5 characters and needs one more for the terminator. The buffer offered 4.
  EXPECT_EQ(cch, 6u);
  // Nothing above left a handle behind, and the roots close harmlessly.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Only k, sub and ro remain. The predefined roots are not counted, and a failing call that
  // leaked a handle would raise the number.
  EXPECT_EQ(OrvTestLiveRegistryHandleCount(), 3u);
}

TEST_F(RegistryTest, OpenAndCreateForms) {
  EXPECT_EQ((uintptr_t)HKEY_CLASSES_ROOT, (uintptr_t)0xFFFFFFFF80000000ull);  // sign-extended
  EXPECT_EQ((uintptr_t)HKEY_CURRENT_CONFIG, (uintptr_t)0xFFFFFFFF80000005ull);
  Key k, same, deep, wow;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Forms\\a\\b\\c", deep);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Forms", 0, KEY_ALL_ACCESS, &k.h), 0);
  // With RegOpenKeyExW an empty path gives a separate handle that needs its own close. RegOpenKeyW
  // with a null path, further down, hands back the same handle.
  ASSERT_EQ(RegOpenKeyExW(k, L"", 0, KEY_READ, &same.h), 0);  // a new handle to the same key
  EXPECT_NE(same.h, k.h);
  EXPECT_EQ(SubkeyNames(same), std::vector<std::wstring>{L"a"});
  // One trailing backslash is accepted, whereas ErrorTable has leading and doubled ones refused.
  // The 64-bit view flag is accepted and leads to the same key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Forms\\a\\b\\", 0, KEY_READ | KEY_WOW64_64KEY, &wow.h), 0);
  EXPECT_EQ(SubkeyNames(wow), std::vector<std::wstring>{L"c"});
  // The parent's rights are not checked when creating below it.
  Key readOnly, created;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Forms", 0, KEY_READ, &readOnly.h), 0);
  EXPECT_EQ(Create(readOnly, L"new", created), 0);
  // Creates the missing levels on the way. The size of 8 bytes is "x" plus its terminator at 4
  // bytes each.
  EXPECT_EQ(RegSetKeyValueW(k, L"made\\by\\setkeyvalue", L"v", REG_SZ, Sz(L"x").data(), 8), 0);
  EXPECT_EQ(GetOr(k, L"made\\by\\setkeyvalue", L"v"), Sz(L"x"));
  // A plain HKEY on purpose: the call returns k's own handle, and a Key would close it a second
  // time.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyW(k, nullptr, &again), 0);
  EXPECT_EQ(again, k.h);
  // Handle values are never reused.
  HKEY first = nullptr, second = nullptr;
  ASSERT_EQ(RegOpenKeyExW(k, L"a", 0, KEY_READ, &first), 0);
  ASSERT_EQ(RegCloseKey(first), 0);
  // The second close must fail instead of hitting some other key, which is why the next open has
  // to give a different value.
  EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
  ASSERT_EQ(RegOpenKeyExW(k, L"a", 0, KEY_READ, &second), 0);
  EXPECT_NE(first, second);
  // Compared before and after, so the check does not depend on how many handles the test holds at
  // this point.
  const size_t live = OrvTestLiveRegistryHandleCount();
  ASSERT_EQ(RegCloseKey(second), 0);
  EXPECT_EQ(OrvTestLiveRegistryHandleCount(), live - 1);
}

TEST_F(RegistryTest, DeleteTreeAndNullSubkeyEmptiesTheKey) {
  Key k, a;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Tree", k);
  // The handle refers to the deepest key, so deleting the tree two levels higher also has to mark
  // this one as deleted.
  MustCreate(k, L"a\\b\\c", a);
  ASSERT_EQ(SetSz(k, L"v", L"x"), 0);
  ASSERT_EQ(SetSz(a, L"w", L"y"), 0);
  Key other;
  MustCreate(k, L"other", other);
  ASSERT_EQ(RegDeleteTreeW(k, L"a"), 0);
  EXPECT_EQ(SubkeyNames(k), std::vector<std::wstring>{L"other"});
  std::string b;
  EXPECT_EQ(Get(a, L"w", b), ERROR_KEY_DELETED);
  // With a null subkey the key loses its subkeys and values but stays itself, so k can be used
  // again below.
  ASSERT_EQ(RegDeleteTreeW(k, nullptr), 0);
  EXPECT_TRUE(SubkeyNames(k).empty());
  EXPECT_TRUE(ValueNames(k).empty());
  // "<no value>" and not "<no key>" is the point here: the emptied key still opens.
  EXPECT_EQ(GetOr(HKEY_CURRENT_USER, L"Software\\Tree", L"v"), "<no value>");
  // A leaf goes with RegDeleteKeyExW.
  Key leaf;
  MustCreate(k, L"leaf", leaf);
  // The name matches in any case, and the open handle in leaf does not keep the key from being
  // deleted.
  EXPECT_EQ(RegDeleteKeyExW(k, L"LEAF", KEY_WOW64_64KEY, 0), 0);
  EXPECT_TRUE(SubkeyNames(k).empty());
}

// Every call through a handle whose key went away gives 1018, and a key made again under the
// same name is a new key that the old handle does not follow.
TEST_F(RegistryTest, DeletedKeyGives1018AndStaysDeleted) {
  Key parent, k;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Gone", parent);
  MustCreate(parent, L"Victim", k);
  ASSERT_EQ(SetSz(k, L"v", L"x"), 0);
  ASSERT_EQ(RegDeleteTreeW(parent, L"Victim"), 0);
  Key again;
  // Same name, new key: k must go on failing although its path exists again.
  MustCreate(parent, L"Victim", again);
  ASSERT_EQ(SetSz(again, L"v", L"new"), 0);
  HKEY out = nullptr;
  wchar_t name[32];
  DWORD cch = 32, cb = 0;
  // Every row goes through the old handle k. The set and delete rows use the value name that the
  // new key also has, so an old handle that found its key by path would be caught changing it.
  const struct {
    const char* what;
    std::function<LONG()> call;
  } calls[] = {
      {"query", [&] { return RegQueryValueExW(k, L"v", nullptr, nullptr, nullptr, &cb); }},
      {"set", [&] { return SetSz(k, L"v", L"y"); }},
      {"delete value", [&] { return RegDeleteValueW(k, L"v"); }},
      {"open", [&] { return RegOpenKeyExW(k, nullptr, 0, KEY_READ, &out); }},
      {"create", [&] { return RegCreateKeyExW(k, L"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); }},
      {"enum keys", [&] { return RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }},
      {"enum values", [&] { return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }},
      {"info", [&] { return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"notify", [&] { return RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), ERROR_KEY_DELETED) << c.what;
  // The new key's value is untouched by the set and delete attempts above.
  EXPECT_EQ(GetOr(parent, L"Victim", L"v"), Sz(L"new"));
  // A handle to a deleted key still has to be closed, and closing it succeeds. It is then nulled
  // so that the destructor does not close it again.
  EXPECT_EQ(RegCloseKey(k.h), ERROR_SUCCESS);
  k.h = nullptr;
}

// HKEY_CLASSES_ROOT is a view of Software\Classes in HKLM and HKCU. The setup covers the three
// situations: {A} is in both hives, {B} only in HKLM and {C} only in HKCU.
TEST_F(RegistryTest, ClassesRootMergesBothHivesAndWritesToMachine) {
  Key lm, cu;
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}", lm);
  MustCreate(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}", cu);
  ASSERT_EQ(SetSz(lm, nullptr, L"machine"), 0);
  ASSERT_EQ(SetSz(lm, L"OnlyMachine", L"m"), 0);
  ASSERT_EQ(SetSz(cu, nullptr, L"user"), 0);
  Key lmOnly, cuOnly;
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{B}", lmOnly);
  MustCreate(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{C}", cuOnly);

  EXPECT_EQ(GetOr(HKEY_CLASSES_ROOT, L"clsid\\{a}", nullptr), Sz(L"user"));  // HKCU wins
  // The merge works value by value: {A} exists in HKCU, yet a value found only in HKLM still shows
  // through.
  EXPECT_EQ(GetOr(HKEY_CLASSES_ROOT, L"CLSID\\{A}", L"OnlyMachine"), Sz(L"m"));
  Key clsid;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &clsid.h), 0);
  // The union of both hives, with {A} listed once.
  EXPECT_EQ(SubkeyNames(clsid), (std::vector<std::wstring>{L"{A}", L"{B}", L"{C}"}));
  Key a;
  ASSERT_EQ(RegOpenKeyExW(clsid, L"{A}", 0, KEY_READ, &a.h), 0);
  // The default value is in both hives but is listed once, under its empty name.
  EXPECT_EQ(ValueNames(a), (std::vector<std::wstring>{L"", L"OnlyMachine"}));

  // Writes through the classes view land in HKLM.
  Key created;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"CLSID\\{D}\\InprocServer32", created), 0);
  ASSERT_EQ(SetSz(created, nullptr, L"lib.so"), 0);
  EXPECT_EQ(GetOr(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{D}\\InprocServer32", nullptr), Sz(L"lib.so"));
  EXPECT_EQ(GetOr(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{D}", nullptr), "<no key>");
  Key viaCu;
  // {C} exists only in HKCU so far. Writing through the view does not touch that key but makes one
  // with the same path in HKLM.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{C}", 0, KEY_ALL_ACCESS, &viaCu.h), 0);
  ASSERT_EQ(SetSz(viaCu, L"x", L"1"), 0);
  EXPECT_EQ(GetOr(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{C}", L"x"), Sz(L"1"));

  // A delete takes HKCU's key first, then HKLM's.
  ASSERT_EQ(RegDeleteKeyW(clsid, L"{A}"), 0);
  EXPECT_EQ(GetOr(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}", nullptr), "<no key>");
  // With HKCU's key gone, HKLM's default value, hidden until now, shows through. It takes a second
  // delete to remove the key from the view, and the third finds nothing.
  EXPECT_EQ(GetOr(HKEY_CLASSES_ROOT, L"CLSID\\{A}", nullptr), Sz(L"machine"));
  ASSERT_EQ(RegDeleteKeyW(clsid, L"{A}"), 0);
  EXPECT_EQ(GetOr(HKEY_CLASSES_ROOT, L"CLSID\\{A}", nullptr), "<no key>");
  EXPECT_EQ(RegDeleteKeyW(clsid, L"{A}"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, UsersAndCurrentConfigAreEmptyAndReadOnly) {
  // k and sub are declared inside the loop, so the handles of one root are closed before the next
  // is tried.
  for (HKEY root : {HKEY_USERS, HKEY_CURRENT_CONFIG}) {
    Key k, sub;
    ASSERT_EQ(RegOpenKeyExW(root, nullptr, 0, KEY_READ, &k.h), 0);
    EXPECT_TRUE(SubkeyNames(k).empty());
    // Opening a missing key gives the ordinary error; only creating and setting are denied.
    EXPECT_EQ(RegOpenKeyExW(root, L"S-1-5-18", 0, KEY_READ, &sub.h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Create(root, L"x", sub), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetSz(root, L"v", L"x"), ERROR_ACCESS_DENIED);
  }
}

TEST_F(RegistryTest, DeniedWritesFromTheAidAndTheEnvironment) {
  Key k;
  // Opened with full access before the denial, to show that rights already granted do not get
  // round it.
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\Locked\\Inner", k);
  ASSERT_EQ(SetSz(k, L"v", L"before"), 0);
  // The root's long name and another letter case must match the same key that the later call names
  // as HKLM.
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKEY_LOCAL_MACHINE\\software\\LOCKED"));
  Key w, r, c;
  const struct {
    const char* what;
    std::function<LONG()> call;
  } denied[] = {
      {"open for writing", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Locked\\Inner", 0, KEY_WRITE, &w.h); }},
      {"open with KEY_SET_VALUE", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Locked", 0, KEY_SET_VALUE, &w.h); }},
      {"create below", [&] { return Create(HKEY_LOCAL_MACHINE, L"Software\\Locked\\New", c); }},
      {"set through an open handle", [&] { return SetSz(k, L"v", L"after"); }},
      {"delete value", [&] { return RegDeleteValueW(k, L"v"); }},
      {"delete key", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Locked\\Inner"); }},
      {"delete a tree holding it", [&] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software"); }},
  };
  for (const auto& d : denied) EXPECT_EQ(d.call(), ERROR_ACCESS_DENIED) << d.what;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Locked\\Inner", 0, KEY_READ, &r.h), 0);
  EXPECT_EQ(GetOr(HKEY_LOCAL_MACHINE, L"Software\\Locked\\Inner", L"v"), Sz(L"before"));
  Key beside;
  // A sibling of the denied key is still writable.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Open", beside), 0);
  ASSERT_TRUE(OrvRegistryAllowWrites(L"HKLM\\Software\\Locked"));
  // The same old handle works again, so the denial is checked at each write and not stored in the
  // handle.
  EXPECT_EQ(SetSz(k, L"v", L"after"), 0);

  // The environment's list, and HKCR naming the classes of both hives.
  setenv("ORV_REGISTRY_DENY_WRITE", "HKCU\\Software\\A; HKCR\\CLSID", 1);
  // The variable is set before the reset, so the registry state built afterwards takes it into
  // account.
  OrvTestResetPlatformState();
  Key a, cls;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\A\\b", a), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(HKEY_CLASSES_ROOT, L"CLSID\\{X}", cls), ERROR_ACCESS_DENIED);
  // The same key reached by its real path instead of the classes view: denying HKCR\CLSID must
  // cover both routes. Another branch of the classes, below, stays writable.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{X}", cls), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(HKEY_CLASSES_ROOT, L"Interface\\{X}", cls), ERROR_SUCCESS);
  unsetenv("ORV_REGISTRY_DENY_WRITE");
}

TEST_F(RegistryTest, HiveFilesLiveInAPrivateFolder) {
  Key k;
  MustCreate(HKEY_CURRENT_USER, L"Software\\Files", k);
  ASSERT_EQ(SetSz(k, L"v", L"x"), 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("registry").c_str(), &st), 0);
  // The mask drops the file type bits. 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(HivePath("HKCU.hive").c_str(), &st), 0);
  // A separate lock file stands beside the hive.
  ASSERT_EQ(::stat(HivePath("HKCU.hive.lock").c_str(), &st), 0);
  const std::string text = ReadFile(HivePath("HKCU.hive"));
  // rfind with position 0 can only match at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("OrvRegistryHive 1\ngeneration=", 0), 0u) << text;
  EXPECT_NE(text.find("\n[Software\\Files] id="), std::string::npos) << text;
  EXPECT_NE(text.find("\n\"v\"=sz:\"x\"\n"), std::string::npos) << text;
  // The closing "end" line is what gives away a file cut exactly at a line end, a case the
  // corruption test relies on.
  EXPECT_EQ(text.substr(text.size() - 4), "end\n");
}

TEST_F(RegistryTest, AHiveWithoutWritePermissionRefusesWrites) {
  Key k;
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\RO", k);
  ASSERT_EQ(SetSz(k, L"v", L"x"), 0);
  const std::string before = ReadFile(HivePath("HKLM.hive"));
  ASSERT_EQ(::chmod(HivePath("HKLM.hive").c_str(), 0444), 0);
  // k was opened with full access while the file was writable, so the refusal comes from the
  // file's state at the time of the write.
  EXPECT_EQ(SetSz(k, L"v", L"y"), ERROR_ACCESS_DENIED);
  Key c;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\RO\\new", c), ERROR_ACCESS_DENIED);
  // The refused write must not linger in memory either: a reader still gets the old value, and the
  // file below is unchanged byte for byte.
  EXPECT_EQ(GetOr(HKEY_LOCAL_MACHINE, L"Software\\RO", L"v"), Sz(L"x"));
  EXPECT_EQ(ReadFile(HivePath("HKLM.hive")), before);
  Key other;  // the other hive is not affected
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\RO", other), 0);
  ::chmod(HivePath("HKLM.hive").c_str(), 0600);
}

// A hive that does not parse is reported once, reads as empty, refuses writes and stays as it is.
TEST_F(RegistryTest, CorruptOrTruncatedHiveIsReportedAndNeverOverwritten) {
  {
    // The block closes the handle before the file is damaged.
    Key k;
    MustCreate(HKEY_CURRENT_USER, L"Software\\Good", k);
    ASSERT_EQ(SetSz(k, L"v", L"a value long enough to cut"), 0);
    ASSERT_EQ(SetSz(k, L"w", L"x"), 0);
  }
  const std::string good = ReadFile(HivePath("HKCU.hive"));
  // Cuts inside the quoted text: the part up to the opening quote is 8 characters, so 12 leaves "a
  // va" with no closing quote.
  const size_t cut = good.find("\"v\"=sz:\"a value") + 12;
  // Each text is the good file with one fault. "\q" is no known escape and 0xff cannot occur in
  // UTF-8. Renaming "w" to "V" collides with "v" because names ignore case. An empty file counts
  // as damaged too, not as an empty hive. The garbage literal is split because the E of "ELF"
  // would otherwise be read as part of the hex escape.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"truncated mid-line", good.substr(0, cut)},
      {"truncated at a line end", good.substr(0, good.find("\"w\""))},
      {"garbage", "\x7f" "ELF not a hive at all\n"},
      {"empty file", ""},
      {"bad escape", std::string(good).replace(good.find("a value"), 1, "\\q")},
      {"invalid UTF-8", std::string(good).replace(good.find("a value"), 1, "\xff")},
      {"key without parent", std::string(good).replace(good.find("[Software\\Good]"), 15, "[Nowhere\\Good]")},
      {"duplicate value", std::string(good).replace(good.find("\"w\""), 3, "\"V\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the copy in memory first, so that the next open has to parse the damaged file.
    OrvTestResetPlatformState();
    WriteFile(HivePath("HKCU.hive"), c.text);
    OrvDebugOutputCaptureBegin();
    Key k;
    // Readers see a missing key and not a corruption error, because the hive reads as empty. Only
    // writes report the corruption.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Good", 0, KEY_READ, &k.h), ERROR_FILE_NOT_FOUND);
    Key root;
    // The root opens even with full access, so the refusals below come from the writes themselves.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_ALL_ACCESS, &root.h), 0);
    EXPECT_TRUE(SubkeyNames(root).empty());
    Key c2;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\New", c2), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(SetSz(root, L"v", L"x"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegDeleteTreeW(root, nullptr), ERROR_REGISTRY_CORRUPT);
    const auto lines = OrvDebugOutputCaptureTake();
    OrvDebugOutputCaptureEnd();
    // Several reads and writes touched the damaged hive, but only one line was reported.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"HKCU.hive"), std::wstring::npos);
    EXPECT_EQ(ReadFile(HivePath("HKCU.hive")), c.text);
    Key lm;  // the other hive still works
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Fine", lm), 0);
  }
  // Put back a good file and it is read again.
  WriteFile(HivePath("HKCU.hive"), good);
  // No reset comes before this read, so the registry has to notice by itself that the file was
  // replaced.
  EXPECT_EQ(GetOr(HKEY_CURRENT_USER, L"Software\\Good", L"w"), Sz(L"x"));
}

// Damaged files of every kind either parse or are refused; none crashes or over-reads (run under
// the sanitizers), and a refused one is never written.
TEST_F(RegistryTest, RandomlyDamagedHivesNeverCrash) {
  {
    // Writes one value of each notation so that the random edits reach all of the parser's
    // branches: text with escapes, multi-string, both number sizes, binary, and an unknown type
    // holding a lone surrogate.
    Key k;
    MustCreate(HKEY_CURRENT_USER, L"Software\\Fuzz\\\"quoted\"\\[x]", k);
    ASSERT_EQ(Set(k, L"s", REG_SZ, Sz(L"t\u00e9xt \"q\" \\ \n")), 0);
    ASSERT_EQ(Set(k, L"m", REG_MULTI_SZ, Units(std::wstring(L"a\0b\0\0", 5))), 0);
    ASSERT_EQ(Set(k, L"d", REG_DWORD, Bytes("\1\2\3\4", 4)), 0);
    ASSERT_EQ(Set(k, L"q", REG_QWORD, Bytes("\1\2\3\4\5\6\7\x8", 8)), 0);
    ASSERT_EQ(Set(k, L"b", REG_BINARY, Bytes("\xde\xad", 2)), 0);
    ASSERT_EQ(Set(k, L"u", 77, Units(std::wstring(1, (wchar_t)0xDFFF))), 0);
  }
  const std::string good = ReadFile(HivePath("HKCU.hive"));
  // Mostly characters that mean something in a hive file, plus bytes that break UTF-8, so that
  // edits tend to hit syntax and not just change text. The draws below use sizeof pool - 1 to
  // leave out the terminator.
  const char pool[] = "[]\"\\=:@(){}ux0123456789abcdefhqwordsz \n\r\t\x80\xc3\xff";
  // A fixed seed repeats the same 300 files on every run, so a failure can be reproduced.
  uint32_t seed = 12345;
  // A linear congruential generator that wraps at 32 bits. The lowest bits of such a generator
  // repeat after very few steps, so 8 bits are shifted out before callers take a small remainder.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int i = 0; i < 300; ++i) {
    std::string text = good;
    const int edits = 1 + (int)(next() % 4);
    // An earlier edit may have removed everything, and the remainder by text.size() would then
    // divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = next() % text.size();
      switch (next() % 4) {
        case 0: text[at] = pool[next() % (sizeof pool - 1)]; break;
        // Removes 1 to 8 characters. erase stops at the end of the string, so running past it is
        // harmless.
        case 1: text.erase(at, 1 + next() % 8); break;
        case 2: text.insert(at, 1, pool[next() % (sizeof pool - 1)]); break;
        case 3: text.resize(at); break;
      }
    }
    OrvTestResetPlatformState();
    WriteFile(HivePath("HKCU.hive"), text);
    OrvDebugOutputCaptureBegin();
    Key k;
    const LONG open = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Fuzz", 0, KEY_ALL_ACCESS, &k.h);
    // Both results are legitimate: an edit may leave the key intact, rename it, or spoil the file,
    // which then reads as empty.
    EXPECT_TRUE(open == ERROR_SUCCESS || open == ERROR_FILE_NOT_FOUND) << open;
    // Walks the names so that whatever the parser accepted is also read, not merely loaded.
    if (open == ERROR_SUCCESS) (void)ValueNames(k), (void)SubkeyNames(k);
    Key root;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_ALL_ACCESS, &root.h), 0);
    // The open cannot tell a refused hive from one whose key was renamed, since both give
    // ERROR_FILE_NOT_FOUND. A write can: only a refused hive answers ERROR_REGISTRY_CORRUPT.
    const LONG set = SetSz(root, L"probe", L"x");
    const bool reported = !OrvDebugOutputCaptureTake().empty();
    OrvDebugOutputCaptureEnd();
    // The two outcomes exclude each other: refused means reported and left byte for byte as it
    // was, accepted means written without a report.
    if (set == ERROR_REGISTRY_CORRUPT) {
      EXPECT_TRUE(reported);
      EXPECT_EQ(ReadFile(HivePath("HKCU.hive")), text);
    } else {
      EXPECT_EQ(set, ERROR_SUCCESS);
      EXPECT_FALSE(reported);
    }
  }
}

// ---- change waits in one process

class RegistryWaitTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the keys below are created in the environment it sets
    // up.
    RegistryTest::SetUp();
    MustCreate(HKEY_CURRENT_USER, L"Software\\Watched", key_);
    MustCreate(key_, L"Child", child_);
    // Auto-reset and initially unset: each successful wait on it uses up the signal.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    CloseHandle(event_);
    RegistryTest::TearDown();
  }
  // Polls without blocking. A true result also clears the event, so calling it a second time asks
  // about a new signal.
  bool Fired() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  // Starts an asynchronous wait and returns at once. Each call covers one wake, so tests arm again
  // before expecting another.
  LONG Arm(HKEY k, BOOL subtree, DWORD filter) { return RegNotifyChangeKeyValue(k, subtree, filter, event_, TRUE); }

  Key key_, child_;
  HANDLE event_ = nullptr;
};

// In-process writes wake waiters inside the write call, so the event's state right after it is
// exact: each filter fires on its own kind of change, in the key or in the subtree as asked.
TEST_F(RegistryWaitTest, FiltersAndSubtreeDecideWhatWakes) {
  // The rows run in order and build on each other: the delete row removes the "v" set before it,
  // and "New" is created in one row and deleted in another. "New2" is a different name because
  // creating an existing key would change nothing.
  const struct {
    const char* what;
    BOOL subtree;
    DWORD filter;
    std::function<void()> change;
    bool fires;
  } cases[] = {
      {"value set, last-set", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { SetSz(key_, L"v", L"1"); }, true},
      {"value set, name only", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { SetSz(key_, L"v", L"2"); }, false},
      {"value deleted, last-set", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { RegDeleteValueW(key_, L"v"); }, true},
      {"subkey created, name", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { Key k; Create(key_, L"New", k); }, true},
      {"subkey created, last-set only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { Key k; Create(key_, L"New2", k); }, false},
      {"subkey deleted, name", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { RegDeleteKeyW(key_, L"New"); }, true},
      {"grandchild value, key only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { SetSz(child_, L"g", L"1"); }, false},
      {"grandchild value, subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, [&] { SetSz(child_, L"g", L"2"); }, true},
      {"deep key, subtree", TRUE, REG_NOTIFY_CHANGE_NAME, [&] { Key k; Create(child_, L"a\\b", k); }, true},
      {"attributes never fire", TRUE, REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY, [&] { SetSz(key_, L"v", L"3"); Key k; Create(key_, L"c", k); }, false},
      {"another key", TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, [&] { Key k; Create(HKEY_CURRENT_USER, L"Software\\Elsewhere", k); SetSz(k, L"v", L"1"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Key k;  // a fresh handle per case, so its snapshot is taken now
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Watched", 0, KEY_NOTIFY, &k.h), 0);
    ASSERT_EQ(Arm(k, c.subtree, c.filter | REG_NOTIFY_THREAD_AGNOSTIC), 0);
    // Changes made by earlier rows must not count for a handle opened after them.
    EXPECT_FALSE(Fired());
    c.change();
    EXPECT_EQ(Fired(), c.fires);
    RegCloseKey(k.h);  // closing also sets a pending wait's event
    // Nulled so that the destructor does not close the handle twice. The event set by the close is
    // then used up, or the next row would start out signalled.
    k.h = nullptr;
    (void)Fired();
  }
}

// A change made while nobody waits (between two waits, or before the first) wakes the next wait.
TEST_F(RegistryWaitTest, AChangeBetweenWaitsIsNotLost) {
  // key_ has been open since SetUp, so this change is newer than what the handle last saw and the
  // synchronous wait below returns without another thread.
  ASSERT_EQ(SetSz(key_, L"v", L"before any wait"), 0);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), 0);  // at once
  ASSERT_EQ(Arm(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET), 0);
  EXPECT_FALSE(Fired());  // the snapshot was renewed when the last wait returned
  ASSERT_EQ(SetSz(key_, L"v", L"1"), 0);
  ASSERT_TRUE(Fired());
  // Nobody is waiting here, as the wake above used up the wait. The two writes must produce one
  // immediate wake on the next arm and nothing on the one after it.
  ASSERT_EQ(SetSz(key_, L"v", L"2"), 0);  // between the two waits
  ASSERT_EQ(SetSz(key_, L"v", L"3"), 0);  // merged into the same wake
  ASSERT_EQ(Arm(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET), 0);
  EXPECT_TRUE(Fired());
  ASSERT_EQ(Arm(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET), 0);
  EXPECT_FALSE(Fired());
}

// Runs a synchronous wait on another thread; `done` is set when it returns.
struct WaitThread {
  // Manual-reset, so that Returned can be asked several times and stays true once the call has
  // come back.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts at -1, which no test expects as a result. It is atomic because the worker writes it and
  // the test reads it.
  std::atomic<LONG> result{-1};
  std::thread thread;
  WaitThread(HKEY k, BOOL subtree, DWORD filter) {
    // The arguments are captured by value since the constructor's parameters are gone while the
    // thread still runs. The thread starts in the constructor's body, after done and result have
    // been initialised.
    thread = std::thread([=, this] {
      result = RegNotifyChangeKeyValue(k, subtree, filter, nullptr, FALSE);
      // Set after the result is stored, so a test that saw Returned() succeed reads the final
      // value.
      SetEvent(done);
    });
  }
  // The default limit turns a wake that never comes into a failed check; 0 only polls.
  bool Returned(DWORD ms = 10000) { return WaitForSingleObject(done, ms) == WAIT_OBJECT_0; }
  ~WaitThread() {
    // Blocks until the registry call returns, so something must end the wait before the object
    // goes out of scope. The event is closed after the join because the thread still sets it.
    if (thread.joinable()) thread.join();
    CloseHandle(done);
  }
};

// Starting the thread does not mean that it is waiting yet. Tests poll the registry's own count
// first, so that the change they make next meets a pending wait.
bool WaitPending(size_t n = 1) {
  return orvtest::WaitUntil([n] { return OrvTestRegistryPendingWaitCount() >= n; });
}

TEST_F(RegistryWaitTest, SynchronousWaitWakesOnAWriteFromAnotherThread) {
  // Watches the subtree, because the write below goes to the child and not to the watched key.
  WaitThread w(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET);
  ASSERT_TRUE(WaitPending());
  EXPECT_FALSE(w.Returned(0));
  ASSERT_EQ(SetSz(child_, L"v", L"x"), 0);
  ASSERT_TRUE(w.Returned());
  EXPECT_EQ(w.result.load(), ERROR_SUCCESS);
  EXPECT_EQ(OrvTestRegistryPendingWaitCount(), 0u);
}

TEST_F(RegistryWaitTest, ClosingTheHandleEndsAPendingWaitWith6) {
  // A plain HKEY, since the test closes it itself while the wait is pending and then uses the
  // variable for a second handle.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_NOTIFY, &k), 0);
  WaitThread w(k, FALSE, REG_NOTIFY_CHANGE_NAME);
  ASSERT_TRUE(WaitPending());
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  ASSERT_TRUE(w.Returned());
  EXPECT_EQ(w.result.load(), ERROR_INVALID_HANDLE);
  // An asynchronous wait's event is set when its handle closes.
  ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_NOTIFY, &k), 0);
  ASSERT_EQ(Arm(k, FALSE, REG_NOTIFY_CHANGE_NAME), 0);
  EXPECT_FALSE(Fired());
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_TRUE(Fired());
}

// The wait that was pending at the delete ends with success, as a wake; only calls made afterwards
// get ERROR_KEY_DELETED. Deleting the parent's tree covers child_ and key_ together.
TEST_F(RegistryWaitTest, DeletingTheWatchedKeyCompletesTheWaitThen1018) {
  WaitThread w(child_, FALSE, REG_NOTIFY_CHANGE_LAST_SET);  // a filter the delete itself does not match
  ASSERT_TRUE(WaitPending());
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Watched"), 0);
  ASSERT_TRUE(w.Returned());
  EXPECT_EQ(w.result.load(), ERROR_SUCCESS);
  EXPECT_EQ(RegNotifyChangeKeyValue(child_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_KEY_DELETED);
  // An asynchronous wait is refused by its return value straight away.
  EXPECT_EQ(Arm(key_, FALSE, REG_NOTIFY_CHANGE_NAME), ERROR_KEY_DELETED);
}

TEST_F(RegistryWaitTest, AClassesWaitWatchesBothHives) {
  Key lm, cu, view;
  MustCreate(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Thing", lm);
  MustCreate(HKEY_CURRENT_USER, L"Software\\Classes\\Thing", cu);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Thing", 0, KEY_NOTIFY, &view.h), 0);
  // Each hive is written directly and in turn while the same view handle watches. It is armed
  // again on every turn because the previous wake ended the wait.
  for (HKEY target : {lm.h, cu.h}) {
    ASSERT_EQ(Arm(view, FALSE, REG_NOTIFY_CHANGE_LAST_SET), 0);
    EXPECT_FALSE(Fired());
    ASSERT_EQ(SetSz(target, L"v", L"x"), 0);
    EXPECT_TRUE(Fired());
  }
}

}  // namespace

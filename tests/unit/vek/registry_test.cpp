// Registry access: paths and root words, string and DWORD reads against stored raw data, writes
// that create their path, listings, Exists, and the error entries of each failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekRegistry.h"
#include "test/OrvRegistryTest.h"

namespace {

// The same key as kBaseSub, but with its root word, as CVekRegistry wants it. Change both
// together: the tests write raw data through one and read it back through the other.
constexpr wchar_t kBase[] = L"HKEY_CURRENT_USER\\Software\\VekRegistryTest";
// Without the root word, for direct Win32 calls that pass HKEY_CURRENT_USER as a separate
// argument.
constexpr wchar_t kBaseSub[] = L"Software\\VekRegistryTest";

// Makes a std::wstring of its own, so that comparisons with literals go by content and not by
// pointer.
std::wstring W(const CStringW& s) { return std::wstring(s.View()); }

// The system's message text, as FormatMessageW gives it, without the trailing line break.
std::wstring SystemText(DWORD number) {
  wchar_t buf[1024];
  // No arguments are passed for insert sequences such as %1, so they have to be left as they are.
  // The result is the length without the terminator, or 0 when there is no text for the number.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number, 0, buf,
                                 1024, nullptr);
  // Built from the returned length, so a failed call gives an empty string and the uninitialized
  // buffer is not read.
  std::wstring s(buf, n);
  while (!s.empty() && (s.back() == L'\r' || s.back() == L'\n' || s.back() == L' ')) s.pop_back();
  return s;
}

// Packs a Win32 error into an HRESULT of the Win32 facility: ERROR_FILE_NOT_FOUND, which is 2,
// becomes 0x80070002. Zero would become 0x80070000 and not S_OK, so pass real errors only.
HRESULT HrOf(DWORD win32) { return (HRESULT)((win32 & 0xFFFFu) | 0x80070000u); }

std::wstring Child(const XmlNode* entry, const wchar_t* name) {
  const XmlNode* child = entry ? entry->FindChild(name) : nullptr;
  return child ? child->GetValue() : L"<none>";
}

// The entries that are not propagation entries ("Stacktrace."), oldest first.
std::vector<const XmlNode*> CauseEntries(const CVekException& e) {
  // Holds the pointers that GetEntries handed out, not copies of the entries, so the callers use
  // them inside the catch block, while the exception is alive.
  std::vector<const XmlNode*> out;
  for (const XmlNode* entry : e.GetEntries())
    if (CVekException::GetEntryCode(entry) != EVekErrorCode_Stacktrace) out.push_back(entry);
  return out;
}

// Stores raw bytes below HKEY_CURRENT_USER\<sub>, creating the key.
void PutRaw(const std::wstring& sub, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  // ASSERT_EQ needs a function returning void. When it fails it leaves just this helper: the
  // calling test is marked as failed but runs on.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void PutBytes(const wchar_t* name, DWORD type, const std::vector<unsigned char>& bytes) {
  // For an empty vector a null pointer with size 0 is passed, which stores a value without data.
  // The reading tests need that case too.
  PutRaw(kBaseSub, name, type, bytes.empty() ? nullptr : bytes.data(), (DWORD)bytes.size());
}

// The bytes of wide text as the registry keeps them, `chars` characters long (terminators included).
std::vector<unsigned char> TextBytes(const wchar_t* text, size_t chars) {
  // The count decides about the terminator: TextBytes(L"abc", 4) includes the literal's own null,
  // TextBytes(L"abc", 3) leaves the text unterminated. It must not exceed the literal's length
  // plus that null.
  std::vector<unsigned char> bytes(chars * sizeof(wchar_t));
  if (chars) std::memcpy(bytes.data(), text, bytes.size());
  return bytes;
}

// Brackets each test with a count of open registry handles. Since most tests here also drive calls
// into failure, this shows that a key is closed when an exception passes through as well as on the
// normal way out.
class RegistryTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    // Taken after the base class has set up, so handles opened by the isolation itself are part of
    // the baseline.
    handlesBefore_ = OrvTestLiveRegistryHandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(OrvTestLiveRegistryHandleCount(), handlesBefore_) << "a registry handle was left open";
    orvtest::IsolatedTest::TearDown();
  }

 private:
  size_t handlesBefore_ = 0;
};

// ---------------------------------------------------------------- paths and root words

TEST_F(RegistryTest, TheRootWordAloneOpensThePredefinedKey) {
  // The last row puts empty components around the root word; they are dropped, and the same
  // predefined key is the result.
  const struct {
    const wchar_t* path;
    HKEY key;
  } rows[] = {
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {L"HKEY_USERS", HKEY_USERS},
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {L"\\HKEY_CURRENT_USER\\\\", HKEY_CURRENT_USER},
  };
  for (const auto& row : rows) {
    CVekRegKey key = CVekRegistry::RegOpenRegKey(row.path, true, false, false);
    // Compares the handle itself: the root word alone must give the predefined constant and not a
    // newly opened key.
    EXPECT_EQ(key.Get(), row.key) << row.path;
  }
}

TEST_F(RegistryTest, EmptyComponentsOfAPathChangeNothing) {
  // Written once by the plain spelling. Each spelling below has to reach this one value.
  CVekRegistry::SetValue(kBase, L"Name", L"value");
  for (const wchar_t* path :
       {L"HKEY_CURRENT_USER\\Software\\VekRegistryTest", L"\\HKEY_CURRENT_USER\\Software\\VekRegistryTest",
        L"HKEY_CURRENT_USER\\\\Software\\\\\\VekRegistryTest\\", L"\\\\HKEY_CURRENT_USER\\Software\\VekRegistryTest\\\\",
        L"HKEY_CURRENT_USER\\software\\VEKREGISTRYTEST"}) {
    // The null default makes a miss throw, so a wrong path cannot pass as a default. The last
    // spelling differs in case: key names ignore it, although the root word does not, as the next
    // test shows.
    EXPECT_EQ(W(CVekRegistry::GetStringValue(path, L"Name", nullptr)), L"value") << path;
    EXPECT_TRUE(CVekRegistry::Exists(path, nullptr)) << path;
  }
}

TEST_F(RegistryTest, AnUnknownRootWordOrAnEmptyPathIsAnInvalidParameterForEveryFunction) {
  // The key and value exist, so the failures below come from the path's form and not from a
  // missing key.
  CVekRegistry::SetValue(kBase, L"Name", L"value");
  for (const wchar_t* path : {L"hkey_current_user\\Software\\VekRegistryTest", L"HKCU\\Software\\VekRegistryTest",
                              L"", L"\\\\\\", static_cast<const wchar_t*>(nullptr)}) {
    // The paths are plain ASCII, so copying them character by character into a narrow string for
    // the trace loses nothing.
    const std::wstring shown = path ? path : L"(null)";
    SCOPED_TRACE(std::string(shown.begin(), shown.end()));
    // Runs one call and expects a single cause. Its source function is RegOpenRegKey whichever
    // function was called, because they open their key through it, and the callers add no open or
    // read entry of their own. A failed ASSERT_EQ leaves the lambda, not the test.
    auto expect1010 = [&](auto&& call, const char* what) {
      try {
        call();
        ADD_FAILURE() << what << " did not throw";
      } catch (const CVekException& e) {
        const auto causes = CauseEntries(e);
        ASSERT_EQ(causes.size(), 1u) << what;
        EXPECT_EQ(CVekException::GetEntryCode(causes[0]), EVekErrorCode_InvalidParameter) << what;
        EXPECT_EQ(Child(causes[0], L"description"), L"Invalid function parameter.") << what;
        EXPECT_EQ(Child(causes[0], L"sourcefunction"), L"CVekRegistry::RegOpenRegKey") << what;
        EXPECT_EQ(Child(causes[0], L"sourcefile"), L"VekRegistry") << what;
      }
    };
    // The flags never soften it.
    expect1010([&] { CVekRegistry::RegOpenRegKey(path, false, false, false); }, "RegOpenRegKey");
    // The last argument asks for the default instead of an exception. That works for a missing
    // key, but not for a malformed path.
    expect1010([&] { CVekRegistry::GetDWORDValue(path, L"Name", 5, false); }, "GetDWORDValue");
    expect1010([&] { CVekRegistry::Exists(path, nullptr); }, "Exists");
    expect1010([&] { CVekRegistry::GetSubKeyNames(path); }, "GetSubKeyNames");
    expect1010([&] { CVekRegistry::GetValueNames(path, CVekRegistry::AllValueTypes); }, "GetValueNames");
    expect1010([&] { CVekRegistry::SetValue(path, L"Name", L"x"); }, "SetValue");
    // Only GetStringValue with a default swallows it.
    EXPECT_EQ(W(CVekRegistry::GetStringValue(path, L"Name", L"fallback")), L"fallback");
    // Without a default, GetStringValue adds its read entry on top of the parameter error, so
    // there are two causes where the calls above give one.
    try {
      CVekRegistry::GetStringValue(path, L"Name", nullptr);
      ADD_FAILURE() << "GetStringValue without a default did not throw";
    } catch (const CVekException& e) {
      const auto causes = CauseEntries(e);
      ASSERT_EQ(causes.size(), 2u);
      EXPECT_EQ(CVekException::GetEntryCode(causes[0]), EVekErrorCode_InvalidParameter);
      EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_ReadRegistryValue);
    }
  }
}

// ---------------------------------------------------------------- string values

struct StringRow {
  // Serves as the trace label and, widened, as the name of the value in the registry.
  const char* name;
  DWORD type;
  // Stored as they are, without adding a terminator or checking them against the type.
  std::vector<unsigned char> bytes;
  DWORD error;          // 0: reads as `text`
  // Null in the rows that fail, so it may be compared only when error is 0.
  const wchar_t* text;
};

TEST_F(RegistryTest, StringValuesReadAsTheirTextOrFailWithTheRightError) {
  // Four bytes that are no text, used for the rows of non-string types.
  const std::vector<unsigned char> dword = {0x01, 0x02, 0x03, 0x04};
  // Three characters with the terminator; dropping one byte below leaves 11 of 12 where wchar_t
  // has four bytes.
  std::vector<unsigned char> odd = TextBytes(L"ab", 3);
  odd.pop_back();  // a character short of its last byte: not a whole number of characters
  // Two bytes, which is half a character where wchar_t has four. The row relies on that width.
  std::vector<unsigned char> halfChar = {0x00, 0x00};
  // Two errors are told apart. Text that is unterminated or not a whole number of characters is
  // ERROR_INVALID_DATA, as is an empty value of a non-string type; a non-string type with data is
  // ERROR_MORE_DATA. The counts include the literal's own null: L"a\0b\0" with 5 characters is a,
  // null, b and two more nulls.
  const StringRow rows[] = {
      {"plain", REG_SZ, TextBytes(L"abc", 4), 0, L"abc"},
      {"expand kept as stored", REG_EXPAND_SZ, TextBytes(L"%TEMP%\\x", 9), 0, L"%TEMP%\\x"},
      {"empty of 0 bytes", REG_SZ, {}, 0, L""},
      {"just the terminator", REG_SZ, TextBytes(L"", 1), 0, L""},
      {"up to the first null", REG_SZ, TextBytes(L"ab\0cd", 6), 0, L"ab"},
      {"non-ASCII", REG_SZ, TextBytes(L"\u00e9\u6f22\U0001F600", 4), 0, L"\u00e9\u6f22\U0001F600"},
      {"unterminated", REG_SZ, TextBytes(L"abc", 3), ERROR_INVALID_DATA, nullptr},
      {"odd byte size", REG_SZ, odd, ERROR_INVALID_DATA, nullptr},
      {"half a character", REG_EXPAND_SZ, halfChar, ERROR_INVALID_DATA, nullptr},
      {"a DWORD", REG_DWORD, dword, ERROR_MORE_DATA, nullptr},
      {"binary with data", REG_BINARY, dword, ERROR_MORE_DATA, nullptr},
      {"binary of 0 bytes", REG_BINARY, {}, ERROR_INVALID_DATA, nullptr},
      {"multi-string", REG_MULTI_SZ, TextBytes(L"a\0b\0", 5), ERROR_MORE_DATA, nullptr},
  };
  for (const StringRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring name(row.name, row.name + std::strlen(row.name));
    // Goes past CVekRegistry, since SetValue could not store most of these malformed values.
    PutBytes(name.c_str(), row.type, row.bytes);
    EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, name.c_str(), L"<default>")), row.error ? L"<default>" : row.text);
    // The fourth argument is the one that error entries show as bUse64bitHive. Setting it must not
    // change the result for this key.
    EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, name.c_str(), L"<default>", true)),
              row.error ? L"<default>" : row.text);
    if (!row.error) {
      // With no default to fall back on, a good value must still come back without an exception.
      EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, name.c_str(), nullptr)), row.text);
      continue;
    }
    try {
      // The null default is what turns the failure into an exception.
      CVekRegistry::GetStringValue(kBase, name.c_str(), nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const CVekException& e) {
      const auto causes = CauseEntries(e);
      // The key opened, so there is no open entry: the system's error comes first, then the entry
      // of GetStringValue.
      ASSERT_EQ(causes.size(), 2u);
      EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(row.error));
      EXPECT_EQ(Child(causes[0], L"description"), SystemText(row.error));
      EXPECT_EQ(Child(causes[0], L"sourcefunction"), L"CVekRegistry::GetStringValue");
      EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_ReadRegistryValue);
      EXPECT_EQ(Child(causes[1], L"description"), L"Failed to read registry value.");
      // Key path and value name joined by a backslash, so the entry alone tells which value
      // failed.
      EXPECT_EQ(Child(causes[1], L"Registrykey"), std::wstring(kBase) + L"\\" + name);
      EXPECT_EQ(Child(causes[1], L"bUse64bitHive"), L"0");
      // The exception passed the ladder again after the 2014 entry.
      const auto all = e.GetEntries();
      // CauseEntries leaves propagation entries out, so this looks at the full list, whose last
      // element is the newest.
      EXPECT_EQ(CVekException::GetEntryCode(all.back()), EVekErrorCode_Stacktrace);
      EXPECT_EQ(Child(all.back(), L"sourcefunction"), L"CVekRegistry::GetStringValue");
    }
  }
}

TEST_F(RegistryTest, AMissingKeyOrValueGivesTheDefaultOrTheOpenAndReadEntries) {
  // Two levels are missing, so an open that created keys on the way would leave traces that the
  // Exists check below finds.
  const std::wstring missingKey = std::wstring(kBase) + L"\\Missing\\Deeper";
  EXPECT_EQ(W(CVekRegistry::GetStringValue(missingKey.c_str(), L"Name", L"d")), L"d");
  try {
    CVekRegistry::GetStringValue(missingKey.c_str(), L"Name", nullptr, true);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto causes = CauseEntries(e);
    // Three layers, oldest first: the system's error, the failed open, the failed read. The open
    // entry names the key alone, the read entry adds the value name.
    ASSERT_EQ(causes.size(), 3u);
    EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Child(causes[0], L"description"), SystemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_OpenRegistryKey);
    EXPECT_EQ(Child(causes[1], L"description"), L"Failed to open registry key.");
    EXPECT_EQ(Child(causes[1], L"Registrykey"), missingKey);
    EXPECT_EQ(CVekException::GetEntryCode(causes[2]), EVekErrorCode_ReadRegistryValue);
    EXPECT_EQ(Child(causes[2], L"Registrykey"), missingKey + L"\\Name");
    EXPECT_EQ(Child(causes[2], L"bUse64bitHive"), L"1");
  }
  // Nothing was created on the way.
  EXPECT_FALSE(CVekRegistry::Exists(kBase, nullptr));

  // Now the key exists and just the value is missing.
  CVekRegistry::SetValue(kBase, L"Other", L"x");
  EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, L"Name", L"d")), L"d");
  try {
    CVekRegistry::GetStringValue(kBase, L"Name", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto causes = CauseEntries(e);
    // One entry fewer than for the missing key, as opening succeeded. The system error is the same
    // in both cases, so the open entry is what tells them apart.
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_ReadRegistryValue);
  }
}

TEST_F(RegistryTest, TheDefaultValueOfAKeyIsReadByANullOrEmptyName) {
  // A null name addresses the key's unnamed value. Reading must accept both null and an empty
  // string for it.
  CVekRegistry::SetValue(kBase, nullptr, L"unnamed");
  EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, nullptr, nullptr)), L"unnamed");
  EXPECT_EQ(W(CVekRegistry::GetStringValue(kBase, L"", nullptr)), L"unnamed");
}

// ---------------------------------------------------------------- DWORD values

struct DwordRow {
  // Label of the trace and name of the stored value at once.
  const char* name;
  DWORD type;
  // In memory order, lowest byte first for REG_DWORD: {7, 0, 0, 0} is 7.
  std::vector<unsigned char> bytes;
  DWORD error;  // 0: reads as `value`
  // Stays 0 in the failing rows and is not compared there.
  DWORD value;
};

TEST_F(RegistryTest, DwordValuesReadOnlyFromFourByteDwords) {
  // Type and size must both fit. Four bytes of another type are ERROR_INVALID_DATA, and so is a
  // DWORD that is too short; more than four bytes are ERROR_MORE_DATA whatever the type. The
  // string rows count on a four-byte wchar_t: one character is 4 bytes, two are 8.
  const DwordRow rows[] = {
      {"seven", REG_DWORD, {7, 0, 0, 0}, 0, 7},
      {"all bits", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFFFFu},
      {"two bytes", REG_DWORD, {0xEF, 0xBE}, ERROR_INVALID_DATA, 0},
      {"one byte", REG_DWORD, {0x01}, ERROR_INVALID_DATA, 0},
      {"no bytes", REG_DWORD, {}, ERROR_INVALID_DATA, 0},
      {"eight bytes", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, ERROR_MORE_DATA, 0},
      {"string of 4 bytes", REG_SZ, TextBytes(L"", 1), ERROR_INVALID_DATA, 0},
      {"string of 8 bytes", REG_SZ, TextBytes(L"a", 2), ERROR_MORE_DATA, 0},
      {"binary of 4 bytes", REG_BINARY, {1, 2, 3, 4}, ERROR_INVALID_DATA, 0},
      {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, ERROR_MORE_DATA, 0},
      {"big-endian dword", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, ERROR_INVALID_DATA, 0},
  };
  for (const DwordRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring name(row.name, row.name + std::strlen(row.name));
    PutBytes(name.c_str(), row.type, row.bytes);
    // 99 is no row's stored value, so a default cannot be mistaken for a successful read.
    EXPECT_EQ(CVekRegistry::GetDWORDValue(kBase, name.c_str(), 99, false), row.error ? 99u : row.value);
    if (!row.error) {
      EXPECT_EQ(CVekRegistry::GetDWORDValue(kBase, name.c_str(), 99, true), row.value);
      continue;
    }
    try {
      // With the last argument true, the default of 99 must not hide the error.
      CVekRegistry::GetDWORDValue(kBase, name.c_str(), 99, true);
      ADD_FAILURE() << "no exception";
    } catch (const CVekException& e) {
      const auto causes = CauseEntries(e);
      // A failed read has the same two layers as with GetStringValue: the system's error, then the
      // read entry.
      ASSERT_EQ(causes.size(), 2u);
      EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(row.error));
      EXPECT_EQ(Child(causes[0], L"description"), SystemText(row.error));
      EXPECT_EQ(Child(causes[0], L"sourcefunction"), L"CVekRegistry::GetDWORDValue");
      EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_ReadRegistryValue);
      EXPECT_EQ(Child(causes[1], L"Registrykey"), std::wstring(kBase) + L"\\" + name);
    }
  }
}

TEST_F(RegistryTest, AMissingKeyGivesTheDwordDefaultUnlessAskedToThrow) {
  const std::wstring missingKey = std::wstring(kBase) + L"\\Missing";
  EXPECT_EQ(CVekRegistry::GetDWORDValue(missingKey.c_str(), L"N", 42, false), 42u);
  try {
    CVekRegistry::GetDWORDValue(missingKey.c_str(), L"N", 42, true);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto causes = CauseEntries(e);
    // Two causes, where GetStringValue gives three for a missing key: GetDWORDValue adds no read
    // entry when the open has already failed.
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_OpenRegistryKey);
    EXPECT_EQ(Child(causes[1], L"Registrykey"), missingKey);
  }
  // The unsigned literal picks the DWORD form of SetValue. The key now exists, but without the
  // value asked for.
  CVekRegistry::SetValue(kBase, L"Other", 1u);
  EXPECT_EQ(CVekRegistry::GetDWORDValue(kBase, L"N", 42, false), 42u);
}

// ---------------------------------------------------------------- writing

TEST_F(RegistryTest, SetValueCreatesEveryMissingLevelAndStoresExactBytes) {
  // Three levels below a key that does not exist either, so the first write has to create the
  // whole chain.
  const std::wstring deep = std::wstring(kBase) + L"\\a\\b\\c";
  ASSERT_FALSE(CVekRegistry::Exists(kBase, nullptr));
  CVekRegistry::SetValue(deep.c_str(), L"Text", L"h\u00e9llo");
  CVekRegistry::SetValue(deep.c_str(), L"Number", 0x12345678u);
  CVekRegistry::SetValue(deep.c_str(), L"Empty", L"");
  CVekRegistry::SetValue(deep.c_str(), L"Zero", 0);  // an int: a DWORD, not a null text
  CVekRegistry::SetValue(deep.c_str(), L"Minus", -1);

  // Reads back through the Win32 functions, so that an error in writing cannot be hidden by a
  // matching one in CVekRegistry's reading.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VekRegistryTest\\a\\b\\c", 0, KEY_READ, &key), ERROR_SUCCESS);
  wchar_t text[16] = {};
  // RegQueryValueExW takes the buffer's capacity in size and puts the stored length there, so it
  // has to be set again before each query.
  DWORD type = 0, size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Five letters and the null: 6 characters.
  EXPECT_EQ(size, 6 * sizeof(wchar_t));  // the terminator included
  EXPECT_EQ(std::wstring(text), L"h\u00e9llo");
  DWORD number = 0;
  size = sizeof(number);
  ASSERT_EQ(RegQueryValueExW(key, L"Number", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(number, 0x12345678u);
  // The previous query left 4 here, the size of the number, not the capacity of the text buffer.
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, L"Empty", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  // Empty text is stored as a lone terminator, not as a value of 0 bytes.
  EXPECT_EQ(size, sizeof(wchar_t));
  RegCloseKey(key);
  EXPECT_EQ(CVekRegistry::GetDWORDValue(deep.c_str(), L"Zero", 9, true), 0u);
  // The int goes in with its bits unchanged: -1 reads back as 0xFFFFFFFF.
  EXPECT_EQ(CVekRegistry::GetDWORDValue(deep.c_str(), L"Minus", 9, true), 0xFFFFFFFFu);

  // Writing again replaces, whatever the type was.
  CVekRegistry::SetValue(deep.c_str(), L"Number", L"now text");
  EXPECT_EQ(W(CVekRegistry::GetStringValue(deep.c_str(), L"Number", nullptr)), L"now text");
  // The number is gone, so reading it as a DWORD falls back to the default of 3.
  EXPECT_EQ(CVekRegistry::GetDWORDValue(deep.c_str(), L"Number", 3, false), 3u);
}

TEST_F(RegistryTest, ANullTextIsRefusedWithEFail) {
  try {
    // The cast picks the text form; a bare nullptr would not say which form is meant.
    CVekRegistry::SetValue(kBase, L"Text", static_cast<const wchar_t*>(nullptr));
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    EXPECT_EQ(e.GetHResult(), E_FAIL);
  }
  // The refusal comes before the key is opened for writing: the missing key was not created.
  EXPECT_FALSE(CVekRegistry::Exists(kBase, nullptr));
}

TEST_F(RegistryTest, AFailedWriteCarriesTheWriteEntryWithTheRegistryKey) {
  // A value name past the registry's limit: the key opens for writing, the write itself fails.
  const std::wstring tooLong(ORV_REG_MAX_VALUE_NAME + 1, L'v');
  // Runs the same failure through both forms of SetValue, text first and then number; the entries
  // must be the same.
  for (int asNumber = 0; asNumber < 2; ++asNumber) {
    try {
      if (asNumber)
        CVekRegistry::SetValue(kBase, tooLong.c_str(), 5u);
      else
        CVekRegistry::SetValue(kBase, tooLong.c_str(), L"x");
      ADD_FAILURE() << "no exception";
    } catch (const CVekException& e) {
      const auto causes = CauseEntries(e);
      // The system's error and the write entry. An open entry would mean that the test failed too
      // early, at the key instead of the value.
      ASSERT_EQ(causes.size(), 2u);
      EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(Child(causes[0], L"description"), SystemText(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_WriteRegistryValue);
      EXPECT_EQ(Child(causes[1], L"description"), L"Failed to write registry value.");
      EXPECT_EQ(Child(causes[1], L"Registrykey"), std::wstring(kBase) + L"\\" + tooLong);
      EXPECT_EQ(Child(causes[1], L"sourcefunction"), L"CVekRegistry::SetValue");
    }
  }
}

TEST_F(RegistryTest, ADeniedKeyFailsToOpenForWriting) {
  // Stored before writes are denied, so that there is something to read afterwards.
  CVekRegistry::SetValue(kBase, L"Before", 1u);
  ASSERT_TRUE(OrvRegistryDenyWrites(kBase));
  try {
    CVekRegistry::SetValue(kBase, L"After", 2u);
    ADD_FAILURE() << "no exception";
  } catch (const CVekException& e) {
    const auto causes = CauseEntries(e);
    // The failure comes at the open, so the second cause is the open entry with the key path
    // alone, not the write entry with a value name.
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(CVekException::GetEntryCode(causes[0]), HrOf(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CVekException::GetEntryCode(causes[1]), EVekErrorCode_OpenRegistryKey);
    EXPECT_EQ(Child(causes[1], L"Registrykey"), kBase);
  }
  // Reading is not a write.
  EXPECT_EQ(CVekRegistry::GetDWORDValue(kBase, L"Before", 0, true), 1u);
  // The refused value was not stored, and asking for it still works on a key that denies writes.
  EXPECT_FALSE(CVekRegistry::Exists(kBase, L"After"));
}

// ---------------------------------------------------------------- listings and Exists

TEST_F(RegistryTest, SubKeysAreListedInTheRegistrysOrder) {
  // Created out of order and in mixed case, so the sorted result cannot come from the order of
  // creation. Each write also makes a subkey "below", which must not show up in the list of the
  // base key.
  for (const wchar_t* name : {L"beta", L"Alpha", L"gamma"})
    CVekRegistry::SetValue((std::wstring(kBase) + L"\\" + name + L"\\below").c_str(), L"v", 1u);
  std::vector<std::wstring> names;
  for (const CStringW& n : CVekRegistry::GetSubKeyNames(kBase)) names.push_back(W(n));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));  // sorted, case ignored and kept
  // A key without subkeys and a missing key both give an empty list; neither is an error.
  EXPECT_TRUE(CVekRegistry::GetSubKeyNames((std::wstring(kBase) + L"\\Alpha\\below").c_str()).empty());
  EXPECT_TRUE(CVekRegistry::GetSubKeyNames((std::wstring(kBase) + L"\\Missing").c_str()).empty());
  // A name of the registry's longest length comes back whole.
  const std::wstring longest(ORV_REG_MAX_KEY_NAME, L'k');
  CVekRegistry::SetValue((std::wstring(kBase) + L"\\Alpha\\" + longest).c_str(), L"v", 1u);
  const auto below = CVekRegistry::GetSubKeyNames((std::wstring(kBase) + L"\\Alpha").c_str());
  // The subkey "below" from the first loop and the long name. The list is sorted, b before k, so
  // the long one is at index 1.
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(W(below[1]), longest);
}

TEST_F(RegistryTest, ValuesAreListedInInsertionOrderThroughTheTypeFilter) {
  CVekRegistry::SetValue(kBase, L"one", 1u);
  CVekRegistry::SetValue(kBase, L"text", L"t");
  CVekRegistry::SetValue(kBase, L"two", 2u);
  // Stored raw to get a type other than the text and numbers written above.
  PutBytes(L"blob", REG_BINARY, {1, 2});
  // Turns each entry into "name:type" so that one comparison checks names, types and order. The
  // type numbers are 1 for REG_SZ, 3 for REG_BINARY and 4 for REG_DWORD.
  auto list = [](DWORD filter) {
    std::vector<std::wstring> out;
    for (const CVekRegValueEntry& entry : CVekRegistry::GetValueNames(kBase, filter))
      out.push_back(W(entry.first) + L":" + std::to_wstring(entry.second));
    return out;
  };
  EXPECT_EQ(list(REG_DWORD), (std::vector<std::wstring>{L"one:4", L"two:4"}));
  EXPECT_EQ(list(REG_SZ), (std::vector<std::wstring>{L"text:1"}));
  EXPECT_EQ(list(CVekRegistry::AllValueTypes), (std::vector<std::wstring>{L"one:4", L"text:1", L"two:4", L"blob:3"}));
  // As with subkeys, a missing key gives an empty list and no exception.
  EXPECT_TRUE(CVekRegistry::GetValueNames((std::wstring(kBase) + L"\\Missing").c_str(), REG_DWORD).empty());
}

TEST_F(RegistryTest, ExistsAsksForTheKeyOrForAValueNameWithoutRegardToCase) {
  // A missing key answers false, with or without a value name, instead of throwing.
  EXPECT_FALSE(CVekRegistry::Exists(kBase, nullptr));
  EXPECT_FALSE(CVekRegistry::Exists(kBase, L"SupportedMIMEs"));
  CVekRegistry::SetValue(kBase, L"SupportedMIMEs", L"image/jpeg");
  EXPECT_TRUE(CVekRegistry::Exists(kBase, nullptr));
  EXPECT_TRUE(CVekRegistry::Exists(kBase, L"SupportedMIMEs"));
  EXPECT_TRUE(CVekRegistry::Exists(kBase, L"supportedmimes"));
  // One letter short of the stored name: a beginning that matches is not enough.
  EXPECT_FALSE(CVekRegistry::Exists(kBase, L"SupportedMIME"));
  EXPECT_TRUE(CVekRegistry::Exists(L"HKEY_CURRENT_USER", nullptr));
}

}  // namespace

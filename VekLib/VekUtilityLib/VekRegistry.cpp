/*
 * Reads, writes and lists registry data under full text paths. Reads, writes and listings alike go
 * through RegOpenRegKey, which splits the path, maps its first part to a predefined root and walks
 * down one level at a time. When a key cannot be opened, its caller gets either an exception or an
 * empty holder, which the readers turn into a default and the listings into an empty list. Both
 * SetValue overloads that write share WriteValue, which creates the path on its way. No state is
 * kept between calls, and failures leave through the VEK_TRY and VEK_CATCH pair around each public
 * body.
 */
#include "VekRegistry.h"

#include <cwchar>
#include <limits>
#include <string>
#include <string_view>

#include "VekException.h"
#include "VekLadder.h"

namespace {

// A path's first part must equal a word in full, so a short form such as HKCU finds no row and
// RegOpenRegKey throws.
struct SRootWord {
  const wchar_t* word;
  HKEY key;
};

// Spelled exactly so: the comparison counts case.
const SRootWord kRootWords[] = {
    {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {L"HKEY_USERS", HKEY_USERS},
    {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

const wchar_t kOpenKeyText[] = L"Failed to open registry key.";
const wchar_t kReadValueText[] = L"Failed to read registry value.";
const wchar_t kWriteValueText[] = L"Failed to write registry value.";
const wchar_t kRegistryKeyName[] = L"Registry key";

// The room of the enumeration calls' name buffers, in characters.
constexpr DWORD kSubKeyNameRoom = 256;
// Windows limits a value name to 16,383 characters, so 0x4000 (16,384) also holds the terminator.
// That is 32,768 bytes, and GetValueNames keeps them in a vector, while the 256 characters for
// subkey names fit a local array.
constexpr DWORD kValueNameRoom = 0x4000;

// A concurrent writer may grow a string value between the size query and the read; the read is
// tried again this many times before its ERROR_MORE_DATA stands.
constexpr int kStringReadAttempts = 4;

// The parts are views into the caller's text and valid only as long as it is. Empty parts are
// dropped, so "\A\\B\" gives A and B. A null or empty path gives no parts, which RegOpenRegKey
// rejects.
std::vector<std::wstring_view> SplitPath(const wchar_t* path) {
  std::vector<std::wstring_view> parts;
  if (!path) return parts;
  const std::wstring_view text(path);
  size_t start = 0;
  // The test is <= because a trailing backslash leaves start equal to the size; that round finds
  // nothing, and start then becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t stop = text.find(L'\\', start);
    if (stop == std::wstring_view::npos) stop = text.size();
    if (stop > start) parts.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return parts;
}

// "path\name", the "Registry key" of a value's entries.
CStringW ValuePath(const wchar_t* path, const wchar_t* valueName) {
  CStringW text(path);
  text += L"\\";
  if (valueName) text += valueName;
  return text;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// One attempt at reading a string value by the two-call protocol; ERROR_SUCCESS fills text.
LONG ReadStringValue(HKEY key, const wchar_t* valueName, CStringW& text) {
  for (int attempt = 1;; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    size_t chars = 0;
    // If this query fails or finds another type, chars stays 0 and the read below reports the
    // error, so there is one place that decides the result.
    if (::RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && IsStringType(type)) {
      // Data that is not a whole number of characters cannot be text.
      if (size % sizeof(WCHAR) != 0) return ERROR_INVALID_DATA;
      chars = size / sizeof(WCHAR);
    }
    // One spare character, so that even an empty buffer has an address: a value of another type
    // then fails for want of room instead of being asked for its size again.
    std::vector<WCHAR> buffer(chars + 1, L'\0');
    // The spare character is not offered to the read, so the buffer stays null-terminated whatever
    // arrives. "AB" with its null is 6 bytes: chars is 3, the buffer holds 4 and read starts at 6.
    DWORD read = (DWORD)(chars * sizeof(WCHAR));
    DWORD readType = REG_NONE;
    const LONG rc =
        ::RegQueryValueExW(key, valueName, nullptr, &readType, reinterpret_cast<LPBYTE>(buffer.data()), &read);
    // On the fourth attempt this no longer continues, and ERROR_MORE_DATA is returned by the next
    // line.
    if (rc == ERROR_MORE_DATA && IsStringType(readType) && attempt < kStringReadAttempts) continue;
    if (rc != ERROR_SUCCESS) return rc;
    // Type and size are tested again because the value may have been replaced since the size
    // query.
    if (!IsStringType(readType) || read % sizeof(WCHAR) != 0) return ERROR_INVALID_DATA;
    const size_t readChars = read / sizeof(WCHAR);
    // A value of zero bytes passes and gives an empty text; "AB" stored as 4 bytes without a null
    // is refused.
    if (readChars > 0 && buffer[readChars - 1] != L'\0') return ERROR_INVALID_DATA;
    text = CStringW(buffer.data());  // up to the first null character
    return ERROR_SUCCESS;
  }
}

}  // namespace

CVekRegKey CVekRegistry::RegOpenRegKey(const wchar_t* path, bool bThrow, bool write, bool create,
                                       bool bUse64bitHive) {
  VEK_TRY {
    const std::vector<std::wstring_view> parts = SplitPath(path);
    HKEY root = nullptr;
    if (!parts.empty())
      for (const SRootWord& r : kRootWords)
        if (parts[0] == r.word) root = r.key;
    if (!root) VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekRegistry::RegOpenRegKey");

    CVekRegKey current(root);
    const REGSAM readMask = bUse64bitHive ? (KEY_READ | KEY_WOW64_64KEY) : KEY_READ;
    for (size_t i = 1; i < parts.size(); ++i) {
      // Only the last level asks for write access, so a caller who may merely read the parent keys
      // can still write below them. For a path that is a root word alone the loop never runs and
      // write has no effect.
      const REGSAM mask = (write && i + 1 == parts.size()) ? (readMask | KEY_WRITE) : readMask;
      // A view is not null-terminated: its data() would run on into the rest of the path, so the
      // API gets a copy of this part alone.
      const std::wstring name(parts[i]);
      HKEY next = nullptr;
      const LONG rc = create ? ::RegCreateKeyExW(current.Get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 mask, nullptr, &next, nullptr)
                             : ::RegOpenKeyExW(current.Get(), name.c_str(), 0, mask, &next);
      if (rc != ERROR_SUCCESS) {
        current.Close();
        // With create set a failure throws even when bThrow is false; WriteValue relies on this
        // and does not test for an empty holder.
        if (!bThrow && !create) return CVekRegKey();
        CVekException e = CVekException::FromWin32Error((DWORD)rc, VEK_SOURCE_FILE, __LINE__,
                                                        L"CVekRegistry::RegOpenRegKey");
        e.AddEntry(kOpenKeyText, EVekErrorCode_OpenRegistryKey, VEK_SOURCE_FILE, __LINE__,
                   L"CVekRegistry::RegOpenRegKey");
        e.SetValue(kRegistryKeyName, path);
        throw e;
      }
      // Attach closes the parent, which had to stay open until the child was opened through it.
      current.Attach(next);
    }
    return current;
  }
  VEK_CATCH(L"CVekRegistry::RegOpenRegKey")
}

// A null default means "throw"; an empty text is a default like any other, as ReadConfig uses for
// "File".
CStringW CVekRegistry::GetStringValue(const wchar_t* path, const wchar_t* valueName, const wchar_t* defaultValue,
                                      bool bUse64bitHive) {
  // The outer handlers are the second pass through the ladder, after the 2014 entry is added.
  VEK_TRY {
    try {
      VEK_TRY {
        CVekRegKey key = RegOpenRegKey(path, defaultValue == nullptr, false, false, bUse64bitHive);
        if (!key) return CStringW(defaultValue);
        CStringW text;
        const LONG rc = ReadStringValue(key.Get(), valueName, text);
        if (rc == ERROR_SUCCESS) return text;
        if (defaultValue) return CStringW(defaultValue);
        throw CVekException::FromWin32Error((DWORD)rc, VEK_SOURCE_FILE, __LINE__, L"CVekRegistry::GetStringValue");
      }
      // The handler below takes CVekException only, so it depends on failures leaving this inner
      // ladder as that type.
      VEK_CATCH(L"CVekRegistry::GetStringValue")
    } catch (CVekException& e) {
      // This also catches the bad root word that RegOpenRegKey throws regardless of bThrow, so
      // with a default it yields the default here, unlike in GetDWORDValue.
      if (defaultValue) return CStringW(defaultValue);
      e.AddEntry(kReadValueText, EVekErrorCode_ReadRegistryValue, VEK_SOURCE_FILE, __LINE__,
                 L"CVekRegistry::GetStringValue");
      e.SetValue(kRegistryKeyName, ValuePath(path, valueName));
      e.SetNumericValue(L"bUse64bitHive", bUse64bitHive ? 1 : 0);
      // Rethrows the same object, caught by reference, so the entry and values just added travel
      // with it.
      throw;
    }
  }
  VEK_CATCH(L"CVekRegistry::GetStringValue")
}

// The query offers exactly four bytes: longer data fails in the API itself, while shorter data
// succeeds with a smaller size and needs the explicit test. A four-byte REG_BINARY is refused by
// its type.
DWORD CVekRegistry::GetDWORDValue(const wchar_t* path, const wchar_t* valueName, DWORD defaultValue, bool bThrow) {
  VEK_TRY {
    CVekRegKey key = RegOpenRegKey(path, bThrow, false, false, false);
    if (!key) return defaultValue;
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    LONG rc = ::RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    // Fewer than four bytes would leave part of the number unset.
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(value))) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) return value;
    if (!bThrow) return defaultValue;
    CVekException e =
        CVekException::FromWin32Error((DWORD)rc, VEK_SOURCE_FILE, __LINE__, L"CVekRegistry::GetDWORDValue");
    e.AddEntry(kReadValueText, EVekErrorCode_ReadRegistryValue, VEK_SOURCE_FILE, __LINE__,
               L"CVekRegistry::GetDWORDValue");
    e.SetValue(kRegistryKeyName, ValuePath(path, valueName));
    throw e;
  }
  VEK_CATCH(L"CVekRegistry::GetDWORDValue")
}

namespace {

// The size is in bytes. There is no ladder here; exceptions pass to the SetValue overload that
// called, whose name they carry.
void WriteValue(const wchar_t* path, const wchar_t* valueName, DWORD type, const BYTE* data, DWORD size) {
  CVekRegKey key = CVekRegistry::RegOpenRegKey(path, false, true, true, false);
  const LONG rc = ::RegSetValueExW(key.Get(), valueName, 0, type, data, size);
  if (rc == ERROR_SUCCESS) return;
  CVekException e = CVekException::FromWin32Error((DWORD)rc, VEK_SOURCE_FILE, __LINE__, L"CVekRegistry::SetValue");
  e.AddEntry(kWriteValueText, EVekErrorCode_WriteRegistryValue, VEK_SOURCE_FILE, __LINE__,
             L"CVekRegistry::SetValue");
  e.SetValue(kRegistryKeyName, ValuePath(path, valueName));
  throw e;
}

}  // namespace

// The length limit keeps (length + 1) * 2 within a DWORD: the longest text accepted, 2,147,483,646
// characters, takes 4,294,967,294 bytes. "abc" is stored as 8 bytes, its null included, because
// ReadStringValue refuses text without one.
void CVekRegistry::SetValue(const wchar_t* path, const wchar_t* valueName, const wchar_t* text) {
  VEK_TRY {
    if (!text) VEK_THROW_HRESULT(E_FAIL, L"CVekRegistry::SetValue");
    const size_t length = std::wcslen(text);
    if (length >= std::numeric_limits<DWORD>::max() / sizeof(WCHAR))
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekRegistry::SetValue");
    WriteValue(path, valueName, REG_SZ, reinterpret_cast<const BYTE*>(text), (DWORD)((length + 1) * sizeof(WCHAR)));
  }
  VEK_CATCH(L"CVekRegistry::SetValue")
}

void CVekRegistry::SetValue(const wchar_t* path, const wchar_t* valueName, DWORD value) {
  VEK_TRY {
    WriteValue(path, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  VEK_CATCH(L"CVekRegistry::SetValue")
}

std::vector<CStringW> CVekRegistry::GetSubKeyNames(const wchar_t* path) {
  VEK_TRY {
    std::vector<CStringW> names;
    CVekRegKey key = RegOpenRegKey(path, false, false, false, false);
    if (!key) return names;
    WCHAR name[kSubKeyNameRoom];
    for (DWORD index = 0;; ++index) {
      // Reset on each round, since the call overwrites it with the length of the name it returned.
      DWORD length = kSubKeyNameRoom;
      // Any failure ends the listing, not just the end of the keys, and the names gathered so far
      // are returned.
      if (::RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names.emplace_back(name, (int)length);
    }
    return names;
  }
  VEK_CATCH(L"CVekRegistry::GetSubKeyNames")
}

CVekRegValueList CVekRegistry::GetValueNames(const wchar_t* path, DWORD typeFilter) {
  VEK_TRY {
    CVekRegValueList values;
    CVekRegKey key = RegOpenRegKey(path, false, false, false, false);
    if (!key) return values;
    std::vector<WCHAR> name(kValueNameRoom);
    for (DWORD index = 0;; ++index) {
      DWORD length = kValueNameRoom;
      DWORD type = REG_NONE;
      if (::RegEnumValueW(key.Get(), index, name.data(), &length, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      // The match is exact: a REG_SZ filter leaves out REG_EXPAND_SZ. Zero is REG_NONE, a real
      // type, so it does not mean "all".
      if (typeFilter == AllValueTypes || type == typeFilter)
        values.emplace_back(CStringW(name.data(), (int)length), type);
    }
    return values;
  }
  VEK_CATCH(L"CVekRegistry::GetValueNames")
}

// The inner block closes the first key before GetValueNames opens its own. If the key disappears
// in between, the list is empty and the answer is false.
bool CVekRegistry::Exists(const wchar_t* path, const wchar_t* valueName) {
  VEK_TRY {
    {
      CVekRegKey key = RegOpenRegKey(path, false, false, false, false);
      if (!key) return false;
    }
    if (!valueName) return true;
    for (const CVekRegValueEntry& entry : GetValueNames(path, AllValueTypes))
      if (::_wcsicmp(entry.first, valueName) == 0) return true;
    return false;
  }
  VEK_CATCH(L"CVekRegistry::Exists")
}

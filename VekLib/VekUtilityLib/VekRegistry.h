// Registry access: keys addressed by a full path whose first component is a root word
// ("HKEY_CURRENT_USER\Software\Ostrell\Logging"), string and DWORD values with defaults, writes that
// create the path, and listings of subkeys and values. Every failure is a CVekException that names
// the key (and value) it was about. Nothing is cached: each call opens what it needs and closes it
// before it returns, so any number of threads may call at once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvWin.h"

// Owns one open key handle; empty when no key is open. Moving hands the handle over (the target's
// own handle is closed first).
class CVekRegKey {
 public:
  CVekRegKey() noexcept = default;
  explicit CVekRegKey(HKEY key) noexcept : m_hKey(key) {}
  ~CVekRegKey() { Close(); }
  CVekRegKey(CVekRegKey&& other) noexcept : m_hKey(other.Detach()) {}
  CVekRegKey& operator=(CVekRegKey&& other) noexcept {
    if (this != &other) Attach(other.Detach());
    return *this;
  }
  CVekRegKey(const CVekRegKey&) = delete;
  CVekRegKey& operator=(const CVekRegKey&) = delete;

  bool IsOpen() const noexcept { return m_hKey != nullptr; }
  explicit operator bool() const noexcept { return IsOpen(); }
  HKEY Get() const noexcept { return m_hKey; }
  // Closes the held handle and takes the given one.
  void Attach(HKEY key) noexcept {
    Close();
    m_hKey = key;
  }
  // Gives the handle up without closing it.
  HKEY Detach() noexcept {
    HKEY key = m_hKey;
    m_hKey = nullptr;
    return key;
  }
  void Close() noexcept {
    if (m_hKey) ::RegCloseKey(m_hKey);
    m_hKey = nullptr;
  }

 private:
  HKEY m_hKey = nullptr;
};

// One entry of CVekRegistry::GetValueNames: the value's name and its registry type (REG_SZ, ...).
typedef std::pair<CStringW, DWORD> CVekRegValueEntry;
typedef std::vector<CVekRegValueEntry> CVekRegValueList;

class CVekRegistry {
 public:
  // GetValueNames' filter that lets every type through.
  static constexpr DWORD AllValueTypes = 0xFFFFFFFFu;

  // Opens (create: creates) the key of the path, one level at a time, with KEY_READ (plus
  // KEY_WOW64_64KEY with bUse64bitHive), adding KEY_WRITE on the last level when write is set. The
  // root word alone gives the predefined key. A key that cannot be opened gives an empty holder
  // when neither bThrow nor create is set, else throws (system text, then "Failed to open registry
  // key." with "Registry key"). A path without components or with an unknown root word (root words
  // are case-sensitive) always throws 1010 "Invalid function parameter.".
  static CVekRegKey RegOpenRegKey(const wchar_t* path, bool bThrow, bool write, bool create,
                                  bool bUse64bitHive = false);

  // The text of a REG_SZ or REG_EXPAND_SZ value (not expanded), up to its first null character.
  // Data that is not whole characters or is not null-terminated is ERROR_INVALID_DATA; a value of
  // another type fails (ERROR_MORE_DATA when it holds data). With a default, every failure gives the
  // default; without one (null), it throws with "Failed to read registry value.".
  static CStringW GetStringValue(const wchar_t* path, const wchar_t* valueName, const wchar_t* defaultValue,
                                 bool bUse64bitHive = false);

  // A REG_DWORD value of exactly 4 bytes; any other type or size is ERROR_INVALID_DATA. A failure
  // gives the default when bThrow is false, else throws with "Failed to read registry value.". A
  // bad root word throws whatever bThrow says.
  static DWORD GetDWORDValue(const wchar_t* path, const wchar_t* valueName, DWORD defaultValue, bool bThrow);

  // Writes a REG_SZ (the text with its terminating null) or a REG_DWORD, creating every missing key
  // of the path. A null text throws E_FAIL; a failed write throws with "Failed to write registry
  // value.".
  static void SetValue(const wchar_t* path, const wchar_t* valueName, const wchar_t* text);
  static void SetValue(const wchar_t* path, const wchar_t* valueName, DWORD value);
  // A plain int (the literal 0 included, which would otherwise be taken for a null text) is the
  // REG_DWORD of its bits.
  static void SetValue(const wchar_t* path, const wchar_t* valueName, int value) {
    SetValue(path, valueName, (DWORD)value);
  }

  // The key's direct subkeys in the registry's enumeration order; empty when the key cannot be
  // opened.
  static std::vector<CStringW> GetSubKeyNames(const wchar_t* path);
  // The key's values whose type equals the filter (AllValueTypes: every value), in enumeration
  // order; empty when the key cannot be opened.
  static CVekRegValueList GetValueNames(const wchar_t* path, DWORD typeFilter);

  // Null value name: whether the key can be opened. Else whether the key holds a value of that
  // name, compared without regard to case. A bad root word throws.
  static bool Exists(const wchar_t* path, const wchar_t* valueName);
};

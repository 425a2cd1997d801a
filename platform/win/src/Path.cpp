// Windows-form paths <-> Linux paths.
#include <string>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinError.h"
#include "OrvWinFile.h"

namespace {

// Both limits count UTF-8 bytes, not wide characters, so they are checked after conversion: a name
// of 100 characters that take three bytes each is 300 bytes and is refused.
constexpr size_t kMaxComponentBytes = 255;
constexpr size_t kMaxPathBytes = 4095;

inline bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

inline bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

inline bool IsInvalidChar(wchar_t c, bool wildcardsAllowed) {
  if (c < 0x20) return true;
  switch (c) {
    case L'<':
    case L'>':
    case L':':
    case L'"':
    case L'|': return true;
    case L'*':
    case L'?': return !wildcardsAllowed;
    default: return false;
  }
}

// Folds ASCII letters only, which is enough for its one use, the "UNC" test.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = (wchar_t)(x - 32);
    if (y >= L'a' && y <= L'z') y = (wchar_t)(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Works in stages: strip the prefix and drive, split and resolve the components, check their
// characters, then convert and join them. The result is built in a local string and moved to out
// at the very end, so out stays empty on every error. "C:\a\.\b" gives "/a/b".
DWORD OrvMapPath(const wchar_t* winPath, std::string& out, unsigned flags) {
  out.clear();
  if (winPath == nullptr || *winPath == L'\0') return ERROR_PATH_NOT_FOUND;
  std::wstring_view p(winPath);

  // Device and network forms, then the long-path prefix.
  bool prefixed = false;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    if (p.size() >= 4 && p[2] == L'?' && IsSep(p[3])) {
      p.remove_prefix(4);
      prefixed = true;
      // Tested before the drive, because "\\?\UNC\x" would otherwise reach the prefixed branch
      // below and return ERROR_PATH_NOT_FOUND.
      if (p.size() >= 3 && EqualsNoCase(p.substr(0, 3), L"UNC") && (p.size() == 3 || IsSep(p[3])))
        return ERROR_BAD_NETPATH;
    } else if (p.size() >= 3 && p[2] == L'.' && (p.size() == 3 || IsSep(p[3]))) {
      return ERROR_PATH_NOT_FOUND;
    } else {
      return ERROR_BAD_NETPATH;
    }
  }

  bool absolute = false;
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == L':') {
    if (p[0] != L'C' && p[0] != L'c') return ERROR_PATH_NOT_FOUND;
    p.remove_prefix(2);
    absolute = true;  // "C:a" is taken from the root: there is no per-drive current directory
  } else if (prefixed) {
    return ERROR_PATH_NOT_FOUND;  // a prefixed path names a drive; anything else is a device namespace
  } else if (!p.empty() && IsSep(p[0])) {
    absolute = true;
  }

  // Split, drop empty components, resolve "." and ".." lexically (a prefixed path passes them
  // literally on the other platform, which no Linux name can honour).
  std::vector<std::wstring_view> parts;
  size_t upLevels = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    if (j > i) {
      std::wstring_view c = p.substr(i, j - i);
      if (c == L"." || c == L"..") {
        if (prefixed) return ERROR_INVALID_NAME;
        // Relative "a\..\..\b" pops a, counts one level up and ends as "../b"; absolute "\..\b"
        // ends as "/b".
        if (c == L"..") {
          if (!parts.empty())
            parts.pop_back();
          else if (!absolute)
            ++upLevels;  // ".." at the root stays at the root
        }
      } else {
        parts.push_back(c);
      }
    }
    i = j;
  }

  for (size_t k = 0; k < parts.size(); ++k) {
    // Wildcards pass in the last component only: with the flag set, "a\*.txt" is accepted and
    // "*\a" is refused.
    const bool wildcards = (flags & orv::kMapPathAllowWildcards) && k + 1 == parts.size();
    for (wchar_t c : parts[k])
      if (IsInvalidChar(c, wildcards)) return ERROR_INVALID_NAME;
  }

  std::string result;
  if (absolute) result = "/";
  for (size_t k = 0; k < upLevels; ++k) result += k == 0 ? ".." : "/..";
  std::string utf8;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!orv::WideToUtf8Strict(parts[k], utf8)) return ERROR_INVALID_NAME;
    if (utf8.size() > kMaxComponentBytes) return ERROR_FILENAME_EXCED_RANGE;
    if (!result.empty() && result.back() != '/') result += '/';
    result += utf8;
    if (result.size() > kMaxPathBytes) return ERROR_FILENAME_EXCED_RANGE;
  }
  // A relative path that cancels itself out, such as "a\..", names the current directory.
  if (result.empty()) result = ".";
  out = std::move(result);
  return ERROR_SUCCESS;
}

// Converts without checking names or lengths: "/a//b" becomes "C:\a\b", while relative "a/b"
// becomes "a\b" and gets no drive.
std::wstring OrvToWindowsPath(const std::string& linuxPath) {
  std::wstring wide = orv::Utf8ToWide(linuxPath);
  std::wstring out;
  out.reserve(wide.size() + 2);
  if (!wide.empty() && wide[0] == L'/') out = L"C:";
  for (wchar_t c : wide) {
    if (c == L'/') {
      if (!out.empty() && out.back() == L'\\') continue;  // "//" is one separator
      out.push_back(L'\\');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

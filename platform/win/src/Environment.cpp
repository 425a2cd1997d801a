// Environment variables: the process environment (UTF-8) seen through the other platform's
// rules, with the few names the component expects of that platform made up here.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FileInternal.h"
#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinEnv.h"

extern char** environ;

namespace {

using namespace orv;

// Our own readers and writers of `environ` take this lock; setenv elsewhere is not covered.
std::mutex& EnvMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }
inline wchar_t FoldWide(wchar_t c) { return (c >= L'a' && c <= L'z') ? (wchar_t)(c - 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldWide(a[i]) != FoldWide(b[i])) return false;
  return true;
}

enum class Lookup { Found, NotFound, Failed };

// The names made up here. Failed carries the error (a temporary folder that is refused).
Lookup LookupSynthetic(std::wstring_view name, std::wstring& value, DWORD& error) {
  if (EqualsNoCase(name, L"TEMP") || EqualsNoCase(name, L"TMP")) {
    std::string dir;
    if (DWORD e = file::TempFolder(dir)) {
      error = e;
      return Lookup::Failed;
    }
    value = OrvToWindowsPath(dir);
    return Lookup::Found;
  }
  if (EqualsNoCase(name, L"USERPROFILE")) {
    if (DWORD e = file::ShellFolder(CSIDL_PROFILE, false, value)) {
      error = e == ERROR_PATH_NOT_FOUND ? (DWORD)ERROR_ENVVAR_NOT_FOUND : e;
      return Lookup::Failed;
    }
    return Lookup::Found;
  }
  const bool local = EqualsNoCase(name, L"LOCALAPPDATA");
  if (local || EqualsNoCase(name, L"APPDATA")) {
    if (DWORD e = file::ShellFolder(local ? CSIDL_LOCAL_APPDATA : CSIDL_APPDATA, false, value)) {
      error = e == ERROR_PATH_NOT_FOUND ? (DWORD)ERROR_ENVVAR_NOT_FOUND : e;
      return Lookup::Failed;
    }
    return Lookup::Found;
  }
  if (EqualsNoCase(name, L"SystemDrive")) {
    value = L"C:";
    return Lookup::Found;
  }
  return Lookup::NotFound;
}

// The name of the environ entry `name` finds: exact first, then ignoring case. Caller holds the lock.
bool FindEntryName(const std::string& name, std::string& entryName, const char** value) {
  if (name.empty() || name.find('=') != std::string::npos || environ == nullptr) return false;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') {
      entryName = name;
      if (value) *value = *e + name.size() + 1;
      return true;
    }
  }
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && EqualsNoCase(std::string_view(*e, (size_t)(eq - *e)), name)) {
      entryName.assign(*e, (size_t)(eq - *e));
      if (value) *value = eq + 1;
      return true;
    }
  }
  return false;
}

Lookup LookupVariable(std::wstring_view name, std::wstring& value, DWORD& error) {
  error = ERROR_ENVVAR_NOT_FOUND;
  const Lookup s = LookupSynthetic(name, value, error);
  if (s != Lookup::NotFound) return s;
  std::string narrow;
  if (!WideToUtf8Strict(name, narrow)) return Lookup::NotFound;
  std::lock_guard lock(EnvMutex());
  std::string entry;
  const char* v = nullptr;
  if (!FindEntryName(narrow, entry, &v)) return Lookup::NotFound;
  value = Utf8ToWide(v);
  return Lookup::Found;
}

}  // namespace

ORV_EXTERN_C DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (lpSrc == nullptr) return Fail(ERROR_INVALID_PARAMETER, (DWORD)0);
  const std::wstring_view src(lpSrc);
  std::wstring out;
  out.reserve(src.size());
  size_t i = 0;
  while (i < src.size()) {
    const size_t open = src.find(L'%', i);
    if (open == std::wstring_view::npos) {
      out.append(src.substr(i));
      break;
    }
    out.append(src.substr(i, open - i));
    const size_t close = src.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {  // a lone '%' stays, and so does the rest
      out.append(src.substr(open));
      break;
    }
    if (close == open + 1) {  // "%%": the first stays, the second may open a name
      out.push_back(L'%');
      i = close;
      continue;
    }
    std::wstring value;
    DWORD error = 0;
    if (LookupVariable(src.substr(open + 1, close - open - 1), value, error) == Lookup::Found)
      out.append(value);
    else
      out.append(src.substr(open, close - open + 1));  // unknown: stays as written
    i = close + 1;
  }
  if (out.size() >= 0xFFFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY, (DWORD)0);
  const DWORD needed = (DWORD)out.size() + 1;
  if (lpDst != nullptr && nSize >= needed) {
    out.copy(lpDst, out.size());
    lpDst[out.size()] = L'\0';
  }
  return needed;
}

ORV_EXTERN_C DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr || *lpName == L'\0') return Fail(ERROR_ENVVAR_NOT_FOUND, (DWORD)0);
  std::wstring value;
  DWORD error = 0;
  if (LookupVariable(lpName, value, error) != Lookup::Found) return Fail(error, (DWORD)0);
  if (value.empty()) SetLastError(ERROR_SUCCESS);  // 0 with no error: the variable is empty
  return file::CopyOut(value, lpBuffer, nSize);
}

ORV_EXTERN_C BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (lpName == nullptr || *lpName == L'\0' || std::wcschr(lpName, L'=') != nullptr)
    return FailBool(ERROR_INVALID_PARAMETER);
  std::string name;
  if (!WideToUtf8Strict(lpName, name)) return FailBool(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(EnvMutex());
  std::string entry;
  if (lpValue == nullptr) {
    while (FindEntryName(name, entry, nullptr))  // every spelling of the name goes
      if (::unsetenv(entry.c_str()) != 0) return FailBool(Win32ErrorFromErrno(errno));
    return TRUE;
  }
  if (!FindEntryName(name, entry, nullptr)) entry = name;  // keep the case of an existing one
  if (::setenv(entry.c_str(), WideToUtf8(lpValue).c_str(), 1) != 0) return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

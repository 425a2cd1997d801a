// Helpers shared by the file, CRT, folder and environment calls (private to libplatwin.so).
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "OrvWinFile.h"
#include "WinInternal.h"

namespace orv::file {

enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };

struct OpenRequest {
  bool read = false;    // data access; with neither read nor write the descriptor only answers
  bool write = false;   // attribute queries (an O_PATH descriptor where nothing is created)
  bool append = false;
  bool sync = false;
  Disposition disposition = Disposition::OpenExisting;
  mode_t createMode = 0666;  // before the umask
  bool directoryOk = false;  // a folder opens (read-only descriptor) instead of giving EISDIR
};

struct OpenOutcome {
  int fd = -1;
  int err = 0;           // errno on failure: EEXIST (CreateNew), EISDIR (a folder), EACCES (read-only)
  bool existed = false;  // the file was there before
  bool isDirectory = false;
};

// Opens a Linux path with the Win32 dispositions. The read-only attribute (owner-write bit clear)
// refuses writes and truncation even under root, and truncation happens only after that check.
// Only regular files (and folders when allowed) open; anything else gives EACCES.
OpenOutcome OpenLinuxPath(const std::string& path, const OpenRequest& req);

// MoveFileExW on Linux paths: returns ERROR_SUCCESS or the Win32 error.
DWORD MoveLinuxPath(const std::string& src, const std::string& dst, DWORD flags);

// The private temporary folder (Linux form, no trailing '/'), created and checked; returns
// ERROR_SUCCESS or the Win32 error (5 for a folder that is not private to the user).
DWORD TempFolder(std::string& linuxPath);

// A shell folder by CSIDL (CSIDL_FLAG_CREATE or `create` makes it, 0700), Windows form without a
// trailing separator. Returns ERROR_SUCCESS, ERROR_INVALID_PARAMETER for an unknown CSIDL,
// ERROR_PATH_NOT_FOUND when the folder is unknown, or the error of creating it.
DWORD ShellFolder(int csidl, bool create, std::wstring& winPath);

// The buffer protocol of GetTempPathW and its kin: a buffer that holds the text and its NUL gets
// them and the text's length comes back; otherwise the size needed (NUL included) comes back and
// the buffer stays untouched.
inline DWORD CopyOut(std::wstring_view text, wchar_t* buffer, DWORD capacity) {
  if (buffer == nullptr || capacity <= text.size()) return (DWORD)(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return (DWORD)text.size();
}

// A Linux path's parent folder ("." for a bare name, "/" for a top-level one).
inline std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace orv::file

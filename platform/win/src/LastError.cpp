/*
 * Keeps a last-error code per thread and translates errno values into Win32 codes. The plain
 * translation is a fixed switch with a general failure for unlisted values. The path variant looks
 * at the file system on ENOENT, to tell a missing file from a missing directory, and leaves other
 * values to the switch.
 */
#include <cerrno>
#include <sys/stat.h>

#include "WinInternal.h"

namespace {
thread_local DWORD t_lastError = 0;
}

ORV_EXTERN_C DWORD GetLastError(void) { return t_lastError; }
ORV_EXTERN_C void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace orv {

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBUSY: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD Win32ErrorFromErrnoForPath(int err, const std::string& linuxPath) {
  if (err == ENOENT) {
    std::string parent = linuxPath;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // relative, parent is the cwd
    // Cuts the path back to its parent: "/a/b/" has already lost its last slash and becomes "/a",
    // while "/b" has its slash at 0 and must keep one character to become "/".
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return Win32ErrorFromErrno(err);
}

DWORD SetLastErrorFromErrno(int err) {
  const DWORD e = Win32ErrorFromErrno(err);
  SetLastError(e);
  return e;
}

}  // namespace orv

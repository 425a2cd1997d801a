// errno -> Win32 error numbers, shared by every stand-in that calls Linux.
#pragma once

#include <string>

#include "OrvWinTypes.h"

namespace orv {

// ENOENT 2, ENOTDIR 3, EACCES/EPERM/EROFS/EISDIR 5, EBADF 6, ENOMEM 8, EEXIST 183, ENOTEMPTY 145,
// ENOSPC/EDQUOT 112, ENAMETOOLONG 206, EINVAL 87, EBUSY 170, EXDEV 17, EMFILE 4, ETIMEDOUT 1460,
// anything else 31.
ORV_WIN_API DWORD Win32ErrorFromErrno(int err);
// As above, but ENOENT becomes 3 (path not found) when the parent folder of `linuxPath` is missing.
ORV_WIN_API DWORD Win32ErrorFromErrnoForPath(int err, const std::string& linuxPath);
// Sets the thread's last error from errno (read once, at once) and returns the Win32 code.
ORV_WIN_API DWORD SetLastErrorFromErrno(int err);

}  // namespace orv

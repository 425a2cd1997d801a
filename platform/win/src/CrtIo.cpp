// The C runtime's descriptor and stream calls with the other platform's flag values. Descriptors
// are plain Linux fds and errno values are Linux's.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileInternal.h"
#include "OrvUnicode.h"

using namespace orv;
using namespace orv::file;

namespace {

int Errno(int e) {
  errno = e;
  return e;
}

// Path-mapping errors as the runtime reports them.
int ErrnoFromMapError(DWORD e) {
  switch (e) {
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return ENOENT;
  }
}

// For MoveLinuxPath, which reports Win32 codes. Codes without an entry become EIO, while
// ErrnoFromMapError falls back to ENOENT.
int ErrnoFromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BUSY: return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
  }
}

bool ValidShareFlag(int sh) {
  return sh == _SH_DENYRW || sh == _SH_DENYWR || sh == _SH_DENYRD || sh == _SH_DENYNO || sh == _SH_SECURE;
}

// _O_* -> an open request; 0 or EINVAL.
int TranslateFlags(int oflag, OpenRequest& req) {
  // Text translation and delete-on-close are refused rather than ignored, as is any bit outside
  // kKnown. _O_RANDOM, _O_SEQUENTIAL, _O_NOINHERIT and _O_SHORT_LIVED are accepted but leave the
  // request unchanged.
  constexpr int kRefused = _O_TEXT | _O_WTEXT | _O_U16TEXT | _O_U8TEXT | _O_TEMPORARY;
  constexpr int kKnown = 0x3 | _O_APPEND | _O_RANDOM | _O_SEQUENTIAL | _O_NOINHERIT | _O_CREAT | _O_TRUNC | _O_EXCL |
                         _O_SHORT_LIVED | _O_BINARY;
  if ((oflag & kRefused) || (oflag & ~kKnown)) return EINVAL;
  // The access mode is a two-bit number, not a set of flags: _O_RDONLY is 0, so it cannot be
  // tested with &. The value 3 names no mode.
  const int access = oflag & 0x3;
  if (access == 0x3) return EINVAL;
  req.read = access != _O_WRONLY;
  req.write = access != _O_RDONLY;
  req.append = oflag & _O_APPEND;
  const bool create = oflag & _O_CREAT, trunc = oflag & _O_TRUNC, excl = oflag & _O_EXCL;
  // The order matters: _O_EXCL counts only with _O_CREAT and wins over _O_TRUNC, so _O_CREAT |
  // _O_TRUNC | _O_EXCL gives CreateNew. _O_EXCL alone changes nothing.
  if (create && excl)
    req.disposition = Disposition::CreateNew;
  else if (create && trunc)
    req.disposition = Disposition::CreateAlways;
  else if (create)
    req.disposition = Disposition::OpenAlways;
  else if (trunc)
    req.disposition = Disposition::TruncateExisting;
  else
    req.disposition = Disposition::OpenExisting;
  // _O_RDONLY | _O_TRUNC ends here, even with _O_CREAT: emptying a file needs write access.
  if (trunc && !req.write) return EINVAL;
  return 0;
}

// Opens a descriptor; -1 with `err`. A folder gives EACCES, or EISDIR for a stream.
int OpenCrt(const wchar_t* filename, int oflag, int pmode, bool forStream, int& err) {
  if (filename == nullptr) {
    err = EINVAL;
    return -1;
  }
  OpenRequest req;
  if ((err = TranslateFlags(oflag, req)) != 0) return -1;
  // Only the write bit of pmode counts: with it a new file asks for 0666, without it for the
  // read-only 0444.
  req.createMode = (pmode & _S_IWRITE) ? 0666 : 0444;
  std::string path;
  if (DWORD e = OrvMapPath(filename, path)) {
    err = ErrnoFromMapError(e);
    return -1;
  }
  const OpenOutcome r = OpenLinuxPath(path, req);
  if (r.fd < 0) {
    err = r.err == EISDIR ? (forStream ? EISDIR : EACCES) : r.err;
    return -1;
  }
  err = 0;
  return r.fd;
}

// Shared by _stat64 and _stati64, whose fields have the same names. The memset zeroes what is not
// set below; a socket or block device keeps a type of 0.
template <class Stat>
void FillStat(const struct stat& st, Stat* out) {
  std::memset(out, 0, sizeof *out);
  unsigned short mode = 0;
  if (S_ISDIR(st.st_mode))
    mode = _S_IFDIR;
  else if (S_ISREG(st.st_mode))
    mode = _S_IFREG;
  else if (S_ISCHR(st.st_mode))
    mode = _S_IFCHR;
  else if (S_ISFIFO(st.st_mode))
    mode = _S_IFIFO;
  // The other platform repeats the owner's bits for group and others.
  mode |= _S_IREAD | (_S_IREAD >> 3) | (_S_IREAD >> 6);
  // Only the owner's bits of the Linux mode are looked at: 0640 becomes 0666 and 0750 becomes
  // 0777. Reading is reported whatever the mode says.
  if (st.st_mode & S_IWUSR) mode |= _S_IWRITE | (_S_IWRITE >> 3) | (_S_IWRITE >> 6);
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) mode |= _S_IEXEC | (_S_IEXEC >> 3) | (_S_IEXEC >> 6);
  out->st_mode = mode;
  out->st_dev = out->st_rdev = 2;  // drive C:
  // st_nlink is a short; a larger link count is capped at 32767 instead of turning negative.
  out->st_nlink = (short)std::min<nlink_t>(st.st_nlink, SHRT_MAX);
  out->st_size = (int64_t)st.st_size;
  out->st_atime = (int64_t)st.st_atim.tv_sec;
  out->st_mtime = (int64_t)st.st_mtim.tv_sec;
  out->st_ctime = (int64_t)st.st_ctim.tv_sec;
}

template <class Stat>
int FstatInto(int fd, Stat* buffer) {
  if (buffer == nullptr) return Errno(EINVAL), -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  FillStat(st, buffer);
  return 0;
}

// Maps a CRT path argument; -1 with errno on failure.
int MapCrtPath(const wchar_t* filename, std::string& path) {
  if (filename == nullptr) return Errno(EINVAL), -1;
  if (DWORD e = OrvMapPath(filename, path)) return Errno(ErrnoFromMapError(e)), -1;
  return 0;
}

}  // namespace

ORV_EXTERN_C errno_t _wsopen_s(int* pfh, const wchar_t* filename, int oflag, int shflag, int pmode) {
  // The result is both returned and left in errno. After this check *pfh is -1 until an open
  // succeeds, so a caller that ignores the result never holds a stray descriptor.
  if (pfh == nullptr) return Errno(EINVAL);
  *pfh = -1;
  if (!ValidShareFlag(shflag)) return Errno(EINVAL);
  int err = 0;
  const int fd = OpenCrt(filename, oflag, pmode, false, err);
  if (fd < 0) return Errno(err);
  *pfh = fd;
  return 0;
}

ORV_EXTERN_C int _wsopen(const wchar_t* filename, int oflag, int shflag, ...) {
  int pmode = 0;
  // The variable argument is read only with _O_CREAT: callers may omit pmode otherwise, and
  // reading an argument that was not passed is undefined.
  if (oflag & _O_CREAT) {
    va_list ap;
    va_start(ap, shflag);
    pmode = va_arg(ap, int);
    va_end(ap);
  }
  int fd = -1;
  return _wsopen_s(&fd, filename, oflag, shflag, pmode) == 0 ? fd : -1;
}

ORV_EXTERN_C int _wopen(const wchar_t* filename, int oflag, ...) {
  int pmode = 0;
  if (oflag & _O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    pmode = va_arg(ap, int);
    va_end(ap);
  }
  int fd = -1;
  return _wsopen_s(&fd, filename, oflag, _SH_DENYNO, pmode) == 0 ? fd : -1;
}

ORV_EXTERN_C int _read(int fd, void* buffer, unsigned int count) {
  // The count must fit the int result, so anything above INT_MAX is refused. A null buffer is
  // accepted when count is 0.
  if ((buffer == nullptr && count > 0) || count > (unsigned)INT_MAX) return Errno(EINVAL), -1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return (int)n;
    // A signal that arrives before any byte was read restarts the call. A short read is returned
    // as it is, and 0 means the end of the file.
    if (errno != EINTR) return -1;
  }
}

ORV_EXTERN_C int _write(int fd, const void* buffer, unsigned int count) {
  if ((buffer == nullptr && count > 0) || count > (unsigned)INT_MAX) return Errno(EINVAL), -1;
  const char* p = static_cast<const char*>(buffer);
  unsigned int done = 0;
  // Goes on after a partial write: with count 10 and a first write of 4, the next starts at p + 4
  // and asks for 6. Success therefore means that the whole count was written.
  while (done < count) {
    const ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return Errno(ENOSPC), -1;
    done += (unsigned)n;
  }
  return (int)done;
}

ORV_EXTERN_C int _close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

ORV_EXTERN_C int64_t _lseeki64(int fd, int64_t offset, int origin) {
  // Linux's lseek knows further origins such as SEEK_DATA; they are kept out here.
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return Errno(EINVAL), -1;
  const off_t r = ::lseek(fd, (off_t)offset, origin);
  return r < 0 ? -1 : (int64_t)r;
}

ORV_EXTERN_C int _fstat64(int fd, struct _stat64* buffer) { return FstatInto(fd, buffer); }

ORV_EXTERN_C int _fstati64(int fd, struct _stati64* buffer) { return FstatInto(fd, buffer); }

ORV_EXTERN_C int _wstat64(const wchar_t* path, struct _stat64* buffer) {
  if (buffer == nullptr) return Errno(EINVAL), -1;
  std::string p;
  if (MapCrtPath(path, p) != 0) return -1;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  FillStat(st, buffer);
  return 0;
}

ORV_EXTERN_C int64_t _filelengthi64(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

ORV_EXTERN_C int _wchmod(const wchar_t* filename, int pmode) {
  std::string p;
  if (MapCrtPath(filename, p) != 0) return -1;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;  // as SetFileAttributesW: never through a link
  // Allowing writes adds the owner's bit only; forbidding them clears all three: 0644 becomes
  // 0444, and back again 0644. The mask in chmod drops the file-type bits of st_mode.
  const mode_t mode = (pmode & _S_IWRITE) ? (st.st_mode | S_IWUSR) : (st.st_mode & ~(mode_t)0222);
  return ::chmod(p.c_str(), mode & 07777) == 0 ? 0 : -1;
}

ORV_EXTERN_C int _wunlink(const wchar_t* filename) {
  std::string p;
  if (MapCrtPath(filename, p) != 0) return -1;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  // Linux lets a read-only file be unlinked when its folder is writable, so the owner's write bit
  // is tested here. A link is exempt, since its own mode says nothing, and the link itself is
  // removed, not its target.
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))) return Errno(EACCES), -1;
  return ::unlink(p.c_str()) == 0 ? 0 : -1;
}

ORV_EXTERN_C int _wrename(const wchar_t* oldname, const wchar_t* newname) {
  std::string src, dst;
  if (MapCrtPath(oldname, src) != 0 || MapCrtPath(newname, dst) != 0) return -1;
  if (DWORD e = MoveLinuxPath(src, dst, MOVEFILE_COPY_ALLOWED)) return Errno(ErrnoFromWin32(e)), -1;
  return 0;
}

namespace {

// "r", "w" or "a", then any of 'b', 't' and one '+'. 't' is read as 'b': nothing translates text.
bool ParseStreamMode(std::wstring_view mode, int& oflag, const char*& fdMode) {
  if (mode.empty()) return false;
  bool plus = false;
  // The order after the first letter is free: "rb+" and "r+b" both give _O_RDWR and "r+". A second
  // '+' or any other character fails the whole mode.
  for (size_t i = 1; i < mode.size(); ++i) {
    if (mode[i] == L'+') {
      if (plus) return false;
      plus = true;
    } else if (mode[i] != L'b' && mode[i] != L't') {
      return false;
    }
  }
  switch (mode[0]) {
    case L'r':
      oflag = plus ? _O_RDWR : _O_RDONLY;
      fdMode = plus ? "r+" : "r";
      return true;
    case L'w':
      oflag = (plus ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC;
      fdMode = plus ? "w+" : "w";
      return true;
    case L'a':
      oflag = (plus ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_APPEND;
      fdMode = plus ? "a+" : "a";
      return true;
    default: return false;
  }
}

FILE* OpenStream(const wchar_t* filename, const wchar_t* mode, int shflag) {
  if (filename == nullptr || mode == nullptr || !ValidShareFlag(shflag)) return Errno(EINVAL), nullptr;
  int oflag = 0;
  const char* fdMode = nullptr;
  if (!ParseStreamMode(mode, oflag, fdMode)) return Errno(EINVAL), nullptr;
  int err = 0;
  // Creating and emptying happen here, by oflag; fdopen with "w" does not truncate. fdMode only
  // has to agree with the access the descriptor was opened with.
  const int fd = OpenCrt(filename, oflag, _S_IREAD | _S_IWRITE, true, err);
  if (fd < 0) return Errno(err), nullptr;
  FILE* f = ::fdopen(fd, fdMode);
  if (f == nullptr) {
    // close may change errno, so the error of fdopen is saved first. The descriptor is still ours,
    // as no stream took it over.
    const int e = errno;
    ::close(fd);
    return Errno(e), nullptr;
  }
  return f;
}

}  // namespace

ORV_EXTERN_C FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag) {
  return OpenStream(filename, mode, shflag);
}

ORV_EXTERN_C FILE* _fsopen(const char* filenameUtf8, const char* mode, int shflag) {
  if (filenameUtf8 == nullptr || mode == nullptr) return Errno(EINVAL), nullptr;
  std::wstring wideName;
  // A name that is not valid UTF-8 is refused with EINVAL rather than converted to some other
  // name.
  if (!Utf8ToWideStrict(filenameUtf8, wideName)) return Errno(EINVAL), nullptr;
  return OpenStream(wideName.c_str(), Utf8ToWide(mode).c_str(), shflag);
}

ORV_EXTERN_C FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  return OpenStream(filename, mode, _SH_DENYNO);
}

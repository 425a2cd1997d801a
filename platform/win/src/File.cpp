// The Win32 file calls on Linux: handles over plain descriptors, the read-only attribute kept by
// the layer itself (so it holds under root), moves that never lose the destination.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "FileInternal.h"
#include "OrvUnicode.h"

namespace orv::file {
namespace {

// Carries out Win32 file, search, attribute and path calls with Linux system calls. Calls that
// take a Windows path map it first, and errno values are turned into Win32 codes for the caller.
// Open files and searches live behind handles as FileObject and FindObject; later calls look them
// up by kind and, where it matters, check the access recorded at opening. OpenLinuxPath and
// MoveLinuxPath hold the rules for opening and moving and work on Linux paths. This constant
// bounds the loops that try again when a file appears or vanishes between two steps.
constexpr int kOpenRetries = 8;

// Owns the descriptor and closes it when the last shared pointer goes. A call that holds one keeps
// the descriptor open even if the handle is removed meanwhile.
class FileObject final : public KernelObject {
 public:
  FileObject(int fd, bool canRead, bool canWrite) : fd_(fd), canRead_(canRead), canWrite_(canWrite) {}
  ~FileObject() override { ::close(fd_); }
  HandleKind Kind() const override { return HandleKind::File; }
  int fd() const { return fd_; }
  bool canRead() const { return canRead_; }
  bool canWrite() const { return canWrite_; }

 private:
  int fd_;
  // The access granted at opening, checked before reading, writing, flushing or resizing.
  // CreateFileW sets both to false for a folder.
  bool canRead_, canWrite_;
};

struct FindEntry {
  std::string name;
  struct stat st;
};

// A search over a list taken once by FindFirstFileW, so later changes in the folder do not disturb
// it.
class FindObject final : public KernelObject {
 public:
  explicit FindObject(std::vector<FindEntry> entries) : entries_(std::move(entries)) {}
  HandleKind Kind() const override { return HandleKind::Find; }
  // The next entry of the snapshot, or false at its end.
  bool Next(FindEntry& out) {
    // Two threads that share a search handle must not be given the same entry.
    std::lock_guard lock(mutex_);
    if (next_ >= entries_.size()) return false;
    out = entries_[next_++];
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<FindEntry> entries_;
  size_t next_ = 0;
};

// Callers test the result for null and hold it for the rest of the call.
std::shared_ptr<FileObject> LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h, HandleKind::File); }

// The owner's write bit alone decides: 0464 is read-only, 0644 is not. Symlinks are left out
// because their own mode bits say nothing about access on Linux.
inline bool IsReadOnly(const struct stat& st) { return !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

FILETIME ToFileTime(const struct timespec& ts) {
  constexpr int64_t kEpochDelta = 11644473600LL;  // 1601-01-01 to 1970-01-01, seconds
  const int64_t secs = (int64_t)ts.tv_sec + kEpochDelta;
  // A FILETIME counts steps of 100 ns from 1601, so one second past 1970 gives 116444736010000000.
  // Times before 1601 become 0.
  const uint64_t v = secs < 0 ? 0 : (uint64_t)secs * 10000000ull + (uint64_t)ts.tv_nsec / 100;
  FILETIME ft;
  ft.dwLowDateTime = (DWORD)v;
  ft.dwHighDateTime = (DWORD)(v >> 32);
  return ft;
}

// Attributes from lstat: a symlink is a reparse point and never a folder, so a recursive walk
// never follows one.
DWORD AttributesOf(const struct stat& st) {
  DWORD a = 0;
  if (S_ISLNK(st.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
  }
  // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is used when no other bit is set.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Folders and other non-regular files report 0 rather than the st_size that Linux keeps for them.
uint64_t ReportedSize(const struct stat& st) { return S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0; }

void FillFindData(const FindEntry& e, WIN32_FIND_DATAW* d) {
  // The fields not filled below, such as the alternate name, stay zero.
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = AttributesOf(e.st);
  // struct stat has no creation time; the time of the last inode change is given instead.
  d->ftCreationTime = ToFileTime(e.st.st_ctim);
  d->ftLastAccessTime = ToFileTime(e.st.st_atim);
  d->ftLastWriteTime = ToFileTime(e.st.st_mtim);
  const uint64_t size = ReportedSize(e.st);
  d->nFileSizeHigh = (DWORD)(size >> 32);
  d->nFileSizeLow = (DWORD)size;
  const std::wstring name = Utf8ToWide(e.name);
  // The buffer holds MAX_PATH characters with the terminator, so a longer name is cut at 259.
  const size_t n = std::min(name.size(), (size_t)MAX_PATH - 1);
  name.copy(d->cFileName, n);
  d->cFileName[n] = L'\0';
}

// '*' and '?' over whole characters, letter case counted.
bool WildcardMatch(std::wstring_view pattern, std::wstring_view name) {
  // Goes on greedily and, on a mismatch, returns to the last star and lets it take one more
  // character. With "*.txt" and "a.b.txt" the star first takes "a", fails at "b", and is widened
  // until it covers "a.b".
  size_t p = 0, s = 0, starP = std::wstring_view::npos, starS = 0;
  while (s < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starS = s;
    } else if (starP != std::wstring_view::npos) {
      // Only the latest star need be widened: an earlier one taking more could not help the rest
      // to match.
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // Stars left over match nothing; any other character left over means the name was too short.
  return p == pattern.size();
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Copies the rest of `in` to `out`; returns 0 or errno.
int CopyContents(int in, int out) {
  // Both ways of copying move the descriptors' own offsets, so the change to read and write
  // carries on where the kernel copy stopped.
  bool useRange = true;
  for (;;) {
    if (useRange) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      // Zero bytes means the input is at its end.
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        useRange = false;  // not offered between these files: copy by hand
        continue;
      }
      return errno;
    }
    char buf[65536];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered, so the rest is sent again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, (size_t)(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// A rename lasts through a crash only once its folder is synced too. This is best effort: failures
// are not reported.
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Renames without replacing: EEXIST when `dst` exists. Falls back to link + unlink where the
// file system has no RENAME_NOREPLACE.
int RenameNoReplace(const std::string& src, const std::string& dst, bool srcIsDir) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // These two mean the flag is not supported; any other error, EEXIST included, is the real
  // answer.
  if (err != EINVAL && err != ENOSYS) return err;
  if (!srcIsDir) {
    // link also fails with EEXIST when `dst` exists, which keeps the promise not to replace. EPERM
    // here means no hard links, so the first error is returned instead.
    if (::link(src.c_str(), dst.c_str()) != 0) return errno == EPERM ? err : errno;
    // If the old name cannot be removed, the new one is taken away again, so a failed move leaves
    // only the source.
    if (::unlink(src.c_str()) != 0) {
      const int e = errno;
      ::unlink(dst.c_str());
      return e;
    }
    return 0;
  }
  struct stat st;
  // Folders cannot be hard linked, and a plain rename would replace an empty folder, so the target
  // is looked up first.
  if (::lstat(dst.c_str(), &st) == 0) return EEXIST;
  return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

// A move across file systems: the file is copied (content, mode, times) into a temporary name
// beside the destination, synced, put in place in one rename, and only then is the source removed.
DWORD CopyThenDelete(const std::string& src, const std::string& dst, const struct stat& srcSt, bool replace,
                     bool writeThrough) {
  // The caller found a regular file here; O_NOFOLLOW refuses a symlink put in its place since.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Win32ErrorFromErrnoForPath(errno, src);
  const std::string dir = ParentOf(dst);
  // The same folder means the same file system, which the final rename needs. mkostemp writes the
  // chosen name over the X's.
  std::string tmp = dir + "/.orv-move-XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Win32ErrorFromErrnoForPath(e, dst);
  }
  int err = CopyContents(in, out);
  ::close(in);
  // mkostemp creates the file with mode 0600, so the source's permissions are set here.
  if (err == 0 && ::fchmod(out, srcSt.st_mode & 0777) != 0) err = errno;
  if (err == 0) {
    // Set after the content, because writing would change the modification time. A failure to set
    // the times does not stop the move.
    const struct timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
    ::futimens(out, times);
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(out) != 0) err = errno;
  }
  // close can report a late write error; an earlier error is kept over it.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0)
    err = replace ? (::rename(tmp.c_str(), dst.c_str()) == 0 ? 0 : errno) : RenameNoReplace(tmp, dst, false);
  // Up to here only the temporary file has changed, so removing it undoes the attempt.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err == EEXIST ? (DWORD)ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(err);
  }
  // Comes before the source is removed, so the new name is on disk before the old one goes.
  if (writeThrough) SyncFolder(dir);
  if (::unlink(src.c_str()) != 0) {
    const int e = errno;
    // After a replacing move the old target is already gone, so the new copy stays beside the
    // source.
    if (!replace) ::unlink(dst.c_str());  // nothing was overwritten: undo, the source stays
    return Win32ErrorFromErrno(e);
  }
  return ERROR_SUCCESS;
}

// Zero is success, which lets callers write the test and the error code in one `if`.
DWORD MapOrError(LPCWSTR winPath, std::string& out, unsigned flags = 0) { return OrvMapPath(winPath, out, flags); }

}  // namespace

// Opens a path as the request asks and reports failure as an errno in `err`, not as a Win32 code.
// Requests that may create try an exclusive create first and then open what is there, which also
// tells the caller whether the file existed.
OpenOutcome OpenLinuxPath(const std::string& path, const OpenRequest& req) {
  OpenOutcome r;
  const bool truncate =
      req.disposition == Disposition::CreateAlways || req.disposition == Disposition::TruncateExisting;
  const bool mayCreate = req.disposition == Disposition::CreateNew || req.disposition == Disposition::CreateAlways ||
                         req.disposition == Disposition::OpenAlways;
  int access = req.read && req.write ? O_RDWR : req.write ? O_WRONLY : O_RDONLY;
  int extra = O_CLOEXEC | O_NOCTTY;
  if (req.append) extra |= O_APPEND;
  // With O_DSYNC each write returns only after its data has reached the storage.
  if (req.sync) extra |= O_DSYNC;
  const bool attributesOnly = !req.read && !req.write;

  int fd = -1;
  // Another process may delete the file between the failed create and the plain open. Going round
  // again handles this, and the limit keeps two processes from chasing each other for ever.
  for (int attempt = 0; attempt < kOpenRetries && fd < 0; ++attempt) {
    if (mayCreate) {
      // O_EXCL first, so that we know whether the file was ours, and so that a planted symlink
      // (even a dangling one) is never followed into creating a file elsewhere.
      fd = ::open(path.c_str(), access | extra | O_CREAT | O_EXCL, req.createMode);
      if (fd >= 0) {
        r.existed = false;
        break;
      }
      if (errno != EEXIST) {
        r.err = errno;
        return r;
      }
      if (req.disposition == Disposition::CreateNew) {
        r.err = EEXIST;
        return r;
      }
    }
    // Never O_TRUNC here: a read-only file must not lose its content before the check below.
    int flags = access | extra | O_NONBLOCK;  // a FIFO must not block the open; refused below
    // O_PATH needs no permission on the file itself and is enough for the fstat below.
    if (attributesOnly && !truncate) flags = O_PATH | O_CLOEXEC;
    // ftruncate needs a writable descriptor even when the caller asked for no data access.
    if (attributesOnly && truncate) flags = O_WRONLY | extra | O_NONBLOCK;
    fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT && mayCreate) continue;  // removed between the two opens
      // Linux refuses to open a folder for writing. If the caller allows folders, it is opened for
      // reading instead.
      if (e == EISDIR && req.directoryOk && !truncate) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
          r.err = errno;
          return r;
        }
      } else {
        r.err = e;
        return r;
      }
    }
    r.existed = true;
  }
  // Reached when the file vanished on each try.
  if (fd < 0) {
    r.err = ENOENT;
    return r;
  }

  struct stat st;
  // Looks at the opened descriptor, not the path, so the checks below apply to the very file that
  // was opened.
  if (::fstat(fd, &st) != 0) {
    r.err = errno;
    ::close(fd);
    return r;
  }
  // Closes the descriptor and clears it in the result, so a refused open never hands one out.
  auto refuse = [&](int e) {
    ::close(fd);
    r.err = e;
    r.fd = -1;
    return r;
  };
  // Neither a folder nor a special file such as a FIFO or a device may be truncated, so both are
  // dealt with before ftruncate.
  if (S_ISDIR(st.st_mode)) {
    if (!req.directoryOk || truncate) return refuse(EISDIR);
    r.isDirectory = true;
  } else if (!S_ISREG(st.st_mode)) {
    return refuse(EACCES);
  } else if (r.existed && (req.write || truncate) && IsReadOnly(st)) {
    return refuse(EACCES);
  }
  // The content goes only now, once the type and read-only checks have passed.
  if (r.existed && truncate && ::ftruncate(fd, 0) != 0) return refuse(errno);
  if (!(attributesOnly && !truncate) && !r.isDirectory) {
    // O_NONBLOCK was only for the open. An O_PATH descriptor is passed over because it does not
    // accept F_SETFL.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  r.fd = fd;
  return r;
}

// Tries a rename first and turns to copying only when the two paths are on different file systems.
// Unknown flags are refused before anything is touched.
DWORD MoveLinuxPath(const std::string& src, const std::string& dst, DWORD flags) {
  if (flags & ~(DWORD)(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return ERROR_INVALID_PARAMETER;
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  const bool writeThrough = flags & MOVEFILE_WRITE_THROUGH;
  struct stat s;
  // lstat makes a symlink count as itself, so the link is moved and not its target.
  if (::lstat(src.c_str(), &s) != 0) return Win32ErrorFromErrnoForPath(errno, src);
  const bool srcIsDir = S_ISDIR(s.st_mode);

  int err = 0;
  if (replace) {
    struct stat d;
    // When both names lead to the same inode the refusals are passed over, so a folder or a
    // read-only file can be moved onto itself.
    if (::lstat(dst.c_str(), &d) == 0 && !(d.st_dev == s.st_dev && d.st_ino == s.st_ino)) {
      // A folder never replaces anything and is never replaced; a read-only file is not replaced.
      if (srcIsDir || S_ISDIR(d.st_mode) || IsReadOnly(d)) return ERROR_ACCESS_DENIED;
    }
    err = ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;  // atomic over the target
  } else {
    err = RenameNoReplace(src, dst, srcIsDir);
  }
  if (err == 0) {
    if (writeThrough) SyncFolder(ParentOf(dst));
    return ERROR_SUCCESS;
  }
  switch (err) {
    case EXDEV:
      // Only regular files are copied across file systems; a folder or a symlink is refused even
      // with MOVEFILE_COPY_ALLOWED.
      if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(s.st_mode)) return ERROR_NOT_SAME_DEVICE;
      return CopyThenDelete(src, dst, s, replace, writeThrough);
    case EEXIST:
    case ENOTEMPTY:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
      return Win32ErrorFromErrnoForPath(err, dst);  // the source was there a moment ago
    default:
      return Win32ErrorFromErrno(err);
  }
}

}  // namespace orv::file

using namespace orv;
using namespace orv::file;

// Checks the arguments, turns them into an OpenRequest and wraps the resulting descriptor in a
// handle. Share mode, security attributes and template are ignored. Failure is
// INVALID_HANDLE_VALUE, not null.
ORV_EXTERN_C HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Reads and writes here are synchronous, and nothing deletes a file on close, so these flags are
  // refused rather than ignored.
  if (dwFlagsAndAttributes & (FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE))
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path)) return Fail(e, INVALID_HANDLE_VALUE);

  const DWORD writeBits = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
  OpenRequest req;
  req.read = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  req.write = dwDesiredAccess & (writeBits | FILE_APPEND_DATA);
  // Append mode holds only when appending is the sole write right: FILE_APPEND_DATA alone puts
  // each write at the end, while with GENERIC_WRITE the file pointer decides.
  req.append = (dwDesiredAccess & FILE_APPEND_DATA) && !(dwDesiredAccess & writeBits);
  req.sync = dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH;
  req.directoryOk = dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
  // The process umask still lowers these modes. Leaving out the owner's write bit is what makes a
  // new file read-only to IsReadOnly.
  req.createMode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      req.disposition = Disposition::CreateNew;
      break;
    case CREATE_ALWAYS:
      req.disposition = Disposition::CreateAlways;
      break;
    case OPEN_EXISTING:
      req.disposition = Disposition::OpenExisting;
      break;
    case OPEN_ALWAYS:
      req.disposition = Disposition::OpenAlways;
      break;
    default:
      req.disposition = Disposition::TruncateExisting;
      break;
  }
  // Truncating an existing file needs write access in the request; CREATE_ALWAYS carries no such
  // condition.
  if (req.disposition == Disposition::TruncateExisting && !req.write)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  const OpenOutcome r = OpenLinuxPath(path, req);
  if (r.fd < 0) {
    // Two results have codes of their own here: EEXIST when CREATE_NEW finds a file, and EISDIR
    // for a folder opened without FILE_FLAG_BACKUP_SEMANTICS.
    DWORD e;
    if (r.err == EEXIST)
      e = ERROR_FILE_EXISTS;
    else if (r.err == EISDIR)
      e = ERROR_ACCESS_DENIED;
    else
      e = Win32ErrorFromErrnoForPath(r.err, path);
    return Fail(e, INVALID_HANDLE_VALUE);
  }
  // A folder's handle gets neither right, so ReadFile and WriteFile refuse it with
  // ERROR_ACCESS_DENIED.
  HANDLE h = InsertHandle(std::make_shared<FileObject>(r.fd, req.read && !r.isDirectory, req.write && !r.isDirectory));
  const bool reportExisting =
      r.existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  // The handle is valid in both cases; the last error tells the caller whether the file was there
  // before.
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Reads until the buffer is full or the file ends, so success with a short count means the end was
// reached, and at the end the count is 0. After an error the count still tells how many bytes
// arrived.
ORV_EXTERN_C BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                           LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesRead = 0;
  auto f = LookupFile(hFile);
  if (!f) return FailBool(ERROR_INVALID_HANDLE);
  if (!f->canRead()) return FailBool(ERROR_ACCESS_DENIED);
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return FailBool(ERROR_INVALID_PARAMETER);
  char* p = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    // Linux moves a little under 2 GiB per call, so a large request goes in pieces of 1 GiB at
    // most: 3000000000 bytes take 1073741824 twice, then 852516352.
    const size_t chunk = std::min<size_t>(nNumberOfBytesToRead - done, 1u << 30);
    const ssize_t n = ::read(f->fd(), p + done, chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any byte was moved, so the same piece is asked for again.
      if (errno == EINTR) continue;
      const int e = errno;
      *lpNumberOfBytesRead = done;
      return FailBool(Win32ErrorFromErrno(e));
    }
    done += (DWORD)n;
  }
  *lpNumberOfBytesRead = done;
  return TRUE;
}

// Writes the whole buffer before returning success. On failure the count tells how much was
// written before the error.
ORV_EXTERN_C BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                            LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesWritten = 0;
  auto f = LookupFile(hFile);
  if (!f) return FailBool(ERROR_INVALID_HANDLE);
  if (!f->canWrite()) return FailBool(ERROR_ACCESS_DENIED);
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return FailBool(ERROR_INVALID_PARAMETER);
  const char* p = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    const size_t chunk = std::min<size_t>(nNumberOfBytesToWrite - done, 1u << 30);
    const ssize_t n = ::write(f->fd(), p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      *lpNumberOfBytesWritten = done;
      return FailBool(Win32ErrorFromErrno(e));
    }
    if (n == 0) {  // no progress and no error: report the disk as full rather than spin
      *lpNumberOfBytesWritten = done;
      return FailBool(ERROR_DISK_FULL);
    }
    done += (DWORD)n;
  }
  *lpNumberOfBytesWritten = done;
  return TRUE;
}

namespace {

// The position a move would reach, without moving.
DWORD SeekTarget(const FileObject& f, int64_t distance, DWORD method, int64_t& target) {
  // Stays 0 for FILE_BEGIN, so the distance itself is the target.
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT: {
      // Seeking by 0 from the current position only reads it.
      const off_t cur = ::lseek(f.fd(), 0, SEEK_CUR);
      if (cur < 0) return Win32ErrorFromErrno(errno);
      base = cur;
      break;
    }
    case FILE_END: {
      struct stat st;
      if (::fstat(f.fd(), &st) != 0) return Win32ErrorFromErrno(errno);
      base = st.st_size;
      break;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
  // Catches a sum beyond 64 bits before it is used.
  if (__builtin_add_overflow(base, distance, &target)) return ERROR_INVALID_PARAMETER;
  // From position 10, a distance of -20 gives -10 and is refused with the pointer unmoved. A
  // target past the end of the file is allowed.
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  return ERROR_SUCCESS;
}

// Moves the file pointer; `fitsIn32` refuses a position beyond 32 bits before anything moves.
DWORD Seek(HANDLE hFile, int64_t distance, DWORD method, bool fitsIn32, int64_t& position) {
  auto f = LookupFile(hFile);
  if (!f) return ERROR_INVALID_HANDLE;
  int64_t target = 0;
  if (DWORD e = SeekTarget(*f, distance, method, target)) return e;
  if (fitsIn32 && target > (int64_t)0xFFFFFFFF) return ERROR_INVALID_PARAMETER;
  // The target is absolute by now, so SEEK_SET serves all three methods.
  if (::lseek(f->fd(), (off_t)target, SEEK_SET) < 0) return Win32ErrorFromErrno(errno);
  position = target;
  return ERROR_SUCCESS;
}

}  // namespace

ORV_EXTERN_C DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  int64_t distance = lDistanceToMove;
  // Without the high part the distance is a signed 32-bit number, so -1 goes back one byte. With
  // it the low part is unsigned: high 0 and low 0xFFFFFFFF go forward 4294967295 bytes.
  if (lpDistanceToMoveHigh)
    distance = (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) | (uint32_t)lDistanceToMove);
  int64_t position = 0;
  // With no place for the high half, a position that needs one is refused before the pointer
  // moves.
  if (DWORD e = Seek(hFile, distance, dwMoveMethod, lpDistanceToMoveHigh == nullptr, position))
    return Fail(e, INVALID_SET_FILE_POINTER);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = (LONG)(position >> 32);
  SetLastError(ERROR_SUCCESS);  // a position whose low part is 0xFFFFFFFF is not a failure
  return (DWORD)position;
}

// Works in 64 bits throughout, so no position is refused for its size. The new position is
// optional.
ORV_EXTERN_C BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                   DWORD dwMoveMethod) {
  int64_t position = 0;
  if (DWORD e = Seek(hFile, liDistanceToMove.QuadPart, dwMoveMethod, false, position)) return FailBool(e);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

ORV_EXTERN_C DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto f = LookupFile(hFile);
  if (!f) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno), INVALID_FILE_SIZE);
  const uint64_t size = ReportedSize(st);
  // A caller that passes null gets only the low 32 bits: 5 GiB comes back as 1073741824.
  if (lpFileSizeHigh) *lpFileSizeHigh = (DWORD)(size >> 32);
  SetLastError(ERROR_SUCCESS);  // a size whose low part is 0xFFFFFFFF is not a failure
  return (DWORD)size;
}

ORV_EXTERN_C BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  if (lpFileSize == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  auto f = LookupFile(hFile);
  if (!f) return FailBool(ERROR_INVALID_HANDLE);
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return FailBool(Win32ErrorFromErrno(errno));
  lpFileSize->QuadPart = (LONGLONG)ReportedSize(st);
  return TRUE;
}

// Needs write access, like WriteFile, and returns once fsync has put data and metadata on the
// storage.
ORV_EXTERN_C BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = LookupFile(hFile);
  if (!f) return FailBool(ERROR_INVALID_HANDLE);
  if (!f->canWrite()) return FailBool(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd()) != 0) return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

// Makes the current file pointer the new size, so callers move the pointer first. A smaller size
// cuts the file; a larger one adds bytes that read as zero.
ORV_EXTERN_C BOOL SetEndOfFile(HANDLE hFile) {
  auto f = LookupFile(hFile);
  if (!f) return FailBool(ERROR_INVALID_HANDLE);
  if (!f->canWrite()) return FailBool(ERROR_ACCESS_DENIED);
  const off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

ORV_EXTERN_C BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path)) return FailBool(e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  // Tested by hand because unlink looks at the permissions of the folder, not those of the file.
  // lstat means that a symlink is removed itself.
  if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return FailBool(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  return TRUE;
}

ORV_EXTERN_C BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (lpNewFileName == nullptr) return FailBool(ERROR_INVALID_PARAMETER);  // no delete-at-reboot here
  std::string src, dst;
  if (DWORD e = MapOrError(lpExistingFileName, src)) return FailBool(e);
  if (DWORD e = MapOrError(lpNewFileName, dst)) return FailBool(e);
  if (DWORD e = MoveLinuxPath(src, dst, dwFlags)) return FailBool(e);
  return TRUE;
}

// Without the replace flag an existing destination fails with ERROR_ALREADY_EXISTS.
ORV_EXTERN_C BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

// Copies content, permissions and times into the destination in place, without a temporary file. A
// symlink as source is followed; one as destination is refused.
ORV_EXTERN_C BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string src, dst;
  if (DWORD e = MapOrError(lpExistingFileName, src)) return FailBool(e);
  if (DWORD e = MapOrError(lpNewFileName, dst)) return FailBool(e);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then turns
  // it away.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return FailBool(Win32ErrorFromErrnoForPath(errno, src));
  struct stat s;
  if (::fstat(in, &s) != 0) {
    const int e = errno;
    ::close(in);
    return FailBool(Win32ErrorFromErrno(e));
  }
  if (!S_ISREG(s.st_mode)) {  // a folder (or a device) is not copied
    ::close(in);
    return FailBool(ERROR_ACCESS_DENIED);
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

  int out = -1;
  bool created = false;
  DWORD failure = ERROR_SUCCESS;
  // As in OpenLinuxPath, creates exclusively, else opens what exists, and goes round again if that
  // has vanished.
  for (int attempt = 0; attempt < kOpenRetries && out < 0 && failure == ERROR_SUCCESS; ++attempt) {
    // O_EXCL (and O_NOFOLLOW below): the destination is never reached through a symlink.
    out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (out >= 0) {
      // Remembered for the cleanup: only a file made by this call may be deleted after a failure.
      created = true;
      break;
    }
    if (errno != EEXIST) {
      failure = Win32ErrorFromErrnoForPath(errno, dst);
      break;
    }
    if (bFailIfExists) {
      failure = ERROR_FILE_EXISTS;
      break;
    }
    out = ::open(dst.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (out < 0) {
      if (errno == ENOENT) continue;
      // ELOOP is what O_NOFOLLOW gives for a symlink.
      failure =
          (errno == ELOOP || errno == EISDIR) ? (DWORD)ERROR_ACCESS_DENIED : Win32ErrorFromErrnoForPath(errno, dst);
      break;
    }
    struct stat d;
    // Must come before the truncation: if both names lead to the same inode, emptying the
    // destination would empty the source.
    if (::fstat(out, &d) != 0 || !S_ISREG(d.st_mode) || IsReadOnly(d) ||
        (d.st_dev == s.st_dev && d.st_ino == s.st_ino)) {
      ::close(out);
      out = -1;
      failure = ERROR_ACCESS_DENIED;
      break;
    }
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    if (::ftruncate(out, 0) != 0) {
      failure = Win32ErrorFromErrno(errno);
      ::close(out);
      out = -1;
    }
  }
  if (out < 0) {
    ::close(in);
    // No failure is recorded when the destination vanished on each try, so a code is supplied.
    return FailBool(failure != ERROR_SUCCESS ? failure : (DWORD)ERROR_FILE_NOT_FOUND);
  }
  int err = CopyContents(in, out);
  ::close(in);
  if (err == 0) {
    // The mode travels, and with it the read-only attribute.
    if (::fchmod(out, s.st_mode & 0777) != 0) err = errno;
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    ::futimens(out, times);
  }
  // The first error is kept; close adds its own only if there was none.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A destination that existed before stays, with whatever has been written to it.
    if (created) ::unlink(dst.c_str());
    return FailBool(Win32ErrorFromErrno(err));
  }
  return TRUE;
}

ORV_EXTERN_C BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  std::string path;
  if (DWORD e = MapOrError(lpPathName, path)) return FailBool(e);
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int e = errno;
    // For mkdir ENOENT means the parent is missing, which Win32 reports as a path not found.
    return FailBool(e == ENOENT ? (DWORD)ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(e));
  }
  return TRUE;
}

ORV_EXTERN_C BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string path;
  if (DWORD e = MapOrError(lpPathName, path)) return FailBool(e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  if (S_ISLNK(st.st_mode)) {  // the link goes, never what it points to
    if (::unlink(path.c_str()) != 0) return FailBool(Win32ErrorFromErrno(errno));
    return TRUE;
  }
  // A plain file gets its own error here rather than the one from rmdir.
  if (!S_ISDIR(st.st_mode)) return FailBool(ERROR_DIRECTORY);
  if (::rmdir(path.c_str()) != 0) {
    const int e = errno;
    // File systems may report a folder with content by either of these codes.
    return FailBool(e == EEXIST || e == ENOTEMPTY ? (DWORD)ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrnoForPath(e, path));
  }
  return TRUE;
}

// Collects the matching entries at once, sorts them, returns the first and leaves the rest to
// FindNextFileW through the handle.
ORV_EXTERN_C HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFindFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (lpFileName && *lpFileName) {
    // A name that ends in a separator has no last part to search for.
    const wchar_t last = lpFileName[std::wcslen(lpFileName) - 1];
    if (last == L'\\' || last == L'/') return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path, kMapPathAllowWildcards)) return Fail(e, INVALID_HANDLE_VALUE);
  if (path == "/") return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);

  std::vector<FindEntry> entries;
  if (HasWildcards(pattern)) {
    // On Windows "*.*" also matches names without a dot, such as README.
    if (pattern == "*.*") pattern = "*";
    const std::wstring widePattern = Utf8ToWide(pattern);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      const int e = errno;
      return Fail(e == ENOENT || e == ENOTDIR ? (DWORD)ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(e),
                  INVALID_HANDLE_VALUE);
    }
    // The entries "." and ".." are not filtered out, so a recursive caller has to pass over them,
    // as on Windows.
    while (struct dirent* de = ::readdir(d)) {
      if (!WildcardMatch(widePattern, Utf8ToWide(de->d_name))) continue;
      FindEntry e;
      e.name = de->d_name;
      if (::fstatat(::dirfd(d), de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      entries.push_back(std::move(e));
    }
    ::closedir(d);
  } else {
    // Without wildcards the search is a list of one entry, and a missing file gives its own error.
    FindEntry e;
    e.name = pattern;
    if (::lstat(path.c_str(), &e.st) != 0) return Fail(Win32ErrorFromErrnoForPath(errno, path), INVALID_HANDLE_VALUE);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  // readdir promises no order; sorting by the UTF-8 bytes makes the results repeatable.
  std::sort(entries.begin(), entries.end(), [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });

  auto find = std::make_shared<FindObject>(std::move(entries));
  FindEntry first;
  // Cannot fail, since an empty list was turned away above.
  find->Next(first);
  FillFindData(first, lpFindFileData);
  HANDLE h = InsertHandle(std::move(find));
  SetLastError(ERROR_SUCCESS);
  return h;
}

ORV_EXTERN_C BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = LookupHandleAs<FindObject>(hFindFile, HandleKind::Find);
  if (!find) return FailBool(ERROR_INVALID_HANDLE);
  if (lpFindFileData == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  FindEntry e;
  // This code ends a caller's loop normally; the handle stays open until FindClose.
  if (!find->Next(e)) return FailBool(ERROR_NO_MORE_FILES);
  FillFindData(e, lpFindFileData);
  return TRUE;
}

ORV_EXTERN_C BOOL FindClose(HANDLE hFindFile) {
  // The kind is checked first, so a file handle passed by mistake is not removed.
  if (!LookupHandleAs<FindObject>(hFindFile, HandleKind::Find) || !RemoveHandle(hFindFile))
    return FailBool(ERROR_INVALID_HANDLE);
  return TRUE;
}

ORV_EXTERN_C DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path)) return Fail(e, INVALID_FILE_ATTRIBUTES);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Win32ErrorFromErrnoForPath(errno, path), INVALID_FILE_ATTRIBUTES);
  return AttributesOf(st);
}

ORV_EXTERN_C BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                       LPVOID lpFileInformation) {
  // Only the standard level is known, which fixes the type of the caller's buffer for the cast
  // below.
  if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path)) return FailBool(e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  // Uses the same conversions as FillFindData, so a search and a direct query agree. Each member
  // of the structure is set, so no clearing is needed.
  d->dwFileAttributes = AttributesOf(st);
  d->ftCreationTime = ToFileTime(st.st_ctim);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  const uint64_t size = ReportedSize(st);
  d->nFileSizeHigh = (DWORD)(size >> 32);
  d->nFileSizeLow = (DWORD)size;
  return TRUE;
}

ORV_EXTERN_C BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::string path;
  if (DWORD e = MapOrError(lpFileName, path)) return FailBool(e);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  // A symlink has no read-only attribute of its own, and setting one must not reach through it
  // to a file elsewhere (a recursive delete clears read-only on every entry it meets).
  if (S_ISLNK(st.st_mode)) return TRUE;
  // Read-only clears every write bit; leaving it gives the owner write access back. The other
  // attributes have no Linux counterpart and are accepted as they are.
  const mode_t mode =
      (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~(mode_t)0222) : (st.st_mode | S_IWUSR);
  // The mask drops the file type bits, which chmod does not take. A mode of 0664 made read-only
  // becomes 0444, and clearing the attribute gives 0644: group write does not return.
  if (::chmod(path.c_str(), mode & 07777) != 0) return FailBool(Win32ErrorFromErrnoForPath(errno, path));
  return TRUE;
}

// Only the C drive exists. "C:", "C:\" and "c:/" are fixed drives, while "D:\" or "C:\dir" has no
// root. Null counts as fixed.
ORV_EXTERN_C UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  if (lpRootPathName == nullptr) return DRIVE_FIXED;
  const std::wstring_view r(lpRootPathName);
  const bool isC = r.size() >= 2 && (r[0] == L'C' || r[0] == L'c') && r[1] == L':' &&
                   (r.size() == 2 || (r.size() == 3 && (r[2] == L'\\' || r[2] == L'/')));
  return isC ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

namespace {

// No 8.3 names here: an existing path comes back as it was given.
DWORD ExistingPathAsGiven(LPCWSTR in, LPWSTR out, DWORD capacity) {
  if (in == nullptr) return Fail(ERROR_INVALID_PARAMETER, (DWORD)0);
  const std::wstring given(in);  // `out` may be the same buffer
  std::string path;
  // The mapped path serves only to test that the file exists; the caller gets back its own
  // spelling.
  if (DWORD e = OrvMapPath(given.c_str(), path)) return Fail(e, (DWORD)0);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Win32ErrorFromErrnoForPath(errno, path), (DWORD)0);
  return CopyOut(given, out, capacity);
}

}  // namespace

// With no short names to look up, this and GetLongPathNameW give the same answer.
ORV_EXTERN_C DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  return ExistingPathAsGiven(lpszLongPath, lpszShortPath, cchBuffer);
}

ORV_EXTERN_C DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  return ExistingPathAsGiven(lpszShortPath, lpszLongPath, cchBuffer);
}

namespace {

DWORD CurrentDirectory(std::string& out) {
  std::string buf(PATH_MAX, '\0');
  // The buffer doubles on each ERANGE, from PATH_MAX (4096) up to 524288 bytes on the eighth try.
  for (int i = 0; i < 8; ++i) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Taken as a C string, to leave out the unused NULs at the end of the buffer.
      out.assign(buf.c_str());
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) return Win32ErrorFromErrno(errno);
    buf.resize(buf.size() * 2);
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

// Works on the text of the name alone, so the file need not exist; wildcards are let through.
ORV_EXTERN_C DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  if (lpFileName == nullptr || *lpFileName == L'\0') return Fail(ERROR_INVALID_NAME, (DWORD)0);
  std::wstring name(lpFileName);  // lpBuffer may be the same buffer
  std::string path;
  if (DWORD e = OrvMapPath(name.c_str(), path, kMapPathAllowWildcards)) return Fail(e, (DWORD)0);
  // A name that maps to a relative path is joined to the current directory and mapped again as a
  // whole.
  if (path[0] != '/') {
    std::string cwd;
    if (DWORD e = CurrentDirectory(cwd)) return Fail(e, (DWORD)0);
    const std::wstring joined = OrvToWindowsPath(cwd) + L"\\" + name;
    if (DWORD e = OrvMapPath(joined.c_str(), path, kMapPathAllowWildcards)) return Fail(e, (DWORD)0);
  }
  std::wstring full = OrvToWindowsPath(path);
  // The root is spelled out so that it keeps its backslash.
  if (path == "/") full = L"C:\\";
  const wchar_t last = name.back();
  // A separator that the caller put at the end is kept in the result.
  if ((last == L'\\' || last == L'/') && full.back() != L'\\') full.push_back(L'\\');
  const DWORD r = CopyOut(full, lpBuffer, nBufferLength);
  // Set only when the whole path was copied and ends in a name: for "C:\a\b.txt" the last
  // backslash is at 4, so it points to the "b" at 5.
  if (r == full.size() && lpFilePart && full.back() != L'\\') *lpFilePart = lpBuffer + full.rfind(L'\\') + 1;
  return r;
}

ORV_EXTERN_C DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::string cwd;
  if (DWORD e = CurrentDirectory(cwd)) return Fail(e, (DWORD)0);
  std::wstring w = OrvToWindowsPath(cwd);
  // The same spelling of the root as in GetFullPathNameW.
  if (cwd == "/") w = L"C:\\";
  return CopyOut(w, lpBuffer, nBufferLength);
}

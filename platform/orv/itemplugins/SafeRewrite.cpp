/*
 * Replaces a file's content in a fixed order: resolve the path, take the path's mutex, lock the
 * file, copy, edit, flush, rename. Guard objects undo the steps on every return; their destructors
 * run in reverse, so a leftover copy is unlinked before the file lock and then the mutex are let
 * go. Counters and requested failures are process-wide atomics that the rewrite touches at set
 * points, so tests can watch it or stop it from another thread.
 */
#include "SafeRewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "OrvErrnoMap.h"
#include "OrvWinError.h"
#include "OrvWinFile.h"

namespace orv::itemplugins {

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  // The argument is evaluated before the old descriptor is closed, so in RewriteFile's loop the
  // previous file stays open, and locked, until the next open has returned.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- the process-wide mutex of each path being rewritten
struct PathLock {
  std::mutex mutex;
  // Holders and waiters together, guarded by TableMutex() and not by `mutex`.
  int users = 0;
};

// Never destroyed: a writer may still be running on another thread while the module unloads.
std::mutex& TableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<std::string, PathLock*>& Table() {
  static auto* table = new std::unordered_map<std::string, PathLock*>;
  return *table;
}

class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : path_(path) {
    {
      std::lock_guard<std::mutex> table(TableMutex());
      PathLock*& entry = Table()[path_];
      if (!entry) entry = new PathLock;
      // Counted before waiting, so the entry outlives every waiter: with A inside and B waiting it
      // is 2, A's leaving makes it 1 and keeps the entry, B's leaving makes it 0 and deletes it.
      ++entry->users;
      lock_ = entry;
    }
    // Taken after the table's mutex is released; waiting with the table held would block writers
    // of other paths, and the holder could not get at the table to leave.
    lock_->mutex.lock();
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;
  ~PathGuard() {
    // Unlocked before the count drops, since a mutex must not be destroyed while locked.
    lock_->mutex.unlock();
    std::lock_guard<std::mutex> table(TableMutex());
    if (--lock_->users == 0) {
      Table().erase(path_);
      delete lock_;
    }
  }

 private:
  std::string path_;
  PathLock* lock_ = nullptr;
};

// ---- test aids
struct Injection {
  std::atomic<int> stage{testing::kStageNone};
  std::atomic<HRESULT> hr{S_OK};
  std::atomic<LONG> count{0};
  std::atomic<testing::Hook> hook{nullptr};
  std::atomic<void*> hookContext{nullptr};
};
Injection& GetInjection() {
  static Injection* injection = new Injection;
  return *injection;
}

// S_OK, or the failure a test asked this stage to give.
HRESULT Injected(int stage) {
  Injection& in = GetInjection();
  if (in.stage.load() != stage) return S_OK;
  // Claims one of the remaining failures. A failed exchange reloads `left`, so threads racing for
  // the last one cannot take the count below zero.
  LONG left = in.count.load();
  while (left > 0)
    if (in.count.compare_exchange_weak(left, left - 1)) return in.hr.load();
  return S_OK;
}

class InsideCount {
 public:
  InsideCount() {
    testing::Counters& c = testing::GetCounters();
    // Raises the maximum only while it is lower than this thread's count; a failed exchange
    // reloads `max`, and the loop ends once another thread has stored as much or more.
    const LONG now = c.inside.fetch_add(1) + 1;
    LONG max = c.maxInside.load();
    while (now > max && !c.maxInside.compare_exchange_weak(max, now)) {
    }
  }
  InsideCount(const InsideCount&) = delete;
  InsideCount& operator=(const InsideCount&) = delete;
  ~InsideCount() { testing::GetCounters().inside.fetch_sub(1); }
};

// The copy beside the file; removed unless it was renamed over the file.
class TempCopy {
 public:
  TempCopy() = default;
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  int Create(const std::string& folder, const std::string& name) {
    // The name is cut to 200 bytes so that the whole stays within the usual 255-byte limit: 1 +
    // 200 + 11 = 212. The copy must be in the file's own folder because rename cannot cross file
    // systems.
    std::string pattern = folder + "/." + name.substr(0, 200) + ".orv-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkostemp writes the chosen name into the buffer, hence the writable array. The copy is
    // readable by its owner alone until RewriteFile sets the final mode.
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    fd_.Reset(fd);
    path_.assign(buffer.data());
    return 0;
  }
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

HRESULT FromErrno(int err, const std::string& path) {
  return HRESULT_FROM_WIN32(Win32ErrorFromErrnoForPath(err, path));
}

// Copies the whole of `from` into `to` (both at offset 0); 0 or the errno.
int CopyContent(int from, int to) {
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    // Positioned reads and writes leave both descriptors' file offsets alone, so the edit that
    // follows starts with them at 0. A file of 2.5 MiB typically takes reads of 1, 1 and 0.5 MiB,
    // then one of 0 that ends the loop.
    const ssize_t got = pread(from, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    ssize_t done = 0;
    while (done < got) {
      // A write may take fewer bytes than asked; the inner loop goes on from `done`, in the buffer
      // and in the file alike.
      const ssize_t put = pwrite(to, buffer.data() + done, (size_t)(got - done), offset + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
    offset += got;
  }
}

}  // namespace

HRESULT RewriteFile(const std::string& linuxPath, const RewriteEdit& edit, std::wstring& reason) {
  const std::wstring shown = OrvToWindowsPath(linuxPath);
  // Links are resolved first because renaming over a link would replace the link and leave its
  // target unchanged. It also gives paths through different links one key in the mutex table.
  char* resolved = realpath(linuxPath.c_str(), nullptr);
  if (!resolved) {
    const int err = errno;
    reason = L"The file " + shown + L" cannot be found.";
    return FromErrno(err, linuxPath);
  }
  const std::string target(resolved);
  free(resolved);
  const size_t slash = target.find_last_of('/');
  // The resolved path is absolute, so a slash exists. For "/a.mp3" the folder is empty, which
  // Create turns into "/.a.mp3..." and the folder flush below replaces with "/".
  const std::string folder = target.substr(0, slash);
  const std::string name = target.substr(slash + 1);

  testing::Counters& counters = testing::GetCounters();
  counters.waitingForMutex.fetch_add(1);
  PathGuard pathGuard(target);
  counters.waitingForMutex.fetch_sub(1);

  // Lock the file; when another process renamed its copy over it meanwhile, lock the new file.
  UniqueFd original;
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    original.Reset(open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!original) {
      const int err = errno;
      reason = L"The file " + shown + L" cannot be opened.";
      return FromErrno(err, target);
    }
    if (fstat(original.Get(), &st) != 0) {
      const int err = errno;
      reason = L"The file " + shown + L" cannot be examined.";
      return FromErrno(err, target);
    }
    if (!S_ISREG(st.st_mode)) {
      reason = L"The path " + shown + L" does not name a regular file.";
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    counters.waitingForFileLock.fetch_add(1);
    int locked;
    while ((locked = flock(original.Get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    const int lockErr = errno;
    counters.waitingForFileLock.fetch_sub(1);
    if (locked != 0) {
      reason = L"The file " + shown + L" cannot be locked.";
      return FromErrno(lockErr, target);
    }
    struct stat now {};
    // The lock belongs to the inode, not the name. If the name now leads to another inode, the
    // lock is on a replaced file and excludes nobody who opens the path, so the loop starts again.
    if (stat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) break;
    // Attempts 0 to 32 make 33 tries before giving up as busy.
    if (attempt >= 32) {
      reason = L"The file " + shown + L" keeps being replaced by other writers.";
      return HRESULT_FROM_WIN32(ERROR_BUSY);
    }
  }
  // Read again under the lock: the mode and owner may have changed while waiting, and both are
  // applied to the copy below.
  if (fstat(original.Get(), &st) != 0) {
    const int err = errno;
    reason = L"The file " + shown + L" cannot be examined.";
    return FromErrno(err, target);
  }
  // Tested apart from the access check below, which a privileged process passes even when this bit
  // is clear.
  if ((st.st_mode & S_IWUSR) == 0) {
    reason = L"The file " + shown + L" is read-only.";
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  // Renaming a copy over the file needs only the folder's permission: a file this process could
  // not write must not be replaced either.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    reason = L"The file " + shown + L" may not be written.";
    return FromErrno(err, target);
  }

  // Counted only with both locks held, so writers of one file should never bring maxInside above
  // 1; writers of different files may.
  InsideCount inside;
  Injection& injection = GetInjection();
  if (testing::Hook hook = injection.hook.load()) hook(target.c_str(), injection.hookContext.load());

  TempCopy copy;
  if (const int err = copy.Create(folder, name)) {
    reason = L"No copy of the file " + shown + L" can be made in its folder.";
    return FromErrno(err, folder + "/");
  }
  HRESULT hr = Injected(testing::kStageCopy);
  if (SUCCEEDED(hr)) {
    if (const int err = CopyContent(original.Get(), copy.Fd())) hr = HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
  }
  if (FAILED(hr)) {
    reason = L"The file " + shown + L" could not be copied.";
    return hr;
  }
  // Keep the owner where the process may; a user who may not still gets the group when it can.
  if (fchown(copy.Fd(), st.st_uid, st.st_gid) != 0) {
    const int groupOnly = fchown(copy.Fd(), (uid_t)-1, st.st_gid);
    (void)groupOnly;
  }

  hr = edit(original.Get(), copy.Fd(), reason);
  if (FAILED(hr)) return hr;
  // Comes after the real edit, so the test failure strikes when the copy is already changed.
  if (FAILED(hr = Injected(testing::kStageEdit))) {
    reason = L"The picture could not be saved into the file.";
    return hr;
  }

  hr = Injected(testing::kStageFlush);
  // The data must be on disk before the rename; otherwise a crash could leave the file's name on
  // incomplete content.
  if (SUCCEEDED(hr) && (fchmod(copy.Fd(), st.st_mode & 07777) != 0 || fsync(copy.Fd()) != 0))
    hr = HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
  if (FAILED(hr)) {
    reason = L"The changed copy of " + shown + L" could not be written to disk.";
    return hr;
  }
  hr = Injected(testing::kStageRename);
  if (SUCCEEDED(hr) && rename(copy.Path().c_str(), target.c_str()) != 0)
    hr = FromErrno(errno, target);
  if (FAILED(hr)) {
    reason = L"The changed copy could not replace the file " + shown + L".";
    return hr;
  }
  // The temporary name is gone after the rename, so the destructor must no longer unlink it.
  copy.Keep();
  // The rename itself reaches the disk with the folder.
  UniqueFd dir(open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, since the new content is already in place.
  if (dir) fsync(dir.Get());
  counters.rewrites.fetch_add(1);
  return S_OK;
}

namespace testing {

Counters& GetCounters() {
  static Counters* counters = new Counters;
  return *counters;
}

void FailStage(int stage, HRESULT hr, LONG count) {
  Injection& in = GetInjection();
  // A count of 0 disarms injection while the other fields change, and the new count is stored
  // last, so a rewrite that sees it also sees its stage and HRESULT.
  in.count.store(0);
  in.hr.store(hr);
  in.stage.store(stage);
  in.count.store(count);
}

void SetHook(Hook hook, void* context) {
  Injection& in = GetInjection();
  // Stored before the hook, because RewriteFile loads the hook first and then the context.
  in.hookContext.store(context);
  in.hook.store(hook);
}

void Reset() {
  FailStage(kStageNone, S_OK, 0);
  SetHook(nullptr, nullptr);
  Counters& c = GetCounters();
  // Starts from the writers still inside, not from 0. The live counts are left alone because
  // running writers will still decrement them.
  c.maxInside.store(c.inside.load());
  c.rewrites.store(0);
}

}  // namespace testing

}  // namespace orv::itemplugins

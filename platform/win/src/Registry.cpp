// The registry store: hive files, key handles, change waits, the notifier thread, denied writes,
// and the Reg* calls on top of them.
//
// Each hive is an immutable in-memory copy (HiveData) published under the state mutex. A read
// stats the hive file and uses the published copy when the file is the one it was read from; a
// write takes the hive's flock, re-reads a changed file, applies the change to a clone, writes
// "<hive>.tmp.<pid>", fsyncs, renames it over the hive and publishes the clone. Waits compare the
// key's change sequences (hive generations) with the handle's snapshot; every publish re-checks
// the armed handles, so in-process writes wake waiters directly and the notifier thread only has
// to reload hives changed by other processes.
//
// Lock order: a hive's write mutex, then its flock, then the state mutex. Events are set and
// debugger lines written only after every lock is released.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinDebug.h"
#include "OrvWinSync.h"
#include "RegistryInternal.h"
#include "WinInternal.h"
#include "test/OrvRegistryTest.h"

// Environment expansion lives with the environment calls; RegGetValueW uses it when present.
ORV_EXTERN_C DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) __attribute__((weak));

namespace orv::reg {
namespace {

// The values index the per-hive arrays below. kLM being 0 also fixes the order of node pairs built
// in braces, such as {b, a} in MergedSubkeys: HKLM first, HKCU second.
enum Hive : int { kLM = 0, kCU = 1, kHives = 2 };
const char* const kHiveFile[kHives] = {"HKLM.hive", "HKCU.hive"};

// Asking for one or more of these rights makes an open or create consult the deny list.
constexpr REGSAM kWriteBits = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// InsertHandle counts up from here in steps of 4 and does not go back, so the value of a closed
// handle is not handed out again and a stale handle misses the map.
constexpr uintptr_t kFirstHandle = (uintptr_t)1 << 40;

// ---------------------------------------------------------------------------------------------
// State

enum class Kind { Hive, Classes, Empty };

// One pending change wait. A synchronous waiter sleeps on waitCv until done is set and then
// returns result; an asynchronous one gets its event set through an Outbox. Once the waiter is in
// a handle's list, its fields are used under the state mutex.
struct Waiter {
  bool sync = true;
  HANDLE event = nullptr;
  DWORD filter = 0;
  bool subtree = false;
  bool done = false;
  LONG result = ERROR_SUCCESS;
};

// An open key. It holds ids and not node pointers, since each write publishes another copy of the
// tree. Hive means one key in one hive, Classes merges Software\Classes of both hives, and Empty
// has no subkeys or values and refuses writes. The fields above the guarded ones are set before
// the handle is shared and stay as they are.
struct KeyHandle {
  Kind kind = Kind::Empty;
  int hive = kLM;        // Kind::Hive
  bool isRoot = false;   // Kind::Hive: the hive's root key
  uint64_t id[kHives] = {0, 0};  // identity per hive; 0: not held (Kind::Classes looks such a hive up by path)
  std::vector<std::wstring> relNames, relFolded;  // Kind::Classes: the path below Software\Classes
  REGSAM access = KEY_ALL_ACCESS;
  // Guarded by the state mutex.
  bool closed = false;
  bool snapTaken = false;
  // The generation of each hive that this handle has already seen. With a snapshot of 7, a key
  // whose change sequence is 8 has changed since.
  uint64_t snap[kHives] = {0, 0};
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// A flock belongs to the open file description, so threads sharing lockFd would not keep each
// other out; writeMutex does that part. The descriptor stays open between calls.
struct HiveSlot {
  std::mutex writeMutex;  // serialises this process's loads and writes of the hive
  std::string path, lockPath, tmpPath;
  int lockFd = -1;  // guarded by writeMutex
  std::shared_ptr<const HiveData> data;  // published copy; guarded by the state mutex
};

// A key at and below which writes are refused, as a folded path from the hive's root; an empty
// path covers the whole hive. fromAid marks entries added by OrvRegistryDenyWrites, which
// EnsureInit keeps when it rebuilds those taken from the settings.
struct DenyEntry {
  int hive;
  std::vector<std::wstring> folded;
  bool fromAid;
};

// Shared by the notifier thread and its callers. The mutex guards the fields except thread, which
// is touched under startMutex. requested is the last ticket given out by OrvRegistryWaitNotifier,
// handled the last one covered by a finished refresh.
struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  bool running = false;
  bool stop = false;
  int wakeFd = -1;
  uint64_t requested = 0, handled = 0;
};

// The state mutex guards the published copies, the handle map, the armed list and the deny list. A
// handle stands in armed once, however many waiters it has, and leaves when the last of them
// completes.
struct Registry {
  std::mutex mutex;  // the state mutex
  std::condition_variable waitCv;
  std::atomic<bool> initialized{false};
  std::string dir;
  HiveSlot hives[kHives];
  std::shared_ptr<KeyHandle> roots[5];  // HKCR, HKCU, HKLM, HKU, HKCC
  std::unordered_map<uintptr_t, std::shared_ptr<KeyHandle>> handles;
  uintptr_t nextHandle = kFirstHandle;
  std::vector<std::shared_ptr<KeyHandle>> armed;
  std::vector<DenyEntry> deny;
  std::mutex startMutex;  // serialises starting and stopping the notifier
  Notifier notifier;
};

Registry& R() {
  static Registry* r = new Registry;  // never destroyed: the notifier may run during exit
  return *r;
}

// What a call hands to the outside once its locks are released.
struct Outbox {
  // Declare an Outbox before the lock guard of the same scope: locals are destroyed in reverse
  // order, so the lock is released first and the destructor then signals without it.
  std::vector<HANDLE> events;
  std::vector<std::wstring> lines;
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() {
    if (events.empty() && lines.empty()) return;
    // The calls below may change the last error. OrvRegExportKey sets it through Done while its
    // Outbox is still alive, so it is put back here.
    const DWORD saved = GetLastError();
    for (HANDLE e : events) SetEvent(e);
    for (const auto& l : lines) OutputDebugStringW(l.c_str());
    SetLastError(saved);
  }
};

// Leaves the last error alone on success. The Impl functions return plain codes and the exported
// calls pass them through here, so an Impl function can call another without setting the last
// error on the way.
LONG Done(LONG rc) {
  if (rc != ERROR_SUCCESS) SetLastError((DWORD)rc);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Paths and deny entries

bool IsPrefix(const std::vector<std::wstring>& prefix, const std::vector<std::wstring>& path) {
  // Without this test std::equal would read past the end of a shorter path. An empty prefix
  // matches every path, and a path is a prefix of itself.
  if (prefix.size() > path.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Splits a caller's subkey: NULL or "" -> no parts; a leading or doubled "\" -> 161; one trailing
// "\" is ignored; a part longer than 255 -> 87.
LONG SplitSubkey(LPCWSTR s, std::vector<std::wstring>& parts) {
  parts.clear();
  if (!s || !*s) return ERROR_SUCCESS;
  const std::wstring_view v(s);
  size_t start = 0;
  // For "a\b\" start reaches the length after b and the loop ends, so the last separator adds no
  // part. For "a\\b" the second separator is found at start itself, which is the empty part
  // refused below.
  while (start < v.size()) {
    const size_t sep = v.find(L'\\', start);
    const size_t end = sep == std::wstring_view::npos ? v.size() : sep;
    if (end == start) return ERROR_BAD_PATHNAME;
    if (end - start > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts.emplace_back(v.substr(start, end - start));
    // Bounds the parts of this subkey only; CreateImpl checks the depth of the full path.
    if (parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    if (sep == std::wstring_view::npos) break;
    start = sep + 1;
  }
  return ERROR_SUCCESS;
}

// Lookups and deny checks compare folded names, while the caller's spelling is kept apart for
// naming new keys.
std::vector<std::wstring> FoldAll(const std::vector<std::wstring>& parts) {
  std::vector<std::wstring> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(Fold(p));
  return out;
}

// The names must be in the form Fold gives, because they are matched against the folded names of
// nodes. The vector is not destroyed, as the notifier thread may still use it during exit.
const std::vector<std::wstring>& ClassesBase() {
  static const auto* base = new std::vector<std::wstring>{L"SOFTWARE", L"CLASSES"};
  return *base;
}

// "HKLM\a\b", "HKEY_CLASSES_ROOT\x", ...: the hive paths it names (HKCR names both hives' classes).
bool ParseRootedPath(std::wstring_view text, std::vector<std::pair<int, std::vector<std::wstring>>>& out) {
  // "HKCR\x" yields one entry per hive, each with the classes path in front of x. All trailing
  // backslashes are dropped, so "HKLM\" yields an empty path, which stands for the whole hive.
  out.clear();
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\\')) text.remove_suffix(1);
  if (text.empty()) return false;
  const size_t sep = text.find(L'\\');
  // Without a separator sep is npos, and substr then takes the whole text as the root name.
  const std::wstring root = Fold(text.substr(0, sep));
  std::vector<std::wstring> parts;
  if (sep != std::wstring_view::npos) {
    const std::wstring rest(text.substr(sep + 1));
    if (SplitSubkey(rest.c_str(), parts) != ERROR_SUCCESS) return false;
  }
  parts = FoldAll(parts);
  if (root == L"HKLM" || root == L"HKEY_LOCAL_MACHINE") {
    out.emplace_back(kLM, parts);
  } else if (root == L"HKCU" || root == L"HKEY_CURRENT_USER") {
    out.emplace_back(kCU, parts);
  } else if (root == L"HKCR" || root == L"HKEY_CLASSES_ROOT") {
    std::vector<std::wstring> full = ClassesBase();
    full.insert(full.end(), parts.begin(), parts.end());
    out.emplace_back(kLM, full);
    out.emplace_back(kCU, full);
  } else {
    return false;
  }
  return true;
}

// Requires the state mutex. "HKLM\A;HKCR\X" adds three entries, one for the first item and two for
// the second. An item that does not parse, such as the empty one after a trailing semicolon, is
// skipped without a message.
void AddDenyList(Registry& r, const std::string& list, bool fromAid) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t semi = list.find(';', start);
    const std::string item = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    std::vector<std::pair<int, std::vector<std::wstring>>> paths;
    if (ParseRootedPath(Utf8ToWide(item), paths))
      for (auto& [hive, parts] : paths) r.deny.push_back(DenyEntry{hive, std::move(parts), fromAid});
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

// Writes at `path` in `hive` are denied when the path is at or below a denied key; with `tree`
// (deleting a subtree) also when a denied key lies below it. Requires the state mutex.
bool DeniedLocked(const Registry& r, int hive, const std::vector<std::wstring>& path, bool tree) {
  for (const DenyEntry& e : r.deny) {
    if (e.hive != hive) continue;
    // With A\B denied, deleting the tree at A is refused because it would take B along, while
    // setting a value in A itself is allowed.
    if (IsPrefix(e.folded, path) || (tree && IsPrefix(path, e.folded))) return true;
  }
  return false;
}

// Takes the state mutex itself, so it must not be called with that mutex held: std::mutex is not
// recursive. Code that already holds it uses DeniedLocked.
bool Denied(int hive, const std::vector<std::wstring>& path, bool tree) {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  return DeniedLocked(r, hive, path, tree);
}

// Collects folded names from the node upwards and then reverses them. The root is left out because
// it has no parent, so the root's own path is empty.
std::vector<std::wstring> NodePath(const Node* n) {
  std::vector<std::wstring> out;
  for (; n && n->parent; n = n->parent) out.push_back(n->folded);
  std::reverse(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files

FileSig SigOf(const struct stat& st) {
  // The inode and ctime count beside size and mtime: a rename over the hive brings another inode,
  // and an edit in place that puts the old mtime back still moves the ctime.
  FileSig s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  return s;
}

// Any failure of stat, not only a missing file, gives the default signature.
FileSig StatSig(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileSig{};
  return SigOf(st);
}

// Write permission by the mode bits, as a non-root user would be held to them.
bool ModeAllowsWrite(const struct stat& st) {
  // Only the first class that fits decides: an owner without the owner write bit is refused even
  // when the group or others may write.
  if (st.st_uid == geteuid()) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == getegid()) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// Returns 0 or an errno value. A folder that already exists is accepted with the mode it has; the
// chmod applies only when the path was missing, and makes the mode exact whatever the umask took
// away from mkdir.
int MakeFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Starts at 1 so that a leading slash is not taken for a part: "/a/b" makes "/a" and then
  // "/a/b". EEXIST is accepted, since parents often exist and another process may be making the
  // same folder.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  ::chmod(dir.c_str(), 0700);
  return 0;
}

// A signal can interrupt a blocked flock, which is then tried again. On other failures errno is
// left for the caller to translate.
bool FlockRetry(int fd, int op) {
  while (::flock(fd, op) != 0)
    if (errno != EINTR) return false;
  return true;
}

std::wstring HiveDisplay(int hive) { return Utf8ToWide(R().hives[hive].path); }

// Reads the hive file into a new copy. With `takeShared` it holds a shared flock while reading.
// Requires the slot's write mutex.
std::shared_ptr<HiveData> LoadLocked(int hive, bool takeShared, Outbox& out) {
  HiveSlot& s = R().hives[hive];
  auto d = std::make_shared<HiveData>();
  // The early returns below hand this copy out as the hive's content, so it must be a complete,
  // empty tree from the start.
  d->Finalize();
  // Opened without O_CREAT, so a read does not create the lock file. When there is none the hive
  // is read unlocked, which still gives a whole file because WriteHive replaces it by rename.
  if (takeShared && s.lockFd < 0) s.lockFd = ::open(s.lockPath.c_str(), O_RDWR | O_CLOEXEC);
  // WriteHive passes false because it already holds the exclusive lock on this same descriptor:
  // LOCK_SH would turn that lock into a shared one, and the unlock below would then drop it.
  const bool locked = takeShared && s.lockFd >= 0 && FlockRetry(s.lockFd, LOCK_SH);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  } unlock{locked ? s.lockFd : -1};

  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file or folder is an ordinary empty hive. loadError stays clear, so a later write
    // may create it.
    if (err != ENOENT && err != ENOTDIR) {
      // A set loadError makes WriteHive refuse, so a hive that could not be read is not replaced
      // by one built from an empty tree.
      d->loadError = Win32ErrorFromErrno(err);
      // With the signature recorded, Fresh accepts this copy until the file changes, so the failed
      // read and its message are not repeated on each call.
      d->sig = StatSig(s.path);
      out.lines.push_back(L"Registry: cannot read the hive file " + HiveDisplay(hive) + L" (" +
                          Utf8ToWide(std::strerror(err)) + L"); it reads as empty and is not written.\n");
    }
    return d;
  }
  // An open descriptor keeps the inode allocated. While it is held, a replacement file cannot be
  // given the same inode number and pass for this one.
  d->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    d->loadError = ERROR_ACCESS_DENIED;
    d->sig = StatSig(s.path);
    out.lines.push_back(L"Registry: the hive " + HiveDisplay(hive) + L" is not a regular file; it reads as empty.\n");
    return d;
  }
  // Taken from the descriptor and not the path, so it describes the file being read even if
  // another is renamed over it meanwhile.
  d->sig = SigOf(st);
  std::string text;
  std::string error;
  bool ok = true;
  if ((uint64_t)st.st_size > kMaxHiveBytes) {
    ok = false;
    error = "file too large";
  } else {
    text.resize((size_t)st.st_size);
    size_t got = 0;
    // pread may return fewer bytes than asked. End of file or an error ends the loop, and the text
    // is cut to what was read.
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, (off_t)got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += (size_t)n;
    }
    text.resize(got);
  }
  if (ok) ok = Parse(text, *d, error);
  if (!ok) {
    d->loadError = ERROR_REGISTRY_CORRUPT;
    out.lines.push_back(L"Registry: the hive file " + HiveDisplay(hive) + L" is corrupt (" + Utf8ToWide(error) +
                        L"); it reads as empty and is left untouched.\n");
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Views of a key: its node in each hive

struct View {
  // The node pointers point into these trees, so they are good only while the copies are held
  // here. A null node means that the key is not in that hive.
  std::shared_ptr<const HiveData> data[kHives];
  const Node* node[kHives] = {nullptr, nullptr};
  bool deleted = false;
  bool Any() const { return node[kLM] || node[kCU]; }
};

// Gives null at the first missing name and for a null start; an empty path gives the start itself.
const Node* Walk(const Node* n, const std::vector<std::wstring>& folded, size_t from = 0) {
  for (size_t i = from; n && i < folded.size(); ++i) n = n->FindChild(folded[i]);
  return n;
}

const Node* ClassesNode(const HiveData& d, const std::vector<std::wstring>& relFolded) {
  const Node* n = Walk(d.root.get(), ClassesBase());
  return n ? Walk(n, relFolded) : nullptr;
}

// Resolves a handle against published copies. Requires nothing; the copies are immutable.
void ResolveIn(const KeyHandle& k, View& v) {
  v.deleted = false;
  switch (k.kind) {
    case Kind::Empty: return;
    case Kind::Hive: {
      const HiveData* d = v.data[k.hive].get();
      if (!d) return;
      // Keys other than the root are found by id. A key that is deleted and made again under the
      // same name gets a new id, so an old handle to it stays deleted.
      v.node[k.hive] = k.isRoot ? d->root.get() : d->Find(k.id[k.hive]);
      v.deleted = !v.node[k.hive];
      return;
    }
    case Kind::Classes: {
      bool held = false, alive = false;
      for (int h = 0; h < kHives; ++h) {
        const HiveData* d = v.data[h].get();
        if (!d) continue;
        if (k.id[h]) {
          held = true;
          v.node[h] = d->Find(k.id[h]);
          if (v.node[h]) alive = true;
        } else {
          v.node[h] = ClassesNode(*d, k.relFolded);
        }
      }
      // A classes handle counts as deleted only when it held at least one id and none of them is
      // found. If its HKCU key goes while its HKLM key remains, it lives on with the HKLM node
      // alone; a handle that held no id does not become deleted.
      v.deleted = held && !alive;
      return;
    }
  }
}

// A classes handle depends on both hives, a hive handle on one, and an Empty handle on neither.
bool UsesHive(const KeyHandle& k, int hive) {
  return k.kind == Kind::Classes || (k.kind == Kind::Hive && k.hive == hive);
}

// The comparison is strict because the snapshot's own generation has already been seen. With
// subtree the sequences for the whole tree below the node are used. Filter bits other than the two
// tested here match nothing.
bool Matches(const KeyHandle& k, const View& v, DWORD filter, bool subtree) {
  for (int h = 0; h < kHives; ++h) {
    const Node* n = v.node[h];
    if (!n) continue;
    if ((filter & REG_NOTIFY_CHANGE_NAME) && (subtree ? n->treeSubkeySeq : n->subkeySeq) > k.snap[h]) return true;
    if ((filter & REG_NOTIFY_CHANGE_LAST_SET) && (subtree ? n->treeValueSeq : n->valueSeq) > k.snap[h]) return true;
  }
  return false;
}

// Requires the state mutex.
void TakeSnapshotLocked(Registry& r, KeyHandle& k) {
  // Covers both hives, also one the handle does not use; a hive with no published copy counts as
  // generation 0.
  for (int h = 0; h < kHives; ++h) k.snap[h] = r.hives[h].data ? r.hives[h].data->generation : 0;
  k.snapTaken = true;
}

// Ends all waits on a handle with the same result. The handle stays in the armed list, and
// CheckWaitersLocked removes it after its loop.
void CompleteLocked(Registry& r, KeyHandle& k, LONG result, Outbox& out) {
  for (auto& w : k.waiters) {
    w->done = true;
    w->result = result;
    if (!w->sync) out.events.push_back(w->event);
  }
  k.waiters.clear();
  r.waitCv.notify_all();
}

// Re-checks every armed handle that watches `hive` against the published copies.
// Requires the state mutex.
void CheckWaitersLocked(Registry& r, int hive, bool everything, Outbox& out) {
  bool any = false;
  for (auto& kp : r.armed) {
    KeyHandle& k = *kp;
    if (!UsesHive(k, hive) || k.waiters.empty()) continue;
    View v;
    bool complete = true;
    for (int h = 0; h < kHives; ++h)
      if (UsesHive(k, h)) {
        v.data[h] = r.hives[h].data;
        // A classes handle is judged only with both copies at hand. With one missing, a live key
        // there would go unseen and the handle could look deleted.
        if (!v.data[h]) complete = false;
      }
    if (!complete) continue;
    ResolveIn(k, v);
    // Deletion and replacement from outside complete the waits whatever their filters, and with
    // ERROR_SUCCESS; the caller learns of a deletion from its next call on the handle.
    if (v.deleted || everything) {
      CompleteLocked(r, k, ERROR_SUCCESS, out);
      TakeSnapshotLocked(r, k);
      any = true;
      continue;
    }
    bool fired = false;
    // All waiters are tested against the old snapshot before it moves below, so several waits on
    // one handle can be completed by the same change.
    for (auto it = k.waiters.begin(); it != k.waiters.end();) {
      Waiter& w = **it;
      if (Matches(k, v, w.filter, w.subtree)) {
        w.done = true;
        w.result = ERROR_SUCCESS;
        if (!w.sync) out.events.push_back(w.event);
        it = k.waiters.erase(it);
        fired = true;
      } else {
        ++it;
      }
    }
    if (fired) {
      // Moves the snapshot up to the published generation, so the next wait does not fire again
      // for the change just reported.
      TakeSnapshotLocked(r, k);
      any = true;
    }
  }
  if (any) {
    r.waitCv.notify_all();
    // Done after the loop, since erasing from the vector inside it would invalidate the iteration.
    r.armed.erase(std::remove_if(r.armed.begin(), r.armed.end(), [](const auto& k) { return k->waiters.empty(); }),
                  r.armed.end());
  }
}

// Requires the state mutex.
void PublishLocked(int hive, std::shared_ptr<const HiveData> d, Outbox& out) {
  Registry& r = R();
  // This is a reference to the slot and not a copy, so the generations must be compared before the
  // slot is overwritten.
  const auto& old = r.hives[hive].data;
  // A hive whose generation went back was replaced from outside: every wait on it may be stale.
  const bool replaced = old && d->generation < old->generation;
  // The new copy is stored and the waiters are checked under one hold of the state mutex, so
  // NotifyImpl cannot arm a waiter between the two steps.
  r.hives[hive].data = std::move(d);
  CheckWaitersLocked(r, hive, replaced, out);
}

// The current copy of a hive: the published one when the file has not changed since, else a
// fresh read (published, which may complete waits).
std::shared_ptr<const HiveData> Fresh(int hive, Outbox& out) {
  Registry& r = R();
  HiveSlot& s = r.hives[hive];
  // This first check runs without the write mutex, so reading an unchanged hive does not wait for
  // a writer or a loader.
  FileSig sig = StatSig(s.path);
  {
    std::lock_guard lock(r.mutex);
    if (s.data && s.data->sig == sig) return s.data;
  }
  std::lock_guard wl(s.writeMutex);
  // Another thread may have loaded the hive while this one waited for the write mutex. Checking
  // again avoids a second read of the same file.
  sig = StatSig(s.path);
  {
    std::lock_guard lock(r.mutex);
    if (s.data && s.data->sig == sig) return s.data;
  }
  // The file is read and parsed without the state mutex, so calls that find their copy current are
  // not held up by the disk.
  std::shared_ptr<const HiveData> d = LoadLocked(hive, true, out);
  std::lock_guard lock(r.mutex);
  PublishLocked(hive, d, out);
  return d;
}

// A change to one hive, applied to a clone of its current copy under the hive's flock.
// `op` returns an error, or success with `changed` telling whether anything is to be written.
using WriteOp = std::function<LONG(HiveData& d, uint64_t gen, bool& changed)>;

// Takes the locks, catches up with the file, changes a clone, writes and renames it, then
// publishes. An error at any step up to the rename leaves the hive file as it was and the clone is
// thrown away. The caller must not hold the state mutex.
LONG WriteHive(int hive, const WriteOp& op, Outbox& out) {
  Registry& r = R();
  HiveSlot& s = r.hives[hive];
  std::lock_guard wl(s.writeMutex);
  if (int err = MakeFolder(r.dir)) return (LONG)Win32ErrorFromErrno(err);
  // The lock sits on a file of its own because the hive is replaced by rename: a lock on the hive
  // would stay with the old inode and not stop a process that opens the new one.
  if (s.lockFd < 0) {
    s.lockFd = ::open(s.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s.lockFd < 0) return (LONG)Win32ErrorFromErrno(errno);
  }
  if (!FlockRetry(s.lockFd, LOCK_EX)) return (LONG)Win32ErrorFromErrno(errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{s.lockFd};

  std::shared_ptr<const HiveData> base;
  // Taken after the exclusive lock, so that no process that honours the lock can replace the hive
  // between this check and the rename.
  const FileSig sig = StatSig(s.path);
  {
    std::lock_guard lock(r.mutex);
    if (s.data && s.data->sig == sig) base = s.data;
  }
  if (!base) {
    base = LoadLocked(hive, false, out);
    std::lock_guard lock(r.mutex);
    PublishLocked(hive, base, out);
  }
  // Such a hive reads as empty, and writing a changed copy of it would replace content that could
  // not be read.
  if (base->loadError) return (LONG)base->loadError;

  struct stat st;
  // The folder's own write bit is tested too, because the temporary file and the rename change the
  // folder.
  if (::stat(r.dir.c_str(), &st) == 0 && !ModeAllowsWrite(st)) return ERROR_ACCESS_DENIED;
  if (::stat(s.path.c_str(), &st) == 0 && !ModeAllowsWrite(st)) return ERROR_ACCESS_DENIED;

  std::shared_ptr<HiveData> d = base->Clone();
  // Each write gets one new generation. The op stamps it on the sequences of the nodes it touches,
  // and waits compare those with their snapshots.
  const uint64_t gen = base->generation + 1;
  bool changed = false;
  // The clone is dropped on an error, so an op may fail after it has already changed part of the
  // tree.
  if (LONG rc = op(*d, gen, changed)) return rc;
  // Nothing is written and the generation stays when the op found nothing to do, for example when
  // another process has just created the wanted key.
  if (!changed) return ERROR_SUCCESS;
  d->generation = gen;
  d->loadError = 0;
  d->Finalize();
  const std::string text = Serialize(*d, base->sig.exists ? (size_t)base->sig.size : 0);
  if (text.size() > kMaxHiveBytes) return ERROR_NOT_ENOUGH_MEMORY;  // it could not be read back

  const int fd = ::open(s.tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return (LONG)Win32ErrorFromErrno(errno);
  // The error is passed by value, so errno is read before close and unlink can overwrite it.
  auto failWith = [&](int err) {
    ::close(fd);
    ::unlink(s.tmpPath.c_str());
    return (LONG)Win32ErrorFromErrno(err);
  };
  // write may take only part of the data. A result of 0 without an error is reported as a full
  // disk.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith(n < 0 ? errno : ENOSPC);
    done += (size_t)n;
  }
  // The data is forced out before the rename, so that after a crash the hive's name does not lead
  // to a file whose content was not yet stored.
  if (::fsync(fd) != 0) return failWith(errno);
  if (::rename(s.tmpPath.c_str(), s.path.c_str()) != 0) return failWith(errno);
  // Taken after the rename, which can change the ctime that is part of the signature. With an
  // older signature, Fresh would take this process's own write for a foreign one and read the file
  // again.
  if (::fstat(fd, &st) == 0) d->sig = SigOf(st);
  d->fd = fd;
  // Declared last and so released first: the state mutex goes, then the flock, then the write
  // mutex.
  std::lock_guard lock(r.mutex);
  PublishLocked(hive, d, out);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Notifier: one thread per process, reloading hives that other processes changed.

void RefreshAll() {
  // The copies that Fresh returns are not needed: publishing inside it completes the waits. The
  // collected events are set when this function returns.
  Outbox out;
  Fresh(kLM, out);
  Fresh(kCU, out);
}

void NotifierMain(int wakeFd) {
  Registry& r = R();
  Notifier& n = r.notifier;
  int in = -1;
  // Replaces the inotify descriptor with a new one. If a step fails, in is left at -1 and the main
  // loop checks the files at short intervals instead.
  auto watch = [&] {
    if (in >= 0) ::close(in);
    in = -1;
    if (MakeFolder(r.dir) != 0) return;
    in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return;
    // Watches the folder and not the hive files, because a rename gives a hive a new inode and a
    // watch on the file would stay with the old one.
    if (inotify_add_watch(in, r.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                                                 IN_MOVE_SELF) < 0) {
      ::close(in);
      in = -1;
    }
  };
  watch();
  RefreshAll();  // whatever changed before the watch began
  while (true) {
    uint64_t ticket;
    {
      std::lock_guard lock(n.mutex);
      if (n.stop) break;
      ticket = n.requested;
    }
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {in, POLLIN, 0}};
    // A timeout leads to a refresh like an event does: about once a second as a fallback while the
    // watch works, ten times a second without one.
    const int rc = ::poll(fds, in >= 0 ? 2 : 1, in >= 0 ? 1000 : 100);
    if (rc < 0 && errno != EINTR && in >= 0) {  // fall back to polling
      ::close(in);
      in = -1;
    }
    uint64_t count;
    // Reading resets the eventfd counter; otherwise poll would return at once on every round. The
    // count itself is not used.
    if (fds[0].revents & POLLIN) (void)!::read(wakeFd, &count, sizeof count);
    {
      std::lock_guard lock(n.mutex);
      if (n.stop) break;
      // Read again after the wake-up and before the refresh. Tickets given out up to this point
      // are covered by the refresh below, so handled may rise to this value.
      ticket = std::max(ticket, n.requested);
    }
    bool lost = false;
    if (in >= 0) {
      // Aligned because events are read in place. Each one takes its header plus ev->len bytes of
      // name. File names are not looked at, since the refresh compares the signatures of both
      // hives.
      alignas(inotify_event) char buf[4096];
      while (true) {
        const ssize_t got = ::read(in, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t off = 0; off < got;) {
          const auto* ev = (const inotify_event*)(buf + off);
          // The watched folder itself was removed or moved, or the watch has ended, so no further
          // events would come from it.
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) lost = true;
          off += (ssize_t)sizeof(inotify_event) + ev->len;
        }
      }
    }
    // Done before the refresh, so that a change made while no watch was in place is still picked
    // up.
    if (lost) watch();
    RefreshAll();
    {
      std::lock_guard lock(n.mutex);
      // handled is raised only after the refresh has finished, so a caller whose ticket is covered
      // finds the changes published.
      n.handled = std::max(n.handled, ticket);
    }
    n.cv.notify_all();
  }
  if (in >= 0) ::close(in);
}

// startMutex is held throughout, so two callers cannot start two threads. The notifier's own mutex
// is taken only for short steps, as the new thread needs it too.
void StartNotifier() {
  Registry& r = R();
  std::lock_guard start(r.startMutex);
  Notifier& n = r.notifier;
  {
    std::lock_guard lock(n.mutex);
    if (n.running) return;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return;  // waits then see only this process's writes
  {
    std::lock_guard lock(n.mutex);
    n.stop = false;
    n.wakeFd = wake;
    n.running = true;
  }
  // std::thread throws when no thread can be created. The state is then set back, and waits still
  // see this process's own writes.
  try {
    n.thread = std::thread(NotifierMain, wake);
  } catch (...) {
    std::lock_guard lock(n.mutex);
    n.running = false;
    ::close(wake);
    n.wakeFd = -1;
  }
}

// Must be called with no write mutex and no state mutex held: the thread takes both in RefreshAll,
// and the join would otherwise wait for ever. Without a running thread it does nothing.
void StopNotifier() {
  Registry& r = R();
  std::lock_guard start(r.startMutex);
  Notifier& n = r.notifier;
  int wake;
  {
    std::lock_guard lock(n.mutex);
    if (!n.running) return;
    n.stop = true;
    wake = n.wakeFd;
  }
  // Wakes poll, so the thread sees stop at once and not only after its timeout.
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  // Joined without the notifier's mutex, which the thread has to take to see stop.
  if (n.thread.joinable()) n.thread.join();
  {
    // The descriptor is closed only after the thread that polls it has ended, and under the mutex
    // because OrvRegistryWaitNotifier writes to it there.
    std::lock_guard lock(n.mutex);
    ::close(wake);
    n.wakeFd = -1;
    n.running = false;
  }
  // Lets go of callers in OrvRegistryWaitNotifier, whose condition also ends when running is
  // false.
  n.cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Initialisation and reset

std::shared_ptr<KeyHandle> MakeRoot(Kind kind, int hive) {
  auto k = std::make_shared<KeyHandle>();
  k->kind = kind;
  k->hive = hive;
  k->isRoot = kind == Kind::Hive;
  return k;
}

// The acquire load pairs with the release store at the end, so a thread that sees true also sees
// the fields set before it. The test is repeated under the mutex because several threads can pass
// the first one. The settings are read before the state mutex is taken.
void EnsureInit() {
  Registry& r = R();
  if (r.initialized.load(std::memory_order_acquire)) return;
  const std::string dir = settings::RegistryDir();
  const std::string deny = settings::RegistryDenyWrite();
  std::lock_guard lock(r.mutex);
  if (r.initialized.load(std::memory_order_relaxed)) return;
  r.dir = dir;
  for (int h = 0; h < kHives; ++h) {
    HiveSlot& s = r.hives[h];
    s.path = dir + "/" + kHiveFile[h];
    s.lockPath = s.path + ".lock";
    // The process id keeps the temporary files of different processes apart; within one process
    // the write mutex allows one at a time.
    s.tmpPath = s.path + ".tmp." + std::to_string(getpid());
    s.data.reset();
  }
  // The positions must match the root numbers that Lookup assigns to the predefined keys.
  r.roots[0] = MakeRoot(Kind::Classes, kLM);
  r.roots[1] = MakeRoot(Kind::Hive, kCU);
  r.roots[2] = MakeRoot(Kind::Hive, kLM);
  r.roots[3] = MakeRoot(Kind::Empty, kLM);
  r.roots[4] = MakeRoot(Kind::Empty, kLM);
  r.deny.erase(std::remove_if(r.deny.begin(), r.deny.end(), [](const DenyEntry& e) { return !e.fromAid; }),
               r.deny.end());
  AddDenyList(r, deny, false);
  r.initialized.store(true, std::memory_order_release);
}

// Returns the state to where the next EnsureInit reads the settings again. The notifier is stopped
// first, while no lock is held, because its thread needs those locks to finish.
void ResetRegistry() {
  Registry& r = R();
  StopNotifier();
  for (int h = 0; h < kHives; ++h) {
    HiveSlot& s = r.hives[h];
    std::lock_guard wl(s.writeMutex);
    if (s.lockFd >= 0) ::close(s.lockFd);
    s.lockFd = -1;
  }
  // The copies are moved here and freed when the function ends, so that large trees are not taken
  // down under the state mutex.
  std::shared_ptr<const HiveData> drop[kHives];
  {
    std::lock_guard lock(r.mutex);
    for (int h = 0; h < kHives; ++h) drop[h] = std::move(r.hives[h].data);
    r.armed.clear();
    r.deny.clear();
    for (auto& root : r.roots) root.reset();
    r.initialized.store(false, std::memory_order_release);
  }
}

// Runs during static initialisation; the comma operator makes the initialiser true.
[[maybe_unused]] const bool g_resetHook = (settings::RegisterResetHook(&ResetRegistry), true);

// ---------------------------------------------------------------------------------------------
// Handles

std::shared_ptr<KeyHandle> Lookup(HKEY h) {
  // Must come first, as the root entries are empty until it has run.
  EnsureInit();
  Registry& r = R();
  const uintptr_t v = (uintptr_t)h;
  int root = -1;
  if (h == HKEY_CLASSES_ROOT) root = 0;
  else if (h == HKEY_CURRENT_USER) root = 1;
  else if (h == HKEY_LOCAL_MACHINE) root = 2;
  else if (h == HKEY_USERS) root = 3;
  else if (h == HKEY_CURRENT_CONFIG) root = 4;
  // The result shares ownership, so a RegCloseKey on another thread cannot free the handle during
  // the call. A null result means an unknown handle.
  std::lock_guard lock(r.mutex);
  if (root >= 0) return r.roots[root];
  auto it = r.handles.find(v);
  return it == r.handles.end() ? nullptr : it->second;
}

HKEY InsertHandle(std::shared_ptr<KeyHandle> k) {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  if (!k->snapTaken) TakeSnapshotLocked(r, *k);
  const uintptr_t v = r.nextHandle;
  r.nextHandle += 4;
  r.handles.emplace(v, std::move(k));
  return (HKEY)v;
}

// Fresh copies of the hives a handle uses, and its nodes in them.
LONG Resolve(const KeyHandle& k, View& v, Outbox& out) {
  // Loads only the hives the handle depends on. A reload here may complete waits, whose events go
  // to out, so it must be called without the state mutex.
  for (int h = 0; h < kHives; ++h)
    if (UsesHive(k, h)) v.data[h] = Fresh(h, out);
  ResolveIn(k, v);
  return v.deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Turns generic rights into key rights and drops the WOW64 flags. GENERIC_WRITE becomes KEY_WRITE,
// whose bits are then caught by kWriteBits. MAXIMUM_ALLOWED becomes full access, which OpenImpl
// and CreateImpl cut to KEY_READ under a denied key.
REGSAM NormalizeAccess(REGSAM sam) {
  REGSAM a = sam & ~(REGSAM)(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (sam & (GENERIC_READ | GENERIC_EXECUTE)) a |= KEY_READ;
  if (sam & GENERIC_WRITE) a |= KEY_WRITE;
  if (sam & GENERIC_ALL) a |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) a = (a & ~(REGSAM)MAXIMUM_ALLOWED) | KEY_ALL_ACCESS;
  return a;
}

// The folded path that a handle's key has (or would have) in `hive`.
std::vector<std::wstring> HivePath(const KeyHandle& k, const View& v, int hive) {
  // After a successful Resolve a hive handle has its node, so only the classes view gets to the
  // path built below.
  if (v.node[hive]) return NodePath(v.node[hive]);
  std::vector<std::wstring> p = ClassesBase();
  p.insert(p.end(), k.relFolded.begin(), k.relFolded.end());
  return p;
}

// The caller must have made sure that no such child exists. The node goes in at ChildPos, as
// MergedSubkeys relies on children being in folded order. The parent's sequence takes the new
// generation, and byId must list the node for handles to find it.
Node* CreateChild(HiveData& d, Node* parent, const std::wstring& name, uint64_t gen) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->folded = Fold(name);
  n->id = d.nextId++;  // a new key has no changes of its own yet; its parent has one
  n->parent = parent;
  Node* raw = n.get();
  const size_t at = parent->ChildPos(raw->folded);
  parent->children.insert(parent->children.begin() + (ptrdiff_t)at, std::move(n));
  parent->subkeySeq = gen;
  d.byId[raw->id] = raw;
  return raw;
}

// The key of a handle inside a writable clone. For the classes view a missing key is looked up
// by its path, and with `create` made along it (in the given case).
Node* Locate(const KeyHandle& k, HiveData& d, int hive, bool create, uint64_t gen, bool& changed) {
  if (k.kind == Kind::Hive) return k.isRoot ? d.root.get() : d.Find(k.id[hive]);
  if (k.kind != Kind::Classes) return nullptr;
  // A held id comes first; only if it is no longer in the hive is the key looked for by its path.
  if (k.id[hive])
    if (Node* n = d.Find(k.id[hive])) return n;
  // The spelling given to keys made here; the lookup itself uses the folded names of ClassesBase.
  static const wchar_t* const kBaseNames[2] = {L"Software", L"Classes"};
  Node* n = d.root.get();
  for (size_t i = 0; i < 2 + k.relNames.size(); ++i) {
    const std::wstring name = i < 2 ? std::wstring(kBaseNames[i]) : k.relNames[i - 2];
    Node* c = n->FindChild(i < 2 ? ClassesBase()[i] : k.relFolded[i - 2]);
    if (!c) {
      if (!create) return nullptr;
      c = CreateChild(d, n, name, gen);
      changed = true;
    }
    n = c;
  }
  return n;
}

// Must run before the nodes are destroyed: byId holds plain pointers, and Find would otherwise
// return a freed node. It also makes the handles to these keys report ERROR_KEY_DELETED.
void RemoveIds(HiveData& d, const Node& n) {
  d.byId.erase(n.id);
  for (const auto& c : n.children) RemoveIds(d, *c);
}

// Subkeys and values of a view, merged (HKCU first for the classes view).
struct SubkeyEntry {
  // Points into a node's own name, so an entry must not outlive the View it was made from.
  const std::wstring* name;
  const Node* node[kHives];
};

// Merges two lists that are in folded order. HKCU with A and C and HKLM with B and C give A, B, C,
// where C carries both nodes and the HKCU spelling.
std::vector<SubkeyEntry> MergedSubkeys(const View& v) {
  std::vector<SubkeyEntry> out;
  const Node* cu = v.node[kCU];
  const Node* lm = v.node[kLM];
  size_t i = 0, j = 0;
  const size_t ni = cu ? cu->children.size() : 0, nj = lm ? lm->children.size() : 0;
  out.reserve(ni + nj);
  while (i < ni || j < nj) {
    const Node* a = i < ni ? cu->children[i].get() : nullptr;
    const Node* b = j < nj ? lm->children[j].get() : nullptr;
    if (a && b && a->folded == b->folded) {
      out.push_back({&a->name, {b, a}});
      ++i, ++j;
    } else if (a && (!b || a->folded < b->folded)) {
      out.push_back({&a->name, {nullptr, a}});
      ++i;
    } else {
      out.push_back({&b->name, {b, nullptr}});
      ++j;
    }
  }
  return out;
}

// An HKCU value hides an HKLM value of the same name. Null means that neither node has it.
const Value* FindMergedValue(const View& v, const std::wstring& folded) {
  for (int h : {kCU, kLM}) {
    const Node* n = v.node[h];
    if (!n) continue;
    const ptrdiff_t i = n->FindValue(folded);
    if (i >= 0) return &n->values[(size_t)i];
  }
  return nullptr;
}

// Lists the HKCU values in stored order, then the HKLM values they do not hide. EnumValueImpl
// counts its indexes along this list. The pointers are good while the View is held.
std::vector<const Value*> MergedValues(const View& v) {
  std::vector<const Value*> out;
  const Node* cu = v.node[kCU];
  const Node* lm = v.node[kLM];
  if (cu)
    for (const Value& x : cu->values) out.push_back(&x);
  if (lm)
    for (const Value& x : lm->values)
      if (!cu || cu->FindValue(x.folded) < 0) out.push_back(&x);
  return out;
}

// A single-node view needs no merging.
const Node* Single(const View& v) {
  // Null comes back both for two nodes and for none, so callers test Any before they merge. Using
  // the one node directly spares building a list for each index of an enumeration.
  if (v.node[kLM] && v.node[kCU]) return nullptr;
  return v.node[kLM] ? v.node[kLM] : v.node[kCU];
}

// Looks the child up in the same copies as its parent, so both are seen in one state. A hive where
// the parent is missing has no child either.
View ChildView(const View& parent, const std::vector<std::wstring>& folded) {
  View c;
  for (int h = 0; h < kHives; ++h) {
    c.data[h] = parent.data[h];
    c.node[h] = parent.node[h] ? Walk(parent.node[h], folded) : nullptr;
  }
  return c;
}

std::shared_ptr<KeyHandle> ChildHandle(const KeyHandle& parent, const View& child,
                                       const std::vector<std::wstring>& names,
                                       const std::vector<std::wstring>& folded, REGSAM access) {
  auto k = std::make_shared<KeyHandle>();
  k->kind = parent.kind;
  k->hive = parent.hive;
  k->access = access;
  if (parent.kind == Kind::Hive) {
    // Opening an empty subkey on a hive's root gives a root handle again, which resolves without
    // an id.
    k->isRoot = parent.isRoot && names.empty();
    k->id[parent.hive] = child.node[parent.hive] ? child.node[parent.hive]->id : 0;
  } else if (parent.kind == Kind::Classes) {
    // An id of 0 leaves that hive to be looked up by path, so a key created there later shows up
    // in this handle.
    for (int h = 0; h < kHives; ++h) k->id[h] = child.node[h] ? child.node[h]->id : 0;
    k->relNames = parent.relNames;
    k->relNames.insert(k->relNames.end(), names.begin(), names.end());
    k->relFolded = parent.relFolded;
    k->relFolded.insert(k->relFolded.end(), folded.begin(), folded.end());
  }
  return k;
}

// Uses the copies the key was looked up in and not those published by now. A change published
// before InsertHandle runs is then newer than the snapshot and is still reported.
void SetSnapshotFrom(KeyHandle& k, const View& v) {
  for (int h = 0; h < kHives; ++h) k.snap[h] = v.data[h] ? v.data[h]->generation : 0;
  k.snapTaken = true;
}

// The caller makes sure that there is room for the name and its terminator. The returned length
// leaves the terminator out, as the enumeration calls report it.
size_t CopyName(const std::wstring& name, LPWSTR buf) {
  std::memcpy(buf, name.data(), name.size() * sizeof(wchar_t));
  buf[name.size()] = L'\0';
  return name.size();
}

// ---------------------------------------------------------------------------------------------
// Export

void ExportView(const View& v, const std::wstring& path, std::string& out, size_t depth) {
  // Writes the key's path, then its values, then each subkey in the same way, so a parent comes
  // before its children.
  AppendKeyPath(out, path);
  out.push_back('\n');
  for (const Value* x : MergedValues(v)) AppendValueLine(out, *x);
  // Bounds the recursion; a key at this depth is written without its subkeys.
  if (depth >= kMaxDepth) return;
  for (const SubkeyEntry& e : MergedSubkeys(v)) {
    View c;
    for (int h = 0; h < kHives; ++h) {
      c.data[h] = v.data[h];
      c.node[h] = e.node[h];
    }
    ExportView(c, path + L"\\" + *e.name, out, depth + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calls shared by the API below

namespace {

// Resolves the parent, walks down to the key and checks the deny list before a handle is made.
// Denied write access is an error, except with MAXIMUM_ALLOWED, which then gets a read-only handle
// that SetImpl and DeleteValueImpl refuse.
LONG OpenImpl(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::wstring> parts;
  if (LONG rc = SplitSubkey(lpSubKey, parts)) return rc;
  auto parent = Lookup(hKey);
  if (!parent) return ERROR_INVALID_HANDLE;
  Outbox out;
  View pv;
  if (LONG rc = Resolve(*parent, pv, out)) return rc;
  const auto folded = FoldAll(parts);
  REGSAM access = NormalizeAccess(samDesired);
  View cv = ChildView(pv, folded);
  // An Empty root has no nodes, so every subkey of it ends here, while opening the root itself
  // goes on.
  if (!parts.empty() && !cv.Any()) return ERROR_FILE_NOT_FOUND;
  if (parent->kind != Kind::Empty) {
    const bool wantsWrite = (access & kWriteBits) != 0;
    const bool maxAllowed = (samDesired & MAXIMUM_ALLOWED) != 0;
    auto k = ChildHandle(*parent, cv, parts, folded, access);
    // The classes view writes to HKLM when it sets a value or creates a key, so the deny list is
    // checked for that hive.
    const int hive = k->kind == Kind::Hive ? k->hive : kLM;
    if (wantsWrite && Denied(hive, HivePath(*k, cv, hive), false)) {
      if (!maxAllowed) return ERROR_ACCESS_DENIED;
      k->access = KEY_READ;
    }
    SetSnapshotFrom(*k, cv);
    *phkResult = InsertHandle(std::move(k));
    return ERROR_SUCCESS;
  }
  auto k = std::make_shared<KeyHandle>();
  k->kind = Kind::Empty;
  k->access = access;
  *phkResult = InsertHandle(std::move(k));
  return ERROR_SUCCESS;
}

// An existing key is opened as in OpenImpl, without a write. Otherwise the path is checked for
// depth and denied keys, the missing keys are created in one write, and the handle takes the id of
// the last one.
LONG CreateImpl(HKEY hKey, LPCWSTR lpSubKey, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult,
                LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (dwOptions & REG_OPTION_CREATE_LINK) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> parts;
  if (LONG rc = SplitSubkey(lpSubKey, parts)) return rc;
  auto parent = Lookup(hKey);
  if (!parent) return ERROR_INVALID_HANDLE;
  if (parent->kind == Kind::Empty) return ERROR_ACCESS_DENIED;
  Outbox out;
  View pv;
  if (LONG rc = Resolve(*parent, pv, out)) return rc;
  const auto folded = FoldAll(parts);
  REGSAM access = NormalizeAccess(samDesired);
  const bool maxAllowed = (samDesired & MAXIMUM_ALLOWED) != 0;
  const int hive = parent->kind == Kind::Hive ? parent->hive : kLM;
  View cv = ChildView(pv, folded);
  if (cv.Any()) {
    auto k = ChildHandle(*parent, cv, parts, folded, access);
    if ((access & kWriteBits) && Denied(hive, HivePath(*k, cv, hive), false)) {
      if (!maxAllowed) return ERROR_ACCESS_DENIED;
      k->access = KEY_READ;
    }
    SetSnapshotFrom(*k, cv);
    *phkResult = InsertHandle(std::move(k));
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  // The key has no node yet, so its path is put together from the parent's path and the new parts.
  std::vector<std::wstring> target = HivePath(*parent, pv, hive);
  target.insert(target.end(), folded.begin(), folded.end());
  if (target.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
  if (Denied(hive, target, false)) return ERROR_ACCESS_DENIED;

  uint64_t finalId = 0;
  bool createdLast = false;
  LONG rc = WriteHive(
      hive,
      [&](HiveData& d, uint64_t gen, bool& changed) -> LONG {
        // The hive may have changed since cv was made: the parent can be gone and some parts can
        // exist by now. So the parent is located again, and each part is looked for before it is
        // created.
        Node* n = Locate(*parent, d, hive, true, gen, changed);
        if (!n) return ERROR_KEY_DELETED;
        for (size_t i = 0; i < parts.size(); ++i) {
          Node* c = n->FindChild(folded[i]);
          if (!c) {
            c = CreateChild(d, n, parts[i], gen);
            changed = true;
            // Only the last part decides the disposition. If "a\b" finds a but not b, the key is
            // new; if another process made b first, it was opened.
            if (i + 1 == parts.size()) createdLast = true;
          }
          n = c;
        }
        finalId = n->id;
        return ERROR_SUCCESS;
      },
      out);
  if (rc) return rc;
  auto k = ChildHandle(*parent, cv, parts, folded, access);
  // cv was taken before the write, so the id that ChildHandle copied from it is 0 for this hive.
  k->id[hive] = finalId;
  // The snapshot is taken from copies that include this write, so the creation itself does not
  // complete the handle's first wait.
  View now;
  for (int h = 0; h < kHives; ++h)
    if (UsesHive(*k, h)) now.data[h] = Fresh(h, out);
  SetSnapshotFrom(*k, now);
  *phkResult = InsertHandle(std::move(k));
  if (lpdwDisposition) *lpdwDisposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// A null lpData asks only for type and size. A buffer that is too small gets ERROR_MORE_DATA with
// the needed size and the type set, and no data is copied.
LONG QueryImpl(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
               LPDWORD lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const Value* x = FindMergedValue(v, Fold(lpValueName ? lpValueName : L""));
  if (!x) return ERROR_FILE_NOT_FOUND;
  const DWORD size = (DWORD)x->data.size();
  if (lpType) *lpType = x->type;
  if (lpData) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, x->data.data(), size);
  }
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

// Checks the arguments, the right held by the handle and the deny list, then writes. The deny list
// is consulted on each call, so an entry added after the key was opened still applies.
LONG SetImpl(HKEY hKey, LPCWSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  if (cbData > kMaxValueData) return ERROR_INVALID_PARAMETER;
  const std::wstring name = lpValueName ? lpValueName : L"";
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE) || k->kind == Kind::Empty) return ERROR_ACCESS_DENIED;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const int hive = k->kind == Kind::Hive ? k->hive : kLM;
  if (Denied(hive, HivePath(*k, v, hive), false)) return ERROR_ACCESS_DENIED;
  const std::wstring folded = Fold(name);
  // With no data the pointer may be null, so the empty literal stands in for it. The copy also
  // lets the op below work without the caller's buffer.
  const std::string bytes(cbData ? (const char*)lpData : "", cbData);
  return WriteHive(
      hive,
      [&](HiveData& d, uint64_t gen, bool& changed) -> LONG {
        Node* n = Locate(*k, d, hive, true, gen, changed);
        if (!n) return ERROR_KEY_DELETED;
        const ptrdiff_t i = n->FindValue(folded);
        // Overwriting keeps the value's position and the spelling of its name. Appending changes
        // the set of values, so valueIndex is cleared.
        if (i >= 0) {
          n->values[(size_t)i].type = dwType;
          n->values[(size_t)i].data = bytes;
        } else {
          n->values.push_back(Value{name, folded, dwType, bytes});
          n->valueIndex.clear();
        }
        // Stamped even when type and data are the same as before, so each set counts as a change
        // for waits.
        n->valueSeq = gen;
        changed = true;
        return ERROR_SUCCESS;
      },
      out);
}

LONG DeleteValueImpl(HKEY hKey, LPCWSTR lpValueName) {
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE) || k->kind == Kind::Empty) return ERROR_ACCESS_DENIED;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const std::wstring folded = Fold(lpValueName ? lpValueName : L"");
  int hive = k->kind == Kind::Hive ? k->hive : -1;
  if (hive < 0) {  // the classes view: whichever hive holds it, HKCU first
    // If both hives hold the value, only the HKCU one is deleted and the HKLM one becomes visible.
    for (int h : {kCU, kLM})
      if (v.node[h] && v.node[h]->FindValue(folded) >= 0) {
        hive = h;
        break;
      }
    if (hive < 0) return ERROR_FILE_NOT_FOUND;
  }
  if (Denied(hive, HivePath(*k, v, hive), false)) return ERROR_ACCESS_DENIED;
  return WriteHive(
      hive,
      [&](HiveData& d, uint64_t gen, bool& changed) -> LONG {
        // Locate creates nothing here and leaves this flag alone; the op reports its own change
        // once the value is erased.
        bool unused = false;
        Node* n = Locate(*k, d, hive, false, gen, unused);
        if (!n) return k->kind == Kind::Hive ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        const ptrdiff_t i = n->FindValue(folded);
        if (i < 0) return ERROR_FILE_NOT_FOUND;
        n->values.erase(n->values.begin() + i);
        n->valueIndex.clear();
        n->valueSeq = gen;
        changed = true;
        return ERROR_SUCCESS;
      },
      out);
}

// Deletes a key (`tree`: with its subtree). An empty `lpSubKey` with `tree` empties the key itself.
LONG DeleteImpl(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  // For a plain delete a null subkey is refused, while an empty string names the handle's own key.
  if (!lpSubKey && !tree) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> parts;
  if (LONG rc = SplitSubkey(lpSubKey, parts)) return rc;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (k->kind == Kind::Empty) return ERROR_ACCESS_DENIED;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const auto folded = FoldAll(parts);
  const bool emptyOnly = tree && parts.empty();
  View target = ChildView(v, folded);
  if (!target.Any()) return ERROR_FILE_NOT_FOUND;
  // One call works on one hive. With the key in both, the HKCU key goes and the HKLM key remains
  // visible through the classes view.
  int hive = k->kind == Kind::Hive ? k->hive : (target.node[kCU] ? kCU : kLM);
  const Node* tnode = target.node[hive];
  if (!emptyOnly && !tnode->parent) return ERROR_ACCESS_DENIED;  // a hive's root stays
  // With tree set, a denied key anywhere below the target stops the whole deletion before a write
  // begins.
  if (Denied(hive, NodePath(tnode), tree)) return ERROR_ACCESS_DENIED;
  return WriteHive(
      hive,
      [&](HiveData& d, uint64_t gen, bool& changed) -> LONG {
        bool unused = false;
        // tnode belongs to the published copy, which must not change, so the key is located again
        // in the clone.
        Node* n = Locate(*k, d, hive, false, gen, unused);
        if (!n) return k->kind == Kind::Hive ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        for (const auto& f : folded) {
          n = n->FindChild(f);
          if (!n) return ERROR_FILE_NOT_FOUND;
        }
        if (emptyOnly) {
          // A sequence is stamped only where something was removed, so emptying a key that is
          // already empty writes nothing.
          if (!n->children.empty()) {
            for (const auto& c : n->children) RemoveIds(d, *c);
            n->children.clear();
            n->subkeySeq = gen;
            changed = true;
          }
          if (!n->values.empty()) {
            n->values.clear();
            n->valueIndex.clear();
            n->valueSeq = gen;
            changed = true;
          }
          return ERROR_SUCCESS;
        }
        // A plain delete refuses a key with subkeys. This is tested in the clone, so a subkey
        // added by another process in the meantime counts.
        if (!tree && !n->children.empty()) return ERROR_ACCESS_DENIED;
        Node* p = n->parent;
        if (!p) return ERROR_ACCESS_DENIED;
        // The order matters: the ids go while the nodes still exist, and the erase then destroys
        // n, so its parent was fetched beforehand.
        RemoveIds(d, *n);
        p->children.erase(p->children.begin() + (ptrdiff_t)p->ChildPos(n->folded));
        p->subkeySeq = gen;
        changed = true;
        return ERROR_SUCCESS;
      },
      out);
}

// Finds the entry by position on every call, so creating or deleting keys during an enumeration
// shifts the indexes.
LONG EnumKeyImpl(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                 LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const std::wstring* name = nullptr;
  if (const Node* one = Single(v)) {
    if (dwIndex < one->children.size()) name = &one->children[dwIndex]->name;
  } else if (v.Any()) {
    const auto list = MergedSubkeys(v);
    if (dwIndex < list.size()) name = list[dwIndex].name;
  }
  if (!name) return ERROR_NO_MORE_ITEMS;
  // The buffer must hold the terminator too. A name of 5 characters needs a count of at least 6: a
  // smaller buffer gets 6 back with ERROR_MORE_DATA, a successful call gets 5.
  if (*lpcchName <= name->size()) {
    *lpcchName = (DWORD)name->size() + 1;
    return ERROR_MORE_DATA;
  }
  *lpcchName = (DWORD)CopyName(*name, lpName);
  // Keys have no class here, so an empty string is returned, which still needs room for its
  // terminator.
  if (lpClass) {
    if (*lpcchClass == 0) return ERROR_MORE_DATA;
    lpClass[0] = L'\0';
  }
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

// Name and data have separate size checks. When only the data buffer is too small, the name, its
// length and the type have already been stored.
LONG EnumValueImpl(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  const Value* x = nullptr;
  if (const Node* one = Single(v)) {
    if (dwIndex < one->values.size()) x = &one->values[dwIndex];
  } else if (v.Any()) {
    const auto list = MergedValues(v);
    if (dwIndex < list.size()) x = list[dwIndex];
  }
  if (!x) return ERROR_NO_MORE_ITEMS;
  if (*lpcchValueName <= x->name.size()) {
    *lpcchValueName = (DWORD)x->name.size() + 1;
    return ERROR_MORE_DATA;
  }
  *lpcchValueName = (DWORD)CopyName(x->name, lpValueName);
  const DWORD size = (DWORD)x->data.size();
  if (lpType) *lpType = x->type;
  if (lpData) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, x->data.data(), size);
  }
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG QueryInfoImpl(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                   LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                   LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                   PFILETIME lpftLastWriteTime) {
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return rc;
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  // Name lengths are counted in characters without the terminator, data in bytes. A caller that
  // sizes a name buffer from them has to add one.
  if (const Node* one = Single(v)) {
    subkeys = (DWORD)one->children.size();
    for (const auto& c : one->children) maxSub = std::max(maxSub, (DWORD)c->name.size());
    values = (DWORD)one->values.size();
    for (const Value& x : one->values) {
      maxName = std::max(maxName, (DWORD)x.name.size());
      maxData = std::max(maxData, (DWORD)x.data.size());
    }
  } else if (v.Any()) {
    const auto list = MergedSubkeys(v);
    subkeys = (DWORD)list.size();
    for (const auto& e : list) maxSub = std::max(maxSub, (DWORD)e.name->size());
    const auto vals = MergedValues(v);
    values = (DWORD)vals.size();
    for (const Value* x : vals) {
      maxName = std::max(maxName, (DWORD)x->name.size());
      maxData = std::max(maxData, (DWORD)x->data.size());
    }
  }
  if (lpClass) {
    if (*lpcchClass == 0) return ERROR_MORE_DATA;
    lpClass[0] = L'\0';
  }
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = subkeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

// Brings the hives up to date, then compares them with the handle's snapshot. A change since the
// last completed wait is reported at once; otherwise a waiter is armed, and a synchronous call
// sleeps until it completes.
LONG NotifyImpl(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent, BOOL fAsynchronous) {
  if (dwNotifyFilter == 0 || (dwNotifyFilter & ~(DWORD)REG_LEGAL_CHANGE_FILTER)) return ERROR_INVALID_PARAMETER;
  if (fAsynchronous && !hEvent) return ERROR_INVALID_PARAMETER;
  auto k = Lookup(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // The thread is needed only while somebody waits, since the other calls check the hive files
  // themselves.
  StartNotifier();
  {
    Outbox before;  // delivered before this call blocks
    View v;
    if (LONG rc = Resolve(*k, v, before)) return rc;  // also reloads what other processes changed
  }
  Outbox out;
  Registry& r = R();
  // Check and arming happen under one hold of the state mutex: a change published before it is
  // seen by Matches, and a later one finds the waiter in place.
  std::unique_lock lock(r.mutex);
  // The handle may have been closed since Lookup. CloseImpl has then already ended its waiters,
  // and one added now would not be completed by it.
  if (k->closed) return ERROR_INVALID_HANDLE;
  View v;
  for (int h = 0; h < kHives; ++h)
    if (UsesHive(*k, h)) v.data[h] = r.hives[h].data;
  ResolveIn(*k, v);
  if (v.deleted) return ERROR_KEY_DELETED;
  // InsertHandle makes sure that opened handles have a snapshot, so only predefined keys come here
  // without one. Lookup returns the same object for each use of such a key, so its snapshot is
  // shared by all callers.
  if (!k->snapTaken) TakeSnapshotLocked(r, *k);
  const bool subtree = bWatchSubtree != FALSE;
  if (Matches(*k, v, dwNotifyFilter, subtree)) {  // changed since the last wait returned
    // The change counts as reported from here on, so the next wait looks only for newer ones.
    TakeSnapshotLocked(r, *k);
    if (fAsynchronous) out.events.push_back(hEvent);
    return ERROR_SUCCESS;
  }
  auto w = std::make_shared<Waiter>();
  w->sync = !fAsynchronous;
  w->event = hEvent;
  w->filter = dwNotifyFilter;
  w->subtree = subtree;
  k->waiters.push_back(w);
  // One entry is enough for any number of waiters on the handle.
  if (std::find(r.armed.begin(), r.armed.end(), k) == r.armed.end()) r.armed.push_back(k);
  if (fAsynchronous) return ERROR_SUCCESS;
  // The state mutex is released while sleeping, which lets writers publish. The local pointer
  // keeps the waiter alive after it has been taken off the handle's list.
  r.waitCv.wait(lock, [&] { return w->done; });
  return w->result;
}

// Predefined keys are accepted and left open. For other handles, pending waits end with
// ERROR_INVALID_HANDLE, and asynchronous ones get their event set once the lock is released.
LONG CloseImpl(HKEY hKey) {
  EnsureInit();
  Registry& r = R();
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS ||
      hKey == HKEY_CURRENT_CONFIG)
    return ERROR_SUCCESS;
  Outbox out;
  std::shared_ptr<KeyHandle> victim;  // released after the lock
  std::lock_guard lock(r.mutex);
  auto it = r.handles.find((uintptr_t)hKey);
  if (it == r.handles.end()) return ERROR_INVALID_HANDLE;
  victim = std::move(it->second);
  r.handles.erase(it);
  // Tells a NotifyImpl call that already holds this handle not to add another waiter.
  victim->closed = true;
  if (!victim->waiters.empty()) {
    for (auto& w : victim->waiters) {
      w->done = true;
      w->result = ERROR_INVALID_HANDLE;
      if (!w->sync) out.events.push_back(w->event);
    }
    victim->waiters.clear();
    r.waitCv.notify_all();
  }
  r.armed.erase(std::remove(r.armed.begin(), r.armed.end(), victim), r.armed.end());
  return ERROR_SUCCESS;
}

// Reads the value into a local buffer, completes strings and expands them if wanted, and only then
// checks type and size, as those steps can change both.
LONG GetValueImpl(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData) {
  const DWORD types = dwFlags & RRF_RT_ANY;
  if ((pvData && !pcbData) || types == 0) return ERROR_INVALID_PARAMETER;
  // An expanded string comes back as REG_SZ, so a request for REG_EXPAND_SZ without RRF_NOEXPAND
  // could not be met.
  if ((types & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) && types != RRF_RT_ANY)
    return ERROR_INVALID_PARAMETER;
  // Kept because *pcbData is overwritten with the needed size before the buffer is cleared.
  const DWORD given = pcbData ? *pcbData : 0;
  auto zero = [&] {
    if ((dwFlags & RRF_ZEROONFAILURE) && pvData && given) std::memset(pvData, 0, given);
  };
  HKEY key = hkey;
  bool opened = false;
  if (lpSubKey && *lpSubKey) {
    if (LONG rc = OpenImpl(hkey, lpSubKey, KEY_QUERY_VALUE, &key)) return zero(), rc;
    opened = true;
  }
  // Closes the handle opened for the subkey on every way out, and leaves the caller's own handle
  // alone.
  struct Closer {
    HKEY k;
    bool on;
    ~Closer() {
      if (on) CloseImpl(k);
    }
  } closer{key, opened};
  DWORD type = 0, size = 0;
  // The first query gets the size and the second the data. The caller's buffer size is not
  // involved yet.
  if (LONG rc = QueryImpl(key, lpValue, nullptr, &type, nullptr, &size)) return zero(), rc;
  std::string bytes(size, '\0');
  if (LONG rc = QueryImpl(key, lpValue, nullptr, &type, (LPBYTE)bytes.data(), &size)) return zero(), rc;
  bytes.resize(size);
  const bool isString = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  if (isString) {  // whole units, ending in a terminator
    // A partial character at the end is dropped and a terminator added if there is none, so empty
    // string data becomes a single terminator.
    bytes.resize(bytes.size() / sizeof(wchar_t) * sizeof(wchar_t));
    const wchar_t nul = L'\0';
    if (bytes.empty() || std::memcmp(bytes.data() + bytes.size() - sizeof(wchar_t), &nul, sizeof nul) != 0)
      bytes.append((const char*)&nul, sizeof nul);
  }
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    // The function is declared weak, so its address is null when no definition is linked in.
    if (!ExpandEnvironmentStringsW) return zero(), ERROR_NOT_SUPPORTED;
    std::wstring src(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(src.data(), bytes.data(), bytes.size());
    // The first call returns the length needed, terminator included, and the second one fills the
    // buffer.
    const DWORD need = ExpandEnvironmentStringsW(src.c_str(), nullptr, 0);
    if (need == 0) return zero(), (LONG)GetLastError();
    std::wstring dst(need, L'\0');
    const DWORD got = ExpandEnvironmentStringsW(src.c_str(), dst.data(), need);
    if (got == 0 || got > need) return zero(), (LONG)GetLastError();
    dst.resize(got);  // counts the terminator
    bytes.assign((const char*)dst.data(), dst.size() * sizeof(wchar_t));
    type = REG_SZ;
  }
  DWORD bit = 0;
  switch (type) {
    case REG_NONE: bit = RRF_RT_REG_NONE; break;
    case REG_SZ: bit = RRF_RT_REG_SZ; break;
    case REG_EXPAND_SZ: bit = RRF_RT_REG_EXPAND_SZ; break;
    case REG_BINARY: bit = RRF_RT_REG_BINARY; break;
    case REG_DWORD: bit = RRF_RT_REG_DWORD; break;
    case REG_MULTI_SZ: bit = RRF_RT_REG_MULTI_SZ; break;
    case REG_QWORD: bit = RRF_RT_REG_QWORD; break;
    // A type without a flag of its own passes only when the caller accepts every type.
    default: bit = types == RRF_RT_ANY ? RRF_RT_ANY : 0; break;
  }
  // Tested after the expansion, so an expanded REG_EXPAND_SZ value has to be asked for as REG_SZ.
  if (!(types & bit)) return zero(), ERROR_UNSUPPORTED_TYPE;
  if (pdwType) *pdwType = type;
  const DWORD need = (DWORD)bytes.size();
  if (pvData) {
    if (given < need) {
      *pcbData = need;
      zero();
      return ERROR_MORE_DATA;
    }
    std::memcpy(pvData, bytes.data(), need);
  }
  if (pcbData) *pcbData = need;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace orv::reg

// ---------------------------------------------------------------------------------------------
// The API

using namespace orv::reg;

// The unnamed options argument is ignored.
ORV_EXTERN_C LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Done(OpenImpl(hKey, lpSubKey, samDesired, phkResult));
}

ORV_EXTERN_C LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return Done(ERROR_INVALID_PARAMETER);
  // No new entry is made in this case, so closing the result closes the caller's own handle,
  // unless it is a predefined key.
  if (!lpSubKey || !*lpSubKey) {  // hands back the same handle
    if (!Lookup(hKey)) return Done(ERROR_INVALID_HANDLE);
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return Done(OpenImpl(hKey, lpSubKey, MAXIMUM_ALLOWED, phkResult));
}

// The reserved, class and security arguments are unnamed and ignored.
ORV_EXTERN_C LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                                     const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Done(CreateImpl(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition));
}

ORV_EXTERN_C LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return Done(ERROR_INVALID_PARAMETER);
  // As in RegOpenKeyW, the same handle comes back and nothing is written.
  if (!lpSubKey || !*lpSubKey) {
    if (!Lookup(hKey)) return Done(ERROR_INVALID_HANDLE);
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return Done(CreateImpl(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult, nullptr));
}

ORV_EXTERN_C LSTATUS RegCloseKey(HKEY hKey) { return Done(CloseImpl(hKey)); }

ORV_EXTERN_C LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                      LPBYTE lpData, LPDWORD lpcbData) {
  return Done(QueryImpl(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData));
}

ORV_EXTERN_C LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                  PVOID pvData, LPDWORD pcbData) {
  return Done(GetValueImpl(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData));
}

ORV_EXTERN_C LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                    DWORD cbData) {
  return Done(SetImpl(hKey, lpValueName, dwType, lpData, cbData));
}

ORV_EXTERN_C LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                                     DWORD cbData) {
  if (!lpSubKey || !*lpSubKey) return Done(SetImpl(hKey, lpValueName, dwType, (const BYTE*)lpData, cbData));
  HKEY key = nullptr;
  // Missing keys are created in a write of their own, before the value is set. They stay if
  // setting the value then fails.
  if (LONG rc = CreateImpl(hKey, lpSubKey, 0, KEY_SET_VALUE, &key, nullptr)) return Done(rc);
  const LONG rc = SetImpl(key, lpValueName, dwType, (const BYTE*)lpData, cbData);
  CloseImpl(key);
  return Done(rc);
}

ORV_EXTERN_C LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Done(DeleteValueImpl(hKey, lpValueName));
}

ORV_EXTERN_C LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return Done(DeleteImpl(hKey, lpSubKey, false)); }

// The view argument is ignored, so this acts the same as RegDeleteKeyW.
ORV_EXTERN_C LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  return Done(DeleteImpl(hKey, lpSubKey, false));
}

ORV_EXTERN_C LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return Done(DeleteImpl(hKey, lpSubKey, true)); }

ORV_EXTERN_C LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                   LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Done(EnumKeyImpl(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime));
}

ORV_EXTERN_C LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Done(EnumValueImpl(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData));
}

ORV_EXTERN_C LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                      LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return Done(QueryInfoImpl(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                            lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                            lpftLastWriteTime));
}

ORV_EXTERN_C LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                             BOOL fAsynchronous) {
  return Done(NotifyImpl(hKey, bWatchSubtree, dwNotifyFilter, hEvent, fAsynchronous));
}

// Exports the state seen by one Resolve, so writes made meanwhile do not mix in. rootedPath is
// used only as the text in front of the key paths. On an error utf8 keeps its old content.
LSTATUS OrvRegExportKey(HKEY hKey, const std::wstring& rootedPath, std::string& utf8) {
  auto k = Lookup(hKey);
  if (!k) return Done(ERROR_INVALID_HANDLE);
  Outbox out;
  View v;
  if (LONG rc = Resolve(*k, v, out)) return Done(rc);
  utf8.clear();
  ExportView(v, rootedPath, utf8, 0);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Test aids

ORV_EXTERN_C BOOL OrvRegistryDenyWrites(const wchar_t* path) {
  if (!path) return FALSE;
  // Must run before the entries are added, so that a later first use of the registry does not
  // rebuild the list around them.
  EnsureInit();
  std::vector<std::pair<int, std::vector<std::wstring>>> paths;
  if (!ParseRootedPath(path, paths)) return FALSE;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  for (auto& [hive, parts] : paths) r.deny.push_back(DenyEntry{hive, std::move(parts), true});
  return TRUE;
}

// Removes entries for exactly this path, including those from the settings. An entry on a parent
// key stays and goes on denying the path. The result is TRUE even when nothing matched.
ORV_EXTERN_C BOOL OrvRegistryAllowWrites(const wchar_t* path) {
  if (!path) return FALSE;
  EnsureInit();
  std::vector<std::pair<int, std::vector<std::wstring>>> paths;
  if (!ParseRootedPath(path, paths)) return FALSE;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  for (const auto& entry : paths)
    r.deny.erase(std::remove_if(r.deny.begin(), r.deny.end(),
                                [&](const DenyEntry& e) { return e.hive == entry.first && e.folded == entry.second; }),
                 r.deny.end());
  return TRUE;
}

// Waits until the notifier has finished a refresh that began after this call, so changes made to
// the files beforehand are published. Returns FALSE on timeout, and TRUE at once when no notifier
// is running.
ORV_EXTERN_C BOOL OrvRegistryWaitNotifier(DWORD timeout_ms) {
  Registry& r = R();
  Notifier& n = r.notifier;
  std::unique_lock lock(n.mutex);
  if (!n.running) return TRUE;
  // The ticket is issued and the thread woken under the mutex. If it is issued after the thread's
  // first look at requested, the eventfd ends the poll and the second look picks it up.
  const uint64_t ticket = ++n.requested;
  const uint64_t one = 1;
  (void)!::write(n.wakeFd, &one, sizeof one);
  // Also ends when the notifier stops, as the ticket would then not be handled.
  auto done = [&] { return n.handled >= ticket || !n.running; };
  if (timeout_ms == INFINITE) {
    n.cv.wait(lock, done);
    return TRUE;
  }
  return n.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done) ? TRUE : FALSE;
}

// Predefined keys are not in the map and so are not counted.
ORV_EXTERN_C size_t OrvTestLiveRegistryHandleCount(void) {
  EnsureInit();
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  return r.handles.size();
}

// Counts waits and not handles: a handle with two pending waits adds 2.
ORV_EXTERN_C size_t OrvTestRegistryPendingWaitCount(void) {
  EnsureInit();
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  size_t n = 0;
  for (const auto& k : r.armed) n += k->waiters.size();
  return n;
}

// Mutexes: robust pthread mutexes with our own owner identity and recursion count, unnamed on the
// heap or named in POSIX shared memory so that several processes share them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinSync.h"
#include "WinInternal.h"
#include "test/OrvSyncTest.h"

namespace orv {
namespace {

constexpr DWORD kErrorTooManyPosts = 298;  // the recursion count would overflow
constexpr uint32_t kMaxRecursion = 0x7FFFFFFF;
constexpr int kOpenWaitMs = 5000;  // how long an opener waits for a creator to finish

// ---- the calling thread's identity as a mutex owner

// pid and tid name the owner across processes; the nonce tells a thread apart from a later one
// that happens to get the same ids after the owner died holding the mutex.
struct Identity {
  uint64_t id = 0;
  uint64_t nonce = 0;
};
thread_local Identity t_identity;

void ForgetIdentityInChild() { t_identity = Identity{}; }
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, ForgetIdentityInChild);

uint64_t MakeNonce() {
  uint64_t n = 0;
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) != (ssize_t)sizeof n) {
    static std::atomic<uint64_t> counter{0};
    n = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^ (uint64_t)(uintptr_t)&t_identity ^
        (++counter * 0x9E3779B97F4A7C15ull);
  }
  return n ? n : 1;
}

const Identity& Me() {
  if (t_identity.nonce == 0) {
    t_identity.id = ((uint64_t)(uint32_t)getpid() << 32) | GetCurrentThreadId();
    t_identity.nonce = MakeNonce();
  }
  return t_identity;
}

// ---- the mutex proper, wherever it lives

struct MutexCore {
  pthread_mutex_t mutex;
  std::atomic<uint64_t> ownerId;     // pid << 32 | tid of the owner; 0 when free
  std::atomic<uint64_t> ownerNonce;  // the owner's nonce; 0 when free
  std::atomic<uint32_t> recursion;   // written by the owner only
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "owner fields are shared between processes");

int InitCore(MutexCore* core, bool processShared) {
  new (&core->ownerId) std::atomic<uint64_t>(0);
  new (&core->ownerNonce) std::atomic<uint64_t>(0);
  new (&core->recursion) std::atomic<uint32_t>(0);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  // Robust: when an owner thread or process ends, the next locker hears EOWNERDEAD.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (processShared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const int rc = pthread_mutex_init(&core->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

bool IsOwner(const MutexCore* core, const Identity& me) {
  return core->ownerId.load(std::memory_order_relaxed) == me.id &&
         core->ownerNonce.load(std::memory_order_relaxed) == me.nonce;
}

void TakeOwnership(MutexCore* core, const Identity& me) {
  core->ownerId.store(me.id, std::memory_order_relaxed);
  core->ownerNonce.store(me.nonce, std::memory_order_relaxed);
  // After an abandonment this starts afresh: the dead owner's count means nothing.
  core->recursion.store(1, std::memory_order_relaxed);
}

#if !defined(__SANITIZE_THREAD__)
timespec MonotonicDeadline(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
#endif

int LockCore(MutexCore* core, DWORD ms) {
  if (ms == INFINITE) return pthread_mutex_lock(&core->mutex);
  if (ms == 0) return pthread_mutex_trylock(&core->mutex);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not see pthread_mutex_clocklock, and its timedlock twin does not
  // report EOWNERDEAD to it; so under it a timed wait polls the calls it understands.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int rc = pthread_mutex_trylock(&core->mutex);
    if (rc != EBUSY) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    const timespec pause{0, 500000};
    nanosleep(&pause, nullptr);
  }
#else
  const timespec deadline = MonotonicDeadline(ms);
  return pthread_mutex_clocklock(&core->mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

DWORD AcquireCore(MutexCore* core, DWORD ms) {
  const Identity& me = Me();
  if (IsOwner(core, me)) {
    const uint32_t n = core->recursion.load(std::memory_order_relaxed);
    if (n >= kMaxRecursion) return Fail(kErrorTooManyPosts, WAIT_FAILED);
    core->recursion.store(n + 1, std::memory_order_relaxed);
    return WAIT_OBJECT_0;
  }
  const int rc = LockCore(core, ms);
  switch (rc) {
    case 0:
      TakeOwnership(core, me);
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The owner ended while holding it: the state it guarded may be half-written, which the
      // caller learns from WAIT_ABANDONED; the mutex itself is usable again.
      pthread_mutex_consistent(&core->mutex);
      TakeOwnership(core, me);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    case ENOTRECOVERABLE:
      return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    default:
      return Fail(Win32ErrorFromErrno(rc), WAIT_FAILED);
  }
}

BOOL ReleaseCore(MutexCore* core) {
  if (!IsOwner(core, Me())) return FailBool(ERROR_NOT_OWNER);
  const uint32_t n = core->recursion.load(std::memory_order_relaxed);
  if (n > 1) {
    core->recursion.store(n - 1, std::memory_order_relaxed);
    return TRUE;
  }
  core->recursion.store(0, std::memory_order_relaxed);
  core->ownerNonce.store(0, std::memory_order_relaxed);
  core->ownerId.store(0, std::memory_order_relaxed);
  const int rc = pthread_mutex_unlock(&core->mutex);
  if (rc != 0) return FailBool(Win32ErrorFromErrno(rc));
  return TRUE;
}

// ---- memory that must outlive its handles
//
// A locked robust mutex sits on its owner thread's robust list, which the kernel walks when the
// thread ends. Freeing or unmapping it while a thread of this process holds it would let that
// walk write into reused memory, so such memory is kept for the life of the process.
struct Graveyard {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> kept;
};

void KeepForever(std::shared_ptr<void> p) {
  static Graveyard* g = new Graveyard;  // never destroyed
  std::lock_guard lock(g->mutex);
  g->kept.push_back(std::move(p));
}

// ---- named mutexes in shared memory

constexpr char kMagic[8] = {'O', 'R', 'V', 'M', 'T', 'X', '1', '\0'};
constexpr uint32_t kKindMutex = 1;
constexpr size_t kMaxNameChars = MAX_PATH;
constexpr size_t kMaxNameBytes = kMaxNameChars * 4;

struct Segment {
  char magic[8];
  std::atomic<uint32_t> ready;  // set last, by whoever initialised the segment
  uint32_t kind;
  uint32_t nameLength;
  char name[kMaxNameBytes + 4];
  alignas(64) MutexCore core;
};

struct Mapping {
  Segment* segment = nullptr;
  ~Mapping() {
    if (segment) munmap(segment, sizeof(Segment));
  }
};

// This process maps a segment once while handles to it live.
struct MappingCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Mapping>> bySegment;
};

MappingCache& Cache() {
  static MappingCache* c = new MappingCache;  // never destroyed
  return *c;
}

// "Global\" and "Local\" share one namespace, so the key is the name after the prefix.
DWORD CanonicalName(const wchar_t* name, std::string& out) {
  std::wstring_view n(name);
  if (n.size() > kMaxNameChars) return ERROR_FILENAME_EXCED_RANGE;
  for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")}) {
    if (n.substr(0, prefix.size()) == prefix) {
      n.remove_prefix(prefix.size());
      break;
    }
  }
  if (n.empty()) return ERROR_INVALID_NAME;
  if (n.find(L'\\') != std::wstring_view::npos) return ERROR_BAD_PATHNAME;
  if (!WideToUtf8Strict(n, out)) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

// 128-bit FNV-1a: names of any length map to a fixed, short shared-memory name.
std::string SegmentName(const std::string& canonical) {
  unsigned __int128 h = ((unsigned __int128)0x6c62272e07bb0142ull << 64) | 0x62b821756295c58dull;
  const unsigned __int128 prime = ((unsigned __int128)0x0000000001000000ull << 64) | 0x000000000000013Bull;
  for (unsigned char c : canonical) {
    h ^= c;
    h *= prime;
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "/orv-mtx-%u-%016llx%016llx", (unsigned)geteuid(), (unsigned long long)(h >> 64),
                (unsigned long long)h);
  return buf;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Maps the segment if it is complete; null while it is not.
std::shared_ptr<Mapping> MapIfReady(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(Segment)) return nullptr;
  auto m = std::make_shared<Mapping>();
  void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  m->segment = static_cast<Segment*>(p);
  if (m->segment->ready.load(std::memory_order_acquire) == 0) return nullptr;
  return m;
}

DWORD Validate(const Segment* s, const std::string& canonical) {
  if (std::memcmp(s->magic, kMagic, sizeof kMagic) != 0 || s->kind != kKindMutex) return ERROR_INVALID_HANDLE;
  if (s->nameLength != canonical.size() || std::memcmp(s->name, canonical.data(), canonical.size()) != 0)
    return ERROR_INVALID_HANDLE;  // another name under the same hash
  return ERROR_SUCCESS;
}

// Initialises a fresh (zero-filled or abandoned half-made) segment. Called under the segment's
// file lock.
DWORD InitSegment(int fd, const std::string& canonical, bool initialOwner, std::shared_ptr<Mapping>& out) {
  if (ftruncate(fd, sizeof(Segment)) != 0) return Win32ErrorFromErrno(errno);
  auto m = std::make_shared<Mapping>();
  void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Win32ErrorFromErrno(errno);
  m->segment = static_cast<Segment*>(p);
  Segment* s = m->segment;
  // The ready flag is 0 here and others may be reading it, so it is the one field left alone.
  std::memcpy(s->magic, kMagic, sizeof kMagic);
  s->kind = kKindMutex;
  s->nameLength = (uint32_t)canonical.size();
  std::memset(s->name, 0, sizeof s->name);
  std::memcpy(s->name, canonical.data(), canonical.size());
  std::memset(static_cast<void*>(&s->core), 0, sizeof s->core);
  if (const int rc = InitCore(&s->core, true); rc != 0) return Win32ErrorFromErrno(rc);
  if (initialOwner) AcquireCore(&s->core, INFINITE);  // fresh: taken at once
  s->ready.store(1, std::memory_order_release);
  out = std::move(m);
  return ERROR_SUCCESS;
}

void PauseBriefly() {
  const timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

// Opens (and with `create`, creates) the segment of a named mutex. `existed` tells whether it was
// there before.
DWORD OpenNamed(const std::string& canonical, bool create, bool initialOwner, std::shared_ptr<Mapping>& out,
                bool& existed) {
  const std::string segmentName = SegmentName(canonical);
  MappingCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.bySegment.find(segmentName);
    if (it != cache.bySegment.end()) {
      if (std::shared_ptr<Mapping> m = it->second.lock()) {
        if (DWORD err = Validate(m->segment, canonical); err != ERROR_SUCCESS) return err;
        out = std::move(m);
        existed = true;
        return ERROR_SUCCESS;
      }
      cache.bySegment.erase(it);
    }
  }

  Fd fd;
  bool created = false;
  if (create) {
    fd.fd = shm_open(segmentName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    created = fd.fd >= 0;
    if (!created && errno != EEXIST) return Win32ErrorFromErrno(errno);
  }
  if (!created) {
    fd.fd = shm_open(segmentName.c_str(), O_RDWR, 0);
    if (fd.fd < 0) return errno == ENOENT ? (DWORD)ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
  }
  if (created) fchmod(fd.fd, 0600);  // whatever the umask
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return Win32ErrorFromErrno(errno);
  // Only this user's own private segments are trusted.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;

  // The creator initialises under the segment's file lock and sets the ready flag last. An opener
  // waits for the flag; if it takes the lock and finds no flag, the creator died half-way and the
  // opener initialises the segment itself.
  std::shared_ptr<Mapping> m = MapIfReady(fd.fd);
  bool initialisedHere = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenWaitMs);
  while (!m) {
    if (flock(fd.fd, LOCK_EX | LOCK_NB) == 0) {
      DWORD err = ERROR_SUCCESS;
      m = MapIfReady(fd.fd);
      if (!m) {
        if (create) {
          err = InitSegment(fd.fd, canonical, initialOwner, m);
          initialisedHere = err == ERROR_SUCCESS;
        } else {
          err = ERROR_FILE_NOT_FOUND;  // never finished: there is no mutex to open
        }
      }
      flock(fd.fd, LOCK_UN);
      if (err != ERROR_SUCCESS) return err;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Win32ErrorFromErrno(errno);
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
    PauseBriefly();
    m = MapIfReady(fd.fd);
  }
  if (DWORD err = Validate(m->segment, canonical); err != ERROR_SUCCESS) return err;

  {
    std::lock_guard lock(cache.mutex);
    if (cache.bySegment.size() > 64) {
      for (auto it = cache.bySegment.begin(); it != cache.bySegment.end();)
        it = it->second.expired() ? cache.bySegment.erase(it) : std::next(it);
    }
    // A second mapping made by a racing thread is harmless; the newest one serves later opens.
    cache.bySegment[segmentName] = m;
  }
  out = std::move(m);
  existed = !initialisedHere;
  return ERROR_SUCCESS;
}

// ---- the kernel object

class MutexObject final : public KernelObject {
 public:
  explicit MutexObject(std::unique_ptr<MutexCore> heap) : core_(heap.get()), heap_(std::move(heap)) {}
  explicit MutexObject(std::shared_ptr<Mapping> mapping)
      : core_(&mapping->segment->core), mapping_(std::move(mapping)) {}

  ~MutexObject() override {
    if (heap_) {
      // No handle is left, so nobody can start waiting; a lock that fails means a live thread of
      // this process still owns it.
      const int rc = pthread_mutex_trylock(&core_->mutex);
      if (rc == 0 || rc == EOWNERDEAD) {
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&core_->mutex);
        pthread_mutex_unlock(&core_->mutex);
        pthread_mutex_destroy(&core_->mutex);
      } else {
        KeepForever(std::shared_ptr<MutexCore>(heap_.release()));
      }
    } else if (mapping_) {
      // Probing with a lock would swallow an abandonment other processes must still see, so the
      // owner field decides: held by (or last held by) a thread of this process.
      if ((core_->ownerId.load(std::memory_order_relaxed) >> 32) == (uint64_t)(uint32_t)getpid())
        KeepForever(mapping_);
    }
  }

  HandleKind Kind() const override { return HandleKind::Mutex; }
  bool IsWaitable() const override { return true; }
  DWORD Wait(DWORD ms) override { return AcquireCore(core_, ms); }
  BOOL Release() { return ReleaseCore(core_); }

 private:
  MutexCore* const core_;
  std::unique_ptr<MutexCore> heap_;
  std::shared_ptr<Mapping> mapping_;
};

HANDLE InsertNamed(std::shared_ptr<Mapping> m) {
  return InsertHandle(std::make_shared<MutexObject>(std::move(m)));
}

}  // namespace
}  // namespace orv

ORV_EXTERN_C HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  try {
    if (!lpName || !*lpName) {
      auto core = std::make_unique<orv::MutexCore>();
      if (const int rc = orv::InitCore(core.get(), false); rc != 0)
        return orv::Fail<HANDLE>(orv::Win32ErrorFromErrno(rc), nullptr);
      if (bInitialOwner) orv::AcquireCore(core.get(), INFINITE);  // fresh: taken at once
      HANDLE h = orv::InsertHandle(std::make_shared<orv::MutexObject>(std::move(core)));
      SetLastError(ERROR_SUCCESS);
      return h;
    }
    std::string canonical;
    if (DWORD err = orv::CanonicalName(lpName, canonical); err != ERROR_SUCCESS)
      return orv::Fail<HANDLE>(err, nullptr);
    std::shared_ptr<orv::Mapping> m;
    bool existed = false;
    if (DWORD err = orv::OpenNamed(canonical, true, bInitialOwner != FALSE, m, existed); err != ERROR_SUCCESS)
      return orv::Fail<HANDLE>(err, nullptr);
    HANDLE h = orv::InsertNamed(std::move(m));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (...) {
    return orv::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
}

ORV_EXTERN_C HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName) return orv::Fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  try {
    std::string canonical;
    if (DWORD err = orv::CanonicalName(lpName, canonical); err != ERROR_SUCCESS)
      return orv::Fail<HANDLE>(err, nullptr);
    std::shared_ptr<orv::Mapping> m;
    bool existed = false;
    if (DWORD err = orv::OpenNamed(canonical, false, false, m, existed); err != ERROR_SUCCESS)
      return orv::Fail<HANDLE>(err, nullptr);
    return orv::InsertNamed(std::move(m));
  } catch (...) {
    return orv::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
}

ORV_EXTERN_C BOOL ReleaseMutex(HANDLE hMutex) {
  auto m = orv::LookupHandleAs<orv::MutexObject>(hMutex, orv::HandleKind::Mutex);
  if (!m) return orv::FailBool(ERROR_INVALID_HANDLE);
  return m->Release();
}

std::string OrvTestNamedMutexSegment(const wchar_t* name) {
  std::string canonical;
  if (!name || orv::CanonicalName(name, canonical) != ERROR_SUCCESS) return std::string();
  return orv::SegmentName(canonical);
}

// The private temporary folder and the shell folders.
//
// The temporary folder is ${TMPDIR:-/tmp}/orv-<euid>, never the shared /tmp itself: another
// account must not be able to plant links where the component makes its temporary copies. It is
// checked at every call (a cheap lstat-like open), so a folder replaced after first use is refused
// too; only its name is cached.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "FileInternal.h"
#include "OrvPlatformSettings.h"

namespace orv::file {
namespace {

// Makes or finds a per-user temporary folder, maps shell folder ids to Windows paths, and hands
// out temporary file names. TempFolderName builds the folder's name once under the cache mutex.
// TempFolder then makes the folder and checks owner and mode through an open descriptor, and
// GetTempPathW returns the result as a Windows path. GetTempFileNameW works on whatever folder its
// caller names and lets an exclusive create decide whether a name is free. The two SHGet calls
// share ShellFolder, whose length limit is what lets them copy into a buffer of unstated size.
struct TempCache {
  std::mutex mutex;
  std::string path;  // Linux form, no trailing '/'; empty until first use
};

// A function-local static is built on first use, so the reset hook and the callers get a ready
// cache whatever the order of static initialisation.
TempCache& Temp() {
  static TempCache* c = new TempCache;  // never destroyed: used during exit
  return *c;
}

// Clearing the name is enough: TempFolderName treats an empty path as unset and reads the settings
// again at the next call.
void DropTempCache() {
  TempCache& c = Temp();
  std::lock_guard lock(c.mutex);
  c.path.clear();
}

// The comma expression registers the hook during static initialisation and yields true; the
// constant exists for that side effect.
[[maybe_unused]] const bool g_registered = (settings::RegisterResetHook(DropTempCache), true);

std::string TempFolderName() {
  TempCache& c = Temp();
  std::lock_guard lock(c.mutex);
  if (c.path.empty()) {
    std::string base = settings::TempBase();
    if (base.empty() || base[0] != '/') base = "/tmp";  // a relative TMPDIR would move with the cwd
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // With the base "/" the text is emptied, so the result is "/orv-1000" for user 1000 and not
    // "//orv-1000".
    if (base == "/") base.clear();
    c.path = base + "/orv-" + std::to_string((unsigned long)geteuid());
  }
  return c.path;
}

// mkdir -p with `mode` for the missing parts; 0 or errno.
int MakeFolders(const std::string& path, mode_t mode) {
  // Starting at 1 skips the leading '/'. For "/a/b" the parts tried are "/a" and then "/a/b", so a
  // parent exists before its child.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat st;
    // mkdir reports EEXIST for a plain file too, so the type is checked. stat follows links, which
    // lets a link to a folder count as a folder here.
    if (::stat(part.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

}  // namespace

// Makes only the last level, so a missing base gives ERROR_PATH_NOT_FOUND. The output string is
// set only on success.
DWORD TempFolder(std::string& linuxPath) {
  const std::string dir = TempFolderName();
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0)
    created = true;
  else if (errno != EEXIST)
    return errno == ENOENT ? (DWORD)ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  // O_NOFOLLOW: a symlink in its place is refused, never followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrnoForPath(e, dir);
  }
  // Owner and mode are read from the descriptor, so both describe the very folder that was opened,
  // whatever happens to the name meanwhile.
  struct stat st;
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = Win32ErrorFromErrno(errno);
  } else if (st.st_uid != geteuid()) {
    result = ERROR_ACCESS_DENIED;
  } else if (created) {
    // An existing folder with group or other bits is refused rather than repaired: 0755 & 077 is
    // 055, while 0700 & 077 is 0.
    if (::fchmod(fd, 0700) != 0) result = Win32ErrorFromErrno(errno);  // whatever the umask made of it
  } else if (st.st_mode & 077) {
    result = ERROR_ACCESS_DENIED;
  }
  ::close(fd);
  if (result == ERROR_SUCCESS) linuxPath = dir;
  return result;
}

DWORD ShellFolder(int csidl, bool create, std::wstring& winPath) {
  winPath.clear();
  if (csidl & CSIDL_FLAG_CREATE) create = true;
  std::string path;
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_LOCAL_APPDATA: path = settings::LocalAppDataFolder(); break;
    case CSIDL_APPDATA: path = settings::AppDataFolder(); break;
    case CSIDL_PERSONAL:
    case CSIDL_PROFILE: path = settings::HomeFolder(); break;
    default: return ERROR_INVALID_PARAMETER;
  }
  if (path.empty() || path[0] != '/') return ERROR_PATH_NOT_FOUND;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root keeps its separator, because "C:" alone means the current folder of that drive.
  std::wstring w = path == "/" ? std::wstring(L"C:\\") : OrvToWindowsPath(path);
  // The length is checked before anything is created, so a refused path leaves no folder behind.
  // Staying below MAX_PATH leaves room for the NUL in the callers' buffers.
  if (w.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  if (create) {
    if (int e = MakeFolders(path, 0700)) return Win32ErrorFromErrnoForPath(e, path);
  }
  winPath = std::move(w);
  return ERROR_SUCCESS;
}

}  // namespace orv::file

using namespace orv;
using namespace orv::file;

// A buffer that is too small is not a failure: CopyOut then returns the size needed, counting the
// added backslash and the NUL.
ORV_EXTERN_C DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::string dir;
  if (DWORD e = TempFolder(dir)) return Fail(e, (DWORD)0);
  return CopyOut(OrvToWindowsPath(dir) + L"\\", lpBuffer, nBufferLength);
}

namespace {

// Digits come out lowest first and are appended in reverse, without leading zeros. Eight places
// hold a 32-bit value, and 0 still gives one digit.
void AppendHex(std::wstring& s, unsigned v) {
  wchar_t digits[8];
  int n = 0;
  do {
    digits[n++] = L"0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v);
  while (n) s.push_back(digits[--n]);
}

// Spreads the first guess between processes and calls so that name searches seldom collide.
// Uniqueness does not rest on it; the O_EXCL open settles that.
unsigned StartingNumber() {
  static std::atomic<unsigned> counter{0};
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned)ts.tv_nsec ^ ((unsigned)::getpid() << 8) ^ (counter.fetch_add(7919) & 0xFFFF);
}

}  // namespace

ORV_EXTERN_C UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (lpPathName == nullptr || lpTempFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, (UINT)0);
  std::wstring head(lpPathName);
  if (head.empty() || (head.back() != L'\\' && head.back() != L'/')) head.push_back(L'\\');
  if (lpPrefixString) head.append(lpPrefixString, std::min<size_t>(std::wcslen(lpPrefixString), 3));
  auto nameFor = [&](unsigned u) {
    std::wstring n = head;
    AppendHex(n, u & 0xFFFF);
    n += L".TMP";
    return n;
  };

  if (uUnique != 0) {  // only the name: nothing is created
    // The name uses the low 16 bits, but the number comes back whole: 0x12345 gives "2345.TMP" and
    // returns 0x12345.
    const std::wstring n = nameFor(uUnique);
    if (n.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, (UINT)0);
    n.copy(lpTempFileName, n.size());
    lpTempFileName[n.size()] = L'\0';
    return uUnique;
  }
  const unsigned start = StartingNumber();
  for (unsigned i = 0; i < 0xFFFF; ++i) {
    // Zero is the failure result, so it must not be a number in use. A sum of 0xFFFE gives 0xFFFF,
    // and the next sum, 0xFFFF, wraps round to 1.
    const unsigned u = ((start + i) % 0xFFFF) + 1;  // 1..0xFFFF, never 0
    const std::wstring n = nameFor(u);
    if (n.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, (UINT)0);
    std::string path;
    if (DWORD e = OrvMapPath(n.c_str(), path)) return Fail(e, (UINT)0);
    // O_EXCL makes the test for an existing file and the creation one step, so two processes
    // cannot both get the same name. The empty file stays behind to reserve it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      ::close(fd);
      n.copy(lpTempFileName, n.size());
      lpTempFileName[n.size()] = L'\0';
      return u;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_DIRECTORY, (UINT)0);
    return Fail(Win32ErrorFromErrno(errno), (UINT)0);
  }
  return Fail(ERROR_FILE_EXISTS, (UINT)0);
}

ORV_EXTERN_C BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
  (void)hwnd;
  if (pszPath == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  pszPath[0] = L'\0';
  std::wstring w;
  if (DWORD e = ShellFolder(csidl, fCreate != FALSE, w)) return FailBool(e);
  // No buffer size is passed in; the copy relies on the caller providing MAX_PATH units and on
  // ShellFolder refusing longer paths.
  w.copy(pszPath, w.size());
  pszPath[w.size()] = L'\0';
  return TRUE;
}

ORV_EXTERN_C HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  (void)hwnd;
  (void)hToken;
  (void)dwFlags;
  if (pszPath == nullptr) return Fail(ERROR_INVALID_PARAMETER, E_INVALIDARG);
  pszPath[0] = L'\0';
  std::wstring w;
  // With false passed here, a folder is created only when csidl itself carries CSIDL_FLAG_CREATE.
  if (DWORD e = ShellFolder(csidl, false, w)) {
    if (e == ERROR_INVALID_PARAMETER) return Fail(e, E_INVALIDARG);
    if (e == ERROR_PATH_NOT_FOUND) return Fail(e, E_FAIL);
    return Fail(e, HRESULT_FROM_WIN32(e));
  }
  w.copy(pszPath, w.size());
  pszPath[w.size()] = L'\0';
  return S_OK;
}

// Event sources and ReportEventW: one line appended to the event-log file under an exclusive
// file lock, and the same record sent to syslog.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinEventLog.h"
#include "WinInternal.h"

namespace {

constexpr size_t kMaxStringChars = 31839;
constexpr size_t kMaxSubAuthorities = 15;
constexpr size_t kMaxSyslogIdentities = 256;

// What an event-source handle stands for. The name is fixed at construction, so threads can read
// it without a lock, and ReportEventW holds a shared_ptr that keeps it alive if the handle is
// deregistered meanwhile.
class EventSource : public orv::KernelObject {
 public:
  explicit EventSource(std::wstring name) : name_(std::move(name)) {}
  orv::HandleKind Kind() const override { return orv::HandleKind::EventSource; }
  const std::wstring& Name() const { return name_; }

 private:
  std::wstring name_;
};

bool ValidType(WORD type) {
  return type == EVENTLOG_SUCCESS || type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE ||
         type == EVENTLOG_INFORMATION_TYPE || type == EVENTLOG_AUDIT_SUCCESS || type == EVENTLOG_AUDIT_FAILURE;
}

// A SID in its binary layout (revision, sub-authority count, 48-bit big-endian authority, 32-bit
// sub-authorities) as "S-1-5-4"; false when it is not one.
bool SidText(const void* sid, std::wstring& out) {
  const BYTE* b = (const BYTE*)sid;
  // A SID comes without a length, so the caller must supply 8 + 4 * b[1] bytes. Limiting b[1] to
  // 15 bounds the read to 68 bytes.
  if (b[0] != 1 || b[1] > kMaxSubAuthorities) return false;
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  out = L"S-1-";
  // An authority that fits 32 bits is written in decimal, so 5 gives S-1-5. A larger one is
  // written as all 12 hex digits, leading zeros included: bytes 01 00 00 00 00 00 give
  // S-1-0x010000000000.
  if (authority >> 32) {
    static const wchar_t* hex = L"0123456789ABCDEF";
    out += L"0x";
    for (int i = 0; i < 6; ++i) {
      out.push_back(hex[b[2 + i] >> 4]);
      out.push_back(hex[b[2 + i] & 15]);
    }
  } else {
    out += std::to_wstring(authority);
  }
  for (BYTE i = 0; i < b[1]; ++i) {
    DWORD sub;
    // memcpy because the bytes may not be aligned for a DWORD. Sub-authority 0 is at offset 8,
    // sub-authority 1 at 12.
    std::memcpy(&sub, b + 8 + 4 * i, sizeof sub);
    out += L"-" + std::to_wstring(sub);
  }
  return true;
}

std::wstring UtcNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 1000000));
  return orv::Utf8ToWide(buf);
}

void MakeParents(const std::string& path) {
  // Starts at 1 to skip the root slash: /a/b/c.log makes /a and then /a/b, not the file. Results
  // are ignored, since existing folders fail with EEXIST and a real failure shows in the caller's
  // second open.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0700);
}

// Appends the whole line while holding the file's exclusive lock, so that lines of several
// threads and processes never mix. Returns ERROR_SUCCESS or the Win32 error.
DWORD AppendLine(const std::string& path, const std::string& line) {
  // Each call opens the file anew, and flock belongs to that open file, so two threads of one
  // process exclude each other as well. O_APPEND puts the data at the end as it is when written,
  // after any wait for the lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    MakeParents(path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return orv::Win32ErrorFromErrnoForPath(errno, path);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  DWORD error = ERROR_SUCCESS;
  if (rc != 0) {
    error = orv::Win32ErrorFromErrno(errno);
  } else {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as a full disk; going on would loop
      // forever.
      if (n <= 0) {
        error = orv::Win32ErrorFromErrno(n < 0 ? errno : ENOSPC);
        break;
      }
      done += (size_t)n;
    }
  }
  ::close(fd);  // also releases the lock
  return error;
}

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE: return LOG_INFO;
    default: return LOG_NOTICE;
  }
}

struct SyslogState {
  std::mutex mutex;
  std::set<std::string> identities;  // openlog keeps the pointer: identities live forever
  const char* current = nullptr;
};

SyslogState& Syslog() {
  static SyslogState* s = new SyslogState;  // never destroyed: records may come during exit
  return *s;
}

void SendToSyslog(const std::string& source, int priority, const std::string& message) {
  SyslogState& s = Syslog();
  // openlog sets the identity for the whole process, so the lock is held until the record is sent;
  // otherwise another source's name could be put on it.
  std::lock_guard lock(s.mutex);
  const char* identity = "orv-eventlog";
  auto it = s.identities.find(source);
  // Once 256 names are known, a new source is logged under the general name, while known ones keep
  // their own. Set nodes do not move, so the c_str pointers stay valid and comparing pointers is
  // enough to see a change of identity.
  if (it == s.identities.end() && s.identities.size() < kMaxSyslogIdentities) it = s.identities.insert(source).first;
  if (it != s.identities.end()) identity = it->c_str();
  if (identity != s.current) {
    ::openlog(identity, LOG_PID, LOG_USER);
    s.current = identity;
  }
  ::syslog(priority, "%s", message.c_str());
}

std::string SyslogMessage(const orv::eventlog::Record& r) {
  using orv::eventlog::EscapeField;
  std::string m = orv::eventlog::TypeName(r.type) + " event " + std::to_string(r.id) + " (category " +
                  std::to_string(r.category) + ")";
  if (!r.sid.empty()) m += " sid " + orv::WideToUtf8(r.sid);
  m += ":";
  // Strings "a" and "b" give ": a | b"; of the raw data only the size is told.
  for (size_t i = 0; i < r.strings.size(); ++i) m += (i ? " | " : " ") + EscapeField(orv::WideToUtf8(r.strings[i]));
  if (!r.data.empty()) m += " [" + std::to_string(r.data.size()) + " bytes of data]";
  return m;
}

}  // namespace

ORV_EXTERN_C HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpUNCServerName) return orv::Fail(RPC_S_SERVER_UNAVAILABLE, (HANDLE) nullptr);
  if (!lpSourceName) return orv::Fail(ERROR_INVALID_PARAMETER, (HANDLE) nullptr);
  try {
    return orv::InsertHandle(std::make_shared<EventSource>(lpSourceName));
  } catch (...) {
    return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HANDLE) nullptr);
  }
}

ORV_EXTERN_C BOOL DeregisterEventSource(HANDLE hEventLog) {
  // The kind is checked first, so that a handle of another kind is refused and not removed.
  if (!orv::LookupHandleAs<EventSource>(hEventLog, orv::HandleKind::EventSource) || !orv::RemoveHandle(hEventLog))
    return orv::FailBool(ERROR_INVALID_HANDLE);
  return TRUE;
}

ORV_EXTERN_C BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                               WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  const std::shared_ptr<EventSource> source = orv::LookupHandleAs<EventSource>(hEventLog, orv::HandleKind::EventSource);
  if (!source) return orv::FailBool(ERROR_INVALID_HANDLE);
  if (!ValidType(wType)) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if (wNumStrings > 0 && !lpStrings) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if (dwDataSize > 0 && !lpRawData) return orv::FailBool(ERROR_INVALID_PARAMETER);
  for (WORD i = 0; i < wNumStrings; ++i)
    if (!lpStrings[i] || std::wcslen(lpStrings[i]) > kMaxStringChars) return orv::FailBool(ERROR_INVALID_PARAMETER);
  try {
    orv::eventlog::Record r;
    // Returns before anything is written, so a malformed SID leaves no trace in either log.
    if (lpUserSid && !SidText(lpUserSid, r.sid)) return orv::FailBool(ERROR_INVALID_PARAMETER);
    r.time = UtcNow();
    r.pid = GetCurrentProcessId();
    r.tid = GetCurrentThreadId();
    r.source = source->Name();
    r.type = wType;
    r.category = wCategory;
    r.id = dwEventID;
    r.strings.assign(lpStrings, lpStrings + wNumStrings);
    if (dwDataSize > 0) r.data.assign((const BYTE*)lpRawData, (const BYTE*)lpRawData + dwDataSize);
    // The file's error is kept while syslog gets its copy, so a record that could not be appended
    // still goes to syslog and the call then fails with that error.
    const DWORD error = AppendLine(orv::settings::EventLogFile(), orv::eventlog::FormatRecord(r));
    SendToSyslog(orv::eventlog::EscapeField(orv::WideToUtf8(r.source)), Priority(wType), SyslogMessage(r));
    if (error != ERROR_SUCCESS) return orv::FailBool(error);
  } catch (...) {
    return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

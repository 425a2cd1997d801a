// The event-log file's record format: escaping, formatting, parsing, reading and clearing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinEventLog.h"
#include "test/OrvEventLogTest.h"

namespace orv::eventlog {
namespace {

// Turns event records into tab-separated lines of text and back, and reads or empties the file
// that holds them. FormatRecord escapes text fields so that a tab or newline inside one cannot
// pass for a separator. ParseRecord undoes this and refuses the whole line at the first bad field.
// ReadFile cuts the file into lines, hands them to ParseRecord and counts those refused. ReadFile
// and ClearFile use the configured path when given an empty one.
constexpr size_t kMaxLine = 16u << 20;
// The strings come on top of these, between the count and the data: a record with 2 strings has 12
// fields.
constexpr size_t kFixedFields = 10;  // time .. count, and data

// Takes decimal digits only, with no sign or space, and leaves `out` untouched on failure. Twenty
// characters is the length of the largest uint64_t.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + (uint64_t)(c - '0');
    // Unsigned arithmetic wraps, so dividing back reveals an overflow: for 18446744073709551616
    // the last step wraps to 0, and 0 / 10 is not v.
    if (next / 10 != v) return false;
    v = next;
  }
  if (v > max) return false;
  out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
bool IsTimeStamp(std::string_view s) {
  static const char pattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  // sizeof counts the closing NUL, so the required length is 24.
  if (s.size() != sizeof pattern - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the shape is checked, not the calendar: month 13 passes.
    if (pattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  }
  return true;
}

// Unescapes before widening; a bad escape returns false and leaves `out` as it was.
bool Text(std::string_view field, std::wstring& out) {
  std::string utf8;
  if (!UnescapeField(field, utf8)) return false;
  out = Utf8ToWide(utf8);
  return true;
}

}  // namespace

// The backslash is escaped too, so that a real tab and the two typed characters backslash and t
// stay distinct. Working by byte cannot split a character, since the bytes of a multi-byte UTF-8
// sequence are never ASCII.
std::string EscapeField(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The inverse of EscapeField. On failure `utf8` holds the part decoded so far.
bool UnescapeField(std::string_view field, std::string& utf8) {
  utf8.clear();
  utf8.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\') {
      utf8.push_back(c);
      continue;
    }
    // Steps onto the escaped character; a backslash at the very end has none.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': utf8.push_back('\\'); break;
      case 't': utf8.push_back('\t'); break;
      case 'n': utf8.push_back('\n'); break;
      case 'r': utf8.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

// The order of the fields must match the indexes that ParseRecord uses. Empty data still leaves
// its tab, so the last field is present but empty.
std::string FormatRecord(const Record& r) {
  static const char* hex = "0123456789abcdef";
  std::string line;
  line += EscapeField(WideToUtf8(r.time));
  line += '\t' + std::to_string(r.pid);
  line += '\t' + std::to_string(r.tid);
  line += '\t' + EscapeField(WideToUtf8(r.source));
  line += '\t' + std::to_string(r.type);
  line += '\t' + std::to_string(r.category);
  line += '\t' + std::to_string(r.id);
  // A dash stands for no sid, because ParseRecord takes only a dash or text beginning with "S-"
  // here.
  line += '\t' + (r.sid.empty() ? std::string("-") : EscapeField(WideToUtf8(r.sid)));
  line += '\t' + std::to_string(r.strings.size());
  for (const std::wstring& s : r.strings) line += '\t' + EscapeField(WideToUtf8(s));
  line += '\t';
  // High half first, two digits a byte: 0x2F becomes "2f".
  for (BYTE b : r.data) {
    line.push_back(hex[b >> 4]);
    line.push_back(hex[b & 15]);
  }
  line += '\n';
  return line;
}

// Fills a local record and moves it into `r` only at the end, so a refused line leaves `r`
// unchanged.
bool ParseRecord(std::string_view line, Record& r) {
  if (!line.empty() && line.back() == '\r') return false;  // a record never ends in a raw CR
  std::vector<std::string_view> fields;
  // Empty fields are kept: n tabs give n + 1 fields, and an empty line gives one.
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < kFixedFields) return false;
  uint64_t pid, tid, type, category, id, count;
  // The exact match of field total and count keeps fields[9 + i] in range below and makes the last
  // field the data.
  if (!IsTimeStamp(fields[0]) || !ParseUnsigned(fields[1], 0xFFFFFFFFu, pid) ||
      !ParseUnsigned(fields[2], 0xFFFFFFFFu, tid) || !ParseUnsigned(fields[4], 0xFFFF, type) ||
      !ParseUnsigned(fields[5], 0xFFFF, category) || !ParseUnsigned(fields[6], 0xFFFFFFFFu, id) ||
      !ParseUnsigned(fields[8], 0xFFFF, count) || fields.size() != kFixedFields + count)
    return false;
  Record out;
  out.time = Utf8ToWide(fields[0]);
  out.pid = (DWORD)pid;
  out.tid = (DWORD)tid;
  out.type = (WORD)type;
  out.category = (WORD)category;
  out.id = (DWORD)id;
  if (!Text(fields[3], out.source)) return false;
  if (fields[7] != "-") {
    if (fields[7].substr(0, 2) != "S-" || !Text(fields[7], out.sid)) return false;
  }
  out.strings.resize(count);
  for (size_t i = 0; i < count; ++i)
    if (!Text(fields[9 + i], out.strings[i])) return false;
  const std::string_view data = fields.back();
  if (data.size() % 2) return false;
  out.data.reserve(data.size() / 2);
  for (size_t i = 0; i < data.size(); i += 2) {
    const int hi = HexValue(data[i]), lo = HexValue(data[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.data.push_back((BYTE)(hi * 16 + lo));
  }
  r = std::move(out);
  return true;
}

// A file that cannot be opened gives an empty result with `exists` false, whatever the reason.
// `skipped` counts the lines refused, blank ones included.
std::vector<Record> ReadFile(const std::string& path, size_t* skipped, bool* exists) {
  const std::string file = path.empty() ? settings::EventLogFile() : path;
  std::vector<Record> records;
  size_t bad = 0;
  if (skipped) *skipped = 0;
  FILE* f = std::fopen(file.c_str(), "rbe");
  if (exists) *exists = f != nullptr;
  if (!f) return records;
  std::string line;
  bool overlong = false;
  // Closes the current line. At the end of the file it does nothing unless text is pending, so a
  // last line without a newline is still parsed.
  auto finish = [&](bool atEnd) {
    if (atEnd && line.empty() && !overlong) return;
    Record r;
    if (!overlong && ParseRecord(line, r)) records.push_back(std::move(r));
    else ++bad;
    line.clear();
    overlong = false;
  };
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n;) {
      const char* nl = (const char*)std::memchr(buf + i, '\n', n - i);
      const size_t end = nl ? (size_t)(nl - buf) : n;
      if (!overlong) {
        // Past 16 MiB the text is dropped and the flag makes the rest of the line be passed over,
        // so the line counts once as bad.
        if (line.size() + (end - i) > kMaxLine) {
          overlong = true;
          line.clear();
        } else {
          // A line may span several reads; its parts gather here until a newline turns up.
          line.append(buf + i, end - i);
        }
      }
      i = end;
      if (nl) {
        finish(false);
        ++i;
      }
    }
  }
  finish(true);
  std::fclose(f);
  if (skipped) *skipped = bad;
  return records;
}

// Without O_CREAT a missing file is not made, and its absence counts as success.
bool ClearFile(const std::string& path) {
  const std::string file = path.empty() ? settings::EventLogFile() : path;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // nothing to clear
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  const bool ok = rc == 0 && ::ftruncate(fd, 0) == 0;
  // close may change errno, and the caller should see the one from flock or ftruncate. Closing
  // also releases the lock.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// A type outside the known ones comes back as its number, such as "3".
std::string TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit success";
    case EVENTLOG_AUDIT_FAILURE: return "audit failure";
    default: return std::to_string(type);
  }
}

}  // namespace orv::eventlog

// Drops the skipped count and the existence flag, so a missing file looks like an empty one.
std::vector<OrvEventLogRecord> OrvEventLogRead(const std::string& path) { return orv::eventlog::ReadFile(path); }

// The event log: each record is appended to the event-log file ($ORV_EVENTLOG_FILE, else
// <data folder>/eventlog.log) and sent to syslog with the source as identity.
//
// File format: one record per line, fields separated by TAB:
//   time  pid  tid  source  type  category  id  sid  count  string1 ... stringN  data
// time is UTC ISO 8601 with milliseconds ("2024-05-01T12:34:56.789Z"); type, category and id are
// decimal; sid is "S-1-..." or "-"; count is the number of strings; data is lower-case hex (empty
// when there is none). Inside a field, '\', TAB, LF and CR are written "\\", "\t", "\n", "\r".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvWinTypes.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

ORV_EXTERN_C_BEGIN
// Any source is accepted; a server other than NULL gives NULL with 1722 (RPC_S_SERVER_UNAVAILABLE),
// a NULL source NULL with 87.
ORV_WIN_API HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
// FALSE with 6 for a handle that is not an open event source.
ORV_WIN_API BOOL DeregisterEventSource(HANDLE hEventLog);
// Writes one record. A null or invalid handle gives FALSE with 6; a type other than 0, 1, 2, 4, 8
// or 16, strings or data announced but missing, a string longer than 31839 characters, or a
// malformed SID give FALSE with 87. The strings are stored as given; no message file is read.
// A record that cannot be appended to the file gives FALSE with the file error.
ORV_WIN_API BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                              WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
ORV_EXTERN_C_END

#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW

namespace orv::eventlog {

struct Record {
  std::wstring time;  // as written: UTC ISO 8601 with milliseconds
  DWORD pid = 0;
  DWORD tid = 0;
  std::wstring source;
  WORD type = 0;
  WORD category = 0;
  DWORD id = 0;
  std::wstring sid;  // empty when the record has none
  std::vector<std::wstring> strings;
  std::vector<BYTE> data;
};

// The field escapes of the file.
ORV_WIN_API std::string EscapeField(std::string_view utf8);
// False for a malformed escape (a lone '\' or an unknown letter).
ORV_WIN_API bool UnescapeField(std::string_view field, std::string& utf8);

// One record as its line, with the final LF.
ORV_WIN_API std::string FormatRecord(const Record& record);
// Parses one line (without its LF); false when it is not a well-formed record.
ORV_WIN_API bool ParseRecord(std::string_view line, Record& record);

// Reads every well-formed record of the file, in order; lines that are not records (or longer
// than 16 MiB) are skipped and counted in *skipped. An absent file gives no records; `exists`
// tells which. An empty path means the event-log file of the settings.
ORV_WIN_API std::vector<Record> ReadFile(const std::string& path, size_t* skipped = nullptr, bool* exists = nullptr);
// Empties the file under the writers' lock (an absent file is empty already). False with errno
// set when it cannot be opened or truncated.
ORV_WIN_API bool ClearFile(const std::string& path);

// The readable name of an event type ("error", "warning", "information", "audit success",
// "audit failure", "success"), or its number.
ORV_WIN_API std::string TypeName(WORD type);

}  // namespace orv::eventlog

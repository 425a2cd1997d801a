// Clocks, FILETIME/SYSTEMTIME and OLE dates.
#pragma once

#include <string>

#include "OrvWinTypes.h"

// Flags of OrvFormatOleDate (and VarBstrFromDate).
#ifndef VAR_TIMEVALUEONLY
#define VAR_TIMEVALUEONLY 0x00000001
#endif
#ifndef VAR_DATEVALUEONLY
#define VAR_DATEVALUEONLY 0x00000002
#endif

ORV_EXTERN_C_BEGIN
// UTC and local time (localtime_r, honouring TZ), with milliseconds.
ORV_WIN_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);
ORV_WIN_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);
// 100 ns intervals since 1601-01-01 UTC.
ORV_WIN_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// Milliseconds of CLOCK_MONOTONIC (the 32-bit one wraps).
ORV_WIN_API DWORD GetTickCount(void);
ORV_WIN_API ULONGLONG GetTickCount64(void);
// Sleep(0) yields; INFINITE never returns.
ORV_WIN_API void Sleep(DWORD dwMilliseconds);
// CLOCK_MONOTONIC in nanoseconds; the frequency is 10^9.
ORV_WIN_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
ORV_WIN_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// OLE dates: day 0 is 1899-12-30; before it the integer part counts days back and the fraction's
// magnitude is the time of day (1899-12-29 06:00 is -1.25). Whole seconds: milliseconds and the
// weekday of the input are ignored. FALSE for a year outside 100-9999, a month outside 1-12, a day
// outside its month, an hour outside 0-23 or a minute or second outside 0-59.
ORV_WIN_API INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
// The inverse, rounded to the nearest second (milliseconds 0, the weekday filled in). FALSE for a
// date outside 0100-01-01 00:00:00 to 9999-12-31 23:59:59 (-657434.99999 to 2958465.99999).
ORV_WIN_API INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// SYSTEMTIME (years 1601-30827, milliseconds kept) <-> FILETIME; invalid input gives FALSE with 87.
ORV_WIN_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
ORV_WIN_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
ORV_EXTERN_C_END

// The text of an OLE date, one fixed format whatever the locale: "M/D/YYYY h:mm:ss AM" (12-hour
// clock, no leading zeros but on minutes and seconds, 12 for hour 0), rounded to the second. A whole
// date gives the date only, day 0 the time only ("12:00:00 AM" for 0.0). VAR_TIMEVALUEONLY or
// VAR_DATEVALUEONLY force one part (the first wins when both are given). A date outside
// [-657434, 2958466) gives E_INVALIDARG and leaves `out` alone.
ORV_WIN_API HRESULT OrvFormatOleDate(DATE d, DWORD flags, std::wstring& out);

namespace orv {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Nanoseconds since 1970 (UTC) <-> FILETIME, for the calls that hand out file and key times.
inline FILETIME UnixNsToFileTime(int64_t ns) {
  const int64_t ticks = (ns >= 0 ? ns / 100 : -((-(ns + 1)) / 100) - 1) + (int64_t)kFileTimeUnixEpoch;
  const uint64_t v = ticks < 0 ? 0 : (uint64_t)ticks;
  FILETIME ft;
  ft.dwLowDateTime = (DWORD)(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = (DWORD)(v >> 32);
  return ft;
}
// Saturates beyond the years that 64-bit nanoseconds hold (about 1677-2262).
inline int64_t FileTimeToUnixNs(const FILETIME& ft) {
  const uint64_t v = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  const __int128 ns = ((__int128)v - (__int128)kFileTimeUnixEpoch) * 100;
  if (ns > (__int128)INT64_MAX) return INT64_MAX;
  if (ns < (__int128)INT64_MIN) return INT64_MIN;
  return (int64_t)ns;
}

}  // namespace orv

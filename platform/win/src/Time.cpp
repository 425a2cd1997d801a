// Clocks, SYSTEMTIME/FILETIME and OLE dates.
#include <mutex>
#include "OrvWinTime.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <sched.h>
#include <time.h>

#include "WinInternal.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0 and wrap yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // Day of the year from March 1: April 1 gives (153 * 1 + 2) / 5 = 31. The 153 / 5 slope
  // reproduces the 31 and 30 day pattern.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01. For 1970-01-01
  // era is 4 and doe 135080, so the result is 0.
  return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, without it 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0: doy 306 gives mp 10, so January, and d = 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = (int64_t)yoe + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table with m - 1, so m must be 1 to 12; ValidDateTime tests the month before it
  // calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Leaves wDayOfWeek and wMilliseconds unchecked; SystemTimeToFileTime tests the milliseconds
// itself.
bool ValidDateTime(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear) {
  return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59;
}

// Weekday (0 = Sunday) of a day counted from 1970-01-01, a Thursday.
WORD WeekDay(int64_t days1970) { return (WORD)(((days1970 + 4) % 7 + 7) % 7); }

// Sets the date fields and weekday only; callers fill in the time of day. They also keep the year
// within a WORD.
void FillDate(SYSTEMTIME& st, int64_t days1970) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days1970, y, m, d);
  st.wYear = (WORD)y;
  st.wMonth = (WORD)m;
  st.wDay = (WORD)d;
  st.wDayOfWeek = WeekDay(days1970);
}

constexpr int64_t kOleDay0 = -25569;         // 1899-12-30, days from 1970-01-01
constexpr int64_t kFileTimeDay0 = -134774;   // 1601-01-01
// A tick is 100 ns: 86400 seconds of 10000000 ticks.
constexpr uint64_t kTicksPerDay = 864000000000ull;
constexpr double kOleFirstDay = -657434.0;   // 0100-01-01
constexpr double kOleEnd = 2958466.0;        // 10000-01-01

// struct tm counts years from 1900 and months from 0. Nanoseconds are cut, not rounded, to
// milliseconds, so the value stays below 1000.
void FromTm(const struct tm& tm, long nsec, SYSTEMTIME& st) {
  st.wYear = (WORD)(tm.tm_year + 1900);
  st.wMonth = (WORD)(tm.tm_mon + 1);
  st.wDayOfWeek = (WORD)tm.tm_wday;
  st.wDay = (WORD)tm.tm_mday;
  st.wHour = (WORD)tm.tm_hour;
  st.wMinute = (WORD)tm.tm_min;
  st.wSecond = (WORD)(tm.tm_sec > 59 ? 59 : tm.tm_sec);  // a leap second has no place here
  st.wMilliseconds = (WORD)(nsec / 1000000);
}

// Common source of the tick counts and the performance counter; setting the wall clock does not
// make it jump.
uint64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Splits an OLE date into days from 1970 and seconds of the day, rounded to the nearest second;
// false unless the result lies in the years 100-9999.
bool SplitOleDate(double v, int64_t& days1970, unsigned& secs) {
  // In the negative form the times of 0100-01-01 lie between -657434 and -657435.
  if (!(v > kOleFirstDay - 1 && v < kOleEnd)) return false;
  double whole;
  // The day is the whole part and the time the fraction's magnitude, also below zero: -1.25 is day
  // -1 at 21600 seconds, 1899-12-29 06:00.
  const double frac = std::modf(v, &whole);
  int64_t days = (int64_t)whole;
  int64_t s = std::llround(std::fabs(frac) * 86400.0);
  // Rounding can reach a full day, which moves to the next date at midnight. This holds for
  // negative values too, as their time also runs forward: -1.999999 becomes day 0.
  if (s >= 86400) {
    days += 1;
    s -= 86400;
  }
  days1970 = days + kOleDay0;
  secs = (unsigned)s;
  // Checked again after rounding, since the carry can leave the range: 2958465.999999 passes the
  // first test but lands on 10000-01-01.
  int64_t y;
  unsigned m, d;
  CivilFromDays(days1970, y, m, d);
  return y >= 100 && y <= 9999;
}

// Collects digits from the lowest up, pads with zeros, then writes them in reverse: 5 with
// minDigits 2 gives "05". The do loop makes 0 yield one digit. minDigits must not exceed the 12
// places of buf.
void AppendNumber(std::wstring& out, unsigned v, int minDigits) {
  wchar_t buf[12];
  int n = 0;
  do {
    buf[n++] = (wchar_t)(L'0' + v % 10);
    v /= 10;
  } while (v);
  while (n < minDigits) buf[n++] = L'0';
  while (n) out.push_back(buf[--n]);
}

}  // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  const time_t t = ts.tv_sec;
  gmtime_r(&t, &tm);
  FromTm(tm, ts.tv_nsec, *lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  const time_t t = ts.tv_sec;
  {
    // localtime_r alone may keep a zone read before TZ changed; glibc's tzset guards its state with
    // a lock the thread sanitizer cannot see, so the pair is serialised here as well.
    static std::mutex zoneMutex;
    std::lock_guard lock(zoneMutex);
    tzset();
    localtime_r(&t, &tm);
  }
  FromTm(tm, ts.tv_nsec, *lpSystemTime);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (!lpSystemTimeAsFileTime) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *lpSystemTimeAsFileTime = orv::UnixNsToFileTime((int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec);
}

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD GetTickCount(void) { return (DWORD)(MonotonicNs() / 1000000u); }
ULONGLONG GetTickCount64(void) { return MonotonicNs() / 1000000u; }

void Sleep(DWORD dwMilliseconds) {
  // The calls below may change errno; the caller gets its old value back.
  const int savedErrno = errno;
  if (dwMilliseconds == 0) {
    sched_yield();
  } else if (dwMilliseconds == INFINITE) {
    // Never returns; a signal that ends one nanosleep early just starts the next.
    for (;;) {
      struct timespec ts = {3600, 0};
      nanosleep(&ts, nullptr);
    }
  } else {
    struct timespec ts = {(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1000000L};
    // nanosleep stores the time left in ts when a signal interrupts it, so the retry sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
  }
  errno = savedErrno;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) return orv::FailBool(ERROR_INVALID_PARAMETER);
  lpPerformanceCount->QuadPart = (LONGLONG)MonotonicNs();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) return orv::FailBool(ERROR_INVALID_PARAMETER);
  // Must match the unit of QueryPerformanceCounter, which counts nanoseconds.
  lpFrequency->QuadPart = 1000000000;
  return TRUE;
}

// wMilliseconds is ignored, and failure is a plain FALSE with *pvtime untouched.
INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime) {
  if (!lpSystemTime || !pvtime) return FALSE;
  const SYSTEMTIME& st = *lpSystemTime;
  if (!ValidDateTime(st, 100, 9999)) return FALSE;
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kOleDay0;
  // 1899-12-29 18:00 has days -1 and frac 0.75 and is stored as -1.75, the form SplitOleDate reads
  // back.
  const double frac = (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / 86400.0;
  // Before day 0 the time of day still counts forward, as the fraction's magnitude.
  *pvtime = days >= 0 ? (double)days + frac : (double)days - frac;
  return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return FALSE;
  int64_t days1970;
  unsigned secs;
  if (!SplitOleDate(vtime, days1970, secs)) return FALSE;
  FillDate(*lpSystemTime, days1970);
  lpSystemTime->wHour = (WORD)(secs / 3600);
  lpSystemTime->wMinute = (WORD)(secs / 60 % 60);
  lpSystemTime->wSecond = (WORD)(secs % 60);
  lpSystemTime->wMilliseconds = 0;
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime) return orv::FailBool(ERROR_INVALID_PARAMETER);
  const SYSTEMTIME& st = *lpSystemTime;
  // 1601 keeps the day count below from going negative; 30827 is the last full year whose ticks
  // stay under the 2^63 limit of FileTimeToSystemTime.
  if (!ValidDateTime(st, 1601, 30827) || st.wMilliseconds > 999) return orv::FailBool(ERROR_INVALID_PARAMETER);
  const uint64_t days = (uint64_t)(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeDay0);
  const uint64_t secs = (uint64_t)st.wHour * 3600 + (uint64_t)st.wMinute * 60 + st.wSecond;
  // 1970-01-01 00:00 is day 134774, so 116444736000000000 ticks.
  const uint64_t ticks = days * kTicksPerDay + secs * 10000000ull + (uint64_t)st.wMilliseconds * 10000ull;
  lpFileTime->dwLowDateTime = (DWORD)(ticks & 0xFFFFFFFFu);
  lpFileTime->dwHighDateTime = (DWORD)(ticks >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) return orv::FailBool(ERROR_INVALID_PARAMETER);
  const uint64_t ticks = ((uint64_t)lpFileTime->dwHighDateTime << 32) | lpFileTime->dwLowDateTime;
  // Values with the top bit set are refused, which also keeps the year small enough for a WORD.
  if (ticks >= 0x8000000000000000ull) return orv::FailBool(ERROR_INVALID_PARAMETER);
  const uint64_t rem = ticks % kTicksPerDay;
  FillDate(*lpSystemTime, (int64_t)(ticks / kTicksPerDay) + kFileTimeDay0);
  const uint64_t secs = rem / 10000000ull;
  lpSystemTime->wHour = (WORD)(secs / 3600);
  lpSystemTime->wMinute = (WORD)(secs / 60 % 60);
  lpSystemTime->wSecond = (WORD)(secs % 60);
  // Ticks below a millisecond are dropped, so converting back can give up to 9999 ticks less.
  lpSystemTime->wMilliseconds = (WORD)(rem % 10000000ull / 10000ull);
  return TRUE;
}

HRESULT OrvFormatOleDate(DATE d, DWORD flags, std::wstring& out) {
  int64_t days1970;
  unsigned secs;
  // Written as a negated range so that NaN is refused. The lower bound is tighter than in
  // SplitOleDate: -657434.5 fails here.
  if (!(d >= kOleFirstDay && d < kOleEnd) || !SplitOleDate(d, days1970, secs)) return E_INVALIDARG;
  bool showDate;
  bool showTime;
  // The time flag wins when both flags are set.
  if (flags & VAR_TIMEVALUEONLY) {
    showDate = false;
    showTime = true;
  } else if (flags & VAR_DATEVALUEONLY) {
    showDate = true;
    showTime = false;
  } else if (days1970 == kOleDay0) {
    // Day 0 stands for a bare time: 0.5 prints as "12:00:00 PM".
    showDate = false;
    showTime = true;
  } else {
    showDate = true;
    // Midnight is left out: 2.0 prints as "1/1/1900".
    showTime = secs != 0;
  }
  std::wstring s;
  if (showDate) {
    int64_t y;
    unsigned m, dd;
    CivilFromDays(days1970, y, m, dd);
    AppendNumber(s, m, 1);
    s.push_back(L'/');
    AppendNumber(s, dd, 1);
    s.push_back(L'/');
    AppendNumber(s, (unsigned)y, 4);
  }
  if (showTime) {
    if (showDate) s.push_back(L' ');
    const unsigned h = secs / 3600;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    AppendNumber(s, h % 12 == 0 ? 12 : h % 12, 1);
    s.push_back(L':');
    AppendNumber(s, secs / 60 % 60, 2);
    s.push_back(L':');
    AppendNumber(s, secs % 60, 2);
    s.append(h < 12 ? L" AM" : L" PM");
  }
  // out changes only here, so a refused date leaves it as it was.
  out.swap(s);
  return S_OK;
}

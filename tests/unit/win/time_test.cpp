/*
 * Checks the conversions between calendar fields, OLE dates, file times and text, and then the
 * clocks. Expected calendar values are built by Make, given a weekday where the result should
 * carry one, and compared as text so that a failure shows every field. File times are compared as
 * single 64-bit tick counts. Clock tests read one clock between two readings of another, so they
 * need no fixed time.
 */
#include <cmath>
#include <cstdlib>
#include <string>

#include "OrvTestSupport.h"
#include "OrvWin.h"

namespace {

class TimeTest : public orvtest::IsolatedTest {};

// Fills the fields without checking them, which lets the tests build impossible dates such as
// month 13. The weekday stays 0; WithWeekday sets it on a copy.
SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st = {};
  st.wYear = (WORD)y;
  st.wMonth = (WORD)mo;
  st.wDay = (WORD)d;
  st.wHour = (WORD)h;
  st.wMinute = (WORD)mi;
  st.wSecond = (WORD)s;
  st.wMilliseconds = (WORD)ms;
  return st;
}

SYSTEMTIME WithWeekday(SYSTEMTIME st, int weekday) {
  st.wDayOfWeek = (WORD)weekday;
  return st;
}

std::string Text(const SYSTEMTIME& st) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u (%u)", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return b;
}

// Joins the halves into one count of 100 ns ticks. The high half is widened before the shift, as
// shifting a 32-bit value by 32 would be undefined.
uint64_t Ticks(const FILETIME& ft) { return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime; }

uint64_t TicksOf(const SYSTEMTIME& st) {
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return Ticks(ft);
}

TEST_F(TimeTest, OleDatesOfKnownDays) {
  struct Case {
    double v;
    SYSTEMTIME st;
    int weekday;
  };
  // The whole part counts days from 30 December 1899 and the fraction is the time of day, counted
  // forwards even for negative dates. So -1.25 is one day back, 29 December, and then a quarter
  // day on, 06:00. Weekdays run from 0 for Sunday.
  const Case cases[] = {
      {0.0, Make(1899, 12, 30), 6},
      {2.5, Make(1900, 1, 1, 12), 1},
      {36526.0, Make(2000, 1, 1), 6},
      {-1.25, Make(1899, 12, 29, 6), 5},
      {1.0, Make(1899, 12, 31), 0},
      {-657434.0, Make(100, 1, 1), 5},
      {2958465.0, Make(9999, 12, 31), 5},
      {60.0, Make(1900, 2, 28), 3},
      {61.0, Make(1900, 3, 1), 4},  // 1900 is no leap year
      {36526.0 + (23 * 3600 + 59 * 60 + 59) / 86400.0, Make(2000, 1, 1, 23, 59, 59), 6},
  };
  for (const Case& c : cases) {
    SYSTEMTIME in = c.st;
    in.wMilliseconds = 999;  // ignored
    in.wDayOfWeek = 3;       // ignored
    // Far outside the valid range, so a call that reported success without writing a result would
    // fail the next check. The tolerance there, 1e-9 days, is below a tenth of a millisecond.
    double v = -1e9;
    ASSERT_TRUE(SystemTimeToVariantTime(&in, &v)) << Text(c.st);
    EXPECT_NEAR(v, c.v, 1e-9) << Text(c.st);

    SYSTEMTIME out;
    ASSERT_TRUE(VariantTimeToSystemTime(c.v, &out)) << c.v;
    EXPECT_EQ(Text(out), Text(WithWeekday(c.st, c.weekday))) << c.v;
  }
}

TEST_F(TimeTest, OleDatesRoundTripOverTheWholeRange) {
  int checked = 0;
  // A step of 997 days gives 3627 days over the range, each with five times of day: 18135 rounds,
  // hence the minimum asked for at the end. As 997 is no multiple of 7, the weekdays vary as well.
  for (int64_t day = -657434; day <= 2958465; day += 997) {
    for (int s : {0, 1, 21599, 43200, 86399}) {
      // Below zero the time is subtracted, because the fraction's size is the time of day whatever
      // the sign: day -1 at 06:00 is -1.25.
      const double v = day >= 0 ? day + s / 86400.0 : day - s / 86400.0;
      SYSTEMTIME st;
      ASSERT_TRUE(VariantTimeToSystemTime(v, &st)) << v;
      EXPECT_EQ(st.wHour * 3600 + st.wMinute * 60 + st.wSecond, s) << v;
      double back = 0;
      ASSERT_TRUE(SystemTimeToVariantTime(&st, &back)) << Text(st);
      // Half a second is allowed for the number itself, but converting it once more must give
      // exactly the same fields.
      EXPECT_NEAR(back, v, 0.5 / 86400) << Text(st);
      SYSTEMTIME again;
      ASSERT_TRUE(VariantTimeToSystemTime(back, &again));
      EXPECT_EQ(Text(again), Text(st));
      ++checked;
    }
  }
  EXPECT_GT(checked, 15000);
}

TEST_F(TimeTest, OleDatesRoundToTheNearestSecond) {
  SYSTEMTIME st;
  // 0.4 seconds past noon goes down to 12:00:00, and 0.6 seconds goes up to 12:00:01.
  ASSERT_TRUE(VariantTimeToSystemTime(0.5 + 0.4 / 86400, &st));
  EXPECT_EQ(Text(st), Text(WithWeekday(Make(1899, 12, 30, 12), 6)));
  ASSERT_TRUE(VariantTimeToSystemTime(0.5 + 0.6 / 86400, &st));
  EXPECT_EQ(st.wSecond, 1);
  // Rounding up at the end of a day moves to the next one, on both sides of day 0.
  ASSERT_TRUE(VariantTimeToSystemTime(2.0 - 0.2 / 86400, &st));
  // The input is day 1 at 23:59:59.8, so rounding carries it to day 2 at midnight.
  EXPECT_EQ(Text(st), Text(WithWeekday(Make(1900, 1, 1), 1)));
  ASSERT_TRUE(VariantTimeToSystemTime(-2.0 - (86400 - 0.2) / 86400, &st));
  // Here the day is -2, 28 December, again at 23:59:59.8. The carry must go forwards to the 29th,
  // although the number itself then moves towards zero.
  EXPECT_EQ(Text(st), Text(WithWeekday(Make(1899, 12, 29), 5)));
}

TEST_F(TimeTest, OleDatesRefuseWhatIsOutOfRange) {
  double v = 0;
  // Each entry breaks one rule: a month, day or time field out of range, a day its month lacks, or
  // a year outside 100 to 9999.
  for (SYSTEMTIME st : {Make(2000, 13, 1), Make(2000, 0, 1), Make(2000, 4, 31), Make(1900, 2, 29), Make(99, 12, 31),
                        Make(10000, 1, 1), Make(2000, 1, 0), Make(2000, 1, 1, 24), Make(2000, 1, 1, 0, 60),
                        Make(2000, 1, 1, 0, 0, 60)}) {
    EXPECT_FALSE(SystemTimeToVariantTime(&st, &v)) << Text(st);
  }
  SYSTEMTIME leap = Make(2000, 2, 29);
  EXPECT_TRUE(SystemTimeToVariantTime(&leap, &v));
  EXPECT_FALSE(SystemTimeToVariantTime(nullptr, &v));

  SYSTEMTIME st;
  // The third value lies within the last valid day, but under 9 ms before midnight, so rounding
  // would carry it past the end of the range.
  for (double bad : {2958466.0, -657435.0, 2958465.9999999, (double)NAN, (double)INFINITY}) {
    EXPECT_FALSE(VariantTimeToSystemTime(bad, &st)) << bad;
  }
  EXPECT_FALSE(VariantTimeToSystemTime(0.0, nullptr));
  // The first day's times, in the negative form.
  ASSERT_TRUE(VariantTimeToSystemTime(-657434.5, &st));
  // Smaller than the lowest whole day yet valid: the day is still -657434 and the half means noon.
  EXPECT_EQ(Text(st), Text(WithWeekday(Make(100, 1, 1, 12), 5)));
}

TEST_F(TimeTest, OleDateTexts) {
  struct Case {
    double v;
    DWORD flags;
    const wchar_t* want;
  };
  // With no flags a part that says nothing is left out: the date on day 0 and the time at
  // midnight. When both apply, as for 0.0, the time is shown. The flags force one part even where
  // it would be omitted.
  const Case cases[] = {
      {0.0, 0, L"12:00:00 AM"},
      {0.5, 0, L"12:00:00 PM"},
      {36526.0, 0, L"1/1/2000"},
      {36526.75, 0, L"1/1/2000 6:00:00 PM"},
      {2.5, 0, L"1/1/1900 12:00:00 PM"},
      {-1.25, 0, L"12/29/1899 6:00:00 AM"},
      {36526.0 + (13 * 3600 + 5 * 60 + 9) / 86400.0, 0, L"1/1/2000 1:05:09 PM"},
      {40000.0 + (10 * 3600) / 86400.0, 0, L"7/6/2009 10:00:00 AM"},
      {2958465.0 + 86399.0 / 86400.0, 0, L"12/31/9999 11:59:59 PM"},
      {36526.75, VAR_TIMEVALUEONLY, L"6:00:00 PM"},
      {36526.75, VAR_DATEVALUEONLY, L"1/1/2000"},
      {36526.0, VAR_TIMEVALUEONLY, L"12:00:00 AM"},
      {0.0, VAR_DATEVALUEONLY, L"12/30/1899"},
  };
  for (const Case& c : cases) {
    std::wstring out;
    EXPECT_EQ(OrvFormatOleDate(c.v, c.flags, out), S_OK) << c.v;
    EXPECT_EQ(out, c.want) << c.v << " flags " << c.flags;
  }
  // The text form is stricter than VariantTimeToSystemTime, which accepts -657434.5. On failure
  // the output string must keep its old content.
  for (double bad : {2958466.0, -657434.5, -657435.0, 2958465.9999999, (double)NAN}) {
    std::wstring out = L"kept";
    EXPECT_EQ(OrvFormatOleDate(bad, 0, out), E_INVALIDARG) << bad;
    EXPECT_EQ(out, L"kept");
  }
}

TEST_F(TimeTest, FileTimes) {
  FILETIME ft;
  SYSTEMTIME epoch = Make(1601, 1, 1);
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ(Ticks(ft), 0u);
  SYSTEMTIME unix0 = Make(1970, 1, 1);
  EXPECT_EQ(TicksOf(unix0), orv::kFileTimeUnixEpoch);
  SYSTEMTIME st = Make(2024, 2, 29, 23, 59, 58, 123);
  const uint64_t t = TicksOf(st);
  ft.dwLowDateTime = (DWORD)t;
  ft.dwHighDateTime = (DWORD)(t >> 32);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(Text(back), Text(WithWeekday(st, 4)));

  // The Linux-side helpers: nanoseconds since 1970, floored to whole ticks.
  EXPECT_EQ(Ticks(orv::UnixNsToFileTime(0)), orv::kFileTimeUnixEpoch);
  // 199 ns is one whole tick, and -1 ns must become tick -1: plain integer division would cut it
  // to 0. The round trip below is exact because its value is a multiple of 100.
  EXPECT_EQ(Ticks(orv::UnixNsToFileTime(199)), orv::kFileTimeUnixEpoch + 1);
  EXPECT_EQ(Ticks(orv::UnixNsToFileTime(-1)), orv::kFileTimeUnixEpoch - 1);
  EXPECT_EQ(orv::FileTimeToUnixNs(orv::UnixNsToFileTime(1700000000123456700LL)), 1700000000123456700LL);

  for (SYSTEMTIME bad : {Make(1600, 12, 31), Make(2023, 2, 29), Make(2000, 1, 1, 0, 0, 0, 1000)}) {
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft)) << Text(bad);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  // The lowest tick count with the top bit set, which is negative when read as a signed 64-bit
  // number.
  ft.dwHighDateTime = 0x80000000u;
  ft.dwLowDateTime = 0;
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(TimeTest, SystemTimeAgreesWithTheFileTimeClock) {
  FILETIME before, after;
  SYSTEMTIME now;
  GetSystemTimeAsFileTime(&before);
  GetSystemTime(&now);
  GetSystemTimeAsFileTime(&after);
  const uint64_t t = TicksOf(now);
  // There are 10000 ticks in a millisecond, so the lower bound is cut to whole milliseconds like
  // the value it is compared with. The upper bound needs no such step, as cutting only makes t
  // smaller.
  EXPECT_GE(t, Ticks(before) / 10000 * 10000);  // SYSTEMTIME keeps milliseconds only
  EXPECT_LE(t, Ticks(after));
}

TEST_F(TimeTest, LocalTimeHonoursTz) {
  // POSIX zone strings give the offset to be added to local time to reach UTC, so a negative one
  // lies east of Greenwich.
  ASSERT_EQ(setenv("TZ", "ORV-05:30", 1), 0);  // UTC+5:30, no daylight saving
  SYSTEMTIME before, local, after;
  GetSystemTime(&before);
  GetLocalTime(&local);
  GetSystemTime(&after);
  const uint64_t offset = (uint64_t)(5 * 3600 + 30 * 60) * 10000000ull;
  EXPECT_GE(TicksOf(local), TicksOf(before) + offset);
  EXPECT_LE(TicksOf(local), TicksOf(after) + offset);

  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);  // a change is seen at the next call
  GetSystemTime(&before);
  GetLocalTime(&local);
  GetSystemTime(&after);
  EXPECT_GE(TicksOf(local), TicksOf(before));
  EXPECT_LE(TicksOf(local), TicksOf(after));
}

TEST_F(TimeTest, MonotonicCounters) {
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  const ULONGLONG t1 = GetTickCount64();
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&c2));
  const ULONGLONG t2 = GetTickCount64();
  // Sleep waits at least as long as asked.
  EXPECT_GE(c2.QuadPart - c1.QuadPart, 20 * 1000000);
  // One millisecond of slack is left for a counter that moves in whole milliseconds.
  EXPECT_GE(t2 - t1, 19u);
  const DWORD a = (DWORD)GetTickCount64();
  const DWORD b = GetTickCount();
  const DWORD c = (DWORD)GetTickCount64();
  // Unsigned subtraction stays right across a wrap: from 0xFFFFFFFF to 1 is a distance of 2.
  // Comparing the three readings directly would fail there.
  EXPECT_LE((DWORD)(b - a), (DWORD)(c - a));  // the same clock, modulo 2^32
  Sleep(0);
  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace

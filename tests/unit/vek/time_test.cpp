// Time helpers: system times as OLE dates, and dates as text.
#include <gtest/gtest.h>

#include <string>

#include "OrvCom.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekTime.h"

namespace {

// An OLE date counts days, so a millisecond is 1/86400000 of a day: 24 * 60 * 60 * 1000.
constexpr double kMsPerDay = 86400000.0;

SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

// The text is copied by its BSTR length and then freed here, because VarBstrFromDate hands
// ownership to the caller. After a failed call text is still null, and the result is an empty
// string.
std::wstring PlatformText(DATE date, DWORD flags) {
  BSTR text = nullptr;
  EXPECT_EQ(VarBstrFromDate(date, LOCALE_USER_DEFAULT, flags, &text), S_OK);
  std::wstring out(text ? text : L"", text ? SysStringLen(text) : 0);
  SysFreeString(text);
  return out;
}

// Each expected value lies half a millisecond above the exact time: 250 ms after midnight is 36526
// + 250.5 / 86400000, not 250 / 86400000.
TEST(VekTime, SystemTimeToVariantTimeAddsTheMilliseconds) {
  struct Case {
    SYSTEMTIME time;
    double expected;
  } cases[] = {
      {Time(2000, 1, 1), 36526 + 0.5 / kMsPerDay},
      {Time(2000, 1, 1, 0, 0, 0, 250), 36526 + 250.5 / kMsPerDay},
      {Time(2000, 1, 1, 12), 36526.5 + 0.5 / kMsPerDay},
      {Time(1899, 12, 30, 0, 0, 0, 999), 999.5 / kMsPerDay},
      {Time(9999, 12, 31, 23, 59, 59), 2958465 + 86399.0 / 86400.0 + 0.5 / kMsPerDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay);
    // The tolerance of 1e-9 day is about 0.086 ms, tight enough to tell the extra half millisecond
    // from none.
    EXPECT_NEAR(CVekTime::SystemTimeToVariantTime(c.time), c.expected, 1e-9);
  }
}

// Each time breaks one field: month 13, 30 February, a year below the accepted range, hour 24.
TEST(VekTime, SystemTimeToVariantTimeRefusesAnInvalidTime) {
  for (const SYSTEMTIME& t : {Time(2000, 13, 1), Time(2000, 2, 30), Time(99, 1, 1), Time(2000, 1, 1, 24)}) {
    try {
      CVekTime::SystemTimeToVariantTime(t);
      ADD_FAILURE() << "no error";
    } catch (const CVekException& e) {
      const std::vector<const XmlNode*> entries = e.GetEntries();
      // The entries are indexed below, so a wrong count has to end the test here.
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0]->FindChild(L"description")->GetValue(), L"Time conversion failed.");
      EXPECT_EQ(CVekException::GetEntryCode(entries[0]), 2002);
      EXPECT_EQ(entries[0]->FindChild(L"sourcefunction")->GetValue(), L"CVekTime::SystemTimeToVariantTime");
      EXPECT_EQ(entries[0]->FindChild(L"sourcefile")->GetValue(), L"VekTime");
      EXPECT_EQ(CVekException::GetEntryCode(entries[1]), 1005);
      EXPECT_EQ(e.GetHResult(), E_FAIL);
    }
  }
}

TEST(VekTime, FormatDateIsThePlatformText) {
  const DATE noon = 36526.5;
  EXPECT_EQ(std::wstring(CVekTime::FormatDate(noon, 0).View()), PlatformText(noon, 0));
  EXPECT_EQ(std::wstring(CVekTime::FormatDate(noon, VAR_DATEVALUEONLY).View()), PlatformText(noon, VAR_DATEVALUEONLY));
  EXPECT_EQ(std::wstring(CVekTime::FormatDate(noon, VAR_TIMEVALUEONLY).View()), PlatformText(noon, VAR_TIMEVALUEONLY));
  // The two flags must give different texts; otherwise the comparisons above would also pass if
  // FormatDate ignored its flags.
  EXPECT_NE(PlatformText(noon, VAR_DATEVALUEONLY), PlatformText(noon, VAR_TIMEVALUEONLY));
}

TEST(VekTime, FormatDateOfADateWithoutTextIsInvalid) {
  // OLE dates run from -657434 (year 100) to 2958465 (end of 9999), so both values fall outside,
  // one on each side.
  EXPECT_EQ(std::wstring(CVekTime::FormatDate(3000000.0, 0).View()), L"Invalid DateTime");
  EXPECT_EQ(std::wstring(CVekTime::FormatDate(-700000.0, 0).View()), L"Invalid DateTime");
}

// The clocks are read through the platform: each result lies between two readings made around it.
TEST(VekTime, CurrentTimesFollowThePlatformClocks) {
  SYSTEMTIME before, after;
  GetSystemTime(&before);
  const DATE utc = CVekTime::GetUTCTimeAsOleDate();
  GetSystemTime(&after);
  // The bounds are inclusive because all three readings can fall within the same clock tick.
  EXPECT_LE(CVekTime::SystemTimeToVariantTime(before), utc);
  EXPECT_LE(utc, CVekTime::SystemTimeToVariantTime(after));

  GetLocalTime(&before);
  const DATE local = CVekTime::GetLocalTimeAsOleDate();
  GetLocalTime(&after);
  EXPECT_LE(CVekTime::SystemTimeToVariantTime(before), local);
  EXPECT_LE(local, CVekTime::SystemTimeToVariantTime(after));
}

}  // namespace

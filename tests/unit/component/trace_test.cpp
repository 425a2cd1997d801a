// The method trace and its timer: the exact entry and exit lines of the ten traced methods, the
// address as the lines print it, no exit line when the method fails, nothing below level 3; and
// the timer's stop rules. Each test runs in a process of its own, so the logger reads the
// configuration the test writes before its first line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvMethodTrace.h"
#include "OrvTestSupport.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvWin.h"
#include "VekLadder.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvFormatTest.h"

namespace {

const wchar_t* const kLoggingKey = L"Software\\Ostrell\\Logging\\Ostrell Orv Platform";

// Creates the logging key if it is not there yet and writes one level into it. A failed ASSERT
// returns from this helper only: the test is marked as failed but its next statements still run.
// Tests call it before anything that could make the logger read its configuration, because a value
// written later would not be seen by this process.
void PutDword(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kLoggingKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The texts of the event log's records, without their "name version (VekLib x)\n\n" head.
std::vector<std::wstring> Logged() {
  // The records keep the order of the event log, and the tests rely on that when they pair lines
  // with calls by index.
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    // The two arms are a temporary and an lvalue, so the conditional yields a new temporary
    // string. Binding it to the const reference keeps it alive to the end of the loop body.
    const std::wstring& s = r.strings.empty() ? std::wstring() : r.strings[0];
    const size_t head = s.find(L"\n\n");
    // The head ends at the first blank line, and the 2 steps over its two newlines: in "A\n\nB"
    // the separator is at 1 and substr(3) gives "B". A text without a separator is kept whole.
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}

// The address as the lines should print it, written independently of the project's formatter.
std::wstring Hex(const void* p) {
  char text[32];
  // The pointer becomes a signed integer first and is widened afterwards, so a 32-bit address with
  // its top bit set gains leading "f" digits. The 8 is a minimum width, not a limit: 0x1234 prints
  // as 0x00001234, while a longer address keeps all its digits. The longest result is "0x",
  // sixteen digits and the terminator, 19 of the 32 characters.
  std::snprintf(text, sizeof text, "0x%08llx", (unsigned long long)(long long)(intptr_t)p);
  return std::wstring(text, text + std::strlen(text));
}

std::wstring EntryLine(const std::wstring& name, const void* p) {
  return L"Thumbnail method " + name + L" called for object " + Hex(p) + L".\n";
}
// The exit line up to its time, and whether the rest is "<digits>.<two digits> ms.\n".
std::wstring ExitHead(const std::wstring& name, const void* p) {
  return L" - Thumbnail method (object " + Hex(p) + L") " + name + L" took ";
}
// For "12.34 ms.\n" the dot is at 2, so the rest from position 5 must be exactly " ms.\n". The
// loop then checks positions 0 to 4, leaving out the dot. A tail that starts with the dot is
// refused, so at least one digit must stand before it.
bool IsTimeTail(const std::wstring& tail) {
  const size_t dot = tail.find(L'.');
  if (dot == std::wstring::npos || dot == 0 || tail.substr(dot + 3) != L" ms.\n") return false;
  for (size_t i = 0; i < dot + 3; ++i)
    if (i != dot && !(tail[i] >= L'0' && tail[i] <= L'9')) return false;
  return true;
}

// An object whose traced methods work, or fail, as a COM method of the component does.
class Traced {
 public:
  // One of the ten traced names.
#define TRACED_METHOD(Method, Name)                                                          \
  HRESULT Method(bool fail) {                                                                \
    ORV_METHOD_TRACE_BEGIN(Name);                                                            \
    VEK_COM_TRY {                                                                            \
      if (fail) VEK_THROW(GetObjectNotInitializedText(), EVekErrorCode_NotInitialized, Name); \
      ORV_METHOD_TRACE_END();                                                                \
    }                                                                                        \
    VEK_COM_CATCH(Name, CLSID_OrvThumbnailService, IID_IOrvThumbnailService)                 \
    return S_OK;                                                                             \
  }
  // With fail set, the throw leaves the try block before ORV_METHOD_TRACE_END, so only the entry
  // line has been written. The catch macro turns the exception into the returned HRESULT, which
  // the failure test expects to be VEK_E_EXCEPTION. The trace begins outside the try block, so the
  // entry line comes before the method's own work in both cases.
  TRACED_METHOD(ServiceInit, L"COrvThumbnailService::Init")
  TRACED_METHOD(ServiceGetThumbnails, L"COrvThumbnailService::GetThumbnails")
  TRACED_METHOD(ServiceProcessReturnedThumbnails, L"COrvThumbnailService::ProcessReturnedThumbnails")
  TRACED_METHOD(ServiceGetThumbnailsMetaData, L"COrvThumbnailService::GetThumbnailsMetaData")
  TRACED_METHOD(ServiceGetThumbnailDS, L"COrvThumbnailService::GetThumbnailDS")
  TRACED_METHOD(GeneratorInit, L"COrvThumbnailGenerator::Init")
  TRACED_METHOD(GeneratorGenerate, L"COrvThumbnailGenerator::Generate")
  TRACED_METHOD(GeneratorReportThumbnailsGenerated, L"COrvThumbnailGenerator::ReportThumbnailsGenerated")
  TRACED_METHOD(ImageGenerateImpl, L"COrvThumbnailImage::GenerateImpl")
  TRACED_METHOD(ImageGenerateDraftImpl, L"COrvThumbnailImage::GenerateDraftImpl")
#undef TRACED_METHOD
};

// Pairs the expected name with a pointer to the method, so that one loop can call them all on the
// same object.
struct TracedRow {
  const wchar_t* name;
  HRESULT (Traced::*method)(bool);
};
// The names are written out again here instead of being taken from the macro's arguments, so a
// slip in either list shows as a differing line. The order counts too: the lines of row i are
// looked up at 2 * i and 2 * i + 1.
const TracedRow kTraced[] = {
    {L"COrvThumbnailService::Init", &Traced::ServiceInit},
    {L"COrvThumbnailService::GetThumbnails", &Traced::ServiceGetThumbnails},
    {L"COrvThumbnailService::ProcessReturnedThumbnails", &Traced::ServiceProcessReturnedThumbnails},
    {L"COrvThumbnailService::GetThumbnailsMetaData", &Traced::ServiceGetThumbnailsMetaData},
    {L"COrvThumbnailService::GetThumbnailDS", &Traced::ServiceGetThumbnailDS},
    {L"COrvThumbnailGenerator::Init", &Traced::GeneratorInit},
    {L"COrvThumbnailGenerator::Generate", &Traced::GeneratorGenerate},
    {L"COrvThumbnailGenerator::ReportThumbnailsGenerated", &Traced::GeneratorReportThumbnailsGenerated},
    {L"COrvThumbnailImage::GenerateImpl", &Traced::ImageGenerateImpl},
    {L"COrvThumbnailImage::GenerateDraftImpl", &Traced::ImageGenerateDraftImpl},
};

using TraceTest = orvtest::IsolatedTest;

TEST_F(TraceTest, EveryTracedMethodWritesItsEntryAndExitLines) {
  PutDword(L"EventLogLevel", 3);
  Traced object;
  for (const TracedRow& row : kTraced) ASSERT_EQ((object.*row.method)(false), S_OK);

  const std::vector<std::wstring> lines = Logged();
  // Fatal, because the loop below indexes the lines without further checks. Ten calls must give
  // twenty lines.
  ASSERT_EQ(lines.size(), 2 * std::size(kTraced));
  for (size_t i = 0; i < std::size(kTraced); ++i) {
    SCOPED_TRACE(orv::WideToUtf8(kTraced[i].name));
    EXPECT_EQ(lines[2 * i], EntryLine(kTraced[i].name, &object));
    const std::wstring head = ExitHead(kTraced[i].name, &object);
    const std::wstring& exit = lines[2 * i + 1];
    // Fatal, because the next line cuts the head off and would judge the wrong part of a line that
    // starts differently.
    ASSERT_EQ(exit.compare(0, head.size(), head), 0) << orv::WideToUtf8(exit);
    EXPECT_TRUE(IsTimeTail(exit.substr(head.size()))) << orv::WideToUtf8(exit);
  }
  for (const OrvEventLogRecord& r : OrvEventLogRead())
    EXPECT_EQ(r.type, (WORD)EVENTLOG_INFORMATION_TYPE) << "level 3 is INFO";
}

TEST_F(TraceTest, AFailingMethodWritesOnlyItsEntryLine) {
  PutDword(L"EventLogLevel", 3);
  Traced object;
  for (const TracedRow& row : kTraced) EXPECT_EQ((object.*row.method)(true), VEK_E_EXCEPTION);
  std::vector<std::wstring> expected;
  for (const TracedRow& row : kTraced) expected.push_back(EntryLine(row.name, &object));
  // Comparing whole vectors catches a stray exit line as well as a missing or misplaced entry
  // line.
  EXPECT_EQ(Logged(), expected);
}

TEST_F(TraceTest, TheAddressIsWidenedAsASignedNumber) {
  PutDword(L"EventLogLevel", 3);
  struct Row {
    uintptr_t address;
    const wchar_t* printed;
  };
  // The third address has twelve digits and shows that eight is only the minimum. In the fourth,
  // the cast to int32_t makes the value negative, and widening it to intptr_t fills the upper half
  // with ones.
  const Row rows[] = {
      {0x1234, L"0x00001234"},
      {0x80001234, L"0x80001234"},
      {0x7ffd12345678, L"0x7ffd12345678"},
      // The top bit set: sixteen digits, the first eight of them "f".
      {(uintptr_t)(intptr_t)(int32_t)0x80001234, L"0xffffffff80001234"},
      {(uintptr_t)-1, L"0xffffffffffffffff"},
  };
  for (const Row& r : rows) {
    // The invented address is passed in place of an object's own. The trace lives in the loop
    // body, so each row has a trace of its own.
    ORV_METHOD_TRACE_BEGIN_FOR(reinterpret_cast<const void*>(r.address), L"COrvThumbnailService::Init");
    ORV_METHOD_TRACE_END();
  }
  const std::vector<std::wstring> lines = Logged();
  ASSERT_EQ(lines.size(), 2 * std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(lines[2 * i], std::wstring(L"Thumbnail method COrvThumbnailService::Init called for object ") +
                                rows[i].printed + L".\n");
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test. The measured time that follows is left out.
    EXPECT_EQ(lines[2 * i + 1].rfind(std::wstring(L" - Thumbnail method (object ") + rows[i].printed +
                                         L") COrvThumbnailService::Init took ",
                                     0),
              0u)
        << orv::WideToUtf8(lines[2 * i + 1]);
  }
}

TEST_F(TraceTest, OneExitLinePerCall) {
  PutDword(L"EventLogLevel", 3);
  const int object = 0;
  {
    // The inner scope ends before the lines are counted, so anything written when the trace goes
    // out of scope would be counted too. Two lines are right: the entry and the first END's exit.
    ORV_METHOD_TRACE_BEGIN_FOR(&object, L"COrvThumbnailGenerator::Generate");
    ORV_METHOD_TRACE_END();
    ORV_METHOD_TRACE_END();
  }
  EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(TraceTest, NothingIsWrittenOrFormattedBelowLevelThree) {
  PutDword(L"EventLogLevel", 2);
  PutDword(L"FileLogLevel", 2);
  // The logger reads its configuration at the first question put to it.
  ASSERT_FALSE(CVekLogging::IsLogged(EVekLogLevel_Info, false));
  Traced object;
  const uint64_t before = OrvFormatCallCount();
  for (const TracedRow& row : kTraced) ASSERT_EQ((object.*row.method)(false), S_OK);
  // Compared before the failing calls below, whose error handling may format texts of its own.
  EXPECT_EQ(OrvFormatCallCount(), before) << "the lines are not even formatted";
  for (const TracedRow& row : kTraced) EXPECT_EQ((object.*row.method)(true), VEK_E_EXCEPTION);
  EXPECT_EQ(Logged(), std::vector<std::wstring>{});
}

// ---------------------------------------------------------------- the timer

TEST(MethodTimerTest, ASecondStopGivesZero) {
  COrvMethodTimer timer;
  EXPECT_FALSE(timer.IsStopped());
  timer.Start();
  const double first = timer.Stop();
  // Zero is allowed, since the counter need not have advanced between Start and Stop.
  EXPECT_GE(first, 0.0);
  EXPECT_TRUE(timer.IsStopped());
  EXPECT_EQ(timer.Stop(), 0.0);
  EXPECT_EQ(timer.Stop(), 0.0);
  // Started again, it measures again.
  timer.Start(L"again");
  EXPECT_FALSE(timer.IsStopped());
  EXPECT_GE(timer.Stop(), 0.0);
  EXPECT_EQ(timer.Stop(), 0.0);
}

TEST(MethodTimerTest, TheElapsedTimeFollowsThePerformanceCounter) {
  LARGE_INTEGER frequency{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // The frequency is a divisor further down.
  ASSERT_GT(frequency.QuadPart, 0);
  COrvMethodTimer timer;
  QueryPerformanceCounter(&a);
  timer.Start();
  // Some work the counter sees pass.
  LARGE_INTEGER now{};
  // Spins until a thousandth of a second has passed since the first reading: at 10,000,000 ticks a
  // second that is 10,000 ticks.
  do QueryPerformanceCounter(&now);
  while (now.QuadPart - a.QuadPart < frequency.QuadPart / 1000);
  const double elapsed = timer.Stop();
  QueryPerformanceCounter(&b);
  EXPECT_GT(elapsed, 0.0);
  // The readings a and b enclose Start and Stop, so their distance is an upper bound for the
  // timer's result. Ticks times 1000 over the frequency gives milliseconds: 25,000 ticks at
  // 10,000,000 a second are 2.5 ms.
  EXPECT_LE(elapsed, (double)(b.QuadPart - a.QuadPart) * 1000.0 / (double)frequency.QuadPart);
}

TEST_F(TraceTest, AReportingTimerWritesItsNameAboveTheThreshold) {
  PutDword(L"EventLogLevel", 3);
  {
    COrvMethodTimer quiet;
    quiet.Start(L"quiet");
    // A threshold of 1e12 ms is over thirty years, so this timer stays silent although reporting
    // is on. It is set after Start here and before Start below, so both orders are used.
    quiet.SetReporting(true, 1e12);
    quiet.Stop();
    COrvMethodTimer reporting;
    // No elapsed time is below zero, so even a measured 0 exceeds this threshold and the line is
    // certain.
    reporting.SetReporting(true, -1.0);
    reporting.Start(L"GenerateImpl");
    reporting.Stop();
    COrvMethodTimer off;  // the component's timers: never reporting
    off.Start(L"off");
    off.Stop();
  }
  const std::vector<std::wstring> lines = Logged();
  // One line in all means that neither the quiet timer nor the one without reporting wrote
  // anything.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(L"==TIMER==\tGenerateImpl\t", 0), 0u) << orv::WideToUtf8(lines[0]);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), L"\tms\n");
}

TEST(MethodTraceTextTest, TheObjectNotInitializedText) {
  EXPECT_STREQ(GetObjectNotInitializedText(), L"Object not initialized.");
}

}  // namespace

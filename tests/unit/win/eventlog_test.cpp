/*
 * Checks the event-log calls by reporting records through source handles and then reading the log
 * file back, as raw bytes and through the record reader. The tests share no records: each works in
 * its fixture's own folder, and failed calls are checked both by their last error and by the
 * absence of a record. Two tests redirect the log by changing ORV_EVENTLOG_FILE and then resetting
 * the platform state, in that order, before a source is registered. The concurrency test starts
 * child processes that wait for a common start file, and the tool test runs an external program on
 * the same log.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvPlatformSettings.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvWinTest.h"

namespace {

class EventLogTest : public orvtest::IsolatedTest {
 protected:
  std::string LogFile() const { return Path("eventlog.log"); }
  // Reads in binary mode so that tabs, line ends and escapes arrive exactly as written. A file
  // that cannot be opened also gives an empty string, so an empty result alone does not show that
  // the file exists.
  std::string RawLog() const {
    std::ifstream f(LogFile(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// Derives both counts from the containers and passes a null pointer for an empty one, so a count
// can never disagree with its array here. Tests that need such a mismatch call ReportEventW
// directly.
BOOL Report(HANDLE h, WORD type, DWORD id, std::vector<const wchar_t*> strings, std::vector<BYTE> data = {},
            PSID sid = nullptr, WORD category = 0) {
  return ReportEventW(h, type, category, id, sid, (WORD)strings.size(), (DWORD)data.size(),
                      strings.empty() ? nullptr : strings.data(), data.empty() ? nullptr : data.data());
}

// Keeps empty fields: a line with n tabs gives n + 1 fields, so "a\t\tb" becomes "a", "" and "b".
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  // The rest after the last tab is added even when it is empty. A record without data ends in a
  // tab, and its last field would otherwise go uncounted.
  fields.push_back(line.substr(start));
  return fields;
}

TEST_F(EventLogTest, SourcesAndBadHandles) {
  SetLastError(0);
  // Naming another machine is refused, while a null server name is accepted further down.
  EXPECT_EQ(RegisterEventSourceW(L"\\\\otherhost", L"Src"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  // A live handle of another kind: the calls must check what a handle refers to, not just that it
  // is open.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE bad : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, event, (HANDLE)(uintptr_t)0x7777770}) {
    // Cleared so that the error left by the previous round cannot satisfy the check after Report.
    SetLastError(0);
    EXPECT_FALSE(Report(bad, EVENTLOG_ERROR_TYPE, 1, {L"x"}));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  CloseHandle(event);

  HANDLE h = RegisterEventSourceW(nullptr, L"Src");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::EventSource), 1u);
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::EventSource), 0u);
  // The value is stale from here on, and both reporting and a second deregistration must reject
  // it.
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {L"x"}));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(h));
  // None of the refused reports above may have left a record behind.
  EXPECT_EQ(OrvEventLogRead().size(), 0u);
}

TEST_F(EventLogTest, TypesAndMalformedCalls) {
  HANDLE h = RegisterEventSourceW(nullptr, L"Types");
  ASSERT_NE(h, nullptr);
  const WORD good[] = {EVENTLOG_SUCCESS,          EVENTLOG_ERROR_TYPE,     EVENTLOG_WARNING_TYPE,
                       EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
  for (WORD t : good) EXPECT_TRUE(Report(h, t, 7, {L"typed"})) << t;
  // The valid types are 0 or a single bit up to 16. So 3 (1 + 2) and 5 (1 + 4) are combinations,
  // 32 is the next bit up, and 0xFFFF has every bit set.
  for (WORD t : {3, 5, 32, 0xFFFF}) {
    EXPECT_FALSE(Report(h, (WORD)t, 7, {L"typed"})) << t;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  // Two strings are announced without an array, and below, four data bytes without a buffer. Each
  // must be refused before the pointer is read.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The array itself is valid here, so the check has to look at each element.
  const wchar_t* withNull[] = {L"a", nullptr};
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, withNull, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  const std::wstring tooLong(31840, L'x');
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {tooLong.c_str()}));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Apart from the revision, these bytes equal the valid SID in FieldsAndEscapesRoundTrip, so only
  // the revision can cause the refusal.
  BYTE badSid[12] = {2, 1, 0, 0, 0, 0, 0, 5, 4, 0, 0, 0};  // revision 2
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {L"x"}, {}, badSid));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  const std::vector<OrvEventLogRecord> records = OrvEventLogRead(LogFile());
  // Exactly the accepted reports are in the file, so the refused ones wrote nothing. Stopping on a
  // mismatch also keeps the index into good within range.
  ASSERT_EQ(records.size(), std::size(good));
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].type, good[i]);
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, FieldsAndEscapesRoundTrip) {
  HANDLE h = RegisterEventSourceW(nullptr, L"My\\Source");
  ASSERT_NE(h, nullptr);
  // Each string attacks the line format in its own way. A real tab next to a literal backslash-t
  // shows that the backslash itself is escaped, since otherwise both would read back alike. A
  // trailing backslash must not swallow the separator after it.
  const std::vector<const wchar_t*> strings = {
      L"plain",        L"tab\there",           L"line1\nline2", L"cr\rlf\r\n",    L"back\\slash",
      L"literal \\t",  L"",                    L"trailing\\",   L"Gr\u00fc\u00dfe \U0001F600",
      L"%1 as written"};
  const std::vector<BYTE> data = {0x00, 0x01, 0x7f, 0x80, 0xff, '\t', '\n', '\\'};
  // Byte by byte: revision 1, one sub-authority, the authority 5 in six big-endian bytes, then the
  // sub-authority 4 in little-endian order.
  BYTE interactive[12] = {1, 1, 0, 0, 0, 0, 0, 5, 4, 0, 0, 0};  // S-1-5-4
  ASSERT_TRUE(Report(h, EVENTLOG_WARNING_TYPE, 0xC0001234u, strings, data, interactive, 3));
  // The smallest record, without strings, data or SID, shows how empty fields are written and
  // read.
  ASSERT_TRUE(Report(h, EVENTLOG_INFORMATION_TYPE, 2, {}));
  DeregisterEventSource(h);

  // One line per record, with exactly its fields: nothing inside a field breaks the line.
  const std::string raw = RawLog();
  // Must stop the test when it fails, because back() on an empty string is undefined.
  ASSERT_FALSE(raw.empty());
  ASSERT_EQ(raw.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream in(raw);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Nine fields stand before the strings and the data field after them, so ten strings make 20
  // fields and none make 10.
  EXPECT_EQ(SplitTabs(lines[0]).size(), 10 + strings.size());
  EXPECT_EQ(SplitTabs(lines[1]).size(), 10u);
  // Two of the strings contain carriage returns, so they can only have been written in escaped
  // form.
  EXPECT_EQ(raw.find('\r'), std::string::npos);

  const std::vector<OrvEventLogRecord> records = OrvEventLogRead(LogFile());
  ASSERT_EQ(records.size(), 2u);
  const OrvEventLogRecord& r = records[0];
  EXPECT_EQ(r.source, L"My\\Source");
  EXPECT_EQ(r.type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r.category, 3);
  EXPECT_EQ(r.id, 0xC0001234u);
  EXPECT_EQ(r.pid, (DWORD)getpid());
  EXPECT_EQ(r.tid, GetCurrentThreadId());
  EXPECT_EQ(r.sid, L"S-1-5-4");
  ASSERT_EQ(r.strings.size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(r.strings[i], strings[i]) << i;
  EXPECT_EQ(r.data, data);
  // UTC ISO 8601 with milliseconds.
  ASSERT_EQ(r.time.size(), 24u);
  // In a stamp such as 2024-05-01T12:34:56.789Z the first dash is at index 4, the T at 10, the
  // point at 19 and the Z at 23.
  EXPECT_EQ(r.time[4], L'-');
  EXPECT_EQ(r.time[10], L'T');
  EXPECT_EQ(r.time[19], L'.');
  EXPECT_EQ(r.time[23], L'Z');

  EXPECT_TRUE(records[1].strings.empty());
  EXPECT_TRUE(records[1].data.empty());
  EXPECT_TRUE(records[1].sid.empty());
}

TEST_F(EventLogTest, DefaultFileIsInTheDataFolder) {
  unsetenv("ORV_EVENTLOG_FILE");
  OrvTestResetPlatformState();
  const std::string expected = Path("data/orv-platform/eventlog.log");
  EXPECT_EQ(orv::settings::EventLogFile(), expected);
  HANDLE h = RegisterEventSourceW(nullptr, L"Default");
  ASSERT_TRUE(Report(h, EVENTLOG_ERROR_TYPE, 1, {L"where"}));  // the folder does not exist yet
  DeregisterEventSource(h);
  // The path is passed explicitly because LogFile() names a different file from the default one.
  const std::vector<OrvEventLogRecord> records = OrvEventLogRead(expected);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, std::vector<std::wstring>{L"where"});
  // Only the bits for other users are checked: the default log must give them no access at all.
  EXPECT_EQ(std::filesystem::status(expected).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(EventLogTest, UnwritableFileFailsWithItsError) {
  // The path runs through a regular file as if it were a folder. That fails for root too, whom
  // permission bits would not stop.
  setenv("ORV_EVENTLOG_FILE", Path("eventlog.log/is-a-folder-child").c_str(), 1);
  std::ofstream(Path("eventlog.log")) << "a file, not a folder\n";
  OrvTestResetPlatformState();
  HANDLE h = RegisterEventSourceW(nullptr, L"Fails");
  SetLastError(0);
  EXPECT_FALSE(Report(h, EVENTLOG_ERROR_TYPE, 1, {L"lost"}));
  // A null handle would have given ERROR_INVALID_HANDLE, so this code also shows that registering
  // succeeded and only the write failed.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, ReaderSkipsWhatIsNotARecord) {
  orv::eventlog::Record good;
  good.time = L"2024-05-01T12:34:56.789Z";
  good.pid = 10;
  good.tid = 11;
  good.source = L"Reader";
  good.type = 1;
  good.id = 5;
  good.strings = {L"a\tb"};
  good.data = {1, 2};
  // The formatted line already ends in its newline, which is why other text can follow it directly
  // below.
  const std::string line = orv::eventlog::FormatRecord(good);
  std::ofstream(LogFile(), std::ios::binary)
      << line << "hello\n"
      << "2024-05-01T12:34:56.789Z\t1\t2\tS\t1\t0\t5\t-\t1\tbad \\q escape\t\n"  // unknown escape
      << "2024-05-01T12:34:56.789Z\t1\t2\tS\t1\t0\t5\t-\t2\tonly one\t\n"        // count mismatch
      << "2024-05-01T12:34:56.789Z\t1\t2\tS\t1\t0\t5\t-\t0\t0a0\n"               // odd hex
      << "2024-05-01 12:34:56\t1\t2\tS\t1\t0\t5\t-\t0\t\n"                       // time stamp
      << "\n"                                                                    // empty line
      << line << line.substr(0, line.size() / 2);                                // a torn last line
  size_t skipped = 0;
  bool exists = false;
  const std::vector<orv::eventlog::Record> records = orv::eventlog::ReadFile(LogFile(), &skipped, &exists);
  EXPECT_TRUE(exists);
  // The two whole copies of the line survive, at the start and after the empty line, so one bad
  // line does not stop the reader.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].strings, good.strings);
  EXPECT_EQ(records[1].data, good.data);
  // One each for "hello", the unknown escape, the count mismatch, the odd hex, the time stamp, the
  // empty line and the torn end.
  EXPECT_EQ(skipped, 7u);

  // A missing file and an empty one both give no records; the flag tells them apart. It was true
  // before, so the call has to write false.
  EXPECT_TRUE(orv::eventlog::ReadFile(Path("absent.log"), nullptr, &exists).empty());
  EXPECT_FALSE(exists);
}

// ---- two processes, two threads each, writing at once

constexpr int kRecordsPerThread = 150;
// Two processes with two threads of 150 records each make 600 records. The thread number is also
// stored as the record's category.
constexpr int kThreads = 2;

// Depends on nothing but its arguments, so the parent can rebuild the expected text instead of
// receiving it. The padding is full of characters that need escaping, and the result stays far
// below the length that TypesAndMalformedCalls expects to be refused.
std::wstring LongText(int child, int thread, int seq) {
  std::wstring s = L"child " + std::to_wstring(child) + L" thread " + std::to_wstring(thread) + L" seq " +
                   std::to_wstring(seq) + L":";
  while (s.size() < 6000) s += L" tab\tnewline\nslash\\";  // longer than one pipe-sized write
  return s;
}

// Takes the child's number and the path of the start file. The exit code tells the parent which
// step failed: 3 for no start file, 4 for no source, 5 for a failed report.
ORV_CHILD_ROLE(eventlog_writer) {
  const int child = std::stoi(args.at(0));
  const std::string go = args.at(1);
  if (!orvtest::WaitUntil([&] { return access(go.c_str(), F_OK) == 0; }, 60000)) return 3;
  HANDLE h = RegisterEventSourceW(nullptr, (L"Writer" + std::to_wstring(child)).c_str());
  if (!h) return 4;
  bool ok = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The other captures are
    // references, which hold because the threads are joined before the function returns.
    threads.emplace_back([&, t] {
      for (int seq = 0; seq < kRecordsPerThread; ++seq) {
        const std::wstring text = LongText(child, t, seq);
        const wchar_t* strings[] = {text.c_str()};
        // Both threads share one handle. The thread goes into the category and the sequence number
        // into the id, so that the parent can check each writer's order.
        if (!ReportEventW(h, EVENTLOG_INFORMATION_TYPE, (WORD)t, (DWORD)seq, nullptr, 1, 0, strings, nullptr))
          ok = false;
      }
    });
  }
  // Joining comes before deregistering, or a thread could still be reporting through a closed
  // handle.
  for (std::thread& t : threads) t.join();
  DeregisterEventSource(h);
  return ok ? 0 : 5;
}

TEST_F(EventLogTest, RecordsOfTwoProcessesAtOnceStayWhole) {
  const std::string go = Path("go");
  const pid_t a = orvtest::SpawnChild("eventlog_writer", {"0", go});
  const pid_t b = orvtest::SpawnChild("eventlog_writer", {"1", go});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Created only after both children were started, so that their writing overlaps. They test for
  // existence alone, so the content does not matter.
  std::ofstream(go) << "go\n";
  EXPECT_EQ(orvtest::WaitChild(a), 0);
  EXPECT_EQ(orvtest::WaitChild(b), 0);

  size_t skipped = 0;
  const std::vector<orv::eventlog::Record> records = orv::eventlog::ReadFile(LogFile(), &skipped);
  // Lines mixed or torn by simultaneous writers would show up as skipped.
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(records.size(), (size_t)(2 * kThreads * kRecordsPerThread));
  std::map<std::pair<int, int>, int> next;  // (child, thread) -> next sequence number
  for (const orv::eventlog::Record& r : records) {
    // Any name but Writer0 counts as child 1; the process id check below exposes a wrong guess.
    const int child = r.source == L"Writer0" ? 0 : 1;
    EXPECT_EQ(r.pid, (DWORD)(child == 0 ? a : b));
    const int thread = r.category;
    // A new key starts at 0. Records of different writers may alternate freely, but under each key
    // the ids must run 0, 1, 2 and so on.
    int& expected = next[{child, thread}];
    EXPECT_EQ(r.id, (DWORD)expected);  // each thread's records in its order
    ASSERT_EQ(r.strings.size(), 1u);
    EXPECT_EQ(r.strings[0], LongText(child, thread, expected));
    ++expected;
  }
  // With 600 records in total, 150 under every key means that all four writers are present and
  // complete.
  for (const auto& [key, count] : next) EXPECT_EQ(count, kRecordsPerThread);
}

// ---- the tool

#ifdef ORV_EVENTLOG_TOOL
int RunTool(const std::string& arguments, std::string& output) {
  // Returns the tool's exit code, or -1 if it could not be started or did not exit normally. The
  // command goes through a shell, so callers put paths in single quotes. Error output is dropped
  // and never reaches output.
  output.clear();
  FILE* p = popen((std::string(ORV_EVENTLOG_TOOL) + " " + arguments + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // pclose waits for the tool and returns a wait status, from which the exit code still has to be
  // extracted.
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EventLogTest, ToolListsFiltersAndClears) {
  HANDLE first = RegisterEventSourceW(nullptr, L"FirstSource");
  HANDLE second = RegisterEventSourceW(nullptr, L"SecondSource");
  ASSERT_TRUE(Report(first, EVENTLOG_ERROR_TYPE, 41, {L"tab\there", L"two\nlines"}, {0xAB, 0xCD}));
  ASSERT_TRUE(Report(second, EVENTLOG_WARNING_TYPE, 42, {L"second's text \\ with a backslash"}));
  DeregisterEventSource(first);
  DeregisterEventSource(second);

  std::string out;
  ASSERT_EQ(RunTool("list", out), 0);  // ORV_EVENTLOG_FILE names the file
  EXPECT_NE(out.find("FirstSource"), std::string::npos) << out;
  EXPECT_NE(out.find("tab\there"), std::string::npos) << out;  // unescaped
  EXPECT_NE(out.find("two\nlines"), std::string::npos) << out;
  EXPECT_NE(out.find("error"), std::string::npos) << out;
  EXPECT_NE(out.find("id 41"), std::string::npos) << out;
  EXPECT_NE(out.find("ab cd"), std::string::npos) << out;
  EXPECT_NE(out.find("second's text \\ with a backslash"), std::string::npos) << out;
  // Records are listed in the order they were reported.
  EXPECT_LT(out.find("FirstSource"), out.find("SecondSource"));

  // The filter ignores case: "secondsource" has to find SecondSource.
  ASSERT_EQ(RunTool("list --source secondsource --file '" + LogFile() + "'", out), 0);
  EXPECT_EQ(out.find("FirstSource"), std::string::npos) << out;
  EXPECT_NE(out.find("SecondSource"), std::string::npos) << out;
  EXPECT_NE(out.find("warning"), std::string::npos) << out;

  // Exit code 1 stands for a log that is not there, 2 for an unknown command or option.
  EXPECT_EQ(RunTool("list --file '" + Path("absent.log") + "'", out), 1);
  EXPECT_EQ(RunTool("frobnicate", out), 2);
  EXPECT_EQ(RunTool("list --bogus", out), 2);

  ASSERT_EQ(RunTool("clear", out), 0);
  EXPECT_TRUE(OrvEventLogRead(LogFile()).empty());
  EXPECT_EQ(RawLog(), "");
  // A log that is missing makes the tool exit with 1, as above, so 0 with no output means an
  // existing, empty log.
  ASSERT_EQ(RunTool("list", out), 0);
  EXPECT_EQ(out, "");

  // Writers go on appending after a clear.
  HANDLE again = RegisterEventSourceW(nullptr, L"After");
  ASSERT_TRUE(Report(again, EVENTLOG_INFORMATION_TYPE, 1, {L"after the clear"}));
  DeregisterEventSource(again);
  ASSERT_EQ(OrvEventLogRead(LogFile()).size(), 1u);
}
#else
// Keeps the test's name in the results as skipped when the tool's path is not defined, instead of
// letting it vanish.
TEST_F(EventLogTest, ToolListsFiltersAndClears) {
  GTEST_SKIP() << "tests/unit/win/resources.cmake is not included: the tool's path is unknown";
}
#endif

}  // namespace

// The logger: its configuration from the registry, routing to the two sinks, the log call's
// formatting test, initialisation once among eight threads, the product identity, and logging
// while the process ends. Tests of the process's one logger run in child processes, each with a
// logger that has not read its configuration yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekLogging.h"
#include "VekRegistry.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvFormatTest.h"
#include "test/OrvWinTest.h"

namespace {

// Both strings name one registry key: kKey with its root, as GetKeyPath returns it, and kKeySub
// without, for the Reg functions, which take the root as a separate handle.
const wchar_t* const kKey = L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging\\Ostrell Orv Platform";
const wchar_t* const kKeySub = L"Software\\Ostrell\\Logging\\Ostrell Orv Platform";

std::wstring W(const CStringW& s) { return std::wstring(s.View()); }

// Type, bytes and size are given separately so that tests can store values whose size does not
// match their type. A failed ASSERT leaves only this helper, not the test that called it.
void PutRaw(const wchar_t* sub, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void PutString(const wchar_t* sub, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  PutRaw(sub, name, type, text.c_str(), (DWORD)((text.size() + 1) * sizeof(wchar_t)));
}

void PutDword(const wchar_t* sub, const wchar_t* name, DWORD value) {
  PutRaw(sub, name, REG_DWORD, &value, sizeof value);
}

std::wstring ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only text behind the two bytes FF FE, the UTF-16 little-endian mark, is decoded. A file that
  // is absent, empty or without the mark reads as an empty string.
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return std::wstring();
  return orv::Utf16BytesToWide(bytes.data() + 2, bytes.size() - 2, false);
}

// The message texts of the file's lines ("... : <text>").
std::vector<std::wstring> LoggedTexts(const std::string& path) {
  // The level name sits in brackets, padded to ten characters, and group 1 takes the message. The
  // expression is static, so it is built only once.
  static const std::wregex line(LR"(^\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{2}:\d{2} [AP]M \[.{10}\] TID:\d+ : (.*)$)");
  std::vector<std::wstring> texts;
  const std::wstring text = ReadLog(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring one = text.substr(start, end - start);
    std::wsmatch m;
    // A line that does not match is kept with a mark, so that a comparison with the expected texts
    // fails and shows it.
    if (std::regex_match(one, m, line))
      texts.push_back(m[1].str());
    else
      texts.push_back(L"<malformed> " + one);
    start = end + 2;
  }
  return texts;
}

// The message texts of the event log's records (after their "name version (VekLib x)\n\n" head).
std::vector<std::wstring> ReportedTexts() {
  std::vector<std::wstring> texts;
  for (const OrvEventLogRecord& r : OrvEventLogRead()) {
    // The conditional makes a temporary string, which the const reference keeps alive until the
    // end of the iteration. A record without strings counts as an empty text.
    const std::wstring& s = r.strings.empty() ? std::wstring() : r.strings[0];
    const size_t head = s.find(L"\n\n");
    texts.push_back(head == std::wstring::npos ? s : s.substr(head + 2));
  }
  return texts;
}

class LoggingTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    OrvDebugOutputCaptureBegin();
  }
  void TearDown() override {
    OrvDebugOutputCaptureEnd();
    IsolatedTest::TearDown();
  }
};

// ---------------------------------------------------------------- configuration

TEST_F(LoggingTest, ConfigurationFromTheRegistry) {
  wchar_t temp[MAX_PATH];
  // The returned length includes the terminator, so more than 1 means that the expansion is not
  // empty. Expected paths in the table are built from this text.
  ASSERT_GT(ExpandEnvironmentStringsW(L"%TEMP%", temp, MAX_PATH), 1u);
  const std::wstring longFile = L"C:\\" + std::wstring(516, L'f');  // 519 characters: just fits
  // Each case gives the whole expected configuration, so a value of the wrong type or size must
  // leave its setting at the default without disturbing the others. The defaults are 2, 0, an
  // empty file and 0x100000, which is 1048576.
  const struct Case {
    const char* what;
    std::function<void()> put;
    int32_t eventLevel, fileLevel;
    std::wstring file;
    int32_t maxSize;
  } cases[] = {
      {"no key at all", [] {}, 2, 0, L"", 0x100000},
      {"every value",
       [] {
         PutDword(kKeySub, L"EventLogLevel", 4);
         PutDword(kKeySub, L"FileLogLevel", 3);
         PutString(kKeySub, L"File", L"C:\\logs\\app.log");
         PutDword(kKeySub, L"FileMaxSize", 100);
       },
       4, 3, L"C:\\logs\\app.log", 100},
      {"value names ignore case", [] { PutDword(kKeySub, L"fileloglevel", 5); }, 2, 5, L"", 0x100000},
      {"a level stored as text", [] { PutString(kKeySub, L"FileLogLevel", L"4"); }, 2, 0, L"", 0x100000},
      {"a DWORD of two bytes",
       [] {
         const WORD two = 4;
         PutRaw(kKeySub, L"EventLogLevel", REG_DWORD, &two, sizeof two);
       },
       2, 0, L"", 0x100000},
      {"a QWORD",
       [] {
         const ULONGLONG eight = 4;
         PutRaw(kKeySub, L"FileMaxSize", REG_QWORD, &eight, sizeof eight);
       },
       2, 0, L"", 0x100000},
      {"big numbers become negative",
       [] {
         // The settings are signed 32-bit numbers: 0xFFFFFFFF reads as -1 and 0x80000000 as
         // INT32_MIN, and neither is clamped.
         PutDword(kKeySub, L"EventLogLevel", 0xFFFFFFFFu);
         PutDword(kKeySub, L"FileMaxSize", 0x80000000u);
       },
       -1, 0, L"", INT32_MIN},
      {"File with a variable", [] { PutString(kKeySub, L"File", L"%TEMP%\\x.log"); }, 2, 0,
       std::wstring(temp) + L"\\x.log", 0x100000},
      {"File as REG_EXPAND_SZ", [] { PutString(kKeySub, L"File", L"%TEMP%\\y.log", REG_EXPAND_SZ); }, 2, 0,
       std::wstring(temp) + L"\\y.log", 0x100000},
      {"an unknown variable stays", [] { PutString(kKeySub, L"File", L"C:\\%NO_SUCH_VAR_X%\\z.log"); }, 2, 0,
       L"C:\\%NO_SUCH_VAR_X%\\z.log", 0x100000},
      {"File as a DWORD", [] { PutDword(kKeySub, L"File", 7); }, 2, 0, L"", 0x100000},
      {"File without its terminator",
       [] {
         const std::wstring t = L"C:\\a.log";
         PutRaw(kKeySub, L"File", REG_SZ, t.data(), (DWORD)(t.size() * sizeof(wchar_t)));
       },
       2, 0, L"", 0x100000},
      {"File of an odd byte count",
       [] {
         const std::wstring t = L"C:\\a.log";
         // One byte less than the text with its terminator, so the last character is incomplete
         // and File stays empty.
         PutRaw(kKeySub, L"File", REG_SZ, t.c_str(), (DWORD)((t.size() + 1) * sizeof(wchar_t) - 1));
       },
       2, 0, L"", 0x100000},
      {"File of 519 characters", [&] { PutString(kKeySub, L"File", longFile); }, 2, 0, longFile, 0x100000},
      {"values of another application",
       [] { PutDword(L"Software\\Ostrell\\Logging\\Other", L"EventLogLevel", 5); }, 2, 0, L"", 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Ostrell");
    c.put();
    CVekLogConfig config(VekApplicationName, VekApplicationVersion);
    config.ReadConfig();
    EXPECT_EQ(config.nEventLogLevel, c.eventLevel);
    EXPECT_EQ(config.nFileLogLevel, c.fileLevel);
    EXPECT_EQ(W(config.strFile), c.file);
    EXPECT_EQ(config.nFileMaxSize, c.maxSize);
    EXPECT_STREQ(config.pszApplicationName, L"Ostrell Orv Platform");
  }
  EXPECT_TRUE(OrvDebugOutputCaptureTake().empty());
}

TEST_F(LoggingTest, AFileThatExpandsPastItsBufferTurnsFileLoggingOff) {
  // A folder inside the test's own, deep enough that the expanded path needs 521 characters with
  // its terminator; the variable hides the length from the registry value itself.
  std::wstring folder = WinPath("long");
  while (folder.size() < 400) folder += L"\\" + std::wstring(60, L'g');
  // Folder, backslash and name add up to 520 characters, 521 with the terminator. Starting below
  // 400, the loop ends with a folder of 400 to 460 characters, which leaves at least 59 for the
  // name.
  const std::wstring name = std::wstring(520 - folder.size() - 1, L'n');
  ASSERT_EQ((folder + L"\\" + name).size(), 520u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VEK_LONG_FOLDER", folder.c_str()));
  PutString(kKeySub, L"File", L"%VEK_LONG_FOLDER%\\" + name);
  PutDword(kKeySub, L"FileLogLevel", 3);
  PutDword(kKeySub, L"EventLogLevel", 1);
  CVekLogConfig config(VekApplicationName, VekApplicationVersion);
  config.ReadConfig();
  EXPECT_EQ(W(config.strFile), L"");
  // The other settings stand.
  EXPECT_EQ(config.nFileLogLevel, 3);
  EXPECT_EQ(config.nEventLogLevel, 1);
  const std::vector<std::wstring> debug = OrvDebugOutputCaptureTake();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind(L"Error in logging function CVekLogConfig::ReadConfig : \n", 0), 0u) << debug[0];

  // A logger on it writes no file anywhere, not even under a cut name.
  CVekLogging logger;
  // FileLogLevel 3 would let this Info message into a file, so the empty File setting alone holds
  // it back.
  logger.LogInternal(EVekLogLevel_Info, L"where", false);
  EXPECT_TRUE(logger.IsInitialized());
  EXPECT_FALSE(std::filesystem::exists(Path("long")));

  // One character less fits, and is taken whole.
  PutString(kKeySub, L"File", L"%VEK_LONG_FOLDER%\\" + name.substr(1));
  // The path is now 519 characters, 520 with its terminator. Reading into the same object also
  // replaces the empty File of the first read.
  config.ReadConfig();
  EXPECT_EQ(W(config.strFile), folder + L"\\" + name.substr(1));
  // A null value removes the variable, which would otherwise stay in the environment of the
  // process for later tests.
  SetEnvironmentVariableW(L"VEK_LONG_FOLDER", nullptr);
}

TEST_F(LoggingTest, AnEmptyApplicationNameReadsTheLoggingKeyItself) {
  // The two keys hold different levels, 5 and 3, so the result tells which one was read.
  PutDword(L"Software\\Ostrell\\Logging", L"EventLogLevel", 5);
  PutDword(kKeySub, L"EventLogLevel", 3);
  CVekLogConfig config(L"", L"");
  config.ReadConfig();
  EXPECT_EQ(config.nEventLogLevel, 5);
  EXPECT_EQ(W(CVekLogConfig::GetKeyPath(L"")), L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging");
  EXPECT_EQ(W(CVekLogConfig::GetKeyPath(VekApplicationName)), kKey);
}

TEST_F(LoggingTest, ACorruptHiveResetsTheConfiguration) {
  PutDword(kKeySub, L"EventLogLevel", 5);
  PutString(kKeySub, L"File", L"C:\\x.log");
  CVekLogConfig config(VekApplicationName, VekApplicationVersion);
  config.ReadConfig();
  // This read must find the stored 5; otherwise the 2 expected below would not prove a reset.
  ASSERT_EQ(config.nEventLogLevel, 5);
  OrvTestResetPlatformState();
  // The stream is a temporary, closed at the end of this statement, so the damaged bytes are in
  // the file before the next read.
  std::ofstream(Path("registry/HKCU.hive"), std::ios::trunc) << "\x7f not a hive\n";
  // Read again: nothing of the earlier read survives.
  config.ReadConfig();
  EXPECT_EQ(config.nEventLogLevel, 2);
  EXPECT_EQ(config.nFileLogLevel, 0);
  EXPECT_EQ(W(config.strFile), L"");
  EXPECT_EQ(config.nFileMaxSize, 0x100000);
}

TEST_F(LoggingTest, ResetAndCopyKeepTheirFields) {
  CVekLogConfig a(L"name", L"1.0");
  a.nEventLogLevel = 5;
  a.nFileLogLevel = 4;
  a.strFile = L"C:\\f.log";
  a.nFileMaxSize = 7;
  CVekLogConfig b(L"other", L"2.0");
  b = a;
  EXPECT_STREQ(b.pszApplicationName, L"name");
  EXPECT_STREQ(b.pszApplicationVersion, L"1.0");
  EXPECT_EQ(b.nEventLogLevel, 5);
  EXPECT_EQ(b.nFileLogLevel, 4);
  EXPECT_EQ(W(b.strFile), L"C:\\f.log");
  EXPECT_EQ(b.nFileMaxSize, 7);
  // Reset restores the settings but keeps the application name. The source of the assignment keeps
  // its own file name, so the two objects do not share it.
  b.Reset();
  EXPECT_STREQ(b.pszApplicationName, L"name");
  EXPECT_EQ(b.nEventLogLevel, 2);
  EXPECT_EQ(b.nFileLogLevel, 0);
  EXPECT_EQ(W(b.strFile), L"");
  EXPECT_EQ(b.nFileMaxSize, 0x100000);
  EXPECT_EQ(W(a.strFile), L"C:\\f.log");
}

// ---------------------------------------------------------------- routing

TEST_F(LoggingTest, RoutingByLevelSinkAndForce) {
  // Each row: the two sink levels, whether File is set; every level from -1 to 6, unforced and
  // forced, goes to a logger of its own configuration.
  const struct Row {
    int32_t eventLevel;
    int32_t fileLevel;
    bool file;
  } rows[] = {{2, 0, false}, {2, 0, true}, {0, 3, true}, {5, 5, true}, {4, 2, false}, {-1, -1, true}, {3, 4, true}};
  int r = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(r);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Ostrell");
    // The cast stores -1 as 0xFFFFFFFF, and reading turns it back into -1.
    PutDword(kKeySub, L"EventLogLevel", (DWORD)row.eventLevel);
    PutDword(kKeySub, L"FileLogLevel", (DWORD)row.fileLevel);
    const std::string file = "route" + std::to_string(r) + ".log";
    if (row.file) PutString(kKeySub, L"File", WinPath(file));
    // The event log keeps its records from row to row, so this row's share is what follows the
    // earlier ones, which are cut off below.
    const std::vector<std::wstring> reportedBefore = ReportedTexts();

    std::set<std::wstring> wantEvent, wantFile;
    std::vector<std::wstring> order;
    {
      CVekLogging logger;
      EXPECT_FALSE(logger.IsInitialized());
      for (int32_t level = -1; level <= 6; ++level) {
        for (bool force : {false, true}) {
          const std::wstring text =
              L"row " + std::to_wstring(r) + L" level " + std::to_wstring(level) + (force ? L" forced" : L"");
          // Forcing opens the event log at any tested level but not the file. With levels {2, 0},
          // a forced message of level 3 goes to the event log alone; with {-1, -1} and a file, an
          // unforced level -1 goes to both sinks and level 0 to neither.
          const bool toEvent = row.eventLevel >= level || force;
          const bool toFile = row.fileLevel >= level && row.file;
          EXPECT_EQ(logger.IsLoggedInternal(level, force), toEvent || toFile) << level << force;
          logger.LogInternal(level, text.c_str(), force);
          if (toEvent) wantEvent.insert(text);
          if (toFile) {
            wantFile.insert(text);
            order.push_back(text);
          }
        }
      }
      EXPECT_TRUE(logger.IsInitialized());
      // Either level at 4 or above is enough: rows {4, 2} and {3, 4} count as debugging, {0, 3}
      // does not.
      EXPECT_EQ(logger.IsDebuggingLevelInternal(), row.eventLevel >= 4 || row.fileLevel >= 4);
    }
    std::vector<std::wstring> reported = ReportedTexts();
    reported.erase(reported.begin(), reported.begin() + (long)reportedBefore.size());
    EXPECT_EQ(std::set<std::wstring>(reported.begin(), reported.end()), wantEvent);
    // The sets ignore order and repetition; the count catches a message reported twice.
    EXPECT_EQ(reported.size(), wantEvent.size());
    if (row.file) {
      EXPECT_EQ(LoggedTexts(Path(file)), order);
    } else {
      EXPECT_TRUE(wantFile.empty());
    }
    ++r;
  }
  EXPECT_TRUE(OrvDebugOutputCaptureTake().empty());
}

TEST_F(LoggingTest, TheConfigurationIsReadOnceAndLaterChangesWaitForTheNextLoad) {
  PutDword(kKeySub, L"EventLogLevel", 3);
  CVekLogging logger;
  const uint32_t reads = CVekLogConfig::GetReadCount();
  logger.LogInternal(EVekLogLevel_Info, L"first", false);
  // Level 1 would shut out the second Info message if it were read, so its arrival proves that the
  // first load still applies.
  PutDword(kKeySub, L"EventLogLevel", 1);
  logger.LogInternal(EVekLogLevel_Info, L"second", false);
  logger.IsDebuggingLevelInternal();
  EXPECT_EQ(CVekLogConfig::GetReadCount(), reads + 1);
  EXPECT_EQ(ReportedTexts(), (std::vector<std::wstring>{L"first", L"second"}));
  EXPECT_STREQ(logger.GetConfig().pszApplicationName, L"Ostrell Orv Platform");
  EXPECT_STREQ(logger.GetConfig().pszApplicationVersion, L"2.7.72");
}

TEST_F(LoggingTest, EventsCarryTheProductIdentity) {
  CVekLogging logger;
  logger.LogInternal(EVekLogLevel_Error, L"identity", false);
  const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, L"Ostrell Orv Platform");
  ASSERT_EQ(records[0].strings.size(), 1u);
  EXPECT_EQ(records[0].strings[0], L"Ostrell Orv Platform 2.7.72 (VekLib 0.8.714)\n\nidentity");
  EXPECT_STREQ(VekLogLevelName(EVekLogLevel_Stacktrace), L"STACKTRACE");
}

// ---------------------------------------------------------------- the log call (child processes)

// Exit code: the number of the first check that failed, 0 when all held.
#define CHILD_CHECK(n, condition) \
  do {                            \
    if (!(condition)) return (n); \
  } while (0)

// A message that reaches no sink is never formatted; DEBUG needs a sink at level 4.
ORV_CHILD_ROLE(LogCallDefaults) {
  const uint64_t before = OrvFormatCallCount();
  CVekLogWriter(EVekLogLevel_Debug, false)(L"%s %d", L"debug", 1);
  // Forcing does not help this message: with no sink at level 4 it is dropped before formatting,
  // while the forced INFO message below is written.
  CVekLogWriter(EVekLogLevel_Stacktrace, true)(L"%s %d", L"forced stacktrace", 2);
  CVekLogWriter(EVekLogLevel_Info, false)(L"%s %d", L"info", 3);
  CVekLogWriter(7, false)(L"%s", L"seven");
  CHILD_CHECK(1, OrvFormatCallCount() == before);
  CHILD_CHECK(2, !CVekLogging::IsDebuggingLevel());
  CHILD_CHECK(3, CVekLogging::Instance().IsInitialized());
  // %I64x prints a 64-bit number in hexadecimal, so 0x1234567890 appears as 1234567890.
  CVekLogWriter(EVekLogLevel_Warning, false)(L"%s %d %I64x", L"warning", 4, (uint64_t)0x1234567890);
  CVekLogWriter(EVekLogLevel_Info, true)(L"%s", L"forced info");
  // A null format is accepted and reports nothing: the parent expects only the warning and the
  // forced message.
  CVekLogWriter(EVekLogLevel_Error, false)(nullptr);
  CHILD_CHECK(4, OrvFormatCallCount() > before);
  return 0;
}

TEST_F(LoggingTest, WithoutAKeyOnlyErrorsWarningsAndForcedMessagesAreFormattedAndReported) {
  // The child uses the registry and event log of this test, so what it logged can be read here
  // after it ends.
  EXPECT_EQ(orvtest::RunChild("LogCallDefaults"), 0);
  EXPECT_EQ(ReportedTexts(), (std::vector<std::wstring>{L"warning 4 1234567890", L"forced info"}));
}

ORV_CHILD_ROLE(LogCallDebugLevel) {
  const uint64_t before = OrvFormatCallCount();
  CHILD_CHECK(1, CVekLogging::IsDebuggingLevel());
  CVekLogWriter(EVekLogLevel_Debug, false)(L"%s", L"debug");
  CHILD_CHECK(2, OrvFormatCallCount() > before);
  CVekLogWriter(EVekLogLevel_Stacktrace, false)(L"%s", L"stacktrace");
  CVekLogWriter(EVekLogLevel_Stacktrace, true)(L"%s", L"forced stacktrace");
  return 0;
}

TEST_F(LoggingTest, AFileLogAtDebugFormatsDebugEvenWithoutAFile) {
  PutDword(kKeySub, L"FileLogLevel", 4);
  EXPECT_EQ(orvtest::RunChild("LogCallDebugLevel"), 0);
  // Formatted, yet no sink wrote it, but the forced one reached the event log.
  EXPECT_EQ(ReportedTexts(), (std::vector<std::wstring>{L"forced stacktrace"}));
}

TEST_F(LoggingTest, AnEventLogAtDebugTakesDebugButNotStacktrace) {
  // STACKTRACE is level 5: the file at 5 takes all three messages, the event log at 4 takes DEBUG
  // and the forced one.
  PutDword(kKeySub, L"EventLogLevel", 4);
  PutDword(kKeySub, L"FileLogLevel", 5);
  PutString(kKeySub, L"File", WinPath("debug.log"));
  EXPECT_EQ(orvtest::RunChild("LogCallDebugLevel"), 0);
  EXPECT_EQ(ReportedTexts(), (std::vector<std::wstring>{L"debug", L"forced stacktrace"}));
  EXPECT_EQ(LoggedTexts(Path("debug.log")),
            (std::vector<std::wstring>{L"debug", L"stacktrace", L"forced stacktrace"}));
}

// Eight threads log at once, the first of them into a logger that has not initialised yet.
ORV_CHILD_ROLE(EightThreads) {
  constexpr int kThreads = 8, kLines = 60;
  const uint32_t reads = CVekLogConfig::GetReadCount();
  // A manual-reset event that starts unset: one SetEvent releases all eight threads together, so
  // that they race for the first initialisation.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, go] {
      WaitForSingleObject(go, INFINITE);
      for (int i = 0; i < kLines; ++i)
        CVekLogWriter(i % 2 ? EVekLogLevel_Info : EVekLogLevel_Debug, false)(L"thread %d line %d\nsecond half %d",
                                                                            t, i, t * 1000 + i);
    });
  SetEvent(go);
  for (std::thread& thread : threads) thread.join();
  CloseHandle(go);
  CHILD_CHECK(1, CVekLogConfig::GetReadCount() == reads + 1);
  return 0;
}

TEST_F(LoggingTest, EightThreadsReadTheConfigurationOnceAndWriteWholeLines) {
  PutDword(kKeySub, L"EventLogLevel", 3);
  PutDword(kKeySub, L"FileLogLevel", 4);
  PutString(kKeySub, L"File", WinPath("threads/app.log"));
  ASSERT_EQ(orvtest::RunChild("EightThreads"), 0);

  // Every message once in the file, its second half on the next line, no line torn.
  const std::wstring text = ReadLog(Path("threads/app.log"));
  std::vector<std::wstring> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find(L"\r\n", start);
    // Unlike LoggedTexts, this loop fails the test on a line that lacks its line end, because a
    // cut last line is an error too.
    ASSERT_NE(end, std::wstring::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // 480 messages of two lines each make 960 lines; the newline inside the message became a CR LF
  // in the file.
  ASSERT_EQ(lines.size(), 8u * 60u * 2u);
  static const std::wregex head(LR"(^\S+ \S+ [AP]M \[(INFO      |DEBUG     )\] TID:\d+ : thread (\d) line (\d+)$)");
  std::set<int> seen;
  // The lines of a message must be adjacent: an even index holds a first half and the next index
  // the second half with the same number, so a line from another thread between them fails.
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, head)) << orv::WideToUtf8(lines[i]);
    const int t = std::stoi(m[2].str()), n = std::stoi(m[3].str());
    EXPECT_EQ(m[1].str(), n % 2 ? L"INFO      " : L"DEBUG     ");
    EXPECT_EQ(lines[i + 1], L"second half " + std::to_wstring(t * 1000 + n));
    seen.insert(t * 1000 + n);
  }
  // With 480 messages in the file, 480 different numbers mean that none is missing and none is
  // written twice.
  EXPECT_EQ(seen.size(), 8u * 60u);
  // The event log took the INFO half.
  EXPECT_EQ(ReportedTexts().size(), 8u * 30u);
}

// Something logs after main has returned, while the process's static objects go away.
bool g_logAtExit = false;
// The object exists in every process of this program, the parent test run included, so its
// destructor logs only where g_logAtExit was set. The flag needs no destruction and can still be
// read then.
struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() {
    if (g_logAtExit) CVekLogWriter(EVekLogLevel_Warning, false)(L"%s", L"from a static destructor");
  }
} g_logsWhenDestroyed;

ORV_CHILD_ROLE(LogDuringExit) {
  g_logAtExit = true;
  CVekLogWriter(EVekLogLevel_Warning, false)(L"%s", L"in main");
  // Handlers registered in main run before the destructors of objects built before main, so this
  // message comes before the one from g_logsWhenDestroyed.
  std::atexit([] { CVekLogWriter(EVekLogLevel_Warning, false)(L"%s", L"from atexit"); });
  return 0;
}

TEST_F(LoggingTest, LoggingWhileTheProcessEndsIsSafe) {
  PutDword(kKeySub, L"FileLogLevel", 2);
  PutString(kKeySub, L"File", WinPath("exit.log"));
  EXPECT_EQ(orvtest::RunChild("LogDuringExit"), 0);
  const std::vector<std::wstring> logged = LoggedTexts(Path("exit.log"));
  const std::set<std::wstring> got(logged.begin(), logged.end());
  EXPECT_EQ(got, (std::set<std::wstring>{L"in main", L"from atexit", L"from a static destructor"}));
  // No key sets the event level, and the default of 2 takes all three warnings.
  EXPECT_EQ(ReportedTexts().size(), 3u);
}

// Loading builds the logger without reading the configuration or registering the event source.
ORV_CHILD_ROLE(NothingReadAtLoad) {
  // The first four checks must come before the first message, which does the reading and the
  // registration.
  CHILD_CHECK(1, CVekLogConfig::GetReadCount() == 0);
  CHILD_CHECK(2, !CVekLogging::Instance().IsInitialized());
  CHILD_CHECK(3, OrvTestLiveHandleCount((int)orv::HandleKind::EventSource) == 0);
  CHILD_CHECK(4, OrvTestLiveHandleCount((int)orv::HandleKind::Mutex) == 0);
  CVekLogWriter(EVekLogLevel_Warning, false)(L"%s", L"now");
  CHILD_CHECK(5, CVekLogConfig::GetReadCount() == 1);
  // The event source stays registered after the message has been written.
  CHILD_CHECK(6, OrvTestLiveHandleCount((int)orv::HandleKind::EventSource) == 1);
  return 0;
}

TEST_F(LoggingTest, NothingIsReadOrRegisteredBeforeTheFirstMessage) {
  EXPECT_EQ(orvtest::RunChild("NothingReadAtLoad"), 0);
  EXPECT_EQ(ReportedTexts(), std::vector<std::wstring>{L"now"});
}

}  // namespace

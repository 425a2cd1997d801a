// The event-log sink: records as the event log stores them, its level test, the event source's
// registration and message module, and the failures it reports to the debugger output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekEventLog.h"
#include "VekFileUtilities.h"
#include "VekRegistry.h"
#include "test/OrvEventLogTest.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The last component of this path is the source name the records carry, so the registry checks
// below hold only for a sink opened with the default application name.
const wchar_t* const kSourceKey =
    L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Ostrell Orv Platform";

std::wstring W(const CStringW& s) { return std::wstring(s.View()); }

// A Windows-form path of this platform ("C:\a\b") in Linux form.
std::string ToLinux(const std::wstring& win) {
  // Drops the drive letter and colon, so "C:\a\b" becomes "/a/b". The path must have at least two
  // characters, or substr throws.
  std::string out = orv::WideToUtf8(win.substr(2));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The file name is appended without a separator, so the temporary directory has to come back with
// its trailing backslash.
std::string ModulePath() { return ToLinux(W(CVekFileUtilities::GetTempDirectory())) + "VekEventMessages.dll"; }

// A file that cannot be opened reads as an empty vector, so a missing module shows up as a wrong
// size or wrong content and not as an exception.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian read: the bytes 4D 5A give 0x5A4D. An offset past the end gives 0xFFFFFFFF, which
// no 16-bit field can hold, so a truncated module fails the comparison instead of reading outside
// the vector.
uint32_t U16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0xFFFFFFFFu; }
uint32_t U32(const Bytes& b, size_t at) { return at + 4 <= b.size() ? U16(b, at) | (U16(b, at + 2) << 16) : 0xFFFFFFFFu; }

// The count covers every live handle of this kind, so a test takes a baseline first and compares
// differences.
size_t LiveSources() { return OrvTestLiveHandleCount((int)orv::HandleKind::EventSource); }

// Runs each test in isolation with the debugger output captured. The capture starts after the
// isolated environment is up and ends before that is taken down.
class EventLogTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    OrvDebugOutputCaptureBegin();
  }
  void TearDown() override {
    OrvDebugOutputCaptureEnd();
    IsolatedTest::TearDown();
  }

  // Configures before Init, because registration uses the configured name. The config object ends
  // with this call, while the tests go on logging through the sink afterwards.
  void Open(CVekEventLog& log, int32_t level, const wchar_t* name = VekApplicationName) {
    CVekLogConfig config(name, VekApplicationVersion);
    config.nEventLogLevel = level;
    log.SetConfig(config);
    log.Init();
  }

  // Taking the lines also empties the capture: a later call returns just what was written since,
  // which the failure test relies on when it expects exactly one line twice.
  std::vector<std::wstring> Debug() { return OrvDebugOutputCaptureTake(); }
};

TEST_F(EventLogTest, EachMessageIsOneRecordOfEventOneWithTheHeadedText) {
  CVekEventLog log;
  Open(log, EVekLogLevel_Stacktrace);
  const struct {
    int32_t level;
    WORD type;
  } cases[] = {{0, EVENTLOG_INFORMATION_TYPE}, {1, EVENTLOG_ERROR_TYPE},       {2, EVENTLOG_WARNING_TYPE},
               {3, EVENTLOG_INFORMATION_TYPE}, {4, EVENTLOG_INFORMATION_TYPE}, {5, EVENTLOG_INFORMATION_TYPE},
               {-4, EVENTLOG_INFORMATION_TYPE}};
  // Level 1 maps to an error and level 2 to a warning; the other values, including 0 and the
  // negative one, are information. The sink is opened at stack trace level so that none of them is
  // filtered out.
  for (const auto& c : cases)
    log.Log(c.level, (L"line one\nlevel " + std::to_wstring(c.level)).c_str(), false);

  const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    const OrvEventLogRecord& r = records[i];
    EXPECT_EQ(r.source, L"Ostrell Orv Platform");
    EXPECT_EQ(r.type, cases[i].type) << cases[i].level;
    EXPECT_EQ(r.category, 0);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.sid, L"");
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.pid, (DWORD)GetCurrentProcessId());
    EXPECT_EQ(r.tid, (DWORD)GetCurrentThreadId());
    // Line breaks are kept as they are.
    ASSERT_EQ(r.strings.size(), 1u);
    // The head is name, version and library version, then an empty line, then the message. The
    // breaks stay single line feeds and are not widened to CR LF.
    EXPECT_EQ(r.strings[0], L"Ostrell Orv Platform 2.7.72 (VekLib 0.8.714)\n\nline one\nlevel " +
                                std::to_wstring(cases[i].level));
  }
  EXPECT_TRUE(Debug().empty());
}

// A message passes when its level is not above the sink's, or when it is forced. With a sink level
// of -1 even level 0 is dropped, since 0 is greater than -1.
TEST_F(EventLogTest, TakesLevelsUpToItsOwnAndForcedOnes) {
  const struct {
    int32_t sinkLevel;
    int32_t level;
    bool force;
    bool reported;
  } cases[] = {{2, 1, false, true},  {2, 2, false, true},  {2, 3, false, false}, {2, 3, true, true},
               {0, 0, false, true},  {0, 1, false, false}, {-1, 0, false, false}, {-1, 5, true, true},
               {5, 5, false, true},  {4, 5, false, false}};
  // All sinks stay alive to the end of the test, because the debugging-level checks after the loop
  // look at three of them again.
  CVekEventLog logs[std::size(cases)];
  size_t expected = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Open(logs[i], cases[i].sinkLevel);
    logs[i].Log(cases[i].level, std::to_wstring(i).c_str(), cases[i].force);
    if (cases[i].reported) ++expected;
    // Reading does not clear the log, so the expected count is a running total. After case 2,
    // which is filtered out, it is still 2.
    const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
    ASSERT_EQ(records.size(), expected) << i;
    if (cases[i].reported) {
      // 46 is the length of the head: 20 characters of name, a space, 6 of version, a space, 16
      // for the bracketed library version and two line feeds. A changed name or version moves this
      // offset.
      EXPECT_EQ(records.back().strings[0].substr(46), std::to_wstring(i));
    }
  }
  // The sinks here have levels 2, 5 and 4, so the switch to debugging lies somewhere above 2 and
  // no higher than 4.
  EXPECT_FALSE(logs[0].IsDebuggingLevel());
  EXPECT_TRUE(logs[8].IsDebuggingLevel());
  EXPECT_TRUE(logs[9].IsDebuggingLevel());
}

TEST_F(EventLogTest, InitRegistersTheSourceAndWritesItsMessageModule) {
  CVekEventLog log;
  Open(log, EVekLogLevel_Warning);
  EXPECT_NE(log.GetEventSource(), nullptr);
  const std::wstring module = W(CVekFileUtilities::GetTempDirectory()) + L"VekEventMessages.dll";
  EXPECT_EQ(W(CVekRegistry::GetStringValue(kSourceKey, L"EventMessageFile", nullptr)), module);
  // 7 is 1 | 2 | 4, the error, warning and information types, which are the three the sink writes.
  EXPECT_EQ(CVekRegistry::GetDWORDValue(kSourceKey, L"TypesSupported", 0, true), 7u);
  // REG_SZ and REG_DWORD exactly.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          L"System\\CurrentControlSet\\Services\\EventLog\\Application\\Ostrell Orv Platform", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  // With null data and size pointers the query returns only the value's type, so no buffer is
  // needed.
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegQueryValueExW(key, L"TypesSupported", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(key);
  EXPECT_EQ(ReadBytes(ModulePath()).size(), CVekEventLog::kMessageModuleSize);
  EXPECT_TRUE(Debug().empty());
}

TEST_F(EventLogTest, TheMessageModuleIsAResourceOnlyDllWithOneMessage) {
  BYTE built[CVekEventLog::kMessageModuleSize];
  CVekEventLog::BuildMessageModule(built);
  // Copied into a vector so that the U16 and U32 readers can check offsets against its size.
  const Bytes m(built, built + sizeof built);

  EXPECT_EQ(U16(m, 0), 0x5A4Du);  // "MZ"
  // The DOS header keeps the offset of the PE signature at 0x3C. This is an ASSERT because the
  // offsets that follow are computed from it.
  const size_t pe = U32(m, 0x3C);
  ASSERT_EQ(pe, 0xB0u);
  EXPECT_EQ(U32(m, pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(U16(m, pe + 4), 0x14Cu);
  EXPECT_EQ(U16(m, pe + 6), 2u);
  EXPECT_EQ(U32(m, pe + 12), 0u);
  EXPECT_EQ(U16(m, pe + 20), 0xE0u);
  EXPECT_EQ(U16(m, pe + 22), 0x2102u);
  // The signature takes 4 bytes and the COFF header 20, so the optional header starts at 0xB0 + 24
  // = 0xC8. The table below gives offset, width in bytes and expected value.
  const size_t opt = pe + 24;
  const struct {
    size_t at;
    int width;
    uint32_t value;
  } fields[] = {{0, 2, 0x10B},      {2, 1, 8},         {3, 1, 0},          {4, 4, 0},          {8, 4, 0x400},
                {12, 4, 0},         {16, 4, 0},        {20, 4, 0x1000},    {24, 4, 0x1000},    {28, 4, 0x10000000},
                {32, 4, 0x1000},    {36, 4, 0x200},    {40, 2, 4},         {42, 2, 0},         {44, 4, 0},
                {48, 2, 4},         {50, 2, 0},        {56, 4, 0x3000},    {60, 4, 0x200},     {64, 4, 0},
                {68, 2, 2},         {70, 2, 0x400},    {72, 4, 0x100000},  {76, 4, 0x1000},    {80, 4, 0x100000},
                {84, 4, 0x1000},    {88, 4, 0},        {92, 4, 16}};
  for (const auto& f : fields) {
    const uint32_t v = f.width == 1 ? m[opt + f.at] : f.width == 2 ? U16(m, opt + f.at) : U32(m, opt + f.at);
    EXPECT_EQ(v, f.value) << "optional header +" << f.at;
  }
  // The data directories start 96 bytes into the PE32 optional header and take 8 bytes each, so
  // number 2, the resources, is at +112 and number 5, the relocations, at +152.
  for (size_t d = 0; d < 16; ++d) {
    const uint32_t rva = U32(m, opt + 96 + 8 * d), size = U32(m, opt + 100 + 8 * d);
    if (d == 2) {
      EXPECT_EQ(rva, 0x1000u);
      EXPECT_EQ(size, 0x80u);
    } else if (d == 5) {
      EXPECT_EQ(rva, 0x2000u);
      EXPECT_EQ(size, 8u);
    } else {
      EXPECT_EQ(rva | size, 0u) << "directory " << d;
    }
  }
  // 96 bytes plus 16 directories of 8 are 0xE0, which puts the section table at 0x1A8. Each header
  // takes 40 bytes, so the two end at 0x1F8 and the first section's data follows at 0x200.
  const size_t sec = opt + 0xE0;
  // The explicit length of 8 keeps the padding zeros in the comparison; without it the string
  // would stop at the first one.
  EXPECT_EQ(std::string((const char*)&m[sec], 8), std::string(".rsrc\0\0\0", 8));
  EXPECT_EQ(U32(m, sec + 8), 0x80u);
  EXPECT_EQ(U32(m, sec + 12), 0x1000u);
  EXPECT_EQ(U32(m, sec + 16), 0x200u);
  EXPECT_EQ(U32(m, sec + 20), 0x200u);
  EXPECT_EQ(U32(m, sec + 36), 0x40000040u);
  EXPECT_EQ(std::string((const char*)&m[sec + 40], 8), std::string(".reloc\0\0", 8));
  EXPECT_EQ(U32(m, sec + 48), 8u);
  EXPECT_EQ(U32(m, sec + 52), 0x2000u);
  EXPECT_EQ(U32(m, sec + 56), 0x200u);
  EXPECT_EQ(U32(m, sec + 60), 0x400u);
  EXPECT_EQ(U32(m, sec + 76), 0x42000040u);
  // Nothing else in the headers beyond the section table.
  for (size_t i = sec + 80; i < 0x200; ++i) EXPECT_EQ(m[i], 0) << i;

  // The resource tree, walked as a loader walks it: type, name, language.
  const size_t rsrc = 0x200;
  // Reads a resource directory that must hold a single numbered entry: the counts are at +12 and
  // +14, the entry's identifier at +16 and its target at +20. It returns a value, so it cannot use
  // ASSERT; the callers test the result before following it.
  auto only = [&](size_t dir, uint32_t id) -> uint32_t {
    EXPECT_EQ(U16(m, rsrc + dir + 12), 0u);  // no named entries
    EXPECT_EQ(U16(m, rsrc + dir + 14), 1u);
    EXPECT_EQ(U32(m, rsrc + dir + 16), id);
    return U32(m, rsrc + dir + 20);
  };
  // Type 11 is the message table. A set high bit marks the target as a further directory, a clear
  // one as the data entry, and offsets count from the start of the section.
  const uint32_t names = only(0, 11);
  ASSERT_TRUE(names & 0x80000000u);
  const uint32_t languages = only(names & 0x7FFFFFFF, 1);
  ASSERT_TRUE(languages & 0x80000000u);
  const uint32_t entry = only(languages & 0x7FFFFFFF, 0x0409);
  ASSERT_FALSE(entry & 0x80000000u);
  const uint32_t dataRva = U32(m, rsrc + entry);
  EXPECT_EQ(dataRva, 0x1060u);
  EXPECT_EQ(U32(m, rsrc + entry + 4), 32u);
  EXPECT_EQ(U32(m, rsrc + entry + 8), 0u);
  // The data entry holds an address in the loaded image, not a section offset. The section is
  // loaded at 0x1000 and stored at 0x200, so 0x1060 is found at file offset 0x260.
  const size_t table = rsrc + (dataRva - 0x1000);
  EXPECT_EQ(U32(m, table), 1u);       // one block
  EXPECT_EQ(U32(m, table + 4), 1u);   // identifiers 1..1
  EXPECT_EQ(U32(m, table + 8), 1u);
  const size_t first = table + U32(m, table + 12);
  EXPECT_EQ(first, table + 0x10);
  // The 16 bytes are a 4-byte entry header, 8 bytes for the four UTF-16 units of the text and 4
  // zero bytes, which the loop below covers from +12 on.
  EXPECT_EQ(U16(m, first), 16u);
  EXPECT_EQ(U16(m, first + 2), 1u);  // Unicode
  EXPECT_EQ(orv::Utf16BytesToWide(&m[first + 4], 8, false), L"%1\r\n");
  for (size_t i = first + 12; i < 0x400; ++i) EXPECT_EQ(m[i], 0) << i;
  // One empty relocation block.
  EXPECT_EQ(U32(m, 0x400), 0u);
  // The size of 8 counts just the block's own header, so the block lists no relocations. It agrees
  // with directory 5 and the section's virtual size.
  EXPECT_EQ(U32(m, 0x404), 8u);
  for (size_t i = 0x408; i < m.size(); ++i) EXPECT_EQ(m[i], 0) << i;
}

TEST_F(EventLogTest, AnExistingModuleIsLeftAloneButTheRegistryIsWrittenAgain) {
  // Opening an output file does not create missing directories, so the parent has to exist first.
  std::filesystem::create_directories(std::filesystem::path(ModulePath()).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // Init looks at the path.
  std::ofstream(ModulePath()) << "mine";
  // Starts from a wrong value, so that finding 7 afterwards proves the write took place.
  CVekRegistry::SetValue(kSourceKey, L"TypesSupported", (DWORD)1);
  CVekEventLog log;
  Open(log, EVekLogLevel_Warning);
  const Bytes bytes = ReadBytes(ModulePath());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "mine");
  EXPECT_EQ(CVekRegistry::GetDWORDValue(kSourceKey, L"TypesSupported", 0, true), 7u);
}

TEST_F(EventLogTest, WithoutRightsBelowTheMachineKeyMessagesStillArrive) {
  ASSERT_TRUE(OrvRegistryDenyWrites(L"HKEY_LOCAL_MACHINE\\System"));
  CVekEventLog log;
  Open(log, EVekLogLevel_Warning);
  // The whole failed setup yields one line of debugger output, and no module file is left behind.
  // Logging below still works with the right source name.
  EXPECT_EQ(Debug(), std::vector<std::wstring>{L"CVekEventLog: Failed to create event source file and registry resources"});
  EXPECT_FALSE(std::filesystem::exists(ModulePath()));
  log.Log(EVekLogLevel_Error, L"still here", false);
  const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, L"Ostrell Orv Platform");
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
}

TEST_F(EventLogTest, AFailedReportNamesTheErrorNumber) {
  // Never initialised: no source, so only a forced message is tried, and it fails.
  CVekEventLog log;
  CVekLogConfig config(VekApplicationName, VekApplicationVersion);
  log.SetConfig(config);
  // Without Init an unforced message is dropped silently, with no attempt and so no debugger
  // output.
  log.Log(EVekLogLevel_Error, L"unforced", false);
  EXPECT_TRUE(Debug().empty());
  log.Log(EVekLogLevel_Error, L"forced", true);
  // 6 is ERROR_INVALID_HANDLE, the result of reporting through a source that was never opened.
  EXPECT_EQ(Debug(), std::vector<std::wstring>{L"ReportEvent failed, error: 6"});
  // A string longer than the event log takes.
  Open(log, EVekLogLevel_Warning);
  log.Log(EVekLogLevel_Error, std::wstring(40000, L'x').c_str(), false);
  // 87 is ERROR_INVALID_PARAMETER. The text is rejected whole and not cut to fit, so the log stays
  // empty.
  EXPECT_EQ(Debug(), std::vector<std::wstring>{L"ReportEvent failed, error: 87"});
  EXPECT_TRUE(OrvEventLogRead().empty());
}

TEST_F(EventLogTest, InitAgainClosesTheOldSourceAndDestructionTheLast) {
  const size_t before = LiveSources();
  {
    CVekEventLog log;
    Open(log, EVekLogLevel_Warning);
    HANDLE first = log.GetEventSource();
    EXPECT_EQ(LiveSources(), before + 1);
    log.Init();
    // The old handle is closed by now and serves only as a number to compare. The unchanged count
    // below shows that one source was opened and one closed.
    EXPECT_NE(log.GetEventSource(), first);
    EXPECT_EQ(LiveSources(), before + 1);
    log.Deregister();
    EXPECT_EQ(log.GetEventSource(), nullptr);
    EXPECT_EQ(LiveSources(), before);
    // A sink can be initialised again after Deregister; the destructor then closes this last
    // source at the end of the block.
    log.Init();
    EXPECT_EQ(LiveSources(), before + 1);
  }
  EXPECT_EQ(LiveSources(), before);
}

TEST_F(EventLogTest, AnEmptyApplicationNameRegistersBelowTheApplicationKeyItself) {
  CVekEventLog log;
  Open(log, EVekLogLevel_Warning, L"");
  EXPECT_TRUE(CVekRegistry::Exists(
      L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog\\Application", L"EventMessageFile"));
  log.Log(EVekLogLevel_Warning, L"w", false);
  const std::vector<OrvEventLogRecord> records = OrvEventLogRead();
  ASSERT_EQ(records.size(), 1u);
  // With an empty name the head keeps its separating space, so the text starts with a blank.
  EXPECT_EQ(records[0].strings[0], L" 2.7.72 (VekLib 0.8.714)\n\nw");
}

}  // namespace

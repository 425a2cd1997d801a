// The file log: the exact bytes of its lines, its level test, rotation and its names, failures
// that go to the debugger output, and writers in two processes sharing one file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekFileLog.h"
#include "VekSystem.h"
#include "test/OrvWinTest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The returned copy outlives a temporary argument, as in W(CVekFileLog::FormatLine(...)).
std::wstring W(const CStringW& s) { return std::wstring(s.View()); }

Bytes ReadBytes(const std::string& path) {
  // Binary mode keeps CR, LF and zero bytes exactly as stored. A file that cannot be opened gives
  // an empty vector, which ReadLog then reports as a missing mark.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's text after its byte-order mark, which must be there.
std::wstring ReadLog(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  // The size test comes first, so the two index reads stay in range. ADD_FAILURE does not stop the
  // test: the caller goes on with an empty text and needs its own count check before it indexes a
  // line.
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) {
    ADD_FAILURE() << path << " does not begin with FF FE";
    return std::wstring();
  }
  // The two mark bytes are skipped, so a U+FEFF found in the result is a second mark. The
  // two-process test relies on this.
  return orv::Utf16BytesToWide(bytes.data() + 2, bytes.size() - 2, false);
}

// The lines of a text, each with its CR LF removed; a final piece without one is a failure.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Only the pair ends a line; a lone CR or LF stays inside its piece. For "a\r\nb\r\n" the
    // pairs are found at 1 and 4, start moves to 3 and then 6, and the loop ends because 6 is the
    // size.
    const size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) {
      ADD_FAILURE() << "unterminated line";
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// "M/D/YYYY h:mm:ss AM [LEVEL     ] TID:n : text"
const std::wregex kLine(LR"(^(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{2}:\d{2} [AP]M) \[(.{10})\] TID:(-?\d+) : (.*)$)");

// Fixture that captures the debugger output for the whole of each test body, so a test can count
// the failures the sink reported there or show that there were none.
class FileLogTest : public orvtest::IsolatedTest {
 protected:
  // A sink on the file, initialised as the logger does it.
  void Open(CVekFileLog& log, const std::wstring& file, int32_t level, int32_t maxSize = 0x100000) {
    // The configuration must be in place before Init. An empty file name stands for a sink without
    // a file, and the default maximum of 0x100000 bytes keeps rotation away from tests that write
    // only a few short lines.
    CVekLogConfig config(VekApplicationName, VekApplicationVersion);
    config.nFileLogLevel = level;
    config.strFile = file.c_str();
    config.nFileMaxSize = maxSize;
    log.SetConfig(config);
    log.Init();
  }

  // Tests count the elements as well as read them: two failed messages have to give two.
  std::vector<std::wstring> Debug() { return OrvDebugOutputCaptureTake(); }

  void SetUp() override {
    IsolatedTest::SetUp();
    OrvDebugOutputCaptureBegin();
  }
  void TearDown() override {
    // The reverse of SetUp: the capture ends before the base class tears down.
    OrvDebugOutputCaptureEnd();
    IsolatedTest::TearDown();
  }
};

TEST_F(FileLogTest, AWarningLineHasTheExactLayoutAndEncoding) {
  CVekFileLog log;
  Open(log, WinPath("logs/app.log"), EVekLogLevel_Warning);
  // Outside the BMP too: the file is UTF-16, so this takes a surrogate pair.
  log.Log(EVekLogLevel_Warning, L"caf\u00e9 \U0001F600 100%", false);

  // Raw bytes are read here instead of using ReadLog, because the mark, the byte order and the
  // terminator are themselves under test.
  const Bytes bytes = ReadBytes(Path("logs/app.log"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  const std::wstring text = orv::Utf16BytesToWide(bytes.data() + 2, bytes.size() - 2, false);
  // Re-encoding the decoded text gives the same bytes: nothing but UTF-16LE after the mark.
  EXPECT_EQ(orv::WideToUtf16Bytes(text, false), std::string(bytes.begin() + 2, bytes.end()));
  const std::string raw(bytes.begin(), bytes.end());
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
  // DE00. Low byte first, that is 3D D8 00 DE. The explicit length 4 is needed because the literal
  // holds a zero byte.
  EXPECT_NE(raw.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);  // U+1F600, little-endian pair
  // Three UTF-16 units of two bytes each: the message's own percent sign, CR and LF. The percent
  // sign comes through as plain text.
  EXPECT_EQ(raw.substr(raw.size() - 6), std::string("%\0\r\0\n\0", 6));

  const std::vector<std::wstring> lines = Lines(text);
  // A fatal check, so lines[0] below is never read from an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  std::wsmatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  // In kLine, group 2 is the level field with its padding, group 3 the thread ID and group 4 the
  // message.
  EXPECT_EQ(m[2].str(), L"WARNING   ");
  EXPECT_EQ(std::stoul(m[3].str()), (unsigned long)GetCurrentThreadId());
  EXPECT_EQ(m[4].str(), L"caf\u00e9 \U0001F600 100%");
  EXPECT_TRUE(Debug().empty());
}

TEST_F(FileLogTest, LevelFieldIsTheNamePaddedToTenAndOutOfRangeLevelsAreNumbers) {
  // Ten is a minimum width, not a limit: STACKTRACE fills it exactly, and INT32_MIN prints as
  // eleven characters and widens the field instead of being cut.
  const struct {
    int32_t level;
    const wchar_t* field;
  } cases[] = {{0, L"NONE      "}, {1, L"ERROR     "}, {2, L"WARNING   "}, {3, L"INFO      "},
               {4, L"DEBUG     "}, {5, L"STACKTRACE"}, {-1, L"-1        "}, {6, L"6         "},
               {INT32_MIN, L"-2147483648"}, {INT32_MAX, L"2147483647"}};
  for (const auto& c : cases) {
    // FormatLine takes the time and the thread ID as arguments, so the whole line can be compared
    // without depending on the clock.
    const std::wstring line = W(CVekFileLog::FormatLine(L"1/2/2003 4:05:06 PM", c.level, 42, L"x"));
    EXPECT_EQ(line, std::wstring(L"1/2/2003 4:05:06 PM [") + c.field + L"] TID:42 : x\r\n") << c.level;
  }
  // An out-of-range level reaches the file with its number, forced or by a sink at that level.
  CVekFileLog log;
  // At sink level 7, the levels 7 and -3 pass the ordinary test of being no higher than the
  // sink's. 1000 is higher and gets in only because it is forced.
  Open(log, WinPath("levels.log"), 7);
  log.Log(7, L"seven", false);
  log.Log(-3, L"minus three", false);
  log.Log(1000, L"forced", true);
  const std::vector<std::wstring> lines = Lines(ReadLog(Path("levels.log")));
  ASSERT_EQ(lines.size(), 3u);
  const wchar_t* fields[] = {L"7         ", L"-3        ", L"1000      "};
  for (size_t i = 0; i < 3; ++i) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[2].str(), fields[i]);
  }
}

TEST_F(FileLogTest, EveryLineBreakBecomesCrLfAndOnlyTheFirstLineHasThePrefix) {
  CVekFileLog log;
  Open(log, WinPath("multi.log"), EVekLogLevel_Info);
  // The input holds all three kinds of break: LF, CR LF and a lone CR. The CR LF has to count as
  // one break; taken as two it would add an empty fifth line.
  log.Log(EVekLogLevel_Info, L"one\ntwo\r\nthree\rfour", false);
  const std::wstring text = ReadLog(Path("multi.log"));
  const std::vector<std::wstring> lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u) << std::string(orv::WideToUtf8(text));
  std::wsmatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
  EXPECT_EQ(m[4].str(), L"one");
  EXPECT_EQ(lines[1], L"two");
  EXPECT_EQ(lines[2], L"three");
  EXPECT_EQ(lines[3], L"four");
  // No lone CR or LF is left anywhere.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r') {
      // If a CR were the last character, text[i + 1] would read the string's terminating zero,
      // which is in range and fails the check.
      EXPECT_EQ(text[i + 1], L'\n');
    }
    if (text[i] == L'\n') {
      // The first line has matched kLine, so the text starts with a digit and i is at least 1
      // here.
      EXPECT_EQ(text[i - 1], L'\r');
    }
  }
}

TEST_F(FileLogTest, TakesLevelsUpToItsOwnAndForcedOnes) {
  // Equal levels pass, as 2 against 2 and 0 against 0. A sink at -1 refuses even level 0, force
  // overrides the comparison, and a sink without a file writes nothing whatever its level.
  const struct {
    int32_t fileLevel;
    bool fileSet;
    int32_t level;
    bool force;
    bool written;
  } cases[] = {
      {2, true, 2, false, true},  {2, true, 3, false, false}, {2, true, 3, true, true},
      {0, true, 0, false, true},  {0, true, 1, false, false}, {-1, true, 0, false, false},
      {5, true, 5, false, true},  {5, false, 1, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a file name of its own, so the existence check cannot see a file left by an
    // earlier case. n is already raised here, which makes the number in a failure message count
    // from 1.
    const std::string name = "gate" + std::to_string(n++) + ".log";
    CVekFileLog log;
    Open(log, c.fileSet ? WinPath(name) : std::wstring(), c.fileLevel);
    log.Log(c.level, L"m", c.force);
    EXPECT_EQ(std::filesystem::exists(Path(name)), c.written) << n;
  }
  // This covers the last case too: an unforced message to a sink without a file is dropped without
  // a report, unlike a forced one.
  EXPECT_TRUE(Debug().empty());
}

TEST_F(FileLogTest, IsDebuggingLevelAsksOnlyTheLevel) {
  for (int32_t level : {3, 4, 5, -7}) {
    CVekFileLog log;
    // No file is set, yet levels 4 and 5 still answer true.
    Open(log, std::wstring(), level);
    EXPECT_EQ(log.IsDebuggingLevel(), level >= 4) << level;
  }
}

TEST_F(FileLogTest, OldFileNames) {
  // "_old" goes in front of the last dot of the last path component, with "\" and "/" both ending
  // a folder. In "..log" the last dot is the second one, so the name part is "." and the result
  // "._old.log". A trailing dot counts as an empty extension and is kept.
  const struct {
    const wchar_t* file;
    const wchar_t* old;
  } cases[] = {
      {L"C:\\logs\\app.log", L"C:\\logs\\app_old.log"},
      {L"C:\\logs\\a.b\\app", L"C:\\logs\\a.b\\app_old"},  // a dot in a folder is no extension
      {L"C:\\logs\\app.tar.log", L"C:\\logs\\app.tar_old.log"},
      {L"C:\\logs\\app", L"C:\\logs\\app_old"},
      {L"C:\\logs\\.log", L"C:\\logs\\.log_old"},  // all extension: the name is kept whole
      {L"C:\\logs\\..log", L"C:\\logs\\._old.log"},
      {L"C:/logs/app.log", L"C:/logs/app_old.log"},
      {L"C:\\logs\\app.", L"C:\\logs\\app_old."},
  };
  for (const auto& c : cases) EXPECT_EQ(W(CVekFileLog::GetOldFileName(c.file)), c.old) << c.file;
  try {
    CVekFileLog::GetOldFileName(L"app.log");
    // Reached only when the call returns normally. An exception of some other type is not caught
    // here and fails the test as well.
    ADD_FAILURE() << "a name without a folder rotates nowhere";
  } catch (const CVekException& e) {
    EXPECT_TRUE(e.HasErrorCode(EVekErrorCode_InvalidParameter));
  }
}

TEST_F(FileLogTest, MaxSizeZeroKeepsTheNewestLineAndTheOneBefore) {
  CVekFileLog log;
  Open(log, WinPath("rot/app.log"), EVekLogLevel_Info, 0);
  // "first" finds no file and is just written. "second" moves it to app_old.log, and "third" moves
  // "second" there over it, so only one old generation is kept and "first" is gone.
  for (const wchar_t* text : {L"first", L"second", L"third"}) log.Log(EVekLogLevel_Info, text, false);
  const std::vector<std::wstring> current = Lines(ReadLog(Path("rot/app.log")));
  const std::vector<std::wstring> old = Lines(ReadLog(Path("rot/app_old.log")));
  ASSERT_EQ(current.size(), 1u);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(current[0].find(L" : third"), std::wstring::npos);
  EXPECT_NE(old[0].find(L" : second"), std::wstring::npos);
  EXPECT_TRUE(Debug().empty());
}

TEST_F(FileLogTest, TheSizeTestComesBeforeTheWriteAndIsStrict) {
  const std::string file = "size/app.log";
  {
    // The probe lives in its own scope, so it is destroyed before the file is measured and the
    // second sink opens it.
    CVekFileLog probe;
    Open(probe, WinPath(file), EVekLogLevel_Info);
    probe.Log(EVekLogLevel_Info, L"one", false);
  }
  // A limit of exactly the current size: the next line still goes in, the one after moves the file.
  CVekFileLog log;
  // The limit is read from the real file because the lengths of the time and the thread ID vary
  // from run to run.
  Open(log, WinPath(file), EVekLogLevel_Info, (int32_t)std::filesystem::file_size(Path(file)));
  log.Log(EVekLogLevel_Info, L"two", false);
  EXPECT_FALSE(std::filesystem::exists(Path("size/app_old.log")));
  log.Log(EVekLogLevel_Info, L"three", false);
  // The old file holds "one" and "two": "two" was appended while the size equalled the limit, and
  // only then was the file over it.
  EXPECT_EQ(Lines(ReadLog(Path("size/app_old.log"))).size(), 2u);
  const std::vector<std::wstring> current = Lines(ReadLog(Path(file)));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find(L" : three"), std::wstring::npos);
}

TEST_F(FileLogTest, ANegativeMaximumRotatesEveryNonEmptyFile) {
  CVekFileLog log;
  // A negative limit does not mean unlimited: with -1 each further line moves the one before it
  // aside, as with 0.
  Open(log, WinPath("neg/app.log"), EVekLogLevel_Info, -1);
  log.Log(EVekLogLevel_Info, L"first", false);
  // The first line found no file: nothing to move, and nothing was reported.
  EXPECT_FALSE(std::filesystem::exists(Path("neg/app_old.log")));
  log.Log(EVekLogLevel_Info, L"second", false);
  EXPECT_NE(ReadLog(Path("neg/app_old.log")).find(L" : first"), std::wstring::npos);
  EXPECT_NE(ReadLog(Path("neg/app.log")).find(L" : second"), std::wstring::npos);
  EXPECT_TRUE(Debug().empty());
}

TEST_F(FileLogTest, ADotNameRotatesUnderItsOwnName) {
  CVekFileLog log;
  Open(log, WinPath("dot/.log"), EVekLogLevel_Info, 0);
  log.Log(EVekLogLevel_Info, L"first", false);
  log.Log(EVekLogLevel_Info, L"second", false);
  EXPECT_NE(ReadLog(Path("dot/.log_old")).find(L" : first"), std::wstring::npos);
  // This is the name that would come from taking ".log" as an extension with an empty name before
  // it.
  EXPECT_FALSE(std::filesystem::exists(Path("dot/_old.log")));
  EXPECT_NE(ReadLog(Path("dot/.log")).find(L" : second"), std::wstring::npos);
}

TEST_F(FileLogTest, AFileThatCannotBeMovedAsideStillTakesTheLine) {
  // A folder that is not empty stands where the old file goes.
  std::filesystem::create_directories(Path("stuck/app_old.log/x"));
  CVekFileLog log;
  Open(log, WinPath("stuck/app.log"), EVekLogLevel_Info, 0);
  log.Log(EVekLogLevel_Info, L"first", false);
  // "first" finds no file and needs no move. "second" tries to move the file, fails on the folder
  // in the way, and is appended to the file that stayed. That makes one report for two messages.
  log.Log(EVekLogLevel_Info, L"second", false);
  const std::vector<std::wstring> lines = Lines(ReadLog(Path("stuck/app.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(L" : second"), std::wstring::npos);
  const std::vector<std::wstring> debug = Debug();
  ASSERT_EQ(debug.size(), 1u);
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(debug[0].rfind(L"Error in logging function CVekFileLog::Log : \n", 0), 0u) << debug[0];
}

TEST_F(FileLogTest, AFileWithoutFolderIsNeverWrittenAndEachMessageSaysSo) {
  const std::filesystem::path here = std::filesystem::current_path();
  // The process moves into the test folder, so if the bare name were opened relative to the
  // current folder, the file would appear exactly where the check below looks.
  std::filesystem::current_path(Dir());
  CVekFileLog log;
  Open(log, L"bare.log", EVekLogLevel_Info);
  log.Log(EVekLogLevel_Info, L"one", false);
  log.Log(EVekLogLevel_Info, L"two", false);
  // Restored before any assertion, so that a failing one cannot leave later tests in this folder.
  std::filesystem::current_path(here);
  EXPECT_FALSE(std::filesystem::exists(Path("bare.log")));
  const std::vector<std::wstring> debug = Debug();
  // One report for each message: the first failure neither silences nor disables the sink.
  ASSERT_EQ(debug.size(), 2u);
  for (const std::wstring& line : debug) {
    EXPECT_EQ(line.rfind(L"Error in logging function CVekFileLog::Log : \n", 0), 0u) << line;
    EXPECT_NE(line.find(L"Invalid function parameter."), std::wstring::npos);
  }
}

TEST_F(FileLogTest, AForcedMessageWithoutFileFailsQuietlyToTheDebugger) {
  CVekFileLog log;
  Open(log, std::wstring(), EVekLogLevel_Info);
  // Force gets the message past the level test and as far as the missing file. The failure ends in
  // the debugger output; Log itself does not throw.
  log.Log(EVekLogLevel_Info, L"nowhere", true);
  const std::vector<std::wstring> debug = Debug();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind(L"Error in logging function CVekFileLog::Log : \n", 0), 0u) << debug[0];
}

TEST_F(FileLogTest, InitMakesTheGlobalMutexNamedAfterTheFile) {
  // The count is compared with its starting value, since other mutexes may be alive in the
  // process.
  const size_t before = OrvTestLiveHandleCount((int)orv::HandleKind::Mutex);
  {
    CVekFileLog log;
    Open(log, WinPath("m.log"), EVekLogLevel_Info);
    EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Mutex), before + 1);
    // The kernel-object name made from the path, in the global namespace, exists now.
    SetLastError(0);
    CStringW name(WinPath("m.log").c_str());
    // The name is rewritten in place, so the variable that held the path is then passed as the
    // mutex name.
    CVekSystem::MakeKernelObjectName(name, true);
    // CreateMutexW returns a handle whether or not the name existed, and only the last error tells
    // the two apart. It was set to zero above so that an old value cannot pass for the answer.
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // This second handle also counts as live; left open, it would spoil the final count.
    CloseHandle(h);
  }
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Mutex), before);
}

// ---------------------------------------------------------------- two processes, one file

ORV_CHILD_ROLE(FileLogWriter) {
  // args: file, tag, count
  if (args.size() != 3) return 2;
  // The same steps as FileLogTest::Open, written out because a child role has no fixture. The
  // maximum size is not set, so the configuration's own default applies.
  CVekFileLog log;
  CVekLogConfig config(VekApplicationName, VekApplicationVersion);
  config.nFileLogLevel = EVekLogLevel_Info;
  config.strFile = orv::Utf8ToWide(args[0]).c_str();
  log.SetConfig(config);
  log.Init();
  const int count = std::stoi(args[2]);
  const std::wstring tag = orv::Utf8ToWide(args[1]);
  // Long lines make an interleaved write easy to see.
  const std::wstring padding(300, L'.');
  for (int i = 0; i < count; ++i) log.Log(EVekLogLevel_Info, (tag + L" " + std::to_wstring(i) + L" " + padding).c_str(), false);
  // Zero says only that the loop was finished. Whether the lines arrived is for the parent to
  // check in the file.
  return 0;
}

TEST_F(FileLogTest, TwoProcessesAppendWholeLinesToOneFile) {
  // Child arguments are narrow strings, so the path travels as UTF-8 and the child turns it back
  // into wide text.
  const std::string file = orv::WideToUtf8(WinPath("shared/app.log"));
  constexpr int kCount = 150;
  // Both children are started before either is waited for, so their writes can overlap.
  const pid_t a = orvtest::SpawnChild("FileLogWriter", {file, "A", std::to_string(kCount)});
  const pid_t b = orvtest::SpawnChild("FileLogWriter", {file, "B", std::to_string(kCount)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both must have ended before the file is read, or lines could still be on their way.
  EXPECT_EQ(orvtest::WaitChild(a), 0);
  EXPECT_EQ(orvtest::WaitChild(b), 0);

  // One mark, at the start; every line whole and well-formed; every message once.
  const std::wstring text = ReadLog(Path("shared/app.log"));
  // ReadLog has taken off the first mark, so this finds one written by a process that also
  // believed it was starting the file.
  EXPECT_EQ(text.find(L'\uFEFF'), std::wstring::npos);
  const std::vector<std::wstring> lines = Lines(text);
  EXPECT_EQ(lines.size(), 2u * kCount);
  std::set<std::wstring> seen;
  const std::wstring padding(300, L'.');
  for (const std::wstring& line : lines) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << orv::WideToUtf8(line);
    const std::wstring message = m[4].str();
    // Keeps the unsigned subtractions below from wrapping. The shortest real message, "A 0 " and
    // 300 dots, has 304 characters, and the bound is 303.
    ASSERT_GE(message.size(), padding.size() + 3);
    EXPECT_EQ(message.substr(message.size() - padding.size()), padding);
    seen.insert(message.substr(0, message.size() - padding.size()));
  }
  // What remains as a key is the tag, the number and a space. 300 lines with 300 different keys
  // mean that no message was lost or written twice.
  EXPECT_EQ(seen.size(), 2u * kCount);
  EXPECT_EQ(seen.count(L"A 0 "), 1u);
  EXPECT_EQ(seen.count(L"B " + std::to_wstring(kCount - 1) + L" "), 1u);
}

}  // namespace

// Text in byte buffers (decoding by byte-order mark and by the UTF-16 text test, encoding with or
// without a mark) and text files written or appended.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekFileUtilities.h"

#include "VekTestSupport.h"

using namespace vektest;

namespace {

using F = CVekFileUtilities;
using Bytes = std::vector<BYTE>;


// An empty buffer returns before it is locked. Otherwise the holder keeps the bytes in place until
// they are copied and unlocks on return, so later IsLocked checks see only what the tested call
// left.
Bytes Content(CVekBuf& buf) {
  Bytes out;
  if (buf.GetSize() <= 0) return out;
  CVekLockHolder holder(buf);
  const BYTE* p = buf.GetBuf();
  out.assign(p, p + buf.GetSize());
  return out;
}

// A buffer of the given kind holding the bytes.
std::unique_ptr<CVekBuf> Make(int kind, const Bytes& bytes) {
  // The bytes always go into a heap buffer first, and the requested kind is then built as a copy
  // of it. With no bytes Copy is skipped, so the result comes from a buffer that was never filled.
  CVekBufMalloc heap;
  if (!bytes.empty()) heap.Copy(bytes.data(), (int32_t)bytes.size());
  switch (kind) {
    case 0:
      return std::make_unique<CVekBufMalloc>(heap);
    case 1:
      return std::make_unique<CVekBufSafeArray>(static_cast<const CVekBuf&>(heap));
    default:
      return std::make_unique<CVekBufHGlobal>(static_cast<const CVekBuf&>(heap));
  }
}
// Indexed by the same kind number that Make takes, so the two orders must agree.
const char* const kKindNames[] = {"heap", "array", "global"};

// ---------------------------------------------------------------- decoding

TEST(VekTextContent, FileContentToStringTable) {
  struct Case {
    Bytes bytes;
    // Used only when neither a mark nor the UTF-16 test settles the matter: 1 is 8-bit text, 2
    // little-endian UTF-16, 3 big-endian UTF-16 and 4 UTF-8. The bytes 61 62 63 64 thus give
    // "abcd" under 4, U+6261 U+6463 under 2 and U+6162 U+6364 under 3; 0 and 5 give an empty text.
    int32_t defaultEncoding;
    std::wstring expected;
    Bytes after;  // the buffer afterwards (empty: unchanged)
  } cases[] = {
      // byte-order marks
      {{0xFF, 0xFE, 0x41, 0x00}, 1, L"A", {}},
      {{0xFE, 0xFF, 0x00, 0x41}, 1, L"A", {0xFE, 0xFF, 0x41, 0x00}},  // swapped in the buffer itself
      {{0xEF, 0xBB, 0xBF}, 1, L"", {}},
      {{0xFF, 0xFE}, 1, L"", {}},
      {{0xEF, 0xBB, 0xBF, 0xC3, 0xA9}, 1, L"\u00E9", {}},
      {{0xEF, 0xBB, 0xBF, 0xC3, 0x28}, 1, L"", {}},                  // not UTF-8: empty
      {{0xFF, 0xFE, 0x41, 0x00, 0x42}, 1, L"A", {}},                  // a last odd byte is ignored
      {{0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, 1, std::wstring(L"A\0B", 3), {}},  // NUL units stay
      {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, 1, L"\U0001F600", {}},   // a surrogate pair is one character
      {{0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, 1, L"\U0001F600", {0xFE, 0xFF, 0x3D, 0xD8, 0x00, 0xDE}},
      // the UTF-16 text test
      {{0x41, 0x00, 0x42, 0x00}, 1, L"AB", {}},
      {{0x00, 0x41, 0x00, 0x42}, 1, L"AB", {0x41, 0x00, 0x42, 0x00}},
      // the default encoding
      {{0x61, 0x62, 0x63}, 1, L"abc", {}},
      {{0x61, 0x00, 0x62}, 1, L"a", {}},                              // 8-bit text ends at a NUL
      {{0xC3, 0xA9}, 1, L"\u00E9", {}},                               // the ANSI code page is UTF-8
      {{'c', 'a', 'f', 0xE9, '!'}, 1, L"caf\uFFFD!", {}},             // a stray byte does not lose the text
      {{0x61, 0x62, 0x63, 0x64}, 4, L"abcd", {}},
      {{0x61, 0x62, 0x63, 0x64}, 2, L"\u6261\u6463", {}},
      {{0x61, 0x62, 0x63, 0x64}, 3, L"\u6162\u6364", {0x62, 0x61, 0x64, 0x63}},
      {{0x61, 0x62, 0x63}, 5, L"", {}},
      {{0x61, 0x62, 0x63}, 0, L"", {}},
      {{}, 1, L"", {}},
  };
  for (int kind = 0; kind < 3; ++kind) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(testing::Message() << kKindNames[kind] << " case " << i);
      // A new buffer for each case, since decoding big-endian text changes the bytes it reads.
      std::unique_ptr<CVekBuf> buf = Make(kind, c.bytes);
      EXPECT_EQ(W(F::FileContentToString(*buf, c.defaultEncoding)), c.expected);
      // The swap leaves the mark as it was: FE FF 00 41 becomes FE FF 41 00. Decoding that buffer
      // again would take 41 00 as big-endian, so such a buffer is good for one decoding only.
      EXPECT_EQ(Content(*buf), c.after.empty() ? c.bytes : c.after);
    }
  }
}

// These buffers never held anything, so there may be no memory behind them to lock or read. The
// call must still return an empty text and leave the array unlocked.
TEST(VekTextContent, FileContentToStringOfEmptyBuffersOfEveryKind) {
  CVekBufMalloc heap;
  CVekBufSafeArray array;
  CVekBufHGlobal global;
  EXPECT_EQ(W(F::FileContentToString(heap, 1)), L"");
  EXPECT_EQ(W(F::FileContentToString(array, 1)), L"");
  EXPECT_EQ(W(F::FileContentToString(global, 1)), L"");
  EXPECT_FALSE(array.IsLocked());
}

// ---------------------------------------------------------------- encoding

TEST(VekTextContent, StringToFileContentTable) {
  // The encoding numbers mean the same as in decoding. With a mark, "A" becomes FF FE 41 00 under
  // 2 and FE FF 00 41 under 3; an empty text still gets its mark.
  struct Case {
    std::wstring text;
    int32_t encoding;
    bool mark;
    Bytes expected;
  } cases[] = {
      {L"A", 2, true, {0xFF, 0xFE, 0x41, 0x00}},
      {L"A", 3, true, {0xFE, 0xFF, 0x00, 0x41}},
      {L"A", 4, true, {0xEF, 0xBB, 0xBF, 0x41}},
      {L"A", 4, false, {0x41}},
      {L"A", 1, true, {0x41}},  // 8-bit text has no mark
      {L"\u00E9", 1, false, {0xC3, 0xA9}},
      {L"\u00E9", 3, false, {0x00, 0xE9}},
      {L"\U0001F600", 2, false, {0x3D, 0xD8, 0x00, 0xDE}},
      {L"\U0001F600", 3, false, {0xD8, 0x3D, 0xDE, 0x00}},
      {L"a\r\n", 2, false, {0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00}},  // no terminator, no translation
      {L"", 2, true, {0xFF, 0xFE}},
      {L"", 1, false, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const Case& c = cases[i];
    CVekBufMalloc heap;
    F::StringToFileContent(c.text.c_str(), heap, c.encoding, c.mark);
    EXPECT_EQ(Content(heap), c.expected);
    // The array form takes text once it holds an array.
    CVekBufSafeArray array;
    array.Alloc(0);
    F::StringToFileContent(c.text.c_str(), array, c.encoding, c.mark);
    EXPECT_EQ(Content(array), c.expected);
    // The conversion has to lock the array to write into it, and must release that lock before it
    // returns.
    EXPECT_FALSE(array.IsLocked());
  }
}

// The text is added after what the buffer holds: four bytes from the first call, then 42 00. Only
// the first call asks for a mark, because a mark belongs at the start of the content.
TEST(VekTextContent, StringToFileContentAppends) {
  CVekBufMalloc buf;
  F::StringToFileContent(L"A", buf, 2, true);
  F::StringToFileContent(L"B", buf, 2, false);
  EXPECT_EQ(Content(buf), (Bytes{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}));
}

TEST(VekTextContent, StringToFileContentRefusesAnUnknownEncoding) {
  // The values just outside the valid range of 1 to 4, and a negative one.
  for (int32_t encoding : {0, 5, -1}) {
    CVekBufMalloc buf;
    const CVekException e = CatchVek([&] { F::StringToFileContent(L"A", buf, encoding, true); });
    const std::vector<Entry> entries = Entries(e);
    // The first entry is the cause, code 1010 for an invalid parameter; the second records the
    // exception passing through the method. The buffer stays empty, so not even the requested mark
    // was written.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].code, 1010);
    EXPECT_EQ(entries[0].function, L"CVekFileUtilities::StringToFileContent");
    EXPECT_EQ(buf.GetSize(), 0);
  }
}

// The global-memory form cannot grow, so it cannot take text.
TEST(VekTextContent, StringToFileContentIntoGlobalMemoryFails) {
  CVekBufHGlobal buf;
  const CVekException e = CatchVek([&] { F::StringToFileContent(L"A", buf, 2, false); });
  // The buffer's own refusal to grow reaches the caller as the HRESULT, not as an invalid
  // parameter.
  EXPECT_EQ(e.GetHResult(), E_NOTIMPL);
}

TEST(VekTextContent, RoundTripThroughEveryEncoding) {
  // An accented letter, a line break and a character outside the 16-bit range, so that multi-byte
  // sequences, untranslated CR LF and surrogate pairs are all covered.
  const std::wstring text = L"h\u00E9llo\r\nw\U0001F600rld";
  for (int32_t encoding = 1; encoding <= 4; ++encoding) {
    SCOPED_TRACE(encoding);
    CVekBufMalloc buf;
    F::StringToFileContent(text.c_str(), buf, encoding, true);
    // The default stays 1 throughout. Encodings 2 to 4 are recognised by their marks, which
    // override it; encoding 1 writes no mark and really depends on the default.
    EXPECT_EQ(W(F::FileContentToString(buf, 1)), text);
  }
}

// ---------------------------------------------------------------- text files

class VekTextFile : public orvtest::IsolatedTest {
 protected:
  // A missing file reads as no bytes, just like an empty one; Exists tells the two apart.
  Bytes Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Opening the stream truncates the file, so a test can reuse one name for several contents.
  void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  }
  bool Exists(const std::string& name) { return std::ifstream(Path(name)).good(); }
};

TEST_F(VekTextFile, AppendCreatesFoldersAndMarksOnlyTheNewFile) {
  const std::wstring path = WinPath("a\\b\\log.txt");
  // The third argument asks for appending and the last is the encoding. Neither folder exists yet,
  // so the call has to create both before it can open the file.
  F::WriteTextFile(path.c_str(), L"x", true, 2);
  EXPECT_EQ(Read("a/b/log.txt"), (Bytes{0xFF, 0xFE, 0x78, 0x00}));
  F::WriteTextFile(path.c_str(), L"x", true, 2);
  // The second append adds only 78 00, taking the file from four bytes to six; a repeated mark
  // would make it eight.
  EXPECT_EQ(Read("a/b/log.txt"), (Bytes{0xFF, 0xFE, 0x78, 0x00, 0x78, 0x00}));
}

TEST_F(VekTextFile, WriteReplacesAnExistingFile) {
  // Eight old bytes, longer than either text written below, so a file that was overwritten but not
  // cut short would keep a visible tail.
  Write("f.txt", {'o', 'l', 'd', ' ', 't', 'e', 'x', 't'});
  F::WriteTextFile(WinPath("f.txt").c_str(), L"x", false, 2);
  EXPECT_EQ(Read("f.txt"), (Bytes{0xFF, 0xFE, 0x78, 0x00}));
  F::WriteTextFile(WinPath("f.txt").c_str(), L"x", false, 1);
  EXPECT_EQ(Read("f.txt"), (Bytes{0x78}));
}

// Whether the mark is written depends on the file being empty, not on its being new.
TEST_F(VekTextFile, AppendToAnEmptyFileWritesTheMark) {
  Write("empty.txt", {});
  F::WriteTextFile(WinPath("empty.txt").c_str(), L"x", true, 3);
  EXPECT_EQ(Read("empty.txt"), (Bytes{0xFE, 0xFF, 0x00, 0x78}));
}

// Encoding 0 makes the append follow the start of the existing file. After FE FF the "x" is added
// as 00 78, after FF FE as 78 00, and after a UTF-8 mark or no mark as the single byte 78. No
// second mark is written.
TEST_F(VekTextFile, DetectTakesTheEncodingOfTheFileAppendedTo) {
  struct Case {
    Bytes head;
    Bytes added;
  } cases[] = {
      {{0xEF, 0xBB, 0xBF}, {0x78}},
      {{0xFF, 0xFE, 0x61, 0x00}, {0x78, 0x00}},
      {{0xFE, 0xFF, 0x00, 0x61}, {0x00, 0x78}},
      {{'a', 'b', 'c'}, {0x78}},  // no mark: 8-bit text
  };
  for (const Case& c : cases) {
    Write("d.txt", c.head);
    F::WriteTextFile(WinPath("d.txt").c_str(), L"x", true, 0);
    Bytes expected = c.head;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Read("d.txt"), expected);
  }
}

// Detection on a new file has nothing to go by: the file is made, the text is refused, and the
// error carries the file's name and the text ("%" doubled in the error text).
TEST_F(VekTextFile, DetectOnANewFileFailsWithTheFileAndTheText) {
  const std::wstring path = WinPath("new.txt");
  const CVekException e = CatchVek([&] { F::WriteTextFile(path.c_str(), L"100% done", true, 0); });
  EXPECT_TRUE(Exists("new.txt"));
  EXPECT_EQ(Read("new.txt"), Bytes{});
  const std::vector<Entry> entries = Entries(e);
  // The cause comes first, followed by three propagation entries with code 1005, the last two of
  // them from WriteTextFile. The file name and the text are attached to the cause, where the tests
  // look for them.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].code, 1010);
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::StringToFileContent");
  EXPECT_EQ(entries[0].values.at(L"Filename"), path);
  EXPECT_EQ(entries[0].values.at(L"Content"), L"100% done");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i].code, 1005);
  EXPECT_EQ(entries[2].function, L"CVekFileUtilities::WriteTextFile");
  EXPECT_EQ(entries[3].function, L"CVekFileUtilities::WriteTextFile");
  const std::wstring text = W(e.GetErrorText(7));
  // Only the formatted error text doubles the percent sign; the stored value checked above keeps
  // the single one.
  EXPECT_NE(text.find(L"\tContent:\t100%% done\n"), std::wstring::npos) << CW2A(text.c_str()).m_psz;
}

TEST_F(VekTextFile, APathWithoutFolderFailsBeforeAnyFileIsMade) {
  // A bare file name has no folder part for BuildDirectory to work with, so it refuses before the
  // file is opened. The name is relative, so the last check looks in the current directory.
  const CVekException e = CatchVek([] { F::WriteTextFile(L"vek-textfile-no-folder.txt", L"x", false, 2); });
  const std::vector<Entry> entries = Entries(e);
  // The number of entries is not fixed here; the assertion only makes sure that the first one can
  // be read.
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, 1010);
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::BuildDirectory");
  EXPECT_EQ(entries[0].values.at(L"Filename"), L"vek-textfile-no-folder.txt");
  EXPECT_FALSE(std::ifstream("vek-textfile-no-folder.txt").good());
}

TEST_F(VekTextFile, AFolderInTheWayIsTheWindowsFailure) {
  // A folder already has the file's name, so the path passes the folder step and opening the file
  // is what fails.
  ASSERT_EQ(::mkdir(Path("dir.txt").c_str(), 0700), 0);
  const CVekException e = CatchVek([&] { F::WriteTextFile(WinPath("dir.txt").c_str(), L"x", false, 2); });
  const std::vector<Entry> entries = Entries(e);
  ASSERT_EQ(entries.size(), 3u);
  // A failed system call keeps its Windows code as an HRESULT, here 5 as 0x80070005, in place of
  // the library's own 1010. The cause names WriteTextFile itself and still carries the path.
  EXPECT_EQ(entries[0].code, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::WriteTextFile");
  EXPECT_EQ(entries[0].values.at(L"Filename"), WinPath("dir.txt"));
}

}  // namespace

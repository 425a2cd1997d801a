// The file object: open modes, raw reads and writes, whole-file reads in 64 KiB pieces, and the
// C runtime's texts for its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekFile.h"

#include "VekTestSupport.h"

using namespace vektest;

namespace {

using Bytes = std::vector<BYTE>;


std::wstring CrtText(int error) { return _wcserror(error); }

// The multiplication alone repeats every 256 bytes, so all 64 KiB pieces would look alike. Adding
// i / 251 breaks that: byte 0 is 0, while byte 65536 is 261 & 0xFF = 5. A piece that is repeated,
// lost or put in the wrong place therefore changes the comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (BYTE)((i * 131 + i / 251) & 0xFF);
  return b;
}

// Copies the bytes while the holder keeps the buffer locked, since the pointer is used during that
// time. An empty buffer returns before any lock is taken.
Bytes Content(CVekBuf& buf) {
  Bytes out;
  if (buf.GetSize() <= 0) return out;
  CVekLockHolder holder(buf);
  const BYTE* p = buf.GetBuf();
  out.assign(p, p + buf.GetSize());
  return out;
}

class VekFileTest : public orvtest::IsolatedTest {
 protected:
  // Goes through the standard library and not through CVekFile, so what was written is checked
  // independently. A missing file reads as empty.
  Bytes Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Replaces the earlier content completely, which the tests that write f.bin several times depend
  // on.
  void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  }
  bool IsFolder(const std::string& name) {
    struct stat st;
    return ::stat(Path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// ---------------------------------------------------------------- opening

TEST_F(VekFileTest, OpenForReadingAMissingFileFailsWithFileNotFound) {
  const std::wstring path = WinPath("no\\such.bin");
  CVekFile file;
  const CVekException e = CatchVek([&] { file.Open(path.c_str(), false); });
  const std::vector<Entry> entries = Entries(e);
  // The entries run from the innermost outwards: two from OpenEx, then one from Open. The code of
  // the first is the Windows error 2 in HRESULT form, 0x80070000 + 2.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].description, W(CVekException::FormatErrorMessage(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(entries[0].code, (int32_t)0x80070002);
  EXPECT_EQ(entries[0].function, L"CVekFile::OpenEx");
  EXPECT_EQ(entries[0].values.at(L"File"), path);
  EXPECT_EQ(entries[1].function, L"CVekFile::OpenEx");
  EXPECT_EQ(entries[2].function, L"CVekFile::Open");
  EXPECT_FALSE(IsFolder("no"));  // reading creates nothing
  // The object stays closed.
  BYTE b;
  EXPECT_EQ(Entries(CatchVek([&] { file.ReadBytes(&b, 1); }))[0].code, 2006);
}

TEST_F(VekFileTest, OpenForWritingCreatesTheFolderAndTheFile) {
  CVekFile file;
  file.Open(WinPath("new\\deeper\\f.bin").c_str(), true);
  EXPECT_TRUE(IsFolder("new/deeper"));
  const BYTE data[] = {1, 2, 3};
  file.WriteBytes(data, 3);
  BYTE back[4];
  // Opening for writing allows reading as well, so the result is 0 for the end of the file and not
  // a failure.
  EXPECT_EQ(file.ReadBytes(back, 4), 0);  // the position is after what was written
  // The file object is still open here, so written bytes have to reach the file without waiting
  // for a close.
  EXPECT_EQ(Read("new/deeper/f.bin"), (Bytes{1, 2, 3}));
}

TEST_F(VekFileTest, OpenForWritingKeepsTheContent) {
  Write("f.bin", {1, 2, 3, 4, 5});
  {
    // The inner block ends the object's life before the content is compared. Two bytes are
    // overwritten from the start and the other three stay, so this open must not truncate.
    CVekFile file;
    file.Open(WinPath("f.bin").c_str(), true);
    const BYTE data[] = {9, 9};
    file.WriteBytes(data, 2);
  }
  EXPECT_EQ(Read("f.bin"), (Bytes{9, 9, 3, 4, 5}));
}

TEST_F(VekFileTest, OpenExWithOwnFlags) {
  Write("f.bin", {1, 2, 3, 4, 5});
  CVekFile file;
  // Unlike Open for writing, these flags cut the five old bytes off, so the file ends up as just
  // "ab".
  file.OpenEx(WinPath("f.bin").c_str(), _O_BINARY | _O_WRONLY | _O_TRUNC);
  file.WriteBytes(reinterpret_cast<const BYTE*>("ab"), 2);
  BYTE b[2];
  // A write-only descriptor does not read: the runtime's text for its errno.
  const std::vector<Entry> entries = Entries(CatchVek([&] { file.ReadBytes(b, 2); }));
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, EBADF);
  EXPECT_EQ(entries[0].description, CrtText(EBADF));
  EXPECT_EQ(entries[0].function, L"CVekFile::ReadBytes");
  EXPECT_EQ(Read("f.bin"), (Bytes{'a', 'b'}));
}

TEST_F(VekFileTest, OpenFailuresCarryTheRuntimeText) {
  // A folder opened as a file, and a read-only file opened for writing: EACCES with its text.
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  Write("ro.bin", {1});
  // The owner may read the file but not write to it.
  ASSERT_EQ(::chmod(Path("ro.bin").c_str(), 0400), 0);
  struct Case {
    std::string name;
    bool forWriting;
  } cases[] = {{"dir", false}, {"ro.bin", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVekFile file;
    const std::vector<Entry> entries = Entries(CatchVek([&] { file.Open(WinPath(c.name).c_str(), c.forWriting); }));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].code, EACCES);
    EXPECT_EQ(entries[0].description, CrtText(EACCES));
    EXPECT_EQ(entries[0].function, L"CVekFile::OpenEx");
    // The check for an open file comes before the one for the arguments: on an open file the same
    // call, with no bytes to write, succeeds.
    EXPECT_EQ(Entries(CatchVek([&] { file.WriteBytes(nullptr, 0); }))[0].code, 2006);
  }
}

TEST_F(VekFileTest, OpeningTwiceUsesTheSecondFile) {
  Write("a.bin", {'a'});
  Write("b.bin", {'b'});
  CVekFile file;
  file.Open(WinPath("a.bin").c_str(), false);
  file.Open(WinPath("b.bin").c_str(), false);
  BYTE c = 0;
  EXPECT_EQ(file.ReadBytes(&c, 1), 1);
  EXPECT_EQ(c, 'b');
}

// ---------------------------------------------------------------- without a file

TEST(VekFileClosed, EveryOperationNeedsAnOpenFile) {
  CVekFile file;
  BYTE b[4] = {};
  CVekBufMalloc buf;
  for (auto op : std::vector<std::function<void()>>{[&] { file.WriteBytes(b, 4); }, [&] { file.ReadBytes(b, 4); },
                                                    [&] { file.ReadBytes(buf); }, [&] { file.CheckFileOpen(); }}) {
    const std::vector<Entry> entries = Entries(CatchVek(op));
    // Whichever operation is called, the first entry comes from CheckFileOpen, so all of them fail
    // with the same text and code.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].description, L"File not open.");
    EXPECT_EQ(entries[0].code, 2006);
    EXPECT_EQ(entries[0].function, L"CVekFile::CheckFileOpen");
  }
  // The failed read into the buffer must not have given it any size.
  EXPECT_EQ(buf.GetSize(), 0);
}

// ---------------------------------------------------------------- raw reads and writes

TEST_F(VekFileTest, RawReadsAreSingleReads) {
  Write("f.bin", {1, 2, 3, 4, 5});
  CVekFile file;
  file.Open(WinPath("f.bin").c_str(), false);
  BYTE b[16] = {};
  EXPECT_EQ(file.ReadBytes(b, 2), 2);
  // Five bytes less the two already read leave 3, 4 and 5, so a request for 16 returns 3 and b[0]
  // is 3.
  EXPECT_EQ(file.ReadBytes(b, 16), 3);  // more than remain: what remained
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(file.ReadBytes(b, 16), 0);  // the end
  EXPECT_EQ(file.ReadBytes(b, 0), 0);
}

TEST_F(VekFileTest, RawCallsRefuseBadArguments) {
  CVekFile file;
  file.Open(WinPath("f.bin").c_str(), true);
  BYTE b[4] = {};
  // A negative size is refused, and so is a null pointer with a size above 0. The file is open, so
  // the refusal concerns the arguments alone.
  for (auto op : std::vector<std::function<void()>>{[&] { file.WriteBytes(b, -1); },
                                                    [&] { file.WriteBytes(nullptr, 4); },
                                                    [&] { file.ReadBytes(b, -1); },
                                                    [&] { file.ReadBytes(nullptr, 4); }}) {
    const std::vector<Entry> entries = Entries(CatchVek(op));
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, 1010);
  }
  file.WriteBytes(nullptr, 0);  // nothing to write is no failure
}

// ---------------------------------------------------------------- whole-file reads

TEST_F(VekFileTest, ReadWholeFilesOfManySizes) {
  // The sizes lie around the 64 KiB piece: 65536 fills one exactly, so the end shows only at the
  // next read, and 65537 leaves one byte for a second. 200000 is three full pieces and 3392 bytes.
  for (size_t size : {0, 1, 65535, 65536, 65537, 200000}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size);
    Write("f.bin", data);
    CVekFile file;
    file.Open(WinPath("f.bin").c_str(), false);
    CVekBufMalloc buf;
    EXPECT_EQ(file.ReadBytes(buf), (int64_t)size);
    EXPECT_EQ(buf.GetSize(), (int64_t)size);
    EXPECT_EQ(Content(buf), data);
  }
}

TEST_F(VekFileTest, ReadFromTheCurrentPositionIntoABufferThatHoldsBytes) {
  const Bytes data = Pattern(70000);
  Write("f.bin", data);
  CVekFile file;
  file.Open(WinPath("f.bin").c_str(), false);
  BYTE head[10];
  ASSERT_EQ(file.ReadBytes(head, 10), 10);
  CVekBufMalloc buf(100000);  // its bytes are room, filled from the first
  // The file has 70000 bytes and 10 are already read, leaving 69990. The buffer's size has to come
  // down from 100000 to that, or Content would return stale bytes at the end.
  EXPECT_EQ(file.ReadBytes(buf), 69990);
  EXPECT_EQ(Content(buf), Bytes(data.begin() + 10, data.end()));
}

TEST_F(VekFileTest, ReadIntoAnArrayBuffer) {
  const Bytes data = Pattern(100000);
  Write("f.bin", data);
  CVekFile file;
  file.Open(WinPath("f.bin").c_str(), false);
  CVekBufSafeArray buf;
  EXPECT_EQ(file.ReadBytes(buf), 100000);
  // The read must release any lock it took on the array; Content then takes its own. With 100000
  // bytes the buffer is filled in more than one piece.
  EXPECT_FALSE(buf.IsLocked());
  EXPECT_EQ(Content(buf), data);
}

// A global-memory buffer cannot grow, so it cannot be filled.
TEST_F(VekFileTest, ReadIntoAGlobalMemoryBufferFails) {
  Write("f.bin", Pattern(10));
  CVekFile file;
  file.Open(WinPath("f.bin").c_str(), false);
  CVekBufHGlobal buf;
  const CVekException e = CatchVek([&] { file.ReadBytes(buf); });
  // The buffer's own refusal to grow has to come through the file's read as the result code, even
  // though the file itself is fine and holds 10 bytes.
  EXPECT_EQ(e.GetHResult(), E_NOTIMPL);
}

}  // namespace

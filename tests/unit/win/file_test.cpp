// The Win32 file calls: dispositions, I/O, the read-only attribute under root, moves that lose
// nothing, copies that never follow a planted link, folders and find snapshots.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvWinTest.h"

namespace {

// Every name is relative to the test's folder. W() gives the Windows form for the calls under
// test, while the other helpers go through the host's own file functions, so that results are
// checked independently of those calls.
class FileTest : public orvtest::IsolatedTest {
 protected:
  std::wstring W(const std::string& name) const { return WinPath(name); }
  // Replaces any earlier content. The temporary stream is destroyed at the end of the statement,
  // so the file is written and closed before the next call looks at it.
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  // A missing file reads as an empty string; where that difference matters, the tests ask Exists()
  // as well.
  std::string Get(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Uses lstat, so a symlink counts as existing even when its target does not.
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  // Permission bits of the entry itself, not of a link's target. A missing entry gives 0.
  mode_t Mode(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Identifies the file behind a name, which tells a rename from a copy. A missing entry gives 0.
  ino_t Inode(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The caller owns the returned handle and has to close it; several tests count the live handles
  // at their end.
  HANDLE Open(const std::string& name, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) const {
    return CreateFileW(W(name).c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
  }
  // Makes one read of at most 64 bytes from the current position, so it returns the rest of the
  // file only for short contents. It moves the file pointer, and at the end of the file it gives
  // an empty string.
  std::string ReadAll(HANDLE h) const {
    std::string s(64, '\0');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, s.data(), (DWORD)s.size(), &n, nullptr));
    s.resize(n);
    return s;
  }
  // Treats a short write as a failure, not only a call that returns false.
  void Write(HANDLE h, const std::string& s) const {
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, s.data(), (DWORD)s.size(), &n, nullptr));
    EXPECT_EQ(n, s.size());
  }
};

// ---- CreateFileW

TEST_F(FileTest, DispositionsTable) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // last error after the call
    const char* content;  // what the file holds afterwards (nullptr: it does not exist)
  };
  // Each of the five dispositions appears twice, without and with an existing file. CREATE_ALWAYS
  // and OPEN_ALWAYS succeed on an existing file and still report ERROR_ALREADY_EXISTS, so the last
  // error is checked for successful calls too.
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh name for each case, f0 to f9, keeps one case's file from affecting the next.
    const std::string name = "f" + std::to_string(i++);
    SCOPED_TRACE(name);
    if (c.exists) Put(name, "old");
    // A value that no case expects, so a successful open must itself set the last error to 0.
    SetLastError(12345);
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, c.disposition);
    // Read straight after the open, before another call can change it.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(Exists(name), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(Get(name), c.content);
    }
  }
  // A missing folder on the way gives ERROR_PATH_NOT_FOUND, unlike the missing file in an existing
  // folder in the table above.
  EXPECT_EQ(Open("missing\\x", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open("missing\\x", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // Valid dispositions run from 1 to 5, so these are the nearest values outside.
  for (DWORD bad : {0u, 6u}) {
    EXPECT_EQ(Open("f0", GENERIC_READ, bad), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Open("f0", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);  // truncation needs write access
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileW(L"D:\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // Successful opens were closed and failed ones must not leave an entry in the handle table.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::File), 0u);
}

TEST_F(FileTest, FoldersNeedBackupSemantics) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_EQ(Open("dir", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open("dir", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // For CREATE_NEW the name being taken counts first, so the error differs from the two opens
  // above.
  EXPECT_EQ(Open("dir", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // With the backup flag a folder opens whatever access is asked for, but the handle still refuses
  // to read or write data.
  for (DWORD access : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE, (DWORD)FILE_READ_ATTRIBUTES}) {
    HANDLE h = Open("dir", access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char c;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, &c, 1, &n, nullptr));
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = Open("data", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Write(h, "hello world");
  // A marker that the call must overwrite with 0, even though the size fits in the low part.
  DWORD high = 77;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  // The write left the pointer at 11, so without going back the read would find nothing.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_EQ(ReadAll(h), "hello world");
  EXPECT_EQ(ReadAll(h), "");  // at the end: TRUE with 0 bytes
  // 11 - 5 = 6, the start of "world". Reading it brings the pointer back to 11, so the same step
  // from the current position lands on 6 again.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(ReadAll(h), "world");
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), 6u);
  // Cuts the file at the pointer, which is at 6, so "hello " remains.
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 6);
  EXPECT_TRUE(FlushFileBuffers(h));

  // Negative positions are refused and the pointer stays.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  // Moving by 0 from the current position reports the pointer without changing it.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);
  // The valid starting points are 0, 1 and 2, so 3 is the first unknown one.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 3), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  // Beyond 4 GiB (sparse): the high parts carry it, and without one the move is refused.
  LARGE_INTEGER far;
  // 5 GiB is 5368709120, that is 1 in the high 32 bits and 0x40000000 in the low ones.
  far.QuadPart = (5ll << 30);
  LARGE_INTEGER now{};
  ASSERT_TRUE(SetFilePointerEx(h, far, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, far.QuadPart);
  Write(h, "!");
  // One byte written at 5 GiB makes the size 5 GiB + 1. The cast keeps the low part, 0x40000001,
  // and the 1 above it arrives in high.
  EXPECT_EQ(GetFileSize(h, &high), (DWORD)((5ull << 30) + 1));
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Goes in as the high part of the distance and comes back as the high part of the new position,
  // so it has to be set before each call.
  LONG hi = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &hi, FILE_CURRENT), (DWORD)((5ull << 30) + 1));  // did not move
  EXPECT_EQ(hi, 1);
  // A low part of 0xFFFFFFFF is a position, told apart by a last error of 0.
  hi = 0;
  // A marker that the successful call must replace with 0, because its return value is the same as
  // the failure value.
  SetLastError(99);
  // With a high part given, the low part is unsigned: the position is 4294967295 and not -1.
  EXPECT_EQ(SetFilePointer(h, (LONG)0xFFFFFFFF, &hi, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(hi, 0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, BadHandlesAndArguments) {
  Put("data", "abc");
  HANDLE r = Open("data", GENERIC_READ, OPEN_EXISTING);
  HANDLE w = Open("data", GENERIC_WRITE, OPEN_EXISTING);
  // Three handles on one file with different rights, so each refusal below comes from the handle's
  // access and not from the file.
  HANDLE a = Open("data", FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = 0;
  OVERLAPPED ov{};
  // A request with an OVERLAPPED structure is refused, even on a handle that has the right access.
  EXPECT_FALSE(ReadFile(r, buf, 1, &n, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(w, buf, 1, &n, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Without an OVERLAPPED structure the byte count has nowhere else to go, so its pointer is
  // required.
  EXPECT_FALSE(ReadFile(r, buf, 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));  // opened for writing only
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(a, buf, 1, &n, nullptr));  // attributes only
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Asking for the size needs no right to read data; "abc" is 3 bytes long.
  EXPECT_EQ(GetFileSize(a, nullptr), 3u);

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Null, the invalid marker, a live handle of another kind and a value that belongs to no open
  // handle must all fail alike, in the file calls and in FindClose.
  for (HANDLE bad : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, event, (HANDLE)(uintptr_t)0x7777770}) {
    EXPECT_FALSE(ReadFile(bad, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(bad, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  LARGE_INTEGER li;
  // First a good handle with no place for the result, then a good place with the wrong kind of
  // handle. The event must stay open until the second check.
  EXPECT_FALSE(GetFileSizeEx(r, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetFileSizeEx(event, &li));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(event);
  // Still the three opened above: the refused calls neither closed one nor added one.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::File), 3u);
  for (HANDLE h : {r, w, a}) EXPECT_TRUE(CloseHandle(h));
  // A closed handle's old value must not reach the file again.
  EXPECT_FALSE(ReadFile(r, buf, 1, &n, nullptr));  // closed
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::File), 0u);
}

// ---- the read-only attribute, which must hold although the tests run as root

TEST_F(FileTest, ReadOnlyAttributeHoldsForEveryWriter) {
  // Root is not held back by permission bits, so a refusal here has to come from the file calls
  // checking the attribute themselves.
  Put("ro", "keep");
  Put("other", "other");
  ASSERT_TRUE(SetFileAttributesW(W("ro").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(W("ro").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);
  // The attribute is stored as the absence of write permission for owner, group and others.
  EXPECT_EQ(Mode("ro") & 0222, 0u);

  // CREATE_NEW is left out because it fails on any existing file, read-only or not. The two
  // truncating dispositions must be refused before they empty the file.
  for (DWORD disposition : {(DWORD)OPEN_EXISTING, (DWORD)OPEN_ALWAYS, (DWORD)CREATE_ALWAYS, (DWORD)TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    EXPECT_EQ(Open("ro", GENERIC_WRITE, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  }
  // Deleting, replacing by a move and overwriting by a copy would each destroy the content without
  // opening the file for writing first.
  EXPECT_FALSE(DeleteFileW(W("ro").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(W("other").c_str(), W("ro").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(W("other").c_str(), W("ro").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Both sides are checked: the protected file keeps its content, and the refused move must not
  // have consumed its source.
  EXPECT_EQ(Get("ro"), "keep");
  EXPECT_EQ(Get("other"), "other");

  HANDLE h = Open("ro", GENERIC_READ, OPEN_EXISTING);  // reading is fine
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(h), "keep");
  CloseHandle(h);
  // A read-only file may still be moved (renamed), as on the other platform.
  EXPECT_TRUE(MoveFileW(W("ro").c_str(), W("ro2").c_str()));
  EXPECT_EQ(GetFileAttributesW(W("ro2").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);

  // Once the attribute is gone, the truncating open and the deletion that were refused above must
  // succeed, so the attribute was their only obstacle.
  ASSERT_TRUE(SetFileAttributesW(W("ro2").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(W("ro2").c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
  h = Open("ro2", GENERIC_WRITE, TRUNCATE_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(W("ro2").c_str()));
}

TEST_F(FileTest, CreatingWithTheReadOnlyAttribute) {
  HANDLE h = Open("new", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The attribute binds later opens, not the handle that created the file; otherwise a read-only
  // file could not be given content.
  Write(h, "first");  // the creating handle may write
  CloseHandle(h);
  EXPECT_EQ(Get("new"), "first");
  EXPECT_EQ(GetFileAttributesW(W("new").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);
  // The second open asks for the same access as the first and fails, because the file now exists
  // as read-only.
  EXPECT_EQ(Open("new", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// ---- delete, move, copy

TEST_F(FileTest, DeleteFileErrors) {
  Put("f", "x");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Put("target", "t");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // A folder is denied, a regular file used as a folder counts as a missing path, and a wildcard
  // is an invalid name and not a pattern to delete by.
  const std::pair<std::string, DWORD> failures[] = {
      {"missing", ERROR_FILE_NOT_FOUND}, {"nodir\\f", ERROR_PATH_NOT_FOUND}, {"dir", ERROR_ACCESS_DENIED},
      {"f\\x", ERROR_PATH_NOT_FOUND},    {"*", ERROR_INVALID_NAME},
  };
  for (const auto& [name, error] : failures) {
    EXPECT_FALSE(DeleteFileW(W(name).c_str())) << name;
    // The loop's error is compared for each name separately, since the calls differ only in why
    // they fail.
    EXPECT_EQ(GetLastError(), error) << name;
  }
  EXPECT_TRUE(DeleteFileW(W("link").c_str()));  // the link, not its target
  EXPECT_FALSE(Exists("link"));
  // Following the link would have removed this file and left the link.
  EXPECT_EQ(Get("target"), "t");
  EXPECT_TRUE(DeleteFileW(W("f").c_str()));
  EXPECT_FALSE(Exists("f"));
}

TEST_F(FileTest, MoveFileNeverOverwrites) {
  Put("a", "A");
  Put("b", "B");
  EXPECT_FALSE(MoveFileW(W("a").c_str(), W("b").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // With no flags the extended call must protect an existing destination just as the plain one
  // does.
  EXPECT_FALSE(MoveFileExW(W("a").c_str(), W("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Get("a"), "A");
  EXPECT_EQ(Get("b"), "B");
  // Not even an empty folder is replaced by a folder.
  ASSERT_EQ(mkdir(Path("d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("d2").c_str(), 0755), 0);
  // A plain POSIX rename would replace an empty folder without complaint, so the refusal has to be
  // arranged for explicitly.
  EXPECT_FALSE(MoveFileW(W("d1").c_str(), W("d2").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);

  EXPECT_FALSE(MoveFileW(W("missing").c_str(), W("c").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // The source exists and only the destination's folder is missing; the failed move must leave the
  // source where it is.
  EXPECT_FALSE(MoveFileW(W("a").c_str(), W("nodir\\c").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Get("a"), "A");

  EXPECT_TRUE(MoveFileW(W("a").c_str(), W("c").c_str()));
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Get("c"), "A");
  // The folder now has content, which shows that a move to a free name takes everything inside
  // along.
  Put("d1/inner", "i");
  EXPECT_TRUE(MoveFileW(W("d1").c_str(), W("d3").c_str()));
  EXPECT_EQ(Get("d3/inner"), "i");
}

TEST_F(FileTest, MoveFileExReplacesInOneRename) {
  Put("src", "new");
  Put("dst", "old");
  // Taken before the move, because afterwards the name src no longer leads to the file.
  const ino_t srcInode = Inode("src");
  ASSERT_TRUE(MoveFileExW(W("src").c_str(), W("dst").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(Exists("src"));
  EXPECT_EQ(Get("dst"), "new");
  EXPECT_EQ(Inode("dst"), srcInode);  // renamed into place, not copied over the old one

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Put("file", "f");
  // The replace flag covers a file replacing a file. A file onto a folder and a folder onto a file
  // are both denied, and both entries stay.
  EXPECT_FALSE(MoveFileExW(W("file").c_str(), W("dir").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(W("dir").c_str(), W("file").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists("dir"));
  EXPECT_EQ(Get("file"), "f");
  EXPECT_FALSE(MoveFileExW(W("file").c_str(), W("x").c_str(), 0x4));  // delay-until-reboot: not here
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // A null destination is refused as a bad parameter, and the check below shows that the source
  // was not deleted.
  EXPECT_FALSE(MoveFileExW(W("file").c_str(), nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Get("file"), "f");
}

// A second file system for the cross-device paths: /dev/shm when it is one.
class CrossDeviceTest : public FileTest {
 protected:
  // Sets up the far folder only where moves really cross file systems. If the test is skipped,
  // other_ stays empty and TearDown has nothing of its own to remove.
  void SetUp() override {
    FileTest::SetUp();
    struct stat a, b;
    // Equal device numbers mean one file system, where a move would be a simple rename and the
    // copying path would never run.
    if (stat("/dev/shm", &b) != 0 || stat(Dir().c_str(), &a) != 0 || a.st_dev == b.st_dev)
      GTEST_SKIP() << "no second file system";
    // The process id separates test programs running at once, and the counter separates tests
    // within one program.
    other_ = "/dev/shm/orvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    // Clears what an earlier run with the same process id may have left, or mkdir would fail on
    // the existing folder.
    std::filesystem::remove_all(other_);
    ASSERT_EQ(mkdir(other_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The far folder lies outside the test's own folder, so it is removed here. The check for an
    // empty name matters after a skipped SetUp.
    if (!other_.empty()) std::filesystem::remove_all(other_);
    FileTest::TearDown();
  }
  // The Windows form of a far name for the calls under test; FarPath() gives the host's form of
  // the same name for checking.
  std::wstring Far(const std::string& name) const { return orvtest::ToWin(other_ + "/" + name); }
  std::string FarPath(const std::string& name) const { return other_ + "/" + name; }
  // Sorted because a directory is listed in no particular order. The tests compare the whole list,
  // so a forgotten temporary file would show.
  std::vector<std::string> FarNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(other_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string other_;
  // Shared by all tests of this class in the process and raised once for each set-up that is not
  // skipped.
  static inline int counter_ = 0;
};

TEST_F(CrossDeviceTest, FileIsCopiedThenDeleted) {
  Put("f", "payload");
  // Set explicitly so that the check on the far side shows the mode being carried over and not a
  // default.
  ASSERT_EQ(chmod(Path("f").c_str(), 0640), 0);
  // The extended call without flags may not copy between file systems, while the plain call below
  // may. The refusal must leave the source in place.
  EXPECT_FALSE(MoveFileExW(W("f").c_str(), Far("f").c_str(), 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(Get("f"), "payload");

  ASSERT_TRUE(MoveFileW(W("f").c_str(), Far("f").c_str()));
  EXPECT_FALSE(Exists("f"));
  std::ifstream in(FarPath("f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
  struct stat st;
  ASSERT_EQ(stat(FarPath("f").c_str(), &st), 0);
  // The copy is a new file, so its mode has to be set by the move.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(FarNames(), std::vector<std::string>{"f"});  // no temporary left behind
}

TEST_F(CrossDeviceTest, FailedMoveLosesNothing) {
  Put("f", "mine");
  std::ofstream(FarPath("f")) << "theirs";
  // The destination is taken, so the move must fail before it copies over the other file or
  // deletes the source.
  EXPECT_FALSE(MoveFileW(W("f").c_str(), Far("f").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Get("f"), "mine");
  std::ifstream in(FarPath("f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  // The failed attempt may not leave a partial copy beside the existing file.
  EXPECT_EQ(FarNames(), std::vector<std::string>{"f"});

  // Both permissions are needed here: one to replace the existing file, the other to copy between
  // file systems.
  ASSERT_TRUE(MoveFileExW(W("f").c_str(), Far("f").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  // A new stream, because the first one has already read the old content to its end.
  std::ifstream again(FarPath("f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "mine");
  EXPECT_FALSE(Exists("f"));

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Only files are carried over by copying; a folder is refused and stays whole.
  EXPECT_FALSE(MoveFileW(W("dir").c_str(), Far("dir").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(Exists("dir"));
}

TEST_F(FileTest, CopyKeepsContentAndMode) {
  Put("src", "content");
  ASSERT_EQ(chmod(Path("src").c_str(), 0640), 0);
  ASSERT_TRUE(CopyFileW(W("src").c_str(), W("dst").c_str(), TRUE));
  EXPECT_EQ(Get("dst"), "content");
  EXPECT_EQ(Mode("dst"), 0640u);

  // 16 characters against the 7 of "content": if the copy below did not cut the file, the old tail
  // would remain.
  Put("dst", "older and longer");
  // TRUE forbids overwriting, so the call fails and the longer text has to survive it.
  EXPECT_FALSE(CopyFileW(W("src").c_str(), W("dst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("dst"), "older and longer");
  ASSERT_TRUE(CopyFileW(W("src").c_str(), W("dst").c_str(), FALSE));
  EXPECT_EQ(Get("dst"), "content");

  // The read-only attribute travels with the mode.
  ASSERT_TRUE(SetFileAttributesW(W("src").c_str(), FILE_ATTRIBUTE_READONLY));
  // The copy's read-only state comes from the source's missing write bits.
  ASSERT_TRUE(CopyFileW(W("src").c_str(), W("rocopy").c_str(), TRUE));
  EXPECT_EQ(GetFileAttributesW(W("rocopy").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Pairs of source and destination with the expected error. Overwriting is allowed in all of
  // them, so no refusal is due merely to an existing destination.
  const std::pair<std::pair<std::string, std::string>, DWORD> failures[] = {
      {{"missing", "x"}, ERROR_FILE_NOT_FOUND},
      {{"nodir\\missing", "x"}, ERROR_PATH_NOT_FOUND},
      {{"dir", "x"}, ERROR_ACCESS_DENIED},
      {{"dst", "dir"}, ERROR_ACCESS_DENIED},
      {{"dst", "nodir\\x"}, ERROR_PATH_NOT_FOUND},
      {{"dst", "dst"}, ERROR_ACCESS_DENIED},  // onto itself: would empty it
  };
  for (const auto& [paths, error] : failures) {
    SCOPED_TRACE(paths.first + " -> " + paths.second);
    EXPECT_FALSE(CopyFileW(W(paths.first).c_str(), W(paths.second).c_str(), FALSE));
    EXPECT_EQ(GetLastError(), error);
  }
  // Copying a file onto itself would lose everything if the destination were emptied first.
  EXPECT_EQ(Get("dst"), "content");
  // Three failures name x as destination, and none of them may create it before noticing that the
  // source is unusable.
  EXPECT_FALSE(Exists("x"));
}

TEST_F(FileTest, CopyFileNeverFollowsALinkAtTheDestination) {
  Put("src", "attacker wants this written");
  Put("victim", "precious");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("planted").c_str()), 0);
  // Overwriting is allowed here, so the refusal is about the link itself. With overwriting
  // forbidden, below, the link already counts as an existing file.
  EXPECT_FALSE(CopyFileW(W("src").c_str(), W("planted").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(W("src").c_str(), W("planted").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // The target does not exist, so a copy that followed the link would create it. That case needs
  // its own check, as no existing file would be changed.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_FALSE(CopyFileW(W("src").c_str(), W("dangling").c_str(), FALSE));
  EXPECT_EQ(Get("victim"), "precious");
  EXPECT_FALSE(Exists("nowhere"));
}

// ---- folders

TEST_F(FileTest, CreateAndRemoveDirectory) {
  ASSERT_TRUE(CreateDirectoryW(W("d").c_str(), nullptr));
  struct stat st;
  ASSERT_EQ(stat(Path("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Creating a folder that exists is an error and not a silent success.
  EXPECT_FALSE(CreateDirectoryW(W("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(W("nodir\\d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // The root of the drive is always there, so it gives the same error as the existing folder
  // above.
  EXPECT_FALSE(CreateDirectoryW(L"C:\\", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);

  Put("d/inner", "i");
  // Removal is not recursive: the folder and the file in it must both survive.
  EXPECT_FALSE(RemoveDirectoryW(W("d").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(W("missing").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RemoveDirectoryW(W("nodir\\x").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // The entry exists but is a file, which is told apart from a name or a path that is missing.
  EXPECT_FALSE(RemoveDirectoryW(W("d\\inner").c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);

  // A symlink to a folder is unlinked, and what it points to is untouched.
  ASSERT_EQ(symlink(Path("d").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryW(W("link").c_str()));
  EXPECT_FALSE(Exists("link"));
  // The folder behind the link is still there with its file.
  EXPECT_EQ(Get("d/inner"), "i");

  // The folder was refused earlier only because of this file; once it is gone the removal
  // succeeds.
  ASSERT_TRUE(DeleteFileW(W("d\\inner").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(W("d").c_str()));
  EXPECT_FALSE(Exists("d"));
}

// ---- find

std::vector<std::wstring> FindAll(const std::wstring& pattern, std::vector<WIN32_FIND_DATAW>* data = nullptr) {
  // Collects the names in the order delivered and, if asked, the full entries at the same indexes.
  // A failed first call gives an empty list whatever the reason, so tests of error codes call
  // FindFirstFileW themselves.
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  // The first call has already filled in an entry, so it is stored before the next one is asked
  // for.
  do {
    names.push_back(fd.cFileName);
    if (data) data->push_back(fd);
  } while (FindNextFileW(h, &fd));
  // Checked before the handle is closed, because it shows that the loop ended at the last entry
  // and not on some other failure.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return names;
}

// Supplies a folder with one entry of each kind that the find tests need: plain files of different
// sizes, a read-only file, a folder and a symlink to that folder.
class FindTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    Put("d/b.txt", "bb");
    Put("d/a.txt", "a");
    // The capital letter makes the sort order and the case-sensitive matching visible.
    Put("d/C.txt", "ccc");
    Put("d/r.txt", "r");
    // Made read-only through its mode, so the attribute has to be derived from the missing write
    // bits.
    ASSERT_EQ(chmod(Path("d/r.txt").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("d/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("d/sub").c_str(), Path("d/link").c_str()), 0);
  }
  std::wstring D(const std::string& pattern) const { return W("d\\" + pattern); }
};

TEST_F(FindTest, SortedSnapshotWithAttributes) {
  std::vector<WIN32_FIND_DATAW> data;
  const std::vector<std::wstring> names = FindAll(D("*"), &data);
  // The order follows character codes: the dot entries come first, and "C.txt" precedes "a.txt"
  // because capitals sort before small letters.
  const std::vector<std::wstring> expected = {L".", L"..", L"C.txt", L"a.txt", L"b.txt", L"link", L"r.txt", L"sub"};
  // Must stop the test when it fails, since the lookups below rely on every name being present.
  ASSERT_EQ(names, expected);
  // Returns the whole entry for a name, using its position in names as the index into data. The
  // name has to be in the list, or the index would lie past the end.
  auto attrs = [&](const wchar_t* n) { return data[std::find(names.begin(), names.end(), n) - names.begin()]; };
  EXPECT_EQ(attrs(L"a.txt").dwFileAttributes, (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(attrs(L"C.txt").nFileSizeLow, 3u);
  EXPECT_EQ(attrs(L"C.txt").nFileSizeHigh, 0u);
  EXPECT_EQ(attrs(L"r.txt").dwFileAttributes, (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(attrs(L"sub").dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(attrs(L"link").dwFileAttributes, (DWORD)FILE_ATTRIBUTE_REPARSE_POINT);  // never a folder
  EXPECT_EQ(attrs(L"a.txt").cAlternateFileName[0], L'\0');
  struct stat st;
  ASSERT_EQ(stat(Path("d/b.txt").c_str(), &st), 0);
  // The time arrives as two 32-bit halves, which are joined before any arithmetic.
  const uint64_t ft = ((uint64_t)attrs(L"b.txt").ftLastWriteTime.dwHighDateTime << 32) |
                      attrs(L"b.txt").ftLastWriteTime.dwLowDateTime;
  // The stamp counts units of 100 ns from 1601. Dividing by 10000000 gives seconds, and
  // 11644473600 seconds lie between 1601 and 1970, where the host's times begin.
  EXPECT_EQ(ft / 10000000ull - 11644473600ull, (uint64_t)st.st_mtim.tv_sec);

  // The snapshot is taken at the first call: later changes do not show.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(D("*.txt").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, L"C.txt");
  // Added and removed while the search is open: "0.txt" matches the pattern but must not appear,
  // and "b.txt" must still be delivered although it is gone.
  Put("d/0.txt", "late");
  ASSERT_EQ(unlink(Path("d/b.txt").c_str()), 0);
  std::vector<std::wstring> rest;
  while (FindNextFileW(h, &fd)) rest.push_back(fd.cFileName);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  EXPECT_EQ(rest, (std::vector<std::wstring>{L"a.txt", L"b.txt", L"r.txt"}));
  // Asking again at the end repeats the answer and does not start over.
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // After closing, the error changes from the end of the list to an invalid handle, and a second
  // close fails as well.
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Find), 0u);
}

TEST_F(FindTest, OneHandleDrainedByManyThreadsYieldsEachEntryOnce) {
  // None of the entries made in SetUp starts with n, so the pattern below finds these 200 and
  // nothing else.
  for (int i = 0; i < 200; ++i) Put("d/n" + std::to_string(i), "");
  WIN32_FIND_DATAW first;
  // This call already takes one entry, which leaves 199 for the threads.
  HANDLE h = FindFirstFileW(D("n*").c_str(), &first);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One list for each thread, so no lock is needed in the test. The outer vector keeps its size
  // while the threads hold references into it.
  std::vector<std::vector<std::wstring>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g, h] {
      WIN32_FIND_DATAW fd;
      while (FindNextFileW(h, &fd)) g.push_back(fd.cFileName);
    });
  // The lists may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  std::vector<std::wstring> all{first.cFileName};
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Sorting puts equal names side by side, so 200 names without two equal neighbours means that
  // each entry came out exactly once.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_TRUE(FindClose(h));
}

TEST_F(FindTest, PatternsTable) {
  // Expected lists are in the snapshot's order. "*.*" also matches names without a dot, such as
  // "sub", and "?" finds only ".", the one entry with a single character.
  const std::pair<const char*, std::vector<std::wstring>> cases[] = {
      {"*.txt", {L"C.txt", L"a.txt", L"b.txt", L"r.txt"}},
      {"*.*", {L".", L"..", L"C.txt", L"a.txt", L"b.txt", L"link", L"r.txt", L"sub"}},
      {"?.txt", {L"C.txt", L"a.txt", L"b.txt", L"r.txt"}},
      {"?", {L"."}},
      {"s*", {L"sub"}},
      {"*b*", {L"b.txt", L"sub"}},
      {"c.*", {}},  // case counts
      {"*.TXT", {}},
      {"a.txt", {L"a.txt"}},  // no wildcard: the entry itself, without "." and ".."
      {"sub", {L"sub"}},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(FindAll(D(pattern)), expected) << pattern;
}

TEST_F(FindTest, Errors) {
  WIN32_FIND_DATAW fd;
  // A wildcard is accepted in the last part of a path only. A trailing separator finds nothing,
  // whichever slash is used, and a file used as a folder counts as a missing path.
  const std::pair<std::wstring, DWORD> failures[] = {
      {D("nothing*"), ERROR_FILE_NOT_FOUND},   {D("missing"), ERROR_FILE_NOT_FOUND},
      {W("d\\"), ERROR_FILE_NOT_FOUND},        {W("d/"), ERROR_FILE_NOT_FOUND},
      {W("nodir\\*"), ERROR_PATH_NOT_FOUND},   {W("nodir\\x"), ERROR_PATH_NOT_FOUND},
      {W("d\\a.txt\\*"), ERROR_PATH_NOT_FOUND}, {W("*\\a.txt"), ERROR_INVALID_NAME},
      {W("d\\a<*"), ERROR_INVALID_NAME},       {L"D:\\*", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& [pattern, error] : failures) {
    // The trace takes narrow text, so the wide pattern is converted first.
    SCOPED_TRACE(orv::WideToUtf8(pattern));
    EXPECT_EQ(FindFirstFileW(pattern.c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), error);
  }
  // The pattern is a good one, so only the missing result buffer can be refused.
  EXPECT_EQ(FindFirstFileW(D("*").c_str(), nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // No failed search may leave a handle, since the caller received none to close.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Find), 0u);
}

// ---- attributes

TEST_F(FileTest, AttributesAndTheirErrors) {
  Put("f", "12345");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(W("f").c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(W("dir").c_str()), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  // A link to a folder is reported as a link only. A caller that walks folders relies on this to
  // avoid going through it.
  EXPECT_EQ(GetFileAttributesW(W("link").c_str()), (DWORD)FILE_ATTRIBUTE_REPARSE_POINT);
  const std::pair<std::string, DWORD> failures[] = {
      {"missing", ERROR_FILE_NOT_FOUND}, {"nodir\\x", ERROR_PATH_NOT_FOUND}, {"a?", ERROR_INVALID_NAME}};
  // Reading and setting attributes must explain each bad name with the same error.
  for (const auto& [name, error] : failures) {
    EXPECT_EQ(GetFileAttributesW(W(name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_EQ(GetLastError(), error) << name;
    EXPECT_FALSE(SetFileAttributesW(W(name).c_str(), FILE_ATTRIBUTE_NORMAL)) << name;
    EXPECT_EQ(GetLastError(), error) << name;
  }
  EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

  WIN32_FILE_ATTRIBUTE_DATA ad{};
  ASSERT_TRUE(GetFileAttributesExW(W("f").c_str(), GetFileExInfoStandard, &ad));
  EXPECT_EQ(ad.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ad.nFileSizeLow, 5u);
  EXPECT_FALSE(GetFileAttributesExW(W("missing").c_str(), GetFileExInfoStandard, &ad));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // The file exists, so the refusal is about the information level.
  EXPECT_FALSE(GetFileAttributesExW(W("f").c_str(), GetFileExMaxInfoLevel, &ad));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  // Read-only clears every write bit; clearing it gives the owner write access back.
  ASSERT_EQ(chmod(Path("f").c_str(), 0666), 0);
  // 0666 without its write bits is 0444. The archive flag given along with it leaves no trace in
  // the mode.
  ASSERT_TRUE(SetFileAttributesW(W("f").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(Mode("f"), 0444u);
  ASSERT_TRUE(SetFileAttributesW(W("f").c_str(), FILE_ATTRIBUTE_NORMAL));
  // Only the owner's write bit returns, 0444 + 0200 = 0644, so the original 0666 is not restored.
  EXPECT_EQ(Mode("f"), 0644u);
}

}  // namespace

namespace {

// The walk a recursive delete makes: find on "<dir>\*" in long-path form, clear read-only on
// every non-folder entry, delete it, recurse into folders, then remove the folder.
bool DeleteTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  // A failure here is not reported by itself. For a missing folder the walk is skipped, and the
  // removal at the end returns false.
  HANDLE h = FindFirstFileW((L"\\\\?\\" + dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    // The first failure ends the loop, and it is passed up through every level of the recursion.
    bool ok = true;
    do {
      const std::wstring name = fd.cFileName;
      // Without this the walk would recurse into the folder itself and its parent. In a do loop,
      // continue still runs the condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = dir + L"\\" + name;
      // A symlink carries no folder attribute, even when it points to one, so it takes the other
      // branch and is deleted as an entry without being entered.
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        ok = DeleteTree(child);
      else
        ok = _wchmod((L"\\\\?\\" + child).c_str(), _S_IREAD | _S_IWRITE) == 0 &&
             DeleteFileW((L"\\\\?\\" + child).c_str());
    } while (ok && FindNextFileW(h, &fd));
    // Closed on success and on failure alike. While it is open, each deeper level holds a search
    // handle of its own.
    FindClose(h);
    if (!ok) return false;
  }
  // Works only on an empty folder, so an entry that the walk missed makes the result false and is
  // not lost.
  return RemoveDirectoryW(dir.c_str());
}

TEST_F(FileTest, RecursiveDeleteStaysInsideItsFolder) {
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  Put("outside/precious", "p");
  // Read-only on purpose: the walk clears that attribute on what it deletes, so following the link
  // to this file would be visible afterwards.
  ASSERT_TRUE(SetFileAttributesW(W("outside\\precious").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
  Put("tree/sub/ro", "r");
  // Must not stop the walk, which has to make the file writable before deleting it.
  ASSERT_TRUE(SetFileAttributesW(W("tree\\sub\\ro").c_str(), FILE_ATTRIBUTE_READONLY));
  // Three links, to a folder, to a file and to nothing. Clearing read-only has to succeed on each
  // of them without reaching through it, or the deletion would stop there.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/precious").c_str(), Path("tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("tree/dangling").c_str()), 0);

  // True means that every level was emptied and removed, the links included.
  EXPECT_TRUE(DeleteTree(W("tree")));
  EXPECT_FALSE(Exists("tree"));
  // Nothing outside was entered, emptied or made writable.
  EXPECT_EQ(Get("outside/precious"), "p");
  EXPECT_EQ(GetFileAttributesW(W("outside\\precious").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteTree(W("tree")));  // gone: false
}

}  // namespace

// The C runtime's descriptor and stream calls: the other platform's flag values translated, the
// read-only rules, 64-bit stat, and the stream modes.
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

namespace {

// Gives each test two views of one file. The calls under test take the Windows form from W(),
// while Put, Get, Exists and Mode reach the same name through plain Linux calls, so a result is
// checked without relying on the code being tested.
class CrtIoTest : public orvtest::IsolatedTest {
 protected:
  std::wstring W(const std::string& name) const { return WinPath(name); }
  void Put(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is written out when
    // Put returns.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }
  mode_t Mode(const std::string& name) const {
    struct stat st;
    // The mask drops the file type and keeps the permission bits. A missing file gives 0.
    return stat(Path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Opens with _wsopen_s and reports errno (0 on success).
  int OpenErr(const std::string& name, int oflag, int pmode = _S_IREAD | _S_IWRITE) const {
    // Starts at a value that is neither -1 nor likely to be handed out, so a failed open must be
    // seen to overwrite it.
    int fd = 99;
    const errno_t e = _wsopen_s(&fd, W(name).c_str(), oflag, _SH_DENYNO, pmode);
    if (e == 0) {
      EXPECT_GE(fd, 0);
      _close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      // A failure is reported twice, as the return value and in errno, and the two must agree.
      EXPECT_EQ(errno, e);
    }
    return e;
  }
};

TEST_F(CrtIoTest, CreateWriteOnlyReallyCreates) {
  // 0x101: _O_CREAT is 0x100, which Linux would read as O_NOCTTY and create nothing.
  const int fd = _wopen(W("new").c_str(), _O_CREAT | _O_WRONLY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_write(fd, "abc", 3), 3);
  // No flag asked for this: descriptors are close-on-exec by default, so a program started later
  // does not inherit them.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(Get("new"), "abc");
}

TEST_F(CrtIoTest, FlagsTable) {
  struct Case {
    const char* name;
    bool exists;
    int oflag;
    int error;
    const char* content;  // afterwards; nullptr: missing
  };
  // Case f sets the write-only and read-write bits together, which names no access mode. Case g
  // finds its file present, so the exclusive create fails with EEXIST and "old" survives. Case m
  // asks a read-only open to truncate and is refused.
  const Case cases[] = {
      {"a", false, _O_RDONLY, ENOENT, nullptr},
      {"b", true, _O_RDONLY | _O_BINARY, 0, "old"},
      {"c", true, _O_RDONLY | _O_TEXT, EINVAL, "old"},  // no text translation here
      {"d", false, _O_WRONLY | _O_CREAT | _O_TEXT, EINVAL, nullptr},
      {"e", true, _O_RDONLY | _O_WTEXT, EINVAL, "old"},
      {"f", true, 0x3, EINVAL, "old"},
      {"g", true, _O_WRONLY | _O_CREAT | _O_EXCL, EEXIST, "old"},
      {"h", false, _O_WRONLY | _O_CREAT | _O_EXCL, 0, ""},
      {"i", true, _O_WRONLY | _O_TRUNC, 0, ""},
      {"j", false, _O_WRONLY | _O_TRUNC, ENOENT, nullptr},
      {"k", true, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, 0, ""},
      {"l", true, _O_RDWR | _O_CREAT, 0, "old"},
      {"m", true, _O_RDONLY | _O_TRUNC, EINVAL, "old"},
      {"n", true, _O_RDONLY | 0x800000, EINVAL, "old"},  // unknown bit
      {"o", true, _O_RDWR | _O_TEMPORARY, EINVAL, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own file name, so nothing left by one can affect the next.
    if (c.exists) Put(c.name, "old");
    EXPECT_EQ(OpenErr(c.name, c.oflag), c.error);
    // Checked after failures as well: a refused open must neither create d nor empty m.
    EXPECT_EQ(Exists(c.name), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(Get(c.name), c.content);
    }
  }
  EXPECT_EQ(OpenErr("nodir\\x", _O_RDONLY), ENOENT);
  // Linux would accept '<' in a name; the Windows naming rules apply here, so it is a bad argument
  // and not a missing file.
  EXPECT_EQ(OpenErr("bad<name", _O_RDONLY), EINVAL);
}

TEST_F(CrtIoTest, AppendAppends) {
  Put("log", "one;");
  const int fd = _wopen(W("log").c_str(), _O_WRONLY | _O_APPEND);
  ASSERT_GE(fd, 0);
  // The seek succeeds, yet the write still lands at the end, because append mode moves there
  // before each write.
  EXPECT_EQ(_lseeki64(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(_write(fd, "two;", 4), 4);
  _close(fd);
  EXPECT_EQ(Get("log"), "one;two;");
}

TEST_F(CrtIoTest, PmodeWithoutWriteCreatesReadOnly) {
  // A known mask makes the modes below predictable: 0666 without 022 is 0644, while 0444 loses
  // nothing. It is process-wide, so the old one is put back.
  const mode_t old = umask(022);
  int fd = -1;
  ASSERT_EQ(_wsopen_s(&fd, W("ro").c_str(), _O_CREAT | _O_RDWR, _SH_DENYNO, _S_IREAD), 0);
  EXPECT_EQ(_write(fd, "x", 1), 1);  // the creating descriptor may write
  _close(fd);
  ASSERT_EQ(_wsopen_s(&fd, W("rw").c_str(), _O_CREAT | _O_RDWR, _SH_DENYNO, _S_IREAD | _S_IWRITE), 0);
  _close(fd);
  umask(old);
  EXPECT_EQ(Mode("ro"), 0444u);
  EXPECT_EQ(Mode("rw"), 0644u);
  // The read-only attribute follows from the missing write bits, and no other attribute is
  // reported with it.
  EXPECT_EQ(GetFileAttributesW(W("ro").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);

  // Root or not, a write open of a read-only file is refused, and nothing is truncated.
  EXPECT_EQ(OpenErr("ro", _O_WRONLY), EACCES);
  EXPECT_EQ(OpenErr("ro", _O_RDWR | _O_CREAT | _O_TRUNC), EACCES);
  EXPECT_EQ(OpenErr("ro", _O_WRONLY | _O_TRUNC), EACCES);
  EXPECT_EQ(Get("ro"), "x");
  EXPECT_EQ(OpenErr("ro", _O_RDONLY), 0);
}

TEST_F(CrtIoTest, FoldersAndBadArguments) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Linux would let a folder be opened for reading; here both kinds of open are refused.
  EXPECT_EQ(OpenErr("dir", _O_RDONLY), EACCES);
  EXPECT_EQ(OpenErr("dir", _O_WRONLY), EACCES);
  EXPECT_EQ(_wsopen_s(nullptr, W("x").c_str(), _O_RDONLY, _SH_DENYNO, 0), EINVAL);
  // Starts at 5 to show that the output is set to -1 even when the path is null.
  int fd = 5;
  EXPECT_EQ(_wsopen_s(&fd, nullptr, _O_RDONLY, _SH_DENYNO, 0), EINVAL);
  EXPECT_EQ(fd, -1);
  Put("f", "x");
  EXPECT_EQ(_wsopen_s(&fd, W("f").c_str(), _O_RDONLY, 0x99, 0), EINVAL);  // not a share flag
  errno = 0;
  // ENOENT rather than EINVAL shows that _SH_DENYWR passes the share flag check and that the path
  // is what fails.
  EXPECT_EQ(_wsopen(W("missing").c_str(), _O_RDONLY, _SH_DENYWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A network path counts as a missing file, not as a malformed argument.
  EXPECT_EQ(_wopen(L"\\\\server\\share\\x", _O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);

  char buf[4];
  EXPECT_EQ(_read(-1, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(_close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(_lseeki64(-1, 0, SEEK_SET), -1);
  EXPECT_EQ(_filelengthi64(-1), -1);
  // A live descriptor, so the EINVAL results below come from the bad seek origin and the null
  // buffer.
  fd = _wopen(W("f").c_str(), _O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_lseeki64(fd, 0, 7), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_read(fd, nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  struct _stat64 st;
  EXPECT_EQ(_fstat64(fd, nullptr), -1);
  EXPECT_EQ(_fstat64(-1, &st), -1);
  EXPECT_EQ(errno, EBADF);
  _close(fd);
}

TEST_F(CrtIoTest, ReadSeekAndStatBeyond4GiB) {
  int fd = _wopen(W("big").c_str(), _O_CREAT | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  // 5 GiB does not fit in 32 bits; a value cut to 32 bits would come out as 1 GiB. Seeking there
  // and writing three bytes leaves the gap before them unwritten.
  const int64_t far = 5ll << 30;
  EXPECT_EQ(_lseeki64(fd, far, SEEK_SET), far);
  EXPECT_EQ(_write(fd, "end", 3), 3);
  EXPECT_EQ(_filelengthi64(fd), far + 3);
  // The size is far + 3, so three back from the end is far again, ready for the read.
  EXPECT_EQ(_lseeki64(fd, -3, SEEK_END), far);
  char buf[8] = {};
  // Eight bytes are asked for and three remain. The zeroed buffer supplies the NUL for the string
  // comparison, and the next read returns 0 for end of file.
  EXPECT_EQ(_read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "end");
  EXPECT_EQ(_read(fd, buf, sizeof buf), 0);

  struct _stat64 a;
  struct _stati64 b;
  ASSERT_EQ(_fstat64(fd, &a), 0);
  ASSERT_EQ(_fstati64(fd, &b), 0);
  _close(fd);
  struct _stat64 c;
  ASSERT_EQ(_wstat64(W("big").c_str(), &c), 0);
  struct stat ls;
  ASSERT_EQ(stat(Path("big").c_str(), &ls), 0);
  // The descriptor calls and the path call must agree with each other and with Linux stat. The
  // casts give the three tuples one type, which the braced list needs.
  for (const auto& [size, mode, mtime] : {std::tuple{a.st_size, a.st_mode, (int64_t)a.st_mtime},
                                          std::tuple{b.st_size, b.st_mode, (int64_t)b.st_mtime},
                                          std::tuple{c.st_size, c.st_mode, (int64_t)c.st_mtime}}) {
    EXPECT_EQ(size, far + 3);
    EXPECT_EQ(mode & _S_IFMT, _S_IFREG);
    EXPECT_EQ(mode & (_S_IREAD | _S_IWRITE), _S_IREAD | _S_IWRITE);
    EXPECT_EQ(mtime, (int64_t)ls.st_mtim.tv_sec);
  }
  static_assert(sizeof(a.st_size) == 8 && sizeof(a.st_mtime) == 8, "64-bit size and time");

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(_wstat64(W("dir").c_str(), &c), 0);
  EXPECT_EQ(c.st_mode & _S_IFMT, _S_IFDIR);
  ASSERT_EQ(chmod(Path("big").c_str(), 0444), 0);
  ASSERT_EQ(_wstat64(W("big").c_str(), &c), 0);
  EXPECT_EQ(c.st_mode & _S_IWRITE, 0);
  EXPECT_EQ(_wstat64(W("missing").c_str(), &c), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrtIoTest, ChmodUnlinkRename) {
  Put("f", "x");
  // Starts with write bits for everyone, so that clearing them all can be told from clearing the
  // owner's alone.
  ASSERT_EQ(chmod(Path("f").c_str(), 0666), 0);
  ASSERT_EQ(_wchmod(W("f").c_str(), _S_IREAD), 0);
  EXPECT_EQ(Mode("f"), 0444u);  // every write bit cleared
  // Linux looks at the folder's permissions when it unlinks, not the file's, so this refusal needs
  // a read-only check of its own.
  EXPECT_EQ(_wunlink(W("f").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(Exists("f"));
  ASSERT_EQ(_wchmod(W("f").c_str(), _S_IREAD | _S_IWRITE), 0);
  // Only the owner's write bit comes back: 0444 plus 0200 is 0644, not the 0666 the file began
  // with.
  EXPECT_EQ(Mode("f"), 0644u);  // u+w
  EXPECT_EQ(_wchmod(W("missing").c_str(), _S_IWRITE), -1);
  EXPECT_EQ(errno, ENOENT);

  Put("g", "y");
  // A Linux rename would silently replace g. Here an existing target is an error, and both files
  // stay as they were.
  EXPECT_EQ(_wrename(W("f").c_str(), W("g").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Get("g"), "y");
  EXPECT_EQ(_wrename(W("f").c_str(), W("h").c_str()), 0);
  EXPECT_EQ(Get("h"), "x");

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_EQ(_wunlink(W("dir").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wunlink(W("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_wunlink(W("h").c_str()), 0);
  EXPECT_FALSE(Exists("h"));
}

TEST_F(CrtIoTest, StreamModes) {
  FILE* f = _wfopen(W("s").c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fputs("one", f);
  fclose(f);
  f = _wfsopen(W("s").c_str(), L"ab", _SH_DENYWR);
  ASSERT_NE(f, nullptr);
  fputs("two", f);
  fclose(f);
  EXPECT_EQ(Get("s"), "onetwo");

  // Opens at the start without truncating, so three of the six bytes are overwritten.
  f = _wfopen(W("s").c_str(), L"r+b");
  ASSERT_NE(f, nullptr);
  fputs("ONE", f);
  fclose(f);
  EXPECT_EQ(Get("s"), "ONEtwo");

  f = _wfopen(W("s").c_str(), L"a+b");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Reading starts at the front although writes go to the end. Sixteen bytes are asked for and six
  // exist, so the read hits end of file, which is what allows the write to follow without a seek.
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
  fputs("3", f);
  fclose(f);
  EXPECT_EQ(Get("s"), "ONEtwo3");

  f = _wfopen(W("s").c_str(), L"rt");  // read as binary: nothing is translated
  ASSERT_NE(f, nullptr);
  fclose(f);
  f = _wfopen(W("s").c_str(), L"wb");  // truncates
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(Get("s"), "");

  // The narrow open takes a UTF-8 Windows-form path.
  const std::string narrow = orv::WideToUtf8(orvtest::ToWin(Dir()) + L"\\\u00e9t\u00e9");
  f = _fsopen(narrow.c_str(), "wb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fputs("summer", f);
  fclose(f);
  // Looking the file up by its UTF-8 bytes proves how the name was stored on disk.
  EXPECT_EQ(Get("\xc3\xa9t\xc3\xa9"), "summer");
  f = _fsopen(narrow.c_str(), "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST_F(CrtIoTest, StreamErrors) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Put("ro", "keep");
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  // Each entry is a file name and mode, then the expected errno. The malformed modes use ro, which
  // exists and can be read, so EINVAL can only come from the mode text.
  const std::pair<std::pair<std::string, const wchar_t*>, int> failures[] = {
      {{"dir", L"rb"}, EISDIR},     // would open on Linux and report a huge length
      {{"missing", L"rb"}, ENOENT}, {{"ro", L"wb"}, EACCES}, {{"ro", L"ab"}, EACCES}, {{"ro", L"r+b"}, EACCES},
      {{"ro", L"x"}, EINVAL},       {{"ro", L"r++"}, EINVAL}, {{"ro", L""}, EINVAL},
      {{"ro", L"r, ccs=UTF-8"}, EINVAL},
  };
  for (const auto& [args, error] : failures) {
    SCOPED_TRACE(args.first + " " + orv::WideToUtf8(args.second));
    errno = 0;
    EXPECT_EQ(_wfopen(W(args.first).c_str(), args.second), nullptr);
    EXPECT_EQ(errno, error);
  }
  // Opening with "wb" truncates, so the refusal has to come before the file is touched.
  EXPECT_EQ(Get("ro"), "keep");
  EXPECT_EQ(_wfopen(nullptr, L"rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_wfsopen(W("ro").c_str(), L"rb", 0x1234), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_fsopen("C:\\\xc3\x28", "rb", _SH_DENYNO), nullptr);  // not UTF-8
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

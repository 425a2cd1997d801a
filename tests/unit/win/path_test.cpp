// Windows-form paths at the Linux boundary: the mapping table, the way back, and the calls that
// hand paths out (drive type, short/long/full names, current directory).
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

namespace {

// The error is the value OrvMapPath returns, not the last error. Rows that expect a failure carry
// a null out, so it may be read only when error is 0.
struct MapCase {
  const wchar_t* in;
  unsigned flags;
  DWORD error;
  const char* out;  // when error == 0
};

std::wstring Repeat(const std::wstring& s, size_t n) {
  std::wstring r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(PathMapping, Table) {
  const unsigned W = orv::kMapPathAllowWildcards;
  // ".." removes the component before it, if there is one. In "a\..\..\b" the first removes a, the
  // second has nothing left to remove and stays, giving "../b"; below a root it is dropped
  // instead. "C:a" starts at the root, as there is no current directory for each drive. The
  // literal with \x01 is split in two because a hex escape would otherwise take in the following b
  // as another digit.
  const MapCase cases[] = {
      // drive C: and its spellings
      {L"C:\\a\\b", 0, 0, "/a/b"},
      {L"c:/a/b", 0, 0, "/a/b"},
      {L"C:\\a/b\\c", 0, 0, "/a/b/c"},
      {L"C:", 0, 0, "/"},
      {L"C:\\", 0, 0, "/"},
      {L"C:a", 0, 0, "/a"},
      {L"C:a\\b\\", 0, 0, "/a/b"},
      {L"C:\\Aa\\bB", 0, 0, "/Aa/bB"},  // case is kept
      // no drive
      {L"\\a\\b", 0, 0, "/a/b"},
      {L"/a/b", 0, 0, "/a/b"},
      {L"\\", 0, 0, "/"},
      {L"a\\b", 0, 0, "a/b"},
      {L"a", 0, 0, "a"},
      {L".\\a", 0, 0, "a"},
      {L".", 0, 0, "."},
      {L"a\\..", 0, 0, "."},
      {L"..\\a", 0, 0, "../a"},
      {L"a\\..\\..\\b", 0, 0, "../b"},
      // empty components, "." and ".." resolved lexically, ".." at the root stays there
      {L"C:\\a\\\\b//c\\", 0, 0, "/a/b/c"},
      {L"C:\\a\\.\\b\\..\\c", 0, 0, "/a/c"},
      {L"C:\\..\\..\\a", 0, 0, "/a"},
      {L"\\..", 0, 0, "/"},
      // other drives, empty
      {L"D:\\a", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {L"z:", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {L"", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {nullptr, 0, ERROR_PATH_NOT_FOUND, nullptr},
      // the long-path prefix: dropped, and "." / ".." are not resolved under it
      {L"\\\\?\\C:\\a\\b", 0, 0, "/a/b"},
      {L"\\\\?\\c:\\", 0, 0, "/"},
      {L"\\\\?\\C:\\a\\.\\b", 0, ERROR_INVALID_NAME, nullptr},
      {L"\\\\?\\C:\\a\\..\\b", 0, ERROR_INVALID_NAME, nullptr},
      {L"\\\\?\\relative\\x", 0, ERROR_PATH_NOT_FOUND, nullptr},
      // network and device forms
      {L"\\\\?\\UNC\\server\\share", 0, ERROR_BAD_NETPATH, nullptr},
      {L"\\\\?\\unc\\server\\share", 0, ERROR_BAD_NETPATH, nullptr},
      {L"\\\\server\\share\\x", 0, ERROR_BAD_NETPATH, nullptr},
      {L"//server/share", 0, ERROR_BAD_NETPATH, nullptr},
      {L"\\\\.\\PhysicalDrive0", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {L"\\\\.\\C:", 0, ERROR_PATH_NOT_FOUND, nullptr},
      // invalid characters
      {L"C:\\a<b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a>b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a:b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a\"b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a|b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a\x01" L"b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a\x1f", 0, ERROR_INVALID_NAME, nullptr},
      {L"x:y", 0, ERROR_PATH_NOT_FOUND, nullptr},  // a drive letter, not a name
      {L"1:y", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\\xD800", 0, ERROR_INVALID_NAME, nullptr},  // not a code point: no UTF-8 for it
      // wildcards: only in the last component, only when asked for
      {L"C:\\a?b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a*b", 0, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a\\*.txt", W, 0, "/a/*.txt"},
      {L"C:\\a\\b?c", W, 0, "/a/b?c"},
      {L"C:\\*\\b", W, ERROR_INVALID_NAME, nullptr},
      {L"C:\\a\\<", W, ERROR_INVALID_NAME, nullptr},
      // UTF-8 on disk
      {L"C:\\\u00e9\\\u00fc", 0, 0, "/\xc3\xa9/\xc3\xbc"},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.in ? orv::WideToUtf8(c.in) : std::string("(null)"));
    // Starts with text in it, so a successful call that left the string alone or appended to it
    // would not match.
    std::string out = "untouched";
    const DWORD e = OrvMapPath(c.in, out, c.flags);
    EXPECT_EQ(e, c.error);
    // Nothing is asserted about out after a failure, and comparing a string with the null pointer
    // in those rows would be undefined.
    if (c.error == 0) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(PathMapping, LengthLimitsCountUtf8Bytes) {
  std::string out;
  // 255 bytes is the longest single name that common Linux file systems accept.
  const std::wstring c255 = Repeat(L"a", 255);
  EXPECT_EQ(OrvMapPath((L"C:\\" + c255).c_str(), out), 0u);
  EXPECT_EQ(OrvMapPath((L"C:\\" + c255 + L"a").c_str(), out), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  // 128 characters, 256 bytes: too long although it is far below 255 characters
  EXPECT_EQ(OrvMapPath((L"C:\\" + Repeat(L"\u00e9", 128)).c_str(), out), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(OrvMapPath((L"C:\\" + Repeat(L"\u00e9", 127)).c_str(), out), 0u);

  // 16 components of 255 bytes each with their separators make 4096 bytes: one too many.
  std::wstring longPath = L"C:";
  for (int i = 0; i < 15; ++i) longPath += L"\\" + c255;
  // "C:" adds nothing to the mapped path. Each of the 15 components gives a slash and 255 bytes,
  // and the last a slash and 254, so one more b makes 4096. That would leave no room for the
  // terminator within Linux's PATH_MAX.
  std::wstring fits = longPath + L"\\" + Repeat(L"b", 254);  // 15 * 256 + 255 = 4095 bytes
  ASSERT_EQ(OrvMapPath(fits.c_str(), out), 0u);
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_EQ(OrvMapPath((fits + L"b").c_str(), out), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  // Dropped components do not count.
  EXPECT_EQ(OrvMapPath((L"C:\\" + c255 + L"\\..\\" + c255).c_str(), out), 0u);
}

TEST(PathMapping, BackToWindowsForm) {
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"/", L"C:\\"},
      {"/a/b", L"C:\\a\\b"},
      {"/tmp/orv-1000/", L"C:\\tmp\\orv-1000\\"},
      {"a/b", L"a\\b"},
      {"", L""},
      {"/\xc3\xa9", L"C:\\\u00e9"},
  };
  for (const auto& [lin, windows] : cases) EXPECT_EQ(OrvToWindowsPath(lin), windows) << lin;
  // Only paths without a trailing slash survive the round trip: OrvToWindowsPath keeps that slash,
  // while OrvMapPath drops it.
  for (const char* p : {"/", "/a/b", "/x y/\xc3\xa9"}) {
    std::string back;
    ASSERT_EQ(OrvMapPath(OrvToWindowsPath(p).c_str(), back), 0u);
    EXPECT_EQ(back, p);
  }
}

TEST(PathMapping, DriveType) {
  // Null stands for the current drive and succeeds, whereas the empty string in the list below
  // does not.
  EXPECT_EQ(GetDriveTypeW(nullptr), (UINT)DRIVE_FIXED);
  for (const wchar_t* root : {L"C:\\", L"c:\\", L"C:/", L"C:"}) EXPECT_EQ(GetDriveTypeW(root), (UINT)DRIVE_FIXED);
  // A root needs the drive letter and nothing behind it, so a folder on C: and a lone backslash
  // are refused along with other drives and network shares.
  for (const wchar_t* root : {L"D:\\", L"C:\\tmp\\", L"\\\\server\\share\\", L"", L"\\"})
    EXPECT_EQ(GetDriveTypeW(root), (UINT)DRIVE_NO_ROOT_DIR);
}

class PathCallsTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test body runs.
    std::ofstream(Path("file.txt")) << "x";
  }
};

TEST_F(PathCallsTest, ShortAndLongNamesComeBackAsGiven) {
  // Both functions share one signature and one contract here: the path must exist, and its
  // spelling is returned as it came in, including the long-path prefix and mixed separators.
  for (auto* call : {&GetShortPathNameW, &GetLongPathNameW}) {
    for (const std::wstring& given : {WinPath("file.txt"), L"\\\\?\\" + WinPath("file.txt"),
                                      orvtest::ToWin(Dir()) + L"/file.txt"}) {
      SCOPED_TRACE(orv::WideToUtf8(given));
      // size query, then a buffer one short, then the exact size
      EXPECT_EQ(call(given.c_str(), nullptr, 0), given.size() + 1);
      std::vector<wchar_t> buf(given.size() + 1, L'#');
      EXPECT_EQ(call(given.c_str(), buf.data(), (DWORD)given.size()), given.size() + 1);
      EXPECT_EQ(buf[0], L'#');  // untouched
      EXPECT_EQ(call(given.c_str(), buf.data(), (DWORD)buf.size()), given.size());
      EXPECT_EQ(std::wstring(buf.data()), given);
    }
    // in place, as the platform allows
    std::vector<wchar_t> same(MAX_PATH);
    const std::wstring p = WinPath("file.txt");
    // copy() writes no terminator; the vector's zero-filled elements supply it. The path has to be
    // shorter than MAX_PATH.
    p.copy(same.data(), p.size());
    EXPECT_EQ(call(same.data(), same.data(), MAX_PATH), p.size());
    EXPECT_EQ(std::wstring(same.data()), p);

    SetLastError(0);
    // A missing last component gives "file not found", a missing folder before it "path not
    // found". Callers can tell the two apart, so the cases must not be merged.
    EXPECT_EQ(call(WinPath("missing.txt").c_str(), nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(call(WinPath("missing\\x.txt").c_str(), nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(call(WinPath("file.txt\\x").c_str(), nullptr, 0), 0u);  // through a file
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(call(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
}

// Runs a body with the test folder as the current directory, and restores it.
struct ScopedCwd {
  // The current directory belongs to the whole process, so no other thread should depend on
  // relative paths while this object lives.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early, so later tests do not
  // start in the wrong folder.
  ~ScopedCwd() { EXPECT_EQ(chdir(old.c_str()), 0); }
  std::string old;
};

TEST_F(PathCallsTest, FullPathAndCurrentDirectory) {
  ScopedCwd cwd(Dir());
  const std::wstring here = orvtest::ToWin(Dir());

  // The size comes before the buffer in this call, but the two meanings of the result are the same
  // as for the short and long names.
  EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), here.size() + 1);
  std::vector<wchar_t> buf(here.size() + 1, L'#');
  EXPECT_EQ(GetCurrentDirectoryW((DWORD)here.size(), buf.data()), here.size() + 1);
  EXPECT_EQ(buf[0], L'#');
  EXPECT_EQ(GetCurrentDirectoryW((DWORD)buf.size(), buf.data()), here.size());
  EXPECT_EQ(std::wstring(buf.data()), here);

  // Full names are worked out from the text alone: sub and /x/y need not exist. A trailing
  // backslash is kept, although the mapping to a Linux path removes it.
  const std::pair<const wchar_t*, std::wstring> cases[] = {
      {L"file.txt", here + L"\\file.txt"},
      {L".\\sub\\..\\file.txt", here + L"\\file.txt"},
      {L"sub\\", here + L"\\sub\\"},
      {L"C:\\a\\..\\b", L"C:\\b"},
      {L"/x/y", L"C:\\x\\y"},
      {L"C:\\", L"C:\\"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(orv::WideToUtf8(in));
    wchar_t out[MAX_PATH * 4];
    LPWSTR part = nullptr;
    ASSERT_EQ(GetFullPathNameW(in, MAX_PATH * 4, out, &part), expected.size());
    EXPECT_EQ(std::wstring(out), expected);
    if (expected.back() == L'\\') {
      // A result that ends in a backslash names a folder and has no file part, so the pointer must
      // be null. Otherwise it points at the text after the last backslash, which is "b" for C:\b.
      EXPECT_EQ(part, nullptr);
    } else {
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(std::wstring(part), expected.substr(expected.rfind(L'\\') + 1));
    }
  }
  // The 10 is one separator, the eight characters of file.txt and the terminator.
  EXPECT_EQ(GetFullPathNameW(L"file.txt", 0, nullptr, nullptr), here.size() + 10);
  wchar_t out[MAX_PATH];
  EXPECT_EQ(GetFullPathNameW(L"D:\\x", MAX_PATH, out, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

}  // namespace

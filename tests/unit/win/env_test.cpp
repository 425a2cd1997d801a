// The private temporary folder, the shell folders, and the environment as the component sees it.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvWinTest.h"

namespace {

// Points HOME into the test's own folder and restores the old value afterwards, removing the
// variable again if there was none. Helpers give the expected temporary folder in both path forms
// and wrap the two-step buffer calls.
class FoldersTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    home_ = Path("home");
    setenv("HOME", home_.c_str(), 1);
    // Comes after the change to HOME, because settings are cached until a reset.
    OrvTestResetPlatformState();
  }
  void TearDown() override {
    if (oldHome_)
      setenv("HOME", oldHome_->c_str(), 1);
    else
      unsetenv("HOME");
    IsolatedTest::TearDown();
  }
  // The folder GetTempPathW must hand out, Linux form without the final '/'.
  std::string TempLinux() const { return Path("tmp") + "/orv-" + std::to_string(geteuid()); }
  std::wstring TempWin() const { return orvtest::ToWin(TempLinux()) + L"\\"; }
  std::wstring TempPath() const {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetTempPathW(MAX_PATH * 4, buf);
    // On success n excludes the NUL, so it is the exact text length. A failure becomes an empty
    // string.
    return n == 0 ? std::wstring() : std::wstring(buf, n);
  }
  // The first call only asks for the size, NUL included, and the second must report the same
  // number. The text must not be null: that yields size 0 and leaves no buffer to read.
  std::wstring Expand(const wchar_t* text) const {
    const DWORD n = ExpandEnvironmentStringsW(text, nullptr, 0);
    std::vector<wchar_t> buf(n);
    EXPECT_EQ(ExpandEnvironmentStringsW(text, buf.data(), n), n);
    return std::wstring(buf.data());
  }

  std::string home_;
  // Runs when the fixture object is built, before SetUp replaces HOME. The optional keeps an unset
  // variable apart from an empty one.
  std::optional<std::string> oldHome_ = [] {
    const char* h = std::getenv("HOME");
    return h ? std::optional<std::string>(h) : std::nullopt;
  }();
};

// ---- the temporary folder

TEST_F(FoldersTest, TempPathIsPrivateAndInWindowsForm) {
  const mode_t old = umask(0);  // the folder is 0700 whatever the umask
  const std::wstring t = TempPath();
  umask(old);
  EXPECT_EQ(t, TempWin());
  struct stat st;
  // Uses lstat so that a symlink to a folder would not pass as the folder itself.
  ASSERT_EQ(lstat(TempLinux().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // The buffer protocol: too small gives the size with the NUL and leaves the buffer alone.
  EXPECT_EQ(GetTempPathW(0, nullptr), t.size() + 1);
  std::vector<wchar_t> buf(t.size() + 1, L'#');
  // One short: there is room for the text but not its NUL, so the needed size comes back and '#'
  // stays. One character more and it fits, and the result drops to the length without the NUL.
  EXPECT_EQ(GetTempPathW((DWORD)t.size(), buf.data()), t.size() + 1);
  EXPECT_EQ(buf[0], L'#');
  EXPECT_EQ(GetTempPathW((DWORD)buf.size(), buf.data()), t.size());
  EXPECT_EQ(std::wstring(buf.data()), t);

  // Removed after first use: made again.
  ASSERT_EQ(rmdir(TempLinux().c_str()), 0);
  EXPECT_EQ(TempPath(), t);
}

TEST_F(FoldersTest, FirstUseFromManyThreadsAgrees) {
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A thread that finds the folder just made by another must still succeed; a failure
  // would show as an empty string.
  std::vector<std::wstring> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, this] { s = TempPath(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, TempWin());
}

TEST_F(FoldersTest, TempPathRefusesAFolderThatIsNotPrivate) {
  const std::string t = TempLinux();
  const std::string elsewhere = Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // Each case plants something unacceptable at the exact path the folder should have.
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symlink to a private folder", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), t.c_str()), 0); }},
      {"dangling symlink", [&] { ASSERT_EQ(symlink(Path("nowhere").c_str(), t.c_str()), 0); }},
      {"a file", [&] { ASSERT_EQ(close(open(t.c_str(), O_CREAT | O_WRONLY, 0600)), 0); }},
      {"group bits",
       [&] {
         ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
         // Set with chmod because the umask could strip the group bits from the mode given to
         // mkdir.
         ASSERT_EQ(chmod(t.c_str(), 0750), 0);
       }},
      {"other bits",
       [&] {
         ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
         ASSERT_EQ(chmod(t.c_str(), 0701), 0);
       }},
      {"another owner",
       [&] {
         ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
         // The mode is still 0700, so the owner alone makes this folder unacceptable.
         ASSERT_EQ(chown(t.c_str(), 12345, 12345), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another owner" && geteuid() != 0) continue;  // only root can plant it
    c.plant();
    // The marker text shows that a refusal writes nothing, not even an empty string.
    wchar_t buf[MAX_PATH] = L"untouched";
    SetLastError(0);
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_STREQ(buf, L"untouched");
    // TEMP is not handed out either.
    EXPECT_EQ(Expand(L"%TEMP%"), L"%TEMP%");
    // Expansion leaves the name as written, while a direct lookup passes on the folder's own error
    // instead of saying that the variable was not found.
    EXPECT_EQ(GetEnvironmentVariableW(L"TMP", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    std::filesystem::remove(t);  // the refusal is not cached: a good folder is taken again
    EXPECT_EQ(TempPath(), TempWin());
    // The good folder goes too, so the next case can plant at the same path.
    std::filesystem::remove(t);
  }
  // Following the dangling link would have created its target.
  EXPECT_EQ(std::filesystem::exists(Path("nowhere")), false);
}

TEST_F(FoldersTest, TempPathFollowsTmpdir) {
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  // The final '/' must not be doubled in the result.
  setenv("TMPDIR", (Path("other") + "/").c_str(), 1);
  OrvTestResetPlatformState();
  EXPECT_EQ(TempPath(), orvtest::ToWin(Path("other") + "/orv-" + std::to_string(geteuid())) + L"\\");
  // Only the private folder itself is made on demand; a missing root is an error.
  setenv("TMPDIR", Path("missing").c_str(), 1);
  OrvTestResetPlatformState();
  EXPECT_EQ(GetTempPathW(0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(FoldersTest, TempFileName) {
  const std::wstring dir = TempPath();
  wchar_t name1[MAX_PATH], name2[MAX_PATH];
  // A zero number means: pick one and create the file. The first file then exists, so the second
  // call has to choose another name.
  const UINT u1 = GetTempFileNameW(dir.c_str(), L"orvx", 0, name1);
  const UINT u2 = GetTempFileNameW(dir.c_str(), L"orvx", 0, name2);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  EXPECT_NE(std::wstring(name1), std::wstring(name2));
  const std::wstring n1(name1);
  EXPECT_EQ(n1.substr(0, dir.size() + 3), dir + L"orv");  // three characters of the prefix
  EXPECT_EQ(n1.substr(n1.size() - 4), L".TMP");
  EXPECT_NE(GetFileAttributesW(name1), INVALID_FILE_ATTRIBUTES);  // created

  wchar_t fixed[MAX_PATH];
  // A given number is used as it stands, written in hexadecimal and returned, and no file is
  // created.
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), L"ab", 0x1A2B, fixed), 0x1A2Bu);
  EXPECT_EQ(std::wstring(fixed), dir + L"ab1A2B.TMP");
  EXPECT_EQ(GetFileAttributesW(fixed), INVALID_FILE_ATTRIBUTES);  // only named

  EXPECT_EQ(GetTempFileNameW(WinPath("missing").c_str(), L"x", 0, fixed), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
  EXPECT_EQ(GetTempFileNameW(nullptr, L"x", 0, fixed), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- shell folders

TEST_F(FoldersTest, ShellFoldersTable) {
  // The data and config folders are separate, while the personal and profile folders are both
  // HOME.
  const std::pair<int, std::string> cases[] = {
      {CSIDL_LOCAL_APPDATA, Path("data")},
      {CSIDL_APPDATA, Path("config")},
      {CSIDL_PERSONAL, home_},
      {CSIDL_PROFILE, home_},
  };
  for (const auto& [csidl, linuxPath] : cases) {
    SCOPED_TRACE(csidl);
    wchar_t buf[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE));
    EXPECT_EQ(std::wstring(buf), orvtest::ToWin(linuxPath));
    EXPECT_FALSE(std::filesystem::exists(linuxPath));  // not made unless asked
    ASSERT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
    EXPECT_EQ(std::wstring(buf), orvtest::ToWin(linuxPath));
  }
  wchar_t buf[MAX_PATH] = L"untouched";
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buf, 0x26 /* program files: unknown here */, FALSE));
  // A failed call empties the buffer here, unlike GetTempPathW, which leaves it alone.
  EXPECT_EQ(buf[0], L'\0');
  wcscpy(buf, L"untouched");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x26, nullptr, 0, buf), E_INVALIDARG);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, nullptr, CSIDL_APPDATA, FALSE));
}

TEST_F(FoldersTest, ShellFolderCreation) {
  wchar_t buf[MAX_PATH];
  // With no mask in force, the 0700 checked below must come from the creating code.
  const mode_t old = umask(0);
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_LOCAL_APPDATA, TRUE));
  // Creation can be requested through the last parameter, as above, or through a flag added to the
  // folder id.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf), S_OK);
  umask(old);
  for (const std::string& p : {Path("data"), Path("config")}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Missing parents are made too.
  setenv("XDG_DATA_HOME", Path("deep/er/data").c_str(), 1);
  OrvTestResetPlatformState();
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, FALSE));
  EXPECT_TRUE(std::filesystem::is_directory(Path("deep/er/data")));
  // A file in the way fails, with an empty text.
  std::ofstream(Path("blocker")) << "x";
  // A plain file stands where a parent folder is needed, so data cannot be created beneath it.
  setenv("XDG_DATA_HOME", Path("blocker/data").c_str(), 1);
  OrvTestResetPlatformState();
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_LOCAL_APPDATA, TRUE));
  EXPECT_EQ(buf[0], L'\0');
}

TEST_F(FoldersTest, ShellFolderTooLongForMaxPath) {
  // These calls take no buffer size, and callers pass MAX_PATH characters. The slash and MAX_PATH
  // letters already exceed that before the NUL is counted, so the call must fail rather than write
  // past the end.
  const std::string longDir = "/" + std::string(MAX_PATH, 'x');
  setenv("XDG_CONFIG_HOME", longDir.c_str(), 1);
  OrvTestResetPlatformState();
  wchar_t buf[MAX_PATH] = L"untouched";
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_APPDATA, FALSE));
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_TRUE(FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, buf)));
}

// ---- environment

class EnvTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    setenv("ORVT_VALUE", "value", 1);
    // This name and the next differ only in case, which Linux allows. They show that an exact
    // match wins over one that ignores case.
    setenv("OrvT_Case", "exact", 1);
    setenv("ORVT_CASE", "upper", 1);
    setenv("orvt_lower_only", "lower", 1);
    setenv("ORVT_EMPTY", "", 1);
    setenv("TEMP", "/bogus", 1);  // whatever Linux holds, TEMP is the private folder
    setenv("TMP", "/bogus", 1);
  }
  void TearDown() override {
    // Includes the names that SetVariable creates, so a test that stops halfway leaves nothing for
    // the next.
    for (const char* n : {"ORVT_VALUE", "OrvT_Case", "ORVT_CASE", "orvt_lower_only", "ORVT_EMPTY", "TEMP", "TMP",
                          "ORVT_SET", "orvt_set"})
      unsetenv(n);
    FoldersTest::TearDown();
  }
};

TEST_F(EnvTest, ExpandTable) {
  std::wstring temp = TempWin();
  temp.pop_back();  // without the final separator
  // A '%' that does not open a known, closed name is plain text. In %%ORVT_VALUE% the first stays
  // and the second opens the name, giving %value.
  const std::pair<const wchar_t*, std::wstring> cases[] = {
      {L"plain", L"plain"},
      {L"", L""},
      {L"%ORVT_VALUE%", L"value"},
      {L"a%ORVT_VALUE%b", L"avalueb"},
      {L"%ORVT_VALUE%%ORVT_VALUE%", L"valuevalue"},
      {L"%orvt_value%", L"value"},     // ignoring case
      {L"%OrvT_Case%", L"exact"},      // exact match first...
      {L"%ORVT_CASE%", L"upper"},      // ...for each spelling
      {L"%ORVT_LOWER_ONLY%", L"lower"},
      {L"%ORVT_EMPTY%", L""},
      {L"%ORVT_NOPE%", L"%ORVT_NOPE%"},  // unknown stays as written
      {L"%ORVT_NOPE%%ORVT_VALUE%", L"%ORVT_NOPE%value"},
      {L"100%", L"100%"},  // a lone '%' stays
      {L"50% of %ORVT_VALUE", L"50% of %ORVT_VALUE"},
      {L"%%", L"%%"},
      {L"%%ORVT_VALUE%", L"%value"},
      {L"%ORVT=X%", L"%ORVT=X%"},
      {L"%TEMP%\\x", temp + L"\\x"},
      {L"%tmp%", temp},
      {L"%SystemDrive%\\", L"C:\\"},
      {L"%USERPROFILE%", orvtest::ToWin(home_)},
      {L"%LOCALAPPDATA%", orvtest::ToWin(Path("data"))},
      {L"%APPDATA%", orvtest::ToWin(Path("config"))},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(Expand(in), expected) << orv::WideToUtf8(in);
}

TEST_F(EnvTest, ExpandBufferProtocol) {
  const wchar_t* src = L"<%ORVT_VALUE%>";
  EXPECT_EQ(ExpandEnvironmentStringsW(src, nullptr, 0), 8u);  // "<value>" and the NUL
  // A null buffer is a size query whatever count comes with it.
  EXPECT_EQ(ExpandEnvironmentStringsW(src, nullptr, 100), 8u);
  wchar_t buf[16];
  std::fill(std::begin(buf), std::end(buf), L'#');
  // Seven characters hold "<value>" but not its NUL, so nothing is written.
  EXPECT_EQ(ExpandEnvironmentStringsW(src, buf, 7), 8u);
  EXPECT_EQ(buf[0], L'#');  // untouched
  // Success still counts the NUL, whereas GetEnvironmentVariableW leaves it out when the text
  // fits.
  EXPECT_EQ(ExpandEnvironmentStringsW(src, buf, 8), 8u);
  EXPECT_STREQ(buf, L"<value>");
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, buf, 8), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(EnvTest, GetVariable) {
  wchar_t buf[MAX_PATH * 4];
  EXPECT_EQ(GetEnvironmentVariableW(L"ORVT_VALUE", nullptr, 0), 6u);
  // Five characters leave no room for the NUL, so the needed 6 is returned. With a buffer of 6 the
  // result is the length 5, so a result smaller than the buffer means success.
  EXPECT_EQ(GetEnvironmentVariableW(L"ORVT_VALUE", buf, 5), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(L"orvt_value", buf, 6), 5u);
  EXPECT_STREQ(buf, L"value");
  EXPECT_EQ(GetEnvironmentVariableW(L"OrvT_Case", buf, MAX_PATH), 5u);
  EXPECT_STREQ(buf, L"exact");
  // A return of 0 can mean empty or missing, and only the error code tells them apart. Starting at
  // 99 shows that a found variable clears it.
  SetLastError(99);
  EXPECT_EQ(GetEnvironmentVariableW(L"ORVT_EMPTY", buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), 0u);  // found, and empty
  // When reading, an empty name or one with '=' is merely not found; when setting, the same names
  // are invalid parameters.
  for (const wchar_t* unknown : {L"ORVT_NOPE", L"", L"A=B"}) {
    EXPECT_EQ(GetEnvironmentVariableW(unknown, buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
  }
  EXPECT_EQ(GetEnvironmentVariableW(nullptr, buf, MAX_PATH), 0u);
  std::wstring temp = TempWin();
  temp.pop_back();
  // The private folder wins over the /bogus value placed in the environment, whatever case the
  // name is written in.
  EXPECT_EQ(GetEnvironmentVariableW(L"Temp", buf, MAX_PATH * 4), temp.size());
  EXPECT_EQ(std::wstring(buf), temp);
  EXPECT_EQ(GetEnvironmentVariableW(L"SYSTEMDRIVE", buf, MAX_PATH), 2u);
  EXPECT_STREQ(buf, L"C:");
}

TEST_F(EnvTest, SetVariable) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORVT_SET", L"\u00e9t\u00e9"));
  EXPECT_STREQ(std::getenv("ORVT_SET"), "\xc3\xa9t\xc3\xa9");  // UTF-8 at the Linux boundary
  EXPECT_EQ(Expand(L"%orvt_set%"), L"\u00e9t\u00e9");
  // Another spelling replaces the variable and keeps its name.
  ASSERT_TRUE(SetEnvironmentVariableW(L"orvt_set", L"second"));
  EXPECT_STREQ(std::getenv("ORVT_SET"), "second");
  // getenv respects case, so a null here proves that the old variable was changed and no second
  // one was added.
  EXPECT_EQ(std::getenv("orvt_set"), nullptr);
  // A null value deletes the variable, again found under another spelling.
  ASSERT_TRUE(SetEnvironmentVariableW(L"Orvt_Set", nullptr));
  EXPECT_EQ(std::getenv("ORVT_SET"), nullptr);
  wchar_t buf[8];
  EXPECT_EQ(GetEnvironmentVariableW(L"ORVT_SET", buf, 8), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
  for (const wchar_t* bad : {L"", L"A=B"}) {
    EXPECT_FALSE(SetEnvironmentVariableW(bad, L"x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(SetEnvironmentVariableW(nullptr, L"x"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace

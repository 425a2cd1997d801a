// File and folder operations and queries, against a per-test folder: existence and folder tests,
// the read-only attribute, delete, move, copy, unique names, building and deleting folders (with
// symbolic links planted inside), sizes and the temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekFileUtilities.h"

#include "VekTestSupport.h"

using namespace vektest;

namespace {

using F = CVekFileUtilities;


// The expected text comes from the library's own formatter, so the tests do not depend on the
// wording of the system's messages.
std::wstring SystemText(DWORD number) { return W(CVekException::FormatErrorMessage(number)); }

// Files are prepared and inspected mostly with POSIX calls and streams instead of the functions
// under test, so that an error there cannot hide itself. Path and WinPath name the same file in
// the two notations.
class VekFileOps : public orvtest::IsolatedTest {
 protected:
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next call. An existing file is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(Path(name), std::ios::binary) << text; }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link still counts as existing. The tests that
    // delete links need this.
    return ::lstat(Path(name).c_str(), &st) == 0;
  }
  bool IsFolder(const std::string& name) {
    struct stat st;
    // For the same reason a link to a folder is not a folder here.
    return ::lstat(Path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // A failed ASSERT in a helper leaves only the helper; the test goes on, with the failure
  // recorded.
  void Folder(const std::string& name) { ASSERT_EQ(::mkdir(Path(name).c_str(), 0700), 0) << name; }
  void ReadOnly(const std::string& name) { ASSERT_EQ(::chmod(Path(name).c_str(), 0444), 0); }
  bool IsReadOnly(const std::string& name) {
    const DWORD a = GetFileAttributesW(WinPath(name).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would
    // pass as read-only.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
  }
  // The names in a folder, sorted.
  std::vector<std::string> List(const std::string& name) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = ::opendir(Path(name).c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  CStringW P(const std::string& name) { return CStringW(WinPath(name).c_str()); }
};

// ---------------------------------------------------------------- queries

TEST_F(VekFileOps, ExistenceAndFolderQueries) {
  Write("file.txt", "x");
  Folder("dir");
  struct Case {
    std::string name;
    bool fileExists, directoryExists, isDirectory;
  } cases[] = {
      {"file.txt", true, true, false},  // DirectoryExists is true for a file too
      {"dir", true, true, true},
      {"dir\\", false, true, true},      // the queries drop one trailing separator; FileExists does not
      {"dir/", false, true, true},
      {"missing", false, false, false},
      {"missing\\deeper", false, false, false},
      {"*.txt", true, true, false},     // a wildcard is true when anything matches
  };
  for (const Case& c : cases) {
    // Adds the name of the case to each failure message inside the loop.
    SCOPED_TRACE(c.name);
    const CStringW path = P(c.name);
    EXPECT_EQ(F::FileExists(path), c.fileExists);
    EXPECT_EQ(F::DirectoryExists(path), c.directoryExists);
    EXPECT_EQ(F::IsDirectory(path), c.isDirectory);
  }
  EXPECT_FALSE(F::FileExists(L""));
  EXPECT_FALSE(F::DirectoryExists(L""));
  EXPECT_FALSE(F::IsDirectory(L""));
}

TEST(VekDriveRoots, RootsAreFoldersWithoutALookAtTheDisk) {
  // The two queries part for a root: IsDirectory answers from the form of the path, while
  // DirectoryExists needs the drive to be there.
  EXPECT_TRUE(F::IsDirectory(L"C:\\"));
  EXPECT_TRUE(F::IsDirectory(L"C:/"));
  EXPECT_TRUE(F::IsDirectory(L"Q:\\"));  // decided by its form alone
  EXPECT_TRUE(F::DirectoryExists(L"C:\\"));
  EXPECT_FALSE(F::DirectoryExists(L"Q:\\"));  // drive Q has no root
}

TEST_F(VekFileOps, CheckFileExists) {
  Write("file.txt", "x");
  // Returning without an exception is the whole check for a file that exists.
  F::CheckFileExists(P("file.txt"));
  const std::vector<Entry> entries = Entries(CatchVek([&] { F::CheckFileExists(P("missing.txt")); }));
  // Entry 0 is where the error arose; the entries after it were added on the way out to the
  // caller.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, SystemText(ERROR_FILE_NOT_FOUND));
  // The HRESULT form of a Win32 error: 0x80070000 combined with ERROR_FILE_NOT_FOUND, which is 2.
  EXPECT_EQ(entries[0].code, (int32_t)0x80070002);
  EXPECT_EQ(entries[0].values.at(L"File"), WinPath("missing.txt"));
}

TEST_F(VekFileOps, GetFileSize) {
  Write("f.bin", std::string(12345, 'z'));
  Folder("dir");
  EXPECT_EQ(F::GetFileSize(P("f.bin")), 12345u);
  // Zero also stands for a missing file and for a folder, so a caller cannot tell either from an
  // empty file by the size.
  EXPECT_EQ(F::GetFileSize(P("missing")), 0u);
  EXPECT_EQ(F::GetFileSize(P("dir")), 0u);
}

TEST_F(VekFileOps, TempDirectory) {
  wchar_t expected[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, expected), 0u);
  const std::wstring temp = W(F::GetTempDirectory());
  EXPECT_EQ(temp, expected);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), L'\\');
  // The path ends in a backslash, which the folder query accepts.
  EXPECT_TRUE(F::IsDirectory(temp.c_str()));
  EXPECT_EQ(temp.rfind(WinPath(""), 0), 0u) << "under the per-test folder";
}

// ---------------------------------------------------------------- read-only attribute and delete

TEST_F(VekFileOps, SetFileReadonly) {
  Write("f.txt", "x");
  F::SetFileReadonly(P("f.txt"), true);
  EXPECT_TRUE(IsReadOnly("f.txt"));
  F::SetFileReadonly(P("f.txt"), false);
  EXPECT_FALSE(IsReadOnly("f.txt"));

  // A missing file: the runtime's text for ENOENT, and no propagation entry of its own.
  const std::vector<Entry> entries = Entries(CatchVek([&] { F::SetFileReadonly(P("missing"), true); }));
  ASSERT_EQ(entries.size(), 1u);
  // The code is the plain errno value here, not an HRESULT as for failures of the system calls.
  EXPECT_EQ(entries[0].code, ENOENT);
  EXPECT_EQ(entries[0].description, std::wstring(_wcserror(ENOENT)));
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::SetFileReadonly");
}

TEST_F(VekFileOps, DeleteFile) {
  Write("a.txt", "x");
  F::DeleteFileW(P("a.txt"), false);
  EXPECT_FALSE(Exists("a.txt"));

  Write("ro.txt", "x");
  ReadOnly("ro.txt");
  const std::vector<Entry> refused = Entries(CatchVek([&] { F::DeleteFileW(P("ro.txt"), false); }));
  // The three entries are the system's refusal, the 2012 entry that names the file, and the
  // propagation entry.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].code, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(refused[1].description, L"Failed to delete file.");
  EXPECT_EQ(refused[1].code, 2012);
  EXPECT_EQ(refused[1].values.at(L"File"), WinPath("ro.txt"));
  EXPECT_TRUE(Exists("ro.txt"));
  // With true, the read-only attribute is cleared before the delete, so the file refused above now
  // goes.
  F::DeleteFileW(P("ro.txt"), true);
  EXPECT_FALSE(Exists("ro.txt"));
}

TEST_F(VekFileOps, DeleteAMissingFile) {
  const std::vector<Entry> plain = Entries(CatchVek([&] { F::DeleteFileW(P("missing.txt"), false); }));
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].description, SystemText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(plain[0].code, (int32_t)0x80070002);
  // The system's entry does not know the path; it is entry 1 that carries it.
  EXPECT_TRUE(plain[0].values.empty());
  EXPECT_EQ(plain[1].code, 2012);
  EXPECT_EQ(plain[1].function, L"CVekFileUtilities::DeleteFileW");
  EXPECT_EQ(plain[1].values.at(L"File"), WinPath("missing.txt"));
  EXPECT_EQ(plain[2].code, 1005);

  // Clearing the attribute first fails already, without the "Failed to delete file." entry.
  const std::vector<Entry> clearing = Entries(CatchVek([&] { F::DeleteFileW(P("missing.txt"), true); }));
  // One entry fewer than above: the error comes from SetFileReadonly and passes through
  // DeleteFileW, which adds only its 1005 entry.
  ASSERT_EQ(clearing.size(), 2u);
  EXPECT_EQ(clearing[0].code, ENOENT);
  EXPECT_EQ(clearing[0].function, L"CVekFileUtilities::SetFileReadonly");
  EXPECT_EQ(clearing[1].code, 1005);
  EXPECT_EQ(clearing[1].function, L"CVekFileUtilities::DeleteFileW");
}

// Texts of an error come out with "%" doubled, so they can serve as a log format.
TEST_F(VekFileOps, PercentInAPathIsDoubledInTheErrorText) {
  // The file does not exist, so the delete fails and its path gets into the error text.
  const CVekException e = CatchVek([&] { F::DeleteFileW(P("100%d.txt"), false); });
  const std::wstring text = W(e.GetFullErrorText());
  EXPECT_NE(text.find(L"\tFile:\t" + WinPath("100%%d.txt") + L"\n"), std::wstring::npos);
  // "100%d" is not part of "100%%d", so finding none shows that no undoubled copy of the name is
  // left anywhere in the text.
  EXPECT_EQ(text.find(L"100%d"), std::wstring::npos);
}

// ---------------------------------------------------------------- move and copy

TEST_F(VekFileOps, MoveRenamesAndReplacesAReadOnlyDestination) {
  Folder("w");
  Write("w/a", "new");
  // With true, an existing destination would be an error; w/b is still free, so this is a plain
  // rename.
  F::MoveFileW(P("w/a"), P("w/b"), true);
  EXPECT_FALSE(Exists("w/a"));
  EXPECT_EQ(Read("w/b"), "new");

  Write("w/a", "newer");
  ReadOnly("w/b");
  // With false, the destination is replaced even though it is read-only. The result is writable
  // because the moved file brings its own attributes along.
  F::MoveFileW(P("w/a"), P("w/b"), false);
  EXPECT_FALSE(Exists("w/a"));
  EXPECT_EQ(Read("w/b"), "newer");
  EXPECT_FALSE(IsReadOnly("w/b"));
  // Nothing else is left in the folder, neither the source nor a helper file.
  EXPECT_EQ(List("w"), std::vector<std::string>{"b"});
}

TEST_F(VekFileOps, MoveOntoAnExistingFileWithFailIfExists) {
  Write("a", "A");
  Write("b", "B");
  const std::vector<Entry> entries = Entries(CatchVek([&] { F::MoveFileW(P("a"), P("b"), true); }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].description, SystemText(ERROR_ALREADY_EXISTS));
  // The move reports ERROR_ALREADY_EXISTS where the copy reports ERROR_FILE_EXISTS, so a caller
  // that tests the code must tell the two apart.
  EXPECT_EQ(entries[0].code, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(entries[1].description, L"Failed to move file.");
  EXPECT_EQ(entries[1].code, 2008);
  EXPECT_EQ(entries[1].function, L"CVekFileUtilities::MoveFileW");
  EXPECT_EQ(entries[1].values.at(L"SrcFile"), WinPath("a"));
  EXPECT_EQ(entries[1].values.at(L"DstFile"), WinPath("b"));
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
}

// The destination is never deleted before the new file is in place: a move that fails loses
// nothing, and a file moved onto itself stays.
TEST_F(VekFileOps, AFailedMoveLosesNothing) {
  Write("b", "keep me");
  ReadOnly("b");
  // The source is missing and the destination read-only: the case where clearing the attribute too
  // early would leave a trace.
  const std::vector<Entry> entries = Entries(CatchVek([&] { F::MoveFileW(P("missing"), P("b"), false); }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].code, (int32_t)0x80070002);
  EXPECT_EQ(entries[1].code, 2008);
  EXPECT_EQ(Read("b"), "keep me");
  EXPECT_TRUE(IsReadOnly("b"));

  Write("self", "me");
  // Source and destination are the same file, so removing the destination first would destroy the
  // only copy.
  F::MoveFileW(P("self"), P("self"), false);
  EXPECT_EQ(Read("self"), "me");
}

TEST_F(VekFileOps, CopyMakesAndReplacesFiles) {
  // A folder of its own lets List show exactly what the copies leave behind.
  Folder("w");
  Write("w/a", "content");
  F::CopyFileW(P("w/a"), P("w/b"), true);
  EXPECT_EQ(Read("w/b"), "content");

  Write("w/a", "other");
  ReadOnly("w/b");
  // The destination is read-only and is replaced all the same, while the source stays.
  F::CopyFileW(P("w/a"), P("w/b"), false);
  EXPECT_EQ(Read("w/a"), "other");
  EXPECT_EQ(Read("w/b"), "other");
  EXPECT_EQ(List("w"), (std::vector<std::string>{"a", "b"}));  // no temporary copy left behind
}

TEST_F(VekFileOps, CopyOntoAnExistingFileWithFailIfExists) {
  Write("a", "A");
  Write("b", "B");
  const std::vector<Entry> entries = Entries(CatchVek([&] { F::CopyFileW(P("a"), P("b"), true); }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].code, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(entries[1].description, L"Failed to copy file.");
  EXPECT_EQ(entries[1].code, 2009);
  EXPECT_EQ(entries[1].values.at(L"SrcFile"), WinPath("a"));
  EXPECT_EQ(entries[1].values.at(L"DstFile"), WinPath("b"));
  // The refused copy leaves the content of the destination as it was.
  EXPECT_EQ(Read("b"), "B");
}

TEST_F(VekFileOps, AFailedCopyLosesNothing) {
  Folder("w");
  Write("w/b", "keep me");
  ReadOnly("w/b");
  Folder("w/dir");
  // One source is missing and the other is a folder. They fail for different reasons, so only the
  // 2009 entry is compared and not the cause in entry 0.
  for (const char* source : {"w/missing", "w/dir"}) {
    SCOPED_TRACE(source);
    const std::vector<Entry> entries = Entries(CatchVek([&] { F::CopyFileW(P(source), P("w/b"), false); }));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].code, 2009);
    EXPECT_EQ(Read("w/b"), "keep me");
    // The attribute must survive along with the content.
    EXPECT_TRUE(IsReadOnly("w/b"));
  }
  Write("w/self", "me");
  // Opening the destination for writing first would empty the source, since both are one file.
  F::CopyFileW(P("w/self"), P("w/self"), false);
  EXPECT_EQ(Read("w/self"), "me");
  EXPECT_EQ(List("w"), (std::vector<std::string>{"b", "dir", "self"}));
}

// ---------------------------------------------------------------- unique names

TEST_F(VekFileOps, MakeFilenameUniqueTable) {
  Write("a.jpg", "");
  Write("a[1].jpg", "");
  Write("b.jpg", "");
  Write("abc~.jpg", "");
  Write(".profile", "");
  Write("noext", "");
  Write("x.tar.gz", "");
  // maxLength counts the file name without its folder. With 8, ".jpg" and "~" take five characters
  // and leave "abc", giving abc~.jpg; that exists, so "[1]" takes the other three and the result
  // is ~[1].jpg. With 0 the count is -5, no character is kept, and ~.jpg is longer than the limit.
  // Numbers start at 1 and the first free one is used.
  struct Case {
    std::string name;
    int32_t maxLength;
    std::string expected;
  } cases[] = {
      {"a.jpg", 255, "a[2].jpg"},
      {"b.jpg", 255, "b[1].jpg"},
      {"c.jpg", 255, "c.jpg"},                // free: unchanged
      {"abcdefghij.jpg", 8, "~[1].jpg"},     // cut to abc~.jpg, which exists too
      {"abcdefgh.jpg", 10, "abcde~.jpg"},    // cut, free
      {".profile", 255, ".profile[1]"},      // a dot-file keeps its name
      {"noext", 255, "noext[1]"},
      {"x.tar.gz", 255, "x.tar[1].gz"},
      {"a.jpg", 0, "~.jpg"},                 // a negative count takes no characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStringW path = P(c.name);
    CStringW& same = F::MakeFilenameUnique(path, c.maxLength);
    // The path is changed in place and the same object returned, so the caller's variable holds
    // the new name too.
    EXPECT_EQ(&same, &path);
    EXPECT_EQ(W(path), WinPath(c.expected));
  }
}

TEST_F(VekFileOps, MakeFilenameUniqueRefusesWildcards) {
  Write("a1", "");
  // The pattern matches the file a1, so the name counts as taken and gets as far as the refusal
  // with 1010.
  CStringW path = P("a*");
  EXPECT_EQ(Entries(CatchVek([&] { F::MakeFilenameUnique(path, 255); }))[0].code, 1010);
  // A name without a folder is accepted and, being free, comes back unchanged.
  CStringW bare(L"vek-fileops-surely-not-here.txt");
  EXPECT_EQ(W(F::MakeFilenameUnique(bare, 255)), L"vek-fileops-surely-not-here.txt");
}

// ---------------------------------------------------------------- building folders

TEST_F(VekFileOps, BuildDirectoryCreatesTheMissingLevels) {
  Folder("a");
  // Both b and c are missing, so one call has to create two levels.
  F::BuildDirectory(P("a\\b\\c"));
  EXPECT_TRUE(IsFolder("a/b/c"));
  F::BuildDirectory(P("a\\b\\c"));  // there already: nothing to do
  F::BuildDirectory(P("a\\b\\c\\"));
  EXPECT_TRUE(IsFolder("a/b/c"));
}

// "/" splits as "\" does, whatever mixes the caller uses.
TEST_F(VekFileOps, BuildDirectorySplitsAtBothSeparators) {
  std::wstring mixed = WinPath("m") + L"/n\\o/p";
  F::BuildDirectory(mixed.c_str());
  EXPECT_TRUE(IsFolder("m/n/o/p"));
  std::wstring slashed = WinPath("s");
  // Every backslash becomes a slash, including the one after the drive.
  for (wchar_t& c : slashed)
    if (c == L'\\') c = L'/';
  // The doubled slash and the one at the end must not count as levels with empty names.
  slashed += L"//t/";
  F::BuildDirectory(slashed.c_str());
  EXPECT_TRUE(IsFolder("s/t"));
  // The literal is the long-path prefix \\?\, which must not be split into levels.
  F::BuildDirectory((L"\\\\?\\" + WinPath("long\\form")).c_str());
  EXPECT_TRUE(IsFolder("long/form"));
}

TEST_F(VekFileOps, BuildDirectoryOverAFile) {
  Folder("a");
  Folder("a/b");
  Write("a/b/c", "file");
  // The path itself exists, but as a file. No system call has failed, so the 2001 entry comes
  // first, with no cause before it.
  const std::vector<Entry> whole = Entries(CatchVek([&] { F::BuildDirectory(P("a\\b\\c")); }));
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].description, L"Failed to create directory.");
  EXPECT_EQ(whole[0].code, 2001);
  EXPECT_EQ(whole[0].values.at(L"Directory"), WinPath("a\\b\\c"));

  // A file in the middle: the failure of the level below it, then the 2001 entry between the two
  // passes of the ladder.
  const std::wstring below = L"\\\\?\\" + WinPath("a\\b\\c\\d");
  const std::vector<Entry> middle = Entries(CatchVek([&] { F::BuildDirectory(below.c_str()); }));
  ASSERT_EQ(middle.size(), 4u);
  // Level d cannot be created because its parent c is a file, and the system reports that as a
  // path not found.
  EXPECT_EQ(middle[0].code, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(middle[0].description, SystemText((DWORD)HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)));
  EXPECT_EQ(middle[1].code, 1005);
  EXPECT_EQ(middle[2].code, 2001);
  EXPECT_EQ(middle[2].values.at(L"Directory"), WinPath("a\\b\\c\\d"));  // without the prefix
  EXPECT_EQ(middle[3].code, 1005);
  EXPECT_EQ(middle[3].function, L"CVekFileUtilities::BuildDirectory");
}

TEST_F(VekFileOps, BuildDirectoryOfAnEmptyPath) {
  const std::vector<Entry> entries = Entries(CatchVek([] { F::BuildDirectory(L""); }));
  ASSERT_EQ(entries.size(), 2u);
  // An empty path is refused with the same code as a wildcard in MakeFilenameUnique.
  EXPECT_EQ(entries[0].code, 1010);
}

// ---------------------------------------------------------------- deleting folders

TEST_F(VekFileOps, DeleteDirectoryRemovesEverything) {
  Folder("t");
  Folder("t/sub");
  Folder("t/sub/deeper");
  Folder("t/empty");
  Write("t/a.txt", "a");
  Write("t/sub/b.txt", "b");
  Write("t/sub/deeper/c.txt", "c");
  // Read-only files stand at two depths, so the attribute has to be cleared at every level and not
  // just in the top folder.
  ReadOnly("t/a.txt");
  ReadOnly("t/sub/deeper/c.txt");
  EXPECT_TRUE(F::DeleteDirectory(WinPath("t").c_str()));
  EXPECT_FALSE(Exists("t"));

  Folder("u");
  EXPECT_TRUE(F::DeleteDirectory((WinPath("u") + L"\\").c_str()));
  EXPECT_FALSE(Exists("u"));
}

TEST_F(VekFileOps, DeleteDirectoryOfNothing) {
  // Nothing to delete is answered with false and not with an exception, and a null pointer is
  // accepted as well.
  EXPECT_FALSE(F::DeleteDirectory(WinPath("missing").c_str()));
  EXPECT_FALSE(F::DeleteDirectory(nullptr));
  EXPECT_FALSE(F::DeleteDirectory(L""));
  Write("file", "x");
  // A plain file is not a folder, so it is refused and left in place.
  EXPECT_FALSE(F::DeleteDirectory(WinPath("file").c_str()));
  EXPECT_TRUE(Exists("file"));
}

// Links planted inside the folder go themselves; what they point to stays.
TEST_F(VekFileOps, DeleteDirectoryNeverFollowsALinkInside) {
  Folder("outside");
  Write("outside/precious.txt", "p");
  Write("outside/lone.txt", "l");
  ReadOnly("outside/lone.txt");
  Folder("t");
  Folder("t/sub");
  // Three kinds of link: to a folder, to a read-only file one level down, and to nothing.
  // Following the first would delete precious.txt, and following the second would clear the
  // attribute of lone.txt.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("t/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/lone.txt").c_str(), Path("t/sub/link-to-file").c_str()), 0);
  // The target does not exist, so a look through the link finds nothing. The link must still be
  // removed, or t would not be empty and could not go.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("t/dangling").c_str()), 0);
  EXPECT_TRUE(F::DeleteDirectory(WinPath("t").c_str()));
  EXPECT_FALSE(Exists("t"));
  EXPECT_EQ(List("outside"), (std::vector<std::string>{"lone.txt", "precious.txt"}));
  EXPECT_TRUE(IsReadOnly("outside/lone.txt"));  // not even its attribute is touched
}

// A folder path that is itself a link: the link goes, never the folder it points to.
TEST_F(VekFileOps, DeleteDirectoryOfALinkRemovesOnlyTheLink) {
  Folder("outside");
  Write("outside/precious.txt", "p");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(F::DeleteDirectory(WinPath("link").c_str()));
  // Exists does not follow links, so this shows that the link itself is gone.
  EXPECT_FALSE(Exists("link"));
  EXPECT_EQ(List("outside"), std::vector<std::string>{"precious.txt"});
}

}  // namespace

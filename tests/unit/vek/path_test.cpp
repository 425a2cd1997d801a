// Path helpers: splitting and joining paths, separators, the relative-path test, the long-path
// form and its removal, short and long forms, file-name characters. One table per helper family.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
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


// ---------------------------------------------------------------- splitting, tests and the long-path form

TEST(VekPath, SplittingAndLongPathTable) {
  // In each row folder followed by fileName gives back path, character for character. A change to
  // where one helper cuts must therefore be matched in the other, or code that splits a path and
  // puts it together again loses or doubles a separator.
  struct Case {
    const wchar_t* path;
    const wchar_t* fileName;     // GetFilenameFromPath
    const wchar_t* folder;       // GetPathFromFilename
    // The cut is at the last dot of the file name, and the dot stays with the extension: x.tar.gz
    // gives x.tar and .gz, while C:\a.b\file has no extension because its dot belongs to a folder.
    // A name whose only dot is the leading one, such as .profile, yields an empty string from both
    // helpers, so there the two parts don't add up to fileName.
    const wchar_t* withoutExt;   // GetFilenameWithoutExtension
    const wchar_t* ext;          // GetFileExtension
    // A drive letter with a colon is enough to make a path not relative, even without a separator
    // (C:f), and so are two leading backslashes. A single leading separator, as in \dir, still
    // counts as relative.
    bool relative;               // IsRelativePath
    const wchar_t* unicodePath;  // GetUnicodePath
  } cases[] = {
      {L"C:\\dir\\file.txt", L"file.txt", L"C:\\dir\\", L"file", L".txt", false, L"\\\\?\\C:\\dir\\file.txt"},
      {L"C:\\dir\\", L"", L"C:\\dir\\", L"", L"", false, L"\\\\?\\C:\\dir\\"},
      {L"C:\\dir/file.txt", L"file.txt", L"C:\\dir/", L"file", L".txt", false, L"\\\\?\\C:\\dir\\file.txt"},
      {L"C:/a/b", L"b", L"C:/a/", L"b", L"", false, L"\\\\?\\C:\\a\\b"},
      {L"C:\\", L"", L"C:\\", L"", L"", false, L"\\\\?\\C:\\"},
      {L"C:", L"C:", L"", L"C:", L"", false, L"\\\\?\\C:"},
      {L"C:f", L"C:f", L"", L"C:f", L"", false, L"\\\\?\\C:f"},
      {L"file.txt", L"file.txt", L"", L"file", L".txt", true, L"file.txt"},
      {L"dir\\f", L"f", L"dir\\", L"f", L"", true, L"dir\\f"},
      {L"a/b", L"b", L"a/", L"b", L"", true, L"a\\b"},
      {L"\\dir", L"dir", L"\\", L"dir", L"", true, L"\\dir"},
      {L"/dir", L"dir", L"/", L"dir", L"", true, L"\\dir"},
      {L"", L"", L"", L"", L"", true, L""},
      // extensions: a dot in a folder, a leading dot, a trailing dot, two extensions
      {L"C:\\a.b\\file", L"file", L"C:\\a.b\\", L"file", L"", false, L"\\\\?\\C:\\a.b\\file"},
      {L".profile", L".profile", L"", L"", L"", true, L".profile"},
      {L"C:\\dir\\.profile", L".profile", L"C:\\dir\\", L"", L"", false, L"\\\\?\\C:\\dir\\.profile"},
      {L"C:\\dir\\x.tar.gz", L"x.tar.gz", L"C:\\dir\\", L"x.tar", L".gz", false, L"\\\\?\\C:\\dir\\x.tar.gz"},
      {L"C:\\dir\\name.", L"name.", L"C:\\dir\\", L"name", L".", false, L"\\\\?\\C:\\dir\\name."},
      {L"C:\\dir\\.x.JPG", L".x.JPG", L"C:\\dir\\", L".x", L".JPG", false, L"\\\\?\\C:\\dir\\.x.JPG"},
      {L"a.b/c", L"c", L"a.b/", L"c", L"", true, L"a.b\\c"},
      // UNC paths and the long-path forms
      {L"\\\\srv\\sh\\f", L"f", L"\\\\srv\\sh\\", L"f", L"", false, L"\\\\?\\UNC\\srv\\sh\\f"},
      {L"//srv/sh/f", L"f", L"//srv/sh/", L"f", L"", true, L"\\\\?\\UNC\\srv\\sh\\f"},
      {L"\\\\?\\C:\\x", L"x", L"\\\\?\\C:\\", L"x", L"", false, L"\\\\?\\C:\\x"},
      {L"\\\\?\\C:/x", L"x", L"\\\\?\\C:/", L"x", L"", false, L"\\\\?\\C:\\x"},
      {L"\\\\?\\UNC\\srv\\sh", L"sh", L"\\\\?\\UNC\\srv\\", L"sh", L"", false, L"\\\\?\\UNC\\srv\\sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    // All six calls share this one string, so the comparison at the end of the loop catches a
    // change made by whichever of them.
    const CStringW path(c.path);
    EXPECT_EQ(W(F::GetFilenameFromPath(path)), c.fileName);
    EXPECT_EQ(W(F::GetPathFromFilename(path)), c.folder);
    EXPECT_EQ(W(F::GetFilenameWithoutExtension(path)), c.withoutExt);
    EXPECT_EQ(W(F::GetFileExtension(path)), c.ext);
    EXPECT_EQ(F::IsRelativePath(path), c.relative);
    EXPECT_EQ(W(F::GetUnicodePath(path)), c.unicodePath);
    EXPECT_EQ(W(path), c.path);  // the argument is never changed
  }
}

TEST(VekPath, RemoveUnicodePathTable) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"\\\\?\\C:\\x", L"C:\\x"},
      {L"\\\\?\\UNC\\srv\\sh", L"\\\\srv\\sh"},
      {L"\\\\?\\C:/x/y", L"C:/x/y"},  // no separator is turned
      {L"C:\\x", L"C:\\x"},
      {L"a/b", L"a/b"},
      {L"\\\\srv\\sh", L"\\\\srv\\sh"},
      {L"\\\\?", L"\\\\?"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    CStringW path(c.path);
    CStringW& same = F::RemoveUnicodePath(path);
    // Addresses are compared because the helper edits its argument and returns a reference to it;
    // a returned copy would fail here even with the right text.
    EXPECT_EQ(&same, &path);
    EXPECT_EQ(W(path), c.expected);
  }
  // A path handed to Windows and back comes out as it went in.
  for (const wchar_t* p : {L"C:\\a\\b", L"C:/a/b", L"\\\\srv\\sh\\f"}) {
    CStringW path = F::GetUnicodePath(p);
    // Turned slashes are not turned back: C:/a/b goes to \\?\C:\a\b and returns as C:\a\b. The
    // expected value is therefore the input with backslashes.
    EXPECT_EQ(W(F::RemoveUnicodePath(path)), W(F::SetPathSeparator(p, L'\\')));
  }
}

// ---------------------------------------------------------------- joining and separators

TEST(VekPath, ConcatPathnameTable) {
  struct Case {
    const wchar_t* first;
    const wchar_t* second;
    // A separator that ends the first part is kept, whichever kind it is; if there is none, a
    // backslash is added. So C:\a and /b give C:\a\b: the slash is dropped and the backslash put
    // in. An empty second part adds nothing, not even a separator.
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"},
      {L"C:\\a\\", L"b", L"C:\\a\\b"},
      {L"C:\\a/", L"b", L"C:\\a/b"},
      {L"C:\\a\\", L"\\b", L"C:\\a\\b"},
      {L"C:\\a", L"/b", L"C:\\a\\b"},
      {L"C:\\a", L"\\\\b", L"C:\\a\\\\b"},  // only one leading separator is dropped
      {L"C:\\a\\", L"/", L"C:\\a\\"},
      {L"C:\\a", L"", L"C:\\a"},
      {L"", L"", L""},
      {L"Software\\Ostrell", L"Logging", L"Software\\Ostrell\\Logging"},  // registry keys too
      {L"a", L"b/c", L"a\\b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(std::wstring(c.first) + L" + " + c.second));
    EXPECT_EQ(W(F::ConcatPathname(c.first, c.second)), c.expected);
  }
}

TEST(VekPath, ConcatPathnameWithoutFirstPartFails) {
  // An empty first part is an error only when the second has text; two empty parts give an empty
  // string, as the table above shows.
  const CVekException e = CatchVek([] { F::ConcatPathname(L"", L"b"); });
  const std::vector<Entry> entries = Entries(e);
  // The size is asserted, not just expected, because the indexing below would run past the end of
  // a shorter vector.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, L"Invalid function parameter.");
  EXPECT_EQ(entries[0].code, 1010);
  EXPECT_EQ(entries[0].file, L"VekFileUtilities");
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::ConcatPathname");
  // The keys' blanks are dropped from the element names.
  const std::map<std::wstring, std::wstring> values = {{L"CVekFileUtilities::ConcatPathname()str1", L""},
                                                       {L"CVekFileUtilities::ConcatPathname()str2", L"b"}};
  // The whole map is compared, so an additional recorded value fails the test as well as a missing
  // or different one.
  EXPECT_EQ(entries[0].values, values);
  EXPECT_EQ(entries[1].code, 1005);
  EXPECT_EQ(entries[1].function, L"CVekFileUtilities::ConcatPathname");
}

TEST(VekPath, SeparatorsTable) {
  struct Case {
    const wchar_t* path;
    const wchar_t* separator;
    // Either kind of separator at the end satisfies the helper, so the separator argument matters
    // only when there is none. An empty path stays empty; adding a backslash would turn it into
    // the root of a drive.
    const wchar_t* ensured;  // EnsurePathSeparatorAtEnd
  } cases[] = {
      {L"C:\\a", L"\\", L"C:\\a\\"},
      {L"C:\\a\\", L"\\", L"C:\\a\\"},
      {L"C:\\a/", L"\\", L"C:\\a/"},
      {L"C:\\a\\", L"/", L"C:\\a\\"},
      {L"a", L"/", L"a/"},
      {L"", L"\\", L""},
  };
  for (const Case& c : cases) {
    CStringW path(c.path);
    F::EnsurePathSeparatorAtEnd(path, c.separator);
    EXPECT_EQ(W(path), c.ensured);
  }
  EXPECT_EQ(W(F::SetPathSeparator(L"C:\\a/b\\c", L'/')), L"C:/a/b/c");
  EXPECT_EQ(W(F::SetPathSeparator(L"C:\\a/b\\c", L'\\')), L"C:\\a\\b\\c");
  // Runs of separators are not collapsed: two go in at each end and two come out.
  EXPECT_EQ(W(F::SetPathSeparator(L"//x//", L'\\')), L"\\\\x\\\\");
  EXPECT_EQ(W(F::SetPathSeparator(L"", L'\\')), L"");
}

// ---------------------------------------------------------------- file-name characters

TEST(VekPath, ReplaceInvalidCharsTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* replacement;
    bool path;
    // The replacement may be of another length than the character it stands in for: an empty one
    // deletes (a%b gives ab), and a longer one makes the text grow.
    const wchar_t* expected;
  } cases[] = {
      {L"a:b*c", L"_", false, L"a_b_c"},
      {L"\\/:*?\"<>|\n\r%", L"_", false, L"____________"},
      {L"C:\\dir\\a?b", L"_", true, L"C:\\dir\\a_b"},
      {L"\\\\?\\C:\\a:b", L"_", true, L"\\\\?\\C:\\a_b"},
      {L"C:\\a/b", L"_", true, L"C:\\a_b"},
      {L"C:\\a\\b", L"_", false, L"C__a_b"},
      {L"1:\\x", L"_", true, L"1_\\x"},           // only a letter makes a drive
      {L"C:", L"_", true, L"C:"},
      {L"ftp://x/y?z", L"_", false, L"ftp://x/y?z"},  // URLs are left alone
      {L"a%b", L"", false, L"ab"},
      {L"a<b>", L"--", false, L"a--b--"},
      {L"abc", L"/", false, L"abc"},             // nothing to replace: the replacement is not looked at
      {L"", L"_", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.text));
    CStringW text(c.text);
    CStringW& same = F::ReplaceInvalidChars(text, c.replacement, c.path);
    EXPECT_EQ(&same, &text);
    EXPECT_EQ(W(text), c.expected);
  }
}

TEST(VekPath, ReplaceInvalidCharsRefusesAnInvalidReplacement) {
  // The text needs an invalid character of its own, since without one the replacement is never
  // examined and nothing is thrown.
  CStringW text(L"a/b");
  const CVekException e = CatchVek([&] { F::ReplaceInvalidChars(text, L"/", false); });
  const std::vector<Entry> entries = Entries(e);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, 1010);
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::ReplaceInvalidChars");
  // A refused call leaves the caller's string untouched, although it is passed by reference for
  // editing.
  EXPECT_EQ(W(text), L"a/b");
}

// ---------------------------------------------------------------- forms on disk

class VekPathOnDisk : public orvtest::IsolatedTest {
 protected:
  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before the test asks Windows about it.
  void Touch(const std::string& name) { std::ofstream(Path(name)) << "x"; }
};

TEST_F(VekPathOnDisk, ShortFilePathOfAnExistingAndAMissingFile) {
  Touch("present.txt");
  const std::wstring present = WinPath("present.txt");
  bool ok = false;
  EXPECT_EQ(W(F::GetShortFilePath(present.c_str(), &ok)), present);
  EXPECT_TRUE(ok);
  std::wstring slashed = present;
  for (wchar_t& c : slashed)
    if (c == L'\\') c = L'/';
  EXPECT_EQ(W(F::GetShortFilePath(slashed.c_str(), &ok)), present);  // the form Windows gives
  EXPECT_TRUE(ok);
  // The flag pointer may be left out, and a prefix on the input doesn't show up in the result.
  EXPECT_EQ(W(F::GetShortFilePath((L"\\\\?\\" + present).c_str())), present);

  // A missing file: the path exactly as given, slashes and all.
  std::wstring missing = WinPath("missing.txt");
  for (wchar_t& c : missing)
    if (c == L'\\') c = L'/';
  EXPECT_EQ(W(F::GetShortFilePath(missing.c_str(), &ok)), missing);
  // The flag was true after the calls above, so false here proves that the failing call writes it
  // too. The caller needs it, because the returned text alone looks like a usable path.
  EXPECT_FALSE(ok);
}

// A short form longer than the 260-character buffer is asked for again with the size Windows
// names, rather than handed back empty as a success.
TEST_F(VekPathOnDisk, ShortFilePathLongerThanTheBuffer) {
  // Three levels of 120 characters and two separators make 362, beyond the 260 of the buffer,
  // while each single name stays short enough for the file system.
  std::string name = std::string(120, 'd');
  std::string path = name + "/" + name + "/" + name;
  // mkdir makes one level at a time, so the parents have to come first.
  ASSERT_EQ(::mkdir(Path(name).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path(name + "/" + name).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path(path).c_str(), 0700), 0);
  const std::wstring win = WinPath(path);
  // Guards the test itself: with a shorter path the first call would fit and the second request
  // would go untested.
  ASSERT_GT(win.size(), (size_t)MAX_PATH);
  bool ok = false;
  EXPECT_EQ(W(F::GetShortFilePath(win.c_str(), &ok)), win);
  EXPECT_TRUE(ok);
  EXPECT_EQ(W(F::GetLongFilePath(win.c_str())), win);
}

TEST_F(VekPathOnDisk, LongFilePathOfAnExistingAndAMissingFile) {
  Touch("present.txt");
  const std::wstring present = WinPath("present.txt");
  EXPECT_EQ(W(F::GetLongFilePath(present.c_str())), present);
  EXPECT_EQ(W(F::GetLongFilePath((L"\\\\?\\" + present).c_str())), present);

  // The folder is missing as well as the file, which is why the error expected below is path not
  // found and not file not found.
  const std::wstring missing = WinPath("missing\\x.txt");
  // Unlike GetShortFilePath, which hands the path back and clears a flag, this helper throws when
  // the path doesn't exist.
  const CVekException e = CatchVek([&] { F::GetLongFilePath(missing.c_str()); });
  const std::vector<Entry> entries = Entries(e);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(entries[0].function, L"CVekFileUtilities::GetLongFilePath");
  EXPECT_EQ(entries[0].values.at(L"File"), missing);
  // Both forms are recorded: the path as the caller gave it and the prefixed one that Windows was
  // asked about.
  EXPECT_EQ(entries[0].values.at(L"FileSentToWin32"), L"\\\\?\\" + missing);
  EXPECT_EQ(entries[1].code, 1005);
}

TEST_F(VekPathOnDisk, ShellFolders) {
  wchar_t expected[MAX_PATH] = {};
  // The expected folder comes from the shell itself, so the test holds for whatever profile it
  // runs under. The call takes no buffer size and relies on room for MAX_PATH characters.
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, expected, CSIDL_LOCAL_APPDATA, FALSE));
  EXPECT_EQ(W(F::SHGetFolder(CSIDL_LOCAL_APPDATA)), expected);
  // Failure is reported as an empty string, not as an exception, so callers have to check for it
  // before joining a name to the result.
  EXPECT_EQ(W(F::SHGetFolder(0x7777)), L"");  // a folder the shell cannot give
}

}  // namespace

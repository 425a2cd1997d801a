// File and path helpers, all static: path texts, the long-path form in which every path goes to
// Windows, text held in byte buffers, file names, and the file and folder operations and queries.
//
// Paths are Windows-form wide strings. Both "\" and "/" separate; paths built here use "\".
// The long-path form (GetUnicodePath): "\\?\" before an absolute drive path, "\\?\UNC\" in place
// of the two leading backslashes of a UNC path, every "/" turned into "\"; relative paths and
// paths that already carry a prefix stay as they are.
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvWin.h"

class CVekBuf;

// The text encodings of the text functions (passed as signed 32-bit values).
enum EVekTextEncoding : int32_t {
  EVekTextEncoding_Detect = 0,   // WriteTextFile only: the encoding of the file appended to
  EVekTextEncoding_Ansi = 1,     // the calling thread's ANSI code page, no mark
  EVekTextEncoding_Utf16LE = 2,  // FF FE
  EVekTextEncoding_Utf16BE = 3,  // FE FF
  EVekTextEncoding_Utf8 = 4,     // EF BB BF
};

class CVekFileUtilities {
 public:
  // ---- path texts
  // The text after the last separator; the whole path when it has none.
  static CStringW GetFilenameFromPath(const CStringW& path);
  // The text up to and including the last separator; empty when it has none.
  static CStringW GetPathFromFilename(const CStringW& path);
  // The file name cut before its last "."; unchanged when it holds none (".profile" gives "").
  static CStringW GetFilenameWithoutExtension(const CStringW& path);
  // The extension with its "."; empty when the last "." begins the name or stands in a folder.
  static CStringW GetFileExtension(const CStringW& path);
  // Appends the separator to a non-empty path that does not end with "\" or "/".
  static void EnsurePathSeparatorAtEnd(CStringW& path, CStringW separator);
  // The parts joined with one "\" (one leading separator of the second part dropped). An empty
  // second part gives the first; an empty first part with a non-empty second fails with 1010.
  static CStringW ConcatPathname(const CStringW& first, const CStringW& second);
  // A copy in which every "\" and "/" is the separator.
  static CStringW SetPathSeparator(const CStringW& path, wchar_t separator);
  // True for "", "dir\f", "\dir", "/dir", "//srv/sh"; false for "C:", "C:f", "\\srv\sh".
  static bool IsRelativePath(const CStringW& path);
  // A shell folder (CSIDL_*) from SHGetSpecialFolderPathW; empty when the shell cannot give it.
  static CStringW SHGetFolder(int32_t folder, bool create = false);

  // ---- long-path and alternative forms
  static CStringW GetUnicodePath(const CStringW& path);
  // Removes the long-path prefix in place ("\\?\UNC\" becomes "\\"); returns the same string.
  static CStringW& RemoveUnicodePath(CStringW& path);
  // The short form without prefix; the path as given when Windows cannot give it.
  static CStringW GetShortFilePath(const CStringW& path);
  static CStringW GetShortFilePath(const CStringW& path, bool* succeeded);
  // The long form without prefix; fails (values "File", "FileSentToWin32") for a missing path.
  static CStringW GetLongFilePath(const CStringW& path);

  // ---- text in byte buffers
  // The text the bytes hold, by byte-order mark, by the UTF-16 text test, else in the default
  // encoding (1 to 4; any other gives ""). Big-endian units are swapped in the buffer itself.
  static CStringW FileContentToString(CVekBuf& buffer, int32_t defaultEncoding);
  // Appends the encoded text (after the encoding's mark when `mark` is set) to the buffer's bytes.
  // An encoding outside 1 to 4 fails with 1010 and leaves the buffer unchanged.
  static void StringToFileContent(const CStringW& text, CVekBuf& buffer, int32_t encoding, bool mark);

  // ---- file names
  // Replaces \ / : * ? " < > | LF CR % by the replacement (URLs are left alone; with the path flag
  // a long-path prefix, a drive and the backslashes are kept). A replacement holding one of them
  // fails with 1010. Returns the same string.
  static CStringW& ReplaceInvalidChars(CStringW& text, const CStringW& replacement, bool path);
  // Gives the file name a "[n]" suffix before its extension until no such file exists, shortened
  // with "~" to `maxLength` characters of file name. Returns the same string.
  static CStringW& MakeFilenameUnique(CStringW& path, int32_t maxLength);

  // ---- files and folders
  static void SetFileReadonly(const CStringW& path, bool readOnly);
  // Deletes a file; `clearReadOnly` clears its read-only attribute first.
  static void DeleteFileW(const wchar_t* path, bool clearReadOnly);
  // Moves or renames a file. Without `failIfExists` an existing destination (read-only too) is
  // replaced once the file is in place; a failed move leaves both files as they were.
  static void MoveFileW(const CStringW& source, const CStringW& destination, bool failIfExists);
  // Copies a file; an existing destination is replaced only by a complete copy.
  static void CopyFileW(const CStringW& source, const CStringW& destination, bool failIfExists);
  // Creates the folder with every missing level.
  static void BuildDirectory(const CStringW& path);
  // Deletes the folder with everything in it; false on any failure. Symbolic links inside are
  // removed themselves, never followed.
  static bool DeleteDirectory(const wchar_t* path);
  // Writes the text as a new file, or appends it (encoding 0: that of the file's mark).
  static void WriteTextFile(const CStringW& path, const CStringW& text, bool append, int32_t encoding);

  // ---- queries
  static bool FileExists(const CStringW& path);
  static void CheckFileExists(const CStringW& path);
  static bool DirectoryExists(const CStringW& path);
  static bool IsDirectory(const CStringW& path);
  // 0 when the file cannot be opened.
  static ULONGLONG GetFileSize(const CStringW& path);
  // The user's temporary folder, ending with "\".
  static CStringW GetTempDirectory();
};

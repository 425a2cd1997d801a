/*
 * Handles Windows paths as text and carries out file work on them: existence checks, short and
 * long name conversion, deleting, moving, copying, building folder chains and reading or writing
 * encoded text. Paths given by callers go through GetUnicodePath on the way to many of the Win32
 * calls, and RemoveUnicodePath takes the prefix off again before a converted path is returned.
 * Failures are raised as CVekException with the Win32 or C runtime error first and the failed
 * operation added after it, while some queries and DeleteDirectory answer with an empty text, zero
 * or false instead. Replacing a file always goes through FileExists and ClearReadOnly first, and
 * the read-only attribute is put back when the replacement fails.
 */
#include "VekFileUtilities.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvUnicode.h"
#include "VekBuf.h"
#include "VekLadder.h"
#include "VekLock.h"
#include "VekStringHelper.h"

namespace {

// This text is also the start of kUncPrefix, so code that tells the two apart has to test for
// kUncPrefix first.
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";       // \\?\ .
// Counts the characters without the terminating NUL and has to change together with the text
// above.
constexpr int kLongPrefixLength = 4;
constexpr wchar_t kUncPrefix[] = L"\\\\?\\UNC\\";   // \\?\UNC\ .
constexpr int kUncPrefixLength = 8;
// Whole-file and folder walks retry a folder that is still being emptied once, after this pause.
constexpr DWORD kRemoveRetryMs = 10;

inline bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// The position of the last "\" or "/", or -1.
int LastSeparator(const wchar_t* p, int n) noexcept {
  // An empty text never enters the loop and gives -1, which lets callers use the result plus one
  // as the start of the file name in every case.
  for (int i = n - 1; i >= 0; --i)
    if (IsSeparator(p[i])) return i;
  return -1;
}

int LastSeparator(const CStringW& s) noexcept { return LastSeparator(s.GetString(), s.GetLength()); }

// The length is compared first so that wmemcmp never reads past the end of a short text. The
// comparison is case-sensitive, so a prefix written with lower-case "unc" does not match
// kUncPrefix.
bool StartsWith(const CStringW& s, const wchar_t* prefix, int prefixLength) noexcept {
  return s.GetLength() >= prefixLength && std::wmemcmp(s.GetString(), prefix, (size_t)prefixLength) == 0;
}

// The characters that file names may not hold: \ / : * ? " < > | LF CR %.
bool IsInvalidNameChar(wchar_t c) noexcept {
  // Both separators and the colon are in the list, so a whole path always fails this test;
  // ReplaceInvalidChars makes its own exceptions for paths.
  switch (c) {
    case L'\\': case L'/': case L':': case L'*': case L'?': case L'"':
    case L'<': case L'>': case L'|': case L'\n': case L'\r': case L'%':
      return true;
    default:
      return false;
  }
}

bool HoldsInvalidNameChar(const CStringW& s) noexcept {
  const wchar_t* p = s.GetString();
  for (int i = 0, n = s.GetLength(); i < n; ++i)
    if (IsInvalidNameChar(p[i])) return true;
  return false;
}

// A text made of a prefix and a piece of another text, in one allocation; every "/" of the piece
// is written as `slash`.
CStringW Compose(const wchar_t* prefix, int prefixLength, const wchar_t* text, int textLength, wchar_t slash) {
  // The result is a separate text that is filled completely before it is returned. A caller may
  // therefore pass a pointer into the very string it then assigns the result to, as
  // RemoveUnicodePath does.
  CStringW result;
  if (prefixLength + textLength <= 0) return result;
  wchar_t* out = result.GetBuffer(prefixLength + textLength);
  if (prefixLength > 0) std::wmemcpy(out, prefix, (size_t)prefixLength);
  // Passing L'/' as slash leaves the piece as it is, and passing L'\\' turns its separators.
  for (int i = 0; i < textLength; ++i) out[prefixLength + i] = text[i] == L'/' ? slash : text[i];
  result.ReleaseBuffer(prefixLength + textLength);
  return result;
}

// The C runtime's text for an errno value as an error entry; "Undefined error." (1006) when the
// runtime has no text.
CVekException ErrnoException(int error, const wchar_t* file, int32_t line, const wchar_t* function) {
  // The array is cleared first, so a call that succeeds without writing a text is seen as empty
  // and falls through to the general entry.
  wchar_t text[1024] = {};
  if (::_wcserror_s(text, 1024, error) == 0 && text[0] != L'\0')
    return CVekException(text, error, file, line, function);
  return CVekException(L"Undefined error.", EVekErrorCode_Undefined, file, line, function);
}
// A macro rather than a direct call, so that __LINE__ records the place where the error was
// noticed.
#define VEK_ERRNO_EXCEPTION(error, function) ErrnoException((error), VEK_SOURCE_FILE, __LINE__, (function))

// Closes a search or file handle on every way out.
class CFindHandle {
 public:
  // Takes ownership of the handle. Search handles must be closed with FindClose and not
  // CloseHandle, which is why there are two classes.
  explicit CFindHandle(HANDLE h) noexcept : m_h(h) {}
  ~CFindHandle() {
    if (IsValid()) ::FindClose(m_h);
  }
  // Copying is disabled because two owners would close the same handle twice.
  CFindHandle(const CFindHandle&) = delete;
  CFindHandle& operator=(const CFindHandle&) = delete;
  bool IsValid() const noexcept { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
  HANDLE Get() const noexcept { return m_h; }

 private:
  HANDLE m_h;
};

class CFileHandle {
 public:
  // Takes ownership of a handle from CreateFileW, including an invalid one, so the caller can
  // construct first and test IsValid afterwards.
  explicit CFileHandle(HANDLE h) noexcept : m_h(h) {}
  ~CFileHandle() {
    if (IsValid()) ::CloseHandle(m_h);
  }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  bool IsValid() const noexcept { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
  HANDLE Get() const noexcept { return m_h; }

 private:
  HANDLE m_h;
};

// Whether a search finds anything; the entry found goes to `data`.
bool FindEntry(const wchar_t* pattern, WIN32_FIND_DATAW& data) {
  // The search handle is closed on return; only the copied entry survives. Wildcards in the
  // pattern are honoured, so "C:\a\*.txt" succeeds if one file matches. A pattern ending in a
  // separator finds nothing, which is why callers cut it off for folders.
  CFindHandle h(::FindFirstFileW(pattern, &data));
  return h.IsValid();
}

// The path with one trailing separator removed.
CStringW WithoutTrailingSeparator(const CStringW& path) {
  // Removes one separator at most: "C:\a\" becomes "C:\a", and the root "C:\" becomes "C:", so
  // callers that care about roots must deal with them before calling this.
  const int n = path.GetLength();
  if (n > 0 && IsSeparator(path[n - 1])) return path.Left(n - 1);
  return path;
}

// Appends raw bytes after the buffer's content.
void AppendBytes(CVekBuf& buffer, const void* bytes, int64_t count) {
  if (count <= 0) return;
  // The old size is the write offset and must be read before Realloc changes it. With a 2-byte
  // mark in the buffer and 6 bytes to add, the buffer grows to 8 and the copy starts at offset 2.
  const int64_t old = buffer.GetSize();
  buffer.Realloc(old + count);
  CVekLockHolder holder(buffer);
  std::memcpy(buffer.GetBuf() + old, bytes, (size_t)count);
}

// Clears the read-only attribute of a file (not of a folder or link) and says whether it was set.
bool ClearReadOnly(const CStringW& path, const CStringW& longPath) {
  // The attributes are read with the prefixed path, while SetFileReadonly gets the plain one and
  // adds the prefix itself. A true result obliges the caller to set the attribute again if its
  // operation fails. A failing SetFileReadonly throws out of here.
  const DWORD attributes = ::GetFileAttributesW(longPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  CVekFileUtilities::SetFileReadonly(path, false);
  return true;
}

// A name beside `path` for a temporary copy: short, so that it fits where the destination fits.
CStringW SiblingTempName(const CStringW& path) {
  // Shared by all threads of the process, so each call gets its own number; the process id keeps
  // parallel processes apart. Process 4321 gets "~vek4321_0.tmp" first. A file left by an earlier
  // process with the same id can still have the name, so CopyFileW tries further numbers.
  static std::atomic<unsigned> counter{0};
  CStringW name;
  name.Format(L"~vek%u_%u.tmp", (unsigned)::GetCurrentProcessId(), counter.fetch_add(1, std::memory_order_relaxed));
  // Staying in the destination's folder keeps the temporary file on the same volume, so it can
  // later be renamed over the destination. An empty folder is handled apart because ConcatPathname
  // throws on an empty first part.
  const CStringW folder = CVekFileUtilities::GetPathFromFilename(path);
  return folder.IsEmpty() ? name : CVekFileUtilities::ConcatPathname(folder, name);
}

// Removes a leftover temporary copy; failures are of no interest.
void RemoveQuietly(const CStringW& longPath) {
  ::_wchmod(longPath, _S_IREAD | _S_IWRITE);
  ::DeleteFileW(longPath);
}

// Whether the path names a symbolic link (or another reparse point) itself.
bool IsLink(const CStringW& path) {
  // The search reports the attributes of the link itself, not those of its target. The trailing
  // separator has to go first, since a search for "C:\link\" would find nothing.
  auto data = std::make_unique<WIN32_FIND_DATAW>();
  return FindEntry(CVekFileUtilities::GetUnicodePath(WithoutTrailingSeparator(path)), *data) &&
         (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The walk of DeleteDirectory; every failure is a false result. The search data lives on the heap
// so that deep trees do not cost deep stack frames.
bool DeleteDirectoryTree(const CStringW& path) {
  if (path.IsEmpty() || path.Find(L'*') >= 0 || path.Find(L'?') >= 0) return false;

  // A folder that is a link (or was replaced by one during the walk) is removed itself; what it
  // points to is outside the folder being deleted and is never walked.
  if (IsLink(path)) return ::RemoveDirectoryW(path) != FALSE;

  {
    // The surrounding block ends the search before the folder itself is removed, because an open
    // search still holds a handle on the folder and would get in the way of the removal.
    auto found = std::make_unique<WIN32_FIND_DATAW>();
    WIN32_FIND_DATAW& data = *found;
    CFindHandle search(
        ::FindFirstFileW(CVekFileUtilities::GetUnicodePath(CVekFileUtilities::ConcatPathname(path, L"*")), &data));
    // A search that cannot start is not reported here; the removal of the folder below then
    // decides the result, and for a missing folder that is false.
    if (search.IsValid()) {
      for (;;) {
        const wchar_t* name = data.cFileName;
        // These two entries name the folder itself and its parent; following them would recurse
        // without end or leave the tree.
        if (std::wcscmp(name, L".") != 0 && std::wcscmp(name, L"..") != 0) {
          const CStringW child = CVekFileUtilities::ConcatPathname(path, name);
          const DWORD attributes = data.dwFileAttributes;
          if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The link goes, never what it points to (nor that target's attributes).
            const CStringW longChild = CVekFileUtilities::GetUnicodePath(child);
            // A link to a folder is a directory entry and needs RemoveDirectoryW, while a link to
            // a file needs DeleteFileW.
            const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(longChild)
                                                                         : ::DeleteFileW(longChild);
            if (!removed) return false;
          } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!DeleteDirectoryTree(child)) return false;
          } else {
            // Throws on failure instead of returning false; the catch in DeleteDirectory turns
            // that into the false result. Passing true clears the read-only attribute first, since
            // Windows refuses to delete a read-only file.
            CVekFileUtilities::DeleteFileW(child, true);
          }
        }
        if (!::FindNextFileW(search.Get(), &data)) {
          // Running out of entries is the normal end of the walk. With another error the listing
          // is incomplete, so the walk gives up.
          if (::GetLastError() != ERROR_NO_MORE_FILES) return false;
          break;
        }
      }
    }
  }

  if (::RemoveDirectoryW(path)) return true;
  // Deleted entries can stay visible until the last handle on them is closed, so a folder just
  // emptied may still be reported as not empty or as access denied. Only these two errors are
  // worth the pause and the second try.
  const DWORD error = ::GetLastError();
  if (error != ERROR_DIR_NOT_EMPTY && error != ERROR_ACCESS_DENIED) return false;
  ::Sleep(kRemoveRetryMs);
  return ::RemoveDirectoryW(path) != FALSE;
}

}  // namespace

// ------------------------------------------------------------------------------ path texts

CStringW CVekFileUtilities::GetFilenameFromPath(const CStringW& path) {
  // For "C:\dir\a.txt" the last separator is at 6 and the result is "a.txt". A path that ends in a
  // separator gives an empty name, and one without separators is returned whole.
  VEK_TRY {
    const int s = LastSeparator(path);
    return s < 0 ? path : path.Mid(s + 1);
  }
  VEK_CATCH(L"CVekFileUtilities::GetFilenameFromPath")
}

// The separator stays on the result: "C:\dir\a.txt" gives "C:\dir\". A bare file name gives an
// empty text, which callers must check before handing it to ConcatPathname.
CStringW CVekFileUtilities::GetPathFromFilename(const CStringW& path) {
  VEK_TRY {
    const int s = LastSeparator(path);
    return s < 0 ? CStringW() : path.Left(s + 1);
  }
  VEK_CATCH(L"CVekFileUtilities::GetPathFromFilename")
}

// A dot counts only after the last separator: in "C:\my.dir\file" the dot is at 5 and the
// separator at 9, so the result is "file". Having neither gives -1 for both and returns the text
// whole. Only the last extension goes, so "a.tar.gz" gives "a.tar". For ".profile" the result is
// empty.
CStringW CVekFileUtilities::GetFilenameWithoutExtension(const CStringW& path) {
  VEK_TRY {
    const int s = LastSeparator(path);
    const int dot = path.ReverseFind(L'.');
    if (dot <= s) return s < 0 ? path : path.Mid(s + 1);
    return path.Mid(s + 1, dot - s - 1);
  }
  VEK_CATCH(L"CVekFileUtilities::GetFilenameWithoutExtension")
}

// The result includes the dot. A dot that starts the file name does not begin an extension: in
// "C:\a\.profile" the dot is at 5 and the separator at 4, so 5 > 5 fails and the result is empty.
// The same test rejects dots in folder names.
CStringW CVekFileUtilities::GetFileExtension(const CStringW& path) {
  VEK_TRY {
    const int dot = path.ReverseFind(L'.');
    const int s = LastSeparator(path);
    if (dot > 0 && dot > s + 1) return path.Mid(dot);
    return CStringW();
  }
  VEK_CATCH(L"CVekFileUtilities::GetFileExtension")
}

// An empty path stays empty, because adding a separator would turn it into the root of the current
// drive. Either kind of separator at the end is accepted, whatever kind was asked for.
void CVekFileUtilities::EnsurePathSeparatorAtEnd(CStringW& path, CStringW separator) {
  VEK_TRY {
    const int n = path.GetLength();
    if (n > 0 && !IsSeparator(path[n - 1])) path += separator;
  }
  VEK_CATCH(L"CVekFileUtilities::EnsurePathSeparatorAtEnd")
}

// Joins with a single backslash unless the first part already ends in a separator. "C:\a" and "b"
// need 4 + 1 + 1 = 6 characters, while "C:\a\" and "\b" lose the second separator and give the
// same "C:\a\b". An empty second part returns the first unchanged, even if that is empty;
// otherwise an empty first part throws.
CStringW CVekFileUtilities::ConcatPathname(const CStringW& first, const CStringW& second) {
  VEK_TRY {
    if (second.IsEmpty()) return first;
    if (first.IsEmpty()) {
      CVekException e =
          VEK_EXCEPTION(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFileUtilities::ConcatPathname");
      e.SetValue(L"CVekFileUtilities::ConcatPathname() str1", first);
      e.SetValue(L"CVekFileUtilities::ConcatPathname() str2", second);
      throw e;
    }
    const int n1 = first.GetLength();
    const bool addSeparator = !IsSeparator(first[n1 - 1]);
    const wchar_t* tail = second.GetString();
    int n2 = second.GetLength();
    if (IsSeparator(tail[0])) {
      // Drops just one leading separator; further ones stay in the result.
      ++tail;
      --n2;
    }
    // One allocation for the whole result.
    const int length = n1 + (addSeparator ? 1 : 0) + n2;
    CStringW result;
    wchar_t* out = result.GetBuffer(length);
    std::wmemcpy(out, first.GetString(), (size_t)n1);
    if (addSeparator) out[n1] = L'\\';
    std::wmemcpy(out + n1 + (addSeparator ? 1 : 0), tail, (size_t)n2);
    result.ReleaseBuffer(length);
    return result;
  }
  VEK_CATCH(L"CVekFileUtilities::ConcatPathname")
}

// Each separator is replaced by exactly one character, so the length never changes: "a/b\c" with a
// backslash gives "a\b\c".
CStringW CVekFileUtilities::SetPathSeparator(const CStringW& path, wchar_t separator) {
  VEK_TRY {
    const wchar_t* p = path.GetString();
    const int n = path.GetLength();
    int i = 0;
    while (i < n && !(IsSeparator(p[i]) && p[i] != separator)) ++i;
    if (i == n) return path;  // nothing to turn: the copy shares the text
    CStringW result;
    wchar_t* out = result.GetBuffer(n);
    for (int k = 0; k < n; ++k) out[k] = IsSeparator(p[k]) ? separator : p[k];
    result.ReleaseBuffer(n);
    return result;
  }
  VEK_CATCH(L"CVekFileUtilities::SetPathSeparator")
}

// A colon in second place makes a path absolute, so "C:dir" is too. A single leading separator as
// in "\dir" counts as relative, and so does "//server", because only backslashes are compared
// here. GetUnicodePath makes its own decision, in which both kinds of separator count.
bool CVekFileUtilities::IsRelativePath(const CStringW& path) {
  VEK_TRY {
    const int n = path.GetLength();
    if (n == 0) return true;
    if (n >= 2 && path[1] == L':') return false;
    if (n >= 2 && path[0] == L'\\' && path[1] == L'\\') return false;
    return true;
  }
  VEK_CATCH(L"CVekFileUtilities::IsRelativePath")
}

// The folder value is passed to the shell as its special folder id. A folder that cannot be found
// or created gives an empty text and no exception. The array has MAX_PATH characters because the
// shell call takes no size and requires that much.
CStringW CVekFileUtilities::SHGetFolder(int32_t folder, bool create) {
  VEK_TRY {
    wchar_t buffer[MAX_PATH] = {};
    if (!::SHGetSpecialFolderPathW(nullptr, buffer, folder, create ? TRUE : FALSE)) return CStringW();
    buffer[MAX_PATH - 1] = L'\0';
    return CStringW(buffer);
  }
  VEK_CATCH(L"CVekFileUtilities::SHGetFolder")
}

// ------------------------------------------------------------------------------ long-path forms

CStringW CVekFileUtilities::GetUnicodePath(const CStringW& path) {
  VEK_TRY {
    // Decided on the text as it reads with every "/" turned into "\", and written in one pass.
    const wchar_t* p = path.GetString();
    const int n = path.GetLength();
    const bool twoSeparators = n >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
    const bool relative = n == 0 || !((n >= 2 && p[1] == L':') || twoSeparators);
    if (relative) return SetPathSeparator(path, L'\\');
    if (twoSeparators && n >= 4 && p[2] == L'?' && IsSeparator(p[3])) return SetPathSeparator(path, L'\\');
    if (twoSeparators) return Compose(kUncPrefix, kUncPrefixLength, p + 2, n - 2, L'\\');
    return Compose(kLongPrefix, kLongPrefixLength, p, n, L'\\');
  }
  VEK_CATCH(L"CVekFileUtilities::GetUnicodePath")
}

// Changes the argument in place and returns the same reference. The longer prefix is tested first;
// otherwise "\\?\UNC\srv\share" would become "UNC\srv\share" instead of "\\srv\share".
CStringW& CVekFileUtilities::RemoveUnicodePath(CStringW& path) {
  VEK_TRY {
    // Every occurrence goes; the usual single prefix is cut with one allocation.
    if (StartsWith(path, kUncPrefix, kUncPrefixLength)) {
      // The search starts at 1 to skip the prefix already found, so a hit means a second
      // occurrence and the slower Replace is needed.
      if (path.Find(kUncPrefix, 1) < 0)
        path = Compose(L"\\\\", 2, path.GetString() + kUncPrefixLength, path.GetLength() - kUncPrefixLength,
                       L'/');  // slashes kept
      else
        path.Replace(kUncPrefix, L"\\\\");
    } else if (StartsWith(path, kLongPrefix, kLongPrefixLength)) {
      if (path.Find(kLongPrefix, 1) < 0)
        path = path.Mid(kLongPrefixLength);
      else
        path.Replace(kLongPrefix, L"");
    }
    return path;
  }
  VEK_CATCH(L"CVekFileUtilities::RemoveUnicodePath")
}

// Without the flag a failure cannot be told from a path that is already short, because both return
// the path as text.
CStringW CVekFileUtilities::GetShortFilePath(const CStringW& path) {
  VEK_TRY { return GetShortFilePath(path, nullptr); }
  VEK_CATCH(L"CVekFileUtilities::GetShortFilePath")
}

// On failure the result is the path as given, and the flag, if wanted, becomes false. The prefix
// is removed from the result in both cases.
CStringW CVekFileUtilities::GetShortFilePath(const CStringW& path, bool* succeeded) {
  VEK_TRY {
    const CStringW sent = GetUnicodePath(SetPathSeparator(path, L'\\'));
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = ::GetShortPathNameW(sent, buffer, MAX_PATH);
    CStringW result;
    bool ok = n != 0;
    if (ok && n < MAX_PATH) {
      result = buffer;
    } else if (ok) {
      // Longer than the buffer: Windows filled nothing and gave the size it needs, so ask again
      // with that size rather than hand back an empty text as a success.
      wchar_t* big = result.GetBuffer((int)n);
      // GetBuffer(n) gives room for n characters and a terminator, hence n + 1 characters to
      // clear.
      std::wmemset(big, L'\0', (size_t)n + 1);
      const DWORD m = ::GetShortPathNameW(sent, big, n);
      // On success the call returns the length without the NUL, and when the buffer is too small
      // it returns the size with it. A short path of 300 characters first gives n = 301 and then m
      // = 300, which passes; m >= n means the name grew in between and counts as failure.
      ok = m != 0 && m < n;
      result.ReleaseBuffer(ok ? (int)m : 0);
    }
    if (!ok) result = path;
    if (succeeded) *succeeded = ok;
    RemoveUnicodePath(result);
    return result;
  }
  VEK_CATCH(L"CVekFileUtilities::GetShortFilePath")
}

// Unlike GetShortFilePath this throws when the conversion fails, and since Windows looks the names
// up on disk, the path has to exist. A path that begins with two backslashes, be it a share or an
// already prefixed path, is sent as it stands; others go through GetUnicodePath.
CStringW CVekFileUtilities::GetLongFilePath(const CStringW& path) {
  VEK_TRY {
    const CStringW sent = (path.GetLength() > 1 && path[0] == L'\\' && path[1] == L'\\') ? path : GetUnicodePath(path);
    auto fail = [&](DWORD error, int32_t line) {
      // The error is passed in as a number so that it can be read right after the failed call,
      // before other calls can change it. Both the caller's path and the text sent to Windows are
      // recorded, as they may differ by the prefix.
      CVekException e = CVekException::FromWin32Error(error, VEK_SOURCE_FILE, line, L"CVekFileUtilities::GetLongFilePath");
      e.SetValue(L"File", path);
      e.SetValue(L"FileSentToWin32", sent);
      return e;
    };
    DWORD n = ::GetLongPathNameW(sent, nullptr, 0);
    if (n == 0) throw fail(::GetLastError(), __LINE__);
    CStringW result;
    // The second call may need more when the path changed in between; try again a few times.
    for (int attempt = 0;; ++attempt) {
      wchar_t* buffer = result.GetBuffer((int)n);
      std::wmemset(buffer, L'\0', (size_t)n + 1);
      const DWORD m = ::GetLongPathNameW(sent, buffer, n + 1);
      if (m == 0) {
        // Must be read before ReleaseBuffer, which may disturb the thread's last error.
        const DWORD error = ::GetLastError();
        result.ReleaseBuffer(0);
        throw fail(error, __LINE__);
      }
      // The first call counts the NUL and a successful second one does not, so a 20-character path
      // gives n = 21 and m = 20. A value above n is the larger size now needed.
      if (m <= n) {
        result.ReleaseBuffer((int)m);
        break;
      }
      result.ReleaseBuffer(0);
      // Attempts run from 0 to 3, so a path that keeps growing ends in an error after four tries
      // instead of looping on.
      if (attempt == 3) throw fail(ERROR_INSUFFICIENT_BUFFER, __LINE__);
      n = m;
    }
    RemoveUnicodePath(result);
    return result;
  }
  VEK_CATCH(L"CVekFileUtilities::GetLongFilePath")
}

// ------------------------------------------------------------------------------ text in byte buffers

CStringW CVekFileUtilities::FileContentToString(CVekBuf& buffer, int32_t defaultEncoding) {
  // A byte order mark decides the encoding, then the guess of IsTextUnicode, and only then
  // defaultEncoding. Sizes beyond INT32_MAX are cut because the Win32 calls take an int count. An
  // empty buffer, or one holding just a mark, gives an empty text.
  VEK_TRY {
    const int64_t size = buffer.GetSize();
    if (size <= 0) return CStringW();
    CVekLockHolder holder(buffer);
    BYTE* bytes = buffer.GetBuf();
    const int32_t count = (int32_t)std::min<int64_t>(size, INT32_MAX);

    int32_t encoding;
    int32_t skip = 0;
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      encoding = EVekTextEncoding_Utf16LE;
      skip = 2;
    } else if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      encoding = EVekTextEncoding_Utf16BE;
      skip = 2;
    } else if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
      encoding = EVekTextEncoding_Utf8;
      skip = 3;
    } else {
      // The argument is both input and output: it names the tests to run and comes back with those
      // that passed, so it must be set again before the second call. The answer is a statistical
      // guess, so defaultEncoding is used only when both byte orders are rejected.
      INT tests = IS_TEXT_UNICODE_UNICODE_MASK;
      if (::IsTextUnicode(bytes, count, &tests)) {
        encoding = EVekTextEncoding_Utf16LE;
      } else {
        tests = IS_TEXT_UNICODE_REVERSE_MASK;
        encoding = ::IsTextUnicode(bytes, count, &tests) ? (int32_t)EVekTextEncoding_Utf16BE : defaultEncoding;
      }
    }

    BYTE* text = bytes + skip;
    const int32_t remaining = count - skip;
    if (remaining <= 0) return CStringW();
    switch (encoding) {
      case EVekTextEncoding_Ansi: {
        // Up to the first NUL byte. Every byte decodes (an invalid one as U+FFFD), as 8-bit text
        // always does in an ANSI code page.
        const void* nul = std::memchr(text, 0, (size_t)remaining);
        // For the bytes of "ab", a NUL and "cd" the length is 2, and the rest is ignored.
        const int32_t length = nul ? (int32_t)(static_cast<const BYTE*>(nul) - text) : remaining;
        if (length == 0) return CStringW();
        const char* narrow = reinterpret_cast<const char*>(text);
        // The first call only measures. As an explicit length is passed, no terminator is counted,
        // and the result fits GetBuffer(wide) exactly.
        const int wide = ::MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, length, nullptr, 0);
        if (wide <= 0) return CStringW();
        CStringW result;
        wchar_t* out = result.GetBuffer(wide);
        const int converted = ::MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, length, out, wide);
        result.ReleaseBuffer(converted > 0 ? converted : 0);
        return result;
      }
      case EVekTextEncoding_Utf16LE:
        // Clearing the lowest bit drops an odd last byte, so 7 bytes are read as 3 units.
        return CStringW(orv::Utf16BytesToWide(text, (size_t)(remaining & ~1), false));
      case EVekTextEncoding_Utf16BE: {
        // The units are swapped in the caller's buffer, which then holds them little-endian.
        const int32_t even = remaining & ~1;
        // The mark in front of the text is not swapped, so afterwards it no longer describes the
        // bytes behind it. Treat the buffer as used up after this call.
        for (int32_t i = 0; i < even; i += 2) std::swap(text[i], text[i + 1]);
        return CStringW(orv::Utf16BytesToWide(text, (size_t)even, false));
      }
      case EVekTextEncoding_Utf8:
        return CVekStringHelper::MultiByteToString(reinterpret_cast<const char*>(text), remaining, CP_UTF8);
      default:
        return CStringW();
    }
  }
  VEK_CATCH(L"CVekFileUtilities::FileContentToString")
}

// Appends to whatever the buffer already holds, so a mark ends up at the front only if the buffer
// was empty. The range check relies on the ANSI value being the lowest and the UTF-8 value the
// highest of the encodings. An empty text with mark set still writes the mark.
void CVekFileUtilities::StringToFileContent(const CStringW& text, CVekBuf& buffer, int32_t encoding, bool mark) {
  VEK_TRY {
    if (encoding < EVekTextEncoding_Ansi || encoding > EVekTextEncoding_Utf8)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFileUtilities::StringToFileContent");
    if (mark) {
      // ANSI text has no mark, so for that encoding none of the three conditions applies.
      static const BYTE kLE[] = {0xFF, 0xFE}, kBE[] = {0xFE, 0xFF}, kUtf8[] = {0xEF, 0xBB, 0xBF};
      if (encoding == EVekTextEncoding_Utf16LE) AppendBytes(buffer, kLE, sizeof kLE);
      if (encoding == EVekTextEncoding_Utf16BE) AppendBytes(buffer, kBE, sizeof kBE);
      if (encoding == EVekTextEncoding_Utf8) AppendBytes(buffer, kUtf8, sizeof kUtf8);
    }
    if (text.IsEmpty()) return;
    if (encoding == EVekTextEncoding_Utf16LE || encoding == EVekTextEncoding_Utf16BE) {
      const std::string units = orv::WideToUtf16Bytes(text.View(), encoding == EVekTextEncoding_Utf16BE);
      AppendBytes(buffer, units.data(), (int64_t)units.size());
    } else {
      // The converted bytes are collected apart and then appended behind the mark and any earlier
      // content.
      CVekBufMalloc scratch;
      CVekStringHelper::StringToMultiByte(text, scratch,
                                          encoding == EVekTextEncoding_Utf8 ? (UINT)CP_UTF8 : (UINT)CP_THREAD_ACP);
      AppendBytes(buffer, scratch.GetBuf(), scratch.GetSize());
    }
  }
  VEK_CATCH(L"CVekFileUtilities::StringToFileContent")
}

// ------------------------------------------------------------------------------ file names

CStringW& CVekFileUtilities::ReplaceInvalidChars(CStringW& text, const CStringW& replacement, bool path) {
  // A text with "://" is taken for a URL and left alone. The replacement is checked only when
  // there is something to replace, and it may be empty, which simply removes the characters.
  VEK_TRY {
    if (text.Find(L"://") >= 0) return text;
    if (!HoldsInvalidNameChar(text)) return text;
    if (HoldsInvalidNameChar(replacement))
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFileUtilities::ReplaceInvalidChars");
    const wchar_t* p = text.GetString();
    const int n = text.GetLength();
    int prefix = 0;
    if (path) {
      if (StartsWith(text, kLongPrefix, kLongPrefixLength)) prefix = kLongPrefixLength;
      // The test against n covers a text that ends right after the prefix.
      const wchar_t c = prefix < n ? p[prefix] : L'\0';
      if (((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && prefix + 1 < n && p[prefix + 1] == L':')
        prefix += 2;
    }
    std::wstring out(p, (size_t)prefix);
    out.reserve((size_t)n);
    for (int i = prefix; i < n; ++i) {
      // In a path only the backslash is spared; "/" is still replaced. With "_" as replacement
      // "C:\a?b/c" becomes "C:\a_b_c" as a path and "C__a_b_c" as a plain name.
      const wchar_t c = p[i];
      if (IsInvalidNameChar(c) && !(path && c == L'\\'))
        out.append(replacement.GetString(), (size_t)replacement.GetLength());
      else
        out.push_back(c);
    }
    text = CStringW(out);
    return text;
  }
  VEK_CATCH(L"CVekFileUtilities::ReplaceInvalidChars")
}

// Changes the path in place until FileExists no longer finds it. The name is only checked, not
// reserved, so another process can still take it before the caller creates the file. The limit
// maxLength applies to the file name alone, without the folder.
CStringW& CVekFileUtilities::MakeFilenameUnique(CStringW& path, int32_t maxLength) {
  VEK_TRY {
    const CStringW folder = GetPathFromFilename(path);
    const CStringW name = GetFilenameFromPath(path);
    // A wildcard would match other files on every round and never let the search end.
    if (name.Find(L'*') >= 0 || name.Find(L'?') >= 0)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFileUtilities::MakeFilenameUnique");
    const CStringW ext = GetFileExtension(path);
    // The name without the extension as GetFileExtension sees it, so ".profile" stays whole.
    const CStringW base = name.Left(name.GetLength() - ext.GetLength());
    auto place = [&folder](const CStringW& fileName) {
      // A bare file name has no folder, and ConcatPathname would throw on the empty first part.
      return folder.IsEmpty() ? fileName : ConcatPathname(folder, fileName);
    };

    if (name.GetLength() > maxLength) {
      // One place is kept for the "~" that marks a shortened name: "longfilename.txt" with a limit
      // of 10 keeps 10 - 4 - 1 = 5 characters and becomes "longf~.txt". The extension is never
      // cut, so one that is longer than the limit still exceeds it.
      const int keep = std::max(0, maxLength - ext.GetLength() - 1);
      path = place(name.Left(keep) + L"~" + ext);
    }
    for (int32_t n = 1; FileExists(path); ++n) {
      CStringW suffix(L"[");
      VekAppendInt(suffix, n);
      suffix += L"]";
      // Each candidate starts from the original base and not from the previous candidate, so the
      // numbers replace each other: "a[1].txt" is followed by "a[2].txt".
      CStringW candidate = base + suffix + ext;
      if (candidate.GetLength() > maxLength) {
        // With a limit of 12, "report[1].txt" has 13 characters, so 12 - 4 - 3 - 1 = 4 are kept
        // and "repo~[1].txt" fits exactly. The number is never cut, since it is what makes the
        // name different.
        const int keep = std::max(0, maxLength - ext.GetLength() - suffix.GetLength() - 1);
        candidate = base.Left(keep) + L"~" + suffix + ext;
      }
      path = place(candidate);
      // Leaves before the increment could overflow the signed counter.
      if (n == INT32_MAX) break;
    }
    return path;
  }
  VEK_CATCH(L"CVekFileUtilities::MakeFilenameUnique")
}

// ------------------------------------------------------------------------------ files and folders

void CVekFileUtilities::SetFileReadonly(const CStringW& path, bool readOnly) {
  // No ladder of its own: the caller's entries follow.
  const CStringW sent = GetUnicodePath(path);
  // The C runtime sets the read-only attribute when write permission is missing, so read alone
  // sets it and read with write clears it.
  if (::_wchmod(sent, readOnly ? _S_IREAD : (_S_IREAD | _S_IWRITE)) != 0) {
    // Saved at once, because calls made while building the exception could change errno.
    const int error = errno;
    throw VEK_ERRNO_EXCEPTION(error, L"CVekFileUtilities::SetFileReadonly");
  }
}

// With clearReadOnly set, a missing file already fails in SetFileReadonly, so the exception then
// carries the C runtime's error and not the delete entry.
void CVekFileUtilities::DeleteFileW(const wchar_t* path, bool clearReadOnly) {
  VEK_TRY {
    const CStringW file(path);
    if (clearReadOnly) SetFileReadonly(file, false);
    if (!::DeleteFileW(GetUnicodePath(file))) {
      // The last error is captured before anything else runs; the general "Failed to delete file."
      // entry is then added after it.
      CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::DeleteFileW");
      e.AddEntry(L"Failed to delete file.", EVekErrorCode_DeleteFile, VEK_SOURCE_FILE, __LINE__,
                 L"CVekFileUtilities::DeleteFileW");
      e.SetValue(L"File", file);
      throw e;
    }
  }
  VEK_CATCH(L"CVekFileUtilities::DeleteFileW")
}

void CVekFileUtilities::MoveFileW(const CStringW& source, const CStringW& destination, bool failIfExists) {
  VEK_TRY {
    const CStringW src = GetUnicodePath(source);
    const CStringW dst = GetUnicodePath(destination);
    auto fail = [&](CVekException e, int32_t line) {
      // Takes the exception already built from the last error, so the cause is fixed before the
      // entry and both paths are added.
      e.AddEntry(L"Failed to move file.", EVekErrorCode_MoveFile, VEK_SOURCE_FILE, line, L"CVekFileUtilities::MoveFileW");
      e.SetValue(L"SrcFile", source);
      e.SetValue(L"DstFile", destination);
      return e;
    };
    if (!failIfExists && FileExists(destination)) {
      // The destination is replaced in one step once the file is there; until then it stays as
      // it was, so a failed move loses neither file.
      const bool wasReadOnly = ClearReadOnly(destination, dst);
      // Windows will not replace a read-only file, hence the clearing just before.
      // MOVEFILE_COPY_ALLOWED lets the move cross to another volume by copying and then deleting
      // the source.
      if (!::MoveFileExW(src, dst, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        // The exception has to be built before _wchmod, which could overwrite the last error.
        CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::MoveFileW");
        if (wasReadOnly) ::_wchmod(dst, _S_IREAD);
        throw fail(std::move(e), __LINE__);
      }
      return;
    }
    if (!::MoveFileW(src, dst)) throw fail(VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::MoveFileW"), __LINE__);
  }
  VEK_CATCH(L"CVekFileUtilities::MoveFileW")
}

void CVekFileUtilities::CopyFileW(const CStringW& source, const CStringW& destination, bool failIfExists) {
  VEK_TRY {
    const CStringW src = GetUnicodePath(source);
    const CStringW dst = GetUnicodePath(destination);
    auto fail = [&](CVekException e, int32_t line) {
      e.AddEntry(L"Failed to copy file.", EVekErrorCode_CopyFile, VEK_SOURCE_FILE, line, L"CVekFileUtilities::CopyFileW");
      e.SetValue(L"SrcFile", source);
      e.SetValue(L"DstFile", destination);
      return e;
    };
    if (!failIfExists && FileExists(destination)) {
      // The copy is made beside the destination and then put in its place in one step, so the
      // destination is never lost to a copy that fails half-way.
      CStringW temp;
      // Only a name that is already taken leads to another round with a new number; other errors
      // end the copy at once. Attempts run from 0 to 16, so 17 names are tried at most.
      for (int attempt = 0;; ++attempt) {
        temp = GetUnicodePath(SiblingTempName(destination));
        // TRUE makes the copy fail rather than overwrite, so a file that happens to have the
        // temporary name is not destroyed.
        if (::CopyFileW(src, temp, TRUE)) break;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 16)
          throw fail(CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekFileUtilities::CopyFileW"),
                     __LINE__);
      }
      bool wasReadOnly = false;
      // The temporary copy exists by now, so an exception from ClearReadOnly must not leave it
      // behind.
      try {
        wasReadOnly = ClearReadOnly(destination, dst);
      } catch (...) {
        RemoveQuietly(temp);
        throw;
      }
      // No copy flag is needed here, because the temporary file lies in the destination's own
      // folder and the move is a rename.
      if (!::MoveFileExW(temp, dst, MOVEFILE_REPLACE_EXISTING)) {
        // The order matters: the error is captured first, then the old attribute is restored and
        // the temporary copy removed, both of which may change the last error.
        CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::CopyFileW");
        if (wasReadOnly) ::_wchmod(dst, _S_IREAD);
        RemoveQuietly(temp);
        throw fail(std::move(e), __LINE__);
      }
      return;
    }
    if (!::CopyFileW(src, dst, failIfExists ? TRUE : FALSE))
      throw fail(VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::CopyFileW"), __LINE__);
  }
  VEK_CATCH(L"CVekFileUtilities::CopyFileW")
}

// Creates each missing level from the top down. "C:\a\b" starts with "C:" and creates "C:\a" and
// then "C:\a\b"; the relative "a/b" creates "a" and "a\b" below the current folder. An existing
// folder returns at once, while an existing file of that name and an empty path throw.
void CVekFileUtilities::BuildDirectory(const CStringW& path) {
  VEK_TRY {
    if (FileExists(path)) {
      if (IsDirectory(path)) return;
      CVekException e = VEK_EXCEPTION(L"Failed to create directory.", EVekErrorCode_CreateDirectory,
                                      L"CVekFileUtilities::BuildDirectory");
      e.SetValue(L"Directory", path);
      throw e;
    }
    if (path.IsEmpty())
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekFileUtilities::BuildDirectory");

    CStringW plain(path);
    RemoveUnicodePath(plain);
    const wchar_t* p = plain.GetString();
    const int n = plain.GetLength();
    // The non-empty pieces between separators, "\" and "/" alike.
    std::vector<CStringW> pieces;
    for (int i = 0; i < n;) {
      while (i < n && IsSeparator(p[i])) ++i;
      const int start = i;
      while (i < n && !IsSeparator(p[i])) ++i;
      // Runs of separators and a trailing one produce no empty piece, so "a//b/" gives just "a"
      // and "b".
      if (i > start) pieces.emplace_back(p + start, i - start);
    }
    if (pieces.empty()) return;

    CStringW built;
    size_t level = 0;
    const bool twoSeparators = n >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
    // A relative path is built from the current folder, not from the root.
    const bool relative = !IsSeparator(p[0]);
    if (pieces[0].Find(L':') >= 0) {
      // The drive is the starting point and is never itself created, so the loop begins with the
      // second piece.
      built = pieces[0];
      level = 1;
    } else if (twoSeparators) {
      // The server name is likewise only a starting point; for "\\srv\share\x" the first level
      // tried is "\\srv\share".
      built = L"\\\\" + pieces[0];
      level = 1;
    }
    for (; level < pieces.size(); ++level) {
      // The separator is left out only before the first piece of a relative path, since "\a" would
      // mean the root of the drive.
      if (!(relative && built.IsEmpty())) built += L'\\';
      built += pieces[level];
      if (::CreateDirectoryW(built, nullptr)) continue;
      const DWORD error = ::GetLastError();
      // An existing level is the usual case for the upper folders, and it can also be created by
      // another process during the loop.
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_SUCCESS) continue;
      try {
        // The entry holds the error as an HRESULT, so access denied, which is 5, appears as
        // 0x80070005.
        VEK_TRY {
          const HRESULT hr = HRESULT_FROM_WIN32(error);
          throw CVekException(CVekException::FormatErrorMessage((DWORD)hr), hr, VEK_SOURCE_FILE, __LINE__,
                              L"CVekFileUtilities::BuildDirectory");
        }
        VEK_CATCH(L"CVekFileUtilities::BuildDirectory")
      } catch (CVekException& e) {
        // Added through the reference, so the bare throw below passes on the same exception with
        // the system's error and this entry.
        e.AddEntry(L"Failed to create directory.", EVekErrorCode_CreateDirectory, VEK_SOURCE_FILE, __LINE__,
                   L"CVekFileUtilities::BuildDirectory");
        e.SetValue(L"Directory", plain);
        throw;
      }
    }
  }
  VEK_CATCH(L"CVekFileUtilities::BuildDirectory")
}

// A false result does not mean that nothing happened: entries deleted before the failure stay
// deleted.
bool CVekFileUtilities::DeleteDirectory(const wchar_t* path) {
  // Raises nothing: every failure, its own or of the calls it makes, is the result false.
  try {
    return DeleteDirectoryTree(CStringW(path));
  } catch (...) {
    return false;
  }
}

// Missing folders are created first, so the path needs a folder part: a bare file name gives an
// empty one, which BuildDirectory refuses. Without append the old content is discarded when the
// file is opened, before the text is converted.
void CVekFileUtilities::WriteTextFile(const CStringW& path, const CStringW& text, bool append, int32_t encoding) {
  VEK_TRY {
    try {
      // The inner block raises the errors and the handler around it adds the file name and text,
      // so these are attached whichever step failed. Appending also asks for read access, because
      // the mark of the existing file may have to be read.
      VEK_TRY {
        BuildDirectory(GetPathFromFilename(path));
        CFileHandle file(::CreateFileW(GetUnicodePath(path), append ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_WRITE,
                                       FILE_SHARE_READ, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid()) VEK_THROW_LAST_ERROR(L"CVekFileUtilities::WriteTextFile");

        bool appending = append;
        if (appending) {
          // The low half can legitimately be 0xFFFFFFFF for a very large file, so that value is an
          // error only if the last error says so too.
          DWORD high = 0;
          const DWORD low = ::GetFileSize(file.Get(), &high);
          if (low == INVALID_FILE_SIZE) {
            const DWORD error = ::GetLastError();
            if (error != NO_ERROR)
              throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekFileUtilities::WriteTextFile");
          }
          const ULONGLONG size = ((ULONGLONG)high << 32) | low;
          if (size == 0) {
            // Clearing the flag also skips the detection, so an empty file is written in the
            // encoding that was passed.
            appending = false;  // a new file: its mark is written
          } else if (encoding == EVekTextEncoding_Detect && size >= 3) {
            // Reading the mark moves the file position, so the later jump to FILE_END is needed or
            // the text would overwrite the start of the file. A file without a mark is continued
            // as ANSI. Files of one or two bytes are not examined and keep the encoding passed in.
            BYTE head[3] = {};
            DWORD read = 0;
            if (::SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                !::ReadFile(file.Get(), head, 3, &read, nullptr))
              VEK_THROW_LAST_ERROR(L"CVekFileUtilities::WriteTextFile");
            if (read >= 2 && head[0] == 0xFF && head[1] == 0xFE)
              encoding = EVekTextEncoding_Utf16LE;
            else if (read >= 2 && head[0] == 0xFE && head[1] == 0xFF)
              encoding = EVekTextEncoding_Utf16BE;
            else if (read == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
              encoding = EVekTextEncoding_Utf8;
            else
              encoding = EVekTextEncoding_Ansi;
          }
        }
        LARGE_INTEGER zero{};
        if (!::SetFilePointerEx(file.Get(), zero, nullptr, FILE_END))
          VEK_THROW_LAST_ERROR(L"CVekFileUtilities::WriteTextFile");

        CVekBufMalloc bytes;
        StringToFileContent(text, bytes, encoding, !appending);
        const int64_t count = bytes.GetSize();
        if (count > 0) {
          // A write that reports success but stores fewer bytes than asked is treated as a failure
          // as well.
          DWORD written = 0;
          if (!::WriteFile(file.Get(), bytes.GetBuf(), (DWORD)count, &written, nullptr) || (int64_t)written < count)
            VEK_THROW_LAST_ERROR(L"CVekFileUtilities::WriteTextFile");
        }
      }
      VEK_CATCH(L"CVekFileUtilities::WriteTextFile")
    } catch (CVekException& e) {
      e.SetValue(L"Filename", path);
      e.SetValue(L"Content", text);
      throw;
    }
  }
  VEK_CATCH(L"CVekFileUtilities::WriteTextFile")
}

// ------------------------------------------------------------------------------ queries

bool CVekFileUtilities::FileExists(const CStringW& path) {
  // Folders count as existing too, and wildcards match. The second search matters for paths such
  // as "C:\a\..\b.txt": behind the prefix Windows takes ".." literally, but GetShortFilePath falls
  // back to the plain path, in which it is resolved.
  VEK_TRY {
    WIN32_FIND_DATAW data;
    if (FindEntry(GetUnicodePath(path), data)) return true;
    return FindEntry(GetShortFilePath(path), data);
  }
  VEK_CATCH(L"CVekFileUtilities::FileExists")
}

// Turns the false of FileExists into a file-not-found exception with the path attached; a folder
// passes the check as well.
void CVekFileUtilities::CheckFileExists(const CStringW& path) {
  VEK_TRY {
    if (!FileExists(path)) {
      CVekException e = CVekException::FromWin32Error(ERROR_FILE_NOT_FOUND, VEK_SOURCE_FILE, __LINE__,
                                                      L"CVekFileUtilities::CheckFileExists");
      e.SetValue(L"File", path);
      throw e;
    }
  }
  VEK_CATCH(L"CVekFileUtilities::CheckFileExists")
}

// Beyond drive roots this only asks whether an entry exists, so a plain file also gives true;
// IsDirectory tells the two apart.
bool CVekFileUtilities::DirectoryExists(const CStringW& path) {
  VEK_TRY {
    if (path.IsEmpty()) return false;
    if (path.GetLength() == 3 && path[1] == L':') {
      // A root such as "C:\" cannot be found by a search, so the drive type is asked instead. This
      // does not touch the medium, so an empty optical drive still counts.
      const UINT type = ::GetDriveTypeW(path);
      return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR;
    }
    return FileExists(WithoutTrailingSeparator(path));
  }
  VEK_CATCH(L"CVekFileUtilities::DirectoryExists")
}

// A drive root is answered from its text alone, without checking that the drive exists. For other
// paths the attributes of the entry decide, and a missing entry gives false.
bool CVekFileUtilities::IsDirectory(const CStringW& path) {
  VEK_TRY {
    if (path.GetLength() == 3 && path[1] == L':' && IsSeparator(path[2])) return true;
    WIN32_FIND_DATAW data;
    if (!FindEntry(GetUnicodePath(WithoutTrailingSeparator(path)), data)) return false;
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  VEK_CATCH(L"CVekFileUtilities::IsDirectory")
}

// Zero stands for an empty file and also for one that cannot be opened or measured. Asking only
// for attribute access lets the size be read without requesting the content. The halves are joined
// into 64 bits, so high = 1 and low = 0 give 4294967296.
ULONGLONG CVekFileUtilities::GetFileSize(const CStringW& path) {
  VEK_TRY {
    CFileHandle file(::CreateFileW(GetUnicodePath(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return 0;
    DWORD high = 0;
    const DWORD low = ::GetFileSize(file.Get(), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return 0;
    return ((ULONGLONG)high << 32) + low;
  }
  VEK_CATCH(L"CVekFileUtilities::GetFileSize")
}

// The final GetLongFilePath looks the folder up on disk, so a temporary folder that is configured
// but does not exist ends in an exception.
CStringW CVekFileUtilities::GetTempDirectory() {
  VEK_TRY {
    DWORD n = ::GetTempPathW(0, nullptr);
    if (n == 0) VEK_THROW_LAST_ERROR(L"CVekFileUtilities::GetTempDirectory");
    CStringW raw;
    for (int attempt = 0;; ++attempt) {
      wchar_t* buffer = raw.GetBuffer((int)n);
      std::wmemset(buffer, L'\0', (size_t)n + 1);
      const DWORD m = ::GetTempPathW(n + 1, buffer);
      if (m == 0) {
        // Built before ReleaseBuffer so that the last error still belongs to GetTempPathW.
        CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekFileUtilities::GetTempDirectory");
        raw.ReleaseBuffer(0);
        throw e;
      }
      // As the size from the first call includes the NUL, a successful call stays below n, and
      // only a larger value means the buffer was too small.
      if (m <= n) {
        raw.ReleaseBuffer((int)m);
        break;
      }
      raw.ReleaseBuffer(0);  // grew in between: ask again with the size it gave
      if (attempt == 3)
        throw CVekException::FromWin32Error(ERROR_INSUFFICIENT_BUFFER, VEK_SOURCE_FILE, __LINE__,
                                            L"CVekFileUtilities::GetTempDirectory");
      n = m;
    }
    CStringW folder = VekExpandEnvironmentStrings(raw);
    EnsurePathSeparatorAtEnd(folder, L"\\");
    return GetLongFilePath(folder);
  }
  VEK_CATCH(L"CVekFileUtilities::GetTempDirectory")
}

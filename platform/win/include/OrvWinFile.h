// Files and paths at the Linux boundary: path mapping, the Win32 file calls, the temporary and
// shell folders, and the C runtime's descriptor and stream opens.
//
// Every path handed in is in Windows form ("C:\a\b", "\\?\C:\a", "\a", relative "a\b"); both "\"
// and "/" separate, drive C: is the Linux root and no other drive exists. Every path handed back
// is in Windows form. Names on disk are UTF-8, and letter case counts.
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>  // glibc's st_mtime macros; struct _stat64 below is laid out to survive them

#include "OrvWinError.h"

namespace orv {

// Flags of OrvMapPath.
enum : unsigned {
  kMapPathAllowWildcards = 0x1,  // '*' and '?' allowed in the last component (FindFirstFileW)
};

}  // namespace orv

// Maps a Windows-form path to a Linux path (UTF-8). Returns ERROR_SUCCESS or the Win32 error
// (3 for a NULL or empty path or another drive, 53 for UNC, 123 for invalid characters, 206 for
// too long). Does not set the last error.
ORV_WIN_API DWORD OrvMapPath(const wchar_t* winPath, std::string& out, unsigned flags = 0);
// Linux path -> Windows form: "/a/b" -> "C:\a\b"; a relative path only has its separators turned.
ORV_WIN_API std::wstring OrvToWindowsPath(const std::string& linuxPath);

// ---- access, share, disposition, attribute and flag values
#ifndef GENERIC_READ  // also in the registry header
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u  // refused (87): there is no overlapped I/O
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u  // refused (87)
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// ---- shell folders
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_PROFILE 0x0028
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAW LPWIN32_FIND_DATA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

ORV_EXTERN_C_BEGIN

// ---- Win32 file calls. Share modes are accepted and ignored. Every failure sets the last error.
ORV_WIN_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
ORV_WIN_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                          LPOVERLAPPED lpOverlapped);
ORV_WIN_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                           LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
ORV_WIN_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
ORV_WIN_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                  DWORD dwMoveMethod);
ORV_WIN_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
ORV_WIN_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
ORV_WIN_API BOOL FlushFileBuffers(HANDLE hFile);
ORV_WIN_API BOOL SetEndOfFile(HANDLE hFile);

ORV_WIN_API BOOL DeleteFileW(LPCWSTR lpFileName);
ORV_WIN_API BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
ORV_WIN_API BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
ORV_WIN_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
ORV_WIN_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
ORV_WIN_API BOOL RemoveDirectoryW(LPCWSTR lpPathName);

ORV_WIN_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
ORV_WIN_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
ORV_WIN_API BOOL FindClose(HANDLE hFindFile);

ORV_WIN_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
ORV_WIN_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                      LPVOID lpFileInformation);
// READONLY clears every write bit, its absence adds u+w; a symlink is left as it is.
ORV_WIN_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

ORV_WIN_API UINT GetDriveTypeW(LPCWSTR lpRootPathName);
ORV_WIN_API DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
ORV_WIN_API DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
ORV_WIN_API DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
ORV_WIN_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);

// ---- the temporary folder: ${TMPDIR:-/tmp}/orv-<euid>/, private to the user (mode 0700)
ORV_WIN_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
ORV_WIN_API UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);

// ---- shell folders (CSIDL_LOCAL_APPDATA, CSIDL_APPDATA, CSIDL_PERSONAL, CSIDL_PROFILE)
ORV_WIN_API BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
ORV_WIN_API HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

ORV_EXTERN_C_END

#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#define MoveFile MoveFileW
#define MoveFileEx MoveFileExW
#define CopyFile CopyFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define GetFileAttributes GetFileAttributesW
#define GetFileAttributesEx GetFileAttributesExW
#define SetFileAttributes SetFileAttributesW
#define GetDriveType GetDriveTypeW
#define GetShortPathName GetShortPathNameW
#define GetLongPathName GetLongPathNameW
#define GetFullPathName GetFullPathNameW
#define GetCurrentDirectory GetCurrentDirectoryW
#define GetTempPath GetTempPathW
#define GetTempFileName GetTempFileNameW
#define SHGetSpecialFolderPath SHGetSpecialFolderPathW
#define SHGetFolderPath SHGetFolderPathW

// ---- C runtime low-level I/O. Descriptors are plain Linux fds; errno values are Linux's.
#ifndef ORV_ERRNO_T_DEFINED
#define ORV_ERRNO_T_DEFINED
typedef int errno_t;
#endif

// The other platform's open flags (translated; never handed to open as they are: 0x100 is
// O_NOCTTY on Linux).
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040  // refused (EINVAL)
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_TEXT 0x4000  // refused (EINVAL): no text translation here
#define _O_BINARY 0x8000
#define _O_RAW _O_BINARY
#define _O_WTEXT 0x10000    // refused (EINVAL)
#define _O_U16TEXT 0x20000  // refused (EINVAL)
#define _O_U8TEXT 0x40000   // refused (EINVAL)

// Share flags: accepted and ignored.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
#define _SH_SECURE 0x80

// Permission and type bits of the other platform's CRT.
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFIFO 0x1000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// st_size is 64-bit, st_mode holds the _S_* bits above, the times are 64-bit seconds. glibc's
// <sys/stat.h> turns st_mtime into st_mtim.tv_sec, so the times are laid out to match it and
// `st.st_mtime` works either way.
#if defined(st_mtime)
#define ORV_CRT_STAT_TIMES \
  struct {                 \
    int64_t tv_sec;        \
  } st_atim, st_mtim, st_ctim;
#else
#define ORV_CRT_STAT_TIMES int64_t st_atime, st_mtime, st_ctime;
#endif
#define ORV_CRT_STAT_FIELDS \
  unsigned int st_dev;      \
  unsigned short st_ino;    \
  unsigned short st_mode;   \
  short st_nlink;           \
  short st_uid;             \
  short st_gid;             \
  unsigned int st_rdev;     \
  int64_t st_size;          \
  ORV_CRT_STAT_TIMES

struct _stat64 {
  ORV_CRT_STAT_FIELDS
};
struct _stati64 {
  ORV_CRT_STAT_FIELDS
};

ORV_EXTERN_C_BEGIN
// pmode: _S_IWRITE gives a writable file (0666 & ~umask), without it a read-only one (0444 & ~umask).
ORV_WIN_API errno_t _wsopen_s(int* pfh, const wchar_t* filename, int oflag, int shflag, int pmode);
ORV_WIN_API int _wsopen(const wchar_t* filename, int oflag, int shflag, ...);
ORV_WIN_API int _wopen(const wchar_t* filename, int oflag, ...);
ORV_WIN_API int _read(int fd, void* buffer, unsigned int count);
ORV_WIN_API int _write(int fd, const void* buffer, unsigned int count);  // all of it, or -1
ORV_WIN_API int _close(int fd);
ORV_WIN_API int64_t _lseeki64(int fd, int64_t offset, int origin);
ORV_WIN_API int _fstat64(int fd, struct _stat64* buffer);
ORV_WIN_API int _fstati64(int fd, struct _stati64* buffer);
ORV_WIN_API int _wstat64(const wchar_t* path, struct _stat64* buffer);
ORV_WIN_API int64_t _filelengthi64(int fd);
// _S_IWRITE adds u+w; without it every write bit is cleared. A symlink is left as it is (and so
// is what it points to), as SetFileAttributesW does.
ORV_WIN_API int _wchmod(const wchar_t* filename, int pmode);
ORV_WIN_API int _wunlink(const wchar_t* filename);
ORV_WIN_API int _wrename(const wchar_t* oldname, const wchar_t* newname);  // never overwrites (EEXIST)

// Streams: modes "rb", "r+b", "wb", "w+b", "ab", "a+b" ('t' is read as 'b'). A folder gives EISDIR.
ORV_WIN_API FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag);
ORV_WIN_API FILE* _fsopen(const char* filenameUtf8, const char* mode, int shflag);  // Windows-form UTF-8 path
ORV_WIN_API FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);
ORV_EXTERN_C_END

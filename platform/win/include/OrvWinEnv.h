// Environment variables as the component sees them. Look-ups try the exact name first, then the
// name ignoring case. TEMP and TMP always give the private temporary folder (Windows form,
// without the final "\"), USERPROFILE gives $HOME, LOCALAPPDATA and APPDATA the shell folders,
// and SystemDrive gives "C:", whatever the Linux environment holds.
#pragma once

#include "OrvWinTypes.h"

ORV_EXTERN_C_BEGIN
// Expands each %NAME%; an unknown name stays as written, and so does a lone "%". Returns the
// characters needed, NUL included; a NULL buffer or nSize 0 asks for that number, and a buffer
// that is too small stays untouched.
ORV_WIN_API DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
// The value's length without the NUL, or (buffer too small) the size needed with it; an unknown
// name gives 0 with ERROR_ENVVAR_NOT_FOUND.
ORV_WIN_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// Sets (or with a NULL value removes) a variable of this process. A name that differs only in
// case from an existing one replaces it. Not safe against other threads reading the environment.
ORV_WIN_API BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
ORV_EXTERN_C_END

#define ExpandEnvironmentStrings ExpandEnvironmentStringsW
#define GetEnvironmentVariable GetEnvironmentVariableW
#define SetEnvironmentVariable SetEnvironmentVariableW

// Message texts: FormatMessageW over the system table and the WinHTTP module's table, the local
// memory it allocates, and the C runtime's errno texts.
#pragma once

#include <cstdarg>

#include "OrvWinTypes.h"

// ---- FormatMessageW flags
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// ---- local memory (fixed blocks only; a handle is the block's address)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

typedef int errno_t;

ORV_EXTERN_C_BEGIN

// Formats a message of the system table (FROM_SYSTEM), of a module's table (FROM_HMODULE: the
// pseudo module GetModuleHandleW(L"winhttp.dll") has one, other modules have none; with
// FROM_SYSTEM as well, the system table is asked next) or the text lpSource (FROM_STRING) into
// lpBuffer, nSize WCHARs. With ALLOCATE_BUFFER, lpBuffer is really an LPWSTR* that receives a LocalAlloc
// block of at least nSize WCHARs, which the caller frees with LocalFree. Each table text ends in
// CR LF unless a width is given in the low byte of the flags. Languages 0, 0x0400, 0x0409 and 0x0800
// are served. Returns the WCHARs stored without the terminating NUL, or 0 with the last error:
// 317 no text for the number, 1815 language not served, 122 buffer too small, 87 bad arguments,
// 1813 a module without a message table.
// Inserts (%1..%99 with an optional !printf-type!, %n %r %t %% %0 ...) are expanded from
// Arguments (a va_list*, or with ARGUMENT_ARRAY a DWORD_PTR array) unless IGNORE_INSERTS is given,
// which passes the text through as written.
ORV_WIN_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                 LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// LMEM_FIXED (optionally LMEM_ZEROINIT; LMEM_MOVEABLE blocks are fixed too). NULL with 8 when out
// of memory, 87 for unknown flags.
ORV_WIN_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL when freed (and for NULL); a block that LocalAlloc did not give, or one already
// freed, returns hMem with ERROR_INVALID_HANDLE.
ORV_WIN_API HLOCAL LocalFree(HLOCAL hMem);

// The C runtime's text for an errno value (the strerror_r text, widened). _wcserror_s truncates to
// the buffer and returns 0; a null buffer or size 0 gives EINVAL. _wcserror returns a per-thread
// buffer that the next call on the same thread overwrites.
ORV_WIN_API errno_t _wcserror_s(wchar_t* buffer, size_t sizeInWords, int errnum);
ORV_WIN_API wchar_t* _wcserror(int errnum);
ORV_WIN_API errno_t _get_errno(int* pValue);
ORV_WIN_API errno_t _set_errno(int value);

ORV_EXTERN_C_END

#define FormatMessage FormatMessageW

// Code pages, text detection, character classes and the CRT string functions.
// Every code page the subset knows is UTF-8; nothing here depends on the process locale.
#pragma once

#include "OrvWinTypes.h"

typedef int errno_t;

#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
// Returned by wcsncpy_s when _TRUNCATE cut the copy (the other platform's value).
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
// Returned by the case-insensitive compares for a NULL argument.
#ifndef _NLSCMPERROR
#define _NLSCMPERROR 0x7fffffff
#endif

// ---- code pages
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

// MultiByteToWideChar flags. Only MB_ERR_INVALID_CHARS changes anything; the others are accepted.
#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

// WideCharToMultiByte flags. Only WC_ERR_INVALID_CHARS changes anything; the others are accepted.
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

// IsTextUnicode tests.
#define IS_TEXT_UNICODE_ASCII16 0x0001
#define IS_TEXT_UNICODE_REVERSE_ASCII16 0x0010
#define IS_TEXT_UNICODE_STATISTICS 0x0002
#define IS_TEXT_UNICODE_REVERSE_STATISTICS 0x0020
#define IS_TEXT_UNICODE_CONTROLS 0x0004
#define IS_TEXT_UNICODE_REVERSE_CONTROLS 0x0040
#define IS_TEXT_UNICODE_SIGNATURE 0x0008
#define IS_TEXT_UNICODE_REVERSE_SIGNATURE 0x0080
#define IS_TEXT_UNICODE_ILLEGAL_CHARS 0x0100
#define IS_TEXT_UNICODE_ODD_LENGTH 0x0200
#define IS_TEXT_UNICODE_DBCS_LEADBYTE 0x0400
#define IS_TEXT_UNICODE_NULL_BYTES 0x1000
#define IS_TEXT_UNICODE_UNICODE_MASK 0x000F
#define IS_TEXT_UNICODE_REVERSE_MASK 0x00F0
#define IS_TEXT_UNICODE_NOT_UNICODE_MASK 0x0F00
#define IS_TEXT_UNICODE_NOT_ASCII_MASK 0xF000

ORV_EXTERN_C_BEGIN

// ---- code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 are all UTF-8; any other page gives 87.
ORV_WIN_API UINT GetACP(void);
ORV_WIN_API UINT GetOEMCP(void);
// cbMultiByte -1: NUL-terminated, the terminator converted too. cchWideChar 0: returns the size
// needed. Too small a buffer: 0 with 122. Invalid UTF-8: U+FFFD per bad byte, or 0 with 1113 under
// MB_ERR_INVALID_CHARS. Bad arguments: 0 with 87.
ORV_WIN_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                    LPWSTR lpWideCharStr, int cchWideChar);
// The same protocol the other way. lpDefaultChar and lpUsedDefaultChar must be NULL (else 87).
// Units that are not code points become U+FFFD, or fail with 1113 under WC_ERR_INVALID_CHARS.
ORV_WIN_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                    LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                    LPBOOL lpUsedDefaultChar);

// Guesses whether a byte buffer holds UTF-16. The tests run are ASCII16 (every little-endian unit in
// 1-0x7F), CONTROLS (some unit is CR, LF, TAB or blank), SIGNATURE (the first unit is U+FEFF) and
// their REVERSE forms on byte-swapped units; there is no statistics test. *lpiResult names the tests
// to run (NULL or 0: all) and receives those that passed. TRUE when a requested unicode or reverse
// test passed. An odd or zero length gives FALSE (ODD_LENGTH passes for an odd one).
ORV_WIN_API BOOL IsTextUnicode(const void* lpv, int iSize, LPINT lpiResult);

// Character classes by the C.UTF-8 locale, whatever the process locale is.
ORV_WIN_API BOOL IsCharAlphaW(WCHAR ch);
ORV_WIN_API BOOL IsCharAlphaNumericW(WCHAR ch);
ORV_WIN_API BOOL IsCharUpperW(WCHAR ch);
ORV_WIN_API BOOL IsCharLowerW(WCHAR ch);

// ---- CRT strings. Case-insensitive compares and case changes fold A-Z only. A NULL argument gives
// _NLSCMPERROR (compares) or EINVAL; errno is set on every failure.
ORV_WIN_API int _wcsicmp(const wchar_t* a, const wchar_t* b);
ORV_WIN_API int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
ORV_WIN_API int _stricmp(const char* a, const char* b);
ORV_WIN_API int _strnicmp(const char* a, const char* b, size_t count);
// EINVAL (and an emptied string) when str holds no NUL within size units.
ORV_WIN_API errno_t _wcslwr_s(wchar_t* str, size_t size);
ORV_WIN_API errno_t _wcsupr_s(wchar_t* str, size_t size);

// A destination that is too small is emptied and ERANGE returned; NULL arguments give EINVAL.
ORV_WIN_API errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src);
// Copies at most `count` units; with _TRUNCATE as many as fit, returning STRUNCATE when cut.
ORV_WIN_API errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count);
ORV_WIN_API errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src);
// Radix 2-36, lower-case digits; only radix 10 prints a minus sign (other radices show the bits).
ORV_WIN_API errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix);
ORV_WIN_API errno_t _i64tow_s(int64_t value, wchar_t* buffer, size_t size, int radix);
ORV_WIN_API errno_t _ui64tow_s(uint64_t value, wchar_t* buffer, size_t size, int radix);
// Leading blanks, an optional sign, decimal digits; saturates (errno ERANGE); NULL gives 0.
ORV_WIN_API int _wtoi(const wchar_t* str);
ORV_WIN_API int64_t _wtoi64(const wchar_t* str);

ORV_EXTERN_C_END

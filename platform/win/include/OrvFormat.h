// The printf-style formatter with the other platform's format rules. Every printf-style text of the
// system goes through it, never through glibc's wide printf family.
//
// Rules (wide and narrow formats alike, unless told):
//   %s %ls %ws   wide string (const wchar_t*)      %S %hs   narrow UTF-8 string (const char*)
//   %c %lc %wc   wide character                     %C %hc   narrow character
//   In a narrow format %s / %c are narrow and %S / %C wide; %hs %hc %ls %lc %ws %wc keep their width.
//   A null string prints "(null)". Width and precision count units of the output (wchar_t in a wide
//   format, bytes in a narrow one); a precision never splits a character.
//   %d %i %u %o %x %X: no prefix = 32-bit, l = 32-bit (as LONG), h = short, hh = char,
//   ll / I64 / j = 64-bit, I / z / t = pointer-sized, I32 = 32-bit.
//   %p: 16 upper-case hex digits, no prefix. %e %E %f %F %g %G %a %A: as C's snprintf (L = long double).
//   Flags - + # 0 and blank; width and precision may be *; %#x gives 0x, %#X 0X; %%.
//   %n consumes its pointer and writes nothing. An unknown or malformed conversion is copied out as
//   written, and consumes no argument.
// A result longer than the formatter's limit (64M units for the growing forms, INT_MAX for the
// others), or a floating-point conversion with a width or precision above 65536, is a failure: the
// growing forms return an empty string, the others -1.
#pragma once

#include <cstdarg>
#include <string>

#include "OrvWinTypes.h"

#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif

// Unbounded: the whole result, however long.
ORV_WIN_API std::wstring OrvFormatW(const wchar_t* fmt, ...);
ORV_WIN_API std::wstring OrvVFormatW(const wchar_t* fmt, va_list args);
// Narrow twins: UTF-8 output.
ORV_WIN_API std::string OrvFormatA(const char* fmt, ...);
ORV_WIN_API std::string OrvVFormatA(const char* fmt, va_list args);

ORV_EXTERN_C_BEGIN
// Writes the result and its NUL into buf[0..size). A result that does not fit empties the buffer and
// returns -1 (errno ERANGE); a NULL buffer or format, or size 0, returns -1 (errno EINVAL).
ORV_WIN_API int swprintf_s(wchar_t* buf, size_t size, const wchar_t* fmt, ...);
ORV_WIN_API int vswprintf_s(wchar_t* buf, size_t size, const wchar_t* fmt, va_list args);
// Writes at most `count` units (or, with _TRUNCATE, as many as fit) and a NUL. Returns the length, or
// -1 when the result was cut at `count` or by _TRUNCATE (the cut text stays in the buffer). When
// `count` does not limit the result and it does not fit, the buffer is emptied and -1 returned.
ORV_WIN_API int _snwprintf_s(wchar_t* buf, size_t size, size_t count, const wchar_t* fmt, ...);
ORV_WIN_API int _vsnwprintf_s(wchar_t* buf, size_t size, size_t count, const wchar_t* fmt, va_list args);
// Length of the result, NUL excluded; -1 for a NULL format.
ORV_WIN_API int _scwprintf(const wchar_t* fmt, ...);
ORV_WIN_API int _vscwprintf(const wchar_t* fmt, va_list args);

// Narrow twins of the above.
ORV_WIN_API int sprintf_s(char* buf, size_t size, const char* fmt, ...);
ORV_WIN_API int vsprintf_s(char* buf, size_t size, const char* fmt, va_list args);
ORV_WIN_API int _scprintf(const char* fmt, ...);
ORV_WIN_API int _vscprintf(const char* fmt, va_list args);
ORV_EXTERN_C_END

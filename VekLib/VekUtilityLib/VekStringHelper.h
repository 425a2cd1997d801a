// String helpers: wide text to and from multibyte text in a code page, numbers to text and back,
// line breaks, tokens; and the environment expansion.
#pragma once

#include <cstdint>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvWin.h"

class CVekBuf;

// The list TokenizeString gives.
typedef std::vector<CStringW> CVekStringList;

class CVekStringHelper {
 public:
  // `length` bytes of `text` (0 or less: up to its first NUL) in the code page. Text that is empty
  // or not valid in the code page gives the empty string.
  static CStringW MultiByteToString(const char* text, int32_t length, UINT codePage);
  // Replaces the buffer's content by the text in the code page, without a terminating NUL. An
  // empty text, or one the code page cannot take, leaves an empty buffer.
  static void StringToMultiByte(const CStringW& text, CVekBuf& out, UINT codePage);
  // "%d".
  static CStringW IntToString(int32_t value);
  // Every CR LF, lone CR and lone LF becomes `newline` (null: removed).
  static CStringW ConvertNewlinesTo(const CStringW& text, const wchar_t* newline);
  // Up to 8 hexadecimal digits after an optional "0x" (either case); stops at the first other
  // character. Never fails: no leading digit gives 0.
  static DWORD HexStringToInt(const CStringW& text);
  // The non-empty runs between separator characters, in order. An empty text gives no tokens; a
  // non-empty text with a null or empty separator set fails with 1010.
  static CVekStringList TokenizeString(const CStringW& text, const wchar_t* separators);
};

// Appends the value as "%d" to the string and returns it.
CStringW& VekAppendInt(CStringW& text, int32_t value);

// Expands the %NAME% variables of the text (bounded at 32,768 characters). An expansion that does
// not fit is reported (ERROR_INSUFFICIENT_BUFFER), never cut or returned half-made.
CStringW VekExpandEnvironmentStrings(const CStringW& text);

// FormatMessageW: finds a text in the system table or a module's table, expands its inserts
// (unless asked not to), applies the line-width rule and hands the result out.
#include <cstring>
#include <string>

#include "OrvUnicode.h"
#include "OrvWinMessage.h"
#include "OrvWinModule.h"
#include "WinInternal.h"

namespace orv::msg {
const wchar_t* SystemText(DWORD id);   // MessageTable.cpp
const wchar_t* WinHttpText(DWORD id);  // MessageTable.cpp
}  // namespace orv::msg

namespace {

// The longest text handed out, as on the other platform (128 KB of UTF-16).
constexpr size_t kMaxMessageChars = 64 * 1024;
// An insert number has one or two digits and starts at 1, so 99 is the highest. Arrays indexed by
// it have one slot more and leave slot 0 unused.
constexpr int kMaxInsert = 99;

// Applies to table texts only: FormatMessageW fails with ERROR_RESOURCE_LANG_NOT_FOUND for any
// other id, but does not look at the language for a caller's string.
bool LanguageServed(DWORD lang) { return lang == 0 || lang == 0x0400 || lang == 0x0409 || lang == 0x0800; }

// ---- one insert's printf-style conversion: [flags][width][.precision][size]type
struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  // -1 means no precision was given. That differs from an explicit 0, which prints the integer 0
  // as no digits and cuts a string to nothing.
  int precision = -1;
  bool wide64 = false;  // I64, ll
  bool narrow = false;  // h, S (strings and characters)
  bool wideExplicit = false;  // l, w
  // An insert without a conversion between '!' signs keeps these defaults and is therefore a wide
  // string.
  wchar_t type = L's';
};

// Parses the text between the two '!'. False for what FormatMessageW does not take (floating
// point, '*', an unknown type).
bool ParseConversion(const std::wstring& s, Conversion& out) {
  // One index runs through the optional parts in their fixed order. For "08lX" it takes the zero
  // flag, width 8, the size l and then the type X.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const wchar_t c = s[i];
    if (c == L'-') out.left = true;
    else if (c == L'+') out.plus = true;
    else if (c == L' ') out.space = true;
    else if (c == L'0') out.zero = true;
    else if (c == L'#') out.alt = true;
    else break;
  }
  for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
    out.width = out.width * 10 + (s[i] - L'0');
    // Checked after each digit, so a long run of digits is refused before the int can overflow.
    // The precision below has the same limit.
    if (out.width > 4096) return false;
  }
  if (i < s.size() && s[i] == L'.') {
    // A '.' without digits after it counts as precision 0.
    out.precision = 0;
    for (++i; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
      out.precision = out.precision * 10 + (s[i] - L'0');
      if (out.precision > 4096) return false;
    }
  }
  // Longer size prefixes are tried before their shorter beginnings. If a single l were taken
  // first, "lld" would leave "ld" and fail the length check below.
  if (s.compare(i, 3, L"I64") == 0) {
    out.wide64 = true;
    i += 3;
  } else if (s.compare(i, 3, L"I32") == 0) {
    // Consumed without setting anything, since integers are 32 bits wide by default.
    i += 3;
  } else if (s.compare(i, 2, L"ll") == 0) {
    out.wide64 = true;
    i += 2;
  } else if (i < s.size() && (s[i] == L'l' || s[i] == L'w')) {
    out.wideExplicit = true;
    ++i;
  } else if (i < s.size() && s[i] == L'h') {
    out.narrow = true;
    ++i;
    if (i < s.size() && s[i] == L'h') ++i;
  } else if (i < s.size() && s[i] == L'I') {
    out.wide64 = true;  // pointer-sized
    ++i;
  }
  // Exactly one character, the type, must be left. This refuses an empty conversion as well as
  // trailing text such as "dx".
  if (i + 1 != s.size()) return false;
  out.type = s[i];
  switch (out.type) {
    case L'd': case L'i': case L'u': case L'x': case L'X': case L'o': case L'c': case L's': return true;
    // The capital forms are narrow unless l or w was given. They are folded to c and s here, so
    // the formatting code only has to know the lower-case types.
    case L'C': case L'S': out.narrow = !out.wideExplicit; out.type = (wchar_t)(out.type + (L'a' - L'A')); return true;
    case L'p': out.wide64 = true; return true;
    default: return false;
  }
}

bool IsStringType(const Conversion& s) { return s.type == L's'; }

// Brings body up to the minimum width and never shortens it. Left alignment wins over zero
// filling. Zeros go after the first prefixLen characters, so a sign or 0x stays in front: "-42"
// with width 5 and prefixLen 1 becomes "-0042".
void Pad(std::wstring& out, const std::wstring& body, const Conversion& conv, bool zeroAllowed, size_t prefixLen) {
  const size_t width = (size_t)conv.width;
  if (body.size() >= width) {
    out += body;
  } else if (conv.left) {
    out += body;
    out.append(width - body.size(), L' ');
  } else if (conv.zero && zeroAllowed) {
    out.append(body, 0, prefixLen);
    out.append(width - body.size(), L'0');
    out.append(body, prefixLen, std::wstring::npos);
  } else {
    out.append(width - body.size(), L' ');
    out += body;
  }
}

// Splits the value into sign and magnitude, builds the digits, applies the precision and only then
// adds the prefix, so precision counts digits without the sign or 0x.
void FormatInteger(std::wstring& out, const Conversion& conv, uint64_t raw) {
  bool negative = false;
  uint64_t magnitude = raw;
  if (conv.type == L'd' || conv.type == L'i') {
    // Without a 64-bit size only the low 32 bits count, and their sign is extended: raw 0xFFFFFFFB
    // becomes -5, although FormatMessageW stored it zero-extended.
    const int64_t v = conv.wide64 ? (int64_t)raw : (int64_t)(int32_t)(uint32_t)raw;
    negative = v < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    magnitude = negative ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  } else if (!conv.wide64) {
    magnitude = (uint32_t)raw;
  }
  unsigned base = 10;
  const wchar_t* digits = L"0123456789abcdef";
  if (conv.type == L'x') base = 16;
  if (conv.type == L'X' || conv.type == L'p') {
    base = 16;
    digits = L"0123456789ABCDEF";
  }
  if (conv.type == L'o') base = 8;
  std::wstring number;
  // Digits come out lowest first, so each goes in at the front. A value of 0 leaves the string
  // empty, and the precision step decides whether a "0" appears.
  for (uint64_t v = magnitude; v != 0; v /= base) number.insert(number.begin(), digits[v % base]);
  int precision = conv.precision;
  // Pointers are filled up to 16 upper-case hex digits unless a precision was given.
  if (conv.type == L'p' && precision < 0) precision = 16;
  if (precision < 0) {
    if (number.empty()) number = L"0";
  } else if (number.size() < (size_t)precision) {
    number.insert(0, (size_t)precision - number.size(), L'0');
  }
  std::wstring prefix;
  if (negative) prefix = L"-";
  else if ((conv.type == L'd' || conv.type == L'i') && conv.plus) prefix = L"+";
  else if ((conv.type == L'd' || conv.type == L'i') && conv.space) prefix = L" ";
  // Zero gets no base prefix. It also must not reach the number[0] test below, because its digit
  // string may be empty.
  if (conv.alt && magnitude != 0) {
    if (conv.type == L'x') prefix = L"0x";
    if (conv.type == L'X') prefix = L"0X";
    // Octal needs only one leading zero, so none is added when the precision has already put one
    // there.
    if (conv.type == L'o' && number[0] != L'0') prefix = L"0";
  }
  // An explicit precision turns the zero flag off, and the width is then filled with blanks.
  Pad(out, prefix + number, conv, conv.precision < 0, prefix.size());
}

// Reads raw as the conversion says: a pointer for s, a character for c, otherwise an integer. For
// s the value must therefore be null or point to a terminated string of the matching character
// width.
void FormatArgument(std::wstring& out, const Conversion& conv, uint64_t raw) {
  if (conv.type == L's') {
    const void* p = (const void*)(uintptr_t)raw;
    std::wstring text;
    if (!p) text = L"(null)";
    else if (conv.narrow) text = orv::Utf8ToWide((const char*)p);
    else text = (const wchar_t*)p;
    // Precision is an upper limit for strings and also applies to the "(null)" replacement.
    if (conv.precision >= 0 && text.size() > (size_t)conv.precision) text.resize((size_t)conv.precision);
    Pad(out, text, conv, false, 0);
  } else if (conv.type == L'c') {
    std::wstring text;
    if (conv.narrow) text = orv::Utf8ToWide(std::string(1, (char)(raw & 0xFF)));
    else text.assign(1, (wchar_t)(uint32_t)raw);
    Pad(out, text, conv, false, 0);
  } else {
    FormatInteger(out, conv, raw);
  }
}

// ---- the insert engine
struct Insert {
  bool used = false;
  Conversion conv;
};

// Scans the text for inserts and their conversions. False on a malformed or unsupported one.
bool ScanInserts(const wchar_t* text, Insert (&inserts)[kMaxInsert + 1], int& highest) {
  highest = 0;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p != L'%') continue;
    ++p;
    // A '%' at the very end: stopping here keeps the loop's own step from running past the
    // terminator.
    if (*p == 0) break;
    if (*p < L'1' || *p > L'9') continue;
    int n = *p - L'0';
    // At most two digits are taken, so "%123" is insert 12 followed by a literal 3. Expand uses
    // the same rule.
    if (p[1] >= L'0' && p[1] <= L'9') n = n * 10 + (*++p - L'0');
    Conversion conv;
    if (p[1] == L'!') {
      const wchar_t* close = std::wcschr(p + 2, L'!');
      if (!close) return false;
      if (!ParseConversion(std::wstring(p + 2, close), conv)) return false;
      // Leaves p on the closing '!', so that a '%' inside the conversion is not taken for an
      // insert and the loop goes on after it.
      p = close;
    }
    // The first use of a number fixes how its argument is fetched. Later uses may format it
    // differently, because Expand parses each conversion again.
    if (!inserts[n].used) {
      inserts[n].used = true;
      inserts[n].conv = conv;
    }
    if (n > highest) highest = n;
  }
  return true;
}

// Appends a literal character of the text. With a line width, the text's own line breaks are
// "regular" ones and become one blank; hard breaks (%n) stay.
void PutLiteral(std::wstring& out, const wchar_t*& p, bool breaksToBlank) {
  if (breaksToBlank && (*p == L'\r' || *p == L'\n')) {
    if (*p == L'\r' && p[1] == L'\n') ++p;
    out.push_back(L' ');
    return;
  }
  out.push_back(*p);
}

// Expands the text. `stopped` is set when %0 ended it (no final line break).
bool Expand(const wchar_t* text, const uint64_t* values, std::wstring& out, bool breaksToBlank, bool& stopped) {
  stopped = false;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p != L'%') {
      PutLiteral(out, p, breaksToBlank);
      continue;
    }
    ++p;
    switch (*p) {
      // A lone '%' at the end stands for itself. Returning at once keeps the loop from stepping
      // past the terminator.
      case 0: out.push_back(L'%'); return true;
      case L'0': stopped = true; return true;
      // These continue statements belong to the for loop, not the switch, so the insert code below
      // is skipped.
      case L'n': out += L"\r\n"; continue;
      case L'r': out.push_back(L'\r'); continue;
      case L't': out.push_back(L'\t'); continue;
      default: break;
    }
    if (*p < L'1' || *p > L'9') {
      out.push_back(*p);  // %% %. %! %space and any other character stand for themselves
      continue;
    }
    int n = *p - L'0';
    if (p[1] >= L'0' && p[1] <= L'9') n = n * 10 + (*++p - L'0');
    Conversion conv;
    if (p[1] == L'!') {
      const wchar_t* close = std::wcschr(p + 2, L'!');
      if (!close || !ParseConversion(std::wstring(p + 2, close), conv)) return false;
      p = close;
    }
    FormatArgument(out, conv, values[n]);
    // One insert can add a long string, so the size is checked after each. Literal text is covered
    // by the check on the final result.
    if (out.size() > kMaxMessageChars) return false;
  }
  return true;
}

// The line-width rule of the flags' low byte: 0 keeps the text's own line breaks and the table
// text's final CR LF; otherwise that final break is dropped (the text's own breaks are blanks by
// now) and, below 0xFF, lines are wrapped at blanks to the width.
std::wstring ApplyWidth(const std::wstring& body, bool endsWithBreak, DWORD width) {
  if (width == 0) return endsWithBreak ? body + L"\r\n" : body;
  if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) return body;
  std::wstring out;
  size_t lineStart = 0;
  size_t lastBlank = std::wstring::npos;
  for (wchar_t c : body) {
    // A line feed still in the body starts a new line, so the count restarts and earlier blanks
    // can no longer be break points.
    if (c == L'\n') {
      out.push_back(c);
      lineStart = out.size();
      lastBlank = std::wstring::npos;
      continue;
    }
    out.push_back(c);
    if (c == L' ') lastBlank = out.size() - 1;
    if (out.size() - lineStart > width) {
      if (lastBlank != std::wstring::npos && lastBlank > lineStart) {
        out.replace(lastBlank, 1, L"\r\n");
        // The two-character break replaced one blank, so the new line starts two past the blank's
        // index and keeps what was already written after it.
        lineStart = lastBlank + 2;
      } else {
        // No usable blank, so the word itself is split before the character that did not fit:
        // "abcd" at width 3 becomes "abc", a break and "d".
        out.insert(out.size() - 1, L"\r\n");
        lineStart = out.size() - 1;
      }
      lastBlank = std::wstring::npos;
    }
  }
  return out;
}

// Tries the module first and then the system table if both flags are set. The error is meaningful
// only when null is returned, and it comes from the last table tried.
const wchar_t* FindText(DWORD flags, LPCVOID source, DWORD id, DWORD& error) {
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    HMODULE module = (HMODULE)source;
    // The null test keeps a null source from matching when GetModuleHandleW itself returns null.
    if (module != nullptr && module == GetModuleHandleW(L"winhttp.dll")) {
      if (const wchar_t* t = orv::msg::WinHttpText(id)) return t;
      error = ERROR_MR_MID_NOT_FOUND;
    } else {
      error = ERROR_RESOURCE_TYPE_NOT_FOUND;  // no other module carries a message table
    }
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) return nullptr;
  }
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (const wchar_t* t = orv::msg::SystemText(id)) return t;
    error = ERROR_MR_MID_NOT_FOUND;
  }
  return nullptr;
}

}  // namespace

ORV_EXTERN_C DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                  LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  using orv::Fail;
  const DWORD sourceFlags =
      dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
  // A caller's string cannot be combined with a table, while the module and system flags may be
  // given together.
  if (sourceFlags == 0 || ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && sourceFlags != FORMAT_MESSAGE_FROM_STRING))
    return Fail(ERROR_INVALID_PARAMETER, 0u);
  // Needed in allocate mode too, where lpBuffer is the address that receives the new block's
  // pointer.
  if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER, 0u);

  const wchar_t* text = nullptr;
  bool fromTable = true;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    text = (const wchar_t*)lpSource;
    if (!text) return Fail(ERROR_INVALID_PARAMETER, 0u);
    fromTable = false;
  } else {
    DWORD error = ERROR_MR_MID_NOT_FOUND;
    text = FindText(dwFlags, lpSource, dwMessageId, error);
    if (!text) return Fail(error, 0u);
    // Checked after the lookup, so an unknown message id is reported as such even when the
    // language is not served either.
    if (!LanguageServed(dwLanguageId)) return Fail(ERROR_RESOURCE_LANG_NOT_FOUND, 0u);
  }

  const DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::wstring body;
  bool stopped = false;
  try {
    if (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) {
      for (const wchar_t* p = text; *p; ++p) {
        PutLiteral(body, p, width != 0);
        if (body.size() > kMaxMessageChars) return Fail(ERROR_MORE_DATA, 0u);
      }
    } else {
      Insert inserts[kMaxInsert + 1];
      int highest = 0;
      if (!ScanInserts(text, inserts, highest)) return Fail(ERROR_INVALID_PARAMETER, 0u);
      uint64_t values[kMaxInsert + 1] = {};
      if (highest > 0) {
        if (!Arguments) return Fail(ERROR_INVALID_PARAMETER, 0u);
        if (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
          const DWORD_PTR* array = (const DWORD_PTR*)Arguments;
          // Insert n takes element n - 1, and the array must reach up to the highest number used,
          // even if numbers in between are missing.
          for (int n = 1; n <= highest; ++n) values[n] = array[n - 1];
        } else {
          // A va_list is read in order, each argument by the type its insert converts it as.
          va_list args;
          // Reading from a copy leaves the caller's va_list where it was.
          va_copy(args, *Arguments);
          for (int n = 1; n <= highest; ++n) {
            const Conversion& s = inserts[n].conv;
            // Numbers the text skips must still be consumed to reach the later ones, and are read
            // as 64-bit. With only %1 and %3!d!, argument 2 is read that way and argument 3 as
            // 32-bit.
            if (!inserts[n].used || IsStringType(s) || s.type == L'p' || s.wide64) values[n] = (uint64_t)va_arg(args, uint64_t);
            else values[n] = (uint32_t)va_arg(args, unsigned int);
          }
          va_end(args);
        }
      }
      if (!Expand(text, values, body, width != 0, stopped)) {
        return Fail(body.size() > kMaxMessageChars ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER, 0u);
      }
    }
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, 0u);
  }

  // Table texts end in a line break unless %0 ended them; a caller's string carries its own.
  const std::wstring result = ApplyWidth(body, fromTable && !stopped, width);
  // Checked again because literals, line wrapping and the final break can lengthen the text after
  // the checks during expansion.
  if (result.size() > kMaxMessageChars) return Fail(ERROR_MORE_DATA, 0u);
  const size_t needed = result.size() + 1;

  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode nSize is a minimum in characters, not a limit. A result needing 11 with nSize
    // 100 gets a block of 100, and requests above kMaxMessageChars are cut to that.
    const size_t chars = std::max<size_t>(needed, std::min<size_t>(nSize, kMaxMessageChars));
    wchar_t* block = (wchar_t*)LocalAlloc(LMEM_FIXED, chars * sizeof(wchar_t));
    if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY, 0u);
    std::memcpy(block, result.c_str(), needed * sizeof(wchar_t));
    *(LPWSTR*)lpBuffer = block;
    // The block comes from LocalAlloc and now belongs to the caller, who releases it with
    // LocalFree. The count returned leaves out the terminator.
    return (DWORD)result.size();
  }
  // A buffer that is too small is left untouched; no shortened text is written. The comparison
  // includes the terminator, so a 10-character result needs nSize 11.
  if (nSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::memcpy(lpBuffer, result.c_str(), needed * sizeof(wchar_t));
  return (DWORD)result.size();
}

// Code pages (all UTF-8), IsTextUnicode, character classes and the CRT string functions.
#include "OrvWinText.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <string>
#include <wctype.h>

#include "OrvUnicode.h"
#include "WinInternal.h"

namespace {

// Implements Windows text calls with UTF-8 as the only code page, along with a set of CRT string
// functions. The two conversions check their arguments, convert into a temporary string and let
// HandOut apply the size protocol. Comparison, case change, number formatting and number parsing
// are thin fronts for CompareFolded, ChangeCase, ToDigits and ParseDecimal. Case folding touches
// only A to Z and the character classes use a fixed locale object, so neither follows the locale
// of the process. The CRT functions report bad arguments through errno.
bool IsUtf8Page(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

// Flags outside these sets are refused. Of those inside, only MB_ERR_INVALID_CHARS and
// WC_ERR_INVALID_CHARS change the conversion; the others are accepted without effect.
constexpr DWORD kKnownMbFlags = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
constexpr DWORD kKnownWcFlags =
    WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;

// Hands a converted text out by the size protocol: 0 asks for the size, too small gives 122.
template <class C>
int HandOut(const std::basic_string<C>& s, C* dst, int cch) {
  if (s.size() > (size_t)INT_MAX) return orv::Fail(ERROR_INVALID_PARAMETER, 0);
  const int n = (int)s.size();
  // No terminator is added; one is counted and copied only if the text already holds it. For 5
  // units, a cch of 0 returns 5, 4 fails and 5 copies.
  if (cch == 0) return n;
  if (n > cch) return orv::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dst, s.data(), (size_t)n * sizeof(C));
  return n;
}

inline wchar_t FoldW(wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c + (L'a' - L'A')) : c; }
inline unsigned char FoldA(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c; }

// The C.UTF-8 locale object for the character classes, made once and never freed.
locale_t ClassLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    // Where C.UTF-8 is not available the plain C locale stands in, and letters outside ASCII may
    // then have no class.
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
    return l;
  }();
  return loc;
}

// Writes the digits least significant first into a scratch array, then reverses them into the
// caller's buffer. Once the buffer itself is known to be usable, a failure leaves it as an empty
// string.
template <class C>
errno_t ToDigits(uint64_t mag, bool neg, C* buffer, size_t size, int radix) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    errno = EINVAL;
    return EINVAL;
  }
  // Room for the 64 binary digits of the largest value, with space left for a sign.
  C digits[66];
  size_t n = 0;
  // The body runs at least once, so 0 comes out as "0".
  do {
    const unsigned d = (unsigned)(mag % (unsigned)radix);
    digits[n++] = (C)(d < 10 ? '0' + d : 'a' + (d - 10));
    mag /= (unsigned)radix;
  } while (mag);
  if (neg) digits[n++] = (C)'-';
  // The terminator counts too: "-12" needs a size of 4.
  if (n + 1 > size) {
    buffer[0] = 0;
    errno = ERANGE;
    return ERANGE;
  }
  for (size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = 0;
  return 0;
}

inline bool IsBlankW(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Leading blanks, a sign, decimal digits; saturates at [lo, hi].
int64_t ParseDecimal(const wchar_t* s, int64_t lo, int64_t hi) {
  if (!s) {
    errno = EINVAL;
    return 0;
  }
  while (IsBlankW(*s)) ++s;
  bool neg = false;
  if (*s == L'+' || *s == L'-') neg = *s++ == L'-';
  // The largest magnitude allowed: for the int range 2147483648 with a minus sign and 2147483647
  // without. Negating as unsigned keeps INT64_MIN from overflowing.
  const uint64_t limit = neg ? (uint64_t)0 - (uint64_t)lo : (uint64_t)hi;
  uint64_t v = 0;
  bool over = false;
  for (; *s >= L'0' && *s <= L'9'; ++s) {
    const unsigned d = (unsigned)(*s - L'0');
    // Tested before multiplying, so v never wraps. With a limit of 2147483647 and v at 214748364,
    // a 7 still fits, since (limit - 7) / 10 is 214748364; an 8 gives 214748363 and is over.
    if (!over && v > (limit - d) / 10) over = true;
    if (!over) v = v * 10 + d;
  }
  if (over) {
    errno = ERANGE;
    return neg ? lo : hi;
  }
  // Text without digits ends here with 0 and leaves errno alone. The negation is unsigned so that
  // the lowest value can be formed.
  return neg ? (int64_t)(0 - v) : (int64_t)v;
}

template <class C, class Fold>
int CompareFolded(const C* a, const C* b, size_t count, Fold fold) {
  if (!a || !b) {
    errno = EINVAL;
    return _NLSCMPERROR;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto fa = fold(a[i]);
    const auto fb = fold(b[i]);
    // A shorter string sorts first, since its NUL is below any other character: "ab" against "abc"
    // gives -1.
    if (fa != fb) return fa < fb ? -1 : 1;
    if (fa == 0) return 0;
  }
  return 0;
}

// size is the whole buffer with its terminator. If no NUL lies within it, the string is emptied
// and nothing is converted.
template <bool kUpper>
errno_t ChangeCase(wchar_t* str, size_t size) {
  if (!str) {
    errno = EINVAL;
    return EINVAL;
  }
  if (size == 0 || wcsnlen(str, size) == size) {
    if (size) str[0] = 0;
    errno = EINVAL;
    return EINVAL;
  }
  for (wchar_t* p = str; *p; ++p) {
    if (kUpper) {
      if (*p >= L'a' && *p <= L'z') *p = (wchar_t)(*p - (L'a' - L'A'));
    } else {
      *p = FoldW(*p);
    }
  }
  return 0;
}

}  // namespace

UINT GetACP(void) { return CP_UTF8; }
UINT GetOEMCP(void) { return CP_UTF8; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  // Null and negative sizes are sorted out here, so the code below can use the pointers and
  // lengths without further checks. Converting in place is refused.
  if (!IsUtf8Page(CodePage) || (dwFlags & ~kKnownMbFlags) != 0 || !lpMultiByteStr || cbMultiByte == 0 ||
      cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr) ||
      (const void*)lpMultiByteStr == (const void*)lpWideCharStr) {
    return orv::Fail(ERROR_INVALID_PARAMETER, 0);
  }
  // A length of -1 takes in the terminator, which is then converted and counted: "abc" gives 4
  // with -1, but 3 and no NUL with a length of 3.
  const size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
  const std::string_view in(lpMultiByteStr, len);
  std::wstring out;
  if (dwFlags & MB_ERR_INVALID_CHARS) {
    if (!orv::Utf8ToWideStrict(in, out)) return orv::Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    out = orv::Utf8ToWide(in);
  }
  return HandOut(out, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  // There is no default character in a UTF-8 conversion, so both parameters for it must be null,
  // as on Windows.
  if (!IsUtf8Page(CodePage) || (dwFlags & ~kKnownWcFlags) != 0 || lpDefaultChar || lpUsedDefaultChar ||
      !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) || (const void*)lpMultiByteStr == (const void*)lpWideCharStr) {
    return orv::Fail(ERROR_INVALID_PARAMETER, 0);
  }
  const size_t len = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : (size_t)cchWideChar;
  const std::wstring_view in(lpWideCharStr, len);
  std::string out;
  if (dwFlags & WC_ERR_INVALID_CHARS) {
    if (!orv::WideToUtf8Strict(in, out)) return orv::Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    out = orv::WideToUtf8(in);
  }
  return HandOut(out, lpMultiByteStr, cbMultiByte);
}

BOOL IsTextUnicode(const void* lpv, int iSize, LPINT lpiResult) {
  // A missing or zero mask asks for all the tests.
  const int asked = (lpiResult && *lpiResult) ? *lpiResult : ~0;
  if (!lpv || iSize <= 0 || (iSize & 1)) {
    if (lpiResult) *lpiResult = (iSize > 0 && (iSize & 1)) ? (asked & IS_TEXT_UNICODE_ODD_LENGTH) : 0;
    return FALSE;
  }
  const unsigned char* b = static_cast<const unsigned char*>(lpv);
  const size_t units = (size_t)iSize / 2;
  bool ascii = true, reverseAscii = true, controls = false, reverseControls = false;
  auto isControl = [](uint16_t u) { return u == 0x0D || u == 0x0A || u == 0x09 || u == 0x20; };
  for (size_t i = 0; i < units; ++i) {
    // Built from single bytes, so the buffer need not be aligned. Bytes 41 00 give 0x0041 here and
    // 0x4100 swapped, which passes only the first of the two ASCII tests.
    const uint16_t le = (uint16_t)(b[2 * i] | (b[2 * i + 1] << 8));
    const uint16_t be = orv::ByteSwap16(le);
    ascii = ascii && le >= 1 && le <= 0x7F;
    reverseAscii = reverseAscii && be >= 1 && be <= 0x7F;
    // One such character anywhere is enough, whereas the ASCII tests above need every unit to
    // pass.
    controls = controls || isControl(le);
    reverseControls = reverseControls || isControl(be);
  }
  const uint16_t first = (uint16_t)(b[0] | (b[1] << 8));
  int passed = 0;
  if (ascii) passed |= IS_TEXT_UNICODE_ASCII16;
  if (reverseAscii) passed |= IS_TEXT_UNICODE_REVERSE_ASCII16;
  if (controls) passed |= IS_TEXT_UNICODE_CONTROLS;
  if (reverseControls) passed |= IS_TEXT_UNICODE_REVERSE_CONTROLS;
  if (first == 0xFEFF) passed |= IS_TEXT_UNICODE_SIGNATURE;
  if (first == 0xFFFE) passed |= IS_TEXT_UNICODE_REVERSE_SIGNATURE;
  // Tests that were not asked for are dropped before the verdict, so the mask can turn TRUE into
  // FALSE for the same bytes.
  passed &= asked;
  if (lpiResult) *lpiResult = passed;
  return (passed & (IS_TEXT_UNICODE_UNICODE_MASK | IS_TEXT_UNICODE_REVERSE_MASK)) != 0 ? TRUE : FALSE;
}

BOOL IsCharAlphaW(WCHAR ch) { return iswalpha_l((wint_t)ch, ClassLocale()) ? TRUE : FALSE; }
BOOL IsCharAlphaNumericW(WCHAR ch) { return iswalnum_l((wint_t)ch, ClassLocale()) ? TRUE : FALSE; }
BOOL IsCharUpperW(WCHAR ch) { return iswupper_l((wint_t)ch, ClassLocale()) ? TRUE : FALSE; }
BOOL IsCharLowerW(WCHAR ch) { return iswlower_l((wint_t)ch, ClassLocale()) ? TRUE : FALSE; }

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return CompareFolded(a, b, SIZE_MAX, FoldW); }
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
  // Comes before the null check in CompareFolded: comparing zero characters gives equal, even for
  // null pointers.
  if (count == 0) return 0;
  return CompareFolded(a, b, count, FoldW);
}
int _stricmp(const char* a, const char* b) {
  // As unsigned char, bytes from 0x80 up sort after ASCII whether or not plain char is signed.
  return CompareFolded(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b),
                       SIZE_MAX, FoldA);
}
int _strnicmp(const char* a, const char* b, size_t count) {
  if (count == 0) return 0;
  return CompareFolded(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), count,
                       FoldA);
}

errno_t _wcslwr_s(wchar_t* str, size_t size) { return ChangeCase<false>(str, size); }
errno_t _wcsupr_s(wchar_t* str, size_t size) { return ChangeCase<true>(str, size); }

errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
  if (!dest || destSize == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  if (!src) {
    dest[0] = 0;
    errno = EINVAL;
    return EINVAL;
  }
  // Looks at no more than destSize units of src. Reaching destSize means the NUL does not fit:
  // "abc" goes into 4 units, while 3 give ERANGE and an empty dest.
  const size_t n = wcsnlen(src, destSize);
  if (n >= destSize) {
    dest[0] = 0;
    errno = ERANGE;
    return ERANGE;
  }
  // memmove, because the two strings may overlap.
  std::memmove(dest, src, (n + 1) * sizeof(wchar_t));
  return 0;
}

errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count) {
  if (!dest || destSize == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  if (!src) {
    dest[0] = 0;
    // A null source is fine when nothing is to be copied; dest is just emptied.
    if (count == 0) return 0;
    errno = EINVAL;
    return EINVAL;
  }
  const bool truncate = count == _TRUNCATE;
  // Never read further than the copy could use.
  const size_t n = wcsnlen(src, truncate ? destSize : (count < destSize ? count : destSize));
  // n is the number of units to copy, and one more is needed for the NUL. "abcdef" with a count of
  // 3 fits a dest of 4, but fails with a dest of 3.
  if (n < destSize) {
    std::memmove(dest, src, n * sizeof(wchar_t));
    dest[n] = 0;
    return 0;
  }
  // With _TRUNCATE a source that is too long is cut instead of refused: "abcdef" into 3 units
  // leaves "ab" and returns STRUNCATE without setting errno.
  if (truncate) {
    std::memmove(dest, src, (destSize - 1) * sizeof(wchar_t));
    dest[destSize - 1] = 0;
    return STRUNCATE;
  }
  dest[0] = 0;
  errno = ERANGE;
  return ERANGE;
}

errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
  if (!dest || destSize == 0) {
    errno = EINVAL;
    return EINVAL;
  }
  if (!src) {
    dest[0] = 0;
    errno = EINVAL;
    return EINVAL;
  }
  const size_t have = wcsnlen(dest, destSize);
  // Without a NUL inside dest there is no end to append to.
  if (have == destSize) {
    dest[0] = 0;
    errno = EINVAL;
    return EINVAL;
  }
  // Includes the place of dest's present NUL: "abc" in 8 units leaves room for 5, which is 4 more
  // characters and the terminator.
  const size_t room = destSize - have;
  const size_t n = wcsnlen(src, room);
  if (n >= room) {
    dest[0] = 0;
    errno = ERANGE;
    return ERANGE;
  }
  std::memmove(dest + have, src, (n + 1) * sizeof(wchar_t));
  return 0;
}

errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix) {
  const bool neg = radix == 10 && value < 0;
  // Only radix 10 shows a sign; other radixes print the bit pattern. The cast through uint32_t
  // keeps it to 32 bits, so -1 in radix 16 is "ffffffff" and not sixteen digits.
  const uint64_t mag = neg ? (uint64_t)0 - (uint64_t)(int64_t)value : (uint64_t)(uint32_t)value;
  return ToDigits(mag, neg, buffer, size, radix);
}

errno_t _i64tow_s(int64_t value, wchar_t* buffer, size_t size, int radix) {
  const bool neg = radix == 10 && value < 0;
  const uint64_t mag = neg ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
  return ToDigits(mag, neg, buffer, size, radix);
}

errno_t _ui64tow_s(uint64_t value, wchar_t* buffer, size_t size, int radix) {
  return ToDigits(value, false, buffer, size, radix);
}

// The bounds are those of int, so the cast loses nothing: "99999999999" gives 2147483647 with
// errno set to ERANGE.
int _wtoi(const wchar_t* str) { return (int)ParseDecimal(str, INT_MIN, INT_MAX); }
int64_t _wtoi64(const wchar_t* str) { return ParseDecimal(str, INT64_MIN, INT64_MAX); }

/*
 * Checks the Windows text functions against fixed expectations: conversion between UTF-8 and wide
 * strings, encoding detection, character classes, case folding, bounded copies and number
 * conversion. The conversion tests go through two helpers that first ask for the size and then
 * fill a buffer of exactly that size. Many tests walk a table of inputs with the expected result.
 * The last error or errno is cleared before many failing calls, so that an old code cannot pass
 * for a new one. The expectations assume a wchar_t wide enough for any code point, so no surrogate
 * pairs appear.
 */
#include <cerrno>
#include <climits>
#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"

namespace {

class TextTest : public orvtest::IsolatedTest {};

std::string ToUtf8(UINT cp, const std::wstring& w) {
  const int n = WideCharToMultiByte(cp, 0, w.c_str(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string s((size_t)n, '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, w.c_str(), (int)w.size(), &s[0], n, nullptr, nullptr), n);
  return s;
}

std::wstring ToWide(UINT cp, DWORD flags, const std::string& s) {
  const int n = MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), nullptr, 0);
  std::wstring w((size_t)n, L'\0');
  // A refused input gives a size of zero. The fill is then skipped and an empty string returned,
  // which fails the caller's comparison with its expected text.
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), &w[0], n), n);
  }
  return w;
}

TEST_F(TextTest, EveryKnownCodePageIsUtf8AndRoundTrips) {
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(GetOEMCP(), 65001u);
  // The text covers UTF-8 sequences of one to four bytes and ends close to U+10FFFF, the highest
  // code point.
  const std::wstring text = L"Plain, \u00e9t\u00e9, \u20ac, \u4e2d\u6587, \U0001F600 and \U0010FFFD";
  const std::string utf8 =
      "Plain, \xC3\xA9t\xC3\xA9, \xE2\x82\xAC, \xE4\xB8\xAD\xE6\x96\x87, \xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBD";
  for (UINT cp : {CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8}) {
    EXPECT_EQ(ToUtf8(cp, text), utf8) << cp;
    EXPECT_EQ(ToWide(cp, MB_ERR_INVALID_CHARS, utf8), text) << cp;
  }
  // A supplementary character is one wchar_t.
  wchar_t one[2] = {0, 0};
  // The buffer has room for two units, so a conversion into a surrogate pair would show up as a
  // count of 2 and not as a lack of space.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, one, 2), 1);
  EXPECT_EQ(one[0], (wchar_t)0x1F600);
}

TEST_F(TextTest, InvalidUtf8IsRefusedStrictlyAndReplacedOtherwise) {
  struct Case {
    const char* bytes;
    std::wstring lenient;
  };
  // In lenient mode each rejected byte gives its own U+FFFD, not one for the whole broken
  // sequence: the truncated E2 82 becomes two. A valid byte after a broken lead is kept, so C3 28
  // gives one replacement and then the parenthesis.
  const Case cases[] = {
      {"\xC3\x28", L"\uFFFD("},                        // a lead without its continuation
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},         // an encoded surrogate
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                   // overlong
      {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},         // overlong, three bytes
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ab\xE2\x82", L"ab\uFFFD\uFFFD"},               // truncated at the end
      {"\x80x\xFF", L"\uFFFDx\uFFFD"},                 // stray continuation, invalid byte
  };
  for (const Case& c : cases) {
    const std::string in(c.bytes);
    EXPECT_EQ(ToWide(CP_UTF8, 0, in), c.lenient) << ::testing::PrintToString(in);
    SetLastError(0);
    // Sixteen units are more than any of these inputs could need, so a zero can only come from the
    // invalid bytes. The size query further down must refuse them as well, although it writes
    // nothing.
    wchar_t buf[16];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), buf, 16), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION) << ::testing::PrintToString(in);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), (int)in.size(), nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST_F(TextTest, UnitsThatAreNotCodePointsBecomeReplacementOrFail) {
  const wchar_t bad[] = {L'a', (wchar_t)0xD800, (wchar_t)0x110000, L'b'};
  // The two bad units become three bytes each, which makes 1 + 3 + 3 + 1 = 8. The literal is split
  // because a hex escape takes in every hex digit that follows, and "b" is one.
  EXPECT_EQ(ToUtf8(CP_UTF8, std::wstring(bad, 4)), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  char out[16];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, bad, 4, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(TextTest, SizeProtocol) {
  // -1 counts and converts the terminator; an explicit length does not.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, nullptr, 0), 2);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", 2, nullptr, 0, nullptr, nullptr), 3);

  wchar_t w[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, w, 3), 3);
  EXPECT_EQ(std::wstring(w), L"h\u00e9");
  SetLastError(0);
  // Two units would hold the letters but not the terminator. The call fails as a whole and does
  // not report a shortened result.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, w, 2), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

  char b[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, b, 4, nullptr, nullptr), 4);
  EXPECT_STREQ(b, "h\xC3\xA9");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, b, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(TextTest, BadArgumentsGiveInvalidParameter) {
  wchar_t w[8];
  char b[8];
  BOOL used = FALSE;
  // Each call breaks one rule in an otherwise valid set of arguments. Only -1 is accepted as a
  // negative length, a length of zero is refused, and UTF-8 allows neither a default character nor
  // a used-default flag.
  const std::vector<std::function<int()>> calls = {
      [&] { return MultiByteToWideChar(1252, 0, "a", 1, w, 8); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, w, 8); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 8); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, w, 8); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 8); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, w, -1); },
      [&] { return MultiByteToWideChar(CP_UTF8, 0x100, "a", 1, w, 8); },
      [&] { return WideCharToMultiByte(1252, 0, L"a", 1, b, 8, nullptr, nullptr); },
      [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, b, 8, "?", nullptr); },
      [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, b, 8, nullptr, &used); },
      [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, b, 8, nullptr, nullptr); },
      [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 0, b, 8, nullptr, nullptr); },
      [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 8, nullptr, nullptr); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SetLastError(0);
    EXPECT_EQ(calls[i](), 0) << "call " << i;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "call " << i;
  }
}

TEST_F(TextTest, IsTextUnicodeFollowsOurRule) {
  // One int serves both ways: `asked` goes in as the set of tests to run and `passed` is what the
  // call leaves there. A bit can come back set while the result is FALSE, as the odd-length row
  // shows.
  struct Case {
    std::string bytes;
    int asked;  // 0: all tests
    BOOL result;
    int passed;
  };
  // Lengths are given explicitly because the bytes contain zeros. Units are read low byte first,
  // so 41 00 is U+0041, while 00 41 would be U+4100 and makes sense as an A only when swapped.
  const Case cases[] = {
      {std::string("\x41\x00\x42\x00", 4), 0, TRUE, IS_TEXT_UNICODE_ASCII16},
      {std::string("\x00\x41\x00\x42", 4), 0, TRUE, IS_TEXT_UNICODE_REVERSE_ASCII16},
      {"abcd", 0, FALSE, 0},
      {"h\xC3\xA9llo", 0, FALSE, 0},  // UTF-8 never passes
      {std::string("\x41\x00\x42", 3), 0, FALSE, IS_TEXT_UNICODE_ODD_LENGTH},
      {std::string("H\0i\0\r\0\n\0", 8), 0, TRUE, IS_TEXT_UNICODE_ASCII16 | IS_TEXT_UNICODE_CONTROLS},
      {std::string("H\0i\0\r\0\n\0", 8), IS_TEXT_UNICODE_CONTROLS, TRUE, IS_TEXT_UNICODE_CONTROLS},
      {std::string("\xE9\x00\x20\x00", 4), 0, TRUE, IS_TEXT_UNICODE_CONTROLS},
      {std::string("\xFF\xFE\x41\x00", 4), 0, TRUE, IS_TEXT_UNICODE_SIGNATURE},
      {std::string("\xFE\xFF\x00\x41", 4), 0, TRUE, IS_TEXT_UNICODE_REVERSE_SIGNATURE},
      // Only the tests asked for run; the reverse mask alone can give TRUE.
      {std::string("\x00\x41\x00\x42", 4), IS_TEXT_UNICODE_UNICODE_MASK, FALSE, 0},
      {std::string("\x00\x41\x00\x42", 4), IS_TEXT_UNICODE_REVERSE_MASK, TRUE, IS_TEXT_UNICODE_REVERSE_ASCII16},
      {std::string("\x41\x00\x42\x00", 4), IS_TEXT_UNICODE_STATISTICS, FALSE, 0},
  };
  for (const Case& c : cases) {
    int tests = c.asked;
    EXPECT_EQ(IsTextUnicode(c.bytes.data(), (int)c.bytes.size(), &tests), c.result)
        << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(tests, c.passed) << ::testing::PrintToString(c.bytes);
    // A null pointer means that all tests run, so its result is comparable only for rows that ask
    // for all of them.
    if (c.asked == 0) {
      EXPECT_EQ(IsTextUnicode(c.bytes.data(), (int)c.bytes.size(), nullptr), c.result);
    }
  }
  int tests = 0;
  EXPECT_FALSE(IsTextUnicode("\x41\x00", 0, &tests));
  EXPECT_EQ(tests, 0);
  EXPECT_FALSE(IsTextUnicode(nullptr, 4, nullptr));
}

TEST_F(TextTest, CharacterClassesIgnoreTheProcessLocale) {
  // The locale is set explicitly, so the accented and Cyrillic letters below cannot owe their
  // class to a language setting left from elsewhere.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_TRUE(IsCharAlphaW(L'\u00e9'));
  EXPECT_TRUE(IsCharAlphaW(L'\u0416'));
  EXPECT_TRUE(IsCharAlphaW(L'z'));
  EXPECT_FALSE(IsCharAlphaW(L'1'));
  EXPECT_FALSE(IsCharAlphaW(L'!'));
  EXPECT_TRUE(IsCharAlphaNumericW(L'1'));
  EXPECT_TRUE(IsCharAlphaNumericW(L'\u00e9'));
  EXPECT_FALSE(IsCharAlphaNumericW(L' '));
  EXPECT_TRUE(IsCharUpperW(L'\u00c9'));
  EXPECT_FALSE(IsCharUpperW(L'\u00e9'));
  EXPECT_TRUE(IsCharLowerW(L'\u00e9'));
  EXPECT_FALSE(IsCharLowerW(L'1'));
}

TEST_F(TextTest, CaseInsensitiveCompareFoldsOnlyAToZ) {
  EXPECT_EQ(_wcsicmp(L"HeLLo World", L"hello wORLD"), 0);
  EXPECT_NE(_wcsicmp(L"\u00c9", L"\u00e9"), 0);
  EXPECT_LT(_wcsicmp(L"apple", L"BANANA"), 0);
  EXPECT_GT(_wcsicmp(L"abc", L"AB"), 0);
  // The underscore is 0x5F, between 'A' at 0x41 and 'a' at 0x61, so folding to upper case instead
  // would turn the sign around.
  EXPECT_LT(_wcsicmp(L"_", L"A"), 0);  // folded to lower case: '_' sorts before 'a'
  EXPECT_EQ(_wcsnicmp(L"ABCx", L"abcy", 3), 0);
  EXPECT_NE(_wcsnicmp(L"ABCx", L"abcy", 4), 0);
  // The count is a maximum: the comparison ends at the terminators, well before ten characters.
  EXPECT_EQ(_wcsnicmp(L"ab", L"AB", 10), 0);
  EXPECT_EQ(_stricmp("MiXeD", "mixed"), 0);
  EXPECT_NE(_stricmp("\xC3\x89", "\xC3\xA9"), 0);
  // The lead byte 0xC3 is 195 and 'z' is 122. Read as signed chars, 0xC3 would be -61 and the
  // order would reverse.
  EXPECT_GT(_stricmp("\xC3\xA9", "z"), 0);  // bytes compare unsigned
  EXPECT_EQ(_strnicmp("abcD", "ABCe", 3), 0);
  errno = 0;
  EXPECT_EQ(_wcsicmp(nullptr, L"a"), _NLSCMPERROR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_stricmp("a", nullptr), _NLSCMPERROR);
}

TEST_F(TextTest, CaseChangesFoldOnlyAToZ) {
  wchar_t s[16] = L"\u00c0bC-\u00c9z";
  EXPECT_EQ(_wcslwr_s(s, 16), 0);
  EXPECT_EQ(std::wstring(s), L"\u00c0bc-\u00c9z");
  EXPECT_EQ(_wcsupr_s(s, 16), 0);
  EXPECT_EQ(std::wstring(s), L"\u00c0BC-\u00c9Z");
  wchar_t unterminated[3] = {L'a', L'b', L'c'};
  // The size is the whole buffer, and no terminator lies within it, so the text has no known end.
  // The call fails and empties the buffer, so that later code finds a terminated string.
  EXPECT_EQ(_wcslwr_s(unterminated, 3), EINVAL);
  EXPECT_EQ(unterminated[0], L'\0');
  EXPECT_EQ(_wcsupr_s(nullptr, 3), EINVAL);
}

TEST_F(TextTest, CopiesEmptyATooSmallDestination) {
  wchar_t d[8];
  // The size includes the terminator: "abc" fits in 4 places, while 3 is one short and gives
  // ERANGE with an emptied destination.
  EXPECT_EQ(wcscpy_s(d, 4, L"abc"), 0);
  EXPECT_EQ(std::wstring(d), L"abc");
  EXPECT_EQ(wcscpy_s(d, 3, L"abc"), ERANGE);
  EXPECT_EQ(d[0], L'\0');
  // The failed copy above has already emptied the buffer. Filling it again is what lets the next
  // check show that a null source empties it too.
  wcscpy_s(d, 8, L"x");
  EXPECT_EQ(wcscpy_s(d, 8, nullptr), EINVAL);
  EXPECT_EQ(d[0], L'\0');
  EXPECT_EQ(wcscpy_s(nullptr, 8, L"a"), EINVAL);
  EXPECT_EQ(wcscpy_s(d, 0, L"a"), EINVAL);

  EXPECT_EQ(wcsncpy_s(d, 8, L"abcdef", 3), 0);
  EXPECT_EQ(std::wstring(d), L"abc");
  // _TRUNCATE keeps what fits, here three characters and the terminator, and reports the loss
  // through STRUNCATE; a source that fits exactly returns 0. With an explicit count of 5 the same
  // buffer is too small, and that is an error.
  EXPECT_EQ(wcsncpy_s(d, 4, L"abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::wstring(d), L"abc");
  EXPECT_EQ(wcsncpy_s(d, 4, L"abc", _TRUNCATE), 0);
  EXPECT_EQ(std::wstring(d), L"abc");
  EXPECT_EQ(wcsncpy_s(d, 4, L"abcdef", 5), ERANGE);
  EXPECT_EQ(d[0], L'\0');
  const wchar_t unterminated[3] = {L'x', L'y', L'z'};  // never read past count
  EXPECT_EQ(wcsncpy_s(d, 8, unterminated, 3), 0);
  EXPECT_EQ(std::wstring(d), L"xyz");

  wcscpy_s(d, 8, L"ab");
  // Two characters, two more and the terminator fill the 5 places exactly, so the next append
  // would need 6 and fails.
  EXPECT_EQ(wcscat_s(d, 5, L"cd"), 0);
  EXPECT_EQ(std::wstring(d), L"abcd");
  EXPECT_EQ(wcscat_s(d, 5, L"e"), ERANGE);
  EXPECT_EQ(d[0], L'\0');
  wchar_t full[2] = {L'a', L'b'};
  // Even an empty append fails here, because the destination has no terminator to append at. That
  // is EINVAL, a bad argument, and not the ERANGE of a result that is too long.
  EXPECT_EQ(wcscat_s(full, 2, L""), EINVAL);
  EXPECT_EQ(full[0], L'\0');
}

TEST_F(TextTest, IntegerTexts) {
  struct Case {
    int64_t value;
    int radix;
    const wchar_t* want;
  };
  // A minus sign appears only in base 10; in other bases the bit pattern is shown as unsigned, so
  // -1 gives eight f digits as an int and sixteen from the 64-bit function below. Digits run on to
  // 'z', which stands for 35 in base 36.
  const Case ints[] = {
      {-123, 10, L"-123"}, {-1, 16, L"ffffffff"}, {255, 2, L"11111111"}, {INT_MIN, 10, L"-2147483648"},
      {0, 10, L"0"},       {35, 36, L"z"},
  };
  wchar_t buf[80];
  for (const Case& c : ints) {
    EXPECT_EQ(_itow_s((int)c.value, buf, 80, c.radix), 0);
    EXPECT_EQ(std::wstring(buf), c.want);
  }
  EXPECT_EQ(_i64tow_s(INT64_MIN, buf, 80, 10), 0);
  EXPECT_EQ(std::wstring(buf), L"-9223372036854775808");
  EXPECT_EQ(_i64tow_s(-1, buf, 80, 16), 0);
  EXPECT_EQ(std::wstring(buf), L"ffffffffffffffff");
  EXPECT_EQ(_ui64tow_s(UINT64_MAX, buf, 80, 10), 0);
  EXPECT_EQ(std::wstring(buf), L"18446744073709551615");

  // Five digits and the terminator need exactly 6 places, and the minus sign makes it 7.
  EXPECT_EQ(_itow_s(12345, buf, 6, 10), 0);
  EXPECT_EQ(_itow_s(-12345, buf, 6, 10), ERANGE);  // the sign needs room too
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(_itow_s(1, buf, 80, 1), EINVAL);
  EXPECT_EQ(_itow_s(1, buf, 80, 37), EINVAL);
  EXPECT_EQ(_itow_s(1, nullptr, 80, 10), EINVAL);
  EXPECT_EQ(_ui64tow_s(1, buf, 0, 10), EINVAL);
}

TEST_F(TextTest, TextToInteger) {
  // Leading white space is skipped, a sign is taken and reading stops at the first character that
  // is not a digit. Text without any leading number gives 0, the same as null, so 0 alone does not
  // prove success.
  EXPECT_EQ(_wtoi(L"  -42abc"), -42);
  EXPECT_EQ(_wtoi(L"\t+7"), 7);
  EXPECT_EQ(_wtoi(L"x1"), 0);
  EXPECT_EQ(_wtoi(nullptr), 0);
  errno = 0;
  // A value out of range is clamped to the nearest limit and errno is set; it does not wrap
  // around. The exact minimum below still fits and is a normal result.
  EXPECT_EQ(_wtoi(L"99999999999"), INT_MAX);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wtoi(L"-2147483648"), INT_MIN);
  EXPECT_EQ(_wtoi(L"-99999999999"), INT_MIN);
  EXPECT_EQ(_wtoi64(L"-9223372036854775808"), INT64_MIN);
  // This is one more than the largest 64-bit value, so it is clamped down to that value.
  EXPECT_EQ(_wtoi64(L"9223372036854775808"), INT64_MAX);
  EXPECT_EQ(_wtoi64(L" 1234567890123"), 1234567890123LL);
}

}  // namespace

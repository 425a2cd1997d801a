/*
 * Pins down a printf-style formatter that keeps Windows conventions: 32-bit l, %s and %S swapping
 * between wide and narrow text, UTF-8 for narrow strings, and error results from the bounded
 * calls. Most conversion rules are table rows whose arguments are formatted three ways while the
 * table is built, then compared with a single expected string. Separate tests cover what a table
 * cannot show, such as buffer contents after a failure, errno, very long output, va_list reuse and
 * the shared call counter. Floating-point output is compared with the C library's snprintf instead
 * of with fixed text.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "test/OrvFormatTest.h"

namespace {

class FormatTest : public orvtest::IsolatedTest {};

// The bounded form into a roomy buffer, so each row also runs the fixed-buffer output.
std::wstring Fixed(const wchar_t* fmt, ...) {
  // The 4096 units include the terminator, so a row's output must stay below that. A negative
  // result becomes visible text, because casting -1 to size_t would ask for an enormous string.
  wchar_t buf[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = vswprintf_s(buf, 4096, fmt, ap);
  va_end(ap);
  return n < 0 ? std::wstring(L"<failed>") : std::wstring(buf, (size_t)n);
}

// One table row with its results already computed, since variadic arguments cannot be stored and
// replayed later. ROW expands its arguments three times, so they must have no side effects. The
// two pointers are borrowed and must outlive the row, which string literals do.
struct Row {
  const wchar_t* fmt;
  const wchar_t* want;
  std::wstring grown;
  std::wstring fixed;
  // Length reported by the counting call, without a terminator.
  int counted;
};
// Every row goes through the growing, the fixed-buffer and the counting output.
#define ROW(want, fmt, ...) \
  Row { fmt, want, OrvFormatW(fmt, __VA_ARGS__), Fixed(fmt, __VA_ARGS__), _scwprintf(fmt, __VA_ARGS__) }

// Uses EXPECT, so one bad row does not hide the rest. Failures are all reported from this loop, so
// the format string is printed to identify the row.
void CheckRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const std::wstring want(r.want);
    EXPECT_EQ(r.grown, want) << "format: " << ::testing::PrintToString(std::wstring(r.fmt));
    EXPECT_EQ(r.fixed, want) << "format: " << ::testing::PrintToString(std::wstring(r.fmt));
    EXPECT_EQ(r.counted, (int)want.size()) << "format: " << ::testing::PrintToString(std::wstring(r.fmt));
  }
}

// Width is a minimum and never cuts: %08I64x pads 0x1234 to eight digits but prints all twelve of
// 0x7ffde1234abc. Precision rounds, so 12.345678912 with %.8f gives 12.34567891.
TEST_F(FormatTest, SystemFormatsPrintAsWritten) {
  CheckRows({
      ROW(L"0x00001234", L"0x%08I64x", (ULONGLONG)0x1234),
      ROW(L"0x7ffde1234abc", L"0x%08I64x", (ULONGLONG)0x00007FFDE1234ABCull),
      ROW(L"0xfedcba9876543210", L"0x%08I64x", (ULONGLONG)0xFEDCBA9876543210ull),
      ROW(L"3.14", L"%.2f", 3.14159),
      ROW(L"1234.50", L"%.2f", 1234.5),
      ROW(L"[INFO      ]", L"[%-10s]", L"INFO"),
      ROW(L"[WARNING   ]", L"[%-10s]", L"WARNING"),
      ROW(L"01/02/2024 10:11:12 [INFO      ] TID:4242 : started\n", L"%s [%-10s] TID:%d : %s\n",
          L"01/02/2024 10:11:12", L"INFO", 4242, L"started"),
      ROW(L"0x001a\t\tCVekWorkerThreadHost::WorkerThreadRunner() Entered\n",
          L"0x%04x\t\tCVekWorkerThreadHost::WorkerThreadRunner() Entered\n", 0x1a),
      ROW(L"Exception caught in CVekQueue::Pop (queue.cpp : 120)\n", L"Exception caught in %s (%s : %d)\n",
          L"CVekQueue::Pop", L"queue.cpp", 120),
      ROW(L"==TIMER==\tDecode\t12.34567891\tms\n", L"==TIMER==\t%s\t%.8f\tms\n", L"Decode", 12.345678912),
      ROW(L"COrvItem.Path in (Load)", L"%s.%s in (%s)", L"COrvItem", L"Path", L"Load"),
      ROW(L"COrvItem.Path = \"C:\\a b\"", L"%s.%s = \"%s\"", L"COrvItem", L"Path", L"C:\\a b"),
      ROW(L"'<Item> ... </Items>' is not wel-formed.", L"'<%s> ... </%s>' is not wel-formed.", L"Item",
          L"Items"),
  });
}

// A null string prints as (null) and still obeys precision, hence "(nu" for %.3s. In the invalid
// UTF-8 rows, C3 lacks its continuation byte, so only it is replaced and the following parenthesis
// survives. ED A0 80 encodes a surrogate, which UTF-8 forbids, so each of its three bytes is
// replaced.
TEST_F(FormatTest, StringsAndCharactersFollowTheWideRules) {
  CheckRows({
      ROW(L"narrow \u00e9\u20ac", L"%S", "narrow \xC3\xA9\xE2\x82\xAC"),
      ROW(L"abc", L"%hs", "abc"),
      ROW(L"w|l|ws", L"%s|%ls|%ws", L"w", L"l", L"ws"),
      ROW(L"(null)|(null)", L"%s|%S", (const wchar_t*)nullptr, (const char*)nullptr),
      ROW(L"(nu", L"%.3s", (const wchar_t*)nullptr),
      ROW(L"\u00e9|A|\u00e9|B|\u00e9", L"%c|%C|%lc|%hc|%wc", L'\u00e9', 'A', L'\u00e9', 'B', L'\u00e9'),
      ROW(L"x    |", L"%-5c|", L'x'),
      ROW(L"    x|", L"%5c|", L'x'),
      ROW(L"     abc", L"%*.*s", 8, 3, L"abcdef"),
      ROW(L"abc     |", L"%-*.*s|", 8, 3, L"abcdef"),
      // Precision and width count wide units of the output, also for a narrow argument.
      ROW(L"\u00e9\u00e8", L"%.2S", "\xC3\xA9\xC3\xA8\xC3\xA0"),
      ROW(L"  \u00e9\u00e8|", L"%4.2S|", "\xC3\xA9\xC3\xA8\xC3\xA0"),
      ROW(L"\U0001F600!", L"%S!", "\xF0\x9F\x98\x80"),
      // Invalid UTF-8 in a narrow argument: one U+FFFD per bad byte.
      ROW(L"\uFFFD(", L"%S", "\xC3\x28"),
      ROW(L"\uFFFD\uFFFD\uFFFD", L"%S", "\xED\xA0\x80"),
  });
}

// Short sizes keep only the low bits: 70000 - 65536 = 4464 for %hd, 300 - 256 = 44 for %hhu and
// 200 - 256 = -56 for %hhd. A precision switches off zero padding, so %08.3d of 42 is five spaces
// and 042. A width of -4 passed through * means left-align in 4, and a precision of -1 counts as
// none given.
TEST_F(FormatTest, IntegersFollowTheWindowsSizes) {
  CheckRows({
      // l is 32-bit: a LONG of -1 reads as -1, and the next argument stays in step.
      ROW(L"-1 9", L"%ld %d", (LONG)-1, 9),
      ROW(L"ffffffff", L"%lx", (LONG)-1),
      ROW(L"-1234567890123", L"%I64d", (LONGLONG)-1234567890123),
      ROW(L"-9223372036854775808", L"%I64d", (LONGLONG)INT64_MIN),
      ROW(L"18446744073709551615|18446744073709551615", L"%llu|%ju", (ULONGLONG)UINT64_MAX,
          (ULONGLONG)UINT64_MAX),
      ROW(L"-1|4294967295", L"%I32d|%I32u", -1, -1),
      ROW(L"1099511627776|1099511627776|-1099511627776", L"%Iu|%zu|%td", (size_t)1 << 40, (size_t)1 << 40,
          -((ptrdiff_t)1 << 40)),
      ROW(L"4464|44|-56", L"%hd|%hhu|%hhd", 70000, 300, 200),
      ROW(L"+5|-5| 42|42", L"%+d|%+d|% d|%d", 5, -5, 42, 42),
      ROW(L"0XFF|0xff|0|ff", L"%#X|%#x|%#x|%x", 255, 255, 0, 255),
      ROW(L"10|010|0|0", L"%o|%#o|%#o|%o", 8, 8, 0, 0),
      ROW(L"00042|     042|", L"%.5d|%08.3d|%.0d", 42, 42, 0),
      ROW(L"-0042|-42  |+0042", L"%05d|%-05d|%+05d", -42, -42, 42),
      ROW(L"0x00ff", L"%#06x", 255),
      ROW(L"7   |7|", L"%*d|%.*d|", -4, 7, -1, 7),
      ROW(L"4294967295|2147483647|-2147483648", L"%u|%d|%i", -1, INT_MAX, INT_MIN),
  });
}

// Pointers print as 16 uppercase digits without a prefix, and null is no exception. ROW needs at
// least one argument after the format, so the %% row passes a 0 that no conversion reads.
TEST_F(FormatTest, PointersFloatsAndPercent) {
  CheckRows({
      ROW(L"000000001234ABCD", L"%p", (void*)(uintptr_t)0x1234abcd),
      ROW(L"0000000000000000", L"%p", (void*)nullptr),
      ROW(L"  00007FFDE1234ABC|", L"%18p|", (void*)(uintptr_t)0x7FFDE1234ABCull),
      ROW(L"100%", L"100%%", 0),
      ROW(L"1.234568e+04|1.234568E+04|0.0001|1e+20", L"%e|%E|%g|%g", 12345.678, 12345.678, 0.0001, 1e20),
      ROW(L"     3.142|3.1     |+2.0|-0003.50", L"%10.3f|%-8.1f|%+.1f|%08.2f", 3.14159, 3.14159, 2.0, -3.5),
      ROW(L"inf|-inf|nan", L"%f|%f|%f", INFINITY, -INFINITY, NAN),
      ROW(L"0x1p+0|1.500000|2.50", L"%a|%Lf|%.2lf", 1.0, (long double)1.5, 2.5),
  });
}

// Floating-point conversions print what C's snprintf prints for the same flags, width and precision.
TEST_F(FormatTest, FloatsMatchSnprintf) {
  // The values aim at rounding and range edges: 0.5, 1.5 and 2.5 are ties at zero decimals,
  // 9.9999996 carries into a new digit under %f, and 999999.5 rounds up to 1e+06 under %g. 5e-324
  // and 1.7976931348623157e308 are the smallest and largest positive doubles.
  const double values[] = {0.0,    -0.0,   1.0,    0.5,     1.5,      2.5,      -3.5,   3.14159, 12.345678912,
                           0.1,    1e-5,   1e-300, 5e-324,  1.7976931348623157e308, 123456789.0,     1e15,
                           1e16,   1e17,   9.9999996, 0.000123456, 999999.5, INFINITY, -INFINITY, NAN,
                           -NAN};
  const char* specs[] = {"%f",   "%.0f",   "%.2f",  "%.8f",   "%10.3f", "%-10.2f|", "%+f",    "% f",
                         "%010.2f", "%+08.1f", "%e",   "%.0e",   "%.3E",   "%+12.4e", "%-12.2e|", "%g",
                         "%.0g", "%.3g",   "%G",    "%10g",   "%-+g|",  "%.17g",   "%012g",  "%#g",
                         "%#.0f", "%#.0e", "%F",    "%.20f",  "%5.1f"};
  for (const char* spec : specs) {
    // Widening char by char is enough because the formats and the expected output are plain ASCII.
    const std::wstring wspec(spec, spec + strlen(spec));
    for (double v : values) {
      // The longest result is the largest double under %.20f: 309 digits, a point and 20 decimals,
      // 330 characters in all.
      char want[512];
      std::snprintf(want, sizeof want, spec, v);
      EXPECT_EQ(OrvFormatA(spec, v), want) << spec << " " << v;
      EXPECT_EQ(OrvFormatW(wspec.c_str(), v), std::wstring(want, want + strlen(want))) << spec << " " << v;
    }
  }
}

// The conversion prints nothing and leaves its target alone, yet still consumes the pointer.
// Otherwise %d would read &n instead of 7, and every later argument would be out of step.
TEST_F(FormatTest, PercentNIsNeverExecuted) {
  int n = 12345;
  EXPECT_EQ(OrvFormatW(L"a%nb%d", &n, 7), L"ab7");
  EXPECT_EQ(n, 12345);
  long long big = 99;
  EXPECT_EQ(OrvFormatW(L"%lln%s", &big, L"x"), L"x");
  EXPECT_EQ(big, 99);
}

// The trailing %d proves that nothing was consumed: it must still find the 7 after the copied
// text. A width too large for int, as in %99999999999d, makes the whole conversion malformed.
TEST_F(FormatTest, MalformedConversionsAreCopiedAndTakeNoArgument) {
  CheckRows({
      ROW(L"%y 7", L"%y %d", 7),
      ROW(L"%-5.2y 7", L"%-5.2y %d", 7),
      ROW(L"%Ld %hf %wd 7", L"%Ld %hf %wd %d", 7),
      ROW(L"%99999999999d 7", L"%99999999999d %d", 7),
      ROW(L"%I6d 7", L"%I6d %d", 7),
  });
  // Each format ends inside a conversion and is called with no arguments, so the text must come
  // back whole.
  for (const wchar_t* f : {L"abc%", L"%", L"%-", L"%5", L"%.", L"%l", L"%I64", L"%hh", L"%.*", L"%#0"}) {
    EXPECT_EQ(OrvFormatW(f), std::wstring(f));
    EXPECT_EQ(_scwprintf(f), (int)wcslen(f));
  }
}

// Neither array has a terminator, so looking for one at index 3 would read outside it. The
// precision has to bound the scan itself, in both string widths and in both formatters.
TEST_F(FormatTest, UnterminatedStringsAreNotReadPastTheirPrecision) {
  const wchar_t wide[3] = {L'a', L'b', L'c'};
  const char narrow[3] = {'d', 'e', 'f'};
  EXPECT_EQ(OrvFormatW(L"%.3s|%.3S", wide, narrow), L"abc|def");
  EXPECT_EQ(OrvFormatA("%.3s|%.3S", narrow, wide), "def|abc");
}

TEST_F(FormatTest, LongOutputIsNeverCut) {
  const std::wstring big(100 * 1024, L'x');
  EXPECT_EQ(OrvFormatW(L"%s", big.c_str()), big);
  EXPECT_EQ(OrvFormatW(L"<%s>", big.c_str()), L"<" + big + L">");
  EXPECT_EQ(_scwprintf(L"%s", big.c_str()), (int)big.size());

  // Outputs that outgrow the stack buffer in the middle of an argument or of padding.
  const std::wstring a(300, L'a');
  const std::wstring b(300, L'b');
  EXPECT_EQ(OrvFormatW(L"%s|%s|%d", a.c_str(), b.c_str(), 5), a + L"|" + b + L"|5");
  const std::wstring padded = OrvFormatW(L"%s%600d", a.c_str(), 5);
  // The single digit takes one of the 600 columns, leaving 599 spaces.
  EXPECT_EQ(padded, a + std::wstring(599, L' ') + L"5");
  EXPECT_EQ(OrvFormatW(L"%0100000d", 1).size(), 100000u);
  EXPECT_EQ(OrvFormatA("%s", std::string(100 * 1024, 'y').c_str()), std::string(100 * 1024, 'y'));
}

TEST_F(FormatTest, AbsurdWidthsAreRefusedNotAllocated) {
  EXPECT_EQ(_scwprintf(L"%*d", 2000000000, 1), 2000000000);  // counted without storing it
  // Each width fits in an int, but their sum of 4000000000 exceeds INT_MAX, so the count fails
  // instead of wrapping.
  EXPECT_EQ(_scwprintf(L"%*d%*d", 2000000000, 1, 2000000000, 1), -1);
  // The growing form has no error code to return, so a refused format yields an empty string.
  EXPECT_EQ(OrvFormatW(L"%*d", 2000000000, 1), L"");
  wchar_t buf[8];
  EXPECT_EQ(swprintf_s(buf, 8, L"%*d", 2000000000, 1), -1);
  EXPECT_EQ(buf[0], L'\0');
}

// The size includes the terminator: five letters fit in 6 units but not in 5. Filling with # first
// makes every unit written, or left alone, visible.
TEST_F(FormatTest, SwprintfSEmptiesATooSmallBuffer) {
  wchar_t buf[16];
  wmemset(buf, L'#', 16);
  EXPECT_EQ(swprintf_s(buf, 6, L"%s", L"abcde"), 5);
  EXPECT_EQ(std::wstring(buf), L"abcde");

  wmemset(buf, L'#', 16);
  EXPECT_EQ(swprintf_s(buf, 5, L"%s", L"abcde"), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(buf[5], L'#');  // nothing written past the stated size

  EXPECT_EQ(swprintf_s(nullptr, 5, L"x"), -1);
  EXPECT_EQ(swprintf_s(buf, 0, L"x"), -1);
  // The earlier failure already left a terminator here, so the mark is restored to show that a
  // null format empties the buffer too.
  buf[0] = L'#';
  EXPECT_EQ(swprintf_s(buf, 5, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(buf[0], L'\0');
}

// The size includes the terminator while the count does not. Text cut by _TRUNCATE or by a count
// that fits is kept, but the call still returns -1, so that value alone does not mean the buffer
// is empty.
TEST_F(FormatTest, SnwprintfSCutsOnlyWhenAllowed) {
  struct Case {
    size_t size;
    size_t count;
    const wchar_t* text;
    int ret;
    const wchar_t* kept;
  };
  const Case cases[] = {
      {4, _TRUNCATE, L"abcdef", -1, L"abc"},  // cut to fit
      {4, _TRUNCATE, L"abc", 3, L"abc"},      // exactly fits
      {10, 3, L"abcdef", -1, L"abc"},         // cut at count
      {10, 3, L"ab", 2, L"ab"},
      {10, 0, L"", 0, L""},
      {4, 10, L"abcdef", -1, L""},  // count does not limit and it does not fit: emptied
      {4, 10, L"abc", 3, L"abc"},
  };
  for (const Case& c : cases) {
    wchar_t buf[16];
    wmemset(buf, L'#', 16);
    EXPECT_EQ(_snwprintf_s(buf, c.size, c.count, L"%s", c.text), c.ret) << c.size << " " << c.count;
    EXPECT_EQ(std::wstring(buf), c.kept) << c.size << " " << c.count;
    // The unit just past the stated size must keep its mark; the largest size is 10, well inside
    // the 16 units.
    EXPECT_EQ(buf[c.size], L'#');
  }
  EXPECT_EQ(_snwprintf_s(nullptr, 4, _TRUNCATE, L"x"), -1);
}

// In a narrow format %s takes narrow text and %S wide text, which is written as UTF-8. U+00E9
// needs two bytes, so %.1S prints nothing and %4S adds only two spaces. A lone surrogate has no
// UTF-8 form and becomes U+FFFD.
TEST_F(FormatTest, NarrowFormatsSwapTheStringWidths) {
  EXPECT_EQ(OrvFormatA("%s|%S|%hs|%ls|%c|%C|%lc", "narrow", L"wide \u00e9", "h", L"l", 'x', L'\u00e9', L'\u20ac'),
            "narrow|wide \xC3\xA9|h|l|x|\xC3\xA9|\xE2\x82\xAC");
  EXPECT_EQ(OrvFormatA("0x%08I64x %ld %p", (ULONGLONG)0x1234, (LONG)-1, (void*)(uintptr_t)0xAB),
            "0x00001234 -1 00000000000000AB");
  // Width and precision count bytes, and a precision never splits a character.
  EXPECT_EQ(OrvFormatA("[%.1S][%.2S][%4S][%-4S]", L"\u00e9", L"\u00e9", L"\u00e9", L"\u00e9"),
            "[][\xC3\xA9][  \xC3\xA9][\xC3\xA9  ]");
  EXPECT_EQ(OrvFormatA("%S", L"\xD800"), "\xEF\xBF\xBD");

  char buf[8];
  EXPECT_EQ(sprintf_s(buf, sizeof buf, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buf, "12-ab");
  // Eight characters need nine bytes with the terminator, one more than the buffer holds.
  EXPECT_EQ(sprintf_s(buf, sizeof buf, "%s", "12345678"), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(_scprintf("%s=%d", "abc", 42), 6);
}

int VCount(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = _vscprintf(fmt, ap);
  va_end(ap);
  return n;
}

TEST_F(FormatTest, VaListFormsLeaveTheCallersListUsable) {
  // Narrow lengths are in bytes: two for ab and two for U+00E9.
  EXPECT_EQ(VCount("%s%S", "ab", L"\u00e9"), 4);
  auto twice = [](const wchar_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::wstring first = OrvVFormatW(fmt, ap);
    const int len = _vscwprintf(fmt, ap);  // the same list again: the formatter copies it
    va_end(ap);
    return first + L"/" + std::to_wstring(len);
  };
  EXPECT_EQ(twice(L"%d-%s", 3, L"x"), L"3-x/3");
}

// The counter is shared, so the checks use differences rather than absolute values. Counting-only
// calls and a call with a null format count as well.
TEST_F(FormatTest, EveryCallIsCounted) {
  const uint64_t before = OrvFormatCallCount();
  wchar_t buf[8];
  (void)OrvFormatW(L"x");
  (void)swprintf_s(buf, 8, L"x");
  (void)_scwprintf(L"x");
  (void)OrvFormatA("x");
  (void)OrvFormatW(nullptr);
  EXPECT_EQ(OrvFormatCallCount() - before, 5u);

  const uint64_t start = OrvFormatCallCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) (void)OrvFormatW(L"%d", i);
    });
  }
  // All threads must finish before the counter is read. Four threads of 1000 calls must add
  // exactly 4000; an increment lost between threads would leave the total short.
  for (auto& t : threads) t.join();
  EXPECT_EQ(OrvFormatCallCount() - start, 4000u);
}

}  // namespace

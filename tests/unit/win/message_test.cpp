/*
 * Checks the Win32 message calls against fixed expectations: FormatMessageW over the system table,
 * a module's table and caller-supplied strings, then the local memory calls that own its allocated
 * buffers, and the CRT's errno texts. Most lookups go through Text(), which folds success and
 * failure into one string, so a test can compare a message or an error code with the same
 * operator. The two code arrays drive the table tests, where each text must be distinct from the
 * others. Tests that look at buffer sizes, inserts or the returned pointer call FormatMessageW
 * directly, because Text() hides those details.
 */
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"

namespace {

// Inserts are ignored because some system texts contain them. The text of 317 has %1 and %2, and
// formatting it without arguments fails with 87.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

class MessageTest : public orvtest::IsolatedTest {};

// The text of a number, or the error code as "#<n>" when FormatMessageW fails.
std::wstring Text(DWORD id, DWORD lang = 0, DWORD flags = kSystem, LPCVOID source = nullptr) {
  wchar_t buf[2048];
  // Cleared first, so that a failure which sets no error shows up as "#0" and not as the code of
  // some earlier call.
  SetLastError(0);
  const DWORD n = FormatMessageW(flags, source, id, lang, buf, 2048, nullptr);
  if (n == 0) return L"#" + std::to_wstring(GetLastError());
  // The returned length leaves out the terminator and must agree with it: a longer count or an
  // embedded null would make the two differ.
  EXPECT_EQ(n, std::wcslen(buf));
  return std::wstring(buf, n);
}

// Texts must be unique across this list and kHresults together, since one set collects both. A
// code that shares its message with a listed one cannot be added here; the 0x8007xxxx forms, which
// repeat these texts by design, are tested separately.
const DWORD kWin32Codes[] = {0,   2,   3,   4,   5,   6,   8,   13,  14,   17,   18,   31,   50,   53,   80,
                             87,  112, 122, 123, 126, 145, 158, 161, 170,  183,  203,  206,  234,  259,  267,
                             288, 317, 1015, 1018, 1113, 1114, 1168, 1460, 1722, 1727, 1812, 1813, 1814, 1815};

const DWORD kHresults[] = {
    0x80004001, 0x80004002, 0x80004003, 0x80004004, 0x80004005, 0x8000FFFF,                          // general
    0x80040110, 0x80040111, 0x80040154, 0x800401F0, 0x800401F3, 0x800401F8, 0x800401F9,              // classes
    0x80040200, 0x80040201, 0x80040202,                                                              // connection points
    0x80020001, 0x80020003, 0x80020004, 0x80020005, 0x80020006, 0x80020007, 0x80020008, 0x80020009,  // dispatch
    0x8002000A, 0x8002000B, 0x8002000D, 0x8002000E, 0x8002000F,                                      //
    0x8002801C, 0x8002801D, 0x8002802B, 0x80029C4A,                                                  // type libraries
    0x80010106, 0x80010108, 0x8001010A,                                                              // RPC
    0x80030001, 0x80030009, 0x80030070,                                                              // storage
};

// The ASSERT leaves this helper only, not the calling test. It guarantees at least one character
// before the line break, so body is not empty when body.back() is read.
void ExpectOneLineEndingInCrLf(const std::wstring& t, DWORD id) {
  ASSERT_GE(t.size(), 3u) << std::hex << id;
  EXPECT_EQ(t.substr(t.size() - 2), L"\r\n") << std::hex << id;
  const std::wstring body = t.substr(0, t.size() - 2);
  EXPECT_EQ(body.find_first_of(L"\r\n"), std::wstring::npos) << std::hex << id;
  EXPECT_NE(body.back(), L' ') << std::hex << id;
}

TEST_F(MessageTest, EveryListedCodeHasItsOwnOneLineText) {
  std::set<std::wstring> seen;
  for (DWORD id : kWin32Codes) {
    const std::wstring t = Text(id);
    // A leading '#' is how Text() reports failure, so this relies on real messages not starting
    // with that character.
    ASSERT_NE(t[0], L'#') << id << " fails with " << orv::WideToUtf8(t);
    ExpectOneLineEndingInCrLf(t, id);
    EXPECT_TRUE(seen.insert(t).second) << id << " repeats another code's text";
  }
  // The set still holds the Win32 texts, so an HRESULT that borrowed one of them would fail here
  // too.
  for (DWORD hr : kHresults) {
    const std::wstring t = Text(hr);
    ASSERT_NE(t[0], L'#') << std::hex << hr << " fails with " << orv::WideToUtf8(t);
    ExpectOneLineEndingInCrLf(t, hr);
    EXPECT_TRUE(seen.insert(t).second) << std::hex << hr << " repeats another code's text";
  }
}

TEST_F(MessageTest, Win32HresultsHaveTheirCodesText) {
  for (DWORD id : kWin32Codes) {
    if (id == 0) continue;  // HRESULT_FROM_WIN32(0) is 0 itself
    // The macro puts the code in the low word under 0x8007: 5 becomes 0x80070005 and 1722, which
    // is 0x6BA, becomes 0x800706BA. The literals below check the same mapping without depending on
    // the macro.
    EXPECT_EQ(Text((DWORD)HRESULT_FROM_WIN32(id)), Text(id)) << id;
  }
  EXPECT_EQ(Text(0x80070005), Text(5));     // E_ACCESSDENIED
  EXPECT_EQ(Text(0x8007000E), Text(14));    // E_OUTOFMEMORY
  EXPECT_EQ(Text(0x80070057), Text(87));    // E_INVALIDARG
  EXPECT_EQ(Text(0x8007007E), Text(126));   // module not found
  EXPECT_EQ(Text(0x800706BA), Text(1722));  // server unavailable
  EXPECT_EQ(Text(0x800706BF), Text(1727));  // call failed, did not execute
}

TEST_F(MessageTest, NumbersWithoutTextFailWith317) {
  // 7 and 0x80070007 show that a code without text has none in its HRESULT form either. 0x00070005
  // has the same low words as E_ACCESSDENIED but lacks the failure bit, so it must not be given
  // the text of 5.
  for (DWORD id : {123456u, 0x80045D53u, 7u, 0x80070007u, 12029u, 0x80040155u, 0x00070005u, 0xFFFFFFFFu})
    EXPECT_EQ(Text(id), L"#317") << std::hex << id;
}

TEST_F(MessageTest, OnlyTheServedLanguagesAnswer) {
  const std::wstring neutral = Text(2, 0);
  // 0x0400 is what MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) yields, 0x0409 is US English and
  // 0x0800 is the system default.
  for (DWORD lang : {0x0400u, 0x0409u, 0x0800u}) EXPECT_EQ(Text(2, lang), neutral) << std::hex << lang;
  // Matching is on the whole identifier: British English (0x0809) and English without a
  // sublanguage (0x0009) are refused just like German. The failure is 1815, not 317, so a caller
  // can tell a missing language from a missing message.
  for (DWORD lang : {0x0407u, 0x0809u, 0x0009u, 0x0401u}) EXPECT_EQ(Text(2, lang), L"#1815") << std::hex << lang;
  // A caller falls back from its language to the default one.
  EXPECT_EQ(Text(0x80004005, 0x0407), L"#1815");
  EXPECT_NE(Text(0x80004005, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT))[0], L'#');
}

TEST_F(MessageTest, AllocatedBufferIsFreedWithLocalFree) {
  LPWSTR text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is the address of a pointer that receives the block,
  // hence the cast of &text.
  const DWORD n = FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x80004002, 0, (LPWSTR)&text, 0,
                                 nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text), Text(0x80004002));
  // LocalFree returns null on success and hands the same handle back on failure, which is why the
  // second call expects text itself.
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_EQ(LocalFree(text), (HLOCAL)text);  // twice: not a live block any more
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  // nSize is the least the block holds.
  text = nullptr;
  ASSERT_GT(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2, 0, (LPWSTR)&text, 500, nullptr), 0u);
  std::wmemset(text, L'x', 500);  // ASan checks the size
  EXPECT_EQ(LocalFree(text), nullptr);

  // A failure allocates nothing and leaves the pointer alone.
  LPWSTR untouched = (LPWSTR)(uintptr_t)0x1234;
  EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 123456, 0, (LPWSTR)&untouched, 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(untouched, (LPWSTR)(uintptr_t)0x1234);
}

TEST_F(MessageTest, LocalMemory) {
  HLOCAL zeroed = LocalAlloc(LPTR, 64);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::memcmp(zeroed, std::string(64, '\0').data(), 64), 0);
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);  // a zero-byte block is still a block
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  int notABlock = 0;
  // The address of a local variable did not come from LocalAlloc, so it must be refused in the
  // same way as a block that was already freed.
  EXPECT_EQ(LocalFree(&notABlock), (HLOCAL)&notABlock);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(LocalAlloc(0x8000, 8), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(MessageTest, BufferMustHoldTextAndTerminator) {
  const std::wstring full = Text(5);
  // One element more than the size passed in the first call. The last one acts as a guard that
  // shows a write beyond nSize.
  std::vector<wchar_t> buf(full.size() + 1, L'?');
  SetLastError(0);
  // nSize counts the terminator as well, so a size equal to the text length is one short. There is
  // no truncation: the call fails, and succeeds with one more character.
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 5, 0, buf.data(), (DWORD)full.size(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buf.back(), L'?');  // nothing written past nSize
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 5, 0, buf.data(), (DWORD)full.size() + 1, nullptr), full.size());
  EXPECT_EQ(std::wstring(buf.data()), full);
}

TEST_F(MessageTest, BadArgumentsFailWith87) {
  wchar_t buf[64];
  // Each call breaks one requirement: no source flag at all, then no output buffer, then a string
  // source with no string.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, 2, 0, nullptr, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, nullptr, 0, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(MessageTest, IgnoreInsertsLeavesInsertsAsWritten) {
  const std::wstring t = Text(ERROR_MR_MID_NOT_FOUND);
  EXPECT_NE(t.find(L"%1"), std::wstring::npos);
  EXPECT_NE(t.find(L"%2"), std::wstring::npos);
  wchar_t buf[256];
  // Ignoring inserts also turns off the other escapes. Even %0, which otherwise ends the text, is
  // copied through.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, L"a %1 b %n %% %0 c", 0,
                                 0, buf, 256, nullptr);
  EXPECT_EQ(std::wstring(buf, n), L"a %1 b %n %% %0 c");
}

TEST_F(MessageTest, InsertsAreExpandedFromAnArgumentArray) {
  const wchar_t* name = L"the table";
  DWORD_PTR args[] = {(DWORD_PTR)L"1F", (DWORD_PTR)name};
  wchar_t buf[256];
  // ARGUMENT_ARRAY makes the last parameter an array of pointer-sized slots instead of a va_list,
  // hence the cast. %1 takes args[0], so "1F" lands behind the message's own "0x".
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 317, 0, buf,
                                 256, (va_list*)args);
  ASSERT_GT(n, 0u);
  const std::wstring t(buf, n);
  EXPECT_NE(t.find(L"0x1F"), std::wstring::npos);
  EXPECT_NE(t.find(L"the table"), std::wstring::npos);
  EXPECT_EQ(t.find(L'%'), std::wstring::npos);
  EXPECT_EQ(t.substr(t.size() - 2), L"\r\n");

  struct Case {
    const wchar_t* format;
    std::vector<DWORD_PTR> args;
    const wchar_t* expected;
  };
  // Slots are wider than the values they carry: -5 goes through DWORD, so a 64-bit slot holds
  // 0xFFFFFFFB and !d! has to read just the low 32 bits to print -5. Inserts go by number, not
  // position, so "%2 then %1" swaps its arguments. The last two rows have no inserts and need no
  // arguments.
  const Case cases[] = {
      {L"%1!d!|%2!u!|%3!x!|%4!08X!", {(DWORD_PTR)(DWORD)-5, 7, 255, 0xBEEF}, L"-5|7|ff|0000BEEF"},
      {L"[%1!-6s!][%2!6s!][%1!.2s!]", {(DWORD_PTR)L"ab", (DWORD_PTR)L"cd"}, L"[ab    ][    cd][ab]"},
      {L"%1!S! %2!hs! %3!c!", {(DWORD_PTR) "narrow", (DWORD_PTR) "also", (DWORD_PTR)L'z'}, L"narrow also z"},
      {L"%1!I64u!", {(DWORD_PTR)12345678901234ull}, L"12345678901234"},
      {L"%2 then %1", {(DWORD_PTR)L"one", (DWORD_PTR)L"two"}, L"two then one"},
      {L"a%nb%tc%%d%.%!", {}, L"a\r\nb\tc%d.!"},
      {L"stop%0 here", {}, L"stop"},
  };
  for (const Case& c : cases) {
    const DWORD m = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.format, 0, 0, buf, 256,
                                   (va_list*)c.args.data());
    EXPECT_EQ(std::wstring(buf, m), c.expected) << orv::WideToUtf8(c.format);
  }
  // Floating point and '*' are not insert types.
  DWORD_PTR one[] = {1};
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!f!", 0, 0, buf, 256,
                           (va_list*)one),
            0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Inserts with nothing to fill them.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0, buf, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

std::wstring FromVaList(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  wchar_t buf[256];
  // Without ARGUMENT_ARRAY the call expects a pointer to a va_list. A failure returns 0 and
  // therefore an empty string here.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buf, 256, &args);
  va_end(args);
  return std::wstring(buf, n);
}

TEST_F(MessageTest, InsertsAreExpandedFromAVaList) {
  // The text asks for %2 first, but a va_list can only be read forwards. The type of %1 has to be
  // known before %2 can be fetched, and %3 must be taken as 64 bits.
  EXPECT_EQ(FromVaList(L"%2 is %1!d! and %3!I64x!", -3, L"x", 0x123456789ull), L"x is -3 and 123456789");
}

TEST_F(MessageTest, MaxWidthDropsTheFinalLineBreak) {
  const std::wstring t = Text(2);
  EXPECT_EQ(Text(2, 0, kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK), t.substr(0, t.size() - 2));
  // The low byte of the flags is the maximum line width, here 12 characters.
  const std::wstring wrapped = Text(0x80020009, 0, kSystem | 12);
  for (size_t start = 0; start < wrapped.size();) {
    size_t end = wrapped.find(L"\r\n", start);
    // The last line may have no break after it. Its end is then the end of the text, and start
    // moves past the size, which stops the loop.
    if (end == std::wstring::npos) end = wrapped.size();
    EXPECT_LE(end - start, 12u) << orv::WideToUtf8(wrapped);
    start = end + 2;
  }
}

TEST_F(MessageTest, WinHttpModuleHasItsOwnTable) {
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"WinHttp.DLL"), winhttp);
  EXPECT_NE(winhttp, GetModuleHandleW(nullptr));
  const DWORD fromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  std::set<std::wstring> seen;
  for (DWORD id : {12001u, 12002u, 12007u, 12029u, 12030u, 12152u}) {
    const std::wstring t = Text(id, 0, fromModule, winhttp);
    ASSERT_NE(t[0], L'#') << id;
    ExpectOneLineEndingInCrLf(t, id);
    EXPECT_TRUE(seen.insert(t).second) << id;
    EXPECT_EQ(Text(id), L"#317") << id;  // not in the system table
    EXPECT_EQ(Text(id, 0x0407, fromModule, winhttp), L"#1815") << id;
  }
  EXPECT_EQ(Text(2, 0, fromModule, winhttp), L"#317");
  // With both sources the module is searched first and the system table answers what it lacks.
  EXPECT_EQ(Text(2, 0, fromModule | FORMAT_MESSAGE_FROM_SYSTEM, winhttp), Text(2));
  // A module without a message table.
  EXPECT_EQ(Text(12029, 0, fromModule, GetModuleHandleW(nullptr)), L"#1813");
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(L"wininet.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

// Expected texts come from the C library at run time, because their wording depends on the library
// and the locale.
std::wstring ReferenceErrnoText(int e) { return orv::Utf8ToWide(std::strerror(e)); }

TEST_F(MessageTest, CrtErrnoTexts) {
  for (int e : {ENOENT, EACCES, EEXIST, ENOSPC, 9999}) {
    wchar_t buf[256];
    ASSERT_EQ(_wcserror_s(buf, 256, e), 0);
    EXPECT_EQ(std::wstring(buf), ReferenceErrnoText(e)) << e;
    EXPECT_EQ(std::wstring(_wcserror(e)), ReferenceErrnoText(e)) << e;
  }
  wchar_t small[5] = {L'?', L'?', L'?', L'?', L'?'};
  // Unlike FormatMessageW, a short buffer is not an error here: the text is cut to four characters
  // plus the terminator and the result is still 0.
  EXPECT_EQ(_wcserror_s(small, 5, ENOENT), 0);
  EXPECT_EQ(std::wstring(small), ReferenceErrnoText(ENOENT).substr(0, 4));
  EXPECT_EQ(_wcserror_s(nullptr, 5, ENOENT), EINVAL);
  EXPECT_EQ(_wcserror_s(small, 0, ENOENT), EINVAL);

  errno = ERANGE;
  (void)_wcserror(ENOENT);  // asking for a text leaves errno alone
  int value = 0;
  EXPECT_EQ(_get_errno(&value), 0);
  EXPECT_EQ(value, ERANGE);
  EXPECT_EQ(_get_errno(nullptr), EINVAL);
  EXPECT_EQ(_set_errno(EDOM), 0);
  EXPECT_EQ(errno, EDOM);
}

TEST_F(MessageTest, WcserrorBufferIsPerThread) {
  const wchar_t* mine = _wcserror(ENOENT);
  const std::wstring expected = ReferenceErrnoText(ENOENT);
  // The first promise makes the other thread's call happen before the comparison. The second keeps
  // that thread alive until it is over, so its buffer is in use at the same time as this one.
  std::promise<void> written;
  std::promise<void> checked;
  std::thread other([&] {
    (void)_wcserror(EACCES);
    written.set_value();
    checked.get_future().wait();
  });
  written.get_future().wait();
  // EXPECT rather than ASSERT, because returning early would destroy a thread that has not been
  // joined and end the process.
  EXPECT_EQ(std::wstring(mine), expected);
  checked.set_value();
  other.join();
}

}  // namespace

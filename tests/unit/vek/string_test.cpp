// String helpers: code-page conversions, numbers, line breaks, hex parsing, tokens and the
// environment expansion.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekBuf.h"
#include "VekException.h"
#include "VekStringHelper.h"

#include "VekTestSupport.h"

using namespace vektest;

namespace {


std::vector<BYTE> Bytes(CVekBuf& buf) {
  std::vector<BYTE> out;
  if (buf.GetSize() <= 0) return out;
  CVekLockHolder holder(buf);
  const BYTE* p = buf.GetBuf();
  out.assign(p, p + buf.GetSize());
  return out;
}

// ---------------------------------------------------------------- MultiByteToString

TEST(VekStringHelper, MultiByteToStringTable) {
  struct Case {
    const char* text;
    int32_t length;
    UINT codePage;
    std::wstring expected;
  } cases[] = {
      {"abc", 0, CP_UTF8, L"abc"},
      {"abc", 2, CP_UTF8, L"ab"},
      {"abc", -1, CP_UTF8, L"abc"},              // any length below 1: up to the NUL
      {"h\xC3\xA9", 0, CP_ACP, L"h\u00E9"},       // the ANSI page is UTF-8
      {"\xF0\x9F\x98\x80", 0, CP_UTF8, L"\U0001F600"},
      {"ab\0cd", 5, CP_UTF8, std::wstring(L"ab\0cd", 5)},
      {"ab\0cd", 0, CP_UTF8, L"ab"},
      {"", 0, CP_UTF8, L""},
      {nullptr, 3, CP_UTF8, L""},
      {"\xC3\x28", 0, CP_UTF8, L""},              // invalid UTF-8: empty, no error
      {"ok\xED\xA0\x80", 0, CP_UTF8, L""},        // a surrogate encoded in UTF-8
      {"abc", 0, 1252, L""},                      // a page the platform does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(W(CVekStringHelper::MultiByteToString(c.text, c.length, c.codePage)), c.expected);
  }
}

// ---------------------------------------------------------------- StringToMultiByte

// The array and global-memory forms give their bytes only while locked: the conversion must lock
// the buffer it writes, and leave it unlocked.
TEST(VekStringHelper, StringToMultiByteFillsEveryBufferKind) {
  CVekBufMalloc heap;
  CVekBufSafeArray array;
  CVekBufHGlobal global;
  CVekBuf* buffers[] = {&heap, &array, &global};
  for (CVekBuf* buf : buffers) {
    CVekStringHelper::StringToMultiByte(L"h\u00E9\U0001F600", *buf, CP_UTF8);
    EXPECT_EQ(Bytes(*buf), (std::vector<BYTE>{0x68, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  }
  EXPECT_FALSE(array.IsLocked());
  EXPECT_FALSE(global.IsLocked());
}

TEST(VekStringHelper, StringToMultiByteWritesNoTerminatorAndReplacesContent) {
  CVekBufMalloc buf;
  buf.Copy(reinterpret_cast<const BYTE*>("0123456789"), 10);
  CVekStringHelper::StringToMultiByte(L"ab", buf, CP_UTF8);
  EXPECT_EQ(Bytes(buf), (std::vector<BYTE>{'a', 'b'}));
  CVekStringHelper::StringToMultiByte(L"", buf, CP_UTF8);
  EXPECT_EQ(buf.GetSize(), 0);
  // A page the platform cannot convert to: the size query fails, and the buffer is left empty.
  CVekStringHelper::StringToMultiByte(L"ab", buf, 1252);
  EXPECT_EQ(buf.GetSize(), 0);
}

// ---------------------------------------------------------------- numbers

TEST(VekStringHelper, IntToStringAndAppendInt) {
  EXPECT_EQ(W(CVekStringHelper::IntToString(0)), L"0");
  EXPECT_EQ(W(CVekStringHelper::IntToString(-5)), L"-5");
  EXPECT_EQ(W(CVekStringHelper::IntToString(INT_MAX)), L"2147483647");
  EXPECT_EQ(W(CVekStringHelper::IntToString(INT_MIN)), L"-2147483648");

  CStringW text(L"ReportEvent failed, error: ");
  CStringW& same = VekAppendInt(text, 1722);
  EXPECT_EQ(&same, &text);
  EXPECT_EQ(W(text), L"ReportEvent failed, error: 1722");
}

TEST(VekStringHelper, HexStringToIntTable) {
  struct Case {
    const wchar_t* text;
    DWORD expected;
  } cases[] = {
      {L"", 0},
      {L"1F", 31},
      {L"0x1f", 31},
      {L"0X1F", 31},
      {L"12z4", 18},
      {L"123456789", 0x12345678},    // the ninth digit is cut off
      {L"0x", 0},
      {L"FFFFFFFF", 0xFFFFFFFF},
      {L"0xffffffff0", 0xFFFFFFFF},  // at most 8 digits after the prefix
      {L"z", 0},
      {L"-1", 0},
      {L" 1", 0},
      {L"0x0x1", 0},                 // only one prefix
      {L"00000000A", 0},
      {L"aBcDeF", 0xABCDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << CW2A(c.text).m_psz);
    EXPECT_EQ(CVekStringHelper::HexStringToInt(c.text), c.expected);
  }
}

// ---------------------------------------------------------------- line breaks

TEST(VekStringHelper, ConvertNewlinesToTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* newline;
    const wchar_t* expected;
  } cases[] = {
      {L"a\r\nb\rc\nd", L"\r\n", L"a\r\nb\r\nc\r\nd"},  // CR LF not doubled; lone CR and LF become CR LF
      {L"a\r\nb\rc\nd", L"\n", L"a\nb\nc\nd"},
      {L"a\r\nb\rc\nd", L"", L"abcd"},
      {L"a\r\nb\rc\nd", nullptr, L"abcd"},
      {L"\r\r\n\n", L"|", L"|||"},
      {L"\n\r", L"\r\n", L"\r\n\r\n"},                  // LF CR is two breaks
      {L"none", L"\r\n", L"none"},
      {L"", L"\r\n", L""},
  };
  for (const Case& c : cases) {
    const std::wstring result = W(CVekStringHelper::ConvertNewlinesTo(c.text, c.newline));
    EXPECT_EQ(result, c.expected);
  }
}

// ---------------------------------------------------------------- tokens

TEST(VekStringHelper, TokenizeStringTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* separators;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"image/jpeg|image/png", L"|", {L"image/jpeg", L"image/png"}},
      {L"a||b|", L"|", {L"a", L"b"}},
      {L"|||", L"|", {}},
      {L"|a", L"|", {L"a"}},
      {L" a b ,c", L" ,", {L"a", L"b", L"c"}},       // a set of single characters
      {L" untrimmed |x", L"|", {L" untrimmed ", L"x"}},
      {L"abc", L";", {L"abc"}},
      {L"", nullptr, {}},                           // an empty text never looks at the separators
      {L"", L"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CW2A(c.text).m_psz);
    const CVekStringList tokens = CVekStringHelper::TokenizeString(c.text, c.separators);
    std::vector<std::wstring> got;
    for (const CStringW& t : tokens) got.push_back(W(t));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(VekStringHelper, TokenizeStringWithoutSeparatorsFails) {
  for (const wchar_t* separators : {static_cast<const wchar_t*>(L""), static_cast<const wchar_t*>(nullptr)}) {
    const CVekException e = CatchVek([&] { CVekStringHelper::TokenizeString(L"a|b", separators); });
    const std::vector<Entry> entries = Entries(e);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].description, L"Invalid function parameter.");
    EXPECT_EQ(entries[0].code, 1010);
    EXPECT_EQ(entries[0].file, L"VekStringHelper");
    EXPECT_EQ(entries[0].function, L"CVekStringHelper::TokenizeString");
    EXPECT_EQ(entries[1].description, L"Stacktrace.");
    EXPECT_EQ(entries[1].code, 1005);
    EXPECT_EQ(entries[1].function, L"CVekStringHelper::TokenizeString");
  }
}

// ---------------------------------------------------------------- environment

class VekExpandEnvironment : public orvtest::IsolatedTest {};

TEST_F(VekExpandEnvironment, ExpandsKnownNamesAndKeepsTheRest) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VEK_TEST_VALUE", L"xyz"));
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"%VEK_TEST_VALUE%\\a")), L"xyz\\a");
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"%vek_test_value%")), L"xyz");
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"%VEK_NOT_SET_ANYWHERE%")), L"%VEK_NOT_SET_ANYWHERE%");
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"100%")), L"100%");
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"")), L"");
}

TEST_F(VekExpandEnvironment, FillsTheBoundExactly) {
  // 32,767 characters and the terminator fill the 32,768-character buffer.
  const std::wstring value(32767, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VEK_TEST_LONG", value.c_str()));
  EXPECT_EQ(W(VekExpandEnvironmentStrings(L"%VEK_TEST_LONG%")), value);
}

// An expansion that does not fit is reported, never handed back as whatever the buffer held.
TEST_F(VekExpandEnvironment, OverflowIsReported) {
  const std::wstring value(32768, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VEK_TEST_LONG", value.c_str()));
  for (const wchar_t* text : {L"%VEK_TEST_LONG%", L"x%VEK_TEST_LONG%%VEK_TEST_LONG%"}) {
    const CVekException e = CatchVek([&] { VekExpandEnvironmentStrings(text); });
    EXPECT_EQ(e.GetHResult(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    const std::vector<Entry> entries = Entries(e);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].description, W(CVekException::FormatErrorMessage(ERROR_INSUFFICIENT_BUFFER)));
    EXPECT_EQ(entries[0].function, L"VekExpandEnvironmentStrings");
  }
}

}  // namespace

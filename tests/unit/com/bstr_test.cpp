/*
 * Checks the BSTR functions against the memory layout they promise: a 32-bit byte length just
 * before the pointer, the text, then a NUL unit. The tests allocate strings, read them back
 * through the length functions or as raw bytes, and free them. They also cover null input, sizes
 * too large for the prefix and reallocation from the string's own text. The last test compares
 * date conversion with the formatter beneath it.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "OrvCom.h"
#include "OrvWinTime.h"
#include "OrvTestSupport.h"

namespace {

class BstrTest : public orvtest::IsolatedTest {};

// Takes the length from the prefix instead of searching for a NUL, so embedded NULs survive. A
// null BSTR reads as empty.
std::wstring Text(BSTR b) { return std::wstring(b ? b : L"", SysStringLen(b)); }
// Reads the four bytes before the text, so b must not be null.
uint32_t Prefix(BSTR b) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<char*>(b) - 4, 4);
  return v;
}

TEST_F(BstrTest, LayoutIsByteLengthThenUnitsThenNul) {
  BSTR b = SysAllocString(L"h\u00e9llo");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4, 0u);
  EXPECT_EQ(Prefix(b), 5u * sizeof(wchar_t));
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 20u);
  EXPECT_EQ(b[5], L'\0');
  EXPECT_EQ(Text(b), L"h\u00e9llo");
  SysFreeString(b);
}

TEST_F(BstrTest, NullIsTheEmptyStringEverywhere) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR empty = SysAllocString(L"");
  ASSERT_NE(empty, nullptr);  // an empty BSTR is not NULL, but reads the same
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(empty);

  BSTR b = nullptr;
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
}

TEST_F(BstrTest, EmbeddedNulsAndRoomWithoutSource) {
  const wchar_t src[] = {L'a', L'\0', L'b', L'c'};
  BSTR b = SysAllocStringLen(src, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(Text(b), std::wstring(src, 4));
  EXPECT_EQ(b[4], L'\0');
  SysFreeString(b);

  BSTR room = SysAllocStringLen(nullptr, 6);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(SysStringLen(room), 6u);
  // Index 6 is the terminator, one past the requested room.
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(room[i], L'\0');
  SysFreeString(room);
}

TEST_F(BstrTest, ByteLengthsMayBeOdd) {
  for (UINT len : {0u, 1u, 3u, 4u, 5u, 7u, 9u}) {
    SCOPED_TRACE(len);
    const char bytes[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
    BSTR b = SysAllocStringByteLen(bytes, len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), len);
    // A partial unit is not counted: 7 bytes give a length of 1.
    EXPECT_EQ(SysStringLen(b), len / 4);
    EXPECT_EQ(std::memcmp(b, bytes, len), 0);
    // Zero after the bytes, up to and including a whole NUL unit past the last partial unit.
    const auto* raw = reinterpret_cast<const unsigned char*>(b);
    // Rounds up to whole units and adds one for the NUL. For 5 bytes that is 8 + 4 = 12, so bytes
    // 5 to 11 must be zero.
    const UINT end = (len + 3) / 4 * 4 + 4;
    for (UINT i = len; i < end; ++i) EXPECT_EQ(raw[i], 0) << i;
    SysFreeString(b);
  }
  BSTR zeros = SysAllocStringByteLen(nullptr, 6);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringByteLen(zeros), 6u);
  EXPECT_EQ(std::memcmp(zeros, "\0\0\0\0\0\0", 6), 0);
  SysFreeString(zeros);
}

TEST_F(BstrTest, LengthsBeyondThe32BitPrefixFailCleanly) {
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  // 0x3FFFFFFF units are 0xFFFFFFFC bytes, which still fits the prefix, but adding the 4-byte NUL
  // exceeds 32 bits.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x3FFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  BSTR keep = SysAllocString(L"keep");
  EXPECT_FALSE(SysReAllocStringLen(&keep, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(Text(keep), L"keep");  // untouched on failure
  SysFreeString(keep);
}

TEST_F(BstrTest, ReAllocReplacesAndMayReadFromTheOldString) {
  BSTR b = SysAllocString(L"hello world");
  // The old string must stay alive until its text has been copied.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));  // the source lies inside the old string
  EXPECT_EQ(Text(b), L"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 3));
  EXPECT_EQ(Text(b), L"orl");
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 5));  // keeps the old text, zero-fills the rest
  EXPECT_EQ(Text(b), std::wstring(L"orl\0\0", 5));
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
  EXPECT_EQ(Text(b), L"or");
  ASSERT_TRUE(SysReAllocString(&b, L"x"));
  EXPECT_EQ(Text(b), L"x");
  SysFreeString(b);

  EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, L"x", 1));
}

TEST_F(BstrTest, VarBstrFromDateIsTheOleDateText) {
  struct Case {
    DATE date;
    ULONG flags;
  } cases[] = {{0.0, 0}, {2.0, 0}, {2.5, 0}, {45000.75, 0}, {45000.75, VAR_DATEVALUEONLY}, {45000.75, VAR_TIMEVALUEONLY}, {-1.25, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    std::wstring expected;
    // The formatter supplies the expected text here; the literal "1/1/1900" below guards against
    // both being wrong in the same way.
    ASSERT_EQ(OrvFormatOleDate(c.date, c.flags, expected), S_OK);
    BSTR b = nullptr;
    ASSERT_EQ(VarBstrFromDate(c.date, 0x0409, c.flags, &b), S_OK);
    EXPECT_EQ(Text(b), expected);
    SysFreeString(b);
  }
  BSTR b = nullptr;
  // OLE dates count days from 30 December 1899, so 2.0 is 1 January 1900.
  ASSERT_EQ(VarBstrFromDate(2.0, 0x0409, 0, &b), S_OK);
  EXPECT_EQ(Text(b), L"1/1/1900");
  SysFreeString(b);

  // On failure the out-parameter keeps its value, so the caller must not free it.
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(VarBstrFromDate(3e7, 0x0409, 0, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(VarBstrFromDate(2.0, 0x0409, 0, nullptr), E_INVALIDARG);
}

}  // namespace

/*
 * Checks how GUIDs are written as text, parsed back and generated, and how the task allocator
 * treats null and zero sizes. A fixed GUID and its expected text serve as the reference pair:
 * formatting must produce the text, parsing must give back the GUID, and a refused parse must
 * leave it unchanged. Generated GUIDs go through the same round trip and are also checked for
 * version, variant and uniqueness.
 */
#include <cstring>
#include <set>
#include <string>

#include "OrvCom.h"
#include "OrvTestSupport.h"

namespace {

class GuidTest : public orvtest::IsolatedTest {};

// Must stay equal to the text below, since the tests compare one against the other.
ORV_DEFINE_GUID(kSample, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
const wchar_t kSampleText[] = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// The text has 32 hex digits, 4 dashes and 2 braces, which makes 38 characters, and the
// terminating NUL makes 39. The return value counts the NUL.
TEST_F(GuidTest, StringFromGuid2WritesUpperCaseWithBracesAndNeedsRoomFor39) {
  wchar_t buf[64];
  std::fill(std::begin(buf), std::end(buf), L'#');
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_STREQ(buf, kSampleText);
  EXPECT_EQ(buf[39], L'#');  // nothing written past the NUL

  // One short: the text would fit but its NUL would not, so the call returns 0 and writes nothing.
  wchar_t small[38];
  std::fill(std::begin(small), std::end(small), L'#');
  EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
  EXPECT_EQ(small[0], L'#');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

// Both functions allocate the string, and the caller has to free it with CoTaskMemFree.
TEST_F(GuidTest, StringFromClsidAndIidHandOutTaskMemory) {
  LPOLESTR a = nullptr, b = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &a), S_OK);
  ASSERT_EQ(StringFromIID(GUID_NULL, &b), S_OK);
  EXPECT_STREQ(a, kSampleText);
  EXPECT_STREQ(b, L"{00000000-0000-0000-0000-000000000000}");
  CoTaskMemFree(a);
  CoTaskMemFree(b);
  EXPECT_EQ(StringFromCLSID(kSample, nullptr), E_INVALIDARG);
}

TEST_F(GuidTest, TextRoundTripsInEitherCase) {
  for (const wchar_t* text : {kSampleText, L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", L"{0a1B2c3D-4E5f-6071-8293-a4B5C6d7e8F9}"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    CLSID c{};
    IID i{};
    ASSERT_EQ(CLSIDFromString(text, &c), S_OK);
    ASSERT_EQ(IIDFromString(text, &i), S_OK);
    EXPECT_TRUE(IsEqualGUID(c, kSample));
    EXPECT_TRUE(IsEqualGUID(i, kSample));
  }
  GUID fresh{};
  ASSERT_EQ(CoCreateGuid(&fresh), S_OK);
  wchar_t buf[39];
  ASSERT_EQ(StringFromGUID2(fresh, buf, 39), 39);
  GUID back{};
  ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
  EXPECT_EQ(back, fresh);
}

TEST_F(GuidTest, MalformedTextIsRefusedAndLeavesTheOutputAlone) {
  // Several entries keep the correct length of 38, such as the misplaced dashes with groups of 9
  // and 3 digits, so a length check alone cannot refuse them.
  const wchar_t* bad[] = {
      L"",
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",    // 37 characters
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90}",  // 39 characters
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x",  // trailing text
      L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",     // no braces
      L"(0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9)",   // other brackets
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 ",   // missing closing brace
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8G9}",   // 'G'
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8 9}",   // blank
      L"{0A1B2C3D4-E5F-6071-8293-A4B5C6D7E8F9}",   // dash misplaced
      L"{0A1B2C3D-4E5F-6071-8293A-4B5C6D7E8F9}",   // dash misplaced
      L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F\xFF19}",  // a full-width digit is not a hex digit
      L"Orv.Sample.1",                             // no ProgID fallback
  };
  for (const wchar_t* text : bad) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
    // Starts with a known value on each pass, so even a partial write by a refused parse would
    // show.
    CLSID c = kSample;
    EXPECT_EQ(CLSIDFromString(text, &c), CO_E_CLASSSTRING);
    EXPECT_EQ(c, kSample);
    EXPECT_EQ(IIDFromString(text, &c), CO_E_CLASSSTRING);
  }
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(nullptr, &c), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(kSampleText, nullptr), E_INVALIDARG);
}

TEST_F(GuidTest, CoCreateGuidMakesDistinctVersion4Guids) {
  // No CoInitializeEx: GUIDs and task memory do not need it.
  std::set<GUID> seen;
  for (int i = 0; i < 2000; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The version is the top four bits of Data3 and the variant the top two bits of the first
    // Data4 byte. For example, 0x4A1B >> 12 is 4, and 0x9C & 0xC0 is 0x80.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST_F(GuidTest, TaskMemoryAcceptsNullAndZeroSizes) {
  void* p = CoTaskMemAlloc(0);
  EXPECT_NE(p, nullptr);  // a zero-size block is still a block
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);

  auto* q = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));
  ASSERT_NE(q, nullptr);
  // Four bytes include the NUL, so the string comparison after the block has grown is valid.
  std::memcpy(q, "abc", 4);
  q = static_cast<char*>(CoTaskMemRealloc(q, 1 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abc");
  // Size 0 frees the block and returns null, so q must not be used or freed after this.
  EXPECT_EQ(CoTaskMemRealloc(q, 0), nullptr);  // freed (ASan reports a leak otherwise)
}

}  // namespace

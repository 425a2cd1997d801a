/*
 * Checks that the locale is a value kept per thread, which starts at 0x0409 and does not influence
 * variant conversions.
 */
#include <thread>

#include "OrvCom.h"
#include "OrvTestSupport.h"

namespace {

class ThreadLocaleTest : public orvtest::IsolatedTest {};

TEST_F(ThreadLocaleTest, StartsAtUsEnglishAndKeepsWhatIsSet) {
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  ASSERT_TRUE(SetThreadLocale(0x0407));
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), (LCID)LOCALE_SYSTEM_DEFAULT);  // stored as given, not resolved
}

TEST_F(ThreadLocaleTest, ZeroIsRefusedWithInvalidParameter) {
  ASSERT_TRUE(SetThreadLocale(0x040C));
  // Cleared first, so the error code read below must come from the refused call.
  SetLastError(0);
  EXPECT_FALSE(SetThreadLocale(0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadLocale(), 0x040Cu);
}

TEST_F(ThreadLocaleTest, EachThreadHasItsOwn) {
  ASSERT_TRUE(SetThreadLocale(0x0407));
  LCID seen = 0, after = 0;
  std::thread t([&] {
    seen = GetThreadLocale();
    SetThreadLocale(0x0411);
    after = GetThreadLocale();
  });
  t.join();
  // A new thread starts from the default, not from the 0x0407 its creator had set.
  EXPECT_EQ(seen, 0x0409u);
  EXPECT_EQ(after, 0x0411u);
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
}

TEST_F(ThreadLocaleTest, ConversionsDoNotFollowIt) {
  ASSERT_TRUE(SetThreadLocale(0x0407));  // a locale whose decimal separator would be ','
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 1.5;
  // Source and destination are the same variant. Converting back to VT_R8 also frees the string,
  // so v needs no VariantClear at the end.
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 0x0407, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(v.bstrVal, L"1.5");
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 0x0407, 0, VT_R8), S_OK);
  EXPECT_EQ(v.dblVal, 1.5);
}

}  // namespace

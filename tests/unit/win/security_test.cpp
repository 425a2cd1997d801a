// The process token's groups, SIDs and the user name.
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "OrvHandleTable.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvWinTest.h"

namespace {

// Opens a query token and builds the interactive SID for each test. Both are acquired after the
// base SetUp and released before the base TearDown. The open token counts as a live handle, which
// the handle test relies on.
class SecurityTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    orvtest::IsolatedTest::SetUp();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // The count of 1 means only the first sub-authority is used; the zeros fill the remaining
    // parameters.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive_));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_));
  }
  void TearDown() override {
    FreeSid(interactive_);
    CloseHandle(token_);
    orvtest::IsolatedTest::TearDown();
  }

  // The token's groups through the size protocol: ask, then fetch into exactly that much.
  std::vector<BYTE> Groups() {
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token_, TokenGroups, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The SID pointers in the result point into this buffer, so callers must keep the vector alive
    // while they use them.
    std::vector<BYTE> buf(needed);
    DWORD returned = 0;
    EXPECT_TRUE(GetTokenInformation(token_, TokenGroups, buf.data(), needed, &returned));
    EXPECT_EQ(returned, needed);
    return buf;
  }

  bool HasInteractive() {
    // Fetches the groups anew on each call, so a changed environment variable is seen at once.
    std::vector<BYTE> buf = Groups();
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
      if (EqualSid(groups->Groups[i].Sid, interactive_)) return true;
    return false;
  }

  PSID interactive_ = nullptr;
  HANDLE token_ = nullptr;
};

TEST_F(SecurityTest, GroupsFollowTheSizeProtocolAndListTheWellKnownSids) {
  DWORD needed = 0;
  ASSERT_FALSE(GetTokenInformation(token_, TokenGroups, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // TOKEN_GROUPS already has room for one entry, so the further entries and the SIDs must take the
  // size beyond it.
  ASSERT_GT(needed, sizeof(TOKEN_GROUPS));
  // One byte short, and filled with a pattern that would reveal a partial write.
  std::vector<BYTE> small(needed - 1, 0xAB);
  DWORD again = 0;
  EXPECT_FALSE(GetTokenInformation(token_, TokenGroups, small.data(), needed - 1, &again));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  EXPECT_EQ(small, std::vector<BYTE>(needed - 1, 0xAB));  // nothing written

  std::vector<BYTE> buf = Groups();
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
  // The order is fixed: everyone, authenticated users, interactive. The expected SIDs below are
  // built in the same order and compared by index.
  ASSERT_EQ(groups->GroupCount, 3u);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY, nt = SECURITY_NT_AUTHORITY;
  PSID expected[3] = {};
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &expected[0]));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &expected[1]));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &expected[2]));
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    EXPECT_TRUE(IsValidSid(g.Sid));
    EXPECT_TRUE(EqualSid(g.Sid, expected[i]));
    EXPECT_EQ(g.Attributes, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);
    // The SIDs live inside the caller's buffer.
    EXPECT_GE((BYTE*)g.Sid, buf.data());
    // The end of the last SID may coincide with the end of the buffer, hence less or equal.
    EXPECT_LE((BYTE*)g.Sid + GetLengthSid(g.Sid), buf.data() + buf.size());
    FreeSid(expected[i]);
  }
}

TEST_F(SecurityTest, InteractiveGroupFollowsTheOverrideAtEachQuery) {
  EXPECT_TRUE(HasInteractive());
  setenv("ORV_TOKEN_INTERACTIVE", "0", 1);
  EXPECT_FALSE(HasInteractive());
  // The override removes the entry instead of clearing its attributes, so the count drops from 3
  // to 2. The temporary vector lives until the end of the statement, which keeps the pointer
  // valid.
  EXPECT_EQ(reinterpret_cast<TOKEN_GROUPS*>(Groups().data())->GroupCount, 2u);
  setenv("ORV_TOKEN_INTERACTIVE", "1", 1);
  EXPECT_TRUE(HasInteractive());
  // Without the override a login session counts as interactive.
  unsetenv("ORV_TOKEN_INTERACTIVE");
  setenv("XDG_SESSION_ID", "c7", 1);
  EXPECT_TRUE(HasInteractive());
  setenv("ORV_TOKEN_INTERACTIVE", "0", 1);
  EXPECT_FALSE(HasInteractive());  // the override wins
}

TEST_F(SecurityTest, TokenHandlesAndBadArguments) {
  DWORD needed = 0;
  // A live handle of another kind: being open is not enough, it has to be a token.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (HANDLE h : {(HANDLE) nullptr, e, GetCurrentProcess(), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(GetTokenInformation(h, TokenGroups, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  HANDLE other = nullptr;
  EXPECT_FALSE(OpenProcessToken(e, TOKEN_QUERY, &other));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetTokenInformation(token_, TokenGroups, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // TokenUser is refused as a bad parameter even though the handle is good and may be queried.
  EXPECT_FALSE(GetTokenInformation(token_, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  HANDLE noQuery = nullptr;
  // The token opens without query access, and the refusal comes later, when it is asked for its
  // groups.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &noQuery));
  EXPECT_FALSE(GetTokenInformation(noQuery, TokenGroups, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  // Two tokens are live: the fixture's and noQuery. The failed opens above left none behind, and
  // the second close below does not lower the count again.
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Token), 2u);
  EXPECT_TRUE(CloseHandle(noQuery));
  EXPECT_FALSE(CloseHandle(noQuery));
  EXPECT_EQ(OrvTestLiveHandleCount((int)orv::HandleKind::Token), 1u);
  CloseHandle(e);
}

TEST_F(SecurityTest, SidsCompareByEveryPart) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY, world = SECURITY_WORLD_SID_AUTHORITY;
  PSID a = nullptr, b = nullptr, c = nullptr, d = nullptr, eight = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &a));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 545, 0, 0, 0, 0, 0, 0, &b));
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 4, 0, 0, 0, 0, 0, 0, 0, &c));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, 32, 0, 0, 0, 0, 0, 0, 0, &d));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 8, 1, 2, 3, 4, 5, 6, 7, 8, &eight));
  // A SID takes 8 bytes plus 4 for each sub-authority: two give 16, one gives 12 and the maximum
  // of eight gives 40.
  EXPECT_EQ(GetLengthSid(a), 16u);
  EXPECT_EQ(GetLengthSid(interactive_), 12u);
  EXPECT_EQ(GetLengthSid(eight), 40u);
  EXPECT_EQ(static_cast<SID*>(eight)->SubAuthority[7], 8u);
  EXPECT_TRUE(EqualSid(a, a));
  EXPECT_FALSE(EqualSid(a, b));  // last sub-authority
  EXPECT_FALSE(EqualSid(c, interactive_));  // authority
  EXPECT_FALSE(EqualSid(a, d));  // count
  // Valid SIDs that differ are an ordinary answer, not an error. An invalid SID also compares as
  // unequal, even to itself, but sets ERROR_INVALID_SID.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);

  SID broken = {};  // revision 0
  EXPECT_FALSE(IsValidSid(&broken));
  EXPECT_FALSE(IsValidSid(nullptr));
  EXPECT_FALSE(EqualSid(&broken, &broken));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SID);

  // A non-null start value proves that the failed call resets the output. Nine sub-authorities are
  // one more than a SID can hold.
  PSID tooMany = reinterpret_cast<PSID>(1);
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &tooMany));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tooMany, nullptr);
  EXPECT_FALSE(AllocateAndInitializeSid(nullptr, 1, 4, 0, 0, 0, 0, 0, 0, 0, &tooMany));
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 1, 4, 0, 0, 0, 0, 0, 0, 0, nullptr));
  // FreeSid returns null on success.
  for (PSID s : {a, b, c, d, eight}) EXPECT_EQ(FreeSid(s), nullptr);
}

TEST_F(SecurityTest, UserNameFollowsTheSizeProtocol) {
  std::string expected;
  // A user without a usable passwd entry is expected to be named by the numeric effective user id.
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) expected = pw->pw_name;
  else expected = std::to_string(geteuid());
  const std::wstring wide = orv::Utf8ToWide(expected);
  // Sizes count characters including the terminator, so a three-letter name needs 4.
  const DWORD needed = (DWORD)wide.size() + 1;

  DWORD n = 0;
  EXPECT_FALSE(GetUserNameW(nullptr, &n));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(n, needed);

  std::vector<wchar_t> buf(needed + 4, L'#');
  // Room for the name but not for its terminator. The call must report the full size and leave the
  // buffer as it was.
  n = needed - 1;
  EXPECT_FALSE(GetUserNameW(buf.data(), &n));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(n, needed);
  EXPECT_EQ(buf, std::vector<wchar_t>(needed + 4, L'#'));

  // On input n is the capacity, 4 more than needed; on success it becomes the length used, with
  // the terminator.
  n = (DWORD)buf.size();
  ASSERT_TRUE(GetUserNameW(buf.data(), &n));
  EXPECT_EQ(n, needed);
  EXPECT_EQ(std::wstring(buf.data()), wide);
  for (size_t i = needed; i < buf.size(); ++i) EXPECT_EQ(buf[i], L'#') << i;  // nothing past the NUL

  EXPECT_FALSE(GetUserNameW(buf.data(), nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace

// System helpers: the interactive-user test, the user name, kernel-object names and the security
// attributes of named mutexes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "OrvTestSupport.h"
#include "OrvWin.h"
#include "VekSystem.h"

// The system's user-name call, as this executable sees it: the platform's, unless a test asks it
// to fail without touching the buffer, as the system's call does when it cannot tell the name.
namespace {
std::atomic<bool> g_userNameFails{false};
}  // namespace

ORV_EXTERN_C BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (g_userNameFails.load()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  using Fn = BOOL (*)(LPWSTR, LPDWORD);
  static const Fn platform = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "GetUserNameW"));
  if (!platform) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return platform(buffer, size);
}

namespace {

class SystemTest : public orvtest::IsolatedTest {
 protected:
  void TearDown() override {
    g_userNameFails = false;
    orvtest::IsolatedTest::TearDown();
  }
};

TEST_F(SystemTest, TheInteractiveGroupDecidesInteractiveUser) {
  ASSERT_EQ(setenv("ORV_TOKEN_INTERACTIVE", "1", 1), 0);
  EXPECT_TRUE(CVekSystem::IsInteractiveUser());
  ASSERT_EQ(setenv("ORV_TOKEN_INTERACTIVE", "0", 1), 0);
  EXPECT_FALSE(CVekSystem::IsInteractiveUser());
  ASSERT_EQ(setenv("ORV_TOKEN_INTERACTIVE", "1", 1), 0);
}

TEST_F(SystemTest, TheUserNameIsTheAccountsName) {
  wchar_t expected[UNLEN + 1] = {};
  DWORD room = UNLEN + 1;
  ASSERT_TRUE(::GetUserNameW(expected, &room));
  const CStringW name = CVekSystem::GetUserNameW();
  EXPECT_FALSE(name.IsEmpty());
  EXPECT_STREQ(name.GetString(), expected);
}

TEST_F(SystemTest, AFailedUserNameCallGivesAnEmptyName) {
  // Leave a freed block full of text where the helper's buffer is likely to come from, so that a
  // buffer that is not cleared would show it.
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<wchar_t[]> stale(new wchar_t[257]);
    std::wmemset(stale.get(), L'X', 257);
  }
  g_userNameFails = true;
  const CStringW name = CVekSystem::GetUserNameW();
  g_userNameFails = false;
  EXPECT_TRUE(name.IsEmpty()) << "got " << name.GetLength() << " characters";
}

struct NameCase {
  const wchar_t* in;
  bool global;
  const wchar_t* out;
};

TEST_F(SystemTest, KernelObjectNames) {
  const NameCase cases[] = {
      {L"c:\\logs\\app.log", false, L"C__LOGS_APP_LOG"},
      {L"c:\\logs\\app.log", true, L"Global\\C__LOGS_APP_LOG"},
      {L"C:/Logs/App.Log", false, L"C__LOGS_APP_LOG"},
      {L"abcxyz0123456789ABCXYZ", false, L"ABCXYZ0123456789ABCXYZ"},
      {L"!@#$% ^&*()", false, L"___________"},
      {L"", false, L""},
      {L"", true, L"Global\\"},
      // Other letters and digits stay as they are; only a-z change case.
      {L"\u00e4\u00f6\u00df\u0661", false, L"\u00e4\u00f6\u00df\u0661"},
      {L"tab\tnew\nline", false, L"TAB_NEW_LINE"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const NameCase& c = cases[i];
    SCOPED_TRACE(i);
    CStringW name(c.in);
    CVekSystem::MakeKernelObjectName(name, c.global);
    EXPECT_STREQ(name.GetString(), c.out) << "from " << std::wstring(c.in).size() << " characters";
  }
}

TEST_F(SystemTest, LongNamesKeepTheirEnd) {
  std::wstring text;
  for (int i = 0; i < 300; ++i) text.push_back((wchar_t)(L'a' + i % 26));
  std::wstring upper = text;
  for (wchar_t& c : upper) c = (wchar_t)(c - L'a' + L'A');

  CStringW local(text);
  CVekSystem::MakeKernelObjectName(local, false);
  EXPECT_EQ(local.GetLength(), 260);
  EXPECT_EQ(std::wstring(local.GetString()), upper.substr(40));

  CStringW global(text);
  CVekSystem::MakeKernelObjectName(global, true);
  EXPECT_EQ(global.GetLength(), 260);
  EXPECT_EQ(std::wstring(global.GetString()), L"Global\\" + upper.substr(47));

  // Exactly at the room nothing is dropped.
  CStringW exact(std::wstring(260, L'q'));
  CVekSystem::MakeKernelObjectName(exact, false);
  EXPECT_EQ(std::wstring(exact.GetString()), std::wstring(260, L'Q'));
}

TEST_F(SystemTest, SecurityAttributesForNamedMutexes) {
  SECURITY_ATTRIBUTES attributes;
  std::memset(&attributes, 0xA5, sizeof(attributes));
  CVekSystem::InitSecurityAttributes(attributes);
  EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(attributes.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(attributes.bInheritHandle, FALSE);
  // Two processes' worth of openers meet at the same mutex: this process opens what it created.
  CStringW name(L"vek-system-test-" + std::to_wstring(getpid()));
  CVekSystem::MakeKernelObjectName(name, true);
  HANDLE first = CreateMutexW(&attributes, FALSE, name);
  ASSERT_NE(first, nullptr);
  HANDLE second = CreateMutexW(&attributes, FALSE, name);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  ASSERT_NE(second, nullptr);
  CloseHandle(second);
  CloseHandle(first);
}

}  // namespace

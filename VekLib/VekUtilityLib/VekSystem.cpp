#include "VekSystem.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "VekLadder.h"

namespace {

// The room of a kernel-object name, and the prefix of the global namespace.
constexpr size_t kKernelNameRoom = 260;
constexpr wchar_t kGlobalPrefix[] = L"Global\\";
constexpr size_t kGlobalPrefixLength = sizeof(kGlobalPrefix) / sizeof(kGlobalPrefix[0]) - 1;

// The user-name call is given 256 characters of a 257-character buffer.
constexpr DWORD kUserNameRoom = 256;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

bool CVekSystem::IsInteractiveUser() noexcept {
  HANDLE token = nullptr;
  std::unique_ptr<BYTE, FreeDeleter> groups;
  PSID interactive = nullptr;
  bool found = false;
  try {
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      // The size request must fail for want of room; anything else (success included) means the
      // group list cannot be read.
      if (!::GetTokenInformation(token, TokenGroups, nullptr, 0, &size) &&
          ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && size >= offsetof(TOKEN_GROUPS, Groups)) {
        groups.reset(static_cast<BYTE*>(std::calloc(size, 1)));
        DWORD filled = 0;
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (groups && ::GetTokenInformation(token, TokenGroups, groups.get(), size, &filled) &&
            ::AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive)) {
          const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
          // Never read past the block, whatever count the list claims.
          const size_t room = (size - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
          const size_t count = list->GroupCount < room ? list->GroupCount : room;
          for (size_t i = 0; i < count && !found; ++i)
            found = list->Groups[i].Sid && ::EqualSid(list->Groups[i].Sid, interactive);
        }
      }
    }
  } catch (...) {
    found = false;
  }
  if (interactive) ::FreeSid(interactive);
  if (token) ::CloseHandle(token);
  return found;
}

CStringW CVekSystem::GetUserNameW() {
  VEK_TRY {
    // Zero-filled, so a call that fails leaves an empty text rather than stale memory.
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[kUserNameRoom + 1]());
    DWORD room = kUserNameRoom;
    ::GetUserNameW(buffer.get(), &room);
    buffer[kUserNameRoom] = L'\0';
    return CStringW(buffer.get());
  }
  VEK_CATCH(L"CVekSystem::GetUserNameW")
}

void CVekSystem::MakeKernelObjectName(CStringW& name, bool global) {
  VEK_TRY {
    std::wstring made;
    made.reserve((size_t)name.GetLength() + kGlobalPrefixLength);
    for (wchar_t c : name.View()) {
      if (!::IsCharAlphaNumericW(c))
        c = L'_';
      else if (c >= L'a' && c <= L'z')
        c = (wchar_t)(c - L'a' + L'A');
      made.push_back(c);
    }
    const size_t room = global ? kKernelNameRoom - kGlobalPrefixLength : kKernelNameRoom;
    // Paths differ most at their end, so that is what is kept.
    if (made.size() > room) made.erase(0, made.size() - room);
    if (global) made.insert(0, kGlobalPrefix);
    name = CStringW(made);
  }
  VEK_CATCH(L"CVekSystem::MakeKernelObjectName")
}

void CVekSystem::InitSecurityAttributes(SECURITY_ATTRIBUTES& attributes) noexcept {
  attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  // No descriptor of its own: the mutex gets the default access list of the creating account.
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = FALSE;
}

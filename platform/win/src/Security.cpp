// The process token (its groups), SIDs and the user name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinSecurity.h"
#include "WinInternal.h"

namespace orv {
namespace {

// Answers a process's questions about its own token, builds and compares SIDs, and finds the user
// name. OpenProcessToken keeps only the requested access rights behind the handle;
// GetTokenInformation checks them and works out the groups afresh on each call. A SID is 8 fixed
// bytes plus 4 for each sub-authority, which is why SIDs can be copied and compared as plain
// bytes. One made by AllocateAndInitializeSid belongs to the caller until FreeSid, while those
// from a token query live inside the caller's own buffer.
class TokenObject final : public KernelObject {
 public:
  explicit TokenObject(DWORD access) : access_(access) {}
  HandleKind Kind() const override { return HandleKind::Token; }
  DWORD Access() const { return access_; }

 private:
  const DWORD access_;
};

// A SID with one sub-authority, as the groups of the token use.
struct WellKnownSid {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  DWORD subAuthority;
};
// The struct is copied out byte for byte as a SID, so it must have no padding and match what
// GetLengthSid gives for one sub-authority: 8 + 4 = 12.
static_assert(sizeof(WellKnownSid) == 12, "SID layout");

// The authority is a big-endian number of six bytes, so its value sits in the last one. In text
// form these three are S-1-1-0, S-1-5-11 and S-1-5-4.
constexpr WellKnownSid kEveryone = {SID_REVISION, 1, {0, 0, 0, 0, 0, 1}, SECURITY_WORLD_RID};
constexpr WellKnownSid kAuthenticatedUsers = {SID_REVISION, 1, {0, 0, 0, 0, 0, 5}, SECURITY_AUTHENTICATED_USER_RID};
constexpr WellKnownSid kInteractive = {SID_REVISION, 1, {0, 0, 0, 0, 0, 5}, SECURITY_INTERACTIVE_RID};
constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
// Matches the eight sub-authority parameters of AllocateAndInitializeSid and the array they are
// gathered in.
constexpr BYTE kMaxAllocatedSubAuthorities = 8;

bool LoginUidIsReal() {
  FILE* f = std::fopen("/proc/self/loginuid", "re");
  if (!f) return false;
  char buf[32] = {};
  // One byte of the zeroed buffer is held back, so strtoull always finds a terminator.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  if (n == 0) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(buf, &end, 10);
  // Only a missing number or an overflow is refused; a trailing newline does no harm. Uid 0 counts
  // as a real login.
  if (end == buf || errno != 0) return false;
  return v != 4294967295ull;  // "no login uid"
}

// Read at every query, so that a test may switch it.
bool IsInteractive() {
  // Only exactly "1" or "0" decides; any other value falls through to the detection below.
  if (const char* v = std::getenv("ORV_TOKEN_INTERACTIVE")) {
    if (std::strcmp(v, "1") == 0) return true;
    if (std::strcmp(v, "0") == 0) return false;
  }
  if (isatty(0) || isatty(1) || isatty(2)) return true;
  if (const char* s = std::getenv("XDG_SESSION_ID"); s && *s) return true;
  return LoginUidIsReal();
}

const SID* AsSid(PSID p) { return static_cast<const SID*>(p); }

// The effective user's name from the password database, or the decimal uid without an entry.
std::string UserNameUtf8() {
  const uid_t uid = geteuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? (size_t)hint : 1024;
  constexpr size_t kMaxBuffer = 1 << 20;
  for (;;) {
    std::vector<char> buf(size);
    passwd pw;
    passwd* result = nullptr;
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // pw_name points into buf, so it is copied into the returned string before buf goes away. An
    // empty name counts as no entry.
    if (rc == 0 && result && result->pw_name && *result->pw_name) return result->pw_name;
    // Only ERANGE is worth another try with a larger buffer. Starting from 1024 the size doubles
    // up to 1 MiB, and after that the uid is used.
    if (rc != ERANGE || size >= kMaxBuffer) break;
    size *= 2;
  }
  return std::to_string((unsigned)uid);
}

}  // namespace
}  // namespace orv

ORV_EXTERN_C BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) return orv::FailBool(ERROR_INVALID_PARAMETER);
  // Only the value GetCurrentProcess returns is accepted, so no other process's token can be
  // opened.
  if (ProcessHandle != GetCurrentProcess()) return orv::FailBool(ERROR_INVALID_HANDLE);
  // Exceptions must not leave a function with C linkage. TokenHandle is written only after both
  // the object and its handle exist.
  try {
    *TokenHandle = orv::InsertHandle(std::make_shared<orv::TokenObject>(DesiredAccess));
  } catch (...) {
    return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

ORV_EXTERN_C BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                      LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = orv::LookupHandleAs<orv::TokenObject>(TokenHandle, orv::HandleKind::Token);
  if (!token) return orv::FailBool(ERROR_INVALID_HANDLE);
  if (!ReturnLength) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if (TokenInformationClass != TokenGroups) return orv::FailBool(ERROR_INVALID_PARAMETER);
  if ((token->Access() & TOKEN_QUERY) == 0) return orv::FailBool(ERROR_ACCESS_DENIED);

  const orv::WellKnownSid* sids[3] = {&orv::kEveryone, &orv::kAuthenticatedUsers, &orv::kInteractive};
  // The interactive group has to stay last in sids, because a count of 2 simply drops it. The
  // answer may change between two calls, and the needed size with it.
  const DWORD count = orv::IsInteractive() ? 3 : 2;
  // The group array comes first, the SIDs it points to after it, inside the caller's buffer.
  const size_t arrayBytes = offsetof(TOKEN_GROUPS, Groups) + count * sizeof(SID_AND_ATTRIBUTES);
  // With 8-byte pointers, three groups need 8 + 3 * 16 + 3 * 12 = 92 bytes and two need 64. The
  // size is reported before the buffer is checked, so a first call with a null buffer learns it.
  const size_t needed = arrayBytes + count * sizeof(orv::WellKnownSid);
  *ReturnLength = (DWORD)needed;
  if (!TokenInformation || TokenInformationLength < needed) return orv::FailBool(ERROR_INSUFFICIENT_BUFFER);

  // The caller's buffer need not be aligned, so everything is copied in as bytes.
  BYTE* out = static_cast<BYTE*>(TokenInformation);
  std::memcpy(out + offsetof(TOKEN_GROUPS, GroupCount), &count, sizeof count);
  for (DWORD i = 0; i < count; ++i) {
    BYTE* sid = out + arrayBytes + i * sizeof(orv::WellKnownSid);
    std::memcpy(sid, sids[i], sizeof(orv::WellKnownSid));
    SID_AND_ATTRIBUTES entry;
    // Clears the padding too, since the whole struct is copied into the caller's buffer.
    std::memset(&entry, 0, sizeof entry);
    // An absolute address inside the caller's buffer: a copy of the buffer elsewhere would still
    // point into this one.
    entry.Sid = sid;
    entry.Attributes = orv::kGroupAttributes;
    std::memcpy(out + offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES), &entry, sizeof entry);
  }
  return TRUE;
}

ORV_EXTERN_C BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                           DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                           DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                           DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
  if (!pSid) return orv::FailBool(ERROR_INVALID_PARAMETER);
  *pSid = nullptr;
  if (!pIdentifierAuthority || nSubAuthorityCount > orv::kMaxAllocatedSubAuthorities)
    return orv::FailBool(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                         nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  const size_t size = 8 + 4 * (size_t)nSubAuthorityCount;
  // SID itself declares one sub-authority, so a count of 0 would need just 8 bytes. At least a
  // whole SID is allocated to keep accesses through the type in bounds.
  SID* sid = static_cast<SID*>(std::calloc(1, size < sizeof(SID) ? sizeof(SID) : size));
  if (!sid) return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = nSubAuthorityCount;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, subs, 4 * (size_t)nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

// Only for SIDs from AllocateAndInitializeSid; those inside a token query's buffer are not
// separate allocations. Null is accepted.
ORV_EXTERN_C PVOID FreeSid(PSID pSid) {
  std::free(pSid);
  return nullptr;
}

ORV_EXTERN_C BOOL IsValidSid(PSID pSid) {
  if (!pSid) return FALSE;
  const SID* s = orv::AsSid(pSid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Trusts the count byte as it stands, so callers should run IsValidSid first, as EqualSid does.
ORV_EXTERN_C DWORD GetLengthSid(PSID pSid) {
  if (!pSid) return 0;
  return 8 + 4 * (DWORD)orv::AsSid(pSid)->SubAuthorityCount;
}

ORV_EXTERN_C BOOL EqualSid(PSID pSid1, PSID pSid2) {
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return orv::FailBool(ERROR_INVALID_SID);
  // Both "different" and "invalid" return FALSE; clearing the last error lets the caller tell them
  // apart.
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetLengthSid(pSid1);
  // The lengths are compared first so that memcmp cannot run past the shorter SID.
  return n == GetLengthSid(pSid2) && std::memcmp(pSid1, pSid2, n) == 0;
}

ORV_EXTERN_C BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  if (!pcbBuffer) return orv::FailBool(ERROR_INVALID_PARAMETER);
  std::wstring name;
  try {
    name = orv::Utf8ToWide(orv::UserNameUtf8());
  } catch (...) {
    return orv::FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Counted in characters with the NUL, not in bytes: a name of 4 characters needs 5.
  const DWORD needed = (DWORD)name.size() + 1;
  if (!lpBuffer || *pcbBuffer < needed) {
    *pcbBuffer = needed;
    return orv::FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(lpBuffer, name.c_str(), needed * sizeof(WCHAR));  // no more than the name and its NUL
  *pcbBuffer = needed;
  return TRUE;
}

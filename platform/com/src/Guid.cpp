// GUID text in both directions, and new random GUIDs.
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "OrvCom.h"
#include "OrvErrnoMap.h"

namespace {

// 32 hex digits, 4 dashes and 2 braces make 38. The terminating NUL is not counted, so buffers for
// this text need kGuidChars + 1 units.
constexpr int kGuidChars = 38;  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}

// The -1 result keeps a bad character apart from the digit 0, which ReadHex relies on.
int HexOf(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `n` hex digits at s; false on any other character.
bool ReadHex(const wchar_t* s, int n, uint32_t& out) {
  // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then (1 << 4) | 10 = 26. Up
  // to 8 digits fit in 32 bits, and out stays untouched when a digit is bad.
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const int d = HexOf(s[i]);
    if (d < 0) return false;
    v = (v << 4) | (uint32_t)d;
  }
  out = v;
  return true;
}

// Accepts only the braced, dashed form, with hex digits in either case. The result is built in a
// local GUID, so *out keeps its old value on every failure.
HRESULT ParseGuid(LPCOLESTR s, GUID* out) {
  if (!out) return E_INVALIDARG;
  // wcsnlen bounds the look at 39 units, so an unterminated buffer is never read far.
  if (!s || wcsnlen(s, kGuidChars + 1) != (size_t)kGuidChars) return CO_E_CLASSSTRING;
  // With the punctuation fixed here, the digit groups must start at 1, 10, 15, 20 and 25, the
  // offsets used below.
  if (s[0] != L'{' || s[37] != L'}' || s[9] != L'-' || s[14] != L'-' || s[19] != L'-' || s[24] != L'-')
    return CO_E_CLASSSTRING;
  GUID g{};
  uint32_t v = 0;
  if (!ReadHex(s + 1, 8, v)) return CO_E_CLASSSTRING;
  g.Data1 = v;
  if (!ReadHex(s + 10, 4, v)) return CO_E_CLASSSTRING;
  g.Data2 = (uint16_t)v;
  if (!ReadHex(s + 15, 4, v)) return CO_E_CLASSSTRING;
  g.Data3 = (uint16_t)v;
  // Data4 is read byte by byte in text order, so the machine's byte order plays no part. Its first
  // two bytes stand before the last dash, the other six after it.
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(s + 20 + 2 * i, 2, v)) return CO_E_CLASSSTRING;
    g.Data4[i] = (uint8_t)v;
  }
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(s + 25 + 2 * i, 2, v)) return CO_E_CLASSSTRING;
    g.Data4[2 + i] = (uint8_t)v;
  }
  *out = g;
  return S_OK;
}

// Advances the caller's pointer, so successive calls append. Digits go out highest first with
// leading zeros: 0x2F with 4 digits becomes 002F.
void PutHex(wchar_t*& p, uint32_t v, int digits) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) *p++ = kDigits[(v >> (4 * i)) & 0xF];
}

// Writes the 38 characters and the NUL (39 units).
void FormatGuid(const GUID& g, wchar_t* out) {
  wchar_t* p = out;
  *p++ = L'{';
  PutHex(p, g.Data1, 8);
  *p++ = L'-';
  PutHex(p, g.Data2, 4);
  *p++ = L'-';
  PutHex(p, g.Data3, 4);
  *p++ = L'-';
  PutHex(p, g.Data4[0], 2);
  PutHex(p, g.Data4[1], 2);
  *p++ = L'-';
  for (int i = 2; i < 8; ++i) PutHex(p, g.Data4[i], 2);
  *p++ = L'}';
  *p = L'\0';
}

// On success the caller owns the text and releases it with CoTaskMemFree.
HRESULT FormatGuidToTaskMem(const GUID& g, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  auto* text = (LPOLESTR)CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR));
  if (!text) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  FormatGuid(g, text);
  *out = text;
  return S_OK;
}

}  // namespace

ORV_EXTERN_C_BEGIN

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) { return ParseGuid(lpsz, pclsid); }

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) { return ParseGuid(lpsz, lpiid); }

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // A short buffer is left unwritten. The count returned on success includes the NUL, so it is 39.
  if (!lpsz || cchMax < kGuidChars + 1) return 0;
  FormatGuid(rguid, lpsz);
  return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return FormatGuidToTaskMem(rclsid, lplpsz); }

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return FormatGuidToTaskMem(rclsid, lplpsz); }

HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  uint8_t bytes[sizeof(GUID)];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already received.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HRESULT_FROM_WIN32(orv::Win32ErrorFromErrno(errno));
    }
    got += (size_t)n;
  }
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  // Only the top four bits are replaced: 0xABCD becomes 0x4BCD. In Data4[0] the top two bits are
  // replaced, so 0xFF becomes 0xBF.
  g.Data3 = (uint16_t)((g.Data3 & 0x0FFF) | 0x4000);  // version 4: random
  g.Data4[0] = (uint8_t)((g.Data4[0] & 0x3F) | 0x80);  // the standard variant
  *pguid = g;
  return S_OK;
}

ORV_EXTERN_C_END

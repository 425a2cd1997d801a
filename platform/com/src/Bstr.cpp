// BSTR: a 32-bit byte length, the units, then a NUL wchar_t. Allocated straight from the heap with
// no cache, so a use after free shows up at once under the sanitizers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "OrvCom.h"
#include "OrvWinTime.h"
#include "VariantInternal.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
// The largest byte length whose block (prefix, data rounded up to a unit, NUL unit) still has
// a byte length that fits the 32-bit prefix.
constexpr uint64_t kMaxBytes = 0xFFFFFFFFull - 2 * sizeof(wchar_t);

uint32_t* PrefixOf(BSTR b) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(b) - kPrefix); }

// A block for `bytes` bytes of data, copied from `src` when given, the rest zero: odd byte lengths
// end on a zero-padded unit followed by a whole NUL unit.
BSTR AllocBytes(const void* src, uint64_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  const size_t rounded = (size_t)((bytes + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t));
  const size_t total = kPrefix + rounded + sizeof(wchar_t);
  // malloc's alignment puts the data at 4 past a 16-aligned block: 4-aligned, as wchar_t needs.
  auto* block = static_cast<char*>(std::malloc(total));
  if (!block) return nullptr;
  const uint32_t len = (uint32_t)bytes;
  std::memcpy(block, &len, kPrefix);
  char* data = block + kPrefix;
  if (src && bytes) std::memcpy(data, src, (size_t)bytes);
  else if (bytes) std::memset(data, 0, (size_t)bytes);
  std::memset(data + bytes, 0, total - kPrefix - (size_t)bytes);
  return reinterpret_cast<BSTR>(data);
}

}  // namespace

namespace orv::com {

BSTR CopyBstr(BSTR b) {
  if (!b) return nullptr;
  return AllocBytes(b, *PrefixOf(b));
}

BSTR AllocBstr(const wchar_t* s, size_t units) {
  if (units > kMaxBytes / sizeof(wchar_t)) return nullptr;
  return AllocBytes(s, (uint64_t)units * sizeof(wchar_t));
}

}  // namespace orv::com

ORV_EXTERN_C_BEGIN

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return orv::com::AllocBstr(psz, std::wcslen(psz));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) { return orv::com::AllocBstr(strIn, ui); }

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  // The new block is made before the old one is freed, so `psz` may point into *pbstr.
  BSTR fresh = orv::com::AllocBstr(psz, psz ? std::wcslen(psz) : 0);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = orv::com::AllocBstr(nullptr, len);
  if (!fresh) return FALSE;
  // Without a source the old text is kept as far as it reaches, the rest zero.
  const wchar_t* from = psz ? psz : *pbstr;
  const size_t have = psz ? len : std::min<size_t>(len, SysStringLen(*pbstr));
  if (from && have) std::memcpy(fresh, from, have * sizeof(wchar_t));
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(PrefixOf(bstrString));
}

UINT SysStringLen(BSTR pbstr) { return pbstr ? *PrefixOf(pbstr) / (UINT)sizeof(wchar_t) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? *PrefixOf(bstr) : 0; }

HRESULT VarBstrFromDate(DATE dateIn, LCID /*lcid: one format whatever the locale*/, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  std::wstring text;
  const HRESULT hr = OrvFormatOleDate(dateIn, dwFlags & (VAR_TIMEVALUEONLY | VAR_DATEVALUEONLY), text);
  if (FAILED(hr)) return hr;
  BSTR out = orv::com::AllocBstr(text.data(), text.size());
  if (!out) return E_OUTOFMEMORY;
  *pbstrOut = out;
  return S_OK;
}

ORV_EXTERN_C_END

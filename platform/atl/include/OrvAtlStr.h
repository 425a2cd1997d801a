// CStringW, the component's string; the text converters CW2A, CA2W, CW2AEX and CA2WEX; and
// COleDateTime.
//
// CStringW is a value type. Copies share one counted buffer until one of them changes it, so
// passing strings around costs an atomic increment, never an allocation. NULL means the empty
// string wherever a text is taken. Positions and counts are clamped, where std::wstring would
// throw. Case changes and case-insensitive comparisons fold A-Z only, and Format follows the
// system's wide-format rules (OrvFormat.h), never glibc's wide printf.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "OrvAtlPtr.h"
#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvFormat.h"
#include "OrvWinText.h"

namespace ATL ORV_ATL_HIDDEN {

class CStringW;

namespace orvdetail {
// The header in front of a string's characters. A negative reference count marks the shared
// empty string, which is never counted or freed.
struct CStringData {
  std::atomic<int> nRefs;
  int nDataLength;
  int nAllocLength;
  wchar_t* data() noexcept { return reinterpret_cast<wchar_t*>(this + 1); }
};
CStringData* NilStringData() noexcept;

// Format arguments: strings of the framework go as their text, the rest as they are.
template <class A>
inline decltype(auto) FormatArg(A&& a) noexcept {
  using D = std::decay_t<A>;
  if constexpr (std::is_same_v<D, CStringW> || std::is_same_v<D, CComBSTR> || std::is_same_v<D, _bstr_t>) {
    return static_cast<const wchar_t*>(a);
  } else {
    return std::forward<A>(a);
  }
}
}  // namespace orvdetail

class CStringW {
 public:
  typedef wchar_t XCHAR;
  typedef const wchar_t* PCXSTR;
  typedef wchar_t* PXSTR;

  CStringW() noexcept : m_pszData(Nil()) {}
  CStringW(const CStringW& s) noexcept : m_pszData(s.m_pszData) { AddRef(GetData()); }
  CStringW(CStringW&& s) noexcept : m_pszData(s.m_pszData) { s.m_pszData = Nil(); }
  CStringW(const wchar_t* psz) : m_pszData(Nil()) {
    if (psz) Assign(psz, Length(psz));
  }
  CStringW(const wchar_t* pch, int nLength) : m_pszData(Nil()) {
    if (pch && nLength > 0) Assign(pch, nLength);
  }
  // UTF-8 text.
  CStringW(const char* psz) : m_pszData(Nil()) {
    if (psz) AssignUtf8(psz, std::strlen(psz));
  }
  CStringW(const char* pch, int nLength) : m_pszData(Nil()) {
    if (pch && nLength > 0) AssignUtf8(pch, (size_t)nLength);
  }
  explicit CStringW(wchar_t ch, int nRepeat = 1);
  CStringW(const std::wstring& s) : m_pszData(Nil()) { Assign(s.data(), (int)s.size()); }
  CStringW(std::wstring_view s) : m_pszData(Nil()) { Assign(s.data(), (int)s.size()); }
  CStringW(const CComBSTR& s) : m_pszData(Nil()) { Assign(s.m_str, (int)s.Length()); }
  CStringW(const _bstr_t& s) : m_pszData(Nil()) { Assign(static_cast<const wchar_t*>(s), (int)s.length()); }
  ~CStringW() noexcept { Release(GetData()); }

  CStringW& operator=(const CStringW& s) noexcept {
    if (m_pszData != s.m_pszData) {
      CStringData* old = GetData();
      m_pszData = s.m_pszData;
      AddRef(GetData());
      Release(old);
    }
    return *this;
  }
  CStringW& operator=(CStringW&& s) noexcept {
    if (this != &s) {
      CStringData* old = GetData();
      m_pszData = s.m_pszData;
      s.m_pszData = Nil();
      Release(old);
    }
    return *this;
  }
  CStringW& operator=(const wchar_t* psz) {
    SetString(psz);
    return *this;
  }
  CStringW& operator=(const char* psz) { return *this = CStringW(psz); }
  CStringW& operator=(wchar_t ch) {
    SetString(&ch, 1);
    return *this;
  }
  CStringW& operator=(const std::wstring& s) {
    SetString(s.data(), (int)s.size());
    return *this;
  }
  CStringW& operator=(const CComBSTR& s) {
    SetString(s.m_str, (int)s.Length());
    return *this;
  }
  CStringW& operator=(const _bstr_t& s) {
    SetString(static_cast<const wchar_t*>(s), (int)s.length());
    return *this;
  }

  // ---- access
  int GetLength() const noexcept { return GetData()->nDataLength; }
  int GetAllocLength() const noexcept { return GetData()->nAllocLength; }
  bool IsEmpty() const noexcept { return GetLength() == 0; }
  void Empty() noexcept {
    CStringData* old = GetData();
    m_pszData = Nil();
    Release(old);
  }
  const wchar_t* GetString() const noexcept { return m_pszData; }
  operator const wchar_t*() const noexcept { return m_pszData; }
  // The character at a position within the string (0 past the end, as the terminator).
  wchar_t GetAt(int iChar) const noexcept {
    return (iChar >= 0 && iChar < GetLength()) ? m_pszData[iChar] : L'\0';
  }
  wchar_t operator[](int iChar) const noexcept { return GetAt(iChar); }
  void SetAt(int iChar, wchar_t ch);
  std::wstring_view View() const noexcept { return std::wstring_view(m_pszData, (size_t)GetLength()); }

  // ---- setting
  void SetString(const wchar_t* psz) { SetString(psz, psz ? Length(psz) : 0); }
  void SetString(const wchar_t* pch, int nLength);
  void Append(const wchar_t* psz) {
    if (psz) Append(psz, Length(psz));
  }
  void Append(const wchar_t* pch, int nLength);
  void Append(const CStringW& s) { Append(s.m_pszData, s.GetLength()); }
  void AppendChar(wchar_t ch) { Append(&ch, 1); }

  CStringW& operator+=(const CStringW& s) {
    Append(s);
    return *this;
  }
  CStringW& operator+=(const wchar_t* psz) {
    Append(psz);
    return *this;
  }
  CStringW& operator+=(const char* psz) { return *this += CStringW(psz); }
  CStringW& operator+=(wchar_t ch) {
    AppendChar(ch);
    return *this;
  }

  // ---- pieces; positions and counts are clamped to the string
  CStringW Left(int nCount) const;
  CStringW Right(int nCount) const;
  CStringW Mid(int iFirst) const { return Mid(iFirst, GetLength()); }
  CStringW Mid(int iFirst, int nCount) const;
  CStringW SpanIncluding(const wchar_t* pszCharSet) const;
  CStringW SpanExcluding(const wchar_t* pszCharSet) const;
  // The next token after `iStart` delimited by any of `pszTokens`; iStart becomes -1 at the end.
  CStringW Tokenize(const wchar_t* pszTokens, int& iStart) const;

  // ---- searching: the position, or -1 (a negative start searches from 0)
  int Find(wchar_t ch, int iStart = 0) const noexcept;
  int Find(const wchar_t* pszSub, int iStart = 0) const noexcept;
  int FindOneOf(const wchar_t* pszCharSet) const noexcept;
  int ReverseFind(wchar_t ch) const noexcept;

  // ---- changing; each returns the count or the new length as the system's string does
  int Replace(wchar_t chOld, wchar_t chNew);
  int Replace(const wchar_t* pszOld, const wchar_t* pszNew);
  int Remove(wchar_t ch);
  int Insert(int iIndex, wchar_t ch);
  int Insert(int iIndex, const wchar_t* psz);
  int Delete(int iIndex, int nCount = 1);
  CStringW& MakeLower();
  CStringW& MakeUpper();
  CStringW& MakeReverse();
  // Blank, TAB, CR, LF, VT and FF; or the given character or set.
  CStringW& Trim();
  CStringW& TrimLeft();
  CStringW& TrimRight();
  CStringW& Trim(wchar_t chTarget);
  CStringW& TrimLeft(wchar_t chTarget);
  CStringW& TrimRight(wchar_t chTarget);
  CStringW& Trim(const wchar_t* pszTargets);
  CStringW& TrimLeft(const wchar_t* pszTargets);
  CStringW& TrimRight(const wchar_t* pszTargets);
  void Truncate(int nNewLength);

  // ---- comparing: <0, 0, >0 by units; NoCase folds A-Z only
  int Compare(const wchar_t* psz) const noexcept;
  int CompareNoCase(const wchar_t* psz) const noexcept;

  // ---- formatting with the system's format rules. CStringW, CComBSTR and _bstr_t arguments go
  // as their text.
  template <class... A>
  void Format(const wchar_t* pszFormat, A&&... args) {
    FormatRaw(pszFormat, orvdetail::FormatArg(std::forward<A>(args))...);
  }
  template <class... A>
  void AppendFormat(const wchar_t* pszFormat, A&&... args) {
    AppendFormatRaw(pszFormat, orvdetail::FormatArg(std::forward<A>(args))...);
  }
  void FormatV(const wchar_t* pszFormat, va_list args);
  void AppendFormatV(const wchar_t* pszFormat, va_list args);
  // String resource `nID` of this module (the one the framework is linked into), or of
  // `hInstance`; false, with the string unchanged, when there is none.
  bool LoadString(UINT nID);
  bool LoadString(HINSTANCE hInstance, UINT nID);

  // ---- buffers
  // A writable buffer of at least nMinBufferLength characters plus the terminator; the string
  // is its own until ReleaseBuffer.
  wchar_t* GetBuffer() { return GetBuffer(GetLength()); }
  wchar_t* GetBuffer(int nMinBufferLength);
  wchar_t* GetBufferSetLength(int nLength);
  // -1: the text ends at the first NUL within the buffer.
  void ReleaseBuffer(int nNewLength = -1);
  void ReleaseBufferSetLength(int nNewLength) { ReleaseBuffer(nNewLength); }
  void Preallocate(int nLength);
  void FreeExtra();

  // ---- out
  BSTR AllocSysString() const;
  BSTR SetSysString(BSTR* pbstr) const;
  std::wstring ToStdString() const { return std::wstring(m_pszData, (size_t)GetLength()); }

  friend CStringW operator+(const CStringW& a, const CStringW& b) { return Concat(a.m_pszData, a.GetLength(), b.m_pszData, b.GetLength()); }
  friend CStringW operator+(const CStringW& a, const wchar_t* b) { return Concat(a.m_pszData, a.GetLength(), b, b ? Length(b) : 0); }
  friend CStringW operator+(const wchar_t* a, const CStringW& b) { return Concat(a, a ? Length(a) : 0, b.m_pszData, b.GetLength()); }
  friend CStringW operator+(const CStringW& a, wchar_t b) { return Concat(a.m_pszData, a.GetLength(), &b, 1); }
  friend CStringW operator+(wchar_t a, const CStringW& b) { return Concat(&a, 1, b.m_pszData, b.GetLength()); }

  friend bool operator==(const CStringW& a, const CStringW& b) noexcept {
    return a.GetLength() == b.GetLength() && a.Compare(b.m_pszData) == 0;
  }
  friend bool operator==(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) == 0; }
  friend bool operator==(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) == 0; }
  friend bool operator!=(const CStringW& a, const CStringW& b) noexcept { return !(a == b); }
  friend bool operator!=(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) != 0; }
  friend bool operator!=(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) != 0; }
  friend bool operator<(const CStringW& a, const CStringW& b) noexcept { return a.Compare(b.m_pszData) < 0; }
  friend bool operator<(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) < 0; }
  friend bool operator<(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) > 0; }
  friend bool operator>(const CStringW& a, const CStringW& b) noexcept { return a.Compare(b.m_pszData) > 0; }
  friend bool operator>(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) > 0; }
  friend bool operator>(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) < 0; }
  friend bool operator<=(const CStringW& a, const CStringW& b) noexcept { return a.Compare(b.m_pszData) <= 0; }
  friend bool operator<=(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) <= 0; }
  friend bool operator<=(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) >= 0; }
  friend bool operator>=(const CStringW& a, const CStringW& b) noexcept { return a.Compare(b.m_pszData) >= 0; }
  friend bool operator>=(const CStringW& a, const wchar_t* b) noexcept { return a.Compare(b) >= 0; }
  friend bool operator>=(const wchar_t* a, const CStringW& b) noexcept { return b.Compare(a) <= 0; }

 private:
  typedef orvdetail::CStringData CStringData;

  static wchar_t* Nil() noexcept { return orvdetail::NilStringData()->data(); }
  CStringData* GetData() const noexcept { return reinterpret_cast<CStringData*>(m_pszData) - 1; }
  static void AddRef(CStringData* d) noexcept {
    if (d->nRefs.load(std::memory_order_relaxed) >= 0) d->nRefs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(CStringData* d) noexcept {
    if (d->nRefs.load(std::memory_order_relaxed) >= 0 && d->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(d);
  }
  static void Free(CStringData* d) noexcept;
  static int Length(const wchar_t* psz) noexcept;
  static CStringW Concat(const wchar_t* a, int na, const wchar_t* b, int nb);

  void Assign(const wchar_t* pch, int nLength);
  void AssignUtf8(const char* pch, size_t nBytes);
  // Makes the buffer this string's own, with room for nLength characters, keeping the text.
  wchar_t* PrepareWrite(int nLength);
  void SetLength(int nLength) noexcept;
  void FormatRaw(const wchar_t* pszFormat, ...);
  void AppendFormatRaw(const wchar_t* pszFormat, ...);

  wchar_t* m_pszData;
};
static_assert(sizeof(CStringW) == sizeof(wchar_t*), "CStringW is one pointer");

typedef CStringW CString;
typedef CStringW CAtlStringW;

// ---------------------------------------------------------------- text converters
// Wide -> narrow through a code page (CP_THREAD_ACP and the other pages the platform knows are
// UTF-8). NULL stays NULL; a text the page cannot take gives the empty string.
template <int t_nBufferLength = 128>
class CW2AEX {
 public:
  CW2AEX(const wchar_t* psz, UINT nCodePage = CP_THREAD_ACP) : m_psz(m_szBuffer) { Init(psz, nCodePage); }
  ~CW2AEX() noexcept {
    if (m_psz != m_szBuffer) delete[] m_psz;
  }
  CW2AEX(const CW2AEX&) = delete;
  CW2AEX& operator=(const CW2AEX&) = delete;
  operator char*() const noexcept { return m_psz; }
  operator const char*() const noexcept { return m_psz; }

  char* m_psz;
  char m_szBuffer[t_nBufferLength];

 private:
  void Init(const wchar_t* psz, UINT nCodePage) {
    if (!psz) {
      m_psz = nullptr;
      return;
    }
    m_szBuffer[0] = '\0';
    const int needed = ::WideCharToMultiByte(nCodePage, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return;
    char* out = needed <= t_nBufferLength ? m_szBuffer : new char[(size_t)needed];
    if (::WideCharToMultiByte(nCodePage, 0, psz, -1, out, needed, nullptr, nullptr) <= 0) out[0] = '\0';
    m_psz = out;
  }
};

// Narrow -> wide, the same way.
template <int t_nBufferLength = 128>
class CA2WEX {
 public:
  CA2WEX(const char* psz, UINT nCodePage = CP_THREAD_ACP) : m_psz(m_szBuffer) { Init(psz, nCodePage); }
  ~CA2WEX() noexcept {
    if (m_psz != m_szBuffer) delete[] m_psz;
  }
  CA2WEX(const CA2WEX&) = delete;
  CA2WEX& operator=(const CA2WEX&) = delete;
  operator wchar_t*() const noexcept { return m_psz; }
  operator const wchar_t*() const noexcept { return m_psz; }

  wchar_t* m_psz;
  wchar_t m_szBuffer[t_nBufferLength];

 private:
  void Init(const char* psz, UINT nCodePage) {
    if (!psz) {
      m_psz = nullptr;
      return;
    }
    m_szBuffer[0] = L'\0';
    const int needed = ::MultiByteToWideChar(nCodePage, 0, psz, -1, nullptr, 0);
    if (needed <= 0) return;
    wchar_t* out = needed <= t_nBufferLength ? m_szBuffer : new wchar_t[(size_t)needed];
    if (::MultiByteToWideChar(nCodePage, 0, psz, -1, out, needed) <= 0) out[0] = L'\0';
    m_psz = out;
  }
};

typedef CW2AEX<> CW2A;
typedef CA2WEX<> CA2W;

// ---------------------------------------------------------------- COleDateTime
// An OLE date (days since 30 December 1899, the fraction the time of day) with a status.
class COleDateTime {
 public:
  enum DateTimeStatus { error = -1, valid = 0, invalid = 1, null = 2 };

  COleDateTime() noexcept : m_dt(0), m_status(valid) {}
  COleDateTime(DATE dtSrc) noexcept : m_dt(dtSrc), m_status(valid) {}
  COleDateTime(const VARIANT& varSrc) noexcept : m_dt(0), m_status(valid) { *this = varSrc; }
  COleDateTime(const SYSTEMTIME& st) noexcept : m_dt(0), m_status(valid) { *this = st; }
  COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept : m_dt(0), m_status(valid) {
    SetDateTime(nYear, nMonth, nDay, nHour, nMin, nSec);
  }

  COleDateTime& operator=(DATE dtSrc) noexcept {
    m_dt = dtSrc;
    m_status = valid;
    return *this;
  }
  // A VARIANT that converts to VT_DATE; otherwise invalid.
  COleDateTime& operator=(const VARIANT& varSrc) noexcept {
    if (varSrc.vt == VT_DATE) {
      m_dt = varSrc.date;
      m_status = valid;
      return *this;
    }
    VARIANT converted;
    ::VariantInit(&converted);
    if (SUCCEEDED(::VariantChangeType(&converted, &varSrc, 0, VT_DATE))) {
      m_dt = converted.date;
      m_status = valid;
    } else {
      m_dt = 0;
      m_status = invalid;
    }
    ::VariantClear(&converted);
    return *this;
  }
  COleDateTime& operator=(const SYSTEMTIME& st) noexcept {
    SYSTEMTIME copy = st;
    DATE d = 0;
    if (::SystemTimeToVariantTime(&copy, &d)) {
      m_dt = d;
      m_status = valid;
    } else {
      m_dt = 0;
      m_status = invalid;
    }
    return *this;
  }
  // 0 when valid, 1 otherwise.
  int SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) noexcept {
    SYSTEMTIME st{};
    st.wYear = (WORD)nYear;
    st.wMonth = (WORD)nMonth;
    st.wDay = (WORD)nDay;
    st.wHour = (WORD)nHour;
    st.wMinute = (WORD)nMin;
    st.wSecond = (WORD)nSec;
    const bool inRange = nYear >= 100 && nYear <= 9999 && nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= 31 &&
                         nHour >= 0 && nHour <= 23 && nMin >= 0 && nMin <= 59 && nSec >= 0 && nSec <= 59;
    if (inRange) {
      *this = st;
    } else {
      m_dt = 0;
      m_status = invalid;
    }
    return m_status == valid ? 0 : 1;
  }
  static COleDateTime GetCurrentTime() noexcept {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return COleDateTime(st);
  }

  DateTimeStatus GetStatus() const noexcept { return m_status; }
  void SetStatus(DateTimeStatus status) noexcept { m_status = status; }
  operator DATE() const noexcept { return m_dt; }
  bool GetAsSystemTime(SYSTEMTIME& st) const noexcept {
    return m_status == valid && ::VariantTimeToSystemTime(m_dt, &st) != 0;
  }
  // The date as the platform writes it (VarBstrFromDate with LOCALE_USER_DEFAULT and no flags);
  // empty when the value is not valid.
  CStringW Format() const;

  bool operator==(const COleDateTime& o) const noexcept { return m_status == o.m_status && m_dt == o.m_dt; }
  bool operator!=(const COleDateTime& o) const noexcept { return !(*this == o); }
  bool operator<(const COleDateTime& o) const noexcept { return m_dt < o.m_dt; }
  bool operator>(const COleDateTime& o) const noexcept { return m_dt > o.m_dt; }

  DATE m_dt;
  DateTimeStatus m_status;
};

}  // namespace ATL

using namespace ATL;

// The raising COM support types: _com_error, _com_issue_error(ex), _bstr_t, _variant_t and the
// smart interface pointer _com_ptr_t<I> (IFooPtr through _COM_SMARTPTR_TYPEDEF). Interface headers
// built on them declare `raw_X` methods returning the HRESULT and inline `X` wrappers that raise
// with _com_issue_errorex on failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "OrvCom.h"
#include "OrvUnicode.h"

namespace orv::com {
// Equal type and equal value: BSTRs by their characters, objects and other references by address.
inline bool SameVariant(const VARIANT& a, const VARIANT& b) noexcept {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_I1:
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8:
    case VT_CY: return a.llVal == b.llVal;
    case VT_R4: return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE: return a.dblVal == b.dblVal;
    case VT_BSTR: {
      const UINT la = SysStringLen(a.bstrVal), lb = SysStringLen(b.bstrVal);
      return la == lb && (la == 0 || std::wmemcmp(a.bstrVal, b.bstrVal, la) == 0);
    }
    case VT_DECIMAL: return std::memcmp(&a.decVal, &b.decVal, sizeof(DECIMAL)) == 0;
    default: return std::memcmp(&a.byref, &b.byref, sizeof(a.byref)) == 0;
  }
}
}  // namespace orv::com

class _bstr_t;
class _variant_t;

// ---------------------------------------------------------------- _com_error
// A failed HRESULT with, optionally, the error information that came with it. Default visibility,
// with its key function in libplatwin.so, so that every module catches the same type.
class ORV_WIN_API _com_error {
 public:
  // `perrinfo` is taken over as it is (one reference) unless `fAddRef` asks for a reference of
  // its own.
  explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept;
  _com_error(const _com_error& that) noexcept;
  _com_error& operator=(const _com_error& that) noexcept;
  virtual ~_com_error() noexcept;

  HRESULT Error() const noexcept { return m_hresult; }
  WORD WCode() const noexcept { return HRESULTToWCode(m_hresult); }
  // AddRef'd (the caller releases it), or null.
  IErrorInfo* ErrorInfo() const noexcept;

  // From the error information; empty (and 0, GUID_NULL) without it.
  _bstr_t Description() const;
  DWORD HelpContext() const noexcept;
  _bstr_t HelpFile() const;
  _bstr_t Source() const;
  ::GUID GUID() const noexcept;

  // The system's text for the HRESULT without its trailing CR LF, or "Unknown error 0x%08X".
  // Owned by the object.
  const wchar_t* ErrorMessage() const noexcept;

  static HRESULT WCodeToHRESULT(WORD wCode) noexcept {
    return wCode >= 0xFE00 ? (HRESULT)0x8004FE00 : (HRESULT)(0x80040200u + wCode);
  }
  static WORD HRESULTToWCode(HRESULT hr) noexcept {
    return ((uint32_t)hr >= 0x80040200u && (uint32_t)hr <= 0x8004FFFFu) ? (WORD)((uint32_t)hr - 0x80040200u) : 0;
  }

 private:
  HRESULT m_hresult;
  IErrorInfo* m_perrinfo;
  mutable std::atomic<wchar_t*> m_pszMsg;
};

// Throws _com_error(hr).
[[noreturn]] ORV_WIN_API void _com_issue_error(HRESULT hr);
// Throws _com_error(hr) carrying the thread's error information, which it takes only when `punk`
// answers S_OK to ISupportErrorInfo::InterfaceSupportsErrorInfo(riid).
[[noreturn]] ORV_WIN_API void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);

// ---------------------------------------------------------------- _bstr_t
// A BSTR shared by reference count: copies are cheap and never allocate.
class _bstr_t {
 public:
  _bstr_t() noexcept : m_Data(nullptr) {}
  _bstr_t(const _bstr_t& s) noexcept : m_Data(s.m_Data) { AddRef(); }
  _bstr_t(_bstr_t&& s) noexcept : m_Data(s.m_Data) { s.m_Data = nullptr; }
  // UTF-8 text.
  _bstr_t(const char* s) : m_Data(s ? new Data_t(FromUtf8(s)) : nullptr) {}
  _bstr_t(const wchar_t* s) : m_Data(s ? new Data_t(Alloc(s, (UINT)std::wcslen(s))) : nullptr) {}
  _bstr_t(const _variant_t& var);
  // With fCopy false the BSTR is taken over.
  _bstr_t(BSTR bstr, bool fCopy) : m_Data(nullptr) {
    if (!bstr) return;
    m_Data = new Data_t(fCopy ? Alloc(bstr, SysStringLen(bstr)) : bstr);
  }
  ~_bstr_t() noexcept { Free(); }

  _bstr_t& operator=(const _bstr_t& s) noexcept {
    if (m_Data != s.m_Data) {
      Free();
      m_Data = s.m_Data;
      AddRef();
    }
    return *this;
  }
  _bstr_t& operator=(_bstr_t&& s) noexcept {
    if (this != std::addressof(s)) {
      Free();
      m_Data = s.m_Data;
      s.m_Data = nullptr;
    }
    return *this;
  }
  _bstr_t& operator=(const char* s) { return *this = _bstr_t(s); }
  _bstr_t& operator=(const wchar_t* s) { return *this = _bstr_t(s); }
  _bstr_t& operator=(const _variant_t& var);

  _bstr_t& operator+=(const _bstr_t& s) { return *this = *this + s; }
  _bstr_t operator+(const _bstr_t& s) const {
    const UINT a = length(), b = s.length();
    BSTR joined = SysAllocStringLen(nullptr, a + b);
    if (!joined) _com_issue_error(E_OUTOFMEMORY);
    if (a) std::memcpy(joined, GetWString(), a * sizeof(wchar_t));
    if (b) std::memcpy(joined + a, s.GetWString(), b * sizeof(wchar_t));
    return _bstr_t(joined, false);
  }
  friend _bstr_t operator+(const char* a, const _bstr_t& b) { return _bstr_t(a) + b; }
  friend _bstr_t operator+(const wchar_t* a, const _bstr_t& b) { return _bstr_t(a) + b; }

  operator const wchar_t*() const noexcept { return GetWString(); }
  operator wchar_t*() const noexcept { return GetWString(); }
  // The text as UTF-8, made on first use and kept with the shared data.
  operator const char*() const { return m_Data ? m_Data->Narrow() : nullptr; }

  bool operator!() const noexcept { return GetWString() == nullptr; }
  friend bool operator==(const _bstr_t& a, const _bstr_t& b) noexcept { return Compare(a, b) == 0; }
  friend bool operator==(const _bstr_t& a, const wchar_t* b) noexcept { return Compare(a.GetWString(), a.length(), b); }
  friend bool operator<(const _bstr_t& a, const _bstr_t& b) noexcept { return Compare(a, b) < 0; }
  friend bool operator>(const _bstr_t& a, const _bstr_t& b) noexcept { return Compare(a, b) > 0; }
  friend bool operator<=(const _bstr_t& a, const _bstr_t& b) noexcept { return Compare(a, b) <= 0; }
  friend bool operator>=(const _bstr_t& a, const _bstr_t& b) noexcept { return Compare(a, b) >= 0; }

  unsigned int length() const noexcept { return m_Data ? SysStringLen(m_Data->wstr) : 0; }
  // A new BSTR the caller frees (fCopy), or the shared one itself.
  BSTR copy(bool fCopy = true) const {
    if (!m_Data) return nullptr;
    if (!fCopy) return m_Data->wstr;
    return Alloc(m_Data->wstr, SysStringLen(m_Data->wstr));
  }
  // Replaces the text with a copy of `s`.
  void Assign(BSTR s) { *this = _bstr_t(s, true); }
  // Takes `s` over (no copy).
  void Attach(BSTR s) { *this = _bstr_t(s, false); }
  // Hands the BSTR to the caller; other copies sharing it keep their own.
  BSTR Detach() {
    if (!m_Data) return nullptr;
    BSTR out;
    if (m_Data->refs.load(std::memory_order_acquire) == 1) {
      out = m_Data->wstr;
      m_Data->wstr = nullptr;
    } else {
      out = copy(true);
    }
    Free();
    return out;
  }
  // The owned BSTR, for a call that reads it.
  BSTR& GetBSTR() {
    if (!m_Data) m_Data = new Data_t(nullptr);
    return m_Data->wstr;
  }
  // Frees the text and gives the slot for an [out] BSTR.
  BSTR* GetAddress() {
    Free();
    m_Data = new Data_t(nullptr);
    return &m_Data->wstr;
  }

 private:
  struct Data_t {
    explicit Data_t(BSTR s) noexcept : wstr(s) {}
    ~Data_t() {
      SysFreeString(wstr);
      delete[] str.load(std::memory_order_acquire);
    }
    const char* Narrow() {
      if (char* s = str.load(std::memory_order_acquire)) return s;
      const std::string utf8 = orv::WideToUtf8(std::wstring_view(wstr ? wstr : L"", SysStringLen(wstr)));
      char* made = new char[utf8.size() + 1];
      std::memcpy(made, utf8.c_str(), utf8.size() + 1);
      char* expected = nullptr;
      if (!str.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete[] made;
        return expected;
      }
      return made;
    }
    std::atomic<ULONG> refs{1};
    BSTR wstr;
    std::atomic<char*> str{nullptr};
  };

  static BSTR Alloc(const wchar_t* s, UINT n) {
    BSTR b = SysAllocStringLen(s, n);
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    return b;
  }
  static BSTR FromUtf8(const char* s) {
    const std::wstring w = orv::Utf8ToWide(s);
    return Alloc(w.data(), (UINT)w.size());
  }
  static int Compare(const _bstr_t& a, const _bstr_t& b) noexcept {
    const UINT la = a.length(), lb = b.length();
    const int c = std::wmemcmp(a.GetWString() ? a.GetWString() : L"", b.GetWString() ? b.GetWString() : L"",
                               la < lb ? la : lb);
    return c != 0 ? c : (la < lb ? -1 : la > lb ? 1 : 0);
  }
  static bool Compare(const wchar_t* a, UINT la, const wchar_t* b) noexcept {
    if (!b) return a == nullptr;
    const size_t lb = std::wcslen(b);
    return la == lb && std::wmemcmp(a ? a : L"", b, la) == 0;
  }
  wchar_t* GetWString() const noexcept { return m_Data ? m_Data->wstr : nullptr; }
  void AddRef() noexcept {
    if (m_Data) m_Data->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Free() noexcept {
    if (m_Data && m_Data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_Data;
    m_Data = nullptr;
  }

  Data_t* m_Data;
};

// ---------------------------------------------------------------- _variant_t
// A VARIANT that owns its value. There is no `long` overload that means VT_I4: `long` is 64-bit
// here, so 64-bit integers give VT_I8.
class _variant_t : public ::tagVARIANT {
 public:
  _variant_t() noexcept { Init(); }
  _variant_t(const VARIANT& src) {
    Init();
    Check(VariantCopy(this, &src));
  }
  _variant_t(const VARIANT* src) {
    Init();
    if (!src) _com_issue_error(E_POINTER);
    Check(VariantCopy(this, src));
  }
  _variant_t(const _variant_t& src) {
    Init();
    Check(VariantCopy(this, &src));
  }
  _variant_t(_variant_t&& src) noexcept {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
    src.Init();
  }
  // With fCopy false the value is taken over and `src` left VT_EMPTY.
  _variant_t(VARIANT& src, bool fCopy) {
    Init();
    if (fCopy) {
      Check(VariantCopy(this, &src));
    } else {
      std::memcpy(static_cast<VARIANT*>(this), &src, sizeof(VARIANT));
      src.vt = VT_EMPTY;
    }
  }
  // VT_I2, or VT_BOOL when asked.
  _variant_t(int16_t s, VARTYPE vtSrc = VT_I2) {
    Init();
    if (vtSrc == VT_BOOL) {
      vt = VT_BOOL;
      boolVal = s ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (vtSrc == VT_I2) {
      vt = VT_I2;
      iVal = s;
    } else {
      _com_issue_error(E_INVALIDARG);
    }
  }
  // VT_I4, or VT_INT, VT_ERROR or VT_BOOL when asked.
  _variant_t(int32_t l, VARTYPE vtSrc = VT_I4) {
    Init();
    switch (vtSrc) {
      case VT_I4: vt = VT_I4; lVal = l; break;
      case VT_INT: vt = VT_INT; intVal = l; break;
      case VT_ERROR: vt = VT_ERROR; scode = l; break;
      case VT_BOOL: vt = VT_BOOL; boolVal = l ? VARIANT_TRUE : VARIANT_FALSE; break;
      default: _com_issue_error(E_INVALIDARG);
    }
  }
  _variant_t(float f) noexcept {
    Init();
    vt = VT_R4;
    fltVal = f;
  }
  // VT_R8, or VT_DATE when asked.
  _variant_t(double d, VARTYPE vtSrc = VT_R8) {
    Init();
    if (vtSrc != VT_R8 && vtSrc != VT_DATE) _com_issue_error(E_INVALIDARG);
    vt = vtSrc;
    dblVal = d;
  }
  _variant_t(const CY& cy) noexcept {
    Init();
    vt = VT_CY;
    cyVal = cy;
  }
  _variant_t(const _bstr_t& s) {
    Init();
    vt = VT_BSTR;
    bstrVal = s.copy(true);
  }
  _variant_t(const wchar_t* s) {
    Init();
    vt = VT_BSTR;
    bstrVal = s ? SysAllocString(s) : nullptr;
    if (s && !bstrVal) _com_issue_error(E_OUTOFMEMORY);
  }
  // UTF-8 text.
  _variant_t(const char* s) {
    Init();
    vt = VT_BSTR;
    bstrVal = s ? _bstr_t(s).Detach() : nullptr;
  }
  _variant_t(IDispatch* p, bool fAddRef = true) noexcept {
    Init();
    vt = VT_DISPATCH;
    pdispVal = p;
    if (p && fAddRef) p->AddRef();
  }
  _variant_t(IUnknown* p, bool fAddRef = true) noexcept {
    Init();
    vt = VT_UNKNOWN;
    punkVal = p;
    if (p && fAddRef) p->AddRef();
  }
  _variant_t(bool b) noexcept {
    Init();
    vt = VT_BOOL;
    boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  }
  _variant_t(const DECIMAL& d) noexcept {
    Init();
    decVal = d;
    vt = VT_DECIMAL;  // after decVal, whose first WORD overlays vt
  }
  _variant_t(BYTE b) noexcept {
    Init();
    vt = VT_UI1;
    bVal = b;
  }
  _variant_t(char c) noexcept {
    Init();
    vt = VT_I1;
    cVal = c;
  }
  _variant_t(uint16_t u) noexcept {
    Init();
    vt = VT_UI2;
    uiVal = u;
  }
  // VT_UI4, or VT_UINT when asked.
  _variant_t(uint32_t u, VARTYPE vtSrc = VT_UI4) {
    Init();
    if (vtSrc == VT_UINT) {
      vt = VT_UINT;
      uintVal = u;
    } else if (vtSrc == VT_UI4) {
      vt = VT_UI4;
      ulVal = u;
    } else {
      _com_issue_error(E_INVALIDARG);
    }
  }
  _variant_t(int64_t i) noexcept {
    Init();
    vt = VT_I8;
    llVal = i;
  }
  _variant_t(uint64_t u) noexcept {
    Init();
    vt = VT_UI8;
    ullVal = u;
  }
  _variant_t(long long i) noexcept : _variant_t((int64_t)i) {}
  _variant_t(unsigned long long u) noexcept : _variant_t((uint64_t)u) {}

  ~_variant_t() noexcept { VariantClear(this); }

  _variant_t& operator=(const VARIANT& src) {
    if (static_cast<const VARIANT*>(this) != &src) Check(VariantCopy(this, &src));
    return *this;
  }
  _variant_t& operator=(const _variant_t& src) { return *this = static_cast<const VARIANT&>(src); }
  _variant_t& operator=(_variant_t&& src) noexcept {
    if (this != &src) {
      VariantClear(this);
      std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
      src.Init();
    }
    return *this;
  }
  template <class T, class = std::enable_if_t<std::is_constructible_v<_variant_t, T&&> &&
                                               !std::is_base_of_v<VARIANT, std::decay_t<T>>>>
  _variant_t& operator=(T&& value) {
    return *this = _variant_t(std::forward<T>(value));
  }

  bool operator==(const VARIANT& other) const noexcept { return Equal(*this, other); }
  bool operator==(const VARIANT* other) const noexcept { return other && Equal(*this, *other); }

  // Frees the value; VT_EMPTY afterwards. Raises on failure (a locked array).
  void Clear() { Check(VariantClear(this)); }
  // Converts in place, or from `src` into this. Raises DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW...
  void ChangeType(VARTYPE vartype, const _variant_t* src = nullptr) {
    if (!src) src = this;
    if (src != this || vartype != vt) Check(VariantChangeType(this, src, 0, vartype));
  }
  // Hands the value over; this becomes VT_EMPTY.
  VARIANT Detach() noexcept {
    VARIANT out;
    std::memcpy(&out, static_cast<VARIANT*>(this), sizeof(VARIANT));
    Init();
    return out;
  }
  // Takes `src`'s value over; `src` becomes VT_EMPTY.
  void Attach(VARIANT& src) {
    Clear();
    std::memcpy(static_cast<VARIANT*>(this), &src, sizeof(VARIANT));
    src.vt = VT_EMPTY;
  }
  void SetString(const char* s) { *this = _variant_t(s); }

  // Extractors: convert a copy with VariantChangeType, raising on failure.
  operator int16_t() const { return Converted(VT_I2).iVal; }
  operator int32_t() const { return Converted(VT_I4).lVal; }
  operator uint32_t() const { return Converted(VT_UI4).ulVal; }
  operator int64_t() const { return Converted(VT_I8).llVal; }
  operator uint64_t() const { return Converted(VT_UI8).ullVal; }
  operator BYTE() const { return Converted(VT_UI1).bVal; }
  operator float() const { return Converted(VT_R4).fltVal; }
  operator double() const { return Converted(VT_R8).dblVal; }
  operator bool() const { return Converted(VT_BOOL).boolVal != VARIANT_FALSE; }
  // (Text comes out through _bstr_t(const _variant_t&); a conversion operator as well would make
  // `_bstr_t b = v;` ambiguous.)

 private:
  void Init() noexcept { std::memset(static_cast<VARIANT*>(this), 0, sizeof(VARIANT)); }
  static void Check(HRESULT hr) {
    if (FAILED(hr)) _com_issue_error(hr);
  }
  _variant_t Converted(VARTYPE to) const {
    _variant_t out;
    Check(VariantChangeType(&out, this, 0, to));
    return out;
  }
  static bool Equal(const VARIANT& a, const VARIANT& b) noexcept { return orv::com::SameVariant(a, b); }
};

inline _bstr_t::_bstr_t(const _variant_t& var) : m_Data(nullptr) {
  if (var.vt == VT_BSTR) {
    if (var.bstrVal) m_Data = new Data_t(Alloc(var.bstrVal, SysStringLen(var.bstrVal)));
    return;
  }
  VARIANT text;
  VariantInit(&text);
  const HRESULT hr = VariantChangeType(&text, &var, 0, VT_BSTR);
  if (FAILED(hr)) _com_issue_error(hr);
  if (text.bstrVal) m_Data = new Data_t(text.bstrVal);
}
inline _bstr_t& _bstr_t::operator=(const _variant_t& var) { return *this = _bstr_t(var); }

// The missing-argument VARIANT (VT_ERROR holding DISP_E_PARAMNOTFOUND), for optional parameters.
inline _variant_t vtMissing(DISP_E_PARAMNOTFOUND, VT_ERROR);

// ---------------------------------------------------------------- _com_ptr_t
// A counted interface pointer. Built from another interface or a VARIANT it queries and stays null
// on failure; a call through a null pointer raises E_POINTER.
template <class I>
class _com_ptr_t {
  template <class Q>
  static constexpr bool kIsOtherInterface =
      std::is_base_of_v<IUnknown, Q> && !std::is_same_v<std::remove_cv_t<Q>, I>;

 public:
  typedef I Interface;
  static const IID& GetIID() noexcept { return __uuidof(I); }

  _com_ptr_t() noexcept : m_pInterface(nullptr) {}
  // Also NULL, 0 and nullptr: one pointer constructor, so none of them is ambiguous.
  _com_ptr_t(I* p) noexcept : m_pInterface(p) { _AddRef(); }
  _com_ptr_t(I* p, bool fAddRef) noexcept : m_pInterface(p) {
    if (fAddRef) _AddRef();
  }
  _com_ptr_t(const _com_ptr_t& cp) noexcept : m_pInterface(cp.m_pInterface) { _AddRef(); }
  _com_ptr_t(_com_ptr_t&& cp) noexcept : m_pInterface(cp.m_pInterface) { cp.m_pInterface = nullptr; }
  template <class Q, class = std::enable_if_t<kIsOtherInterface<Q>>>
  _com_ptr_t(Q* p) noexcept : m_pInterface(nullptr) {
    QueryFrom(p);
  }
  template <class Q, class = std::enable_if_t<!std::is_same_v<Q, I>>>
  _com_ptr_t(const _com_ptr_t<Q>& p) noexcept : m_pInterface(nullptr) {
    QueryFrom(p.GetInterfacePtr());
  }
  _com_ptr_t(const _variant_t& v) noexcept : m_pInterface(nullptr) { QueryFrom(v); }
  // Creates the object; raises on failure.
  explicit _com_ptr_t(const CLSID& clsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL)
      : m_pInterface(nullptr) {
    const HRESULT hr = CreateInstance(clsid, pOuter, dwClsContext);
    if (FAILED(hr)) _com_issue_error(hr);
  }
  ~_com_ptr_t() noexcept { _Release(); }

  _com_ptr_t& operator=(I* p) noexcept {
    if (m_pInterface != p) {
      I* old = m_pInterface;
      m_pInterface = p;
      _AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  _com_ptr_t& operator=(const _com_ptr_t& cp) noexcept { return *this = cp.m_pInterface; }
  _com_ptr_t& operator=(_com_ptr_t&& cp) noexcept {
    if (this != std::addressof(cp)) {
      I* old = m_pInterface;
      m_pInterface = cp.m_pInterface;
      cp.m_pInterface = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  template <class Q, class = std::enable_if_t<kIsOtherInterface<Q>>>
  _com_ptr_t& operator=(Q* p) noexcept {
    _com_ptr_t queried(p);
    return *this = std::move(queried);
  }
  template <class Q, class = std::enable_if_t<!std::is_same_v<Q, I>>>
  _com_ptr_t& operator=(const _com_ptr_t<Q>& p) noexcept {
    return *this = p.GetInterfacePtr();
  }
  _com_ptr_t& operator=(const _variant_t& v) noexcept {
    _com_ptr_t queried(v);
    return *this = std::move(queried);
  }

  // Takes `p` over without AddRef (or with one, when asked).
  void Attach(I* p) noexcept {
    _Release();
    m_pInterface = p;
  }
  void Attach(I* p, bool fAddRef) noexcept {
    _Release();
    m_pInterface = p;
    if (fAddRef) _AddRef();
  }
  // Hands the reference to the caller.
  I* Detach() noexcept {
    I* p = m_pInterface;
    m_pInterface = nullptr;
    return p;
  }
  // Releases the reference; raises E_POINTER when there is none.
  void Release() {
    if (!m_pInterface) _com_issue_error(E_POINTER);
    _Release();
  }
  void AddRef() {
    if (!m_pInterface) _com_issue_error(E_POINTER);
    m_pInterface->AddRef();
  }

  I* GetInterfacePtr() const noexcept { return m_pInterface; }
  I*& GetInterfacePtr() noexcept { return m_pInterface; }
  operator I*() const noexcept { return m_pInterface; }
  explicit operator bool() const noexcept { return m_pInterface != nullptr; }
  bool operator!() const noexcept { return m_pInterface == nullptr; }
  I& operator*() const {
    if (!m_pInterface) _com_issue_error(E_POINTER);
    return *m_pInterface;
  }
  I* operator->() const {
    if (!m_pInterface) _com_issue_error(E_POINTER);
    return m_pInterface;
  }
  // For an [out] parameter: releases what is held first.
  I** operator&() noexcept {
    _Release();
    return &m_pInterface;
  }

  template <class Q>
  HRESULT QueryInterface(const IID& iid, Q*& p) const noexcept {
    return QueryInterface(iid, &p);
  }
  template <class Q>
  HRESULT QueryInterface(const IID& iid, Q** p) const noexcept {
    if (!p) return E_POINTER;
    *p = nullptr;
    if (!m_pInterface) return E_POINTER;
    return m_pInterface->QueryInterface(iid, (void**)p);
  }

  HRESULT CreateInstance(const CLSID& rclsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
    _Release();
    if (!pOuter) return CoCreateInstance(rclsid, nullptr, dwClsContext, GetIID(), (void**)&m_pInterface);
    // An aggregated object can only be asked for its inner IUnknown.
    IUnknown* inner = nullptr;
    HRESULT hr = CoCreateInstance(rclsid, pOuter, dwClsContext, __uuidof(IUnknown), (void**)&inner);
    if (FAILED(hr)) return hr;
    hr = inner->QueryInterface(GetIID(), (void**)&m_pInterface);
    inner->Release();
    return hr;
  }
  HRESULT CreateInstance(LPCWSTR clsidOrProgId, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
    if (!clsidOrProgId) return E_INVALIDARG;
    CLSID clsid;
    const HRESULT hr =
        clsidOrProgId[0] == L'{' ? CLSIDFromString(clsidOrProgId, &clsid) : CLSIDFromProgID(clsidOrProgId, &clsid);
    if (FAILED(hr)) {
      _Release();
      return hr;
    }
    return CreateInstance(clsid, pOuter, dwClsContext);
  }

  // Identity: two pointers are equal when they reach the same object's IUnknown.
  template <class Q, class = std::enable_if_t<std::is_base_of_v<IUnknown, Q>>>
  bool operator==(Q* p) const noexcept {
    return SameObject(m_pInterface, p);
  }
  template <class Q>
  bool operator==(const _com_ptr_t<Q>& p) const noexcept {
    return SameObject(m_pInterface, p.GetInterfacePtr());
  }
  bool operator==(const _com_ptr_t& p) const noexcept { return SameObject(m_pInterface, p.m_pInterface); }
  // Also NULL and nullptr.
  bool operator==(I* p) const noexcept { return SameObject(m_pInterface, p); }
  template <class Q, class = std::enable_if_t<std::is_base_of_v<IUnknown, Q>>>
  bool operator<(Q* p) const noexcept {
    return Identity(m_pInterface) < Identity(p);
  }
  template <class Q>
  bool operator<(const _com_ptr_t<Q>& p) const noexcept {
    return Identity(m_pInterface) < Identity(p.GetInterfacePtr());
  }

 private:
  void _AddRef() noexcept {
    if (m_pInterface) m_pInterface->AddRef();
  }
  void _Release() noexcept {
    if (I* p = m_pInterface) {
      m_pInterface = nullptr;
      p->Release();
    }
  }
  template <class Q>
  void QueryFrom(Q* p) noexcept {
    if (p && p->QueryInterface(GetIID(), (void**)&m_pInterface) < 0) m_pInterface = nullptr;
  }
  void QueryFrom(const VARIANT& v) noexcept {
    const VARIANT* src = &v;
    if (src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal) src = src->pvarVal;
    IUnknown* p = nullptr;
    switch (src->vt) {
      case VT_UNKNOWN:
      case VT_DISPATCH: p = src->punkVal; break;
      case VT_UNKNOWN | VT_BYREF:
      case VT_DISPATCH | VT_BYREF: p = src->ppunkVal ? *src->ppunkVal : nullptr; break;
      default: break;
    }
    QueryFrom(p);
  }
  // The object's IUnknown as an address, for identity (not AddRef'd).
  static const void* Identity(IUnknown* p) noexcept {
    if (!p) return nullptr;
    IUnknown* unk = nullptr;
    if (p->QueryInterface(__uuidof(IUnknown), (void**)&unk) < 0 || !unk) return p;
    unk->Release();
    return unk;
  }
  static bool SameObject(IUnknown* a, IUnknown* b) noexcept {
    if (a == b) return true;
    if (!a || !b) return false;
    return Identity(a) == Identity(b);
  }

  I* m_pInterface;
};

template <class I, class Q, class = std::enable_if_t<std::is_base_of_v<IUnknown, Q>>>
bool operator==(Q* p, const _com_ptr_t<I>& cp) noexcept {
  return cp == p;
}

// IFooPtr for an interface whose IID is declared with ORV_DEFINE_IID; the second argument is the
// IID the other compiler's form names, which __uuidof(IFoo) gives here.
#define _COM_SMARTPTR_TYPEDEF(Interface, iid) typedef _com_ptr_t<Interface> Interface##Ptr

_COM_SMARTPTR_TYPEDEF(IUnknown, __uuidof(IUnknown));
_COM_SMARTPTR_TYPEDEF(IClassFactory, __uuidof(IClassFactory));
_COM_SMARTPTR_TYPEDEF(IDispatch, __uuidof(IDispatch));
_COM_SMARTPTR_TYPEDEF(IErrorInfo, __uuidof(IErrorInfo));
_COM_SMARTPTR_TYPEDEF(ICreateErrorInfo, __uuidof(ICreateErrorInfo));
_COM_SMARTPTR_TYPEDEF(ISupportErrorInfo, __uuidof(ISupportErrorInfo));
_COM_SMARTPTR_TYPEDEF(IEnumVARIANT, __uuidof(IEnumVARIANT));
_COM_SMARTPTR_TYPEDEF(IConnectionPoint, __uuidof(IConnectionPoint));
_COM_SMARTPTR_TYPEDEF(IConnectionPointContainer, __uuidof(IConnectionPointContainer));
_COM_SMARTPTR_TYPEDEF(IEnumConnections, __uuidof(IEnumConnections));
_COM_SMARTPTR_TYPEDEF(IEnumConnectionPoints, __uuidof(IEnumConnectionPoints));
_COM_SMARTPTR_TYPEDEF(ISequentialStream, __uuidof(ISequentialStream));
_COM_SMARTPTR_TYPEDEF(IStream, __uuidof(IStream));
_COM_SMARTPTR_TYPEDEF(IRunnableObject, __uuidof(IRunnableObject));

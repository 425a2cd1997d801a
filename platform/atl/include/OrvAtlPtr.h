// Smart types of the object framework: CComPtr, CComQIPtr, CComBSTR, CComVariant and the
// re-entrant critical sections with their scoped lock.
//
// Everything lives in namespace ATL with hidden visibility (each module has its own copy) and is
// brought to the global namespace, so both `CComPtr<IFoo>` and `ATL::CComPtr<IFoo>` work.
#pragma once

#include <cassert>
#include <memory>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvUnicode.h"
#include "OrvWinSync.h"

#ifndef ORV_ATL_HIDDEN
#define ORV_ATL_HIDDEN __attribute__((visibility("hidden")))
#endif
#ifndef ATL_NO_VTABLE
#define ATL_NO_VTABLE
#endif
#ifndef ATLASSERT
#define ATLASSERT(expr) assert(expr)
#endif
#ifndef OLESTR
#define OLESTR(str) L##str
#endif

namespace ATL ORV_ATL_HIDDEN {

// ---------------------------------------------------------------- critical sections
// A re-entrant lock that the owner initialises and deletes (Init/Term), as a class member that
// must not lock in its constructor.
class CComCriticalSection {
 public:
  CComCriticalSection() noexcept { std::memset(&m_sec, 0, sizeof(m_sec)); }
  CComCriticalSection(const CComCriticalSection&) = delete;
  CComCriticalSection& operator=(const CComCriticalSection&) = delete;

  HRESULT Lock() noexcept {
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() noexcept {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Init() noexcept {
    InitializeCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Term() noexcept {
    DeleteCriticalSection(&m_sec);
    return S_OK;
  }

  CRITICAL_SECTION m_sec;
};

// Initialised by its constructor and deleted by its destructor.
class CComAutoCriticalSection : public CComCriticalSection {
 public:
  CComAutoCriticalSection() noexcept { CComCriticalSection::Init(); }
  ~CComAutoCriticalSection() noexcept { CComCriticalSection::Term(); }

 private:
  // The constructor and destructor own the lifetime.
  HRESULT Init();
  HRESULT Term();
};

// A lock that does nothing, for the thread models that need none.
class CComFakeCriticalSection {
 public:
  HRESULT Lock() noexcept { return S_OK; }
  HRESULT Unlock() noexcept { return S_OK; }
  HRESULT Init() noexcept { return S_OK; }
  HRESULT Term() noexcept { return S_OK; }
};

// Holds `cs` for its scope (or from Lock to Unlock); unlocks in its destructor if still held.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs), m_bLocked(false) {
    if (bInitialLock) Lock();
  }
  ~CComCritSecLock() noexcept {
    if (m_bLocked) Unlock();
  }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;

  HRESULT Lock() {
    ATLASSERT(!m_bLocked);
    const HRESULT hr = m_cs.Lock();
    if (SUCCEEDED(hr)) m_bLocked = true;
    return hr;
  }
  void Unlock() noexcept {
    ATLASSERT(m_bLocked);
    m_cs.Unlock();
    m_bLocked = false;
  }

 private:
  TLock& m_cs;
  bool m_bLocked;
};

// ---------------------------------------------------------------- CComPtr
// A counted interface pointer. `&` hands out the slot for an [out] parameter and requires the
// pointer to be empty: releasing what it holds first would hide a leak or a double fetch.
template <class T>
class CComPtr {
 public:
  typedef T _PtrClass;

  CComPtr() noexcept : p(nullptr) {}
  CComPtr(T* lp) noexcept : p(lp) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& lp) noexcept : CComPtr(lp.p) {}
  CComPtr(CComPtr&& lp) noexcept : p(lp.p) { lp.p = nullptr; }
  template <class Q, class = std::enable_if_t<std::is_base_of_v<T, Q> && !std::is_same_v<T, Q>>>
  CComPtr(const CComPtr<Q>& lp) noexcept : CComPtr(static_cast<T*>(lp.p)) {}
  ~CComPtr() noexcept {
    if (p) p->Release();
  }

  T* operator=(T* lp) noexcept {
    if (p != lp) {
      if (lp) lp->AddRef();
      T* old = p;
      p = lp;
      if (old) old->Release();
    }
    return p;
  }
  T* operator=(const CComPtr& lp) noexcept { return *this = lp.p; }
  T* operator=(CComPtr&& lp) noexcept {
    if (this != std::addressof(lp)) {
      T* old = p;
      p = lp.p;
      lp.p = nullptr;
      if (old) old->Release();
    }
    return p;
  }
  template <class Q, class = std::enable_if_t<std::is_base_of_v<T, Q> && !std::is_same_v<T, Q>>>
  T* operator=(const CComPtr<Q>& lp) noexcept {
    return *this = static_cast<T*>(lp.p);
  }

  operator T*() const noexcept { return p; }
  T& operator*() const {
    if (!p) _com_issue_error(E_POINTER);
    return *p;
  }
  // A call through an empty pointer raises E_POINTER rather than crashing.
  T* operator->() const {
    if (!p) _com_issue_error(E_POINTER);
    return p;
  }
  T** operator&() noexcept {
    ATLASSERT(p == nullptr && "CComPtr::operator& on a non-empty pointer");
    return &p;
  }
  bool operator!() const noexcept { return p == nullptr; }
  bool operator==(T* pT) const noexcept { return p == pT; }
  bool operator!=(T* pT) const noexcept { return p != pT; }
  bool operator<(T* pT) const noexcept { return p < pT; }

  // Releases the reference (the pointer becomes empty).
  void Release() noexcept {
    T* old = p;
    if (old) {
      p = nullptr;
      old->Release();
    }
  }
  // Whether both reach the same object (compared through IUnknown).
  bool IsEqualObject(IUnknown* pOther) const noexcept {
    if (!p && !pOther) return true;
    if (!p || !pOther) return false;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    p->QueryInterface(__uuidof(IUnknown), (void**)&a);
    pOther->QueryInterface(__uuidof(IUnknown), (void**)&b);
    const bool same = a == b && a != nullptr;
    if (a) a->Release();
    if (b) b->Release();
    return same;
  }
  // Takes `p2` over without AddRef.
  void Attach(T* p2) noexcept {
    T* old = p;
    p = p2;
    if (old) old->Release();
  }
  // Hands the reference to the caller.
  T* Detach() noexcept {
    T* pt = p;
    p = nullptr;
    return pt;
  }
  // An AddRef'd copy for an [out] parameter.
  HRESULT CopyTo(T** ppT) const noexcept {
    if (!ppT) return E_POINTER;
    *ppT = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const noexcept {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!p) return E_POINTER;
    return p->QueryInterface(__uuidof(Q), (void**)pp);
  }
  HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
    ATLASSERT(p == nullptr);
    return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, __uuidof(T), (void**)&p);
  }
  HRESULT CoCreateInstance(LPCOLESTR szProgID, IUnknown* pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
    if (!szProgID) return E_INVALIDARG;
    CLSID clsid;
    const HRESULT hr = szProgID[0] == L'{' ? ::CLSIDFromString(szProgID, &clsid) : ::CLSIDFromProgID(szProgID, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, pUnkOuter, dwClsContext);
  }

  T* p;
};

// Queries the interface when constructed or assigned from another one; stays empty when the
// object does not answer it.
template <class T, const IID* piid = &__uuidof(T)>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() noexcept {}
  CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
  CComQIPtr(const CComQIPtr& lp) noexcept : CComPtr<T>(lp.p) {}
  CComQIPtr(CComQIPtr&& lp) noexcept : CComPtr<T>(std::move(lp)) {}
  template <class Q, class = std::enable_if_t<std::is_base_of_v<IUnknown, Q> && !std::is_same_v<Q, T>>>
  CComQIPtr(Q* lp) noexcept {
    if (lp) lp->QueryInterface(*piid, (void**)&this->p);
  }
  template <class Q, class = std::enable_if_t<!std::is_same_v<Q, T>>>
  CComQIPtr(const CComPtr<Q>& lp) noexcept : CComQIPtr(lp.p) {}

  T* operator=(T* lp) noexcept { return CComPtr<T>::operator=(lp); }
  T* operator=(const CComQIPtr& lp) noexcept { return CComPtr<T>::operator=(lp.p); }
  T* operator=(CComQIPtr&& lp) noexcept { return CComPtr<T>::operator=(std::move(lp)); }
  template <class Q, class = std::enable_if_t<std::is_base_of_v<IUnknown, Q> && !std::is_same_v<Q, T>>>
  T* operator=(Q* lp) noexcept {
    T* queried = nullptr;
    if (lp) lp->QueryInterface(*piid, (void**)&queried);
    this->Attach(queried);
    return this->p;
  }
  template <class Q, class = std::enable_if_t<!std::is_same_v<Q, T>>>
  T* operator=(const CComPtr<Q>& lp) noexcept {
    return *this = lp.p;
  }
};

// ---------------------------------------------------------------- CComBSTR
// An owned BSTR. NULL is the empty string, as everywhere with BSTRs.
class CComBSTR {
 public:
  CComBSTR() noexcept : m_str(nullptr) {}
  CComBSTR(LPCOLESTR pSrc) : m_str(nullptr) {
    if (pSrc) m_str = Alloc(pSrc, (UINT)std::wcslen(pSrc));
  }
  // `nSize` units of pSrc (or, with a null pSrc, room for them).
  CComBSTR(int nSize, LPCOLESTR pSrc) : m_str(nullptr) {
    if (nSize > 0 || pSrc) m_str = Alloc(pSrc, nSize > 0 ? (UINT)nSize : 0);
  }
  // UTF-8 text.
  CComBSTR(const char* pSrc) : m_str(nullptr) {
    if (pSrc) {
      const std::wstring w = orv::Utf8ToWide(pSrc);
      m_str = Alloc(w.data(), (UINT)w.size());
    }
  }
  CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  // The GUID as text in braces.
  explicit CComBSTR(REFGUID guid) : m_str(nullptr) {
    wchar_t text[39];
    if (StringFromGUID2(guid, text, 39) > 0) m_str = Alloc(text, 38);
  }
  ~CComBSTR() noexcept { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src) {
    if (m_str != src.m_str) {
      BSTR copy = src.Copy();
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& src) noexcept {
    if (this != std::addressof(src)) {
      ::SysFreeString(m_str);
      m_str = src.m_str;
      src.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR pSrc) {
    if (pSrc != m_str) {
      BSTR copy = pSrc ? Alloc(pSrc, (UINT)std::wcslen(pSrc)) : nullptr;
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(const char* pSrc) { return *this = CComBSTR(pSrc); }

  unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }
  operator BSTR() const noexcept { return m_str; }
  // The slot for an [out] or [in, out] BSTR; what it holds is handed over as it is.
  BSTR* operator&() noexcept { return &m_str; }
  bool operator!() const noexcept { return m_str == nullptr; }

  // A new copy the caller frees.
  BSTR Copy() const {
    if (!m_str) return nullptr;
    return Alloc(m_str, ::SysStringLen(m_str));
  }
  HRESULT CopyTo(BSTR* pbstr) const {
    if (!pbstr) return E_POINTER;
    *pbstr = nullptr;
    if (!m_str) return S_OK;
    *pbstr = ::SysAllocStringLen(m_str, ::SysStringLen(m_str));
    return *pbstr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT CopyTo(VARIANT* pvarDest) const {
    if (!pvarDest) return E_POINTER;
    BSTR copy = nullptr;
    const HRESULT hr = CopyTo(&copy);
    if (FAILED(hr)) return hr;
    ::VariantClear(pvarDest);
    pvarDest->vt = VT_BSTR;
    pvarDest->bstrVal = copy;
    return S_OK;
  }
  // Takes `src` over.
  void Attach(BSTR src) noexcept {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  BSTR Detach() noexcept {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() noexcept {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }

  HRESULT Append(LPCOLESTR lpsz, int nLen) {
    if (!lpsz || nLen <= 0) return S_OK;
    const UINT n1 = Length();
    BSTR joined = ::SysAllocStringLen(nullptr, n1 + (UINT)nLen);
    if (!joined) return E_OUTOFMEMORY;
    if (n1) std::memcpy(joined, m_str, n1 * sizeof(OLECHAR));
    std::memcpy(joined + n1, lpsz, (size_t)nLen * sizeof(OLECHAR));
    ::SysFreeString(m_str);
    m_str = joined;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR lpsz) { return lpsz ? Append(lpsz, (int)std::wcslen(lpsz)) : S_OK; }
  HRESULT Append(const CComBSTR& bstrSrc) { return Append(bstrSrc.m_str, (int)bstrSrc.Length()); }
  HRESULT Append(wchar_t ch) { return Append(&ch, 1); }
  HRESULT Append(const char* lpsz) {
    if (!lpsz) return S_OK;
    const std::wstring w = orv::Utf8ToWide(lpsz);
    return Append(w.data(), (int)w.size());
  }
  HRESULT AppendBSTR(BSTR p) { return Append(p, (int)::SysStringLen(p)); }

  CComBSTR& operator+=(const CComBSTR& s) {
    if (FAILED(Append(s))) _com_issue_error(E_OUTOFMEMORY);
    return *this;
  }
  CComBSTR& operator+=(LPCOLESTR s) {
    if (FAILED(Append(s))) _com_issue_error(E_OUTOFMEMORY);
    return *this;
  }

  // Texts compare by their units; NULL equals the empty string.
  bool operator==(const CComBSTR& other) const noexcept { return Compare(m_str, Length(), other.m_str, other.Length()) == 0; }
  bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }
  bool operator==(LPCOLESTR other) const noexcept {
    return Compare(m_str, Length(), other, other ? (UINT)std::wcslen(other) : 0) == 0;
  }
  bool operator!=(LPCOLESTR other) const noexcept { return !(*this == other); }
  bool operator<(const CComBSTR& other) const noexcept { return Compare(m_str, Length(), other.m_str, other.Length()) < 0; }

  BSTR m_str;

 private:
  static BSTR Alloc(const OLECHAR* s, UINT n) {
    BSTR b = ::SysAllocStringLen(s, n);
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    return b;
  }
  static int Compare(const OLECHAR* a, UINT la, const OLECHAR* b, UINT lb) noexcept {
    const UINT n = la < lb ? la : lb;
    const int c = n ? std::wmemcmp(a, b, n) : 0;
    return c != 0 ? c : (la < lb ? -1 : la > lb ? 1 : 0);
  }
};

// ---------------------------------------------------------------- CComVariant
// A VARIANT that owns its value, with the same type choices as _variant_t: 32-bit integers are
// VT_I4 (VT_INT only when asked), 64-bit ones VT_I8 (`long` is 64-bit here), bool VT_BOOL,
// double VT_R8, texts VT_BSTR, interfaces AddRef'd.
class CComVariant : public ::tagVARIANT {
 public:
  CComVariant() noexcept { Init(); }
  ~CComVariant() noexcept { ::VariantClear(this); }

  CComVariant(const VARIANT& src) {
    Init();
    InternalCopy(&src);
  }
  CComVariant(const CComVariant& src) {
    Init();
    InternalCopy(&src);
  }
  CComVariant(CComVariant&& src) noexcept {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
    src.Init();
  }
  CComVariant(LPCOLESTR s) {
    Init();
    SetString(s);
  }
  // UTF-8 text.
  CComVariant(const char* s) {
    Init();
    if (s) {
      const std::wstring w = orv::Utf8ToWide(s);
      vt = VT_BSTR;
      bstrVal = ::SysAllocStringLen(w.data(), (UINT)w.size());
      if (!bstrVal) Fail(E_OUTOFMEMORY);
    } else {
      vt = VT_BSTR;
      bstrVal = nullptr;
    }
  }
  CComVariant(const CComBSTR& s) {
    Init();
    vt = VT_BSTR;
    bstrVal = s.Copy();
  }
  CComVariant(bool b) noexcept {
    Init();
    vt = VT_BOOL;
    boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  }
  // VT_I4, or VT_INT, VT_ERROR or VT_BOOL when asked.
  CComVariant(int32_t n, VARTYPE vtSrc = VT_I4) {
    Init();
    switch (vtSrc) {
      case VT_I4: vt = VT_I4; lVal = n; break;
      case VT_INT: vt = VT_INT; intVal = n; break;
      case VT_ERROR: vt = VT_ERROR; scode = n; break;
      case VT_BOOL: vt = VT_BOOL; boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
      default: Fail(E_INVALIDARG);
    }
  }
  // VT_I2, or VT_BOOL when asked.
  CComVariant(int16_t n, VARTYPE vtSrc = VT_I2) {
    Init();
    if (vtSrc == VT_BOOL) {
      vt = VT_BOOL;
      boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (vtSrc == VT_I2) {
      vt = VT_I2;
      iVal = n;
    } else {
      Fail(E_INVALIDARG);
    }
  }
  CComVariant(BYTE n) noexcept {
    Init();
    vt = VT_UI1;
    bVal = n;
  }
  CComVariant(char n) noexcept {
    Init();
    vt = VT_I1;
    cVal = n;
  }
  CComVariant(uint16_t n) noexcept {
    Init();
    vt = VT_UI2;
    uiVal = n;
  }
  // VT_UI4, or VT_UINT when asked.
  CComVariant(uint32_t n, VARTYPE vtSrc = VT_UI4) {
    Init();
    if (vtSrc == VT_UINT) {
      vt = VT_UINT;
      uintVal = n;
    } else if (vtSrc == VT_UI4) {
      vt = VT_UI4;
      ulVal = n;
    } else {
      Fail(E_INVALIDARG);
    }
  }
  CComVariant(int64_t n) noexcept {
    Init();
    vt = VT_I8;
    llVal = n;
  }
  CComVariant(uint64_t n) noexcept {
    Init();
    vt = VT_UI8;
    ullVal = n;
  }
  CComVariant(long long n) noexcept : CComVariant((int64_t)n) {}
  CComVariant(unsigned long long n) noexcept : CComVariant((uint64_t)n) {}
  CComVariant(float f) noexcept {
    Init();
    vt = VT_R4;
    fltVal = f;
  }
  // VT_R8, or VT_DATE when asked.
  CComVariant(double d, VARTYPE vtSrc = VT_R8) {
    Init();
    if (vtSrc != VT_R8 && vtSrc != VT_DATE) Fail(E_INVALIDARG);
    vt = vtSrc;
    dblVal = d;
  }
  CComVariant(const CY& cy) noexcept {
    Init();
    vt = VT_CY;
    cyVal = cy;
  }
  CComVariant(IDispatch* p) noexcept {
    Init();
    vt = VT_DISPATCH;
    pdispVal = p;
    if (p) p->AddRef();
  }
  CComVariant(IUnknown* p) noexcept {
    Init();
    vt = VT_UNKNOWN;
    punkVal = p;
    if (p) p->AddRef();
  }
  // A copy of the array, as VT_ARRAY | its element type.
  CComVariant(const SAFEARRAY* psa) {
    Init();
    if (!psa) Fail(E_INVALIDARG);
    VARTYPE elem = VT_EMPTY;
    HRESULT hr = ::SafeArrayGetVartype(const_cast<SAFEARRAY*>(psa), &elem);
    SAFEARRAY* copy = nullptr;
    if (SUCCEEDED(hr)) hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(psa), &copy);
    if (FAILED(hr)) Fail(hr);
    vt = (VARTYPE)(VT_ARRAY | elem);
    parray = copy;
  }

  CComVariant& operator=(const CComVariant& src) {
    if (this != &src) InternalCopy(&src);
    return *this;
  }
  CComVariant& operator=(const VARIANT& src) {
    if (static_cast<const VARIANT*>(this) != &src) InternalCopy(&src);
    return *this;
  }
  CComVariant& operator=(CComVariant&& src) noexcept {
    if (this != std::addressof(src)) {
      ::VariantClear(this);
      std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&src), sizeof(VARIANT));
      src.Init();
    }
    return *this;
  }
  template <class V, class = std::enable_if_t<std::is_constructible_v<CComVariant, V&&> &&
                                               !std::is_base_of_v<VARIANT, std::decay_t<V>>>>
  CComVariant& operator=(V&& value) {
    return *this = CComVariant(std::forward<V>(value));
  }

  bool operator==(const VARIANT& other) const noexcept { return Equal(*this, other); }
  bool operator!=(const VARIANT& other) const noexcept { return !Equal(*this, other); }

  HRESULT Clear() noexcept { return ::VariantClear(this); }
  // Replaces the value with a copy of `src`; on failure this is VT_ERROR holding the HRESULT.
  HRESULT Copy(const VARIANT* src) {
    if (!src) return E_POINTER;
    return InternalCopyNoThrow(src);
  }
  // Takes `pSrc`'s value over; `pSrc` becomes VT_EMPTY.
  HRESULT Attach(VARIANT* pSrc) noexcept {
    if (!pSrc) return E_INVALIDARG;
    if (pSrc == this) return S_OK;
    const HRESULT hr = Clear();
    if (FAILED(hr)) return hr;
    std::memcpy(static_cast<VARIANT*>(this), pSrc, sizeof(VARIANT));
    pSrc->vt = VT_EMPTY;
    return S_OK;
  }
  // Hands the value to `pDest` (cleared first); this becomes VT_EMPTY.
  HRESULT Detach(VARIANT* pDest) noexcept {
    if (!pDest) return E_POINTER;
    if (pDest == this) return S_OK;
    const HRESULT hr = ::VariantClear(pDest);
    if (FAILED(hr)) return hr;
    std::memcpy(pDest, static_cast<VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return S_OK;
  }
  // Converts in place, or from `pSrc` into this. On failure this is left as it was.
  HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr) noexcept {
    VARIANT* self = this;
    return ::VariantChangeType(self, pSrc ? pSrc : self, 0, vtNew);
  }
  HRESULT CopyTo(BSTR* pstrDest) const {
    if (!pstrDest) return E_POINTER;
    *pstrDest = nullptr;
    if (vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    if (!bstrVal) return S_OK;
    *pstrDest = ::SysAllocStringLen(bstrVal, ::SysStringLen(bstrVal));
    return *pstrDest ? S_OK : E_OUTOFMEMORY;
  }

 private:
  void Init() noexcept { std::memset(static_cast<VARIANT*>(this), 0, sizeof(VARIANT)); }
  [[noreturn]] static void Fail(HRESULT hr) { _com_issue_error(hr); }
  void SetString(LPCOLESTR s) {
    vt = VT_BSTR;
    bstrVal = nullptr;
    if (s) {
      bstrVal = ::SysAllocString(s);
      if (!bstrVal) Fail(E_OUTOFMEMORY);
    }
  }
  HRESULT InternalCopyNoThrow(const VARIANT* src) noexcept {
    const HRESULT hr = ::VariantCopy(this, src);
    if (FAILED(hr)) {
      ::VariantClear(this);
      vt = VT_ERROR;
      scode = hr;
    }
    return hr;
  }
  void InternalCopy(const VARIANT* src) {
    const HRESULT hr = InternalCopyNoThrow(src);
    if (FAILED(hr)) Fail(hr);
  }
  static bool Equal(const VARIANT& a, const VARIANT& b) noexcept { return orv::com::SameVariant(a, b); }
};
static_assert(sizeof(CComVariant) == sizeof(VARIANT), "CComVariant adds no data to VARIANT");

// ---------------------------------------------------------------- CComSafeArray
// The element types a one-dimensional SAFEARRAY is made of, with their VT.
template <class T>
struct _ATL_AutomationType;
#define ORV_ATL_AUTOMATION_TYPE(T, vt_)       \
  template <>                                 \
  struct _ATL_AutomationType<T> {             \
    static constexpr VARTYPE type = vt_;      \
  };
ORV_ATL_AUTOMATION_TYPE(BYTE, VT_UI1)
ORV_ATL_AUTOMATION_TYPE(CHAR, VT_I1)
ORV_ATL_AUTOMATION_TYPE(SHORT, VT_I2)
ORV_ATL_AUTOMATION_TYPE(LONG, VT_I4)
ORV_ATL_AUTOMATION_TYPE(ULONG, VT_UI4)
ORV_ATL_AUTOMATION_TYPE(LONGLONG, VT_I8)
ORV_ATL_AUTOMATION_TYPE(DOUBLE, VT_R8)
ORV_ATL_AUTOMATION_TYPE(VARIANT, VT_VARIANT)
ORV_ATL_AUTOMATION_TYPE(BSTR, VT_BSTR)
ORV_ATL_AUTOMATION_TYPE(IUnknown*, VT_UNKNOWN)
ORV_ATL_AUTOMATION_TYPE(IDispatch*, VT_DISPATCH)
#undef ORV_ATL_AUTOMATION_TYPE

// An owned one-dimensional SAFEARRAY of T. The array stays locked while it is held here, so its
// data does not move under GetAt's references; Detach unlocks it. Elements are owned: a BSTR, a
// VARIANT or an interface stored with SetAt is copied (or AddRef'd) unless bCopy is FALSE.
template <class T, VARTYPE _vartype = _ATL_AutomationType<T>::type>
class CComSafeArray {
 public:
  CComSafeArray() noexcept : m_psa(nullptr) {}
  explicit CComSafeArray(ULONG ulCount, LONG lLBound = 0) : m_psa(nullptr) {
    const HRESULT hr = Create(ulCount, lLBound);
    if (FAILED(hr)) _com_issue_error(hr);
  }
  CComSafeArray(const SAFEARRAY* psaSrc) : m_psa(nullptr) {
    const HRESULT hr = CopyFrom(psaSrc);
    if (FAILED(hr)) _com_issue_error(hr);
  }
  CComSafeArray(const CComSafeArray& src) : m_psa(nullptr) {
    if (src.m_psa) {
      const HRESULT hr = CopyFrom(src.m_psa);
      if (FAILED(hr)) _com_issue_error(hr);
    }
  }
  CComSafeArray(CComSafeArray&& src) noexcept : m_psa(src.m_psa) { src.m_psa = nullptr; }
  ~CComSafeArray() noexcept { Destroy(); }

  CComSafeArray& operator=(const CComSafeArray& src) {
    if (this != &src) {
      const HRESULT hr = src.m_psa ? CopyFrom(src.m_psa) : Destroy();
      if (FAILED(hr)) _com_issue_error(hr);
    }
    return *this;
  }
  CComSafeArray& operator=(CComSafeArray&& src) noexcept {
    if (this != &src) {
      Destroy();
      m_psa = src.m_psa;
      src.m_psa = nullptr;
    }
    return *this;
  }

  HRESULT Create(ULONG ulCount = 0, LONG lLBound = 0) noexcept {
    Destroy();
    m_psa = ::SafeArrayCreateVector(_vartype, lLBound, ulCount);
    if (!m_psa) return E_OUTOFMEMORY;
    return ::SafeArrayLock(m_psa);
  }
  HRESULT Destroy() noexcept {
    if (!m_psa) return S_OK;
    ::SafeArrayUnlock(m_psa);
    const HRESULT hr = ::SafeArrayDestroy(m_psa);
    m_psa = nullptr;
    return hr;
  }
  // Takes a one-dimensional array of this element type over.
  HRESULT Attach(SAFEARRAY* psaSrc) noexcept {
    if (!psaSrc) return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(psaSrc, &vt)) || vt != _vartype || ::SafeArrayGetDim(psaSrc) != 1)
      return E_INVALIDARG;
    Destroy();
    m_psa = psaSrc;
    return ::SafeArrayLock(m_psa);
  }
  SAFEARRAY* Detach() noexcept {
    SAFEARRAY* p = m_psa;
    if (p) ::SafeArrayUnlock(p);
    m_psa = nullptr;
    return p;
  }
  HRESULT CopyFrom(const SAFEARRAY* psaSrc) noexcept {
    if (!psaSrc) return E_INVALIDARG;
    SAFEARRAY* copy = nullptr;
    const HRESULT hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(psaSrc), &copy);
    if (FAILED(hr)) return hr;
    const HRESULT attached = Attach(copy);
    if (FAILED(attached)) ::SafeArrayDestroy(copy);
    return attached;
  }
  // A copy the caller destroys (NULL when this holds nothing).
  HRESULT CopyTo(SAFEARRAY** ppArray) const noexcept {
    if (!ppArray) return E_POINTER;
    *ppArray = nullptr;
    return m_psa ? ::SafeArrayCopy(m_psa, ppArray) : S_OK;
  }

  ULONG GetCount() const noexcept {
    if (!m_psa) return 0;
    return (ULONG)((LONGLONG)GetUpperBound() - GetLowerBound() + 1);
  }
  LONG GetLowerBound() const noexcept {
    LONG b = 0;
    if (m_psa) ::SafeArrayGetLBound(m_psa, 1, &b);
    return b;
  }
  LONG GetUpperBound() const noexcept {
    LONG b = -1;
    if (m_psa) ::SafeArrayGetUBound(m_psa, 1, &b);
    return b;
  }
  VARTYPE GetType() const noexcept { return _vartype; }

  // The element at index (counted from the lower bound); raises DISP_E_BADINDEX outside.
  T& GetAt(LONG lIndex) const {
    const LONG lower = GetLowerBound();
    if (!m_psa || lIndex < lower || (LONGLONG)lIndex - lower >= (LONGLONG)GetCount()) _com_issue_error(DISP_E_BADINDEX);
    return static_cast<T*>(m_psa->pvData)[lIndex - lower];
  }
  T& operator[](LONG lIndex) const { return GetAt(lIndex); }

  HRESULT SetAt(LONG lIndex, const T& t, BOOL bCopy = TRUE) {
    const LONG lower = GetLowerBound();
    if (!m_psa || lIndex < lower || (LONGLONG)lIndex - lower >= (LONGLONG)GetCount()) return DISP_E_BADINDEX;
    T& slot = static_cast<T*>(m_psa->pvData)[lIndex - lower];
    if constexpr (std::is_same_v<T, BSTR>) {
      BSTR copy = bCopy && t ? ::SysAllocStringLen(t, ::SysStringLen(t)) : t;
      if (bCopy && t && !copy) return E_OUTOFMEMORY;
      ::SysFreeString(slot);
      slot = copy;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
      if (bCopy) return ::VariantCopy(&slot, &t);
      const HRESULT hr = ::VariantClear(&slot);
      if (FAILED(hr)) return hr;
      slot = t;
    } else if constexpr (std::is_pointer_v<T>) {
      if (bCopy && t) t->AddRef();
      if (slot) slot->Release();
      slot = t;
    } else {
      slot = t;
    }
    return S_OK;
  }
  // One element more at the end (an empty array is made first when there is none).
  HRESULT Add(const T& t, BOOL bCopy = TRUE) {
    HRESULT hr = m_psa ? Resize(GetCount() + 1, GetLowerBound()) : Create(1, 0);
    if (SUCCEEDED(hr)) hr = SetAt(GetUpperBound(), t, bCopy);
    return hr;
  }
  // New size (new elements zeroed) and lower bound.
  HRESULT Resize(ULONG ulCount, LONG lLBound = 0) noexcept {
    if (!m_psa) return Create(ulCount, lLBound);
    ::SafeArrayUnlock(m_psa);
    SAFEARRAYBOUND bound{ulCount, lLBound};
    const HRESULT hr = ::SafeArrayRedim(m_psa, &bound);
    ::SafeArrayLock(m_psa);
    return hr;
  }

  operator SAFEARRAY*() const noexcept { return m_psa; }
  SAFEARRAY** GetSafeArrayPtr() noexcept { return &m_psa; }

  SAFEARRAY* m_psa;
};

}  // namespace ATL

using namespace ATL;

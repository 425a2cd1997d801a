// The snapshot enumerator of the object framework, one template for IEnumVARIANT, IEnumConnections,
// IEnumConnectionPoints and their kind:
//
//   typedef CComObject<CComEnum<IEnumVARIANT, &__uuidof(IEnumVARIANT), VARIANT, _Copy<VARIANT>>> EnumVar;
//   EnumVar* e; EnumVar::CreateInstance(&e); e->Init(first, last, nullptr, AtlFlagCopy); ...
//
// Init copies the items (AtlFlagCopy), takes them over (AtlFlagTakeOwnership, an array made with
// new[]; or the vector overload), or refers to them while `pUnk` keeps them alive (AtlFlagNoCopy).
// The items never change afterwards; Clone shares them and starts at the same position. Next hands
// out copies made by the Copy policy: S_OK when all `celt` were fetched, else S_FALSE with the
// count. The position is guarded by a private lock that is never held while items are copied, so
// no lock is held while a copy calls into an item's object.
#pragma once

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "OrvAtlCom.h"

#ifndef ORV_ATL_HIDDEN
#define ORV_ATL_HIDDEN __attribute__((visibility("hidden")))
#endif

namespace ATL ORV_ATL_HIDDEN {

// ---------------------------------------------------------------- copy policies
// copy: makes *dest an independent copy of *src (dest is initialised); init: prepares a
// destination; destroy: frees what a copy holds.
template <class T>
struct _Copy {
  static HRESULT copy(T* dest, const T* src) {
    *dest = *src;
    return S_OK;
  }
  static void init(T*) {}
  static void destroy(T*) {}
};

template <>
struct _Copy<VARIANT> {
  static HRESULT copy(VARIANT* dest, const VARIANT* src) {
    dest->vt = VT_EMPTY;
    return VariantCopy(dest, src);
  }
  static void init(VARIANT* p) { VariantInit(p); }
  static void destroy(VARIANT* p) { VariantClear(p); }
};

template <>
struct _Copy<CONNECTDATA> {
  static HRESULT copy(CONNECTDATA* dest, const CONNECTDATA* src) {
    *dest = *src;
    if (dest->pUnk) dest->pUnk->AddRef();
    return S_OK;
  }
  static void init(CONNECTDATA* p) {
    p->pUnk = nullptr;
    p->dwCookie = 0;
  }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
    p->pUnk = nullptr;
  }
};

template <>
struct _Copy<LPOLESTR> {
  static HRESULT copy(LPOLESTR* dest, const LPOLESTR* src) {
    *dest = nullptr;
    if (!*src) return S_OK;
    const size_t bytes = (wcslen(*src) + 1) * sizeof(OLECHAR);
    *dest = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*dest) return E_OUTOFMEMORY;
    std::memcpy(*dest, *src, bytes);
    return S_OK;
  }
  static void init(LPOLESTR* p) { *p = nullptr; }
  static void destroy(LPOLESTR* p) {
    CoTaskMemFree(*p);
    *p = nullptr;
  }
};

// Interface pointers (IConnectionPoint*, IUnknown*, ...): an AddRef'd copy.
template <class T>
struct _CopyInterface {
  static HRESULT copy(T** dest, T* const* src) {
    *dest = *src;
    if (*dest) (*dest)->AddRef();
    return S_OK;
  }
  static void init(T** p) { *p = nullptr; }
  static void destroy(T** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};

enum CComEnumFlags {
  AtlFlagNoCopy = 0,
  AtlFlagTakeOwnership = 2,
  AtlFlagCopy = 3,
};

// ---------------------------------------------------------------- the enumerator
template <class Base, const IID* piid, class T, class Copy>
class ATL_NO_VTABLE CComEnumImpl : public Base {
 public:
  CComEnumImpl() = default;
  CComEnumImpl(const CComEnumImpl&) = delete;
  CComEnumImpl& operator=(const CComEnumImpl&) = delete;
  virtual ~CComEnumImpl() {
    if (m_spUnk) m_spUnk->Release();
  }

  STDMETHOD(Next)(ULONG celt, T* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    size_t start, count;
    {
      std::lock_guard<std::mutex> lock(m_posLock);
      start = m_pos;
      count = std::min<size_t>(celt, Size() - m_pos);
      m_pos += count;
    }
    for (size_t i = 0; i < count; ++i) {
      Copy::init(&rgelt[i]);
      const HRESULT hr = Copy::copy(&rgelt[i], &m_begin[start + i]);
      if (FAILED(hr)) {
        for (size_t k = 0; k <= i; ++k) Copy::destroy(&rgelt[k]);
        for (size_t k = 0; k <= i; ++k) Copy::init(&rgelt[k]);
        return hr;
      }
    }
    if (pceltFetched) *pceltFetched = (ULONG)count;
    return count == celt ? S_OK : S_FALSE;
  }

  STDMETHOD(Skip)(ULONG celt) override {
    std::lock_guard<std::mutex> lock(m_posLock);
    const size_t count = std::min<size_t>(celt, Size() - m_pos);
    m_pos += count;
    return count == celt ? S_OK : S_FALSE;
  }

  STDMETHOD(Reset)() override {
    std::lock_guard<std::mutex> lock(m_posLock);
    m_pos = 0;
    return S_OK;
  }

  STDMETHOD(Clone)(Base** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    CComEnumImpl* sibling = nullptr;
    IUnknown* holder = nullptr;
    HRESULT hr = CreateSibling(&sibling, &holder);
    if (FAILED(hr)) return hr;
    sibling->m_items = m_items;
    sibling->m_begin = m_begin;
    sibling->m_end = m_end;
    sibling->m_spUnk = m_spUnk;
    if (m_spUnk) m_spUnk->AddRef();
    {
      std::lock_guard<std::mutex> lock(m_posLock);
      sibling->m_pos = m_pos;
    }
    hr = holder->QueryInterface(*piid, reinterpret_cast<void**>(ppEnum));
    holder->Release();
    return hr;
  }

  // The items of [begin, end). With AtlFlagNoCopy the caller keeps them alive for the enumerator's
  // life and passes the object that holds them as `pUnk` (AddRef'd here). Call it once.
  HRESULT Init(T* begin, T* end, IUnknown* pUnk, CComEnumFlags flags = AtlFlagNoCopy) {
    if ((!begin && begin != end) || end < begin) return E_INVALIDARG;
    if (flags == AtlFlagNoCopy) {
      m_begin = begin;
      m_end = end;
      m_spUnk = pUnk;
      if (m_spUnk) m_spUnk->AddRef();
      return S_OK;
    }
    std::vector<T> items;
    try {
      items.reserve((size_t)(end - begin));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (flags == AtlFlagTakeOwnership) {
      for (T* p = begin; p != end; ++p) items.push_back(*p);
      delete[] begin;
      return Init(std::move(items));
    }
    for (T* p = begin; p != end; ++p) {
      items.emplace_back();
      Copy::init(&items.back());
      const HRESULT hr = Copy::copy(&items.back(), p);
      if (FAILED(hr)) {
        for (T& item : items) Copy::destroy(&item);
        return hr;
      }
    }
    return Init(std::move(items));
  }

  // Takes over items that are already copies (each is freed with Copy::destroy at the end).
  HRESULT Init(std::vector<T>&& items) {
    try {
      m_items = std::make_shared<Items>();
    } catch (const std::bad_alloc&) {
      for (T& item : items) Copy::destroy(&item);
      return E_OUTOFMEMORY;
    }
    m_items->items = std::move(items);
    m_begin = m_items->items.data();
    m_end = m_begin + m_items->items.size();
    return S_OK;
  }

 protected:
  // Makes an uninitialised enumerator of the same class; `holder` gets its owning reference.
  virtual HRESULT CreateSibling(CComEnumImpl** sibling, IUnknown** holder) = 0;

 private:
  struct Items {
    std::vector<T> items;
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
      for (T& item : items) Copy::destroy(&item);
    }
  };

  size_t Size() const { return (size_t)(m_end - m_begin); }

  std::shared_ptr<Items> m_items;  // shared with clones
  T* m_begin = nullptr;
  T* m_end = nullptr;
  IUnknown* m_spUnk = nullptr;  // keeps AtlFlagNoCopy items alive
  std::mutex m_posLock;
  size_t m_pos = 0;
};

template <class Base, const IID* piid, class T, class Copy, class ThreadModel = CComObjectThreadModel>
class ATL_NO_VTABLE CComEnum : public CComEnumImpl<Base, piid, T, Copy>, public CComObjectRootEx<ThreadModel> {
 public:
  typedef CComEnum<Base, piid, T, Copy, ThreadModel> _CComEnum;
  typedef CComEnumImpl<Base, piid, T, Copy> _CComEnumBase;

  BEGIN_COM_MAP(_CComEnum)
  COM_INTERFACE_ENTRY_IID(*piid, _CComEnumBase)
  END_COM_MAP()

 protected:
  HRESULT CreateSibling(_CComEnumBase** sibling, IUnknown** holder) override {
    CComObject<_CComEnum>* p = nullptr;
    const HRESULT hr = CComObject<_CComEnum>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    *sibling = p;
    *holder = static_cast<_CComEnumBase*>(p);
    return S_OK;
  }
};

}  // namespace ATL

using namespace ATL;

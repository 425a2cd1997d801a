// Connection points of the object framework.
//
//   class CFoo : public CComObjectRootEx<CComMultiThreadModel>, ...,
//                public IConnectionPointContainerImpl<CFoo>,
//                public IConnectionPointImpl<CFoo, &__uuidof(IFooEvents)> {
//     BEGIN_COM_MAP(CFoo) ... COM_INTERFACE_ENTRY(IConnectionPointContainer) END_COM_MAP()
//     BEGIN_CONNECTION_POINT_MAP(CFoo)
//       CONNECTION_POINT_ENTRY(__uuidof(IFooEvents))
//     END_CONNECTION_POINT_MAP()
//   };
//
// CONNECTION_POINT_ENTRY names the same IID object as the IConnectionPointImpl base (the same
// `__uuidof(...)` or the same named constant); it selects that base at compile time.
//
// Each connection point is a COM object of its own identity (QueryInterface answers IUnknown and
// IConnectionPoint) whose references are references on its owner. Its sinks live in `m_vec`,
// guarded by the owner's object lock (T::Lock): a sink's cookie is its slot + 1, so a freed slot is
// reused by the next Advise. Advise and Unadvise are virtual, so an owner may override them and call
// these versions. The owner's lock is never held while a sink is queried or released.
#pragma once

#include <new>
#include <vector>

#include "OrvAtlCom.h"
#include "OrvAtlEnum.h"

#ifndef ORV_ATL_HIDDEN
#define ORV_ATL_HIDDEN __attribute__((visibility("hidden")))
#endif

namespace ATL ORV_ATL_HIDDEN {

// ---------------------------------------------------------------- sink arrays
// A growable array of sinks. Not locked: the owner's lock guards it.
class CComDynamicUnkArray {
 public:
  // What Advise answers when Add cannot take another sink.
  static constexpr HRESULT kAddFailure = E_OUTOFMEMORY;

  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

  // Puts the sink (not AddRef'd here) into the first free slot; its cookie, or 0 when the array
  // cannot grow.
  DWORD Add(IUnknown* pUnk) {
    if (!pUnk) return 0;
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (!m_slots[i]) {
        m_slots[i] = pUnk;
        return (DWORD)(i + 1);
      }
    }
    if (m_slots.size() >= kMaxSlots) return 0;
    try {
      m_slots.push_back(pUnk);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return (DWORD)m_slots.size();
  }
  // Empties the cookie's slot (the sink is not released here); FALSE when it holds nothing.
  BOOL Remove(DWORD dwCookie) {
    if (dwCookie == 0 || dwCookie > m_slots.size() || !m_slots[dwCookie - 1]) return FALSE;
    m_slots[dwCookie - 1] = nullptr;
    return TRUE;
  }
  IUnknown* GetUnknown(DWORD dwCookie) const {
    return (dwCookie == 0 || dwCookie > m_slots.size()) ? nullptr : m_slots[dwCookie - 1];
  }
  // The cookie of a slot met while walking [begin, end), or of the slot holding *pp; 0 for none.
  DWORD GetCookie(IUnknown** pp) const {
    if (!pp) return 0;
    if (!m_slots.empty() && pp >= m_slots.data() && pp < m_slots.data() + m_slots.size())
      return *pp ? (DWORD)(pp - m_slots.data() + 1) : 0;
    if (!*pp) return 0;
    for (size_t i = 0; i < m_slots.size(); ++i)
      if (m_slots[i] == *pp) return (DWORD)(i + 1);
    return 0;
  }
  // Every slot, the empty ones (null) included.
  IUnknown** begin() { return m_slots.data(); }
  IUnknown** end() { return m_slots.data() + m_slots.size(); }
  int GetSize() const { return (int)m_slots.size(); }
  IUnknown* GetAt(int i) const { return (i < 0 || (size_t)i >= m_slots.size()) ? nullptr : m_slots[(size_t)i]; }
  void clear() { m_slots.clear(); }

 private:
  static constexpr size_t kMaxSlots = 0x7FFFFFFF;
  std::vector<IUnknown*> m_slots;
};

// A fixed array of nMaxSize sinks; Advise beyond it gives CONNECT_E_ADVISELIMIT.
template <unsigned int nMaxSize>
class CComUnkArray {
  static_assert(nMaxSize > 0, "a sink array holds at least one sink");

 public:
  static constexpr HRESULT kAddFailure = CONNECT_E_ADVISELIMIT;

  CComUnkArray() = default;
  CComUnkArray(const CComUnkArray&) = delete;
  CComUnkArray& operator=(const CComUnkArray&) = delete;

  DWORD Add(IUnknown* pUnk) {
    if (!pUnk) return 0;
    for (unsigned int i = 0; i < nMaxSize; ++i) {
      if (!m_arr[i]) {
        m_arr[i] = pUnk;
        return i + 1;
      }
    }
    return 0;
  }
  BOOL Remove(DWORD dwCookie) {
    if (dwCookie == 0 || dwCookie > nMaxSize || !m_arr[dwCookie - 1]) return FALSE;
    m_arr[dwCookie - 1] = nullptr;
    return TRUE;
  }
  IUnknown* GetUnknown(DWORD dwCookie) const {
    return (dwCookie == 0 || dwCookie > nMaxSize) ? nullptr : m_arr[dwCookie - 1];
  }
  DWORD GetCookie(IUnknown** pp) const {
    if (!pp) return 0;
    if (pp >= m_arr && pp < m_arr + nMaxSize) return *pp ? (DWORD)(pp - m_arr + 1) : 0;
    if (!*pp) return 0;
    for (unsigned int i = 0; i < nMaxSize; ++i)
      if (m_arr[i] == *pp) return i + 1;
    return 0;
  }
  IUnknown** begin() { return m_arr; }
  IUnknown** end() { return m_arr + nMaxSize; }
  int GetSize() const { return (int)nMaxSize; }
  IUnknown* GetAt(int i) const { return (i < 0 || (unsigned int)i >= nMaxSize) ? nullptr : m_arr[i]; }
  void clear() {
    for (auto& p : m_arr) p = nullptr;
  }

 private:
  IUnknown* m_arr[nMaxSize] = {};
};

// ---------------------------------------------------------------- locating a connection point
// What the connection-point map reaches in its owner: the point and its IID.
class OrvConnectionPointLocator {
 public:
  virtual IConnectionPoint* OrvGetConnectionPoint() = 0;
  virtual const IID& OrvGetConnectionIID() const = 0;

 protected:
  ~OrvConnectionPointLocator() = default;
};

// One locator type per IID object, so that CONNECTION_POINT_ENTRY(iid) selects its base.
template <const IID* piid>
class _ICPLocator : public OrvConnectionPointLocator {
 protected:
  ~_ICPLocator() = default;
};

template <class T>
struct _ATL_CONNMAP_ENTRY {
  OrvConnectionPointLocator* (*locate)(T* owner);  // null ends the map
};

#define BEGIN_CONNECTION_POINT_MAP(x)                                                         \
  typedef x _OrvConnMapClass;                                                                 \
  static const ::ATL::_ATL_CONNMAP_ENTRY<x>* GetConnMap(int* pnEntries) {                     \
    static const ::ATL::_ATL_CONNMAP_ENTRY<x> _entries[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                           \
  {[](_OrvConnMapClass* owner) -> ::ATL::OrvConnectionPointLocator* {                         \
    return static_cast<::ATL::_ICPLocator<&(iid)>*>(owner);                                   \
  }},
#define END_CONNECTION_POINT_MAP()                                                            \
  {nullptr}                                                                                   \
  }                                                                                           \
  ;                                                                                           \
  if (pnEntries) *pnEntries = (int)(sizeof(_entries) / sizeof(_entries[0])) - 1;              \
  return _entries;                                                                            \
  }

// ---------------------------------------------------------------- the connection point
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class ATL_NO_VTABLE IConnectionPointImpl : public _ICPLocator<piid> {
 public:
  IConnectionPointImpl() : m_point(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
  virtual ~IConnectionPointImpl() {
    // The owner is going: nobody else can reach the array any more.
    for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp) {
      if (*pp) {
        IUnknown* sink = *pp;
        *pp = nullptr;
        sink->Release();
      }
    }
  }

  // ---- IConnectionPoint (reached through the point object, see OrvGetConnectionPoint)
  STDMETHOD(GetConnectionInterface)(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = *piid;
    return S_OK;
  }

  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = nullptr;
    return OwnerUnknown()->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(ppCPC));
  }

  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie) *pdwCookie = 0;
    if (!pUnkSink || !pdwCookie) return E_POINTER;
    IUnknown* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || !sink)
      return CONNECT_E_CANNOTCONNECT;
    T* owner = static_cast<T*>(this);
    owner->Lock();
    const DWORD cookie = m_vec.Add(sink);
    owner->Unlock();
    if (cookie == 0) {
      sink->Release();
      return CDV::kAddFailure;
    }
    *pdwCookie = cookie;
    return S_OK;
  }

  STDMETHOD(Unadvise)(DWORD dwCookie) {
    T* owner = static_cast<T*>(this);
    owner->Lock();
    IUnknown* sink = m_vec.GetUnknown(dwCookie);
    if (sink) m_vec.Remove(dwCookie);
    owner->Unlock();
    if (!sink) return CONNECT_E_NOCONNECTION;
    sink->Release();
    return S_OK;
  }

  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    typedef CComObject<CComEnum<IEnumConnections, &__uuidof(IEnumConnections), CONNECTDATA, _Copy<CONNECTDATA>>>
        Enum;
    Enum* e = nullptr;
    if (FAILED(Enum::CreateInstance(&e)) || !e) return E_OUTOFMEMORY;
    e->AddRef();

    std::vector<CONNECTDATA> items;
    bool failed = false;
    T* owner = static_cast<T*>(this);
    owner->Lock();
    try {
      items.reserve((size_t)(m_vec.end() - m_vec.begin()));
      for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp) {
        if (!*pp) continue;
        items.push_back(CONNECTDATA{*pp, m_vec.GetCookie(pp)});
        (*pp)->AddRef();  // the snapshot's own reference, so a later Unadvise cannot free it
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    owner->Unlock();

    HRESULT hr = failed ? E_OUTOFMEMORY : e->Init(std::move(items));
    if (SUCCEEDED(hr)) hr = e->QueryInterface(__uuidof(IEnumConnections), reinterpret_cast<void**>(ppEnum));
    e->Release();
    return FAILED(hr) ? (hr == E_NOINTERFACE ? E_OUTOFMEMORY : hr) : S_OK;
  }

  // ---- the locator
  IConnectionPoint* OrvGetConnectionPoint() override { return &m_point; }
  const IID& OrvGetConnectionIID() const override { return *piid; }

  // The sinks, each the result of QueryInterface(*piid) on what Advise was given. Read and change
  // only under T::Lock().
  CDV m_vec;

 private:
  IUnknown* OwnerUnknown() { return static_cast<T*>(this)->GetUnknown(); }

  // The point's own COM face: its identity is its own, its references are the owner's.
  class Point final : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* impl) : m_impl(impl) {}
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      if (riid == __uuidof(IUnknown) || riid == __uuidof(IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return m_impl->OwnerUnknown()->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return m_impl->OwnerUnknown()->Release(); }
    STDMETHOD(GetConnectionInterface)(IID* pIID) override { return m_impl->GetConnectionInterface(pIID); }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
      return m_impl->GetConnectionPointContainer(ppCPC);
    }
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override { return m_impl->Advise(pUnkSink, pdwCookie); }
    STDMETHOD(Unadvise)(DWORD dwCookie) override { return m_impl->Unadvise(dwCookie); }
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override { return m_impl->EnumConnections(ppEnum); }

   private:
    IConnectionPointImpl* m_impl;
  };

  Point m_point;
};

// ---------------------------------------------------------------- the container
template <class T>
class ATL_NO_VTABLE IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    typedef CComObject<CComEnum<IEnumConnectionPoints, &__uuidof(IEnumConnectionPoints), IConnectionPoint*,
                                _CopyInterface<IConnectionPoint>>>
        Enum;
    std::vector<IConnectionPoint*> points;
    try {
      for (const _ATL_CONNMAP_ENTRY<T>* e = T::GetConnMap(nullptr); e->locate; ++e)
        points.push_back(e->locate(static_cast<T*>(this))->OrvGetConnectionPoint());
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    Enum* en = nullptr;
    if (FAILED(Enum::CreateInstance(&en)) || !en) return E_OUTOFMEMORY;
    en->AddRef();
    HRESULT hr = en->Init(points.data(), points.data() + points.size(), nullptr, AtlFlagCopy);
    if (SUCCEEDED(hr)) hr = en->QueryInterface(__uuidof(IEnumConnectionPoints), reinterpret_cast<void**>(ppEnum));
    en->Release();
    return hr;
  }

  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (const _ATL_CONNMAP_ENTRY<T>* e = T::GetConnMap(nullptr); e->locate; ++e) {
      OrvConnectionPointLocator* locator = e->locate(static_cast<T*>(this));
      if (locator->OrvGetConnectionIID() == riid) {
        IConnectionPoint* point = locator->OrvGetConnectionPoint();
        point->AddRef();
        *ppCP = point;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

}  // namespace ATL

using namespace ATL;

// The object framework's core: thread models, the object root, the COM map, the object wrappers
// and creators (plain, aggregated, class objects), the standard class factory, the coclass base,
// error reporting and the IDispatch implementation over a type library.
//
// A class is written as
//
//   class ATL_NO_VTABLE CFoo : public CComObjectRootEx<CComMultiThreadModel>,
//                              public CComCoClass<CFoo, &CLSID_Foo>,
//                              public IDispatchImpl<IFoo, &__uuidof(IFoo), &LIBID_FooLib, 1, 0> {
//    public:
//     DECLARE_REGISTRY_RESOURCEID(103)
//     BEGIN_COM_MAP(CFoo)
//       COM_INTERFACE_ENTRY(IFoo)
//       COM_INTERFACE_ENTRY(IDispatch)
//     END_COM_MAP()
//     DECLARE_PROTECT_FINAL_CONSTRUCT()
//     HRESULT FinalConstruct();
//     void FinalRelease();
//   };
//   OBJECT_ENTRY_AUTO(CLSID_Foo, CFoo)
//
// and created as CComObject<CFoo> (or CComAggObject<CFoo> inside an outer object). Every live
// object holds one lock on the module; class objects hold none. No exception is caught on the
// class's behalf: its COM methods catch their own.
#pragma once

#include <atomic>
#include <new>
#include <typeinfo>

#include "OrvAtlPtr.h"
#include "OrvCom.h"
#include "OrvComDef.h"
#include "OrvTypeLib.h"

namespace ATL ORV_ATL_HIDDEN {

// ---------------------------------------------------------------- module lock and live objects
// The module's lock count (one per live object and per LockServer(TRUE)). It exists before and
// after the module object, so objects made during static initialisation are counted too.
LONG AtlModuleLock() noexcept;
LONG AtlModuleUnlock() noexcept;
LONG AtlModuleGetLockCount() noexcept;

namespace orvdetail {
// The live-object counter of a class, by its C++ name (see test/OrvAtlTest.h).
std::atomic<LONG>& LiveObjectCounter(const std::type_info& type) noexcept;
template <class T>
inline std::atomic<LONG>& LiveObjects() noexcept {
  static std::atomic<LONG>& counter = LiveObjectCounter(typeid(T));
  return counter;
}
// Made and destroyed by every object wrapper: the one instrumented path of every creation.
template <class T>
inline void CountObject(LONG delta) noexcept {
  LiveObjects<T>().fetch_add(delta, std::memory_order_relaxed);
}
// An object's reference count while it is being destroyed: no AddRef/Release pair can bring it
// back to 0 and delete it twice.
constexpr LONG kDestroyingRefCount = -(0x7FFFFFFF / 2);
}  // namespace orvdetail

// ---------------------------------------------------------------- thread models
// Every apartment is the multithreaded one, so the thread models differ only in the object lock.
class CComMultiThreadModelNoCS {
 public:
  static ULONG WINAPI Increment(LONG volatile* p) noexcept { return (ULONG)InterlockedIncrement(p); }
  static ULONG WINAPI Decrement(LONG volatile* p) noexcept { return (ULONG)InterlockedDecrement(p); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
 public:
  static ULONG WINAPI Increment(LONG volatile* p) noexcept { return (ULONG)InterlockedIncrement(p); }
  static ULONG WINAPI Decrement(LONG volatile* p) noexcept { return (ULONG)InterlockedDecrement(p); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComAutoCriticalSection AutoDeleteCriticalSection;
  typedef CComCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

typedef CComMultiThreadModel CComGlobalsThreadModel;
typedef CComMultiThreadModel CComObjectThreadModel;

// ---------------------------------------------------------------- COM map entries
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef HRESULT(WINAPI _ATL_CREATORARGFUNC)(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw);
// A simple entry's dw: the function that turns the class's `this` into the interface pointer.
typedef void*(WINAPI* _ATL_CASTFUNC)(void* pThis);

// One row of a COM map. A simple row (pFunc == _ATL_SIMPLEMAPENTRY) answers its IID with the
// interface pointer its cast function gives; another row calls pFunc (a null piid: for any IID).
// The table ends with a row whose pFunc is null.
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  DWORD_PTR dw;
  _ATL_CREATORARGFUNC* pFunc;
};
#define _ATL_SIMPLEMAPENTRY ((::ATL::_ATL_CREATORARGFUNC*)1)

// ---------------------------------------------------------------- object root
class CComObjectRootBase {
 public:
  CComObjectRootBase() noexcept : m_dwRef(0), m_pOuterUnknown(nullptr) {}
  CComObjectRootBase(const CComObjectRootBase&) = delete;
  CComObjectRootBase& operator=(const CComObjectRootBase&) = delete;

  // Hooks a class may hide with its own.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  HRESULT _AtlInitialConstruct() { return S_OK; }
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void _AtlFinalRelease() {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}
  // Called with true when the module starts and false when it goes.
  static void WINAPI ObjectMain(bool /*bStarting*/) {}
  void SetVoid(void* /*pv*/) {}

  // QueryInterface over a COM map: IUnknown through the first row; E_POINTER for a null ppv;
  // E_NOINTERFACE (and NULL) when no row answers.
  static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                               void** ppvObject) noexcept;

  // The outer object of an aggregated one.
  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) { return m_pOuterUnknown->QueryInterface(iid, ppvObject); }

  std::atomic<LONG> m_dwRef;
  IUnknown* m_pOuterUnknown;
};

template <class ThreadModel>
class CComObjectRootEx;

// Holds an object's lock for its scope.
template <class ThreadModel>
class CComObjectLockT {
 public:
  explicit CComObjectLockT(CComObjectRootEx<ThreadModel>* p) noexcept : m_p(p) {
    if (m_p) m_p->Lock();
  }
  ~CComObjectLockT() noexcept {
    if (m_p) m_p->Unlock();
  }
  CComObjectLockT(const CComObjectLockT&) = delete;
  CComObjectLockT& operator=(const CComObjectLockT&) = delete;

 private:
  CComObjectRootEx<ThreadModel>* m_p;
};

// The root of every class: an atomic reference count and a re-entrant object lock.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  typedef typename ThreadModel::AutoCriticalSection _CritSec;
  typedef CComObjectLockT<ThreadModel> ObjectLock;

  ULONG InternalAddRef() noexcept { return (ULONG)(m_dwRef.fetch_add(1, std::memory_order_relaxed) + 1); }
  ULONG InternalRelease() noexcept { return (ULONG)(m_dwRef.fetch_sub(1, std::memory_order_acq_rel) - 1); }
  void Lock() noexcept { m_critsec.Lock(); }
  void Unlock() noexcept { m_critsec.Unlock(); }

 private:
  _CritSec m_critsec;
};

// ---------------------------------------------------------------- COM map macros
#define ORV_ATL_CAST_ENTRY(iid, ...) \
  {&(iid), reinterpret_cast<DWORD_PTR>(&_ComMapClass::template _OrvCastTo<__VA_ARGS__>), _ATL_SIMPLEMAPENTRY},

#define BEGIN_COM_MAP(x)                                                                                  \
 public:                                                                                                  \
  typedef x _ComMapClass;                                                                                 \
  /* The interface pointer of `pThis` (the class's own this) as Itf, reached through Via. */              \
  template <class _OrvItf, class _OrvVia = _OrvItf>                                                       \
  static void* WINAPI _OrvCastTo(void* pThis) noexcept {                                                  \
    return static_cast<_OrvItf*>(static_cast<_OrvVia*>(static_cast<_ComMapClass*>(pThis)));              \
  }                                                                                                       \
  template <auto _OrvMember>                                                                              \
  static HRESULT WINAPI _OrvDelegateTo(void* pThis, REFIID iid, void** ppvObject, DWORD_PTR) {            \
    IUnknown* _orvInner = static_cast<_ComMapClass*>(pThis)->*_OrvMember;                                 \
    return _orvInner ? _orvInner->QueryInterface(iid, ppvObject) : E_NOINTERFACE;                         \
  }                                                                                                       \
  template <class _OrvBase>                                                                               \
  static HRESULT WINAPI _OrvChainTo(void* pThis, REFIID iid, void** ppvObject, DWORD_PTR) {               \
    _OrvBase* _orvBase = static_cast<_ComMapClass*>(pThis);                                               \
    return ::ATL::CComObjectRootBase::InternalQueryInterface(_orvBase, _OrvBase::_GetEntries(), iid,      \
                                                             ppvObject);                                  \
  }                                                                                                       \
  IUnknown* _GetRawUnknown() noexcept {                                                                   \
    return static_cast<IUnknown*>(reinterpret_cast<::ATL::_ATL_CASTFUNC>(_GetEntries()[0].dw)(this));     \
  }                                                                                                       \
  IUnknown* GetUnknown() noexcept { return _GetRawUnknown(); }                                            \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) noexcept {                                \
    return ::ATL::CComObjectRootBase::InternalQueryInterface(this, _GetEntries(), iid, ppvObject);        \
  }                                                                                                       \
  static const ::ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() noexcept {                                  \
    static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {

// The first row must be a plain interface: it answers IUnknown.
#define COM_INTERFACE_ENTRY(x) ORV_ATL_CAST_ENTRY(__uuidof(x), x)
#define COM_INTERFACE_ENTRY_IID(iid, x) ORV_ATL_CAST_ENTRY(iid, x)
// x reached through x2, for an interface the class inherits more than once.
#define COM_INTERFACE_ENTRY2(x, x2) ORV_ATL_CAST_ENTRY(__uuidof(x), x, x2)
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) ORV_ATL_CAST_ENTRY(iid, x, x2)
// Delegates `iid` to an inner object held in member `punk` (IUnknown* or CComPtr<IUnknown>).
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk) {&(iid), 0, &_ComMapClass::template _OrvDelegateTo<&_ComMapClass::punk>},
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk) {nullptr, 0, &_ComMapClass::template _OrvDelegateTo<&_ComMapClass::punk>},
// Calls func(pThis, iid, ppv, dw); S_OK answers, a failure ends the search (the _BLIND form is
// asked for every IID and only S_OK stops the search).
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&(iid), (DWORD_PTR)(dw), func},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func) {nullptr, (DWORD_PTR)(dw), func},
// Continues with the COM map of a base class.
#define COM_INTERFACE_ENTRY_CHAIN(classname) {nullptr, 0, &_ComMapClass::template _OrvChainTo<classname>},

#define END_COM_MAP()                                                               \
  {nullptr, 0, nullptr}};                                                           \
  return _entries;                                                                  \
  }                                                                                 \
  /* One AddRef/Release/QueryInterface for every interface of the class, which the  \
     object wrapper (CComObject, CComAggObject...) implements. */                   \
  STDMETHOD_(ULONG, AddRef)() = 0;                                                  \
  STDMETHOD_(ULONG, Release)() = 0;                                                 \
  STDMETHOD(QueryInterface)(REFIID, void**) = 0;                                    \
  template <class _OrvQ>                                                            \
  HRESULT QueryInterface(_OrvQ** pp) {                                              \
    return QueryInterface(__uuidof(_OrvQ), (void**)pp);                             \
  }

// ---------------------------------------------------------------- object wrappers
// A creatable object: locks the module while it lives; its destructor runs FinalRelease, then
// unlocks.
template <class Base>
class CComObject : public Base {
 public:
  typedef Base _BaseClass;

  explicit CComObject(void* = nullptr) noexcept {
    AtlModuleLock();
    orvdetail::CountObject<Base>(1);
  }
  virtual ~CComObject() noexcept {
    this->m_dwRef.store(orvdetail::kDestroyingRefCount, std::memory_order_relaxed);
    this->FinalRelease();
    AtlModuleUnlock();
    orvdetail::CountObject<Base>(-1);
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override { return this->_InternalQueryInterface(iid, ppvObject); }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), (void**)pp);
  }

  // A new object with no reference yet (the caller AddRefs it), its FinalConstruct run. When
  // FinalConstruct fails the object goes the way of a last Release and its HRESULT is returned.
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

// Runs the construction hooks of a new object (reference count 0 before and after).
template <class T>
inline HRESULT OrvAtlConstruct(T* p) {
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) hr = p->FinalConstruct();
  if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
  p->InternalFinalConstructRelease();
  return hr;
}

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  CComObject<Base>* p = new (std::nothrow) CComObject<Base>();
  if (!p) return E_OUTOFMEMORY;
  p->SetVoid(nullptr);
  const HRESULT hr = OrvAtlConstruct(p);
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return hr;
}

// An object that does not lock the module: class objects and the framework's helpers.
template <class Base>
class CComObjectNoLock : public Base {
 public:
  typedef Base _BaseClass;

  explicit CComObjectNoLock(void* = nullptr) noexcept { orvdetail::CountObject<Base>(1); }
  virtual ~CComObjectNoLock() noexcept {
    this->m_dwRef.store(orvdetail::kDestroyingRefCount, std::memory_order_relaxed);
    this->FinalRelease();
    orvdetail::CountObject<Base>(-1);
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override { return this->_InternalQueryInterface(iid, ppvObject); }
};

// A class object kept by the module's object map. It holds no lock on the module: only live
// objects and LockServer do, so DllCanUnloadNow is not held up by the module's own cache.
template <class Base>
class CComObjectCached : public CComObjectNoLock<Base> {
 public:
  explicit CComObjectCached(void* pv = nullptr) noexcept : CComObjectNoLock<Base>(pv) {}
};

// The object inside an aggregate: its IUnknown methods are the outer object's.
template <class Base>
class CComContainedObject : public Base {
 public:
  typedef Base _BaseClass;

  explicit CComContainedObject(void* pv) noexcept { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

  STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override { return this->OuterQueryInterface(iid, ppvObject); }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), (void**)pp);
  }
  IUnknown* GetControllingUnknown() noexcept { return this->m_pOuterUnknown; }
};

// An aggregated object. Its own (inner) IUnknown answers IUnknown itself and counts the
// aggregate's references; every other IID goes to the contained object's COM map, whose
// interfaces AddRef, Release and QueryInterface through the outer object.
template <class contained>
class CComAggObject : public IUnknown, public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;

  explicit CComAggObject(void* pv) noexcept : m_contained(pv) {
    AtlModuleLock();
    orvdetail::CountObject<contained>(1);
  }
  virtual ~CComAggObject() noexcept {
    this->m_dwRef.store(orvdetail::kDestroyingRefCount, std::memory_order_relaxed);
    FinalRelease();
    AtlModuleUnlock();
    orvdetail::CountObject<contained>(-1);
  }

  HRESULT _AtlInitialConstruct() { return m_contained._AtlInitialConstruct(); }
  HRESULT FinalConstruct() {
    m_contained.InternalFinalConstructAddRef();
    const HRESULT hr = m_contained.FinalConstruct();
    m_contained.InternalFinalConstructRelease();
    return hr;
  }
  HRESULT _AtlFinalConstruct() { return m_contained._AtlFinalConstruct(); }
  void FinalRelease() { m_contained.FinalRelease(); }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (InlineIsEqualGUID(iid, __uuidof(IUnknown))) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), (void**)pp);
  }

  // A new aggregate inside `pUnkOuter` with no reference yet; see CComObject::CreateInstance.
  static HRESULT WINAPI CreateInstance(LPUNKNOWN pUnkOuter, CComAggObject<contained>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!pUnkOuter) return CLASS_E_NOAGGREGATION;
    CComAggObject<contained>* p = new (std::nothrow) CComAggObject<contained>(pUnkOuter);
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    const HRESULT hr = OrvAtlConstruct(p);
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return hr;
  }

  CComContainedObject<contained> m_contained;
};

// ---------------------------------------------------------------- creators
// Makes a T1 (constructed with pv), runs its construction hooks and queries it for riid. Any
// failure destroys the object the way a last Release would, and is returned.
template <class T1>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T1* p = new (std::nothrow) T1(pv);
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(pv);
    HRESULT hr = OrvAtlConstruct(p);
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
  }
};

// T1 without an outer object (pv null), T2 with one.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

#define DECLARE_AGGREGATABLE(x)                                                           \
 public:                                                                                  \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,                   \
                              ::ATL::CComCreator<::ATL::CComAggObject<x>>> _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x)                                                       \
 public:                                                                                  \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,                   \
                              ::ATL::CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x)                                                      \
 public:                                                                                  \
  typedef ::ATL::CComCreator2<::ATL::CComFailCreator<E_FAIL>,                             \
                              ::ATL::CComCreator<::ATL::CComAggObject<x>>> _CreatorClass;
// Holds one reference across FinalConstruct, so that a FinalConstruct that hands out and releases
// its own interfaces does not destroy the object under construction.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                         \
  void InternalFinalConstructAddRef() { InternalAddRef(); }       \
  void InternalFinalConstructRelease() { InternalRelease(); }
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
 public:                                  \
  virtual IUnknown* GetControllingUnknown() { return GetUnknown(); }
#define DECLARE_CLASSFACTORY_EX(cf) \
  typedef ::ATL::CComCreator<::ATL::CComObjectCached<cf>> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactory)

// ---------------------------------------------------------------- class factory
// The standard class object: makes objects with the class's creator (set by SetVoid).
class ATL_NO_VTABLE CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  // E_POINTER for a null ppvObj; CLASS_E_NOAGGREGATION for an outer object with any IID but
  // IUnknown (and, from the creator, for an outer object when the class cannot be aggregated).
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter && !InlineIsEqualGUID(riid, __uuidof(IUnknown))) return CLASS_E_NOAGGREGATION;
    if (!m_pfnCreateInstance) return E_UNEXPECTED;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }
  // The module's lock, so a client can keep the module while it holds no object.
  STDMETHOD(LockServer)(BOOL fLock) override {
    if (fLock) {
      AtlModuleLock();
    } else {
      AtlModuleUnlock();
    }
    return S_OK;
  }
  void SetVoid(void* pv) noexcept { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// ---------------------------------------------------------------- error reporting
// Fills the thread's error information: a new error object with the IID as its GUID, the class's
// ProgID as its source (left empty when the class is not registered) and the description; then
// returns hRes (0 gives DISP_E_EXCEPTION).
HRESULT WINAPI AtlReportError(const CLSID& clsid, LPCOLESTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept;
// The description as UTF-8.
HRESULT WINAPI AtlReportError(const CLSID& clsid, LPCSTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept;
// The description from string resource nID of this module (empty when there is none).
HRESULT WINAPI AtlReportError(const CLSID& clsid, UINT nID, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept;

// S_OK for the listed IIDs, S_FALSE for any other.
template <const IID*... piids>
class ATL_NO_VTABLE ISupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return ((InlineIsEqualGUID(riid, *piids)) || ...) ? S_OK : S_FALSE;
  }
};

// ---------------------------------------------------------------- coclass base
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)

  static const CLSID& WINAPI GetObjectCLSID() noexcept { return *pclsid; }
  static LPCOLESTR WINAPI GetObjectDescription() noexcept { return nullptr; }

  // AtlReportError for this class.
  static HRESULT WINAPI Error(LPCOLESTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept {
    return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
  }
  static HRESULT WINAPI Error(LPCSTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept {
    return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
  }
  static HRESULT WINAPI Error(UINT nID, const IID& iid = GUID_NULL, HRESULT hRes = 0) noexcept {
    return AtlReportError(GetObjectCLSID(), nID, iid, hRes);
  }

  // A new object of the class (inside punkOuter when given) asked for Q.
  template <class Q>
  static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
    return T::_CreatorClass::CreateInstance(punkOuter, __uuidof(Q), (void**)pp);
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), (void**)pp);
  }
};

// ---------------------------------------------------------------- IDispatch over a type library
// The library a module's DECLARE_LIBID names; the default of IDispatchImpl.
struct _AtlModuleLibid {
  static GUID m_libid;
};

// The type info of one interface, loaded at first use and kept. It comes from the module's own
// TYPELIB 1 when that is the library asked for, otherwise from the registered library.
class CComTypeInfoHolder {
 public:
  const GUID* m_pguid;
  const GUID* m_plibid;
  WORD m_wMajor;
  WORD m_wMinor;
  std::atomic<ITypeInfo*> m_pInfo;

  // AddRef'd.
  HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept;
  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) noexcept;
  // Calls the member through the interface at pInstance.
  HRESULT Invoke(void* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                 VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) noexcept;
};

// IDispatch for a dual interface T, delegating GetIDsOfNames and Invoke to its type info with this
// object's T as the interface. An unknown DISPID gives DISP_E_MEMBERNOTFOUND, a riid other than
// IID_NULL DISP_E_UNKNOWNINTERFACE.
template <class T, const IID* piid = &__uuidof(T), const GUID* plibid = &_AtlModuleLibid::m_libid, WORD wMajor = 1,
          WORD wMinor = 0, class tihclass = CComTypeInfoHolder>
class ATL_NO_VTABLE IDispatchImpl : public T {
 public:
  typedef tihclass _tihclass;

  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
    return _tih.GetTypeInfo(itinfo, lcid, pptinfo);
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) override {
    return _tih.GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
  }
  STDMETHOD(Invoke)(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                    VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
    return _tih.Invoke(static_cast<T*>(this), dispidMember, riid, lcid, wFlags, pdispparams, pvarResult, pexcepinfo,
                       puArgErr);
  }

 protected:
  static inline tihclass _tih = {piid, plibid, wMajor, wMinor, {nullptr}};
};

}  // namespace ATL

using namespace ATL;

// Test aids of the COM runtime: module registration, class overrides, a counting class factory
// and the runtime's inspection counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "OrvCom.h"
#include "OrvHandleTable.h"
#include "test/OrvWinTest.h"

// ---------------------------------------------------------------- registration
// dlopen a module (Windows-form or absolute Linux path) and call its DllRegisterServer or
// DllUnregisterServer. A module that does not load gives 0x8007007E, a missing export
// CO_E_ERRORINDLL, otherwise the export's own HRESULT. Failures of the load and of the look-up
// leave error information (description, source "OrvRegisterModule") on the thread.
ORV_EXTERN_C ORV_TEST_API HRESULT OrvRegisterModule(const wchar_t* path);
ORV_EXTERN_C ORV_TEST_API HRESULT OrvUnregisterModule(const wchar_t* path);

// Where a registration call stopped; the regsvr tool turns it into its exit code.
enum OrvModuleCallStage : int {
  OrvModuleCallDone = 0,        // the export ran and returned S_OK/S_FALSE
  OrvModuleCallLoad = 1,        // the module did not load (or its DllMain refused)
  OrvModuleCallEntryPoint = 2,  // the export is missing
  OrvModuleCallExport = 3,      // the export returned a failure
};
// The call behind OrvRegisterModule/OrvUnregisterModule, telling where it stopped.
ORV_EXTERN_C ORV_TEST_API HRESULT OrvCallModuleRegistration(const wchar_t* path, BOOL unregister, int* stage);

// ---------------------------------------------------------------- inspection
struct OrvComClassCounters {
  uint64_t classObjectRequests;  // CoGetClassObject calls for the CLSID (CoCreateInstance's included)
  uint64_t creations;            // CoCreateInstance calls that succeeded
  uint64_t loads;                // module loads made on behalf of the CLSID
  uint64_t canUnloadQueries;     // DllCanUnloadNow calls made for the CLSID's module
  HRESULT lastCanUnloadNow;      // the last answer; meaningful when canUnloadQueries > 0
};
// Counters of one CLSID since the last reset (OrvTestResetPlatformState resets them too).
ORV_TEST_API OrvComClassCounters OrvComTestClassCounters(REFCLSID clsid);
ORV_TEST_API void OrvComTestResetCounters();
// Modules loaded by the runtime in this process (they are never unloaded).
ORV_TEST_API size_t OrvComTestLoadedModuleCount();
// Entries of the in-process class table (CoRegisterClassObject minus CoRevokeClassObject).
ORV_TEST_API size_t OrvComTestRegisteredClassCount();
// The calling thread's COM-initialisation count.
ORV_TEST_API ULONG OrvComTestInitCount();
// Whether the calling thread's error-information slot holds an object (the slot is not cleared).
ORV_TEST_API bool OrvComTestThreadHasErrorInfo();
// Live global-memory handles (GlobalAlloc minus GlobalFree, streams' blocks included).
inline size_t OrvComTestLiveGlobalHandles() { return OrvTestLiveHandleCount((int)orv::HandleKind::GlobalMemory); }

// ---------------------------------------------------------------- fakes
// Registers a class object in the in-process class table for the scope (the calling thread must
// have initialised COM). Classes registered this way shadow the registry's.
class OrvScopedClassOverride {
 public:
  OrvScopedClassOverride(REFCLSID clsid, IUnknown* classObject) {
    hr_ = CoRegisterClassObject(clsid, classObject, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
  }
  ~OrvScopedClassOverride() {
    if (SUCCEEDED(hr_)) CoRevokeClassObject(cookie_);
  }
  OrvScopedClassOverride(const OrvScopedClassOverride&) = delete;
  OrvScopedClassOverride& operator=(const OrvScopedClassOverride&) = delete;

  HRESULT hr() const { return hr_; }
  DWORD cookie() const { return cookie_; }

 private:
  HRESULT hr_;
  DWORD cookie_ = 0;
};

// Counters shared by a counting factory and the objects it made (objects may outlive it).
struct OrvCountingFactoryState {
  std::atomic<LONG> createCalls{0};
  std::atomic<LONG> liveObjects{0};
  std::atomic<LONG> locks{0};
  std::atomic<HRESULT> failWith{S_OK};
};

template <class T>
class OrvCountingClassFactory;

// A minimal free-threaded COM object answering IUnknown and each of `Itfs` (list the most derived
// interfaces; their bases other than IUnknown are not answered). Made by a counting factory, or
// with `new` (it then starts with one reference).
template <class First, class... Rest>
class OrvTestObject : public First, public Rest... {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(First)) {
      *ppv = static_cast<First*>(this);
    } else {
      ((*ppv == nullptr && riid == __uuidof(Rest) ? (void)(*ppv = static_cast<Rest*>(this)) : (void)0), ...);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  // The current reference count (for assertions).
  ULONG References() const { return refs_.load(); }

 protected:
  OrvTestObject() = default;
  virtual ~OrvTestObject() {
    if (state_) state_->liveObjects.fetch_sub(1);
  }

 private:
  template <class>
  friend class OrvCountingClassFactory;
  std::shared_ptr<OrvCountingFactoryState> state_;
  std::atomic<ULONG> refs_{1};
};

// A class factory that makes `new T()` (T derives from OrvTestObject) and counts CreateInstance
// calls, live objects and LockServer. It is owned by the test: its reference count only counts,
// so it must outlive every registration and every holder.
template <class T>
class OrvCountingClassFactory final : public IClassFactory {
 public:
  OrvCountingClassFactory() : state_(std::make_shared<OrvCountingFactoryState>()) {}
  OrvCountingClassFactory(const OrvCountingClassFactory&) = delete;
  OrvCountingClassFactory& operator=(const OrvCountingClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override { return refs_.fetch_sub(1) - 1; }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    state_->createCalls.fetch_add(1);
    const HRESULT fail = state_->failWith.load();
    if (FAILED(fail)) return fail;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    object->state_ = state_;
    state_->liveObjects.fetch_add(1);
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    state_->locks.fetch_add(lock ? 1 : -1);
    return S_OK;
  }

  LONG CreateCalls() const { return state_->createCalls.load(); }
  LONG LiveObjects() const { return state_->liveObjects.load(); }
  LONG Locks() const { return state_->locks.load(); }
  // References others hold on the factory (the test's own does not count).
  ULONG References() const { return refs_.load(); }
  // Makes CreateInstance fail with `hr` (S_OK stops it).
  void FailCreateWith(HRESULT hr) { state_->failWith.store(hr); }

 private:
  std::shared_ptr<OrvCountingFactoryState> state_;
  std::atomic<ULONG> refs_{0};
};

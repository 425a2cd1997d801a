// A small in-process COM server for the runtime's tests, written against the COM ABI alone.
#include <atomic>
#include <cstring>
#include <cwctype>
#include <dlfcn.h>
#include <new>
#include <string>

#include "OrvComDef.h"
#include "OrvComTestServer.h"
#include "OrvWin.h"

// Serves two COM classes to the runtime's tests and records what the runtime does with them.
// DllGetClassObject maps a class ID to a shared Factory, which either creates a TestObject or
// refuses with error information. Atomic counters note attaches, class objects, live instances and
// server locks; plain exports and DllCanUnloadNow read them. DllRegisterServer writes the registry
// entries that lead to this module, and DllUnregisterServer removes them.
#define TESTSERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<LONG> g_dllMainCalls{0};
std::atomic<HINSTANCE> g_dllMainInstance{nullptr};
std::atomic<LONG> g_classObjectsMade{0};
std::atomic<LONG> g_liveObjects{0};
std::atomic<LONG> g_locks{0};

// Fills a new error object through ICreateErrorInfo, then attaches its IErrorInfo side to the
// calling thread. Both local references are released here, since SetErrorInfo keeps its own.
HRESULT SetModuleErrorInfo(LPCOLESTR description) {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetSource(const_cast<LPOLESTR>(ORV_TESTSERVER_SOURCE));
  create->SetGUID(__uuidof(IOrvTestServer));
  IErrorInfo* info = nullptr;
  hr = create->QueryInterface(__uuidof(IErrorInfo), (void**)&info);
  if (SUCCEEDED(hr)) {
    hr = SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

// Starts with one reference that belongs to its creator. The destructor is private, so an instance
// can go only through Release, and g_liveObjects follows construction and destruction exactly.
class TestObject final : public IOrvTestServer, public ISupportErrorInfo {
 public:
  TestObject() { g_liveObjects.fetch_add(1); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases derive from IUnknown, so the cast has to choose one. IUnknown is answered through
    // IOrvTestServer each time, which keeps the identity pointer the same for every caller.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IOrvTestServer)) {
      *ppv = static_cast<IOrvTestServer*>(this);
    } else if (riid == __uuidof(ISupportErrorInfo)) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP GetValue(LONG* value, LONG* calls) override {
    // A call without a place for the value is refused before the counter moves, so it does not
    // count.
    if (!value) return E_POINTER;
    *value = 42;
    const LONG n = calls_.fetch_add(1) + 1;
    if (calls) *calls = n;
    return S_OK;
  }
  STDMETHODIMP Fail(HRESULT hr, LPCOLESTR description) override {
    // With a null description the thread's error information is left as it was; hr is returned
    // unchanged either way.
    if (description) SetModuleErrorInfo(description);
    return hr;
  }

  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IOrvTestServer) ? S_OK : S_FALSE;
  }

 private:
  ~TestObject() { g_liveObjects.fetch_sub(1); }
  std::atomic<ULONG> refs_{1};
  std::atomic<LONG> calls_{0};
};

// One class object per class, made at the first request; concurrent first requests agree on it.
class Factory final : public IClassFactory {
 public:
  explicit Factory(bool refuses) : refuses_(refuses) {}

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
  // The class objects live as long as the module, which is never unloaded.
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  // Reaching 0 has no effect here: the count is reported but never destroys the factory.
  STDMETHODIMP_(ULONG) Release() override { return refs_.fetch_sub(1) - 1; }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The refusal comes before the aggregation check, so this class answers E_ACCESSDENIED even
    // when an outer object is passed.
    if (refuses_) {
      SetModuleErrorInfo(ORV_TESTSERVER_REFUSAL);
      return E_ACCESSDENIED;
    }
    if (outer) return CLASS_E_NOAGGREGATION;
    TestObject* object = new (std::nothrow) TestObject();
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Gives up the creator's reference. After a successful query the count goes from 2 to 1 and
    // the caller owns the object; after a failed one it goes from 1 to 0 and the object is
    // deleted.
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    g_locks.fetch_add(lock ? 1 : -1);
    return S_OK;
  }

 private:
  const bool refuses_;
  std::atomic<ULONG> refs_{1};
};

// Slot 0 is for the normal class and slot 1 for the refusing one; both are null until first asked
// for.
std::atomic<Factory*> g_factories[2];

Factory* ClassObject(int index) {
  Factory* f = g_factories[index].load(std::memory_order_acquire);
  if (f) return f;
  Factory* made = new Factory(index == 1);
  // Of several threads that arrive together, one stores its factory. For the others the exchange
  // fails and puts the stored pointer into f, so they delete their own and return the shared one.
  // Only the winner is counted.
  if (g_factories[index].compare_exchange_strong(f, made, std::memory_order_acq_rel)) {
    g_classObjectsMade.fetch_add(1);
    return made;
  }
  delete made;
  return f;
}

std::wstring ClsidText(REFCLSID clsid, bool lowerCase) {
  // The text form of a GUID with its braces is 38 characters, which fits with the terminator.
  wchar_t text[40] = {};
  StringFromGUID2(clsid, text, 40);
  std::wstring s = text;
  if (lowerCase)
    for (wchar_t& c : s) c = (wchar_t)std::towlower(c);
  return s;
}

LONG SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The byte count includes the terminator, so "Both" is stored as 5 characters. A null name sets
  // the key's default value.
  rc = RegSetValueExW(h, name, 0, REG_SZ, (const BYTE*)value.c_str(), (DWORD)((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc;
}

}  // namespace

TESTSERVER_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  // The attach is counted before the file name is looked at, so one that is refused below counts
  // too.
  g_dllMainCalls.fetch_add(1);
  g_dllMainInstance.store(instance);
  // A copy of this module named so refuses to attach, for the runtime's DllMain test.
  Dl_info info{};
  // The address of DllMain itself leads to the file this code was loaded from, so a renamed copy
  // can be told apart at run time.
  if (dladdr((const void*)&DllMain, &info) && info.dli_fname && std::strstr(info.dli_fname, "dllmain-fails"))
    return FALSE;
  return TRUE;
}

TESTSERVER_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  int index;
  if (rclsid == CLSID_OrvTestServer) {
    index = 0;
  } else if (rclsid == CLSID_OrvTestServerRefusing) {
    index = 1;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  // The query adds the caller's reference. An interface the factory lacks gives E_NOINTERFACE and
  // a null pointer.
  return ClassObject(index)->QueryInterface(riid, ppv);
}

TESTSERVER_EXPORT HRESULT DllCanUnloadNow() {
  return g_liveObjects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE;
}

TESTSERVER_EXPORT HRESULT DllRegisterServer() {
  wchar_t path[4096];
  const DWORD n = GetModuleFileNameW(ORV_THIS_MODULE(), path, 4096);
  // A result that fills the whole buffer is treated as a failure, so a cut-off path is never
  // registered.
  if (n == 0 || n >= 4096) return HRESULT_FROM_WIN32(GetLastError());
  const std::wstring server = L"CLSID\\" + ClsidText(CLSID_OrvTestServer, false);
  const std::wstring refusing = L"CLSID\\" + ClsidText(CLSID_OrvTestServerRefusing, true);
  LONG rc = ERROR_SUCCESS;
  // The first failure is kept in rc and turns the later calls into no-ops. Entries written before
  // it stay in place.
  auto set = [&rc](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    if (rc == ERROR_SUCCESS) rc = SetText(key, name, value);
  };
  set(server, nullptr, L"OrvTest Server Class");
  set(server + L"\\InprocServer32", nullptr, path);
  set(server + L"\\InprocServer32", L"ThreadingModel", L"Both");
  set(server + L"\\ProgID", nullptr, ORV_TESTSERVER_PROGID);
  set(server + L"\\VersionIndependentProgID", nullptr, ORV_TESTSERVER_VI_PROGID);
  set(ORV_TESTSERVER_PROGID L"\\CLSID", nullptr, ClsidText(CLSID_OrvTestServer, false));
  set(ORV_TESTSERVER_VI_PROGID L"\\CLSID", nullptr, ClsidText(CLSID_OrvTestServer, false));
  set(ORV_TESTSERVER_VI_PROGID L"\\CurVer", nullptr, ORV_TESTSERVER_PROGID);
  set(refusing + L"\\InprocServer32", nullptr, path);
  return HRESULT_FROM_WIN32(rc);
}

// The refusing class is named in upper case here although it was registered in lower case, so
// removal relies on key names matching regardless of case.
TESTSERVER_EXPORT HRESULT DllUnregisterServer() {
  for (const std::wstring& key : {L"CLSID\\" + ClsidText(CLSID_OrvTestServer, false),
                                  L"CLSID\\" + ClsidText(CLSID_OrvTestServerRefusing, false),
                                  std::wstring(ORV_TESTSERVER_PROGID), std::wstring(ORV_TESTSERVER_VI_PROGID)}) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    // A key that is already gone is accepted, so unregistering twice succeeds; another error stops
    // the loop with the remaining keys untouched.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}

TESTSERVER_EXPORT LONG OrvTestServerDllMainCalls() { return g_dllMainCalls.load(); }
TESTSERVER_EXPORT HINSTANCE OrvTestServerDllMainInstance() { return g_dllMainInstance.load(); }
TESTSERVER_EXPORT LONG OrvTestServerClassObjectsMade() { return g_classObjectsMade.load(); }
TESTSERVER_EXPORT LONG OrvTestServerLiveObjects() { return g_liveObjects.load(); }

TESTSERVER_EXPORT void OrvTestServerSetErrorInfo(LPCOLESTR description) { SetModuleErrorInfo(description); }

TESTSERVER_EXPORT void OrvTestServerThrowComError(HRESULT hr, LPCOLESTR description) {
  IErrorInfo* info = nullptr;
  if (description) {
    SetModuleErrorInfo(description);
    // Fetching the information takes it off the thread again, so it travels with the exception.
    // With a null description, info stays null and the error carries only hr.
    GetErrorInfo(0, &info);
  }
  throw _com_error(hr, info);  // thrown by this module's own code, caught in another
}

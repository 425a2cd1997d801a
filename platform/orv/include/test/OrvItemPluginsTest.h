// Test aids of the item-plugin library.
//
// 1. The module's own aids (exported by OrvItemPluginsLib.so): failure injection in the rewrite of
//    a file, a hook inside the writers' critical section, and the writers' counters. The module
//    is a loadable module, not linked: once activation has loaded it (any CoCreateInstance of one
//    of its classes), OrvLoadItemPluginsTestAids finds them with dlopen(RTLD_NOLOAD) + dlsym.
//
// 2. Recording fakes of both classes, for contract tests of their callers: OrvFakeItemPlugins
//    registers class objects for CLSID_OrvItemPluginFactory and CLSID_OrvItemAudio in the
//    in-process class table for its scope, scripts their answers and records their calls (the
//    path and VARIANT bytes of each WritePicture).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvItemPlugins.h"
#include "test/OrvComTest.h"

// ---------------------------------------------------------------- the module's aids
// Stages of a rewrite that OrvItemPluginsTestFailWrite can make fail: making the copy, saving the
// picture into it (after TagLib saved it), flushing it, renaming it over the file.
enum OrvItemPluginsWriteStage : int {
  OrvItemPluginsStageCopy = 1,
  OrvItemPluginsStageEdit = 2,
  OrvItemPluginsStageFlush = 3,
  OrvItemPluginsStageRename = 4,
};

struct OrvItemPluginsWriterCounts {
  LONG waitingForMutex;     // writers waiting for the process-wide mutex of their file
  LONG waitingForFileLock;  // writers waiting for flock(LOCK_EX) on their file
  LONG inside;              // writers holding both
  LONG maxInside;           // the most writers inside at once since the last reset
  LONG rewrites;            // files replaced by a changed copy since the last reset
};

// Called inside the writers' critical section (both locks held) before the copy is made, with the
// file's Linux path. A test may block in it; nothing else of the module waits on the hook.
typedef void (*OrvItemPluginsWriteHook)(const char* linuxPath, void* context);

ORV_EXTERN_C_BEGIN
// Makes `stage` fail with `hr` in the next `count` rewrites (count 0 stops it).
ORV_TEST_API void OrvItemPluginsTestFailWrite(int stage, HRESULT hr, LONG count);
// Installs the hook (null removes it).
ORV_TEST_API void OrvItemPluginsTestSetWriteHook(OrvItemPluginsWriteHook hook, void* context);
ORV_TEST_API void OrvItemPluginsTestGetWriterCounts(OrvItemPluginsWriterCounts* out);
// Drops the failure injection and the hook, and resets maxInside and rewrites.
ORV_TEST_API void OrvItemPluginsTestReset();
ORV_EXTERN_C_END

struct OrvItemPluginsTestAids {
  decltype(&OrvItemPluginsTestFailWrite) FailWrite = nullptr;
  decltype(&OrvItemPluginsTestSetWriteHook) SetWriteHook = nullptr;
  decltype(&OrvItemPluginsTestGetWriterCounts) GetWriterCounts = nullptr;
  decltype(&OrvItemPluginsTestReset) Reset = nullptr;
};

// Finds the aids in the already loaded module at `modulePath` (Linux path); false when it is not
// loaded or lacks one of them.
inline bool OrvLoadItemPluginsTestAids(const char* modulePath, OrvItemPluginsTestAids& out) {
  out = OrvItemPluginsTestAids{};
  void* module = dlopen(modulePath, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return false;
  out.FailWrite = reinterpret_cast<decltype(out.FailWrite)>(dlsym(module, "OrvItemPluginsTestFailWrite"));
  out.SetWriteHook = reinterpret_cast<decltype(out.SetWriteHook)>(dlsym(module, "OrvItemPluginsTestSetWriteHook"));
  out.GetWriterCounts =
      reinterpret_cast<decltype(out.GetWriterCounts)>(dlsym(module, "OrvItemPluginsTestGetWriterCounts"));
  out.Reset = reinterpret_cast<decltype(out.Reset)>(dlsym(module, "OrvItemPluginsTestReset"));
  // The runtime keeps the module loaded; drop the reference RTLD_NOLOAD added.
  dlclose(module);
  return out.FailWrite && out.SetWriteHook && out.GetWriterCounts && out.Reset;
}

// ---------------------------------------------------------------- recording fakes
namespace orvtest_itemplugins {

struct FakeState {
  struct Write {
    std::wstring path;
    VARTYPE vt = VT_EMPTY;
    std::vector<BYTE> bytes;  // the array's bytes for VT_ARRAY|VT_UI1
  };
  enum class FileAnswer { Audio, Null, NoAudioInterface };

  std::mutex lock;
  // scripts
  std::map<std::wstring, std::vector<BYTE>> pictures;  // ReadPicture: the bytes for a path
  bool hasOddPicture = false;                          // ReadPicture: this VARIANT for every path
  VARIANT oddPicture{};
  HRESULT readResult = S_OK, writeResult = S_OK, createResult = S_OK;
  std::wstring readError, writeError, createError;  // descriptions of the error information
  FileAnswer fileAnswer = FileAnswer::Audio;
  // records
  std::vector<std::wstring> reads;
  std::vector<Write> writes;
  std::vector<std::wstring> createWithFile;
  std::vector<std::wstring> createWithMimeType;
  std::atomic<LONG> liveObjects{0};
  std::atomic<LONG> audioCreations{0};
  std::atomic<LONG> factoryCreations{0};

  ~FakeState() { VariantClear(&oddPicture); }
};

inline HRESULT Fail(HRESULT hr, const std::wstring& description, const IID& iid) {
  ICreateErrorInfo* create = nullptr;
  if (!description.empty() && SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(iid);
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

// Reference counting shared by the fakes.
class FakeBase {
 protected:
  explicit FakeBase(std::shared_ptr<FakeState> state) : state_(std::move(state)) { state_->liveObjects.fetch_add(1); }
  virtual ~FakeBase() { state_->liveObjects.fetch_sub(1); }
  ULONG DoAddRef() { return refs_.fetch_add(1) + 1; }
  ULONG DoRelease() {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  std::shared_ptr<FakeState> state_;

 private:
  std::atomic<ULONG> refs_{1};
};

// An object a factory may hand out that is no audio object.
class FakeOther final : public IUnknown, FakeBase {
 public:
  explicit FakeOther(std::shared_ptr<FakeState> state) : FakeBase(std::move(state)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }
};

class FakeAudio final : public IOrvItemAudio, public ISupportErrorInfo, FakeBase {
 public:
  explicit FakeAudio(std::shared_ptr<FakeState> state) : FakeBase(std::move(state)) { state_->audioCreations.fetch_add(1); }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IOrvItemAudio))
      *ppv = static_cast<IOrvItemAudio*>(this);
    else if (riid == __uuidof(ISupportErrorInfo))
      *ppv = static_cast<ISupportErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IOrvItemAudio) ? S_OK : S_FALSE;
  }

  STDMETHODIMP raw_ReadPicture(BSTR path, VARIANT* pPicture) override {
    if (!pPicture) return E_POINTER;
    VariantInit(pPicture);
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->reads.push_back(path ? path : L"");
    if (FAILED(state_->readResult)) return Fail(state_->readResult, state_->readError, __uuidof(IOrvItemAudio));
    if (state_->hasOddPicture) return VariantCopy(pPicture, &state_->oddPicture);
    auto it = state_->pictures.find(path ? path : L"");
    if (it == state_->pictures.end()) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, (ULONG)it->second.size());
    if (!array) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!it->second.empty()) std::memcpy(data, it->second.data(), it->second.size());
    SafeArrayUnaccessData(array);
    pPicture->vt = VT_ARRAY | VT_UI1;
    pPicture->parray = array;
    return S_OK;
  }
  STDMETHODIMP raw_WritePicture(BSTR path, VARIANT picture) override {
    FakeState::Write write;
    write.path = path ? path : L"";
    write.vt = picture.vt;
    if (picture.vt == (VT_ARRAY | VT_UI1) && picture.parray) {
      void* data = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(picture.parray, &data))) {
        const BYTE* bytes = static_cast<const BYTE*>(data);
        write.bytes.assign(bytes, bytes + picture.parray->rgsabound[0].cElements);
        SafeArrayUnaccessData(picture.parray);
      }
    }
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->writes.push_back(std::move(write));
    if (FAILED(state_->writeResult)) return Fail(state_->writeResult, state_->writeError, __uuidof(IOrvItemAudio));
    return S_OK;
  }
};

class FakeFactory final : public IOrvItemPluginFactory, public ISupportErrorInfo, FakeBase {
 public:
  explicit FakeFactory(std::shared_ptr<FakeState> state) : FakeBase(std::move(state)) {
    state_->factoryCreations.fetch_add(1);
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvItemPluginFactory))
      *ppv = static_cast<IOrvItemPluginFactory*>(this);
    else if (riid == __uuidof(ISupportErrorInfo))
      *ppv = static_cast<ISupportErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == __uuidof(IOrvItemPluginFactory) ? S_OK : S_FALSE;
  }
  // Callers use the vtable; the fake has no type information.
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP raw_CreateWithMimeType(BSTR mimeType, IUnknown** ppPlugin) override {
    if (!ppPlugin) return E_POINTER;
    *ppPlugin = nullptr;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->createWithMimeType.push_back(mimeType ? mimeType : L"");
    }
    return Answer(ppPlugin);
  }
  STDMETHODIMP raw_CreateWithFile(BSTR path, IUnknown** ppPlugin) override {
    if (!ppPlugin) return E_POINTER;
    *ppPlugin = nullptr;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->createWithFile.push_back(path ? path : L"");
    }
    return Answer(ppPlugin);
  }

 private:
  HRESULT Answer(IUnknown** ppPlugin) {
    FakeState::FileAnswer answer;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      if (FAILED(state_->createResult))
        return Fail(state_->createResult, state_->createError, __uuidof(IOrvItemPluginFactory));
      answer = state_->fileAnswer;
    }
    switch (answer) {
      case FakeState::FileAnswer::Audio: *ppPlugin = static_cast<IOrvItemAudio*>(new FakeAudio(state_)); break;
      case FakeState::FileAnswer::NoAudioInterface: *ppPlugin = new FakeOther(state_); break;
      case FakeState::FileAnswer::Null: break;
    }
    return S_OK;
  }
};

// A class object making fakes of one class; owned by OrvFakeItemPlugins (its count only counts).
template <class Fake>
class FakeClassFactory final : public IClassFactory {
 public:
  explicit FakeClassFactory(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override { return refs_.fetch_sub(1) - 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Fake* fake = new Fake(state_);
    const HRESULT hr = fake->QueryInterface(riid, ppv);
    fake->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::shared_ptr<FakeState> state_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace orvtest_itemplugins

// Both classes faked for the scope (the constructing thread must have initialised COM; the fakes
// may be used from any thread and may outlive this object).
class OrvFakeItemPlugins {
 public:
  using Write = orvtest_itemplugins::FakeState::Write;
  using FileAnswer = orvtest_itemplugins::FakeState::FileAnswer;

  OrvFakeItemPlugins()
      : state_(std::make_shared<orvtest_itemplugins::FakeState>()),
        factoryClass_(state_),
        audioClass_(state_),
        factoryOverride_(CLSID_OrvItemPluginFactory, &factoryClass_),
        audioOverride_(CLSID_OrvItemAudio, &audioClass_) {}
  OrvFakeItemPlugins(const OrvFakeItemPlugins&) = delete;
  OrvFakeItemPlugins& operator=(const OrvFakeItemPlugins&) = delete;

  // S_OK when both class objects were registered.
  HRESULT hr() const { return FAILED(factoryOverride_.hr()) ? factoryOverride_.hr() : audioOverride_.hr(); }

  // ---- scripts
  // ReadPicture of `path` (as the caller passes it) gives these bytes; other paths give VT_EMPTY.
  void SetPicture(const std::wstring& path, std::vector<BYTE> bytes) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->pictures[path] = std::move(bytes);
  }
  // ReadPicture gives a copy of this VARIANT for every path (for instance a VT_BSTR).
  void SetOddPicture(const VARIANT& picture) {
    std::lock_guard<std::mutex> hold(state_->lock);
    VariantClear(&state_->oddPicture);
    VariantCopy(&state_->oddPicture, &picture);
    state_->hasOddPicture = true;
  }
  // The calls fail with hr (S_OK stops it), with error information when a description is given.
  void FailRead(HRESULT hr, const std::wstring& description = L"") {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->readResult = hr;
    state_->readError = description;
  }
  void FailWrite(HRESULT hr, const std::wstring& description = L"") {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->writeResult = hr;
    state_->writeError = description;
  }
  void FailCreate(HRESULT hr, const std::wstring& description = L"") {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->createResult = hr;
    state_->createError = description;
  }
  // What CreateWithFile and CreateWithMimeType hand out: an audio object (the default), NULL, or
  // an object without IOrvItemAudio.
  void SetFileAnswer(FileAnswer answer) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->fileAnswer = answer;
  }

  // ---- records
  std::vector<Write> Writes() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->writes;
  }
  std::vector<std::wstring> Reads() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->reads;
  }
  std::vector<std::wstring> CreateWithFileCalls() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->createWithFile;
  }
  std::vector<std::wstring> CreateWithMimeTypeCalls() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->createWithMimeType;
  }
  LONG LiveObjects() const { return state_->liveObjects.load(); }
  LONG AudioCreations() const { return state_->audioCreations.load(); }
  LONG FactoryCreations() const { return state_->factoryCreations.load(); }

 private:
  std::shared_ptr<orvtest_itemplugins::FakeState> state_;
  orvtest_itemplugins::FakeClassFactory<orvtest_itemplugins::FakeFactory> factoryClass_;
  orvtest_itemplugins::FakeClassFactory<orvtest_itemplugins::FakeAudio> audioClass_;
  OrvScopedClassOverride factoryOverride_;
  OrvScopedClassOverride audioOverride_;
};

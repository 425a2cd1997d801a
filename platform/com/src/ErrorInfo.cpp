// Error information: the error object (IErrorInfo + ICreateErrorInfo) and the per-thread slot.
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "ComInternal.h"
#include "test/OrvComTest.h"

namespace {

// Implements the error object and hands it from the code that fails to the code that reports,
// through a slot private to each thread. An object is filled through ICreateErrorInfo and read
// through IErrorInfo, both working on the same fields under one mutex. SetErrorInfo makes the slot
// hold a reference of its own, and GetErrorInfo moves that reference out, so a stored error can be
// fetched once. SetSimpleErrorInfo runs the whole sequence for the runtime's own failures.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IErrorInfo)) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == __uuidof(ICreateErrorInfo)) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    const ULONG n = refs_.Release();
    if (n == 0) delete this;
    return n;
  }

  // IErrorInfo
  STDMETHODIMP GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *pGUID = guid_;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* p) override { return Get(source_, p); }
  STDMETHODIMP GetDescription(BSTR* p) override { return Get(description_, p); }
  STDMETHODIMP GetHelpFile(BSTR* p) override { return Get(helpFile_, p); }
  STDMETHODIMP GetHelpContext(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *p = helpContext_;
    return S_OK;
  }

  // ICreateErrorInfo
  STDMETHODIMP SetGUID(REFGUID rguid) override {
    std::lock_guard lock(mutex_);
    guid_ = rguid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR s) override { return Set(source_, s); }
  STDMETHODIMP SetDescription(LPOLESTR s) override { return Set(description_, s); }
  STDMETHODIMP SetHelpFile(LPOLESTR s) override { return Set(helpFile_, s); }
  STDMETHODIMP SetHelpContext(DWORD c) override {
    std::lock_guard lock(mutex_);
    helpContext_ = c;
    return S_OK;
  }

 private:
  // Private, so outside code cannot delete the object or put one on the stack; Release destroys
  // it.
  ~ErrorInfo() = default;

  // A text never set (or set to NULL) comes back as a NULL BSTR, which counts as empty.
  HRESULT Get(const std::optional<std::wstring>& field, BSTR* p) {
    if (!p) return E_INVALIDARG;
    *p = nullptr;
    std::lock_guard lock(mutex_);
    // A field set to L"" takes the other path and yields a non-null BSTR of length 0.
    if (!field) return S_OK;
    *p = SysAllocStringLen(field->data(), (UINT)field->size());
    return *p ? S_OK : E_OUTOFMEMORY;
  }
  // The copy is made before the lock is taken, so running out of memory leaves the field as it
  // was, and the catch keeps the exception from crossing the COM boundary.
  HRESULT Set(std::optional<std::wstring>& field, LPCOLESTR s) {
    try {
      std::optional<std::wstring> value;
      if (s) value.emplace(s);
      std::lock_guard lock(mutex_);
      // The old text moves into value, which is declared before the lock and so is freed after the
      // mutex is released.
      field.swap(value);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  orv::com::RefCount refs_;
  // Guards the GUID, the texts and the help context; the reference count is atomic and needs no
  // lock.
  std::mutex mutex_;
  GUID guid_{};
  std::optional<std::wstring> source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The thread's slot; what it holds is released at thread exit.
struct ErrorSlot {
  IErrorInfo* info = nullptr;
  ~ErrorSlot() {
    IErrorInfo* p = info;
    // Cleared first, so code run by the release finds an empty slot and not the pointer being
    // released.
    info = nullptr;
    if (p) p->Release();
  }
};
thread_local ErrorSlot t_slot;

}  // namespace

ORV_EXTERN_C HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  ErrorInfo* info = new (std::nothrow) ErrorInfo();
  *pperrinfo = info;  // the creation reference goes to the caller
  return info ? S_OK : E_OUTOFMEMORY;
}

ORV_EXTERN_C HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  // Taken before the old reference is dropped: storing the object the slot already holds goes from
  // 1 to 2 and back to 1, where the reverse order would destroy it.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = t_slot.info;
  t_slot.info = perrinfo;
  if (old) old->Release();  // after the swap: the old object's release may itself set error info
  return S_OK;
}

// An empty slot gives S_FALSE and a null pointer. A non-zero dwReserved also nulls the output but
// leaves the slot's content in place.
ORV_EXTERN_C HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (dwReserved != 0) return E_INVALIDARG;
  *pperrinfo = t_slot.info;  // the slot's reference goes to the caller
  t_slot.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}

namespace orv::com {

// If creation fails, the thread keeps its previous error information. The setters' results are
// ignored, so a text that could not be copied is simply absent.
void SetSimpleErrorInfo(const std::wstring& description, const wchar_t* source) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
  if (source) create->SetSource(const_cast<LPOLESTR>(source));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), (void**)&info))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  // The count runs 1 at creation, 2 after QueryInterface, 3 in the slot, then back to 1 after both
  // releases, leaving the slot as sole owner.
  create->Release();
}

}  // namespace orv::com

// Looks without taking, so a later GetErrorInfo still finds the object.
bool OrvComTestThreadHasErrorInfo() { return t_slot.info != nullptr; }

// Marshalling between threads. Every apartment is the multithreaded one, so a marshalled interface
// is the same pointer: the stream only carries one reference from one thread to another.
#include <atomic>
#include <new>

#include "ComInternal.h"

namespace {

class MarshalStream final : public IStream, public orv::com::IOrvMarshalStreamPrivate {
 public:
  explicit MarshalStream(IUnknown* held) : held_(held) {}

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IStream) || riid == __uuidof(ISequentialStream)) {
      *ppv = static_cast<IStream*>(this);
    } else if (riid == __uuidof(orv::com::IOrvMarshalStreamPrivate)) {
      *ppv = static_cast<orv::com::IOrvMarshalStreamPrivate*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = refs_.Release();
    if (n == 0) delete this;
    return n;
  }

  // The bytes of a marshalling stream are not for reading or writing.
  STDMETHODIMP Read(void*, ULONG, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* plibNewPosition) override {
    if (plibNewPosition) plibNewPosition->QuadPart = 0;
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_STREAM;
    return S_OK;
  }
  STDMETHODIMP Clone(IStream** ppstm) override {
    if (ppstm) *ppstm = nullptr;
    return STG_E_INVALIDFUNCTION;
  }

  // IOrvMarshalStreamPrivate: the held reference goes to the caller, once.
  IUnknown* OrvTakeInterface() override { return held_.exchange(nullptr); }

 private:
  ~MarshalStream() {
    // Released unread: the reference it carried is dropped here, so nothing leaks.
    if (IUnknown* p = held_.exchange(nullptr)) p->Release();
  }

  orv::com::RefCount refs_;
  std::atomic<IUnknown*> held_;
};

}  // namespace

ORV_EXTERN_C HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
  if (!ppStm) return E_INVALIDARG;
  *ppStm = nullptr;
  if (!pUnk) return E_INVALIDARG;
  if (!orv::com::ThreadInitialised()) return CO_E_NOTINITIALIZED;
  IUnknown* itf = nullptr;
  const HRESULT hr = pUnk->QueryInterface(riid, (void**)&itf);
  if (FAILED(hr)) return hr;
  if (!itf) return E_NOINTERFACE;
  MarshalStream* stream = new (std::nothrow) MarshalStream(itf);
  if (!stream) {
    itf->Release();
    return E_OUTOFMEMORY;
  }
  *ppStm = stream;
  return S_OK;
}

ORV_EXTERN_C HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
  if (ppv) *ppv = nullptr;
  if (!pStm) return E_INVALIDARG;
  // The stream is released on every path, as the name promises.
  struct ReleaseStream {
    LPSTREAM s;
    ~ReleaseStream() { s->Release(); }
  } releaseStream{pStm};
  if (!ppv) return E_INVALIDARG;
  if (!orv::com::ThreadInitialised()) return CO_E_NOTINITIALIZED;
  orv::com::IOrvMarshalStreamPrivate* own = nullptr;
  if (FAILED(pStm->QueryInterface(__uuidof(orv::com::IOrvMarshalStreamPrivate), (void**)&own)) || !own)
    return E_INVALIDARG;
  IUnknown* held = own->OrvTakeInterface();
  own->Release();
  if (!held) return E_UNEXPECTED;  // already unmarshalled
  // The same object comes back: QueryInterface on the very pointer that went in.
  const HRESULT hr = held->QueryInterface(iid, ppv);
  held->Release();
  return hr;
}

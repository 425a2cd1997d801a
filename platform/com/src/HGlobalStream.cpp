// IStream on global memory. The block's GlobalSize is the stream's logical size after every write,
// because callers copy "the bytes the encoder wrote" straight out of the block.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ComInternal.h"

namespace {

using orv::com::GlobalBlock;

constexpr DWORD kStgmReadWrite = 0x2;
// Upper limit of CopyTo's temporary buffer, however large the requested copy is.
constexpr ULONG kCopyChunk = 64 * 1024;

// What the clones of one stream share: the block and who frees it.
struct StreamShared {
  HGLOBAL handle = nullptr;
  std::shared_ptr<GlobalBlock> block;
  // Stays false until the handle has been matched to a block, so a failed creation does not free a
  // handle the caller passed in.
  bool deleteOnRelease = false;
  // Runs when the last stream sharing this state goes away, so releasing one clone never frees the
  // memory under another.
  ~StreamShared() {
    if (!deleteOnRelease) return;
    const DWORD saved = GetLastError();  // a Release must not disturb the caller's last error
    GlobalFree(handle);
    SetLastError(saved);
  }
};

class HGlobalStream final : public IStream, public orv::com::IOrvHGlobalStreamPrivate {
 public:
  // block_ is bound through shared_, because the parameter has been moved from by then. This needs
  // shared_ to be declared before block_.
  HGlobalStream(std::shared_ptr<StreamShared> shared, uint64_t position)
      : shared_(std::move(shared)), block_(*shared_->block), pos_(position) {}

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IUnknown is answered through the IStream base every time, because COM callers compare
    // IUnknown pointers to tell whether two interfaces belong to one object.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IStream) || riid == __uuidof(ISequentialStream)) {
      *ppv = static_cast<IStream*>(this);
    } else if (riid == __uuidof(orv::com::IOrvHGlobalStreamPrivate)) {
      *ppv = static_cast<orv::com::IOrvHGlobalStreamPrivate*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because no member may be touched after delete this.
    const ULONG n = refs_.Release();
    if (n == 0) delete this;
    return n;
  }

  // ISequentialStream
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(block_.mutex);
    const size_t size = block_.Size();
    // A position at or past the end reads 0 bytes and still succeeds. With size 100, position 90
    // and cb 20, n is 10. The minimum never exceeds cb, so the cast to ULONG loses nothing.
    const ULONG n = pos_ >= size ? 0 : (ULONG)std::min<uint64_t>(cb, size - pos_);
    if (n) std::memcpy(pv, block_.Data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // An empty write returns before any resize, so it does not extend the block even when the
    // position lies past the end.
    if (cb == 0) return S_OK;
    std::lock_guard lock(block_.mutex);
    const uint64_t end = pos_ + cb;
    // The block grows before anything is copied, and pos_ moves only after the copy. A refused
    // growth therefore leaves the position where it was.
    if (end > block_.Size() && !block_.Resize(end, true)) return STG_E_MEDIUMFULL;
    std::memcpy(block_.Data() + pos_, pv, cb);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  // IStream
  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard lock(block_.mutex);
    int64_t base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = (int64_t)pos_; break;
      case STREAM_SEEK_END: base = (int64_t)block_.Size(); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target;
    // Seeking past the end is allowed and does not resize the block; only a negative or
    // overflowing target is refused, with pos_ unchanged. With size 100, STREAM_SEEK_END and -10
    // give 90.
    if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = (uint64_t)target;
    if (plibNewPosition) plibNewPosition->QuadPart = pos_;
    return S_OK;
  }
  // The position is left alone. After a shrink below it, Read returns 0 bytes until the caller
  // seeks back.
  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    std::lock_guard lock(block_.mutex);
    if (libNewSize.QuadPart > std::numeric_limits<size_t>::max() || !block_.Resize(libNewSize.QuadPart, false))
      return STG_E_MEDIUMFULL;
    return S_OK;
  }
  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                      ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pstm) return STG_E_INVALIDPOINTER;
    uint64_t remaining = cb.QuadPart, read = 0, written = 0;
    std::vector<uint8_t> chunk;
    HRESULT hr = S_OK;
    try {
      // A small copy gets a buffer of just its own size, and a huge cb, used to mean "to the end",
      // gets no more than kCopyChunk.
      chunk.resize((size_t)std::min<uint64_t>(remaining, kCopyChunk));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // The target is written outside the lock: it may be a clone sharing this very block.
    while (remaining > 0) {
      ULONG n;
      {
        std::lock_guard lock(block_.mutex);
        const size_t size = block_.Size();
        // Size and position are read afresh for each chunk, since other users of the block may
        // change it between rounds. A copy of 150000 available bytes runs as 65536, 65536 and
        // 18928.
        n = pos_ >= size ? 0 : (ULONG)std::min<uint64_t>({remaining, size - pos_, (uint64_t)chunk.size()});
        if (n) std::memcpy(chunk.data(), block_.Data() + pos_, n);
        pos_ += n;
      }
      // The source ran out before cb bytes were copied; this counts as success, and the counts
      // tell the caller how far it got.
      if (n == 0) break;
      read += n;
      remaining -= n;
      ULONG w = 0;
      hr = pstm->Write(chunk.data(), n, &w);
      written += w;
      // A short write ends the copy even if the target reported success. The source position has
      // already passed the whole chunk, so the read count can exceed the written count.
      if (FAILED(hr) || w < n) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return FAILED(hr) ? hr : S_OK;
  }
  // Writes go straight into the block, so Commit has nothing to flush and Revert undoes nothing.
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    // Zeroing leaves pwcsName null, so the caller has no name to free.
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    pstatstg->type = STGTY_STREAM;  // a stream on memory has no name, whatever the flag
    pstatstg->grfMode = kStgmReadWrite;
    std::lock_guard lock(block_.mutex);
    pstatstg->cbSize.QuadPart = block_.Size();
    return S_OK;
  }
  // The clone starts at this stream's position and then moves independently, while both keep
  // working on the same bytes.
  STDMETHODIMP Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    uint64_t position;
    {
      std::lock_guard lock(block_.mutex);
      position = pos_;
    }
    *ppstm = new (std::nothrow) HGlobalStream(shared_, position);
    return *ppstm ? S_OK : E_OUTOFMEMORY;
  }

  // IOrvHGlobalStreamPrivate
  HGLOBAL OrvGetHGlobal() override { return shared_->handle; }

 private:
  // Private, so outside code cannot delete a stream or place one on the stack; Release is the way
  // it ends.
  ~HGlobalStream() = default;

  orv::com::RefCount refs_;
  std::shared_ptr<StreamShared> shared_;
  GlobalBlock& block_;  // kept alive by shared_
  uint64_t pos_;        // guarded by block_.mutex
};

}  // namespace

ORV_EXTERN_C HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  try {
    auto shared = std::make_shared<StreamShared>();
    if (!hGlobal) {
      // The new block starts empty and grows as the stream is written.
      hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
      if (!hGlobal) return E_OUTOFMEMORY;
    }
    shared->handle = hGlobal;
    shared->block = orv::com::LookupGlobalBlock(hGlobal);
    if (!shared->block) return E_INVALIDARG;
    shared->deleteOnRelease = fDeleteOnRelease != FALSE;
    *ppstm = new HGlobalStream(std::move(shared), 0);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

ORV_EXTERN_C HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  if (!pstm) return E_INVALIDARG;
  orv::com::IOrvHGlobalStreamPrivate* own = nullptr;
  // The private interface identifies streams made by CreateStreamOnHGlobal. Any other IStream does
  // not answer it and is rejected instead of being cast blindly.
  if (FAILED(pstm->QueryInterface(__uuidof(orv::com::IOrvHGlobalStreamPrivate), (void**)&own)) || !own)
    return E_INVALIDARG;
  *phglobal = own->OrvGetHGlobal();
  // Balances the reference from QueryInterface. The handle itself is not duplicated, so it still
  // belongs to the stream or to whoever created the block.
  own->Release();
  return S_OK;
}

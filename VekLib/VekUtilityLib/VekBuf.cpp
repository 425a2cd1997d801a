/*
 * Keeps a block of bytes in a byte SAFEARRAY held by a VARIANT, in a global memory block or on the
 * C heap, and copies bytes between the three. The shared Copy and assignment work through the
 * storage's own Alloc, lock, GetBuf and Clear, so one routine serves any pair of storages. For the
 * array and global storages the order is Alloc, Lock, GetBuf, Unlock: GetBuf throws without a
 * lock, and its pointer is good only until Unlock. Blocks also change hands without copying,
 * through Attach and Detach for a VARIANT and through AttachStream and DetachStream for an
 * IStream, and the code then keeps exactly one side responsible for freeing.
 */
#include "VekBuf.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "VekLadder.h"
#include "VekVariant.h"

// Each storage's entries name their own source: VekBuf for the common operations, then
// VekBufSafeArray, VekBufHGlobal and VekBufMalloc below.
#undef VEK_SOURCE_FILE
#define VEK_SOURCE_FILE L"VekBuf"

namespace {

// The storages count in 32 bits, so a buffer holds at most 2^31 - 1 bytes.
bool IsValidSize(int64_t size) noexcept { return size >= 0 && size <= (int64_t)INT32_MAX; }

// Whether [data, data + count) starts inside [storage, storage + size).
bool StartsInside(const BYTE* data, const BYTE* storage, int64_t size) noexcept {
  if (!data || !storage || size <= 0) return false;
  // The built-in < and <= give no specified result for pointers into unrelated blocks; the std
  // function objects give a total order, and `data` may well point somewhere else.
  const std::less_equal<const BYTE*> le;
  const std::less<const BYTE*> lt;
  return le(storage, data) && lt(data, storage + size);
}

}  // namespace

// A macro rather than a function, so that VEK_SOURCE_FILE is the one in force where it is used.
// 2147483647 passes; -1 and 2147483648 throw. The Alloc methods check before they call Clear, so a
// refused size leaves the old bytes in place.
#define VEK_CHECK_SIZE(size, function)                                                     \
  do {                                                                                     \
    if (!IsValidSize(size)) VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, function); \
  } while (0)

// ---------------------------------------------------------------- CVekBuf

void CVekBuf::ClearQuietly() noexcept {
  // Called from catch blocks that rethrow: an error from Clear must not replace the one being
  // passed on.
  try {
    Clear();
  } catch (...) {
  }
}

// Replaces the contents with `count` bytes. A count of 0 or less just empties the buffer, even
// with null data; null data with a positive count throws after the old bytes have gone. A range
// that starts in this buffer but runs past its end is refused before Clear, so the bytes stay:
// with 10 bytes held and data at offset 4, a count of 6 is copied and 7 throws.
void CVekBuf::Copy(const BYTE* data, int32_t count) {
  VEK_TRY {
    // Bytes of this buffer's own storage are staged first: Clear releases them.
    std::unique_ptr<BYTE[]> staged;
    if (count > 0 && data) {
      const BYTE* own = AddressableBytes();
      const int64_t size = own ? GetSize() : 0;
      if (StartsInside(data, own, size)) {
        // Never read past the end of its own storage.
        if ((int64_t)count > size - (int64_t)(data - own))
          VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekBuf::Copy");
        // If this allocation fails, Clear has not run yet and the buffer is unchanged.
        staged.reset(new BYTE[(size_t)count]);
        std::memcpy(staged.get(), data, (size_t)count);
        data = staged.get();
      }
    }
    Clear();
    if (count <= 0) return;
    if (!data) VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekBuf::Copy");
    Alloc(count);
    try {
      // The holder is destroyed before the catch block below runs, so ClearQuietly does not meet
      // this pin.
      CVekLockHolder pinned(*this);
      std::memcpy(GetBuf(), data, (size_t)count);
    } catch (...) {
      // Never leave a block of unspecified bytes behind a failed copy.
      ClearQuietly();
      throw;
    }
  }
  VEK_CATCH(L"CVekBuf::Copy")
}

// The source is pinned and its pointer taken before Alloc, which drops this buffer's old bytes; a
// source that cannot be locked therefore leaves the target as it was. A failure after Alloc leaves
// the target empty.
void CVekBuf::operator=(const CVekBuf& source) {
  VEK_TRY {
    if (&source == this) return;
    // Pinning changes the source's state, not its bytes.
    CVekBuf& from = const_cast<CVekBuf&>(source);
    const int64_t size = from.GetSize();
    // An empty source has nothing to pin (an empty array or block refuses Lock): nothing moves.
    if (size <= 0) return;
    VEK_CHECK_SIZE(size, L"CVekBuf::operator =");
    CVekLockHolder pinnedSource(from);
    const BYTE* bytes = from.GetBuf();
    Alloc(size);
    try {
      CVekLockHolder pinned(*this);
      std::memcpy(GetBuf(), bytes, (size_t)size);
    } catch (...) {
      ClearQuietly();
      throw;
    }
  }
  VEK_CATCH(L"CVekBuf::operator =")
}

// ---------------------------------------------------------------- CVekBufSafeArray
#undef VEK_SOURCE_FILE
#define VEK_SOURCE_FILE L"VekBufSafeArray"

CVekBufSafeArray::CVekBufSafeArray() noexcept : m_var(), m_pData(nullptr), m_bLocked(false) {}

// Delegating to the default constructor sets the fields before Alloc calls Clear on them. It also
// makes the object count as constructed, so the destructor runs if the body lets an error out.
CVekBufSafeArray::CVekBufSafeArray(const CVekBuf& source) : CVekBufSafeArray() {
  VEK_CTOR_TRY {
    CVekBuf::operator=(source);
  }
  VEK_CTOR_CATCH(L"CVekBufSafeArray::CVekBufSafeArray")
}

// Needed beside the CVekBuf overload, which is no copy constructor: the generated one would copy
// m_var member by member, and two buffers would free the same array.
CVekBufSafeArray::CVekBufSafeArray(const CVekBufSafeArray& source) : CVekBufSafeArray() {
  VEK_CTOR_TRY {
    CVekBuf::operator=(source);
  }
  VEK_CTOR_CATCH(L"CVekBufSafeArray::CVekBufSafeArray")
}

// Takes the array over without copying; the caller's VARIANT is left VT_EMPTY.
CVekBufSafeArray::CVekBufSafeArray(VARIANT& variant) : CVekBufSafeArray() {
  VEK_CTOR_TRY {
    Attach(&variant, false);
  }
  VEK_CTOR_CATCH(L"CVekBufSafeArray::CVekBufSafeArray")
}

CVekBufSafeArray::~CVekBufSafeArray() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"CVekBufSafeArray::~CVekBufSafeArray")
  if (m_var.vt != VT_EMPTY) {
    // Clear failed, in practice on an array still locked by an unmatched Lock. The buffer owns the
    // array and nothing can use it after this: let go of the locks so the array is freed.
    if (m_var.vt == (VT_ARRAY | VT_UI1) && m_var.parray)
      while (SUCCEEDED(::SafeArrayUnlock(m_var.parray))) {
      }
    ::VariantClear(&m_var);
    m_var = VARIANT();
  }
}

CVekBufSafeArray& CVekBufSafeArray::operator=(const CVekBufSafeArray& source) {
  CVekBuf::operator=(source);
  return *this;
}

// The type must match exactly, so a by-reference array or another element type is refused. An
// empty buffer's own m_var fails too, which is why Lock, Unlock and Realloc throw when there is no
// array.
void CVekBufSafeArray::CheckVariantType(const VARIANT* variant) {
  VEK_TRY {
    if (!variant || variant->vt != (VT_ARRAY | VT_UI1) || !variant->parray)
      VEK_THROW(L"Invalid variant type", EVekErrorCode_InvalidVariantType, L"CVekBufSafeArray::CheckVariantType");
  }
  VEK_CATCH(L"CVekBufSafeArray::CheckVariantType")
}

// A successful call raises the array's lock count, while m_bLocked only records that a lock is
// held. Two Locks followed by one Unlock leave the count at 1 with the flag false, and Clear then
// fails on the locked array.
bool CVekBufSafeArray::Lock() {
  VEK_TRY {
    CheckVariantType(&m_var);
    void* data = nullptr;
    VEK_CHECK_HRESULT(::SafeArrayAccessData(m_var.parray, &data), L"CVekBufSafeArray::Lock");
    m_pData = static_cast<BYTE*>(data);
    m_bLocked = true;
    return true;
  }
  VEK_CATCH(L"CVekBufSafeArray::Lock")
}

void CVekBufSafeArray::Unlock() {
  VEK_TRY {
    CheckVariantType(&m_var);
    VEK_CHECK_HRESULT(::SafeArrayUnaccessData(m_var.parray), L"CVekBufSafeArray::Unlock");
    m_pData = nullptr;
    m_bLocked = false;
  }
  VEK_CATCH(L"CVekBufSafeArray::Unlock")
}

// Size 0 still creates an array, one without elements, so the VARIANT is not VT_EMPTY afterwards.
// If creation fails the buffer is left empty, because Clear has already run.
void CVekBufSafeArray::Alloc(int64_t size) {
  VEK_TRY {
    VEK_CHECK_SIZE(size, L"CVekBufSafeArray::Alloc");
    Clear();
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_UI1, 0, (ULONG)size);
    if (!array)
      throw CVekException::FromWin32Error(ERROR_OUTOFMEMORY, VEK_SOURCE_FILE, __LINE__, L"CVekBufSafeArray::Alloc");
    m_var.vt = VT_ARRAY | VT_UI1;
    m_var.parray = array;
  }
  VEK_CATCH(L"CVekBufSafeArray::Alloc")
}

void CVekBufSafeArray::Realloc(int64_t size) {
  VEK_TRY {
    VEK_CHECK_SIZE(size, L"CVekBufSafeArray::Realloc");
    CheckVariantType(&m_var);
    SAFEARRAYBOUND bound;
    bound.cElements = (ULONG)size;
    bound.lLbound = 0;
    // Refused by the array while it is locked.
    VEK_CHECK_HRESULT(::SafeArrayRedim(m_var.parray, &bound), L"CVekBufSafeArray::Realloc");
  }
  VEK_CATCH(L"CVekBufSafeArray::Realloc")
}

BYTE* CVekBufSafeArray::GetBuf() {
  VEK_TRY {
    if (!m_bLocked) VEK_THROW(L"Array not locked.", EVekErrorCode_ArrayNotLocked, L"CVekBufSafeArray::GetBuf");
    return m_pData;
  }
  VEK_CATCH(L"CVekBufSafeArray::GetBuf")
}

// The lock goes first because VariantClear refuses a locked array. When it fails, m_var keeps the
// array, so the destructor can still free it.
void CVekBufSafeArray::Clear() {
  VEK_TRY {
    if (m_bLocked) Unlock();
    const HRESULT hr = ::VariantClear(&m_var);
    if (FAILED(hr)) _com_issue_error(hr);
    m_var = VARIANT();
    m_pData = nullptr;
    m_bLocked = false;
  }
  VEK_CATCH(L"CVekBufSafeArray::Clear")
}

int64_t CVekBufSafeArray::GetSize() const {
  VEK_TRY {
    if (m_var.vt == VT_EMPTY) return 0;
    CheckVariantType(&m_var);
    return CVekVariant::GetSafeArraySize(m_var);
  }
  VEK_CATCH(L"CVekBufSafeArray::GetSize")
}

// With `copy` the caller keeps its array and this buffer gets a duplicate; without it the array
// moves here and the caller's VARIANT is emptied, so it is freed once. Attaching the buffer's own
// m_var has to return early, or the last step would empty the buffer itself.
void CVekBufSafeArray::Attach(VARIANT* variant, bool copy) {
  VEK_TRY {
    CheckVariantType(variant);
    if (variant == &m_var) return;
    if (copy) {
      // The duplicate is made first, so a failure leaves the buffer as it was.
      SAFEARRAY* duplicate = nullptr;
      VEK_CHECK_HRESULT(::SafeArrayCopy(variant->parray, &duplicate), L"CVekBufSafeArray::Attach");
      try {
        // Until m_var takes the duplicate nobody else owns it, so a failing Clear must destroy it
        // here.
        Clear();
      } catch (...) {
        ::SafeArrayDestroy(duplicate);
        throw;
      }
      m_var.vt = variant->vt;
      m_var.parray = duplicate;
      return;
    }
    // The caller's VARIANT may hold the very array this buffer holds: it stays, once.
    if (m_var.vt == VT_EMPTY || variant->parray != m_var.parray) {
      Clear();
      m_var = *variant;
    }
    *variant = VARIANT();
  }
  VEK_CATCH(L"CVekBufSafeArray::Attach")
}

// The caller owns the returned array and must clear it; CreateThumbnailItem does so by handing it
// to a _variant_t that takes it over. The buffer's lock is released first, since a locked array
// could not be cleared by its new owner. An empty buffer returns VT_EMPTY without an error.
VARIANT CVekBufSafeArray::Detach() {
  VEK_TRY {
    if (m_bLocked) Unlock();
    VARIANT out = m_var;
    m_var = VARIANT();
    m_pData = nullptr;
    return out;
  }
  VEK_CATCH(L"CVekBufSafeArray::Detach")
}

// ---------------------------------------------------------------- CVekBufHGlobal
#undef VEK_SOURCE_FILE
#define VEK_SOURCE_FILE L"VekBufHGlobal"

// m_bOwner is false only while the block belongs to a stream. It starts true so that a block from
// Alloc, which does not set the flag, is freed by this buffer.
CVekBufHGlobal::CVekBufHGlobal() noexcept : m_hGlobal(nullptr), m_pData(nullptr), m_bOwner(true) {}

CVekBufHGlobal::CVekBufHGlobal(const CVekBuf& source) : CVekBufHGlobal() {
  VEK_CTOR_TRY {
    CVekBuf::operator=(source);
  }
  VEK_CTOR_CATCH(L"CVekBufHGlobal::CVekBufHGlobal")
}

CVekBufHGlobal::CVekBufHGlobal(const CVekBufHGlobal& source) : CVekBufHGlobal() {
  VEK_CTOR_TRY {
    CVekBuf::operator=(source);
  }
  VEK_CTOR_CATCH(L"CVekBufHGlobal::CVekBufHGlobal")
}

CVekBufHGlobal::~CVekBufHGlobal() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"CVekBufHGlobal::~CVekBufHGlobal")
  // Clear failed on a block left locked by an unmatched Lock: an owned block is freed all the same.
  if (m_hGlobal && m_bOwner) ::GlobalFree(m_hGlobal);
  m_hGlobal = nullptr;
  m_pData = nullptr;
}

CVekBufHGlobal& CVekBufHGlobal::operator=(const CVekBufHGlobal& source) {
  CVekBuf::operator=(source);
  return *this;
}

bool CVekBufHGlobal::Lock() {
  VEK_TRY {
    if (!m_hGlobal) VEK_THROW(L"Object not initialized.", EVekErrorCode_NotInitialized, L"CVekBufHGlobal::Lock");
    void* data = ::GlobalLock(m_hGlobal);
    if (!data) VEK_THROW_LAST_ERROR(L"CVekBufHGlobal::Lock");
    m_pData = static_cast<BYTE*>(data);
    return true;
  }
  VEK_CATCH(L"CVekBufHGlobal::Lock")
}

// GlobalUnlock returns 0 both when the last lock is gone and when it fails, so the last error is
// cleared first and then tells the two apart. After two Locks, the first Unlock finds the block
// still locked and throws the mismatch error with m_pData kept; the second brings the count to 0
// and resets m_pData.
void CVekBufHGlobal::Unlock() {
  VEK_TRY {
    ::SetLastError(ERROR_SUCCESS);
    const BOOL stillLocked = ::GlobalUnlock(m_hGlobal);
    const DWORD error = ::GetLastError();
    if (stillLocked) {
      if (error == ERROR_SUCCESS)
        VEK_THROW(L"GlobalMem locking failed, Lock/Unlock mismatch.", EVekErrorCode_GlobalMemLock,
                  L"CVekBufHGlobal::Unlock");
      throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekBufHGlobal::Unlock");
    }
    if (error != ERROR_SUCCESS)
      throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekBufHGlobal::Unlock");
    m_pData = nullptr;
  }
  VEK_CATCH(L"CVekBufHGlobal::Unlock")
}

// The block is movable because CreateStreamOnHGlobal, used by DetachStream, requires that. Clear
// also sets m_bOwner back to true, without which a new block following a stream's block would
// never be freed.
void CVekBufHGlobal::Alloc(int64_t size) {
  VEK_TRY {
    VEK_CHECK_SIZE(size, L"CVekBufHGlobal::Alloc");
    Clear();
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)size);
    if (!block) VEK_THROW_LAST_ERROR(L"CVekBufHGlobal::Alloc");
    m_hGlobal = block;
  }
  VEK_CATCH(L"CVekBufHGlobal::Alloc")
}

void CVekBufHGlobal::Realloc(int64_t size) {
  VEK_TRY {
    (void)size;
    _com_issue_error(E_NOTIMPL);
  }
  VEK_CATCH(L"CVekBufHGlobal::Realloc")
}

BYTE* CVekBufHGlobal::GetBuf() {
  VEK_TRY {
    if (!m_pData) VEK_THROW(L"Array not locked.", EVekErrorCode_ArrayNotLocked, L"CVekBufHGlobal::GetBuf");
    return m_pData;
  }
  VEK_CATCH(L"CVekBufHGlobal::GetBuf")
}

// If Unlock throws, the handle and the owner flag stay as they are, and the destructor relies on
// them to free the block. A stream's block is only forgotten here, not freed.
void CVekBufHGlobal::Clear() {
  VEK_TRY {
    if (m_pData) Unlock();
    if (m_bOwner && m_hGlobal) ::GlobalFree(m_hGlobal);
    m_hGlobal = nullptr;
    m_pData = nullptr;
    m_bOwner = true;
  }
  VEK_CATCH(L"CVekBufHGlobal::Clear")
}

// The result is the size of the block as the system reports it, which can be larger than the size
// passed to Alloc.
int64_t CVekBufHGlobal::GetSize() const {
  VEK_TRY {
    if (!m_hGlobal) return 0;
    // A block of 0 bytes is no failure: only a 0 that comes with an error is one.
    ::SetLastError(ERROR_SUCCESS);
    const SIZE_T size = ::GlobalSize(m_hGlobal);
    if (size == 0) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SUCCESS)
        throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekBufHGlobal::GetSize");
    }
    return (int64_t)size;
  }
  VEK_CATCH(L"CVekBufHGlobal::GetSize")
}

// Borrows the stream's block and keeps no reference to the stream, so the caller must keep the
// stream alive while the buffer is in use. Render does this by declaring `written` in a scope
// inside that of `stream`. A stream without a global block throws before the buffer's old contents
// are touched.
void CVekBufHGlobal::AttachStream(CComPtr<IStream> stream) {
  VEK_TRY {
    HGLOBAL block = nullptr;
    VEK_CHECK_HRESULT(::GetHGlobalFromStream(stream, &block), L"CVekBufHGlobal::AttachStream");
    if (block == m_hGlobal) {
      // Already this buffer's block: it now belongs to the stream.
      if (m_pData) Unlock();
      m_bOwner = false;
      return;
    }
    Clear();
    m_hGlobal = block;
    m_bOwner = false;
  }
  VEK_CATCH(L"CVekBufHGlobal::AttachStream")
}

// Hands the contents to a new stream that frees the block on its last release, and leaves the
// buffer empty. An owned block moves without copying. With no block, CreateStreamOnHGlobal
// allocates one itself, which is how Render gets an empty stream to save into. If anything fails,
// the buffer still has its block.
CComPtr<IStream> CVekBufHGlobal::DetachStream() {
  VEK_TRY {
    if (m_pData) Unlock();
    HGLOBAL block = m_hGlobal;
    HGLOBAL copied = nullptr;
    if (block && !m_bOwner) {
      // The block belongs to another stream, which will free it: the new stream gets a copy.
      const int64_t size = GetSize();
      copied = ::GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)size);
      if (!copied) VEK_THROW_LAST_ERROR(L"CVekBufHGlobal::DetachStream");
      // GlobalLock gives null for a block of 0 bytes, so an empty block must skip the copy or it
      // would be reported as an error.
      if (size > 0) {
        void* to = ::GlobalLock(copied);
        if (!to) {
          // The error is captured before the cleanup calls, which could change the thread's last
          // error.
          CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekBufHGlobal::DetachStream");
          ::GlobalFree(copied);
          throw e;
        }
        void* from = ::GlobalLock(block);
        if (!from) {
          CVekException e = VEK_LAST_ERROR_EXCEPTION(L"CVekBufHGlobal::DetachStream");
          ::GlobalUnlock(copied);
          ::GlobalFree(copied);
          throw e;
        }
        std::memcpy(to, from, (size_t)size);
        ::GlobalUnlock(block);
        ::GlobalUnlock(copied);
      }
      block = copied;
    }
    CComPtr<IStream> stream;
    const HRESULT hr = ::CreateStreamOnHGlobal(block, TRUE, &stream);
    if (FAILED(hr)) {
      // Only the copy is freed; the original block is still recorded in m_hGlobal and stays with
      // its present owner.
      if (copied) ::GlobalFree(copied);
      VEK_THROW_HRESULT(hr, L"CVekBufHGlobal::DetachStream");
    }
    // The stream owns the block now.
    m_hGlobal = nullptr;
    m_pData = nullptr;
    m_bOwner = true;
    return stream;
  }
  VEK_CATCH(L"CVekBufHGlobal::DetachStream")
}

// ---------------------------------------------------------------- CVekBufMalloc
#undef VEK_SOURCE_FILE
#define VEK_SOURCE_FILE L"VekBufMalloc"

// A null block and a size of 0 go together; Alloc, Realloc and Clear keep the two fields in step.
CVekBufMalloc::CVekBufMalloc() noexcept : m_pBlock(nullptr), m_nSize(0) {}

// A size of 0 or less gives an empty buffer without an error, whereas Alloc throws on a negative
// size.
CVekBufMalloc::CVekBufMalloc(int64_t size) : CVekBufMalloc() {
  VEK_CTOR_TRY {
    if (size > 0) Alloc(size);
  }
  VEK_CTOR_CATCH(L"CVekBufMalloc::CVekBufMalloc")
}

CVekBufMalloc::CVekBufMalloc(const CVekBufMalloc& source) : CVekBufMalloc() {
  VEK_CTOR_TRY {
    *this = source;
  }
  VEK_CTOR_CATCH(L"CVekBufMalloc::CVekBufMalloc")
}

CVekBufMalloc::CVekBufMalloc(const CVekBuf& source) : CVekBufMalloc() {
  VEK_CTOR_TRY {
    CVekBuf::operator=(source);
  }
  VEK_CTOR_CATCH(L"CVekBufMalloc::CVekBufMalloc")
}

CVekBufMalloc::~CVekBufMalloc() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"CVekBufMalloc::~CVekBufMalloc")
}

// Reads the source's block directly, without pinning. The cast to 32 bits loses nothing, since
// Alloc and Realloc refuse sizes above 2^31 - 1. An empty source empties this buffer, and so does
// a failed allocation, because Clear comes first.
CVekBufMalloc& CVekBufMalloc::operator=(const CVekBufMalloc& source) {
  VEK_TRY {
    // Clearing first would free the very bytes to be copied.
    if (&source == this) return *this;
    const int32_t count = (int32_t)source.GetSize();
    Clear();
    if (count > 0) {
      Alloc(count);
      std::memcpy(m_pBlock, source.m_pBlock, (size_t)count);
    }
    return *this;
  }
  VEK_CATCH(L"CVekBufMalloc::operator =")
}

// The new bytes are not initialised. Size 0 keeps no block at all, unlike the array and global
// storages.
void CVekBufMalloc::Alloc(int64_t size) {
  VEK_TRY {
    VEK_CHECK_SIZE(size, L"CVekBufMalloc::Alloc");
    Clear();
    if (size == 0) return;
    BYTE* block = static_cast<BYTE*>(std::malloc((size_t)size));
    if (!block)
      throw CVekException::FromWin32Error(ERROR_OUTOFMEMORY, VEK_SOURCE_FILE, __LINE__, L"CVekBufMalloc::Alloc");
    m_pBlock = block;
    m_nSize = size;
  }
  VEK_CATCH(L"CVekBufMalloc::Alloc")
}

// Works on an empty buffer as well, since realloc of null allocates. Bytes up to the smaller of
// the two sizes survive: going from 100 to 60 keeps the first 60, and going from 60 to 100 leaves
// the last 40 unspecified. The block may move, so pointers taken earlier are no longer valid.
void CVekBufMalloc::Realloc(int64_t size) {
  VEK_TRY {
    VEK_CHECK_SIZE(size, L"CVekBufMalloc::Realloc");
    if (size == 0) {
      // realloc to 0 would free the block and may give null: say so plainly.
      Clear();
      return;
    }
    BYTE* block = static_cast<BYTE*>(std::realloc(m_pBlock, (size_t)size));
    // The old block stays, with its recorded size, when it cannot be resized.
    if (!block)
      throw CVekException::FromWin32Error(ERROR_OUTOFMEMORY, VEK_SOURCE_FILE, __LINE__, L"CVekBufMalloc::Realloc");
    m_pBlock = block;
    m_nSize = size;
  }
  VEK_CATCH(L"CVekBufMalloc::Realloc")
}

// Can be called repeatedly: free accepts null, and resetting the pointer prevents a second free by
// the destructor.
void CVekBufMalloc::Clear() {
  std::free(m_pBlock);
  m_pBlock = nullptr;
  m_nSize = 0;
}

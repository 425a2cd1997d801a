// Byte buffers: one interface over three storages.
//
//   CVekBufSafeArray  a VARIANT holding a one-dimensional byte SAFEARRAY (VT_ARRAY | VT_UI1), the
//                     form in which bytes cross COM (Detach hands it out, the VARIANT constructor
//                     takes one over);
//   CVekBufHGlobal    a moveable global-memory block that can be handed to an IStream or taken
//                     from one, for decoders and encoders that work on streams;
//   CVekBufMalloc     a block of the C runtime heap, the general scratch buffer.
//
// A buffer is a lock: Lock and Unlock pin the storage so that its bytes can be addressed (they do
// not exclude other threads). The SAFEARRAY and HGLOBAL forms give GetBuf only between Lock and
// Unlock; hold them with CVekLockHolder for a scope. Bytes move between forms by assignment. A
// buffer holds at most 2^31 - 1 bytes and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "OrvAtlPtr.h"
#include "OrvCom.h"
#include "VekLock.h"

class CVekBuf : public CVekLock {
 public:
  // Nothing to pin in the base: true.
  bool Lock() override { return true; }
  void Unlock() override {}
  virtual ~CVekBuf() = default;

  // Replaces the content with a new block of that many bytes of unspecified value.
  virtual void Alloc(int64_t size) = 0;
  // Changes the size, keeping the bytes up to the smaller of the two sizes.
  virtual void Realloc(int64_t size) = 0;
  // The first byte.
  virtual BYTE* GetBuf() = 0;
  // Releases the content; the buffer is then empty.
  virtual void Clear() = 0;
  // The byte count.
  virtual int64_t GetSize() const = 0;
  // Makes the buffer hold exactly `count` bytes copied from `data`; a count of 0 or less leaves it
  // empty. A failure is thrown and leaves the buffer empty, never holding unspecified bytes.
  virtual void Copy(const BYTE* data, int32_t count);

  // Copies the source's bytes into this buffer (any two kinds). An empty source moves nothing and
  // leaves this buffer as it is; assigning a buffer to itself changes nothing. A failure is thrown
  // and leaves this buffer empty.
  void operator=(const CVekBuf& source);

 protected:
  CVekBuf() = default;
  CVekBuf(const CVekBuf&) : CVekLock() {}

  // The storage's first byte when it can be addressed right now (the heap form, or a pinned
  // array or block), else null. Lets Copy take bytes from the buffer's own storage.
  virtual const BYTE* AddressableBytes() const noexcept = 0;
  // Clear for the paths that are already failing.
  void ClearQuietly() noexcept;
};

class CVekBufSafeArray : public CVekBuf {
 public:
  // VT_EMPTY, not locked.
  CVekBufSafeArray() noexcept;
  // A copy of the source's bytes (an empty source gives VT_EMPTY). A failure is logged and the
  // buffer is left empty.
  CVekBufSafeArray(const CVekBuf& source);
  CVekBufSafeArray(const CVekBufSafeArray& source);
  // Takes the caller's byte array over and leaves the caller's VARIANT VT_EMPTY. A VARIANT that
  // holds no byte array is left untouched (logged), and the buffer is empty.
  explicit CVekBufSafeArray(VARIANT& variant);
  ~CVekBufSafeArray() override;

  CVekBufSafeArray& operator=(const CVekBufSafeArray& source);
  using CVekBuf::operator=;

  // SafeArrayAccessData; throws "Invalid variant type" (1015) without an array.
  bool Lock() override;
  // SafeArrayUnaccessData; the data pointer is null afterwards.
  void Unlock() override;
  // A new array of that many bytes, lower bound 0 (0 gives an array of no elements).
  void Alloc(int64_t size) override;
  // SafeArrayRedim, lower bound 0; fails while locked and without an array.
  void Realloc(int64_t size) override;
  // The data while locked; "Array not locked." (2007) otherwise.
  BYTE* GetBuf() override;
  // Unlocks when locked and destroys the array; the value is VT_EMPTY afterwards.
  void Clear() override;
  // 0 for VT_EMPTY, else the array's element count.
  int64_t GetSize() const override;

  // Passes for VT_ARRAY | VT_UI1 with an array; otherwise "Invalid variant type" (1015).
  static void CheckVariantType(const VARIANT* variant);
  // Takes the byte array of the VARIANT: with copy a duplicate (the caller keeps its VARIANT),
  // without it the array itself (the caller's VARIANT becomes VT_EMPTY).
  void Attach(VARIANT* variant, bool copy);
  // Hands the VARIANT (and its array) to the caller, who then owns it; the buffer is left VT_EMPTY.
  // A locked buffer is unlocked first.
  VARIANT Detach();

  // The buffer's own VARIANT, for passing as an [in] argument; it stays the buffer's.
  const VARIANT& GetVariant() const noexcept { return m_var; }
  bool IsLocked() const noexcept { return m_bLocked; }

 protected:
  const BYTE* AddressableBytes() const noexcept override { return m_bLocked ? m_pData : nullptr; }

 private:
  VARIANT m_var;
  BYTE* m_pData;
  // Whether the last Lock has not been matched by an Unlock (an empty array's data may be null).
  bool m_bLocked;
};

class CVekBufHGlobal : public CVekBuf {
 public:
  // No block, not locked, owner.
  CVekBufHGlobal() noexcept;
  // A copy of the source's bytes in a block of its own. A failure is logged and the buffer is
  // left empty.
  CVekBufHGlobal(const CVekBuf& source);
  CVekBufHGlobal(const CVekBufHGlobal& source);
  ~CVekBufHGlobal() override;

  CVekBufHGlobal& operator=(const CVekBufHGlobal& source);
  using CVekBuf::operator=;

  // GlobalLock; "Object not initialized." (1013) without a block. Exactly one Lock per Unlock.
  bool Lock() override;
  // GlobalUnlock; "GlobalMem locking failed, Lock/Unlock mismatch." (2011) when the block stays
  // locked, the system's error when it was not locked.
  void Unlock() override;
  // A new moveable block of that many bytes.
  void Alloc(int64_t size) override;
  // Not offered: always the COM error E_NOTIMPL.
  void Realloc(int64_t size) override;
  // The data while locked; "Array not locked." (2007) otherwise.
  BYTE* GetBuf() override;
  // Unlocks when locked and frees the block when the buffer owns it.
  void Clear() override;
  // 0 without a block, else GlobalSize.
  int64_t GetSize() const override;

  // Takes the block behind a stream on global memory as the content, without owning it: the
  // stream goes on owning the block, and the caller keeps its own reference to the stream for as
  // long as the buffer uses the block. The buffer is unchanged when the stream has no block.
  void AttachStream(CComPtr<IStream> stream);
  // A stream over the buffer's block that frees it when released; the buffer is left with no
  // block. Without a block the stream gets a new, growing block of its own; a block the buffer
  // does not own is copied for the stream.
  CComPtr<IStream> DetachStream();

  HGLOBAL GetHGlobal() const noexcept { return m_hGlobal; }
  bool IsOwner() const noexcept { return m_bOwner; }
  bool IsLocked() const noexcept { return m_pData != nullptr; }

 protected:
  const BYTE* AddressableBytes() const noexcept override { return m_pData; }

 private:
  HGLOBAL m_hGlobal;
  BYTE* m_pData;
  bool m_bOwner;
};

class CVekBufMalloc : public CVekBuf {
 public:
  // No block, size 0.
  CVekBufMalloc() noexcept;
  // A block of that many bytes when the size is above 0. A failure is logged and the buffer is
  // left empty.
  explicit CVekBufMalloc(int64_t size);
  CVekBufMalloc(const CVekBufMalloc& source);
  // A copy of another buffer's bytes.
  CVekBufMalloc(const CVekBuf& source);
  ~CVekBufMalloc() override;

  // Copies one heap buffer into another, without locks.
  CVekBufMalloc& operator=(const CVekBufMalloc& source);
  using CVekBuf::operator=;

  // malloc; a failure throws ERROR_OUTOFMEMORY (0x8007000E) and leaves the buffer empty.
  void Alloc(int64_t size) override;
  // realloc; a failure throws ERROR_OUTOFMEMORY and leaves block and size as they were.
  void Realloc(int64_t size) override;
  // The block (null when empty); needs no lock.
  BYTE* GetBuf() override { return m_pBlock; }
  void Clear() override;
  int64_t GetSize() const override { return m_nSize; }

 protected:
  const BYTE* AddressableBytes() const noexcept override { return m_pBlock; }

 private:
  BYTE* m_pBlock;
  int64_t m_nSize;
};

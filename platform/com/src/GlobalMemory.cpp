// Global memory: blocks in the kernel-object table, with the platform's lock-count and size rules.
#include <cstring>
#include <limits>

#include "ComInternal.h"
#include "WinInternal.h"

namespace {

constexpr DWORD kErrorDiscarded = 157;  // GlobalLock of a 0-byte (discarded) block
constexpr UINT kGmemModify = 0x80;
constexpr size_t kMaxBlock = (size_t)std::numeric_limits<ptrdiff_t>::max() / 2;

}  // namespace

namespace orv::com {

bool GlobalBlock::Resize(size_t n, bool geometric) {
  if (n > kMaxBlock) return false;
  if (n > capacity_) {
    size_t cap = n;
    if (geometric) {
      // Doubling keeps a stream's many small writes (an encoder's) to a handful of reallocations.
      size_t grown = capacity_ < 256 ? 256 : capacity_ * 2;
      if (grown > kMaxBlock) grown = kMaxBlock;
      if (grown > cap) cap = grown;
    }
    void* p = std::realloc(data_, cap);
    if (!p) return false;
    data_ = (uint8_t*)p;
    capacity_ = cap;
  }
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  size_ = n;
  return true;
}

std::shared_ptr<GlobalBlock> LookupGlobalBlock(HGLOBAL h) {
  return orv::LookupHandleAs<GlobalBlock>(h, orv::HandleKind::GlobalMemory);
}

}  // namespace orv::com

using orv::com::GlobalBlock;
using orv::com::LookupGlobalBlock;

ORV_EXTERN_C HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  try {
    auto block = std::make_shared<GlobalBlock>(uFlags);
    // New bytes are always zero, so GMEM_ZEROINIT needs nothing of its own.
    if (!block->Resize(dwBytes, false)) return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HGLOBAL) nullptr);
    return orv::InsertHandle(std::move(block));
  } catch (const std::bad_alloc&) {
    return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HGLOBAL) nullptr);
  }
}

ORV_EXTERN_C HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  std::shared_ptr<GlobalBlock> block = LookupGlobalBlock(hMem);
  if (!block) return orv::Fail(ERROR_INVALID_HANDLE, (HGLOBAL) nullptr);
  if (uFlags & kGmemModify) return hMem;  // attributes only; nothing to change here
  std::lock_guard lock(block->mutex);
  // A locked block may only move when the caller allows it, as on the platform.
  const bool mayMove = block->LockCount() == 0 || (uFlags & GMEM_MOVEABLE);
  if (!mayMove && dwBytes > block->Size()) return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HGLOBAL) nullptr);
  if (!block->Resize(dwBytes, false)) return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HGLOBAL) nullptr);
  return hMem;
}

ORV_EXTERN_C LPVOID GlobalLock(HGLOBAL hMem) {
  std::shared_ptr<GlobalBlock> block = LookupGlobalBlock(hMem);
  if (!block) return orv::Fail(ERROR_INVALID_HANDLE, (LPVOID) nullptr);
  std::lock_guard lock(block->mutex);
  if (block->Size() == 0) return orv::Fail(kErrorDiscarded, (LPVOID) nullptr);
  ++block->LockCount();
  return block->Data();
}

ORV_EXTERN_C BOOL GlobalUnlock(HGLOBAL hMem) {
  std::shared_ptr<GlobalBlock> block = LookupGlobalBlock(hMem);
  if (!block) return orv::FailBool(ERROR_INVALID_HANDLE);
  std::lock_guard lock(block->mutex);
  UINT& locks = block->LockCount();
  if (locks == 0) return orv::FailBool(ERROR_NOT_LOCKED);
  --locks;
  // The last error is 0 on both successful outcomes, so callers can tell a still-locked block
  // (non-zero result) from a failure without stale errors in the way.
  SetLastError(ERROR_SUCCESS);
  return locks > 0 ? TRUE : FALSE;
}

ORV_EXTERN_C SIZE_T GlobalSize(HGLOBAL hMem) {
  std::shared_ptr<GlobalBlock> block = LookupGlobalBlock(hMem);
  if (!block) return orv::Fail(ERROR_INVALID_HANDLE, (SIZE_T)0);
  std::lock_guard lock(block->mutex);
  return block->Size();
}

ORV_EXTERN_C HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  if (!LookupGlobalBlock(hMem) || !orv::RemoveHandle(hMem)) return orv::Fail(ERROR_INVALID_HANDLE, hMem);
  return nullptr;
}

// Local memory: fixed blocks from malloc. Live blocks are tracked so that freeing a block twice,
// or one that never came from here, fails as a bad handle instead of corrupting the heap.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "OrvWinMessage.h"
#include "WinInternal.h"

namespace {

struct LiveBlocks {
  std::mutex mutex;
  std::unordered_set<void*> blocks;
};

LiveBlocks& Live() {
  static LiveBlocks* live = new LiveBlocks;  // never destroyed: blocks may be freed during exit
  return *live;
}

}  // namespace

ORV_EXTERN_C HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~(UINT)(LMEM_MOVEABLE | LMEM_ZEROINIT)) return orv::Fail(ERROR_INVALID_PARAMETER, (HLOCAL) nullptr);
  // malloc(0) may give NULL, which is not out of memory; a zero-byte block is still a block.
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(uBytes ? uBytes : 1, 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HLOCAL) nullptr);
  try {
    LiveBlocks& live = Live();
    std::lock_guard lock(live.mutex);
    live.blocks.insert(p);
  } catch (...) {
    std::free(p);
    return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HLOCAL) nullptr);
  }
  return p;
}

ORV_EXTERN_C HLOCAL LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  {
    LiveBlocks& live = Live();
    std::lock_guard lock(live.mutex);
    if (live.blocks.erase(hMem) == 0) return orv::Fail(ERROR_INVALID_HANDLE, hMem);
  }
  std::free(hMem);
  return nullptr;
}

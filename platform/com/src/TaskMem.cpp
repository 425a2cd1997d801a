// Task memory: the allocator that COM hands strings and buffers out through.
#include <cstdlib>

#include "OrvCom.h"

ORV_EXTERN_C_BEGIN

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  // malloc(0) may answer NULL, which a caller would read as out of memory.
  return std::malloc(cb ? cb : 1);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    // Explicit, rather than relying on realloc(p, 0), whose answer differs between libraries.
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);  // on failure the block stays valid and NULL is returned
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

ORV_EXTERN_C_END

/*
 * Copies a resource out of a loaded module into the caller's buffer: the reference overload does
 * the find, load, lock and copy, and the pointer overload only adds a null check before handing
 * over to it.
 */
#include "VekResource.h"

#include <cstdint>

#include "VekBuf.h"
#include "VekLadder.h"

// The locked bytes remain part of the module, so nothing is unlocked or freed here. The size is
// held to INT32_MAX because Copy takes it as int32_t.
void CVekResource::LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CVekBuf& buffer) {
  VEK_TRY {
    HRSRC found = ::FindResourceW(module, name, type);
    if (!found) VEK_THROW_LAST_ERROR(L"CVekResource::LoadBinaryResource");
    HGLOBAL loaded = ::LoadResource(module, found);
    if (!loaded) VEK_THROW_LAST_ERROR(L"CVekResource::LoadBinaryResource");
    const DWORD size = ::SizeofResource(module, found);
    const void* bytes = ::LockResource(loaded);
    // Without the bytes the buffer stays as it was.
    if (!bytes) return;
    if (size > (DWORD)INT32_MAX)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekResource::LoadBinaryResource");
    buffer.Copy(static_cast<const BYTE*>(bytes), (int32_t)size);
  }
  VEK_CATCH(L"CVekResource::LoadBinaryResource")
}

void CVekResource::LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CVekBuf* buffer) {
  if (!buffer) {
    VEK_TRY {
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekResource::LoadBinaryResource");
    }
    VEK_CATCH(L"CVekResource::LoadBinaryResource")
  }
  LoadBinaryResource(module, name, type, *buffer);
}

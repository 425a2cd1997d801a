// SAFEARRAY: a descriptor (with the element VT just before it) and a separate, zero-filled data
// block. The first dimension varies fastest in memory, so SafeArrayRedim, which changes the last
// dimension, keeps every surviving element at its indices.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "OrvCom.h"
#include "VariantInternal.h"

namespace {

// Room before the descriptor; its last 4 bytes hold the VT (FADF_HAVEVARTYPE). 16 keeps the
// descriptor as aligned as malloc's block.
constexpr size_t kHeader = 16;
// The data of one array never exceeds what a 32-bit size holds, whatever the element count asks for.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull;
// Marks memory that did not come from this allocator. SafeArrayDestroy leaves it in place,
// SafeArrayRedim refuses it, and SafeArrayCopy drops the flags because its result is on the heap.
constexpr USHORT kForeignStorage = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Elements of these kinds own a string, a reference or a VARIANT's contents. With none of the
// flags set, elements are plain bytes and may be copied with memcpy.
constexpr USHORT kKindFlags = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

// kind stays 0 for plain data. An unsupported type returns false, which makes SafeArrayCreate
// return null.
bool ElementInfo(VARTYPE vt, ULONG& size, USHORT& kind) {
  kind = 0;
  switch (vt) {
    case VT_UI1: case VT_I1: size = 1; return true;
    case VT_I2: case VT_UI2: case VT_BOOL: size = 2; return true;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: size = 4; return true;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: size = 8; return true;
    case VT_DECIMAL: size = sizeof(DECIMAL); return true;
    case VT_BSTR: size = sizeof(BSTR); kind = FADF_BSTR; return true;
    case VT_UNKNOWN: size = sizeof(IUnknown*); kind = FADF_UNKNOWN; return true;
    case VT_DISPATCH: size = sizeof(IDispatch*); kind = FADF_DISPATCH; return true;
    case VT_VARIANT: size = sizeof(VARIANT); kind = FADF_VARIANT; return true;
    default: return false;
  }
}

// Counts from the start of rgsabound because SAFEARRAY already declares one bound; adding to
// sizeof(SAFEARRAY) would count that one twice.
size_t DescriptorBytes(UINT cDims) { return offsetof(SAFEARRAY, rgsabound) + (size_t)cDims * sizeof(SAFEARRAYBOUND); }

// Recovers the pointer calloc returned, which is the one free needs. Valid only for descriptors
// from NewDescriptor.
char* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kHeader; }
DWORD* VartypeSlot(SAFEARRAY* psa) { return reinterpret_cast<DWORD*>(reinterpret_cast<char*>(psa) - sizeof(DWORD)); }

// Element count and data size of these bounds, refused beyond the data limit (so a huge count can
// never wrap into a small block).
bool DataSize(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG cbElements, size_t& count, size_t& bytes) {
  uint64_t n = 1;
  for (UINT i = 0; i < cDims; ++i) {
    // The upper bound must fit a LONG, because SafeArrayGetUBound returns it as one. With
    // 0x7FFFFFFF elements a lower bound of 1 just fits, and 2 is refused.
    if ((int64_t)bounds[i].lLbound + (int64_t)bounds[i].cElements - 1 > (int64_t)INT32_MAX) return false;
    // Checked after every factor, so the product cannot wrap between dimensions: 65536 by 65536
    // gives 0x100000000, one above the limit, and is refused.
    if (__builtin_mul_overflow(n, (uint64_t)bounds[i].cElements, &n) || n > kMaxDataBytes) return false;
  }
  uint64_t b = 0;
  if (__builtin_mul_overflow(n, (uint64_t)cbElements, &b) || b > kMaxDataBytes) return false;
  count = (size_t)n;
  bytes = (size_t)b;
  return true;
}

// Multiplies without overflow checks: bounds stored by SafeArrayCreate and SafeArrayRedim have
// already passed DataSize.
size_t ElementCount(const SAFEARRAY* psa) {
  size_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
  return n;
}

// Frees what elements [first, first + count) own and zeroes them.
void ClearElements(SAFEARRAY* psa, size_t first, size_t count) {
  const USHORT kind = psa->fFeatures & kKindFlags;
  if (!kind || !count || !psa->pvData) return;  // plain data owns nothing
  char* p = static_cast<char*>(psa->pvData) + first * psa->cbElements;
  for (size_t i = 0; i < count; ++i, p += psa->cbElements) {
    if (kind & FADF_BSTR) {
      BSTR* b = reinterpret_cast<BSTR*>(p);
      SysFreeString(*b);
      *b = nullptr;
    } else if (kind & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown** u = reinterpret_cast<IUnknown**>(p);
      // The slot is emptied before Release, which may run foreign code; that code then cannot find
      // the dying pointer in the array.
      IUnknown* old = *u;
      *u = nullptr;
      if (old) old->Release();
    } else if (kind & FADF_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(p));
    }
  }
}

SAFEARRAY* NewDescriptor(UINT cDims) {
  // Zeroed memory gives a lock count of 0 and no feature flags. The returned pointer lies kHeader
  // bytes into the block, so it must go back through FreeDescriptor.
  auto* block = static_cast<char*>(std::calloc(1, kHeader + DescriptorBytes(cDims)));
  return block ? reinterpret_cast<SAFEARRAY*>(block + kHeader) : nullptr;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(BlockOf(psa)); }

// A data block of at least one byte, so pvData is never NULL (callers pass it on to memcpy).
void* NewData(size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

// Each index is weighted by the product of the earlier dimensions. In a 3 by 4 array with lower
// bounds 0, indices {2, 1} give 2 + 1 * 3 = 5, which is byte 20 for 4-byte elements.
HRESULT ElementOffset(SAFEARRAY* psa, const LONG* indices, size_t& offset) {
  size_t linear = 0, stride = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    const SAFEARRAYBOUND& b = psa->rgsabound[i];
    // 64-bit arithmetic keeps a large index minus a negative lower bound from overflowing. A
    // dimension with no elements rejects every index.
    const int64_t rel = (int64_t)indices[i] - b.lLbound;
    if (rel < 0 || rel >= (int64_t)b.cElements) return DISP_E_BADINDEX;
    linear += (size_t)rel * stride;
    stride *= b.cElements;
  }
  offset = linear * psa->cbElements;
  return S_OK;
}

// cLocks is a plain field that several threads may change, so it is read atomically to match the
// exchanges in SafeArrayLock and SafeArrayUnlock.
ULONG LockCount(SAFEARRAY* psa) { return __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE); }

}  // namespace

ORV_EXTERN_C_BEGIN

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  ULONG size = 0;
  USHORT kind = 0;
  // cDims is stored in a USHORT, so a larger count would be cut off.
  if (!rgsabound || cDims == 0 || cDims > 0xFFFF || !ElementInfo(vt, size, kind)) return nullptr;
  size_t count = 0, bytes = 0;
  if (!DataSize(rgsabound, cDims, size, count, bytes)) return nullptr;
  SAFEARRAY* psa = NewDescriptor(cDims);
  if (!psa) return nullptr;
  psa->pvData = NewData(bytes);
  if (!psa->pvData) {
    FreeDescriptor(psa);
    return nullptr;
  }
  psa->cDims = (USHORT)cDims;
  psa->fFeatures = (USHORT)(FADF_HAVEVARTYPE | kind);
  psa->cbElements = size;
  psa->cLocks = 0;
  // Bounds keep the caller's order: rgsabound[0] is dimension 1 and the one that varies fastest.
  std::memcpy(psa->rgsabound, rgsabound, cDims * sizeof(SAFEARRAYBOUND));
  *VartypeSlot(psa) = vt;
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// A null array counts as destroyed. A locked one is refused untouched, since someone may still
// hold a pointer to its data.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (LockCount(psa) > 0) return DISP_E_ARRAYISLOCKED;
  // Must come before the data is freed, and runs for caller-placed storage too, because the
  // elements' strings and references are owned either way.
  ClearElements(psa, 0, ElementCount(psa));
  // Descriptors and data that the caller placed itself are not ours to free.
  if (psa->fFeatures & kForeignStorage) return S_OK;
  std::free(psa->pvData);
  FreeDescriptor(psa);
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew || psa->cDims == 0) return E_INVALIDARG;
  if (psa->fFeatures & (kForeignStorage | FADF_FIXEDSIZE)) return E_INVALIDARG;
  if (LockCount(psa) > 0) return DISP_E_ARRAYISLOCKED;
  const UINT last = psa->cDims - 1u;
  const SAFEARRAYBOUND saved = psa->rgsabound[last];
  const size_t oldCount = ElementCount(psa);
  // The new bound is put in place only so DataSize can check the whole shape. The saved one
  // returns at once, so a failure below leaves the array's shape as it was.
  psa->rgsabound[last] = *psaboundNew;
  size_t newCount = 0, newBytes = 0;
  const bool fits = DataSize(psa->rgsabound, psa->cDims, psa->cbElements, newCount, newBytes);
  psa->rgsabound[last] = saved;
  if (!fits) return E_OUTOFMEMORY;
  if (newCount < oldCount) {
    // The cut-off elements must give up what they own while they are still reachable. Going from 3
    // by 4 to 3 by 2 clears elements 6 to 11 and keeps 0 to 5.
    ClearElements(psa, newCount, oldCount - newCount);
    // A shrink that realloc refuses keeps the larger block, which still serves.
    if (void* p = std::realloc(psa->pvData, newBytes ? newBytes : 1)) psa->pvData = p;
  } else if (newCount > oldCount) {
    void* p = std::realloc(psa->pvData, newBytes);
    // A failed realloc leaves the old block valid, and pvData and the bounds still describe it.
    if (!p) return E_OUTOFMEMORY;
    const size_t oldBytes = oldCount * psa->cbElements;
    // New slots must read as null pointers or empty VARIANTs, because a later put or destroy frees
    // whatever it finds in them.
    std::memset(static_cast<char*>(p) + oldBytes, 0, newBytes - oldBytes);
    psa->pvData = p;
  }
  // Also reached when the count is unchanged, for example when only the lower bound moves; the
  // data then stays as it is.
  psa->rgsabound[last] = *psaboundNew;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ULONG n = LockCount(psa);
  // A failed exchange reloads n, so the limit is tested again against the current count. Simply
  // adding 1 could wrap a full count to 0 and make a locked array look free.
  do {
    if (n == 0xFFFFFFFFu) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &n, n + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ULONG n = LockCount(psa);
  // Retesting for 0 on each round stops an unmatched unlock from wrapping the count to 0xFFFFFFFF.
  do {
    if (n == 0) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &n, n - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return S_OK;
}

// The lock taken here makes SafeArrayRedim and SafeArrayDestroy refuse the array, so the pointer
// stays valid until the matching SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (psa->cDims == 0) return E_INVALIDARG;
  size_t count = 0, bytes = 0;
  // The source descriptor may have been filled in by the caller, so its bounds are checked here
  // before they size an allocation.
  if (!DataSize(psa->rgsabound, psa->cDims, psa->cbElements, count, bytes)) return E_OUTOFMEMORY;
  const USHORT kind = psa->fFeatures & kKindFlags;
  SAFEARRAY* out = NewDescriptor(psa->cDims);
  if (!out) return E_OUTOFMEMORY;
  // Plain data is overwritten whole; owned elements start zeroed so a failed copy can be cleared.
  out->pvData = kind ? NewData(bytes) : std::malloc(bytes ? bytes : 1);
  if (!out->pvData) {
    FreeDescriptor(out);
    return E_OUTOFMEMORY;
  }
  out->cDims = psa->cDims;
  // The copy has its own heap storage. Keeping the foreign flags would make SafeArrayDestroy leave
  // it unfreed.
  out->fFeatures = psa->fFeatures & ~(kForeignStorage | FADF_FIXEDSIZE);
  out->cbElements = psa->cbElements;
  std::memcpy(out->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  // Without the flag, the bytes before a caller-placed descriptor may not belong to it and must
  // not be read.
  if (psa->fFeatures & FADF_HAVEVARTYPE) *VartypeSlot(out) = *VartypeSlot(psa);

  const char* from = static_cast<const char*>(psa->pvData);
  char* to = static_cast<char*>(out->pvData);
  HRESULT hr = S_OK;
  if (!kind) {
    if (bytes) std::memcpy(to, from, bytes);
  } else {
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i, from += psa->cbElements, to += psa->cbElements) {
      if (kind & FADF_BSTR) {
        const BSTR b = *reinterpret_cast<const BSTR*>(from);
        BSTR c = orv::com::CopyBstr(b);
        // A null string copies as null and is no error; only a null result from a non-null source
        // means memory ran out.
        if (b && !c) hr = E_OUTOFMEMORY;
        *reinterpret_cast<BSTR*>(to) = c;
      } else if (kind & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* u = *reinterpret_cast<IUnknown* const*>(from);
        // The object is shared, not duplicated, so the copy needs a reference of its own to
        // release later.
        if (u) u->AddRef();
        *reinterpret_cast<IUnknown**>(to) = u;
      } else {
        hr = VariantCopy(reinterpret_cast<VARIANT*>(to), reinterpret_cast<const VARIANT*>(from));
      }
    }
  }
  if (FAILED(hr)) {
    // The descriptor is already complete and the slots not yet reached are zero, so this releases
    // exactly the elements copied so far.
    SafeArrayDestroy(out);
    return hr;
  }
  *ppsaOut = out;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

// The stored VT is preferred. Without it the ownership flags still name the type, but plain data
// of a given size could be several types, so that case fails.
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *pvt = (VARTYPE)*VartypeSlot(psa);
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  // Dimensions are numbered from 1 here, while rgsabound starts at 0.
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[nDim - 1].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
  *plUbound = (LONG)((int64_t)b.lLbound + (int64_t)b.cElements - 1);
  return S_OK;
}

// The caller receives its own copy: a new string, an added reference or a copied VARIANT, which it
// must release itself.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  size_t offset = 0;
  // Indices are checked before locking, so a bad index returns without a lock to undo.
  HRESULT hr = ElementOffset(psa, rgIndices, offset);
  if (FAILED(hr)) return hr;
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  const char* element = static_cast<const char*>(psa->pvData) + offset;
  const USHORT kind = psa->fFeatures & kKindFlags;
  if (kind & FADF_BSTR) {
    const BSTR b = *reinterpret_cast<const BSTR*>(element);
    BSTR c = orv::com::CopyBstr(b);
    // On failure *pv is left unwritten, so the caller has nothing to free.
    if (b && !c) hr = E_OUTOFMEMORY;
    else *static_cast<BSTR*>(pv) = c;
  } else if (kind & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u = *reinterpret_cast<IUnknown* const*>(element);
    if (u) u->AddRef();
    *static_cast<IUnknown**>(pv) = u;
  } else if (kind & FADF_VARIANT) {
    // *pv is an output: whatever it held before is not cleared.
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, reinterpret_cast<const VARIANT*>(element));
    if (SUCCEEDED(hr)) std::memcpy(pv, &copy, sizeof copy);
  } else {
    std::memcpy(pv, element, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  // The kind decides how pv is read: as the string or interface pointer itself, or as the address
  // of a VARIANT or plain value.
  const USHORT kind = psa->fFeatures & kKindFlags;
  // A BSTR or an interface element is passed as the value itself, which may be NULL.
  if (!pv && !(kind & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))) return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = ElementOffset(psa, rgIndices, offset);
  if (FAILED(hr)) return hr;
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  char* element = static_cast<char*>(psa->pvData) + offset;
  if (kind & FADF_BSTR) {
    const BSTR b = static_cast<BSTR>(pv);
    // The copy is made before the old string is freed. A failed allocation keeps the old element,
    // and storing an element's own string back into its slot works.
    BSTR c = orv::com::CopyBstr(b);
    if (b && !c) {
      hr = E_OUTOFMEMORY;
    } else {
      BSTR* slot = reinterpret_cast<BSTR*>(element);
      SysFreeString(*slot);
      *slot = c;
    }
  } else if (kind & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u = static_cast<IUnknown*>(pv);
    // The new reference is taken before the old one is dropped; otherwise putting back the same
    // pointer could destroy the object in between.
    if (u) u->AddRef();
    IUnknown** slot = reinterpret_cast<IUnknown**>(element);
    IUnknown* old = *slot;
    *slot = u;
    if (old) old->Release();
  } else if (kind & FADF_VARIANT) {
    // VariantCopy clears the slot's previous contents itself, so no separate clear is needed.
    hr = VariantCopy(reinterpret_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
  } else {
    std::memcpy(element, pv, psa->cbElements);
  }
  // Reached by success and failure alike once the lock is held; a return before this point would
  // leave the array locked for good.
  SafeArrayUnlock(psa);
  return hr;
}

ORV_EXTERN_C_END

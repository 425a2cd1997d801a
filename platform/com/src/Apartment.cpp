// Apartments: free-threaded only, but each thread's CoInitializeEx calls are still counted, so that
// activation can refuse a thread that never initialised COM.
#include "ComInternal.h"
#include "test/OrvComTest.h"

namespace {

struct Apartment {
  ULONG count = 0;
  DWORD model = COINIT_MULTITHREADED;  // the concurrency bit of the thread's first call
};
thread_local Apartment t_apartment;

constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

namespace orv::com {
bool ThreadInitialised() { return t_apartment.count > 0; }
}  // namespace orv::com

ORV_EXTERN_C HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved || (dwCoInit & ~kKnownFlags)) return E_INVALIDARG;
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.model = model;
    a.count = 1;
    return S_OK;
  }
  if (a.model != model) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

ORV_EXTERN_C HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

ORV_EXTERN_C void CoUninitialize(void) {
  // At 0 nothing happens, so a thread host's extra call is harmless.
  if (t_apartment.count > 0) --t_apartment.count;
}

ULONG OrvComTestInitCount() { return t_apartment.count; }

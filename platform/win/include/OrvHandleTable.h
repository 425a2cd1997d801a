// The one table of kernel objects (events, mutexes, threads, files, find handles, tokens, event
// sources, global memory, GDI objects). Stand-in modules put their objects here so that
// CloseHandle, WaitForSingleObject and the live-handle counters see them all.
#pragma once

#include <memory>

#include "OrvWinTypes.h"

namespace orv {

enum class HandleKind : int {
  Event = 1,
  Mutex,
  Thread,
  File,
  Find,
  Token,
  EventSource,
  GlobalMemory,
  Gdi,
  Other,
};

class ORV_WIN_API KernelObject {
 public:
  virtual ~KernelObject();
  virtual HandleKind Kind() const = 0;
  // Waitable objects (events, mutexes, threads) override Wait; it returns WAIT_OBJECT_0,
  // WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (setting the last error).
  virtual bool IsWaitable() const { return false; }
  virtual DWORD Wait(DWORD milliseconds);
};

// Inserts an object and returns its new handle: values come from a 64-bit counter, are never
// reused during the process's life and are never 0 or -1.
ORV_WIN_API HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null for a null, stale, closed or pseudo handle.
ORV_WIN_API std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// Removes the handle; the object lives on while other references (a waiter, a reader) hold it.
// False when the handle is not in the table.
ORV_WIN_API bool RemoveHandle(HANDLE h);
// Live handles of one kind (test aid; also exported as OrvTestLiveHandleCount).
ORV_WIN_API size_t LiveHandleCount(HandleKind kind);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, HandleKind kind) {
  std::shared_ptr<KernelObject> o = LookupHandle(h);
  if (!o || o->Kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(o);
}

}  // namespace orv

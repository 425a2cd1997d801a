/*
 * Maps numeric handles to shared kernel objects through one process-wide table and builds the
 * handle, wait and id calls on it. InsertHandle stores an object under a fresh value, LookupHandle
 * hands out a shared copy, and RemoveHandle drops the table's share. Lookups and counts take the
 * table's mutex shared; insertion and removal take it exclusively. Process and thread ids bypass
 * the table, and the thread id is cached per thread.
 */
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "test/OrvWinTest.h"
#include "WinInternal.h"

namespace orv {

KernelObject::~KernelObject() = default;

DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

namespace {

struct HandleTable {
  std::shared_mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uint64_t next = 0x1000;  // steps of 4, as on the other platform; never 0, -1 or -2
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may close during exit
  return *table;
}

bool IsPseudo(HANDLE h) {
  const intptr_t v = (intptr_t)h;
  return v == -1 || v == -2;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::unique_lock lock(t.mutex);
  const uint64_t value = t.next;
  // Values only count up and erased ones are not put back, so a stale handle does not come to name
  // a newer object. The first two are 0x1000 and 0x1004.
  t.next += 4;
  t.objects.emplace((uintptr_t)value, std::move(object));
  return (HANDLE)(uintptr_t)value;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  if (h == nullptr || IsPseudo(h)) return nullptr;
  HandleTable& t = Table();
  std::shared_lock lock(t.mutex);
  auto it = t.objects.find((uintptr_t)h);
  // The copy made under the lock keeps the object alive if another thread closes the handle
  // meanwhile; WaitForSingleObject relies on this while it waits.
  return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE h) {
  if (h == nullptr || IsPseudo(h)) return false;
  std::shared_ptr<KernelObject> victim;  // destroyed after the lock is released
  HandleTable& t = Table();
  {
    std::unique_lock lock(t.mutex);
    auto it = t.objects.find((uintptr_t)h);
    if (it == t.objects.end()) return false;
    victim = std::move(it->second);
    t.objects.erase(it);
  }
  return true;
}

size_t LiveHandleCount(HandleKind kind) {
  HandleTable& t = Table();
  std::shared_lock lock(t.mutex);
  size_t n = 0;
  for (const auto& [value, object] : t.objects)
    if (object->Kind() == kind) ++n;
  return n;
}

}  // namespace orv

ORV_EXTERN_C BOOL CloseHandle(HANDLE hObject) {
  if (!orv::RemoveHandle(hObject)) return orv::FailBool(ERROR_INVALID_HANDLE);
  return TRUE;
}

ORV_EXTERN_C DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<orv::KernelObject> o = orv::LookupHandle(hHandle);
  if (!o || !o->IsWaitable()) return orv::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  return o->Wait(dwMilliseconds);
}

ORV_EXTERN_C HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }
ORV_EXTERN_C HANDLE GetCurrentThread(void) { return (HANDLE)(intptr_t)-2; }
ORV_EXTERN_C DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }
namespace {
// 0 means not read yet, which works because a real thread id is never 0.
thread_local DWORD t_tid = 0;
// The forking thread carries its cached id into the child, where its id differs.
void ForgetTidInChild() { t_tid = 0; }
// Initialised for its side effect, registering the handler. Fork leaves only the calling thread in
// the child, so clearing that thread's copy is enough.
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, ForgetTidInChild);
}  // namespace

ORV_EXTERN_C DWORD GetCurrentThreadId(void) {
  if (t_tid == 0) t_tid = (DWORD)syscall(SYS_gettid);
  return t_tid;
}

ORV_EXTERN_C size_t OrvTestLiveHandleCount(int kind) { return orv::LiveHandleCount((orv::HandleKind)kind); }

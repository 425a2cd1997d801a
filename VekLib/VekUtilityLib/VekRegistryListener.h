// The registry listener: a worker thread that watches one registry key (and, when asked, its whole
// subtree) and calls its owner back on that thread after each change. The watch is armed again
// before the owner is called, so a change made while the callback runs is reported by the next
// round. A key that is deleted ends the watch; one deleted and created again before the listener
// looked is opened again by its path.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvWin.h"
#include "VekLock.h"
#include "VekWorkerThreadHost.h"

// The owner's side. The listener never owns or deletes the object behind it.
class CVekRegistryListenerNotify {
 public:
  // Called on the listener's thread with the watched key's path. A CVekException (or anything
  // else) thrown here is logged and the watch goes on.
  virtual void OnRegistryChange(const wchar_t* keyPath) = 0;

 protected:
  CVekRegistryListenerNotify() = default;
  CVekRegistryListenerNotify(const CVekRegistryListenerNotify&) = default;
  CVekRegistryListenerNotify& operator=(const CVekRegistryListenerNotify&) = default;
  ~CVekRegistryListenerNotify() = default;
};

class CVekRegistryListener : public CVekWorkerThreadHost {
 public:
  CVekRegistryListener();
  // Clear: the thread has ended before the members go.
  ~CVekRegistryListener() override;

  // Ends any earlier watch, opens the existing key for reading (a full path with its root word, as
  // CVekRegistry takes it; nothing is created) and starts the watch thread. filter is a set of
  // REG_NOTIFY_CHANGE_* bits. Throws when the key cannot be opened (the listener stays idle), when
  // the filter is empty or holds unknown bits (1010), or when the thread cannot be started.
  void StartListening(const wchar_t* keyPath, CVekRegistryListenerNotify* notify, bool watchSubtree, DWORD filter);
  // The same as Clear.
  void StopListening();
  // Ends the watch: no callback starts once it has begun, a running one finishes first; then the
  // key is closed, the thread joined and the path and notify pointer forgotten. Never from inside
  // OnRegistryChange (it would wait for its own thread).
  void Clear();

  // The thread body.
  DWORD WorkerProc(ULONG_PTR param) override;

  // From StartListening until Clear (a watch that ended because its key was deleted still counts).
  bool IsListening() const noexcept { return m_bListening.load(std::memory_order_acquire); }
  // How many watches the thread has armed since the last StartListening: each wake-up of the
  // thread arms one, so a test can tell that the thread does not spin.
  uint32_t GetWatchCount() const noexcept { return m_nWatchCount.load(std::memory_order_acquire); }

 private:
  LONG ArmWatch();
  bool ReopenKey();
  void Notify();
  HKEY TakeKey();

  mutable CVekCOMLock m_keyLock;  // guards the key handle, which the thread replaces on a reopen
  HKEY m_hKey;
  CStringW m_strKeyPath;  // written only while no thread runs
  bool m_bWatchSubtree;
  DWORD m_dwFilter;
  CVekRegistryListenerNotify* m_pNotify;  // not owned
  std::atomic<bool> m_bListening;
  std::atomic<uint32_t> m_nWatchCount;
};

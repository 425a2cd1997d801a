#include "VekRegistryListener.h"

#include <algorithm>

#include "OrvCom.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekRegistry.h"

namespace {

// The waits between attempts when the key exists but cannot be watched, so that a lasting failure
// costs a wake-up now and then instead of a spinning thread.
constexpr DWORD kFirstRetryMs = 50;
constexpr DWORD kLastRetryMs = 2000;

}  // namespace

CVekRegistryListener::CVekRegistryListener()
    : CVekWorkerThreadHost(L"CVekRegistryListener::CVekRegistryListener"),
      m_hKey(nullptr),
      m_bWatchSubtree(false),
      m_dwFilter(0),
      m_pNotify(nullptr),
      m_bListening(false),
      m_nWatchCount(0) {}

CVekRegistryListener::~CVekRegistryListener() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"CVekRegistryListener::~CVekRegistryListener")
  HKEY key = TakeKey();
  if (key) ::RegCloseKey(key);
}

HKEY CVekRegistryListener::TakeKey() {
  CVekLockHolder holder(m_keyLock);
  HKEY key = m_hKey;
  m_hKey = nullptr;
  return key;
}

void CVekRegistryListener::StartListening(const wchar_t* keyPath, CVekRegistryListenerNotify* notify,
                                          bool watchSubtree, DWORD filter) {
  VEK_TRY {
    Clear();
    if (filter == 0 || (filter & ~(DWORD)REG_LEGAL_CHANGE_FILTER) != 0)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"CVekRegistryListener::StartListening");
    // A missing or unreadable key throws here, before anything is kept.
    CVekRegKey key = CVekRegistry::RegOpenRegKey(keyPath, true, false, false, false);
    m_strKeyPath = keyPath;
    m_bWatchSubtree = watchSubtree;
    m_dwFilter = filter;
    m_pNotify = notify;
    HKEY old = nullptr;
    {
      CVekLockHolder holder(m_keyLock);
      old = m_hKey;
      m_hKey = key.Detach();
    }
    if (old) ::RegCloseKey(old);
    m_nWatchCount.store(0, std::memory_order_release);
    m_bListening.store(true, std::memory_order_release);
    StartWorkerThread(0);
  }
  VEK_CATCH(L"CVekRegistryListener::StartListening")
}

void CVekRegistryListener::StopListening() {
  VEK_TRY {
    Clear();
  }
  VEK_CATCH(L"CVekRegistryListener::StopListening")
}

void CVekRegistryListener::Clear() {
  VEK_TRY {
    // Not listening before the key goes, so the thread calls nobody once this has begun.
    m_bListening.store(false, std::memory_order_release);
    HKEY key = TakeKey();
    if (key) ::RegCloseKey(key);  // completes a pending watch
    StopWorkerThread();
    m_strKeyPath.Empty();
    m_pNotify = nullptr;
  }
  VEK_CATCH(L"CVekRegistryListener::Clear")
}

LONG CVekRegistryListener::ArmWatch() {
  HKEY key = nullptr;
  {
    CVekLockHolder holder(m_keyLock);
    key = m_hKey;
  }
  if (!key) return ERROR_INVALID_HANDLE;
  m_nWatchCount.fetch_add(1, std::memory_order_acq_rel);
  // Asynchronous, on the host's wake event: the stop request wakes the same wait, and the watch is
  // armed again before the owner is called.
  return ::RegNotifyChangeKeyValue(key, m_bWatchSubtree ? TRUE : FALSE, m_dwFilter, GetWakeEvent(), TRUE);
}

bool CVekRegistryListener::ReopenKey() {
  CVekRegKey fresh = CVekRegistry::RegOpenRegKey(m_strKeyPath, false, false, false, false);
  if (!fresh) return false;
  HKEY old = nullptr;
  {
    CVekLockHolder holder(m_keyLock);
    if (!IsListening()) return false;  // Clear has begun: the fresh handle closes with its holder
    old = m_hKey;
    m_hKey = fresh.Detach();
  }
  if (old) ::RegCloseKey(old);
  return true;
}

void CVekRegistryListener::Notify() {
  CVekRegistryListenerNotify* notify = m_pNotify;
  if (!notify || !IsListening()) return;
  try {
    VEK_TRY {
      notify->OnRegistryChange(m_strKeyPath.GetString());
    }
    VEK_CATCH(L"CVekRegistryListener::WorkerProc")
  } catch (const CVekException& e) {
    CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
  } catch (...) {
    // The ladder itself failed (out of memory); the watch goes on.
  }
}

DWORD CVekRegistryListener::WorkerProc(ULONG_PTR) {
  VEK_TRY {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool changed = false;  // a change woke the thread and is reported once the next watch is armed
    DWORD retryMs = 0;
    while (!IsStopRequested() && IsListening()) {
      const LONG rc = ArmWatch();
      if (rc != ERROR_SUCCESS) {
        if (IsStopRequested() || !IsListening()) break;
        if (!CVekRegistry::Exists(m_strKeyPath, nullptr)) {
          // Deleted: that was the last change; the watch ends until the next StartListening.
          if (changed) Notify();
          break;
        }
        if ((rc == ERROR_KEY_DELETED || rc == ERROR_INVALID_HANDLE) && ReopenKey()) {
          // Deleted and created again: a new key, whose values may differ from those last seen.
          changed = true;
          retryMs = 0;
          continue;
        }
        if (changed) {
          Notify();
          changed = false;
        }
        retryMs = retryMs == 0 ? kFirstRetryMs : std::min<DWORD>(retryMs * 2, kLastRetryMs);
        if (!ContinueWorking(retryMs)) break;
        continue;
      }
      retryMs = 0;
      if (changed) {
        Notify();
        changed = false;
      }
      if (!ContinueWorking(INFINITE)) break;
      changed = true;
    }
    return 0;
  }
  VEK_CATCH(L"CVekRegistryListener::WorkerProc")
}

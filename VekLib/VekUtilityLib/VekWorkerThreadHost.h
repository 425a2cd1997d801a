// The worker-thread host: the base of every object that owns one worker thread. It starts the
// thread with a wake event and a finished event, names it for a debugger, runs the derived class's
// body on it, lets the body wait for work, wakes it, asks it to stop and joins it, and keeps the
// error with which the body last ended.
//
// A derived class:
//   - passes the qualified name of its own constructor as the thread name
//     (CVekRegistryListener::CVekRegistryListener);
//   - writes WorkerProc as a loop on ContinueWorking, testing IsStopRequested between pieces of
//     work; the body calls CoInitializeEx(NULL, COINIT_MULTITHREADED) at its start and never
//     CoUninitialize, which the runner calls once after the body has ended;
//   - calls StopWorkerThread in its own destructor: by the time the host's destructor runs, the
//     derived members the body uses are already gone.
// StartWorkerThread and StopWorkerThread belong to the owner's thread (never the worker's own, and
// never two threads at once); WakeUp may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekLock.h"

class CVekWorkerThreadHost {
 public:
  // Stores the name; starts nothing.
  explicit CVekWorkerThreadHost(const wchar_t* threadName);
  // Stops the thread (a derived class has done so already, see above).
  virtual ~CVekWorkerThreadHost();
  CVekWorkerThreadHost(const CVekWorkerThreadHost&) = delete;
  CVekWorkerThreadHost& operator=(const CVekWorkerThreadHost&) = delete;

  // The thread body, run on the worker thread with the parameter given to StartWorkerThread. Its
  // result is not used. An exception that leaves it is logged and kept as the last error, and the
  // thread ends.
  virtual DWORD WorkerProc(ULONG_PTR param) = 0;

  // Stops a thread started earlier (joining it), then starts a new one with fresh events and an
  // empty last error. Throws when the thread cannot be created; nothing of that attempt stays held.
  void StartWorkerThread(ULONG_PTR param);
  // Asks the body to stop, wakes it, waits without time limit until the thread has ended, and
  // closes the events and the thread handle. Without a thread it only closes what is held. Called
  // on the worker thread itself (a misuse that would wait for ever) it only asks the body to stop.
  void StopWorkerThread() noexcept;
  // For the body: waits until woken or the time-out (milliseconds, INFINITE allowed) passes. False
  // when the body is to end: a stop is requested, or the wait failed (no wake event).
  bool ContinueWorking(DWORD timeout) noexcept;
  // Signals the wake event; nothing while no thread was started. Several wakes before one wait
  // count as one.
  void WakeUp() noexcept;
  bool IsStopRequested() const noexcept { return m_bStopRequested.load(std::memory_order_acquire); }
  // Keeps a copy of the error as the last error.
  void SetWorkerError(const CVekException& error);
  // Empties the last error and clears the running flag.
  void Clear();

  // A copy of the error with which the body last ended (empty when it returned normally), kept
  // until the next start.
  CVekException GetWorkerError() const;
  // True from just before the thread is created until the runner has finished with the body.
  bool IsRunning() const noexcept { return m_bRunning.load(std::memory_order_acquire); }
  // The id of the thread of the last successful start (0 before any).
  DWORD GetWorkerThreadId() const noexcept { return m_dwThreadId.load(std::memory_order_acquire); }
  const CStringW& GetThreadName() const noexcept { return m_strThreadName; }

  // The thread procedure handed to the system; its argument is the start block. Returns 0.
  static DWORD WINAPI WorkerThreadRunner(LPVOID startBlock);

  // Test aid: the call that creates the thread (null: CreateThread again), so that a test can make
  // thread creation fail.
  typedef HANDLE (*PFNVekCreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                       LPDWORD);
  static void SetThreadCreatorForTest(PFNVekCreateThread creator) noexcept;

 protected:
  // The auto-reset wake event of the running thread, for bodies that have the system signal it
  // (an asynchronous wait); null while no thread was started.
  HANDLE GetWakeEvent() const noexcept { return m_hWakeEvent.load(std::memory_order_acquire); }

 private:
  void CloseHandles() noexcept;

  mutable CVekCOMLock m_lock;  // guards the last error
  CStringW m_strThreadName;
  std::atomic<bool> m_bStopRequested;
  std::atomic<bool> m_bRunning;
  std::atomic<HANDLE> m_hWakeEvent;
  std::atomic<HANDLE> m_hFinishedEvent;
  std::atomic<HANDLE> m_hThread;
  CVekException m_lastError;
  std::atomic<DWORD> m_dwThreadId;
  int32_t m_nPriority;  // THREAD_PRIORITY_NORMAL; applied at every start
};

#include "VekWorkerThreadHost.h"

#include <memory>
#include <string>

#include "OrvCom.h"
#include "VekLadder.h"
#include "VekLogging.h"

namespace {

// What the new thread needs: the host and the body's parameter. Freed by the runner, or by the
// start when the thread could not be created.
struct SVekStartBlock {
  CVekWorkerThreadHost* host;
  ULONG_PTR param;
};

// A debugger shows at most this many characters of a thread name.
constexpr int kThreadNameRoom = 31;

std::atomic<CVekWorkerThreadHost::PFNVekCreateThread> g_createThread{nullptr};

void CloseHandleIfHeld(std::atomic<HANDLE>& handle) noexcept {
  HANDLE h = handle.exchange(nullptr, std::memory_order_acq_rel);
  if (h) ::CloseHandle(h);
}

// Gives the calling thread its name for a debugger: the first 31 characters, as 8-bit text in the
// thread's code page. Without a debugger this has no visible effect.
void NameThisThread(const CStringW& name) noexcept {
  try {
    const int length = name.GetLength() < kThreadNameRoom ? name.GetLength() : kThreadNameRoom;
    std::string narrow;
    if (length > 0) {
      const int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, name.GetString(), length, nullptr, 0, nullptr, nullptr);
      if (bytes <= 0) return;
      narrow.resize((size_t)bytes);
      if (::WideCharToMultiByte(CP_THREAD_ACP, 0, name.GetString(), length, narrow.data(), bytes, nullptr,
                                nullptr) != bytes)
        return;
    }
    ::SetThreadDebuggerName(ORV_THREAD_NAME_CALLER, narrow.c_str());
  } catch (...) {
    // The name is for debuggers only; the thread goes on without it.
  }
}

}  // namespace

CVekWorkerThreadHost::CVekWorkerThreadHost(const wchar_t* threadName)
    : m_strThreadName(threadName),
      m_bStopRequested(false),
      m_bRunning(false),
      m_hWakeEvent(nullptr),
      m_hFinishedEvent(nullptr),
      m_hThread(nullptr),
      m_dwThreadId(0),
      m_nPriority(THREAD_PRIORITY_NORMAL) {}

CVekWorkerThreadHost::~CVekWorkerThreadHost() {
  VEK_CTOR_TRY {
    StopWorkerThread();
  }
  VEK_CTOR_CATCH(L"CVekWorkerThreadHost::~CVekWorkerThreadHost")
}

void CVekWorkerThreadHost::SetThreadCreatorForTest(PFNVekCreateThread creator) noexcept {
  g_createThread.store(creator, std::memory_order_release);
}

void CVekWorkerThreadHost::StartWorkerThread(ULONG_PTR param) {
  VEK_TRY {
    StopWorkerThread();
    Clear();
    // The block first: should it fail, no event of this attempt is left behind.
    std::unique_ptr<SVekStartBlock> block(new SVekStartBlock{this, param});
    m_hWakeEvent.store(::CreateEventW(nullptr, FALSE, FALSE, nullptr), std::memory_order_release);
    m_hFinishedEvent.store(::CreateEventW(nullptr, FALSE, FALSE, nullptr), std::memory_order_release);
    m_bRunning.store(true, std::memory_order_release);
    const PFNVekCreateThread create = g_createThread.load(std::memory_order_acquire);
    DWORD threadId = 0;
    HANDLE thread = create ? create(nullptr, 0, &CVekWorkerThreadHost::WorkerThreadRunner, block.get(), 0, &threadId)
                           : ::CreateThread(nullptr, 0, &CVekWorkerThreadHost::WorkerThreadRunner, block.get(), 0,
                                            &threadId);
    if (!thread) {
      const DWORD error = ::GetLastError();
      m_bRunning.store(false, std::memory_order_release);
      // Nothing of the failed attempt stays held: the block goes with its holder, the events here.
      CloseHandles();
      throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, L"CVekWorkerThreadHost::StartWorkerThread");
    }
    block.release();  // the runner frees it
    m_dwThreadId.store(threadId, std::memory_order_release);
    m_hThread.store(thread, std::memory_order_release);
    ::SetThreadPriority(thread, m_nPriority);
  }
  VEK_CATCH(L"CVekWorkerThreadHost::StartWorkerThread")
}

void CVekWorkerThreadHost::StopWorkerThread() noexcept {
  if (IsRunning() && ::GetCurrentThreadId() == m_dwThreadId.load(std::memory_order_acquire)) {
    // On the worker thread itself: waiting would be for ever, and the handles are still in use.
    m_bStopRequested.store(true, std::memory_order_release);
    WakeUp();
    return;
  }
  HANDLE thread = m_hThread.load(std::memory_order_acquire);
  if (thread) {
    m_bStopRequested.store(true, std::memory_order_release);
    WakeUp();
    // Join the thread itself: its handle is signalled only once the runner has returned, so
    // neither the body nor the runner touches this object any more. The finished event is the
    // fall-back should the handle not serve.
    if (::WaitForSingleObject(thread, INFINITE) == WAIT_FAILED) {
      HANDLE finished = m_hFinishedEvent.load(std::memory_order_acquire);
      if (finished) ::WaitForSingleObject(finished, INFINITE);
    }
  }
  CloseHandles();
  m_bStopRequested.store(false, std::memory_order_release);
}

void CVekWorkerThreadHost::CloseHandles() noexcept {
  CloseHandleIfHeld(m_hWakeEvent);
  CloseHandleIfHeld(m_hFinishedEvent);
  CloseHandleIfHeld(m_hThread);
}

bool CVekWorkerThreadHost::ContinueWorking(DWORD timeout) noexcept {
  if (IsStopRequested()) return false;
  const DWORD wait = ::WaitForSingleObject(m_hWakeEvent.load(std::memory_order_acquire), timeout);
  if (IsStopRequested()) return false;
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED || wait == WAIT_TIMEOUT;
}

void CVekWorkerThreadHost::WakeUp() noexcept {
  HANDLE wake = m_hWakeEvent.load(std::memory_order_acquire);
  if (wake) ::SetEvent(wake);
}

void CVekWorkerThreadHost::SetWorkerError(const CVekException& error) {
  VEK_TRY {
    CVekLockHolder holder(m_lock);
    m_lastError = error;
  }
  VEK_CATCH(L"CVekWorkerThreadHost::SetWorkerError")
}

void CVekWorkerThreadHost::Clear() {
  VEK_TRY {
    {
      CVekLockHolder holder(m_lock);
      m_lastError.Clear();
    }
    m_bRunning.store(false, std::memory_order_release);
  }
  VEK_CATCH(L"CVekWorkerThreadHost::Clear")
}

CVekException CVekWorkerThreadHost::GetWorkerError() const {
  VEK_TRY {
    CVekLockHolder holder(m_lock);
    return CVekException(m_lastError);
  }
  VEK_CATCH(L"CVekWorkerThreadHost::GetWorkerError")
}

DWORD WINAPI CVekWorkerThreadHost::WorkerThreadRunner(LPVOID startBlock) {
  std::unique_ptr<SVekStartBlock> block(static_cast<SVekStartBlock*>(startBlock));
  if (!block || !block->host) return 0;
  CVekWorkerThreadHost* host = block->host;
  // Known before the body runs, so that the body's own misuse of StopWorkerThread is recognised.
  host->m_dwThreadId.store(::GetCurrentThreadId(), std::memory_order_release);

  CVekLogWriter(EVekLogLevel_Debug, false)(L"0x%04x\t\tCVekWorkerThreadHost::WorkerThreadRunner() Entered\n",
                                           ::GetCurrentThreadId());
  NameThisThread(host->m_strThreadName);

  try {
    VEK_TRY {
      host->WorkerProc(block->param);
    }
    VEK_CATCH(L"CVekWorkerThreadHost::WorkerThreadRunner")
  } catch (const CVekException& e) {
    try {
      CVekLogWriter(EVekLogLevel_Warning, false)(L"%s\n", e.GetFullErrorText().GetString());
      host->SetWorkerError(e);
    } catch (...) {
      // Out of memory while keeping the error: the thread still ends in order.
    }
  } catch (...) {
    // The ladder itself failed (out of memory); the thread still ends in order.
  }

  ::CoUninitialize();  // the body's CoInitializeEx, once, however it ended
  host->m_bRunning.store(false, std::memory_order_release);
  HANDLE finished = host->m_hFinishedEvent.load(std::memory_order_acquire);
  // From here on the host may go away at any moment: nothing of it is touched after the signal.
  if (finished) ::SetEvent(finished);
  return 0;
}

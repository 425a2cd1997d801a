#include "OrvThumbnailWorker.h"

#include "OrvCom.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "VekLadder.h"
#include "VekLogging.h"

COrvThumbnailWorker::COrvThumbnailWorker()
    : CVekWorkerThreadHost(L"COrvThumbnailWorker::COrvThumbnailWorker"), m_pCallback(nullptr) {}

COrvThumbnailWorker::~COrvThumbnailWorker() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"COrvThumbnailWorker::~COrvThumbnailWorker")
}

void COrvThumbnailWorker::SetCallback(COrvThumbnailWorkerCallback* callback) {
  VEK_TRY {
    m_pCallback.store(callback, std::memory_order_release);
  }
  VEK_CATCH(L"COrvThumbnailWorker::SetCallback")
}

void COrvThumbnailWorker::Start() {
  VEK_TRY {
    StartWorkerThread(0);
  }
  VEK_CATCH(L"COrvThumbnailWorker::Start")
}

void COrvThumbnailWorker::Clear() {
  VEK_TRY {
    StopWorkerThread();
    m_handler.Clear();
    m_classFactory.Clear();
  }
  VEK_CATCH(L"COrvThumbnailWorker::Clear")
}

void COrvThumbnailWorker::WakeUp() {
  VEK_TRY {
    CVekWorkerThreadHost::WakeUp();
  }
  VEK_CATCH(L"COrvThumbnailWorker::WakeUp")
}

CStringW COrvThumbnailWorker::GetCurrentItemGUID() {
  VEK_TRY {
    CVekLockHolder holder(m_lock);
    return CStringW(m_strCurrentItemGUID.GetString(), m_strCurrentItemGUID.GetLength());
  }
  VEK_CATCH(L"COrvThumbnailWorker::GetCurrentItemGUID")
}

void COrvThumbnailWorker::SetCurrentItemGUID(const CStringW& guid) {
  CVekLockHolder holder(m_lock);
  m_strCurrentItemGUID = guid;
}

void COrvThumbnailWorker::EmptyCurrentItemGUID() noexcept {
  try {
    CVekLockHolder holder(m_lock);
    m_strCurrentItemGUID.Empty();
  } catch (...) {
    // The lock could not be made: nobody else can read the field either.
    m_strCurrentItemGUID.Empty();
  }
}

IOrvEnumPtr COrvThumbnailWorker::GenerateThumbnails(const COrvItemEntry& entry, COrvThumbnailHandler& handler,
                                                    CVekCOMClassFactory& classFactory) {
  VEK_TRY {
    const COrvThumbnailHandlerEntryList* plugins = handler.GetItemThumbnailPlugins(entry.Item);
    if (!plugins || plugins->empty()) return IOrvEnumPtr();

    IOrvEnumPtr result(classFactory.CreateObject(CLSID_OrvEnum, nullptr).p);
    if (!result) _com_issue_error(E_NOINTERFACE);

    for (const COrvThumbnailHandlerEntry* plugin : *plugins) {
      try {
        VEK_TRY {
          // Only a plug-in that makes drafts is ever asked for one.
          const bool draft = entry.CreateDraft && plugin->SupportsDraft;
          const _variant_t flags((int32_t)(draft ? EOrvGenerateFlags_DraftThumbnail : 0), VT_I4);
          if (plugin->Plugin) {
            const IOrvEnumPtr thumbnails = plugin->Plugin->Generate(entry.Item, flags);
            if (thumbnails) result->Append(thumbnails);
          }
        }
        VEK_CATCH(L"COrvThumbnailWorker::GenerateThumbnails")
      } catch (const CVekException& e) {
        // One plug-in's failure costs only its own thumbnails. The full text has its "%" doubled,
        // so it serves as the format itself.
        try {
          if (CVekLogging::IsLogged(EVekLogLevel_Debug, false))
            CVekLogWriter(EVekLogLevel_Debug, false)(e.GetFullErrorText().GetString());
        } catch (...) {
        }
      }
    }
    return result;
  }
  VEK_CATCH(L"COrvThumbnailWorker::GenerateThumbnails")
}

DWORD COrvThumbnailWorker::WorkerProc(ULONG_PTR /*param*/) {
  VEK_TRY {
    // The host leaves the apartment once the body has ended, however it ended.
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (ContinueWorking(INFINITE)) {
      COrvItemEntry entry;
      Drain(entry);
    }
    return 0;
  }
  VEK_CATCH(L"COrvThumbnailWorker::WorkerProc")
}

void COrvThumbnailWorker::Drain(COrvItemEntry& entry) {
  for (;;) {
    COrvThumbnailWorkerCallback* callback = m_pCallback.load(std::memory_order_acquire);
    if (!callback) return;

    int32_t lane = 1;
    bool popped = false;
    try {
      // The callback writes the popped GUID into the field while it holds the lock under which it
      // chooses, so no two workers ever take entries of one item at once.
      popped = callback->PopItem(entry, m_strCurrentItemGUID, lane);
    } catch (...) {
      // The thread ends on this error; a dead worker reports no item as its own.
      EmptyCurrentItemGUID();
      throw;
    }
    if (!popped) {
      EmptyCurrentItemGUID();
      return;
    }
    if (IsStopRequested()) {
      // Taken during the stop: neither generated nor reported, and no longer the worker's item.
      EmptyCurrentItemGUID();
      try {
        entry.Clear();
      } catch (...) {
      }
      return;
    }
    ProcessEntry(callback, entry, lane);
  }
}

void COrvThumbnailWorker::ProcessEntry(COrvThumbnailWorkerCallback* callback, COrvItemEntry& entry,
                                       int32_t lane) noexcept {
  try {
    try {
      SetCurrentItemGUID(entry.GUID);
    } catch (...) {
      // PopItem has written the GUID already; the item is still generated and reported.
    }
    CVekThreadPriorityHolder lanePriority(lane == 1 ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_NORMAL);

    IOrvEnumPtr result;
    try {
      result = GenerateThumbnails(entry, m_handler, m_classFactory);
    } catch (...) {
      result = nullptr;
    }

    {
      CVekThreadPriorityHolder reportPriority(THREAD_PRIORITY_NORMAL);
      bool generated = false;
      try {
        generated = result && result->GetCount() > 0;
      } catch (...) {
        // An enumeration that cannot count counts as no result.
      }
      try {
        if (generated)
          callback->ReportThumbnailsGenerated(entry, result);
        else
          callback->ReportThumbnailsFailed(entry);
      } catch (...) {
        // A report cannot make the worker stop.
      }
    }

    try {
      entry.Clear();
    } catch (...) {
    }
    EmptyCurrentItemGUID();
    try {
      result = nullptr;
    } catch (...) {
    }
  } catch (...) {
    EmptyCurrentItemGUID();
  }
}

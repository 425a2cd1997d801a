// COrvThumbnailWorker: one background thread of the generator. It takes item entries through its
// callback (the generator's two-lane queue), runs the thumbnail plug-ins of each item's MIME type
// with its own handler and class-object cache, and reports each popped entry back exactly once:
//
//   worker.SetCallback(this);   // before Start
//   worker.Start();             // the thread waits for a wake
//   ... queue entries ...; worker.WakeUp();
//   worker.Clear();             // stops after the item in progress has been reported
//
// A second-lane entry is generated at idle priority (THREAD_PRIORITY_IDLE), a first-lane entry at
// normal priority; the report always runs at normal priority.
//
// GenerateThumbnails is also the one routine that runs plug-ins for the service's synchronous
// requests, on the caller's thread with the service's own handler and cache.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvItemEntry.h"
#include "OrvItems.h"
#include "OrvThumbnailHandler.h"
#include "OrvThumbnailWorkerCallback.h"
#include "VekCOMUtils.h"
#include "VekLock.h"
#include "VekWorkerThreadHost.h"

class COrvThumbnailWorker : public CVekWorkerThreadHost {
 public:
  // No callback, an empty current-item GUID, no thread.
  COrvThumbnailWorker();
  // Clear, then the members.
  ~COrvThumbnailWorker() override;

  // Stores the callback (not owned, no lock); called before Start.
  void SetCallback(COrvThumbnailWorkerCallback* callback);
  // Stops a thread already running (waiting for it), then starts a new one at normal priority.
  void Start();
  // Stops the thread (an item in progress is generated and reported first), then clears the
  // handler and the class-object cache. A worker without a thread only clears.
  void Clear();
  // Signals the wake event; nothing while the worker has no thread.
  void WakeUp();
  // A copy of the GUID of the entry in progress, taken under the worker's lock; empty while idle.
  CStringW GetCurrentItemGUID();

  // The thumbnails of the entry's item from every plug-in of its type, appended in the handler's
  // order into one new enumeration (empty when the plug-ins made nothing); null when no plug-in
  // serves the type. A failing plug-in is logged at level 4 and the next one still runs; a
  // failure of the handler or of creating the enumeration is thrown.
  static IOrvEnumPtr GenerateThumbnails(const COrvItemEntry& entry, COrvThumbnailHandler& handler,
                                        CVekCOMClassFactory& classFactory);

  // The thread body; the parameter is ignored.
  DWORD WorkerProc(ULONG_PTR param) override;

 private:
  // One wake's work: takes entries until PopItem finds nothing or a stop is requested.
  void Drain(COrvItemEntry& entry);
  // Generates and reports one popped entry; never throws.
  void ProcessEntry(COrvThumbnailWorkerCallback* callback, COrvItemEntry& entry, int32_t lane) noexcept;
  void SetCurrentItemGUID(const CStringW& guid);
  // Empties the current-item GUID; never throws.
  void EmptyCurrentItemGUID() noexcept;

  CVekMutexLock m_lock;  // guards m_strCurrentItemGUID
  CVekCOMClassFactory m_classFactory;
  std::atomic<COrvThumbnailWorkerCallback*> m_pCallback;  // set before Start; read by the thread
  COrvThumbnailHandler m_handler;
  CStringW m_strCurrentItemGUID;
};

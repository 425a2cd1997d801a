// COrvThumbnailWorkerCallback: the one channel between a thumbnail worker and the object that
// feeds it (the generator). The worker takes entries with PopItem and reports each popped entry
// exactly once, with one of the two reports, at normal thread priority, on its own thread.
//
// What the worker relies on and guarantees:
//  - PopItem true: the entry, the GUID and the lane (0 or 1) are filled. False: nothing may be
//    taken now; the worker waits until it is woken again.
//  - The worker passes its own current-item GUID field as the GUID, so the implementation writes
//    it while it holds the lock that makes choosing the next entry one step.
//  - ReportThumbnailsGenerated only with an enumeration that has at least one element;
//    ReportThumbnailsFailed when the plug-ins gave nothing or failed.
//  - An error thrown by a report is dropped: a report cannot make the worker stop.
//  - The callback object outlives every worker holding a pointer to it (its owner stops its
//    workers before it goes away). Several workers call it at once; it serialises what it shares.
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvItemEntry.h"
#include "OrvItems.h"

class COrvThumbnailWorkerCallback {
 public:
  virtual bool PopItem(COrvItemEntry& entry, CStringW& itemGUID, int32_t& lane) = 0;
  virtual void ReportThumbnailsGenerated(const COrvItemEntry& entry, IOrvEnumPtr thumbnails) = 0;
  virtual void ReportThumbnailsFailed(const COrvItemEntry& entry) = 0;

 protected:
  // Never deleted through this interface, so no virtual destructor.
  COrvThumbnailWorkerCallback() = default;
  COrvThumbnailWorkerCallback(const COrvThumbnailWorkerCallback&) = default;
  COrvThumbnailWorkerCallback& operator=(const COrvThumbnailWorkerCallback&) = default;
  ~COrvThumbnailWorkerCallback() = default;
};

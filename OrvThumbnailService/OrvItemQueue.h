// COrvItemQueue: the generator's pending work, item entries in two lanes under one mutex. Lane 0
// is always drained before lane 1; an entry whose GUID a worker is busy with is skipped, so no
// two workers make thumbnails of one item at the same time.
//
//   queue.AddItem(entry, 0);                          // one entry per (GUID, CreateDraft)
//   if (queue.PopItem(entry, busyGUIDs, guid, lane))  // first free entry, lane 0 first
//     ...;
//   queue.ElevateItemPriority(guid);                  // a failed draft: its full request goes first
//   queue.RemoveItem(guid);                           // a removed item: its requests are dropped
//
// Two entries are the same request when their GUIDs are equal with letter case counted and their
// CreateDraft flags are equal. The queue's mutex is the innermost lock of the generator: no
// operation takes another lock or calls out while it holds it, and none calls another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OrvAtlStr.h"
#include "OrvItemEntry.h"
#include "VekLock.h"

// The GUIDs the workers are busy with (at most one per worker); empty GUIDs match nothing.
typedef std::vector<CStringW> COrvItemGUIDList;

class COrvItemQueue {
 public:
  // Two empty lanes; the mutex is made at its first use.
  COrvItemQueue();
  // Clear, then the lanes and the lock.
  virtual ~COrvItemQueue();

  // Queues a copy of the entry in lane 0 or 1. A request already waiting in that lane stays as
  // it is, in its place; one waiting in the other lane is moved, as this new copy, to the back
  // of this lane. Any other lane number throws code 1010 and changes nothing.
  void AddItem(const COrvItemEntry& entry, int32_t lane);
  // Takes the first entry of lane 0, else of lane 1, whose GUID is not in progress: true, with a
  // copy in `entry`, its GUID in `itemGUID` and its lane in `lane`. False when none qualifies:
  // `entry` untouched, `itemGUID` emptied, `lane` 1, the queue unchanged.
  bool PopItem(COrvItemEntry& entry, const COrvItemGUIDList& inProgress, CStringW& itemGUID, int32_t& lane);
  // Moves the first lane-1 entry with the GUID (either draft flag) to the very front of lane 0;
  // nothing when lane 1 has none.
  void ElevateItemPriority(const wchar_t* guid);
  // Drops every waiting request of the item from both lanes, draft or not, and returns how many
  // went. The GUID is compared ignoring the case of A-Z, as the stores compare GUIDs: a removed
  // item is gone under every spelling of its GUID. A null or empty GUID drops nothing.
  size_t RemoveItem(const wchar_t* guid);
  // Empties both lanes (the entries release their items).
  void Clear();
  // Entries in lane 0 plus lane 1.
  size_t GetCount();
  // Entries in one lane (0 or 1; any other number counts none).
  size_t GetCount(int32_t lane);

  COrvItemQueue(const COrvItemQueue&) = delete;
  COrvItemQueue& operator=(const COrvItemQueue&) = delete;

 private:
  CVekMutexLock m_lock;             // guards both lanes; held for the whole of every operation
  COrvItemEntryList m_lanes[2];     // new entries at the back, taken from the front
};

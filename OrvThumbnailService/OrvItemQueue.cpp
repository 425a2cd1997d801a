#include "OrvItemQueue.h"

#include <string_view>

#include "OrvWin.h"
#include "VekLadder.h"

namespace {

// The lanes are touched only under the mutex: a wait that ends without it (only a broken handle
// or a timeout set from outside can do that) is an error, raised before anything changes.
void CheckLocked(const CVekLockHolder& hold, const wchar_t* function) {
  if (hold.IsLocked()) return;
  DWORD error = ::GetLastError();  // read at once: WaitForSingleObject set it
  if (error == ERROR_SUCCESS) error = ERROR_TIMEOUT;
  throw CVekException::FromWin32Error(error, VEK_SOURCE_FILE, __LINE__, function);
}

// Letter case counted. By length and characters: the lanes are searched linearly, so this is the
// queue's inner loop.
bool SameGUID(const CStringW& a, const CStringW& b) noexcept {
  return std::wstring_view(a.GetString(), (size_t)a.GetLength()) ==
         std::wstring_view(b.GetString(), (size_t)b.GetLength());
}

bool IsSameRequest(const COrvItemEntry& a, const COrvItemEntry& b) noexcept {
  return a.CreateDraft == b.CreateDraft && SameGUID(a.GUID, b.GUID);
}

bool IsInProgress(const CStringW& guid, const COrvItemGUIDList& inProgress) noexcept {
  for (const CStringW& busy : inProgress)
    if (!busy.IsEmpty() && SameGUID(busy, guid)) return true;
  return false;
}

wchar_t FoldAZ(wchar_t c) { return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c; }

bool EqualsIgnoringAZ(const CStringW& a, const wchar_t* b) {
  const int length = a.GetLength();
  for (int i = 0; i < length; ++i, ++b)
    if (*b == L'\0' || FoldAZ(a[i]) != FoldAZ(*b)) return false;
  return *b == L'\0';
}

}  // namespace

COrvItemQueue::COrvItemQueue() {
  VEK_CTOR_TRY {
  }
  VEK_CTOR_CATCH(L"COrvItemQueue::COrvItemQueue")
}

COrvItemQueue::~COrvItemQueue() {
  VEK_CTOR_TRY {
    Clear();
  }
  VEK_CTOR_CATCH(L"COrvItemQueue::~COrvItemQueue")
}

void COrvItemQueue::AddItem(const COrvItemEntry& entry, int32_t lane) {
  VEK_TRY {
    if (lane != 0 && lane != 1)
      VEK_THROW(VekInvalidParameterText(), EVekErrorCode_InvalidParameter, L"COrvItemQueue::AddItem");
    // A copy that leaves the queue is released after the lock: an item's last release is a call
    // out of the queue.
    COrvItemEntry moved;
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::AddItem");

    // The same request waits at most once across both lanes.
    int32_t foundLane = -1;
    size_t foundIndex = 0;
    for (int32_t l = 0; l < 2; ++l) {
      const COrvItemEntryList& list = m_lanes[l];
      for (size_t i = 0; i < list.size(); ++i) {
        if (!IsSameRequest(list[i], entry)) continue;
        if (l == lane) return;  // already waiting where it was asked for: it keeps its place
        foundLane = l;
        foundIndex = i;
        break;
      }
    }
    // Appended first, so that a failure to grow leaves the old copy where it was.
    m_lanes[lane].push_back(entry);
    if (foundLane >= 0) {
      COrvItemEntryList& from = m_lanes[foundLane];
      moved = from[foundIndex];
      from.erase(from.begin() + (ptrdiff_t)foundIndex);
    }
  }
  VEK_CATCH(L"COrvItemQueue::AddItem")
}

bool COrvItemQueue::PopItem(COrvItemEntry& entry, const COrvItemGUIDList& inProgress, CStringW& itemGUID,
                            int32_t& lane) {
  VEK_TRY {
    COrvItemEntry previous;  // what the out entry held, released after the lock
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::PopItem");
    for (int32_t l = 0; l < 2; ++l) {
      COrvItemEntryList& list = m_lanes[l];
      for (size_t i = 0; i < list.size(); ++i) {
        if (IsInProgress(list[i].GUID, inProgress)) continue;
        // The copies first: a failure while copying leaves the entry queued.
        CStringW guid = list[i].GUID;
        previous = entry;
        entry = list[i];
        list.erase(list.begin() + (ptrdiff_t)i);
        itemGUID = guid;
        lane = l;
        return true;
      }
    }
    itemGUID.Empty();
    lane = 1;
    return false;
  }
  VEK_CATCH(L"COrvItemQueue::PopItem")
}

void COrvItemQueue::ElevateItemPriority(const wchar_t* guid) {
  VEK_TRY {
    if (!guid) return;
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::ElevateItemPriority");
    COrvItemEntryList& full = m_lanes[1];
    for (size_t i = 0; i < full.size(); ++i) {
      if (full[i].GUID != guid) continue;
      m_lanes[0].insert(m_lanes[0].begin(), full[i]);
      full.erase(full.begin() + (ptrdiff_t)i);
      return;
    }
  }
  VEK_CATCH(L"COrvItemQueue::ElevateItemPriority")
}

size_t COrvItemQueue::RemoveItem(const wchar_t* guid) {
  VEK_TRY {
    if (!guid || !*guid) return 0;
    COrvItemEntryList dropped;  // released after the lock
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::RemoveItem");
    for (COrvItemEntryList& list : m_lanes) {
      COrvItemEntryList kept;
      kept.reserve(list.size());
      for (const COrvItemEntry& e : list) (EqualsIgnoringAZ(e.GUID, guid) ? dropped : kept).push_back(e);
      if (kept.size() != list.size()) list.swap(kept);
    }
    return dropped.size();
  }
  VEK_CATCH(L"COrvItemQueue::RemoveItem")
}

void COrvItemQueue::Clear() {
  VEK_TRY {
    // The entries are released after the lock: an item's last release may run code of its own.
    COrvItemEntryList dropped[2];
    {
      CVekLockHolder hold(m_lock);
      CheckLocked(hold, L"COrvItemQueue::Clear");
      dropped[0].swap(m_lanes[0]);
      dropped[1].swap(m_lanes[1]);
    }
  }
  VEK_CATCH(L"COrvItemQueue::Clear")
}

size_t COrvItemQueue::GetCount() {
  VEK_TRY {
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::GetCount");
    return m_lanes[0].size() + m_lanes[1].size();
  }
  VEK_CATCH(L"COrvItemQueue::GetCount")
}

size_t COrvItemQueue::GetCount(int32_t lane) {
  VEK_TRY {
    CVekLockHolder hold(m_lock);
    CheckLocked(hold, L"COrvItemQueue::GetCount");
    return (lane == 0 || lane == 1) ? m_lanes[lane].size() : 0;
  }
  VEK_CATCH(L"COrvItemQueue::GetCount")
}

// COrvItemQueue: the table of AddItem (same lane keeps the old copy in place, the other lane moves
// the new copy to the back, identity is GUID plus CreateDraft with letter case counted), PopItem's
// lane order and in-progress skipping, ElevateItemPriority, RemoveItem, and several threads
// pushing and popping with no entry lost or duplicated and no GUID in two workers at once.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "OrvComDef.h"
#include "OrvFormat.h"
#include "OrvItemQueue.h"
#include "OrvItems.h"
#include "OrvTestSupport.h"
#include "OrvUnicode.h"
#include "VekException.h"
#include "test/OrvComTest.h"

namespace {

// One request as the tests write it: GUID, draft flag, a tag in ItemType to tell copies apart.
struct Req {
  const wchar_t* guid;
  bool draft;
  const wchar_t* tag;
};

COrvItemEntry Entry(const Req& r) {
  COrvItemEntry e;
  e.GUID = r.guid;
  e.CreateDraft = r.draft;
  e.ItemType = r.tag;
  return e;
}

// What PopItem hands out, in order, with the lane it came from.
struct Popped {
  std::wstring guid;
  bool draft;
  std::wstring tag;
  int32_t lane;
  bool operator==(const Popped& o) const {
    return std::tie(guid, draft, tag, lane) == std::tie(o.guid, o.draft, o.tag, o.lane);
  }
};

std::ostream& operator<<(std::ostream& os, const Popped& p) {
  return os << "{" << orv::WideToUtf8(p.guid) << (p.draft ? " draft" : " full") << " " << orv::WideToUtf8(p.tag)
            << " lane " << p.lane << "}";
}

// Empties the queue through PopItem (nothing in progress): lane 0 front to back, then lane 1.
std::vector<Popped> Drain(COrvItemQueue& queue) {
  std::vector<Popped> out;
  COrvItemEntry e;
  CStringW guid;
  int32_t lane = -1;
  while (queue.PopItem(e, {}, guid, lane)) {
    EXPECT_EQ(guid, e.GUID);
    out.push_back({e.GUID.GetString(), e.CreateDraft, e.ItemType.GetString(), lane});
  }
  return out;
}

int32_t CauseCode(const CVekException& e) { return CVekException::GetEntryCode(e.GetLastEntry(true)); }

class ItemQueueTest : public orvtest::IsolatedTest {};

// ---------------------------------------------------------------- AddItem

struct AddCase {
  const char* name;
  std::vector<std::pair<Req, int32_t>> adds;  // in order
  std::vector<Popped> expected;               // the drained queue
};

TEST_F(ItemQueueTest, AddItemKeepsOneCopyPerRequestAndMovesItBetweenLanes) {
  const Req g{L"{G}", false, L"old"}, gNew{L"{G}", false, L"new"};
  const Req gDraft{L"{G}", true, L"draft"}, gLower{L"{g}", false, L"lower"};
  const Req a{L"{A}", false, L"a"}, b{L"{B}", false, L"b"};
  const AddCase cases[] = {
      {"same lane 1: the old copy keeps its fields and its place",
       {{a, 1}, {g, 1}, {b, 1}, {gNew, 1}},
       {{L"{A}", false, L"a", 1}, {L"{G}", false, L"old", 1}, {L"{B}", false, L"b", 1}}},
      {"same lane 0: the old copy keeps its fields and its place",
       {{g, 0}, {a, 0}, {gNew, 0}},
       {{L"{G}", false, L"old", 0}, {L"{A}", false, L"a", 0}}},
      {"lane 1 to lane 0: removed from lane 1, the new copy at the back of lane 0",
       {{g, 1}, {b, 1}, {a, 0}, {gNew, 0}},
       {{L"{A}", false, L"a", 0}, {L"{G}", false, L"new", 0}, {L"{B}", false, L"b", 1}}},
      {"lane 0 to lane 1: removed from lane 0, the new copy at the back of lane 1",
       {{g, 0}, {a, 0}, {b, 1}, {gNew, 1}},
       {{L"{A}", false, L"a", 0}, {L"{B}", false, L"b", 1}, {L"{G}", false, L"new", 1}}},
      {"a draft beside a waiting full request is another request",
       {{g, 1}, {gDraft, 0}},
       {{L"{G}", true, L"draft", 0}, {L"{G}", false, L"old", 1}}},
      {"a full request beside a waiting draft in the same lane is another request",
       {{gDraft, 1}, {g, 1}},
       {{L"{G}", true, L"draft", 1}, {L"{G}", false, L"old", 1}}},
      {"the search goes on past the other flag: (G, full) in lane 1 behind (G, draft) is found and moved",
       {{gDraft, 1}, {g, 1}, {gNew, 0}},
       {{L"{G}", false, L"new", 0}, {L"{G}", true, L"draft", 1}}},
      {"GUIDs differing only in letter case are different requests",
       {{g, 1}, {gLower, 1}, {gLower, 0}},
       {{L"{g}", false, L"lower", 0}, {L"{G}", false, L"old", 1}}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    COrvItemQueue queue;
    for (const auto& [req, lane] : c.adds) queue.AddItem(Entry(req), lane);
    EXPECT_EQ(queue.GetCount(), c.expected.size());
    EXPECT_EQ(Drain(queue), c.expected);
    EXPECT_EQ(queue.GetCount(), 0u);
  }
}

TEST_F(ItemQueueTest, AddItemRefusesALaneOtherThanZeroOrOne) {
  COrvItemQueue queue;
  queue.AddItem(Entry({L"{A}", false, L"a"}), 1);
  for (const int32_t lane : {-1, 2, 7}) {
    try {
      queue.AddItem(Entry({L"{B}", false, L"b"}), lane);
      ADD_FAILURE() << "lane " << lane << " was taken";
    } catch (const CVekException& e) {
      EXPECT_EQ(CauseCode(e), 1010);
    }
  }
  EXPECT_EQ(Drain(queue), (std::vector<Popped>{{L"{A}", false, L"a", 1}}));
}

// ---------------------------------------------------------------- PopItem

TEST_F(ItemQueueTest, PopItemWithNothingToTakeLeavesTheEntryAndTheQueueAlone) {
  COrvItemQueue queue;
  COrvItemEntry out = Entry({L"{OUT}", true, L"untouched"});
  out.LastModifiedDate = 3.0;
  CStringW guid = L"stale";
  int32_t lane = 0;

  EXPECT_FALSE(queue.PopItem(out, {}, guid, lane));
  EXPECT_EQ(lane, 1);
  EXPECT_TRUE(guid.IsEmpty());
  EXPECT_EQ(out.GUID, L"{OUT}");
  EXPECT_EQ(out.ItemType, L"untouched");
  EXPECT_TRUE(out.CreateDraft);
  EXPECT_EQ(out.LastModifiedDate, 3.0);

  // Every waiting GUID in progress: the same answer, and both lanes keep their entries.
  queue.AddItem(Entry({L"{A}", true, L"a-draft"}), 0);
  queue.AddItem(Entry({L"{A}", false, L"a-full"}), 1);
  queue.AddItem(Entry({L"{B}", false, L"b"}), 1);
  guid = L"stale";
  lane = 0;
  EXPECT_FALSE(queue.PopItem(out, {L"{B}", L"{A}"}, guid, lane));
  EXPECT_EQ(lane, 1);
  EXPECT_TRUE(guid.IsEmpty());
  EXPECT_EQ(out.ItemType, L"untouched");
  EXPECT_EQ(queue.GetCount(0), 1u);
  EXPECT_EQ(queue.GetCount(1), 2u);
}

TEST_F(ItemQueueTest, PopItemSkipsEntriesInProgressAndTakesLaneOneOnlyWhenLaneZeroHasNothingFree) {
  COrvItemQueue queue;
  queue.AddItem(Entry({L"{A}", true, L"a0"}), 0);
  queue.AddItem(Entry({L"{B}", false, L"b0"}), 0);
  queue.AddItem(Entry({L"{C}", false, L"c1"}), 1);
  COrvItemEntry out;
  CStringW guid;
  int32_t lane = -1;

  // The first lane-0 entry is busy: the second is taken; the skipped one keeps its place.
  ASSERT_TRUE(queue.PopItem(out, {L"{A}"}, guid, lane));
  EXPECT_EQ(out.ItemType, L"b0");
  EXPECT_EQ(guid, L"{B}");
  EXPECT_EQ(lane, 0);

  // Every lane-0 entry busy: lane 1.
  ASSERT_TRUE(queue.PopItem(out, {L"{A}"}, guid, lane));
  EXPECT_EQ(out.ItemType, L"c1");
  EXPECT_EQ(lane, 1);

  // The in-progress test counts letter case, and empty slots match nothing.
  queue.AddItem(Entry({L"", false, L"empty"}), 1);
  ASSERT_TRUE(queue.PopItem(out, {L"{a}", L""}, guid, lane));
  EXPECT_EQ(out.ItemType, L"a0");
  EXPECT_EQ(lane, 0);
  ASSERT_TRUE(queue.PopItem(out, {L""}, guid, lane));
  EXPECT_EQ(out.ItemType, L"empty");
  EXPECT_EQ(queue.GetCount(), 0u);
}

TEST_F(ItemQueueTest, PopItemHandsOutAllSixFieldsAndTheQueuedItem) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str()), S_OK);
  {
    IOrvItemPtr item;
    ASSERT_EQ(item.CreateInstance(CLSID_OrvItem), S_OK);
    COrvItemEntry in = Entry({L"{F}", true, L"image/jpeg"});
    in.LastModifiedDate = 41000.5;
    in.ThumbnailLastModifiedDate = 40999.25;
    in.Item = item;

    COrvItemQueue queue;
    queue.AddItem(in, 1);
    COrvItemEntry out;
    CStringW guid;
    int32_t lane = -1;
    ASSERT_TRUE(queue.PopItem(out, {}, guid, lane));
    EXPECT_EQ(out.GUID, L"{F}");
    EXPECT_EQ(out.ItemType, L"image/jpeg");
    EXPECT_EQ(out.LastModifiedDate, 41000.5);
    EXPECT_EQ(out.ThumbnailLastModifiedDate, 40999.25);
    EXPECT_TRUE(out.CreateDraft);
    EXPECT_EQ(out.Item.GetInterfacePtr(), item.GetInterfacePtr());
    EXPECT_EQ(lane, 1);

    // The queue's copy went with the pop: three holders are left (item, in, out).
    item->AddRef();
    EXPECT_EQ(item->Release(), 3u);

    // Clear lets the queued copies go.
    queue.AddItem(in, 0);
    queue.AddItem(in, 1);  // moved, not doubled
    item->AddRef();
    EXPECT_EQ(item->Release(), 4u);
    queue.Clear();
    EXPECT_EQ(queue.GetCount(), 0u);
    item->AddRef();
    EXPECT_EQ(item->Release(), 3u);
  }
  CoUninitialize();
}

// ---------------------------------------------------------------- ElevateItemPriority

TEST_F(ItemQueueTest, ElevateItemPriorityMovesTheFirstLaneOneMatchToTheVeryFront) {
  struct Case {
    const char* name;
    std::vector<std::pair<Req, int32_t>> adds;
    const wchar_t* guid;
    std::vector<Popped> expected;
  };
  const Req gDraft{L"{G}", true, L"g-draft"}, gFull{L"{G}", false, L"g-full"};
  const Req a{L"{A}", false, L"a"}, b{L"{B}", false, L"b"};
  const Case cases[] = {
      {"in front of everything in lane 0, a draft of the same GUID included",
       {{a, 0}, {gDraft, 0}, {b, 1}, {gFull, 1}},
       L"{G}",
       {{L"{G}", false, L"g-full", 0}, {L"{A}", false, L"a", 0}, {L"{G}", true, L"g-draft", 0}, {L"{B}", false, L"b", 1}}},
      {"two lane-1 matches: only the first moves, whatever its draft flag",
       {{gDraft, 1}, {a, 1}, {gFull, 1}},
       L"{G}",
       {{L"{G}", true, L"g-draft", 0}, {L"{A}", false, L"a", 1}, {L"{G}", false, L"g-full", 1}}},
      {"waiting only in lane 0: nothing changes",
       {{gFull, 0}, {a, 1}},
       L"{G}",
       {{L"{G}", false, L"g-full", 0}, {L"{A}", false, L"a", 1}}},
      {"waiting nowhere: nothing changes",
       {{a, 0}, {b, 1}},
       L"{G}",
       {{L"{A}", false, L"a", 0}, {L"{B}", false, L"b", 1}}},
      {"letter case counts",
       {{a, 0}, {gFull, 1}},
       L"{g}",
       {{L"{A}", false, L"a", 0}, {L"{G}", false, L"g-full", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COrvItemQueue queue;
    for (const auto& [req, lane] : c.adds) queue.AddItem(Entry(req), lane);
    queue.ElevateItemPriority(c.guid);
    EXPECT_EQ(Drain(queue), c.expected);
  }
  COrvItemQueue queue;
  queue.ElevateItemPriority(nullptr);
  EXPECT_EQ(queue.GetCount(), 0u);
}

// ---------------------------------------------------------------- RemoveItem

TEST_F(ItemQueueTest, RemoveItemDropsEveryRequestOfTheItemFromBothLanes) {
  COrvItemQueue queue;
  queue.AddItem(Entry({L"{a-1}", true, L"draft"}), 0);
  queue.AddItem(Entry({L"{B}", false, L"b0"}), 0);
  queue.AddItem(Entry({L"{A-1}", false, L"full"}), 1);
  queue.AddItem(Entry({L"{C}", false, L"c1"}), 1);

  // The stores compare GUIDs ignoring case: every spelling of the removed item goes.
  EXPECT_EQ(queue.RemoveItem(L"{A-1}"), 2u);
  EXPECT_EQ(queue.RemoveItem(L"{A-1}"), 0u);
  EXPECT_EQ(queue.RemoveItem(nullptr), 0u);
  EXPECT_EQ(queue.RemoveItem(L""), 0u);
  EXPECT_EQ(queue.RemoveItem(L"{A-"), 0u);  // a prefix is another GUID
  EXPECT_EQ(Drain(queue), (std::vector<Popped>{{L"{B}", false, L"b0", 0}, {L"{C}", false, L"c1", 1}}));
}

// ---------------------------------------------------------------- several threads

// Producers queue a draft (lane 0) and a full request (lane 1) of each GUID; workers take entries the way the generator hands them out: the busy GUIDs collected and the
// pop made under one lock, the worker's current GUID written by the pop itself. No request is
// lost or handed out twice, and no GUID is ever in two workers at once.
TEST_F(ItemQueueTest, ConcurrentProducersAndWorkersLoseNothingAndNeverShareAGUID) {
  constexpr int kProducers = 4, kWorkers = 4, kPerProducer = 250;
  COrvItemQueue queue;
  std::mutex generatorLock;
  CStringW current[kWorkers];
  std::atomic<int> producersLeft{kProducers};
  std::atomic<bool> overlap{false};
  std::mutex resultLock;
  std::map<std::pair<std::wstring, bool>, int> taken;
  std::set<std::wstring> busy;

  auto guidOf = [](int producer, int i) { return OrvFormatW(L"{%d-%04d}", producer, i); };

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        COrvItemEntry e;
        e.GUID = guidOf(p, i).c_str();
        e.CreateDraft = true;
        queue.AddItem(e, 0);
        e.CreateDraft = false;
        queue.AddItem(e, 1);
      }
      producersLeft.fetch_sub(1);
    });
  }
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      COrvItemEntry entry;
      for (;;) {
        bool got;
        {
          std::lock_guard<std::mutex> hold(generatorLock);
          COrvItemGUIDList inProgress;
          for (int other = 0; other < kWorkers; ++other)
            if (!current[other].IsEmpty()) inProgress.push_back(current[other]);
          int32_t lane = -1;
          got = queue.PopItem(entry, inProgress, current[w], lane);
        }
        if (!got) {
          if (producersLeft.load() == 0 && queue.GetCount() == 0) return;
          std::this_thread::yield();
          continue;
        }
        const std::wstring guid = entry.GUID.GetString();
        {
          std::lock_guard<std::mutex> hold(resultLock);
          if (!busy.insert(guid).second) overlap = true;
          ++taken[{guid, entry.CreateDraft}];
        }
        std::this_thread::yield();  // the "generation"
        {
          std::lock_guard<std::mutex> hold(resultLock);
          busy.erase(guid);
        }
        std::lock_guard<std::mutex> hold(generatorLock);
        current[w].Empty();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(overlap) << "a GUID was in two workers at once";
  EXPECT_EQ(taken.size(), (size_t)(2 * kProducers * kPerProducer));
  for (const auto& [request, count] : taken)
    ASSERT_EQ(count, 1) << orv::WideToUtf8(request.first) << (request.second ? " draft" : " full");
  EXPECT_EQ(queue.GetCount(), 0u);
}

}  // namespace

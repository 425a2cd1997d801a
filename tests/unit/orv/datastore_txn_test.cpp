// Transactions and change events of the data store: per-thread transactions, rollback, eight
// threads and two processes replacing thumbnails at once, a writer killed in the middle of a
// transaction, and change events in commit order, also from another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "datastore_support.h"

using namespace datastore_test;

namespace {

// Runs a thumbnail store through its COM interface from several threads and from child processes,
// and checks what survives. ReplaceThumbnails is the shared workload: it writes one round number
// into Size of the three records it adds, and ExpectWholeSets later looks for three records with a
// single Size, so two mixed transactions show up. Child roles get the store folder in args[0] and
// report failure through a nonzero exit code. The event tests register sinks, change the store,
// wait, and compare the recorded kinds and GUIDs. Threads started here create a ComThread first,
// since COM is initialised per thread.
struct ComThread {
  ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComThread() { CoUninitialize(); }
};

std::wstring SharedItem(int i) { return GuidText(0x5000 + i); }

// The component's StoreThumbnails: in one transaction, the item's records go and three new ones
// come. Returns S_OK or the first failure (then rolled back).
HRESULT ReplaceThumbnails(IOrvDataStore* store, const std::wstring& item, int round) {
  // Begin comes before the query, so that reading the old set and replacing it are one unit.
  // Otherwise two writers could both read the same three records and each add three, leaving six.
  // When Begin fails there is nothing to undo, hence the direct return.
  if (FAILED(store->GetTransaction()->raw_Begin())) return E_FAIL;
  HRESULT hr = S_OK;
  IOrvEnum* old = nullptr;
  const std::wstring cond = L"Thumbnail.ItemGUID = \"" + item + L"\"";
  hr = store->raw_Query(_bstr_t(L"Thumbnail.GUID"), _variant_t(cond.c_str()), vtMissing, &old);
  if (SUCCEEDED(hr)) {
    IOrvEnumPtr records(old, false);
    for (LONG i = 0; SUCCEEDED(hr) && i < records->GetCount(); ++i) {
      _variant_t v = records->Item(Typed(VT_INT, i));
      hr = store->raw_RemoveItem(v.pdispVal);
    }
  }
  // A failed removal leaves hr set, so the break skips all three additions. Height stays unset, by
  // which the eight-thread test tells these records from its own 64 by 64 ones.
  for (UINT w : {256u, 128u, 64u}) {
    if (FAILED(hr)) break;
    IOrvItemPtr t;
    t.CreateInstance(CLSID_OrvItem);
    IOrvPropertiesPtr p = t->GetProperties();
    p->SetValue(L"ItemGUID", kThumbNs, _variant_t(item.c_str()));
    p->SetValue(L"LastModifiedDate", kThumbNs, Date(45000 + round));
    p->SetValue(L"Format", kThumbNs, _variant_t(L"image/jpeg"));
    // Size holds the round here, not a byte count: ExpectWholeSets reads it back to see which
    // transaction wrote the record.
    p->SetValue(L"Size", kThumbNs, Typed(VT_I4, round));
    p->SetValue(L"Data", kThumbNs, Bytes(w * 4, (unsigned char)round));
    p->SetValue(L"Width", kThumbNs, Typed(VT_UINT, w));
    hr = store->raw_AddItem(t, vtMissing, nullptr);
  }
  if (SUCCEEDED(hr)) return store->GetTransaction()->raw_Commit();
  store->GetTransaction()->raw_Rollback();
  return hr;
}

IOrvDataStorePtr OpenLinux(const std::string& folder) {
  IOrvDataStorePtr store;
  if (FAILED(store.CreateInstance(CLSID_OrvDataStore))) return nullptr;
  if (FAILED(store->raw_Open(_variant_t(orv::Utf8ToWide(folder).c_str()), Typed(VT_INT, 318), _variant_t(L"child"))))
    return nullptr;
  return store;
}

// Checks that every shared item has exactly one complete set: three records of one round.
void ExpectWholeSets(IOrvDataStore* store, int items) {
  for (int i = 0; i < items; ++i) {
    const std::wstring cond = L"Thumbnail.ItemGUID = \"" + SharedItem(i) + L"\"";
    IOrvEnumPtr records;
    IOrvEnum* out = nullptr;
    ASSERT_EQ(store->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(cond.c_str()), vtMissing, &out), S_OK);
    records.Attach(out);
    // Fewer than three means that part of a replacement is missing, more that two writers added a
    // set without removing each other's. An ASSERT here leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(records->GetCount(), 3) << "item " << i;
    std::set<LONG> rounds;
    for (LONG r = 0; r < 3; ++r) {
      _variant_t v = records->Item(Typed(VT_INT, r));
      rounds.insert(IOrvItemPtr(v.pdispVal)->GetProperties()->GetValue(L"Size", kThumbNs).lVal);
    }
    // Sizes 24, 24, 24 collapse to one set entry; 24, 24, 100003 would give two, a set pieced
    // together from two writers.
    EXPECT_EQ(rounds.size(), 1u) << "item " << i << " mixes two transactions";
  }
}

ORV_CHILD_ROLE(datastore_replacer) {
  // Replaces the thumbnails of the shared items args[1] times, on two threads.
  ComThread com;
  const int rounds = std::stoi(args[1]);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  IOrvDataStorePtr store = OpenLinux(args[0]);
  if (!store) return 2;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      ComThread inner;
      // Thread t starts at item t and moves on by one, modulo 4: t = 1 visits 1, 2, 3, 0, 1.
      // Rounds start at 100000 and 101000, above the parent's highest of 7 * 1000 + 24 + 1 = 7025,
      // so no Size value is shared with the parent's replacements.
      for (int r = 0; r < rounds; ++r)
        if (FAILED(ReplaceThumbnails(store, SharedItem((r + t) % 4), 100000 + t * 1000 + r))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  return failures.load() == 0 ? 0 : 3;
}

class DataStoreTxnTest : public DataStoreTest {};

TEST_F(DataStoreTxnTest, TransactionsBelongToTheirThread) {
  IOrvDataStorePtr store = OpenThumbnails();
  IOrvTransactionPtr txn = store->GetTransaction();
  EXPECT_EQ(txn->raw_Commit(), E_UNEXPECTED);
  EXPECT_EQ(txn->raw_Rollback(), E_UNEXPECTED);

  ASSERT_EQ(txn->raw_Begin(), S_OK);
  // The state belongs to the thread, not to the object that GetTransaction returns: a second Begin
  // through a newly fetched one is refused, so transactions do not nest.
  EXPECT_EQ(store->GetTransaction()->raw_Begin(), E_UNEXPECTED);
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(1), 64, 64), vtMissing, nullptr), S_OK);
  EXPECT_EQ(Count(store, L"Thumbnail"), 1);  // the thread reads its own writes
  // Another thread, on the same object, sees only what is committed and may read meanwhile.
  LONG seen = -1;
  HRESULT otherBegin = S_OK;
  std::thread other([&] {
    ComThread com;
    seen = Count(store, L"Thumbnail");
    // The main thread waits in join with its transaction still open, so the lock cannot come free
    // during this Begin. The busy timeout is what ends the wait, with ORV_E_DATASTORE_BUSY.
    OrvDataStoreSetBusyTimeout(100);
    IOrvDataStorePtr second = OpenStore("Thumbnail");
    otherBegin = second->GetTransaction()->raw_Begin();  // the writer holds the lock
    OrvDataStoreSetBusyTimeout(0);
  });
  other.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(otherBegin, ORV_E_DATASTORE_BUSY);
  ASSERT_EQ(store->GetTransaction()->raw_Commit(), S_OK);
  std::thread after([&] {
    ComThread com;
    seen = Count(store, L"Thumbnail");
  });
  after.join();
  EXPECT_EQ(seen, 1);
}

TEST_F(DataStoreTxnTest, RollbackUndoesAdditionsAndRemovals) {
  IOrvDataStorePtr store = OpenThumbnails();
  IOrvItemPtr keep = Thumbnail(GuidText(1), 64, 64);
  ASSERT_EQ(store->raw_AddItem(keep, vtMissing, nullptr), S_OK);
  ASSERT_EQ(store->GetTransaction()->raw_Begin(), S_OK);
  ASSERT_EQ(store->raw_RemoveItem(keep), S_OK);
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(2), 64, 64), vtMissing, nullptr), S_OK);
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(3), 64, 64), vtMissing, nullptr), S_OK);
  EXPECT_EQ(Count(store, L"Thumbnail"), 2);
  // A failed call inside the transaction undoes only itself.
  IOrvItemPtr broken = Thumbnail(GuidText(4), 64, 64);
  broken->GetProperties()->RemoveValue(L"Data", kThumbNs);
  EXPECT_EQ(store->raw_AddItem(broken, vtMissing, nullptr), E_INVALIDARG);
  EXPECT_EQ(Count(store, L"Thumbnail"), 2);
  ASSERT_EQ(store->GetTransaction()->raw_Rollback(), S_OK);
  IOrvEnumPtr left = Query(store, L"Thumbnail");
  ASSERT_EQ(left->GetCount(), 1);
  EXPECT_EQ(Text(At(left, 0)->GetGUID()), Text(keep->GetGUID()));

  // A failed Commit leaves the transaction open for Rollback.
  ASSERT_EQ(store->GetTransaction()->raw_Begin(), S_OK);
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(5), 64, 64), vtMissing, nullptr), S_OK);
  // The injected failure makes Commit return E_OUTOFMEMORY. Had it closed the transaction, the
  // following Rollback would give E_UNEXPECTED, as it does without a Begin.
  OrvDataStoreInjectFailure(L"Commit", E_OUTOFMEMORY, 1, nullptr);
  EXPECT_EQ(store->GetTransaction()->raw_Commit(), E_OUTOFMEMORY);
  EXPECT_EQ(store->GetTransaction()->raw_Rollback(), S_OK);
  EXPECT_EQ(Count(store, L"Thumbnail"), 1);

  // The last release rolls back a transaction left open.
  ASSERT_EQ(store->GetTransaction()->raw_Begin(), S_OK);
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(6), 64, 64), vtMissing, nullptr), S_OK);
  // This drops the reference that holds the store while its transaction is open; the record for 6
  // must vanish with it, so a newly opened store counts just keep.
  store = nullptr;
  EXPECT_EQ(Count(OpenStore("Thumbnail"), L"Thumbnail"), 1);
}

TEST_F(DataStoreTxnTest, EightThreadsAndTwoProcessesReplaceWithoutLostOrPartialWrites) {
  IOrvDataStorePtr store = OpenThumbnails();
  IOrvDataStorePtr second = OpenStore("Thumbnail");
  // Each item starts with a full set of round 0, so every replacement has three records to remove
  // and the final count has a fixed base.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ReplaceThumbnails(store, SharedItem(i), 0), S_OK);
  const pid_t child = orvtest::SpawnChild("datastore_replacer", {Path("Thumbnail"), "25"});
  ASSERT_GT(child, 0);
  std::atomic<int> failures{0};
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ComThread com;
      // Odd threads work through second, even ones through store, so that two objects on one
      // folder compete as well as the threads on one object. The pointer is borrowed; both owners
      // outlive the join.
      IOrvDataStore* on = (t % 2) ? second.GetInterfacePtr() : store.GetInterfacePtr();
      // The private records are numbered 0x100000 + t * 1000 + r with r below 25, so no two
      // threads make the same one and 8 * 25 = 200 are added.
      for (int r = 0; r < 25; ++r) {
        if (FAILED(ReplaceThumbnails(on, SharedItem((r + t) % 4), t * 1000 + r + 1))) ++failures;
        // A record of its own per round: none may be lost.
        if (SUCCEEDED(on->raw_AddItem(Thumbnail(GuidText(0x100000 + t * 1000 + r), 64, 64), vtMissing, nullptr)))
          ++added;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(orvtest::WaitChild(child), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(added.load(), 200);
  ExpectWholeSets(store, 4);
  EXPECT_EQ(Count(store, L"Thumbnail"), 4 * 3 + 200);
  // The shared sets have a record of width 64 as well, but without a Height, so this counts the
  // private records alone: 4 * 3 = 12 shared ones drop out of 212.
  EXPECT_EQ(Count(store, L"Thumbnail", L"Thumbnail.Width = 64 AND Thumbnail.Height = 64"), 200);
}

ORV_CHILD_ROLE(datastore_killed_writer) {
  // Starts replacing the thumbnails of a shared item, says so, and waits to be killed.
  ComThread com;
  IOrvDataStorePtr store = OpenLinux(args[0]);
  if (!store || FAILED(store->GetTransaction()->raw_Begin())) return 2;
  IOrvEnum* old = nullptr;
  const std::wstring cond = L"Thumbnail.ItemGUID = \"" + SharedItem(0) + L"\"";
  if (FAILED(store->raw_Query(_bstr_t(L"Thumbnail.GUID"), _variant_t(cond.c_str()), vtMissing, &old))) return 3;
  IOrvEnumPtr records(old, false);
  for (LONG i = 0; i < records->GetCount(); ++i) {
    _variant_t v = records->Item(Typed(VT_INT, i));
    if (FAILED(store->raw_RemoveItem(v.pdispVal))) return 4;
  }
  // With these, both kinds of change are pending at the kill: surviving removals would lower the
  // item's count below 3, surviving additions would raise it.
  for (int i = 0; i < 50; ++i)
    if (FAILED(store->raw_AddItem(Thumbnail(SharedItem(0), 256, 256, 20000), vtMissing, nullptr))) return 5;
  // The marker appears after the last addition, so the parent cannot kill the process before the
  // transaction holds all its changes.
  std::ofstream(args[1]) << "1";
  for (;;) pause();
}

TEST_F(DataStoreTxnTest, AWriterKilledInTheMiddleOfATransactionLeavesTheLastCommittedState) {
  {
    IOrvDataStorePtr store = OpenThumbnails();
    ASSERT_EQ(ReplaceThumbnails(store, SharedItem(0), 7), S_OK);
  }
  const std::string marker = Path("in-transaction");
  const pid_t child = orvtest::SpawnChild("datastore_killed_writer", {Path("Thumbnail"), marker});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(orvtest::WaitUntil([&] { return std::filesystem::exists(marker); }, kWaitMs));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // WaitChild reports a death by signal as 128 plus its number, here 128 + 9 = 137, so a normal
  // exit of the child cannot pass.
  EXPECT_EQ(orvtest::WaitChild(child), 128 + SIGKILL);

  IOrvDataStorePtr store = OpenThumbnails();
  ExpectWholeSets(store, 1);
  EXPECT_EQ(Count(store, L"Thumbnail", L"Thumbnail.Size = 7"), 3);
  // The file is whole, and the store takes writes again at once.
  sqlite3* db = nullptr;
  // SQLite opens the file directly, past the store. An intact database yields the single row ok.
  // The statement is finalized before the close, since sqlite3_close refuses while one is open.
  ASSERT_EQ(sqlite3_open(Path("Thumbnail/store.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ((const char*)sqlite3_column_text(check, 0), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
  EXPECT_EQ(ReplaceThumbnails(store, SharedItem(0), 8), S_OK);
  ExpectWholeSets(store, 1);
}

TEST_F(DataStoreTxnTest, ChangeEventsFollowCommitsInOrderToEveryObjectOfThePath) {
  IOrvDataStorePtr a = OpenThumbnails();
  IOrvDataStorePtr b = OpenStore("Thumbnail");
  IOrvDataStorePtr elsewhere = OpenThumbnails("Other");
  RecordingSink sa, sb, so;
  const DWORD ca = Advise(a, &sa);
  const DWORD cb = Advise(b, &sb);
  const DWORD co = Advise(elsewhere, &so);

  IOrvItemPtr x = Thumbnail(GuidText(1), 64, 48);
  ASSERT_EQ(a->raw_AddItem(x, vtMissing, nullptr), S_OK);
  IOrvItemPtr change = NewItem();
  change->PutGUID(x->GetGUID());
  change->GetProperties()->SetValue(L"Width", kThumbNs, Typed(VT_I4, 65));
  ASSERT_EQ(b->raw_UpdateItems(change, vtMissing, nullptr), S_OK);
  // Rolled back: no events.
  ASSERT_EQ(a->GetTransaction()->raw_Begin(), S_OK);
  ASSERT_EQ(a->raw_AddItem(Thumbnail(GuidText(2), 64, 48), vtMissing, nullptr), S_OK);
  ASSERT_EQ(a->GetTransaction()->raw_Rollback(), S_OK);
  // One transaction: removal and addition, both after its commit, in order.
  ASSERT_EQ(a->GetTransaction()->raw_Begin(), S_OK);
  ASSERT_EQ(a->raw_RemoveItem(x), S_OK);
  IOrvItemPtr y = Thumbnail(GuidText(3), 128, 96);
  ASSERT_EQ(a->raw_AddItem(y, vtMissing, nullptr), S_OK);
  EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
  // The two events are the addition and the update. Waiting for idle first makes the check count:
  // an event sent too early would have arrived by now.
  EXPECT_EQ(sa.Events().size(), 2u);  // nothing before the commit
  ASSERT_EQ(a->GetTransaction()->raw_Commit(), S_OK);

  for (RecordingSink* sink : {&sa, &sb}) {
    ASSERT_TRUE(sink->WaitFor(4));
    EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
    const auto events = sink->Events();
    ASSERT_EQ(events.size(), 4u);
    // Kinds as the calls above show: 1 for an addition, 3 for an update, 5 for a removal.
    const std::vector<std::pair<int, std::wstring>> expected = {
        {1, Text(x->GetGUID())}, {3, Text(x->GetGUID())}, {5, Text(x->GetGUID())}, {1, Text(y->GetGUID())}};
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(events[i].kind, expected[i].first) << i;
      EXPECT_EQ(events[i].guid, expected[i].second) << i;
      EXPECT_NE(events[i].thread, std::this_thread::get_id());
    }
    // The records are copies, as stored: the change carries the merged record, the removal the
    // record as it was.
    EXPECT_NE(IUnknownPtr(events[0].item), IUnknownPtr(x));
    EXPECT_EQ(events[0].item->GetProperties()->GetValue(L"Width", kThumbNs).uintVal, 64u);
    EXPECT_EQ(events[0].item->GetProperties()->GetValue(L"Draft", kThumbNs).vt, VT_BOOL);
    EXPECT_EQ(events[1].item->GetProperties()->GetValue(L"Width", kThumbNs).lVal, 65);
    EXPECT_EQ(events[1].item->GetProperties()->GetValue(L"Height", kThumbNs).uintVal, 48u);
    EXPECT_EQ(events[2].item->GetProperties()->GetValue(L"Width", kThumbNs).lVal, 65);
    EXPECT_EQ(events[2].item->GetProperties()->GetValue(L"Data", kThumbNs).vt, VT_ARRAY | VT_UI1);
  }
  EXPECT_TRUE(so.Events().empty());

  // Any event can be sent to a path's objects (types the store never sends, and non-items).
  IOrvItemPtr odd = NewItem();
  odd->GetProperties()->SetValue(L"DataStoreEventType", kEventNs, Typed(VT_INT, 4));
  EXPECT_EQ(OrvDataStoreInjectEvent(WinPath("Thumbnail").c_str(), Dispatch(odd)), S_OK);
  EXPECT_EQ(OrvDataStoreInjectEvent(WinPath("Thumbnail").c_str(), Typed(VT_I4, 9)), S_OK);
  ASSERT_TRUE(sa.WaitFor(6));
  EXPECT_EQ(sa.Events()[4].kind, 4);
  // RecordingSink notes a value that is no item as -1000 less its type; VT_I4 is 3, so -1003 here.
  EXPECT_EQ(sa.Events()[5].kind, -1000 - VT_I4);

  // The sinks are locals declared after the stores and so are destroyed before them; they must be
  // unregistered while they still exist.
  Unadvise(a, ca);
  Unadvise(b, cb);
  Unadvise(elsewhere, co);
  EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
  EXPECT_EQ(sa.References(), 0u);
}

TEST_F(DataStoreTxnTest, EventsOfManyThreadsReachEveryObjectInOneOrder) {
  IOrvDataStorePtr a = OpenThumbnails();
  IOrvDataStorePtr b = OpenStore("Thumbnail");
  RecordingSink sa, sb;
  const DWORD ca = Advise(a, &sa);
  const DWORD cb = Advise(b, &sb);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ComThread com;
      // The number t * 100 + i with i below 10 lets the check get the thread back by dividing by
      // 100: 305 is thread 3, record 5.
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(((t % 2) ? b : a)->raw_AddItem(Thumbnail(GuidText(t * 100 + i), 64, 64), vtMissing, nullptr), S_OK);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(sa.WaitFor(80));
  ASSERT_TRUE(sb.WaitFor(80));
  const auto ea = sa.Events();
  const auto eb = sb.Events();
  ASSERT_EQ(ea.size(), 80u);
  std::map<std::wstring, int> lastOfThread;
  for (size_t i = 0; i < ea.size(); ++i) {
    // eb has at least 80 entries after WaitFor, so the index stays in range. Equal GUIDs at every
    // position mean one common order for both objects.
    EXPECT_EQ(ea[i].guid, eb[i].guid) << i;
    // Each thread's own records arrive in the order it stored them.
    const std::wstring item = Text(_bstr_t(ea[i].item->GetProperties()->GetValue(L"ItemGUID", kThumbNs)));
    // The eight hex digits after the opening brace are the number given to GuidText: 00000131
    // reads as 305.
    const int n = std::stoi(item.substr(1, 8), nullptr, 16);
    auto it = lastOfThread.find(std::to_wstring(n / 100));
    if (it != lastOfThread.end()) {
      EXPECT_LT(it->second, n);
    }
    lastOfThread[std::to_wstring(n / 100)] = n;
  }
  Unadvise(a, ca);
  Unadvise(b, cb);
}

ORV_CHILD_ROLE(datastore_event_writer) {
  ComThread com;
  IOrvDataStorePtr store = OpenLinux(args[0]);
  if (!store) return 2;
  IOrvItemPtr x;
  x.CreateInstance(CLSID_OrvItem);
  IOrvPropertiesPtr p = x->GetProperties();
  p->SetValue(L"ItemGUID", kThumbNs, _variant_t(GuidText(7).c_str()));
  p->SetValue(L"LastModifiedDate", kThumbNs, Date(45000));
  p->SetValue(L"Format", kThumbNs, _variant_t(L"image/jpeg"));
  p->SetValue(L"Size", kThumbNs, Typed(VT_I4, 3));
  p->SetValue(L"Data", kThumbNs, Bytes(3000));
  x->PutGUID(GuidText(0xA1).c_str());
  if (FAILED(store->raw_AddItem(x, vtMissing, nullptr))) return 3;
  p->SetValue(L"Width", kThumbNs, Typed(VT_I4, 99));
  if (FAILED(store->raw_UpdateItems(x, vtMissing, nullptr))) return 4;
  if (FAILED(store->raw_RemoveItem(x))) return 5;
  if (FAILED(store->GetTransaction()->raw_Begin())) return 6;
  for (int i : {0xB1, 0xB2}) {
    x->PutGUID(GuidText(i).c_str());
    if (FAILED(store->raw_AddItem(x, vtMissing, nullptr))) return 7;
  }
  return FAILED(store->GetTransaction()->raw_Commit()) ? 8 : 0;
}

TEST_F(DataStoreTxnTest, ChangesOfAnotherProcessArriveAsEventsInCommitOrder) {
  IOrvDataStorePtr store = OpenThumbnails();
  RecordingSink sink;
  const DWORD cookie = Advise(store, &sink);
  ASSERT_EQ(orvtest::RunChild("datastore_event_writer", {Path("Thumbnail")}), 0);
  ASSERT_TRUE(sink.WaitFor(5));
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::pair<int, int>> expected = {{1, 0xA1}, {3, 0xA1}, {5, 0xA1}, {1, 0xB1}, {1, 0xB2}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].first) << i;
    EXPECT_EQ(events[i].guid, GuidText(expected[i].second)) << i;
  }
  // The removal carries the record as it was, blob included.
  ASSERT_TRUE(events[2].item);
  EXPECT_EQ(events[2].item->GetProperties()->GetValue(L"Width", kThumbNs).lVal, 99);
  EXPECT_EQ(events[2].item->GetProperties()->GetValue(L"Data", kThumbNs).parray->rgsabound[0].cElements, 3000u);
  EXPECT_EQ(events[3].item->GetProperties()->GetValue(L"Size", kThumbNs).lVal, 3);
  // Own changes are not delivered twice.
  ASSERT_EQ(store->raw_AddItem(Thumbnail(GuidText(1), 64, 64), vtMissing, nullptr), S_OK);
  ASSERT_TRUE(sink.WaitFor(6));
  EXPECT_TRUE(OrvEventWaitIdle(kWaitMs));
  IOrvDataStorePtr probe = OpenStore("Thumbnail");
  EXPECT_EQ(Count(probe, L"Thumbnail"), 3);
  // Five from the child and one of this process. Had the watch for foreign changes also reported
  // the own addition, there would be seven.
  EXPECT_EQ(sink.Events().size(), 6u);
  Unadvise(store, cookie);
}

TEST_F(DataStoreTxnTest, AThreadThatEndsClosesItsConnections) {
  IOrvDataStorePtr store = OpenThumbnails();
  const LONG before = OrvDataStoreLiveConnections();
  std::thread reader([&] {
    ComThread com;
    EXPECT_EQ(Count(store, L"Thumbnail"), 0);
    // The first query on a new thread opens a connection for that thread; it has to be gone once
    // the thread has ended, while the main thread's stays.
    EXPECT_EQ(OrvDataStoreLiveConnections(), before + 1);
  });
  reader.join();
  EXPECT_EQ(OrvDataStoreLiveConnections(), before);
  store = nullptr;
  EXPECT_EQ(OrvDataStoreLiveConnections(), 0);
}

}  // namespace

// The registry shared by several processes: writes seen by others, concurrent writers losing
// nothing, waits woken by another process, deletes seen across processes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OrvTestSupport.h"
#include "OrvWinError.h"
#include "OrvWinHandle.h"
#include "OrvWinRegistry.h"
#include "OrvWinSync.h"
#include "test/OrvRegistryTest.h"
#include "test/OrvWinTest.h"

namespace {

constexpr const wchar_t* kShared = L"Software\\Shared";

// Widens each char on its own, so it is correct for ASCII only; the roles' arguments have to stay
// within that.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

LONG SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD v) {
  HKEY k = nullptr;
  // Creates whatever part of the path is missing, so a write to a new subkey also changes the key
  // structure. The handle is closed again on both outcomes of the write.
  LONG rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc) return rc;
  rc = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, (const BYTE*)&v, sizeof v);
  RegCloseKey(k);
  return rc;
}

// The value, or -1 when the key or value is missing, -2 on another error.
int64_t GetDword(HKEY k, const std::wstring& name) {
  DWORD v = 0, cb = sizeof v, type = 0;
  const LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, &type, (LPBYTE)&v, &cb);
  if (rc == ERROR_FILE_NOT_FOUND) return -1;
  // The wider return type keeps the markers apart from data: a stored 0xFFFFFFFF comes back as
  // 4294967295, not -1. A deleted key counts as another error and gives -2.
  return rc || type != REG_DWORD ? -2 : (int64_t)v;
}

// args: path name value
ORV_CHILD_ROLE(reg_set_dword) {
  // Exit codes tell the parent what went wrong: 90 is a wrong argument count, small numbers are
  // registry failures and 0 is success.
  if (args.size() != 3) return 90;
  return SetDword(HKEY_CURRENT_USER, W(args[0]), W(args[1]), (DWORD)std::stoul(args[2])) ? 1 : 0;
}

// args: writer-index count
ORV_CHILD_ROLE(reg_writer) {
  if (args.size() != 2) return 90;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kShared, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr)) return 1;
  const int count = std::stoi(args[1]);
  for (int i = 0; i < count; ++i) {
    const std::wstring name = L"w" + W(args[0]) + L"_" + std::to_wstring(i);
    // Writer 2 stores 2005 under w2_5. Values stay distinct between writers as long as the count
    // is at most 1000.
    const DWORD v = (DWORD)(std::stoi(args[0]) * 1000 + i);
    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, (const BYTE*)&v, sizeof v)) return 2;
  }
  RegCloseKey(k);
  return 0;
}

// args: path
ORV_CHILD_ROLE(reg_delete_tree) {
  if (args.size() != 1) return 90;
  return RegDeleteTreeW(HKEY_CURRENT_USER, W(args[0]).c_str()) ? 1 : 0;
}

class RegistryProcessTest : public orvtest::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Creates the key that the next line opens. This seed value is also the 1 in the total that
    // FourWritersLoseNothing expects.
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, kShared, L"seed", 1), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kShared, 0, KEY_READ, &key_), 0);
    // Auto-reset and initially unset: a wait that succeeds clears it, so the next wait needs a new
    // signal.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    // Tests that close the key early to release a blocked thread set it to null, which prevents a
    // second close here.
    if (key_) RegCloseKey(key_);
    CloseHandle(event_);
    IsolatedTest::TearDown();
  }
  HKEY key_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(RegistryProcessTest, AChildWritesAndTheParentReads) {
  EXPECT_EQ(GetDword(key_, L"fromChild"), -1);  // warms this process's copy
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "fromChild", "42"}), 0);
  EXPECT_EQ(GetDword(key_, L"fromChild"), 42);
  // Value names ignore case, so this overwrites fromChild and does not add a second value.
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "FROMCHILD", "43"}), 0);
  EXPECT_EQ(GetDword(key_, L"fromChild"), 43);
  // And the other way round: what this process wrote is in the file the child reads.
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, kShared, L"fromParent", 7), 0);
  // The child's own write must not drop fromParent, which it would if it saved a state read before
  // the parent's write.
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared\\Sub", "x", "1"}), 0);
  EXPECT_EQ(GetDword(key_, L"fromParent"), 7);
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, L"sub", 0, KEY_READ, &sub), 0);
  EXPECT_EQ(GetDword(sub, L"x"), 1);
  RegCloseKey(sub);
}

TEST_F(RegistryProcessTest, FourWritersLoseNothing) {
  constexpr int kWriters = 4, kEach = 200;
  std::vector<pid_t> pids;
  // All writers are started before any is waited for, so that their writes overlap with each other
  // and with this process's.
  for (int w = 0; w < kWriters; ++w) pids.push_back(orvtest::SpawnChild("reg_writer", {std::to_string(w), std::to_string(kEach)}));
  // This process writes too, meanwhile.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(SetDword(HKEY_CURRENT_USER, kShared, L"parent" + std::to_wstring(i), (DWORD)i), 0);
  for (pid_t p : pids) ASSERT_EQ(orvtest::WaitChild(p), 0);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(GetDword(key_, L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i)), w * 1000 + i) << w << " " << i;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(GetDword(key_, L"parent" + std::to_wstring(i)), i);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  // 1 seed, 20 from the parent and 4 * 200 from the children make 821. The exact total also rules
  // out stray or duplicate values.
  EXPECT_EQ(values, (DWORD)(1 + 20 + kWriters * kEach));
}

TEST_F(RegistryProcessTest, AWaitWakesOnAnotherProcesssWrite) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<LONG> result{-1};
  std::thread t([&] {
    // Blocks this thread until a change arrives. The subtree flag is TRUE because the child writes
    // two levels below the key.
    result = RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    SetEvent(done);
  });
  // The child may start only once the wait is registered; an earlier write could come before it
  // and leave nothing to wake it.
  ASSERT_TRUE(orvtest::WaitUntil([] { return OrvTestRegistryPendingWaitCount() == 1; }));
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared\\Deep\\Down", "v", "1"}), 0);
  const bool woke = WaitForSingleObject(done, 10000) == WAIT_OBJECT_0;
  if (!woke) {  // release the thread
    // Closing the key ends the pending wait, so that join() below returns even when the
    // notification did not arrive. The assertion on woke waits until the thread has finished.
    RegCloseKey(key_);
    key_ = nullptr;
  }
  t.join();
  CloseHandle(done);
  ASSERT_TRUE(woke);
  EXPECT_EQ(result.load(), ERROR_SUCCESS);
}

// With the notifier caught up, the state of an event tells exactly what another process's write
// matched.
TEST_F(RegistryProcessTest, AnotherProcesssWritesMatchTheFilter) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_NAME, event_, TRUE), 0);
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "v", "1"}), 0);  // a value: no name change
  // Without this, the timeout checked next could just mean that the notification had not been
  // processed yet.
  ASSERT_TRUE(OrvRegistryWaitNotifier(10000));
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  // The first registration is still armed, since the value write did not match it. A new direct
  // subkey is a name change even without the subtree flag.
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared\\NewKey", "v", "1"}), 0);
  EXPECT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
}

TEST_F(RegistryProcessTest, AChangeByAnotherProcessBetweenTwoWaitsIsNotLost) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), 0);
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "v", "1"}), 0);
  ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  // Nobody waits now; another process changes the key.
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "v", "2"}), 0);
  // This is a blocking call with no further write to come. It can return only because the change
  // made between the waits was remembered for this handle.
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_SUCCESS);
}

TEST_F(RegistryProcessTest, AKeyDeletedByAnotherProcessCompletesTheWaitThen1018) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<LONG> result{-1};
  std::thread t([&] {
    result = RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    SetEvent(done);
  });
  ASSERT_TRUE(orvtest::WaitUntil([] { return OrvTestRegistryPendingWaitCount() == 1; }));
  ASSERT_EQ(orvtest::RunChild("reg_delete_tree", {"Software\\Shared"}), 0);
  const bool woke = WaitForSingleObject(done, 10000) == WAIT_OBJECT_0;
  if (!woke) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  t.join();
  CloseHandle(done);
  ASSERT_TRUE(woke);
  // The deletion itself completes the wait with success; the handle reports ERROR_KEY_DELETED from
  // the next call on.
  EXPECT_EQ(result.load(), ERROR_SUCCESS);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_KEY_DELETED);
  EXPECT_EQ(GetDword(key_, L"seed"), -2);
}

TEST_F(RegistryProcessTest, AKeyRecreatedByAnotherProcessIsANewKey) {
  ASSERT_EQ(orvtest::RunChild("reg_delete_tree", {"Software\\Shared"}), 0);
  ASSERT_EQ(orvtest::RunChild("reg_set_dword", {"Software\\Shared", "seed", "2"}), 0);
  DWORD cb = 4, v = 0;
  // The handle stays bound to the deleted key, although a key with the same path exists again.
  // Only a handle opened afterwards sees the new value 2.
  EXPECT_EQ(RegQueryValueExW(key_, L"seed", nullptr, nullptr, (LPBYTE)&v, &cb), ERROR_KEY_DELETED);
  HKEY fresh = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kShared, 0, KEY_READ, &fresh), 0);
  EXPECT_EQ(GetDword(fresh, L"seed"), 2);
  RegCloseKey(fresh);
}

}  // namespace

// The test switches (failure injection, the query spy, the busy time-out) and their exports,
// declared for tests in test/OrvDataStoreTest.h.
#define ORV_DATASTORE_BUILDING_MODULE
#include <deque>

#include "DataStoreInternal.h"
#include "OrvPlatformSettings.h"
#include "OrvWinFile.h"
#include "test/OrvDataStoreTest.h"

namespace orvds {

namespace {

// Keeps the process-wide switches that tests set through the exported functions: failures to
// inject, a log of queries and the busy time-out. InjectedFailure and SpyRecord are the side the
// data store calls, the first to ask whether an operation should fail, the second to log a query.
// Injections and queries share one mutex, while an atomic flag spares InjectedFailure the lock
// when nothing is injected. ResetSwitches puts everything back and is also registered as a reset
// hook of the settings.
struct Injection {
  std::string op;
  HRESULT hr;
  LONG count;  // < 0: until cleared
  std::string filter;
};

struct Switches {
  std::mutex m;
  std::vector<Injection> injections;
  std::atomic<bool> any{false};
  std::deque<OrvDataStoreSpyQuery> queries;
};
Switches& TheSwitches() {
  static Switches* s = new Switches;  // never destroyed
  return *s;
}

void ResetSwitches() {
  Switches& s = TheSwitches();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.injections.clear();
    s.any.store(false);
    s.queries.clear();
  }
  // Zero selects the default of 10000 ms.
  SetBusyTimeoutMs(0);
}

// The initializer runs when the module is loaded, so the hook is in place without a call from
// elsewhere.
[[maybe_unused]] const bool g_resetHookRegistered = [] {
  orv::settings::RegisterResetHook(&ResetSwitches);
  return true;
}();

}  // namespace

// The first entry with the same operation and a filter found anywhere in the folder decides; an
// empty filter matches every folder. S_OK means no failure is injected. With a count of 2, two
// matching calls get the HRESULT, the second erases the entry, and the third gets S_OK.
HRESULT InjectedFailure(const char* op, const std::string& folder) {
  Switches& s = TheSwitches();
  if (!s.any.load(std::memory_order_acquire)) return S_OK;
  std::lock_guard<std::mutex> lock(s.m);
  for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
    if (it->op != op || (!it->filter.empty() && folder.find(it->filter) == std::string::npos)) continue;
    // Copied first, since the erase below may destroy the entry.
    const HRESULT hr = it->hr;
    if (it->count > 0 && --it->count == 0) s.injections.erase(it);
    s.any.store(!s.injections.empty());
    return hr;
  }
  return S_OK;
}

void SpyRecord(const std::string& folder, const std::wstring& select, const std::wstring& condition) {
  Switches& s = TheSwitches();
  std::lock_guard<std::mutex> lock(s.m);
  s.queries.push_back({FromUtf8(folder), select, condition});
  // Beyond 10000 queries the oldest goes, which moves the index of each remaining one down by one.
  if (s.queries.size() > 10000) s.queries.pop_front();
}

}  // namespace orvds

using namespace orvds;

ORV_EXTERN_C ORV_TEST_API void OrvDataStoreInjectFailure(const wchar_t* op, HRESULT hr, LONG count,
                                                         const wchar_t* pathFilter) {
  try {
    Switches& s = TheSwitches();
    std::lock_guard<std::mutex> lock(s.m);
    const std::string name = op ? ToUtf8(op, wcslen(op)) : std::string();
    // Old entries of the operation go first, so a new call replaces rather than adds. A null or
    // empty name clears them all, and a count of 0 or a success code only removes.
    for (auto it = s.injections.begin(); it != s.injections.end();)
      it = (name.empty() || it->op == name) ? s.injections.erase(it) : it + 1;
    if (!name.empty() && FAILED(hr) && count != 0)
      s.injections.push_back({name, hr, count, pathFilter ? ToUtf8(pathFilter, wcslen(pathFilter)) : std::string()});
    s.any.store(!s.injections.empty());
  } catch (...) {
  }
}

ORV_EXTERN_C ORV_TEST_API HRESULT OrvDataStoreInjectEvent(const wchar_t* path, const VARIANT* event) {
  if (!event) return E_POINTER;
  try {
    std::string folder;
    if (path && *path) {
      const DWORD err = OrvMapPath(path, folder);
      if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
      // Store::Live compares folders as exact strings, so links and relative parts are resolved
      // first. Without a path the folder stays empty, which selects all live stores.
      char resolved[PATH_MAX];
      if (realpath(folder.c_str(), resolved)) folder = resolved;
    }
    for (const auto& store : Store::Live(folder)) store->PublishValue(*event);
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

ORV_EXTERN_C ORV_TEST_API LONG OrvDataStoreSpyQueryCount() {
  Switches& s = TheSwitches();
  std::lock_guard<std::mutex> lock(s.m);
  return (LONG)s.queries.size();
}

ORV_EXTERN_C ORV_TEST_API BOOL OrvDataStoreSpyGetQuery(LONG index, BSTR* folder, BSTR* select, BSTR* condition) {
  Switches& s = TheSwitches();
  std::lock_guard<std::mutex> lock(s.m);
  if (index < 0 || (size_t)index >= s.queries.size()) return FALSE;
  const OrvDataStoreSpyQuery& q = s.queries[(size_t)index];
  // Each text is a new BSTR that the caller must free. Null pointers are skipped, and a bad index
  // leaves the outputs untouched.
  if (folder) *folder = SysAllocStringLen(q.folder.data(), (UINT)q.folder.size());
  if (select) *select = SysAllocStringLen(q.select.data(), (UINT)q.select.size());
  if (condition) *condition = SysAllocStringLen(q.condition.data(), (UINT)q.condition.size());
  return TRUE;
}

ORV_EXTERN_C ORV_TEST_API void OrvDataStoreSpyReset() {
  Switches& s = TheSwitches();
  std::lock_guard<std::mutex> lock(s.m);
  s.queries.clear();
}

ORV_EXTERN_C ORV_TEST_API void OrvDataStoreSetBusyTimeout(DWORD ms) { SetBusyTimeoutMs((int)ms); }

ORV_EXTERN_C ORV_TEST_API LONG OrvDataStoreLiveConnections() { return LiveConnections(); }

ORV_EXTERN_C ORV_TEST_API void OrvDataStoreTestReset() {
  try {
    ResetSwitches();
  } catch (...) {
  }
}

// Test aids of the data-store library (OrvDataStoreLib.so).
//
// The aids are plain exports of the module (extern "C", default visibility). A test does not link
// the module: the inline wrappers here find it among the loaded libraries by its file name,
// OrvDataStoreLib.so, and call the export through dlsym, so they reach the very copy that COM
// activation loaded. Before the module is loaded the wrappers load it from ORV_DATASTORE_MODULE
// when the test defines that (tests/unit/orv/datastore.cmake does), else they do nothing.
//
//   OrvDataStoreInjectFailure(L"AddItem", E_OUTOFMEMORY, 1, nullptr)
//        the next call of that operation fails with the HRESULT and error information ("...
//        failed (injected)."), before it touches the store. Operations: Open, Query, AddItem,
//        UpdateItems, RemoveItem, Begin, Commit, ImportSchema. count > 0: that many calls;
//        count < 0: every call until cleared; count 0 or S_OK clears the operation (op null:
//        every operation). pathFilter (null: any store): the store folder's Linux path must
//        contain it. A failed Commit leaves the transaction open, for Rollback.
//   OrvDataStoreInjectEvent(path, event)
//        sends any VARIANT as an event, like a commit's, to every store object open on that
//        folder (any form; null or empty: every store of the process) that has sinks.
//   OrvDataStoreSpyQueries() / OrvDataStoreSpyQueryCount() / OrvDataStoreSpyReset()
//        every Query call of the process since the last reset: the store folder, the select and
//        the condition text (empty when none), in call order (the last 10,000 are kept).
//   OrvDataStoreSetBusyTimeout(ms)   the busy time-out of connections opened from now on
//                                    (0: the standard 10 s)
//   OrvDataStoreLiveConnections()    SQLite connections the store objects hold now
//   OrvDataStoreTestReset()          every switch back to its start (OrvTestResetPlatformState
//                                    does it too)
#pragma once

#include <string>
#include <vector>

#include "OrvCom.h"
#include "test/OrvModuleSymbol.h"

#define ORV_DATASTORE_TEST_INJECT_FAILURE "OrvDataStoreInjectFailure"
#define ORV_DATASTORE_TEST_INJECT_EVENT "OrvDataStoreInjectEvent"
#define ORV_DATASTORE_TEST_SPY_COUNT "OrvDataStoreSpyQueryCount"
#define ORV_DATASTORE_TEST_SPY_GET "OrvDataStoreSpyGetQuery"
#define ORV_DATASTORE_TEST_SPY_RESET "OrvDataStoreSpyReset"
#define ORV_DATASTORE_TEST_BUSY_TIMEOUT "OrvDataStoreSetBusyTimeout"
#define ORV_DATASTORE_TEST_CONNECTIONS "OrvDataStoreLiveConnections"
#define ORV_DATASTORE_TEST_RESET "OrvDataStoreTestReset"

typedef void (*OrvDataStoreInjectFailureFn)(const wchar_t* op, HRESULT hr, LONG count, const wchar_t* pathFilter);
typedef HRESULT (*OrvDataStoreInjectEventFn)(const wchar_t* path, const VARIANT* event);
typedef LONG (*OrvDataStoreLongFn)();
typedef BOOL (*OrvDataStoreSpyGetFn)(LONG index, BSTR* folder, BSTR* select, BSTR* condition);
typedef void (*OrvDataStoreVoidFn)();
typedef void (*OrvDataStoreSetBusyTimeoutFn)(DWORD ms);

// One Query call as the spy saw it.
struct OrvDataStoreSpyQuery {
  std::wstring folder;  // the store folder, Linux form
  std::wstring select;
  std::wstring condition;
};

namespace orv_datastore_test {

inline void* Symbol(const char* name) {
#ifdef ORV_DATASTORE_MODULE
  return orv_module_test::Symbol("OrvDataStoreLib.so", ORV_DATASTORE_MODULE, name);
#else
  return orv_module_test::Symbol("OrvDataStoreLib.so", nullptr, name);
#endif
}

inline std::wstring Take(BSTR b) {
  std::wstring out = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
  SysFreeString(b);
  return out;
}

}  // namespace orv_datastore_test

#ifndef ORV_DATASTORE_BUILDING_MODULE
inline void OrvDataStoreInjectFailure(const wchar_t* op, HRESULT hr, LONG count, const wchar_t* pathFilter) {
  if (auto fn =
          reinterpret_cast<OrvDataStoreInjectFailureFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_INJECT_FAILURE)))
    fn(op, hr, count, pathFilter);
}
inline HRESULT OrvDataStoreInjectEvent(const wchar_t* path, const VARIANT& event) {
  auto fn = reinterpret_cast<OrvDataStoreInjectEventFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_INJECT_EVENT));
  return fn ? fn(path, &event) : E_NOTIMPL;
}
inline std::vector<OrvDataStoreSpyQuery> OrvDataStoreSpyQueries() {
  std::vector<OrvDataStoreSpyQuery> out;
  auto count = reinterpret_cast<OrvDataStoreLongFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_SPY_COUNT));
  auto get = reinterpret_cast<OrvDataStoreSpyGetFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_SPY_GET));
  if (!count || !get) return out;
  const LONG n = count();
  for (LONG i = 0; i < n; ++i) {
    BSTR folder = nullptr, select = nullptr, condition = nullptr;
    if (!get(i, &folder, &select, &condition)) break;
    out.push_back(
        {orv_datastore_test::Take(folder), orv_datastore_test::Take(select), orv_datastore_test::Take(condition)});
  }
  return out;
}
// The number of Query calls since the last reset (as kept: at most 10,000).
inline LONG OrvDataStoreSpyQueryCount() {
  auto fn = reinterpret_cast<OrvDataStoreLongFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_SPY_COUNT));
  return fn ? fn() : 0;
}
inline void OrvDataStoreSpyReset() {
  if (auto fn = reinterpret_cast<OrvDataStoreVoidFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_SPY_RESET))) fn();
}
inline void OrvDataStoreSetBusyTimeout(DWORD ms) {
  if (auto fn =
          reinterpret_cast<OrvDataStoreSetBusyTimeoutFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_BUSY_TIMEOUT)))
    fn(ms);
}
inline LONG OrvDataStoreLiveConnections() {
  auto fn = reinterpret_cast<OrvDataStoreLongFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_CONNECTIONS));
  return fn ? fn() : 0;
}
inline void OrvDataStoreTestReset() {
  if (auto fn = reinterpret_cast<OrvDataStoreVoidFn>(orv_datastore_test::Symbol(ORV_DATASTORE_TEST_RESET))) fn();
}
#endif

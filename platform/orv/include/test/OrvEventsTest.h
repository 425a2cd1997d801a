// Test aids of the event library (OrvEventLib.so).
//
// The aids are plain exports of the module (extern "C", default visibility, named in
// ORV_EVENTS_TEST_* below). A test does not link the module: the inline wrappers here find it
// among the loaded libraries by its file name, OrvEventLib.so, and call the export through dlsym;
// so they reach the very copy COM activation loaded. Before the module is loaded the wrappers load
// it from ORV_EVENTS_MODULE when the test defines that (tests/unit/orv/events.cmake does), else
// they do nothing: no dispatcher exists yet, so there is nothing to wait for or count.
//
//   OrvEventWaitIdle(5000)                 every dispatcher of the process empty and idle (TRUE),
//                                          or FALSE after 5 s
//   OrvEventFailAdvise(hr, L"text")        IOrvEventDispatcher::Advise fails with hr and error
//                                          information holding the text (null: none);
//                                          OrvEventFailAdvise(S_OK, nullptr) ends it
//   OrvEventTestGetCounters()              creations, live objects and deliveries (below)
//   OrvEventTestReset()                    counters (but the live ones) and switches back to
//                                          their start; OrvTestResetPlatformState does it too
//   OrvEventBusyBegin() / OrvEventBusyEnd() a library that delivers events on threads of its own
//                                          brackets each delivery with these, so that
//                                          OrvEventWaitIdle waits for it as well; End only
//                                          when Begin returned TRUE (the module was there)
#pragma once

#include <cstdint>
#include <string>

#include "OrvCom.h"
#include "test/OrvModuleSymbol.h"

struct OrvEventTestCounters {
  int64_t dispatchersCreated;     // _OrvEventDispatcher objects made
  int64_t dispatchersLive;        // ... still alive
  int64_t innerListenersCreated;  // _OrvInnerEventListener objects made
  int64_t innerListenersLive;     // ... still alive
  int64_t setListenerCalls;       // IOrvInnerEventListener::SetListener calls
  int64_t eventsDispatched;       // events queued by IOrvEventDispatcher::DispatchEvent
  int64_t sinkCalls;              // sink Invoke calls made by delivery threads (retries included)
  int64_t sinksDropped;           // registrations dropped because their sink was gone (0x800706BA)
  int64_t deliveryThreadsLive;    // delivery threads running
  int64_t listenerCalls;          // COrvEventListener::OnEvent calls made by inner listeners
};

#define ORV_EVENTS_TEST_WAIT_IDLE "OrvEventWaitIdle"
#define ORV_EVENTS_TEST_FAIL_ADVISE "OrvEventFailAdvise"
#define ORV_EVENTS_TEST_COUNTERS "OrvEventTestGetCounters"
#define ORV_EVENTS_TEST_RESET "OrvEventTestReset"
#define ORV_EVENTS_TEST_BUSY_BEGIN "OrvEventBusyBegin"
#define ORV_EVENTS_TEST_BUSY_END "OrvEventBusyEnd"

typedef BOOL (*OrvEventWaitIdleFn)(DWORD timeoutMs);
typedef void (*OrvEventFailAdviseFn)(HRESULT hr, const wchar_t* description);
typedef void (*OrvEventTestGetCountersFn)(OrvEventTestCounters* counters);
typedef void (*OrvEventTestVoidFn)();
typedef BOOL (*OrvEventBusyBeginFn)();

namespace orv_events_test {

// The loaded module's export `name`, or null.
inline void* Symbol(const char* name) {
#ifdef ORV_EVENTS_MODULE
  return orv_module_test::Symbol("OrvEventLib.so", ORV_EVENTS_MODULE, name);
#else
  return orv_module_test::Symbol("OrvEventLib.so", nullptr, name);
#endif
}

}  // namespace orv_events_test

#ifndef ORV_EVENTS_BUILDING_MODULE
inline BOOL OrvEventWaitIdle(DWORD timeoutMs) {
  auto fn = reinterpret_cast<OrvEventWaitIdleFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_WAIT_IDLE));
  return fn ? fn(timeoutMs) : TRUE;
}
inline void OrvEventFailAdvise(HRESULT hr, const wchar_t* description) {
  if (auto fn = reinterpret_cast<OrvEventFailAdviseFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_FAIL_ADVISE)))
    fn(hr, description);
}
inline OrvEventTestCounters OrvEventTestGetCounters() {
  OrvEventTestCounters counters{};
  if (auto fn = reinterpret_cast<OrvEventTestGetCountersFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_COUNTERS)))
    fn(&counters);
  return counters;
}
inline void OrvEventTestReset() {
  if (auto fn = reinterpret_cast<OrvEventTestVoidFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_RESET))) fn();
}
inline BOOL OrvEventBusyBegin() {
  auto fn = reinterpret_cast<OrvEventBusyBeginFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_BUSY_BEGIN));
  return fn ? fn() : FALSE;
}
inline void OrvEventBusyEnd() {
  if (auto fn = reinterpret_cast<OrvEventTestVoidFn>(orv_events_test::Symbol(ORV_EVENTS_TEST_BUSY_END))) fn();
}
#endif

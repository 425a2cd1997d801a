// The exported test aids (declared for tests in test/OrvEventsTest.h).
#define ORV_EVENTS_BUILDING_MODULE
#include "test/OrvEventsTest.h"

#include "EventCore.h"
#include "OrvPlatformSettings.h"

// Lets tests wait for deliveries, make Advise fail, read the counters and put them back. The
// functions keep no state of their own: they act on the process-wide state that dispatchers and
// listeners use, so a test sees the effects of them all.
ORV_EXTERN_C ORV_TEST_API BOOL OrvEventWaitIdle(DWORD timeoutMs) { return orvevents::WaitIdle(timeoutMs) ? TRUE : FALSE; }

ORV_EXTERN_C ORV_TEST_API void OrvEventFailAdvise(HRESULT hr, const wchar_t* description) {
  // Copying the description can throw, and no exception may cross this C interface.
  try {
    orvevents::SetAdviseFailure(hr, description);
  } catch (...) {
  }
}

ORV_EXTERN_C ORV_TEST_API void OrvEventTestGetCounters(OrvEventTestCounters* counters) {
  if (!counters) return;
  const orvevents::Stats& s = orvevents::Counters();
  // Each counter is loaded on its own, so the values may not belong to one moment while deliveries
  // run.
  counters->dispatchersCreated = s.dispatchersCreated.load();
  counters->dispatchersLive = s.dispatchersLive.load();
  counters->innerListenersCreated = s.innerListenersCreated.load();
  counters->innerListenersLive = s.innerListenersLive.load();
  counters->setListenerCalls = s.setListenerCalls.load();
  counters->eventsDispatched = s.eventsDispatched.load();
  counters->sinkCalls = s.sinkCalls.load();
  counters->sinksDropped = s.sinksDropped.load();
  counters->deliveryThreadsLive = s.deliveryThreadsLive.load();
  counters->listenerCalls = s.listenerCalls.load();
}

ORV_EXTERN_C ORV_TEST_API void OrvEventTestReset() { orvevents::ResetTestState(); }

// Holds OrvEventWaitIdle back until the matching OrvEventBusyEnd: with 2 events pending the count
// becomes 3.
ORV_EXTERN_C ORV_TEST_API BOOL OrvEventBusyBegin() {
  orvevents::PendingAdd(1);
  return TRUE;
}
ORV_EXTERN_C ORV_TEST_API void OrvEventBusyEnd() { orvevents::PendingDone(1); }

namespace {
// OrvTestResetPlatformState drops the switches too.
[[maybe_unused]] const bool g_resetHookRegistered = [] {
  orv::settings::RegisterResetHook(&orvevents::ResetTestState);
  return true;
}();
}  // namespace

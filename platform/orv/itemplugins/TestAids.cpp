// The module's test aids (declared in test/OrvItemPluginsTest.h).
#include "SafeRewrite.h"
#include "test/OrvItemPluginsTest.h"

namespace rw = orv::itemplugins::testing;

// `stage` takes the Stage values: 3 with a count of 2 fails the flush step twice.
ORV_EXTERN_C ORV_TEST_API void OrvItemPluginsTestFailWrite(int stage, HRESULT hr, LONG count) {
  rw::FailStage(stage, hr, count);
}

// A null hook turns the call off; `context` must outlive rewrites that may still use it.
ORV_EXTERN_C ORV_TEST_API void OrvItemPluginsTestSetWriteHook(OrvItemPluginsWriteHook hook, void* context) {
  rw::SetHook(hook, context);
}

// The five loads are separate, so while writers run the values may not belong to one moment.
ORV_EXTERN_C ORV_TEST_API void OrvItemPluginsTestGetWriterCounts(OrvItemPluginsWriterCounts* out) {
  if (!out) return;
  const rw::Counters& c = rw::GetCounters();
  out->waitingForMutex = c.waitingForMutex.load();
  out->waitingForFileLock = c.waitingForFileLock.load();
  out->inside = c.inside.load();
  out->maxInside = c.maxInside.load();
  out->rewrites = c.rewrites.load();
}

ORV_EXTERN_C ORV_TEST_API void OrvItemPluginsTestReset() { rw::Reset(); }

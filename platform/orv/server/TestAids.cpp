// The exported test aids (declared for tests in test/OrvServerTest.h).
#define ORV_SERVER_BUILDING_MODULE
#include "test/OrvServerTest.h"

#include "GeneratorTable.h"
#include "OrvPlatformSettings.h"

// Gives tests C entry points that reset, switch and read the server's shared state, and hooks the
// same reset into the platform-wide one during static initialisation.
ORV_EXTERN_C ORV_TEST_API void OrvServerReset() {
  try {
    orvserver::Reset();
  } catch (...) {
  }
}

ORV_EXTERN_C ORV_TEST_API void OrvServerSetGoneAway(BOOL on) { orvserver::SetGoneAway(on != FALSE); }

ORV_EXTERN_C ORV_TEST_API void OrvServerLoseGenerators() { orvserver::LoseGenerators(); }

ORV_EXTERN_C ORV_TEST_API void OrvServerTestGetCounters(OrvServerTestCounters* counters) {
  if (!counters) return;
  const orvserver::Stats& s = orvserver::Counters();
  // Each counter is loaded separately, so the copy may mix moments while other threads run.
  counters->createGeneratorCalls = s.createGeneratorCalls.load();
  counters->generatorsCreated = s.generatorsCreated.load();
  counters->initFailures = s.initFailures.load();
  counters->generatorsLive = s.generatorsLive.load();
  counters->goneAwayCalls = s.goneAwayCalls.load();
}

namespace {
// OrvTestResetPlatformState drops the switches and entries too.
[[maybe_unused]] const bool g_resetHookRegistered = [] {
  // The capture-free lambda converts to the plain function pointer required here; swallowing
  // exceptions lets later hooks run.
  orv::settings::RegisterResetHook([] {
    try {
      orvserver::Reset();
    } catch (...) {
    }
  });
  return true;
}();
}  // namespace

// The server library's table of live generators: one per canonical data-store path, held weakly
// through a thin proxy that clients hold instead of the generator itself. When the proxy's last
// client lets go, the proxy leaves the table and releases the generator, so the generator's worker
// threads never outlive its clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "OrvCom.h"
#include "OrvServer.h"

namespace orvserver {

// RPC_S_CALL_FAILED_DNE: the call failed and did not execute; the server has gone away.
inline constexpr HRESULT kGoneAway = (HRESULT)0x800706BF;

// The key of a store: its path mapped to Linux, normalised, and resolved where it exists; the
// platform's default store for an empty path. A path that cannot be mapped is its own key.
std::wstring CanonicalStorePath(const wchar_t* path);

// CreateGenerator: the live generator of the store, else a new one made by CLSID, initialised
// with Init(path, missing) and entered in the table. A failure to create or initialise is returned
// with its error information as the generator (or the runtime) left it; the failed generator is
// released first. No lock is held while the generator is created, initialised or released.
HRESULT GetGenerator(BSTR path, IOrvThumbnailGenerator** ppGenerator);

// ---------------------------------------------------------------- test aids
struct Stats {
  std::atomic<int64_t> createGeneratorCalls{0};  // IOrvThumbnailGeneratorFactory::CreateGenerator
  std::atomic<int64_t> generatorsCreated{0};     // generators made by CLSID
  std::atomic<int64_t> initFailures{0};          // ... whose Init failed
  std::atomic<int64_t> generatorsLive{0};        // generators the library holds now
  std::atomic<int64_t> goneAwayCalls{0};         // calls failed with kGoneAway by the switches
};
Stats& Counters() noexcept;

// While on, every call of a handed-out generator fails with kGoneAway (and that generator counts
// as lost: the next CreateGenerator for its store makes a fresh one).
void SetGoneAway(bool on) noexcept;
// The generators handed out so far are gone away for good; fresh ones replace them.
void LoseGenerators();
// Forgets every entry: the proxies let go of their generators (their calls then fail with
// kGoneAway), the switch goes off and the counters (but the live one) restart.
void Reset();

}  // namespace orvserver

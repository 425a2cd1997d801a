/*
 * Resolves folders, limits and switches from environment variables, with fallbacks, and remembers
 * the first answer to each. The getters go through Cached, which keeps the values in one shared
 * Cache. Some build on others: RegistryDir may ask DataFolder, which asks LocalAppDataFolder,
 * which may ask HomeFolder. A later change of the environment therefore shows only after
 * OrvTestResetPlatformState has emptied the cache and run the registered hooks.
 */
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "OrvPlatformSettings.h"
#include "test/OrvWinTest.h"

namespace orv::settings {
namespace {

struct Cache {
  // Guards the values below, but is not held while one is being computed.
  std::mutex mutex;
  std::optional<std::string> home, localAppData, appData, dataFolder, registryDir, eventLogFile, defaultStore,
      tempBase, denyWrite;
  std::optional<bool> debugToStderr;
  std::optional<uint64_t> maxPixels;
  std::optional<uint32_t> mediaTimeout;
};

Cache& TheCache() {
  static Cache* c = new Cache;  // never destroyed: read during exit
  return *c;
}

// Made on first use, so that a static initializer in another source file can already register a
// hook. Access goes through HooksMutex.
std::vector<void (*)()>& Hooks() {
  static std::vector<void (*)()>* hooks = new std::vector<void (*)()>;
  return *hooks;
}
std::mutex& HooksMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// A variable set to an empty string counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string ComputeHome() {
  if (const char* h = Env("HOME")) return h;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  // pw_dir points into buf and is copied into the returned string. Any failure, including an entry
  // too large for buf, ends in an empty string.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
  return std::string();
}

template <class T, class F>
T Cached(std::optional<T> Cache::*member, F compute) {
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mutex);
    if ((c.*member).has_value()) return *(c.*member);
  }
  // Computed without the lock, because compute may call another getter that takes the same
  // non-recursive mutex; holding it here would deadlock.
  T value = compute();
  std::lock_guard lock(c.mutex);
  // Two threads may compute the same setting at once. The first to store wins, and both return the
  // stored value.
  if (!(c.*member).has_value()) c.*member = value;
  return *(c.*member);
}

uint64_t ParseUnsigned(const char* v, uint64_t fallback) {
  if (!v) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // The whole string must be a number other than 0: "5000" gives 5000, while "5000ms", "0" and an
  // overflow give the fallback.
  if (errno != 0 || end == v || *end != '\0' || n == 0) return fallback;
  return n;
}

}  // namespace

std::string HomeFolder() { return Cached(&Cache::home, ComputeHome); }

std::string LocalAppDataFolder() {
  return Cached(&Cache::localAppData, []() -> std::string {
    if (const char* x = Env("XDG_DATA_HOME")) return x;
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
  });
}

std::string AppDataFolder() {
  return Cached(&Cache::appData, []() -> std::string {
    if (const char* x = Env("XDG_CONFIG_HOME")) return x;
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config";
  });
}

// With HOME=/home/u and no XDG_DATA_HOME this is /home/u/.local/share/orv-platform; with no home
// at all it is /tmp/orv-platform.
std::string DataFolder() {
  return Cached(&Cache::dataFolder, []() -> std::string {
    const std::string base = LocalAppDataFolder();
    return (base.empty() ? std::string("/tmp") : base) + "/orv-platform";
  });
}

std::string RegistryDir() {
  return Cached(&Cache::registryDir, []() -> std::string {
    if (const char* x = Env("ORV_REGISTRY_DIR")) return x;
    return DataFolder() + "/registry";
  });
}

std::string EventLogFile() {
  return Cached(&Cache::eventLogFile, []() -> std::string {
    if (const char* x = Env("ORV_EVENTLOG_FILE")) return x;
    return DataFolder() + "/eventlog.log";
  });
}

std::string DefaultDataStore() {
  return Cached(&Cache::defaultStore, []() -> std::string {
    if (const char* x = Env("ORV_DEFAULT_DATASTORE")) return x;
    return DataFolder() + "/datastore";
  });
}

std::string TempBase() {
  return Cached(&Cache::tempBase, []() -> std::string {
    if (const char* x = Env("TMPDIR")) return x;
    return "/tmp";
  });
}

bool DebugOutputToStderr() {
  return Cached(&Cache::debugToStderr, []() -> bool {
    const char* v = Env("ORV_DEBUG_OUTPUT");
    return v && std::string(v) == "stderr";
  });
}

std::string RegistryDenyWrite() {
  return Cached(&Cache::denyWrite, []() -> std::string {
    const char* v = Env("ORV_REGISTRY_DENY_WRITE");
    return v ? v : "";
  });
}

uint64_t ImagingMaxPixels() {
  return Cached(&Cache::maxPixels, []() -> uint64_t { return ParseUnsigned(Env("ORV_IMAGING_MAX_PIXELS"), 100000000ull); });
}

uint32_t MediaDetTimeoutMs() {
  return Cached(&Cache::mediaTimeout,
                []() -> uint32_t { return (uint32_t)ParseUnsigned(Env("ORV_MEDIADET_TIMEOUT_MS"), 10000); });
}

// Hooks are never removed, so the function must stay callable for the rest of the process. One
// registered twice runs twice.
void RegisterResetHook(void (*hook)()) {
  std::lock_guard lock(HooksMutex());
  Hooks().push_back(hook);
}

// A setting added to Cache must be reset here too, or its old value survives the reset.
void ResetSettingsCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mutex);
  c.home.reset();
  c.localAppData.reset();
  c.appData.reset();
  c.dataFolder.reset();
  c.registryDir.reset();
  c.eventLogFile.reset();
  c.defaultStore.reset();
  c.tempBase.reset();
  c.denyWrite.reset();
  c.debugToStderr.reset();
  c.maxPixels.reset();
  c.mediaTimeout.reset();
}

}  // namespace orv::settings

ORV_EXTERN_C void OrvTestResetPlatformState() {
  // The cache goes first, so that a hook reading a setting gets a fresh value.
  orv::settings::ResetSettingsCache();
  // The hooks run from a copy, outside the lock, so that a hook may itself call RegisterResetHook
  // without deadlock.
  std::vector<void (*)()> hooks;
  {
    std::lock_guard lock(orv::settings::HooksMutex());
    hooks = orv::settings::Hooks();
  }
  for (auto hook : hooks) hook();
}

// Settings of the platform stand-ins, read from the environment at first use and cached.
// OrvTestResetPlatformState drops the cache (and every other registered cache).
#pragma once

#include <cstdint>
#include <string>

#include "OrvWinExport.h"

namespace orv::settings {

// $XDG_DATA_HOME/orv-platform (XDG_DATA_HOME defaults to $HOME/.local/share). Linux form.
ORV_WIN_API std::string DataFolder();
// $XDG_DATA_HOME, else $HOME/.local/share (CSIDL_LOCAL_APPDATA). Empty when neither is known.
ORV_WIN_API std::string LocalAppDataFolder();
// $XDG_CONFIG_HOME, else $HOME/.config (CSIDL_APPDATA).
ORV_WIN_API std::string AppDataFolder();
// $HOME, else the password database's home; empty when unknown.
ORV_WIN_API std::string HomeFolder();
// $ORV_REGISTRY_DIR, else <data folder>/registry.
ORV_WIN_API std::string RegistryDir();
// $ORV_EVENTLOG_FILE, else <data folder>/eventlog.log.
ORV_WIN_API std::string EventLogFile();
// $ORV_DEFAULT_DATASTORE, else <data folder>/datastore.
ORV_WIN_API std::string DefaultDataStore();
// ${TMPDIR:-/tmp}
ORV_WIN_API std::string TempBase();
// ORV_DEBUG_OUTPUT=stderr
ORV_WIN_API bool DebugOutputToStderr();
// ORV_REGISTRY_DENY_WRITE, ';'-separated key paths.
ORV_WIN_API std::string RegistryDenyWrite();
// ORV_IMAGING_MAX_PIXELS (default 100,000,000).
ORV_WIN_API uint64_t ImagingMaxPixels();
// ORV_MEDIADET_TIMEOUT_MS (default 10,000).
ORV_WIN_API uint32_t MediaDetTimeoutMs();

// Registers a function that drops a cache; OrvTestResetPlatformState calls each in order of
// registration. Safe to call from static initialisers.
ORV_WIN_API void RegisterResetHook(void (*hook)());

}  // namespace orv::settings

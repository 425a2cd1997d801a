// The log call and the process-wide logger. Every part of the component logs through one
// printf-style call that takes a level and a force flag, built and called in one expression:
//
//   CVekLogWriter(EVekLogLevel_Warning, false)(L"Exception caught in %s (%s : %d)\n", fn, file, line);
//
// The format follows the system's wide-format rules (CStringW::Format, OrvFormat.h). A message of
// level 4 (DEBUG) or 5 (STACKTRACE) is not even formatted unless a sink takes level 4; the force
// flag does not bypass that test. A message that no sink would take is not formatted either.
// Logging never throws: a failure inside the logger goes to the debugger output.
//
// The logger (CVekLogging) hands each message to two sinks, the event log (VekEventLog.h) and a
// size-limited log file (VekFileLog.h), each with a level of its own. Its settings (CVekLogConfig)
// are read from HKEY_CURRENT_USER\Software\Ostrell\Logging\<application name> on first use, once
// per process.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrvAtlStr.h"
#include "VekLock.h"

class CVekException;

// Levels: a sink whose level is L takes every message whose level is L or less.
enum EVekLogLevel : int32_t {
  EVekLogLevel_None = 0,        // "NONE"
  EVekLogLevel_Error = 1,       // "ERROR"
  EVekLogLevel_Warning = 2,     // "WARNING"
  EVekLogLevel_Info = 3,        // "INFO"
  EVekLogLevel_Debug = 4,       // "DEBUG"
  EVekLogLevel_Stacktrace = 5,  // "STACKTRACE"
};

// The level's name; a level outside 0..5 has no row in the table and is named by its number in
// decimal (the text lives in a thread-local buffer until the thread's next call).
const wchar_t* VekLogLevelName(int32_t level) noexcept;

// The product identity, "Ostrell Orv Platform" and "2.7.72": fixed before any code of the
// component runs and never changed (VekGlobals.cpp), so any thread reads it without a lock. It
// names the event source and the configuration key and heads every event-log text.
extern const wchar_t* const VekApplicationName;
extern const wchar_t* const VekApplicationVersion;

// The library's version in event-log texts.
#define VEK_LIBRARY_VERSION L"0.8.714"

// One log call's settings, built at the log site and called at once.
class CVekLogWriter {
 public:
  CVekLogWriter(int32_t level, bool force) noexcept : m_level(level), m_force(force) {}

  // Formats and logs the message. Returns before formatting while no sink would take it; for
  // DEBUG and STACKTRACE, while no sink takes level 4 (forced or not).
  void operator()(const wchar_t* format, ...) const noexcept;

  int32_t GetLevel() const noexcept { return m_level; }
  bool GetForce() const noexcept { return m_force; }

 private:
  int32_t m_level;
  bool m_force;
};

// The logging settings. Each sink keeps a copy of its own.
class CVekLogConfig {
 public:
  // The identity is referenced, not owned; the four settings get their defaults.
  CVekLogConfig(const wchar_t* applicationName, const wchar_t* applicationVersion) noexcept;
  CVekLogConfig(const CVekLogConfig& other) noexcept;
  ~CVekLogConfig();
  // Copies all six fields.
  CVekLogConfig& operator=(const CVekLogConfig& other) noexcept;

  // Reads the settings from HKEY_CURRENT_USER\Software\Ostrell\Logging joined to the application
  // name (an empty name: that key itself). A missing key or value, or a DWORD value of another
  // type, leaves the default; "File" is stored with its environment variables expanded. A "File"
  // that expands past 520 characters turns file logging off (File empty). A read that fails in
  // any other way resets all four settings. Never throws.
  void ReadConfig() noexcept;
  // The four settings back to their defaults; the identity stays.
  void Reset() noexcept;

  // How many times ReadConfig ran in this process (any configuration object).
  static uint32_t GetReadCount() noexcept;

  // The settings' key path: HKEY_CURRENT_USER\Software\Ostrell\Logging joined to the name.
  static CStringW GetKeyPath(const wchar_t* applicationName);

  // Defaults.
  static constexpr int32_t kDefaultEventLogLevel = EVekLogLevel_Warning;
  static constexpr int32_t kDefaultFileLogLevel = EVekLogLevel_None;
  static constexpr int32_t kDefaultFileMaxSize = 0x100000;
  // Characters of the expanded "File", its terminator included.
  static constexpr uint32_t kFileBufferLength = 520;

  const wchar_t* pszApplicationName;     // not owned
  const wchar_t* pszApplicationVersion;  // not owned
  int32_t nEventLogLevel;                // "EventLogLevel", default 2
  int32_t nFileLogLevel;                 // "FileLogLevel", default 0
  CStringW strFile;                      // "File" after expansion, default empty
  int32_t nFileMaxSize;                  // "FileMaxSize" in bytes, default 0x100000
};

// The abstract sink. The logger replaces the sink's copy of the configuration (SetConfig) before
// it first uses the sink. No virtual destructor: the sinks are members of their owner and are
// destroyed as such. Every operation guards itself and never throws.
class CVekLogBase {
 public:
  virtual void Init() noexcept {}
  virtual void Log(int32_t level, const wchar_t* text, bool force) noexcept = 0;
  virtual void SetConfig(const CVekLogConfig& config) noexcept { m_config = config; }
  virtual bool IsDebuggingLevel() noexcept = 0;

  const CVekLogConfig& GetConfig() const noexcept { return m_config; }

 protected:
  // The copy starts as "Ostrell software" and the empty text.
  CVekLogBase() noexcept;
  ~CVekLogBase() = default;
  CVekLogBase(const CVekLogBase&) = delete;
  CVekLogBase& operator=(const CVekLogBase&) = delete;

  CVekLogConfig m_config;
};

// The guard of every logging operation: a caught failure goes to the debugger output as
// "Error in logging function <method> : \n<full error text>" (a CVekException, given) or
// "Access violation in logging function <method>" (anything else, null). Never throws.
void VekReportLoggingFailure(const wchar_t* method, const CVekException* error) noexcept;

#include "VekEventLog.h"
#include "VekFileLog.h"

// The process-wide logger. The one instance (Instance) is built at load, uninitialised: it reads
// no registry value and registers no event source until the first message or debugging-level
// query, from any thread, runs Init. It is never destroyed, so logging stays safe while the
// module unloads. Other instances (tests) live and die as ordinary objects.
class CVekLogging {
 public:
  CVekLogging() noexcept;
  ~CVekLogging() = default;
  CVekLogging(const CVekLogging&) = delete;
  CVekLogging& operator=(const CVekLogging&) = delete;

  // The process's logger.
  static CVekLogging& Instance() noexcept;

  // Logs an already formatted text (null: empty).
  static void Log(int32_t level, const wchar_t* text, bool force) noexcept;
  // True when a sink takes DEBUG messages (a file log at level 4 counts even without a file);
  // callers ask it before building expensive debug texts.
  static bool IsDebuggingLevel() noexcept;
  // True when a message of the level (and force flag) would reach a sink: the log call's test
  // before it formats anything.
  static bool IsLogged(int32_t level, bool force) noexcept;

  // Reads the configuration and opens the sinks, once: serialised by the init lock, the flag
  // tested again under it. A failed step leaves the logger uninitialised for the next call.
  void Init() noexcept;
  // The event log when EventLogLevel >= level or forced; then the file log when FileLogLevel >=
  // level and File is set (never forced). A message that arrives while Init cannot complete is
  // dropped.
  void LogInternal(int32_t level, const wchar_t* text, bool force) noexcept;
  // Either sink's level is 4 or more (false while uninitialisable).
  bool IsDebuggingLevelInternal() noexcept;
  // LogInternal's two tests, without logging.
  bool IsLoggedInternal(int32_t level, bool force) noexcept;

  bool IsInitialized() const noexcept { return m_bInitialized.load(std::memory_order_acquire); }
  // The configuration read by Init (meaningful once initialised).
  const CVekLogConfig& GetConfig() const noexcept { return m_config; }

 private:
  // Init unless initialised; whether the logger is initialised afterwards.
  bool EnsureInitialized() noexcept {
    return m_bInitialized.load(std::memory_order_acquire) || (Init(), IsInitialized());
  }

  CVekLogConfig m_config;
  CVekEventLog m_eventLog;
  CVekFileLog m_fileLog;
  // Written once under the init lock, after the configuration and the sinks are set up; every
  // reader of those loads it first.
  std::atomic<bool> m_bInitialized;
  CVekMutexLock m_initLock;
};

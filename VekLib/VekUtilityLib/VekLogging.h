// The log call. Every part of the component logs through one printf-style call that takes a level
// and a force flag, built and called in one expression:
//
//   CVekLogWriter(EVekLogLevel_Warning, false)(L"Exception caught in %s (%s : %d)\n", fn, file, line);
//
// The format follows the system's wide-format rules (CStringW::Format, OrvFormat.h). A message of
// level 4 (DEBUG) or 5 (STACKTRACE) is not even formatted unless a sink takes level 4; the force
// flag does not bypass that test. Logging never throws.
#pragma once

#include <cstdint>

// Levels: a sink whose level is L takes every message whose level is L or less.
enum EVekLogLevel : int32_t {
  EVekLogLevel_None = 0,        // "NONE"
  EVekLogLevel_Error = 1,       // "ERROR"
  EVekLogLevel_Warning = 2,     // "WARNING"
  EVekLogLevel_Info = 3,        // "INFO"
  EVekLogLevel_Debug = 4,       // "DEBUG"
  EVekLogLevel_Stacktrace = 5,  // "STACKTRACE"
};

// One log call's settings, built at the log site and called at once.
class CVekLogWriter {
 public:
  CVekLogWriter(int32_t level, bool force) noexcept : m_level(level), m_force(force) {}

  // Formats and logs the message; a DEBUG or STACKTRACE message returns before formatting while no
  // sink takes level 4.
  void operator()(const wchar_t* format, ...) const noexcept;

  int32_t GetLevel() const noexcept { return m_level; }
  bool GetForce() const noexcept { return m_force; }

 private:
  int32_t m_level;
  bool m_force;
};

// The process-wide logger (its sinks and configuration come with the event log and file log).
class CVekLogging {
 public:
  // Logs an already formatted text.
  static void Log(int32_t level, const wchar_t* text, bool force) noexcept;
  // True when a sink takes DEBUG messages; callers ask it before building expensive debug texts.
  static bool IsDebuggingLevel() noexcept;
};

// The event-log sink: each message it takes is reported under the application's event source as
// event 1 with one string, "%s %s (VekLib %s)\n\n%s" (name, version, library version, text).
// Before it opens the source it provides the source's message module, "VekEventMessages.dll" in
// the user's temporary folder, and the source's registration below
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\EventLog\Application.
//
// Reached through VekLogging.h, which needs this class before the logger's; the guard therefore
// comes after that include.
#include "VekLogging.h"

#ifndef VEK_EVENT_LOG_H
#define VEK_EVENT_LOG_H

class CVekEventLog final : public CVekLogBase {
 public:
  // Bytes of the message module.
  static constexpr size_t kMessageModuleSize = 1536;

  CVekEventLog() noexcept : m_hEventSource(nullptr) {}
  // Deregisters the source.
  ~CVekEventLog();

  // Closes a source it holds, provides the module and registration, then opens the source under
  // the application name (without one the sink stays closed).
  void Init() noexcept override;
  // Reports the message when EventLogLevel >= level and a source is open, or when forced.
  void Log(int32_t level, const wchar_t* text, bool force) noexcept override;
  // EventLogLevel >= 4.
  bool IsDebuggingLevel() noexcept override { return m_config.nEventLogLevel >= EVekLogLevel_Debug; }

  // Writes "EventMessageFile" and "TypesSupported" (7) and, when it is missing, the module file.
  // A failure skips the rest and goes to the debugger output.
  void InitEventResources() noexcept;
  // Closes the source if one is open.
  void Deregister() noexcept;

  HANDLE GetEventSource() const noexcept { return m_hEventSource.load(std::memory_order_acquire); }

  // ERROR: EVENTLOG_ERROR_TYPE, WARNING: EVENTLOG_WARNING_TYPE, any other level
  // EVENTLOG_INFORMATION_TYPE.
  static WORD GetEventType(int32_t level) noexcept;
  // The source's registration key for an application name.
  static CStringW GetSourceKeyPath(const wchar_t* applicationName);
  // The message module: a resource-only 32-bit DLL whose one message table shows event 1 as its
  // single insertion string and a line end ("%1\r\n").
  static void BuildMessageModule(BYTE (&bytes)[kMessageModuleSize]) noexcept;

 private:
  std::atomic<HANDLE> m_hEventSource;
};

#endif  // VEK_EVENT_LOG_H

// The file log: one UTF-16LE line per message appended to the configured file ("File"), which is
// moved aside to "<name>_old<ext>" once it has grown past FileMaxSize. A named mutex made from the
// file's path serialises the size test, the rotation and the append of every thread and process
// that writes the same file. Line format: "%s [%-10s] TID:%d : %s\n" (local date and time, level
// name, thread id, text), every line break turned into CR LF.
//
// Reached through VekLogging.h, which needs this class before the logger's; the guard therefore
// comes after that include.
#include "VekLogging.h"

#ifndef VEK_FILE_LOG_H
#define VEK_FILE_LOG_H

class CVekFileLog final : public CVekLogBase {
 public:
  CVekFileLog() noexcept = default;
  ~CVekFileLog() = default;

  // The file lock becomes the global mutex named after File (an empty File: an unnamed one).
  void Init() noexcept override;
  // Appends the line when FileLogLevel >= level and File is set, or when forced.
  void Log(int32_t level, const wchar_t* text, bool force) noexcept override;
  void SetConfig(const CVekLogConfig& config) noexcept override;
  // FileLogLevel >= 4, whether or not File is set.
  bool IsDebuggingLevel() noexcept override { return m_config.nFileLogLevel >= EVekLogLevel_Debug; }

  // The line for a message, line breaks already CR LF.
  static CStringW FormatLine(const wchar_t* dateTime, int32_t level, DWORD threadId, const wchar_t* text);
  // The name a full file is moved to: the folder, the name without its extension, "_old", the
  // extension (C:\logs\app.log: C:\logs\app_old.log). A name that is all extension, like ".log",
  // has none: C:\logs\.log_old. A path without a folder fails with 1010.
  static CStringW GetOldFileName(const CStringW& file);

 private:
  CVekMutexLock m_fileLock;
};

#endif  // VEK_FILE_LOG_H

// The log call, and a logger whose one sink is the debugger output. No sink takes DEBUG, so DEBUG
// and STACKTRACE messages are never formatted.
#include <cstdarg>
#include <string>

#include "OrvFormat.h"
#include "OrvWinDebug.h"
#include "VekLogging.h"

void CVekLogWriter::operator()(const wchar_t* format, ...) const noexcept {
  if (m_level >= EVekLogLevel_Debug && !CVekLogging::IsDebuggingLevel()) return;
  if (!format) return;
  std::wstring text;
  bool formatted = true;
  va_list args;
  va_start(args, format);
  try {
    text = OrvVFormatW(format, args);
  } catch (...) {
    formatted = false;  // logging never raises an error to its caller
  }
  va_end(args);
  if (formatted) CVekLogging::Log(m_level, text.c_str(), m_force);
}

void CVekLogging::Log(int32_t level, const wchar_t* text, bool force) noexcept {
  (void)level;
  (void)force;
  if (text) OutputDebugStringW(text);
}

bool CVekLogging::IsDebuggingLevel() noexcept { return false; }

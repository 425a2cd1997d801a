// The log call. It asks the logger before formatting, so that a message no sink takes costs a few
// loads and compares and formats nothing.
#include <cstdarg>
#include <string>

#include "OrvFormat.h"
#include "VekLogging.h"

void CVekLogWriter::operator()(const wchar_t* format, ...) const noexcept {
  if (m_level >= EVekLogLevel_Debug) {
    // DEBUG and STACKTRACE: only while a sink takes level 4, forced or not.
    if (!CVekLogging::IsDebuggingLevel()) return;
  } else if (!CVekLogging::IsLogged(m_level, m_force)) {
    return;
  }
  if (!format) return;
  std::wstring text;
  bool formatted = true;
  va_list args;
  va_start(args, format);
  try {
    // In the caller's frame, outside the logger's guard; a failure here only loses the message.
    text = OrvVFormatW(format, args);
  } catch (...) {
    formatted = false;
  }
  va_end(args);
  if (formatted) CVekLogging::Log(m_level, text.c_str(), m_force);
}

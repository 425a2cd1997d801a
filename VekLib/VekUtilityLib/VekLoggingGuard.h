// The guard the logging classes run each of their operations under (inside the library only).
#pragma once

#include "VekException.h"
#include "VekLogging.h"

// Runs the body; a failure goes to VekReportLoggingFailure for the method, never further.
template <class Body>
void VekLoggingGuarded(const wchar_t* method, Body&& body) noexcept {
  try {
    body();
  } catch (const CVekException& e) {
    VekReportLoggingFailure(method, &e);
  } catch (...) {
    VekReportLoggingFailure(method, nullptr);
  }
}

// Helpers private to libplatwin.so.
#pragma once

#include "OrvErrnoMap.h"
#include "OrvHandleTable.h"
#include "OrvWinError.h"
#include "OrvWinHandle.h"

namespace orv {

// Sets the last error and returns `result`; the idiom of every failing call.
template <class R>
inline R Fail(DWORD error, R result) {
  SetLastError(error);
  return result;
}
inline BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace orv

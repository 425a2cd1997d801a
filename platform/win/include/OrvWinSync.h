// Events, critical sections, mutexes, threads, thread names and thread priorities.
#pragma once

#include "OrvWinHandle.h"

ORV_EXTERN_C_BEGIN
// ---- events (unnamed only; a name gives NULL with ERROR_NOT_SUPPORTED)
ORV_WIN_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                LPCWSTR lpName);
ORV_WIN_API BOOL SetEvent(HANDLE hEvent);
ORV_WIN_API BOOL ResetEvent(HANDLE hEvent);
ORV_EXTERN_C_END
#define CreateEvent CreateEventW

// Handles and waits.
#pragma once

#include "OrvWinError.h"

// Declares the wait results and the calls that close, wait on or obtain handles and ids.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

ORV_EXTERN_C_BEGIN
ORV_WIN_API BOOL CloseHandle(HANDLE hObject);
ORV_WIN_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Pseudo handles have no table entry, so LookupHandle returns null for them.
ORV_WIN_API HANDLE GetCurrentProcess(void);  // pseudo handle -1
ORV_WIN_API HANDLE GetCurrentThread(void);   // pseudo handle -2
ORV_WIN_API DWORD GetCurrentProcessId(void);
ORV_WIN_API DWORD GetCurrentThreadId(void);  // gettid()
ORV_EXTERN_C_END

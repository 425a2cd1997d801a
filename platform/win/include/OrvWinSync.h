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

// ---- access rights shared with the other kernel objects
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#endif

// ---- threads
#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
// SetThreadDebuggerName's id for the calling thread.
#define ORV_THREAD_NAME_CALLER 0xFFFFFFFFu

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

ORV_EXTERN_C_BEGIN
// Starts a detached thread running `lpStartAddress(lpParameter)`. The handle is signalled once the
// routine has returned. Only flags 0 are offered (CREATE_SUSPENDED and the others give
// ERROR_NOT_SUPPORTED). *lpThreadId (optional) receives the thread's GetCurrentThreadId, which is
// known when CreateThread returns.
ORV_WIN_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                LPDWORD lpThreadId);
// STILL_ACTIVE until the routine has returned, then its result.
ORV_WIN_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// On GetCurrentThread() or a handle from CreateThread. The logical value is kept per thread and
// returned exactly; the thread's nice value follows it where the system allows.
ORV_WIN_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
ORV_WIN_API int GetThreadPriority(HANDLE hThread);
// Records a thread's name for debuggers and tools (ORV_THREAD_NAME_CALLER = the calling thread).
// The system thread name (at most 15 bytes, cut at a UTF-8 boundary) follows it.
ORV_WIN_API BOOL SetThreadDebuggerName(DWORD dwThreadId, const char* nameUtf8);
ORV_EXTERN_C_END

// ---- mutexes (unnamed, or named in the per-user namespace shared by "Global\" and "Local\")
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTEX_MODIFY_STATE)

ORV_EXTERN_C_BEGIN
// Owned by a thread, recursive; WAIT_ABANDONED goes to the next waiter when the owner thread or
// its process ends while owning it. For an existing named mutex the last error is
// ERROR_ALREADY_EXISTS and bInitialOwner is ignored.
ORV_WIN_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// An existing named mutex; ERROR_FILE_NOT_FOUND when there is none.
ORV_WIN_API HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// ERROR_NOT_OWNER unless the calling thread owns the mutex.
ORV_WIN_API BOOL ReleaseMutex(HANDLE hMutex);
ORV_EXTERN_C_END
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW

// ---- critical sections
// Caller-allocated and re-entrant. The lock lives inline, so a critical section can be a plain
// member or a static and never allocates. OwningThread and RecursionCount are kept for debugging.
typedef struct _RTL_CRITICAL_SECTION {
  union {
    LONG_PTR Align;
    unsigned char Bytes[48];
  } Lock;
  volatile DWORD OwningThread;  // GetCurrentThreadId of the owner, 0 when free
  LONG RecursionCount;
  DWORD SpinCount;
  DWORD Initialized;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

ORV_EXTERN_C_BEGIN
ORV_WIN_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
ORV_WIN_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
ORV_WIN_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
ORV_WIN_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
ORV_WIN_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
ORV_WIN_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
ORV_EXTERN_C_END

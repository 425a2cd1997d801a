// Test aids of the thread and mutex stand-ins: per-thread state by thread id, named-mutex segments.
#pragma once

#include <string>

#include "OrvWinTypes.h"

// The logical priority of a live thread of this process (0 when it never set one), or
// THREAD_PRIORITY_ERROR_RETURN when no such thread exists.
ORV_EXTERN_C ORV_TEST_API int OrvTestThreadPriority(DWORD tid);
// The full name given to SetThreadDebuggerName for a live thread; empty when none.
ORV_TEST_API std::string OrvTestThreadDebuggerName(DWORD tid);
// Threads that carry recorded state (priority or name); it is dropped when a thread ends.
ORV_EXTERN_C ORV_TEST_API size_t OrvTestThreadStateCount();
// The POSIX shared-memory name ("/orv-mtx-...") a mutex name maps to; empty for a name that
// CreateMutexW would refuse.
ORV_TEST_API std::string OrvTestNamedMutexSegment(const wchar_t* name);

// Test aids of the registry: denied writes, waiting for the notifier, live registry handles.
#pragma once

#include <cstddef>

#include "OrvWinTypes.h"

ORV_EXTERN_C_BEGIN
// Denies writes at and below a key path ("HKLM\Software\X", "HKEY_CLASSES_ROOT\CLSID", ...) until
// OrvRegistryAllowWrites with the same path or the next OrvTestResetPlatformState. Denied are
// opening with a write right, creating, setting and deleting: each gives ERROR_ACCESS_DENIED.
// FALSE for a path that names no writable hive.
ORV_TEST_API BOOL OrvRegistryDenyWrites(const wchar_t* path);
ORV_TEST_API BOOL OrvRegistryAllowWrites(const wchar_t* path);
// Waits until the notifier thread has handled every file event so far (TRUE), or the time-out
// passed (FALSE). TRUE at once when no notifier runs.
ORV_TEST_API BOOL OrvRegistryWaitNotifier(DWORD timeout_ms);
// Open registry handles (the predefined keys are not counted).
ORV_TEST_API size_t OrvTestLiveRegistryHandleCount(void);
// Change waits armed and not yet completed (synchronous ones blocked in RegNotifyChangeKeyValue,
// and asynchronous ones whose event is not yet set), so a test can tell a wait is really pending.
ORV_TEST_API size_t OrvTestRegistryPendingWaitCount(void);
ORV_EXTERN_C_END

// Test aids of libplatwin.so: state reset, handle counters and debugger-output capture.
#pragma once

#include <string>
#include <vector>

#include "OrvWinTypes.h"

// Drops every cached setting and cache (registry hives, temporary and shell folders, event-log
// file, ...). Must never run while platform objects are alive.
ORV_EXTERN_C ORV_TEST_API void OrvTestResetPlatformState();

// Live kernel handles of one orv::HandleKind (as int).
ORV_EXTERN_C ORV_TEST_API size_t OrvTestLiveHandleCount(int kind);

// Debugger output capture: Begin starts collecting (dropping anything collected before), Take
// returns and clears what was collected, End stops collecting.
ORV_TEST_API void OrvDebugOutputCaptureBegin();
ORV_TEST_API std::vector<std::wstring> OrvDebugOutputCaptureTake();
ORV_TEST_API void OrvDebugOutputCaptureEnd();
// A hook called with each debugger-output text (nullptr removes it). Called outside the sink lock.
typedef void (*OrvDebugOutputHook)(const wchar_t* text);
ORV_TEST_API void OrvSetDebugOutputHook(OrvDebugOutputHook hook);

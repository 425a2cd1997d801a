// Debugger output: an in-process sink that tests can capture.
#pragma once

#include "OrvWinTypes.h"

ORV_EXTERN_C_BEGIN
ORV_WIN_API void OutputDebugStringW(LPCWSTR lpOutputString);
ORV_WIN_API void OutputDebugStringA(LPCSTR lpOutputString);
ORV_WIN_API BOOL IsDebuggerPresent(void);
ORV_EXTERN_C_END

// The Win32/OLE subset of the platform stand-in: what <windows.h> would give the component.
#pragma once

#include "OrvWinTypes.h"
#include "OrvWinError.h"
#include "OrvWinHandle.h"
#include "OrvWinSync.h"
#include "OrvWinDebug.h"
#include "OrvFormat.h"
#include "OrvWinText.h"
#include "OrvWinEnv.h"
#include "OrvWinTime.h"
#include "OrvWinSecurity.h"
#include "OrvWinFile.h"
#include "OrvWinRegistry.h"
#include "OrvWinEventLog.h"
#include "OrvWinMessage.h"
#include "OrvWinModule.h"

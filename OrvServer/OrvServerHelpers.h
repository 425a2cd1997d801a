// COrvServerHelpers: what the component asks before it uses the platform's server library.
//
//   if (COrvServerHelpers::CanCallServer()) ... obtain a generator, queue background work ...
//
// Only a process that runs for an interactive logon (its token holds the INTERACTIVE group,
// S-1-5-4) may reach the server: a system service or a scheduled task answers from the stores and
// generates synchronously, but never hands work to a generator.
#pragma once

#include "OrvAtlStr.h"
#include "VekLadder.h"
#include "VekLogging.h"
#include "VekSystem.h"

class COrvServerHelpers {
 public:
  COrvServerHelpers() = delete;

  // Whether this process may use the server library: true exactly when the process token's groups
  // hold the INTERACTIVE SID. The user name goes to the log at DEBUG level first.
  static bool CanCallServer() {
    VEK_TRY {
      const CStringW user = CVekSystem::GetUserNameW();
      CVekLogWriter(EVekLogLevel_Debug, false)(L"COrvServerHelpers::CanCallServer: Username or running process is \"%s\"",
                                               user.GetString());
      return CVekSystem::IsInteractiveUser();
    }
    VEK_CATCH(L"COrvServerHelpers::CanCallServer")
  }
};

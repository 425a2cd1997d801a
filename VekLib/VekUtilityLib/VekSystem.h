// Helpers about the process's account and the names of kernel objects.
#pragma once

#include "OrvAtlStr.h"
#include "OrvWin.h"

class CVekSystem {
 public:
  // Whether the process token holds the INTERACTIVE group (S-1-5-4), whatever the group's
  // attributes. Never throws; every failure gives false.
  static bool IsInteractiveUser() noexcept;
  // The user name of the account the calling thread runs as; empty when the system cannot tell.
  static CStringW GetUserNameW();
  // Turns any text (in practice a file path) into a kernel-object name, in place: letters and
  // digits stay (a-z become A-Z), everything else becomes "_"; at most 260 characters, the end
  // kept; with global set "Global\" before the last 253 of them.
  static void MakeKernelObjectName(CStringW& name, bool global);
  // Security attributes for a named mutex: not inheritable, with the process's default security,
  // so that every process of the same account opens the same mutex.
  static void InitSecurityAttributes(SECURITY_ATTRIBUTES& attributes) noexcept;
};

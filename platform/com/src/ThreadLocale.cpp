// The thread locale: one value per thread, kept exactly as set; nothing formats by it.
#include "OrvCom.h"
#include "WinInternal.h"

namespace {
thread_local LCID t_locale = 0x0409;  // English (United States)
}

ORV_EXTERN_C_BEGIN

LCID GetThreadLocale(void) { return t_locale; }

BOOL SetThreadLocale(LCID Locale) {
  if (Locale == 0) return orv::FailBool(ERROR_INVALID_PARAMETER);
  t_locale = Locale;
  return TRUE;
}

ORV_EXTERN_C_END

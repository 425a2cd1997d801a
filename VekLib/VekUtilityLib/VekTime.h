// Time helpers: Windows system times as OLE Automation dates (days since 30 December 1899, the
// fraction the time of day) and dates as text.
#pragma once

#include <cstdint>

#include "OrvAtlStr.h"
#include "OrvCom.h"
#include "OrvWin.h"

class CVekTime {
 public:
  // The OLE date of the time, milliseconds included (rounded to the half millisecond's middle).
  // A time the platform cannot convert fails with "Time conversion failed." (2002).
  static DATE SystemTimeToVariantTime(const SYSTEMTIME& time);
  // The platform's text for the date in the user's locale with the given VarBstrFromDate flags
  // (0: date and time); "Invalid DateTime" when the date has no text.
  static CStringW FormatDate(DATE date, DWORD flags);
  // Now, local time and UTC.
  static DATE GetLocalTimeAsOleDate();
  static DATE GetUTCTimeAsOleDate();
};

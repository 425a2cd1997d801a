/*
 * Wraps the platform's date calls to turn clock readings into OLE dates and dates into text; both
 * clock readers go through SystemTimeToVariantTime and so keep their milliseconds.
 */
#include "VekTime.h"

#include "VekLadder.h"

namespace {

constexpr double kMillisecondsPerDay = 86400000.0;

}  // namespace

// The extra half puts the result in the middle of its millisecond, so rounding in the double does
// not push it into the one before: 250 ms adds 250.5 / 86400000 of a day.
DATE CVekTime::SystemTimeToVariantTime(const SYSTEMTIME& time) {
  VEK_TRY {
    SYSTEMTIME copy = time;  // the platform call takes a writable pointer
    DATE date = 0;
    if (!::SystemTimeToVariantTime(&copy, &date))
      VEK_THROW(L"Time conversion failed.", EVekErrorCode_TimeConversion, L"CVekTime::SystemTimeToVariantTime");
    // The platform works to whole seconds; the milliseconds are added here.
    return date + (time.wMilliseconds + 0.5) / kMillisecondsPerDay;
  }
  VEK_CATCH(L"CVekTime::SystemTimeToVariantTime")
}

CStringW CVekTime::FormatDate(DATE date, DWORD flags) {
  VEK_TRY {
    BSTR text = nullptr;
    if (FAILED(::VarBstrFromDate(date, LOCALE_USER_DEFAULT, flags, &text))) {
      ::SysFreeString(text);
      // A date that cannot be formatted comes back as this text, not as an exception.
      return CStringW(L"Invalid DateTime");
    }
    CStringW result(text, (int)::SysStringLen(text));
    ::SysFreeString(text);
    return result;
  }
  VEK_CATCH(L"CVekTime::FormatDate")
}

DATE CVekTime::GetLocalTimeAsOleDate() {
  VEK_TRY {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return SystemTimeToVariantTime(now);
  }
  VEK_CATCH(L"CVekTime::GetLocalTimeAsOleDate")
}

DATE CVekTime::GetUTCTimeAsOleDate() {
  VEK_TRY {
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    return SystemTimeToVariantTime(now);
  }
  VEK_CATCH(L"CVekTime::GetUTCTimeAsOleDate")
}

// The method trace: a traced method announces itself in the log at level 3 (INFO) when it is
// entered, and with its running time when it returns normally; nothing more is written when it
// ends in an exception. The time comes from COrvMethodTimer, on the performance counter.
//
//   STDMETHODIMP COrvThumbnailService::Init(BSTR strDataStorePath, VARIANT nFlags) {
//     ORV_METHOD_TRACE_BEGIN(L"COrvThumbnailService::Init");   // first, before any argument check
//     VEK_COM_TRY {
//       ...
//       ORV_METHOD_TRACE_END();                                 // on the one normal way out
//     }
//     VEK_COM_CATCH(L"COrvThumbnailService::Init", CLSID_OrvThumbnailService, IID_IOrvThumbnailService)
//     return S_OK;
//   }
//
// writes "Thumbnail method COrvThumbnailService::Init called for object 0x%08I64x.\n" on entry and
// " - Thumbnail method (object 0x%08I64x) COrvThumbnailService::Init took %.2f ms.\n" on the way
// out: the name is pasted into the two formats as a literal, so each traced method has formats of
// its own. The traced methods are COrvThumbnailService::Init, ::GetThumbnails,
// ::ProcessReturnedThumbnails, ::GetThumbnailsMetaData and ::GetThumbnailDS (the public method),
// COrvThumbnailGenerator::Init, ::Generate and ::ReportThumbnailsGenerated, and
// COrvThumbnailImage::GenerateImpl and ::GenerateDraftImpl.
//
// The object's address is printed widened to 64 bits as a signed number, in lower-case
// hexadecimal with at least eight digits. Logging never throws and the timer cannot fail, so the
// trace never fails a method.
#pragma once

#include <cstdint>
#include <new>

#include "OrvAtlStr.h"
#include "OrvWinTime.h"
#include "OrvWinTypes.h"
#include "VekLogging.h"

// ---------------------------------------------------------------- the timer
// A stopwatch on the stack of a traced method.
class COrvMethodTimer {
 public:
  // Not started; the stopped flag is clear; empty name, reporting off.
  COrvMethodTimer() noexcept = default;
  // Stops silently (a method left by an exception).
  ~COrvMethodTimer() noexcept { Stop(); }
  COrvMethodTimer(const COrvMethodTimer&) = delete;
  COrvMethodTimer& operator=(const COrvMethodTimer&) = delete;

  // Clears the stopped flag, keeps the name and reads the performance counter.
  void Start(const wchar_t* name = L"") noexcept {
    try {
      m_name = name;
    } catch (...) {
      m_name.Empty();  // out of memory: the name serves only the report line
    }
    m_bStopped = false;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    m_start = now.QuadPart;
  }

  // The milliseconds since Start, (now - start) * 1000.0 / frequency, the frequency asked at
  // every stop; then the timer is stopped. A stopped timer gives 0.0 and does nothing else.
  double Stop() noexcept {
    if (m_bStopped) return 0.0;
    LARGE_INTEGER now{}, frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    m_bStopped = true;
    if (frequency.QuadPart <= 0) return 0.0;
    const double elapsed = (double)(now.QuadPart - m_start) * 1000.0 / (double)frequency.QuadPart;
    if (m_bReport && elapsed > m_thresholdMs)
      CVekLogWriter(EVekLogLevel_Info, false)(L"==TIMER==\t%s\t%.8f\tms\n", (const wchar_t*)m_name, elapsed);
    return elapsed;
  }

  // Reporting: a Stop that measures more than the threshold also logs "==TIMER==" with the name.
  // The component never turns it on.
  void SetReporting(bool report, double thresholdMs = 0.0) noexcept {
    m_bReport = report;
    m_thresholdMs = thresholdMs;
  }

  bool IsStopped() const noexcept { return m_bStopped; }

 private:
  LONGLONG m_start = 0;
  bool m_bStopped = false;
  bool m_bReport = false;
  double m_thresholdMs = 0.0;
  CStringW m_name;
};

// ---------------------------------------------------------------- the trace
// The address as the lines print it: widened to 64 bits as a signed number.
inline LONGLONG OrvMethodTraceAddress(const void* object) noexcept { return (LONGLONG)(intptr_t)object; }

// One traced call: the entry line at construction, then the timer; Exit writes the exit line.
class COrvMethodTrace {
 public:
  COrvMethodTrace(const void* object, const wchar_t* entryFormat, const wchar_t* exitFormat) noexcept
      : m_address(OrvMethodTraceAddress(object)), m_exitFormat(exitFormat) {
    CVekLogWriter(EVekLogLevel_Info, false)(entryFormat, m_address);
    m_timer.Start();
  }
  COrvMethodTrace(const COrvMethodTrace&) = delete;
  COrvMethodTrace& operator=(const COrvMethodTrace&) = delete;

  // The normal way out: stops the timer and writes the exit line, once.
  void Exit() noexcept {
    if (m_bExited) return;
    m_bExited = true;
    const double elapsed = m_timer.Stop();
    CVekLogWriter(EVekLogLevel_Info, false)(m_exitFormat, m_address, elapsed);
  }

 private:
  LONGLONG m_address;
  const wchar_t* m_exitFormat;  // a literal
  bool m_bExited = false;
  COrvMethodTimer m_timer;
};

// The two formats of a traced method; `name` is a wide literal such as L"COrvThumbnailGenerator::Init".
#define ORV_METHOD_TRACE_ENTRY_FORMAT(name) L"Thumbnail method " name L" called for object 0x%08I64x.\n"
#define ORV_METHOD_TRACE_EXIT_FORMAT(name) L" - Thumbnail method (object 0x%08I64x) " name L" took %.2f ms.\n"

// The trace of a member function of the object `this`: the entry line at once, the exit line at
// ORV_METHOD_TRACE_END in the same scope or one nested in it.
#define ORV_METHOD_TRACE_BEGIN(name) ORV_METHOD_TRACE_BEGIN_FOR(this, name)
#define ORV_METHOD_TRACE_BEGIN_FOR(object, name) \
  ::COrvMethodTrace orvMethodTrace_((object), ORV_METHOD_TRACE_ENTRY_FORMAT(name), ORV_METHOD_TRACE_EXIT_FORMAT(name))
#define ORV_METHOD_TRACE_END() orvMethodTrace_.Exit()

// ---------------------------------------------------------------- fixed texts
// "Object not initialized.", the description of code-1013 errors.
inline const wchar_t* GetObjectNotInitializedText() noexcept { return L"Object not initialized."; }

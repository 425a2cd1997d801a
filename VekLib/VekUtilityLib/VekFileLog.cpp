#include "VekFileLog.h"

#include <optional>

#include "OrvWin.h"
#include "VekException.h"
#include "VekFileUtilities.h"
#include "VekStringHelper.h"
#include "VekTime.h"
#include "VekLoggingGuard.h"

void CVekFileLog::Init() noexcept {
  VekLoggingGuarded(L"CVekFileLog::Init", [&] {
    // Every process that writes this file opens the same mutex.
    m_fileLock.Init(m_config.strFile, true);
  });
}

void CVekFileLog::SetConfig(const CVekLogConfig& config) noexcept {
  VekLoggingGuarded(L"CVekFileLog::SetConfig", [&] { m_config = config; });
}

CStringW CVekFileLog::FormatLine(const wchar_t* dateTime, int32_t level, DWORD threadId, const wchar_t* text) {
  CStringW line;
  line.Format(L"%s [%-10s] TID:%d : %s\n", dateTime, VekLogLevelName(level), (int)threadId, text ? text : L"");
  return CVekStringHelper::ConvertNewlinesTo(line, L"\r\n");
}

CStringW CVekFileLog::GetOldFileName(const CStringW& file) {
  const CStringW name = CVekFileUtilities::GetFilenameFromPath(file);
  // The extension as the path helpers see it: a name that begins with its only "." has none.
  const CStringW extension = CVekFileUtilities::GetFileExtension(file);
  CStringW old = name.Left(name.GetLength() - extension.GetLength());
  old += L"_old";
  old += extension;
  return CVekFileUtilities::ConcatPathname(CVekFileUtilities::GetPathFromFilename(file), old);
}

void CVekFileLog::Log(int32_t level, const wchar_t* text, bool force) noexcept {
  VekLoggingGuarded(L"CVekFileLog::Log", [&] {
    if (!((m_config.nFileLogLevel >= level && !m_config.strFile.IsEmpty()) || force)) return;
    const CStringW& file = m_config.strFile;
    // Time-stamped before the lock: two writers may append in another order than their stamps.
    const CStringW line = FormatLine(CVekTime::FormatDate(CVekTime::GetLocalTimeAsOleDate(), 0), level,
                                     ::GetCurrentThreadId(), text);

    // The write goes ahead even when the lock cannot be taken.
    std::optional<CVekLockHolder> holder;
    try {
      holder.emplace(m_fileLock);
    } catch (const CVekException& e) {
      VekReportLoggingFailure(L"CVekFileLog::Log", &e);
    }

    // The size test comes before the write, so the file may pass FileMaxSize by its last line. An
    // empty or missing file has nothing to move aside, whatever the limit (a negative one too).
    const int64_t size = (int64_t)CVekFileUtilities::GetFileSize(file);
    if (size > 0 && size > (int64_t)m_config.nFileMaxSize) {
      try {
        CVekFileUtilities::MoveFileW(file, GetOldFileName(file), false);
      } catch (const CVekException& e) {
        // A file that cannot be moved aside still takes the line; dropping it would lose every
        // line from now on.
        VekReportLoggingFailure(L"CVekFileLog::Log", &e);
      }
    }
    CVekFileUtilities::WriteTextFile(file, line, true, EVekTextEncoding_Utf16LE);
  });
}

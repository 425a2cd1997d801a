#include "VekLogging.h"

#include <cwchar>

#include "OrvFormat.h"
#include "OrvWin.h"
#include "VekException.h"
#include "VekFileUtilities.h"
#include "VekLadder.h"
#include "VekRegistry.h"
#include "VekLoggingGuard.h"

namespace {

constexpr const wchar_t* kLevelNames[] = {L"NONE", L"ERROR", L"WARNING", L"INFO", L"DEBUG", L"STACKTRACE"};
constexpr int32_t kLevelCount = (int32_t)(sizeof kLevelNames / sizeof kLevelNames[0]);

constexpr const wchar_t* kLoggingKey = L"HKEY_CURRENT_USER\\Software\\Ostrell\\Logging";

std::atomic<uint32_t> g_configReads{0};

// Set while this thread runs CVekLogging::Init, so that a message logged from inside it (a lock
// that fails to release, say) does not start the initialisation a second time.
thread_local bool t_bInitialising = false;

}  // namespace

// ---------------------------------------------------------------- levels and failures

const wchar_t* VekLogLevelName(int32_t level) noexcept {
  if (level >= 0 && level < kLevelCount) return kLevelNames[level];
  // No row for it: the number itself, so that the line still shows what was asked for.
  thread_local wchar_t number[16];
  const bool negative = level < 0;
  uint32_t magnitude = negative ? 0u - (uint32_t)level : (uint32_t)level;
  wchar_t* p = number + 15;
  *p = L'\0';
  do {
    *--p = (wchar_t)(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) *--p = L'-';
  return p;
}

void VekReportLoggingFailure(const wchar_t* method, const CVekException* error) noexcept {
  try {
    CStringW text;
    if (error) {
      text = L"Error in logging function ";
      text += method;
      text += L" : \n";
      text += error->GetFullErrorText();
    } else {
      text = L"Access violation in logging function ";
      text += method;
    }
    ::OutputDebugStringW(text);
  } catch (...) {
    // Out of memory while reporting: the method's name at least.
    ::OutputDebugStringW(method);
  }
}

// ---------------------------------------------------------------- CVekLogConfig

CVekLogConfig::CVekLogConfig(const wchar_t* applicationName, const wchar_t* applicationVersion) noexcept
    : pszApplicationName(applicationName),
      pszApplicationVersion(applicationVersion),
      nEventLogLevel(kDefaultEventLogLevel),
      nFileLogLevel(kDefaultFileLogLevel),
      nFileMaxSize(kDefaultFileMaxSize) {}

CVekLogConfig::CVekLogConfig(const CVekLogConfig& other) noexcept
    : pszApplicationName(other.pszApplicationName),
      pszApplicationVersion(other.pszApplicationVersion),
      nEventLogLevel(other.nEventLogLevel),
      nFileLogLevel(other.nFileLogLevel),
      strFile(other.strFile),
      nFileMaxSize(other.nFileMaxSize) {}

CVekLogConfig::~CVekLogConfig() = default;

CVekLogConfig& CVekLogConfig::operator=(const CVekLogConfig& other) noexcept {
  VekLoggingGuarded(L"CVekLogConfig::operator =", [&] {
    pszApplicationName = other.pszApplicationName;
    pszApplicationVersion = other.pszApplicationVersion;
    nEventLogLevel = other.nEventLogLevel;
    nFileLogLevel = other.nFileLogLevel;
    strFile = other.strFile;
    nFileMaxSize = other.nFileMaxSize;
  });
  return *this;
}

void CVekLogConfig::Reset() noexcept {
  nEventLogLevel = kDefaultEventLogLevel;
  nFileLogLevel = kDefaultFileLogLevel;
  strFile.Empty();
  nFileMaxSize = kDefaultFileMaxSize;
}

uint32_t CVekLogConfig::GetReadCount() noexcept { return g_configReads.load(std::memory_order_relaxed); }

CStringW CVekLogConfig::GetKeyPath(const wchar_t* applicationName) {
  return CVekFileUtilities::ConcatPathname(kLoggingKey, applicationName ? applicationName : L"");
}

void CVekLogConfig::ReadConfig() noexcept {
  g_configReads.fetch_add(1, std::memory_order_relaxed);
  VekLoggingGuarded(L"CVekLogConfig::ReadConfig", [&] {
    try {
      // Whatever the fields held before, the registry and the defaults decide alone.
      Reset();
      const CStringW key = GetKeyPath(pszApplicationName);
      // A missing key or value, or a value of another type, leaves the default. A DWORD goes into
      // its signed field unchanged: 2,147,483,648 and more become negative.
      nEventLogLevel = (int32_t)CVekRegistry::GetDWORDValue(key, L"EventLogLevel", (DWORD)kDefaultEventLogLevel, false);
      nFileLogLevel = (int32_t)CVekRegistry::GetDWORDValue(key, L"FileLogLevel", (DWORD)kDefaultFileLogLevel, false);
      const CStringW file = CVekRegistry::GetStringValue(key, L"File", L"");
      nFileMaxSize = (int32_t)CVekRegistry::GetDWORDValue(key, L"FileMaxSize", (DWORD)kDefaultFileMaxSize, false);

      wchar_t expanded[kFileBufferLength];
      expanded[0] = L'\0';
      const DWORD needed = ::ExpandEnvironmentStringsW(file, expanded, kFileBufferLength);
      if (needed == 0) {
        VEK_THROW_LAST_ERROR(L"CVekLogConfig::ReadConfig");
      } else if (needed > kFileBufferLength) {
        // The buffer never received the text: a cut path would log somewhere nobody looks, so the
        // file log stays off and says why.
        strFile.Empty();
        CVekException e = CVekException::FromWin32Error(ERROR_INSUFFICIENT_BUFFER, VEK_SOURCE_FILE, __LINE__,
                                                        L"CVekLogConfig::ReadConfig");
        e.SetValue(L"File", file);
        VekReportLoggingFailure(L"CVekLogConfig::ReadConfig", &e);
        return;
      }
      expanded[kFileBufferLength - 1] = L'\0';
      strFile = expanded;
    } catch (...) {
      // A configuration that cannot be read whole is not used in part.
      Reset();
    }
  });
}

// ---------------------------------------------------------------- CVekLogBase

CVekLogBase::CVekLogBase() noexcept : m_config(L"Ostrell software", L"") {}

// ---------------------------------------------------------------- CVekLogging

CVekLogging::CVekLogging() noexcept : m_config(L"Ostrell software", L""), m_bInitialized(false) {}

void CVekLogging::Log(int32_t level, const wchar_t* text, bool force) noexcept {
  Instance().LogInternal(level, text, force);
}

bool CVekLogging::IsDebuggingLevel() noexcept { return Instance().IsDebuggingLevelInternal(); }

bool CVekLogging::IsLogged(int32_t level, bool force) noexcept { return Instance().IsLoggedInternal(level, force); }

void CVekLogging::Init() noexcept {
  if (t_bInitialising) return;
  VekLoggingGuarded(L"CVekLogging::Init", [&] {
    CVekLockHolder holder(m_initLock);
    if (!holder.IsLocked() || m_bInitialized.load(std::memory_order_acquire)) return;
    struct Mark {
      Mark() noexcept { t_bInitialising = true; }
      ~Mark() { t_bInitialising = false; }
    } mark;
    // The identity is copied here, under the lock and before anyone reads the configuration; it
    // is fixed before the logger exists, so one copy serves the process.
    m_config.pszApplicationName = VekApplicationName;
    m_config.pszApplicationVersion = VekApplicationVersion;
    m_config.ReadConfig();
    m_eventLog.SetConfig(m_config);
    m_fileLog.SetConfig(m_config);
    m_eventLog.Init();
    m_fileLog.Init();
    m_bInitialized.store(true, std::memory_order_release);
  });
}

void CVekLogging::LogInternal(int32_t level, const wchar_t* text, bool force) noexcept {
  VekLoggingGuarded(L"CVekLogging::LogInternal", [&] {
    if (!EnsureInitialized()) return;
    if (!text) text = L"";
    // Signed comparisons; each sink tests again with its own copy. The event log comes first.
    if (m_config.nEventLogLevel >= level || force) m_eventLog.Log(level, text, force);
    if (m_config.nFileLogLevel >= level && !m_config.strFile.IsEmpty()) m_fileLog.Log(level, text, false);
  });
}

bool CVekLogging::IsDebuggingLevelInternal() noexcept {
  bool result = false;
  VekLoggingGuarded(L"CVekLogging::IsDebuggingLevelInternal", [&] {
    if (!EnsureInitialized()) return;
    result = m_eventLog.IsDebuggingLevel() || m_fileLog.IsDebuggingLevel();
  });
  return result;
}

bool CVekLogging::IsLoggedInternal(int32_t level, bool force) noexcept {
  bool result = false;
  VekLoggingGuarded(L"CVekLogging::LogInternal", [&] {
    if (!EnsureInitialized()) return;
    result = force || m_config.nEventLogLevel >= level ||
             (m_config.nFileLogLevel >= level && !m_config.strFile.IsEmpty());
  });
  return result;
}

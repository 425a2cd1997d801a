#include "VekEventLog.h"

#include <cstring>

#include "OrvWin.h"
#include "VekException.h"
#include "VekFile.h"
#include "VekFileUtilities.h"
#include "VekRegistry.h"
#include "VekLoggingGuard.h"

namespace {

constexpr const wchar_t* kApplicationLogKey =
    L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr const wchar_t* kMessageModuleName = L"VekEventMessages.dll";
// Error, warning and information.
constexpr DWORD kTypesSupported = 7;
// Every message is event 1 of the module's table, shown as its one insertion string.
constexpr DWORD kEventId = 1;

// Little-endian stores into the module image.
void Put16(BYTE* p, size_t at, uint16_t v) noexcept {
  p[at] = (BYTE)v;
  p[at + 1] = (BYTE)(v >> 8);
}
void Put32(BYTE* p, size_t at, uint32_t v) noexcept {
  Put16(p, at, (uint16_t)v);
  Put16(p, at + 2, (uint16_t)(v >> 16));
}

}  // namespace

void CVekEventLog::BuildMessageModule(BYTE (&m)[kMessageModuleSize]) noexcept {
  std::memset(m, 0, sizeof m);

  // DOS header and stub program; the PE header follows at 0xB0.
  static const BYTE kDosHeader[] = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                    0x00, 0xFF, 0xFF, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  std::memcpy(m, kDosHeader, sizeof kDosHeader);
  Put32(m, 0x3C, 0xB0);
  static const BYTE kStubCode[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  std::memcpy(m + 0x40, kStubCode, sizeof kStubCode);
  static const char kStubText[] = "This program cannot be run in DOS mode.\r\r\n$";
  std::memcpy(m + 0x4E, kStubText, sizeof kStubText - 1);

  // PE signature and file header: i386, two sections, optional header 0xE0, executable 32-bit DLL.
  constexpr size_t pe = 0xB0;
  std::memcpy(m + pe, "PE\0\0", 4);
  Put16(m, pe + 4, 0x14C);
  Put16(m, pe + 6, 2);
  Put32(m, pe + 8, 0);  // time stamp
  Put16(m, pe + 20, 0xE0);
  Put16(m, pe + 22, 0x2102);

  // Optional header (PE32).
  constexpr size_t opt = pe + 24;
  Put16(m, opt + 0, 0x10B);
  m[opt + 2] = 8;                    // linker 8.0
  Put32(m, opt + 4, 0);              // code
  Put32(m, opt + 8, 0x400);          // initialised data
  Put32(m, opt + 16, 0);             // entry point
  Put32(m, opt + 20, 0x1000);        // base of code
  Put32(m, opt + 24, 0x1000);        // base of data
  Put32(m, opt + 28, 0x10000000);    // image base
  Put32(m, opt + 32, 0x1000);        // section alignment
  Put32(m, opt + 36, 0x200);         // file alignment
  Put16(m, opt + 40, 4);             // operating system 4.0
  Put16(m, opt + 48, 4);             // subsystem 4.0
  Put32(m, opt + 56, 0x3000);        // size of image
  Put32(m, opt + 60, 0x200);         // size of headers
  Put16(m, opt + 68, 2);             // Windows GUI
  Put16(m, opt + 70, 0x400);         // no structured exception handling
  Put32(m, opt + 72, 0x100000);      // stack reserve
  Put32(m, opt + 76, 0x1000);        // stack commit
  Put32(m, opt + 80, 0x100000);      // heap reserve
  Put32(m, opt + 84, 0x1000);        // heap commit
  Put32(m, opt + 92, 16);            // data directories
  Put32(m, opt + 96 + 2 * 8, 0x1000);  // resources
  Put32(m, opt + 96 + 2 * 8 + 4, 0x80);
  Put32(m, opt + 96 + 5 * 8, 0x2000);  // base relocations
  Put32(m, opt + 96 + 5 * 8 + 4, 8);

  // Section table.
  constexpr size_t sections = opt + 0xE0;
  std::memcpy(m + sections, ".rsrc", 5);
  Put32(m, sections + 8, 0x80);
  Put32(m, sections + 12, 0x1000);
  Put32(m, sections + 16, 0x200);
  Put32(m, sections + 20, 0x200);
  Put32(m, sections + 36, 0x40000040);
  std::memcpy(m + sections + 40, ".reloc", 6);
  Put32(m, sections + 40 + 8, 8);
  Put32(m, sections + 40 + 12, 0x2000);
  Put32(m, sections + 40 + 16, 0x200);
  Put32(m, sections + 40 + 20, 0x400);
  Put32(m, sections + 40 + 36, 0x42000040);

  // .rsrc at 0x200 (RVA 0x1000): type 11 (message table) / name 1 / language 0x0409 -> 32 bytes
  // at RVA 0x1060. Directory entries with the high bit set point to a subdirectory.
  constexpr size_t rsrc = 0x200;
  Put16(m, rsrc + 0x0E, 1);
  Put32(m, rsrc + 0x10, 11);
  Put32(m, rsrc + 0x14, 0x80000000u | 0x18);
  Put16(m, rsrc + 0x18 + 0x0E, 1);
  Put32(m, rsrc + 0x28, 1);
  Put32(m, rsrc + 0x2C, 0x80000000u | 0x30);
  Put16(m, rsrc + 0x30 + 0x0E, 1);
  Put32(m, rsrc + 0x40, 0x0409);
  Put32(m, rsrc + 0x44, 0x48);
  Put32(m, rsrc + 0x48, 0x1060);  // data entry: RVA, size, code page 0
  Put32(m, rsrc + 0x4C, 32);
  // The message table: one block for identifiers 1 to 1 whose entries start 0x10 into the table;
  // one entry of 16 bytes, Unicode, "%1\r\n" and its terminator.
  constexpr size_t table = rsrc + 0x60;
  Put32(m, table + 0, 1);
  Put32(m, table + 4, 1);
  Put32(m, table + 8, 1);
  Put32(m, table + 12, 0x10);
  Put16(m, table + 16, 16);
  Put16(m, table + 18, 1);
  const wchar_t* text = L"%1\r\n";
  for (size_t i = 0; text[i]; ++i) Put16(m, table + 20 + 2 * i, (uint16_t)text[i]);

  // .reloc at 0x400: one empty block, page 0, size 8.
  Put32(m, 0x400 + 4, 8);
}

WORD CVekEventLog::GetEventType(int32_t level) noexcept {
  switch (level) {
    case EVekLogLevel_Error:
      return EVENTLOG_ERROR_TYPE;
    case EVekLogLevel_Warning:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

CStringW CVekEventLog::GetSourceKeyPath(const wchar_t* applicationName) {
  return CVekFileUtilities::ConcatPathname(kApplicationLogKey, applicationName ? applicationName : L"");
}

CVekEventLog::~CVekEventLog() {
  VekLoggingGuarded(L"CVekEventLog::~CVekEventLog", [&] { Deregister(); });
}

void CVekEventLog::Deregister() noexcept {
  HANDLE source = m_hEventSource.exchange(nullptr, std::memory_order_acq_rel);
  if (source) ::DeregisterEventSource(source);
}

void CVekEventLog::InitEventResources() noexcept {
  VekLoggingGuarded(L"CVekEventLog::InitEventResources", [&] {
    try {
      const CStringW key = GetSourceKeyPath(m_config.pszApplicationName);
      const CStringW module =
          CVekFileUtilities::ConcatPathname(CVekFileUtilities::GetTempDirectory(), kMessageModuleName);
      CVekRegistry::SetValue(key, L"EventMessageFile", module);
      CVekRegistry::SetValue(key, L"TypesSupported", kTypesSupported);
      // An existing module is never rewritten.
      if (!CVekFileUtilities::FileExists(module)) {
        BYTE bytes[kMessageModuleSize];
        BuildMessageModule(bytes);
        CVekFile file;
        file.Open(module, true);
        file.WriteBytes(bytes, (int64_t)sizeof bytes);
      }
    } catch (...) {
      // Without rights below HKEY_LOCAL_MACHINE, say: the source still opens and takes messages.
      ::OutputDebugStringW(L"CVekEventLog: Failed to create event source file and registry resources");
    }
  });
}

void CVekEventLog::Init() noexcept {
  VekLoggingGuarded(L"CVekEventLog::Init", [&] {
    Deregister();
    InitEventResources();
    const wchar_t* name = m_config.pszApplicationName;
    // A null result leaves the sink without a source.
    m_hEventSource.store(::RegisterEventSourceW(nullptr, name ? name : L""), std::memory_order_release);
  });
}

void CVekEventLog::Log(int32_t level, const wchar_t* text, bool force) noexcept {
  VekLoggingGuarded(L"CVekEventLog::Log", [&] {
    HANDLE source = m_hEventSource.load(std::memory_order_acquire);
    if (!((m_config.nEventLogLevel >= level && source) || force)) return;
    CStringW message;
    message.Format(L"%s %s (VekLib %s)\n\n%s", m_config.pszApplicationName, m_config.pszApplicationVersion,
                   VEK_LIBRARY_VERSION, text ? text : L"");
    const wchar_t* strings[1] = {message.GetString()};
    // A forced message without a source is reported all the same and fails like any other.
    if (!::ReportEventW(source, GetEventType(level), 0, kEventId, nullptr, 1, 0, strings, nullptr)) {
      const DWORD error = ::GetLastError();
      CStringW report(L"ReportEvent failed, error: ");
      report.AppendFormat(L"%u", (unsigned)error);
      ::OutputDebugStringW(report);
    }
  });
}

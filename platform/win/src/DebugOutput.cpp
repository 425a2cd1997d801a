/*
 * Sends debugger-output texts to up to three places: the lines captured for a test, standard error
 * when the settings ask for it, and a hook. Both OutputDebugString forms end in Emit, the narrow
 * one after converting its text from UTF-8. They share one Sink, whose mutex guards the capture
 * state, while the hook is atomic and read without it. A test turns capture on, takes the lines as
 * often as it likes and turns it off; texts emitted outside that span are not kept.
 */
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "OrvPlatformSettings.h"
#include "OrvUnicode.h"
#include "OrvWinDebug.h"
#include "WinInternal.h"
#include "test/OrvWinTest.h"

namespace {

struct Sink {
  std::mutex mutex;
  bool capturing = false;
  std::vector<std::wstring> lines;
  std::atomic<OrvDebugOutputHook> hook{nullptr};
};

Sink& TheSink() {
  static Sink* s = new Sink;  // never destroyed: output may come during exit
  return *s;
}

void Emit(const wchar_t* text) {
  // The sink never throws, never logs and leaves the caller's last error alone.
  const DWORD saved = GetLastError();
  try {
    Sink& s = TheSink();
    {
      std::lock_guard lock(s.mutex);
      if (s.capturing) s.lines.emplace_back(text);
    }
    if (orv::settings::DebugOutputToStderr()) {
      const std::string utf8 = orv::WideToUtf8(text);
      (void)!::write(2, utf8.data(), utf8.size());
    }
    if (OrvDebugOutputHook hook = s.hook.load()) hook(text);
  } catch (...) {
  }
  SetLastError(saved);
}

}  // namespace

ORV_EXTERN_C void OutputDebugStringW(LPCWSTR lpOutputString) { Emit(lpOutputString ? lpOutputString : L""); }

ORV_EXTERN_C void OutputDebugStringA(LPCSTR lpOutputString) {
  // Saved here too, because the conversion runs before Emit takes its own copy.
  const DWORD saved = GetLastError();
  try {
    const std::wstring w = orv::Utf8ToWide(lpOutputString ? lpOutputString : "");
    Emit(w.c_str());
  } catch (...) {
  }
  SetLastError(saved);
}

ORV_EXTERN_C BOOL IsDebuggerPresent(void) { return FALSE; }

void OrvDebugOutputCaptureBegin() {
  Sink& s = TheSink();
  std::lock_guard lock(s.mutex);
  s.capturing = true;
  s.lines.clear();
}

std::vector<std::wstring> OrvDebugOutputCaptureTake() {
  Sink& s = TheSink();
  std::lock_guard lock(s.mutex);
  std::vector<std::wstring> out;
  // Capturing stays on, so the next take returns only newer lines.
  out.swap(s.lines);
  return out;
}

void OrvDebugOutputCaptureEnd() {
  Sink& s = TheSink();
  std::lock_guard lock(s.mutex);
  s.capturing = false;
  s.lines.clear();
}

void OrvSetDebugOutputHook(OrvDebugOutputHook hook) { TheSink().hook.store(hook); }

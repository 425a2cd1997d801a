// regsvr [/u] [/s] <module>: registers (or with /u unregisters) an in-process COM server by
// calling its own DllRegisterServer (DllUnregisterServer), as a person would from a shell.
//
// Exit codes: 0 done, 1 bad arguments, 2 COM could not be initialised, 3 the module did not load,
// 4 the module lacks the entry point, 5 the entry point failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "OrvComDef.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"

namespace {

// Argument parsing in main yields one module path and two flags, and COM is then initialised
// around a single registration call. That call reports how far it got in a stage value, and the
// stage picks both the message and the exit code. Error texts are copied out before COM is shut
// down.
enum ExitCode { kDone = 0, kUsage = 1, kComInit = 2, kLoad = 3, kEntryPoint = 4, kCallFailed = 5 };

void Print(FILE* to, const std::wstring& text) {
  const std::string utf8 = orv::WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fflush(to);
}

// Returns kUsage so that a caller can return the result directly. With a null message only the
// usage text is printed, and the help branch ignores the result and exits with 0.
int Usage(const char* message) {
  if (message) Print(stderr, L"regsvr: " + orv::Utf8ToWide(message) + L"\n");
  Print(stderr,
        L"usage: regsvr [/u] [/s] <module>\n"
        L"  registers the module by calling its DllRegisterServer;\n"
        L"  /u unregisters it (DllUnregisterServer), /s prints nothing on success.\n");
  return kUsage;
}

// The letter must be given in lower case, since the upper-case form is computed from it: 'u'
// accepts /u, -u, /U and -U. The tests run left to right, so a shorter argument stops at its
// terminator.
bool IsOption(const char* arg, char letter) {
  return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == (char)(letter - 'a' + 'A')) &&
         arg[2] == '\0';
}

// The thread's error information as one line, if there is any.
std::wstring TakeErrorDescription() {
  IErrorInfo* info = nullptr;
  std::wstring text;
  // GetErrorInfo clears the thread's error object and hands over the reference, so a second call
  // would find nothing and Release is due here.
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description) text = description;
    SysFreeString(description);
    info->Release();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (IsOption(arg, 'u')) {
      unregister = true;
    } else if (IsOption(arg, 's')) {
      silent = true;
    } else if (std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      Usage(nullptr);
      // Only two-character arguments count as unknown options, because a Linux path also starts
      // with a slash: "/x" is refused, "/usr/lib/a.so" becomes the module.
      return kDone;
    } else if ((arg[0] == '/' || arg[0] == '-') && arg[1] != '\0' && arg[2] == '\0') {
      return Usage(("unknown option " + std::string(arg)).c_str());
    } else if (module) {
      return Usage("one module at a time");
    } else {
      module = arg;
    }
  }
  if (!module || !*module) return Usage("no module given");

  const std::wstring path = orv::Utf8ToWide(module);
  const wchar_t* entry = unregister ? L"DllUnregisterServer" : L"DllRegisterServer";
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    Print(stderr, OrvFormatW(L"regsvr: COM could not be initialised: 0x%08X\n", (unsigned)hr));
    return kComInit;
  }
  // Starts at the load stage, so a call that leaves it untouched ends in exit code 3.
  int stage = OrvModuleCallLoad;
  hr = OrvCallModuleRegistration(path.c_str(), unregister ? TRUE : FALSE, &stage);
  const std::wstring description = TakeErrorDescription();
  const std::wstring system = _com_error(hr).ErrorMessage();
  CoUninitialize();

  switch (stage) {
    case OrvModuleCallDone:
      if (!silent) Print(stdout, OrvFormatW(L"%s in %s succeeded.\n", entry, path.c_str()));
      return kDone;
    case OrvModuleCallLoad:
      Print(stderr, OrvFormatW(L"regsvr: the module %s could not be loaded (0x%08X): %s\n", path.c_str(),
                               (unsigned)hr, description.empty() ? system.c_str() : description.c_str()));
      return kLoad;
    case OrvModuleCallEntryPoint:
      Print(stderr, OrvFormatW(L"regsvr: the module %s was loaded, but the entry point %s was not found (0x%08X).\n",
                               path.c_str(), entry, (unsigned)hr));
      return kEntryPoint;
    // The entry point ran and failed, so hr is printed with the system's text, and the module's
    // own description follows if it left one.
    default:
      Print(stderr, OrvFormatW(L"regsvr: %s in %s failed with 0x%08X: %s\n", entry, path.c_str(), (unsigned)hr,
                               system.c_str()));
      if (!description.empty()) Print(stderr, OrvFormatW(L"regsvr: %s\n", description.c_str()));
      return kCallFailed;
  }
}

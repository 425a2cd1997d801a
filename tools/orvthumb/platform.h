// What orvthumb needs of the platform besides the component's interfaces: where the modules are,
// their registration, the plug-ins' MIME types, paths in the platform's form, and the errors that
// COM calls leave behind, put as a person reads them.
#pragma once

#include <set>
#include <string>

#include "OrvComDef.h"
#include "OrvDataStore.h"

namespace orvthumb {

// The folder of the platform's modules and the component: ../lib beside the binary, as in the build
// tree and in an install prefix. Empty when the component is not there.
std::string FindModuleFolder();

// Registers, into the registry folder, every module of `folder` whose classes are missing from the
// registry or are registered from another file. False, with the message in `error`, when a module
// is missing or its registration fails. `log` receives one line per module registered.
bool EnsureRegistered(const std::string& folder, std::string& error, std::string* log);

// The MIME types that a registered thumbnail plug-in serves, A-Z folded to lower case.
std::set<std::wstring> RegisteredPluginTypes();
// The type folded as RegisteredPluginTypes folds it.
std::wstring FoldType(const std::wstring& mime);

// A Linux path in the platform's (Windows) form, made absolute first: "/a/b" -> "C:\a\b".
std::wstring ToPlatformPath(const std::string& path);
// Whether the platform's file calls reach exactly this absolute Linux path (a name holding "\", or
// one of < > : " | ? * or a control character, cannot be reached).
bool IsReachable(const std::string& absolutePath);
// A path the platform handed back, in Linux form ("C:\a\b" -> "/a/b"); the text itself when it is
// no path.
std::string ToLinuxPath(const std::wstring& platformPath);

// A failed COM call as a person reads it, with the system's error document behind it.
struct ErrorReport {
  HRESULT hr = S_OK;
  std::wstring reason;    // one line: the cause's description and its named values
  std::wstring document;  // the error document (0x80045D53), else the HRESULT and its text
};
ErrorReport Describe(const _com_error& error);
// The same from an HRESULT and the calling thread's error information (taken).
ErrorReport DescribeLastError(HRESULT hr);

// A data store opened at a folder (Linux path) with the given open flags; raises _com_error.
IOrvDataStorePtr OpenStore(const std::string& folder, int flags);
// Open flags: an item store that is made when missing, and stores that must exist.
constexpr int kOpenCreate = 302;
constexpr int kOpenExisting = 16;
// The client name the stores record.
inline constexpr wchar_t kClientName[] = L"orvthumb";

}  // namespace orvthumb

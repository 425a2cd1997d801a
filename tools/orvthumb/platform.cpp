/*
 * Ties the commands to the platform: it finds and registers the modules, opens data stores,
 * converts paths between the Linux and platform forms, and turns COM errors into printable
 * reports. The program calls FindModuleFolder first and passes the folder to EnsureRegistered,
 * which walks a fixed table and registers just the modules that are not yet registered from there.
 * OpenStore relies on both that registration and an initialised COM. Its failures leave as
 * _com_error, which the callers hand to Describe. What the functions share is the registry and the
 * thread's COM error object, not variables of their own.
 */
#include "platform.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "OrvEvents.h"
#include "OrvFormat.h"
#include "OrvItemPlugins.h"
#include "OrvItems.h"
#include "OrvServer.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "OrvWinFile.h"
#include "OrvWinRegistry.h"
#include "VekException.h"
#include "test/OrvComTest.h"
#include "values.h"

namespace orvthumb {
namespace {

namespace fs = std::filesystem;

// Lies under HKEY_LOCAL_MACHINE and has one subkey per plug-in. IsRegisteredFrom checks for one of
// them, and RegisteredPluginTypes reads them all.
const wchar_t kPluginsKey[] = L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins";

// A module and the classes that tell whether it is registered from this file.
struct Module {
  const char* file;
  // Every one of these must point to the module's file; a single stray class makes the whole
  // module count as unregistered.
  std::vector<CLSID> classes;
  const wchar_t* pluginKey;  // a subkey of kPluginsKey its registration writes, or null
};

const std::vector<Module>& Modules() {
  // In the order of their use: the component's registration needs nothing of the others, but
  // its objects need every one of them.
  static const std::vector<Module> modules = {
      {"OrvItemsLib.so", {CLSID_OrvItem, CLSID_OrvEnum}, nullptr},
      {"OrvEventLib.so", {CLSID__OrvEventDispatcher, CLSID__OrvInnerEventListener}, nullptr},
      {"OrvDataStoreLib.so", {CLSID_OrvDataStore}, nullptr},
      {"OrvServerLib.so", {CLSID_OrvThumbnailGeneratorFactory}, nullptr},
      {"OrvItemPluginsLib.so", {CLSID_OrvItemPluginFactory}, nullptr},
      {"libOrvThumbnailService.so",
       {CLSID_OrvThumbnailService, CLSID_OrvThumbnailGenerator, CLSID_OrvThumbnailFactory, CLSID_OrvThumbnailImage},
       L"{FA0018CA-BCA5-454B-989C-636C249356FF}"},
  };
  return modules;
}

// A REG_SZ value, or nothing.
bool ReadString(HKEY root, const std::wstring& subKey, const wchar_t* name, std::wstring& out) {
  // The first call only asks for the size in bytes, the second fetches the text. A null name reads
  // the key's default value.
  DWORD bytes = 0;
  if (RegGetValueW(root, subKey.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return false;
  // One element more than the reported size keeps the text terminated; the assign below stops at
  // the first null, so the spare zeros do not get into the string.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = (DWORD)(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, subKey.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
    return false;
  out.assign(buffer.data());
  return true;
}

bool KeyExists(HKEY root, const std::wstring& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The braced form, as used in registry key names, takes 38 characters and a null, so 64 is ample.
std::wstring ClsidText(const CLSID& clsid) {
  wchar_t text[64] = {};
  StringFromGUID2(clsid, text, 64);
  return text;
}

// Compares the files themselves, not the spelling of their paths, so a symbolic link to the module
// matches. A path that does not exist gives false.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  return fs::equivalent(fs::path(a), fs::path(b), ec1) && !ec1 && !ec2;
}

// Whether every class of the module is registered from `path`.
bool IsRegisteredFrom(const Module& module, const std::string& path) {
  for (const CLSID& clsid : module.classes) {
    std::wstring server;
    if (!ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + ClsidText(clsid) + L"\\InprocServer32", nullptr, server))
      return false;
    // The registry holds the path in the platform's form, hence the conversion. A class served by
    // another copy of the module fails here, which makes EnsureRegistered register it again from
    // this folder.
    if (!SameFile(ToLinuxPath(server), path)) return false;
  }
  if (module.pluginKey && !KeyExists(HKEY_LOCAL_MACHINE, std::wstring(kPluginsKey) + L"\\" + module.pluginKey))
    return false;
  return true;
}

std::wstring Trimmed(std::wstring s) {
  while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ' || s.back() == L'\t')) s.pop_back();
  return s;
}

// The cause of an error document in one line: the description of its oldest entry that is not a
// propagation frame, with that entry's named values.
std::wstring CauseOf(const CVekException& error) {
  const std::vector<const XmlNode*> entries = error.GetEntries();
  const XmlNode* cause = nullptr;
  for (const XmlNode* entry : entries) {
    if (CVekException::GetEntryCode(entry) != EVekErrorCode_Stacktrace) {
      cause = entry;
      break;
    }
  }
  // When every entry is a propagation frame, the last one has to serve as the cause.
  if (!cause && !entries.empty()) cause = entries.back();
  if (!cause) return std::wstring();
  std::wstring text;
  if (const XmlNode* description = cause->FindChild(L"description")) text = Trimmed(description->GetValue());
  static const wchar_t* const kStandard[] = {L"description", L"errorcode", L"sourcefile", L"sourceline",
                                             L"sourcefunction"};
  std::wstring values;
  for (const XmlNode* child : cause->GetChildList()) {
    bool standard = false;
    for (const wchar_t* name : kStandard) standard = standard || child->GetName() == name;
    // The standard fields are left out of the value list, as are child nodes that are not
    // elements, such as plain text.
    if (standard || child->GetKind() != XmlNode::KindElement) continue;
    std::wstring value = child->GetValue();
    // Paths read better in the form the person gave them.
    if (value.size() > 2 && (value[0] == L'C' || value[0] == L'c') && value[1] == L':')
      value = orv::Utf8ToWide(ToLinuxPath(value));
    // Children file = "a.jpg" and size = "0" become "file: a.jpg, size: 0", which is then put in
    // brackets after the description.
    values += (values.empty() ? L"" : L", ") + child->GetName() + L": " + value;
  }
  if (!values.empty()) text += (text.empty() ? L"(" : L" (") + values + L")";
  return text;
}

}  // namespace

// Starts from the running executable, not the current folder: /opt/orv/bin/orvthumb leads to
// /opt/orv/lib. An empty string means that the path could not be resolved or that the service's
// library is not in that folder.
std::string FindModuleFolder() {
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::error_code ec;
  const fs::path lib = fs::weakly_canonical(fs::path(std::string(self, (size_t)n)).parent_path() / ".." / "lib", ec);
  if (ec || !fs::exists(lib / "libOrvThumbnailService.so", ec)) return std::string();
  return lib.string();
}

// Stops at the first module that is missing or fails, with the reason in error. Modules registered
// before it stay registered, and the next run passes over them. log may be null; otherwise it
// gains a line for each module registered now.
bool EnsureRegistered(const std::string& folder, std::string& error, std::string* log) {
  for (const Module& module : Modules()) {
    const std::string path = (fs::path(folder) / module.file).string();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      error = "the module " + path + " is missing (build the project again)";
      return false;
    }
    if (IsRegisteredFrom(module, path)) continue;
    int stage = OrvModuleCallLoad;
    const HRESULT hr = OrvCallModuleRegistration(orv::Utf8ToWide(path).c_str(), FALSE, &stage);
    // Success is judged by the stage reached, not by hr. An hr that is no failure code is
    // therefore replaced by E_FAIL, so that the report still carries an error.
    if (stage != OrvModuleCallDone) {
      const ErrorReport report = DescribeLastError(FAILED(hr) ? hr : E_FAIL);
      error = (stage == OrvModuleCallLoad ? "the module " + path + " does not load: "
                                          : "the registration of " + path + " failed: ") +
              orv::WideToUtf8(report.reason);
      return false;
    }
    if (log) *log += "registered " + path + "\n";
  }
  return true;
}

// MIME types compare without regard to case, so "Image/JPEG" becomes "image/jpeg". The set from
// RegisteredPluginTypes holds folded names, and a type looked up in it must be folded too.
std::wstring FoldType(const std::wstring& mime) {
  std::wstring folded = mime;
  for (wchar_t& c : folded)
    if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
  return folded;
}

std::set<std::wstring> RegisteredPluginTypes() {
  std::set<std::wstring> types;
  HKEY plugins = nullptr;
  // Without the key the set is empty, which looks the same as having no plug-ins.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPluginsKey, 0, KEY_READ, &plugins) != ERROR_SUCCESS) return types;
  for (DWORD i = 0;; ++i) {
    wchar_t name[ORV_REG_MAX_KEY_NAME + 1] = {};
    // Set afresh in each round, because the call overwrites it with the length of the name it
    // found.
    DWORD length = ORV_REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(plugins, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::wstring supported;
    if (!ReadString(plugins, name, L"SupportedMIMEs", supported)) continue;
    size_t start = 0;
    // Splits at the bars and drops empty pieces: "image/jpeg||image/png|" gives two types. Start
    // may equal the size after a trailing bar, where substr still yields an empty string.
    while (start <= supported.size()) {
      const size_t bar = supported.find(L'|', start);
      const std::wstring piece = supported.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
      if (!piece.empty()) types.insert(FoldType(piece));
      if (bar == std::wstring::npos) break;
      start = bar + 1;
    }
  }
  RegCloseKey(plugins);
  return types;
}

// A relative path is taken from the current folder: "pics/../a.jpg" in /home/u is converted as
// /home/u/a.jpg. If the absolute path cannot be formed, the path is used as given.
std::wstring ToPlatformPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  return ::OrvToWindowsPath(absolute.lexically_normal().string());
}

// Converts the path to the platform's form and back, and accepts it only if it returns to the same
// place. Both sides are normalised so that "." and ".." make no difference.
bool IsReachable(const std::string& absolutePath) {
  std::string mapped;
  if (::OrvMapPath(ToPlatformPath(absolutePath).c_str(), mapped) != 0) return false;
  return fs::path(mapped).lexically_normal() == fs::path(absolutePath).lexically_normal();
}

std::string ToLinuxPath(const std::wstring& platformPath) {
  std::string mapped;
  // An empty or unmappable path comes back as its own text in UTF-8, so the result can be printed
  // but need not name a Linux file.
  if (platformPath.empty() || ::OrvMapPath(platformPath.c_str(), mapped) != 0) return orv::WideToUtf8(platformPath);
  return mapped;
}

ErrorReport Describe(const _com_error& error) {
  ErrorReport report;
  report.hr = error.Error();
  const std::wstring description = Trimmed(Text(error.Description()));
  // Only this code's description is parsed as an error document. For other errors the description
  // itself becomes the reason, or the system's message when there is none.
  if (report.hr == VEK_E_EXCEPTION && !description.empty()) {
    report.reason = CauseOf(CVekException(error));
    report.document = description;
  }
  if (report.reason.empty()) report.reason = description.empty() ? Trimmed(error.ErrorMessage()) : description;
  // The document's lines end in CR LF and it begins with one: as a terminal shows text.
  std::wstring lines;
  for (wchar_t c : report.document)
    if (c != L'\r') lines += c;
  const size_t first = lines.find_first_not_of(L"\n\t ");
  report.document = first == std::wstring::npos ? std::wstring() : lines.substr(first);
  // Gives verbose output something to print for errors without a document, for example "HRESULT
  // 0x80004005: " followed by the reason.
  if (report.document.empty())
    report.document = OrvFormatW(L"HRESULT 0x%08X: %s", (unsigned)report.hr, report.reason.c_str());
  return report;
}

// GetErrorInfo hands over the thread's error object and clears it, so this must follow the failed
// call directly; a later COM call could replace the details.
ErrorReport DescribeLastError(HRESULT hr) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  return Describe(_com_error(hr, info));  // takes the reference
}

IOrvDataStorePtr OpenStore(const std::string& folder, int flags) {
  IOrvDataStorePtr store;
  // CreateInstance returns its failure instead of throwing, so the error is assembled here and
  // thrown, and callers need just one catch for _com_error.
  const HRESULT hr = store.CreateInstance(CLSID_OrvDataStore);
  if (FAILED(hr)) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    throw _com_error(hr, info);
  }
  _variant_t flagValue;
  flagValue.vt = VT_INT;
  flagValue.intVal = flags;
  store->Open(_variant_t(ToPlatformPath(folder).c_str()), flagValue, _variant_t(kClientName));
  return store;
}

}  // namespace orvthumb

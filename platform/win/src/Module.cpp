// Module handles: a module is its load base as dladdr reports it (dli_fbase).
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "OrvUnicode.h"
#include "OrvWinFile.h"
#include "OrvWinModule.h"
#include "WinInternal.h"

namespace {

// The WinHTTP pseudo module: an address inside this library that is no module's base, so no
// module call mistakes it for a real one.
alignas(16) const char kWinHttpPseudo[16] = "winhttp.dll";

// This handle serves only as a value to compare with. ModuleLinuxPath turns it away explicitly, so
// it has no file name.
HMODULE WinHttpModule() { return (HMODULE)(void*)kWinHttpPseudo; }

// Maps an address anywhere inside a loaded object to that object's base; null when the address is
// null or belongs to no object.
HMODULE BaseOf(const void* address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
  return (HMODULE)info.dli_fbase;
}

struct LoadedObject {
  std::string name;       // as the loader knows it; empty for the executable
  // BaseOf turns this into the module handle once the iteration is over.
  const void* inside;     // an address inside its first loaded segment
};

// The loaded objects, executable first. dladdr is not called under the loader's iteration lock.
std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> objects;
  // The callback returns 0 to continue and nonzero to stop the walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* list = (std::vector<LoadedObject>*)data;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          try {
            // Segment addresses are relative to the load bias, so both parts are needed. A
            // position-independent object may have p_vaddr 0 and a large bias; a fixed executable
            // has bias 0 and a p_vaddr such as 0x400000.
            list->push_back({info->dlpi_name ? info->dlpi_name : "",
                             (const void*)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr)});
          } catch (...) {
            // An exception must not unwind through the C library's iteration, so it ends the walk
            // instead; the caller gets the objects gathered so far.
            return 1;
          }
          break;
        }
        return 0;
      },
      &objects);
  return objects;
}

HMODULE ExecutableModule() {
  // Worked out once, on first use; the executable's base does not change while the process runs.
  static const HMODULE exe = [] {
    const std::vector<LoadedObject> objects = LoadedObjects();
    return objects.empty() ? (HMODULE) nullptr : BaseOf(objects.front().inside);
  }();
  return exe;
}

std::string ReadLink(const char* path) {
  char buf[4096];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  // readlink adds no terminator and cuts long targets silently. A result that fills all 4096 bytes
  // may be cut, so it counts as a failure, and failure is an empty string.
  return (n > 0 && (size_t)n < sizeof buf) ? std::string(buf, (size_t)n) : std::string();
}

// The file mapped at a base address, from /proc/self/maps (for modules loaded by relative name).
std::string MappedFileAt(HMODULE base) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() > 8192) continue;
    // Parsing stops at the dash: "7f12a000-7f12c000 r--p" yields 0x7f12a000, the start of the
    // mapping.
    const uintptr_t start = (uintptr_t)std::strtoull(line.c_str(), nullptr, 16);
    if (start != (uintptr_t)base) continue;
    // The columns before the path hold no slash, so the first one starts the path, even if the
    // path contains spaces.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) return std::string();
    std::string path = line.substr(slash);
    const size_t deleted = path.rfind(" (deleted)");
    // The kernel appends this 10-character mark when the file was unlinked. It is cut only at the
    // very end: "/a/b.so (deleted)" has 17 characters with the mark at 7, so 7 remain.
    if (deleted != std::string::npos && deleted + 10 == path.size()) path.resize(deleted);
    return path;
  }
  return std::string();
}

std::string BaseName(const std::string& path) {
  // Accepts both separators, as names may be Windows or Linux paths. A path ending in a separator
  // gives an empty name.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EqualsIgnoringAZ(const std::string& a, const char* b) {
  // Equal lengths also keep b[i] within bounds in the loop.
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string out(r);
  std::free(r);
  return out;
}

// Compares fully resolved paths, so a module loaded through a symbolic link is still found. The
// file must exist, and nothing is loaded by the search.
HMODULE FindByPath(const std::string& linuxPath) {
  const std::string wanted = RealPath(linuxPath);
  if (wanted.empty()) return nullptr;
  for (const LoadedObject& o : LoadedObjects()) {
    const HMODULE base = BaseOf(o.inside);
    std::string file;
    if (base && orv::ModuleLinuxPath(base, file) == ERROR_SUCCESS && RealPath(file) == wanted) return base;
  }
  return nullptr;
}

// Without a dot, "foo" is tried as foo, foo.so, then libfoo.so, each against every object before
// the next. The match is case-sensitive.
HMODULE FindByFileName(const std::string& name) {
  std::vector<std::string> candidates{name};
  if (name.find('.') == std::string::npos) {
    candidates.push_back(name + ".so");
    candidates.push_back("lib" + name + ".so");
  }
  const std::vector<LoadedObject> objects = LoadedObjects();
  for (const std::string& candidate : candidates) {
    for (size_t i = 0; i < objects.size(); ++i) {
      // The loader gives the executable, at index 0, an empty name, so its name comes from the
      // link.
      const std::string file = i == 0 ? ReadLink("/proc/self/exe") : objects[i].name;
      if (!file.empty() && BaseName(file) == candidate) {
        if (HMODULE base = BaseOf(objects[i].inside)) return base;
      }
    }
  }
  return nullptr;
}

}  // namespace

namespace orv {

// Null means the executable. On failure the path is left empty.
DWORD ModuleLinuxPath(HMODULE module, std::string& path) {
  path.clear();
  if (!module) module = ExecutableModule();
  if (!module || module == WinHttpModule()) return ERROR_MOD_NOT_FOUND;
  Dl_info info;
  // Only an exact base is a handle; an address further inside a module reports a different
  // dli_fbase and is refused.
  if (dladdr((const void*)module, &info) == 0 || info.dli_fbase != (void*)module) return ERROR_MOD_NOT_FOUND;
  try {
    if (module == ExecutableModule()) {
      path = ReadLink("/proc/self/exe");
    } else if (info.dli_fname && info.dli_fname[0] == '/') {
      path = info.dli_fname;
    } else {
      path = MappedFileAt(module);
    }
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return path.empty() ? ERROR_MOD_NOT_FOUND : ERROR_SUCCESS;
}

}  // namespace orv

ORV_EXTERN_C HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return ExecutableModule();
  try {
    const std::string name = orv::WideToUtf8(lpModuleName);
    const std::string base = BaseName(name);
    if (EqualsIgnoringAZ(base, "winhttp.dll") || EqualsIgnoringAZ(base, "winhttp")) return WinHttpModule();
    HMODULE found = nullptr;
    // BaseName changes the name only if it holds a separator.
    if (base != name) {  // a path
      std::string linuxPath;
      if (name[0] == '/') linuxPath = name;
      else if (OrvMapPath(lpModuleName, linuxPath) != ERROR_SUCCESS) return orv::Fail(ERROR_MOD_NOT_FOUND, (HMODULE) nullptr);
      found = FindByPath(linuxPath);
    } else if (!base.empty()) {
      found = FindByFileName(base);
    }
    return found ? found : orv::Fail(ERROR_MOD_NOT_FOUND, (HMODULE) nullptr);
  } catch (...) {
    return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, (HMODULE) nullptr);
  }
}

ORV_EXTERN_C DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!lpFilename && nSize > 0) return orv::Fail(ERROR_INVALID_PARAMETER, 0u);
  std::wstring name;
  try {
    std::string path;
    const DWORD error = orv::ModuleLinuxPath(hModule, path);
    if (error != ERROR_SUCCESS) return orv::Fail(error, 0u);
    name = OrvToWindowsPath(path);
  } catch (...) {
    return orv::Fail(ERROR_NOT_ENOUGH_MEMORY, 0u);
  }
  // Must come before the truncation below, where nSize - 1 would wrap around.
  if (nSize == 0) return orv::Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
  // A 10-character name needs nSize 11. With 8, 7 characters and a terminator are written and 8 is
  // returned with the error set.
  if (name.size() + 1 > nSize) {
    std::wmemcpy(lpFilename, name.data(), nSize - 1);
    lpFilename[nSize - 1] = 0;
    return orv::Fail(ERROR_INSUFFICIENT_BUFFER, nSize);
  }
  std::wmemcpy(lpFilename, name.c_str(), name.size() + 1);
  return (DWORD)name.size();
}

// Does nothing and reports success for any handle, null included.
ORV_EXTERN_C BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

ORV_EXTERN_C HMODULE OrvModuleFromAddress(const void* address) {
  HMODULE base = BaseOf(address);
  return base ? base : orv::Fail(ERROR_MOD_NOT_FOUND, (HMODULE) nullptr);
}

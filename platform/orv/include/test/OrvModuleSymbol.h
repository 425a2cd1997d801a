// Test aids: a symbol of one of the platform's COM server modules, from the copy the process has
// already loaded (through COM activation), else from the module's file.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

namespace orv_module_test {

// `fileName` is the module's file name ("OrvEventLib.so"); `fallbackPath`, when not null, is
// loaded for good when no copy is loaded yet (modules are never unloaded, so COM activation later
// finds this same copy). Null when the symbol is not found.
inline void* Symbol(const char* fileName, const char* fallbackPath, const char* name) {
  struct Search {
    const char* fileName;
    std::string path;
  } search{fileName, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* file = info->dlpi_name;
        if (!file) return 0;
        const char* base = std::strrchr(file, '/');
        base = base ? base + 1 : file;
        if (std::strcmp(base, s->fileName) != 0) return 0;
        s->path = file;
        return 1;
      },
      &search);
  if (!search.path.empty()) {
    if (void* handle = dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      void* symbol = dlsym(handle, name);
      dlclose(handle);  // only the reference just taken: whoever loaded the module still holds it
      return symbol;
    }
  }
  if (fallbackPath)
    if (void* handle = dlopen(fallbackPath, RTLD_NOW | RTLD_LOCAL)) return dlsym(handle, name);
  return nullptr;
}

}  // namespace orv_module_test

// Where the tests and the benchmark find the test COM server module, and its plain exports.
#pragma once

#include <dlfcn.h>
#include <string>
#include <unistd.h>

// The build names the module's file; without that, it sits in ../lib beside the executable's bin/.
inline std::string OrvComTestServerPath() {
#ifdef ORV_COM_TESTSERVER_PATH
  return ORV_COM_TESTSERVER_PATH;
#else
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "OrvComTestServer.so";
  std::string dir(exe, (size_t)n);
  dir.erase(dir.find_last_of('/'));
  return dir + "/../lib/OrvComTestServer.so";
#endif
}

// The folder of the running executable (for tools built beside the tests).
inline std::string OrvExecutableDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  std::string dir(exe, (size_t)n);
  dir.erase(dir.find_last_of('/'));
  return dir;
}

// A plain export of the test server, once the runtime has loaded it (null before).
template <class F>
F OrvComTestServerExport(const char* name) {
  void* h = dlopen(OrvComTestServerPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* symbol = dlsym(h, name);
  dlclose(h);  // only the reference RTLD_NOLOAD added; the runtime keeps the module loaded
  return (F)symbol;
}

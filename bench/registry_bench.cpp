// Registry reads from a warm hive (no file read unless the hive changed) and, for the record, writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "OrvWinRegistry.h"
#include "test/OrvWinTest.h"

namespace {

// Written by the Registry constructor and read by the HKCU benchmarks, so both sides have to use
// the same path.
constexpr const wchar_t* kLogging = L"Software\\Ostrell\\Logging\\orvthumb";

// A registry folder of its own, with a hive the size of a registered platform: a few hundred
// classes in HKLM and the logging configuration in HKCU.
struct Registry {
  std::string dir;
  // Points the registry at a new folder before the reset and the first key access; everything
  // written afterwards lands in that folder.
  Registry() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvreg-bench-XXXXXX";
    // mkdtemp writes the final name into tmpl itself, which is why tmpl is copied on success. On
    // failure a fixed folder name is used.
    dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp/orvreg-bench";
    setenv("ORV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    unsetenv("ORV_REGISTRY_DENY_WRITE");
    OrvTestResetPlatformState();
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kLogging, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const DWORD level = 3;
    RegSetValueExW(k, L"LogLevel", 0, REG_DWORD, (const BYTE*)&level, sizeof level);
    const wchar_t path[] = L"C:\\Users\\someone\\AppData\\Local\\orvthumb.log";
    // The size is in bytes and includes the terminating null, as REG_SZ data expects.
    RegSetValueExW(k, L"LogFile", 0, REG_SZ, (const BYTE*)path, sizeof path);
    RegCloseKey(k);
    for (int i = 0; i < 300; ++i) {
      // The loop gives {100000-0000} to {100299-0000}; i = 150 makes the key that
      // BM_OpenQueryCloseClassesRoot opens.
      const std::wstring clsid = L"Software\\Classes\\CLSID\\{" + std::to_wstring(100000 + i) + L"-0000}\\InprocServer32";
      // A non-zero result is an error: no key was opened, so there is nothing to set or close.
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, clsid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) continue;
      const wchar_t lib[] = L"/usr/lib/orv/libOrvThumbnailService.so";
      // A null value name writes the key's default value.
      RegSetValueExW(k, nullptr, 0, REG_SZ, (const BYTE*)lib, sizeof lib);
      const wchar_t model[] = L"Both";
      RegSetValueExW(k, L"ThreadingModel", 0, REG_SZ, (const BYTE*)model, sizeof model);
      RegCloseKey(k);
    }
  }
  ~Registry() {
    OrvTestResetPlatformState();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by all benchmarks until the process exits. Each benchmark
// calls it before its loop, so filling the hives is never timed, and a run filtered to one
// benchmark is still set up.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

void BM_OpenQueryClose(benchmark::State& state) {
  TheRegistry();
  for (auto _ : state) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLogging, 0, KEY_READ, &k)) state.SkipWithError("open failed");
    // cb is in and out: it goes in as the buffer size, 4 bytes, and comes back as the size of the
    // data, so it is set again on each pass.
    DWORD v = 0, cb = sizeof v;
    if (RegQueryValueExW(k, L"LogLevel", nullptr, nullptr, (LPBYTE)&v, &cb)) state.SkipWithError("query failed");
    RegCloseKey(k);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_OpenQueryClose);

// The key is opened once outside the loop, so the difference from BM_OpenQueryClose is the cost of
// opening and closing.
void BM_Query(benchmark::State& state) {
  TheRegistry();
  HKEY k = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, kLogging, 0, KEY_READ, &k);
  for (auto _ : state) {
    DWORD v = 0, cb = sizeof v;
    if (RegQueryValueExW(k, L"LogLevel", nullptr, nullptr, (LPBYTE)&v, &cb)) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(v);
  }
  RegCloseKey(k);
}
BENCHMARK(BM_Query);

// The merged classes view looks at both hives.
void BM_OpenQueryCloseClassesRoot(benchmark::State& state) {
  TheRegistry();
  for (auto _ : state) {
    HKEY k = nullptr;
    // The set-up writes this class to HKLM only, so the HKCU side of the view has no match for it.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{100150-0000}\\InprocServer32", 0, KEY_QUERY_VALUE, &k))
      state.SkipWithError("open failed");
    wchar_t buf[128];
    // A size in bytes, not characters. The stored path takes 39 characters with its null, well
    // within 128.
    DWORD cb = sizeof buf;
    if (RegQueryValueExW(k, nullptr, nullptr, nullptr, (LPBYTE)buf, &cb)) state.SkipWithError("query failed");
    RegCloseKey(k);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_OpenQueryCloseClassesRoot);

// One atomic write: lock, clone, serialise, write, fsync, rename (HKCU is small, HKLM holds 300 classes).
void BM_SetValue(benchmark::State& state) {
  TheRegistry();
  // Argument 0 writes to the small HKCU hive and 1 to HKLM; the results appear as hklm:0 and
  // hklm:1.
  const HKEY root = state.range(0) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY k = nullptr;
  RegCreateKeyExW(root, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  DWORD v = 0;
  for (auto _ : state) {
    // Changes the data each time, so that every write has something new to store.
    ++v;
    if (RegSetValueExW(k, L"Counter", 0, REG_DWORD, (const BYTE*)&v, sizeof v)) state.SkipWithError("set failed");
  }
  RegCloseKey(k);
}
BENCHMARK(BM_SetValue)->Arg(0)->Arg(1)->ArgName("hklm");

}  // namespace

BENCHMARK_MAIN();

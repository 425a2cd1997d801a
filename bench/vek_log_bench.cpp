// The log call: what a message costs that no sink takes (the common case: the component's INFO
// and DEBUG lines under the default configuration), and what a line to the file log costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvUnicode.h"
#include "OrvWin.h"
#include "VekFileLog.h"
#include "VekLogging.h"
#include "test/OrvFormatTest.h"
#include "test/OrvWinTest.h"

namespace {

std::string g_dir;

// Each of these must format nothing: a benchmark that formats reports an error instead of a time.
void BM_LogCall_InfoNoSinkTakes(benchmark::State& state) {
  const uint64_t before = OrvFormatCallCount();
  int i = 0;
  for (auto _ : state) CVekLogWriter(EVekLogLevel_Info, false)(L"Thumbnail method %s took %.2f ms.\n", L"Init", 1.5 * ++i);
  if (OrvFormatCallCount() != before) state.SkipWithError("an untaken INFO message was formatted");
}
BENCHMARK(BM_LogCall_InfoNoSinkTakes);

void BM_LogCall_DebugNoSinkTakes(benchmark::State& state) {
  const uint64_t before = OrvFormatCallCount();
  int i = 0;
  for (auto _ : state) CVekLogWriter(EVekLogLevel_Debug, false)(L"0x%04x\t\tEntered %d\n", 0x1234u, ++i);
  if (OrvFormatCallCount() != before) state.SkipWithError("an untaken DEBUG message was formatted");
}
BENCHMARK(BM_LogCall_DebugNoSinkTakes);

void BM_LogCall_DebugNoSinkTakes_EightThreads(benchmark::State& state) {
  const uint64_t before = OrvFormatCallCount();
  int i = 0;
  for (auto _ : state) CVekLogWriter(EVekLogLevel_Debug, false)(L"%d\n", ++i);
  if (OrvFormatCallCount() != before) state.SkipWithError("an untaken DEBUG message was formatted");
}
BENCHMARK(BM_LogCall_DebugNoSinkTakes_EightThreads)->Threads(8);

void BM_IsDebuggingLevel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CVekLogging::IsDebuggingLevel());
}
BENCHMARK(BM_IsDebuggingLevel);

// One line through the file log: format, time stamp, named mutex, size test and append.
void BM_FileLogLine(benchmark::State& state) {
  CVekFileLog log;
  CVekLogConfig config(VekApplicationName, VekApplicationVersion);
  config.nFileLogLevel = EVekLogLevel_Info;
  config.strFile = (L"C:" + orv::Utf8ToWide(g_dir) + L"/logs/bench.log").c_str();
  config.nFileMaxSize = 64 << 20;
  log.SetConfig(config);
  log.Init();
  for (auto _ : state) log.Log(EVekLogLevel_Info, L"Thumbnail method COrvThumbnailService::Init took 1.50 ms.\n", false);
}
BENCHMARK(BM_FileLogLine);

}  // namespace

int main(int argc, char** argv) {
  // A private registry, data and temporary folder: the logger registers its event source there
  // and finds no Logging key, so neither sink takes INFO or DEBUG.
  char dirTemplate[] = "/tmp/orv-log-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  g_dir = dir;
  setenv("ORV_REGISTRY_DIR", (g_dir + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  setenv("TMPDIR", g_dir.c_str(), 1);
  setenv("ORV_EVENTLOG_FILE", (g_dir + "/eventlog.log").c_str(), 1);
  OrvTestResetPlatformState();
  // The first call initialises the logger; the benchmarks measure the calls after it.
  if (CVekLogging::IsDebuggingLevel() || CVekLogging::IsLogged(EVekLogLevel_Info, false)) {
    std::fprintf(stderr, "the private configuration takes INFO or DEBUG\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}

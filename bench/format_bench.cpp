// A log-style line through our formatter and through glibc's swprintf producing the same output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "OrvFormat.h"

namespace {

const wchar_t* const kDate = L"02/14/2024 10:11:12.345";
const wchar_t* const kLevel = L"INFO";
const int kTid = 48213;
// 80 characters.
const wchar_t* const kMessage =
    L"CVekWorkerThreadHost::WorkerThreadRunner() handled request 42 of queue Thumbnai";

// The system's spelling (Windows rules) and glibc's spelling of the same line.
const wchar_t* const kOurs = L"%s [%-10s] TID:%d : %s\n";
const wchar_t* const kGlibc = L"%ls [%-10ls] TID:%d : %ls\n";

// Refuses to measure anything if the two do not print the same text.
void CheckSameOutput(benchmark::State& state) {
  wchar_t buf[512];
  const int n = std::swprintf(buf, 512, kGlibc, kDate, kLevel, kTid, kMessage);
  if (n < 0 || OrvFormatW(kOurs, kDate, kLevel, kTid, kMessage) != std::wstring(buf, (size_t)n)) {
    state.SkipWithError("outputs differ");
  }
}

void BM_OrvFormatW(benchmark::State& state) {
  CheckSameOutput(state);
  for (auto _ : state) {
    std::wstring s = OrvFormatW(kOurs, kDate, kLevel, kTid, kMessage);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_OrvFormatW);

void BM_SwprintfS(benchmark::State& state) {
  CheckSameOutput(state);
  wchar_t buf[512];
  for (auto _ : state) {
    int n = swprintf_s(buf, 512, kOurs, kDate, kLevel, kTid, kMessage);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SwprintfS);

void BM_GlibcSwprintf(benchmark::State& state) {
  CheckSameOutput(state);
  wchar_t buf[512];
  for (auto _ : state) {
    int n = std::swprintf(buf, 512, kGlibc, kDate, kLevel, kTid, kMessage);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GlibcSwprintf);

// glibc into a buffer and then a string, the same work OrvFormatW does for its caller.
void BM_GlibcSwprintfToString(benchmark::State& state) {
  CheckSameOutput(state);
  wchar_t buf[512];
  for (auto _ : state) {
    int n = std::swprintf(buf, 512, kGlibc, kDate, kLevel, kTid, kMessage);
    std::wstring s(buf, (size_t)n);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_GlibcSwprintfToString);

// A float line, where both sides end in the C library's own conversion.
void BM_OrvFormatWTimer(benchmark::State& state) {
  for (auto _ : state) {
    std::wstring s = OrvFormatW(L"==TIMER==\t%s\t%.8f\tms\n", L"Decode", 12.345678912);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_OrvFormatWTimer);

void BM_GlibcSwprintfTimer(benchmark::State& state) {
  wchar_t buf[256];
  for (auto _ : state) {
    int n = std::swprintf(buf, 256, L"==TIMER==\t%ls\t%.8f\tms\n", L"Decode", 12.345678912);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GlibcSwprintfTimer);

}  // namespace

BENCHMARK_MAIN();

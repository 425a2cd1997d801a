// The path helpers of the foundation library: time per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "VekBuf.h"
#include "VekFileUtilities.h"

namespace {

// Measures the path helpers by time and by heap use. The replaced operator new at the end of the
// file raises this counter, and Measure reads it before and after its loop and divides the
// difference by the iterations. The counter is process-wide, so input that a benchmark builds
// outside its lambda stays out of the figure, while whatever the lambda builds is part of it.
std::atomic<long> g_allocations{0};

// Runs the helper in a loop and reports the allocations each call makes.
template <class Fn>
void Measure(benchmark::State& state, Fn&& fn) {
  // Relaxed order is enough: the value is a bare count and no other data depends on it.
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(fn());
  const long made = g_allocations.load(std::memory_order_relaxed) - before;
  // Divided as doubles so that a fraction survives: 1,500 allocations in 1,000 iterations report
  // 1.5, not 1.
  state.counters["allocs/op"] = benchmark::Counter((double)made / (double)state.iterations());
}

using F = CVekFileUtilities;
const CStringW kFolder(L"C:\\Users\\someone\\AppData\\Local\\Ostrell\\Thumbnails");
const CStringW kFile(L"C:\\Users\\someone\\Pictures\\Holiday 2009\\IMG_4711.JPG");
// The path of kFile with its five separators as forward slashes, so that the two can be compared
// in the same helper.
const CStringW kSlashed(L"C:/Users/someone/Pictures/Holiday 2009/IMG_4711.JPG");
const CStringW kLong(L"\\\\?\\C:\\Users\\someone\\Pictures\\Holiday 2009\\IMG_4711.JPG");

const CStringW kName(L"IMG_4711.JPG");

void BM_ConcatPathname(benchmark::State& s) { Measure(s, [] { return F::ConcatPathname(kFolder, kName); }); }
// A literal second part costs its own string.
void BM_ConcatPathnameLiteral(benchmark::State& s) {
  Measure(s, [] { return F::ConcatPathname(kFolder, L"IMG_4711.JPG"); });
}
// Both parts bring a backslash to the joint, and both are built before Measure so that their own
// allocations are not counted.
void BM_ConcatPathnameTrailingAndLeading(benchmark::State& s) {
  const CStringW folder = kFolder + L"\\";
  const CStringW name(L"\\IMG_4711.JPG");
  Measure(s, [&] { return F::ConcatPathname(folder, name); });
}
void BM_ConcatPathnameEmptySecond(benchmark::State& s) { Measure(s, [] { return F::ConcatPathname(kFolder, CStringW()); }); }
void BM_GetFilenameFromPath(benchmark::State& s) { Measure(s, [] { return F::GetFilenameFromPath(kFile); }); }
void BM_GetPathFromFilename(benchmark::State& s) { Measure(s, [] { return F::GetPathFromFilename(kFile); }); }
void BM_GetFileExtension(benchmark::State& s) { Measure(s, [] { return F::GetFileExtension(kFile); }); }
void BM_GetFilenameWithoutExtension(benchmark::State& s) {
  Measure(s, [] { return F::GetFilenameWithoutExtension(kFile); });
}
void BM_IsRelativePath(benchmark::State& s) { Measure(s, [] { return F::IsRelativePath(kFile); }); }
// kFile has backslashes only, so there is nothing to replace; the next benchmark has five
// separators to turn.
void BM_SetPathSeparatorUnchanged(benchmark::State& s) { Measure(s, [] { return F::SetPathSeparator(kFile, L'\\'); }); }
void BM_SetPathSeparatorTurned(benchmark::State& s) { Measure(s, [] { return F::SetPathSeparator(kSlashed, L'\\'); }); }
void BM_GetUnicodePathDrive(benchmark::State& s) { Measure(s, [] { return F::GetUnicodePath(kFile); }); }
void BM_GetUnicodePathSlashed(benchmark::State& s) { Measure(s, [] { return F::GetUnicodePath(kSlashed); }); }
void BM_GetUnicodePathAlreadyLong(benchmark::State& s) { Measure(s, [] { return F::GetUnicodePath(kLong); }); }
void BM_RemoveUnicodePath(benchmark::State& s) {
  Measure(s, [] {
    // The helper edits its argument in place, so each run needs a fresh string from the constant;
    // making it is part of the measured cost.
    CStringW p(kLong);
    F::RemoveUnicodePath(p);
    return p;
  });
}
void BM_EnsurePathSeparatorAtEnd(benchmark::State& s) {
  const CStringW separator(L"\\");
  Measure(s, [&] {
    // Without a new copy per run, the second iteration would find the separator already at the end
    // and measure a different case.
    CStringW p(kFolder);
    F::EnsurePathSeparatorAtEnd(p, separator);
    return p;
  });
}
const CStringW kUnderscore(L"_");

void BM_ReplaceInvalidCharsClean(benchmark::State& s) {
  Measure(s, [] {
    // Built from a literal in every run, so the string's own construction is in both this figure
    // and the dirty one, which keeps them comparable.
    CStringW name(L"Holiday 2009 - Beach.jpg");
    F::ReplaceInvalidChars(name, kUnderscore, false);
    return name;
  });
}
void BM_ReplaceInvalidCharsDirty(benchmark::State& s) {
  Measure(s, [] {
    // Holds three characters that Windows forbids in file names: the slash, the colon and the
    // question mark.
    CStringW name(L"AC/DC: Back in Black?.mp3");
    F::ReplaceInvalidChars(name, kUnderscore, false);
    return name;
  });
}
void BM_FileContentToStringUtf16(benchmark::State& s) {
  CVekBufMalloc buf;
  // Encodes 4096 characters, 8192 bytes of UTF-16 text, once before timing; the loop then only
  // decodes.
  F::StringToFileContent(CStringW(L'x', 4096), buf, EVekTextEncoding_Utf16LE, true);
  Measure(s, [&] { return F::FileContentToString(buf, EVekTextEncoding_Ansi); });
}

BENCHMARK(BM_ConcatPathname);
BENCHMARK(BM_ConcatPathnameLiteral);
BENCHMARK(BM_ConcatPathnameTrailingAndLeading);
BENCHMARK(BM_ConcatPathnameEmptySecond);
BENCHMARK(BM_GetFilenameFromPath);
BENCHMARK(BM_GetPathFromFilename);
BENCHMARK(BM_GetFileExtension);
BENCHMARK(BM_GetFilenameWithoutExtension);
BENCHMARK(BM_IsRelativePath);
BENCHMARK(BM_SetPathSeparatorUnchanged);
BENCHMARK(BM_SetPathSeparatorTurned);
BENCHMARK(BM_GetUnicodePathDrive);
BENCHMARK(BM_GetUnicodePathSlashed);
BENCHMARK(BM_GetUnicodePathAlreadyLong);
BENCHMARK(BM_RemoveUnicodePath);
BENCHMARK(BM_EnsurePathSeparatorAtEnd);
BENCHMARK(BM_ReplaceInvalidCharsClean);
BENCHMARK(BM_ReplaceInvalidCharsDirty);
BENCHMARK(BM_FileContentToStringUtf16);

}  // namespace

// Every heap allocation of the process is counted (strings allocate through operator new). Kept
// out of line so that the compiler never pairs an inlined malloc with an inlined free.
__attribute__((noinline)) void* operator new(std::size_t n) {
  // Counted before malloc, so a failed request counts too. The default operator new[] forwards
  // here and is included; direct malloc calls are not.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, so a zero-byte request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced together with the plain one, as both receive memory that came
// from malloc.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();

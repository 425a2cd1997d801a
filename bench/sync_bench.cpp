// Costs of the sync stand-ins: mutex waits (unnamed, named, recursive), critical sections,
// thread start-up and a token query.
#include <benchmark/benchmark.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "OrvWin.h"
#include "test/OrvSyncTest.h"

namespace {

// No other thread knows the mutex, so the infinite wait returns at once and the loop times the
// uncontended path. Each wait needs its release, as ownership is counted.
void BM_UnnamedMutexWaitRelease(benchmark::State& state) {
  HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitForSingleObject(h, INFINITE));
    ReleaseMutex(h);
  }
  CloseHandle(h);
}
BENCHMARK(BM_UnnamedMutexWaitRelease);

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  // The process id keeps two runs at the same time from sharing one mutex.
  const std::wstring name = L"Global\\orvbench-" + std::to_wstring(getpid());
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitForSingleObject(h, 1000));
    ReleaseMutex(h);
  }
  CloseHandle(h);
  // Closing the handle is followed by removing the shared memory segment by name, so that the run
  // leaves none behind.
  shm_unlink(OrvTestNamedMutexSegment(name.c_str()).c_str());
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_MutexRecursiveWait(benchmark::State& state) {
  // TRUE makes this thread the owner from the start, so each wait in the loop only raises and
  // lowers the recursion count.
  HANDLE h = CreateMutexW(nullptr, TRUE, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitForSingleObject(h, 0));
    ReleaseMutex(h);
  }
  // Gives back the ownership taken at creation; the releases in the loop balance only the waits
  // there.
  ReleaseMutex(h);
  CloseHandle(h);
}
BENCHMARK(BM_MutexRecursiveWait);

void BM_NamedMutexCreateExisting(benchmark::State& state) {
  const std::wstring name = L"Global\\orvbench-open-" + std::to_wstring(getpid());
  // Held through the loop, so that each creation inside opens the existing mutex instead of making
  // a new one.
  HANDLE keep = CreateMutexW(nullptr, FALSE, name.c_str());
  for (auto _ : state) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    CloseHandle(h);
  }
  CloseHandle(keep);
  shm_unlink(OrvTestNamedMutexSegment(name.c_str()).c_str());
}
BENCHMARK(BM_NamedMutexCreateExisting);

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  static CRITICAL_SECTION cs;
  // A function-local static is initialised exactly once, even when four threads arrive together;
  // the others wait until the section is ready.
  [[maybe_unused]] static const bool initialised = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
}
// One thread gives the cost without contention, four the cost of competing for the same section.
BENCHMARK(BM_CriticalSectionEnterLeave)->Threads(1)->Threads(4);

void BM_CreateThreadAndWait(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    // Waiting for the end makes a pass cover the thread's whole life and keeps threads from piling
    // up.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}
BENCHMARK(BM_CreateThreadAndWait);

void BM_TokenGroupsQuery(benchmark::State& state) {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Allocated once outside the loop, so only the query is timed.
  std::vector<BYTE> buf(256);
  for (auto _ : state) {
    DWORD n = 0;
    benchmark::DoNotOptimize(GetTokenInformation(token, TokenGroups, buf.data(), (DWORD)buf.size(), &n));
  }
  CloseHandle(token);
}
BENCHMARK(BM_TokenGroupsQuery);

}  // namespace

BENCHMARK_MAIN();

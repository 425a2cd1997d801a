// Warm activation: CoCreateInstance of the test COM server through the registry (module loaded,
// class object kept by the module), through the in-process class table, and the HGLOBAL stream
// that encoders write into.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"
#include "../tests/unit/com/testserver/OrvComTestServer.h"
#include "../tests/unit/com/testserver/OrvComTestServerAids.h"

namespace {

class Fake : public OrvTestObject<IOrvTestServer> {
 public:
  STDMETHODIMP GetValue(LONG* value, LONG*) override {
    *value = 7;
    return S_OK;
  }
  STDMETHODIMP Fail(HRESULT hr, LPCOLESTR) override { return hr; }
};

// Only main's OrvScopedClassOverride ties this id to a factory, so BM_CoCreateInstance_ClassTable
// depends on that object being alive during the run.
const CLSID kFakeClsid = orv::GuidFromLiteral("4C1D2E3F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");

// Interface pointers obtained inside a scope must be released before it ends. main holds one
// around the whole run, so a benchmark's scope on the main thread only nests in it; the extra
// threads of a threaded run enter COM through their own.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

void CreateAndRelease(benchmark::State& state, REFCLSID clsid) {
  ComScope com;
  for (auto _ : state) {
    IOrvTestServer* p = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IOrvTestServer), (void**)&p);
    // The loop must be left here: p is still null after a failure, and the Release below would
    // dereference it.
    if (FAILED(hr)) {
      state.SkipWithError("CoCreateInstance failed");
      break;
    }
    p->Release();
  }
}

void BM_CoCreateInstance_Registry(benchmark::State& state) { CreateAndRelease(state, CLSID_OrvTestServer); }
BENCHMARK(BM_CoCreateInstance_Registry);
// Eight threads run CreateAndRelease at once, and wall time rather than CPU time is the measure.
BENCHMARK(BM_CoCreateInstance_Registry)->Threads(8)->UseRealTime();

void BM_CoCreateInstance_ClassTable(benchmark::State& state) { CreateAndRelease(state, kFakeClsid); }
BENCHMARK(BM_CoCreateInstance_ClassTable);

void BM_CoGetClassObject_Registry(benchmark::State& state) {
  ComScope com;
  for (auto _ : state) {
    IClassFactory* f = nullptr;
    if (FAILED(CoGetClassObject(CLSID_OrvTestServer, CLSCTX_ALL, nullptr, __uuidof(IClassFactory), (void**)&f))) {
      state.SkipWithError("CoGetClassObject failed");
      break;
    }
    f->Release();
  }
}
BENCHMARK(BM_CoGetClassObject_Registry);

// An encoder's pattern: many small writes into a stream over a new block.
void BM_HGlobalStream_Write(benchmark::State& state) {
  const ULONG chunk = (ULONG)state.range(0);
  const std::vector<uint8_t> bytes(chunk, 0x5A);
  constexpr size_t kTotal = 1 << 20;
  for (auto _ : state) {
    IStream* s = nullptr;
    // TRUE makes the final Release free the block as well, so each pass includes allocation and
    // freeing.
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    // Both registered sizes divide kTotal (1048576) exactly: 64 gives 16384 writes, 4096 gives
    // 256. A size that does not would write past kTotal and make the byte count below too low; 0
    // would never end the loop.
    for (size_t written = 0; written < kTotal; written += chunk) s->Write(bytes.data(), chunk, nullptr);
    s->Release();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_HGlobalStream_Write)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  // A private registry with the test server registered by its own DllRegisterServer.
  char dirTemplate[] = "/tmp/orv-activation-bench-XXXXXX";
  // mkdtemp fills in the name inside dirTemplate and returns that same array, so dir is valid only
  // while the array lives.
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  setenv("ORV_REGISTRY_DIR", (std::string(dir) + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  OrvTestResetPlatformState();

  int code = 0;
  {
    ComScope com;
    const std::wstring server = orv::Utf8ToWide(OrvComTestServerPath());
    const HRESULT hr = OrvRegisterModule(server.c_str());
    if (FAILED(hr)) {
      std::fprintf(stderr, "cannot register %s: 0x%08X\n", OrvComTestServerPath().c_str(), (unsigned)hr);
      code = 1;
    }
    // The order of declaration matters: the override is destroyed before the factory it refers to,
    // and both before ComScope leaves COM.
    OrvCountingClassFactory<Fake> factory;
    OrvScopedClassOverride fake(kFakeClsid, &factory);
    if (code == 0) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ec;
  // With the error_code overload a failed removal neither throws nor changes the exit code.
  std::filesystem::remove_all(dir, ec);
  return code;
}

// The image plug-in in-process, as the generator's workers run it: OrvThumbnailImage created
// through COM from the registered component, one plug-in object per worker thread, Generate called
// with a media item whose "URI" names the file.
//
//   BM_Set50/workers:N   the 50 JPEGs of 12 MP in set50/, all three sizes at quality 80, by N
//                        workers in one process sharing the files; images/s and the process's
//                        peak resident memory
//   BM_Set50FirstPass/workers:4  the same once, in a fresh process (run it alone)
//   BM_Draft12MP         the draft of a 12 MP photo that carries an EXIF thumbnail
//   BM_Camera18MP        the three sizes of the 17.9 MP progressive camera photo
//
// The corpus is the folder bench/make-corpus.sh builds: $ORV_BENCH_CORPUS, else
// ${TMPDIR:-/tmp}/corpus. scripts/bench.sh runs each benchmark in a process of its own, so that
// the peak memory belongs to that run alone, alternating with the command-line anchors.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

// Given by bench/component.cmake; without the component the driver only reports that.
#ifndef ORV_COMPONENT_MODULE
#define ORV_COMPONENT_MODULE ""
#endif
#ifndef ORV_ITEMS_MODULE
#define ORV_ITEMS_MODULE ""
#endif

namespace {

struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

std::string CorpusDir() {
  if (const char* dir = std::getenv("ORV_BENCH_CORPUS")) return dir;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/corpus";
}

// "/a/b.jpg" as the component's items carry it: "C:\a\b.jpg".
std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path = L"C:" + orv::Utf8ToWide(linuxPath);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::vector<std::wstring> Set50() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir() + "/set50", ec))
    if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::wstring> paths;
  for (const std::string& f : files) paths.push_back(WindowsPath(f));
  return paths;
}

// A media item as the worker hands it to the plug-in.
IOrvItemPtr MediaItem(const std::wstring& path) {
  IOrvItemPtr item;
  if (FAILED(item.CreateInstance(CLSID_OrvItem))) return nullptr;
  item->PutGUID(L"{6B1A9E3C-0000-4000-8000-ABCDEF012345}");
  IOrvPropertiesPtr p = item->GetProperties();
  p->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(L"image/jpeg"));
  p->SetValue(L"URI", ORV_NS_METADATA, _variant_t(path.c_str()));
  p->SetValue(L"LastModifiedDate", ORV_NS_METADATA, _variant_t(45123.5, VT_DATE));
  return item;
}

IOrvThumbnailPtr NewPlugin() {
  IOrvThumbnailPtr plugin;
  plugin.CreateInstance(CLSID_OrvThumbnailImage);
  return plugin;
}

// The number of thumbnail items of one call, or -1 when the call failed.
LONG GenerateOne(IOrvThumbnail* plugin, IOrvItem* item, LONG flags) {
  IOrvEnum* out = nullptr;
  _variant_t v((int32_t)flags);
  if (FAILED(plugin->raw_Generate(item, v, &out))) return -1;
  if (!out) return 0;
  const LONG count = out->GetCount();
  out->Release();
  return count;
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_maxrss / 1024.0;
}

void BM_Set50(benchmark::State& state) {
  const int workers = (int)state.range(0);
  const std::vector<std::wstring> paths = Set50();
  if (paths.size() != 50) {
    state.SkipWithError(("set50 not found in " + CorpusDir() + " (run bench/make-corpus.sh)").c_str());
    return;
  }
  // Each worker its own plug-in object and items, as each generator worker has its own handler.
  std::vector<IOrvThumbnailPtr> plugins;
  std::vector<std::vector<IOrvItemPtr>> items(workers);
  {
    ComScope com;
    for (int w = 0; w < workers; ++w) {
      plugins.push_back(NewPlugin());
      if (!plugins.back()) {
        state.SkipWithError("cannot create OrvThumbnailImage");
        return;
      }
      for (const std::wstring& path : paths) items[w].push_back(MediaItem(path));
    }
  }
  std::atomic<long> failures{0}, thumbnails{0};
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        ComScope com;
        for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
          const LONG n = GenerateOne(plugins[w], items[w][i], 0);
          if (n != 3) failures.fetch_add(1);
          if (n > 0) thumbnails.fetch_add(n);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  if (failures.load()) state.SkipWithError("a picture did not give three thumbnails");
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)paths.size());
  state.counters["images_per_s"] =
      benchmark::Counter((double)state.iterations() * (double)paths.size(), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = PeakResidentMiB();
  ComScope com;
  items.clear();
  plugins.clear();
}
BENCHMARK(BM_Set50)->ArgName("workers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
// One pass in a process that has done nothing else yet, as a command-line client makes it.
BENCHMARK(BM_Set50)
    ->Name("BM_Set50FirstPass")
    ->ArgName("workers")
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_OneFile(benchmark::State& state, const std::string& relative, LONG flags, LONG expected) {
  const std::string file = CorpusDir() + "/" + relative;
  if (!std::filesystem::exists(file)) {
    state.SkipWithError((file + " not found (run bench/make-corpus.sh)").c_str());
    return;
  }
  ComScope com;
  IOrvThumbnailPtr plugin = NewPlugin();
  IOrvItemPtr item = MediaItem(WindowsPath(file));
  if (!plugin || !item) {
    state.SkipWithError("cannot create the plug-in or the item");
    return;
  }
  for (auto _ : state) {
    if (GenerateOne(plugin, item, flags) != expected) {
      state.SkipWithError("unexpected number of thumbnails");
      break;
    }
  }
  state.counters["peak_MiB"] = PeakResidentMiB();
}

void BM_Draft12MP(benchmark::State& state) { BM_OneFile(state, "gen/photo_12mp.jpg", EOrvGenerateFlags_DraftThumbnail, 1); }
BENCHMARK(BM_Draft12MP)->Unit(benchmark::kMicrosecond);

void BM_Camera18MP(benchmark::State& state) { BM_OneFile(state, "gen/photo_18mp_camera.jpg", 0, 3); }
BENCHMARK(BM_Camera18MP)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private registry with the item library and the component registered by their own
  // DllRegisterServer.
  char dirTemplate[] = "/tmp/orv-thumbnail-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  setenv("ORV_REGISTRY_DIR", (std::string(dir) + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("ORV_EVENTLOG_FILE", (std::string(dir) + "/eventlog.log").c_str(), 1);
  OrvTestResetPlatformState();

  int code = 0;
  {
    ComScope com;
    for (const char* module : {ORV_ITEMS_MODULE, ORV_COMPONENT_MODULE}) {
      const HRESULT hr = OrvRegisterModule(orv::Utf8ToWide(module).c_str());
      if (FAILED(hr)) {
        std::fprintf(stderr, "cannot register %s: 0x%08X\n", module, (unsigned)hr);
        code = 1;
      }
    }
    if (code == 0) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}

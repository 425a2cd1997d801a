// The data store at scale: a thumbnail store of 100,000 items with three thumbnail records each
// (about 20 KB of JPEG-sized data per item), built once per run. Measured, with the median of
// single operations in the counters:
//   BM_StoreThreeThumbnails   one item's three thumbnails replaced in one transaction, as the
//                             generator stores them (query, three removals, three additions)
//   BM_QueryIn100             Thumbnail.ItemGUID in (...) for 100 GUIDs: 300 whole records (the
//                             call; releasing the result is not timed)
//   BM_OpenStore              a new store object opened on the store (no other object open), and
//                             the same with the component's schema import after it
//   BM_DatabaseSize           the database's bytes against the raw bytes of the values it holds
// ORV_DATASTORE_BENCH_ITEMS sets another number of items (for a quick run).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

namespace {

struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

const _bstr_t kNs(ORV_NS_THUMBNAIL);
const size_t kSizes[3] = {12000, 5500, 2500};  // 256, 128 and 64 pixels wide: about 20 KB
const UINT kWidths[3] = {256, 128, 64};

std::string g_folder;  // the thumbnail store, Linux form
int g_items = 100000;
uint64_t g_rawBytes = 0;  // the bytes of every value stored (GUID texts, numbers, texts, blobs)
double g_buildSeconds = 0;

std::wstring ItemGuid(int n) { return OrvFormatW(L"{%08X-0000-4000-8000-%012X}", n, n * 7 + 1); }

std::wstring SchemaXml() {
  const std::wstring t = ORV_NS_THUMBNAIL;
  std::wstring xml = L"<?xml version=\"1.0\" encoding=\"utf-8\"?><schema><schematype name=\"Thumbnail\" root=\"true\">";
  xml += L"<property name=\"GUID\" namespace=\"" ORV_NS_METADATA L"\" type=\"guid\" canbenull=\"false\"/>";
  const wchar_t* props[][3] = {{L"ItemGUID", L"guid", L"false"}, {L"LastModifiedDate", L"date", L"false"},
                               {L"Source", L"string", L"true"},  {L"Format", L"string", L"false"},
                               {L"Size", L"int", L"false"},      {L"Data", L"blob", L"false"},
                               {L"Width", L"int", L"true"},      {L"Height", L"int", L"true"}};
  for (auto& p : props)
    xml += L"<property name=\"" + std::wstring(p[0]) + L"\" namespace=\"" + t + L"\" type=\"" + p[1] +
           L"\" canbenull=\"" + p[2] + L"\"/>";
  xml += L"<property name=\"Draft\" namespace=\"" + t + L"\" type=\"bool\" default=\"false\"/>";
  xml += L"<index><property name=\"ItemGUID\"/></index></schematype></schema>";
  return xml;
}

_variant_t Bytes(size_t n, uint32_t seed) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)n);
  uint32_t x = seed * 2654435761u + 1;
  auto* p = static_cast<unsigned char*>(sa->pvData);
  for (size_t i = 0; i < n; ++i) {  // incompressible, like JPEG data
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = (unsigned char)x;
  }
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  return _variant_t(v, false);
}

_variant_t Typed(VARTYPE vt, int64_t value) {
  VARIANT v;
  VariantInit(&v);
  v.llVal = value;
  v.vt = vt;
  if (vt == VT_UINT) v.uintVal = (UINT)value;
  return _variant_t(v, false);
}

IOrvItemPtr Thumbnail(const std::wstring& item, int size, uint32_t seed) {
  IOrvItemPtr t;
  t.CreateInstance(CLSID_OrvItem);
  IOrvPropertiesPtr p = t->GetProperties();
  VARIANT date;
  date.vt = VT_DATE;
  date.date = 45000.5;
  p->SetValue(L"ItemGUID", kNs, _variant_t(item.c_str()));
  p->SetValue(L"LastModifiedDate", kNs, date);
  p->SetValue(L"Source", kNs, _variant_t(L"OrvPlatform"));
  p->SetValue(L"Format", kNs, _variant_t(L"image/jpeg"));
  p->SetValue(L"Size", kNs, Typed(VT_I8, (int64_t)kSizes[size]));
  p->SetValue(L"Data", kNs, Bytes(kSizes[size], seed));
  p->SetValue(L"Width", kNs, Typed(VT_UINT, kWidths[size]));
  p->SetValue(L"Height", kNs, Typed(VT_UINT, kWidths[size] * 3 / 4));
  return t;
}

// The raw bytes of one thumbnail record: its GUID text and every value (numbers as 8 bytes).
uint64_t RawBytes(int size) {
  return 38 /*GUID*/ + 38 /*ItemGUID*/ + 8 /*date*/ + 11 /*Source*/ + 10 /*Format*/ + 8 /*Size*/ + kSizes[size] + 8 +
         8 /*Width, Height*/ + 8 /*Draft*/;
}

IOrvDataStorePtr Open() {
  IOrvDataStorePtr store;
  if (FAILED(store.CreateInstance(CLSID_OrvDataStore))) return nullptr;
  VARIANT flags;
  flags.vt = VT_INT;
  flags.intVal = 318;
  if (FAILED(store->raw_Open(_variant_t(orv::Utf8ToWide(g_folder).c_str()), flags, _variant_t(L"bench"))))
    return nullptr;
  return store;
}

// The generator's StoreThumbnails: the item's old records go and three new ones come, in one
// transaction.
bool StoreThumbnails(IOrvDataStore* store, const std::wstring& item, const IOrvItemPtr (&thumbnails)[3]) {
  if (FAILED(store->GetTransaction()->raw_Begin())) return false;
  bool ok = true;
  IOrvEnum* old = nullptr;
  const std::wstring cond = L"Thumbnail.ItemGUID = \"" + item + L"\"";
  ok = SUCCEEDED(store->raw_Query(_bstr_t(L"Thumbnail.GUID"), _variant_t(cond.c_str()), vtMissing, &old));
  if (ok) {
    IOrvEnumPtr records(old, false);
    const LONG n = records->GetCount();
    for (LONG i = 0; ok && i < n; ++i) ok = SUCCEEDED(store->raw_RemoveItem(records->Item(Typed(VT_INT, i)).pdispVal));
  }
  for (int s = 0; ok && s < 3; ++s) ok = SUCCEEDED(store->raw_AddItem(thumbnails[s], vtMissing, nullptr));
  if (ok) return SUCCEEDED(store->GetTransaction()->raw_Commit());
  store->GetTransaction()->raw_Rollback();
  return false;
}

bool BuildStore() {
  const auto start = std::chrono::steady_clock::now();
  IOrvDataStorePtr store = Open();
  if (!store) return false;
  if (FAILED(store->GetSchemaManager()->raw_ImportSchema(_bstr_t(SchemaXml().c_str())))) return false;
  const int batch = 500;
  for (int first = 0; first < g_items; first += batch) {
    if (FAILED(store->GetTransaction()->raw_Begin())) return false;
    IOrvEnumPtr records;
    records.CreateInstance(CLSID_OrvEnum);
    for (int i = first; i < std::min(g_items, first + batch); ++i)
      for (int s = 0; s < 3; ++s) {
        VARIANT v;
        v.vt = VT_DISPATCH;
        IOrvItemPtr t = Thumbnail(ItemGuid(i), s, (uint32_t)(i * 3 + s));
        v.pdispVal = t;
        records->Add(v);
        g_rawBytes += RawBytes(s);
      }
    if (FAILED(store->raw_AddItem(records, vtMissing, nullptr))) return false;
    if (FAILED(store->GetTransaction()->raw_Commit())) return false;
  }
  g_buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

// The calling thread's CPU time in microseconds (the machine may be shared: wall time then also
// counts other processes' turns).
double CpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// Medians of single operations: wall time and the thread's CPU time.
void Report(benchmark::State& state, std::vector<double>& us, std::vector<double>& cpu) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_ms"] = us[us.size() / 2] / 1000.0;
  state.counters["p90_ms"] = us[us.size() * 9 / 10] / 1000.0;
  state.counters["cpu_median_ms"] = cpu[cpu.size() / 2] / 1000.0;
}

void BM_StoreThreeThumbnails(benchmark::State& state) {
  ComScope com;
  IOrvDataStorePtr store = Open();
  if (!store) return state.SkipWithError("open failed");
  std::mt19937 rng(42);
  std::vector<double> us, cpu;
  uint32_t seed = 1u << 30;
  for (auto _ : state) {
    // The plug-ins' thumbnails are made before; storing them is what is timed.
    const std::wstring item = ItemGuid((int)(rng() % (uint32_t)g_items));
    seed += 3;
    const IOrvItemPtr thumbnails[3] = {Thumbnail(item, 0, seed), Thumbnail(item, 1, seed + 1),
                                       Thumbnail(item, 2, seed + 2)};
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuMicros();
    if (!StoreThumbnails(store, item, thumbnails)) return state.SkipWithError("StoreThumbnails failed");
    cpu.push_back(CpuMicros() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_StoreThreeThumbnails)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_QueryIn100(benchmark::State& state) {
  ComScope com;
  IOrvDataStorePtr store = Open();
  if (!store) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  std::vector<double> us, cpu;
  for (auto _ : state) {
    std::wstring list;
    std::vector<int> picked;
    while (picked.size() < 100) {
      const int n = (int)(rng() % (uint32_t)g_items);
      if (std::find(picked.begin(), picked.end(), n) != picked.end()) continue;
      picked.push_back(n);
      if (picked.size() > 1) list += L",";
      list += L"\"" + ItemGuid(n) + L"\"";
    }
    const std::wstring cond = L"Thumbnail.ItemGUID in (" + list + L")";
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuMicros();
    IOrvEnum* out = nullptr;
    if (FAILED(store->raw_Query(_bstr_t(L"Thumbnail"), _variant_t(cond.c_str()), vtMissing, &out)))
      return state.SkipWithError("query failed");
    cpu.push_back(CpuMicros() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    LONG n = 0;
    out->raw_GetCount(&n);
    out->Release();  // the caller's business, not the query's
    if (n != 300) return state.SkipWithError("not 300 records");
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_QueryIn100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenStore(benchmark::State& state) {
  ComScope com;
  const bool withSchema = state.range(0) != 0;
  const _bstr_t schema(SchemaXml().c_str());
  std::vector<double> us, cpu;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuMicros();
    IOrvDataStorePtr store = Open();
    if (!store) return state.SkipWithError("open failed");
    if (withSchema && FAILED(store->GetSchemaManager()->raw_ImportSchema(schema)))
      return state.SkipWithError("import failed");
    cpu.push_back(CpuMicros() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    store = nullptr;  // the next open is a first one again
  }
  Report(state, us, cpu);
}
BENCHMARK(BM_OpenStore)->Arg(0)->Arg(1)->ArgNames({"schema"})->Unit(benchmark::kMillisecond);

void BM_DatabaseSize(benchmark::State& state) {
  // Every connection is closed by now, so the WAL is folded into the database.
  struct stat db {};
  struct stat wal {};
  stat((g_folder + "/store.sqlite").c_str(), &db);
  if (stat((g_folder + "/store.sqlite-wal").c_str(), &wal) != 0) wal.st_size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.st_size);
  state.counters["db_MB"] = (double)(db.st_size + wal.st_size) / 1e6;
  state.counters["raw_MB"] = (double)g_rawBytes / 1e6;
  state.counters["ratio"] = (double)(db.st_size + wal.st_size) / (double)g_rawBytes;
  state.counters["items"] = g_items;
  state.counters["build_s"] = g_buildSeconds;
}
BENCHMARK(BM_DatabaseSize)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("ORV_DATASTORE_BENCH_ITEMS")) g_items = std::max(100, std::atoi(n));
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-datastore-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate.data());
  if (!dir) return 1;
  setenv("ORV_REGISTRY_DIR", (std::string(dir) + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  OrvTestResetPlatformState();
  g_folder = std::string(dir) + "/Thumbnail";

  int code = 0;
  {
    ComScope com;
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE}) {
      const HRESULT hr = OrvRegisterModule(orv::Utf8ToWide(module).c_str());
      if (FAILED(hr)) {
        std::fprintf(stderr, "cannot register %s: 0x%08X\n", module, (unsigned)hr);
        code = 1;
      }
    }
    if (code == 0) {
      std::fprintf(stderr, "building a store of %d items with 3 thumbnails each in %s...\n", g_items, g_folder.c_str());
      if (!BuildStore()) {
        std::fprintf(stderr, "building the store failed\n");
        code = 1;
      } else {
        std::fprintf(stderr, "built in %.1f s\n", g_buildSeconds);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}

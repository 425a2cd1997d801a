// The generator through COM, with a fake plug-in of this executable that costs nothing (three
// small thumbnail items per call), registered in a temporary registry:
//
//   BM_Generate1000    IOrvThumbnailGenerator::Generate of 1,000 request items: the call alone,
//                      which only queues (the workers start on the first items while it runs);
//                      between calls the workers finish the batch, untimed
//   BM_StoreAndAnnounce/N   N items queued by one Generate, timed until the four workers have
//                      stored every item's thumbnails (one transaction each) and a subscriber has
//                      received every thumbnail event: items per second
//
// The store is a SQLite store in a temporary folder, so its single writer is the cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvEvents.h"
#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

#ifndef ORV_COMPONENT_MODULE
// The build may define each module's path; these fallbacks only keep the file compiling without
// them.
#define ORV_COMPONENT_MODULE ""
#endif
#ifndef ORV_ITEMS_MODULE
#define ORV_ITEMS_MODULE ""
#endif
#ifndef ORV_EVENTS_MODULE
#define ORV_EVENTS_MODULE ""
#endif
#ifndef ORV_DATASTORE_MODULE
#define ORV_DATASTORE_MODULE ""
#endif

namespace {

// The same GUID is spelled out again in the plug-in's registry key in main; the two must stay
// equal.
ORV_DEFINE_GUID(CLSID_BenchPlugin, "6E0A7E57-00B0-4D0C-9A11-0000000000B0");
// Used twice, as the type the plug-in is registered for and as the ItemType of each request item,
// so that the requests match the plug-in.
constexpr wchar_t kType[] = L"image/x-bench";

struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

std::string g_dir;         // the temporary folder, Linux form
std::wstring g_storePath;  // the data-store path, Windows form
// Never reset, so items stay new to the store across iterations and across both benchmarks.
int g_nextGuid = 0;

// A distinct GUID text for each n: 10 gives {0000000A-0000-4000-8000-000000000047}, since 10 * 7 +
// 1 is 71, or 47 in hexadecimal.
std::wstring Guid(int n) { return OrvFormatW(L"{%08X-0000-4000-8000-%012X}", n, n * 7 + 1); }

_variant_t Bytes(size_t n) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)n);
  // A fixed pattern that wraps at 256: byte 9 is 279 - 256 = 23.
  for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(sa->pvData)[i] = (unsigned char)(i * 31);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  // Passing false attaches the array instead of copying it, so the returned variant owns the
  // SAFEARRAY and destroys it.
  return _variant_t(v, false);
}

// ---------------------------------------------------------------- the plug-in that costs nothing
class BenchPlugin final : public OrvTestObject<IOrvThumbnail> {
 public:
  // Builds its answer from the item's GUID alone and opens no file. The result is handed over only
  // once all three thumbnails are in it; on an error the caller's pointer stays null.
  STDMETHODIMP raw_Generate(IOrvItem* piItem, VARIANT, IOrvEnum** ppiEnum) override {
    if (!ppiEnum) return E_POINTER;
    *ppiEnum = nullptr;
    try {
      const _bstr_t guid = IOrvItemPtr(piItem)->GetGUID();
      IOrvEnumPtr result(CLSID_OrvEnum);
      // The height is half the width, so the sizes are 256 x 128, 128 x 64 and 64 x 32.
      for (int32_t width : {256, 128, 64}) {
        IOrvItemPtr t(CLSID_OrvItem);
        IOrvPropertiesPtr p = t->GetProperties();
        // Ties the thumbnail to the request item it was made for.
        p->SetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS, _variant_t(guid));
        VARIANT date;
        VariantInit(&date);
        // The type is set by hand because a plain double would become a VT_R8 variant, not a date.
        date.vt = VT_DATE;
        date.date = 45000.5;
        p->SetValue(THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, _variant_t(date));
        p->SetValue(THUMBNAIL_PROPERTY_FORMAT, THUMBNAIL_NS, _variant_t(L"image/jpeg"));
        p->SetValue(THUMBNAIL_PROPERTY_SIZE, THUMBNAIL_NS, _variant_t((int32_t)32));
        p->SetValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS, Bytes(32));
        p->SetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, _variant_t(width));
        p->SetValue(THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS, _variant_t(width / 2));
        // The cast to IDispatch selects the _variant_t constructor for an object, which takes its
        // own reference; t can then go out of scope.
        result->Add(_variant_t(static_cast<IDispatch*>(t.GetInterfacePtr())));
      }
      *ppiEnum = result.Detach();
      return S_OK;
    } catch (const _com_error& e) {
      // The smart-pointer wrappers throw on a failed HRESULT. It is turned back into a return
      // value here, so no C++ exception crosses the COM boundary.
      return e.Error();
    }
  }
  STDMETHODIMP raw_QueryCapability(LONG, VARIANT_BOOL* pbRetVal) override {
    if (!pbRetVal) return E_POINTER;
    *pbRetVal = VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_RequiredProperties(IOrvProperties** ppiRetVal) override {
    if (ppiRetVal) *ppiRetVal = nullptr;
    return E_NOTIMPL;
  }
};

// ---------------------------------------------------------------- a counting subscriber
class CountingSink final : public IOrvEventSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IOrvEventSink)) {
      *ppv = static_cast<IOrvEventSink*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The counts are constants because the sink is a member of Rig and is not freed through COM;
  // QueryInterface can therefore skip AddRef.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    std::lock_guard<std::mutex> hold(m_);
    ++count_;
    // The sink does not know what number is being waited for, so it wakes the waiter on each event
    // and lets the predicate in WaitFor decide.
    cv_.notify_all();
    return S_OK;
  }
  // Waits until `n` events have come since the last Reset; false after a minute.
  bool WaitFor(long n) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, std::chrono::minutes(1), [&] { return count_ >= n; });
  }
  // Must come before the Generate call it serves. Workers can announce items while that call is
  // still running, and a later reset would discard those events and leave WaitFor to time out.
  void Reset() {
    std::lock_guard<std::mutex> hold(m_);
    count_ = 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_ = 0;
};

// The request text of `n` new items (complete: the store is not asked).
std::wstring RequestXml(int n) {
  // Builds the items through COM and lets the enumeration write its own XML, so the text has the
  // form the library itself produces.
  IOrvEnumPtr requests(CLSID_OrvEnum);
  for (int i = 0; i < n; ++i) {
    IOrvItemPtr item(CLSID_OrvItem);
    const std::wstring guid = Guid(g_nextGuid++);
    item->PutGUID(guid.c_str());
    IOrvPropertiesPtr p = item->GetProperties();
    p->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(kType));
    // Only a plausible path: nothing here creates the file, and the plug-in does not read it.
    p->SetValue(L"URI", ORV_NS_METADATA, _variant_t((L"C:\\media\\" + guid + L".jpg").c_str()));
    requests->Add(_variant_t(static_cast<IDispatch*>(item.GetInterfacePtr())));
  }
  const _bstr_t xml = requests->GetXML();
  return std::wstring((const wchar_t*)xml, xml.length());
}

// One generator on the store for the whole run, and its subscriber.
struct Rig {
  IOrvThumbnailGeneratorPtr generator;
  CountingSink sink;
  bool ok = false;

  // Each failure returns early with ok still false; only a successful Advise, the last step, sets
  // it. The benchmarks and main test ok before using the generator.
  Rig() {
    if (FAILED(generator.CreateInstance(CLSID_OrvThumbnailGenerator))) return;
    if (FAILED(generator->raw_Init(_bstr_t(g_storePath.c_str()), vtMissing))) return;
    // This constructor queries for the interface and leaves the pointer null when it is not
    // supported, hence the test of container below.
    IConnectionPointContainerPtr container(generator);
    IConnectionPoint* point = nullptr;
    if (!container || FAILED(container->FindConnectionPoint(IID_IOrvEventSink, &point))) return;
    DWORD cookie = 0;
    ok = SUCCEEDED(point->Advise(&sink, &cookie));
    // FindConnectionPoint returned an owned reference in a raw pointer, so it is released by hand.
    point->Release();
  }
};

// Points at the Rig on main's stack, and only while that object exists.
Rig* g_rig = nullptr;

void BM_Generate1000(benchmark::State& state) {
  if (!g_rig || !g_rig->ok) {
    state.SkipWithError("no generator");
    return;
  }
  ComScope com;
  for (auto _ : state) {
    const std::wstring xml = RequestXml(1000);
    g_rig->sink.Reset();
    // The text and its BSTR copy are made before the clock is read, so building 1,000 items is not
    // part of the measured time.
    const _bstr_t text(xml.c_str());
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = g_rig->generator->raw_Generate(text, vtMissing);
    const auto stop = std::chrono::steady_clock::now();
    // Reports only the span of the call; the wait below falls outside it.
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (FAILED(hr)) {
      state.SkipWithError("Generate failed");
      return;
    }
    // The batch is stored before the next call, so each call finds an empty queue.
    if (!g_rig->sink.WaitFor(1000)) {
      state.SkipWithError("the batch was not stored");
      return;
    }
  }
  state.counters["items"] = 1000;
}
// The count is fixed because the timed call is only a small part of each round: left to choose,
// the library would add iterations until the short calls summed to its minimum time, each with an
// untimed batch to store. Ten rounds store 10,000 items.
BENCHMARK(BM_Generate1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StoreAndAnnounce(benchmark::State& state) {
  if (!g_rig || !g_rig->ok) {
    state.SkipWithError("no generator");
    return;
  }
  ComScope com;
  const int n = (int)state.range(0);
  for (auto _ : state) {
    // Making the request text is kept out of the timing, as is clearing the sink's count.
    state.PauseTiming();
    const std::wstring xml = RequestXml(n);
    g_rig->sink.Reset();
    state.ResumeTiming();
    // A failed Generate skips the wait, so it does not cost the full minute. The number waited for
    // is that of the items, although the plug-in returns three thumbnails for each.
    if (FAILED(g_rig->generator->raw_Generate(_bstr_t(xml.c_str()), vtMissing)) || !g_rig->sink.WaitFor(n)) {
      state.SkipWithError("the items were not stored");
      return;
    }
  }
  // Three iterations of 2,000 make 6,000 items, divided by the elapsed time.
  state.SetItemsProcessed(state.iterations() * n);
}
// Real time is needed because the storing happens on worker threads, whose CPU time is not in this
// thread's own.
BENCHMARK(BM_StoreAndAnnounce)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

bool Register(const char* module) {
  const HRESULT hr = OrvRegisterModule(orv::Utf8ToWide(module).c_str());
  if (FAILED(hr)) std::fprintf(stderr, "cannot register %s: 0x%08X\n", module, (unsigned)hr);
  return SUCCEEDED(hr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-generator-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate.data());
  if (!dir) return 1;
  // A copy of its own, since dir points into dirTemplate's buffer.
  g_dir = dir;
  setenv("ORV_REGISTRY_DIR", (g_dir + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  setenv("ORV_EVENTLOG_FILE", (g_dir + "/eventlog.log").c_str(), 1);
  OrvTestResetPlatformState();
  // A folder /tmp/orv-generator-bench-abc123 becomes C:\tmp\orv-generator-bench-abc123\store once
  // the loop below has turned the slashes.
  g_storePath = L"C:" + orv::Utf8ToWide(g_dir) + L"\\store";
  for (wchar_t& c : g_storePath)
    if (c == L'/') c = L'\\';

  int code = 0;
  {
    ComScope com;
    // The loop goes on after a failure, so one run names each module that could not be registered.
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE, ORV_COMPONENT_MODULE})
      if (!Register(module)) code = 1;
    OrvCountingClassFactory<BenchPlugin> factory;
    // Declared after the factory, so the override ends before the factory it points to is
    // destroyed, and outside the Rig's block, so it is in force for the generator's whole life.
    OrvScopedClassOverride over(CLSID_BenchPlugin, &factory);
    // The plug-in's registration, and the item store the generator opens.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        L"Software\\Ostrell\\OrvPlatform\\ThumbnailPlugins\\{6E0A7E57-00B0-4D0C-9A11-0000000000B0}", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      // The size is in bytes and includes the terminating null, as REG_SZ data should: 14 wide
      // characters for the 13 of the type.
      RegSetValueExW(key, L"SupportedMIMEs", 0, REG_SZ, reinterpret_cast<const BYTE*>(kType), sizeof kType);
      RegCloseKey(key);
    }
    IOrvDataStorePtr items;
    if (code == 0 && FAILED(items.CreateInstance(CLSID_OrvDataStore))) code = 1;
    // Opened with the create flag before the Rig is made, because the generator is initialised on
    // this same path. The object stays open until after the Rig is gone.
    if (code == 0 && FAILED(items->raw_Open(_variant_t(g_storePath.c_str()),
                                            _variant_t((int32_t)ORV_DATASTORE_OPEN_CREATE, VT_INT), vtMissing)))
      code = 1;
    if (code == 0) {
      Rig rig;
      g_rig = &rig;
      if (!rig.ok) {
        std::fprintf(stderr, "the generator could not be made\n");
        code = 1;
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
      }
      // Cleared before the Rig leaves its scope, so the global does not dangle.
      g_rig = nullptr;
    }
  }
  std::error_code ec;
  // Placed after the block so that the store, the override and COM are closed before their files
  // go. A failed removal is ignored and does not change the exit code.
  std::filesystem::remove_all(g_dir, ec);
  return code;
}

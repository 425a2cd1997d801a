// The service answering from its store: GetThumbnails through COM for an enumeration of 100 items
// whose thumbnails (the three sizes each, with JPEG-sized data) are stored and up to date, so
// nothing is queued.
//
//   BM_GetThumbnailsStored/size:2   the 128-pixel thumbnail of each item (100 records back)
//   BM_GetThumbnailsStored/size:0   every stored thumbnail (300 records back)
//
// The platform's modules and the component are registered into a private registry by their own
// DllRegisterServer; the stores live in a private folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvDataStore.h"
#include "OrvFormat.h"
#include "OrvItems.h"
#include "OrvNamespaces.h"
#include "OrvThumbnailServiceInterfaces.h"
#include "OrvUnicode.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

// Given by bench/component.cmake.
#ifndef ORV_COMPONENT_MODULE
#define ORV_COMPONENT_MODULE ""
// The one #ifndef above covers all six names: a build that defines ORV_COMPONENT_MODULE has to
// define these five as well, or main does not compile.
#define ORV_ITEMS_MODULE ""
#define ORV_EVENTS_MODULE ""
#define ORV_DATASTORE_MODULE ""
#define ORV_SERVER_MODULE ""
#define ORV_ITEMPLUGINS_MODULE ""
#endif

namespace {

// With three stored sizes for each item this makes 300 records, the number expected for size 0.
constexpr int kItems = 100;

// Keeps the thread in the multithreaded apartment for a scope. It has to be declared before the
// COM pointers of that scope, so that they are released first.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// The private folder of this run. main sets it before any benchmark starts, and all store and
// picture paths are built from it.
std::string g_dir;
// The request and whether the thumbnails are stored: made by the first run, kept for the others.
IOrvEnumPtr g_request;
// Set only after Prepare has succeeded, so a failed attempt is not taken for a filled store.
bool g_prepared = false;

// Puts a drive in front and turns the slashes: "/tmp/x/p0.jpg" becomes "C:\tmp\x\p0.jpg".
std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path = L"C:" + orv::Utf8ToWide(linuxPath);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

// The same n always gives the same GUID, which is how a thumbnail record refers to its item. For n
// = 1 the last group is 1 * 13 + 7 = 20, written 000000000014; the first group is n itself, so no
// two items share a GUID.
std::wstring Guid(int n) { return OrvFormatW(L"{%08X-5E55-4000-8000-%012X}", n, n * 13 + 7); }

// A VT_DATE counts days, with the time of day as the fraction: 45000.5 is noon and 45100.25 is six
// in the morning.
_variant_t Date(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = d;
  return _variant_t(v, false);
}
_variant_t UInt(UINT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UINT;
  v.uintVal = value;
  return _variant_t(v, false);
}
// Byte i is (i * 31 + seed) mod 256, so seed 5 starts 5, 36, 67. Prepare passes the item number,
// which gives each item different data. The returned variant takes over the array and frees it.
_variant_t Bytes(size_t n, unsigned seed) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)n);
  for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(sa->pvData)[i] = (unsigned char)(i * 31 + seed);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  return _variant_t(v, false);
}

// Opens the store, creating it when it does not exist. Both a failed creation and a failed open
// give a null pointer, so callers test only that.
IOrvDataStorePtr OpenStore(const std::wstring& path) {
  IOrvDataStorePtr store;
  if (FAILED(store.CreateInstance(CLSID_OrvDataStore))) return store;
  if (FAILED(store->raw_Open(_variant_t(path.c_str()), _variant_t((int32_t)ORV_DATASTORE_OPEN_CREATE, VT_INT),
                             _variant_t(L"service-bench"))))
    return IOrvDataStorePtr();
  return store;
}

// The items of the request, and their thumbnails in the store (newer than the items, no drafts).
bool Prepare(const std::wstring& storePath, IOrvEnumPtr& request) {
  // The thumbnails go into a store named Thumbnail below the path the service is initialised with.
  IOrvDataStorePtr thumbnails = OpenStore(storePath + L"\\Thumbnail");
  if (!thumbnails || FAILED(request.CreateInstance(CLSID_OrvEnum))) return false;
  IOrvEnumPtr records;
  if (FAILED(records.CreateInstance(CLSID_OrvEnum))) return false;
  // The second row is the 128-pixel size that BM_GetThumbnailsStored asks for with argument 2. The
  // byte counts set the length of the data in each record.
  const struct {
    UINT width, height;
    size_t bytes;
  } sizes[] = {{256, 192, 9000}, {128, 96, 3200}, {64, 48, 1300}};
  for (int i = 0; i < kItems; ++i) {
    IOrvItemPtr item;
    if (FAILED(item.CreateInstance(CLSID_OrvItem))) return false;
    item->PutGUID(Guid(i).c_str());
    item->PutSchemaType(L"Image");
    IOrvPropertiesPtr p = item->GetProperties();
    p->SetValue(L"ItemType", ORV_NS_METADATA, _variant_t(L"image/jpeg"));
    // Only a path in text: no picture is written there, since the stored thumbnails are meant to
    // answer the request.
    p->SetValue(L"URI", ORV_NS_METADATA, _variant_t(WindowsPath(g_dir + "/p" + std::to_string(i) + ".jpg").c_str()));
    p->SetValue(L"LastModifiedDate", ORV_NS_METADATA, Date(45000.5));
    request->Add(_variant_t(static_cast<IDispatch*>(item.GetInterfacePtr())));
    for (const auto& s : sizes) {
      IOrvItemPtr t;
      if (FAILED(t.CreateInstance(CLSID_OrvItem))) return false;
      IOrvPropertiesPtr tp = t->GetProperties();
      // Has to be the GUID given to the item above, as it ties the record to that item.
      tp->SetValue(THUMBNAIL_PROPERTY_ITEMGUID, THUMBNAIL_NS, _variant_t(Guid(i).c_str()));
      // 45100.25 against the item's 45000.5 makes the thumbnail 99.75 days newer. A date before
      // the item's would make it out of date.
      tp->SetValue(THUMBNAIL_PROPERTY_LASTMODIFIEDDATE, THUMBNAIL_NS, Date(45100.25));
      tp->SetValue(THUMBNAIL_PROPERTY_SOURCE, THUMBNAIL_NS, _variant_t(THUMBNAIL_PLUGIN_SOURCE_ORVPLATFORM));
      tp->SetValue(THUMBNAIL_PROPERTY_FORMAT, THUMBNAIL_NS, _variant_t(L"image/jpeg"));
      tp->SetValue(THUMBNAIL_PROPERTY_SIZE, THUMBNAIL_NS, _variant_t((LONGLONG)s.bytes));
      tp->SetValue(THUMBNAIL_PROPERTY_DATA, THUMBNAIL_NS, Bytes(s.bytes, (unsigned)i));
      tp->SetValue(THUMBNAIL_PROPERTY_WIDTH, THUMBNAIL_NS, UInt(s.width));
      tp->SetValue(THUMBNAIL_PROPERTY_HEIGHT, THUMBNAIL_NS, UInt(s.height));
      records->Add(_variant_t(static_cast<IDispatch*>(t.GetInterfacePtr())));
    }
  }
  // All 300 records go in with one call. The object it hands back is not needed, but its reference
  // belongs to this function and is released.
  IDispatch* added = nullptr;
  if (FAILED(thumbnails->raw_AddItem(records, vtMissing, &added))) return false;
  if (added) added->Release();
  return true;
}

// The framework may call this several times for one argument while it settles the iteration count.
// Each call creates and initialises a service of its own; the stored thumbnails and the request
// are kept from the first successful preparation.
void BM_GetThumbnailsStored(benchmark::State& state) {
  const int32_t size = (int32_t)state.range(0);
  ComScope com;
  const std::wstring storePath = WindowsPath(g_dir + "/store");
  // The temporary pointer is dropped at once: the call only makes sure that the item store exists
  // before the service is initialised with its path.
  if (!OpenStore(storePath)) {
    state.SkipWithError("cannot make the item store");
    return;
  }
  IOrvThumbnailServicePtr service;
  if (FAILED(service.CreateInstance(CLSID_OrvThumbnailService)) ||
      FAILED(service->raw_Init(_bstr_t(storePath.c_str()), vtMissing))) {
    state.SkipWithError("cannot create and initialise the service");
    return;
  }
  if (!g_prepared) {
    if (!Prepare(storePath, g_request)) {
      state.SkipWithError("cannot store the thumbnails");
      return;
    }
    g_prepared = true;
  }
  // Size 0 asks for every stored thumbnail, 3 * 100 = 300; size 2 asks for one per item, 100.
  const LONG expected = size == 0 ? 3 * kItems : kItems;
  for (auto _ : state) {
    IOrvEnum* out = nullptr;
    const HRESULT hr = service->raw_GetThumbnails(g_request, _variant_t(size, VT_I4), &out);
    // Checking the count on each pass keeps a fast but incomplete answer from being reported as a
    // good time. A result that came with the wrong count is still released.
    if (FAILED(hr) || !out || out->GetCount() != expected) {
      if (out) out->Release();
      state.SkipWithError("GetThumbnails did not answer with the stored thumbnails");
      break;
    }
    // Releasing the returned records is part of the measured time.
    out->Release();
  }
  state.counters["items"] = kItems;
}

// Wall-clock time is what a caller waits, including any work done on other threads.
BENCHMARK(BM_GetThumbnailsStored)->ArgName("size")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dirTemplate[] = "/tmp/orv-service-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  // Copied before the variables below, which are all built from it.
  g_dir = dir;
  setenv("ORV_REGISTRY_DIR", (g_dir + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  setenv("ORV_EVENTLOG_FILE", (g_dir + "/eventlog.log").c_str(), 1);
  setenv("ORV_DEFAULT_DATASTORE", (g_dir + "/datastore").c_str(), 1);
  setenv("ORV_TOKEN_INTERACTIVE", "1", 1);
  // Follows the variables and precedes the first registration, so that the platform starts from
  // the private folders.
  OrvTestResetPlatformState();

  int code = 0;
  {
    ComScope com;
    // A failure does not end the loop, so one run reports every module that cannot be registered;
    // the benchmarks run only if all six succeeded.
    for (const char* module : {ORV_ITEMS_MODULE, ORV_EVENTS_MODULE, ORV_DATASTORE_MODULE, ORV_SERVER_MODULE,
                               ORV_ITEMPLUGINS_MODULE, ORV_COMPONENT_MODULE}) {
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
    // The request is a global and would otherwise be released after main returns. It has to go
    // here, while this scope still holds COM open.
    g_request = nullptr;
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return code;
}

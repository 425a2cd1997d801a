// The item library: setting and reading a property (the thumbnailer does it on every item), and a
// thumbnail item with a 20 KB "Data" blob to XML and back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvComDef.h"
#include "OrvItems.h"
#include "OrvWin.h"
#include "test/OrvComTest.h"
#include "test/OrvWinTest.h"

namespace {

// Joins the calling thread to the multithreaded apartment and leaves it at the end of the scope.
// Each benchmark declares it first: locals are destroyed in reverse order, so the item and
// property pointers declared after it are released while COM is still up.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// Made once, so that the loops which pass it do not time the making of a BSTR.
const _bstr_t kNs(ORV_NS_THUMBNAIL);

// Makes a byte array whose byte i is (i * 31 + 7) mod 256: 7, 38, 69, and at i = 9 the sum 286
// wraps to 30. The same size gives the same bytes on every run.
_variant_t Blob(size_t size) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, (ULONG)size);
  for (size_t i = 0; i < size; ++i) static_cast<unsigned char*>(sa->pvData)[i] = (unsigned char)(i * 31 + 7);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  // False attaches the VARIANT instead of copying it, so the returned object owns the array and
  // frees it.
  return _variant_t(v, false);
}

// A thumbnail item as the image plug-in makes it: eight properties, one of them the JPEG bytes.
IOrvItemPtr Thumbnail(size_t dataSize) {
  IOrvItemPtr item;
  item.CreateInstance(CLSID_OrvItem);
  IOrvPropertiesPtr p = item->GetProperties();
  p->SetValue(L"ItemGUID", kNs, _variant_t(L"{6B1A9E3C-0000-4000-8000-ABCDEF012345}"));
  p->SetValue(L"LastModifiedDate", kNs, _variant_t(45123.5, VT_DATE));
  p->SetValue(L"Source", kNs, _variant_t(L"OrvPlatform"));
  p->SetValue(L"Format", kNs, _variant_t(L"image/jpeg"));
  // The cast selects a 64-bit integer variant; the width and height below are VT_UINT.
  p->SetValue(L"Size", kNs, _variant_t((int64_t)dataSize));
  p->SetValue(L"Data", kNs, Blob(dataSize));
  p->SetValue(L"Width", kNs, _variant_t(256u, VT_UINT));
  p->SetValue(L"Height", kNs, _variant_t(192u, VT_UINT));
  return item;
}

// Overwrites a property that Thumbnail has already set, with the same VT_UINT type, so the map
// does not grow during the loop. The 16-byte blob only keeps the set-up small.
void BM_SetValue(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(16);
  IOrvPropertiesPtr p = item->GetProperties();
  const _bstr_t name(L"Width");
  VARIANT v;
  v.vt = VT_UINT;
  v.uintVal = 0;
  for (auto _ : state) {
    // A new number on each pass, so that no write repeats the value already stored.
    ++v.uintVal;
    if (FAILED(p->raw_SetValue(name, kNs, v))) state.SkipWithError("SetValue failed");
  }
}
BENCHMARK(BM_SetValue);

// The counterpart of BM_SetValue for a string: name and value are built before the loop, and the
// same text is written on each pass.
void BM_SetValue_Text(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(16);
  IOrvPropertiesPtr p = item->GetProperties();
  const _bstr_t name(L"Format");
  const _variant_t value(L"image/jpeg");
  for (auto _ : state)
    if (FAILED(p->raw_SetValue(name, kNs, value))) state.SkipWithError("SetValue failed");
}
BENCHMARK(BM_SetValue_Text);

void BM_GetValue(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(16);
  IOrvPropertiesPtr p = item->GetProperties();
  const _bstr_t name(L"Width");
  for (auto _ : state) {
    VARIANT v;
    if (FAILED(p->raw_GetValue(name, kNs, &v))) state.SkipWithError("GetValue failed");
    benchmark::DoNotOptimize(v.uintVal);
    // A VT_UINT owns no memory, so this frees nothing here, but its call is part of the measured
    // time.
    VariantClear(&v);
  }
}
BENCHMARK(BM_GetValue);
// Each of the eight threads runs the whole function, with its own ComScope and its own item, so
// they share no property map, only kNs and what the process has in common. Wall-clock time shows
// whether they slow each other down.
BENCHMARK(BM_GetValue)->Threads(8)->UseRealTime();

// Through the raising wrappers, names made for each call, as the component writes it.
void BM_GetValue_Wrapper(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(16);
  for (auto _ : state) {
    // The temporary properties pointer is released at the end of the statement, and v frees its
    // string at the end of the pass; both are timed.
    _variant_t v = item->GetProperties()->GetValue(L"Format", ORV_NS_THUMBNAIL);
    benchmark::DoNotOptimize(v.bstrVal);
  }
}
BENCHMARK(BM_GetValue_Wrapper);

void BM_HasProperty(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(16);
  IOrvPropertiesPtr p = item->GetProperties();
  // Thumbnail sets no property of this name, so this times a lookup that misses.
  const _bstr_t name(L"Draft");
  for (auto _ : state) {
    VARIANT_BOOL has;
    p->raw_HasProperty(name, kNs, &has);
    benchmark::DoNotOptimize(has);
  }
}
BENCHMARK(BM_HasProperty);

// A property map past its linear size: 100 properties.
void BM_GetValue_100Properties(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item;
  item.CreateInstance(CLSID_OrvItem);
  IOrvPropertiesPtr p = item->GetProperties();
  for (int i = 0; i < 100; ++i) p->SetValue(_bstr_t(std::to_wstring(i).c_str()), kNs, _variant_t(i));
  // The names are plain decimal numbers without padding, so "73" finds the value 73. An integer
  // needs no VariantClear in the loop.
  const _bstr_t name(L"73");
  for (auto _ : state) {
    VARIANT v;
    p->raw_GetValue(name, kNs, &v);
    benchmark::DoNotOptimize(v.lVal);
  }
}
BENCHMARK(BM_GetValue_100Properties);

void BM_NewThumbnailItem(benchmark::State& state) {
  ComScope com;
  // The temporary item lives until the end of the statement, so a pass covers creating it, filling
  // 20480 bytes, setting eight properties and releasing it all.
  for (auto _ : state) benchmark::DoNotOptimize(Thumbnail(20 * 1024).GetInterfacePtr());
}
BENCHMARK(BM_NewThumbnailItem);

void BM_Thumbnail20K_ToXml(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(20 * 1024);
  for (auto _ : state) {
    // The caller owns the returned string and frees it within the pass; otherwise each iteration
    // would leave one more document in memory.
    BSTR xml = nullptr;
    item->raw_GetXML(&xml);
    SysFreeString(xml);
  }
}
BENCHMARK(BM_Thumbnail20K_ToXml);

void BM_Thumbnail20K_FromXml(benchmark::State& state) {
  ComScope com;
  const _bstr_t xml = Thumbnail(20 * 1024)->GetXML();
  // One target takes every parse, so each pass after the first loads over the content of the one
  // before, and no item creation is timed.
  IOrvItemPtr target;
  target.CreateInstance(CLSID_OrvItem);
  for (auto _ : state)
    if (FAILED(target->raw_FromXML(xml))) state.SkipWithError("FromXML failed");
  // length() counts characters, so the reported rate is XML characters per second, not bytes of
  // storage.
  state.SetBytesProcessed((int64_t)state.iterations() * xml.length());
}
BENCHMARK(BM_Thumbnail20K_FromXml);

// To XML and back into a new item, as a request goes from the service to the generator.
void BM_Thumbnail20K_RoundTrip(benchmark::State& state) {
  ComScope com;
  IOrvItemPtr item = Thumbnail(20 * 1024);
  for (auto _ : state) {
    BSTR xml = nullptr;
    item->raw_GetXML(&xml);
    // Unlike BM_Thumbnail20K_FromXml, a new item is created and released on every pass, and that
    // cost is included.
    IOrvItemPtr copy;
    copy.CreateInstance(CLSID_OrvItem);
    if (FAILED(copy->raw_FromXML(xml))) state.SkipWithError("FromXML failed");
    SysFreeString(xml);
  }
}
BENCHMARK(BM_Thumbnail20K_RoundTrip);

}  // namespace

int main(int argc, char** argv) {
  // A private registry with the item library registered by its own DllRegisterServer.
  char dirTemplate[] = "/tmp/orv-items-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array; dir
  // points into it and stays valid until main returns.
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return 1;
  setenv("ORV_REGISTRY_DIR", (std::string(dir) + "/registry").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  // Comes after the variables are set and before the first COM or registry call, so that the
  // platform state starts from the private folders.
  OrvTestResetPlatformState();

  int code = 0;
  {
    // The inner block ends COM before the folder is removed. Registration comes first in it
    // because CreateInstance finds the item class through the registry.
    ComScope com;
    const HRESULT hr = OrvRegisterModule(orv::Utf8ToWide(ORV_ITEMS_MODULE).c_str());
    if (FAILED(hr)) {
      std::fprintf(stderr, "cannot register %s: 0x%08X\n", ORV_ITEMS_MODULE, (unsigned)hr);
      code = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ec;
  // With an error_code a failed removal does not throw, and the exit code still tells only whether
  // registration worked.
  std::filesystem::remove_all(dir, ec);
  return code;
}

// The object framework's hot paths: QueryInterface/AddRef/Release through a COM map, a warm
// class-object request and creation through the class factory, and CStringW copies and Format.
//
// The framework is a static library (orvatl) the benchmark must link beside platwin; without it
// (no include path for the framework) the benchmark only says so.
#include <benchmark/benchmark.h>

#if __has_include("OrvAtl.h")

#include "OrvAtl.h"

ORV_DEFINE_GUID(CLSID_BenchObject, "9E3B1F60-5C2A-4D7E-8B19-3A6C0F2E4D50");

interface IBenchFirst : public IUnknown {
  STDMETHOD(First)(LONG* out) = 0;
};
ORV_DEFINE_IID(IBenchFirst, "9E3B1F60-5C2A-4D7E-8B19-3A6C0F2E4D51");
interface IBenchSecond : public IUnknown {
  STDMETHOD(Second)(LONG* out) = 0;
};
ORV_DEFINE_IID(IBenchSecond, "9E3B1F60-5C2A-4D7E-8B19-3A6C0F2E4D52");

namespace {

// The COM map is searched in order, so a request for IBenchSecond passes the IBenchFirst entry
// before it matches. CComMultiThreadModel makes the reference count interlocked, and
// BM_AddRefRelease measures that cost.
class ATL_NO_VTABLE CBenchObject : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CBenchObject, &CLSID_BenchObject>,
                                   public IBenchFirst,
                                   public IBenchSecond {
 public:
  DECLARE_NO_REGISTRY()
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  BEGIN_COM_MAP(CBenchObject)
  COM_INTERFACE_ENTRY(IBenchFirst)
  COM_INTERFACE_ENTRY(IBenchSecond)
  END_COM_MAP()
  STDMETHOD(First)(LONG* out) override {
    *out = 1;
    return S_OK;
  }
  STDMETHOD(Second)(LONG* out) override {
    *out = 2;
    return S_OK;
  }
};
// Puts the class into the object map that DllGetClassObject searches; without this entry the two
// benchmarks that ask for a class factory would get none.
OBJECT_ENTRY_AUTO(CLSID_BenchObject, CBenchObject)

class CBenchModule : public CAtlDllModuleT<CBenchModule> {};
// The benchmarks ask this object directly for class factories, so CoGetClassObject and the
// registry have no part in the figures.
CBenchModule _AtlModule;

// Each thread runs the whole function and creates its own object, so the four-thread run has no
// contention for one counter. The smart pointer keeps one reference: the count goes from 1 to 2
// and back, and the loop never destroys the object.
void BM_AddRefRelease(benchmark::State& state) {
  CComPtr<IBenchFirst> first;
  CBenchObject::CreateInstance(&first.p);
  for (auto _ : state) {
    first->AddRef();
    benchmark::DoNotOptimize(first->Release());
  }
}
BENCHMARK(BM_AddRefRelease)->Threads(1)->Threads(4);

void BM_QueryInterfaceRelease(benchmark::State& state) {
  CComPtr<IBenchFirst> first;
  CBenchObject::CreateInstance(&first.p);
  for (auto _ : state) {
    IBenchSecond* second = nullptr;
    first->QueryInterface(__uuidof(IBenchSecond), (void**)&second);
    benchmark::DoNotOptimize(second);
    second->Release();
  }
}
BENCHMARK(BM_QueryInterfaceRelease);

void BM_WarmDllGetClassObject(benchmark::State& state) {
  IClassFactory* cf = nullptr;
  // This first request makes the class object, which the module then keeps; Release returns only
  // the caller's reference. The loop therefore times warm requests without the creation.
  _AtlModule.DllGetClassObject(CLSID_BenchObject, __uuidof(IClassFactory), (void**)&cf);
  cf->Release();
  for (auto _ : state) {
    _AtlModule.DllGetClassObject(CLSID_BenchObject, __uuidof(IClassFactory), (void**)&cf);
    benchmark::DoNotOptimize(cf);
    cf->Release();
  }
}
BENCHMARK(BM_WarmDllGetClassObject);

void BM_ClassFactoryCreateInstance(benchmark::State& state) {
  CComPtr<IClassFactory> cf;
  _AtlModule.DllGetClassObject(CLSID_BenchObject, __uuidof(IClassFactory), (void**)&cf);
  for (auto _ : state) {
    IBenchFirst* first = nullptr;
    // The caller gets the only reference to the new object, so the Release below destroys it and
    // each pass covers both construction and destruction.
    cf->CreateInstance(nullptr, __uuidof(IBenchFirst), (void**)&first);
    benchmark::DoNotOptimize(first);
    first->Release();
  }
}
BENCHMARK(BM_ClassFactoryCreateInstance);

void BM_CStringCopy(benchmark::State& state) {
  const CStringW text(L"C:\\Users\\someone\\Music\\An Album\\01 - A Track.mp3");
  for (auto _ : state) {
    CStringW copy = text;
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_CStringCopy);

void BM_CStringFormat(benchmark::State& state) {
  const CStringW name(L"OrvThumbnailService");
  for (auto _ : state) {
    CStringW s;
    // %I64x is the Microsoft form for a 64-bit value: 123456789 is 75bcd15 in hexadecimal, padded
    // to 075bcd15. E_FAIL prints as 80004005.
    s.Format(L"%s: item %d of %u, hr 0x%08X, size 0x%08I64x", name, 12, 40u, (HRESULT)E_FAIL, (int64_t)123456789);
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_CStringFormat);

}  // namespace

#else

namespace {
void BM_NeedsTheFramework(benchmark::State& state) {
  for (auto _ : state) {
  }
  // The run is reported as an error with this message instead of a meaningless time for the empty
  // loop.
  state.SkipWithError("atl_bench is built without orvatl: link it (target_link_libraries(atl_bench PRIVATE orvatl))");
}
BENCHMARK(BM_NeedsTheFramework);
}  // namespace

#endif

// Stands outside the conditional so that either branch gives a program that runs.
BENCHMARK_MAIN();

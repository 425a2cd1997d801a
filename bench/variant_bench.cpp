// BSTR and VARIANT copies and the commonest conversions: each should cost one allocation at most
// (two for an array: descriptor and data).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "OrvCom.h"

namespace {

// Times BSTR allocation, VariantCopy and VariantChangeType on inputs prepared before each timed
// loop. Where a VARIANT is the destination, it is initialised once and reused, so every call after
// the first also releases the previous result and only the last one is left to clear.
// DoNotOptimize keeps the otherwise unused results from being optimised away.
void BM_SysAllocStringLen(benchmark::State& state) {
  const std::wstring text((size_t)state.range(0), L'x');
  for (auto _ : state) {
    BSTR b = SysAllocStringLen(text.data(), (UINT)text.size());
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
}
BENCHMARK(BM_SysAllocStringLen)->Arg(16)->Arg(256);

void BM_VariantCopyBstr(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(L"C:\\Users\\someone\\Pictures\\holiday\\IMG_0001.JPG");
  for (auto _ : state) {
    VariantCopy(&dst, &src);  // frees the previous copy, makes one new BSTR
    benchmark::DoNotOptimize(dst.bstrVal);
  }
  VariantClear(&dst);
  VariantClear(&src);
}
BENCHMARK(BM_VariantCopyBstr);

void BM_VariantCopyByteArray20K(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_ARRAY | VT_UI1;
  src.parray = SafeArrayCreateVector(VT_UI1, 0, 20 * 1024);
  // VT_UI1 elements are one byte, so the element count, 20 * 1024 = 20480, is also the byte count
  // to fill.
  std::memset(src.parray->pvData, 0x5A, 20 * 1024);
  for (auto _ : state) {
    VariantCopy(&dst, &src);
    benchmark::DoNotOptimize(dst.parray);
  }
  // Counts payload only, 20480 bytes per copy, without the descriptor; the cast comes first so
  // that the product is 64-bit.
  state.SetBytesProcessed((int64_t)state.iterations() * 20 * 1024);
  VariantClear(&dst);
  VariantClear(&src);
}
BENCHMARK(BM_VariantCopyByteArray20K);

void BM_ChangeTypeI4ToBstr(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_I4;
  src.lVal = -1234567;
  for (auto _ : state) {
    VariantChangeType(&dst, &src, 0, VT_BSTR);
    benchmark::DoNotOptimize(dst.bstrVal);
  }
  // Only dst owns memory, the last BSTR; a VT_I4 source has nothing to free.
  VariantClear(&dst);
}
BENCHMARK(BM_ChangeTypeI4ToBstr);

void BM_ChangeTypeBstrToI4(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(L" -1234567 ");
  for (auto _ : state) {
    VariantChangeType(&dst, &src, 0, VT_I4);
    benchmark::DoNotOptimize(dst.lVal);
  }
  // The reverse case: dst holds a plain integer, so just the source string is freed.
  VariantClear(&src);
}
BENCHMARK(BM_ChangeTypeBstrToI4);

void BM_ChangeTypeR8ToBstr(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_R8;
  // One third has no finite binary or decimal form, so the conversion has to produce a long run of
  // digits.
  src.dblVal = 1.0 / 3;
  for (auto _ : state) {
    VariantChangeType(&dst, &src, 0, VT_BSTR);
    benchmark::DoNotOptimize(dst.bstrVal);
  }
  VariantClear(&dst);
}
BENCHMARK(BM_ChangeTypeR8ToBstr);

}  // namespace

BENCHMARK_MAIN();

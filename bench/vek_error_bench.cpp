// The error document: writing, parsing and the whole hop through a COM boundary (parse and write)
// of a 20-entry document, the size of an error that travelled through many methods.
#include <benchmark/benchmark.h>

#include <string>

#include "VekException.h"

namespace {

CVekException TwentyEntries() {
  CVekException e(L"The system cannot find the file specified.", (int32_t)0x80070002, L"VekFile", 131,
                  L"CVekFile::Open");
  e.SetValue(L"File", L"C:\\Users\\someone\\Music\\Artist & Band\\Album <Live>\\01 Track.mp3");
  for (int i = 1; i < 20; ++i)
    e.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"OrvThumbnailGenerator", 100 + i,
               L"COrvThumbnailGenerator::ReportThumbnailsGenerated");
  return e;
}

void BM_WriteErrorDocument(benchmark::State& state) {
  const CVekException e = TwentyEntries();
  for (auto _ : state) {
    CStringW xml = e.GetXML();
    benchmark::DoNotOptimize(xml);
  }
}
BENCHMARK(BM_WriteErrorDocument);

void BM_ParseErrorDocument(benchmark::State& state) {
  const CStringW xml = TwentyEntries().GetXML();
  for (auto _ : state) {
    CVekException back;
    back.LoadXML(xml);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ParseErrorDocument);

// What one COM boundary costs: the sender writes, the receiver parses, adds its entry and writes.
void BM_ParseAndWriteErrorDocument(benchmark::State& state) {
  const CStringW xml = TwentyEntries().GetXML();
  for (auto _ : state) {
    CVekException back;
    back.LoadXML(xml);
    back.AddEntry(VekStacktraceText(), EVekErrorCode_Stacktrace, L"OrvThumbnailService", 7,
                  L"COrvThumbnailService::GetThumbnails");
    CStringW again = back.GetXML();
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_ParseAndWriteErrorDocument);

void BM_FullErrorText(benchmark::State& state) {
  const CVekException e = TwentyEntries();
  for (auto _ : state) {
    CStringW text = e.GetFullErrorText();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FullErrorText);

}  // namespace

BENCHMARK_MAIN();

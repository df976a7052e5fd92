// Time per operation with Google Benchmark. Every figure that a ratio compares is registered in
// the same run: each request type on the three roads, the references, start-up, and growth with
// the number of variables.
#include "timing_benchmarks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "boot_cases.h"
#include "references.h"
#include "scenarios.h"

namespace bench {

namespace {

const Road kRoads[] = {Road::EndToEnd, Road::InsidePartition, Road::Direct};

const char* RoadKey(Road road) {
  switch (road) {
    case Road::EndToEnd:
      return "e2e";
    case Road::InsidePartition:
      return "inside";
    case Road::Direct:
      return "direct";
  }
  return "?";
}

// End to end the clock runs over the whole operation, less the harness's own work; on the other
// roads only the partition's calls count (manual time from the entry meter).
bool ManualTime(Road road) { return road != Road::EndToEnd; }

Untimed HarnessWork(benchmark::State& state, BenchPartition& partition, Road road) {
  if (ManualTime(road)) {
    EntryMeter* meter = &partition.Meter();
    return {[meter] { meter->Suspended = true; }, [meter] { meter->Suspended = false; }};
  }
  return {[&state] { state.PauseTiming(); }, [&state] { state.ResumeTiming(); }};
}

template <typename Operation>
void Measure(benchmark::State& state, BenchPartition& partition, Road road, Operation&& operation) {
  EntryMeter& meter = partition.Meter();
  for (auto _ : state) {
    const double before = meter.Seconds;
    if (!operation()) {
      state.SkipWithError("the partition refused an operation");
      break;
    }
    if (ManualTime(road)) state.SetIterationTime(meter.Seconds - before);
  }
}

void RunRequest(benchmark::State& state, const Scenario& scenario, Road road) {
  auto s = std::make_unique<ScenarioState>();
  switch (Prepare(scenario, *s, road)) {
    case Prepared::Ready:
      break;
    case Prepared::NotSupported:
      state.SkipWithError("not measured: no authenticated-variable support");
      return;
    case Prepared::Failed:
      state.SkipWithError("the partition refused the set-up");
      return;
  }
  Untimed untimed = HarnessWork(state, s->Partition, road);
  Measure(state, s->Partition, road, [&] { return scenario.Run(*s, untimed); });
  state.counters["requests_per_op"] = scenario.RequestsPerOp;
}

// GetVariable of the last variable and a full enumeration, against the number of variables.
void RunGrowth(benchmark::State& state, bool enumerate, int variables, Road road) {
  auto s = std::make_unique<ScenarioState>();
  if (!StartPopulated(*s, road, variables)) {
    state.SkipWithError("the partition refused the set-up");
    return;
  }
  const std::u16string last = NumberedName("V", variables - 1);
  Measure(state, s->Partition, road, [&] {
    if (enumerate) return CountVariables(*s->Api) == variables;
    Bytes data;
    return s->Api->Get(last, kBenchVendor, &data) == EFI_SUCCESS;
  });
  state.counters["requests_per_op"] = enumerate ? variables + 1 : 1;
}

void RunScanReference(benchmark::State& state, int variables) {
  Bytes volume;
  {
    ScenarioState s;
    if (!StartPopulated(s, Road::EndToEnd, variables)) {
      state.SkipWithError("the partition refused the set-up");
      return;
    }
    s.Partition.Stop();
    volume = s.Partition.Storage().Contents();
  }
  const StoreImage image = StoreOf(volume);
  const std::u16string last = NumberedName("V", variables - 1);
  uint8_t out[4096];
  for (auto _ : state) {
    long size = ScanAndCopy(image.bytes.data(), image.bytes.size(), last, kBenchVendor, out, sizeof(out));
    benchmark::DoNotOptimize(size);
    if (size != 4) {
      state.SkipWithError("the reference found no variable");
      break;
    }
  }
}

void RunVerifyReference(benchmark::State& state) {
  Bytes signedBytes, contentInfo;
  DbAppendRequest(&signedBytes, &contentInfo);
  const Bytes& trusted = authtest::Key("kek").der;
  for (auto _ : state) {
    if (!BarePkcs7Verify(contentInfo, trusted, signedBytes)) {
      state.SkipWithError("the reference signature does not verify");
      break;
    }
  }
}

// From the core's first start-up step to the answer of the first request (a GetVariable).
void RunBoot(benchmark::State& state, const BootCase& boot) {
  for (auto _ : state) {
    auto partition = boot.Contents.empty() ? std::make_unique<BenchPartition>()
                                           : std::make_unique<BenchPartition>(boot.Contents);
    const auto start = std::chrono::steady_clock::now();
    bool ok = partition->Start();
    Bytes data;
    EFI_STATUS status = ok ? partition->Api(Road::EndToEnd).Get(NumberedName("V", 0), kBenchVendor, &data) : 0;
    const auto end = std::chrono::steady_clock::now();
    partition->Stop();
    if (!ok || (status != EFI_SUCCESS && status != EFI_NOT_FOUND)) {
      state.SkipWithError("the partition did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["variables"] = boot.Variables;
}

// The floor: host memory and the core's start-up, no driver and no request.
void RunCoreOnlyBoot(benchmark::State& state) {
  for (auto _ : state) {
    auto partition = std::make_unique<BenchPartition>();
    const auto start = std::chrono::steady_clock::now();
    bool ok = partition->StartCoreOnly();
    const auto end = std::chrono::steady_clock::now();
    partition->Stop();
    if (!ok) {
      state.SkipWithError("the core did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

}  // namespace

void RegisterTimingBenchmarks() {
  for (const Scenario& scenario : RequestScenarios()) {
    for (Road road : kRoads) {
      auto* b = benchmark::RegisterBenchmark(("request/" + scenario.Id + "/" + RoadKey(road)).c_str(),
                                             [&scenario, road](benchmark::State& st) { RunRequest(st, scenario, road); });
      b->Unit(benchmark::kMicrosecond);
      if (ManualTime(road)) b->UseManualTime();
    }
  }
  benchmark::RegisterBenchmark("reference/scan_copy/100", [](benchmark::State& st) { RunScanReference(st, 100); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("reference/pkcs7_verify", RunVerifyReference)->Unit(benchmark::kMicrosecond);
  for (int n : {10, 50, 100, 200}) {
    for (Road road : {Road::EndToEnd, Road::InsidePartition}) {
      const std::string suffix = std::to_string(n) + "/" + RoadKey(road);
      for (bool enumerate : {false, true}) {
        const std::string name = std::string(enumerate ? "growth/enumerate/" : "growth/get_hit/") + suffix;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [n, road, enumerate](benchmark::State& st) {
          RunGrowth(st, enumerate, n, road);
        });
        b->Unit(benchmark::kMicrosecond);
        if (ManualTime(road)) b->UseManualTime();
      }
    }
    benchmark::RegisterBenchmark(("growth/scan_copy/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& st) { RunScanReference(st, n); })
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("boot/core_only", RunCoreOnlyBoot)->UseManualTime()->Unit(benchmark::kMicrosecond);
  static const std::vector<BootCase> boots = MakeBootCases();
  for (const BootCase& boot : boots) {
    benchmark::RegisterBenchmark(("boot/" + boot.Id).c_str(), [&boot](benchmark::State& st) { RunBoot(st, boot); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace bench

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

constexpr int kBootRepetitions = 7;

const Road kRoads[] = {Road::EndToEnd, Road::InsidePartition, Road::Direct, Road::Emulator};

// The key ends the benchmark's name, as in request/get_hit/e2e or growth/get_hit/50/inside, so
// changing one renames the figures.
const char* RoadKey(Road road) {
  switch (road) {
    case Road::EndToEnd:
      return "e2e";
    case Road::InsidePartition:
      return "inside";
    case Road::Direct:
      return "direct";
    case Road::Emulator:
      return "emulator";
  }
  return "?";
}

// End to end the clock runs over the whole operation, less the harness's own work; on the other
// roads only the partition's calls count (manual time from the entry meter).
bool ManualTime(Road road) { return road == Road::InsidePartition || road == Road::Direct; }

// Picks the hooks that match the clock in use: the manual roads suspend the entry meter, the other
// two pause Google Benchmark's own timer. The hooks keep a pointer to the meter or a reference to
// state, so both must outlive the returned Untimed.
Untimed HarnessWork(benchmark::State& state, EntryMeter& partitionMeter, Road road) {
  if (ManualTime(road)) {
    EntryMeter* meter = &partitionMeter;
    return {[meter] { meter->Suspended = true; }, [meter] { meter->Suspended = false; }};
  }
  return {[&state] { state.PauseTiming(); }, [&state] { state.ResumeTiming(); }};
}

// Runs the operation once per iteration. On the manual roads it reports the time the meter gained;
// on the others Google Benchmark's clock around the loop body is the figure and the meter reading
// goes unused.
template <typename Operation>
void Measure(benchmark::State& state, EntryMeter& meter, Road road, Operation&& operation) {
  for (auto _ : state) {
    // Seconds is read as a running total, so only its increase belongs to this iteration: 0.50
    // before and 0.52 after reports 0.02 s.
    const double before = meter.Seconds;
    if (!operation()) {
      state.SkipWithError("the partition refused an operation");
      // SkipWithError only marks the run as failed; without the break the body would go on to
      // report a time for the refused operation.
      break;
    }
    if (ManualTime(road)) state.SetIterationTime(meter.Seconds - before);
  }
}

// Google Benchmark may call this several times while it settles on an iteration count, and each
// call prepares a new partition, so no state carries over from one call to the next.
void RunRequest(benchmark::State& state, const Scenario& scenario, Road road) {
  auto s = std::make_unique<ScenarioState>();
  switch (Prepare(scenario, *s, road)) {
    case Prepared::Ready:
      break;
    case Prepared::NotSupported:
      // NotSupported has two causes here: on the emulator road an empty built volume explains it,
      // otherwise the partition lacks authenticated writes.
      state.SkipWithError(road == Road::Emulator && BuiltVolume().empty()
                              ? "not measured: no partition.fv built"
                              : "not measured: no authenticated-variable support");
      return;
    case Prepared::Failed:
      state.SkipWithError("the partition refused the set-up");
      return;
  }
  // Meter() returns the idle meter until InProcess is set, so the hooks are built after Prepare;
  // built earlier, they would suspend a meter that the partition does not use.
  Untimed untimed = HarnessWork(state, s->Meter(), road);
  Measure(state, s->Meter(), road, [&] { return scenario.Run(*s, untimed); });
  state.counters["requests_per_op"] = scenario.RequestsPerOp;
}

// GetVariable of the last variable and a full enumeration, against the number of variables.
void RunGrowth(benchmark::State& state, bool enumerate, int variables, Road road) {
  auto s = std::make_unique<ScenarioState>();
  // Tested before the set-up so that an absent image is reported as not measured rather than as a
  // refusal by the partition.
  if (road == Road::Emulator && BuiltVolume().empty()) {
    state.SkipWithError("not measured: no partition.fv built");
    return;
  }
  if (!StartPopulated(*s, road, variables)) {
    state.SkipWithError("the partition refused the set-up");
    return;
  }
  // Numbering starts at 0, so with 200 variables the last one is number 199.
  const std::u16string last = NumberedName("V", variables - 1);
  int requests = 1;
  Measure(state, s->Meter(), road, [&] {
    // The count must match the population, so an enumeration that stops early fails instead of
    // passing for a fast one. CountVariables also fills in requests, which stays 1 for the single
    // lookup.
    if (enumerate) return CountVariables(*s->Api, &requests) == variables;
    Bytes data;
    return s->Api->Get(last, kBenchVendor, &data) == EFI_SUCCESS;
  });
  // The partition's own variables are enumerated too: the figure is per request actually sent.
  state.counters["requests_per_op"] = requests;
}

void RunScanReference(benchmark::State& state, int variables) {
  const StoreImages stores = PopulatedStores(variables);
  if (stores.Nv.empty()) {
    state.SkipWithError("the partition refused the set-up");
    return;
  }
  const std::u16string last = NumberedName("V", variables - 1);
  uint8_t out[4096];
  for (auto _ : state) {
    long size = ScanAndCopy(stores, last, kBenchVendor, out, sizeof(out));
    benchmark::DoNotOptimize(size);
    if (size != 4) {
      state.SkipWithError("the reference found no variable");
      break;
    }
  }
}

void RunVerifyReference(benchmark::State& state) {
  Bytes signedBytes, contentInfo;
  // The request is signed once, before the loop, so the figure holds verification alone.
  DbAppendRequest(&signedBytes, &contentInfo);
  const Bytes& trusted = authtest::Key("kek").der;
  for (auto _ : state) {
    if (!BarePkcs7Verify(contentInfo, trusted, signedBytes)) {
      state.SkipWithError("the reference signature does not verify");
      break;
    }
  }
}

// A boot as a machine makes it: from the core's first start-up step through the phases the
// firmware signals (end of DXE, ready to boot, exit boot services) to the answer of the OS's
// first request (a GetVariable).
void RunBoot(benchmark::State& state, const BootCase& boot) {
  for (auto _ : state) {
    auto partition = boot.Contents.empty() ? std::make_unique<BenchPartition>()
                                           : std::make_unique<BenchPartition>(boot.Contents);
    const auto start = std::chrono::steady_clock::now();
    bool ok = partition->Start() && RunBootPhases(partition->Transport());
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

// The same over the real partition.fv in the emulator: the loader's work is in it too.
void RunRealBoot(benchmark::State& state, const BootCase& boot) {
  if (BuiltVolume().empty()) {
    state.SkipWithError("not measured: no partition.fv built");
    return;
  }
  for (auto _ : state) {
    auto partition = std::make_unique<RealPartition>(boot.Contents);
    const auto start = std::chrono::steady_clock::now();
    bool ok = partition->Start() && RunBootPhases(partition->Transport());
    Bytes data;
    EFI_STATUS status = ok ? partition->Api().Get(NumberedName("V", 0), kBenchVendor, &data) : 0;
    const auto end = std::chrono::steady_clock::now();
    partition.reset();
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
    // No request follows to confirm the start, so this result is the only check on the run.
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
      // The lambda keeps a reference into the scenario table and reads it when the benchmark runs,
      // after this function has returned, so the table must stay alive and unmoved until then.
      auto* b = benchmark::RegisterBenchmark(("request/" + scenario.Id + "/" + RoadKey(road)).c_str(),
                                             [&scenario, road](benchmark::State& st) { RunRequest(st, scenario, road); });
      b->Unit(benchmark::kMicrosecond);
      // This must agree with the test in Measure: a time passed to SetIterationTime counts only
      // for a benchmark registered with manual time.
      if (ManualTime(road)) b->UseManualTime();
    }
  }
  benchmark::RegisterBenchmark("reference/scan_copy/100", [](benchmark::State& st) { RunScanReference(st, 100); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("reference/pkcs7_verify", RunVerifyReference)->Unit(benchmark::kMicrosecond);
  // Four sizes on three roads, each as lookup and enumeration, give 24 growth figures, plus one
  // scan reference per size to set them against.
  for (int n : {10, 50, 100, 200}) {
    for (Road road : {Road::EndToEnd, Road::InsidePartition, Road::Emulator}) {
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
  benchmark::RegisterBenchmark("boot/core_only", RunCoreOnlyBoot)
      ->UseManualTime()
      ->Repetitions(kBootRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMicrosecond);
  // Static because the lambdas below hold references to its elements and run after this function
  // returns. The cases are built during registration, even if a filter later leaves the boot
  // figures out.
  static const std::vector<BootCase> boots = MakeBootCases();
  for (const BootCase& boot : boots) {
    // A start-up is long and disturbed by page faults and thread creation: the median of several
    // runs is the figure.
    benchmark::RegisterBenchmark(("boot/" + boot.Id).c_str(), [&boot](benchmark::State& st) { RunBoot(st, boot); })
        ->UseManualTime()
        ->Repetitions(kBootRepetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("boot_emulator/" + boot.Id).c_str(),
                                 [&boot](benchmark::State& st) { RunRealBoot(st, boot); })
        ->UseManualTime()
        ->Repetitions(kBootRepetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace bench

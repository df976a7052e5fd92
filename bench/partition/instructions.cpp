#include "instructions.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "boot_cases.h"
#include "references.h"
#include "scenarios.h"

namespace bench {

namespace {

// Enough for a repeated lookup to reach its steady state (the name table is built at the third).
constexpr int kWarmUp = 3;

void Skip() { CALLGRIND_DUMP_STATS_AT("skip"); }
void Dump(const std::string& figure, int operations) {
  // The request reads the name when it runs, so the string must outlive the macro's statements.
  const std::string name = figure + "|" + std::to_string(operations);
  CALLGRIND_DUMP_STATS_AT(name.c_str());
}

// Prepares a fresh partition for this road, warms it up and counts a fixed number of runs. A
// scenario the road does not support counts as a success and leaves no figure.
bool CountScenario(const Scenario& scenario, Road road, const char* roadKey) {
  auto s = std::make_unique<ScenarioState>();
  const Prepared prepared = Prepare(scenario, *s, road);
  if (prepared == Prepared::NotSupported) return true;
  bool ok = prepared == Prepared::Ready;
  Untimed warm;
  for (int i = 0; ok && i < kWarmUp; ++i) ok = scenario.Run(*s, warm);
  const std::string figure = "request/" + scenario.Id + "/" + roadKey;
  // Each nv_reclaim run may have to refill the store first, so it gets fewer repetitions.
  const int operations = scenario.Id == "nv_reclaim" ? 3 : 20;
  Skip();
  if (road == Road::EndToEnd) {
    // Both threads run the request: everything is counted, and the harness's work dumped apart.
    Untimed untimed{[&] { Dump(figure, 0); }, [] { Skip(); }};
    // Harness work inside a run splits the figure into several dumps. Those made on the way carry
    // 0 operations and the last one carries the full count, so adding them up counts no operation
    // twice.
    for (int i = 0; ok && i < operations; ++i) ok = scenario.Run(*s, untimed);
  } else {
    // Only the partition's calls are collected; the meter switches collection on around them.
    EntryMeter& meter = s->Meter();
    Untimed untimed{[&meter] { meter.Suspended = true; }, [&meter] { meter.Suspended = false; }};
    // Switches collection off for the loop, and the second toggle restores it. The two must stay
    // paired, or the figures that follow would be collected inverted.
    CALLGRIND_TOGGLE_COLLECT;
    meter.CountInstructions = true;
    for (int i = 0; ok && i < operations; ++i) ok = scenario.Run(*s, untimed);
    meter.CountInstructions = false;
    CALLGRIND_TOGGLE_COLLECT;
  }
  Dump(figure, operations);
  if (!ok) std::fprintf(stderr, "partition_bench: %s failed\n", figure.c_str());
  return ok;
}

// The sizes of store the lookup goals are measured at.
constexpr int kStoreSizes[] = {10, 50, 100, 200};

bool CountReferences() {
  long found = 0;
  constexpr int kScans = 1000;
  for (int variables : kStoreSizes) {
    const StoreImages stores = PopulatedStores(variables);
    const std::u16string last = NumberedName("V", variables - 1);
    uint8_t out[4096];
    Skip();
    for (int i = 0; i < kScans; ++i) found += ScanAndCopy(stores, last, kBenchVendor, out, sizeof(out));
    Dump("reference/scan_copy/" + std::to_string(variables), kScans);
  }

  Bytes signedBytes, contentInfo;
  DbAppendRequest(&signedBytes, &contentInfo);
  const Bytes& trusted = authtest::Key("kek").der;
  constexpr int kVerifies = 10;
  bool verified = true;
  Skip();
  for (int i = 0; i < kVerifies; ++i) verified &= BarePkcs7Verify(contentInfo, trusted, signedBytes);
  Dump("reference/pkcs7_verify", kVerifies);
  return found == 4 * kScans * static_cast<long>(std::size(kStoreSizes)) && verified;
}

// A whole enumeration inside the partition at two store sizes, per request sent: a linear
// enumeration costs the same per request at both, a quadratic one twice as much at the larger.
// GetVariable of the last variable and QueryVariableInfo at every store size.
bool CountGrowth() {
  constexpr int kEnumerations = 3;
  constexpr int kLookups = 50;
  bool ok = true;
  for (int variables : kStoreSizes) {
    auto s = std::make_unique<ScenarioState>();
    if (!StartPopulated(*s, Road::InsidePartition, variables)) return false;
    EntryMeter& meter = s->Meter();
    const std::u16string last = NumberedName("V", variables - 1);
    auto lookup = [&] {
      Bytes data;
      return s->Api->Get(last, kBenchVendor, &data) == EFI_SUCCESS && data.size() == 4;
    };
    auto query = [&] {
      platform::VarQueryInfo info;
      return s->Api->Query(NV_BS_RT, &info) == EFI_SUCCESS && info.MaximumVariableStorageSize > 0;
    };
    for (const auto& [what, operation] : {std::pair<const char*, std::function<bool()>>{"get_hit", lookup},
                                          std::pair<const char*, std::function<bool()>>{"query", query}}) {
      for (int i = 0; i < kWarmUp; ++i) ok &= operation();
      Skip();
      CALLGRIND_TOGGLE_COLLECT;
      meter.CountInstructions = true;
      for (int i = 0; ok && i < kLookups; ++i) ok = operation();
      meter.CountInstructions = false;
      CALLGRIND_TOGGLE_COLLECT;
      Dump(std::string("growth/") + what + "/" + std::to_string(variables) + "/inside", kLookups);
    }
    if (variables != kPopulation && variables != 2 * kPopulation) continue;
    int requests = 0;
    ok &= CountVariables(*s->Api, &requests) == variables;  // warm-up
    Skip();
    CALLGRIND_TOGGLE_COLLECT;
    meter.CountInstructions = true;
    for (int i = 0; ok && i < kEnumerations; ++i) ok = CountVariables(*s->Api, &requests) == variables;
    meter.CountInstructions = false;
    CALLGRIND_TOGGLE_COLLECT;
    Dump("growth/enumerate_request/" + std::to_string(variables) + "/inside", kEnumerations * requests);
  }
  return ok;
}

bool CountBoots() {
  bool ok = true;
  {
    BenchPartition floor;
    Skip();
    ok &= floor.StartCoreOnly();
    Dump("boot/core_only", 1);
  }
  for (const BootCase& boot : MakeBootCases()) {
    auto partition = boot.Contents.empty() ? std::make_unique<BenchPartition>()
                                           : std::make_unique<BenchPartition>(boot.Contents);
    Skip();
    bool started = partition->Start() && RunBootPhases(partition->Transport());
    Bytes data;
    EFI_STATUS status = started ? partition->Api(Road::EndToEnd).Get(NumberedName("V", 0), kBenchVendor, &data) : 0;
    Dump("boot/" + boot.Id, 1);
    partition->Stop();
    ok &= started && (status == EFI_SUCCESS || status == EFI_NOT_FOUND);
  }
  return ok;
}

}  // namespace

int CountInstructions(const std::string& only) {
  bool ok = true;
  auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  const std::pair<Road, const char*> roads[] = {
      {Road::EndToEnd, "e2e"}, {Road::InsidePartition, "inside"}, {Road::Direct, "direct"}};
  if (wanted("requests")) {
    for (const Scenario& scenario : RequestScenarios()) {
      for (const auto& [road, key] : roads) ok &= CountScenario(scenario, road, key);
    }
  }
  if (wanted("references")) ok &= CountReferences();
  if (wanted("growth")) ok &= CountGrowth();
  if (wanted("boots")) ok &= CountBoots();
  Skip();
  return ok ? 0 : 1;
}

}  // namespace bench

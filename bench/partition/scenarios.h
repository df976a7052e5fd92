// The request types the benchmarks measure, as one table that every driver of the measurements
// runs: Google Benchmark for time, the storage counters for traffic, callgrind for instructions.
// A scenario prepares a partition (Setup) and then performs one operation per call (Run); work
// that belongs to the harness rather than to the operation (deleting the variables a create
// benchmark made, signing the next request) runs inside Untimed, which each driver excludes
// from its figure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_partition.h"
#include "in_process_signer.h"
#include "references.h"

namespace bench {

// Brackets the harness's own work inside an operation.
struct Untimed {
  std::function<void()> Begin = [] {};
  std::function<void()> End = [] {};
  template <typename F>
  void Run(F&& work) {
    Begin();
    work();
    End();
  }
};

// The number of ordinary NV variables every request scenario starts with.
inline constexpr int kPopulation = 100;

// What a scenario works with: the partition, the road its requests take, and its own counters.
struct ScenarioState {
  // Starts the partition the road runs on: the in-process one, or the real partition.fv.
  [[nodiscard]] bool Start(Road road);
  platform::RpmbService& Storage();
  EntryMeter& Meter() { return InProcess ? InProcess->Meter() : idleMeter_; }
  // Stops the partition and returns the RPMB store it left.
  Bytes StoppedContents();

  std::unique_ptr<BenchPartition> InProcess;
  std::unique_ptr<RealPartition> Real;
  VarApi* Api = nullptr;
  uint64_t Step = 0;
  std::unique_ptr<InProcessSigner> Signer;
  Bytes Request;  // a prepared request, for scenarios that send the same one each time

 private:
  EntryMeter idleMeter_;
};

struct Scenario {
  std::string Id;        // stable key: "get_hit", "nv_update", ...
  std::string Label;     // what one operation is, in words
  int RequestsPerOp = 1;
  bool WritesNv = false;
  bool NeedsAuthSupport = false;  // measured only where the partition enforces authenticated writes
  // Prepares the state; false (with the partition stopped) when the partition refused a step.
  std::function<bool(ScenarioState&)> Setup;
  // One operation; false when the partition answered something the scenario did not expect.
  std::function<bool(ScenarioState&, Untimed&)> Run;
};

const std::vector<Scenario>& RequestScenarios();

// Starts the partition of State, fills in kPopulation NV variables "V000"... (4 data bytes each)
// and selects Road; false on any failure.
bool StartPopulated(ScenarioState& state, Road road, int population = kPopulation);

// The stores a partition with Population variables searches (see StartPopulated), copied out of
// the running in-process partition (the volatile store) and from the RPMB store it leaves (the
// NV store). Empty stores when the partition refused a step.
StoreImages PopulatedStores(int population = kPopulation);

// Starts State for Scenario on Road and runs its Setup. NotSupported: the scenario needs
// authenticated support that this partition does not enforce (nothing was measured).
enum class Prepared { Ready, NotSupported, Failed };
Prepared Prepare(const Scenario& scenario, ScenarioState& state, Road road);

// Whether the partition takes time-based authenticated writes (QueryVariableInfo answers for them).
bool AuthSupportActive(VarApi& api);

// Enrols PK, KEK and db (signed with the test keys pk, kek), leaving the platform in user mode.
bool EnrollSecureBootKeys(VarApi& api);

// The db append every "auth_db_append" operation sends, signed by the kek key; Signed receives
// the byte string the signature covers and ContentInfo the full signature, for the reference.
Bytes DbAppendRequest(Bytes* signedBytes = nullptr, Bytes* contentInfo = nullptr);

}  // namespace bench

namespace bench {

// The reclaim: the harness (inside Untimed) rewrites a 1 KiB NV variable until the free tail of
// the NV store no longer holds another copy, then the measured update that has to reclaim.
Scenario ReclaimScenario();

}  // namespace bench

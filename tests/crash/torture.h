// The power-cut torture of the booted partition: a seeded workload runs against the real
// firmware volume in the emulator, and for every operation the harness cuts the power at each of
// its storage writes (the write lost, and torn after a random prefix) and refuses each of its
// storage requests in turn, then checks what the partition holds against the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crash {

// One point of the sweep inside one operation.
struct FaultPoint {
  enum Kind { Lost, Torn, Refused } How = Lost;
  uint64_t Nth = 1;   // write request (cuts) or request of any kind (refusals), 1 = the first
  int64_t Value = 0;  // torn: bytes that land; refused: the reply
};
std::string DescribePoint(const FaultPoint& Point);
// "OP:lost:N", "OP:torn:N:BYTES" or "OP:refused:N:REPLY", as the replay command names one point.
std::string PointText(uint64_t Operation, const FaultPoint& Point);
bool ParsePoint(const std::string& Text, uint64_t* Operation, FaultPoint* Point);

struct TortureOptions {
  uint64_t Seed = 1;
  uint64_t Operations = 20;
  bool Refusals = true;
  // After a cut whose recovery writes to the store, cut the power again at one of those writes.
  bool CutsDuringRecovery = true;
  // Set: only this point of this operation is tried; the operations before it run unfaulted.
  std::optional<std::pair<uint64_t, FaultPoint>> Replay;
  // Test hook: changes the store between a power cut and the boot that recovers from it, so that
  // a test can show what the sweep reports when a variable does not survive.
  std::function<void(std::vector<uint8_t>& Store)> TamperAfterCut;
  // Called after every operation with its number and description (progress output).
  void (*Progress)(uint64_t Operation, const std::string& Description, void* Context) = nullptr;
  void* ProgressContext = nullptr;
};

struct TortureFailure {
  uint64_t Operation = 0;  // 0-based
  std::string Description;
  std::optional<FaultPoint> Point;  // none: the unfaulted run itself went wrong
  std::string What;
};

struct TortureReport {
  uint64_t Operations = 0;
  uint64_t CutPoints = 0;
  uint64_t RefusalPoints = 0;
  uint64_t RecoveryCuts = 0;  // second cuts inside the recovery from a first one
  // Operations whose unfaulted run rewrote the store through the fault-tolerant write.
  uint64_t ReclaimingWrites = 0;      // inside SetVariable
  uint64_t ReclaimingPhaseChanges = 0;  // ready to boot (and the phases the prelude replays)
  std::vector<TortureFailure> Failures;
};

// Runs the sweep over the firmware volume Volume. The harness stops at the first failure of the
// unfaulted run (the model cannot follow past it); faulted points each report their own.
TortureReport RunTorture(const std::vector<uint8_t>& Volume, const TortureOptions& Options);

}  // namespace crash

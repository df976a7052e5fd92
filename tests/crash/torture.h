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
  // Lost, Torn: a power cut at write Nth of the operation. Refused: Run requests in a row refused
  // from request Nth of the operation. BootCut: a power cut (the write lost) at write Nth of the
  // start after the unfaulted operation, which writes only what the journal asks for.
  // Landed: write Nth of the operation reaches the store whole and is answered Value. StartReads:
  // the first Run reads of the start after the unfaulted operation refused with Value, the power
  // on. DamagedCut: a power cut (the write lost) at write Nth, then header byte Value (one of
  // kDamagedHeaders) damaged and the first Run writes of the recovering start refused.
  enum Kind { Lost, Torn, Refused, BootCut, Landed, StartReads, DamagedCut } How = Lost;
  uint64_t Nth = 1;   // write request (cuts) or request of any kind (refusals), 1 = the first
  int64_t Value = 0;  // torn: bytes that land; refused: the reply
  uint64_t Run = 1;   // refused: how many requests in a row
  // A second fault in the start that follows the first one, 0 for none: after a cut, write Then
  // of the recovering start is refused; after a refusal run, the power is cut at write Then of
  // the next start.
  uint64_t Then = 0;
};
std::string DescribePoint(const FaultPoint& Point);
// "OP:lost:N", "OP:torn:N:BYTES", "OP:refused:N:REPLY[:RUN]", "OP:boot:N", "OP:landed:N:REPLY",
// "OP:startreads:RUN:REPLY" or "OP:damaged:N:HEADER:RUN", the first four followed by
// "+refused:M" (after a cut) or "+cut:M" (after a refusal) for a second fault, as the replay
// command names one point.
std::string PointText(uint64_t Operation, const FaultPoint& Point);
bool ParsePoint(const std::string& Text, uint64_t* Operation, FaultPoint* Point);

struct TortureOptions {
  uint64_t Seed = 1;
  uint64_t Operations = 20;
  bool Refusals = true;
  // Refusal runs of 1 up to this many requests in a row, each reply kind.
  uint64_t MaxRun = 4;
  // After every cut, a refusal at each write of the recovery (and after every refusal run, a cut
  // at each write of the start that follows it, when that start writes).
  bool FaultsInRecovery = true;
  // After a cut whose recovery writes to the store, cut the power again at one of those writes.
  bool CutsDuringRecovery = true;
  // Faults of a start and of what a start reads: refused reads of the start after each operation,
  // writes that land and are answered with an error, and a damaged header after each cut with
  // the repair's writes refused.
  bool StartFaults = true;
  // Operations before this one run unfaulted (the sweep starts here).
  uint64_t SweepFrom = 0;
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
  uint64_t RecoveryRefusals = 0;  // a write refused in the recovery from a cut
  uint64_t CutsAfterRefusals = 0;  // a cut in the start that follows a refusal run
  uint64_t BootCuts = 0;  // cuts of the start-up writes the journal asks for
  uint64_t LandedErrors = 0;  // writes that landed and were answered with an error
  uint64_t StartReadRefusals = 0;  // starts whose first reads were refused
  uint64_t DamagedCuts = 0;  // cuts followed by a damaged header and refused repair writes
  // Operations whose unfaulted run rewrote the store through the fault-tolerant write.
  uint64_t ReclaimingWrites = 0;      // inside SetVariable
  uint64_t ReclaimingPhaseChanges = 0;  // ready to boot (and the phases the prelude replays)
  std::vector<TortureFailure> Failures;
};

// Runs the sweep over the firmware volume Volume. The harness stops at the first failure of the
// unfaulted run (the model cannot follow past it); faulted points each report their own.
TortureReport RunTorture(const std::vector<uint8_t>& Volume, const TortureOptions& Options);

}  // namespace crash

// The partition the benchmarks measure, started in-process over the real drivers: the core's
// start-up steps, then RpmbFlash, SafeWrite, VarService and PartitionCpu in the order the
// firmware volume starts them, with the emulated RPMB storage service answering endpoint 4 and
// counting every request. A request can take three roads:
//   - EndToEnd: the normal-world client writes the message into the non-secure buffer and the
//     partition manager delivers it to the request loop on the partition's own thread;
//   - InsidePartition: the same message in the same buffer, handed straight to the event entry
//     that PartitionCpu registered, as the request loop does once the manager has returned (what
//     the secure world spends, without the world switch);
//   - Direct: a call of the MM_VARIABLE_PROTOCOL slot that serves the same operation, as another
//     MM driver would make it (no message at all).
// The Emulator road is the real partition.fv booted in the host emulator (RealPartition below):
// the same message through the non-secure buffer, every supervisor call a trap that the emulated
// partition manager serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "booted_partition.h"
#include "efi_guid.h"
#include "mm_variable_protocol.h"
#include "partition_manager.h"
#include "rpmb_service.h"
#include "test_partition.h"
#include "var_client.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kBenchVendor = {0xBE0C4000, 0x5EC0, 0x4D1E, {0x9A, 0x11, 0x0F, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
inline constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

enum class Road { EndToEnd, InsidePartition, Direct, Emulator };
const char* RoadName(Road road);

// Measures the partition's own share of the InsidePartition and Direct roads: the time spent in
// the event-entry or protocol calls alone, without the harness's encoding and decoding around
// them, and (under callgrind, when CountInstructions is set) their instructions only.
struct EntryMeter {
  bool Suspended = false;           // set while the harness does work of its own
  bool CountInstructions = false;   // callgrind collects only inside the calls
  double Seconds = 0;
  uint64_t Calls = 0;
  void Enter();
  void Leave();

 private:
  uint64_t startNs_ = 0;
};

// One variable request, whatever road it takes.
class VarApi {
 public:
  virtual ~VarApi() = default;
  virtual EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, Bytes* data) = 0;
  virtual EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) = 0;
  // name/guid in: the previous variable (empty for the first); out: the next.
  virtual EFI_STATUS Next(std::u16string* name, EFI_GUID* guid) = 0;
  virtual EFI_STATUS Query(uint32_t attributes, platform::VarQueryInfo* info) = 0;
};

// One request that reached the RPMB storage service.
struct StorageRequest {
  bool Write = false;
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

class BenchPartition {
 public:
  // Over a blank RPMB store (formatted by RpmbFlash at the first read).
  BenchPartition();
  // Over an RPMB store that holds Contents (a store image left by an earlier partition).
  explicit BenchPartition(const Bytes& contents);
  ~BenchPartition();
  BenchPartition(const BenchPartition&) = delete;
  BenchPartition& operator=(const BenchPartition&) = delete;

  // Starts the partition and waits for the start-up response; false when any step failed.
  [[nodiscard]] bool Start();
  // The same start with no driver at all: the host's memory set-up and the core's own start-up
  // steps, the floor under every start-up figure.
  [[nodiscard]] bool StartCoreOnly();
  void Stop();

  VarApi& Api(Road road);
  // The normal world's channel into the started partition (the EndToEnd road).
  platform::CommunicateFn Transport();
  EntryMeter& Meter() { return *meter_; }
  platform::RpmbService& Storage() { return *storage_; }
  // Every storage request since the partition was made, in order (the service's counters say
  // how many; this says which).
  const std::vector<StorageRequest>& StorageLog() const { return *log_; }
  platform::TestPartition& Partition() { return *partition_; }

 private:
  void Init();

  std::unique_ptr<platform::PartitionManager> manager_;
  std::unique_ptr<platform::RpmbService> storage_;
  std::unique_ptr<std::vector<StorageRequest>> log_ = std::make_unique<std::vector<StorageRequest>>();
  std::unique_ptr<platform::TestPartition> partition_;
  std::unique_ptr<EntryMeter> meter_ = std::make_unique<EntryMeter>();
  std::unique_ptr<VarApi> endToEnd_;
  std::unique_ptr<VarApi> inside_;
  std::unique_ptr<VarApi> direct_;
};

// A normal-world client over Transport, as a VarApi.
std::unique_ptr<VarApi> MakeClientApi(platform::CommunicateFn transport);

// The real x86_64 partition.fv of the build tree; empty when it has not been built.
const Bytes& BuiltVolume();

// The real partition.fv in the emulator, over a blank RPMB store or one that holds Contents.
class RealPartition {
 public:
  explicit RealPartition(const Bytes& contents = {});
  ~RealPartition();
  // Boots and waits for the start-up response; false when the volume is missing or stopped.
  [[nodiscard]] bool Start();
  VarApi& Api() { return *api_; }
  platform::CommunicateFn Transport();
  platform::RpmbService& Storage();

 private:
  std::unique_ptr<platform::BootedPartition> booted_;
  std::unique_ptr<VarApi> api_;
};

// What the platform firmware signals after the start, as a real boot does before the OS runs:
// end of DXE (the event group, then ready-to-lock), ready to boot (the event group, then the
// variable service's ready-to-boot request) and exit boot services (the same two). False when a
// message was not delivered or the service refused a step.
bool RunBootPhases(const platform::CommunicateFn& transport);

// The benchmark's own variables (under kBenchVendor) that enumeration reports through Api; -1 on
// a failure. Requests, when given, receives the number of GetNextVariableName requests made.
int CountVariables(VarApi& api, int* requests = nullptr);

// A short UTF-16 name "<prefix><n>" with its terminator, as the benchmarks use for their variables.
std::u16string NumberedName(const char* prefix, int n);

}  // namespace bench

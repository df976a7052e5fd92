// The host emulator of the partition's world: it maps the partition's memory as the partition
// manager would, places the firmware volume at ImageBase, starts the core's entry on a partition
// thread with the boot information, answers the core's supervisor calls (through the
// PartitionManager: version, memory attributes applied with mprotect, the RPMB storage service at
// endpoint 4) and delivers normal-world requests. A power cut stops the partition where it is;
// Boot again starts a fresh partition over whatever the storage holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "partition_boot_info.h"
#include "partition_manager.h"
#include "trap_emulator.h"

namespace platform {

struct EmulatorLayout {
  uint32_t CpuCount = 1;
  uint64_t PerCpuStackSize = 256 * 1024;
  uint64_t PerCpuSharedBufferSize = 4096;
  uint64_t HeapSize = 8 * 1024 * 1024;
  uint64_t NsBufferSize = 64 * 1024;
};

// Finds the address of the core's entry inside the volume as it lies in memory at ImageBase
// (the core executes in place). Returns 0 when the volume holds no usable core.
using CoreEntryFinder = std::function<uint64_t(const uint8_t* volume, uint64_t size)>;

class Emulator {
 public:
  Emulator(PartitionManager& manager, std::vector<uint8_t> volume, CoreEntryFinder findEntry,
           EmulatorLayout layout = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Tells the emulator that the platform has lost power (checked after every call it serves):
  // the partition is then stopped where it is, as a machine would be.
  void SetPowerCutProbe(std::function<bool()> probe) { powerCut_ = std::move(probe); }
  // Told where the partition's memory lies at each boot, before the core starts.
  void SetMemoryMappedHook(std::function<void(uint64_t base, uint64_t size)> hook) { memoryMapped_ = std::move(hook); }

  // Fresh memory, the volume copied in, the core started: runs until the core's first completion
  // and returns its start-up response, or nothing when the partition stopped (power cut, fault,
  // a core that returned or never completed).
  std::optional<int64_t> Boot();

  // One request as the partition manager delivers it: function id in x0, buffer address in x3,
  // CPU number in x6. Returns the response status, or nothing when the partition stopped.
  std::optional<int64_t> Deliver(uint64_t x0, uint64_t x3, uint64_t x6 = 0);

  // Stops the partition thread and releases the partition's memory.
  void PowerOff();

  bool Alive() const { return alive_; }
  // Why the partition stopped last (Fault: FaultAddress says where).
  TrapEmulator::StopReason LastStop() const { return lastStop_; }
  uintptr_t FaultAddress() const { return trap_.FaultAddress(); }
  // Why the partition stopped last, in words, where the emulator can tell: a page left writable
  // and executable, or a failed stack check; empty otherwise.
  const std::string& LastReport() const { return report_; }

  // The normal world's buffer: mapped at the first Boot and kept across reboots.
  uint8_t* NsBuffer() const { return nsBuffer_; }
  // The partition's own memory of the current boot (image, stacks, heap, shared buffers).
  uint64_t MemoryBase() const { return reinterpret_cast<uint64_t>(memory_); }
  uint64_t MemorySize() const { return memorySize_; }
  uint64_t NsBufferSize() const { return layout_.NsBufferSize; }
  const PARTITION_BOOT_INFO& BootInfo() const { return info_; }
  // Supervisor calls served since the last Boot (for statistics).
  uint64_t CallsServed() const { return callsServed_; }

 private:
  // Serves calls until the core completes a request; its response, or nothing.
  std::optional<int64_t> RunToCompletion(TrapEmulator::StopReason reason);
  void ApplyAttributes(uint64_t base, uint64_t pages, uint32_t attributes);
  // False, with the report written, when a page of the partition's memory is writable and
  // executable in the manager's table.
  bool NoWritableCode();
  // Writes the report for a fault that is a failed stack check of the images.
  void NameFault();
  static void EnterCore(void* self);
  void Unmap();

  PartitionManager& manager_;
  std::vector<uint8_t> volume_;
  CoreEntryFinder findEntry_;
  EmulatorLayout layout_;
  std::function<bool()> powerCut_;
  std::function<void(uint64_t, uint64_t)> memoryMapped_;
  TrapEmulator trap_;
  bool alive_ = false;
  TrapEmulator::StopReason lastStop_ = TrapEmulator::StopReason::Returned;
  uint64_t callsServed_ = 0;
  bool booted_ = false;  // the start-up's completion has been reached
  std::string report_;

  uint8_t* memory_ = nullptr;  // image, stacks, heap, shared buffers
  size_t memorySize_ = 0;
  uint8_t* nsBuffer_ = nullptr;
  uint64_t coreEntry_ = 0;
  std::vector<PARTITION_CPU_INFO> cpus_;
  PARTITION_BOOT_INFO info_ = {};
};

}  // namespace platform

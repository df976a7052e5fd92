// A partition started in-process for tests, by the start-up steps the core itself runs: memory
// from the host laid out as the partition manager would, boot information, HOB list, allocator,
// services table, the published HOB-list copy and the notification that hands the core's MM
// entry to the communication driver; then the driver entry points handed in, in order, the
// core's own MMI handlers, and the request loop on the manager's loop thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "mm_system_table.h"
#include "partition_boot_info.h"
#include "partition_manager.h"

namespace platform {

// Sizes of the partition's memory regions; each is rounded up to whole pages.
struct TestPartitionLayout {
  uint32_t CpuCount = 1;
  uint64_t ImageSize = 16 * 4096;
  uint64_t PerCpuStackSize = 4 * 4096;
  uint64_t PerCpuSharedBufferSize = 4096;
  uint64_t NsBufferSize = 16 * 4096;
  uint64_t HeapSize = 1024 * 1024;
};

class TestPartition {
 public:
  explicit TestPartition(PartitionManager& manager, TestPartitionLayout layout = {});
  ~TestPartition();
  TestPartition(const TestPartition&) = delete;
  TestPartition& operator=(const TestPartition&) = delete;

  // Starts from a clean core (every core record reset, fresh memory). Returns the first failing
  // core step's status, without running drivers or the loop; driver failures do not stop the
  // start, they are kept in DriverResults.
  EFI_STATUS Start(const std::vector<MM_IMAGE_ENTRY_POINT>& drivers = {});
  // Stops the loop thread and resets the core, so nothing points into this partition's memory.
  void Stop();

  EFI_MM_SYSTEM_TABLE* Mmst() const;
  const PARTITION_BOOT_INFO& BootInfo() const { return info_; }
  uint8_t* NsBuffer() const { return reinterpret_cast<uint8_t*>(info_.NsBufferBase); }
  const std::vector<EFI_STATUS>& DriverResults() const { return driverResults_; }

  // The start-up's completion, and one request delivered as the normal world would.
  std::optional<int64_t> FirstResponse() { return manager_.FirstResponse(); }
  std::optional<int64_t> Deliver(uint64_t x0, uint64_t x3, uint64_t x6 = 0) { return manager_.Deliver(x0, x3, x6); }

 private:
  struct FreeMemory {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  void LayOutMemory();

  PartitionManager& manager_;
  TestPartitionLayout layout_;
  std::unique_ptr<uint8_t, FreeMemory> memory_;
  std::vector<PARTITION_CPU_INFO> cpus_;
  PARTITION_BOOT_INFO info_ = {};
  std::vector<EFI_STATUS> driverResults_;
};

}  // namespace platform

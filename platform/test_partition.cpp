/*
 * Builds a partition inside the host process and takes it through the core's start-up. Start
 * clears the core, lays out one block of memory, describes it in info_, builds and publishes the
 * HOB list, runs the drivers and then hands the request loop to the manager. The core's records,
 * gMmst among them, belong to the process and not to the object, so run one partition at a time.
 */
#include "test_partition.h"

#include "communicate.h"

#include <cstring>

#include "core/core_mmi_handlers.h"
#include "core/core_reset.h"
#include "core/hob_list.h"
#include "core/mm_entry.h"
#include "core/request_loop.h"
#include "core/services_table.h"

namespace platform {

namespace {
constexpr uint64_t kPage = 4096;
// Rounds up to a page boundary: 4097 becomes 8192, while 0 and 4096 stay as they are.
uint64_t Pages(uint64_t size) { return (size + kPage - 1) & ~(kPage - 1); }
}  // namespace

TestPartition::TestPartition(PartitionManager& manager, TestPartitionLayout layout)
    : manager_(manager), layout_(layout) {}

TestPartition::~TestPartition() { Stop(); }

EFI_MM_SYSTEM_TABLE* TestPartition::Mmst() const { return &core::gMmst; }

// Image, stacks, shared buffers, non-secure buffer and heap, one after another in one block.
void TestPartition::LayOutMemory() {
  const uint64_t cpus = layout_.CpuCount;
  const uint64_t image = Pages(layout_.ImageSize);
  const uint64_t stacks = Pages(cpus * layout_.PerCpuStackSize);
  const uint64_t shared = Pages(cpus * layout_.PerCpuSharedBufferSize);
  const uint64_t ns = Pages(layout_.NsBufferSize);
  const uint64_t heap = Pages(layout_.HeapSize);
  const uint64_t total = image + stacks + shared + ns + heap;
  // aligned_alloc wants a multiple of the alignment, which total is because each part was rounded
  // to pages.
  memory_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, total)));
  std::memset(memory_.get(), 0, total);

  cpus_.assign(cpus, PARTITION_CPU_INFO{});
  for (uint32_t k = 0; k < layout_.CpuCount; ++k) {
    cpus_[k].Mpidr = 0x80000000ULL | k;
    cpus_[k].LinearId = k;
    cpus_[k].Flags = k == 0 ? PARTITION_CPU_PRIMARY_FLAG : 0;
  }

  // Host addresses serve as partition addresses. With the default layout the non-secure buffer
  // starts at base + 0x15000, the heap at base + 0x25000, and the block ends at base + 0x125000.
  const uint64_t base = reinterpret_cast<uint64_t>(memory_.get());
  info_ = {};
  info_.Version = PARTITION_BOOT_INFO_VERSION;
  info_.Size = sizeof(PARTITION_BOOT_INFO);
  info_.MemoryBase = base;
  info_.MemoryLimit = base + total;
  info_.ImageBase = base;
  info_.ImageSize = image;
  info_.StackBase = base + image;
  info_.PerCpuStackSize = layout_.PerCpuStackSize;
  info_.SharedBufferBase = info_.StackBase + stacks;
  info_.PerCpuSharedBufferSize = layout_.PerCpuSharedBufferSize;
  info_.NsBufferBase = info_.SharedBufferBase + shared;
  info_.NsBufferSize = ns;
  info_.HeapBase = info_.NsBufferBase + ns;
  info_.HeapSize = heap;
  info_.RegionCount = PARTITION_REGION_COUNT;
  info_.CpuCount = layout_.CpuCount;
  info_.CpuInfo = cpus_.data();
}

EFI_STATUS TestPartition::Start(const std::vector<MM_IMAGE_ENTRY_POINT>& drivers) {
  // An earlier loop must have ended before LayOutMemory frees the block it runs on.
  Stop();
  core::ResetCoreRecords();
  LayOutMemory();
  driverResults_.clear();

  EFI_STATUS status = core::BuildHobList(&info_);
  if (EFI_ERROR(status)) return status;
  status = core::HandFreeHeapToAllocator();
  if (EFI_ERROR(status)) return status;
  core::CreateSectionExtractionHob();
  status = core::PublishHobList();
  if (EFI_ERROR(status)) return status;
  // Before any driver runs: the communication driver's configuration protocol must find it.
  status = core::RegisterMmEntryNotification();
  if (EFI_ERROR(status)) return status;

  for (MM_IMAGE_ENTRY_POINT entry : drivers) driverResults_.push_back(entry(nullptr, &core::gMmst));
  core::RegisterCoreMmiHandlers();

  core::SetRequestLoopExitHook(&PartitionManager::IsStopReturn);
  manager_.StartLoop([] { core::RunRequestLoop(core::MM_RESPONSE_SUCCESS); });
  return EFI_SUCCESS;
}

// The loop ends before its memory is freed. info_ keeps the old addresses, so NsBuffer() must not
// be used again until the next Start.
void TestPartition::Stop() {
  manager_.StopLoop();
  core::ResetCoreRecords();
  memory_.reset();
}

MmChannel ChannelOf(TestPartition& partition) {
  // Both lambdas hold a reference, so the partition must outlive the channel. The window is looked
  // up at each call and so follows a restart into new memory.
  return {[&partition] { return NsWindow{partition.NsBuffer(), partition.BootInfo().NsBufferSize}; },
          [&partition](uint64_t x0, uint64_t x3, uint64_t x6) { return partition.Deliver(x0, x3, x6); }};
}

}  // namespace platform

#include <vector>

#include "cpu/partition_cpu.h"
#include "efi_status.h"
#include "ftw/safe_write.h"
#include "partition_link.h"
#include "platform/communicate.h"
#include "platform/partition_manager.h"
#include "platform/rpmb_service.h"
#include "platform/test_partition.h"
#include "rpmbflash/rpmb_flash.h"
#include "variable/var_service.h"

namespace spvar {

namespace {

constexpr uint16_t kStorageEndpoint = 4;

struct DriverEntry {
  const char* Name;
  MM_IMAGE_ENTRY_POINT Entry;
};

// The dispatcher's order: the block volume first (its first read loads the mirror), then the
// fault-tolerant write over it, the variable service over both, then the communication driver.
const DriverEntry kDrivers[] = {
    {"RpmbFlash", rpmb::RpmbFlashEntryPoint},
    {"SafeWrite", ftw::SafeWriteEntryPoint},
    {"VarService", var::VarServiceEntryPoint},
    {"PartitionCpu", cpu::PartitionCpuEntry},
};

class InProcessLink final : public MeteredLink {
 public:
  explicit InProcessLink(const LinkOptions& options)
      : storage_(options.StoreContents.size()), partition_(manager_, Layout()), cutAfter_(options.PowerCutAfter) {
    storage_.SetContents(0, options.StoreContents);
    storage_.SetWriteBacking(options.StoreBacking);
    manager_.RegisterEndpoint(kStorageEndpoint, [this](SVC_ARGS& args) { storage_.Handle(args); });
  }

  std::optional<std::string> Boot() override {
    // The cut falls on the write after the last one allowed.
    if (cutAfter_) storage_.CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    std::vector<MM_IMAGE_ENTRY_POINT> entries;
    for (const DriverEntry& d : kDrivers) entries.push_back(d.Entry);
    std::optional<int64_t> first;
    const EFI_STATUS status = Timed([&] {
      const EFI_STATUS started = partition_.Start(entries);
      if (started == EFI_SUCCESS) first = partition_.FirstResponse();
      return started;
    });
    if (status != EFI_SUCCESS) return std::string("the core did not start: ") + common::StatusName(status);
    if (!first) return std::string("the core never completed its start-up");
    const auto& results = partition_.DriverResults();
    for (size_t i = 0; i < results.size() && i < std::size(kDrivers); ++i) {
      if (EFI_ERROR(results[i]) && !storage_.PowerIsCut()) {
        return std::string(kDrivers[i].Name) + " did not start: " + common::StatusName(results[i]);
      }
    }
    transport_ = platform::CommunicateThrough(partition_);
    return std::nullopt;
  }


 private:
  const platform::RpmbService& Storage() const override { return storage_; }

  static platform::TestPartitionLayout Layout() {
    platform::TestPartitionLayout layout;
    // Room for the variable service's stores and a signature verification's peak.
    layout.HeapSize = 8 * 1024 * 1024;
    return layout;
  }

  // Declared in this order so that the partition stops before the manager and the storage go.
  platform::RpmbService storage_;
  platform::PartitionManager manager_;
  platform::TestPartition partition_;
  std::optional<uint64_t> cutAfter_;
};

}  // namespace

std::unique_ptr<PartitionLink> MakeInProcessLink(const LinkOptions& options) {
  return std::make_unique<InProcessLink>(options);
}

}  // namespace spvar

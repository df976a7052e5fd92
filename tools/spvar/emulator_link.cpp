// The product path: the real firmware volume (PE32+ images) booted in the emulator over the
// RPMB storage service, exactly as the partition manager starts it on the machine.
#include <cstdio>

#include "efi_status.h"
#include "partition_link.h"
#include "platform/booted_partition.h"

namespace spvar {

namespace {

class EmulatorLink final : public MeteredLink {
 public:
  EmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume)
      : partition_(std::move(volume), platform::BootedPartitionOptions{}), cutAfter_(options.PowerCutAfter) {
    partition_.store().SetContents(0, options.StoreContents);
    partition_.store().SetWriteBacking(options.StoreBacking);
  }

  std::optional<std::string> Boot() override {
    // Power on first (that drops armed faults), then arm the cut so that it covers the boot too.
    partition_.store().Reboot();
    if (cutAfter_) partition_.store().CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    const std::optional<int64_t> response = Timed([&] { return partition_.emulator().Boot(); });
    if (!response) {
      if (partition_.emulator().LastStop() == platform::TrapEmulator::StopReason::Fault) {
        char where[32];
        std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(partition_.emulator().FaultAddress()));
        return std::string("the partition faulted at ") + where + " during its start-up";
      }
      return std::string("the partition stopped before it completed its start-up");
    }
    if (*response != 0) return "the core's start-up ended with response " + std::to_string(*response);
    transport_ = partition_.Transport();
    return std::nullopt;
  }


 private:
  const platform::RpmbService& Storage() const override { return partition_.store(); }

  mutable platform::BootedPartition partition_;  // its accessors are not const
  std::optional<uint64_t> cutAfter_;
};

}  // namespace

std::unique_ptr<PartitionLink> MakeEmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume) {
  return std::make_unique<EmulatorLink>(options, std::move(volume));
}

}  // namespace spvar

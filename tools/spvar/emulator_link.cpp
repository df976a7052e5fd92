// The product path: the real firmware volume (PE32+ images) booted in the emulator over the
// RPMB storage service, exactly as the partition manager starts it on the machine.
#include <chrono>
#include <cstdio>

#include "efi_status.h"
#include "partition_link.h"
#include "platform/booted_partition.h"

namespace spvar {

namespace {

class EmulatorLink final : public PartitionLink {
 public:
  EmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume)
      : partition_(std::move(volume), platform::BootedPartitionOptions{}), cutAfter_(options.PowerCutAfter) {
    partition_.store().SetContents(0, options.StoreContents);
    partition_.store().SetWriteBacking(options.StoreBacking);
  }

  std::optional<std::string> Boot() override {
    const auto started = Clock::now();
    // Power on first (that drops armed faults), then arm the cut so that it covers the boot too.
    partition_.store().Reboot();
    if (cutAfter_) partition_.store().CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    const std::optional<int64_t> response = partition_.emulator().Boot();
    inPartition_ += Clock::now() - started;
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

  platform::CommunicateFn Transport() override {
    return [this](const EFI_GUID& guid, std::vector<uint8_t>& body) {
      const auto started = Clock::now();
      ++requests_;
      const bool delivered = transport_(guid, body);
      inPartition_ += Clock::now() - started;
      return delivered;
    };
  }

  bool PowerLost() const override { return partition_.store().PowerIsCut(); }

  LinkStats Stats() const override {
    const platform::RpmbCounters c = partition_.store().Counters();
    LinkStats s;
    s.StorageReads = c.ReadRequests;
    s.StorageWrites = c.WriteRequests;
    s.BytesRead = c.BytesRead;
    s.BytesWritten = c.BytesWritten;
    s.RequestsServed = requests_;
    s.SecondsInPartition = std::chrono::duration<double>(inPartition_).count();
    return s;
  }

 private:
  using Clock = std::chrono::steady_clock;

  mutable platform::BootedPartition partition_;  // its accessors are not const
  std::optional<uint64_t> cutAfter_;
  platform::CommunicateFn transport_;
  uint64_t requests_ = 0;
  Clock::duration inPartition_{};
};

}  // namespace

std::unique_ptr<PartitionLink> MakeEmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume) {
  return std::make_unique<EmulatorLink>(options, std::move(volume));
}

}  // namespace spvar

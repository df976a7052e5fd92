// A real firmware volume booted over the RPMB storage service whose requests this program answers
// from the store file the run holds locked: the x86_64 volume in the host emulator (the product
// path, started as the partition manager starts it), or, with --machine aarch64, the shipped
// volume on qemu-system-aarch64's virt machine at EL0 under the project's test partition manager,
// a new qemu for each boot; or, with --machine optee, as OP-TEE's partition, whose store is
// OP-TEE's RPMB file system on the RPMB device in FILE.rpmb (the run's store file is not used).
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "efi_status.h"
#include "partition_link.h"
#include "platform/booted_partition.h"

namespace spvar {

namespace {

platform::BootedPartitionOptions QemuOptions() {
  platform::BootedPartitionOptions o;
  o.Qemu = platform::QemuMachineOptions{};
  o.Qemu->Manager = SPVAR_TEST_MANAGER;
  std::ifstream manager(o.Qemu->Manager);
  if (!manager) throw std::runtime_error("no test partition manager at " + o.Qemu->Manager + " (build the testmanager target)");
  return o;
}

// The machine built for the volume --fv names (the product volume, or the field one), else the
// product volume's.
platform::BootedPartitionOptions OpteeOptions(const LinkOptions& options) {
  platform::BuiltOptee built = platform::FindBuiltOptee(SPVAR_OPTEE_RUN_DIR, options.VolumePath.value_or(SPVAR_PRODUCT_VOLUME));
  if (!built.Error.empty() && options.VolumePath) {
    const platform::BuiltOptee field = platform::FindBuiltOptee(SPVAR_OPTEE_FIELD_RUN_DIR, *options.VolumePath);
    if (!field.Error.empty()) {
      throw std::runtime_error("--fv " + *options.VolumePath + ": no OP-TEE machine embeds it (they run " +
                               SPVAR_PRODUCT_VOLUME " and the field volume beside it)");
    }
    built = field;
  }
  if (!built.Error.empty()) throw std::runtime_error(built.Error);
  platform::BootedPartitionOptions o;
  o.Optee = platform::OpteeMachineOptions{};
  o.Optee->RunDir = built.RunDir;
  o.Optee->RpmbStore = options.StorePath + ".rpmb";
  return o;
}

class BootedLink final : public MeteredLink {
 public:
  BootedLink(const LinkOptions& options, std::vector<uint8_t> volume, platform::BootedPartitionOptions machine)
      : partition_(std::move(volume), std::move(machine)), cutAfter_(options.PowerCutAfter) {
    partition_.store().SetContents(0, options.StoreContents);
    partition_.store().SetWriteBacking(options.StoreBacking);
  }

  std::optional<std::string> Boot() override {
    // Power on first (that drops armed faults), then arm the cut so that it covers the boot too.
    partition_.store().Reboot();
    if (cutAfter_) partition_.store().CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    if (platform::OpteeMachine* optee = partition_.optee()) {
      if (cutAfter_) optee->Device().CutPowerAtWrite(*cutAfter_ + 1, platform::RpmbCut::Lost);
      if (!Timed([&] { return optee->Boot(); })) {
        return "the OP-TEE machine did not start the partition: " + partition_.StopReport();
      }
      transport_ = partition_.Transport();
      return std::nullopt;
    }
    platform::QemuMachine* qemu = partition_.qemu();
    const std::optional<int64_t> response =
        Timed([&] { return qemu != nullptr ? qemu->Boot() : partition_.emulator().Boot(); });
    if (!response) return qemu != nullptr ? QemuStop() : EmulatorStop();
    if (*response != 0) return "the core's start-up ended with response " + std::to_string(*response);
    transport_ = partition_.Transport();
    return std::nullopt;
  }

 private:
  const platform::RpmbService& Storage() const override { return partition_.store(); }
  bool PowerLost() const override {
    return partition_.optee() != nullptr ? partition_.optee()->Device().PowerIsCut() : MeteredLink::PowerLost();
  }

  std::string QemuStop() const {
    const std::string why = partition_.StopReport();
    return "the partition stopped on qemu-system-aarch64 before it completed its start-up" +
           (why.empty() ? std::string() : ": " + why);
  }

  std::string EmulatorStop() const {
    if (partition_.emulator().LastStop() == platform::TrapEmulator::StopReason::Fault) {
      char where[32];
      std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(partition_.emulator().FaultAddress()));
      return std::string("the partition faulted at ") + where + " during its start-up";
    }
    const std::string why = partition_.StopReport();
    return "the partition stopped before it completed its start-up" + (why.empty() ? std::string() : ": " + why);
  }

  mutable platform::BootedPartition partition_;  // its accessors are not const
  std::optional<uint64_t> cutAfter_;
};

}  // namespace

std::unique_ptr<PartitionLink> MakeEmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume) {
  return std::make_unique<BootedLink>(options, std::move(volume), platform::BootedPartitionOptions{});
}

std::unique_ptr<PartitionLink> MakeOpteeLink(const LinkOptions& options, std::vector<uint8_t> volume) {
  // The machine embeds the volume; the host reads it only for its store geometry.
  return std::make_unique<BootedLink>(options, std::move(volume), OpteeOptions(options));
}

std::unique_ptr<PartitionLink> MakeQemuLink(const LinkOptions& options, std::vector<uint8_t> volume) {
  return std::make_unique<BootedLink>(options, std::move(volume), QemuOptions());
}

}  // namespace spvar

// --machine aarch64: the shipped volume on qemu-system-aarch64's virt machine, at EL0 under the
// project's test partition manager, the storage service's requests answered by this program over
// the store file that the run holds locked. Each boot is a new qemu.
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "efi_status.h"
#include "partition_link.h"
#include "platform/booted_partition.h"

namespace spvar {

namespace {

std::vector<uint8_t> ReadVolume(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the firmware volume " + path);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (volume.empty()) throw std::runtime_error("the firmware volume " + path + " is empty");
  return volume;
}

platform::BootedPartitionOptions QemuOptions() {
  platform::BootedPartitionOptions o;
  o.Qemu = platform::QemuMachineOptions{};
  o.Qemu->Manager = SPVAR_TEST_MANAGER;
  std::ifstream manager(o.Qemu->Manager);
  if (!manager) throw std::runtime_error("no test partition manager at " + o.Qemu->Manager + " (build the testmanager target)");
  return o;
}

class QemuLink final : public MeteredLink {
 public:
  explicit QemuLink(const LinkOptions& options)
      : partition_(ReadVolume(options.VolumePath.value_or(SPVAR_PRODUCT_VOLUME)), QemuOptions()),
        cutAfter_(options.PowerCutAfter) {
    partition_.store().SetContents(0, options.StoreContents);
    partition_.store().SetWriteBacking(options.StoreBacking);
  }

  std::optional<std::string> Boot() override {
    // Power on first (that drops armed faults), then arm the cut so that it covers the boot too.
    partition_.store().Reboot();
    if (cutAfter_) partition_.store().CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    const std::optional<int64_t> response = Timed([&] { return partition_.qemu()->Boot(); });
    if (!response) {
      const std::string why = partition_.StopReport();
      return "the partition stopped on qemu-system-aarch64 before it completed its start-up" +
             (why.empty() ? std::string() : ": " + why);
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

std::unique_ptr<PartitionLink> MakeQemuLink(const LinkOptions& options) { return std::make_unique<QemuLink>(options); }

}  // namespace spvar

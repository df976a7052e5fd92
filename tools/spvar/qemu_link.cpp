// --machine aarch64: the shipped volume on qemu-system-aarch64's virt machine, at EL0 under the
// project's test partition manager, the storage service's requests answered by this program over
// the store file that the run holds locked. Each boot is a new qemu.
#include <chrono>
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

class QemuLink final : public PartitionLink {
 public:
  explicit QemuLink(const LinkOptions& options)
      : partition_(ReadVolume(options.VolumePath.value_or(SPVAR_PRODUCT_VOLUME)), QemuOptions()),
        cutAfter_(options.PowerCutAfter) {
    partition_.store().SetContents(0, options.StoreContents);
    partition_.store().SetWriteBacking(options.StoreBacking);
  }

  std::optional<std::string> Boot() override {
    const auto started = Clock::now();
    partition_.store().Reboot();
    if (cutAfter_) partition_.store().CutPowerAfterWrites(*cutAfter_ + 1, platform::CutWrite::Lost);
    const std::optional<int64_t> response = partition_.qemu()->Boot();
    inPartition_ += Clock::now() - started;
    if (!response) {
      const std::string why = partition_.StopReport();
      return "the partition stopped on qemu-system-aarch64 before it completed its start-up" +
             (why.empty() ? std::string() : ": " + why);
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

std::unique_ptr<PartitionLink> MakeQemuLink(const LinkOptions& options) { return std::make_unique<QemuLink>(options); }

}  // namespace spvar

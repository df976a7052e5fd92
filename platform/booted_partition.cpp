#include "booted_partition.h"

#include <fstream>
#include <iterator>

#include "communicate.h"
#include "rpmb_storage_request.h"
#include "volume_entry.h"

namespace platform {

BootedPartition::BootedPartition(std::vector<uint8_t> volume, BootedPartitionOptions options)
    : store_(options.StorePath.empty() ? std::make_unique<RpmbService>()
                                       : std::make_unique<RpmbService>(options.StorePath)),
      emulator_(std::make_unique<Emulator>(manager_, std::move(volume), &FindCoreEntry, options.Layout)),
      client_(CommunicateThrough(*emulator_)) {
  manager_.RegisterEndpoint(RPMB_SERVICE_ENDPOINT_ID, [this](SVC_ARGS& args) { store_->Handle(args); });
  emulator_->SetPowerCutProbe([this] { return store_->PowerIsCut(); });
  // The trusted OS moves data only to and from the partition's own memory.
  emulator_->SetMemoryMappedHook([this](uint64_t base, uint64_t size) { store_->RestrictBuffersTo(base, size); });
}

BootedPartition::~BootedPartition() { emulator_->PowerOff(); }

std::optional<int64_t> BootedPartition::Boot() {
  store_->Reboot();
  return emulator_->Boot();
}

CommunicateFn BootedPartition::Transport() { return CommunicateThrough(*emulator_); }

std::vector<uint8_t> ReadBuiltVolume(const std::string& buildDir, const std::string& variant) {
  std::ifstream in(buildDir + "/images/" + variant + "/partition.fv", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace platform

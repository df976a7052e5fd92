#include "booted_partition.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "communicate.h"
#include "rpmb_storage_request.h"
#include "store_geometry_of.h"
#include "volume_entry.h"

namespace platform {

namespace {

// The store the volume's images are built for: the size its geometry gives (the emulator and the
// qemu backends keep the store on the host, so both take it from here).
size_t StoreSizeFor(const std::vector<uint8_t>& Volume) {
  const std::optional<STORE_GEOMETRY> geometry = VolumeStoreGeometry(Volume);
  return static_cast<size_t>(StoreVolumeSize(geometry ? *geometry : DEFAULT_STORE_GEOMETRY));
}

// OP-TEE keeps the store in its own file system: the machine's RPMB device is sized for the store
// the volume's geometry gives, unless the caller named a size.
OpteeMachineOptions OpteeOptionsFor(const std::vector<uint8_t>& Volume, OpteeMachineOptions Options) {
  if (Options.StoreSize == 0) Options.StoreSize = StoreSizeFor(Volume);
  return Options;
}

}  // namespace

BootedPartition::BootedPartition(std::vector<uint8_t> volume, BootedPartitionOptions options)
    : store_(options.StorePath.empty() ? std::make_unique<RpmbService>(StoreSizeFor(volume))
                                       : std::make_unique<RpmbService>(options.StorePath, StoreSizeFor(volume))),
      qemu_(options.Qemu ? std::make_unique<QemuMachine>(*store_, volume, *options.Qemu) : nullptr),
      optee_(options.Optee ? std::make_unique<OpteeMachine>(OpteeOptionsFor(volume, *options.Optee)) : nullptr),
      client_(CommunicateThrough(Channel())) {
  // On qemu the emulator holds no volume and never boots; it stays for callers that ask for it.
  emulator_ = std::make_unique<Emulator>(manager_, qemu_ || optee_ ? std::vector<uint8_t>() : std::move(volume), &FindCoreEntry,
                                         options.Layout);
  manager_.RegisterEndpoint(RPMB_SERVICE_ENDPOINT_ID, [this](SVC_ARGS& args) { store_->Handle(args); });
  emulator_->SetPowerCutProbe([this] { return store_->PowerIsCut(); });
  // The trusted OS moves data only to and from the partition's own memory.
  emulator_->SetMemoryMappedHook([this](uint64_t base, uint64_t size) { store_->RestrictBuffersTo(base, size); });
}

BootedPartition::~BootedPartition() { PowerOff(); }

std::optional<int64_t> BootedPartition::Boot() {
  store_->Reboot();
  if (optee_) return optee_->Boot();
  return qemu_ ? qemu_->Boot() : emulator_->Boot();
}

void BootedPartition::PowerOff() {
  if (qemu_) qemu_->PowerOff();
  if (optee_) optee_->PowerOff();
  emulator_->PowerOff();
}

bool BootedPartition::Alive() const {
  if (optee_) return optee_->Alive();
  return qemu_ ? qemu_->Alive() : emulator_->Alive();
}

MmChannel BootedPartition::Channel() {
  // Decided at each message: the constructor builds the client before the emulator exists.
  return {[this] { return NsWindow{NsBuffer(), NsBufferSize()}; },
          [this](uint64_t x0, uint64_t x3, uint64_t x6) {
            if (optee_) return optee_->Deliver(x0, x3, x6);
            return qemu_ ? qemu_->Deliver(x0, x3, x6) : emulator_->Deliver(x0, x3, x6);
          }};
}

uint8_t* BootedPartition::NsBuffer() {
  if (optee_) return optee_->NsBuffer();
  return qemu_ ? qemu_->NsBuffer() : emulator_->NsBuffer();
}
uint64_t BootedPartition::NsBufferPartitionAddress() {
  // OP-TEE's pseudo-TA copies the message into a buffer whose address the normal world never learns.
  if (optee_) return 0;
  return qemu_ ? qemu_->NsBufferGuestAddress() : reinterpret_cast<uint64_t>(emulator_->NsBuffer());
}
uint64_t BootedPartition::NsBufferSize() {
  if (optee_) return optee_->NsBufferSize();
  return qemu_ ? qemu_->NsBufferSize() : emulator_->NsBufferSize();
}

uint64_t BootedPartition::FindInPartitionMemory(const std::vector<uint8_t>& pattern) {
  if (qemu_) return qemu_->FindInPartitionMemory(pattern);
  if (optee_) return 0;  // secure memory, out of the normal world's reach
  const uint64_t base = emulator_->MemoryBase(), size = emulator_->MemorySize();
  if (!emulator_->Alive() || pattern.empty() || pattern.size() > size) return 0;
  for (uint64_t page = base; page + pattern.size() <= base + size; page += 4096) {
    if (std::memcmp(reinterpret_cast<const void*>(page), pattern.data(), pattern.size()) == 0) return page;
  }
  return 0;
}

std::string BootedPartition::StopReport() const {
  if (optee_) return optee_->LastReport();
  return qemu_ ? qemu_->LastReport() : emulator_->LastReport();
}

CommunicateFn BootedPartition::Transport() { return CommunicateThrough(Channel()); }

std::vector<uint8_t> ReadBuiltVolume(const std::string& buildDir, const std::string& variant) {
  // A file that cannot be opened gives an iterator already at its end, hence an empty vector and
  // no exception.
  std::ifstream in(buildDir + "/images/" + variant + "/partition.fv", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace platform

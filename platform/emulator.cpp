#include "emulator.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <stdexcept>

#include "efi_types.h"
#include "volume_entry.h"

namespace platform {

namespace {

constexpr uint64_t kPage = 4096;
uint64_t RoundUp(uint64_t value) { return (value + kPage - 1) & ~(kPage - 1); }

// The core's image entry: the boot information's address as its one argument.
using CoreEntry = void(EFIAPI*)(PARTITION_BOOT_INFO* BootInfo);

int ProtectionFor(uint32_t attributes) {
  int prot = 0;
  switch (attributes & SP_MEMORY_ACCESS_MASK) {
    case SP_MEMORY_ACCESS_RW: prot = PROT_READ | PROT_WRITE; break;
    case SP_MEMORY_ACCESS_RO: prot = PROT_READ; break;
    default: prot = PROT_NONE; break;
  }
  if ((attributes & SP_MEMORY_EXECUTE_NEVER) == 0) prot |= PROT_EXEC;
  return prot;
}

}  // namespace

Emulator::Emulator(PartitionManager& manager, std::vector<uint8_t> volume, CoreEntryFinder findEntry,
                   EmulatorLayout layout)
    : manager_(manager), volume_(std::move(volume)), findEntry_(std::move(findEntry)), layout_(layout) {
  manager_.SetAttributeObserver(
      [this](uint64_t base, uint64_t pages, uint32_t attributes) { ApplyAttributes(base, pages, attributes); });
}

Emulator::~Emulator() {
  PowerOff();
  if (nsBuffer_ != nullptr) munmap(nsBuffer_, layout_.NsBufferSize);
  manager_.SetAttributeObserver(nullptr);
}

void Emulator::ApplyAttributes(uint64_t base, uint64_t pages, uint32_t attributes) {
  // Only the partition's own memory is ever remapped; a request naming anything else changes the
  // manager's table but not the host.
  uint64_t start = reinterpret_cast<uint64_t>(memory_);
  uint64_t end = start + memorySize_;
  if (memory_ == nullptr || base < start || base >= end) return;
  uint64_t length = pages * kPage;
  if (length > end - base) length = end - base;
  mprotect(reinterpret_cast<void*>(base), length, ProtectionFor(attributes));
}

void Emulator::Unmap() {
  if (memory_ != nullptr) munmap(memory_, memorySize_);
  memory_ = nullptr;
  memorySize_ = 0;
}

void Emulator::PowerOff() {
  trap_.Kill();
  alive_ = false;
  Unmap();
}

void Emulator::EnterCore(void* raw) {
  Emulator* self = static_cast<Emulator*>(raw);
  reinterpret_cast<CoreEntry>(self->coreEntry_)(&self->info_);
}

std::optional<int64_t> Emulator::Boot() {
  PowerOff();
  callsServed_ = 0;
  booted_ = false;
  report_.clear();
  const uint64_t imageSize = RoundUp(volume_.size());
  const uint64_t stacksSize = RoundUp(layout_.PerCpuStackSize) * layout_.CpuCount;
  const uint64_t heapSize = RoundUp(layout_.HeapSize);
  const uint64_t sharedSize = RoundUp(layout_.PerCpuSharedBufferSize) * layout_.CpuCount;
  memorySize_ = imageSize + stacksSize + heapSize + sharedSize;

  // The page rules of the test manager: the partition's memory starts read-write and
  // execute-never, but for the core's image, which runs in place and starts executable and
  // writable so that the core can relocate and protect itself.
  void* memory = mmap(nullptr, memorySize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    memorySize_ = 0;
    throw std::runtime_error("cannot map the partition's memory");
  }
  memory_ = static_cast<uint8_t*>(memory);
  // The non-secure buffer is the normal world's memory: it stays where it is across reboots.
  if (nsBuffer_ == nullptr) {
    void* ns = mmap(nullptr, layout_.NsBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ns == MAP_FAILED) throw std::runtime_error("cannot map the non-secure buffer");
    nsBuffer_ = static_cast<uint8_t*>(ns);
  }
  std::memcpy(memory_, volume_.data(), volume_.size());
  std::memset(memory_ + volume_.size(), 0xFF, imageSize - volume_.size());

  const uint64_t base = reinterpret_cast<uint64_t>(memory_);
  cpus_.assign(layout_.CpuCount, PARTITION_CPU_INFO{});
  for (uint32_t i = 0; i < layout_.CpuCount; ++i) {
    cpus_[i].Mpidr = 0x80000000ULL | i;
    cpus_[i].LinearId = i;
    cpus_[i].Flags = i == 0 ? 1 : 0;
  }
  info_ = {};
  info_.Version = 1;
  info_.Size = sizeof(PARTITION_BOOT_INFO);
  info_.MemoryBase = base;
  info_.MemoryLimit = base + memorySize_;
  info_.ImageBase = base;
  info_.ImageSize = imageSize;
  info_.StackBase = base + imageSize;
  info_.PerCpuStackSize = RoundUp(layout_.PerCpuStackSize);
  info_.HeapBase = info_.StackBase + stacksSize;
  info_.HeapSize = heapSize;
  info_.SharedBufferBase = info_.HeapBase + heapSize;
  info_.PerCpuSharedBufferSize = RoundUp(layout_.PerCpuSharedBufferSize);
  info_.NsBufferBase = reinterpret_cast<uint64_t>(nsBuffer_);
  info_.NsBufferSize = layout_.NsBufferSize;
  info_.RegionCount = 6;
  info_.CpuCount = layout_.CpuCount;
  info_.CpuInfo = cpus_.data();

  // The manager's table says what the mapping is.
  manager_.SetPageAttributes(base, memorySize_ / kPage, SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER);
  uint64_t coreOffset = 0;
  uint64_t coreSize = 0;
  if (FindCoreImage(memory_, volume_.size(), &coreOffset, &coreSize)) {
    const uint64_t first = (base + coreOffset) & ~(kPage - 1);
    const uint64_t pages = (RoundUp(base + coreOffset + coreSize) - first) / kPage;
    mprotect(reinterpret_cast<void*>(first), pages * kPage, PROT_READ | PROT_WRITE | PROT_EXEC);
    manager_.SetPageAttributes(first, pages, SP_MEMORY_ACCESS_RW);
  }
  if (memoryMapped_) memoryMapped_(base, memorySize_);
  coreEntry_ = findEntry_ ? findEntry_(memory_, volume_.size()) : 0;
  if (coreEntry_ == 0) {
    lastStop_ = TrapEmulator::StopReason::Returned;
    return std::nullopt;
  }
  alive_ = true;
  // The core runs on the first CPU's stack, as the manager starts it.
  auto reason = trap_.Start(&Emulator::EnterCore, this, reinterpret_cast<void*>(info_.StackBase),
                            info_.PerCpuStackSize);
  return RunToCompletion(reason);
}

std::optional<int64_t> Emulator::RunToCompletion(TrapEmulator::StopReason reason) {
  for (;;) {
    lastStop_ = reason;
    if (reason != TrapEmulator::StopReason::Call) {
      alive_ = false;
      if (reason == TrapEmulator::StopReason::Fault) NameFault();
      return std::nullopt;
    }
    SVC_ARGS& args = *trap_.Args();
    ++callsServed_;
    if (args.Arg[0] == FFA_MSG_SEND_DIRECT_RESP && args.Arg[3] == SP_EVENT_COMPLETE) {
      // Start-up and every request end with no page writable and executable, or the partition
      // is stopped there, as the test manager stops it.
      if (!NoWritableCode()) {
        trap_.Kill();
        alive_ = false;
        lastStop_ = TrapEmulator::StopReason::WritableCode;
        return std::nullopt;
      }
      booted_ = true;
      // The core waits here for the next request; x4 carries the status, sign-extended.
      return static_cast<int64_t>(args.Arg[4]);
    }
    manager_.HandleCall(args);
    if (powerCut_ && powerCut_()) {
      trap_.Kill();
      alive_ = false;
      return std::nullopt;
    }
    reason = trap_.Resume();
  }
}

void Emulator::NameFault() {
  // The images' failed stack check is ud2 and "SC" (common/stack_guard.h); the bytes are read only
  // where the partition's own memory is readable.
  constexpr uint8_t kStackCheckFailed[4] = {0x0F, 0x0B, 0x53, 0x43};
  const uint64_t at = trap_.FaultAddress(), base = reinterpret_cast<uint64_t>(memory_);
  if (memory_ == nullptr || at < base || at + sizeof(kStackCheckFailed) > base + memorySize_) return;
  if ((manager_.PageAttributes(at) & SP_MEMORY_ACCESS_MASK) == SP_MEMORY_ACCESS_NONE) return;
  if (std::memcmp(reinterpret_cast<const void*>(at), kStackCheckFailed, sizeof(kStackCheckFailed)) != 0) return;
  char where[64];
  std::snprintf(where, sizeof where, " at offset 0x%llx", static_cast<unsigned long long>(at - base));
  report_ = std::string("stack check failed: a frame's guard was overwritten (smashed stack)") + where;
}

bool Emulator::NoWritableCode() {
  const uint64_t base = reinterpret_cast<uint64_t>(memory_);
  uint64_t found = 0;
  std::string pages;
  for (uint64_t at = base; at < base + memorySize_; at += kPage) {
    const uint32_t attributes = manager_.PageAttributes(at);
    if ((attributes & SP_MEMORY_ACCESS_MASK) != SP_MEMORY_ACCESS_RW || (attributes & SP_MEMORY_EXECUTE_NEVER) != 0) continue;
    if (found++ < 16) {
      char page[64];
      std::snprintf(page, sizeof(page), " page at offset 0x%llx", static_cast<unsigned long long>(at - base));
      pages += page;
    }
  }
  if (found == 0) return true;
  report_ = std::string(booted_ ? "writable and executable after a request:" : "writable and executable after start-up:") +
            pages + " (" + std::to_string(found) + " pages)";
  return false;
}

std::optional<int64_t> Emulator::Deliver(uint64_t x0, uint64_t x3, uint64_t x6) {
  if (!alive_ || trap_.Args() == nullptr) return std::nullopt;
  SVC_ARGS& args = *trap_.Args();
  args = {};
  args.Arg[0] = x0;
  args.Arg[3] = x3;
  args.Arg[6] = x6;
  return RunToCompletion(trap_.Resume());
}

}  // namespace platform

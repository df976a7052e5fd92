// Fuzz target: one normal-world request per input. The non-secure buffer is an allocation of its
// own, exactly the window's size, so the address sanitizer reports any read or write outside it;
// a handler under kFuzzGuid reads every byte it is told of, so a copy shorter than its
// MessageLength is reported too. After every request the pool must hold what it held before.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/core_mmi_handlers.h"
#include "core/core_reset.h"
#include "core/hob_list.h"
#include "core/mm_entry.h"
#include "core/pool_allocator.h"
#include "core/request_loop.h"
#include "core/services_table.h"
#include "cpu/partition_cpu.h"
#include "mm_communicate.h"

namespace {

constexpr UINTN kPage = 4096;
constexpr UINTN kMemorySize = 96 * kPage;
constexpr UINTN kWindowSize = 2 * kPage;
constexpr UINT32 kCpuCount = 2;
constexpr EFI_GUID kFuzzGuid = {0xF022F022, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

EFI_STATUS EFIAPI ReadingHandler(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  auto* bytes = static_cast<volatile UINT8*>(commBuffer);
  UINT8 sum = 0;
  for (UINTN i = 0; i < *commBufferSize; ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  if (*commBufferSize > 0) bytes[0] = sum;
  *commBufferSize /= 2;
  return EFI_SUCCESS;
}

struct Partition {
  UINT8* memory = nullptr;
  UINT8* window = nullptr;
  PARTITION_CPU_INFO cpus[kCpuCount] = {{0x80000000, 0, PARTITION_CPU_PRIMARY_FLAG}, {0x80000001, 1, 0}};
};

Partition* Start() {
  auto* p = new Partition;
  p->memory = static_cast<UINT8*>(std::aligned_alloc(kPage, kMemorySize));
  p->window = new UINT8[kWindowSize];
  const UINT64 base = reinterpret_cast<UINT64>(p->memory);
  PARTITION_BOOT_INFO info = {};
  info.Version = 1;
  info.MemoryBase = base;
  info.MemoryLimit = base + kMemorySize;
  info.ImageBase = base;
  info.ImageSize = 4 * kPage;
  info.StackBase = base + 4 * kPage;
  info.PerCpuStackSize = kPage;
  info.SharedBufferBase = base + 6 * kPage;
  info.PerCpuSharedBufferSize = kPage;
  info.NsBufferBase = reinterpret_cast<UINT64>(p->window);
  info.NsBufferSize = kWindowSize;
  info.HeapBase = base + 8 * kPage;
  info.HeapSize = kMemorySize - 8 * kPage;
  info.RegionCount = 6;
  info.CpuCount = kCpuCount;
  info.CpuInfo = p->cpus;
  core::ResetCoreRecords();
  if (EFI_ERROR(core::BuildHobList(&info)) || EFI_ERROR(core::HandFreeHeapToAllocator()) ||
      EFI_ERROR(core::PublishHobList()) || EFI_ERROR(core::RegisterMmEntryNotification()) ||
      EFI_ERROR(cpu::PartitionCpuEntry(nullptr, &core::gMmst))) {
    __builtin_trap();
  }
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(core::gMmst.MmiHandlerRegister(ReadingHandler, &kFuzzGuid, &handle))) __builtin_trap();
  core::RegisterCoreMmiHandlers();
  return p;
}

std::array<UINTN, core::POOL_CLASS_COUNT> PoolSnapshot() {
  std::array<UINTN, core::POOL_CLASS_COUNT> counts = {};
  for (UINTN i = 0; i < counts.size(); ++i) counts[i] = core::CountFreePoolBlocks(i);
  return counts;
}

}  // namespace

// Input: offset of the header relative to the window base minus 64 (2 bytes), CPU number (1),
// selector (1: bits 0-1 the event identifier, bit 2 the reading handler's GUID in the header), then the bytes written into the window from that offset on (the part that
// falls inside the window).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Partition* partition = Start();
  if (size < 4) return 0;
  const INT64 offset = static_cast<INT64>(data[0] | (data[1] << 8)) % (kWindowSize + 128) - 64;
  const UINT64 cpuNumber = data[2] % (kCpuCount + 1);
  const UINT8 selector = data[3];
  const UINT64 eventId = (selector & 1) ? MM_COMMUNICATE_ID : (selector & 2) ? FFA_MSG_SEND_DIRECT_REQ : selector;
  data += 4;
  size -= 4;
  for (size_t i = 0; i < size; ++i) {
    const INT64 at = offset + static_cast<INT64>(i);
    if (at >= 0 && at < static_cast<INT64>(kWindowSize)) partition->window[at] = data[i];
  }
  // Bit 2 of the selector addresses the reading handler, which the fuzzer would hardly guess.
  if (selector & 4) {
    const auto* guid = reinterpret_cast<const UINT8*>(&kFuzzGuid);
    for (INT64 i = 0; i < 16; ++i) {
      if (offset + i >= 0 && offset + i < static_cast<INT64>(kWindowSize)) partition->window[offset + i] = guid[i];
    }
  }

  const UINT64 address = reinterpret_cast<UINT64>(partition->window) + offset;
  const auto before = PoolSnapshot();
  const EFI_STATUS status = (*core::EventEntrySlot())(eventId, cpuNumber, address);
  const auto after = PoolSnapshot();
  switch (status) {
    case EFI_SUCCESS:
    case EFI_NOT_FOUND:  // copied in, but no handler served it (or no such CPU)
    case EFI_INVALID_PARAMETER:
    case EFI_ACCESS_DENIED:
      break;
    default:
      __builtin_trap();  // the pool never runs dry here and the core entry is registered
  }
  // A request that was copied in may split a larger pool block once; a refused one allocates
  // nothing.
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND && before != after) __builtin_trap();
  return 0;
}

// The test partition manager: a bare-metal EL1 program for qemu's virt machine that boots the
// partition.fv which qemu's loader placed at PARTITION_MEMORY_BASE, runs its core at EL0 under an
// identity map of 4 KiB pages and serves its supervisor calls as a trusted OS would (calls.cpp).
// Normal-world requests come from the host and answers go back to it over the semihosting
// console (frames.h); so do the storage requests, so the host keeps the store. Any other
// exception, and a page left writable and executable at a completion, is reported to the host
// and stops the machine.
#include <cstdint>
#include <cstring>

#include "calls.h"
#include "channel_protocol.h"
#include "core_image.h"
#include "cpu_controls.h"
#include "frames.h"
#include "layout.h"
#include "page_map.h"
#include "ffa_boot_info.h"
#include "guids.h"
#include "hob.h"
#include "mm_configuration.h"
#include "partition_boot_info.h"
#include "report.h"
#include "semihosting.h"
#include "state.h"

extern "C" {
// start.S: the partition's registers from Frame, then eret to EL0.
[[noreturn]] void EnterPartition(const void* Frame);
[[noreturn]] void ManagerMain();
void HandleLowerSync(std::uint64_t* Frame);
[[noreturn]] void HandleLowerOther(std::uint64_t* Frame);
[[noreturn]] void HandleOwnException(std::uint64_t* Frame);
}

namespace testmanager {

ManagerState gState;

namespace {

// Frame words as start.S saves them: x0-x30, SP_EL0, ELR_EL1, SPSR_EL1.
constexpr int kSpEl0 = 31;
constexpr int kElr = 32;
constexpr int kSpsr = 33;
constexpr int kFrameWords = 34;
constexpr std::uint64_t kEl0WithInterruptsMasked = 0x3C0;
constexpr std::uint64_t kSvcFromAArch64 = 0x15;

alignas(16) std::uint64_t gFirstFrame[kFrameWords];

std::uint64_t RoundUp(std::uint64_t Value) { return (Value + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

std::uint64_t ReadEsr() {
  std::uint64_t v;
  asm volatile("mrs %0, esr_el1" : "=r"(v));
  return v;
}
std::uint64_t ReadFar() {
  std::uint64_t v;
  asm volatile("mrs %0, far_el1" : "=r"(v));
  return v;
}

[[noreturn]] void ReportException(const char* Where, const std::uint64_t* Frame, std::uint32_t Code) {
  const std::uint64_t esr = ReadEsr(), far = ReadFar(), elr = Frame[kElr];
  Report report;
  report.Add(Where).Add(": ");
  if (const char* cause = ProtectionFaultCause(esr, far)) report.Add(cause);
  report.Add("ESR ").Hex(esr).Add(" (class ").Hex(esr >> 26).Add(") FAR ").Hex(far).Add(" ELR ").Hex(elr);
  if (const std::uint64_t* entry = PageEntry(far)) report.Add(" FAR page entry ").Hex(*entry);
  if (const std::uint64_t* entry = PageEntry(elr)) report.Add(" ELR page entry ").Hex(*entry);
  if (elr >= PARTITION_MEMORY_BASE && elr < gState.Limit) report.Add(" ELR image offset ").Hex(elr - PARTITION_MEMORY_BASE);
  report.Add(" SPSR ").Hex(Frame[kSpsr]).Add(" SP_EL0 ").Hex(Frame[kSpEl0]).Add(" x30 ").Hex(Frame[30]);
  report.Stop(Code);
}

// The boot information (read-only to the partition) and its one CPU entry, in one page.
void WriteBootInfo(std::uint64_t ImageSize, std::uint64_t StackBase, std::uint64_t HeapBase, std::uint64_t SharedBase) {
  auto* info = reinterpret_cast<PARTITION_BOOT_INFO*>(BOOT_INFO_BASE);
  auto* cpus = reinterpret_cast<PARTITION_CPU_INFO*>(BOOT_INFO_BASE + sizeof(PARTITION_BOOT_INFO));
  std::memset(info, 0, PAGE_SIZE);
  std::uint64_t mpidr;
  asm volatile("mrs %0, mpidr_el1" : "=r"(mpidr));
  cpus[0].Mpidr = mpidr;
  cpus[0].LinearId = 0;
  cpus[0].Flags = PARTITION_CPU_PRIMARY_FLAG;
  info->Version = PARTITION_BOOT_INFO_VERSION;
  info->Size = sizeof(PARTITION_BOOT_INFO);
  info->MemoryBase = PARTITION_MEMORY_BASE;
  info->MemoryLimit = gState.Limit;
  info->ImageBase = PARTITION_MEMORY_BASE;
  info->ImageSize = ImageSize;
  info->StackBase = StackBase;
  info->PerCpuStackSize = PER_CPU_STACK_SIZE;
  info->HeapBase = HeapBase;
  info->HeapSize = HEAP_SIZE;
  info->SharedBufferBase = SharedBase;
  info->PerCpuSharedBufferSize = PER_CPU_SHARED_BUFFER_SIZE;
  info->NsBufferBase = NS_BUFFER_BASE;
  info->NsBufferSize = NS_BUFFER_SIZE;
  info->RegionCount = PARTITION_REGION_COUNT;
  info->CpuCount = CPU_COUNT;
  info->CpuInfo = cpus;
}

// Appends a HOB of Type and Length (a multiple of 8) at *At, returning its start.
std::uint8_t* AppendHob(std::uint8_t** At, std::uint16_t Type, std::uint16_t Length) {
  std::uint8_t* hob = *At;
  std::memset(hob, 0, Length);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
  header->HobType = Type;
  header->HobLength = Length;
  *At += Length;
  return hob;
}

std::uint8_t* AppendGuidHob(std::uint8_t** At, const EFI_GUID& Name, std::uint16_t DataLength) {
  std::uint8_t* hob = AppendHob(At, EFI_HOB_TYPE_GUID_EXTENSION, static_cast<std::uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + DataLength));
  std::memcpy(hob + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(Name));
  return hob + sizeof(EFI_HOB_GUID_TYPE);
}

EFI_MMRAM_DESCRIPTOR Region(std::uint64_t Start, std::uint64_t Size, std::uint64_t State) { return {Start, Start, Size, State}; }

// FF-A boot information at the start of the shared buffer, then the HOB list it names, laid out
// as a trusted OS that hands over this way builds them.
void WriteFfaBootInfo(std::uint64_t ImageSize, std::uint64_t HeapBase, std::uint64_t SharedBase) {
  auto* blob = reinterpret_cast<std::uint8_t*>(SharedBase);
  std::memset(blob, 0, PER_CPU_SHARED_BUFFER_SIZE);
  auto* header = reinterpret_cast<FFA_BOOT_INFO_HEADER*>(blob);
  auto* desc = reinterpret_cast<FFA_BOOT_INFO_DESCRIPTOR*>(blob + sizeof(FFA_BOOT_INFO_HEADER));
  header->Signature = FFA_BOOT_INFO_SIGNATURE;
  header->Version = 0x10002;
  header->DescSize = sizeof(FFA_BOOT_INFO_DESCRIPTOR);
  header->DescCount = 1;
  header->DescOffset = sizeof(FFA_BOOT_INFO_HEADER);
  header->BlobSize = sizeof(FFA_BOOT_INFO_HEADER) + sizeof(FFA_BOOT_INFO_DESCRIPTOR);
  desc->Type = FFA_BOOT_INFO_TYPE_ID_HOB;
  desc->Flags = 1;  // name as a UUID, content as an address

  std::uint8_t* list = blob + header->BlobSize;
  std::uint8_t* at = list;
  auto* handOff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(AppendHob(&at, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  handOff->Version = 9;
  handOff->EfiMemoryBottom = PARTITION_MEMORY_BASE;
  handOff->EfiMemoryTop = gState.Limit;
  auto* fv = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(AppendHob(&at, EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  fv->BaseAddress = PARTITION_MEMORY_BASE;
  fv->Length = ImageSize;
  const EFI_MMRAM_DESCRIPTOR ns = Region(NS_BUFFER_BASE, NS_BUFFER_SIZE, EFI_CACHEABLE | EFI_ALLOCATED);
  std::memcpy(AppendGuidHob(&at, NS_BUFFER_HOB_GUID, sizeof(ns)), &ns, sizeof(ns));
  const EFI_MMRAM_DESCRIPTOR regions[] = {
      Region(PARTITION_MEMORY_BASE, gState.VolumeSize, EFI_CACHEABLE | EFI_ALLOCATED),
      Region(SharedBase, PER_CPU_SHARED_BUFFER_SIZE, EFI_CACHEABLE | EFI_ALLOCATED),
      ns,
      Region(HeapBase, HEAP_SIZE, EFI_CACHEABLE),
  };
  std::uint8_t* ranges = AppendGuidHob(&at, MMRAM_RANGES_HOB_GUID, 8 + sizeof(regions));
  const std::uint32_t count = 4;
  std::memcpy(ranges, &count, sizeof(count));
  std::memcpy(ranges + 8, regions, sizeof(regions));
  handOff->EfiEndOfHobList = reinterpret_cast<std::uint64_t>(at);
  AppendHob(&at, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  handOff->EfiFreeMemoryBottom = reinterpret_cast<std::uint64_t>(at);
  handOff->EfiFreeMemoryTop = SharedBase + PER_CPU_SHARED_BUFFER_SIZE;
  desc->Contents = reinterpret_cast<std::uint64_t>(list);
  desc->Size = static_cast<std::uint32_t>(at - list);
}

}  // namespace

}  // namespace testmanager

using namespace testmanager;

extern "C" {

void ManagerMain() {
  gState.In = OpenConsole(false);
  gState.Out = OpenConsole(true);
  if (gState.In < 0 || gState.Out < 0) Exit(5);
  if (!Send(FRAME_HELLO, nullptr, 0)) HostGone();
  FrameHeader header;
  ConfigPayload config;
  if (!Receive(&header) || header.Type != FRAME_CONFIG || header.Length != sizeof(config) ||
      !ReceiveBytes(&config, sizeof(config))) {
    HostGone();
  }
  gState.Flags = config.Flags;
  gState.ImageSizeGiven = config.ImageSize;

  // The volume's own length says how much of the memory it takes.
  auto* volume = reinterpret_cast<std::uint8_t*>(PARTITION_MEMORY_BASE);
  std::uint64_t volumeSize = 0;
  for (int i = 7; i >= 0; --i) volumeSize = (volumeSize << 8) | volume[0x20 + i];
  const std::uint64_t imageSize = RoundUp(volumeSize);
  CoreImage core;
  if (volumeSize == 0 || imageSize > PARTITION_MEMORY_LIMIT - PARTITION_MEMORY_BASE ||
      !FindCoreImage(volume, volumeSize, &core)) {
    Report().Add("no partition core in the volume at ").Hex(PARTITION_MEMORY_BASE).Stop(4);
  }
  gState.CoreImage = core.Base;
  gState.CoreImageSize = core.Size;
  gState.VolumeSize = imageSize;
  const std::uint64_t stackBase = PARTITION_MEMORY_BASE + imageSize;
  const std::uint64_t heapBase = stackBase + PER_CPU_STACK_SIZE * CPU_COUNT;
  const std::uint64_t sharedBase = heapBase + HEAP_SIZE;
  gState.StackBase = stackBase;
  gState.HeapBase = heapBase;
  gState.Limit = sharedBase + PER_CPU_SHARED_BUFFER_SIZE * CPU_COUNT;
  if (gState.Limit > PARTITION_MEMORY_LIMIT) {
    Report().Add("the volume leaves no room for the partition's memory: ").Hex(volumeSize).Stop(4);
  }
  // The rest of the volume's last page reads as erased flash, the rest of the memory as zero.
  std::memset(volume + volumeSize, 0xFF, imageSize - volumeSize);
  std::memset(reinterpret_cast<void*>(stackBase), 0, gState.Limit - stackBase);
  std::memset(reinterpret_cast<void*>(NS_BUFFER_BASE), 0, NS_BUFFER_SIZE);
  WriteBootInfo(gState.ImageSizeGiven != 0 ? gState.ImageSizeGiven : imageSize, stackBase, heapBase, sharedBase);

  BuildMap();
  EnableMmu();
  // The volume reached memory through qemu's loader and the memory clears above, never through
  // the instruction side: nothing stale may be fetched from it.
  asm volatile("dsb ish\n\tic iallu\n\tdsb ish\n\tisb" ::: "memory");

  gFirstFrame[0] = BOOT_INFO_BASE;
  gFirstFrame[kSpEl0] = stackBase + PER_CPU_STACK_SIZE;
  if ((gState.Flags & CONFIG_FFA_BOOT_INFO) != 0) {
    WriteFfaBootInfo(gState.ImageSizeGiven != 0 ? gState.ImageSizeGiven : imageSize, heapBase, sharedBase);
    gFirstFrame[0] = sharedBase;
    gFirstFrame[kSpEl0] = 0;
  }
  gFirstFrame[kElr] = (gState.Flags & CONFIG_ENTER_AT_VOLUME_START) != 0 ? PARTITION_MEMORY_BASE : core.Entry;
  gFirstFrame[kSpsr] = kEl0WithInterruptsMasked;
  EnterPartition(gFirstFrame);
}

void HandleLowerSync(std::uint64_t* Frame) {
  const std::uint64_t esr = ReadEsr();
  // svc #0 from AArch64 EL0; anything else the partition does that traps is a fault.
  if ((esr >> 26) != kSvcFromAArch64 || (esr & 0xFFFF) != 0) ReportException("exception in the partition", Frame, 1);
  std::uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = Frame[i];
  ServeCall(x);
  for (int i = 0; i < 8; ++i) Frame[i] = x[i];
  if ((gState.Flags & CONFIG_CLOBBER_CALLER_SAVED) != 0) {
    // A different value each time, none of them an address the partition could use.
    static std::uint64_t round = 0;
    ++round;
    for (int i = 8; i <= 18; ++i) Frame[i] = 0xDEAD000000000000ull | (round << 8) | static_cast<std::uint64_t>(i);
    Frame[kSpsr] ^= 0xF0000000ull;  // NZCV
  }
}

void HandleLowerOther(std::uint64_t* Frame) { ReportException("interrupt or error from the partition", Frame, 1); }

void HandleOwnException(std::uint64_t* Frame) { ReportException("exception in the manager", Frame, 2); }

}  // extern "C"

#include "ffa_handoff.h"

#include "common/guid.h"
#include "common/le.h"
#include "ffa_boot_info.h"
#include "guids.h"
#include "hob.h"
#include "memory_attributes.h"
#include "mm_configuration.h"
#include "startup.h"

namespace core {

namespace {

constexpr UINT64 kHobHeader = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINT64 kGuidHobData = sizeof(EFI_HOB_GUID_TYPE);

// The HOB list the descriptor names: its address and the bytes it may take.
bool FindHobList(const UINT8* handOff, const UINT8** list, UINT64* size) {
  const UINT32 blob = common::ReadLe32(handOff + offsetof(FFA_BOOT_INFO_HEADER, BlobSize));
  const UINT32 descSize = common::ReadLe32(handOff + offsetof(FFA_BOOT_INFO_HEADER, DescSize));
  const UINT32 count = common::ReadLe32(handOff + offsetof(FFA_BOOT_INFO_HEADER, DescCount));
  const UINT32 offset = common::ReadLe32(handOff + offsetof(FFA_BOOT_INFO_HEADER, DescOffset));
  const UINT32 version = common::ReadLe32(handOff + offsetof(FFA_BOOT_INFO_HEADER, Version));
  if ((version >> 16) != FFA_BOOT_INFO_MAJOR_VERSION || descSize < sizeof(FFA_BOOT_INFO_DESCRIPTOR)) return false;
  if (blob < sizeof(FFA_BOOT_INFO_HEADER) || offset < sizeof(FFA_BOOT_INFO_HEADER) || offset > blob) return false;
  if (count > (blob - offset) / descSize) return false;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8* desc = handOff + offset + static_cast<UINT64>(i) * descSize;
    const UINT8 type = desc[offsetof(FFA_BOOT_INFO_DESCRIPTOR, Type)];
    const UINT16 flags = common::ReadLe16(desc + offsetof(FFA_BOOT_INFO_DESCRIPTOR, Flags));
    if ((type & FFA_BOOT_INFO_TYPE_IMPLEMENTATION_DEFINED) != 0 ||
        (type & FFA_BOOT_INFO_TYPE_ID_MASK) != FFA_BOOT_INFO_TYPE_ID_HOB ||
        (flags & FFA_BOOT_INFO_CONTENT_FORMAT_MASK) != FFA_BOOT_INFO_CONTENT_FORMAT_ADDRESS) {
      continue;
    }
    *list = reinterpret_cast<const UINT8*>(common::ReadLe64(desc + offsetof(FFA_BOOT_INFO_DESCRIPTOR, Contents)));
    *size = common::ReadLe32(desc + offsetof(FFA_BOOT_INFO_DESCRIPTOR, Size));
    return *list != nullptr;
  }
  return false;
}

struct FoundRecords {
  const UINT8* HandOff = nullptr;      // the hand-off table
  const UINT8* Volume = nullptr;       // the firmware-volume record
  const UINT8* NsBuffer = nullptr;     // data of the non-secure-buffer record
  const UINT8* Regions = nullptr;      // data of the region list
  UINT64 RegionsSize = 0;              // its data bytes
};

// Every record of the list that lies whole inside its Size bytes, up to the end record.
bool WalkHobList(const UINT8* list, UINT64 size, FoundRecords* found) {
  UINT64 at = 0;
  while (size - at >= kHobHeader) {
    const UINT8* hob = list + at;
    const UINT16 type = common::ReadLe16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT64 length = common::ReadLe16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
    if (length < kHobHeader || length > size - at) return false;
    if (at == 0 && type == EFI_HOB_TYPE_HANDOFF && length >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) found->HandOff = hob;
    if (type == EFI_HOB_TYPE_FV && length >= sizeof(EFI_HOB_FIRMWARE_VOLUME) && found->Volume == nullptr) found->Volume = hob;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= kGuidHobData) {
      const EFI_GUID name = common::ReadGuid(hob + offsetof(EFI_HOB_GUID_TYPE, Name));
      if (common::GuidEquals(name, NS_BUFFER_HOB_GUID) && length - kGuidHobData >= sizeof(EFI_MMRAM_DESCRIPTOR) &&
          found->NsBuffer == nullptr) {
        found->NsBuffer = hob + kGuidHobData;
      }
      if (common::GuidEquals(name, MMRAM_RANGES_HOB_GUID) && found->Regions == nullptr) {
        found->Regions = hob + kGuidHobData;
        found->RegionsSize = length - kGuidHobData;
      }
    }
    at += length;
  }
  return false;
}

UINT64 Field(const UINT8* record, UINT64 offset) { return common::ReadLe64(record + offset); }

}  // namespace

PARTITION_UNGUARDED bool IsFfaBootInfo(const void* HandOff) {
  return HandOff != nullptr && common::ReadLe32(HandOff) == FFA_BOOT_INFO_SIGNATURE;
}

EFI_STATUS BootInfoFromFfa(const void* HandOff, UINT64 StackBase, UINT64 StackSize, PARTITION_BOOT_INFO* Info,
                           PARTITION_CPU_INFO* Cpu) {
  if (!IsFfaBootInfo(HandOff) || Info == nullptr || Cpu == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* list = nullptr;
  UINT64 size = 0;
  FoundRecords found;
  if (!FindHobList(static_cast<const UINT8*>(HandOff), &list, &size) || !WalkHobList(list, size, &found) ||
      found.HandOff == nullptr || found.Volume == nullptr || found.NsBuffer == nullptr || found.Regions == nullptr ||
      found.RegionsSize < offsetof(MMRAM_RANGES_HOB_DATA, Descriptor)) {
    return EFI_INVALID_PARAMETER;
  }
  *Info = PARTITION_BOOT_INFO{};
  Info->Version = PARTITION_BOOT_INFO_VERSION;
  Info->Size = sizeof(PARTITION_BOOT_INFO);
  Info->MemoryBase = Field(found.HandOff, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom));
  Info->MemoryLimit = Field(found.HandOff, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop));
  Info->ImageBase = Field(found.Volume, offsetof(EFI_HOB_FIRMWARE_VOLUME, BaseAddress));
  Info->ImageSize = Field(found.Volume, offsetof(EFI_HOB_FIRMWARE_VOLUME, Length));
  Info->NsBufferBase = Field(found.NsBuffer, offsetof(EFI_MMRAM_DESCRIPTOR, PhysicalStart));
  Info->NsBufferSize = Field(found.NsBuffer, offsetof(EFI_MMRAM_DESCRIPTOR, PhysicalSize));
  Info->StackBase = StackBase;
  Info->PerCpuStackSize = StackSize;

  // The regions: the one not allocated is the heap; the allocated one that holds the boot
  // information is the shared buffer.
  const UINT64 listed = common::ReadLe32(found.Regions + offsetof(MMRAM_RANGES_HOB_DATA, NumberOfMmReservedRegions));
  const UINT64 room = (found.RegionsSize - offsetof(MMRAM_RANGES_HOB_DATA, Descriptor)) / sizeof(EFI_MMRAM_DESCRIPTOR);
  const UINT64 handOff = reinterpret_cast<UINT64>(HandOff);
  for (UINT64 i = 0; i < listed && i < room; ++i) {
    const UINT8* d = found.Regions + offsetof(MMRAM_RANGES_HOB_DATA, Descriptor) + i * sizeof(EFI_MMRAM_DESCRIPTOR);
    const UINT64 start = Field(d, offsetof(EFI_MMRAM_DESCRIPTOR, PhysicalStart));
    const UINT64 length = Field(d, offsetof(EFI_MMRAM_DESCRIPTOR, PhysicalSize));
    const UINT64 state = Field(d, offsetof(EFI_MMRAM_DESCRIPTOR, RegionState));
    if ((state & EFI_ALLOCATED) == 0) {
      if (Info->HeapSize == 0) {
        Info->HeapBase = start;
        Info->HeapSize = length;
      }
    } else if (handOff >= start && handOff - start < length && Info->PerCpuSharedBufferSize == 0) {
      Info->SharedBufferBase = start;
      Info->PerCpuSharedBufferSize = length;
    }
  }
  if (Info->HeapSize == 0) return EFI_INVALID_PARAMETER;
  Info->RegionCount = PARTITION_REGION_COUNT;
  // The CPU's MPIDR is not readable at EL0 and the list carries no CPU record: the one CPU is
  // described as the primary with identifier 0.
  *Cpu = PARTITION_CPU_INFO{0, 0, PARTITION_CPU_PRIMARY_FLAG};
  Info->CpuCount = 1;
  Info->CpuInfo = Cpu;
  return EFI_SUCCESS;
}

void StartFromHandOff(const void* HandOff, UINT64 StackBase, UINT64 StackSize) {
  if (!IsFfaBootInfo(HandOff)) {
    CoreStartup(static_cast<const PARTITION_BOOT_INFO*>(HandOff));
    return;
  }
  // A manager that hands over FF-A boot information serves the FF-A 1.1 memory-permission calls;
  // one it refuses leaves the partition without a way to set its memory's rights.
  if (EFI_ERROR(UseFfaMemoryPermissionCalls())) {
    CoreStartup(nullptr);
    return;
  }
  // The record lives on this frame, which the start-up never leaves.
  PARTITION_BOOT_INFO info;
  PARTITION_CPU_INFO cpu;
  if (EFI_ERROR(BootInfoFromFfa(HandOff, StackBase, StackSize, &info, &cpu))) {
    CoreStartup(nullptr);  // boot information it cannot use: the loop answers -1
    return;
  }
  CoreStartup(&info);
}

}  // namespace core

/*
 * Starts the CPU driver and connects it to the core in both directions. PartitionCpuEntry installs
 * the configuration protocol, through which the core hands over its MM entry, and registers the
 * root MMI handler. It then reads the published HOB list for the event-entry slot, the buffer
 * descriptor and the processor information, keeping the results in gCpu. The first failing step
 * ends the entry with its status, and nothing done before it is undone.
 */
#include "common/guid.h"
#include "common/hob_search.h"
#include "common/mem.h"
#include "common/span.h"
#include "cpu_state.h"
#include "guids.h"
#include "mm_event_entry.h"
#include "partition_cpu.h"

namespace cpu {

constinit CPU_DRIVER_STATE gCpu = {};

namespace {

// Data of the GUID record Guid in the published HOB list, when the record holds at least
// Needed bytes of data; a shorter record is as good as absent.
void* FindHobData(const void* hobList, const EFI_GUID& guid, UINTN needed) {
  EFI_HOB_GUID_TYPE* hob = common::FindGuidHob(guid, hobList);
  // The header length is tested first, so a record too short for its own GUID header is refused
  // before its data size is considered.
  if (hob == nullptr || hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) || common::GuidHobDataSize(hob) < needed) {
    return nullptr;
  }
  return common::GuidHobData(hob);
}

// The first entry with the HOB list GUID decides: a null table there is an error and later entries
// are not tried. A null entry array counts as empty.
EFI_STATUS FindHobList(const EFI_MM_SYSTEM_TABLE* mmst, void** hobList) {
  for (UINTN i = 0; i < mmst->NumberOfTableEntries && mmst->MmConfigurationTable != nullptr; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = mmst->MmConfigurationTable[i];
    if (!common::GuidEquals(entry.VendorGuid, EFI_HOB_LIST_GUID)) continue;
    if (entry.VendorTable == nullptr) return EFI_INVALID_PARAMETER;
    *hobList = entry.VendorTable;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

// Stores MmEventEntry into the core's event-entry slot: from then on the core delivers requests.
EFI_STATUS FillEventEntrySlot(const void* hobList) {
  void* data = FindHobData(hobList, EVENT_ENTRY_SLOT_HOB_GUID, sizeof(UINT64));
  if (data == nullptr) return EFI_NOT_FOUND;
  // The record holds the slot's address, not the slot itself.
  void* slot = reinterpret_cast<void*>(common::ReadLe64(data));
  if (slot == nullptr) return EFI_INVALID_PARAMETER;
  const MM_EVENT_ENTRY entry = MmEventEntry;
  common::WriteUnaligned(slot, entry);
  return EFI_SUCCESS;
}

// Looks the record up twice: first for the 8 bytes that hold the count, then for the full size
// this count implies, so a count larger than the record's data is refused before anything is
// copied.
EFI_STATUS CopyCpuInfo(const void* hobList) {
  void* data = FindHobData(hobList, CPU_INFO_HOB_GUID, sizeof(UINT64));
  if (data == nullptr) return EFI_NOT_FOUND;
  const UINT64 processors = common::ReadLe32(data);  // the count is read as its low 32 bits
  const UINTN size = processors * sizeof(EFI_PROCESSOR_INFORMATION) + offsetof(CPU_INFO_HOB_DATA, ProcessorInfo);
  data = FindHobData(hobList, CPU_INFO_HOB_GUID, size);
  if (data == nullptr) return EFI_NOT_FOUND;
  VOID* copy = nullptr;
  EFI_STATUS status = gCpu.Mmst->MmAllocatePool(EfiRuntimeServicesData, size, &copy);
  if (EFI_ERROR(status)) return status;
  common::CopyMem(copy, data, size);
  gCpu.CpuInfo = static_cast<CPU_INFO_HOB_DATA*>(copy);
  return EFI_SUCCESS;
}

// Needs the copy made by CopyCpuInfo, which supplies the count. Four enabled processors, for
// example, take 4 * 8 = 32 bytes.
EFI_STATUS AllocatePerCpuBufferTable() {
  const UINT64 count = gCpu.CpuInfo->NumberOfEnabledProcessors;
  UINTN size = 0;
  if (common::MulOverflows(count, sizeof(VOID*), &size)) return EFI_OUT_OF_RESOURCES;
  VOID* table = nullptr;
  EFI_STATUS status = gCpu.Mmst->MmAllocatePool(EfiRuntimeServicesData, size, &table);
  if (EFI_ERROR(status)) return status;
  // Cleared so that a root-handler call outside a request finds no copy rather than garbage.
  common::ZeroMem(table, size);
  gCpu.PerCpuBuffers = static_cast<VOID**>(table);
  gCpu.PerCpuBufferCount = count;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI RegisterMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL* This, EFI_MM_ENTRY_POINT MmEntryPoint) {
  if (This != &gCpu.Configuration) return EFI_INVALID_PARAMETER;
  // Steps back from the protocol member to the state that contains it; the check above makes this
  // gCpu.
  CPU_DRIVER_STATE* state = reinterpret_cast<CPU_DRIVER_STATE*>(
      reinterpret_cast<UINTN>(This) - offsetof(CPU_DRIVER_STATE, Configuration));
  state->CoreMmEntry = MmEntryPoint;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PartitionCpuEntry(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  // Cleared before the argument checks, so even a refused call leaves no state from an earlier
  // start.
  gCpu = CPU_DRIVER_STATE{};
  if (MmSystemTable == nullptr) return EFI_INVALID_PARAMETER;
  if (MmSystemTable->Hdr.Revision < MM_MIN_SUPPORTED_REVISION) return EFI_INCOMPATIBLE_VERSION;
  gCpu.Mmst = MmSystemTable;

  // The core's notification runs inside this call and registers the core's MM entry.
  gCpu.Configuration.MmramReservedRegions = nullptr;
  // Must be set before the install below, during which the core already calls it.
  gCpu.Configuration.RegisterMmEntry = RegisterMmEntry;
  EFI_STATUS status = gCpu.Mmst->MmInstallProtocolInterface(&gCpu.ConfigurationHandle,
                                                            &EFI_MM_CONFIGURATION_PROTOCOL_GUID,
                                                            EFI_NATIVE_INTERFACE, &gCpu.Configuration);
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE rootHandle = nullptr;
  status = gCpu.Mmst->MmiHandlerRegister(CommunicationRootHandler, nullptr, &rootHandle);
  if (EFI_ERROR(status)) return status;

  void* hobList = nullptr;
  status = FindHobList(gCpu.Mmst, &hobList);
  if (EFI_ERROR(status)) return status;
  status = FillEventEntrySlot(hobList);
  if (EFI_ERROR(status)) return status;

  void* nsBuffer = FindHobData(hobList, NS_BUFFER_HOB_GUID, sizeof(EFI_MMRAM_DESCRIPTOR));
  if (nsBuffer == nullptr) return EFI_NOT_FOUND;
  common::CopyMem(&gCpu.NsBuffer, nsBuffer, sizeof(EFI_MMRAM_DESCRIPTOR));

  status = CopyCpuInfo(hobList);
  if (EFI_ERROR(status)) return status;
  return AllocatePerCpuBufferTable();
}

}  // namespace cpu

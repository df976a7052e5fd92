// The configuration table of gMmst: entries {GUID, pointer} kept contiguous in one pool array
// that grows by 16 entries at a time and never shrinks.
#include "allocation.h"
#include "common/guid.h"
#include "common/mem.h"
#include "services_table.h"

namespace core {

namespace {

constexpr UINTN kGrowthBytes = 16 * sizeof(EFI_CONFIGURATION_TABLE);

struct CONFIG_TABLE_STATE {
  UINTN CapacityBytes;  // room of the array at gMmst.MmConfigurationTable
};
constinit CONFIG_TABLE_STATE gConfig = {};

// Index of the entry for Guid, or NumberOfTableEntries when there is none.
UINTN FindEntry(const EFI_GUID* guid) {
  UINTN i = 0;
  while (i < gMmst.NumberOfTableEntries && !common::GuidEquals(gMmst.MmConfigurationTable[i].VendorGuid, *guid)) ++i;
  return i;
}

}  // namespace

void ResetConfigurationTable() { gConfig.CapacityBytes = 0; }

EFI_STATUS EFIAPI MmInstallConfigurationTable(const EFI_MM_SYSTEM_TABLE*, const EFI_GUID* Guid, VOID* Table,
                                              UINTN) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN count = gMmst.NumberOfTableEntries;
  const UINTN index = FindEntry(Guid);
  if (index < count) {
    if (Table != nullptr) {
      gMmst.MmConfigurationTable[index].VendorTable = Table;
      return EFI_SUCCESS;
    }
    common::CopyMem(&gMmst.MmConfigurationTable[index], &gMmst.MmConfigurationTable[index + 1],
                    (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
    gMmst.NumberOfTableEntries = count - 1;
    return EFI_SUCCESS;
  }
  if (Table == nullptr) return EFI_NOT_FOUND;

  if (gConfig.CapacityBytes <= count * sizeof(EFI_CONFIGURATION_TABLE)) {
    const UINTN capacity = gConfig.CapacityBytes + kGrowthBytes;
    auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(AllocatePool(capacity));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (count != 0) common::CopyMem(grown, gMmst.MmConfigurationTable, count * sizeof(EFI_CONFIGURATION_TABLE));
    FreePool(gMmst.MmConfigurationTable);
    gMmst.MmConfigurationTable = grown;
    gConfig.CapacityBytes = capacity;
  }
  common::CopyGuid(&gMmst.MmConfigurationTable[count].VendorGuid, Guid);
  gMmst.MmConfigurationTable[count].VendorTable = Table;
  gMmst.NumberOfTableEntries = count + 1;
  return EFI_SUCCESS;
}

}  // namespace core

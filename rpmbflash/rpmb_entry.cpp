#include "common/mem.h"
#include "fvb_in_place_write.h"
#include "fvb_operations.h"
#include "guids.h"
#include "rpmb_flash.h"
#include "rpmb_instance.h"
#include "rpmb_store.h"

namespace rpmb {

constinit const EFI_MM_SYSTEM_TABLE* gMmst = nullptr;
constinit RPMB_FVB_INSTANCE gInstance = {};

namespace {
// Every RPMB write replaces whole frames: an erase before a write is never needed.
constinit MM_FVB_IN_PLACE_WRITE_PROTOCOL gInPlaceWrite = {MM_FVB_IN_PLACE_WRITE_REVISION, 0};
}  // namespace

EFI_STATUS EFIAPI RpmbFlashEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  if (MmSystemTable->Hdr.Revision < MM_MIN_SUPPORTED_REVISION) return EFI_INCOMPATIBLE_VERSION;
  gMmst = MmSystemTable;

  // The mirror lives as long as the partition; it is never freed.
  EFI_PHYSICAL_ADDRESS mirror = 0;
  const EFI_STATUS status =
      gMmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, RPMB_FVB_MIRROR_PAGES, &mirror);
  if (EFI_ERROR(status) || mirror == 0) return EFI_OUT_OF_RESOURCES;

  common::ZeroMem(&gInstance, sizeof(gInstance));
  gInstance.Signature = RPMB_FVB_SIGNATURE;
  gInstance.InitializeStore = InitializeStore;
  gInstance.Fvb.GetAttributes = FvbGetAttributes;
  gInstance.Fvb.SetAttributes = FvbSetAttributes;
  gInstance.Fvb.GetPhysicalAddress = FvbGetPhysicalAddress;
  gInstance.Fvb.GetBlockSize = FvbGetBlockSize;
  gInstance.Fvb.Read = FvbRead;
  gInstance.Fvb.Write = FvbWrite;
  gInstance.Fvb.EraseBlocks = FvbEraseBlocks;
  gInstance.MirrorBase = mirror;
  gInstance.BlockSize = RPMB_FVB_BLOCK_SIZE;
  gInstance.NumBlocks = RPMB_FVB_NUM_BLOCKS;

  const EFI_STATUS installed = gMmst->MmInstallProtocolInterface(&gInstance.Handle, &MM_FVB_PROTOCOL_GUID,
                                                                 EFI_NATIVE_INTERFACE, &gInstance.Fvb);
  if (EFI_ERROR(installed)) return installed;
  // Without the capability the volume is still fully usable, only written with the erases a flash
  // device would need; so its own failure is not the entry's.
  (void)gMmst->MmInstallProtocolInterface(&gInstance.Handle, &MM_FVB_IN_PLACE_WRITE_PROTOCOL_GUID,
                                          EFI_NATIVE_INTERFACE, &gInPlaceWrite);
  return EFI_SUCCESS;
}

}  // namespace rpmb

// Finding block devices in the protocol database: the ones that hold the work space and spare
// area, the one that contains an address, the one with a given base and attributes.
#pragma once

#include "ftw_context.h"

namespace ftw {

// Chooses WorkVolume and SpareVolume and sets the geometry fields they give. EFI_NOT_FOUND when
// the regions are not found or break the geometry rules.
EFI_STATUS FindVolumes(FTW_CONTEXT* context);

// The block device whose [base, base + block size x blocks) contains address.
EFI_STATUS FindDeviceByAddress(EFI_PHYSICAL_ADDRESS address, EFI_HANDLE* handle);

// The first block device whose physical address is base and whose attributes equal attributes.
EFI_STATUS FindVolumeByBaseAndAttributes(EFI_PHYSICAL_ADDRESS base, UINT32 attributes, EFI_HANDLE* handle);

}  // namespace ftw

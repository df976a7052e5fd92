/*
 * Walks the firmware volume block devices registered in the MM handle database and picks them by
 * physical address. Each of the three searches takes a handle list from ListBlockDevices, turns
 * handles into interfaces one at a time, tests them in database order and frees the list before it
 * returns its result. FindVolumes passes its devices through ConsiderDevice, which records the
 * match and its block geometry in the shared FTW_CONTEXT. The region addresses and lengths in that
 * context must therefore be set before the call.
 */
#include "volume_search.h"

#include "common/span.h"
#include "guids.h"
#include "volume_io.h"

namespace ftw {

namespace {

// The handles that carry the block interface, in the database's order; a pool buffer the caller
// gives back with FreeBuffer.
EFI_STATUS ListBlockDevices(EFI_HANDLE** handles, UINTN* count) {
  UINTN size = 0;
  EFI_STATUS status = Mmst()->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, nullptr);
  // The zero-size probe is expected to fail with EFI_BUFFER_TOO_SMALL and leave the needed byte
  // count in size; any other status ends the search.
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_NOT_FOUND;
  UINT8* buffer = AllocateBuffer(size);
  if (buffer == nullptr) return EFI_NOT_FOUND;
  // The second call overwrites listed with the bytes it filled, so size keeps the allocated length
  // to check it against.
  UINTN listed = size;
  status = Mmst()->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &listed,
                                  reinterpret_cast<EFI_HANDLE*>(buffer));
  if (EFI_ERROR(status) || listed > size) {
    FreeBuffer(buffer);
    return EFI_NOT_FOUND;
  }
  *handles = reinterpret_cast<EFI_HANDLE*>(buffer);
  *count = listed / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* InterfaceOf(EFI_HANDLE handle) {
  VOID* interface = nullptr;
  if (EFI_ERROR(Mmst()->MmHandleProtocol(handle, &MM_FVB_PROTOCOL_GUID, &interface))) return nullptr;
  return static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);
}

struct DEVICE_EXTENT {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN BlockBytes;
  UINTN Blocks;
  UINT64 End;  // Base + BlockBytes x Blocks
};

// Takes block size and count from the query for block 0, so the extent covers the run of
// equal-sized blocks that starts there. Returns false on a failed query, a zero block size or an
// end beyond 64 bits, which lets callers divide by BlockBytes and trust End.
bool ExtentOf(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, DEVICE_EXTENT* extent) {
  UINT64 bytes;
  return !EFI_ERROR(device->GetPhysicalAddress(device, &extent->Base)) &&
         !EFI_ERROR(device->GetBlockSize(device, 0, &extent->BlockBytes, &extent->Blocks)) &&
         extent->BlockBytes != 0 && !common::MulOverflows(extent->BlockBytes, extent->Blocks, &bytes) &&
         !common::AddOverflows(extent->Base, bytes, &extent->End);
}

// Both ends are half-open: with an extent of 0x10000 to 0x20000, address 0x1F000 with length
// 0x1000 fits, and length 0x1001 does not.
bool Contains(const DEVICE_EXTENT& extent, UINT64 address, UINT64 length) {
  UINT64 end;
  return !common::AddOverflows(address, length, &end) && extent.Base <= address && end <= extent.End;
}

// The work-space rule: shorter than a block and inside one block, or whole blocks from a block
// boundary.
bool WorkSpaceGeometryHolds(const FTW_CONTEXT* context) {
  // With 0x1000-byte blocks, a 0x800-byte area fits at offset 0x800 but not at 0x900, where it
  // would cross into the next block.
  const UINT64 block = context->WorkBlockBytes;
  if (context->WorkAreaLength < block) return context->WorkAreaOffset + context->WorkAreaLength <= block;
  return context->WorkAreaOffset == 0 && context->WorkAreaLength % block == 0;
}

enum class Choice { Continue, Fail };

// The null checks make the first matching device win for each region, and one device may supply
// both. Fail means a region was found but its geometry is unusable; no later device is tried as a
// replacement.
Choice ConsiderDevice(FTW_CONTEXT* context, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device) {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  DEVICE_EXTENT extent;
  // A device whose write status bit is clear is passed over, even if it contains a region.
  if (EFI_ERROR(device->GetAttributes(device, &attributes)) || (attributes & EFI_FVB2_WRITE_STATUS) == 0 ||
      !ExtentOf(device, &extent)) {
    return Choice::Continue;
  }
  if (context->WorkVolume == nullptr && Contains(extent, context->WorkAreaAddress, context->WorkAreaLength)) {
    const UINT64 offset = context->WorkAreaAddress - extent.Base;
    context->WorkVolume = device;
    context->WorkAreaLba = offset / extent.BlockBytes;
    context->WorkAreaOffset = offset % extent.BlockBytes;
    context->WorkBlockBytes = extent.BlockBytes;
    context->WorkAreaSize = context->WorkAreaLength;
    // Rounds up to whole blocks, counting from the start of the first one: offset 0x800 plus
    // length 0x800 in 0x1000-byte blocks gives 0x1FFF / 0x1000 = 1.
    context->WorkAreaBlocks = (context->WorkAreaOffset + context->WorkAreaLength + extent.BlockBytes - 1) /
                              extent.BlockBytes;
    if (!WorkSpaceGeometryHolds(context)) return Choice::Fail;
  }
  if (context->SpareVolume == nullptr && Contains(extent, context->SpareAddress, context->SpareLength)) {
    const UINT64 offset = context->SpareAddress - extent.Base;
    context->SpareVolume = device;
    context->SpareLba = offset / extent.BlockBytes;
    context->SpareBlocks = context->SpareLength / extent.BlockBytes;
    context->SpareBlockBytes = extent.BlockBytes;
    // The divisions above round down, so a misaligned base or length has to be refused here, or
    // SpareLba and SpareBlocks would describe a different range.
    if (context->SpareLba + context->SpareBlocks > extent.Blocks || context->SpareAddress % extent.BlockBytes != 0 ||
        context->SpareLength % extent.BlockBytes != 0) {
      return Choice::Fail;
    }
  }
  return Choice::Continue;
}

}  // namespace

EFI_STATUS FindVolumes(FTW_CONTEXT* context) {
  // Every attempt chooses afresh, so a device refused by an earlier attempt is not kept.
  context->WorkVolume = nullptr;
  context->SpareVolume = nullptr;
  context->WorkAreaLba = NOT_FOUND_LBA;
  context->SpareLba = NOT_FOUND_LBA;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ListBlockDevices(&handles, &count))) return EFI_NOT_FOUND;
  Choice choice = Choice::Continue;
  for (UINTN i = 0; i < count && choice == Choice::Continue; ++i) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device = InterfaceOf(handles[i]);
    // Ends the scan, but regions already matched on earlier handles still count below.
    if (device == nullptr) break;
    choice = ConsiderDevice(context, device);
  }
  // Only the handle list is released; the chosen interface pointers do not point into it.
  FreeBuffer(handles);
  if (choice == Choice::Fail || context->WorkVolume == nullptr || context->SpareVolume == nullptr ||
      context->WorkAreaLba == NOT_FOUND_LBA || context->SpareLba == NOT_FOUND_LBA) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Write status is not examined, unlike in FindVolumes. The handle is written only on success.
EFI_STATUS FindDeviceByAddress(EFI_PHYSICAL_ADDRESS address, EFI_HANDLE* handle) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ListBlockDevices(&handles, &count))) return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device = InterfaceOf(handles[i]);
    if (device == nullptr) break;
    DEVICE_EXTENT extent;
    if (ExtentOf(device, &extent) && extent.Base <= address && address < extent.End) {
      *handle = handles[i];
      status = EFI_SUCCESS;
      break;
    }
  }
  FreeBuffer(handles);
  return status;
}

// Compares the base alone, without computing an extent, and needs every attribute bit to be equal,
// not just a subset. Failure is reported as EFI_ABORTED, where the other searches give
// EFI_NOT_FOUND.
EFI_STATUS FindVolumeByBaseAndAttributes(EFI_PHYSICAL_ADDRESS base, UINT32 attributes, EFI_HANDLE* handle) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ListBlockDevices(&handles, &count))) return EFI_ABORTED;
  EFI_STATUS status = EFI_ABORTED;
  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device = InterfaceOf(handles[i]);
    if (device == nullptr) break;
    EFI_PHYSICAL_ADDRESS address = 0;
    EFI_FVB_ATTRIBUTES_2 found = 0;
    if (!EFI_ERROR(device->GetPhysicalAddress(device, &address)) && address == base &&
        !EFI_ERROR(device->GetAttributes(device, &found)) && found == attributes) {
      *handle = handles[i];
      status = EFI_SUCCESS;
      break;
    }
  }
  FreeBuffer(handles);
  return status;
}

}  // namespace ftw

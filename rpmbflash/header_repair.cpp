#include "header_repair.h"

#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "guids.h"
#include "rpmb_request.h"
#include "rpmb_storage_request.h"
#include "rpmb_store.h"
#include "var_store_layout.h"

namespace rpmb {

namespace {


constexpr UINTN Align4(UINTN value) { return (value + 3) & ~static_cast<UINTN>(3); }

// Walks the records of the store at RPMB_FV_HEADER_LENGTH in the given layout, as the variable
// service does: a header whose state is erased, or whose attributes or sizes read all ones, is
// stepped over by its header alone. False when a record reaches past the region.
bool WalkRecords(const UINT8* Region, bool Auth, UINTN* Variables) {
  const UINTN header = Auth ? sizeof(AUTH_VAR_RECORD_HEADER) : sizeof(VAR_RECORD_HEADER);
  const UINTN nameSizeAt = Auth ? offsetof(AUTH_VAR_RECORD_HEADER, NameSize) : offsetof(VAR_RECORD_HEADER, NameSize);
  const UINTN dataSizeAt = Auth ? offsetof(AUTH_VAR_RECORD_HEADER, DataSize) : offsetof(VAR_RECORD_HEADER, DataSize);
  *Variables = 0;
  UINTN at = Align4(RPMB_FV_HEADER_LENGTH + VAR_STORE_HEADER_SIZE);
  while (at + sizeof(UINT16) <= VOLUME_REGION_SIZE && common::ReadLe16(Region + at) == VAR_RECORD_MAGIC) {
    if (header > VOLUME_REGION_SIZE - at) return false;
    const UINT8 state = Region[at + offsetof(VAR_RECORD_HEADER, State)];
    const UINT32 attributes = common::ReadLe32(Region + at + offsetof(VAR_RECORD_HEADER, Attributes));
    UINT64 nameSize = common::ReadLe32(Region + at + nameSizeAt);
    UINT64 dataSize = common::ReadLe32(Region + at + dataSizeAt);
    if (state == STATE_ERASED || attributes == 0xFFFFFFFF || nameSize == 0xFFFFFFFF || dataSize == 0xFFFFFFFF) {
      nameSize = dataSize = 0;
    }
    const UINT64 length = header + nameSize + dataSize;
    if (length > VOLUME_REGION_SIZE - at) return false;
    if (state == STATE_LIVE || state == STATE_BEING_REPLACED) ++*Variables;
    at = Align4(at + static_cast<UINTN>(length));
  }
  return true;
}

bool WalksWithVariables(const UINT8* Region, bool Auth, UINTN* Variables) {
  return WalkRecords(Region, Auth, Variables) && *Variables > 0;
}

}  // namespace

bool FindKeptStore(const UINT8* Volume, KEPT_STORE* Kept) {
  const UINT8* store = Volume + RPMB_FV_HEADER_LENGTH;
  // The store header's own fields (size, formatted and healthy marks) may be the damage: the
  // records decide whether the store is worth keeping, and the repair writes the header whole.
  UINTN variables = 0;
  if (common::GuidEquals(store, &AUTH_VAR_STORE_FORMAT_GUID) || common::GuidEquals(store, &VAR_STORE_FORMAT_GUID)) {
    const bool auth = common::GuidEquals(store, &AUTH_VAR_STORE_FORMAT_GUID);
    if (!WalksWithVariables(Volume, auth, &variables)) return false;
    *Kept = {variables, auth};
    return true;
  }
  // A damaged GUID: the layout this partition writes is tried first.
  const bool layouts[] = {true, false};
  for (bool auth : layouts) {
    if (WalksWithVariables(Volume, auth, &variables)) {
      *Kept = {variables, auth};
      return true;
    }
  }
  return false;
}

EFI_STATUS RepairVolumeHeader(RPMB_FVB_INSTANCE* Instance, const KEPT_STORE& Kept) {
  UINT8* mirror = Mirror(Instance);
  VOID* buffer = nullptr;
  EFI_STATUS status = gMmst->MmAllocatePool(EfiRuntimeServicesData, RPMB_FORMATTED_HEADER_SIZE, &buffer);
  if (EFI_ERROR(status) || buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* header = static_cast<UINT8*>(buffer);
  common::ZeroMem(header, RPMB_FORMATTED_HEADER_SIZE);
  BuildFormattedHeader(header);

  // The store header first, so that a volume header which passes its checks never stands in
  // front of a store the variable service would refuse. Each header is written only when it
  // differs: a sound one is left as it is.
  UINT8* storeHeader = header + RPMB_FV_HEADER_LENGTH;
  common::CopyGuid(storeHeader, Kept.AuthFormat ? &AUTH_VAR_STORE_FORMAT_GUID : &VAR_STORE_FORMAT_GUID);
  const UINTN storeHeaderSize = RPMB_FORMATTED_HEADER_SIZE - RPMB_FV_HEADER_LENGTH;
  if (common::CompareMem(mirror + RPMB_FV_HEADER_LENGTH, storeHeader, storeHeaderSize) != 0) {
    status = RpmbRequest(RPMB_SERVICE_WRITE, storeHeader, storeHeaderSize, RPMB_FV_HEADER_LENGTH);
    if (!EFI_ERROR(status)) common::CopyMem(mirror + RPMB_FV_HEADER_LENGTH, storeHeader, storeHeaderSize);
  }
  if (!EFI_ERROR(status) && common::CompareMem(mirror, header, RPMB_FV_HEADER_LENGTH) != 0) {
    status = RpmbRequest(RPMB_SERVICE_WRITE, header, RPMB_FV_HEADER_LENGTH, 0);
    if (!EFI_ERROR(status)) common::CopyMem(mirror, header, RPMB_FV_HEADER_LENGTH);
  }
  gMmst->MmFreePool(buffer);
  if (EFI_ERROR(status)) return status;

  Instance->Initialized = 1;
  return EFI_SUCCESS;
}

}  // namespace rpmb

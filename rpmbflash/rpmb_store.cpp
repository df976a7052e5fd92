#include "rpmb_store.h"

#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "fv_header.h"
#include "header_repair.h"
#include "guids.h"
#include "rpmb_request.h"
#include "rpmb_storage_request.h"

namespace rpmb {

namespace {

constexpr UINTN kFvFileSystemGuid = 0x10;
constexpr UINTN kFvLength = 0x20;
constexpr UINTN kFvSignature = 0x28;
constexpr UINTN kFvAttributes = 0x2C;
constexpr UINTN kFvHeaderLength = 0x30;
constexpr UINTN kFvChecksum = 0x32;
constexpr UINTN kFvRevision = 0x37;
constexpr UINTN kFvBlockMap = 0x38;
constexpr UINTN kStoreSizeField = 0x10;
constexpr UINTN kStoreFormatField = 0x14;
constexpr UINTN kStoreStateField = 0x15;
constexpr UINT8 kFvRevision2 = 2;
constexpr UINT8 kStoreFormatted = 0x5A;
constexpr UINT8 kStoreHealthy = 0xFE;
// A volume header with one block-map entry and its terminator cannot be shorter.
constexpr UINT16 kMinHeaderLength = kFvBlockMap + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);

UINT16 Sum16(const UINT8* bytes, UINTN words) {
  UINT16 sum = 0;
  for (UINTN i = 0; i < words; ++i) sum = static_cast<UINT16>(sum + common::ReadLe16(bytes + 2 * i));
  return sum;
}

}  // namespace

void BuildFormattedHeader(UINT8* Image) {
  common::CopyGuid(Image + kFvFileSystemGuid, &NV_DATA_FV_GUID);
  common::WriteLe64(Image + kFvLength, RPMB_FVB_VOLUME_SIZE);
  common::WriteLe32(Image + kFvSignature, EFI_FVH_SIGNATURE);
  common::WriteLe32(Image + kFvAttributes, RPMB_FVB_ATTRIBUTES);
  common::WriteLe16(Image + kFvHeaderLength, RPMB_FV_HEADER_LENGTH);
  Image[kFvRevision] = kFvRevision2;
  common::WriteLe32(Image + kFvBlockMap, RPMB_FVB_NUM_BLOCKS);
  common::WriteLe32(Image + kFvBlockMap + 4, RPMB_FVB_BLOCK_SIZE);
  // The checksum field is still zero here, so the stored value makes the header sum to zero.
  common::WriteLe16(Image + kFvChecksum, static_cast<UINT16>(-Sum16(Image, RPMB_FV_HEADER_LENGTH / 2)));

  UINT8* store = Image + RPMB_FV_HEADER_LENGTH;
  common::CopyGuid(store, &AUTH_VAR_STORE_FORMAT_GUID);
  common::WriteLe32(store + kStoreSizeField, static_cast<UINT32>(VOLUME_REGION_SIZE - RPMB_FV_HEADER_LENGTH));
  store[kStoreFormatField] = kStoreFormatted;
  store[kStoreStateField] = kStoreHealthy;
}

namespace {

// Erases the first Length bytes of the volume and writes a fresh volume and store header.
EFI_STATUS FormatStore(RPMB_FVB_INSTANCE* Instance, UINTN Length) {
  UINT8* mirror = Mirror(Instance);
  common::SetMem(mirror, Length, 0xFF);
  // A power loss after this write leaves a blank variable region, which the next start formats again.
  EFI_STATUS status = RpmbRequest(RPMB_SERVICE_WRITE, mirror, Length, 0);
  if (EFI_ERROR(status)) return status;

  VOID* buffer = nullptr;
  status = gMmst->MmAllocatePool(EfiRuntimeServicesData, RPMB_FORMATTED_HEADER_SIZE, &buffer);
  if (EFI_ERROR(status) || buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* header = static_cast<UINT8*>(buffer);
  common::ZeroMem(header, RPMB_FORMATTED_HEADER_SIZE);
  BuildFormattedHeader(header);
  // The store header goes first and the volume header last, each in its own request. Whatever a
  // power loss tears, the volume header is then either complete over a complete store header or
  // fails its checks, and the next start formats again. In a single write a tear just after the
  // store's size field would leave a volume that passes these checks with a store header the
  // variable service refuses, so the store would never be formatted again.
  status = RpmbRequest(RPMB_SERVICE_WRITE, header + RPMB_FV_HEADER_LENGTH,
                       RPMB_FORMATTED_HEADER_SIZE - RPMB_FV_HEADER_LENGTH, RPMB_FV_HEADER_LENGTH);
  if (!EFI_ERROR(status)) status = RpmbRequest(RPMB_SERVICE_WRITE, header, RPMB_FV_HEADER_LENGTH, 0);
  if (!EFI_ERROR(status)) common::CopyMem(mirror, header, RPMB_FORMATTED_HEADER_SIZE);
  gMmst->MmFreePool(buffer);
  if (EFI_ERROR(status)) return status;

  Instance->Initialized = 1;
  return EFI_SUCCESS;
}

}  // namespace

// Whether the work-space region holds a fault-tolerant-write work space. When it does, a variable
// region that fails its checks is most likely a rewrite of that region caught between the erase of
// its blocks and their copy from the spare area: the journal and the spare then hold the only copy
// of every variable, and SafeWrite's recovery, whose read is the one that brings the store in,
// copies the spare over the region before the variable service looks at it. So only the variable
// region is formatted then: the recovery still restores it, and a region damaged some other way,
// with an idle journal, becomes an empty store the service can use.
bool HoldsWorkSpace(const UINT8* Volume) {
  return common::GuidEquals(Volume + FTW_WORK_SPACE_REGION_OFFSET, &FTW_WORK_SPACE_SIGNATURE_GUID);
}

bool IsValidStore(const UINT8* Volume) {
  if (Volume[kFvRevision] != kFvRevision2) return false;
  if (common::ReadLe32(Volume + kFvSignature) != EFI_FVH_SIGNATURE) return false;
  if (common::ReadLe64(Volume + kFvLength) != RPMB_FVB_VOLUME_SIZE) return false;
  if (!common::GuidEquals(Volume + kFvFileSystemGuid, &NV_DATA_FV_GUID)) return false;

  // HeaderLength comes from the medium: the checksum range and the store header must both lie
  // inside the 16 KiB variable region, and the store must not overlap the volume header itself.
  const UINT16 headerLength = common::ReadLe16(Volume + kFvHeaderLength);
  // The variable service takes the store only 4-byte aligned: a store it would refuse is not valid.
  if (headerLength < kMinHeaderLength || (headerLength & 3) != 0) return false;
  if (UINTN{headerLength} + VAR_STORE_HEADER_SIZE > VOLUME_REGION_SIZE) return false;
  if (Sum16(Volume, headerLength / 2) != 0) return false;

  const UINT8* store = Volume + headerLength;
  if (!common::GuidEquals(store, &VAR_STORE_FORMAT_GUID) && !common::GuidEquals(store, &AUTH_VAR_STORE_FORMAT_GUID)) {
    return false;
  }
  // The formatted and healthy marks too: the variable service opens only a store that has them,
  // so a store without them is repaired (header_repair.h) or formatted here, never passed on as
  // valid to a service that then refuses to start.
  if (store[kStoreFormatField] != kStoreFormatted || store[kStoreStateField] != kStoreHealthy) return false;
  return common::ReadLe32(store + kStoreSizeField) == VOLUME_REGION_SIZE - headerLength;
}

// A volume header that is sound in itself (signature, revision, file system, checksum) and whose
// block map covers exactly its FvLength, but whose length is not this build's: the store of a
// partition built for another geometry. Formatting it would destroy every variable it holds.
bool IsStoreOfAnotherGeometry(const UINT8* Volume) {
  if (Volume[kFvRevision] != kFvRevision2) return false;
  if (common::ReadLe32(Volume + kFvSignature) != EFI_FVH_SIGNATURE) return false;
  if (!common::GuidEquals(Volume + kFvFileSystemGuid, &NV_DATA_FV_GUID)) return false;
  const UINT64 length = common::ReadLe64(Volume + kFvLength);
  const UINT64 mapped = UINT64{common::ReadLe32(Volume + kFvBlockMap)} * common::ReadLe32(Volume + kFvBlockMap + 4);
  if (length == RPMB_FVB_VOLUME_SIZE || mapped != length) return false;
  const UINT16 headerLength = common::ReadLe16(Volume + kFvHeaderLength);
  return headerLength >= kMinHeaderLength && UINTN{headerLength} <= VOLUME_REGION_SIZE && Sum16(Volume, headerLength / 2) == 0;
}

EFI_STATUS InitializeStore(RPMB_FVB_INSTANCE* Instance) {
  if (Instance->Initialized == 1) return EFI_SUCCESS;
  const EFI_STATUS status = RpmbRequest(RPMB_SERVICE_READ, Mirror(Instance), RPMB_FVB_VOLUME_SIZE, 0);
  // A store that cannot be read is never formatted: it may hold everything, only unreachable now.
  if (EFI_ERROR(status)) return status;
  if (IsValidStore(Mirror(Instance))) {
    Instance->Initialized = 1;
    return EFI_SUCCESS;
  }
  // Left as it is, and not loaded: the next Read or Write finds it the same and refuses again.
  if (IsStoreOfAnotherGeometry(Mirror(Instance))) return EFI_INCOMPATIBLE_VERSION;
  KEPT_STORE kept;
  if (FindKeptStore(Mirror(Instance), &kept)) return RepairVolumeHeader(Instance, kept);
  return FormatStore(Instance, HoldsWorkSpace(Mirror(Instance)) ? VOLUME_REGION_SIZE : RPMB_FVB_VOLUME_SIZE);
}

}  // namespace rpmb

// Record update: the one place where records are created, replaced and retired, and the one
// routine that writes store memory or the NV volume.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_time.h"
#include "var_lookup.h"
#include "var_service_state.h"

namespace var {

enum class StoreKind : UINT8 { Volatile, Nv };
// Where in WriteStoreBytes: an offset from the store start, or an absolute address.
enum class Addressing : UINT8 { ByOffset, Absolute };

// Writes Length bytes of Buffer into the volatile store, or into the NV volume through Fvb
// block by block. Nothing outside the volatile store or the volume is ever written.
[[nodiscard]] EFI_STATUS WriteStoreBytes(VAR_SERVICE_STATE& State, StoreKind Kind, Addressing How,
                                         EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINTN Where, UINTN Length,
                                         const UINT8* Buffer);

// Creates, replaces, appends to or deletes the variable. Position is what LocateVariable gave
// for the same name and GUID just before (searched in the NV copy for NV variables); Data is the
// payload only and must not lie in the scratch area. TimeStamp may be null.
[[nodiscard]] EFI_STATUS WriteVariable(VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                       const VOID* Data, UINTN DataSize, UINT32 Attributes, UINT32 KeyIndex,
                                       UINT64 MonotonicCount, VAR_POSITION* Position, const EFI_TIME* TimeStamp);

// Applies Mask to the state byte of a record found by a lookup (in the volatile store or the NV
// copy); an NV record is changed on the volume first, then in the NV copy.
[[nodiscard]] EFI_STATUS MarkRecordState(VAR_SERVICE_STATE& State, UINT8* Record, BOOLEAN InVolatile, UINT8 Mask);

// Where the runtime cache copies its stores from, and what the peer may see of them now.
inline VAR_CACHE_SOURCES CacheSourcesOf(const VAR_SERVICE_STATE& State) {
  return {State.NvCopyStore, State.VolatileStore, State.AuthFormat != FALSE,
          State.AtRuntime ? BootOnlyRecords::Hidden : BootOnlyRecords::Shown};
}

// Marks the runtime cache of the NV or the volatile store dirty over that store's whole Size.
[[nodiscard]] EFI_STATUS MarkStoreCacheDirty(VAR_SERVICE_STATE& State, StoreKind Kind);

// The address in the volume's memory image of a byte of the NV copy's store.
inline UINT8* VolumeAddressOf(const VAR_SERVICE_STATE& State, const UINT8* InNvCopy) {
  return State.NvBase + (InNvCopy - State.NvCopyStore);
}

// The record-update error flag: clears Flag's zero bits in this boot's flag (before the end of
// DXE) or in the stored "VarErrorFlag" (after it).
void NoteVarError(VAR_SERVICE_STATE& State, UINT8 Flag);
// End-of-DXE: makes "VarErrorFlag" show this boot's flag.
void SetupVarErrorFlag(VAR_SERVICE_STATE& State);

inline constexpr UINT8 VAR_ERROR_FLAG_NO_ERROR = 0xFF;
inline constexpr UINT8 VAR_ERROR_FLAG_SYSTEM_ERROR = 0xEF;

}  // namespace var

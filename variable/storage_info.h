// Storage accounting: how much room a store has and how much its records take, as
// QueryVariableInfo reports it and as writers check it before writing several variables that
// belong together.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "var_service_state.h"

namespace var {

// One variable a caller plans to write. Size is its data size on input; HasSpaceFor replaces it
// by the aligned size of the whole record.
struct VAR_SPACE_ENTRY {
  EFI_GUID* VendorGuid;
  CHAR16* Name;
  UINT64 Size;
};

// The stored length of every record between First and End, whatever its state: hardware-error
// records (NV and 0x8) in *HwErrTotal, all others in *CommonTotal.
void CountStoreTotals(UINT8* First, UINT8* End, bool AuthFormat, UINT64* CommonTotal, UINT64* HwErrTotal);

// Never fails. The store is the NV copy when Attributes hold NV, else the volatile store. The
// sums come from the kept figures of space_totals.h, so the cost does not grow with the store.
EFI_STATUS ComputeStorageInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                              UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

// The same answer from a walk over the whole store, with nothing kept. ComputeStorageInfo must
// always agree with it.
EFI_STATUS ComputeStorageInfoByWalk(const VAR_SERVICE_STATE& State, UINT32 Attributes,
                                    UINT64* MaximumVariableStorageSize, UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize);

EFI_STATUS QueryVariableInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

// True when all the entries (a list ended by a null pointer) fit together: in the free space
// now, or, before the exit-boot-services request, once a reclaim has dropped the records they
// replace in the NV store.
bool HasSpaceFor(const VAR_SERVICE_STATE& State, UINT32 Attributes, VAR_SPACE_ENTRY* const* Entries);

// ---- The kept figures (space_totals.cpp) ----

// Counts both stores afresh and marks the figures as holding for the current generation.
void RecountSpace(const VAR_SERVICE_STATE& State);
// Whether the figures hold for the stores as they are now.
bool SpaceIsKept(const VAR_SERVICE_STATE& State);
// The figures of the NV store or of the volatile store, counted afresh first when out of date.
const STORE_SPACE& KeptSpace(const VAR_SERVICE_STATE& State, bool Nv);
// A record appended to a store, or a record whose state byte changed from OldState, as the
// lookups' copy of its store now holds it. WasKept: SpaceIsKept before the change's first write;
// otherwise the figures stay out of date.
void NoteRecordAppended(VAR_SERVICE_STATE& State, bool InVolatile, const UINT8* Record, bool WasKept);
void NoteRecordState(VAR_SERVICE_STATE& State, bool InVolatile, const UINT8* Record, UINT8 OldState, bool WasKept);
// Adds the 0x3E records of Store whose variable has no live record (an update a power loss or a
// refused write interrupted): at boot time they hold space.
struct VAR_STORE_SPAN;
void AddOrphanedSpace(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN& Store, UINT64* CommonTotal,
                      UINT64* HwErrTotal);

}  // namespace var

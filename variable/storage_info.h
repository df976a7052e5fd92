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

// Never fails. The store is the NV copy when Attributes hold NV, else the volatile store.
EFI_STATUS ComputeStorageInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                              UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

EFI_STATUS QueryVariableInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

// True when all the entries (a list ended by a null pointer) fit together: in the free space
// now, or, before the exit-boot-services request, once a reclaim has dropped the records they
// replace in the NV store.
bool HasSpaceFor(const VAR_SERVICE_STATE& State, UINT32 Attributes, VAR_SPACE_ENTRY* const* Entries);

}  // namespace var

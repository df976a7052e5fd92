// AUTH_VAR_STATE: everything the authenticated-variable layer keeps between requests, in one
// record that StartAuthVariables allocates from the pool. SetVariable's entry carries no context,
// so the layer finds its record through one module pointer that only the start-up sets.
#pragma once

#include "auth_store_services.h"
#include "authvar/request_signature.h"
#include "efi_types.h"
#include "mm_system_table.h"

namespace var {

inline constexpr UINT32 MODE_USER = 0;
inline constexpr UINT32 MODE_SETUP = 1;

struct AUTH_VAR_STATE {
  EFI_MM_SYSTEM_TABLE* Mmst;
  const AUTH_STORE_SERVICES* Store;
  // MODE_SETUP while no PK is enrolled, MODE_USER otherwise; its low byte is SetupMode's value.
  UINT32 SetupModeValue;
  // 1 while the key variables hold what the vendor provided; only ever goes from 1 to 0.
  UINT8 VendorKeysState;
  // Largest value of certdb or certdbv, and the work buffer of that size where their changes
  // are built (the stored value cannot be edited in place, and the scratch area belongs to the
  // request).
  UINT32 MaxCertDbSize;
  UINT8* CertDbBuffer;
  // Set when the whole start-up succeeded; until then no request is processed.
  BOOLEAN Active;
  // The current request's parsed signature, kept from its first check to its end.
  REQUEST_SIGNATURE Signature;
};

// The layer's record, or null before a successful allocation by StartAuthVariables.
AUTH_VAR_STATE* CurrentAuthVarState();
void SetCurrentAuthVarState(AUTH_VAR_STATE* State);

}  // namespace var

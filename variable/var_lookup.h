// Finding variables: the search of one store, the search of both stores in order, and the step
// from one variable to the next that enumeration is built on.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "var_service_state.h"
#include "var_store_format.h"

namespace var {

// Whether records without EFI_VARIABLE_RUNTIME_ACCESS hide once the exit-boot-services request
// has been seen. Only SetVariable looks past the rule.
enum class RuntimeRule : UINT8 { Apply, Ignore };

// The result of a lookup, and the input of a record update.
struct VAR_POSITION {
  UINT8* Record;  // the record that stands for the variable; null when not found
  UINT8* Older;   // a STATE_BEING_REPLACED record of the variable before Record, or null
  UINT8* End;     // the bound of the store searched
  UINT8* Start;   // the store's first record
  BOOLEAN InVolatile;
};

// A store as lookups see it: its header, and the end that bounds every walk over it (StoreEnd,
// cut at the end of the memory that holds the store).
struct VAR_STORE_SPAN {
  UINT8* Store;
  UINT8* End;
  BOOLEAN InVolatile;
};

// Both are empty spans (null Store) while the store does not exist.
inline VAR_STORE_SPAN VolatileSpan(const VAR_SERVICE_STATE& State) {
  if (State.VolatileStore == nullptr) return {nullptr, nullptr, TRUE};
  return {State.VolatileStore, StoreWalkEnd(State.VolatileStore, State.VolatileStore + VOLATILE_STORE_SIZE), TRUE};
}
inline VAR_STORE_SPAN NvCopySpan(const VAR_SERVICE_STATE& State) {
  if (State.NvCopyStore == nullptr || State.NvCopy == nullptr) return {nullptr, nullptr, FALSE};
  UINTN offset = AddressOf(State.NvCopyStore) - AddressOf(State.NvCopy);
  // A store header that would not fit in the copy (a hostile HeaderLength) makes no store.
  if (AddressOf(State.NvCopyStore) < AddressOf(State.NvCopy) || offset > NV_STORE_REGION_SIZE - STORE_HEADER_SIZE) {
    return {nullptr, nullptr, FALSE};
  }
  return {State.NvCopyStore, StoreWalkEnd(State.NvCopyStore, State.NvCopy + NV_STORE_REGION_SIZE), FALSE};
}

inline constexpr UINTN MAX_SEARCHED_STORES = 2;
// The existing stores in search order (the volatile store, then the NV copy); returns how many.
UINTN SearchOrder(const VAR_SERVICE_STATE& State, VAR_STORE_SPAN (&Stores)[MAX_SEARCHED_STORES]);

// Searches the one store between Position->Start and Position->End. An empty Name matches the
// first visible live record whatever its GUID; otherwise the record's GUID and its whole stored
// name must equal VendorGuid and Name. A 0x3F record beats an earlier 0x3E twin.
EFI_STATUS FindInStore(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                       RuntimeRule Rule, VAR_POSITION* Position);

// FindInStore for a name of NameSize bytes that need not be null-terminated (a stored name).
EFI_STATUS FindSizedNameInStore(const VAR_SERVICE_STATE& State, const void* Name, UINTN NameSize,
                                const void* VendorGuid, RuntimeRule Rule, VAR_POSITION* Position);

// Searches the stores in order; the first store that holds the variable answers. A lookup under
// the runtime rule, in stores whose every visible name+GUID has one record, finds it in the
// table that enumeration keeps of them (State.Enumeration, one pass per view) instead of
// walking the stores; the answer is the same. EFIAPI, as GetVariable is, and the lookup through
// the table calls nothing else.
EFI_STATUS EFIAPI LocateVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                 VAR_POSITION* Position, RuntimeRule Rule);

// The same answer found by walking the stores, with nothing remembered. LocateVariable must
// always agree with it.
EFI_STATUS LocateVariableBySearch(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                  VAR_POSITION* Position, RuntimeRule Rule);

// The visible variable that follows Name/VendorGuid in enumeration order over Stores (record
// order, store after store); an empty Name asks for the first one. Linear over a whole
// enumeration: the answer is remembered (State.Enumeration) for the next call, which normally
// hands its name back, for as long as the stores stay unchanged.
EFI_STATUS EnumerateNext(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                         const VAR_STORE_SPAN* Stores, UINTN StoreCount, UINT8** Record);

// The same answer found by searching, with nothing remembered: two passes over the stores per
// call. EnumerateNext must always agree with it.
EFI_STATUS EnumerateNextBySearch(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                 const VAR_STORE_SPAN* Stores, UINTN StoreCount, UINT8** Record);

// True when the record is live and not hidden by the runtime rule.
bool IsVisible(const VAR_SERVICE_STATE& State, const UINT8* Record, RuntimeRule Rule);

}  // namespace var

/*
 * Lends the store's lookup, enumeration, write, scratch and space operations to the
 * authenticated-variable layer as a table of function pointers. The table's signatures carry no
 * context, so each operation fetches the service record through CurrentVarState and answers with a
 * failure or FALSE when there is none. Find and FindNext report a record through an AUTH_VAR_INFO
 * whose pointers lead into the store, while Update takes the same structure as input and passes it
 * to WriteVariable. FillAuthStoreServices has to run before the table is handed out.
 */
#include "auth_store_table.h"

#include <stdarg.h>

#include "common/mem.h"
#include "record_update.h"
#include "storage_info.h"
#include "var_lookup.h"
#include "var_service.h"
#include "var_store_format.h"

namespace var {

namespace {

// NameToo is for FindNext, where Name and VendorGuid are results; Find leaves those two fields as
// the caller had them.
void ClearInfo(AUTH_VAR_INFO* Info, bool NameToo) {
  if (NameToo) {
    Info->Name = nullptr;
    Info->VendorGuid = nullptr;
  }
  Info->Attributes = 0;
  Info->DataSize = 0;
  Info->Data = nullptr;
  Info->KeyIndex = 0;
  Info->MonotonicCount = 0;
  Info->TimeStamp = nullptr;
}

// Data and TimeStamp point into the record and are not copies, so they describe it only while the
// record stays where it is. A store without the authenticated layout has no key index, count or
// time stamp in its headers; these are reported as 0 and null.
void FillInfo(const VAR_SERVICE_STATE& State, UINT8* Record, AUTH_VAR_INFO* Info) {
  bool auth = State.AuthFormat;
  Info->Attributes = RecordAttributes(Record);
  Info->DataSize = RecordDataSize(Record, auth);
  Info->Data = RecordData(Record, auth);
  if (auth) {
    Info->KeyIndex = common::ReadLe32(Record + offsetof(AUTH_VAR_RECORD_HEADER, KeyIndex));
    Info->MonotonicCount = common::ReadLe64(Record + offsetof(AUTH_VAR_RECORD_HEADER, MonotonicCount));
    Info->TimeStamp = reinterpret_cast<EFI_TIME*>(Record + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp));
  } else {
    Info->KeyIndex = 0;
    Info->MonotonicCount = 0;
    Info->TimeStamp = nullptr;
  }
}

// A null Name is turned into a status and not returned at once, so that Info is still cleared.
// Only a missing service record or a null Info returns without touching the output.
EFI_STATUS EFIAPI AuthFind(CHAR16* Name, EFI_GUID* VendorGuid, AUTH_VAR_INFO* Info) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  VAR_POSITION position = {};
  EFI_STATUS status = Name == nullptr ? EFI_INVALID_PARAMETER
                                      : LocateVariable(*state, Name, VendorGuid, &position, RuntimeRule::Apply);
  if (status != EFI_SUCCESS) {
    ClearInfo(Info, false);
    return status;
  }
  FillInfo(*state, position.Record, Info);
  return EFI_SUCCESS;
}

// Uses the same SearchOrder and EnumerateNext pair as GetNextVariableName, so both walk the
// variables in the same order.
EFI_STATUS EFIAPI AuthFindNext(CHAR16* Name, EFI_GUID* VendorGuid, AUTH_VAR_INFO* Info) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  VAR_STORE_SPAN stores[MAX_SEARCHED_STORES];
  UINTN count = SearchOrder(*state, stores);
  UINT8* record = nullptr;
  EFI_STATUS status = Name == nullptr ? EFI_INVALID_PARAMETER
                                      : EnumerateNext(*state, Name, VendorGuid, stores, count, &record);
  if (status != EFI_SUCCESS) {
    ClearInfo(Info, true);
    return status;
  }
  FillInfo(*state, record, Info);
  // Set after FillInfo, which leaves these two fields alone. Both point into the found record and
  // can be passed back as the starting point of the next call.
  Info->Name = reinterpret_cast<CHAR16*>(RecordName(record, state->AuthFormat));
  Info->VendorGuid = reinterpret_cast<EFI_GUID*>(RecordGuid(record, state->AuthFormat));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AuthUpdate(AUTH_VAR_INFO* Info) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr || Info == nullptr || Info->Name == nullptr || Info->VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Null Data is accepted with a DataSize of 0, so a request without data can pass.
  if (Info->DataSize != 0 && Info->Data == nullptr) return EFI_INVALID_PARAMETER;
  // The write position: the record the write replaces, whatever the runtime rule would show.
  VAR_POSITION position = {};
  EFI_STATUS status = LocateVariable(*state, Info->Name, Info->VendorGuid, &position, RuntimeRule::Ignore);
  // EFI_NOT_FOUND is not an error here: the variable may be new, and WriteVariable receives the
  // position as the lookup left it. Any other failure stops before the store is touched.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  return WriteVariable(*state, Info->Name, Info->VendorGuid, Info->Data, Info->DataSize, Info->Attributes,
                       Info->KeyIndex, Info->MonotonicCount, &position, Info->TimeStamp);
}

// Hands out the service's own scratch area without allocating, so the caller must not free it, and
// successive calls share the same memory. On success *Size keeps the requested value; a request
// above VAR_SCRATCH_SIZE gets that limit in *Size, and *Buffer is not set.
EFI_STATUS EFIAPI AuthGetScratch(UINTN* Size, VOID** Buffer) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr || Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*Size > VAR_SCRATCH_SIZE) {
    *Size = VAR_SCRATCH_SIZE;
    return EFI_UNSUPPORTED;
  }
  *Buffer = ScratchArea(*state);
  return EFI_SUCCESS;
}

// The entries come as a null-ended variadic list; more than the table's bound is refused.
BOOLEAN EFIAPI AuthHasSpaceFor(UINT32 Attributes, ...) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr) return FALSE;
  // The extra element stays null, so the list handed to HasSpaceFor is null-ended even when all
  // eight places are used.
  VAR_SPACE_ENTRY* entries[AUTH_HAS_SPACE_MAX_ENTRIES + 1] = {};
  UINTN count = 0;
  bool tooMany = false;
#if defined(__x86_64__)
  // EFIAPI means the Microsoft calling convention on x86-64, where variadic arguments are laid out
  // differently from the System V convention; the plain va_list would read the wrong places there.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Attributes);
#else
  va_list args;
  va_start(args, Attributes);
#endif
  for (;;) {
    VAR_SPACE_ENTRY* entry = __builtin_va_arg(args, VAR_SPACE_ENTRY*);
    if (entry == nullptr) break;
    // Tested before storing: the eighth entry goes to index 7, and a ninth finds count at 8 and
    // sets tooMany. Leaving by break, not by return, lets the va_end below run first.
    if (count == AUTH_HAS_SPACE_MAX_ENTRIES) {
      tooMany = true;
      break;
    }
    entries[count++] = entry;
  }
#if defined(__x86_64__)
  __builtin_ms_va_end(args);
#else
  va_end(args);
#endif
  if (tooMany) return FALSE;
  return HasSpaceFor(*state, Attributes, entries) ? TRUE : FALSE;
}

// A missing service record reads as boot time.
BOOLEAN EFIAPI AuthIsRuntime() {
  VAR_SERVICE_STATE* state = CurrentVarState();
  return state != nullptr && state->AtRuntime ? TRUE : FALSE;
}

}  // namespace

void FillAuthStoreServices(VAR_SERVICE_STATE& State) {
  AUTH_STORE_SERVICES& table = State.AuthServices;
  table.Version = AUTH_STORE_SERVICES_VERSION;
  table.Size = sizeof(AUTH_STORE_SERVICES);
  // Computed once from MaxAuthVariableSize, which must therefore be set before this call; a later
  // change to it would not reach the table.
  table.MaxAuthDataSize = State.MaxAuthVariableSize - AUTH_HEADER_SIZE;
  table.Find = AuthFind;
  table.FindNext = AuthFindNext;
  table.Update = AuthUpdate;
  table.GetScratch = AuthGetScratch;
  table.HasSpaceFor = AuthHasSpaceFor;
  table.IsRuntime = AuthIsRuntime;
}

}  // namespace var

#include "get_variable.h"

#include "common/guid.h"
#include "common/mem.h"
#include "read_variable.h"
#include "var_lookup.h"
#include "var_name.h"

namespace var {

EFI_STATUS EFIAPI FindVariableRecord(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                     UINT8** Record, RECORD_FIELDS* Fields) {
  VAR_POSITION position = {};
  EFI_STATUS status = LocateVariable(State, Name, VendorGuid, &position, RuntimeRule::Apply);
  if (EFI_ERROR(status)) return status;
  *Record = position.Record;
  // The header once, as the lookup's walk read it (the record lies inside its store).
  if (ReadRecordFields(position.Record, position.End, State.AuthFormat, Fields) != WalkEnd::Walking) {
    Fields->NameSize = RecordNameSize(position.Record, State.AuthFormat);
    Fields->DataSize = RecordDataSize(position.Record, State.AuthFormat);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                              UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  return ReadVariable(State, Name, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS GetNextVariableName(const VAR_SERVICE_STATE& State, UINTN* NameSize, CHAR16* Name, EFI_GUID* VendorGuid) {
  if (NameSize == nullptr || Name == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN givenSize = 0;
  // A size of 0 or 1 byte cannot hold one CHAR16, so the division gives 0 and the name is not read
  // at all.
  if (*NameSize / sizeof(CHAR16) == 0 || !BoundedNameSizeOf(Name, *NameSize, &givenSize)) {
    return EFI_INVALID_PARAMETER;
  }

  VAR_STORE_SPAN stores[MAX_SEARCHED_STORES];
  UINTN count = SearchOrder(State, stores);
  UINT8* record = nullptr;
  EFI_STATUS status = EnumerateNext(State, Name, VendorGuid, stores, count, &record);
  if (EFI_ERROR(status)) return status;

  bool auth = State.AuthFormat;
  UINTN needed = RecordNameSize(record, auth);
  if (*NameSize >= needed) {
    common::CopyMem(Name, RecordName(record, auth), needed);
    common::CopyGuid(VendorGuid, RecordGuid(record, auth));
    status = EFI_SUCCESS;
  } else {
    // Name and VendorGuid stay unchanged, so the caller can repeat the call from the same point
    // with a larger buffer.
    status = EFI_BUFFER_TOO_SMALL;
  }
  *NameSize = needed;
  return status;
}

}  // namespace var

// GetVariable's body, inline: the MMI handler's GetVariable request runs it in its own body,
// and through a standing name table it makes no call.
#pragma once

#include "common/mem.h"
#include "name_table.h"
#include "var_name.h"
#include "var_service_state.h"
#include "var_store_format.h"

namespace var {

// The record that GetVariable answers with and its header, found by LocateVariable (the way of
// a lookup while the name table does not stand). EFIAPI and out of line, so the inline body
// calls nothing of the host's convention.
EFI_STATUS EFIAPI FindVariableRecord(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                     UINT8** Record, RECORD_FIELDS* Fields);

// GetVariable (get_variable.h), the same contract.
[[gnu::always_inline]] inline EFI_STATUS ReadVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name,
                                                      const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                                      VOID* Data) {
  if (Name == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (IsEmptyName(Name)) return EFI_NOT_FOUND;

  UINT8* record = nullptr;
  RECORD_FIELDS fields;
  if (!LookUpInStandingTable(State, Name, VendorGuid, &record, &fields)) {
    const EFI_STATUS status = FindVariableRecord(State, Name, VendorGuid, &record, &fields);
    if (EFI_ERROR(status)) return status;
  } else if (record == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINTN size = fields.DataSize;
  EFI_STATUS status = EFI_SUCCESS;
  if (*DataSize < size) {
    status = EFI_BUFFER_TOO_SMALL;
  } else if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  } else {
    // The caller's buffer is never part of a store.
    common::CopyDisjointMem(Data, RecordName(record, State.AuthFormat) + fields.NameSize, size);
  }
  *DataSize = size;
  if (Attributes != nullptr) *Attributes = RecordAttributes(record);
  return status;
}

}  // namespace var

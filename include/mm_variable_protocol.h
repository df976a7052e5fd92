// MM_VARIABLE_PROTOCOL: the variable services that VarService offers to other MM drivers.
// Slot 3 (SetVariable) marks the request as coming from a trusted source.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"

using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                             UINTN* DataSize, VOID* Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS(EFIAPI*)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS(EFIAPI*)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

// The four entries take the same arguments as their UEFI runtime services counterparts, and none
// takes a This pointer, so the functions can't tell through which copy of the record they were
// called.
struct MM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE GetVariable;
  // Enumeration passes the previous name and GUID back in and receives the next pair; an empty
  // name starts it.
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(MM_VARIABLE_PROTOCOL) == 32);

// UEFI variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// UEFI requires boot service access whenever this bit is set, so a usual persistent runtime
// variable carries 0x1 + 0x2 + 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Asks for an operation on the existing data and isn't a lasting property of the variable, so
// comparisons with stored attributes must mask it out.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;

// MM_VAR_CHECK_PROTOCOL: variable properties and SetVariable check handlers that MM drivers may
// register until the end of DXE. VAR_CHECK_PROPERTY also travels in variable MM messages, so its
// 24-byte layout is a wire format.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"

struct VAR_CHECK_PROPERTY {
  UINT16 Revision;    // 0: VAR_CHECK_PROPERTY_REVISION, anything else counts as no property
  UINT16 Property;    // 2: VAR_PROPERTY_READ_ONLY
  UINT32 Attributes;  // 4: exact attributes a write must carry (append bit excluded); 0 = any
  UINT64 MinSize;     // 8: smallest accepted payload
  UINT64 MaxSize;     // 16: largest accepted payload; all ones = no limit
};
static_assert(sizeof(VAR_CHECK_PROPERTY) == 24);
static_assert(offsetof(VAR_CHECK_PROPERTY, Property) == 2);
static_assert(offsetof(VAR_CHECK_PROPERTY, Attributes) == 4);
static_assert(offsetof(VAR_CHECK_PROPERTY, MinSize) == 8);
static_assert(offsetof(VAR_CHECK_PROPERTY, MaxSize) == 16);

inline constexpr UINT16 VAR_CHECK_PROPERTY_REVISION = 1;
inline constexpr UINT16 VAR_PROPERTY_READ_ONLY = 0x0001;
inline constexpr UINT64 VAR_CHECK_NO_SIZE_LIMIT = ~0ULL;

// Payload is the variable's data without any authentication descriptor.
using VAR_CHECK_HANDLER = EFI_STATUS(EFIAPI*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                              UINT32 Attributes, UINTN PayloadSize, const VOID* Payload);

using VAR_CHECK_REGISTER_HANDLER = EFI_STATUS(EFIAPI*)(VAR_CHECK_HANDLER Handler);
using VAR_CHECK_SET_PROPERTY = EFI_STATUS(EFIAPI*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                   const VAR_CHECK_PROPERTY* Property);
using VAR_CHECK_GET_PROPERTY = EFI_STATUS(EFIAPI*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                   VAR_CHECK_PROPERTY* Property);

struct MM_VAR_CHECK_PROTOCOL {
  VAR_CHECK_REGISTER_HANDLER RegisterCheckHandler;
  VAR_CHECK_SET_PROPERTY SetProperty;
  VAR_CHECK_GET_PROPERTY GetProperty;
};
static_assert(sizeof(MM_VAR_CHECK_PROTOCOL) == 24);

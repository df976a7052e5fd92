// EFI_MM_COMMUNICATE_HEADER: the message format in the non-secure communication buffer.
#pragma once

#include "efi_guid.h"

struct EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;  // handler type that is to receive the message
  UINTN MessageLength;  // message bytes that follow
  UINT8 Data[1];
};
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, Data) == 24);

// Size used in every window computation: the 24-byte header plus one byte of Data.
inline constexpr UINTN MM_COMMUNICATE_HEADER_SIZE = 25;

// EFI_GUID: 16 bytes, little-endian Data1/Data2/Data3 followed by 8 bytes.
#pragma once

#include "efi_types.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);

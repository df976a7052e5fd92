// EFI_TIME: the UEFI calendar time carried by authenticated variables and their descriptors.
#pragma once

#include "efi_types.h"

struct EFI_TIME {
  UINT16 Year;        // 0
  UINT8 Month;        // 2
  UINT8 Day;          // 3
  UINT8 Hour;         // 4
  UINT8 Minute;       // 5
  UINT8 Second;       // 6
  UINT8 Pad1;         // 7
  UINT32 Nanosecond;  // 8
  INT16 TimeZone;     // 12
  UINT8 Daylight;     // 14
  UINT8 Pad2;         // 15
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Pad2) == 15);

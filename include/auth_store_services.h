// AUTH_STORE_SERVICES: the store operations that the variable core lends the authenticated-variable
// layer. The layer reads and writes variables only through this table; Update performs no
// authentication, property or attribute check of its own.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_time.h"
#include "efi_types.h"

struct AUTH_VAR_INFO {
  CHAR16* Name;            // 0
  EFI_GUID* VendorGuid;    // 8
  UINT32 Attributes;       // 16
  UINTN DataSize;          // 24
  VOID* Data;              // 32: the stored value, valid until the next write
  UINT32 KeyIndex;         // 40
  UINT64 MonotonicCount;   // 48
  EFI_TIME* TimeStamp;     // 56: the stored stamp (Find) or the stamp to write (Update)
};
static_assert(sizeof(AUTH_VAR_INFO) == 64);
static_assert(offsetof(AUTH_VAR_INFO, Attributes) == 16);
static_assert(offsetof(AUTH_VAR_INFO, DataSize) == 24);
static_assert(offsetof(AUTH_VAR_INFO, KeyIndex) == 40);
static_assert(offsetof(AUTH_VAR_INFO, MonotonicCount) == 48);
static_assert(offsetof(AUTH_VAR_INFO, TimeStamp) == 56);

using AUTH_FIND_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, AUTH_VAR_INFO* Info);
using AUTH_UPDATE_VARIABLE = EFI_STATUS(EFIAPI*)(AUTH_VAR_INFO* Info);
// Lends the core's scratch area; asking for more than it holds sets *Size to what it holds and
// returns EFI_UNSUPPORTED. The area is overwritten by the next Update.
using AUTH_GET_SCRATCH = EFI_STATUS(EFIAPI*)(UINTN* Size, VOID** Buffer);
// Attributes, then VAR_SPACE_ENTRY addresses ended by a null pointer.
using AUTH_HAS_SPACE_FOR = BOOLEAN(EFIAPI*)(UINT32 Attributes, ...);
using AUTH_IS_RUNTIME = BOOLEAN(EFIAPI*)();

inline constexpr UINT64 AUTH_STORE_SERVICES_VERSION = 1;

struct AUTH_STORE_SERVICES {
  UINT64 Version;                  // 0: 1
  UINT64 Size;                     // 8: 72
  UINT64 MaxAuthDataSize;          // 16: room an authenticated variable has for name and data
  AUTH_FIND_VARIABLE Find;         // 24
  AUTH_FIND_VARIABLE FindNext;     // 32
  AUTH_UPDATE_VARIABLE Update;     // 40
  AUTH_GET_SCRATCH GetScratch;     // 48
  AUTH_HAS_SPACE_FOR HasSpaceFor;  // 56
  AUTH_IS_RUNTIME IsRuntime;       // 64
};
static_assert(sizeof(AUTH_STORE_SERVICES) == 72);
static_assert(offsetof(AUTH_STORE_SERVICES, MaxAuthDataSize) == 16);
static_assert(offsetof(AUTH_STORE_SERVICES, Find) == 24);
static_assert(offsetof(AUTH_STORE_SERVICES, Update) == 40);
static_assert(offsetof(AUTH_STORE_SERVICES, GetScratch) == 48);
static_assert(offsetof(AUTH_STORE_SERVICES, IsRuntime) == 64);

// EFI_MM_SYSTEM_TABLE: the services table through which every driver reaches the core.
// A binary interface between separately built images; the offsets below are the contract.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_types.h"

// Defines the services table that the dispatcher passes to a driver's entry point, and the types
// its functions use. Through it a driver allocates memory, installs and finds protocols, and
// registers MMI handlers, all by indirect calls into the core. Field order and width are shared by
// images built apart, so a field can't be moved or resized without rebuilding them all; the
// asserts catch such a change at compile time. The span from MmStartupThisAp to CpuSaveState is
// different in kind: MM entry overwrites it from EFI_MM_ENTRY_CONTEXT, so its values belong to the
// current entry.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

inline constexpr UINT64 MM_SYSTEM_TABLE_SIGNATURE = 0x54534D53;  // "SMST" then four zero bytes
inline constexpr UINT32 MM_SYSTEM_TABLE_REVISION = 0x0001003C;
// The upper 16 bits hold the major number and the lower 16 the minor one, so a plain unsigned
// comparison orders revisions: 0x0001003C passes this minimum because 0x3C (60) exceeds 0x32 (50).
inline constexpr UINT32 MM_MIN_SUPPORTED_REVISION = 0x00010032;

// One GUID-to-pointer pair. MmConfigurationTable points to an array of these, NumberOfTableEntries
// long, and a reader finds a table by comparing VendorGuid entry by entry.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// The fixed UINT32 base keeps the argument width equal across separately built images.
// EfiMaxMemoryType is a bound, not a type; the values 8 to 15 lie below it but have no name here.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiMaxMemoryType = 16,
};

// The type decides how the Memory argument of MmAllocatePages is read on input: ignored for any
// pages, the highest acceptable address for a maximum, the exact start for a fixed address. On
// success it returns the start of the range.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

// Selects which argument of MmLocateHandle matters: none for all handles, SearchKey (the
// registration from MmRegisterProtocolNotify) for a notify search, Protocol for a protocol search.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up by adding one page when the low 12 bits aren't zero: 0x1000 gives 1, 0x1001 gives 1 +
// 1 = 2, and 0 gives 0. Shifting first avoids the overflow that adding 4095 to a size near the top
// of the range would cause.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) ? 1 : 0);
}

// Needed before the full definition because the install function below takes a pointer to the
// table that contains it.
struct EFI_MM_SYSTEM_TABLE;

// MmIo accessors (EFI_MM_CPU_IO_PROTOCOL).
struct EFI_MM_CPU_IO_PROTOCOL;
using EFI_MM_IO_WIDTH = UINT32;
using EFI_MM_CPU_IO = EFI_STATUS(EFIAPI*)(const EFI_MM_CPU_IO_PROTOCOL* This, EFI_MM_IO_WIDTH Width,
                                          UINT64 Address, UINTN Count, VOID* Buffer);
struct EFI_MM_IO_ACCESS {
  EFI_MM_CPU_IO Read;
  EFI_MM_CPU_IO Write;
};
// Held by value in the services table, not through a pointer: its four function pointers fill the
// 32 bytes from 0x30 to 0x4F.
struct EFI_MM_CPU_IO_PROTOCOL {
  EFI_MM_IO_ACCESS Mem;
  EFI_MM_IO_ACCESS Io;
};

using EFI_MM_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI*)(const EFI_MM_SYSTEM_TABLE* SystemTable,
                                                               const EFI_GUID* Guid, VOID* Table,
                                                               UINTN TableSize);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(VOID* Buffer);
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_AP_PROCEDURE = VOID(EFIAPI*)(VOID* ProcedureArgument);
using EFI_MM_STARTUP_THIS_AP = EFI_STATUS(EFIAPI*)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                   VOID* ProcArguments);

using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                             VOID* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                VOID** Interface);
using EFI_MM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface,
                                             EFI_HANDLE Handle);
using EFI_MM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol,
                                                            EFI_MM_NOTIFY_FN Function,
                                                            VOID** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);

// An MMI handler: (DispatchHandle, Context, CommBuffer, CommBufferSize address).
using EFI_MM_HANDLER_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                       VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_MM_INTERRUPT_MANAGE = EFI_STATUS(EFIAPI*)(const EFI_GUID* HandlerType, const VOID* Context,
                                                    VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_MM_INTERRUPT_REGISTER = EFI_STATUS(EFIAPI*)(EFI_MM_HANDLER_ENTRY_POINT Handler,
                                                      const EFI_GUID* HandlerType,
                                                      EFI_HANDLE* DispatchHandle);
using EFI_MM_INTERRUPT_UNREGISTER = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle);

struct EFI_MM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;                                       // 0x00
  CHAR16* MmFirmwareVendor;                                   // 0x18
  // Four bytes of padding follow, since the next pointer must start on an 8-byte boundary: 0x20 +
  // 4 = 0x24, rounded up to 0x28.
  UINT32 MmFirmwareRevision;                                  // 0x20
  EFI_MM_INSTALL_CONFIGURATION_TABLE MmInstallConfigurationTable;  // 0x28
  EFI_MM_CPU_IO_PROTOCOL MmIo;                                // 0x30
  EFI_ALLOCATE_POOL MmAllocatePool;                           // 0x50
  EFI_FREE_POOL MmFreePool;                                   // 0x58
  EFI_ALLOCATE_PAGES MmAllocatePages;                         // 0x60
  EFI_FREE_PAGES MmFreePages;                                 // 0x68
  // Start of the 40 bytes replaced on MM entry, 0x70 up to 0x98. A field inserted here or within
  // the next four would make that copy land on the wrong members.
  EFI_MM_STARTUP_THIS_AP MmStartupThisAp;                     // 0x70
  UINTN CurrentlyExecutingCpu;                                // 0x78
  UINTN NumberOfCpus;                                         // 0x80
  // This and CpuSaveState are arrays with one element per CPU, indexed by CPU number, so an index
  // must stay below NumberOfCpus.
  UINTN* CpuSaveStateSize;                                    // 0x88
  VOID** CpuSaveState;                                        // 0x90
  // First field after the copied span, so the entry context leaves the configuration table count
  // and pointer as they were.
  UINTN NumberOfTableEntries;                                 // 0x98
  EFI_CONFIGURATION_TABLE* MmConfigurationTable;              // 0xA0
  EFI_INSTALL_PROTOCOL_INTERFACE MmInstallProtocolInterface;  // 0xA8
  EFI_UNINSTALL_PROTOCOL_INTERFACE MmUninstallProtocolInterface;  // 0xB0
  EFI_HANDLE_PROTOCOL MmHandleProtocol;                       // 0xB8
  EFI_MM_REGISTER_PROTOCOL_NOTIFY MmRegisterProtocolNotify;   // 0xC0
  EFI_LOCATE_HANDLE MmLocateHandle;                           // 0xC8
  EFI_LOCATE_PROTOCOL MmLocateProtocol;                       // 0xD0
  EFI_MM_INTERRUPT_MANAGE MmiManage;                          // 0xD8
  EFI_MM_INTERRUPT_REGISTER MmiHandlerRegister;               // 0xE0
  EFI_MM_INTERRUPT_UNREGISTER MmiHandlerUnRegister;           // 0xE8
};
// The last pointer starts at 0xE8 and takes 8 bytes, which ends the table at 0xF0 = 240.
static_assert(sizeof(EFI_MM_SYSTEM_TABLE) == 240);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFirmwareRevision) == 0x20);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmInstallConfigurationTable) == 0x28);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo) == 0x30);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmAllocatePool) == 0x50);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFreePages) == 0x68);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmStartupThisAp) == 0x70);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 0x78);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CpuSaveState) == 0x90);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, NumberOfTableEntries) == 0x98);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmConfigurationTable) == 0xA0);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmLocateProtocol) == 0xD0);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiManage) == 0xD8);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiHandlerUnRegister) == 0xE8);

// The 40 bytes that the core's MM entry copies over MmStartupThisAp..CpuSaveState.
struct EFI_MM_ENTRY_CONTEXT {
  // Order and types must match the table's fields from MmStartupThisAp on, because the copy moves
  // raw bytes and checks no names.
  EFI_MM_STARTUP_THIS_AP MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
};
// Five 8-byte fields, equal to the distance from 0x70 to 0x98 in the services table.
static_assert(sizeof(EFI_MM_ENTRY_CONTEXT) == 40);

// A driver's entry point, called by the dispatcher with its image handle and the services table.
using MM_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable);

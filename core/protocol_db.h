// Handle and protocol database: interfaces installed under GUIDs on handles, located by GUID or
// handle, and notifications for interfaces installed later.
#pragma once

#include "common/list.h"
#include "mm_system_table.h"

namespace core {

inline constexpr UINT64 HANDLE_SIGNATURE = 0x6C646E68;     // "hndl"
inline constexpr UINT64 PROTOCOL_SIGNATURE = 0x65747270;   // "prte"
inline constexpr UINT64 INTERFACE_SIGNATURE = 0x63666970;  // "pifc"
inline constexpr UINT64 NOTIFY_SIGNATURE = 0x6E747270;     // "prtn"

// An EFI_HANDLE is the address of one. Exists only while it carries at least one interface.
struct HANDLE_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY AllHandles;  // in the global handle list, creation order
  common::LIST_ENTRY Interfaces;  // INTERFACE_RECORD.ByHandle links, newest first
  UINT64 LocateRequest;           // LocateKey of the last locate pass that returned this handle
};

// One per protocol GUID ever used; never freed.
struct PROTOCOL_TYPE_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY AllEntries;  // in the global entry list
  EFI_GUID ProtocolID;
  common::LIST_ENTRY Interfaces;  // INTERFACE_RECORD.ByProtocol links, oldest first
  common::LIST_ENTRY Notify;      // NOTIFY_RECORD.Link links, registration order
};

struct INTERFACE_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY ByHandle;
  HANDLE_RECORD* Handle;
  common::LIST_ENTRY ByProtocol;
  PROTOCOL_TYPE_RECORD* Protocol;
  VOID* Interface;
};

// A registration; its address is the Registration value handed to the caller.
struct NOTIFY_RECORD {
  UINT64 Signature;
  PROTOCOL_TYPE_RECORD* Protocol;
  common::LIST_ENTRY Link;
  EFI_MM_NOTIFY_FN Function;
  // Link, in Protocol's interface list, of the last interface this registration has consumed
  // (the list head when none): only interfaces after it are new to the registration.
  common::LIST_ENTRY* Position;
};

struct PROTOCOL_DATABASE {
  common::LIST_ENTRY Handles;
  common::LIST_ENTRY Entries;
  UINT64 LocateKey;
};

// Empties the database (a new start of the partition; the old records belong to the old pool).
void ResetProtocolDatabase();

EFI_STATUS EFIAPI MmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFI_STATUS EFIAPI MmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
EFI_STATUS EFIAPI MmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
EFI_STATUS EFIAPI MmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_MM_NOTIFY_FN Function,
                                           VOID** Registration);
EFI_STATUS EFIAPI MmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                 UINTN* BufferSize, EFI_HANDLE* Buffer);
EFI_STATUS EFIAPI MmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);

}  // namespace core

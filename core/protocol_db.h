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

// Handles and registrations are handed out as the record's address with the low 16 bits of the
// record's generation in bits 48 to 63. A pointer kept after its record was freed is refused
// even when a new record of the same kind takes the same pool block, because the new record's
// generation differs.
inline constexpr unsigned RECORD_TAG_SHIFT = 48;
inline constexpr UINT64 RECORD_ADDRESS_MASK = (UINT64{1} << RECORD_TAG_SHIFT) - 1;

// An EFI_HANDLE names one (see above). Exists only while it carries at least one interface.
struct HANDLE_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY AllHandles;  // in the global handle list, creation order
  common::LIST_ENTRY Interfaces;  // INTERFACE_RECORD.ByHandle links, newest first
  UINT64 LocateRequest;           // LocateKey of the last locate pass that returned this handle
  UINT64 Generation;              // PROTOCOL_DATABASE.Generation when the record was made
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

// A registration; it is named by the Registration value handed to the caller (see above).
struct NOTIFY_RECORD {
  UINT64 Signature;
  PROTOCOL_TYPE_RECORD* Protocol;
  common::LIST_ENTRY Link;
  EFI_MM_NOTIFY_FN Function;
  // Link, in Protocol's interface list, of the last interface this registration has consumed
  // (the list head when none): only interfaces after it are new to the registration.
  common::LIST_ENTRY* Position;
  UINT64 Generation;  // PROTOCOL_DATABASE.Generation when the record was made
};

// The notifications of one install in progress. A notification may cancel registrations, install
// or uninstall interfaces (the one being announced included) and so start walks of its own;
// every walk in progress hears of each registration, interface and handle that leaves the
// database, so that none follows a link into freed memory.
struct NOTIFY_WALK {
  common::LIST_ENTRY* Head;     // the protocol entry's notify list
  common::LIST_ENTRY* Next;     // link of the registration to call next; Head at the end
  UINT64 Generation;            // registrations made after the walk began are not called
  INTERFACE_RECORD* Installed;  // the interface announced; null once it has been uninstalled
  HANDLE_RECORD* Handle;        // its handle; null once the handle has been destroyed
  NOTIFY_WALK* Outer;
};

struct PROTOCOL_DATABASE {
  common::LIST_ENTRY Handles;
  common::LIST_ENTRY Entries;
  UINT64 LocateKey;
  UINT64 Generation;   // counts the handles and registrations made; never goes back
  NOTIFY_WALK* Walks;  // innermost notification walk in progress, null when none runs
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

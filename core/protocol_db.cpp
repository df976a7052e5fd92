#include "protocol_db.h"

#include "allocation.h"
#include "common/guid.h"

namespace core {

using common::LIST_ENTRY;

namespace {

constinit PROTOCOL_DATABASE gDb = {{&gDb.Handles, &gDb.Handles}, {&gDb.Entries, &gDb.Entries}, 0, 0, nullptr};

HANDLE_RECORD* HandleOfLink(LIST_ENTRY* link) { return LIST_RECORD(link, HANDLE_RECORD, AllHandles); }
PROTOCOL_TYPE_RECORD* EntryOfLink(LIST_ENTRY* link) { return LIST_RECORD(link, PROTOCOL_TYPE_RECORD, AllEntries); }
INTERFACE_RECORD* InterfaceOfHandleLink(LIST_ENTRY* link) { return LIST_RECORD(link, INTERFACE_RECORD, ByHandle); }
INTERFACE_RECORD* InterfaceOfProtocolLink(LIST_ENTRY* link) {
  return LIST_RECORD(link, INTERFACE_RECORD, ByProtocol);
}
NOTIFY_RECORD* NotifyOfLink(LIST_ENTRY* link) { return LIST_RECORD(link, NOTIFY_RECORD, Link); }

// The value that names a record outside the database: its address and its generation's tag.
void* NameOf(const void* record, UINT64 generation) {
  return reinterpret_cast<void*>(reinterpret_cast<UINT64>(record) | (generation << RECORD_TAG_SHIFT));
}
EFI_HANDLE NameOf(const HANDLE_RECORD* handle) { return NameOf(handle, handle->Generation); }
void* NameOf(const NOTIFY_RECORD* registration) { return NameOf(registration, registration->Generation); }

// A new record's generation, or false when its address leaves no room for the tag (memory the
// partition never has).
bool TakeGeneration(const void* record, UINT64* generation) {
  if ((reinterpret_cast<UINT64>(record) & ~RECORD_ADDRESS_MASK) != 0) return false;
  ++gDb.Generation;
  *generation = gDb.Generation;
  return true;
}

// Handles and registrations come back from drivers as bare values. They are accepted only when
// they name live records of this database, found by walking its lists, so a stale or foreign
// value is refused without reading the memory it points at.
HANDLE_RECORD* FindHandle(EFI_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (LIST_ENTRY* link = gDb.Handles.ForwardLink; link != &gDb.Handles; link = link->ForwardLink) {
    HANDLE_RECORD* record = HandleOfLink(link);
    if (NameOf(record) == handle) return record->Signature == HANDLE_SIGNATURE ? record : nullptr;
  }
  return nullptr;
}

NOTIFY_RECORD* FindRegistration(const void* registration) {
  if (registration == nullptr) return nullptr;
  for (LIST_ENTRY* e = gDb.Entries.ForwardLink; e != &gDb.Entries; e = e->ForwardLink) {
    PROTOCOL_TYPE_RECORD* entry = EntryOfLink(e);
    for (LIST_ENTRY* n = entry->Notify.ForwardLink; n != &entry->Notify; n = n->ForwardLink) {
      NOTIFY_RECORD* record = NotifyOfLink(n);
      if (NameOf(record) == registration) return record->Signature == NOTIFY_SIGNATURE ? record : nullptr;
    }
  }
  return nullptr;
}

// Tells every notification walk in progress that a registration, an interface or a handle
// leaves the database.
void StepWalksPastRegistration(LIST_ENTRY* link) {
  for (NOTIFY_WALK* walk = gDb.Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Next == link) walk->Next = link->ForwardLink;
  }
}
void EndWalksOfInterface(const INTERFACE_RECORD* record) {
  for (NOTIFY_WALK* walk = gDb.Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Installed == record) walk->Installed = nullptr;
  }
}
void ForgetHandleInWalks(const HANDLE_RECORD* handle) {
  for (NOTIFY_WALK* walk = gDb.Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Handle == handle) walk->Handle = nullptr;
  }
}

// Calls the registrations of the entry that existed when the walk began, in registration order,
// while the interface stays installed. Returns the handle as it stands afterwards: null when a
// notification destroyed it.
HANDLE_RECORD* Announce(PROTOCOL_TYPE_RECORD* entry, INTERFACE_RECORD* record, HANDLE_RECORD* handle) {
  NOTIFY_WALK walk = {&entry->Notify, entry->Notify.ForwardLink, gDb.Generation, record, handle, gDb.Walks};
  gDb.Walks = &walk;
  VOID* interface = record->Interface;
  const EFI_HANDLE name = NameOf(handle);
  while (walk.Installed != nullptr && walk.Next != walk.Head) {
    NOTIFY_RECORD* registration = NotifyOfLink(walk.Next);
    // Registrations are appended, so everything from the first newer one on is newer too.
    if (registration->Generation > walk.Generation) break;
    // Decided before the call: the function may cancel its own or any other registration.
    walk.Next = registration->Link.ForwardLink;
    (void)registration->Function(&entry->ProtocolID, interface, name);
  }
  gDb.Walks = walk.Outer;
  return walk.Handle;
}

enum class Create { No, Yes };

PROTOCOL_TYPE_RECORD* LookupProtocolType(const EFI_GUID* guid, Create create) {
  for (LIST_ENTRY* link = gDb.Entries.ForwardLink; link != &gDb.Entries; link = link->ForwardLink) {
    PROTOCOL_TYPE_RECORD* entry = EntryOfLink(link);
    if (common::GuidEquals(entry->ProtocolID, *guid)) return entry;
  }
  if (create == Create::No) return nullptr;
  auto* entry = static_cast<PROTOCOL_TYPE_RECORD*>(AllocatePool(sizeof(PROTOCOL_TYPE_RECORD)));
  if (entry == nullptr) return nullptr;
  entry->Signature = PROTOCOL_SIGNATURE;
  common::CopyGuid(&entry->ProtocolID, guid);
  common::InitializeListHead(&entry->Interfaces);
  common::InitializeListHead(&entry->Notify);
  common::InsertTailList(&gDb.Entries, &entry->AllEntries);
  return entry;
}

// One walk of a locate call: the sequence named by Type, yielding interface records (for
// AllHandles, handle records).
struct LocateWalk {
  EFI_LOCATE_SEARCH_TYPE Type;
  LIST_ENTRY* Position;
  LIST_ENTRY* End;
  bool Done;  // ByRegisterNotify yields at most one result
};

// The next handle of the walk and, except for AllHandles, the interface that produced it.
HANDLE_RECORD* NextHandle(LocateWalk* walk, INTERFACE_RECORD** interfaceRecord) {
  *interfaceRecord = nullptr;
  switch (walk->Type) {
    case AllHandles:
      walk->Position = walk->Position->ForwardLink;
      return walk->Position == walk->End ? nullptr : HandleOfLink(walk->Position);
    case ByRegisterNotify: {
      if (walk->Done) return nullptr;
      walk->Done = true;
      LIST_ENTRY* next = walk->Position->ForwardLink;
      if (next == walk->End) return nullptr;
      *interfaceRecord = InterfaceOfProtocolLink(next);
      return (*interfaceRecord)->Handle;
    }
    case ByProtocol:
      for (;;) {
        walk->Position = walk->Position->ForwardLink;
        if (walk->Position == walk->End) return nullptr;
        INTERFACE_RECORD* record = InterfaceOfProtocolLink(walk->Position);
        if (record->Handle->LocateRequest == gDb.LocateKey) continue;
        record->Handle->LocateRequest = gDb.LocateKey;
        *interfaceRecord = record;
        return record->Handle;
      }
  }
  return nullptr;
}

LocateWalk WalkByProtocol(PROTOCOL_TYPE_RECORD* entry) { return {ByProtocol, &entry->Interfaces, &entry->Interfaces, false}; }
LocateWalk WalkByRegistration(NOTIFY_RECORD* registration) {
  return {ByRegisterNotify, registration->Position, &registration->Protocol->Interfaces, false};
}

}  // namespace

void ResetProtocolDatabase() {
  common::InitializeListHead(&gDb.Handles);
  common::InitializeListHead(&gDb.Entries);
  gDb.LocateKey = 0;
  gDb.Generation = 0;
  gDb.Walks = nullptr;
}

EFI_STATUS EFIAPI MmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS kept = EFI_OUT_OF_RESOURCES;
  if (*Handle != nullptr) {
    VOID* existing = nullptr;
    const EFI_STATUS status = MmHandleProtocol(*Handle, Protocol, &existing);
    if (!EFI_ERROR(status)) return EFI_INVALID_PARAMETER;  // a handle carries one interface per GUID
    kept = status;
  }
  PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::Yes);
  if (entry == nullptr) return kept;

  auto* record = static_cast<INTERFACE_RECORD*>(AllocateZeroPool(sizeof(INTERFACE_RECORD)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  HANDLE_RECORD* handle = nullptr;
  if (*Handle == nullptr) {
    handle = static_cast<HANDLE_RECORD*>(AllocateZeroPool(sizeof(HANDLE_RECORD)));
    if (handle == nullptr || !TakeGeneration(handle, &handle->Generation)) {
      if (handle != nullptr) FreePool(handle);
      FreePool(record);
      return EFI_OUT_OF_RESOURCES;
    }
    handle->Signature = HANDLE_SIGNATURE;
    common::InitializeListHead(&handle->Interfaces);
    common::InsertTailList(&gDb.Handles, &handle->AllHandles);
  } else {
    handle = FindHandle(*Handle);
    if (handle == nullptr) {
      FreePool(record);
      return EFI_INVALID_PARAMETER;
    }
  }

  record->Signature = INTERFACE_SIGNATURE;
  record->Handle = handle;
  record->Protocol = entry;
  record->Interface = Interface;
  common::InsertHeadList(&handle->Interfaces, &record->ByHandle);
  common::InsertTailList(&entry->Interfaces, &record->ByProtocol);

  // Notifications run inside the install, before the installer regains control. One of them may
  // uninstall the interface again and so destroy a handle made for it: the install still took
  // place, but the caller is then given no handle rather than the name of a freed one.
  handle = Announce(entry, record, handle);
  *Handle = handle == nullptr ? nullptr : NameOf(handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD* handle = FindHandle(Handle);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::No);
  if (entry == nullptr) return EFI_NOT_FOUND;

  INTERFACE_RECORD* record = nullptr;
  for (LIST_ENTRY* link = handle->Interfaces.ForwardLink; link != &handle->Interfaces; link = link->ForwardLink) {
    INTERFACE_RECORD* candidate = InterfaceOfHandleLink(link);
    if (candidate->Protocol == entry && candidate->Interface == Interface) {
      record = candidate;
      break;
    }
  }
  if (record == nullptr) return EFI_NOT_FOUND;

  // A registration that has consumed this interface steps back to its predecessor, so the
  // interface installed after it is still new to the registration.
  for (LIST_ENTRY* link = entry->Notify.ForwardLink; link != &entry->Notify; link = link->ForwardLink) {
    NOTIFY_RECORD* registration = NotifyOfLink(link);
    if (registration->Position == &record->ByProtocol) registration->Position = record->ByProtocol.BackLink;
  }
  EndWalksOfInterface(record);
  common::RemoveEntryList(&record->ByHandle);
  common::RemoveEntryList(&record->ByProtocol);
  record->Signature = 0;
  FreePool(record);

  if (common::IsListEmpty(&handle->Interfaces)) {
    ForgetHandleInWalks(handle);
    handle->Signature = 0;
    common::RemoveEntryList(&handle->AllHandles);
    FreePool(handle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  HANDLE_RECORD* handle = FindHandle(Handle);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  for (LIST_ENTRY* link = handle->Interfaces.ForwardLink; link != &handle->Interfaces; link = link->ForwardLink) {
    INTERFACE_RECORD* record = InterfaceOfHandleLink(link);
    if (common::GuidEquals(record->Protocol->ProtocolID, *Protocol)) {
      *Interface = record->Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_MM_NOTIFY_FN Function,
                                           VOID** Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::No);
    if (entry == nullptr) return EFI_NOT_FOUND;
    for (LIST_ENTRY* link = entry->Notify.ForwardLink; link != &entry->Notify; link = link->ForwardLink) {
      NOTIFY_RECORD* registration = NotifyOfLink(link);
      if (NameOf(registration) == *Registration) {
        StepWalksPastRegistration(&registration->Link);
        registration->Signature = 0;
        common::RemoveEntryList(&registration->Link);
        FreePool(registration);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::Yes);
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  for (LIST_ENTRY* link = entry->Notify.ForwardLink; link != &entry->Notify; link = link->ForwardLink) {
    NOTIFY_RECORD* registration = NotifyOfLink(link);
    if (registration->Function == Function) {
      *Registration = NameOf(registration);
      return EFI_SUCCESS;
    }
  }
  auto* registration = static_cast<NOTIFY_RECORD*>(AllocatePool(sizeof(NOTIFY_RECORD)));
  if (registration == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!TakeGeneration(registration, &registration->Generation)) {
    FreePool(registration);
    return EFI_OUT_OF_RESOURCES;
  }
  registration->Signature = NOTIFY_SIGNATURE;
  registration->Protocol = entry;
  registration->Function = Function;
  // Interfaces that exist now are not new to this registration.
  registration->Position = entry->Interfaces.BackLink;
  common::InsertTailList(&entry->Notify, &registration->Link);
  *Registration = NameOf(registration);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                 UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;

  LocateWalk walk = {};
  NOTIFY_RECORD* registration = nullptr;
  switch (SearchType) {
    case AllHandles:
      walk = {AllHandles, &gDb.Handles, &gDb.Handles, false};
      break;
    case ByRegisterNotify:
      registration = FindRegistration(SearchKey);
      if (registration == nullptr) return EFI_INVALID_PARAMETER;
      walk = WalkByRegistration(registration);
      break;
    case ByProtocol: {
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::No);
      if (entry == nullptr) return EFI_NOT_FOUND;
      walk = WalkByProtocol(entry);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  ++gDb.LocateKey;

  UINTN needed = 0;
  INTERFACE_RECORD* unused = nullptr;
  while (HANDLE_RECORD* handle = NextHandle(&walk, &unused)) {
    needed += sizeof(EFI_HANDLE);
    if (needed <= *BufferSize) Buffer[needed / sizeof(EFI_HANDLE) - 1] = NameOf(handle);
  }
  if (needed == 0) return EFI_NOT_FOUND;
  const EFI_STATUS status = *BufferSize >= needed ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  *BufferSize = needed;
  if (status == EFI_SUCCESS && registration != nullptr) registration->Position = registration->Position->ForwardLink;
  return status;
}

EFI_STATUS EFIAPI MmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  ++gDb.LocateKey;

  INTERFACE_RECORD* record = nullptr;
  if (Registration == nullptr) {
    PROTOCOL_TYPE_RECORD* entry = LookupProtocolType(Protocol, Create::No);
    if (entry == nullptr) return EFI_NOT_FOUND;
    LocateWalk walk = WalkByProtocol(entry);
    if (NextHandle(&walk, &record) == nullptr) return EFI_NOT_FOUND;
    *Interface = record->Interface;
    return EFI_SUCCESS;
  }
  NOTIFY_RECORD* registration = FindRegistration(Registration);
  if (registration == nullptr) return EFI_INVALID_PARAMETER;
  LocateWalk walk = WalkByRegistration(registration);
  if (NextHandle(&walk, &record) == nullptr) return EFI_NOT_FOUND;
  *Interface = record->Interface;
  registration->Position = &record->ByProtocol;
  return EFI_SUCCESS;
}

}  // namespace core

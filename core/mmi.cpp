#include "mmi.h"

#include "allocation.h"
#include "common/guid.h"

namespace core {

using common::LIST_ENTRY;

namespace {

// A dispatch in progress over one handler list. A handler may unregister itself (the core's
// ready-to-lock handler does) or another handler while its list is walked, and it may call
// MmiManage again, so walks nest. Every walk in progress hears of each record that is unlinked,
// which keeps it from ever following a link inside freed memory.
struct MMI_WALK {
  LIST_ENTRY* Head;        // the list walked; null once its entry has been freed
  LIST_ENTRY* Next;        // link of the handler to call next; Head at the end of the list
  MMI_TYPE_RECORD* Entry;  // owner of the list, null for the root list
  MMI_WALK* Outer;
};

struct MMI_REGISTRY {
  LIST_ENTRY Entries;       // MMI_TYPE_RECORD.AllEntries links, creation order
  LIST_ENTRY RootHandlers;  // MMI_HANDLER_RECORD.Link links, registration order
  MMI_WALK* Walks;          // innermost walk in progress, null when no handler runs
  // The entry the last lookup found, or null: nearly every request names the same handler type
  // as the one before. Cleared before its entry is freed.
  MMI_TYPE_RECORD* LastFound;
};

constinit MMI_REGISTRY gMmi = {
    {&gMmi.Entries, &gMmi.Entries}, {&gMmi.RootHandlers, &gMmi.RootHandlers}, nullptr, nullptr};

MMI_TYPE_RECORD* EntryOfLink(LIST_ENTRY* link) { return LIST_RECORD(link, MMI_TYPE_RECORD, AllEntries); }
MMI_HANDLER_RECORD* HandlerOfLink(LIST_ENTRY* link) { return LIST_RECORD(link, MMI_HANDLER_RECORD, Link); }

enum class Create { No, Yes };

// Inlined into MmiManage on purpose: on x86_64 an EFIAPI function that calls a function of the
// host's convention must save ten vector registers around the call, which costs more than the
// lookup itself on every request.
[[gnu::always_inline]] inline MMI_TYPE_RECORD* FindMmiType(const EFI_GUID* guid) {
  if (gMmi.LastFound != nullptr && common::GuidEquals(&gMmi.LastFound->HandlerType, guid)) return gMmi.LastFound;
  for (LIST_ENTRY* link = gMmi.Entries.ForwardLink; link != &gMmi.Entries; link = link->ForwardLink) {
    MMI_TYPE_RECORD* entry = EntryOfLink(link);
    if (common::GuidEquals(&entry->HandlerType, guid)) {
      gMmi.LastFound = entry;
      return entry;
    }
  }
  return nullptr;
}

MMI_TYPE_RECORD* LookupMmiType(const EFI_GUID* guid, Create create) {
  MMI_TYPE_RECORD* found = FindMmiType(guid);
  if (found != nullptr || create == Create::No) return found;
  auto* entry = static_cast<MMI_TYPE_RECORD*>(AllocatePool(sizeof(MMI_TYPE_RECORD)));
  if (entry == nullptr) return nullptr;
  entry->Signature = MMI_ENTRY_SIGNATURE;
  common::CopyGuid(&entry->HandlerType, guid);
  common::InitializeListHead(&entry->Handlers);
  common::InsertTailList(&gMmi.Entries, &entry->AllEntries);
  return entry;
}

bool ListHolds(LIST_ENTRY* head, const MMI_HANDLER_RECORD* record) {
  for (LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (HandlerOfLink(link) == record) return true;
  }
  return false;
}

// A DispatchHandle comes back from a driver as a bare pointer. It is accepted only when it is a
// live registration, found by walking the registry's lists, so a stale or foreign pointer is
// refused without reading the memory it points at.
MMI_HANDLER_RECORD* FindRegistration(EFI_HANDLE handle) {
  auto* record = static_cast<MMI_HANDLER_RECORD*>(handle);
  if (record == nullptr) return nullptr;
  bool found = ListHolds(&gMmi.RootHandlers, record);
  for (LIST_ENTRY* link = gMmi.Entries.ForwardLink; !found && link != &gMmi.Entries; link = link->ForwardLink) {
    found = ListHolds(&EntryOfLink(link)->Handlers, record);
  }
  if (!found || record->Signature != MMI_HANDLER_SIGNATURE) return nullptr;
  return record;
}

// Tells every walk in progress that the record behind link leaves its list.
void StepWalksPast(LIST_ENTRY* link) {
  for (MMI_WALK* walk = gMmi.Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Next == link) walk->Next = link->ForwardLink;
  }
}

// Tells every walk over entry's list that the list is gone: those walks end at once.
void EndWalksOver(const MMI_TYPE_RECORD* entry) {
  for (MMI_WALK* walk = gMmi.Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Entry == entry) {
      walk->Head = nullptr;
      walk->Next = nullptr;
    }
  }
}

}  // namespace

void ResetMmiRegistry() {
  common::InitializeListHead(&gMmi.Entries);
  common::InitializeListHead(&gMmi.RootHandlers);
  gMmi.Walks = nullptr;
  gMmi.LastFound = nullptr;
}

EFI_STATUS EFIAPI MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT Handler, const EFI_GUID* HandlerType,
                                     EFI_HANDLE* DispatchHandle) {
  if (Handler == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<MMI_HANDLER_RECORD*>(AllocateZeroPool(sizeof(MMI_HANDLER_RECORD)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Signature = MMI_HANDLER_SIGNATURE;
  record->Handler = Handler;
  if (HandlerType != nullptr) {
    MMI_TYPE_RECORD* entry = LookupMmiType(HandlerType, Create::Yes);
    if (entry == nullptr) {
      FreePool(record);
      return EFI_OUT_OF_RESOURCES;
    }
    record->Entry = entry;
    common::InsertTailList(&entry->Handlers, &record->Link);
  } else {
    record->Entry = nullptr;
    common::InsertTailList(&gMmi.RootHandlers, &record->Link);
  }
  *DispatchHandle = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  MMI_HANDLER_RECORD* record = FindRegistration(DispatchHandle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  MMI_TYPE_RECORD* entry = record->Entry;
  StepWalksPast(&record->Link);
  common::RemoveEntryList(&record->Link);
  record->Signature = 0;
  FreePool(record);
  if (entry != nullptr && common::IsListEmpty(&entry->Handlers)) {
    EndWalksOver(entry);
    if (gMmi.LastFound == entry) gMmi.LastFound = nullptr;
    common::RemoveEntryList(&entry->AllEntries);
    entry->Signature = 0;
    FreePool(entry);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                            UINTN* CommBufferSize) {
  MMI_WALK walk = {&gMmi.RootHandlers, nullptr, nullptr, gMmi.Walks};
  if (HandlerType != nullptr) {
    walk.Entry = FindMmiType(HandlerType);
    if (walk.Entry == nullptr) return EFI_NOT_FOUND;
    walk.Head = &walk.Entry->Handlers;
  }
  const bool typed = HandlerType != nullptr;
  walk.Next = walk.Head->ForwardLink;
  gMmi.Walks = &walk;

  EFI_STATUS status = EFI_NOT_FOUND;
  bool handled = false;
  bool stop = false;
  while (!stop && walk.Next != walk.Head) {
    MMI_HANDLER_RECORD* record = HandlerOfLink(walk.Next);
    // Decided before the call: the handler may free its own record.
    walk.Next = record->Link.ForwardLink;
    status = record->Handler(record, Context, CommBuffer, CommBufferSize);
    // Success first: nearly every handler reports it.
    if (status == EFI_SUCCESS) {
      stop = typed;
      handled = !typed || handled;
    } else if (status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      handled = true;
    } else if (status == EFI_INTERRUPT_PENDING) {
      stop = typed;
    }
  }

  gMmi.Walks = walk.Outer;
  if (stop) return status;
  return handled ? EFI_SUCCESS : status;
}

}  // namespace core

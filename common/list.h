// Circular doubly linked lists whose links live inside the records they chain (the core's free
// blocks, handles, protocol entries and registrations). A list head is a link with no record
// around it; an empty list is a head that points at itself.
#pragma once

#include "efi_types.h"

namespace common {

struct LIST_ENTRY {
  LIST_ENTRY* ForwardLink;
  LIST_ENTRY* BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

inline void InitializeListHead(LIST_ENTRY* head) {
  head->ForwardLink = head;
  head->BackLink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->ForwardLink == head; }

// Links entry in right after position.
inline void InsertAfter(LIST_ENTRY* position, LIST_ENTRY* entry) {
  entry->ForwardLink = position->ForwardLink;
  entry->BackLink = position;
  position->ForwardLink->BackLink = entry;
  position->ForwardLink = entry;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) { InsertAfter(head, entry); }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) { InsertAfter(head->BackLink, entry); }

// Unlinks entry and leaves it pointing at itself, so a stale link can never reach the list again.
inline void RemoveEntryList(LIST_ENTRY* entry) {
  entry->ForwardLink->BackLink = entry->BackLink;
  entry->BackLink->ForwardLink = entry->ForwardLink;
  entry->ForwardLink = entry;
  entry->BackLink = entry;
}

}  // namespace common

// The record of type Type that holds link as its member Field.
#define LIST_RECORD(link, Type, Field) \
  reinterpret_cast<Type*>(reinterpret_cast<UINT8*>(link) - offsetof(Type, Field))

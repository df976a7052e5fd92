// VAR_CHECK_STATE: everything the variable check framework keeps between calls. One record,
// allocated from the MM pool by InitializeVariableChecks; the protocol slots have no context
// argument, so the framework finds its record through one module pointer that only that
// function sets.
#pragma once

#include "efi_guid.h"
#include "mm_system_table.h"
#include "mm_var_check_protocol.h"

namespace var {

// A registered property: one pool allocation of 40 + name-size bytes, the UTF-16 name with its
// terminator right after this header.
struct VAR_CHECK_ENTRY {
  EFI_GUID VendorGuid;          // 0
  VAR_CHECK_PROPERTY Property;  // 16
};
static_assert(sizeof(VAR_CHECK_ENTRY) == 40);
static_assert(offsetof(VAR_CHECK_ENTRY, Property) == 16);

inline const CHAR16* EntryName(const VAR_CHECK_ENTRY* Entry) {
  return reinterpret_cast<const CHAR16*>(reinterpret_cast<const UINT8*>(Entry) + sizeof(VAR_CHECK_ENTRY));
}

// A fixed slot for a family of numbered names; Property stays all zero (no property) until
// SetProperty is called with the literal pattern name.
struct VAR_CHECK_PATTERN_SLOT {
  EFI_GUID VendorGuid;
  const CHAR16* Pattern;
  VAR_CHECK_PROPERTY Property;
};

inline constexpr UINTN VAR_CHECK_PATTERN_SLOT_COUNT = 6;
// Both arrays grow by this many pointers when full.
inline constexpr UINTN VAR_CHECK_ARRAY_GROWTH = 8;

struct VAR_CHECK_STATE {
  EFI_MM_SYSTEM_TABLE* Mmst;
  // Registered list, in registration order; Entries[0..EntryCount) are valid, the rest null.
  VAR_CHECK_ENTRY** Entries;
  UINTN EntryCount;
  UINTN EntryCapacity;
  VAR_CHECK_PATTERN_SLOT Slots[VAR_CHECK_PATTERN_SLOT_COUNT];
  // Handlers, in registration order; duplicates allowed.
  VAR_CHECK_HANDLER* Handlers;
  UINTN HandlerCount;
  UINTN HandlerCapacity;
  // Set once by the end-of-DXE actions, never cleared: registration closes, checks apply.
  BOOLEAN ChecksLocked;
  // The interface installed under MM_VAR_CHECK_PROTOCOL_GUID.
  MM_VAR_CHECK_PROTOCOL Protocol;
};

// The framework's record, or null before InitializeVariableChecks.
VAR_CHECK_STATE* CurrentCheckState();

}  // namespace var

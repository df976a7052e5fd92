// The property table: the registered list, searched first, then the six pattern slots.
#include "common/guid.h"
#include "common/mem.h"
#include "pool_array.h"
#include "var_check.h"
#include "var_check_names.h"
#include "var_check_state.h"

namespace var {
namespace {

// Stores and looks up the properties that SetVariable requests are checked against. SetProperty
// and GetProperty both go through FindProperty, which reads the entries and slots of the shared
// VAR_CHECK_STATE. SetProperty searches with patterns off, so it replaces only a property of that
// literal name; GetProperty searches with them on, so Boot0001 finds the Boot#### rule. Once
// ChecksLocked is set, SetProperty refuses while lookups go on working.
bool IsMissingOrEmpty(const CHAR16* Name) { return Name == nullptr || NameChar(Name, 0) == 0; }

// Copies the property without assuming an aligned pointer; SetProperty then checks and stores this
// one copy.
VAR_CHECK_PROPERTY ReadProperty(const VAR_CHECK_PROPERTY* Property) {
  return common::ReadUnaligned<VAR_CHECK_PROPERTY>(Property);
}

}  // namespace

VAR_CHECK_PROPERTY* FindProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, PATTERN_MATCH Match) {
  VAR_CHECK_STATE* state = CurrentCheckState();
  if (state == nullptr || Name == nullptr || VendorGuid == nullptr) return nullptr;
  for (UINTN i = 0; i < state->EntryCount; ++i) {
    VAR_CHECK_ENTRY* entry = state->Entries[i];
    // An exact entry wins over a slot, so a property set for Boot0001 itself overrides the
    // Boot#### one.
    if (common::GuidEquals(&entry->VendorGuid, VendorGuid) && NamesEqual(EntryName(entry), Name)) {
      return &entry->Property;
    }
  }
  for (VAR_CHECK_PATTERN_SLOT& slot : state->Slots) {
    if (!common::GuidEquals(&slot.VendorGuid, VendorGuid)) continue;
    if (Match == PATTERN_MATCH::On && MatchesNumberedPattern(Name, slot.Pattern)) return &slot.Property;
    if (NamesEqual(Name, slot.Pattern)) return &slot.Property;
  }
  return nullptr;
}

EFI_STATUS EFIAPI SetProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, const VAR_CHECK_PROPERTY* Property) {
  if (IsMissingOrEmpty(Name) || VendorGuid == nullptr || Property == nullptr) return EFI_INVALID_PARAMETER;
  VAR_CHECK_PROPERTY property = ReadProperty(Property);
  if (property.Revision != VAR_CHECK_PROPERTY_REVISION) return EFI_INVALID_PARAMETER;
  VAR_CHECK_STATE* state = CurrentCheckState();
  if (state == nullptr) return EFI_NOT_READY;
  if (state->ChecksLocked) return EFI_ACCESS_DENIED;

  // An existing entry or slot (the literal pattern name fills its slot) is overwritten in place.
  if (VAR_CHECK_PROPERTY* existing = FindProperty(Name, VendorGuid, PATTERN_MATCH::Off)) {
    common::WriteUnaligned(existing, property);
    return EFI_SUCCESS;
  }

  // One allocation holds the entry with its name right behind it, so a single free releases both.
  UINTN nameSize = NameSize(Name);
  VOID* buffer = nullptr;
  EFI_STATUS status =
      state->Mmst->MmAllocatePool(EfiRuntimeServicesData, sizeof(VAR_CHECK_ENTRY) + nameSize, &buffer);
  if (EFI_ERROR(status) || buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* entry = static_cast<VAR_CHECK_ENTRY*>(buffer);
  common::CopyGuid(&entry->VendorGuid, VendorGuid);
  entry->Property = property;
  common::CopyMem(static_cast<UINT8*>(buffer) + sizeof(VAR_CHECK_ENTRY), Name, nameSize);

  // The array grows before the entry is linked in; on failure the entry is freed and the table
  // stays unchanged.
  if (EFI_ERROR(MakeRoomForOneMore(state->Mmst, &state->Entries, state->EntryCount, &state->EntryCapacity))) {
    state->Mmst->MmFreePool(buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  state->Entries[state->EntryCount++] = entry;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, VAR_CHECK_PROPERTY* Property) {
  if (IsMissingOrEmpty(Name) || VendorGuid == nullptr || Property == nullptr) return EFI_INVALID_PARAMETER;
  const VAR_CHECK_PROPERTY* found = FindProperty(Name, VendorGuid, PATTERN_MATCH::On);
  // A slot can match by name before SetProperty has filled it; the revision test reports that as
  // not found.
  if (found == nullptr || found->Revision != VAR_CHECK_PROPERTY_REVISION) return EFI_NOT_FOUND;
  common::WriteUnaligned(Property, *found);
  return EFI_SUCCESS;
}

}  // namespace var

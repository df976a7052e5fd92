// Creation of the check framework's record and its end-of-DXE lock.
#include "var_check_state.h"

#include "common/guid.h"
#include "common/mem.h"
#include "guids.h"
#include "var_check.h"

namespace var {
namespace {

// Null until the first successful InitializeVariableChecks, so each function that reads it here
// has to cope with a missing record.
constinit VAR_CHECK_STATE* gCheckState = nullptr;

struct PATTERN_SLOT_NAME {
  const EFI_GUID* VendorGuid;
  const CHAR16* Pattern;
};

// The numbered-name families, in search order.
constexpr PATTERN_SLOT_NAME kPatternSlots[VAR_CHECK_PATTERN_SLOT_COUNT] = {
    {&EFI_GLOBAL_VARIABLE, u"Boot####"},
    {&EFI_GLOBAL_VARIABLE, u"Driver####"},
    {&EFI_GLOBAL_VARIABLE, u"SysPrep####"},
    {&EFI_GLOBAL_VARIABLE, u"Key####"},
    {&EFI_GLOBAL_VARIABLE, u"PlatformRecovery####"},
    {&EFI_HARDWARE_ERROR_VARIABLE, u"HwErrRec####"},
};

}  // namespace

VAR_CHECK_STATE* CurrentCheckState() { return gCheckState; }

EFI_STATUS InitializeVariableChecks(EFI_MM_SYSTEM_TABLE* Mmst) {
  if (Mmst == nullptr) return EFI_INVALID_PARAMETER;
  VOID* buffer = nullptr;
  EFI_STATUS status = Mmst->MmAllocatePool(EfiRuntimeServicesData, sizeof(VAR_CHECK_STATE), &buffer);
  if (EFI_ERROR(status) || buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // The zero fill is what makes the record empty: null arrays, zero counts and capacities,
  // ChecksLocked clear, and every slot's Property at Revision 0, which means no property.
  common::ZeroMem(buffer, sizeof(VAR_CHECK_STATE));
  auto* state = static_cast<VAR_CHECK_STATE*>(buffer);
  state->Mmst = Mmst;
  for (UINTN i = 0; i < VAR_CHECK_PATTERN_SLOT_COUNT; ++i) {
    // The GUID is copied into the slot, while Pattern stays a pointer to the string literal in the
    // table above.
    common::CopyGuid(&state->Slots[i].VendorGuid, kPatternSlots[i].VendorGuid);
    state->Slots[i].Pattern = kPatternSlots[i].Pattern;
  }
  state->Protocol.RegisterCheckHandler = RegisterCheckHandler;
  state->Protocol.SetProperty = SetProperty;
  state->Protocol.GetProperty = GetProperty;
  // Published last, once every slot and protocol pointer is set; an early return above therefore
  // leaves the former pointer untouched.
  gCheckState = state;
  return EFI_SUCCESS;
}

// Without a record this does nothing, and a record created later starts unlocked.
void LockVariableChecks() {
  if (gCheckState != nullptr) gCheckState->ChecksLocked = 1;
}

bool ChecksLocked() { return gCheckState != nullptr && gCheckState->ChecksLocked != 0; }

// The interface lies inside the record itself, so its address changes if initialisation runs
// again.
MM_VAR_CHECK_PROTOCOL* VariableCheckProtocol() {
  return gCheckState != nullptr ? &gCheckState->Protocol : nullptr;
}

}  // namespace var

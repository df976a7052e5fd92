// The handler list and SetVariable's check step.
#include "mm_variable_protocol.h"
#include "pool_array.h"
#include "var_check.h"
#include "var_check_state.h"

namespace var {
namespace {

// Decides whether a SetVariable request may go ahead. RegisterCheckHandler adds to the handler
// array in the shared VAR_CHECK_STATE until ChecksLocked is set; ApplyVariableChecks lets requests
// through unchecked until that same moment. Once locked, a request meets its registered property
// first and then the handlers in order of registration, and the first refusal that counts ends the
// check.
constexpr UINT32 kAppendBit = EFI_VARIABLE_APPEND_WRITE;

// The property's attribute and size rules; a deletion is not subject to them.
EFI_STATUS CheckAgainstProperty(const VAR_CHECK_PROPERTY& Property, UINT32 Attributes, UINTN PayloadSize) {
  // Attributes of 0 delete whatever the size, and so does an empty payload unless the append bit
  // is set.
  bool isDeletion = Attributes == 0 || ((Attributes & kAppendBit) == 0 && PayloadSize == 0);
  if (isDeletion) return EFI_SUCCESS;
  // Zero in the property accepts any attributes. The append bit is masked out, so a property of
  // 0x07 admits a write with 0x47.
  if (Property.Attributes != 0 && Property.Attributes != (Attributes & ~kAppendBit)) return EFI_INVALID_PARAMETER;
  if (PayloadSize != 0 && (PayloadSize < Property.MinSize || PayloadSize > Property.MaxSize)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI RegisterCheckHandler(VAR_CHECK_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  VAR_CHECK_STATE* state = CurrentCheckState();
  if (state == nullptr) return EFI_NOT_READY;
  if (state->ChecksLocked) return EFI_ACCESS_DENIED;
  if (EFI_ERROR(MakeRoomForOneMore(state->Mmst, &state->Handlers, state->HandlerCount, &state->HandlerCapacity))) {
    return EFI_OUT_OF_RESOURCES;
  }
  state->Handlers[state->HandlerCount++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyVariableChecks(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN PayloadSize,
                               const VOID* Payload, VAR_REQUEST_SOURCE Source) {
  VAR_CHECK_STATE* state = CurrentCheckState();
  if (state == nullptr || !state->ChecksLocked) return EFI_SUCCESS;
  bool trusted = Source == VAR_REQUEST_SOURCE::Trusted;

  const VAR_CHECK_PROPERTY* property = FindProperty(Name, VendorGuid, PATTERN_MATCH::On);
  if (property != nullptr && property->Revision == VAR_CHECK_PROPERTY_REVISION) {
    // Trusted callers skip only this bit; the attribute and size rules still bind them.
    if (!trusted && (property->Property & VAR_PROPERTY_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
    EFI_STATUS status = CheckAgainstProperty(*property, Attributes, PayloadSize);
    if (EFI_ERROR(status)) return status;
  }

  for (UINTN i = 0; i < state->HandlerCount; ++i) {
    EFI_STATUS status = state->Handlers[i](Name, VendorGuid, Attributes, PayloadSize, Payload);
    // MM drivers may write what the normal world may not: a handler's write protection does not
    // stop them, any other refusal does.
    if (trusted && status == EFI_WRITE_PROTECTED) continue;
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace var

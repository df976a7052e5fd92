/*
 * Maintains a one-byte variable whose bits are cleared as errors are reported. Before EndOfDxe,
 * reports gather in State.CurrentBootErrorFlag alone; SetupVarErrorFlag then brings the stored
 * record in line with that byte, and later reports clear bits in the record itself.
 */
#include "guids.h"
#include "mm_variable_protocol.h"
#include "record_update.h"
#include "var_store_format.h"

namespace var {

namespace {
constexpr CHAR16 kVarErrorFlagName[] = u"VarErrorFlag";
constexpr UINT32 kVarErrorFlagAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
}  // namespace

void NoteVarError(VAR_SERVICE_STATE& State, UINT8 Flag) {
  if (!State.EndOfDxe) {
    // Reports accumulate by AND: 0xEF and then 0xFE leave 0xEE, and no later report sets a bit
    // again.
    State.CurrentBootErrorFlag &= Flag;
    return;
  }
  VAR_POSITION position = {};
  // A volatile match is refused because the write below targets the NV store; the size test
  // ensures there is a data byte to read.
  if (LocateVariable(State, kVarErrorFlagName, &VAR_ERROR_FLAG_GUID, &position, RuntimeRule::Apply) != EFI_SUCCESS ||
      position.InVolatile || RecordDataSize(position.Record, State.AuthFormat) < 1) {
    return;
  }
  UINT8* stored = RecordData(position.Record, State.AuthFormat);
  UINT8 value = static_cast<UINT8>(*stored & Flag);
  if (value == *stored) return;
  // Clearing bits of the stored byte in place needs no new record: flash bits only go to 0.
  if (EFI_ERROR(WriteStoreBytes(State, StoreKind::Nv, Addressing::Absolute, State.Fvb,
                                AddressOf(VolumeAddressOf(State, stored)), 1, &value))) {
    return;
  }
  *stored = value;
  (void)MarkStoreCacheDirty(State, StoreKind::Nv);
}

void SetupVarErrorFlag(VAR_SERVICE_STATE& State) {
  VAR_POSITION position = {};
  EFI_STATUS found = LocateVariable(State, kVarErrorFlagName, &VAR_ERROR_FLAG_GUID, &position, RuntimeRule::Apply);
  if (found == EFI_SUCCESS && RecordDataSize(position.Record, State.AuthFormat) == 1 &&
      *RecordData(position.Record, State.AuthFormat) == State.CurrentBootErrorFlag) {
    return;
  }
  UINT8 flag = State.CurrentBootErrorFlag;
  (void)WriteVariable(State, kVarErrorFlagName, &VAR_ERROR_FLAG_GUID, &flag, 1, kVarErrorFlagAttributes, 0, 0,
                      &position, nullptr);
}

}  // namespace var

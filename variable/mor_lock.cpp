/*
 * Decides, ahead of an ordinary SetVariable, what happens to writes of the memory-overwrite
 * control variable and its lock. MorLockCheck lets unrelated names through, sends lock writes to
 * CheckLockVariable and refuses control writes while locked. Accepted lock requests are carried
 * out here through SetMorLockValue, whose write comes back through the same check;
 * MorLockPassThrough marks it as the service's own. The lock state in memory changes only after
 * that write has succeeded.
 */
#include "mor_lock.h"

#include "common/guid.h"
#include "common/mem.h"
#include "guids.h"

namespace var {

namespace {

constexpr CHAR16 kMorControlName[] = u"MemoryOverwriteRequestControl";
constexpr CHAR16 kMorLockName[] = u"MemoryOverwriteRequestControlLock";
constexpr UINT32 kMorAttributes = 0x7;  // NV|BS|RT
constexpr UINT8 kLockValueUnlocked = 0x00;
constexpr UINT8 kLockValueLocked = 0x01;
// Written only when locking with a key; a one-byte request carrying this value is refused.
constexpr UINT8 kLockValueLockedWithKey = 0x02;
constexpr UINTN kKeySize = 8;

// Both strings must end in a null. The shorter one ends the loop, because its null differs from
// the other's character.
bool NameIs(const CHAR16* name, const CHAR16* expected) {
  for (UINTN i = 0;; ++i) {
    if (name[i] != expected[i]) return false;
    if (name[i] == 0) return true;
  }
}

MorLockVerdict GoOn() { return {true, EFI_SUCCESS}; }
// Ends the request with this status. With EFI_SUCCESS it means the work is already done, so the
// caller's own payload, which may be a key, is not stored.
MorLockVerdict End(EFI_STATUS status) { return {false, status}; }

void ForgetKey(MOR_LOCK_STATE* State) {
  State->MorLockKeyHeld = FALSE;
  common::ZeroMem(State->MorLockKey, sizeof(State->MorLockKey));
}

MorLockVerdict CheckLockVariable(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, UINT32 Attributes,
                                 UINTN PayloadSize, const UINT8* Payload) {
  if (Attributes != kMorAttributes || (PayloadSize != 1 && PayloadSize != kKeySize)) {
    return End(EFI_INVALID_PARAMETER);
  }
  // Lets the write made by SetMorLockValue through. Without this a request to lock would call
  // SetMorLockValue again and again.
  if (State->MorLockPassThrough) return GoOn();

  if (State->MorLockState == MorLockSituation::Unlocked) {
    if (PayloadSize == 1) {
      if (Payload[0] == kLockValueUnlocked) return End(SetMorLockValue(State, Services, kLockValueUnlocked));
      if (Payload[0] != kLockValueLocked) return End(EFI_INVALID_PARAMETER);
      EFI_STATUS status = SetMorLockValue(State, Services, kLockValueLocked);
      if (EFI_ERROR(status)) return End(status);
      State->MorLockState = MorLockSituation::Locked;
      return End(EFI_SUCCESS);
    }
    // The variable receives only the one-byte marker 0x02; the key itself stays in State.
    EFI_STATUS status = SetMorLockValue(State, Services, kLockValueLockedWithKey);
    if (EFI_ERROR(status)) return End(status);
    State->MorLockKeyHeld = TRUE;
    common::CopyMem(State->MorLockKey, Payload, kKeySize);
    State->MorLockState = MorLockSituation::Locked;
    return End(EFI_SUCCESS);
  }

  // Locked: only the key given when locking opens it, and a wrong key gives the key up for good.
  if (!State->MorLockKeyHeld || PayloadSize != kKeySize) return End(EFI_ACCESS_DENIED);
  // After a mismatch the state stays Locked with no key held, so even the right key is refused
  // until ResetMorLock.
  if (common::CompareMem(Payload, State->MorLockKey, kKeySize) != 0) {
    ForgetKey(State);
    return End(EFI_ACCESS_DENIED);
  }
  // If this write fails, lock and key are both kept, and the caller can try again with the same
  // key.
  EFI_STATUS status = SetMorLockValue(State, Services, kLockValueUnlocked);
  if (EFI_ERROR(status)) return End(status);
  State->MorLockState = MorLockSituation::Unlocked;
  ForgetKey(State);
  return End(EFI_SUCCESS);
}

}  // namespace

void ResetMorLock(MOR_LOCK_STATE* State) {
  State->MorLockState = MorLockSituation::Unlocked;
  State->MorLockPassThrough = FALSE;
  ForgetKey(State);
}

MorLockVerdict MorLockCheck(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, const CHAR16* Name,
                            const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN PayloadSize, const VOID* Payload) {
  bool isLock = common::GuidEquals(*VendorGuid, MOR_LOCK_GUID) && NameIs(Name, kMorLockName);
  bool isControl = common::GuidEquals(*VendorGuid, MOR_CONTROL_GUID) && NameIs(Name, kMorControlName);
  if (!isLock && !isControl) return GoOn();

  // Zero attributes or an empty payload ask for deletion. This is handled before the format
  // checks, which would refuse such a request as malformed.
  if (Attributes == 0 || PayloadSize == 0) {
    if (State->MorLockPassThrough || State->MorLockState == MorLockSituation::Unlocked) return GoOn();
    return End(EFI_ACCESS_DENIED);
  }
  if (isLock) {
    return CheckLockVariable(State, Services, Attributes, PayloadSize, static_cast<const UINT8*>(Payload));
  }
  // Tested before the lock state, so a malformed control write gets EFI_INVALID_PARAMETER even
  // while locked.
  if (Attributes != kMorAttributes || PayloadSize != 1) return End(EFI_INVALID_PARAMETER);
  if (State->MorLockState == MorLockSituation::Locked) return End(EFI_ACCESS_DENIED);
  return GoOn();
}

EFI_STATUS SetMorLockValue(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, UINT8 Value) {
  State->MorLockPassThrough = TRUE;
  EFI_STATUS status = Services->SetVariable(kMorLockName, &MOR_LOCK_GUID, kMorAttributes, 1, &Value);
  // Cleared on failure too; left set, it would let later callers' lock writes skip the state
  // checks.
  State->MorLockPassThrough = FALSE;
  return status;
}

void MorLockEndOfDxe(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, bool WriteReady) {
  if (!WriteReady) return;
  // Lets both deletions through even when the lock is closed. MorLockState and the key are not
  // changed here.
  State->MorLockPassThrough = TRUE;
  if (Services->VariableExists(kMorControlName, &MOR_CONTROL_GUID)) {
    (void)Services->SetVariable(kMorControlName, &MOR_CONTROL_GUID, 0, 0, nullptr);
  }
  (void)Services->SetVariable(kMorLockName, &MOR_LOCK_GUID, 0, 0, nullptr);
  State->MorLockPassThrough = FALSE;
}

}  // namespace var

// The lock's state table, driven through a small front end that behaves like SetVariable: every
// request, the service's own included, passes the lock check first and is then stored.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/guid.h"
#include "guids.h"
#include "variable/mor_lock.h"

namespace var {
namespace {

const CHAR16 kLock[] = u"MemoryOverwriteRequestControlLock";
const CHAR16 kControl[] = u"MemoryOverwriteRequestControl";

// Plays the variable service around the lock. A caller's write goes through MorLockCheck first; if
// the verdict says not to go on, its status is the final answer and nothing more is stored here.
// The lock makes its own writes through the services table, which leads back into Set, so the
// check is entered a second time during such a request and has to let that inner write pass.
struct FakeService {
  // The service callbacks carry no context argument, so they find their object here. The last one
  // constructed is in use, which is why a test keeps just one alive at a time.
  static FakeService* current;
  MOR_LOCK_STATE lock{};
  std::map<std::u16string, std::vector<UINT8>> stored;  // by name; the tests use the MOR GUIDs only
  // Applied after the check, so it also hits the writes that the lock makes for itself. That is
  // how the tests make an own write fail.
  EFI_STATUS failWrites = EFI_SUCCESS;

  static EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const VOID* data) {
    FakeService* self = current;
    MorLockVerdict verdict = MorLockCheck(&self->lock, &self->services, name, guid, attributes, size, data);
    if (!verdict.GoOn) return verdict.Status;
    if (self->failWrites != EFI_SUCCESS) return self->failWrites;
    std::u16string key(name);
    // Zero attributes or zero size both mean deletion, and deleting what isn't stored gives
    // EFI_NOT_FOUND. This branch also keeps a null data pointer away from the copy below.
    if (attributes == 0 || size == 0) {
      if (!self->stored.erase(key)) return EFI_NOT_FOUND;
      return EFI_SUCCESS;
    }
    const UINT8* bytes = static_cast<const UINT8*>(data);
    self->stored[key] = std::vector<UINT8>(bytes, bytes + size);
    return EFI_SUCCESS;
  }
  static bool Exists(const CHAR16* name, const EFI_GUID*) { return current->stored.count(name) != 0; }

  MOR_LOCK_SERVICES services{&FakeService::Set, &FakeService::Exists};

  FakeService() {
    current = this;
    ResetMorLock(&lock);
  }
  // The default of 7 is what the lock accepts; a test passes another value to see it refused.
  EFI_STATUS SetLock(std::vector<UINT8> data, UINT32 attributes = 7) {
    return Set(kLock, &MOR_LOCK_GUID, attributes, data.size(), data.data());
  }
  EFI_STATUS SetControl(std::vector<UINT8> data, UINT32 attributes = 7) {
    return Set(kControl, &MOR_CONTROL_GUID, attributes, data.size(), data.data());
  }
  // operator[] adds an empty value if the variable is missing, so calling this can change stored
  // and what Exists reports.
  std::vector<UINT8> LockValue() { return stored[kLock]; }
};
FakeService* FakeService::current = nullptr;

const std::vector<UINT8> kKey = {1, 2, 3, 4, 5, 6, 7, 8};
// Differs from kKey in the last byte only, so a comparison that stops early would take it for the
// right key.
const std::vector<UINT8> kOtherKey = {1, 2, 3, 4, 5, 6, 7, 9};

// A single byte 1 locks with no key, and then nothing opens the lock: not a key, not a 0, not a
// deletion of either variable. The stored value is read again at the end to show that the refused
// requests left it alone.
TEST(MorLock, LockWithoutKeyFreezesTheControlVariable) {
  FakeService s;
  EXPECT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
  EXPECT_EQ(s.LockValue(), std::vector<UINT8>{0x01});
  EXPECT_EQ(s.SetControl({0x01}), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.SetLock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.SetLock({0x00}), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.Set(kControl, &MOR_CONTROL_GUID, 0, 0, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.Set(kLock, &MOR_LOCK_GUID, 0, 0, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.LockValue(), std::vector<UINT8>{0x01});
}

TEST(MorLock, KeyLocksAndTheSameKeyUnlocks) {
  FakeService s;
  EXPECT_EQ(s.SetLock(kKey), EFI_SUCCESS);
  EXPECT_EQ(s.LockValue(), std::vector<UINT8>{0x02});  // the key itself is never stored
  // A plain 0 is refused but does not cost the key, since the same key still unlocks on the next
  // line.
  EXPECT_EQ(s.SetLock({0x00}), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.SetLock(kKey), EFI_SUCCESS);
  EXPECT_EQ(s.LockValue(), std::vector<UINT8>{0x00});
  EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Unlocked);
  EXPECT_EQ(s.SetControl({0x01}), EFI_SUCCESS);
}

// One wrong try is enough: afterwards even the right key is refused. The first byte of kKey is 1,
// so finding 0 there shows that the held key was wiped and not just marked as gone.
TEST(MorLock, AWrongKeyGivesTheKeyUpForGood) {
  FakeService s;
  ASSERT_EQ(s.SetLock(kKey), EFI_SUCCESS);
  EXPECT_EQ(s.SetLock(kOtherKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(s.SetLock(kKey), EFI_ACCESS_DENIED);
  EXPECT_FALSE(s.lock.MorLockKeyHeld);
  EXPECT_EQ(s.lock.MorLockKey[0], 0);
}

TEST(MorLock, OnlyTheKeyThatLockedItOpensItAndOnlyOnce) {
  // An empty key buffer could compare equal to eight zeros, so the lock also has to know whether
  // it holds a key at all.
  const std::vector<UINT8> zeroKey(8, 0);
  {
    FakeService s;  // a lock without a key holds no key, not even eight zeros
    ASSERT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
    EXPECT_EQ(s.SetLock(zeroKey), EFI_ACCESS_DENIED);
    EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Locked);
  }
  {
    FakeService s;  // the key goes with the unlock: a later keyless lock is not opened by it
    ASSERT_EQ(s.SetLock(kKey), EFI_SUCCESS);
    ASSERT_EQ(s.SetLock(kKey), EFI_SUCCESS);
    EXPECT_FALSE(s.lock.MorLockKeyHeld);
    ASSERT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
    EXPECT_EQ(s.SetLock(kKey), EFI_ACCESS_DENIED);
    EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Locked);
  }
  {
    FakeService s;  // an unlock whose write fails leaves the lock closed and the key held
    ASSERT_EQ(s.SetLock(kKey), EFI_SUCCESS);
    // From here the inner write of 0 fails. The error is passed on to the caller, and the same key
    // has to work once writes succeed again.
    s.failWrites = EFI_DEVICE_ERROR;
    EXPECT_EQ(s.SetLock(kKey), EFI_DEVICE_ERROR);
    EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Locked);
    EXPECT_EQ(s.SetControl({0x01}), EFI_ACCESS_DENIED);
    s.failWrites = EFI_SUCCESS;
    EXPECT_EQ(s.SetLock(kKey), EFI_SUCCESS);
    EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Unlocked);
  }
}

// Size 0 deletes even with valid attributes, so the lock must recognise this form too; otherwise
// it would offer a way around the refusal of deletions with zero attributes.
TEST(MorLock, AttributesWithoutDataAreADeletion) {
  FakeService s;
  ASSERT_EQ(s.SetControl({0x01}), EFI_SUCCESS);
  EXPECT_EQ(s.Set(kControl, &MOR_CONTROL_GUID, 7, 0, nullptr), EFI_SUCCESS) << "unlocked: deleted";
  EXPECT_EQ(s.stored.count(kControl), 0u);
  ASSERT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
  EXPECT_EQ(s.Set(kLock, &MOR_LOCK_GUID, 7, 0, nullptr), EFI_ACCESS_DENIED) << "locked: a deletion is refused";
  EXPECT_EQ(s.Set(kControl, &MOR_CONTROL_GUID, 7, 0, nullptr), EFI_ACCESS_DENIED);
}

TEST(MorLock, MalformedRequestsAreRefusedWhileUnlocked) {
  FakeService s;
  // The value 2 is reserved for the lock, which stores it after locking with a key. A caller may
  // send one byte of 0 or 1, or an eight-byte key.
  EXPECT_EQ(s.SetLock({0x02}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.SetLock({0x00, 0x00}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.SetLock({0x01}, 0x3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.SetControl({0x01, 0x00}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.SetLock({0x00}), EFI_SUCCESS);  // stays unlocked, stored 0
  EXPECT_EQ(s.LockValue(), std::vector<UINT8>{0x00});
  EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Unlocked);
  EXPECT_EQ(s.SetControl({0x01}), EFI_SUCCESS);
  EXPECT_EQ(s.Set(kControl, &MOR_CONTROL_GUID, 0, 0, nullptr), EFI_SUCCESS);  // deletion while unlocked
}

// Both ways of locking are tried against a failing store. The state may change only after the
// write has succeeded, and a key taken in for the attempt must not stay behind.
TEST(MorLock, AFailedOwnWriteLeavesTheSituationAsItWas) {
  FakeService s;
  s.failWrites = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(s.SetLock({0x01}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.SetLock(kKey), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Unlocked);
  EXPECT_FALSE(s.lock.MorLockKeyHeld);
}

TEST(MorLock, SameNameUnderAnotherGuidIsOrdinary) {
  FakeService s;
  ASSERT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
  std::vector<UINT8> two = {1, 2};
  // The check is called directly because stored is keyed by name and would mix both GUIDs. Two
  // bytes with attributes 3 would be refused for the real control variable, even while unlocked,
  // so going on shows that the GUID is compared as well.
  MorLockVerdict v = MorLockCheck(&s.lock, &s.services, kControl, &EFI_GLOBAL_VARIABLE, 3, 2, two.data());
  EXPECT_TRUE(v.GoOn);
}

TEST(MorLock, EndOfDxeRemovesBothVariablesButKeepsTheLock) {
  FakeService s;
  // The control variable has to be written first, since the lock would refuse it afterwards.
  ASSERT_EQ(s.SetControl({0x01}), EFI_SUCCESS);
  ASSERT_EQ(s.SetLock({0x01}), EFI_SUCCESS);
  MorLockEndOfDxe(&s.lock, &s.services, /*WriteReady=*/false);
  EXPECT_EQ(s.stored.size(), 2u);  // never made writable: nothing is touched
  // The lock deletes both variables itself, though the same deletions from a caller would be
  // refused in this state. The pass-through flag must be down again afterwards, or the write at
  // the end would get past the lock.
  MorLockEndOfDxe(&s.lock, &s.services, /*WriteReady=*/true);
  EXPECT_TRUE(s.stored.empty());
  EXPECT_EQ(s.lock.MorLockState, MorLockSituation::Locked);
  EXPECT_FALSE(s.lock.MorLockPassThrough);
  EXPECT_EQ(s.SetControl({0x01}), EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace var

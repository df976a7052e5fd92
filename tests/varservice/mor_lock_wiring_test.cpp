// The memory-overwrite-request lock as SetVariable runs it for the normal world: each request
// below goes through the MM protocol, the lock check and, for the service's own writes, the
// whole front end again.
#include "var_service_fixture.h"

namespace vartest {
namespace {

// Drives the control and lock variables through ordered tables of writes, checking the returned
// status and the stored lock byte after each one. Every step starts from the state the previous
// ones left, so rows cannot be reordered freely. The byte reads 0 when unlocked, 1 when locked
// without a key and 2 when locked with one.
const char kControl[] = "MemoryOverwriteRequestControl";
const char kLock[] = "MemoryOverwriteRequestControlLock";
const Bytes kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kOtherKey = {8, 7, 6, 5, 4, 3, 2, 1};

struct Step {
  const char* name;
  uint32_t attributes;
  Bytes data;
  EFI_STATUS expected;
  int storedLock;  // the lock variable's byte afterwards, -1 when it does not exist
};

class MorLockWiringFixture : public VarServiceTest {
 protected:
  void Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      // The vendor GUID follows from the name, so a table can mix both variables. EXPECT lets the
      // later steps run after a mismatch.
      EXPECT_EQ(Set(s.name, s.attributes, s.data, std::string(s.name) == kLock ? MOR_LOCK_GUID : MOR_CONTROL_GUID),
                s.expected)
          << "step " << i;
      EFI_STATUS status = EFI_SUCCESS;
      Bytes lock = Get(kLock, MOR_LOCK_GUID, &status);
      if (s.storedLock < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND) << "step " << i;
      } else {
        // Compares the whole value, so an accepted 8-byte key must leave just the byte 2 and never
        // the key itself.
        EXPECT_EQ(lock, Bytes{static_cast<uint8_t>(s.storedLock)}) << "step " << i;
      }
    }
  }
};

using MorLockWiring = OnEveryBackend<MorLockWiringFixture>;

TEST_P(MorLockWiring, LockWithoutKeyFreezesTheControlVariable) {
  // With the lock at 1, writing {0} is denied access, but the same byte without runtime access is
  // an invalid parameter: the format is judged before the lock state.
  Run({
      {kControl, NV_BS_RT, {1}, EFI_SUCCESS, -1},
      {kLock, NV_BS_RT, {2}, EFI_INVALID_PARAMETER, -1},
      {kLock, NV_BS_RT, {0, 0}, EFI_INVALID_PARAMETER, -1},
      {kLock, NV_BS, {1}, EFI_INVALID_PARAMETER, -1},
      {kControl, NV_BS_RT, {1, 1}, EFI_INVALID_PARAMETER, -1},
      {kLock, NV_BS_RT, {0}, EFI_SUCCESS, 0},
      {kLock, NV_BS_RT, {1}, EFI_SUCCESS, 1},
      {kControl, NV_BS_RT, {0}, EFI_ACCESS_DENIED, 1},
      {kControl, 0, {}, EFI_ACCESS_DENIED, 1},
      {kLock, 0, {}, EFI_ACCESS_DENIED, 1},
      {kLock, NV_BS_RT, kKey, EFI_ACCESS_DENIED, 1},
      {kLock, NV_BS_RT, {0}, EFI_ACCESS_DENIED, 1},
      {kLock, NV_BS, {0}, EFI_INVALID_PARAMETER, 1},
  });
  EXPECT_EQ(Get(kControl, MOR_CONTROL_GUID), Bytes{1});
}

TEST_P(MorLockWiring, AKeyUnlocksOnlyUntilAWrongOneIsTried) {
  // The same key toggles 2, 0, 2. After one wrong key even the right one is denied.
  Run({
      {kLock, NV_BS_RT, kKey, EFI_SUCCESS, 2},
      {kLock, NV_BS_RT, {0}, EFI_ACCESS_DENIED, 2},
      {kLock, NV_BS_RT, kKey, EFI_SUCCESS, 0},
      {kControl, NV_BS_RT, {1}, EFI_SUCCESS, 0},
      {kLock, NV_BS_RT, kKey, EFI_SUCCESS, 2},
      {kLock, NV_BS_RT, kOtherKey, EFI_ACCESS_DENIED, 2},
      {kLock, NV_BS_RT, kKey, EFI_ACCESS_DENIED, 2},
  });
}

TEST_P(MorLockWiring, UnlockedBothCanBeDeletedAndTheEndOfDxeRemovesThem) {
  Run({
      {kControl, NV_BS_RT, {1}, EFI_SUCCESS, -1},
      {kLock, NV_BS_RT, {0}, EFI_SUCCESS, 0},
      {kLock, 0, {}, EFI_SUCCESS, -1},
      {kControl, 0, {}, EFI_SUCCESS, -1},
      {kControl, NV_BS_RT, {1}, EFI_SUCCESS, -1},
      {kLock, NV_BS_RT, {1}, EFI_SUCCESS, 1},
  });
  // Both variables exist and the lock is at 1 here, so the removal has to get past the lock that
  // refuses callers.
  SignalEndOfDxe();
  EXPECT_EQ(GetStatus(kControl, MOR_CONTROL_GUID), EFI_NOT_FOUND);
  EXPECT_EQ(GetStatus(kLock, MOR_LOCK_GUID), EFI_NOT_FOUND);
  EXPECT_EQ(Set(kControl, NV_BS_RT, {1}, MOR_CONTROL_GUID), EFI_ACCESS_DENIED) << "the lock itself stays";
}

TEST_P(MorLockWiring, TheSameNamesUnderAnotherVendorAreOrdinaryVariables) {
  // Two bytes without runtime access would be refused under the lock's own GUID.
  EXPECT_EQ(Set(kLock, NV_BS, {7, 7}), EFI_SUCCESS);
  EXPECT_EQ(Set(kControl, BS_RT, {9, 9, 9}), EFI_SUCCESS);
  EXPECT_EQ(Get(kLock), (Bytes{7, 7}));
}

INSTANTIATE_ON_EVERY_BACKEND(MorLockWiring);
INSTANTIATE_ON_FIELD_BACKENDS(MorLockWiring);

}  // namespace
}  // namespace vartest

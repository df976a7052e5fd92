// A fresh check framework for every test, over the real core's pool on a test heap. The services
// table handed to the framework is the core's, with its pool slots wrapped to count live
// allocations and to make the N-th allocation fail.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "tests/core/core_fixture.h"
#include "core/services_table.h"
#include "varcheck/var_check.h"
#include "varcheck/var_check_state.h"

namespace var::testing {

class TestPool {
 public:
  static std::set<void*>& Live() {
    static std::set<void*> live;
    return live;
  }
  // Allocations left before the next one fails; negative: never fail.
  static int& AllocationsBeforeFailure() {
    static int remaining = -1;
    return remaining;
  }
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
    int& remaining = AllocationsBeforeFailure();
    if (remaining == 0) return EFI_OUT_OF_RESOURCES;
    if (remaining > 0) --remaining;
    EFI_STATUS status = core::gMmst.MmAllocatePool(Type, Size, Buffer);
    if (!EFI_ERROR(status)) Live().insert(*Buffer);
    return status;
  }
  static EFI_STATUS EFIAPI Free(VOID* Buffer) {
    Live().erase(Buffer);
    return core::gMmst.MmFreePool(Buffer);
  }
  static void Reset() {
    Live().clear();
    AllocationsBeforeFailure() = -1;
  }
};

class CheckFramework : public coretest::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    TestPool::Reset();
    mmst_ = core::gMmst;
    mmst_.MmAllocatePool = TestPool::Allocate;
    mmst_.MmFreePool = TestPool::Free;
    ASSERT_EQ(InitializeVariableChecks(&mmst_), EFI_SUCCESS);
  }
  void TearDown() override {
    TestPool::Reset();
    CoreFixture::TearDown();
  }

  // The framework as start-up leaves it: UEFI-defined properties and their checker.
  void RegisterUefiRules() { ASSERT_EQ(RegisterUefiDefinedChecks(), EFI_SUCCESS); }

  EFI_MM_SYSTEM_TABLE mmst_{};
};

inline VAR_CHECK_PROPERTY Property(UINT32 attributes, UINT64 minSize, UINT64 maxSize, UINT16 flags = 0,
                                   UINT16 revision = VAR_CHECK_PROPERTY_REVISION) {
  return {revision, flags, attributes, minSize, maxSize};
}

}  // namespace var::testing

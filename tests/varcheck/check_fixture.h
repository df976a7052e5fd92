// A services table whose pool is the C heap, with a countdown that makes the N-th allocation
// fail, and a fresh check framework for every test. Whatever the framework still holds is freed
// when the test ends, so leak checking sees only real leaks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "mm_system_table.h"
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
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    int& remaining = AllocationsBeforeFailure();
    if (remaining == 0) return EFI_OUT_OF_RESOURCES;
    if (remaining > 0) --remaining;
    *Buffer = std::malloc(Size);
    Live().insert(*Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID* Buffer) {
    if (Live().erase(Buffer) == 0) return EFI_INVALID_PARAMETER;
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  static void Reset() {
    for (void* p : Live()) std::free(p);
    Live().clear();
    AllocationsBeforeFailure() = -1;
  }
};

class CheckFramework : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPool::Reset();
    mmst_.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
    mmst_.MmAllocatePool = TestPool::Allocate;
    mmst_.MmFreePool = TestPool::Free;
    ASSERT_EQ(InitializeVariableChecks(&mmst_), EFI_SUCCESS);
  }
  void TearDown() override { TestPool::Reset(); }

  // The framework as start-up leaves it: UEFI-defined properties and their checker.
  void RegisterUefiRules() { ASSERT_EQ(RegisterUefiDefinedChecks(), EFI_SUCCESS); }

  EFI_MM_SYSTEM_TABLE mmst_{};
};

inline VAR_CHECK_PROPERTY Property(UINT32 attributes, UINT64 minSize, UINT64 maxSize, UINT16 flags = 0,
                                   UINT16 revision = VAR_CHECK_PROPERTY_REVISION) {
  return {revision, flags, attributes, minSize, maxSize};
}

}  // namespace var::testing

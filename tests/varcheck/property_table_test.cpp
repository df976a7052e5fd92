/*
 * Tests the store behind SetProperty and GetProperty through its return codes, its counters and
 * the number of live pool allocations. Pattern names such as Boot#### fill slots that exist from
 * the start, while other names become allocated entries in a growing list. A lookup prefers the
 * entry with the exact name and falls back to a matching slot. LockVariableChecks ends all changes
 * but leaves lookups working, and a new initialisation empties the store and unlocks it.
 */
#include <string>

#include "check_fixture.h"
#include "guids.h"

namespace var::testing {
namespace {

constexpr EFI_GUID kOtherGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Compares field by field, so a stored copy that lost or mixed up a single value is noticed.
bool SameProperty(const VAR_CHECK_PROPERTY& a, const VAR_CHECK_PROPERTY& b) {
  return a.Revision == b.Revision && a.Property == b.Property && a.Attributes == b.Attributes &&
         a.MinSize == b.MinSize && a.MaxSize == b.MaxSize;
}

using PropertyTable = CheckFramework;

TEST_F(PropertyTable, PatternSlotsMatchUpperCaseHexNumbersOnly) {
  RegisterUefiRules();
  // A pattern stands for exactly four upper-case hex digits: Boot001 has three, Boot00011 has
  // five, and G is no hex digit. The GUID has to match as well, so Boot0001 under another vendor
  // finds nothing.
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    UINT64 expectedMin;  // 0: EFI_NOT_FOUND
  } cases[] = {
      {u"Boot00A1", &EFI_GLOBAL_VARIABLE, 6},
      {u"Boot####", &EFI_GLOBAL_VARIABLE, 6},  // the literal pattern name
      {u"Key0000", &EFI_GLOBAL_VARIABLE, 10},
      {u"PlatformRecoveryFFFF", &EFI_GLOBAL_VARIABLE, 6},
      {u"HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, 1},
      {u"Boot00a1", &EFI_GLOBAL_VARIABLE, 0},
      {u"Boot00G1", &EFI_GLOBAL_VARIABLE, 0},
      {u"Boot001", &EFI_GLOBAL_VARIABLE, 0},
      {u"Boot00011", &EFI_GLOBAL_VARIABLE, 0},
      {u"Boot0001", &kOtherGuid, 0},
      {u"HwErrRec0001", &EFI_GLOBAL_VARIABLE, 0},
      {u"timeout", &EFI_GLOBAL_VARIABLE, 0},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    // The trace carries the length of the name, because a char16_t string has no plain text output
    // on a narrow stream.
    SCOPED_TRACE(std::u16string(c.name).size());
    VAR_CHECK_PROPERTY out{};
    EFI_STATUS status = GetProperty(c.name, c.guid, &out);
    if (c.expectedMin == 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(out.MinSize, c.expectedMin);
    }
  }
}

TEST_F(PropertyTable, EmptySlotHasNoPropertyUntilThePatternNameIsRegistered) {
  VAR_CHECK_PROPERTY out{};
  // Without RegisterUefiRules the name does match a slot, but the slot holds no property, and that
  // is reported like an unknown name.
  EXPECT_EQ(GetProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &out), EFI_NOT_FOUND);
  VAR_CHECK_PROPERTY boot = Property(0x7, 6, VAR_CHECK_NO_SIZE_LIMIT);
  ASSERT_EQ(SetProperty(u"Boot####", &EFI_GLOBAL_VARIABLE, &boot), EFI_SUCCESS);
  ASSERT_EQ(GetProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameProperty(out, boot));
  // Filling the slot did not add a registered entry.
  EXPECT_EQ(CurrentCheckState()->EntryCount, 0u);
}

TEST_F(PropertyTable, ConcreteNameTakesPrecedenceOverItsPattern) {
  RegisterUefiRules();
  VAR_CHECK_PROPERTY own = Property(0x3, 8, 64, VAR_PROPERTY_READ_ONLY);
  ASSERT_EQ(SetProperty(u"Boot0003", &EFI_GLOBAL_VARIABLE, &own), EFI_SUCCESS);
  VAR_CHECK_PROPERTY out{};
  ASSERT_EQ(GetProperty(u"Boot0003", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameProperty(out, own));
  // The neighbour still gets the pattern's values, so the entry for Boot0003 left the slot
  // unchanged.
  ASSERT_EQ(GetProperty(u"Boot0004", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameProperty(out, Property(0x7, 6, VAR_CHECK_NO_SIZE_LIMIT)));
}

TEST_F(PropertyTable, SettingAgainOverwritesInPlace) {
  VAR_CHECK_PROPERTY first = Property(0x7, 1, 2);
  // Differs from the first in attributes and in both limits, so a partial overwrite would fail the
  // comparison.
  VAR_CHECK_PROPERTY second = Property(0x3, 4, 5);
  ASSERT_EQ(SetProperty(u"Foo", &kOtherGuid, &first), EFI_SUCCESS);
  ASSERT_EQ(SetProperty(u"Foo", &kOtherGuid, &second), EFI_SUCCESS);
  EXPECT_EQ(CurrentCheckState()->EntryCount, 1u);
  VAR_CHECK_PROPERTY out{};
  ASSERT_EQ(GetProperty(u"Foo", &kOtherGuid, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameProperty(out, second));
  // Same name under another vendor is a different variable.
  EXPECT_EQ(GetProperty(u"Foo", &EFI_GLOBAL_VARIABLE, &out), EFI_NOT_FOUND);
}

TEST_F(PropertyTable, RefusesBadArguments) {
  VAR_CHECK_PROPERTY good = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT);
  VAR_CHECK_PROPERTY revision2 = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT, 0, 2);
  VAR_CHECK_PROPERTY revision0 = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT, 0, 0);
  VAR_CHECK_PROPERTY out{};
  EXPECT_EQ(SetProperty(u"Foo", &kOtherGuid, &revision2), EFI_INVALID_PARAMETER);
  // Pattern slots need the revision check too. The final EntryCount check would not reveal a
  // wrongly filled slot, since slots are not counted there.
  EXPECT_EQ(SetProperty(u"Boot####", &EFI_GLOBAL_VARIABLE, &revision0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetProperty(nullptr, &kOtherGuid, &good), EFI_INVALID_PARAMETER);
  // An empty name is a bad argument for both functions, not a name that happens to be missing.
  EXPECT_EQ(SetProperty(u"", &kOtherGuid, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetProperty(u"Foo", nullptr, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetProperty(u"Foo", &kOtherGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetProperty(u"", &kOtherGuid, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetProperty(u"Foo", nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetProperty(u"Foo", &kOtherGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CurrentCheckState()->EntryCount, 0u);
}

TEST_F(PropertyTable, ListGrowsPastEightAndKeepsOrder) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 20; ++i) names.push_back(u"Var" + std::u16string(1, u'A' + i));
  for (size_t i = 0; i < names.size(); ++i) {
    // Minimum i and maximum 100 + i differ for each entry, so one that was lost or moved to
    // another name while growing would show up in the read-back.
    VAR_CHECK_PROPERTY p = Property(0x7, i, 100 + i);
    ASSERT_EQ(SetProperty(names[i].c_str(), &kOtherGuid, &p), EFI_SUCCESS);
  }
  VAR_CHECK_STATE* state = CurrentCheckState();
  EXPECT_EQ(state->EntryCount, 20u);
  // The list grows by eight places at a time: 8, 16, then 24 for 20 entries. Doubling would have
  // given 32.
  EXPECT_EQ(state->EntryCapacity, 24u);
  for (size_t i = 0; i < names.size(); ++i) {
    VAR_CHECK_PROPERTY out{};
    ASSERT_EQ(GetProperty(names[i].c_str(), &kOtherGuid, &out), EFI_SUCCESS);
    EXPECT_EQ(out.MinSize, i);
    EXPECT_EQ(out.MaxSize, 100 + i);
  }
  // Entries, the list and the state record: every older array was freed on growth.
  EXPECT_EQ(TestPool::Live().size(), 20u + 1u + 1u);
}

TEST_F(PropertyTable, NoMemoryLeavesTheTableAsItWas) {
  std::vector<std::u16string> names;
  // Eight entries fill the first list exactly, so the ninth needs two allocations, one for the
  // entry and one for the larger list.
  for (int i = 0; i < 8; ++i) {
    names.push_back(u"Full" + std::u16string(1, u'0' + i));
    VAR_CHECK_PROPERTY p = Property(0x7, 1, 1);
    ASSERT_EQ(SetProperty(names.back().c_str(), &kOtherGuid, &p), EFI_SUCCESS);
  }
  size_t liveBefore = TestPool::Live().size();
  VAR_CHECK_PROPERTY p = Property(0x7, 2, 2);
  // No memory for the entry, then none for the bigger list (the entry must be given back).
  for (int allowed : {0, 1}) {
    // With 0 the entry's own allocation fails. With 1 it succeeds and counts down to 0, so the
    // list's allocation fails and the new entry has to be freed again.
    TestPool::AllocationsBeforeFailure() = allowed;
    EXPECT_EQ(SetProperty(u"Ninth", &kOtherGuid, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(TestPool::Live().size(), liveBefore);
    EXPECT_EQ(CurrentCheckState()->EntryCount, 8u);
    VAR_CHECK_PROPERTY out{};
    EXPECT_EQ(GetProperty(u"Ninth", &kOtherGuid, &out), EFI_NOT_FOUND);
    // Full7 sits in the last place of the old list, so finding it shows that the list survived the
    // failed growth.
    EXPECT_EQ(GetProperty(u"Full7", &kOtherGuid, &out), EFI_SUCCESS);
  }
  // The counter stands at 0 after either round and would make each further allocation fail. The
  // retry then shows that the failures left the table usable.
  TestPool::AllocationsBeforeFailure() = -1;
  EXPECT_EQ(SetProperty(u"Ninth", &kOtherGuid, &p), EFI_SUCCESS);
}

TEST_F(PropertyTable, LockedTableRefusesChangesButStillAnswers) {
  RegisterUefiRules();
  LockVariableChecks();
  EXPECT_TRUE(ChecksLocked());
  VAR_CHECK_PROPERTY p = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT);
  EXPECT_EQ(SetProperty(u"Foo", &kOtherGuid, &p), EFI_ACCESS_DENIED);
  // Timeout already has a property, so the lock covers overwriting as well as adding.
  EXPECT_EQ(SetProperty(u"Timeout", &EFI_GLOBAL_VARIABLE, &p), EFI_ACCESS_DENIED);
  VAR_CHECK_PROPERTY out{};
  ASSERT_EQ(GetProperty(u"Timeout", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  // Still the registered values, attributes 0x7 and exactly 2 bytes, and not those of the refused
  // call.
  EXPECT_TRUE(SameProperty(out, Property(0x7, 2, 2)));
  EXPECT_EQ(GetProperty(u"Foo", &kOtherGuid, &out), EFI_NOT_FOUND);
}

TEST_F(PropertyTable, SecondInitialisationStartsClean) {
  RegisterUefiRules();
  LockVariableChecks();
  // Runs on top of a filled and locked framework, without a teardown in between, so what follows
  // has to come from the new state.
  ASSERT_EQ(InitializeVariableChecks(&mmst_), EFI_SUCCESS);
  EXPECT_FALSE(ChecksLocked());
  VAR_CHECK_PROPERTY out{};
  // The UEFI rules are gone as well; they would have to be registered again after each
  // initialisation.
  EXPECT_EQ(GetProperty(u"Timeout", &EFI_GLOBAL_VARIABLE, &out), EFI_NOT_FOUND);
  EXPECT_EQ(CurrentCheckState()->HandlerCount, 0u);
  MM_VAR_CHECK_PROTOCOL* protocol = VariableCheckProtocol();
  ASSERT_NE(protocol, nullptr);
  // The protocol hands out the very functions that these tests call directly, so their results
  // hold for callers of the protocol too.
  EXPECT_EQ(protocol->RegisterCheckHandler, &RegisterCheckHandler);
  EXPECT_EQ(protocol->SetProperty, &SetProperty);
  EXPECT_EQ(protocol->GetProperty, &GetProperty);
}

}  // namespace
}  // namespace var::testing

/*
 * Calls ApplyVariableChecks directly with chosen attributes, sizes and request sources, and
 * compares the status it returns. Properties and handlers have to be registered before
 * LockVariableChecks, which closes registration and puts the checks into force. The two recording
 * handlers share gCalls, so a test sees both the verdict and how far the handler chain got. The
 * fixture resets that log and the first handler's answer on top of the fresh framework that
 * CheckFramework builds.
 */
#include <vector>

#include "check_fixture.h"
#include "guids.h"

namespace var::testing {
namespace {

constexpr EFI_GUID kVendorGuid = {0xA1B2C3D4, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr VAR_REQUEST_SOURCE kNormalWorld = VAR_REQUEST_SOURCE::Untrusted;
constexpr VAR_REQUEST_SOURCE kMmDriver = VAR_REQUEST_SOURCE::Trusted;

// Handlers record the order of their calls and answer what the test sets.
std::vector<int> gCalls;
// Read by FirstHandler alone. SecondHandler has a fixed success answer, so a refusal seen with
// these two registered comes from the first.
EFI_STATUS gFirstAnswer = EFI_SUCCESS;
EFI_STATUS EFIAPI FirstHandler(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  gCalls.push_back(1);
  return gFirstAnswer;
}
EFI_STATUS EFIAPI SecondHandler(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  gCalls.push_back(2);
  return EFI_SUCCESS;
}

class ApplyChecks : public CheckFramework {
 protected:
  // The two globals outlive the fixture object, so without this reset the calls of one test would
  // show up in the next one's gCalls checks.
  void SetUp() override {
    CheckFramework::SetUp();
    gCalls.clear();
    gFirstAnswer = EFI_SUCCESS;
  }
  // The payload is made of zero bytes, which leaves name, GUID, attributes, size and source to
  // decide the outcome. With size 0 the data pointer may be null.
  EFI_STATUS Write(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                   VAR_REQUEST_SOURCE source = kNormalWorld) {
    std::vector<UINT8> data(size, 0);
    return ApplyVariableChecks(name, guid, attributes, size, data.data(), source);
  }
};

TEST_F(ApplyChecks, NothingAppliesBeforeEndOfDxe) {
  RegisterUefiRules();
  ASSERT_EQ(RegisterCheckHandler(FirstHandler), EFI_SUCCESS);
  // A handler that ran would now refuse the write, so the successes below show that it was not
  // asked.
  gFirstAnswer = EFI_INVALID_PARAMETER;
  // Once the checks are in force these three would fail for different reasons: a read-only
  // variable, a size other than 2, and a name without a property in the image-security namespace.
  EXPECT_EQ(Write(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0x6, 1), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Timeout", &EFI_GLOBAL_VARIABLE, 0x7, 3), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Foo", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x7, 3), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(ApplyChecks, ReadOnlyStopsOnlyTheNormalWorld) {
  RegisterUefiRules();
  LockVariableChecks();
  EXPECT_EQ(Write(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0x6, 1, kNormalWorld), EFI_WRITE_PROTECTED);
  // The same call with just the source changed, so the differing result comes from trust and not
  // from attributes or size.
  EXPECT_EQ(Write(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0x6, 1, kMmDriver), EFI_SUCCESS);
  // Deleting is a write too.
  EXPECT_EQ(Write(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0, 0, kNormalWorld), EFI_WRITE_PROTECTED);
}

TEST_F(ApplyChecks, APropertyOfAnotherRevisionIsNotApplied) {
  const VAR_CHECK_PROPERTY readOnly = Property(0x7, 4, 4, VAR_PROPERTY_READ_ONLY);
  ASSERT_EQ(SetProperty(u"Odd", &kVendorGuid, &readOnly), EFI_SUCCESS);
  LockVariableChecks();
  // Shows that the property is found and in force. Without this step the success at the end could
  // also mean that it was never applied.
  ASSERT_EQ(Write(u"Odd", &kVendorGuid, 0x7, 4), EFI_WRITE_PROTECTED);
  // A table entry of a layout this framework does not know (only the table itself can hold one).
  VAR_CHECK_PROPERTY* entry = FindProperty(u"Odd", &kVendorGuid, PATTERN_MATCH::Off);
  ASSERT_NE(entry, nullptr);
  // The pointer leads into the table itself, so the edit takes effect although the table is
  // locked. SetProperty refuses a foreign revision.
  entry->Revision = VAR_CHECK_PROPERTY_REVISION + 1;
  // The write breaks the property in three ways: it is read-only, 0x3 is not 0x7, and 9 lies
  // outside 4 to 4. Success means that none of the three was looked at.
  EXPECT_EQ(Write(u"Odd", &kVendorGuid, 0x3, 9), EFI_SUCCESS) << "neither its flags nor its limits";
}

TEST_F(ApplyChecks, AttributesAndSizeRangeOfTheProperty) {
  RegisterUefiRules();
  LockVariableChecks();
  // Timeout wants attributes 0x7 and exactly 2 bytes. The append bit 0x40 is dropped before
  // comparing, so 0x47 counts as 0x7 and passes, while 0x46 counts as 0x6 and fails. Size 0
  // deletes unless the append bit is set.
  struct Case {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS expected;
  } cases[] = {
      {u"Timeout", 0x7, 2, EFI_SUCCESS},
      {u"Timeout", 0x7, 3, EFI_INVALID_PARAMETER},
      {u"Timeout", 0x7, 1, EFI_INVALID_PARAMETER},
      {u"Timeout", 0x6, 2, EFI_INVALID_PARAMETER},
      {u"Timeout", 0x47, 2, EFI_SUCCESS},             // the append bit is not compared
      {u"Timeout", 0x0, 0, EFI_SUCCESS},              // deletion
      {u"Timeout", 0x7, 0, EFI_SUCCESS},              // deletion with attributes
      {u"Timeout", 0x0, 3, EFI_SUCCESS},              // Attributes 0 deletes whatever the size
      {u"Timeout", 0x46, 0, EFI_INVALID_PARAMETER},   // empty append still checks attributes
      {u"Timeout", 0x47, 0, EFI_SUCCESS},             // ... and has no size to check
      {u"Key0001", 0x7, 26, EFI_INVALID_PARAMETER},   // above Key####'s 22
      {u"Key0001", 0x7, 22, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    // The numbers are printed in decimal, so attributes 0x47 appear as 71 in a failure message.
    SCOPED_TRACE(::testing::Message() << "attributes " << c.attributes << " size " << c.size);
    EXPECT_EQ(Write(c.name, &EFI_GLOBAL_VARIABLE, c.attributes, c.size), c.expected);
  }
}

TEST_F(ApplyChecks, PropertyWithoutAttributesOrLimitsOnlyMarks) {
  // Attributes 0 in a property means that attributes are not compared, which is why both 0x3 and
  // 0x1 pass below.
  VAR_CHECK_PROPERTY any = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT);
  ASSERT_EQ(SetProperty(u"Free", &kVendorGuid, &any), EFI_SUCCESS);
  LockVariableChecks();
  EXPECT_EQ(Write(u"Free", &kVendorGuid, 0x3, 5000), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Free", &kVendorGuid, 0x1, 1), EFI_SUCCESS);
}

TEST_F(ApplyChecks, HandlersRunInOrderAndOnlyWriteProtectionYieldsToTrust) {
  ASSERT_EQ(RegisterCheckHandler(FirstHandler), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(SecondHandler), EFI_SUCCESS);
  LockVariableChecks();
  // The calls column shows where the chain stopped: {1} means the first handler's answer ended it,
  // {1, 2} that the check went on. A trusted source turns write protection into a pass, and the
  // second handler still gets its say.
  struct Case {
    EFI_STATUS answer;
    VAR_REQUEST_SOURCE source;
    EFI_STATUS expected;
    std::vector<int> calls;
  } cases[] = {
      {EFI_SUCCESS, kNormalWorld, EFI_SUCCESS, {1, 2}},
      {EFI_WRITE_PROTECTED, kNormalWorld, EFI_WRITE_PROTECTED, {1}},
      {EFI_WRITE_PROTECTED, kMmDriver, EFI_SUCCESS, {1, 2}},
      {EFI_INVALID_PARAMETER, kNormalWorld, EFI_INVALID_PARAMETER, {1}},
      {EFI_INVALID_PARAMETER, kMmDriver, EFI_INVALID_PARAMETER, {1}},
      {EFI_WARN_WRITE_FAILURE, kNormalWorld, EFI_SUCCESS, {1, 2}},  // a warning is not a refusal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::StatusName(c.answer));
    // SetUp clears the log once per test, not per case, so the loop has to do it again.
    gCalls.clear();
    gFirstAnswer = c.answer;
    EXPECT_EQ(Write(u"Anything", &kVendorGuid, 0x7, 4, c.source), c.expected);
    EXPECT_EQ(gCalls, c.calls);
  }
}

TEST_F(ApplyChecks, HandlerListGrowsAndAcceptsDuplicates) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(RegisterCheckHandler(SecondHandler), EFI_SUCCESS);
  LockVariableChecks();
  EXPECT_EQ(Write(u"Anything", &kVendorGuid, 0x7, 4), EFI_SUCCESS);
  // One function registered nine times is called nine times: the list does not merge equal
  // handlers.
  EXPECT_EQ(gCalls.size(), 9u);
}

TEST_F(ApplyChecks, RegistrationRulesForHandlers) {
  EXPECT_EQ(RegisterCheckHandler(nullptr), EFI_INVALID_PARAMETER);
  TestPool::AllocationsBeforeFailure() = 0;
  EXPECT_EQ(RegisterCheckHandler(FirstHandler), EFI_OUT_OF_RESOURCES);
  TestPool::AllocationsBeforeFailure() = -1;
  // A registration that failed for lack of memory must not be counted, or a later write would call
  // an empty place in the list.
  EXPECT_EQ(CurrentCheckState()->HandlerCount, 0u);
  LockVariableChecks();
  EXPECT_EQ(RegisterCheckHandler(FirstHandler), EFI_ACCESS_DENIED);
  EXPECT_EQ(CurrentCheckState()->HandlerCount, 0u);
  // With no handler and no property for this name, nothing is left to refuse the write, even after
  // locking.
  EXPECT_EQ(Write(u"Anything", &kVendorGuid, 0x7, 4), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(ApplyChecks, StartUpRegistersTheUefiCheckerFirst) {
  // Handlers run in the order of registration, so this call has to precede that of FirstHandler
  // for the test to mean anything.
  RegisterUefiRules();
  ASSERT_EQ(RegisterCheckHandler(FirstHandler), EFI_SUCCESS);
  LockVariableChecks();
  // Refused by the UEFI checker (no property in the image-security namespace) before ours runs.
  EXPECT_EQ(Write(u"Foo", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 4, kMmDriver), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
  // The same name under another vendor lies outside the guarded namespace, so the UEFI checker
  // lets it through and FirstHandler gets its turn.
  EXPECT_EQ(Write(u"Foo", &kVendorGuid, 0x27, 4, kMmDriver), EFI_SUCCESS);
  EXPECT_EQ(gCalls, std::vector<int>{1});
}

}  // namespace
}  // namespace var::testing

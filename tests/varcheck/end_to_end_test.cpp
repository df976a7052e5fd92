// The check framework inside a running VarService: normal-world writes through the variable MM
// protocol against trusted writes through MM_VARIABLE_PROTOCOL, before and after the end of DXE.
// What only the normal world sends runs on the booted partition.fv too.
#include "mm_var_check_protocol.h"
#include "payload_builders.h"
#include "tests/varservice/var_service_fixture.h"

namespace vartest {
namespace {

using var::testing::EndNode;
using var::testing::LoadOption;

// Outlives the single test, so the test that changes it puts EFI_SUCCESS back at its end.
EFI_STATUS gMmHandlerAnswer = EFI_SUCCESS;
// A check handler registered by an MM driver: it answers what the test sets for "Guarded".
EFI_STATUS EFIAPI GuardHandler(const CHAR16* Name, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  return std::u16string(Name) == u"Guarded" ? gMmHandlerAnswer : EFI_SUCCESS;
}

// Both helpers look up protocols through Partition().Mmst(), from inside the partition. Tests that
// need them therefore use this fixture, while tests that just send normal-world requests can run
// on every backend.
class ChecksInService : public VarServiceTest {
 protected:
  // SetVariable through slot 3, as an MM driver calls it.
  EFI_STATUS TrustedSet(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, Bytes data) {
    VOID* interface = nullptr;
    EXPECT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    // SetVariable takes pointers to non-const name and GUID, so it is given local copies and the
    // caller's constants stay untouched.
    std::u16string copy = name;
    EFI_GUID vendor = guid;
    return static_cast<MM_VARIABLE_PROTOCOL*>(interface)->SetVariable(copy.data(), &vendor, attributes, data.size(),
                                                                      data.empty() ? nullptr : data.data());
  }
  // A failed lookup is recorded but does not stop the test, so the caller has to check the result
  // for null before using it.
  MM_VAR_CHECK_PROTOCOL* CheckProtocol() {
    VOID* interface = nullptr;
    EXPECT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VAR_CHECK_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    return static_cast<MM_VAR_CHECK_PROTOCOL*>(interface);
  }
};

TEST_F(ChecksInService, ReadOnlyVariablesBeforeAndAfterTheEndOfDxe) {
  EXPECT_EQ(Set("dbDefault", BS_RT, {1}, EFI_GLOBAL_VARIABLE), EFI_SUCCESS) << "nothing applies yet";
  SignalEndOfDxe();
  EXPECT_EQ(Set("dbDefault", BS_RT, {2}, EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
  // The refused write must leave the earlier value in place, not just return an error.
  EXPECT_EQ(Get("dbDefault", EFI_GLOBAL_VARIABLE), Bytes{1});
  EXPECT_EQ(TrustedSet(u"dbDefault", EFI_GLOBAL_VARIABLE, BS_RT, {3}), EFI_SUCCESS);
  // Reads through the normal-world route what the trusted route wrote, so both reach the same
  // stored variable.
  EXPECT_EQ(Get("dbDefault", EFI_GLOBAL_VARIABLE), Bytes{3});
  // Trust does not lift the rules that are not about write protection.
  EXPECT_EQ(TrustedSet(u"dbDefault", EFI_GLOBAL_VARIABLE, NV_BS_RT, {3}), EFI_INVALID_PARAMETER);
  // The lower-case digit fits no Boot#### pattern, so the name has no property. That refusal is
  // not a write protection, and trust does not lift it.
  EXPECT_EQ(TrustedSet(u"Boot000a", EFI_GLOBAL_VARIABLE, NV_BS_RT, {3}), EFI_INVALID_PARAMETER);
}

using ChecksOverTheWire = OnEveryBackend<VarServiceTest>;

TEST_P(ChecksOverTheWire, UefiRulesApplyToNormalWorldWritesAfterTheEndOfDxe) {
  // The description has no terminator, and the bytes after it offer none either: the end node 7F
  // FF 04 00 reads as the units 0xFF7F and 0x0004. The good option differs by the added zero unit
  // alone.
  Bytes badOption = LoadOption(u"Disk", 4, EndNode());
  Bytes goodOption = LoadOption(std::u16string(u"Disk") + u'\0', 4, EndNode());
  ASSERT_EQ(Set("Boot0002", NV_BS_RT, badOption, EFI_GLOBAL_VARIABLE), EFI_SUCCESS) << "before: unexamined";
  SignalEndOfDxe();
  // The cases run in order against one store, and the reads after the loop depend on it: Timeout
  // is written and later deleted, and Boot0001 is refused before it is accepted. BootOrder holds
  // 16-bit numbers, so 3 bytes fail and 4 pass.
  struct Case {
    const char* name;
    const EFI_GUID* guid;
    uint32_t attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"Timeout", &EFI_GLOBAL_VARIABLE, NV_BS_RT, {5, 0}, EFI_SUCCESS},
      {"Timeout", &EFI_GLOBAL_VARIABLE, NV_BS_RT, {5, 0, 0}, EFI_INVALID_PARAMETER},
      {"Timeout", &EFI_GLOBAL_VARIABLE, BS_RT, {5, 0}, EFI_INVALID_PARAMETER},
      {"Timeout", &EFI_GLOBAL_VARIABLE, 0, {}, EFI_SUCCESS},
      {"Boot0001", &EFI_GLOBAL_VARIABLE, NV_BS_RT, badOption, EFI_INVALID_PARAMETER},
      {"Boot0001", &EFI_GLOBAL_VARIABLE, NV_BS_RT, goodOption, EFI_SUCCESS},
      {"BootOrder", &EFI_GLOBAL_VARIABLE, NV_BS_RT, {1, 0, 2}, EFI_INVALID_PARAMETER},
      {"BootOrder", &EFI_GLOBAL_VARIABLE, NV_BS_RT, {1, 0, 2, 0}, EFI_SUCCESS},
      {"PlatformLang", &EFI_GLOBAL_VARIABLE, NV_BS_RT, Text("en-US"), EFI_INVALID_PARAMETER},
      {"Foo", &EFI_IMAGE_SECURITY_DATABASE_GUID, NV_BS_RT, {1}, EFI_INVALID_PARAMETER},
      {"Foo", &kVendor, NV_BS_RT, {1}, EFI_SUCCESS},
      {"Boot0002", &EFI_GLOBAL_VARIABLE, 0, {}, EFI_SUCCESS},  // a bad option can still be deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(c.name, c.attributes, c.data, *c.guid), c.expected);
  }
  EXPECT_EQ(Get("Boot0001", EFI_GLOBAL_VARIABLE), goodOption);
  EXPECT_EQ(GetStatus("Timeout", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  EXPECT_EQ(GetStatus("Boot0002", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  EXPECT_EQ(Get("BootOrder", EFI_GLOBAL_VARIABLE), (Bytes{1, 0, 2, 0}));
}

TEST_F(ChecksInService, HandlerOfAnMmDriverYieldsOnlyToTrustedWrites) {
  MM_VAR_CHECK_PROTOCOL* checks = CheckProtocol();
  ASSERT_NE(checks, nullptr);
  // Has to happen before the end of DXE, since the same call is refused once that has been
  // signalled.
  ASSERT_EQ(checks->RegisterCheckHandler(GuardHandler), EFI_SUCCESS);
  gMmHandlerAnswer = EFI_WRITE_PROTECTED;
  EXPECT_EQ(Set("Guarded", NV_BS_RT, {1}), EFI_SUCCESS) << "before the end of DXE no handler runs";
  SignalEndOfDxe();
  EXPECT_EQ(checks->RegisterCheckHandler(GuardHandler), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set("Guarded", NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  // Passing kVendor reaches the variable that Set and Get use without a GUID, as the read below
  // confirms.
  EXPECT_EQ(TrustedSet(u"Guarded", kVendor, NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(Get("Guarded"), Bytes{3});
  // From here the answer is no longer a write protection, so it binds trusted and normal-world
  // writes alike.
  gMmHandlerAnswer = EFI_INVALID_PARAMETER;
  EXPECT_EQ(Set("Guarded", NV_BS_RT, {4}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TrustedSet(u"Guarded", kVendor, NV_BS_RT, {4}), EFI_INVALID_PARAMETER);
  // Still 3, so neither of the two refused writes of 4 reached the store.
  EXPECT_EQ(Get("Guarded"), Bytes{3});
  gMmHandlerAnswer = EFI_SUCCESS;
}

TEST_P(ChecksOverTheWire, PropertiesSetOverTheWireGovernLaterWrites) {
  // Attributes 0, minimum 0 and no upper limit leave the read-only flag as the one thing that can
  // refuse a write.
  platform::VarProperty readOnly{1, VAR_PROPERTY_READ_ONLY, 0, 0, VAR_CHECK_NO_SIZE_LIMIT};
  ASSERT_EQ(Client().SetProperty(ToName("Frozen"), kVendor, readOnly), EFI_SUCCESS);
  platform::VarProperty boot;
  // Nobody set a property for this exact name, so the answer comes from the Boot#### pattern
  // registered at start-up. Its minimum of 6 equals the fixed front of a load option: 4 bytes of
  // attributes and 2 of list length.
  ASSERT_EQ(Client().GetProperty(ToName("Boot00A1"), EFI_GLOBAL_VARIABLE, &boot), EFI_SUCCESS);
  EXPECT_EQ(boot.MinSize, 6u);
  EXPECT_EQ(Client().GetProperty(ToName("Boot00a1"), EFI_GLOBAL_VARIABLE, &boot), EFI_NOT_FOUND);
  // The property is already stored but has no effect yet, which lets the test create the value it
  // later finds frozen.
  ASSERT_EQ(Set("Frozen", NV_BS_RT, {1}), EFI_SUCCESS);
  SignalEndOfDxe();
  EXPECT_EQ(Set("Frozen", NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set("Frozen", 0, {}), EFI_WRITE_PROTECTED) << "nor deleted";
  EXPECT_EQ(Get("Frozen"), Bytes{1});
}

// The bodies of TEST_P run just for the instantiated parameters, so without this line those tests
// would not be executed.
INSTANTIATE_ON_EVERY_BACKEND(ChecksOverTheWire);

}  // namespace
}  // namespace vartest

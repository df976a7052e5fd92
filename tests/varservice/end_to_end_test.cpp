// The variable services end to end: requests through the non-secure buffer, the request loop,
// PartitionCpu and the MMI dispatch to VarService, over the NV-data volume and SafeWrite.
#include "tests/support/optee_backend.h"
#include "var_service_fixture.h"

namespace vartest {
namespace {

// One kind of variable taken through its whole life; persistent says whether its value must still
// be there after a reboot.
struct LifeCase {
  const char* label;
  uint32_t attributes;
  bool persistent;
};

using VariableLife = OnEveryBackendWith<VarServiceTest, LifeCase>;
using VarService = OnEveryBackend<VarServiceTest>;

// The same sequence runs for both kinds of variable, and the expectations split only where the
// reboot separates them.
TEST_P(VariableLife, CreateUpdateAppendDeleteAndWhatARebootKeeps) {
  const LifeCase c = Param();
  ASSERT_EQ(Set("Life", c.attributes, Text("first")), EFI_SUCCESS);
  uint32_t attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Get("Life", kVendor, &status, &attributes), Text("first"));
  EXPECT_EQ(attributes, c.attributes);

  ASSERT_EQ(Set("Life", c.attributes, Text("second!")), EFI_SUCCESS);
  // The append adds to the value already stored: 7 bytes of "second!" and 5 of "+tail" read back
  // as 12.
  ASSERT_EQ(Set("Life", c.attributes | APPEND, Text("+tail")), EFI_SUCCESS);
  EXPECT_EQ(Get("Life"), Text("second!+tail"));

  Reboot();
  EXPECT_EQ(Get("Life", kVendor, &status), c.persistent ? Text("second!+tail") : Bytes{});
  EXPECT_EQ(status, c.persistent ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (!c.persistent) {
    // The volatile variable is gone after the reboot, so it is created again to give the deletion
    // below something to delete in both cases.
    ASSERT_EQ(Set("Life", c.attributes, Text("again")), EFI_SUCCESS);
  }

  EXPECT_EQ(Set("Life", c.attributes, {}), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("Life"), EFI_NOT_FOUND);
  EXPECT_EQ(Set("Life", c.attributes, {}), EFI_NOT_FOUND) << "deleting what does not exist";
  // A second reboot shows that the deletion itself was stored: an NV record that was only hidden
  // in memory would come back here.
  Reboot();
  EXPECT_EQ(GetStatus("Life"), EFI_NOT_FOUND);
}

INSTANTIATE_ON_EVERY_BACKEND_WITH(VariableLife,
                                  ::testing::Values(LifeCase{"Volatile", BS_RT, false}, LifeCase{"Nv", NV_BS_RT, true}));

TEST_P(VarService, NvUpdatesRetireTheOldRecordAndIdenticalRewritesWriteNothing) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(Set("Keep", NV_BS_RT, Text("one")), EFI_SUCCESS);
  ASSERT_EQ(Set("Keep", NV_BS_RT, Text("two")), EFI_SUCCESS);
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].State & 0x3F, 0x3C) << "the replaced record is deleted";
  EXPECT_EQ(records[1].State, 0x3F);
  EXPECT_EQ(records[1].Data, Text("two"));

  long requests = StorageRequests();
  ASSERT_EQ(Set("Keep", NV_BS_RT, Text("two")), EFI_SUCCESS);
  EXPECT_EQ(StorageRequests(), requests) << "an identical rewrite touches no storage";
  EXPECT_EQ(NvRecords().size(), 2u);

  // Append of nothing to an absent variable creates nothing.
  EXPECT_EQ(Set("Absent", NV_BS_RT | APPEND, {}), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("Absent"), EFI_NOT_FOUND);
  EXPECT_EQ(NvRecords().size(), 2u);
}

// The variables are created alternately in the two stores, so the expected list can only come from
// walking store by store and not from the order of creation.
TEST_P(VarService, EnumerationWalksTheVolatileStoreThenTheNvStore) {
  ASSERT_EQ(Set("NvOne", NV_BS_RT, Text("1")), EFI_SUCCESS);
  ASSERT_EQ(Set("VolOne", BS_RT, Text("2")), EFI_SUCCESS);
  ASSERT_EQ(Set("NvTwo", NV_BS, Text("3")), EFI_SUCCESS);
  std::vector<platform::VarName> names;
  ASSERT_EQ(platform::ListVariables(Client(), &names), EFI_SUCCESS);
  std::vector<std::string> listed;
  for (const auto& n : names) {
    // The authenticated layer has variables of its own in the listing; the vendor GUID keeps just
    // those made here.
    if (n.Guid == kVendor) listed.push_back(platform::FromName(n.Name));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"VolOne", "NvOne", "NvTwo"}));

  // A too small name buffer gets the size needed.
  std::u16string name;
  EFI_GUID guid = {};
  uint64_t needed = 0;
  EXPECT_EQ(Client().GetNextVariableName(&name, &guid, 4, &needed), EFI_BUFFER_TOO_SMALL);
  // The size needed counts bytes with the terminator: "SetupMode" has 9 characters, so 10 units of
  // 2 bytes make 20.
  EXPECT_EQ(needed, sizeof(u"SetupMode")) << "the authenticated layer's first volatile variable";
}

TEST_P(VarService, QueryVariableInfoFollowsTheStore) {
  platform::VarQueryInfo info;
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  // The authenticated layer's own NV records already take space in a fresh store, so the remaining
  // size starts below the maximum by that amount.
  const uint64_t layer = kAuthLayerNvBytes;
  // This is the NV store's 0x3FB8 bytes less its 28-byte header.
  EXPECT_EQ(info.MaximumVariableStorageSize, 0x3F9Cu);
  EXPECT_EQ(info.RemainingVariableStorageSize, 0x3F9Cu - layer);
  EXPECT_EQ(info.MaximumVariableSize, 0x2000u - kAuthHeader);

  ASSERT_EQ(Set("Sized", NV_BS_RT, Bytes(101, 7)), EFI_SUCCESS);  // 60 + 12 + 101 = 173, stored 176
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  EXPECT_EQ(info.RemainingVariableStorageSize, 0x3F9Cu - layer - 176);

  ASSERT_EQ(Client().QueryVariableInfo(BS_RT, &info), EFI_SUCCESS);
  // The volatile store has 0x4000 bytes and the same 28-byte header, which leaves 0x3FE4.
  EXPECT_EQ(info.MaximumVariableStorageSize, 0x3FE4u);
  // 0xF adds the hardware error record attribute to NV, BS and RT.
  EXPECT_EQ(Client().QueryVariableInfo(0xF, &info), EFI_UNSUPPORTED);
}

TEST_P(VarService, ExitBootServicesSwitchesOnTheRuntimeRules) {
  // These three must be created before the switch, since at runtime a variable can only be created
  // with both NV and RT.
  ASSERT_EQ(Set("BootOnly", NV_BS, Text("b")), EFI_SUCCESS);
  ASSERT_EQ(Set("Volatile", BS_RT, Text("v")), EFI_SUCCESS);
  ASSERT_EQ(Set("Runtime", NV_BS_RT, Text("r")), EFI_SUCCESS);
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);

  EXPECT_EQ(GetStatus("BootOnly"), EFI_NOT_FOUND) << "invisible without runtime access";
  EXPECT_EQ(Get("Volatile"), Text("v"));
  struct Case {
    const char* name;
    uint32_t attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"BootOnly", NV_BS, Text("x"), EFI_WRITE_PROTECTED},       // stored without RT
      {"Volatile", BS_RT, Text("x"), EFI_WRITE_PROTECTED},       // volatile at runtime
      {"NewBootOnly", NV_BS, Text("x"), EFI_INVALID_PARAMETER},  // creating without RT
      {"NewVolatile", BS_RT, Text("x"), EFI_INVALID_PARAMETER},  // creating without NV
      {"Runtime", NV_BS_RT, Text("r2"), EFI_SUCCESS},
      {"NewRuntime", NV_BS_RT, Text("n"), EFI_SUCCESS},
  };
  // A variable that exists but may not be changed gives EFI_WRITE_PROTECTED, while a new one with
  // unsuitable attributes gives EFI_INVALID_PARAMETER. The name in the message tells which case
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Set(c.name, c.attributes, c.data), c.expected) << c.name;
  EXPECT_EQ(Get("Runtime"), Text("r2"));

  platform::VarQueryInfo info;
  // The attribute rule also holds for queries: without runtime access the combination is invalid
  // once boot services have ended.
  EXPECT_EQ(Client().QueryVariableInfo(NV_BS, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Client().ReadyToBoot(), EFI_UNSUPPORTED);
}

// The attribute masks QueryVariableInfo refuses, as the peer sends them, before and after the
// exit-boot-services request.
TEST_P(VarService, QueryVariableInfoRefusesMasksThatNoVariableCanCarry) {
  const struct {
    uint32_t attributes;
    EFI_STATUS boot, runtime;
  } cases[] = {
      {0x40000007, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},  // an undefined bit
      {0x87, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {0x1, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},  // NV alone: no boot-service access
      {0x41, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {0x5, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},  // RT without BS
      {0x3, EFI_SUCCESS, EFI_INVALID_PARAMETER},            // without RT once at runtime
      {0x80, EFI_UNSUPPORTED, EFI_UNSUPPORTED},             // no attribute the service knows
      {0xB, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER},        // hardware-error records
      {0xF, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      {0x17, EFI_UNSUPPORTED, EFI_UNSUPPORTED},  // counter-based authenticated writes
      {0x27, EFI_SUCCESS, EFI_SUCCESS},
      {0x47, EFI_SUCCESS, EFI_SUCCESS},
  };
  platform::VarQueryInfo info;
  for (const auto& c : cases) EXPECT_EQ(Client().QueryVariableInfo(c.attributes, &info), c.boot) << std::hex << c.attributes;
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  for (const auto& c : cases) EXPECT_EQ(Client().QueryVariableInfo(c.attributes, &info), c.runtime) << std::hex << c.attributes;
}

// An enumeration that stood on a boot-only variable when boot services ended cannot go on from
// it: at runtime that name no longer exists, whatever the service remembered of the last answer.
TEST_P(VarService, ABootOnlyNameHandedBackAtRuntimeIsNoLongerAPlaceToGoOnFrom) {
  ASSERT_EQ(Set("BootOnly", NV_BS, Text("b")), EFI_SUCCESS);
  ASSERT_EQ(Set("Runtime", NV_BS_RT, Text("r")), EFI_SUCCESS);
  std::u16string name;
  EFI_GUID guid{};
  do {
    ASSERT_EQ(Client().GetNextVariableName(&name, &guid), EFI_SUCCESS) << "BootOnly is listed at boot";
  } while (name != u"BootOnly");
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Client().GetNextVariableName(&name, &guid), EFI_INVALID_PARAMETER);
}

TEST_P(VarService, EndOfDxeWritesTheErrorFlagAndLocksIt) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  EXPECT_EQ(GetStatus("VarErrorFlag", VAR_ERROR_FLAG_GUID), EFI_NOT_FOUND);
  SignalEndOfDxe();
  uint32_t attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID, &status, &attributes), Bytes{0xFF});
  EXPECT_EQ(attributes, NV_BS_RT);
  EXPECT_EQ(Set("VarErrorFlag", NV_BS_RT, {0x00}, VAR_ERROR_FLAG_GUID), EFI_WRITE_PROTECTED);

  // The first ready-to-boot request finds the end-of-DXE actions done; a later notification
  // runs them again without writing a second flag record.
  size_t records = NvRecords().size();
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  SignalEndOfDxe();
  EXPECT_EQ(NvRecords().size(), records);

  Reboot();
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFF}) << "kept across the reboot";
}

TEST_P(VarService, FirstReadyToBootRunsTheEndOfDxeActions) {
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFF});
  platform::VarProperty property;
  // A refused property shows that the end-of-DXE lock came with the flag, although no end-of-DXE
  // signal was sent.
  EXPECT_EQ(Client().SetProperty(ToName("Mine"), kVendor, property), EFI_ACCESS_DENIED);
}

INSTANTIATE_ON_EVERY_BACKEND(VarService);

}  // namespace
}  // namespace vartest

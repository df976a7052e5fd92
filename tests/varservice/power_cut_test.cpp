// The four-step NV record write under power loss. An update of an existing variable makes six
// storage requests: old record 0x3E, new header (State 0xFF), State 0x7F, name and data,
// State 0x3F, old record deleted. The power goes at one of them; after a reboot over the same
// store the variable must be its old value until the new record is 0x3F, and the new one after.
#include "tests/support/optee_backend.h"
#include "var_service_fixture.h"

#include <algorithm>

namespace vartest {
namespace {

struct CutCase {
  const char* label;
  long request;  // storage request of the update at which the power goes
  ftwtest::CutKind kind;
  bool newValue;          // what the variable reads after the reboot
  uint8_t newRecordState; // state of the new record on the store (0 = no new record written)
};

using PowerCut = OnEveryBackendWith<VarServiceTest, CutCase>;
using PowerCutDuringCreation = OnEveryBackend<VarServiceTest>;

TEST_P(PowerCut, UpdateKeepsTheOldValueUntilTheNewRecordIsLive) {
  SKIP_ON_OPTEE(Kind(), "cuts the power at the partition's storage requests, which OP-TEE turns into RPMB frames (tests/optee cuts at those)");
  const CutCase c = Param();
  ASSERT_EQ(Set("Other", NV_BS_RT, Text("untouched")), EFI_SUCCESS);
  ASSERT_EQ(Set("Cut", NV_BS_RT, Text("old value")), EFI_SUCCESS);

  CutPowerAt(c.request, c.kind);
  // Once the new record is live the update has taken effect: a failure to retire the old record
  // is not reported as a failure of the update (a booted partition stops with the power and gives
  // no answer at all).
  const EFI_STATUS status = Set("Cut", NV_BS_RT, Text("the new value"));
  if (!c.newValue) {
    EXPECT_TRUE(EFI_ERROR(status)) << status;
  }
  EXPECT_TRUE(PowerLost());

  Reboot();
  EXPECT_EQ(Get("Cut"), c.newValue ? Text("the new value") : Text("old value"));
  EXPECT_EQ(Get("Other"), Text("untouched"));
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1].State, c.request == 0 ? 0x3F : 0x3E) << "the old record";
  if (c.newRecordState != 0) {
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].State, c.newRecordState) << "the new record";
  }

  // Enumeration reports the variable once, and the store takes further writes.
  std::vector<platform::VarName> names;
  ASSERT_EQ(platform::ListVariables(Client(), &names), EFI_SUCCESS);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.Guid == kVendor; }), 2);
  ASSERT_EQ(Set("Cut", NV_BS_RT, Text("after")), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get("Cut"), Text("after"));
}

using ftwtest::CutKind;
INSTANTIATE_ON_EVERY_BACKEND_WITH(
    PowerCut,
    ::testing::Values(CutCase{"MarkingTheOldRecord", 0, CutKind::Lost, false, 0},
                      CutCase{"Header", 1, CutKind::Lost, false, 0},
                      CutCase{"TornHeader", 1, CutKind::Torn, false, 0},
                      CutCase{"HeaderValidState", 2, CutKind::Lost, false, 0xFF},
                      CutCase{"NameAndData", 3, CutKind::Lost, false, 0x7F},
                      CutCase{"TornNameAndData", 3, CutKind::Torn, false, 0x7F},
                      CutCase{"LiveState", 4, CutKind::Lost, false, 0x7F},
                      CutCase{"RetiringTheOldRecord", 5, CutKind::Lost, true, 0x3F}));

// A new variable: invisible until its record is 0x3F.
TEST_P(PowerCutDuringCreation, LeavesNoVariableUntilItIsLive) {
  SKIP_ON_OPTEE(Kind(), "cuts the power at the partition's storage requests, which OP-TEE turns into RPMB frames (tests/optee cuts at those)");
  for (long request = 0; request < 4; ++request) {
    CutPowerAt(request, ftwtest::CutKind::Lost);
    EXPECT_TRUE(EFI_ERROR(Set("Fresh", NV_BS_RT, Text("value"))));
    Reboot();
    EXPECT_EQ(GetStatus("Fresh"), EFI_NOT_FOUND) << request;
  }
  ASSERT_EQ(Set("Fresh", NV_BS_RT, Text("value")), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get("Fresh"), Text("value"));
}

INSTANTIATE_ON_EVERY_BACKEND(PowerCutDuringCreation);
INSTANTIATE_ON_FIELD_BACKENDS(PowerCutDuringCreation);

}  // namespace
}  // namespace vartest

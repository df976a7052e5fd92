// Authenticated writes cut short by a power loss at every storage request: after the reboot the
// platform is in one mode or the other with the matching PK, and a private variable either exists
// bound to its creator or is absent with no binding left to stop the next creator.
#include <gtest/gtest.h>

#include "tests/support/optee_backend.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

using authtest::Key;
using authtest::TimeStamp;
using authtest::X509List;

class AuthPowerCutFixture : public SecureBootTest {
 protected:
  // Runs Write once to count its storage requests, then again from the same store with the power
  // cut at each of them (lost and torn), checking After after each reboot.
  template <typename WriteFn, typename CheckFn>
  void AtEveryRequest(WriteFn write, CheckFn after) {
    const Bytes snapshot = StoreBytes();
    long start = StorageRequests();
    ASSERT_EQ(write(), EFI_SUCCESS);
    const long requests = StorageRequests() - start;
    ASSERT_GT(requests, 1);
    for (long cut = 0; cut < requests; ++cut) {
      for (ftwtest::CutKind kind : {ftwtest::CutKind::Lost, ftwtest::CutKind::Torn}) {
        Shutdown();
        WriteStore(0, snapshot);
        Boot();
        CutPowerAt(cut, kind);
        EXPECT_TRUE(EFI_ERROR(write())) << "cut " << cut;
        Reboot();
        after(cut);
      }
    }
  }
};
using AuthPowerCut = OnEveryBackend<AuthPowerCutFixture>;

TEST_P(AuthPowerCut, PkEnrollmentLeavesOneModeOrTheOther) {
  SKIP_ON_OPTEE(Kind(), "cuts the power at the partition's storage requests, which OP-TEE turns into RPMB frames (tests/optee cuts at those)");
  AtEveryRequest(
      [&] {
        return SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2030), X509List({Key("pk").der}), "pk");
      },
      [&](long cut) {
        EFI_STATUS pk = GetStatus("PK", EFI_GLOBAL_VARIABLE);
        ASSERT_TRUE(pk == EFI_SUCCESS || pk == EFI_NOT_FOUND) << cut;
        EXPECT_EQ(Mode("SetupMode"), pk == EFI_SUCCESS ? 0 : 1) << cut;
        EXPECT_EQ(Mode("SecureBoot"), pk == EFI_SUCCESS ? 1 : 0) << cut;
        if (pk == EFI_SUCCESS) {
          EXPECT_EQ(Get("PK", EFI_GLOBAL_VARIABLE), X509List({Key("pk").der})) << cut;
        }
      });
}

TEST_P(AuthPowerCut, PrivateCreationLeavesNoBindingWithoutItsVariable) {
  SKIP_ON_OPTEE(Kind(), "cuts the power at the partition's storage requests, which OP-TEE turns into RPMB frames (tests/optee cuts at those)");
  AtEveryRequest([&] { return SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {1}, "db"); },
                 [&](long cut) {
                   if (GetStatus("Owned") == EFI_SUCCESS) {
                     EXPECT_EQ(Get("Owned"), Bytes{1}) << cut;
                     EXPECT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2031), {2}, "other"),
                               EFI_SECURITY_VIOLATION)
                         << cut;
                   } else {
                     EXPECT_EQ(Get("certdb", CERT_DB_GUID), (Bytes{4, 0, 0, 0})) << cut;
                     EXPECT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {3}, "other"),
                               EFI_SUCCESS)
                         << cut;
                   }
                 });
}

INSTANTIATE_ON_EVERY_BACKEND(AuthPowerCut);
INSTANTIATE_ON_FIELD_BACKENDS(AuthPowerCut);

}  // namespace
}  // namespace sbtest

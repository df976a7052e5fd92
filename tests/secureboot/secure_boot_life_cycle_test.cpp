// The Secure Boot key hierarchy over the MM protocol, from a fresh store in setup mode to user
// mode and back, across reboots.
#include <gtest/gtest.h>

#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

using authtest::FilledHash;
using authtest::Key;
using authtest::Sha256List;
using authtest::TimeStamp;
using authtest::X509List;

constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

using SecureBoot = OnEveryBackend<>;

TEST_P(SecureBoot, LifeCycleFromSetupModeToUserModeAndBack) {
  // A fresh store starts in setup mode.
  EXPECT_EQ(Mode("SetupMode"), 1);
  EXPECT_EQ(Mode("SecureBoot"), 0);
  EXPECT_EQ(Mode("SecureBootEnable", SECURE_BOOT_ENABLE_GUID), -1);
  EXPECT_EQ(Mode("CustomMode", CUSTOM_MODE_GUID), 0);
  EXPECT_EQ(Mode("VendorKeys"), 1);
  EXPECT_EQ(Mode("VendorKeysNv", VENDOR_KEYS_NV_GUID), 1);
  EXPECT_EQ(Get("certdb", CERT_DB_GUID), (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(Get("certdbv", CERT_DB_GUID), (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(Get("SignatureSupport", EFI_GLOBAL_VARIABLE).size(), 64u);

  // KEK and db go in without a check of who signed them; PK must be signed by its own key.
  ASSERT_EQ(SetSigned("KEK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2030), X509List({Key("kek").der}), "other"),
            EFI_SUCCESS);
  ASSERT_EQ(SetSigned("db", kDb, kKeyAttributes, TimeStamp(2030), X509List({Key("db").der}), "other"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2030), X509List({Key("pk").der}), "kek"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mode("SetupMode"), 1);
  ASSERT_EQ(SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2030), X509List({Key("pk").der}), "pk"),
            EFI_SUCCESS);
  EXPECT_EQ(Mode("SetupMode"), 0);
  EXPECT_EQ(Mode("SecureBoot"), 1);
  EXPECT_EQ(Mode("SecureBootEnable", SECURE_BOOT_ENABLE_GUID), 1);

  // In user mode db grows by KEK's or PK's signature only.
  const Bytes firstDb = Get("db", kDb);
  EXPECT_EQ(SetSigned("db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(1)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned("db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(2)}), "pk"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned("db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(3)}), "other"),
            EFI_SECURITY_VIOLATION);
  const Bytes grown = authtest::Concat({firstDb, Sha256List({FilledHash(1)}), Sha256List({FilledHash(2)})});
  EXPECT_EQ(Get("db", kDb), grown);
  // An append of signatures db already holds adds nothing.
  EXPECT_EQ(SetSigned("db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(1)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(Get("db", kDb), grown);

  // A replayed replacement is refused; an append with the stored stamp is not a replacement.
  EXPECT_EQ(SetSigned("db", kDb, kKeyAttributes, TimeStamp(2030), Sha256List({FilledHash(4)}), "kek"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned("db", kDb, kKeyAppend, TimeStamp(2030), Sha256List({FilledHash(5)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(Get("db", kDb), authtest::Concat({grown, Sha256List({FilledHash(5)})}));

  // User mode and the keys survive a reboot.
  const Bytes db = Get("db", kDb);
  Reboot();
  EXPECT_EQ(Mode("SetupMode"), 0);
  EXPECT_EQ(Mode("SecureBoot"), 1);
  EXPECT_EQ(Get("db", kDb), db);
  EXPECT_EQ(Get("PK", EFI_GLOBAL_VARIABLE), X509List({Key("pk").der}));
  EXPECT_EQ(SetSigned("db", kDb, kKeyAttributes, TimeStamp(2030, 6), Sha256List({FilledHash(6)}), "kek"),
            EFI_SECURITY_VIOLATION)
      << "the stored stamp survives too";

  // PK deleted by a PK signature: setup mode again, also after a reboot.
  EXPECT_EQ(SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2032), {}, "kek"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2032), {}, "pk"), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("PK", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  EXPECT_EQ(Mode("SetupMode"), 1);
  EXPECT_EQ(Mode("SecureBoot"), 0);
  EXPECT_EQ(Mode("SecureBootEnable", SECURE_BOOT_ENABLE_GUID), -1);
  EXPECT_EQ(Mode("VendorKeys"), 1) << "every change was signed";
  Reboot();
  EXPECT_EQ(Mode("SetupMode"), 1);
  EXPECT_EQ(Mode("SecureBoot"), 0);
  EXPECT_EQ(Get("db", kDb), db);
}

TEST_P(SecureBoot, TheLayersOwnVariablesAreReadOnlyFromOutside) {
  SignalEndOfDxe();
  for (const char* name : {"certdb", "certdbv"}) {
    EXPECT_NE(SetSigned(name, CERT_DB_GUID, kKeyAttributes, TimeStamp(2030), {8, 0, 0, 0}, "db"), EFI_SUCCESS) << name;
    EXPECT_EQ(Get(name, CERT_DB_GUID), (Bytes{4, 0, 0, 0})) << name;
  }
  EXPECT_NE(SetSigned("VendorKeysNv", VENDOR_KEYS_NV_GUID, 0x23, TimeStamp(2030), {0}, "db"), EFI_SUCCESS);
  EXPECT_EQ(Mode("VendorKeysNv", VENDOR_KEYS_NV_GUID), 1);
}

INSTANTIATE_ON_EVERY_BACKEND(SecureBoot);
INSTANTIATE_ON_FIELD_BACKENDS(SecureBoot);

// In process only: user presence is the test's answer here.
TEST_F(SecureBootTest, CustomModeNeedsPresenceAndEndsWithARestart) {
  EXPECT_EQ(Set("CustomMode", vartest::NV_BS, {1}, CUSTOM_MODE_GUID), EFI_SECURITY_VIOLATION);
  SetPresence(true);
  ASSERT_EQ(Set("CustomMode", vartest::NV_BS, {1}, CUSTOM_MODE_GUID), EFI_SUCCESS);
  // In custom mode with presence PK goes in without its own signature, and the vendor keys are
  // marked as changed for good.
  ASSERT_EQ(SetSigned("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2030), X509List({Key("pk").der}), "other"),
            EFI_SUCCESS);
  EXPECT_EQ(Mode("SetupMode"), 0);
  EXPECT_EQ(Mode("VendorKeys"), 0);
  Reboot();
  EXPECT_EQ(Mode("CustomMode", CUSTOM_MODE_GUID), 0);
  EXPECT_EQ(Mode("VendorKeys"), 0);
  EXPECT_EQ(Mode("VendorKeysNv", VENDOR_KEYS_NV_GUID), 0);
  // Presence alone, without custom mode, signs nothing.
  EXPECT_EQ(SetSigned("KEK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2031), X509List({Key("kek").der}), "other"),
            EFI_SECURITY_VIOLATION);
  // SecureBootEnable = 0 takes effect at the next start.
  ASSERT_EQ(Set("SecureBootEnable", vartest::NV_BS, {0}, SECURE_BOOT_ENABLE_GUID), EFI_SUCCESS);
  EXPECT_EQ(Mode("SecureBoot"), 1);
  Reboot();
  EXPECT_EQ(Mode("SecureBoot"), 0);
  EXPECT_EQ(Mode("SetupMode"), 0);
}

}  // namespace
}  // namespace sbtest

// Private authenticated variables over the MM protocol: bound to their creator, unbound by their
// signed deletion, and a binding whose variable the store lost removed at the next start.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/optee_backend.h"
#include "common/le.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

using authtest::TimeStamp;

using PrivateVariable = OnEveryBackend<>;

TEST_P(PrivateVariable, IsBoundToItsCreator) {
  ASSERT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {1, 2}, "db"), EFI_SUCCESS);
  // After the list's own 4-byte size comes one record: 28 fixed bytes, "Owned" as five UTF-16
  // characters without a terminator (10), and 32 bytes for the signer.
  EXPECT_EQ(Get("certdb", CERT_DB_GUID).size(), 4u + 28 + 10 + 32);
  EXPECT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2031), {3}, "other"),
            EFI_SECURITY_VIOLATION);
  // Attributes 0 with no data ask for deletion; unsigned, that is refused too.
  EXPECT_EQ(Set("Owned", 0, {}), EFI_WRITE_PROTECTED);
  Reboot();
  EXPECT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2031), {3}, "other"),
            EFI_SECURITY_VIOLATION);
  // The 2031 stamp refused under "other" passes under "db", so the signer decided, not the time.
  ASSERT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2031), {3}, "db"), EFI_SUCCESS);
  EXPECT_EQ(Get("Owned"), Bytes{3});
  ASSERT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2032), {}, "db"), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("Owned"), EFI_NOT_FOUND);
  EXPECT_EQ(Get("certdb", CERT_DB_GUID), (Bytes{4, 0, 0, 0}));
  // A stamp older than all the earlier ones passes: the deletion left neither a binding nor a time
  // to beat.
  EXPECT_EQ(SetSigned("Owned", vartest::kVendor, kKeyAttributes, TimeStamp(2020), {4}, "other"), EFI_SUCCESS);
}

TEST_P(PrivateVariable, AStartRemovesTheBindingOfAVariableTheStoreLost) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(SetSigned("Lost", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  ASSERT_EQ(SetSigned("Kept", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  Shutdown();
  // The record of "Lost" is marked deleted behind the partition's back.
  Bytes medium = StoreBytes();
  uint8_t* store = medium.data() + vartest::kVolumeHeaderLength;
  bool marked = false;
  for (size_t at = 28; at + 60 <= 0x3FB8 && common::ReadLe16(store + at) == 0x55AA;) {
    uint32_t nameSize = common::ReadLe32(store + at + 36);
    uint32_t dataSize = common::ReadLe32(store + at + 40);
    if (store[at + 2] == 0x3F && nameSize == sizeof(u"Lost") && std::memcmp(store + at + 60, u"Lost", nameSize) == 0) {
      store[at + 2] = 0x3C;
      marked = true;
    }
    at = (at + 60 + nameSize + dataSize + 3) & ~size_t{3};
  }
  ASSERT_TRUE(marked);
  WriteStore(0, medium);
  Boot();
  EXPECT_EQ(GetStatus("Lost"), EFI_NOT_FOUND);
  EXPECT_EQ(Get("certdb", CERT_DB_GUID).size(), 4u + 28 + 8 + 32) << "only Kept's binding is left";
  EXPECT_EQ(SetSigned("Lost", vartest::kVendor, kKeyAttributes, TimeStamp(2030), {2}, "other"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned("Kept", vartest::kVendor, kKeyAttributes, TimeStamp(2031), {2}, "other"),
            EFI_SECURITY_VIOLATION);
}

INSTANTIATE_ON_EVERY_BACKEND(PrivateVariable);
INSTANTIATE_ON_FIELD_BACKENDS(PrivateVariable);

}  // namespace
}  // namespace sbtest

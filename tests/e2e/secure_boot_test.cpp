// The Secure Boot key hierarchy on the real partition.fv, whose VarService image carries its own
// freestanding copy of the cryptographic library: setup mode, PK enrolled signed by itself, db
// grown by KEK's and PK's signatures, PK removed by its own signature, and a reboot in between.
#include <gtest/gtest.h>

#include "real_partition_fixture.h"
#include "support/auth_payloads.h"

namespace e2e {
namespace {

using authtest::Key;
using authtest::Sha256List;
using authtest::FilledHash;
using authtest::TimeStamp;
using authtest::X509List;

constexpr uint32_t kKey = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kKeyAppend = kKey | EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

class RealSecureBoot : public RealPartitionTest {
 protected:
  EFI_STATUS SetSigned(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const EFI_TIME& time,
                       const Bytes& payload, const std::string& signer) {
    authtest::SignOptions options;
    options.signers = {&Key(signer)};
    return Set(name, attributes, authtest::SignedRequest(name, guid, attributes, time, payload, options), guid);
  }
  int Mode(const std::u16string& name, const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    EFI_STATUS status = EFI_SUCCESS;
    Bytes value = Get(name, guid, &status);
    return status == EFI_SUCCESS && value.size() == 1 ? value[0] : -1;
  }
};

TEST_F(RealSecureBoot, KeyHierarchyLifeCycle) {
  EXPECT_EQ(Mode(u"SetupMode"), 1);
  EXPECT_EQ(Mode(u"SecureBoot"), 0);
  ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kKey, TimeStamp(2030), X509List({Key("kek").der}), "kek"),
            EFI_SUCCESS);
  ASSERT_EQ(SetSigned(u"db", kDb, kKey, TimeStamp(2030), X509List({Key("db").der}), "db"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kKey, TimeStamp(2030), X509List({Key("pk").der}), "other"),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kKey, TimeStamp(2030), X509List({Key("pk").der}), "pk"),
            EFI_SUCCESS);
  EXPECT_EQ(Mode(u"SetupMode"), 0);
  EXPECT_EQ(Mode(u"SecureBoot"), 1);

  EXPECT_EQ(SetSigned(u"db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(1)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(2)}), "pk"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", kDb, kKeyAppend, TimeStamp(2031), Sha256List({FilledHash(3)}), "other"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"db", kDb, kKey, TimeStamp(2030), Sha256List({FilledHash(4)}), "kek"), EFI_SECURITY_VIOLATION);
  const Bytes db = authtest::Concat({X509List({Key("db").der}), Sha256List({FilledHash(1)}), Sha256List({FilledHash(2)})});
  EXPECT_EQ(Get(u"db", kDb), db);

  ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
  EXPECT_EQ(Mode(u"SetupMode"), 0);
  EXPECT_EQ(Mode(u"SecureBoot"), 1);
  EXPECT_EQ(Get(u"db", kDb), db);

  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kKey, TimeStamp(2032), {}, "pk"), EFI_SUCCESS);
  EXPECT_EQ(Mode(u"SetupMode"), 1);
  EXPECT_EQ(Mode(u"SecureBoot"), 0);
  ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
  EXPECT_EQ(Mode(u"SetupMode"), 1);
  EXPECT_EQ(GetStatus(u"PK", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
}

TEST_F(RealSecureBoot, PrivateVariableIsBoundToItsCreator) {
  ASSERT_EQ(SetSigned(u"Owned", kVendor, kKey, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"Owned", kVendor, kKey, TimeStamp(2031), {2}, "other"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"Owned", kVendor, kKey, TimeStamp(2031), {2}, "db"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Owned"), Bytes{2});
}

}  // namespace
}  // namespace e2e

// The Secure Boot content of a current machine on the field geometry: a PK, three KEKs, five db
// certificates and a dbx of 431 hashes and three certificates, of the sizes platforms ship (keys
// made by tests/fixtures/make-field-keys with openssl at test time). It enrolls in setup mode,
// SecureBoot is 1 after PK, the usual signed updates land, and a dbx update survives a power cut
// at every one of its writes. On the default geometry the same dbx is refused and nothing of it
// is written.
#include "secure_boot_fixture.h"
#include "support/field_keys.h"
#include "support/signing.h"

namespace sbtest {
namespace {

using authtest::Sha256List;
using authtest::TestKey;
using authtest::TimeStamp;
using authtest::X509List;
using testbackends::Backend;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kOsVendor = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

using authtest::FieldKeys;

const FieldKeys& Keys() { return authtest::FieldKeySet(); }

Bytes CertificateLists(const std::vector<TestKey>& keys) { return authtest::CertificateLists(keys, kOsVendor); }

// Count distinct SHA-256 values, the First-th on.
Bytes Hashes(size_t First, size_t Count) {
  std::vector<Bytes> hashes;
  for (size_t i = First; i < First + Count; ++i) {
    Bytes h(32);
    for (size_t b = 0; b < 32; ++b) h[b] = static_cast<uint8_t>((i * 131 + b * 17 + (i >> 8)) ^ (b << 3));
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    hashes.push_back(h);
  }
  return Sha256List(hashes, kOsVendor);
}

Bytes Dbx431() {
  Bytes dbx = Hashes(0, 431);
  const Bytes certs = CertificateLists(Keys().Dbx);
  dbx.insert(dbx.end(), certs.begin(), certs.end());
  return dbx;
}

Bytes Joined(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

class FieldKeySetFixture : public SecureBootTest {
 protected:
  Bytes Signed(const std::string& name, const EFI_GUID& guid, uint32_t attributes, const EFI_TIME& time,
               const Bytes& payload, const TestKey& signer) {
    authtest::SignOptions options;
    options.signers = {&signer};
    return authtest::SignedRequest(platform::ToName(name), guid, attributes, time, payload, options);
  }
  EFI_STATUS SetBy(const std::string& name, const EFI_GUID& guid, uint32_t attributes, const EFI_TIME& time,
                   const Bytes& payload, const TestKey& signer) {
    return Set(name, attributes, Signed(name, guid, attributes, time, payload, signer), guid);
  }
  // Setup mode: db, dbx and KEK (signed by any key then), then PK, signed by itself.
  void Enroll() {
    const FieldKeys& k = Keys();
    ASSERT_EQ(SetBy("db", kDb, kKeyAttributes, TimeStamp(2026), CertificateLists(k.Db), k.Kek[2]), EFI_SUCCESS);
    ASSERT_EQ(SetBy("dbx", kDb, kKeyAttributes, TimeStamp(2026), Dbx431(), k.Kek[2]), EFI_SUCCESS);
    ASSERT_EQ(SetBy("KEK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2026), CertificateLists(k.Kek), k.Pk),
              EFI_SUCCESS);
    ASSERT_EQ(SetBy("PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, TimeStamp(2026), CertificateLists({k.Pk}), k.Pk),
              EFI_SUCCESS);
  }
};
using FieldKeySet = vartest::OnEveryBackend<FieldKeySetFixture>;
using DefaultGeometryKeySet = vartest::OnEveryBackend<FieldKeySetFixture>;

TEST_P(FieldKeySet, EnrollsInSetupModeAndTakesTheUsualSignedUpdates) {
  const FieldKeys& k = Keys();
  EXPECT_EQ(Mode("SetupMode"), 1);
  Enroll();
  EXPECT_EQ(Mode("SetupMode"), 0);
  EXPECT_EQ(Mode("SecureBoot"), 1);
  const Bytes dbx = Dbx431();
  ASSERT_GT(dbx.size(), 24000u) << "a dbx of today's size";
  EXPECT_EQ(Get("dbx", kDb), dbx);
  EXPECT_EQ(Get("db", kDb), CertificateLists(k.Db));
  EXPECT_EQ(Get("KEK", EFI_GLOBAL_VARIABLE), CertificateLists(k.Kek));

  // The updates an operating system applies: KEK-signed dbx and db appends, a PK-signed KEK append.
  const Bytes dbxUpdate = Hashes(431, 10);
  ASSERT_EQ(SetBy("dbx", kDb, kKeyAppend, TimeStamp(2027), dbxUpdate, k.Kek[1]), EFI_SUCCESS);
  const Bytes dbUpdate = Hashes(5000, 1);
  ASSERT_EQ(SetBy("db", kDb, kKeyAppend, TimeStamp(2027), dbUpdate, k.Kek[0]), EFI_SUCCESS);
  const Bytes kekUpdate = X509List({k.Db[0].der}, kOsVendor);
  ASSERT_EQ(SetBy("KEK", EFI_GLOBAL_VARIABLE, kKeyAppend, TimeStamp(2027), kekUpdate, k.Pk), EFI_SUCCESS);
  // A second dbx update, and one the wrong key signed.
  const Bytes second = Hashes(441, 10);
  ASSERT_EQ(SetBy("dbx", kDb, kKeyAppend, TimeStamp(2028), second, k.Kek[0]), EFI_SUCCESS);
  EXPECT_EQ(SetBy("dbx", kDb, kKeyAppend, TimeStamp(2029), Hashes(451, 10), k.Db[1]), EFI_SECURITY_VIOLATION);

  Reboot();
  EXPECT_EQ(Mode("SecureBoot"), 1);
  EXPECT_EQ(Get("dbx", kDb), Joined(Joined(dbx, dbxUpdate), second));
  EXPECT_EQ(Get("db", kDb), Joined(CertificateLists(k.Db), dbUpdate));
  EXPECT_EQ(Get("KEK", EFI_GLOBAL_VARIABLE), Joined(CertificateLists(k.Kek), kekUpdate));
  EXPECT_EQ(Get("PK", EFI_GLOBAL_VARIABLE), CertificateLists({k.Pk}));

  // Twenty boot options and their order beside it, and a quarter of the store still free.
  Bytes order;
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", i);
    Bytes option(120, static_cast<uint8_t>(i));
    ASSERT_EQ(Set(name, vartest::NV_BS_RT, option, EFI_GLOBAL_VARIABLE), EFI_SUCCESS) << name;
    order.push_back(static_cast<uint8_t>(i));
    order.push_back(0);
  }
  ASSERT_EQ(Set("BootOrder", vartest::NV_BS_RT, order, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  platform::VarQueryInfo info;
  ASSERT_EQ(Client().QueryVariableInfo(vartest::NV_BS_RT, &info), EFI_SUCCESS);
  EXPECT_GT(info.RemainingVariableStorageSize * 4, info.MaximumVariableStorageSize) << "a quarter of the store free";
}

// The power goes at every storage request of a KEK-signed dbx append of ten hashes to the
// 431-entry dbx (lost and torn): after the reboot dbx is its old or its new value, everything
// else is as it was, and the append then lands.
TEST_P(FieldKeySet, ADbxAppendSurvivesAPowerCutAtEveryWrite) {
  const FieldKeys& k = Keys();
  Enroll();
  // Crowd the store so that the append compacts it, as an update of a store in use does.
  for (uint8_t round = 0; round < 40; ++round) ASSERT_EQ(Set("Churn", vartest::NV_BS_RT, Bytes(3000, round)), EFI_SUCCESS);
  const Bytes oldDbx = Get("dbx", kDb);
  const Bytes request = Signed("dbx", kDb, kKeyAppend, TimeStamp(2027), Hashes(431, 10), k.Kek[0]);
  const Bytes newDbx = Joined(oldDbx, Hashes(431, 10));
  Shutdown();
  const Bytes snapshot = StoreBytes();
  Boot();
  const long start = StorageRequests();
  ASSERT_EQ(Set("dbx", kKeyAppend, request, kDb), EFI_SUCCESS);
  const long requests = StorageRequests() - start;
  ASSERT_GT(requests, 2);

  int sawOld = 0, sawNew = 0;
  for (long cut = 0; cut < requests; ++cut) {
    for (ftwtest::CutKind kind : {ftwtest::CutKind::Lost, ftwtest::CutKind::Torn}) {
      SCOPED_TRACE("cut at request " + std::to_string(cut) + (kind == ftwtest::CutKind::Torn ? " (torn)" : ""));
      Shutdown();
      WriteStore(0, snapshot);
      Boot();
      CutPowerAt(cut, kind);
      (void)Set("dbx", kKeyAppend, request, kDb);
      Reboot();
      const Bytes dbx = Get("dbx", kDb);
      ASSERT_TRUE(dbx == oldDbx || dbx == newDbx);
      (dbx == oldDbx ? sawOld : sawNew)++;
      EXPECT_EQ(Get("db", kDb), CertificateLists(k.Db));
      EXPECT_EQ(Get("KEK", EFI_GLOBAL_VARIABLE), CertificateLists(k.Kek));
      EXPECT_EQ(Get("Churn"), Bytes(3000, 39));
      EXPECT_EQ(Mode("SecureBoot"), 1);
      if (dbx == oldDbx) {
        ASSERT_EQ(Set("dbx", kKeyAppend, request, kDb), EFI_SUCCESS);
      }
      EXPECT_EQ(Get("dbx", kDb), newDbx);
    }
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// The default geometry cannot hold today's dbx: its request is larger than the largest the
// partition takes (so the normal world's driver refuses it with EFI_INVALID_PARAMETER before
// sending it, as spvar enroll does), a message sent all the same is not answered, and not one
// byte of it reaches the store.
TEST_P(DefaultGeometryKeySet, TheDbxIsRefusedAndNothingOfItWritten) {
  const FieldKeys& k = Keys();
  ASSERT_EQ(SetBy("db", kDb, kKeyAttributes, TimeStamp(2026), CertificateLists(k.Db), k.Kek[2]), EFI_SUCCESS);
  uint64_t ceiling = 0;
  ASSERT_EQ(Client().GetPayloadSize(&ceiling), EFI_SUCCESS);
  const Bytes request = Signed("dbx", kDb, kKeyAttributes, TimeStamp(2026), Dbx431(), k.Kek[2]);
  EXPECT_GT(36 + 8 + request.size(), ceiling);
  // OP-TEE keeps the store's bytes encrypted in its RPMB file system: there the answers alone show
  // that nothing was written.
  const bool seesStore = Kind() != ::testbackends::Backend::Optee;
  const Bytes before = seesStore ? StoreBytes() : Bytes{};
  const long requests = seesStore ? StorageRequests() : 0;
  const EFI_STATUS status = Set("dbx", kKeyAttributes, request, kDb);
  EXPECT_TRUE(EFI_ERROR(status)) << std::hex << status;
  if (seesStore) {
    EXPECT_EQ(StorageRequests(), requests) << "no storage request";
    EXPECT_TRUE(StoreBytes() == before);
  }
  EXPECT_EQ(GetStatus("dbx", kDb), EFI_NOT_FOUND);
  EXPECT_EQ(Mode("SetupMode"), 1);
}

INSTANTIATE_TEST_SUITE_P(Field, FieldKeySet, ::testing::ValuesIn(testbackends::FieldBackends()),
                         [](const auto& info) { return testbackends::BackendName(info.param); });
INSTANTIATE_TEST_SUITE_P(Default, DefaultGeometryKeySet, ::testing::ValuesIn(vartest::AllBackends()),
                         [](const auto& info) { return testbackends::BackendName(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FieldKeySet);

}  // namespace
}  // namespace sbtest

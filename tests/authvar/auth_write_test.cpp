// Time-based authenticated writes of the Secure Boot key variables, with keys and signatures made
// by the openssl tool: which signer each variable needs in which mode, the descriptor rules, and
// the mode changes PK brings.
#include <gtest/gtest.h>

#include "auth_layer_fixture.h"
#include "authvar/auth_var_state.h"
#include "authvar/auth_write.h"
#include "authvar/secure_boot_mode.h"
#include "common/le.h"
#include "efi_signature.h"

namespace authtest {
namespace {

class KeyWrites : public AuthLayerTest {
 protected:
  void SetUp() override {
    AuthLayerTest::SetUp();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  // Enrolls KEK and db directly (setup mode), then PK signed by its own key.
  void EnrollAll() {
    ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("kek").der}), "kek"),
              EFI_SUCCESS);
    ASSERT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv, TimeStamp(2030), X509List({Key("db").der}),
                        "db"),
              EFI_SUCCESS);
    ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("pk").der}), "pk"),
              EFI_SUCCESS);
  }
  Bytes Db() const { return store_.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->data; }
};

TEST_F(KeyWrites, SecureBootLifeCycle) {
  EnrollAll();
  EXPECT_EQ(ByteOf(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 1);
  EXPECT_EQ(ByteOf(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), 1);
  // PK written without a signature check would count as a vendor-key change; this one was signed.
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1);

  const EFI_GUID db = EFI_IMAGE_SECURITY_DATABASE_GUID;
  Bytes before = Db();
  EXPECT_EQ(SetSigned(u"db", db, kAuthAppend, TimeStamp(2031), Sha256List({FilledHash(1)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", db, kAuthAppend, TimeStamp(2031), Sha256List({FilledHash(2)}), "pk"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", db, kAuthAppend, TimeStamp(2031), Sha256List({FilledHash(3)}), "other"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Db(), Concat({before, Sha256List({FilledHash(1)}), Sha256List({FilledHash(2)})}));

  // Replacing needs a newer stamp; appending does not.
  Bytes replay = Signed(u"db", db, kAuthNv, TimeStamp(2030), Sha256List({FilledHash(4)}), "kek");
  EXPECT_EQ(Set(u"db", db, kAuthNv, replay), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"db", db, kAuthAppend, TimeStamp(2030), Sha256List({FilledHash(5)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", db, kAuthNv, TimeStamp(2032), Sha256List({FilledHash(6)}), "kek"), EFI_SUCCESS);
  EXPECT_EQ(Db(), Sha256List({FilledHash(6)}));

  // PK deleted by a PK signature: back to setup mode.
  EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2033), {}, "other"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2033), {}, "pk"), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"PK", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(ByteOf(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(store_.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), nullptr);
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1);
}

TEST_F(KeyWrites, UserModeSurvivesARestart) {
  EnrollAll();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(var::SetupModeValue(), 0u);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 1);
  EXPECT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), X509List({Key("other").der}), "kek"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), X509List({Key("other").der}), "pk"),
            EFI_SUCCESS);
}

TEST_F(KeyWrites, PkInSetupModeMustBeSignedByTheKeyItCarries) {
  EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("pk").der}), "other"),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(var::SetupModeValue(), 1u);
  EXPECT_EQ(store_.Get(u"PK", EFI_GLOBAL_VARIABLE), nullptr);
  // The signer must be carried inside the signed data: a bare signature over the right bytes by
  // the right key, without its certificate, does not verify.
  SignOptions withoutCert;
  withoutCert.signers = {&Key("pk")};
  withoutCert.includeSignerCerts = false;
  Bytes payload = X509List({Key("pk").der});
  EXPECT_EQ(Set(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv,
                SignedRequest(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), payload, withoutCert)),
            EFI_SECURITY_VIOLATION);
}

TEST_F(KeyWrites, MalformedKeyValuesAreRefused) {
  struct Case {
    const char* what;
    std::u16string name;
    EFI_GUID guid;
    Bytes payload;
  };
  const Case cases[] = {
      {"EC certificate", u"KEK", EFI_GLOBAL_VARIABLE, X509List({Key("ec").der})},
      {"spare bytes", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Concat({Sha256List({FilledHash(1)}), Bytes{0, 0, 0}})},
      {"SHA-256 list of 32-byte signatures", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_SHA256_GUID, 32, {Bytes(32, 1)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetSigned(c.name, c.guid, kAuthNv, TimeStamp(2030), c.payload, "kek"), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(store_.Get(c.name, c.guid), nullptr) << c.what;
  }
  // A PK with a second signature in another list, signed by the certificate it carries.
  Bytes twoLists = Concat({X509List({Key("pk").der}), Sha256List({FilledHash(2)})});
  EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), twoLists, "pk"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::SetupModeValue(), 1u);
  // The same rule holds on the unsigned path of custom mode, for two signatures in one list.
  store_.Put(u"CustomMode", CUSTOM_MODE_GUID, 0x03, {1});
  SetPresence(true);
  EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), Sha256List({FilledHash(1), FilledHash(2)}),
                      "other"),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_.Get(u"PK", EFI_GLOBAL_VARIABLE), nullptr);
}

TEST_F(KeyWrites, KeyVariablesNeedNonVolatileTimeBasedAttributes) {
  for (UINT32 attributes : {0x07u, 0x26u}) {
    EXPECT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, attributes, X509List({Key("kek").der})), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, Sha256List({FilledHash(1)})),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(store_.Updates().size() > 0);
  EXPECT_EQ(store_.Get(u"KEK", EFI_GLOBAL_VARIABLE), nullptr);
}

// Descriptors that a signature cannot make acceptable, each a mutation of a correctly signed KEK
// update in user mode.
TEST_F(KeyWrites, DescriptorRulesComeBeforeTheSignature) {
  EnrollAll();
  struct Case {
    const char* what;
    UINTN offset;
    Bytes bytes;
  };
  const Case cases[] = {
      {"TimeZone unspecified (0x07FF)", 12, {0xFF, 0x07}},
      {"Nanosecond set", 8, {1, 0, 0, 0}},
      {"Pad1 set", 7, {1}},
      {"Daylight set", 14, {1}},
      {"certificate type 0x0002", AUTH2_CERT_TYPE_OFFSET, {0x02, 0x00}},
      {"CertType not PKCS#7", AUTH2_CERT_TYPE_GUID_OFFSET, {0x00}},
      {"digest algorithm not SHA-256", AUTH2_CERT_DATA_OFFSET + 21, {0x02}},
  };
  Bytes payload = X509List({Key("other").der});
  Bytes good = Signed(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), payload, "pk");
  for (const Case& c : cases) {
    Bytes request = good;
    std::copy(c.bytes.begin(), c.bytes.end(), request.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, request), EFI_SECURITY_VIOLATION) << c.what;
  }
  // A full ContentInfo where bare SignedData belongs fails the digest-algorithm check.
  EXPECT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv,
                Signed(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), payload, "pk", SignedDataForm::ContentInfo)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(store_.Get(u"KEK", EFI_GLOBAL_VARIABLE)->data, X509List({Key("kek").der}));
  EXPECT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, good), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"KEK", EFI_GLOBAL_VARIABLE)->data, payload);
}

// The time stamp of a signed write may set the date and the time only. Each request here is
// signed over its own stamp, so the signature holds and only the field check can refuse it.
TEST_F(KeyWrites, ATimeStampWithMoreThanDateAndTimeIsRefusedThoughSigned) {
  EnrollAll();
  struct Case {
    const char* what;
    void (*set)(EFI_TIME&);
  };
  const Case cases[] = {
      {"Pad1", [](EFI_TIME& t) { t.Pad1 = 1; }},
      {"Nanosecond", [](EFI_TIME& t) { t.Nanosecond = 1; }},
      {"TimeZone", [](EFI_TIME& t) { t.TimeZone = 60; }},
      {"TimeZone unspecified (0x07FF)", [](EFI_TIME& t) { t.TimeZone = 0x07FF; }},
      {"Daylight", [](EFI_TIME& t) { t.Daylight = 1; }},
      {"Pad2", [](EFI_TIME& t) { t.Pad2 = 1; }},
  };
  const Bytes kek = X509List({Key("kek").der});
  UINT16 year = 2031;
  for (const Case& c : cases) {
    EFI_TIME stamp = TimeStamp(year++);
    c.set(stamp);
    EXPECT_EQ(Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv,
                  Signed(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, stamp, X509List({Key("other").der}), "pk")),
              EFI_SECURITY_VIOLATION)
        << c.what;
    EXPECT_EQ(store_.Get(u"KEK", EFI_GLOBAL_VARIABLE)->data, kek) << c.what;
  }
  // The same request with a clean stamp, later than all of them, is taken.
  EXPECT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(year), X509List({Key("other").der}), "pk"),
            EFI_SUCCESS);
}

// PK holds one signature at most: an append to it is refused even when PK signs it, and PK keeps
// its one certificate.
TEST_F(KeyWrites, AnAppendToPkIsRefusedWhoeverSignsIt) {
  EnrollAll();
  const Bytes pk = store_.Get(u"PK", EFI_GLOBAL_VARIABLE)->data;
  for (const char* signer : {"pk", "other"}) {
    EXPECT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthAppend, TimeStamp(2031), X509List({Key("other").der}), signer),
              EFI_SECURITY_VIOLATION)
        << signer;
    EXPECT_EQ(store_.Get(u"PK", EFI_GLOBAL_VARIABLE)->data, pk) << signer;
  }
  EXPECT_EQ(var::SetupModeValue(), 0u) << "still in user mode";
}

TEST_F(KeyWrites, DatabaseSignedByKekNeedsAnX509Kek) {
  EnrollAll();
  // Replace KEK (signed by PK) by a value with hashes only.
  ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), Sha256List({FilledHash(9)}), "pk"),
            EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthAppend, TimeStamp(2031),
                      Sha256List({FilledHash(1)}), "kek"),
            EFI_SECURITY_VIOLATION);
}

// A database update tries PK as its signer, then each KEK certificate; a private variable update
// lists the signers, then checks the signature. Either way the signed data is parsed once, and
// nothing of it is kept once the request has answered.
TEST_F(KeyWrites, ARequestParsesItsSignedDataOnceHoweverManySignersItTries) {
  EnrollAll();
  ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthAppend, TimeStamp(2030), X509List({Key("other").der}), "pk"),
            EFI_SUCCESS);
  const var::REQUEST_SIGNATURE& signature = var::CurrentAuthVarState()->Signature;
  struct Case {
    const char* signer;
    EFI_STATUS expected;
  };
  // "pk": the first attempt verifies; "kek": PK refuses, the first KEK certificate verifies;
  // "other": the second one does; "db": every attempt refuses.
  const Case cases[] = {
      {"pk", EFI_SUCCESS}, {"kek", EFI_SUCCESS}, {"other", EFI_SUCCESS}, {"db", EFI_SECURITY_VIOLATION}};
  UINT8 fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    EXPECT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthAppend, TimeStamp(2030),
                        Sha256List({FilledHash(fill++)}), c.signer),
              c.expected);
    EXPECT_EQ(signature.Parses, 1u);
    EXPECT_FALSE(signature.Held);
    EXPECT_EQ(signature.Pkcs7, nullptr);
    EXPECT_EQ(signature.Depth, 0u);
  }
  EXPECT_EQ(SetSigned(u"Private", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"Private", kVendor, kAuthNv, TimeStamp(2031), {2}, "db"), EFI_SUCCESS);
  EXPECT_EQ(signature.Parses, 1u);
  EXPECT_EQ(SetSigned(u"Private", kVendor, kAuthNv, TimeStamp(2032), {3}, "other"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(ByteOf(u"Private", kVendor), 2);
  EXPECT_FALSE(signature.Held);
}

// What a KEK certificate anchors: a certificate it issued, and signatures of its own key whatever
// its validity period says.
TEST_F(KeyWrites, KekCertificatesAnchorWhatTheyIssuedAndOutOfDateKeys) {
  ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("intermediate").der}),
                      "kek"),
            EFI_SUCCESS);
  for (const char* key : {"expired", "notyet"}) {
    ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthAppend, TimeStamp(2030), X509List({Key(key).der}), "kek"),
              EFI_SUCCESS);
  }
  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("pk").der}), "pk"),
            EFI_SUCCESS);
  struct Case {
    const char* signer;
    EFI_STATUS expected;
  };
  const Case cases[] = {{"leaf", EFI_SUCCESS},    {"expired", EFI_SUCCESS}, {"notyet", EFI_SUCCESS},
                        {"root", EFI_SECURITY_VIOLATION}, {"other", EFI_SECURITY_VIOLATION}};
  UINT8 fill = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthAppend, TimeStamp(2030),
                        Sha256List({FilledHash(fill++)}), c.signer),
              c.expected)
        << c.signer;
  }
}

TEST_F(KeyWrites, DirectWritesOutsideSetupModeMarkTheVendorKeysOnce) {
  std::size_t startWrites = store_.UpdatesOf(u"VendorKeysNv");  // the start-up created it
  ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("kek").der}), "other"),
            EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1);  // setup mode: no change of vendor keys
  EXPECT_EQ(store_.UpdatesOf(u"VendorKeysNv"), startWrites);

  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2030), X509List({Key("pk").der}), "pk"),
            EFI_SUCCESS);
  // Custom mode needs presence to be set and to be used.
  EXPECT_EQ(Set(u"CustomMode", CUSTOM_MODE_GUID, 0x03, {1}), EFI_SECURITY_VIOLATION);
  SetPresence(true);
  ASSERT_EQ(Set(u"CustomMode", CUSTOM_MODE_GUID, 0x03, {1}), EFI_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthAppend, TimeStamp(2030), Sha256List({FilledHash(UINT8(i))}),
                        "other"),
              EFI_SUCCESS);
  }
  EXPECT_EQ(ByteOf(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), 0);
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(store_.UpdatesOf(u"VendorKeysNv"), startWrites + 1);

  // Without presence custom mode gives nothing: the unknown signer is refused again.
  SetPresence(false);
  EXPECT_EQ(SetSigned(u"KEK", EFI_GLOBAL_VARIABLE, kAuthAppend, TimeStamp(2030), Sha256List({FilledHash(7)}),
                      "other"),
            EFI_SECURITY_VIOLATION);
  // PK removed directly in custom mode: back to setup mode.
  SetPresence(true);
  ASSERT_EQ(SetSigned(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, TimeStamp(2031), {}, "other"), EFI_SUCCESS);
  EXPECT_EQ(var::SetupModeValue(), 1u);
}

TEST_F(KeyWrites, AFailedDirectDatabaseWriteIsNotRepeated) {
  ASSERT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv, TimeStamp(2030),
                      Sha256List({FilledHash(1), FilledHash(2)}), "db"),
            EFI_SUCCESS);
  store_.FailUpdatesOf(u"db", EFI_OUT_OF_RESOURCES);
  std::size_t before = store_.UpdatesOf(u"db");
  // The merge shortens this payload in place before the write fails.
  EXPECT_EQ(SetSigned(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthAppend, TimeStamp(2030),
                      Sha256List({FilledHash(2), FilledHash(3)}), "db"),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store_.UpdatesOf(u"db"), before + 1);
}

}  // namespace
}  // namespace authtest

namespace authtest {
namespace {

// The first of year, month, day, hour, minute, second that differs decides; the rest of EFI_TIME
// takes no part.
TEST(TimeStampOrder, FirstDifferingFieldDecides) {
  const EFI_TIME base = TimeStamp(2030, 6, 15, 12, 30, 30);
  struct Case {
    const char* what;
    EFI_TIME newer;
    bool later;
  };
  auto with = [&](auto change) {
    EFI_TIME t = base;
    change(t);
    return t;
  };
  const Case cases[] = {
      {"equal", base, false},
      {"a second later", with([](EFI_TIME& t) { t.Second = 31; }), true},
      {"a minute later, seconds smaller", with([](EFI_TIME& t) { t.Minute = 31; t.Second = 0; }), true},
      {"an hour earlier, minutes larger", with([](EFI_TIME& t) { t.Hour = 11; t.Minute = 59; }), false},
      {"a day later, hours smaller", with([](EFI_TIME& t) { t.Day = 16; t.Hour = 0; }), true},
      {"a month earlier, days larger", with([](EFI_TIME& t) { t.Month = 5; t.Day = 31; }), false},
      {"a year later, months smaller", with([](EFI_TIME& t) { t.Year = 2031; t.Month = 1; }), true},
      {"a year earlier, all else larger", with([](EFI_TIME& t) { t.Year = 2029; t.Month = 12; t.Second = 59; }), false},
      {"only the nanoseconds later", with([](EFI_TIME& t) { t.Nanosecond = 5; }), false},
      {"only the time zone differs", with([](EFI_TIME& t) { t.TimeZone = -60; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(var::IsLaterTime(base, c.newer), c.later) << c.what;
}

}  // namespace
}  // namespace authtest

// Start-up of the authenticated-variable layer and the Secure Boot mode variables it keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "auth_layer_fixture.h"
#include "authvar/secure_boot_mode.h"

namespace authtest {
namespace {

constexpr UINT32 kBootRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The little-endian list size counts its own four bytes, so a database without entries holds the
// value 4.
const Bytes kEmptyDb = {4, 0, 0, 0};

using ModeStart = AuthLayerTest;

// Nothing is put into the store first, so each variable checked here was created by Start itself.
TEST_F(ModeStart, FreshStoreStartsInSetupMode) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(support_);
  struct Expected {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes value;
  };
  // 0x27 is non-volatile, boot service, runtime and time-based authenticated access. 0x26 is the
  // same without non-volatile, and 0x23 is the same without runtime.
  const Expected expected[] = {
      {u"SetupMode", EFI_GLOBAL_VARIABLE, kBootRuntime, {1}},
      {u"SecureBoot", EFI_GLOBAL_VARIABLE, kBootRuntime, {0}},
      {u"CustomMode", CUSTOM_MODE_GUID, kNvBoot, {0}},
      {u"VendorKeysNv", VENDOR_KEYS_NV_GUID, 0x23, {1}},
      {u"VendorKeys", EFI_GLOBAL_VARIABLE, kBootRuntime, {1}},
      {u"certdb", CERT_DB_GUID, 0x27, kEmptyDb},
      {u"certdbv", CERT_DB_GUID, 0x26, kEmptyDb},
      {u"SignatureSupport", EFI_GLOBAL_VARIABLE, kBootRuntime,
       Concat({GuidBytes(EFI_CERT_SHA1_GUID), GuidBytes(EFI_CERT_SHA256_GUID), GuidBytes(EFI_CERT_RSA2048_GUID),
               GuidBytes(EFI_CERT_X509_GUID)})},
  };
  for (const Expected& e : expected) {
    const FakeAuthStore::Variable* v = store_.Get(e.name, e.guid);
    // An ASSERT, because the next lines dereference v. The names are ASCII, so narrowing them
    // character by character is enough for the message.
    ASSERT_NE(v, nullptr) << std::string(e.name.begin(), e.name.end());
    EXPECT_EQ(v->attributes, e.attributes) << std::string(e.name.begin(), e.name.end());
    EXPECT_EQ(v->data, e.value) << std::string(e.name.begin(), e.name.end());
  }
  // Without a PK the start creates no switch for Secure Boot.
  EXPECT_EQ(store_.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), nullptr);
  EXPECT_EQ(var::SetupModeValue(), 1u);
}

struct PkStartCase {
  const char* what;
  int storedEnable;  // -1: SecureBootEnable missing
  int secureBoot;
  int enableAfter;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's text
// instead of its raw bytes.
void PrintTo(const PkStartCase& c, std::ostream* os) { *os << c.what; }

class PkPresentStart : public AuthLayerTest, public ::testing::WithParamInterface<PkStartCase> {};

// PK goes straight into the map before Start, so the layer finds it already enrolled and comes up
// with SetupMode 0. SecureBoot then follows SecureBootEnable: a missing switch is created as 1,
// and a stored 0 or 1 is kept and copied.
TEST_P(PkPresentStart, DerivesSecureBootFromTheSwitch) {
  const PkStartCase& c = GetParam();
  store_.Put(u"PK", EFI_GLOBAL_VARIABLE, kAuthNv, X509List({Key("pk").der}));
  if (c.storedEnable >= 0) store_.Put(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, kNvBoot, {UINT8(c.storedEnable)});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), c.secureBoot);
  EXPECT_EQ(ByteOf(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), c.enableAfter);
}

// The generator derives names from storedEnable, -1 giving Missing, 0 Off and 1 On, because
// GoogleTest does not accept the spaces and colons in the what texts as test names.
INSTANTIATE_TEST_SUITE_P(Cases, PkPresentStart,
                         ::testing::Values(PkStartCase{"no switch: created on", -1, 1, 1},
                                           PkStartCase{"switched off", 0, 0, 0},
                                           PkStartCase{"switched on", 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.storedEnable < 0 ? "Missing" : info.param.storedEnable ? "On" : "Off"); });

// The two stored values fare differently. A CustomMode of 1 is back at 0 after the start, while a
// VendorKeysNv of 0 is kept without being written and is copied into the volatile VendorKeys.
TEST_F(ModeStart, CustomModeAndVendorKeysAreCarriedAcrossAStart) {
  store_.Put(u"CustomMode", CUSTOM_MODE_GUID, kNvBoot, {1});
  store_.Put(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, 0x23, {0});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"CustomMode", CUSTOM_MODE_GUID), 0);
  EXPECT_FALSE(var::IsCustomMode());
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(store_.UpdatesOf(u"VendorKeysNv"), 0u);
}

TEST_F(ModeStart, StoreWithoutTheAuthenticatedLayoutLeavesSupportOff) {
  // With false as the last argument the start gives up before its first write, and later requests
  // are answered with EFI_NOT_READY.
  EXPECT_EQ(var::StartAuthVariables(&core::gMmst, store_.Services(), false), EFI_UNSUPPORTED);
  EXPECT_TRUE(store_.Updates().empty());
  EXPECT_EQ(Set(u"Foo", kVendor, 0x7, {1}), EFI_NOT_READY);
}

// The failure hits one write in the course of the start. Its status comes back unchanged, requests
// are refused as if no start had happened, and certdb has no registered property.
TEST_F(ModeStart, AFailingWriteEndsTheStartWithItsStatusAndSupportOff) {
  store_.FailUpdatesOf(u"VendorKeys", EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(support_);
  EXPECT_EQ(Set(u"Foo", kVendor, 0x7, {1}), EFI_NOT_READY);
  VAR_CHECK_PROPERTY property{};
  EXPECT_EQ(var::GetProperty(u"certdb", &CERT_DB_GUID, &property), EFI_NOT_FOUND);
}

TEST_F(ModeStart, RegistersTheFiveProperties) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  struct Expected {
    const char16_t* name;
    const EFI_GUID* guid;
    UINT16 property;
    UINT32 attributes;
    UINT64 minSize;
    UINT64 maxSize;
  };
  // The one-byte flags are held to exactly one byte. The databases need at least 4 bytes, the size
  // of an empty one, and have no upper limit.
  const Expected expected[] = {
      {u"SecureBootEnable", &SECURE_BOOT_ENABLE_GUID, 0, 0x03, 1, 1},
      {u"CustomMode", &CUSTOM_MODE_GUID, 0, 0x03, 1, 1},
      {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, VAR_PROPERTY_READ_ONLY, 0x27, 1, 1},
      {u"certdb", &CERT_DB_GUID, VAR_PROPERTY_READ_ONLY, 0x27, 4, VAR_CHECK_NO_SIZE_LIMIT},
      {u"certdbv", &CERT_DB_GUID, VAR_PROPERTY_READ_ONLY, 0x26, 4, VAR_CHECK_NO_SIZE_LIMIT},
  };
  for (const Expected& e : expected) {
    VAR_CHECK_PROPERTY property{};
    ASSERT_EQ(var::GetProperty(e.name, e.guid, &property), EFI_SUCCESS);
    EXPECT_EQ(property.Revision, VAR_CHECK_PROPERTY_REVISION);
    EXPECT_EQ(property.Property, e.property);
    EXPECT_EQ(property.Attributes, e.attributes);
    EXPECT_EQ(property.MinSize, e.minSize);
    EXPECT_EQ(property.MaxSize, e.maxSize);
  }
  // Outside writes of the read-only ones are refused once checks apply.
  var::LockVariableChecks();
  // For certdb both the attributes and the size agree with the registered property, so neither of
  // them explains the refusal. Only the refusal is checked, not which status it carries.
  for (const char16_t* name : {u"certdb", u"certdbv"}) {
    EXPECT_NE(var::ApplyVariableChecks(name, &CERT_DB_GUID, 0x27, 4, kEmptyDb.data(), var::VAR_REQUEST_SOURCE::Untrusted),
              EFI_SUCCESS);
  }
  UINT8 one = 1;
  EXPECT_NE(var::ApplyVariableChecks(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, 0x27, 1, &one,
                                     var::VAR_REQUEST_SOURCE::Untrusted),
            EFI_SUCCESS);
}

using ModeSwitch = AuthLayerTest;

// SetRuntime comes before Start so that the IsRuntime slot is already in the table when the layer
// receives it. SwitchMode(0) then changes SetupMode through the pointer Find lends, which is why
// the value moves while the number of updates does not. SecureBoot stays 0 and no SecureBootEnable
// appears.
TEST_F(ModeSwitch, AtRuntimeOnlySetupModeChanges) {
  store_.SetRuntime(true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::size_t updates = store_.Updates().size();
  ASSERT_EQ(var::SwitchMode(0), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"SetupMode", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(var::SetupModeValue(), 0u);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(store_.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), nullptr);
  EXPECT_EQ(store_.Updates().size(), updates);  // SetupMode changed in place, nothing written
}

// Mode 0 is user mode and 1 is setup mode. Entering user mode creates SecureBootEnable as 1, and
// going back deletes it rather than setting it to 0, so a later entry starts without a stored
// switch.
TEST_F(ModeSwitch, UserModeTurnsSecureBootOnAndSetupModeOff) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(var::SwitchMode(0), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 1);
  EXPECT_EQ(ByteOf(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), 1);
  ASSERT_EQ(var::SwitchMode(1), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"SetupMode", EFI_GLOBAL_VARIABLE), 1);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 0);
  EXPECT_EQ(store_.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), nullptr);
  // A value that is neither mode is refused and leaves the current mode as it was.
  EXPECT_EQ(var::SwitchMode(2), EFI_NOT_FOUND);
  EXPECT_EQ(var::SetupModeValue(), 1u);
}

TEST_F(ModeSwitch, WithoutASecureBootVariableUserModeTurnsNothingOn) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A null value of size 0 reaches the store as an Update with no data, which erases SecureBoot.
  // The switch below therefore finds none, writes it as 0 and creates no SecureBootEnable.
  ASSERT_EQ(var::WriteModeVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(var::SwitchMode(0), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"SecureBoot", EFI_GLOBAL_VARIABLE), 0) << "written, and off";
  EXPECT_EQ(store_.Get(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID), nullptr);
}

TEST_F(ModeSwitch, AFailedVendorKeysNvWriteIsReportedAndLeavesVendorKeysAsTheyWere) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1);
  // Armed only after Start, which has to write VendorKeysNv itself on a fresh store.
  store_.FailUpdatesOf(u"VendorKeysNv", EFI_DEVICE_ERROR);
  // The non-volatile variable is written first and its failure ends the call, so both variables
  // still read 1. In the other order VendorKeys would say 0 until the next start copied the 1
  // back.
  EXPECT_EQ(var::MarkVendorKeysModified(), EFI_DEVICE_ERROR);
  EXPECT_EQ(ByteOf(u"VendorKeys", EFI_GLOBAL_VARIABLE), 1) << "the volatile mirror does not run ahead of the store";
  EXPECT_EQ(ByteOf(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), 1);
}

}  // namespace
}  // namespace authtest

// The partition as the normal world meets it (VarService over the MM protocol, on a store that
// survives reboots), with signed requests made from keys the openssl tool makes at test time. In
// process the test controls the platform's user presence; the booted partition.fv has no user.
#pragma once

#include <string>

#include "authvar/user_presence.h"
#include "support/auth_payloads.h"
#include "tests/varservice/var_service_fixture.h"

namespace sbtest {

using authtest::Bytes;
inline constexpr uint32_t kKeyAttributes = vartest::NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr uint32_t kKeyAppend = kKeyAttributes | EFI_VARIABLE_APPEND_WRITE;

class SecureBootTest : public vartest::VarServiceTest {
 protected:
  void SetUp() override {
    present_ = false;
    var::SetUserPresenceQuery(&SecureBootTest::Presence);
    vartest::VarServiceTest::SetUp();
  }
  void TearDown() override {
    vartest::VarServiceTest::TearDown();
    var::SetUserPresenceQuery(nullptr);
  }
  void SetPresence(bool present) { present_ = present; }

  // Writes Payload to Name under Guid, signed by Signer at Time.
  EFI_STATUS SetSigned(const std::string& name, const EFI_GUID& guid, uint32_t attributes, const EFI_TIME& time,
                       const Bytes& payload, const std::string& signer) {
    authtest::SignOptions options;
    options.signers = {&authtest::Key(signer)};
    Bytes request =
        authtest::SignedRequest(platform::ToName(name), guid, attributes, time, payload, options);
    return Set(name, attributes, request, guid);
  }
  // The one-byte value of a mode variable; -1 when it is missing.
  int Mode(const std::string& name, const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    EFI_STATUS status = EFI_SUCCESS;
    Bytes value = Get(name, guid, &status);
    return status == EFI_SUCCESS && value.size() == 1 ? value[0] : -1;
  }

 private:
  static BOOLEAN Presence() { return present_ ? TRUE : FALSE; }
  static inline bool present_ = false;
};

// Signature checks on every backend: in process, and the booted partition.fv whose VarService
// verifies with the image's own copy of the cryptographic library.
template <typename Fixture = SecureBootTest>
using OnEveryBackend = vartest::OnEveryBackend<Fixture>;

}  // namespace sbtest

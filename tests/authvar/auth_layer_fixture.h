// The authenticated-variable layer started over a FakeAuthStore, with the real core's pool on a
// test heap, the variable check framework it registers its properties with, and a platform whose
// user presence the test controls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "authvar/crypto_pool.h"
#include "authvar/user_presence.h"
#include "core/services_table.h"
#include "fake_auth_store.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "support/auth_payloads.h"
#include "tests/core/core_fixture.h"
#include "varcheck/var_check.h"
#include "variable/auth_bridge.h"

namespace authtest {

inline constexpr UINT32 kAuthNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAuthAppend = kAuthNv | EFI_VARIABLE_APPEND_WRITE;
inline constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOtherVendor = {0x6B6B6B6B, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class AuthLayerTest : public coretest::CoreFixture {
 protected:
  AuthLayerTest() : coretest::CoreFixture(/*heapPages=*/512) {}

  void SetUp() override {
    coretest::CoreFixture::SetUp();
    present_ = false;
    var::SetUserPresenceQuery(&AuthLayerTest::Presence);
    ASSERT_EQ(var::InitializeVariableChecks(&core::gMmst), EFI_SUCCESS);
  }
  void TearDown() override {
    var::SetUserPresenceQuery(nullptr);
    var::ResetCryptoLayer(nullptr);
    coretest::CoreFixture::TearDown();
  }

  EFI_STATUS Start() {
    EFI_STATUS status = var::StartAuthVariables(&core::gMmst, store_.Services(), true);
    support_ = status == EFI_SUCCESS;
    return status;
  }
  void SetPresence(bool present) { present_ = present; }

  // Hands a request to the layer as SetVariable does, from a writable copy.
  EFI_STATUS Set(std::u16string name, EFI_GUID guid, UINT32 attributes, const Bytes& data) {
    return var::ProcessAuthenticatedWrite(name.data(), &guid, data.empty() ? nullptr : data.data(), data.size(),
                                          attributes);
  }
  static Bytes Signed(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const EFI_TIME& time,
                      const Bytes& payload, const std::string& signer,
                      SignedDataForm form = SignedDataForm::Bare) {
    SignOptions options;
    options.signers = {&Key(signer)};
    options.form = form;
    return SignedRequest(name, guid, attributes, time, payload, options);
  }
  // The signed write of Payload to Name by Signer, stamped Time.
  EFI_STATUS SetSigned(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const EFI_TIME& time,
                       const Bytes& payload, const std::string& signer) {
    return Set(name, guid, attributes, Signed(name, guid, attributes, time, payload, signer));
  }
  // One byte of a stored variable; -1 when it is missing or empty.
  int ByteOf(const std::u16string& name, const EFI_GUID& guid) const {
    const FakeAuthStore::Variable* v = store_.Get(name, guid);
    return v == nullptr || v->data.empty() ? -1 : v->data[0];
  }

  FakeAuthStore store_;
  bool support_ = false;

 private:
  static BOOLEAN Presence() { return present_ ? TRUE : FALSE; }
  static inline bool present_ = false;
};

}  // namespace authtest

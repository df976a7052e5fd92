// Signs time-based authenticated requests in-process with libcrypto, with the same flags as the
// openssl tool's detached "smime -sign -binary -md sha256" (signed attributes, signer certificate
// included), so that a benchmark can make a fresh signature per request without starting a
// process. Keys come from the test key folder (tests/fixtures/make-keys).
#pragma once

#include <memory>
#include <string>

#include "efi_guid.h"
#include "efi_time.h"
#include "support/bytes.h"
#include "support/test_keys.h"

namespace bench {

class InProcessSigner {
 public:
  // Throws std::runtime_error when the key or certificate cannot be read.
  explicit InProcessSigner(const authtest::TestKey& key);
  ~InProcessSigner();
  InProcessSigner(const InProcessSigner&) = delete;
  InProcessSigner& operator=(const InProcessSigner&) = delete;

  // Detached SignedData over Content, as a DER ContentInfo.
  authtest::Bytes SignContentInfo(const authtest::Bytes& content) const;

  // A whole EFI_VARIABLE_AUTHENTICATION_2 request for Name/Vendor/Attributes/Time and Payload,
  // the signature carried as bare SignedData.
  authtest::Bytes Request(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                          const EFI_TIME& time, const authtest::Bytes& payload) const;

  const authtest::TestKey& Key() const { return key_; }

 private:
  struct Handles;
  const authtest::TestKey& key_;
  std::unique_ptr<Handles> handles_;
};

// The N-th of a sequence of strictly increasing descriptor time stamps (one second apart).
EFI_TIME NthTimeStamp(uint64_t n);

}  // namespace bench

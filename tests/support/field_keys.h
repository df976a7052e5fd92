// The Secure Boot key set of a current machine, of the sizes platforms ship, made by
// tests/fixtures/make-field-keys with the openssl tool the first time it is asked for (into
// <build tree>/test-field-keys): PK, three KEKs, five db certificates, three revoked dbx signers.
#pragma once

#include <vector>

#include "support/auth_payloads.h"
#include "support/test_keys.h"

namespace authtest {

struct FieldKeys {
  TestKey Pk;
  std::vector<TestKey> Kek, Db, Dbx;
};

// Throws std::runtime_error when the keys cannot be made.
const FieldKeys& FieldKeySet();

// Today's dbx: 431 distinct SHA-256 hashes, then the three revoked signers' certificates, each
// entry owned by Owner.
Bytes TodaysDbx(const FieldKeys& keys, const EFI_GUID& owner);

// One signature list per certificate (certificates of different sizes cannot share one), each
// owned by Owner.
Bytes CertificateLists(const std::vector<TestKey>& keys, const EFI_GUID& owner);

}  // namespace authtest

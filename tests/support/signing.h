// Detached PKCS#7 SignedData (SHA-256, binary content) made with the openssl tool, in the two forms
// the partition accepts: bare SignedData, as an authentication descriptor carries it, and the full
// ContentInfo.
#pragma once

#include <vector>

#include "support/bytes.h"
#include "support/test_keys.h"

namespace authtest {

enum class SignedDataForm { Bare, ContentInfo };

struct SignOptions {
  std::vector<const TestKey*> signers;     // in signer-list order
  std::vector<const TestKey*> extraCerts;  // carried in the signed data (chain certificates)
  bool includeSignerCerts = true;          // false: the signers' certificates are left out
  bool signedAttributes = true;            // false: the signature is over the content itself
  SignedDataForm form = SignedDataForm::Bare;
};

// Signs Content; throws std::runtime_error when the openssl tool fails.
Bytes SignDetached(const Bytes& content, const SignOptions& options);

// The SignedData inside a DER ContentInfo (the content of its explicit [0]); throws when the
// input is not a ContentInfo.
Bytes BareSignedData(const Bytes& contentInfo);

}  // namespace authtest

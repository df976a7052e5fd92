// Keys and certificates made by tests/fixtures/make-keys with the openssl tool, the first time a
// test asks for one in a build tree. No key is ever committed.
#pragma once

#include <string>

#include "support/bytes.h"

namespace authtest {

struct TestKey {
  std::string name;
  std::string certificatePem;  // path
  std::string privateKeyPem;   // path
  Bytes der;                   // the certificate
};

// One of: pk kek db other root intermediate leaf expired notyet ec nocn dbtwin (see make-keys). Throws
// std::runtime_error when the keys cannot be made.
const TestKey& Key(const std::string& name);

// The folder the keys live in.
const std::string& KeyDirectory();

}  // namespace authtest

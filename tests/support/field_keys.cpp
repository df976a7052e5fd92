#include "support/field_keys.h"

#include <cstdlib>
#include <stdexcept>

namespace authtest {

const FieldKeys& FieldKeySet() {
  static const FieldKeys keys = [] {
    const std::string dir = FIELD_KEY_DIR;
    const std::string command = std::string("'") + FIELD_KEY_SCRIPT + "' '" + dir + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-field-keys failed: " + command);
    auto key = [&](const std::string& name) {
      return TestKey{name, dir + "/" + name + ".pem", dir + "/" + name + ".key", ReadFileBytes(dir + "/" + name + ".der")};
    };
    FieldKeys k{key("pk"), {}, {}, {}};
    for (const char* n : {"kek1", "kek2", "kek3"}) k.Kek.push_back(key(n));
    for (const char* n : {"db1", "db2", "db3", "db4", "db5"}) k.Db.push_back(key(n));
    for (const char* n : {"dbx1", "dbx2", "dbx3"}) k.Dbx.push_back(key(n));
    return k;
  }();
  return keys;
}

Bytes TodaysDbx(const FieldKeys& keys, const EFI_GUID& owner) {
  std::vector<Bytes> hashes;
  for (unsigned i = 0; i < 431; ++i) {
    Bytes h(32, static_cast<uint8_t>(0xA5 ^ i));
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    hashes.push_back(h);
  }
  Bytes dbx = Sha256List(hashes, owner);
  const Bytes certs = CertificateLists(keys.Dbx, owner);
  dbx.insert(dbx.end(), certs.begin(), certs.end());
  return dbx;
}

Bytes CertificateLists(const std::vector<TestKey>& keys, const EFI_GUID& owner) {
  Bytes lists;
  for (const TestKey& k : keys) {
    const Bytes list = X509List({k.der}, owner);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  return lists;
}

}  // namespace authtest

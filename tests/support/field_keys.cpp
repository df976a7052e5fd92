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

Bytes CertificateLists(const std::vector<TestKey>& keys, const EFI_GUID& owner) {
  Bytes lists;
  for (const TestKey& k : keys) {
    const Bytes list = X509List({k.der}, owner);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  return lists;
}

}  // namespace authtest

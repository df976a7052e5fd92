/*
 * Runs the key-making script on first use and hands out keys by name, loading each certificate
 * once and caching it. Key looks in its cache under a lock, asks KeyDirectory for the folder,
 * which runs the script until it has succeeded once in the process, and then reads the DER file.
 */
#include "support/test_keys.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

namespace authtest {

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

const std::string& KeyDirectory() {
  static const std::string dir = [] {
    std::string d = AUTH_TEST_KEY_DIR;
    std::string command = std::string("'") + AUTH_TEST_KEY_SCRIPT + "' '" + d + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-keys failed: " + command);
    return d;
  }();
  return dir;
}

const TestKey& Key(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, TestKey> keys;
  std::lock_guard<std::mutex> guard(lock);
  auto found = keys.find(name);
  if (found != keys.end()) return found->second;
  const std::string& dir = KeyDirectory();
  TestKey key{name, dir + "/" + name + ".pem", dir + "/" + name + ".key", ReadFileBytes(dir + "/" + name + ".der")};
  // Map nodes do not move, so the returned reference stays valid while later keys are added. A
  // failed read above throws before anything is cached.
  return keys.emplace(name, std::move(key)).first->second;
}

}  // namespace authtest

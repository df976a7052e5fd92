// Byte buffers for host tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace authtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Reads a whole file; throws std::runtime_error when it cannot.
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

}  // namespace authtest

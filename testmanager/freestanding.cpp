// The memory helpers the compiler may call for copies and clears: there is no C library here.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* Destination, const void* Source, std::size_t Length) {
  auto* d = static_cast<volatile std::uint8_t*>(Destination);
  const auto* s = static_cast<const std::uint8_t*>(Source);
  for (std::size_t i = 0; i < Length; ++i) d[i] = s[i];
  return Destination;
}

void* memset(void* Destination, int Value, std::size_t Length) {
  auto* d = static_cast<volatile std::uint8_t*>(Destination);
  for (std::size_t i = 0; i < Length; ++i) d[i] = static_cast<std::uint8_t>(Value);
  return Destination;
}

int memcmp(const void* A, const void* B, std::size_t Length) {
  const auto* a = static_cast<const std::uint8_t*>(A);
  const auto* b = static_cast<const std::uint8_t*>(B);
  for (std::size_t i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

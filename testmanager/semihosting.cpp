/*
 * Each request is a block of 64-bit words whose address goes to the emulator in x1, with the
 * operation number in x0, where the result comes back. Transfers may be partial, so reads and
 * writes repeat until nothing is left.
 */
#include "semihosting.h"

namespace testmanager {

namespace {

constexpr std::uint64_t SYS_OPEN = 0x01;
constexpr std::uint64_t SYS_WRITE = 0x05;
constexpr std::uint64_t SYS_READ = 0x06;
constexpr std::uint64_t SYS_EXIT = 0x18;
constexpr std::uint64_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

std::uint64_t Call(std::uint64_t Operation, const void* Parameters) {
  register std::uint64_t x0 asm("x0") = Operation;
  register const void* x1 asm("x1") = Parameters;
  // The memory clobber makes the compiler store the block before the trap and reload buffers the
  // emulator filled.
  asm volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
  return x0;
}

}  // namespace

std::int64_t OpenConsole(bool ForWrite) {
  static const char name[] = ":tt";
  // Modes 0-3 open the console for input, 4-7 for output.
  const std::uint64_t block[3] = {reinterpret_cast<std::uint64_t>(name), ForWrite ? 4u : 0u, 3};
  return static_cast<std::int64_t>(Call(SYS_OPEN, block));
}

bool ConsoleWrite(std::int64_t Handle, const void* Bytes, std::uint64_t Length) {
  const auto* at = static_cast<const std::uint8_t*>(Bytes);
  while (Length > 0) {
    const std::uint64_t block[3] = {static_cast<std::uint64_t>(Handle), reinterpret_cast<std::uint64_t>(at), Length};
    const std::uint64_t left = Call(SYS_WRITE, block);  // the bytes not written
    // No progress would loop forever, and an error of -1 is huge when unsigned. With Length 10 and
    // left 4, the next call moves the last 4 bytes.
    if (left >= Length) return false;
    at += Length - left;
    Length = left;
  }
  return true;
}

bool ConsoleRead(std::int64_t Handle, void* Bytes, std::uint64_t Length) {
  auto* at = static_cast<std::uint8_t*>(Bytes);
  while (Length > 0) {
    const std::uint64_t block[3] = {static_cast<std::uint64_t>(Handle), reinterpret_cast<std::uint64_t>(at), Length};
    const std::uint64_t left = Call(SYS_READ, block);  // the bytes not read; all of them at the end
    if (left >= Length) return false;
    at += Length - left;
    Length = left;
  }
  return true;
}

void Exit(std::uint32_t Code) {
  // AArch64 takes the reason and exit code through a block.
  const std::uint64_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, Code};
  for (;;) Call(SYS_EXIT, block);
}

}  // namespace testmanager

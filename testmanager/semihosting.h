// The Arm semihosting calls the manager uses (hlt #0xf000 at EL1): the console, which qemu
// connects to the host's character device, and the exit of the emulator.
#pragma once

#include <cstdint>

namespace testmanager {

// Opens the console for reading (ForWrite false) or writing; the semihosting handle.
std::int64_t OpenConsole(bool ForWrite);
// Moves all Length bytes; false when the console was closed.
bool ConsoleWrite(std::int64_t Handle, const void* Bytes, std::uint64_t Length);
bool ConsoleRead(std::int64_t Handle, void* Bytes, std::uint64_t Length);
// Ends the emulator with the exit code.
[[noreturn]] void Exit(std::uint32_t Code);

}  // namespace testmanager

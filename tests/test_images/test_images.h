// Real test images for host tests: the test driver source compiled by the host or the aarch64
// cross compiler at test time, linked with the image layout script and turned into PE32+ by
// elf2pe. The GUIDs and protocol the driver uses are mirrored here.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_to_pe.h"
#include "include/efi_guid.h"
#include "include/efi_types.h"

namespace testimages {

enum class Arch { X64, AArch64 };

inline std::string SourceDir() {
  const char* dir = std::getenv("PARTITION_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// One scratch folder per test process, removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/partition-images-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp";
    static std::string removeAtExit;
    removeAtExit = path;
    std::atexit([] {
      if (removeAtExit != "/tmp") std::system(("rm -rf '" + removeAtExit + "'").c_str());
    });
    return path;
  }();
  return dir;
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline const char* Compiler(Arch arch) { return arch == Arch::X64 ? "gcc" : "aarch64-linux-gnu-gcc"; }

// Compiles and links a C source into a position-independent ELF image laid out by the image
// script. Extra holds -D options or extra sources; ExtraLink extra linker options. Empty on failure.
inline std::string BuildElf(Arch arch, const std::string& name, const std::string& source, const std::string& extra = "",
                            const std::string& extraLink = "-Wl,--no-undefined", std::string script = "") {
  if (script.empty()) script = SourceDir() + "/tools/elf2pe/image.ld";
  std::string out = ScratchDir() + "/" + name + (arch == Arch::X64 ? ".x64" : ".aa64") + ".elf";
  std::string command = std::string(Compiler(arch)) +
                        " -O2 -fPIC -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables -nostdlib"
                        " -shared -Wl,-Bsymbolic " + extraLink + " -Wl,--build-id=none -Wl,-T," + script +
                        " -Wl,-e,_ModuleEntryPoint " + extra + " -o " + out + " " + source +
                        " 2>" + out + ".log";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "could not build " << name << ": " << command;
    return {};
  }
  return out;
}

inline std::string TestDriverSource() { return SourceDir() + "/tests/test_images/test_driver.c"; }

// The test driver as a PE32+ image; empty (with a test failure) when any step fails.
inline std::vector<std::uint8_t> BuildDriverPe(Arch arch, const std::string& name, const std::string& defines) {
  std::string elf = BuildElf(arch, name, TestDriverSource(), defines);
  if (elf.empty()) return {};
  elf2pe::Result pe = elf2pe::ConvertElfToPe(ReadBytes(elf), {});
  if (!pe.Ok) {
    ADD_FAILURE() << "elf2pe refused " << name << ": " << pe.Error;
    return {};
  }
  return pe.Image;
}

// GUIDs the test driver uses.
inline constexpr EFI_GUID kLogProtocolGuid = {0x7E57106B, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
inline EFI_GUID InstalledProtocolGuid(UINT32 tag) { return {0x7E57D000u + tag, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

struct LOG_PROTOCOL {
  void(EFIAPI* Record)(UINT64 Id);
};

}  // namespace testimages

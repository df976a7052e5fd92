// The aarch64 volume booted by the aarch64 emulator (run under qemu-aarch64 by ctest): boot, set,
// get, enumerate, reboot, get. A plain program, since the test framework is not built for aarch64;
// it prints one line per check and the closing count, and exits non-zero on any failure.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "booted_partition.h"
#include "guids.h"

namespace {

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  (ok ? gPassed : gFailed)++;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: aarch64_smoke partition.fv\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Check(!volume.empty(), "the aarch64 volume is there");

  platform::BootedPartition partition(volume);
  Check(partition.Boot() == std::optional<int64_t>(0), "boot completes with response 0");
  platform::VarClient& vars = partition.variables();
  const EFI_GUID vendor = {0xA64A64A6, 0x4A64, 0x64A6, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::vector<uint8_t> value = {0xAA, 0x64, 0x00, 0x01};
  Check(vars.SetVariable(u"Arm64", vendor, 7, value) == EFI_SUCCESS, "set an NV variable");
  Check(vars.SetVariable(u"Arm64Volatile", vendor, 6, {1}) == EFI_SUCCESS, "set a volatile variable");
  uint32_t attributes = 0;
  std::vector<uint8_t> read;
  Check(vars.GetVariable(u"Arm64", vendor, &attributes, &read) == EFI_SUCCESS && read == value && attributes == 7,
        "get it back");
  std::vector<platform::VarName> names;
  bool listed = false;
  if (platform::ListVariables(vars, &names) == EFI_SUCCESS) {
    for (const auto& n : names) listed |= n.Name == u"Arm64";
  }
  Check(listed, "enumeration lists it");
  Check(partition.Boot() == std::optional<int64_t>(0), "reboot over the same store");
  read.clear();
  Check(vars.GetVariable(u"Arm64", vendor, &attributes, &read) == EFI_SUCCESS && read == value,
        "the NV variable survived the reboot");
  Check(vars.GetVariable(u"Arm64Volatile", vendor, &attributes, &read) == EFI_NOT_FOUND,
        "the volatile one did not");
  std::printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

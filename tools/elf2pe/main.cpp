// elf2pe: linked ELF64 image (x86_64 or aarch64) -> PE32+ image with base relocations.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "elf_to_pe.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: elf2pe [--subsystem N] INPUT.elf OUTPUT.efi\n"); }

}  // namespace

// Exit status 2 means a bad command line, 1 a file that cannot be read, converted or written. The
// output is opened only after conversion succeeds, so a refused input leaves an existing output
// file untouched.
int main(int argc, char** argv) {
  elf2pe::Options options;
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--subsystem" && i + 1 < argc) {
      char* end = nullptr;
      // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. The end pointer exposes
      // trailing text: "12x" stops at x and is refused.
      unsigned long value = std::strtoul(argv[++i], &end, 0);
      if (*end != 0 || value > 0xFFFF) {
        std::fprintf(stderr, "elf2pe: bad subsystem \"%s\"\n", argv[i]);
        return 2;
      }
      // Lossless, because values above 0xFFFF were refused above.
      options.Subsystem = static_cast<std::uint16_t>(value);
    } else if (input.empty()) {
      input = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      Usage();
      return 2;
    }
  }
  if (input.empty() || output.empty()) {
    Usage();
    return 2;
  }
  std::error_code error;
  // Passing an error code makes a failed lookup return false instead of throwing, so a missing
  // path ends in the message below.
  if (!std::filesystem::is_regular_file(input, error)) {
    std::fprintf(stderr, "elf2pe: %s is not a file\n", input.c_str());
    return 1;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "elf2pe: cannot open %s\n", input.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  elf2pe::Result result = elf2pe::ConvertElfToPe(elf, options);
  if (!result.Ok) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", input.c_str(), result.Error.c_str());
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.Image.data()), static_cast<std::streamsize>(result.Image.size()));
  if (!out) {
    std::fprintf(stderr, "elf2pe: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

// mkfv: builds a PI firmware volume from a list of files, or assembles one dependency expression.
//
//   mkfv -o OUT [--size BYTES] [--block-size BYTES] [--no-erase-polarity] [--entry-branch ARCH]
//        --file TYPE GUID [--xip] [--pe32 PATH] [--te PATH] [--raw PATH]
//                         [--depex "EXPRESSION"] [--depex-file PATH] ...
//   mkfv --assemble-depex "EXPRESSION" -o OUT
//
// TYPE is a number or one of raw, freeform, security_core, driver, mm, mm_standalone,
// mm_core_standalone, fv_image. Sections are written in the order given. --entry-branch aarch64
// or x86_64 puts a branch to the entry of the first security-core file's image (which must be
// --xip) in the volume header's zero vector, so the volume can be entered at its first byte.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "depex_assembler.h"
#include "include/ffs.h"
#include "volume_builder.h"

namespace {

// Carries every refusal, including file and volume errors, up to main, so helpers can return plain
// values.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::error_code error;
  // Directories and pipes are refused here, since opening a directory can succeed on some
  // platforms and fail only on reading. The error-code overload returns false for a missing path
  // rather than throwing a different exception.
  if (!std::filesystem::is_regular_file(path, error)) throw UsageError(path + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot open " + path);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Truncates any existing file, so callers build the complete contents before calling this.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw UsageError("cannot write " + path);
}

// Parses decimal, 0x hex or 0-prefixed octal up to max, which callers set to the range of the type
// they cast to.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t max, const char* what) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The empty check is needed because strtoull leaves end at the terminator for empty text and
  // returns 0. Trailing text is refused too: "64K" stops at K.
  if (text.empty() || *end != 0 || errno != 0 || value > max) throw UsageError(std::string("bad ") + what + " \"" + text + "\"");
  return value;
}

std::uint8_t ParseFileType(const std::string& text) {
  static const std::map<std::string, std::uint8_t> names = {
      {"raw", EFI_FV_FILETYPE_RAW},
      {"freeform", EFI_FV_FILETYPE_FREEFORM},
      {"security_core", EFI_FV_FILETYPE_SECURITY_CORE},
      {"driver", EFI_FV_FILETYPE_DRIVER},
      {"mm", EFI_FV_FILETYPE_MM},
      {"mm_standalone", EFI_FV_FILETYPE_MM_STANDALONE},
      {"mm_core_standalone", EFI_FV_FILETYPE_MM_CORE_STANDALONE},
      {"fv_image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
  };
  auto it = names.find(text);
  if (it != names.end()) return it->second;
  // A word that is not in the table, names being case-sensitive, is tried as a number, so a
  // misspelt name is reported as a bad file type.
  return static_cast<std::uint8_t>(ParseNumber(text, 0xFF, "file type"));
}

std::vector<std::uint8_t> Depex(const std::string& text) {
  mkfv::DepexResult depex = mkfv::AssembleDepex(text);
  if (!depex.Ok) throw UsageError("dependency expression \"" + text + "\": " + depex.Error);
  return depex.Bytes;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string output;
  std::string assembleOnly;
  bool assemble = false;
  mkfv::VolumeOptions options;
  std::vector<mkfv::FileSpec> files;
  auto next = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs an argument");
    return args[++i];
  };
  auto current = [&]() -> mkfv::FileSpec& {
    if (files.empty()) throw UsageError("a section option comes before any --file");
    return files.back();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o") {
      output = next(i);
    } else if (a == "--size") {
      options.Size = ParseNumber(next(i), ~0ULL, "volume size");
    } else if (a == "--block-size") {
      options.BlockSize = static_cast<std::uint32_t>(ParseNumber(next(i), 0xFFFFFFFF, "block size"));
    } else if (a == "--entry-branch") {
      const std::string& arch = next(i);
      if (arch == "aarch64") {
        options.Branch = mkfv::EntryBranch::AArch64;
      } else if (arch == "x86_64") {
        options.Branch = mkfv::EntryBranch::X64;
      } else {
        throw UsageError("unknown entry-branch architecture \"" + arch + "\"");
      }
    } else if (a == "--no-erase-polarity") {
      options.ErasePolarity = false;
    } else if (a == "--assemble-depex") {
      assemble = true;
      assembleOnly = next(i);
    } else if (a == "--file") {
      mkfv::FileSpec file;
      file.Type = ParseFileType(next(i));
      const std::string& guid = next(i);
      if (!mkfv::ParseGuid(guid, &file.Name)) throw UsageError("bad GUID \"" + guid + "\"");
      files.push_back(file);
    } else if (a == "--xip") {
      current().ExecuteInPlace = true;
    } else if (a == "--pe32") {
      current().Sections.push_back({EFI_SECTION_PE32, ReadFile(next(i))});
    } else if (a == "--te") {
      current().Sections.push_back({EFI_SECTION_TE, ReadFile(next(i))});
    } else if (a == "--raw") {
      current().Sections.push_back({EFI_SECTION_RAW, ReadFile(next(i))});
    } else if (a == "--depex") {
      current().Sections.push_back({EFI_SECTION_MM_DEPEX, Depex(next(i))});
    } else if (a == "--depex-file") {
      current().Sections.push_back({EFI_SECTION_MM_DEPEX, ReadFile(next(i))});
    } else {
      throw UsageError("unknown option \"" + a + "\"");
    }
  }
  if (output.empty()) throw UsageError("no output file (-o)");
  if (assemble) {
    if (!files.empty()) throw UsageError("--assemble-depex takes no --file");
    WriteFile(output, Depex(assembleOnly));
    return 0;
  }
  mkfv::VolumeResult volume = mkfv::BuildVolume(files, options);
  if (!volume.Ok) throw UsageError(volume.Error);
  WriteFile(output, volume.Volume);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "mkfv: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkfv: %s\n", e.what());
    return 1;
  }
}

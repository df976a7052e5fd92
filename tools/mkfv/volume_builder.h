// Builder of PI firmware volumes (FFS2 file system): files of typed sections with header and
// data checksums, 8-byte file alignment, and 4 KiB alignment of the image of an
// execute-in-place file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guid_text.h"

namespace mkfv {

struct SectionSpec {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Data;  // without the 4-byte section header
};

struct FileSpec {
  std::uint8_t Type = 0;
  GuidBytes Name{};
  std::vector<SectionSpec> Sections;
  // Places the data of the first PE32 or TE section on a 4 KiB boundary of the volume, so the
  // image can run where it lies.
  bool ExecuteInPlace = false;
  // The file's state bits as they read with the erase polarity undone (default: header
  // construction, header valid, data valid); the builder writes them in the volume's polarity.
  std::uint8_t State = 0x07;
};

// The instruction that the volume header's zero vector holds: a manager that enters the volume
// at its first byte lands on a branch to the entry of the core (the PE32 image of the first
// security-core file, which must execute in place).
enum class EntryBranch { None, AArch64, X64 };

struct VolumeOptions {
  std::uint64_t Size = 0;  // 0: the smallest whole number of blocks that holds the files
  std::uint32_t BlockSize = 4096;
  bool ErasePolarity = true;  // erased bytes read 0xFF and state bits are stored inverted
  EntryBranch Branch = EntryBranch::None;
};

struct VolumeResult {
  bool Ok = false;
  std::string Error;
  std::vector<std::uint8_t> Volume;
  std::vector<std::uint64_t> FileOffsets;  // where each FileSpec's header starts
};

inline constexpr std::uint32_t kVolumeHeaderLength = 0x48;  // header and a two-entry block map

VolumeResult BuildVolume(const std::vector<FileSpec>& Files, const VolumeOptions& Options);

}  // namespace mkfv

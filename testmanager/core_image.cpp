/*
 * Locates the security core inside a firmware volume in memory and derives its base, size and
 * entry address. FindCoreImage walks the files to the first security core, then its sections to
 * the first PE32 one, which ReadPeImage checks. Sizes read from the volume are checked before they
 * are used to step on, and Core is written only on success.
 */
#include "core_image.h"

namespace testmanager {

namespace {

constexpr std::uint8_t kSecurityCoreFile = 0x03;
constexpr std::uint8_t kPe32Section = 0x10;
constexpr std::uint64_t kFfsFileHeader = 24;

// Reads byte by byte, so unaligned and 3-byte fields work: 34 12 00 gives 0x1234.
std::uint64_t Le(const std::uint8_t* At, int Bytes) {
  std::uint64_t value = 0;
  for (int i = Bytes - 1; i >= 0; --i) value = (value << 8) | At[i];
  return value;
}

bool ReadPeImage(const std::uint8_t* Image, std::uint64_t Bytes, CoreImage* Core) {
  if (Bytes < 0x40 || Image[0] != 'M' || Image[1] != 'Z') return false;
  const std::uint64_t pe = Le(Image + 0x3C, 4);
  // Testing pe > Bytes first keeps the subtraction from wrapping. The 24 bytes are the signature
  // and file header; 60 reaches the end of the size field at offset 56.
  if (pe > Bytes || Bytes - pe < 24 + 60 || Le(Image + pe, 4) != 0x4550) return false;
  const std::uint8_t* optional = Image + pe + 24;
  if (Le(optional, 2) != 0x20B) return false;  // PE32+
  const std::uint64_t entry = Le(optional + 16, 4);
  const std::uint64_t sizeOfImage = Le(optional + 56, 4);
  if (entry >= sizeOfImage || sizeOfImage > Bytes) return false;
  Core->Base = reinterpret_cast<std::uint64_t>(Image);
  Core->Size = sizeOfImage;
  Core->Entry = Core->Base + entry;
  return true;
}

}  // namespace

bool FindCoreImage(const std::uint8_t* Volume, std::uint64_t Size, CoreImage* Core) {
  if (Size < 0x48 || Le(Volume + 0x28, 4) != 0x4856465F) return false;  // "_FVH"
  std::uint64_t file = (Le(Volume + 0x30, 2) + 7) & ~7ull;
  while (file + kFfsFileHeader <= Size) {
    const std::uint64_t fileSize = Le(Volume + file + 0x14, 3);
    // The lower bound guarantees that the walk advances; 0xFFFFFF is what erased space after the
    // last file reads as.
    if (fileSize < kFfsFileHeader || fileSize == 0xFFFFFF || fileSize > Size - file) return false;
    if (Volume[file + 0x12] == kSecurityCoreFile) {
      const std::uint64_t fileEnd = file + fileSize;
      for (std::uint64_t section = file + kFfsFileHeader; section + 4 <= fileEnd;) {
        const std::uint64_t sectionSize = Le(Volume + section, 3);
        if (sectionSize < 4 || sectionSize > fileEnd - section) return false;
        // The image runs in place: all of it, not only the section's bytes, must lie in the volume.
        if (Volume[section + 3] == kPe32Section) return ReadPeImage(Volume + section + 4, Size - (section + 4), Core);
        // Sections start on 4-byte boundaries: one at 0x60 with size 0x15 ends at 0x75, so the
        // next is at 0x78.
        section = (section + sectionSize + 3) & ~3ull;
      }
      return false;
    }
    file = (file + fileSize + 7) & ~7ull;
  }
  return false;
}

}  // namespace testmanager

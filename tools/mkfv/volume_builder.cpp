#include "volume_builder.h"

#include <cstring>

#include "include/ffs.h"
#include "include/fv_header.h"
#include "include/guids.h"

namespace mkfv {

namespace {

// Image alignment is relative to the volume start, so it holds in memory only if the volume itself
// is placed on such a boundary.
constexpr std::uint64_t kXipAlignment = 0x1000;
constexpr std::uint32_t kVolumeAttributes = 0x0004FEFF;  // read/write/lock capabilities and status

// Divides rather than masks because the block size need not be a power of two; AlignUp(13, 8) is
// 20 / 8 * 8 = 16. The alignment must not be zero.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The sum wraps modulo 256, so storing its negation brings the covered bytes to zero.
std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t length) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// Low byte first: 0x012345 becomes 45 23 01. Higher bits are dropped, so callers must bound the
// size beforehand.
void PutSize24(std::uint8_t* field, std::uint32_t size) {
  field[0] = static_cast<std::uint8_t>(size);
  field[1] = static_cast<std::uint8_t>(size >> 8);
  field[2] = static_cast<std::uint8_t>(size >> 16);
}

bool IsImageSection(std::uint8_t type) { return type == EFI_SECTION_PE32 || type == EFI_SECTION_TE; }

// The file's sections, each 4-byte aligned from the start of the file data.
std::vector<std::uint8_t> SectionBytes(const std::vector<SectionSpec>& sections) {
  std::vector<std::uint8_t> out;
  for (const SectionSpec& s : sections) {
    // Padding goes before a section, not after the last one, and is not counted in any section's
    // size. A section with 5 data bytes takes 9, so the next starts at 12.
    out.resize(AlignUp(out.size(), FFS_SECTION_ALIGNMENT), 0);
    std::uint8_t header[4];
    PutSize24(header, static_cast<std::uint32_t>(4 + s.Data.size()));
    header[3] = s.Type;
    out.insert(out.end(), header, header + 4);
    out.insert(out.end(), s.Data.begin(), s.Data.end());
  }
  return out;
}

// A complete FFS file: header with both checksums, then Data.
std::vector<std::uint8_t> FileBytes(std::uint8_t type, const GuidBytes& name, std::uint8_t state, bool erasePolarity,
                                    const std::vector<std::uint8_t>& data) {
  // Zero filling matters: State and both checksum fields must still be zero when the header is
  // summed.
  std::vector<std::uint8_t> file(sizeof(EFI_FFS_FILE_HEADER) + data.size(), 0);
  std::memcpy(file.data(), name.data(), 16);
  file[offsetof(EFI_FFS_FILE_HEADER, Type)] = type;
  file[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = FFS_ATTRIB_CHECKSUM;
  PutSize24(file.data() + offsetof(EFI_FFS_FILE_HEADER, Size), static_cast<std::uint32_t>(file.size()));
  // Skipped for empty data, whose pointer may be null, which memcpy does not allow even for zero
  // bytes.
  if (!data.empty()) std::memcpy(file.data() + sizeof(EFI_FFS_FILE_HEADER), data.data(), data.size());
  // Header checksum: the header bytes sum to zero with State and FileChecksum counted as zero.
  file[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] =
      static_cast<std::uint8_t>(-Sum8(file.data(), sizeof(EFI_FFS_FILE_HEADER)));
  // File checksum: the data bytes and the checksum sum to zero.
  file[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = static_cast<std::uint8_t>(-Sum8(data.data(), data.size()));
  // Set last so the header checksum does not include it. With erase polarity 1 the state bits are
  // stored inverted: 0x07 becomes 0xF8.
  file[offsetof(EFI_FFS_FILE_HEADER, State)] = erasePolarity ? static_cast<std::uint8_t>(~state) : state;
  return file;
}

VolumeResult Fail(std::string why) {
  VolumeResult r;
  r.Error = std::move(why);
  return r;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The entry of the PE32+ image Image, laid out as it runs; false when it is not one.
bool PeEntry(const std::vector<std::uint8_t>& image, std::uint64_t* entry) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  const std::uint64_t pe = Le32(image.data() + 0x3C);
  if (pe > image.size() || image.size() - pe < 24 + 20 || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return false;
  const std::uint8_t* optional = image.data() + pe + 24;
  if ((optional[0] | (optional[1] << 8)) != 0x20B) return false;
  *entry = Le32(optional + 16);
  return *entry < image.size();
}

// The branch from the volume's first byte to Target, a volume offset; false when the
// instruction cannot reach it.
bool WriteEntryBranch(EntryBranch branch, std::uint64_t target, std::uint8_t* zeroVector) {
  if (branch == EntryBranch::AArch64) {
    // b <target>: a word offset in 26 bits, forward from the branch itself.
    if (target % 4 != 0 || target / 4 >= (1u << 25)) return false;
    const std::uint32_t b = 0x14000000u | static_cast<std::uint32_t>(target / 4);
    for (int i = 0; i < 4; ++i) zeroVector[i] = static_cast<std::uint8_t>(b >> (8 * i));
    return true;
  }
  // jmp rel32, relative to the end of its five bytes.
  if (target < 5 || target - 5 > 0x7FFFFFFF) return false;
  const std::uint32_t rel = static_cast<std::uint32_t>(target - 5);
  zeroVector[0] = 0xE9;
  for (int i = 0; i < 4; ++i) zeroVector[1 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
  return true;
}

}  // namespace

VolumeResult BuildVolume(const std::vector<FileSpec>& Files, const VolumeOptions& Options) {
  if (Options.BlockSize == 0 || Options.BlockSize % 8 != 0) return Fail("the block size must be a non-zero multiple of 8");
  const std::uint8_t erased = Options.ErasePolarity ? 0xFF : 0x00;
  std::vector<std::uint8_t> body;  // everything after the volume header
  VolumeResult result;
  auto offsetNow = [&] { return kVolumeHeaderLength + body.size(); };
  std::uint64_t coreEntry = 0;  // volume offset of the first security core's entry, 0 when none

  for (std::size_t index = 0; index < Files.size(); ++index) {
    const FileSpec& fileSpec = Files[index];
    std::vector<SectionSpec> sections = fileSpec.Sections;
    for (const SectionSpec& s : sections) {
      if (s.Data.size() > FFS_SECTION_LONG_FORM - 1 - 4) return Fail("file " + std::to_string(index) + ": section too large");
    }
    std::uint64_t start = AlignUp(offsetNow(), FFS_FILE_ALIGNMENT);
    if (fileSpec.ExecuteInPlace) {
      std::size_t image = 0;
      while (image < sections.size() && !IsImageSection(sections[image].Type)) ++image;
      if (image == sections.size()) return Fail("file " + std::to_string(index) + ": execute-in-place without a PE32 or TE section");
      // Where the image's bytes fall inside the file; files start on 8-byte boundaries, so the
      // image's offset in the file must be a multiple of 8 too. A header-only raw section in
      // front moves it there when it is not.
      auto imageOffsetInFile = [&] {
        std::vector<SectionSpec> before(sections.begin(), sections.begin() + static_cast<long>(image));
        return sizeof(EFI_FFS_FILE_HEADER) + AlignUp(SectionBytes(before).size(), FFS_SECTION_ALIGNMENT) + 4;
      };
      if (imageOffsetInFile() % FFS_FILE_ALIGNMENT != 0) {
        sections.insert(sections.begin(), SectionSpec{EFI_SECTION_RAW, {}});
        ++image;
      }
      std::uint64_t inFile = imageOffsetInFile();
      std::uint64_t aligned = AlignUp(start + inFile, kXipAlignment) - inFile;
      // The gap before the file is filled by a pad file, which needs room for its header.
      if (aligned != start && aligned - start < sizeof(EFI_FFS_FILE_HEADER)) aligned += kXipAlignment;
      if (aligned != start) {
        body.resize(start - kVolumeHeaderLength, erased);
        std::vector<std::uint8_t> padData(aligned - start - sizeof(EFI_FFS_FILE_HEADER), erased);
        GuidBytes padName;
        padName.fill(0xFF);
        std::vector<std::uint8_t> pad = FileBytes(EFI_FV_FILETYPE_FFS_PAD, padName, 0x07, Options.ErasePolarity, padData);
        body.insert(body.end(), pad.begin(), pad.end());
        start = aligned;
      }
    }
    if (Options.Branch != EntryBranch::None && coreEntry == 0 && fileSpec.Type == EFI_FV_FILETYPE_SECURITY_CORE) {
      std::size_t image = 0;
      while (image < sections.size() && sections[image].Type != EFI_SECTION_PE32) ++image;
      std::uint64_t entry = 0;
      if (!fileSpec.ExecuteInPlace || image == sections.size() || !PeEntry(sections[image].Data, &entry)) {
        return Fail("file " + std::to_string(index) + ": an entry branch needs a PE32+ core that executes in place");
      }
      std::vector<SectionSpec> before(sections.begin(), sections.begin() + static_cast<long>(image));
      coreEntry = start + sizeof(EFI_FFS_FILE_HEADER) + AlignUp(SectionBytes(before).size(), FFS_SECTION_ALIGNMENT) + 4 + entry;
    }
    std::vector<std::uint8_t> data = SectionBytes(sections);
    if (sizeof(EFI_FFS_FILE_HEADER) + data.size() > FFS_MAX_FILE_SIZE) {
      return Fail("file " + std::to_string(index) + ": larger than the 16 MiB an FFS file can hold");
    }
    body.resize(start - kVolumeHeaderLength, erased);
    std::vector<std::uint8_t> file = FileBytes(fileSpec.Type, fileSpec.Name, fileSpec.State, Options.ErasePolarity, data);
    result.FileOffsets.push_back(start);
    body.insert(body.end(), file.begin(), file.end());
  }

  std::uint64_t used = AlignUp(offsetNow(), FFS_FILE_ALIGNMENT);
  std::uint64_t size = Options.Size != 0 ? Options.Size : AlignUp(used, Options.BlockSize);
  if (size < used) return Fail("the files need " + std::to_string(used) + " bytes, more than the volume size");
  if (size % Options.BlockSize != 0) return Fail("the volume size must be a whole number of blocks");

  std::vector<std::uint8_t> volume(size, erased);
  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  header.FvLength = size;
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = Options.ErasePolarity ? kVolumeAttributes : (kVolumeAttributes & ~EFI_FVB2_ERASE_POLARITY);
  header.HeaderLength = kVolumeHeaderLength;
  header.Revision = 2;
  header.BlockMap[0] = {static_cast<std::uint32_t>(size / Options.BlockSize), Options.BlockSize};
  std::memcpy(volume.data(), &header, sizeof(header));
  std::memset(volume.data() + sizeof(header), 0, kVolumeHeaderLength - sizeof(header));  // block-map terminator
  if (Options.Branch != EntryBranch::None) {
    if (coreEntry == 0) return Fail("an entry branch needs a security-core file");
    if (!WriteEntryBranch(Options.Branch, coreEntry, volume.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ZeroVector))) {
      return Fail("the core's entry lies beyond the reach of the entry branch");
    }
  }
  std::uint16_t sum = 0;
  for (std::uint32_t i = 0; i < kVolumeHeaderLength; i += 2) {
    sum = static_cast<std::uint16_t>(sum + (volume[i] | (volume[i + 1] << 8)));
  }
  std::uint16_t checksum = static_cast<std::uint16_t>(-sum);
  std::memcpy(volume.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, 2);
  if (!body.empty()) std::memcpy(volume.data() + kVolumeHeaderLength, body.data(), body.size());

  result.Ok = true;
  result.Volume = std::move(volume);
  return result;
}

}  // namespace mkfv

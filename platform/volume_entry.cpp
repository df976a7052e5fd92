#include "volume_entry.h"

#include <cstring>

#include "ffs.h"
#include "fv_header.h"

namespace platform {

namespace {

uint32_t Le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The alignment must be a power of two: Align(0x4D, 8) is 0x50.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Entry of a PE32+ image of Size bytes at Image, laid out as it runs; 0 when it is not one.
uint64_t PeEntry(const uint8_t* image, uint64_t size) {
  if (size < 0x40 || image[0] != 'M' || image[1] != 'Z') return 0;
  uint64_t pe = Le32(image + 0x3C);
  // 24 bytes of signature and file header, plus the first 20 of the optional header, which end
  // with the entry field.
  if (pe > size || size - pe < 24 + 20) return 0;
  if (std::memcmp(image + pe, "PE\0\0", 4) != 0) return 0;
  const uint8_t* optional = image + pe + 24;
  if (Le16(optional) != 0x20B) return 0;
  uint64_t entry = Le32(optional + 16);
  return entry < size ? reinterpret_cast<uint64_t>(image) + entry : 0;
}

}  // namespace

bool FindCoreImage(const uint8_t* volume, uint64_t size, uint64_t* offset, uint64_t* imageSize) {
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Le32(volume + 0x28) != EFI_FVH_SIGNATURE) return false;
  uint64_t fvLength = uint64_t{Le32(volume + 0x20)} | (uint64_t{Le32(volume + 0x24)} << 32);
  uint64_t end = fvLength < size ? fvLength : size;
  uint64_t file = Align(Le16(volume + 0x30), FFS_FILE_ALIGNMENT);
  while (file + sizeof(EFI_FFS_FILE_HEADER) <= end) {
    const uint8_t* header = volume + file;
    uint32_t fileSize = Le24(header + 0x14);
    if (fileSize == 0xFFFFFF || fileSize < sizeof(EFI_FFS_FILE_HEADER) || fileSize > end - file) return false;
    if (header[0x12] == EFI_FV_FILETYPE_SECURITY_CORE) {
      uint64_t section = file + sizeof(EFI_FFS_FILE_HEADER);
      const uint64_t fileEnd = file + fileSize;
      while (section + 4 <= fileEnd) {
        uint32_t sectionSize = Le24(volume + section);
        if (sectionSize < 4 || sectionSize > fileEnd - section) return false;
        if (volume[section + 3] == EFI_SECTION_PE32) {
          if (PeEntry(volume + section + 4, sectionSize - 4) == 0) return false;
          *offset = section + 4;
          *imageSize = sectionSize - 4;
          return true;
        }
        section = Align(section + sectionSize, 4);
      }
      return false;
    }
    file = Align(file + fileSize, FFS_FILE_ALIGNMENT);
  }
  return false;
}

uint64_t FindCoreEntry(const uint8_t* volume, uint64_t size) {
  uint64_t offset = 0;
  uint64_t imageSize = 0;
  if (!FindCoreImage(volume, size, &offset, &imageSize)) return 0;
  return PeEntry(volume + offset, imageSize);
}

}  // namespace platform

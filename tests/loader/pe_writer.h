// A small PE32/PE32+ and TE writer for loader tests that need headers no linker produces: any
// number of data directories, any optional-header size, hand-made relocation blocks, stripped
// relocations, odd section sizes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "include/pe_image.h"

namespace petest {

struct Section {
  std::string Name;
  UINT32 VirtualAddress = 0;
  UINT32 VirtualSize = 0;
  UINT32 PointerToRawData = 0;
  UINT32 SizeOfRawData = 0;
  UINT32 Characteristics = 0;
  std::vector<UINT8> Data;  // written at PointerToRawData, at most SizeOfRawData bytes
};

struct ImageLayout {
  bool DosStub = true;
  bool Pe32Plus = true;
  UINT16 Machine = EFI_IMAGE_MACHINE_X64;
  UINT32 Directories = 16;
  int OptionalHeaderSize = -1;  // -1: the size the directory count asks for
  UINT64 ImageBase = 0x10000000;
  UINT32 EntryPoint = 0x1000;
  UINT16 Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  bool RelocationsStripped = false;
  UINT32 SectionAlignment = 0x1000;
  UINT32 SizeOfHeaders = 0x400;
  UINT32 SizeOfImage = 0;  // 0: end of the last section, page aligned
  std::vector<Section> Sections;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[16] = {};
};

inline constexpr UINT32 kCode = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
inline constexpr UINT32 kReadOnly = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
inline constexpr UINT32 kData = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;

inline UINT32 HeaderOffset(const ImageLayout& s) { return s.DosStub ? 0x80 : 0; }
inline UINT32 OptionalSize(const ImageLayout& s) {
  return s.OptionalHeaderSize >= 0 ? static_cast<UINT32>(s.OptionalHeaderSize) : (s.Pe32Plus ? 112 : 96) + 8 * s.Directories;
}
inline UINT32 SectionTableOffset(const ImageLayout& s) { return HeaderOffset(s) + 24 + OptionalSize(s); }

inline std::vector<UINT8> Write(const ImageLayout& s) {
  UINT32 sizeOfImage = s.SizeOfImage;
  std::size_t fileSize = s.SizeOfHeaders;
  for (const Section& sec : s.Sections) {
    sizeOfImage = std::max<UINT32>(sizeOfImage, (sec.VirtualAddress + std::max(sec.VirtualSize, sec.SizeOfRawData) + 0xFFF) & ~0xFFFu);
    fileSize = std::max<std::size_t>(fileSize, static_cast<std::size_t>(sec.PointerToRawData) + sec.SizeOfRawData);
  }
  std::vector<UINT8> f(fileSize, 0);
  UINT32 h = HeaderOffset(s);
  if (s.DosStub) {
    f[0] = 'M';
    f[1] = 'Z';
    common::WriteLe32(&f[0x3C], h);
  }
  common::WriteLe32(&f[h], EFI_IMAGE_NT_SIGNATURE);
  common::WriteLe16(&f[h + 4], s.Machine);
  common::WriteLe16(&f[h + 6], static_cast<UINT16>(s.Sections.size()));
  common::WriteLe16(&f[h + 20], static_cast<UINT16>(OptionalSize(s)));
  common::WriteLe16(&f[h + 22], static_cast<UINT16>(EFI_IMAGE_FILE_EXECUTABLE_IMAGE |
                                                    (s.RelocationsStripped ? EFI_IMAGE_FILE_RELOCS_STRIPPED : 0)));
  UINT8* o = &f[h + 24];
  common::WriteLe16(o, s.Pe32Plus ? EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC : EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  common::WriteLe32(o + 16, s.EntryPoint);
  common::WriteLe32(o + 20, 0x1000);  // BaseOfCode
  if (s.Pe32Plus) {
    common::WriteLe64(o + 24, s.ImageBase);
  } else {
    common::WriteLe32(o + 28, static_cast<UINT32>(s.ImageBase));
  }
  common::WriteLe32(o + 32, s.SectionAlignment);
  common::WriteLe32(o + 36, 0x200);
  common::WriteLe32(o + 56, sizeOfImage);
  common::WriteLe32(o + 60, s.SizeOfHeaders);
  common::WriteLe16(o + 68, s.Subsystem);
  UINT32 dirs = s.Pe32Plus ? 112 : 96;
  common::WriteLe32(o + dirs - 4, s.Directories);
  for (UINT32 i = 0; i < s.Directories && i < 16 && dirs + 8 * i + 8 <= OptionalSize(s); ++i) {
    common::WriteLe32(o + dirs + 8 * i, s.DataDirectory[i].VirtualAddress);
    common::WriteLe32(o + dirs + 8 * i + 4, s.DataDirectory[i].Size);
  }
  UINT32 table = SectionTableOffset(s);
  for (std::size_t i = 0; i < s.Sections.size(); ++i) {
    const Section& sec = s.Sections[i];
    UINT8* sh = &f[table + 40 * i];
    std::memcpy(sh, sec.Name.data(), std::min<std::size_t>(8, sec.Name.size()));
    common::WriteLe32(sh + 8, sec.VirtualSize);
    common::WriteLe32(sh + 12, sec.VirtualAddress);
    common::WriteLe32(sh + 16, sec.SizeOfRawData);
    common::WriteLe32(sh + 20, sec.PointerToRawData);
    common::WriteLe32(sh + 36, sec.Characteristics);
    if (!sec.Data.empty()) std::memcpy(&f[sec.PointerToRawData], sec.Data.data(), std::min<std::size_t>(sec.Data.size(), sec.SizeOfRawData));
  }
  return f;
}

// Relocation blocks for (rva, type) entries, grouped by 4 KiB page in the order given.
inline std::vector<UINT8> RelocationBlocks(const std::vector<std::pair<UINT32, UINT16>>& entries) {
  std::vector<UINT8> out;
  std::size_t i = 0;
  while (i < entries.size()) {
    UINT32 page = entries[i].first & ~0xFFFu;
    std::vector<UINT16> e;
    while (i < entries.size() && (entries[i].first & ~0xFFFu) == page) {
      e.push_back(static_cast<UINT16>((entries[i].second << 12) | (entries[i].first & 0xFFF)));
      ++i;
    }
    if (e.size() % 2) e.push_back(0);
    std::size_t at = out.size();
    out.resize(at + 8 + 2 * e.size());
    common::WriteLe32(&out[at], page);
    common::WriteLe32(&out[at + 4], static_cast<UINT32>(8 + 2 * e.size()));
    for (std::size_t k = 0; k < e.size(); ++k) common::WriteLe16(&out[at + 8 + 2 * k], e[k]);
  }
  return out;
}

// The TE form of a PE32+ image from Write: the headers before the section table are replaced
// by the 40-byte TE header.
inline std::vector<UINT8> ToTe(const ImageLayout& s, const std::vector<UINT8>& pe) {
  UINT32 stripped = SectionTableOffset(s);
  if (stripped > pe.size()) return {};  // no section table inside the image: no TE form of it
  std::vector<UINT8> te(40, 0);
  te.insert(te.end(), pe.begin() + stripped, pe.end());
  common::WriteLe16(&te[0], EFI_TE_IMAGE_HEADER_SIGNATURE);
  common::WriteLe16(&te[2], s.Machine);
  te[4] = static_cast<UINT8>(s.Sections.size());
  te[5] = static_cast<UINT8>(s.Subsystem);
  common::WriteLe16(&te[6], static_cast<UINT16>(stripped));
  common::WriteLe32(&te[8], s.EntryPoint);
  common::WriteLe32(&te[12], 0x1000);
  common::WriteLe64(&te[16], s.ImageBase);
  common::WriteLe32(&te[24], s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress);
  common::WriteLe32(&te[28], s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size);
  common::WriteLe32(&te[32], s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress);
  common::WriteLe32(&te[36], s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].Size);
  return te;
}

// Code at 0x1000, data at 0x2000 (with 64-bit words to relocate at 0x2000 and 0x2008), relocation
// blocks at 0x3000 covering the given entries.
// With FileMatchesMemory the sections lie in the file at their image addresses and the headers
// fill the first page, as in an image that runs in place (and in every TE image).
inline ImageLayout BasicImage(const std::vector<std::pair<UINT32, UINT16>>& relocations = {{0x2000, EFI_IMAGE_REL_BASED_DIR64}},
                       bool FileMatchesMemory = false) {
  ImageLayout s;
  std::vector<UINT8> code(0x200, 0xC3);
  std::vector<UINT8> data(0x200, 0);
  common::WriteLe64(&data[0], s.ImageBase + 0x1000);
  common::WriteLe64(&data[8], s.ImageBase + 0x2010);
  std::vector<UINT8> reloc = RelocationBlocks(relocations);
  s.Sections = {{".text", 0x1000, 0x100, 0x400, 0x200, kCode, code},
                {".data", 0x2000, 0x100, 0x600, 0x200, kData, data},
                {".reloc", 0x3000, static_cast<UINT32>(reloc.size()), 0x800, 0x200, kReadOnly, reloc}};
  s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x3000, static_cast<UINT32>(reloc.size())};
  if (FileMatchesMemory) {
    s.SizeOfHeaders = 0x1000;
    for (Section& sec : s.Sections) sec.PointerToRawData = sec.VirtualAddress;
  }
  return s;
}

}  // namespace petest

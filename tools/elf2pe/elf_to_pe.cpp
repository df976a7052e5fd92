#include "elf_to_pe.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "include/pe_image.h"

namespace elf2pe {

namespace {

// Serves as section alignment, file alignment and size of the header area, which is why the first
// section always lands at RVA 0x1000.
constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint32_t kPeHeaderOffset = 0x40;

// The alignment must be a power of two, since the mask is built from it: 0x1234 with 0x1000 gives
// 0x2000, and 0x2000 stays as it is.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// Thrown for input that can't be converted; the text goes to the caller as it stands.
struct Refusal {
  std::string Why;
};

// A bounds-checked view of the input file.
class ElfFile {
 public:
  // Only a reference is kept, so the bytes must outlive this object.
  explicit ElfFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  template <typename T>
  T Read(std::uint64_t offset, const char* what) const {
    // The offset is compared first so that the subtraction can't wrap, and no sum is formed that
    // could overflow. In a 100-byte file, 8 bytes at offset 96 are refused because only 4 remain.
    if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) {
      throw Refusal{std::string("truncated ELF file: ") + what + " at " + Hex(offset) + " lies outside the file"};
    }
    T value;
    // Copied rather than cast, because an offset in the file need not be aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  void CheckRange(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw Refusal{"truncated ELF file: " + what + " lies outside the file"};
    }
  }
  // Does no check of its own: the caller must have passed the range through CheckRange before.
  const std::uint8_t* At(std::uint64_t offset) const { return bytes_.data() + offset; }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

struct AllocSection {
  std::string Name;
  std::uint64_t Address = 0;
  std::uint64_t Size = 0;
  // Has no meaning when NoBits is set, as such a section occupies no bytes in the file.
  std::uint64_t FileOffset = 0;
  bool NoBits = false;
  bool Write = false;
  bool Execute = false;
};

// One PE section: a run of ELF sections that starts on a 4 KiB boundary.
struct PeSection {
  std::string Name;
  std::uint64_t Start = 0;  // ELF address
  std::uint64_t End = 0;
  bool Write = false;
  bool Execute = false;
};

struct Relocation {
  std::uint64_t Offset;  // ELF address of the 64-bit word
  std::uint64_t Target;  // ELF address it must hold
};

std::string SectionName(const ElfFile& elf, const Elf64_Shdr& strtab, std::uint32_t nameOffset) {
  std::string name;
  // Stops at the terminator or at the end of the table. Each byte goes through the checked Read,
  // so a table that reaches beyond the file leads to a refusal.
  for (std::uint64_t i = strtab.sh_offset + nameOffset; i < strtab.sh_offset + strtab.sh_size; ++i) {
    char c = static_cast<char>(elf.Read<std::uint8_t>(i, "section name"));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

// Serves only the refusal message. The same number means different things on the two machines, so
// the machine is looked at first; for types without a name here, the message still carries the
// number.
const char* RelocationName(std::uint16_t machine, std::uint32_t type) {
  if (machine == EM_X86_64) {
    switch (type) {
      case R_X86_64_64: return "R_X86_64_64";
      case R_X86_64_PC32: return "R_X86_64_PC32";
      case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
      case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
      case R_X86_64_COPY: return "R_X86_64_COPY";
      case R_X86_64_32: return "R_X86_64_32";
      case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
      case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
      case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
      default: return "an x86_64 relocation";
    }
  }
  switch (type) {
    case R_AARCH64_ABS64: return "R_AARCH64_ABS64";
    case R_AARCH64_GLOB_DAT: return "R_AARCH64_GLOB_DAT";
    case R_AARCH64_JUMP_SLOT: return "R_AARCH64_JUMP_SLOT";
    case R_AARCH64_COPY: return "R_AARCH64_COPY";
    case R_AARCH64_TLS_TPREL: return "R_AARCH64_TLS_TPREL";
    case R_AARCH64_IRELATIVE: return "R_AARCH64_IRELATIVE";
    default: return "an aarch64 relocation";
  }
}

// Only relocations that add the load offset to a 64-bit word have a PE form (DIR64).
bool IsRelative(std::uint16_t machine, std::uint32_t type) {
  // Anything but x86_64 counts as aarch64, which holds because Convert has already refused other
  // machines.
  return machine == EM_X86_64 ? type == R_X86_64_RELATIVE : type == R_AARCH64_RELATIVE;
}
bool IsNone(std::uint16_t machine, std::uint32_t type) {
  // On aarch64 both the named constant and 256 count as entries that ask for nothing.
  return machine == EM_X86_64 ? type == R_X86_64_NONE : (type == R_AARCH64_NONE || type == 256);
}

void AppendLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Base-relocation blocks, one per 4 KiB page, each padded to 4 bytes with an ABSOLUTE entry.
std::vector<std::uint8_t> BuildRelocationDirectory(const std::vector<std::uint32_t>& sortedRvas) {
  // The input must be sorted, because a block ends as soon as the page changes; an unsorted list
  // would yield several blocks for one page.
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < sortedRvas.size()) {
    std::uint32_t page = sortedRvas[i] & ~static_cast<std::uint32_t>(kPage - 1);
    std::vector<std::uint16_t> entries;
    while (i < sortedRvas.size() && (sortedRvas[i] & ~static_cast<std::uint32_t>(kPage - 1)) == page) {
      // The top 4 bits carry the type and the low 12 the offset in the page: RVA 0x2010 becomes
      // 0xA010 in the block for page 0x2000.
      entries.push_back(static_cast<std::uint16_t>((EFI_IMAGE_REL_BASED_DIR64 << 12) | (sortedRvas[i] & 0xFFF)));
      ++i;
    }
    if (entries.size() % 2 != 0) entries.push_back(EFI_IMAGE_REL_BASED_ABSOLUTE << 12);
    AppendLe32(out, page);
    // The size includes the 8-byte block header and the padding entry. One relocation is padded to
    // two entries, giving 8 + 2 * 2 = 12.
    AppendLe32(out, static_cast<std::uint32_t>(8 + 2 * entries.size()));
    for (std::uint16_t e : entries) AppendLe16(out, e);
  }
  return out;
}

Result Convert(const std::vector<std::uint8_t>& bytes, const Options& options) {
  ElfFile elf(bytes);
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    throw Refusal{"not an ELF file"};
  }
  if (bytes[EI_CLASS] != ELFCLASS64) throw Refusal{"only 64-bit ELF images can be converted"};
  if (bytes[EI_DATA] != ELFDATA2LSB) throw Refusal{"only little-endian ELF images can be converted"};
  auto header = elf.Read<Elf64_Ehdr>(0, "ELF header");
  std::uint16_t machine;
  if (header.e_machine == EM_X86_64) {
    machine = EFI_IMAGE_MACHINE_X64;
  } else if (header.e_machine == EM_AARCH64) {
    machine = EFI_IMAGE_MACHINE_AARCH64;
  } else {
    throw Refusal{"unsupported ELF machine " + std::to_string(header.e_machine) + " (x86_64 or aarch64 only)"};
  }
  if (header.e_type != ET_DYN && header.e_type != ET_EXEC) {
    throw Refusal{"not a linked image (ELF type " + std::to_string(header.e_type) + ")"};
  }
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0) throw Refusal{"ELF file has no section table"};
  if (header.e_shstrndx >= header.e_shnum) throw Refusal{"ELF section-name table index is out of range"};

  std::vector<Elf64_Shdr> shdrs;
  for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
    shdrs.push_back(elf.Read<Elf64_Shdr>(header.e_shoff + static_cast<std::uint64_t>(i) * sizeof(Elf64_Shdr),
                                         "section header"));
  }
  const Elf64_Shdr& names = shdrs[header.e_shstrndx];

  std::vector<AllocSection> alloc;
  std::vector<const Elf64_Shdr*> relaSections;
  for (const Elf64_Shdr& s : shdrs) {
    if ((s.sh_flags & SHF_ALLOC) == 0) continue;
    if (s.sh_type == SHT_NOTE) continue;  // the linker's properties are for the build's checks, not image bytes
    std::string name = SectionName(elf, names, s.sh_name);
    if (s.sh_type == SHT_REL) throw Refusal{"section " + name + ": REL relocations cannot be converted (RELA only)"};
    if (s.sh_type == SHT_RELA) {
      relaSections.push_back(&s);
      continue;  // relocations become the PE relocation directory, not image bytes
    }
    if (s.sh_size == 0) continue;
    AllocSection a{name, s.sh_addr, s.sh_size, s.sh_offset, s.sh_type == SHT_NOBITS, (s.sh_flags & SHF_WRITE) != 0,
                   (s.sh_flags & SHF_EXECINSTR) != 0};
    if (a.Address + a.Size < a.Address) throw Refusal{"section " + name + " wraps around the address space"};
    if (!a.NoBits) elf.CheckRange(a.FileOffset, a.Size, "section " + name);
    alloc.push_back(a);
  }
  if (alloc.empty()) throw Refusal{"ELF file has no loadable sections"};
  std::sort(alloc.begin(), alloc.end(), [](const AllocSection& a, const AllocSection& b) { return a.Address < b.Address; });
  if (alloc.front().Address % kPage != 0) {
    throw Refusal{"first section " + alloc.front().Name + " is not 4 KiB aligned (link with the 4 KiB-aligned script)"};
  }

  // Group the sections into runs that start on 4 KiB boundaries.
  std::vector<PeSection> pe;
  for (std::size_t i = 0; i < alloc.size(); ++i) {
    const AllocSection& a = alloc[i];
    if (i > 0 && a.Address < alloc[i - 1].Address + alloc[i - 1].Size) {
      throw Refusal{"sections " + alloc[i - 1].Name + " and " + a.Name + " overlap"};
    }
    bool startsRun = pe.empty() || (a.Address % kPage == 0 && a.Address >= AlignUp(pe.back().End, kPage));
    if (startsRun) {
      pe.push_back(PeSection{a.Name, a.Address, a.Address + a.Size, a.Write, a.Execute});
    } else {
      pe.back().End = a.Address + a.Size;
      pe.back().Write |= a.Write;
      pe.back().Execute |= a.Execute;
    }
  }
  // Pages between two runs (where the linker put the relocations, which become the PE relocation
  // directory instead) belong to no section, so no protection pass would ever touch them and
  // they would keep whatever the loader or the partition manager mapped there, executable and
  // writable included. Each such gap becomes a read-only data section of zeros.
  for (std::size_t i = 0; i + 1 < pe.size(); ++i) {
    const std::uint64_t gapStart = AlignUp(pe[i].End, kPage);
    if (gapStart < pe[i + 1].Start) {
      pe.insert(pe.begin() + static_cast<std::ptrdiff_t>(i) + 1, PeSection{".pad", gapStart, pe[i + 1].Start, false, false});
      ++i;
    }
  }
  for (const PeSection& s : pe) {
    if (s.Write && s.Execute) {
      throw Refusal{"section " + s.Name + " would be both writable and executable; align writable sections to 4 KiB"};
    }
  }

  const std::uint64_t firstPage = alloc.front().Address;
  const std::uint64_t imageBase = firstPage >= kPage ? firstPage - kPage : 0;
  auto rvaOf = [&](std::uint64_t address) { return address - firstPage + kPage; };
  const std::uint64_t lastEnd = AlignUp(pe.back().End, kPage);
  if (rvaOf(lastEnd) > 0x7FFFFFFF) throw Refusal{"image is too large for a PE32+ image"};

  // The image bytes, laid out by address: file offset equals RVA.
  std::vector<std::uint8_t> image(rvaOf(lastEnd), 0);
  for (const AllocSection& a : alloc) {
    if (!a.NoBits) std::memcpy(image.data() + rvaOf(a.Address), elf.At(a.FileOffset), a.Size);
  }
  auto insideData = [&](std::uint64_t address, std::uint64_t size) {
    for (const AllocSection& a : alloc) {
      if (!a.NoBits && address >= a.Address && address - a.Address <= a.Size && size <= a.Size - (address - a.Address)) {
        return true;
      }
    }
    return false;
  };

  // Relocations: every dynamic relocation must be a relative one on a 64-bit word of the image.
  std::vector<std::uint32_t> relocRvas;
  for (const Elf64_Shdr* s : relaSections) {
    std::string name = SectionName(elf, names, s->sh_name);
    if (s->sh_entsize != sizeof(Elf64_Rela)) throw Refusal{"section " + name + " has an unexpected entry size"};
    elf.CheckRange(s->sh_offset, s->sh_size, "section " + name);
    for (std::uint64_t off = 0; off + sizeof(Elf64_Rela) <= s->sh_size; off += sizeof(Elf64_Rela)) {
      auto rela = elf.Read<Elf64_Rela>(s->sh_offset + off, "relocation");
      std::uint32_t type = static_cast<std::uint32_t>(ELF64_R_TYPE(rela.r_info));
      if (IsNone(header.e_machine, type)) continue;
      if (!IsRelative(header.e_machine, type)) {
        throw Refusal{std::string("relocation ") + RelocationName(header.e_machine, type) + " (type " +
                      std::to_string(type) + ") at " + Hex(rela.r_offset) +
                      " cannot be expressed as a PE base relocation; only relative 64-bit relocations can "
                      "(link position-independent with no undefined symbols)"};
      }
      if (!insideData(rela.r_offset, 8)) {
        throw Refusal{"relocation at " + Hex(rela.r_offset) + " lies outside the image's initialised data"};
      }
      std::uint64_t value = imageBase + rvaOf(static_cast<std::uint64_t>(rela.r_addend));
      std::memcpy(image.data() + rvaOf(rela.r_offset), &value, 8);
      relocRvas.push_back(static_cast<std::uint32_t>(rvaOf(rela.r_offset)));
    }
  }
  if (header.e_type == ET_EXEC && relocRvas.empty()) {
    throw Refusal{"not position-independent: the image carries no relocations (link with -shared or -pie)"};
  }
  std::sort(relocRvas.begin(), relocRvas.end());
  relocRvas.erase(std::unique(relocRvas.begin(), relocRvas.end()), relocRvas.end());
  std::vector<std::uint8_t> relocDir = BuildRelocationDirectory(relocRvas);

  // Entry point must lie in code.
  std::optional<std::size_t> entrySection;
  for (std::size_t i = 0; i < pe.size(); ++i) {
    if (header.e_entry >= pe[i].Start && header.e_entry < pe[i].End && pe[i].Execute) entrySection = i;
  }
  if (!entrySection) throw Refusal{"entry point " + Hex(header.e_entry) + " is not inside an executable section"};

  const std::size_t sectionCount = pe.size() + (relocDir.empty() ? 0 : 1);
  const std::uint64_t headersEnd =
      kPeHeaderOffset + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + sizeof(EFI_IMAGE_OPTIONAL_HEADER64) +
      sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (headersEnd > kPage) throw Refusal{"too many sections for a 4 KiB header"};

  std::uint32_t relocRva = static_cast<std::uint32_t>(image.size());
  if (!relocDir.empty()) {
    image.resize(image.size() + AlignUp(relocDir.size(), kPage), 0);
    std::memcpy(image.data() + relocRva, relocDir.data(), relocDir.size());
  }

  // Headers.
  std::uint8_t* h = image.data();
  h[0] = 'M';
  h[1] = 'Z';
  std::uint32_t lfanew = kPeHeaderOffset;
  std::memcpy(h + EFI_IMAGE_DOS_LFANEW_OFFSET, &lfanew, 4);
  std::uint32_t signature = EFI_IMAGE_NT_SIGNATURE;
  std::memcpy(h + kPeHeaderOffset, &signature, 4);

  EFI_IMAGE_FILE_HEADER file{};
  file.Machine = machine;
  file.NumberOfSections = static_cast<std::uint16_t>(sectionCount);
  file.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  file.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
  std::memcpy(h + kPeHeaderOffset + EFI_IMAGE_FILE_HEADER_OFFSET, &file, sizeof(file));

  EFI_IMAGE_OPTIONAL_HEADER64 opt{};
  opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  opt.AddressOfEntryPoint = static_cast<std::uint32_t>(rvaOf(header.e_entry));
  opt.ImageBase = imageBase;
  opt.SectionAlignment = kPage;
  opt.FileAlignment = kPage;
  opt.SizeOfImage = static_cast<std::uint32_t>(image.size());
  opt.SizeOfHeaders = kPage;
  opt.Subsystem = options.Subsystem;
  opt.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  if (!relocDir.empty()) {
    opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {relocRva, static_cast<std::uint32_t>(relocDir.size())};
  }

  std::vector<EFI_IMAGE_SECTION_HEADER> sections;
  for (const PeSection& s : pe) {
    EFI_IMAGE_SECTION_HEADER sh{};
    std::memcpy(sh.Name, s.Name.data(), std::min<std::size_t>(8, s.Name.size()));
    sh.VirtualAddress = static_cast<std::uint32_t>(rvaOf(s.Start));
    sh.VirtualSize = static_cast<std::uint32_t>(s.End - s.Start);
    sh.PointerToRawData = sh.VirtualAddress;
    sh.SizeOfRawData = static_cast<std::uint32_t>(AlignUp(sh.VirtualSize, kPage));
    if (s.Execute) {
      sh.Characteristics = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
      if (opt.BaseOfCode == 0) opt.BaseOfCode = sh.VirtualAddress;
      opt.SizeOfCode += sh.SizeOfRawData;
    } else {
      sh.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ |
                           (s.Write ? EFI_IMAGE_SCN_MEM_WRITE : 0);
      opt.SizeOfInitializedData += sh.SizeOfRawData;
    }
    sections.push_back(sh);
  }
  if (!relocDir.empty()) {
    EFI_IMAGE_SECTION_HEADER sh{};
    std::memcpy(sh.Name, ".reloc", 6);
    sh.VirtualAddress = relocRva;
    sh.VirtualSize = static_cast<std::uint32_t>(relocDir.size());
    sh.PointerToRawData = relocRva;
    sh.SizeOfRawData = static_cast<std::uint32_t>(AlignUp(relocDir.size(), kPage));
    sh.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_DISCARDABLE;
    opt.SizeOfInitializedData += sh.SizeOfRawData;
    sections.push_back(sh);
  }
  std::memcpy(h + kPeHeaderOffset + EFI_IMAGE_OPTIONAL_HEADER_OFFSET, &opt, sizeof(opt));
  std::memcpy(h + kPeHeaderOffset + EFI_IMAGE_HEADER_READ_SIZE, sections.data(),
              sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER));

  Result result;
  result.Ok = true;
  result.Image = std::move(image);
  return result;
}

}  // namespace

// Turns a Refusal into a result with its text in Error and no image. Other exceptions, such as a
// failed allocation, pass through to the caller.
Result ConvertElfToPe(const std::vector<std::uint8_t>& Elf, const Options& Options) {
  try {
    return Convert(Elf, Options);
  } catch (const Refusal& refusal) {
    Result result;
    result.Error = refusal.Why;
    return result;
  }
}

}  // namespace elf2pe

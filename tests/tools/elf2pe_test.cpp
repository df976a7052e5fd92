#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/le.h"
#include "include/pe_image.h"
#include "test_images.h"

namespace {

using testimages::Arch;

// Copies headers out of the image at computed offsets, without checking that they lie inside it.
// Use it only on the image of a successful conversion.
struct PeView {
  std::vector<std::uint8_t> bytes;
  // The word at 0x3C of the DOS header holds the offset of the PE signature. The file header
  // follows the 4 signature bytes, and the optional header follows its 20 bytes, hence the 24
  // below.
  UINT32 Pe() const { return common::ReadLe32(bytes.data() + 0x3C); }
  EFI_IMAGE_FILE_HEADER File() const { return common::ReadUnaligned<EFI_IMAGE_FILE_HEADER>(bytes.data() + Pe() + 4); }
  EFI_IMAGE_OPTIONAL_HEADER64 Opt() const {
    return common::ReadUnaligned<EFI_IMAGE_OPTIONAL_HEADER64>(bytes.data() + Pe() + 24);
  }
  EFI_IMAGE_SECTION_HEADER Section(UINT32 i) const {
    // The section table starts where the optional header ends, with 40 bytes per entry, so
    // Section(2) lies 80 bytes into it.
    return common::ReadUnaligned<EFI_IMAGE_SECTION_HEADER>(bytes.data() + Pe() + 24 + File().SizeOfOptionalHeader + 40 * i);
  }
};

// The relative relocations of an ELF image, read independently of elf2pe: offset -> addend.
std::map<UINT64, UINT64> RelativeRelocations(const std::vector<std::uint8_t>& elf) {
  std::map<UINT64, UINT64> out;
  auto eh = common::ReadUnaligned<Elf64_Ehdr>(elf.data());
  for (int i = 0; i < eh.e_shnum; ++i) {
    auto sh = common::ReadUnaligned<Elf64_Shdr>(elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr));
    // Entry types are not looked at, so the map is right only for an image whose RELA entries are
    // all relative.
    if (sh.sh_type != SHT_RELA) continue;
    for (UINT64 off = 0; off < sh.sh_size; off += sizeof(Elf64_Rela)) {
      auto r = common::ReadUnaligned<Elf64_Rela>(elf.data() + sh.sh_offset + off);
      out[r.r_offset] = static_cast<UINT64>(r.r_addend);
    }
  }
  return out;
}

class Elf2PeArch : public ::testing::TestWithParam<Arch> {};

TEST_P(Elf2PeArch, ConvertsADriverWithAlignedSectionsEntryAndDir64Relocations) {
  std::string elfPath = testimages::BuildElf(GetParam(), "driver", testimages::TestDriverSource(), "-DDRIVER_ID=3 -DINSTALL_TAG=1");
  ASSERT_FALSE(elfPath.empty());
  std::vector<std::uint8_t> elf = testimages::ReadBytes(elfPath);
  elf2pe::Result result = elf2pe::ConvertElfToPe(elf, {});
  ASSERT_TRUE(result.Ok) << result.Error;
  PeView pe{result.Image};

  ASSERT_EQ(std::memcmp(pe.bytes.data(), "MZ", 2), 0);
  EXPECT_EQ(common::ReadLe32(pe.bytes.data() + pe.Pe()), EFI_IMAGE_NT_SIGNATURE);
  EXPECT_EQ(pe.File().Machine, GetParam() == Arch::X64 ? EFI_IMAGE_MACHINE_X64 : EFI_IMAGE_MACHINE_AARCH64);
  EXPECT_EQ(pe.File().Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED, 0);
  auto opt = pe.Opt();
  EXPECT_EQ(opt.Magic, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(opt.SectionAlignment, 0x1000u);
  EXPECT_EQ(opt.FileAlignment, 0x1000u);
  EXPECT_EQ(opt.SizeOfImage, pe.bytes.size());
  EXPECT_EQ(opt.NumberOfRvaAndSizes, 16u);
  auto eh = common::ReadUnaligned<Elf64_Ehdr>(elf.data());
  // The layout script starts the image at 0x1000, so ELF addresses and RVAs coincide.
  EXPECT_EQ(opt.ImageBase, 0u);
  EXPECT_EQ(opt.AddressOfEntryPoint, eh.e_entry);

  bool sawCode = false, sawReadOnly = false, sawWritable = false;
  for (UINT32 i = 0; i < pe.File().NumberOfSections; ++i) {
    auto s = pe.Section(i);
    EXPECT_EQ(s.VirtualAddress % 0x1000, 0u);
    EXPECT_EQ(s.PointerToRawData, s.VirtualAddress) << "file and memory layouts coincide";
    EXPECT_EQ(s.SizeOfRawData % 0x1000, 0u);
    UINT32 c = s.Characteristics;
    if (c & EFI_IMAGE_SCN_MEM_EXECUTE) {
      sawCode = true;
      EXPECT_EQ(c & EFI_IMAGE_SCN_MEM_WRITE, 0u);
      EXPECT_TRUE(opt.AddressOfEntryPoint >= s.VirtualAddress && opt.AddressOfEntryPoint < s.VirtualAddress + s.VirtualSize);
    } else if (c & EFI_IMAGE_SCN_MEM_WRITE) {
      sawWritable = true;
    } else {
      sawReadOnly = true;
    }
  }
  EXPECT_TRUE(sawCode && sawReadOnly && sawWritable);
  // Every page after the headers is some section's, so the protection pass reaches all of them
  // (the linker's relocation pages, which hold no image bytes, included).
  for (UINT64 page = 0x1000; page < opt.SizeOfImage; page += 0x1000) {
    bool covered = false;
    for (UINT32 i = 0; i < pe.File().NumberOfSections; ++i) {
      auto s = pe.Section(i);
      covered |= page >= s.VirtualAddress && page < s.VirtualAddress + ((s.VirtualSize + 0xFFFu) & ~0xFFFu);
    }
    EXPECT_TRUE(covered) << "page " << std::hex << page << " belongs to no section";
  }

  // The ELF's relocation table, which becomes the relocation directory, takes no pages of its own:
  // every section but the directory holds bytes of a loadable ELF section that is no table.
  std::vector<std::pair<UINT64, UINT64>> loaded;  // [start, end) of each
  for (UINT16 i = 0; i < eh.e_shnum; ++i) {
    auto sh = common::ReadUnaligned<Elf64_Shdr>(elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr));
    if ((sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_type != SHT_RELA && sh.sh_size != 0) {
      loaded.emplace_back(sh.sh_addr, sh.sh_addr + sh.sh_size);
    }
  }
  for (UINT32 i = 0; i < pe.File().NumberOfSections; ++i) {
    auto s = pe.Section(i);
    if (s.VirtualAddress == opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress) continue;
    bool holdsBytes = false;
    for (auto [start, end] : loaded) holdsBytes |= start < s.VirtualAddress + s.VirtualSize && end > s.VirtualAddress;
    EXPECT_TRUE(holdsBytes) << "section at " << std::hex << s.VirtualAddress << " is padding only";
  }

  // Every relative relocation of the ELF is one DIR64 entry, and the word it names holds the
  // linked address of its target.
  std::map<UINT64, UINT64> expected = RelativeRelocations(elf);
  ASSERT_GE(expected.size(), 3u);
  auto dir = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  ASSERT_NE(dir.Size, 0u);
  std::set<UINT64> seen;
  for (UINT32 off = 0; off < dir.Size;) {
    UINT32 page = common::ReadLe32(pe.bytes.data() + dir.VirtualAddress + off);
    UINT32 blockSize = common::ReadLe32(pe.bytes.data() + dir.VirtualAddress + off + 4);
    ASSERT_GE(blockSize, 8u);
    for (UINT32 e = 8; e < blockSize; e += 2) {
      UINT16 entry = common::ReadLe16(pe.bytes.data() + dir.VirtualAddress + off + e);
      if (entry >> 12 == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      ASSERT_EQ(entry >> 12, EFI_IMAGE_REL_BASED_DIR64);
      seen.insert(page + (entry & 0xFFF));
    }
    off += blockSize;
  }
  std::set<UINT64> expectedOffsets;
  for (auto [offset, addend] : expected) {
    expectedOffsets.insert(offset);
    EXPECT_EQ(common::ReadLe64(pe.bytes.data() + offset), opt.ImageBase + addend);
  }
  EXPECT_EQ(seen, expectedOffsets);

  // The driver's constants reach the image intact (nothing the linker adds lands on them).
  const UINT8* guid = reinterpret_cast<const UINT8*>(&testimages::kLogProtocolGuid);
  EXPECT_NE(std::search(pe.bytes.begin(), pe.bytes.end(), guid, guid + 16), pe.bytes.end());
}

INSTANTIATE_TEST_SUITE_P(BothMachines, Elf2PeArch, ::testing::Values(Arch::X64, Arch::AArch64),
                         [](const auto& info) { return info.param == Arch::X64 ? "x64" : "aarch64"; });

TEST(Elf2Pe, RefusesARelocationItCannotExpressWithItsName) {
  const std::string source = testimages::ScratchDir() + "/imports.c";
  {
    // The inner scope closes the stream, so the source is on disk before the compiler reads it.
    std::ofstream out(source);
    out << "extern int missing;\n"
           "unsigned long long _ModuleEntryPoint(void* h, void* s) { (void)h; (void)s; return missing; }\n";
  }
  for (Arch arch : {Arch::X64, Arch::AArch64}) {
    // The empty last argument drops --no-undefined, so the link succeeds with missing unresolved.
    // What remains is a relocation that needs a symbol looked up by name, while a PE base
    // relocation can only add the load displacement.
    std::string elf = testimages::BuildElf(arch, "imports", source, "", "");
    ASSERT_FALSE(elf.empty());
    elf2pe::Result result = elf2pe::ConvertElfToPe(testimages::ReadBytes(elf), {});
    EXPECT_FALSE(result.Ok);
    EXPECT_NE(result.Error.find(arch == Arch::X64 ? "R_X86_64_GLOB_DAT" : "R_AARCH64_GLOB_DAT"), std::string::npos)
        << result.Error;
    EXPECT_NE(result.Error.find("cannot be expressed"), std::string::npos) << result.Error;

    // The command-line tool says the same and fails.
    std::string tool = ELF2PE_TOOL;
    std::string log = elf + ".tool.log";
    int status = std::system((tool + " " + elf + " " + elf + ".efi 2>" + log).c_str());
    EXPECT_NE(status, 0);
    std::vector<std::uint8_t> logBytes = testimages::ReadBytes(log);
    std::string message(logBytes.begin(), logBytes.end());
    EXPECT_NE(message.find("GLOB_DAT"), std::string::npos) << message;
  }
}

TEST(Elf2Pe, RefusesLayoutsThatCannotBeProtectedPageByPage) {
  // The first script places .data right after .text, so one page would need to be both writable
  // and executable. The second starts .text at 0x1010, 16 bytes past a page boundary, but aligns
  // .data, so only the start is wrong.
  struct Case {
    const char* name;
    const char* script;
    const char* words;
  } cases[] = {
      {"data sharing a page with code", "SECTIONS { . = 0x1000; .text : { *(.text*) } .data : { *(.data*) *(.rodata*) } }",
       "both writable and executable"},
      {"first section off a page", "SECTIONS { . = 0x1010; .text : { *(.text*) } .data : ALIGN(0x1000) { *(.data*) } }",
       "not 4 KiB aligned"},
  };
  for (const Case& c : cases) {
    std::string script = testimages::ScratchDir() + "/layout.ld";
    // The temporary stream is destroyed at the end of this statement, which flushes the script
    // before the linker opens it.
    std::ofstream(script) << c.script << "\n";
    std::string elf = testimages::BuildElf(Arch::X64, "layout", testimages::TestDriverSource(), "", "-Wl,--no-undefined", script);
    ASSERT_FALSE(elf.empty()) << c.name;
    elf2pe::Result result = elf2pe::ConvertElfToPe(testimages::ReadBytes(elf), {});
    EXPECT_FALSE(result.Ok) << c.name;
    EXPECT_NE(result.Error.find(c.words), std::string::npos) << c.name << ": " << result.Error;
  }
}

TEST(Elf2Pe, RefusesDamagedInputWithoutReadingOutsideIt) {
  std::string elfPath = testimages::BuildElf(Arch::X64, "damaged", testimages::TestDriverSource());
  ASSERT_FALSE(elfPath.empty());
  std::vector<std::uint8_t> good = testimages::ReadBytes(elfPath);
  auto truncated = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  // This copy and the two after it change a single header field each, so a refusal can only come
  // from that field.
  std::vector<std::uint8_t> elf32 = good;
  elf32[EI_CLASS] = ELFCLASS32;
  std::vector<std::uint8_t> otherMachine = good;
  common::WriteLe16(otherMachine.data() + offsetof(Elf64_Ehdr, e_machine), EM_RISCV);
  std::vector<std::uint8_t> farSections = good;
  // This offset is 256 below 2^64, so adding the size of four 64-byte section headers wraps to 0.
  // A range check that adds before comparing would let it through.
  common::WriteLe64(farSections.data() + offsetof(Elf64_Ehdr, e_shoff), 0xFFFFFFFFFFFFFF00ULL);

  // The 40-byte case ends inside the 64-byte ELF header, after the magic. The half case keeps the
  // whole header but loses later parts.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* words;
  } cases[] = {
      {"empty", {}, "not an ELF"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "not an ELF"},
      {"header only", truncated(40), "truncated"},
      {"half", truncated(good.size() / 2), "truncated"},
      {"32-bit", elf32, "64-bit"},
      {"riscv", otherMachine, "machine"},
      {"section table beyond the file", farSections, "truncated"},
  };
  for (const Case& c : cases) {
    elf2pe::Result result = elf2pe::ConvertElfToPe(c.bytes, {});
    EXPECT_FALSE(result.Ok) << c.name;
    EXPECT_NE(result.Error.find(c.words), std::string::npos) << c.name << ": " << result.Error;
  }
}

}  // namespace

namespace {

TEST(Elf2Pe, TheToolRefusesInputThatIsNoFileInWords) {
  const std::string dir = testimages::ScratchDir();
  const std::string log = dir + "/directory.log";
  int status = std::system((std::string(ELF2PE_TOOL) + " " + dir + " " + dir + "/out.efi 2>" + log).c_str());
  // WEXITSTATUS has a meaning only after a normal exit, so this must be asserted first.
  ASSERT_TRUE(WIFEXITED(status)) << "the tool ended by a signal";
  // Exactly 1, so the shell's 127 for a program it cannot find does not pass as a refusal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::uint8_t> logBytes = testimages::ReadBytes(log);
  EXPECT_NE(std::string(logBytes.begin(), logBytes.end()).find("is not a file"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/le.h"
#include "depex_assembler.h"
#include "guid_text.h"
#include "include/ffs.h"
#include "include/fv_header.h"
#include "include/guids.h"
#include "test_images.h"
#include "volume_builder.h"

namespace {

const char* kGuidText = "7739F24C-93D7-11D4-9A3A-0090273FC14D";

// Fills the GUID with consecutive values, so seed 1 gives 01 to 10 hex and files with different
// seeds get different names.
mkfv::GuidBytes Guid(UINT8 seed) {
  mkfv::GuidBytes g;
  for (int i = 0; i < 16; ++i) g[i] = static_cast<UINT8>(seed + i);
  return g;
}

// Steps by 7 modulo 256: Bytes(3, 1) is 1, 8, 15. As 7 is odd, the pattern repeats only after 256
// bytes, which makes shifted content show.
std::vector<UINT8> Bytes(std::size_t n, UINT8 first) {
  std::vector<UINT8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<UINT8>(first + i * 7);
  return v;
}

// Adds modulo 256. A range that includes its own correct checksum byte sums to 0, which is how the
// callers use it.
UINT8 Sum8(const UINT8* p, std::size_t n) {
  UINT8 s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<UINT8>(s + p[i]);
  return s;
}

TEST(GuidText, ParsesRegistryFormIntoLittleEndianFields) {
  mkfv::GuidBytes g;
  ASSERT_TRUE(mkfv::ParseGuid(kGuidText, &g));
  // The first three fields are stored little-endian, so 7739F24C becomes 4C F2 39 77, while the
  // last eight bytes keep their written order.
  EXPECT_EQ(std::memcmp(g.data(), &EFI_HOB_LIST_GUID, 16), 0);
  ASSERT_TRUE(mkfv::ParseGuid("7739f24c-93d7-11d4-9a3a-0090273fc14d", &g));
  EXPECT_EQ(std::memcmp(g.data(), &EFI_HOB_LIST_GUID, 16), 0);
  // In turn: empty, no dashes, one digit short, a letter that is not hex, one digit too many, and
  // a plus sign in place of a dash.
  for (const char* bad : {"", "7739F24C93D711D49A3A0090273FC14D", "7739F24C-93D7-11D4-9A3A-0090273FC14", "7739F24G-93D7-11D4-9A3A-0090273FC14D",
                          "7739F24C-93D7-11D4-9A3A-0090273FC14D0", "7739F24C+93D7-11D4-9A3A-0090273FC14D"}) {
    EXPECT_FALSE(mkfv::ParseGuid(bad, &g)) << bad;
  }
}

TEST(DepexAssembler, AssemblesEveryOpcode) {
  std::vector<UINT8> guid(reinterpret_cast<const UINT8*>(&EFI_HOB_LIST_GUID),
                          reinterpret_cast<const UINT8*>(&EFI_HOB_LIST_GUID) + 16);
  auto with = [&](std::vector<UINT8> head, std::vector<UINT8> tail) {
    head.insert(head.end(), guid.begin(), guid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  std::string g = kGuidText;
  // Operands come before their operators, and the bytes keep the order of the text. The case with
  // two PUSHes gives 02, the GUID, 02, the GUID, then 03 05 06 04 08, 39 bytes in all. Other cases
  // mix in lower case, a newline, a tab and outer spaces, which must not matter.
  struct Case {
    std::string text;
    std::vector<UINT8> bytes;
  } cases[] = {
      {"TRUE END", {0x06, 0x08}},
      {"false end", {0x07, 0x08}},
      {"PUSH " + g + " END", with({0x02}, {0x08})},
      {"PUSH " + g + " PUSH " + g + " AND NOT TRUE OR END",
       [&] { auto v = with({0x02}, {0x02}); v.insert(v.end(), guid.begin(), guid.end()); v.insert(v.end(), {0x03, 0x05, 0x06, 0x04, 0x08}); return v; }()},
      {"BEFORE " + g + " END", with({0x00}, {0x08})},
      {"  AFTER\n" + g + "\tEND ", with({0x01}, {0x08})},
  };
  for (const Case& c : cases) {
    mkfv::DepexResult r = mkfv::AssembleDepex(c.text);
    ASSERT_TRUE(r.Ok) << c.text << ": " << r.Error;
    EXPECT_EQ(r.Bytes, c.bytes) << c.text;
  }
}

TEST(DepexAssembler, RefusesMalformedExpressionsInWords) {
  std::string g = kGuidText;
  // A lone PUSH must be reported as lacking its GUID, not its END. BEFORE and AFTER must stand
  // alone: nothing may precede them, and only END may follow the GUID.
  struct Case {
    std::string text;
    const char* words;
  } cases[] = {
      {"", "END"},
      {"TRUE", "END"},
      {"PUSH END", "GUID"},
      {"PUSH 1234 END", "GUID"},
      {"PUSH", "GUID"},
      {"SOMETIMES END", "unknown"},
      {"TRUE END TRUE", "follows END"},
      {"TRUE BEFORE " + g + " END", "first opcode"},
      {"AFTER " + g + " TRUE END", "only END"},
  };
  for (const Case& c : cases) {
    mkfv::DepexResult r = mkfv::AssembleDepex(c.text);
    EXPECT_FALSE(r.Ok) << c.text;
    EXPECT_NE(r.Error.find(c.words), std::string::npos) << c.text << ": " << r.Error;
  }
}

// Checks what a reader of the volume relies on: the header and its checksum, and every file's
// alignment, checksums and state.
void ExpectWellFormed(const mkfv::VolumeResult& v, bool polarity, const std::vector<mkfv::FileSpec>& files) {
  ASSERT_TRUE(v.Ok) << v.Error;
  const UINT8* fv = v.Volume.data();
  EXPECT_EQ(common::ReadLe32(fv + 0x28), EFI_FVH_SIGNATURE);
  EXPECT_EQ(common::ReadLe64(fv + 0x20), v.Volume.size());
  EXPECT_EQ((common::ReadLe32(fv + 0x2C) & EFI_FVB2_ERASE_POLARITY) != 0, polarity);
  UINT16 headerLength = common::ReadLe16(fv + 0x30);
  // The fixed part of the header is 56 bytes; one block map entry and the terminating entry add 8
  // each, which makes 72, or 0x48.
  EXPECT_EQ(headerLength, 0x48);
  EXPECT_EQ(common::ReadLe16(fv + 0x34), 0) << "no extended header";
  // Summed as 16-bit words with wraparound; the stored checksum is part of the range and brings
  // the total to 0.
  UINT16 sum = 0;
  for (UINT32 i = 0; i < headerLength; i += 2) sum = static_cast<UINT16>(sum + common::ReadLe16(fv + i));
  EXPECT_EQ(sum, 0) << "header checksum";
  // FileOffsets lists only the files asked for, not pad files the builder puts between them.
  ASSERT_EQ(v.FileOffsets.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const UINT8* f = fv + v.FileOffsets[i];
    EXPECT_EQ(v.FileOffsets[i] % 8, 0u);
    EXPECT_EQ(std::memcmp(f, files[i].Name.data(), 16), 0);
    EXPECT_EQ(f[0x12], files[i].Type);
    UINT8 header[24];
    std::memcpy(header, f, 24);
    // The header checksum is defined with the data checksum byte (0x11) and the state byte (0x17)
    // taken as 0, so both are cleared in a copy.
    header[0x11] = 0;
    header[0x17] = 0;
    EXPECT_EQ(Sum8(header, 24), 0) << "file " << i << " header checksum";
    // The 24-bit size counts the 24-byte header too. When it is exactly 24 there is no data to
    // sum, and the data checksum byte must be 0.
    UINT32 size = FFS_READ_SIZE24(f + 0x14);
    EXPECT_EQ(static_cast<UINT8>(Sum8(f + 24, size - 24) + f[0x11]), 0) << "file " << i << " data checksum";
    // With erase polarity set, erased bits read as 1, so state bits are stored inverted: 0x17
    // becomes 0xE8.
    EXPECT_EQ(f[0x17], polarity ? static_cast<UINT8>(~files[i].State) : files[i].State);
  }
}

TEST(VolumeBuilder, WritesChecksummedAlignedFilesInEitherPolarity) {
  std::vector<mkfv::FileSpec> files = {
      {EFI_FV_FILETYPE_MM_STANDALONE, Guid(1), {{EFI_SECTION_PE32, Bytes(301, 1)}, {EFI_SECTION_MM_DEPEX, {0x06, 0x08}}}},
      {EFI_FV_FILETYPE_MM, Guid(2), {{EFI_SECTION_RAW, Bytes(5, 9)}, {EFI_SECTION_PE32, Bytes(77, 3)}}},
      {EFI_FV_FILETYPE_RAW, Guid(3), {}, false, 0x17},
  };
  for (bool polarity : {true, false}) {
    mkfv::VolumeResult v = mkfv::BuildVolume(files, {0, 4096, polarity});
    ExpectWellFormed(v, polarity, files);
    EXPECT_EQ(v.Volume.size() % 4096, 0u);
    EXPECT_EQ(v.Volume.back(), polarity ? 0xFF : 0x00) << "free space reads erased";
    // Sections start 4-byte aligned inside the file: the depex after a 301-byte image.
    const UINT8* first = v.Volume.data() + v.FileOffsets[0];
    // A section's size includes its 4-byte header: 4 + 301 = 305. The next section starts at the
    // following multiple of 4, 308, with its type in the fourth byte and its first opcode right
    // after.
    EXPECT_EQ(FFS_READ_SIZE24(first + 24), 305u);
    EXPECT_EQ(first[24 + 3], EFI_SECTION_PE32);
    EXPECT_EQ(first[24 + 308 + 3], EFI_SECTION_MM_DEPEX);
    EXPECT_EQ(first[24 + 308 + 4], 0x06);
  }
}

TEST(VolumeBuilder, PlacesAnExecuteInPlaceImageOnA4KiBBoundary) {
  // Different amounts of data in front of the image exercise the raw-section and pad-file cases.
  for (std::size_t before : {0u, 3u, 4u, 17u, 4050u}) {
    std::vector<mkfv::FileSpec> files;
    if (before > 0) files.push_back({EFI_FV_FILETYPE_RAW, Guid(9), {{EFI_SECTION_RAW, Bytes(before, 1)}}});
    mkfv::FileSpec core{EFI_FV_FILETYPE_SECURITY_CORE, Guid(4), {}, true};
    // For 3 and 17 a raw section of 4 or 2 bytes goes first, so the image is not the first section
    // of its file.
    if (before % 2) core.Sections.push_back({EFI_SECTION_RAW, Bytes(before % 8 + 1, 2)});
    core.Sections.push_back({EFI_SECTION_PE32, Bytes(8192, 5)});
    files.push_back(core);
    mkfv::VolumeResult v = mkfv::BuildVolume(files, {});
    ASSERT_TRUE(v.Ok) << v.Error;
    const UINT8* fv = v.Volume.data();
    std::vector<UINT8> image = Bytes(8192, 5);
    // Find the image bytes: they must start on a 4 KiB boundary of the volume.
    std::size_t found = 0;
    // Only multiples of 4 KiB are tried, so a misplaced image is not found. Offset 0 can mean not
    // found because the volume header sits there.
    for (std::size_t off = 0; off + image.size() <= v.Volume.size(); off += 4096) {
      if (std::memcmp(fv + off, image.data(), image.size()) == 0) found = off;
    }
    ASSERT_NE(found, 0u) << "before=" << before;
    // The 4-byte section header must touch the image: three size bytes, 8192 + 4 = 8196, and then
    // the type.
    EXPECT_EQ(fv[found - 1], EFI_SECTION_PE32);
    EXPECT_EQ(FFS_READ_SIZE24(fv + found - 4), 8196u);
    UINT64 fileOffset = v.FileOffsets.back();
    EXPECT_EQ(fileOffset % 8, 0u);
    EXPECT_LT(fileOffset, found);
    // Whatever filled the gap is a well-formed file too (a pad file).
    std::vector<mkfv::FileSpec> expect = files;
    ExpectWellFormed(v, true, expect);
  }
}

// A PE32+ image of Size bytes, laid out as it runs, whose entry is at Entry.
std::vector<UINT8> PeImage(std::size_t size, UINT32 entry) {
  std::vector<UINT8> image = Bytes(size, 11);
  image[0] = 'M';
  image[1] = 'Z';
  common::WriteLe32(&image[0x3C], 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  common::WriteLe16(&image[0x80 + 24], 0x20B);
  common::WriteLe32(&image[0x80 + 24 + 16], entry);
  return image;
}

UINT16 HeaderSum16(const std::vector<UINT8>& volume) {
  UINT16 sum = 0;
  for (UINT32 i = 0; i < mkfv::kVolumeHeaderLength; i += 2) sum = static_cast<UINT16>(sum + common::ReadLe16(&volume[i]));
  return sum;
}

TEST(VolumeBuilder, TheZeroVectorBranchesToTheCoresEntryAndTheHeaderStillSumsToZero) {
  const UINT32 entry = 0x1234;
  const std::vector<UINT8> core = PeImage(0x3000, entry);
  for (mkfv::EntryBranch arch : {mkfv::EntryBranch::AArch64, mkfv::EntryBranch::X64}) {
    mkfv::VolumeOptions options;
    options.Branch = arch;
    // A raw file in front moves the core off the first page, as the real volume's pad file does.
    mkfv::VolumeResult v = mkfv::BuildVolume({{EFI_FV_FILETYPE_RAW, Guid(9), {{EFI_SECTION_RAW, Bytes(5000, 1)}}},
                                              {EFI_FV_FILETYPE_SECURITY_CORE, Guid(4), {{EFI_SECTION_PE32, core}}, true}},
                                             options);
    ASSERT_TRUE(v.Ok) << v.Error;
    std::size_t image = 0;
    for (std::size_t off = 0; off + core.size() <= v.Volume.size() && image == 0; off += 4096) {
      if (std::memcmp(&v.Volume[off], core.data(), core.size()) == 0) image = off;
    }
    ASSERT_NE(image, 0u);
    const UINT64 target = image + entry;
    EXPECT_EQ(HeaderSum16(v.Volume), 0u) << "the checksum covers the branch";
    if (arch == mkfv::EntryBranch::AArch64) {
      const UINT32 b = common::ReadLe32(&v.Volume[0]);
      EXPECT_EQ(b & 0xFC000000u, 0x14000000u) << "an unconditional b";
      EXPECT_EQ(UINT64{b & 0x03FFFFFFu} * 4, target);
    } else {
      EXPECT_EQ(v.Volume[0], 0xE9) << "jmp rel32";
      EXPECT_EQ(common::ReadLe32(&v.Volume[1]) + UINT64{5}, target);
    }
    for (std::size_t i = arch == mkfv::EntryBranch::AArch64 ? 4 : 5; i < 16; ++i) EXPECT_EQ(v.Volume[i], 0) << i;
  }
  mkfv::VolumeOptions options;
  options.Branch = mkfv::EntryBranch::AArch64;
  EXPECT_FALSE(mkfv::BuildVolume({{EFI_FV_FILETYPE_RAW, Guid(1), {{EFI_SECTION_RAW, Bytes(10, 1)}}}}, options).Ok)
      << "no core to branch to";
  EXPECT_FALSE(mkfv::BuildVolume({{EFI_FV_FILETYPE_SECURITY_CORE, Guid(1), {{EFI_SECTION_PE32, core}}}}, options).Ok)
      << "a core that does not run in place has no entry in the volume";
  EXPECT_FALSE(mkfv::BuildVolume({{EFI_FV_FILETYPE_SECURITY_CORE, Guid(1), {{EFI_SECTION_PE32, Bytes(4096, 1)}}, true}}, options).Ok)
      << "no PE32+ image";
}

TEST(VolumeBuilder, RefusesWhatItCannotBuild) {
  // 9000 bytes of content cannot fit a volume fixed at 4096 bytes. In the last case, 5000 is not a
  // multiple of the 4096-byte block.
  EXPECT_FALSE(mkfv::BuildVolume({{EFI_FV_FILETYPE_RAW, Guid(1), {{EFI_SECTION_RAW, Bytes(9000, 1)}}}}, {4096, 4096, true}).Ok);
  EXPECT_FALSE(mkfv::BuildVolume({{EFI_FV_FILETYPE_RAW, Guid(1), {{EFI_SECTION_RAW, Bytes(10, 1)}}, true}}, {}).Ok)
      << "execute in place needs an image section";
  EXPECT_FALSE(mkfv::BuildVolume({}, {5000, 4096, true}).Ok) << "not whole blocks";
}

TEST(MkfvTool, BuildsTheSameVolumeAsTheLibraryAndReportsErrors) {
  std::string dir = testimages::ScratchDir();
  std::string tool = MKFV_TOOL;
  std::vector<UINT8> image = Bytes(5000, 3);
  {
    // The temporary stream closes at the end of the statement, so the image is complete on disk
    // before the tool runs.
    std::ofstream(dir + "/image.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  std::string command = tool + " -o " + dir + "/tool.fv --size 65536 --file security_core " + kGuidText +
                        " --xip --pe32 " + dir + "/image.bin --file mm_standalone " + kGuidText +
                        " --pe32 " + dir + "/image.bin --depex \"PUSH " + kGuidText + " END\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  mkfv::GuidBytes g;
  ASSERT_TRUE(mkfv::ParseGuid(kGuidText, &g));
  std::vector<UINT8> depex = mkfv::AssembleDepex(std::string("PUSH ") + kGuidText + " END").Bytes;
  // Must mirror the command above in file order, section order, volume size and the
  // execute-in-place flag, or the byte comparison fails. Both files share one GUID, which the
  // builder accepts.
  mkfv::VolumeResult lib = mkfv::BuildVolume(
      {{EFI_FV_FILETYPE_SECURITY_CORE, g, {{EFI_SECTION_PE32, image}}, true},
       {EFI_FV_FILETYPE_MM_STANDALONE, g, {{EFI_SECTION_PE32, image}, {EFI_SECTION_MM_DEPEX, depex}}}},
      {65536, 4096, true});
  ASSERT_TRUE(lib.Ok);
  EXPECT_EQ(testimages::ReadBytes(dir + "/tool.fv"), lib.Volume);

  ASSERT_EQ(std::system((tool + " --assemble-depex \"TRUE END\" -o " + dir + "/d.bin").c_str()), 0);
  EXPECT_EQ(testimages::ReadBytes(dir + "/d.bin"), (std::vector<UINT8>{0x06, 0x08}));

  // In turn: a bad GUID, a malformed expression, a section before any --file, a missing input file
  // and a directory as input.
  for (std::string bad : {std::string(" --file mm not-a-guid"), " --file mm " + std::string(kGuidText) + " --depex \"PUSH END\"",
                          " --pe32 " + dir + "/image.bin", " --file mm " + std::string(kGuidText) + " --pe32 /nonexistent",
                          " --file mm " + std::string(kGuidText) + " --raw " + dir}) {
    std::string log = dir + "/err.log";
    EXPECT_NE(std::system((tool + " -o " + dir + "/bad.fv" + bad + " 2>" + log).c_str()), 0) << bad;
    auto text = testimages::ReadBytes(log);
    // A crash would also give a nonzero status, so the log must hold a message as well.
    EXPECT_NE(std::string(text.begin(), text.end()).find("mkfv: "), std::string::npos) << bad;
  }
}

}  // namespace

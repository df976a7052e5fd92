/*
 * Builds small PE32, PE32+ and TE images in memory, runs them through the loader's core functions
 * and checks the status, the context fields, the loaded bytes and the page attributes. A typical
 * test takes a layout from BasicImage, changes a field or two, turns it into file bytes with Write
 * and passes those to Info. Info leaves the linked base in context_.ImageAddress, so a test that
 * loads elsewhere must set the address after Info and before LoadImage, with RelocateImage last.
 * LoadAndRelocate does these steps in one call. Tables that assert success of the earlier steps
 * pin down which step has to refuse the image.
 */
#include <gtest/gtest.h>

#include "common/le.h"
#include "loader_fixture.h"
#include "pe_writer.h"

namespace {

using loadertest::LoaderFixture;
using petest::BasicImage;
using petest::ImageLayout;

// GoogleTest constructs a new fixture for each TEST_F, so context_ and the attributes held by
// manager_ start fresh in each test, but they carry over between the cases of a loop inside one
// test.
class ImageLoader : public LoaderFixture {};

// A read that starts inside the source is cut at its end: offset 3 with size 10 over five bytes
// copies 2 and succeeds. A read that starts at the end or beyond it fails and reports 0 bytes.
// Offset ~0 with size 1 covers the wraparound, where offset + size comes to 0 and would pass a
// plain comparison with the length.
TEST(ImageMemoryReader, NeverReadsPastTheSection) {
  std::vector<UINT8> bytes = {1, 2, 3, 4, 5};
  core::IMAGE_MEMORY_SOURCE source{bytes.data(), bytes.size()};
  struct Case {
    UINTN offset, size;
    bool ok;
    UINTN copied;
  } cases[] = {{0, 5, true, 5}, {1, 2, true, 2}, {3, 10, true, 2}, {5, 1, false, 0}, {~0ULL, 1, false, 0}};
  for (const Case& c : cases) {
    UINT8 out[16] = {};
    // The size is passed in as the request and comes back as the count copied, so each case works
    // on its own copy.
    UINTN size = c.size;
    EFI_STATUS status = core::ReadImageFromMemory(&source, c.offset, &size, out);
    EXPECT_EQ(!EFI_ERROR(status), c.ok) << c.offset;
    EXPECT_EQ(size, c.copied) << c.offset;
    // The failing offsets lie outside the vector, so bytes[c.offset] may be read only for the
    // successful cases.
    if (c.ok) {
      EXPECT_EQ(out[0], bytes[c.offset]);
    }
  }
}

// Only Info runs here, so ImageAddress still holds the linked base from the header. ImageSize is
// 0x4000 because .reloc starts at 0x3000 and Write rounds its end up to a full page. Without the
// stub the PE signature is at offset 0 of the file.
TEST_F(ImageLoader, ReadsThePeHeaderWithOrWithoutADosStub) {
  for (bool stub : {true, false}) {
    ImageLayout s = BasicImage();
    s.DosStub = stub;
    ASSERT_EQ(Info(petest::Write(s)), EFI_SUCCESS) << stub;
    EXPECT_EQ(context_.HeaderOffset, stub ? 0x80u : 0u);
    EXPECT_EQ(context_.ImageAddress, s.ImageBase);
    EXPECT_EQ(context_.ImageSize, 0x4000u);
    EXPECT_EQ(context_.SectionAlignment, 0x1000u);
    EXPECT_EQ(context_.SizeOfHeaders, 0x400u);
    EXPECT_EQ(context_.Machine, EFI_IMAGE_MACHINE_X64);
    EXPECT_EQ(context_.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    EXPECT_FALSE(context_.RelocationsStripped);
    EXPECT_FALSE(context_.TeImage);
  }
}

// Only Info is called, so each refusal has to come from the headers alone. Sixteen directories
// take 112 + 16 * 8 = 240 bytes in PE32+ and 96 + 128 = 224 in PE32, so 232 and a PE32 header of
// 240 both disagree with the count. The section table starts at 0x80 + 264 and its three entries
// need 120 bytes, so headers that end 40 bytes into it cut off two of them.
TEST_F(ImageLoader, ChecksTheHeadersBeforeAnythingIsCopied) {
  // Each call starts from a new BasicImage, so a case differs from a valid image only by its own
  // change.
  auto with = [](auto change) {
    ImageLayout s = BasicImage();
    change(s);
    return petest::Write(s);
  };
  // The bytes are built while the table is initialized. The unmodified file is 0xA00 bytes long,
  // so cutting it to 0x900 truncates .reloc, and a security directory at file offset 0x800 with
  // 0x1000 bytes runs past its end.
  struct Case {
    const char* name;
    std::vector<UINT8> bytes;
    EFI_STATUS expected;
  } cases[] = {
      {"16 directories, 240-byte optional header", with([](ImageLayout&) {}), EFI_SUCCESS},
      {"17 directories", with([](ImageLayout& s) { s.Directories = 17; }), EFI_UNSUPPORTED},
      {"16 directories, 232-byte optional header", with([](ImageLayout& s) { s.OptionalHeaderSize = 232; }), EFI_UNSUPPORTED},
      {"PE32 with 16 directories", with([](ImageLayout& s) { s.Pe32Plus = false; }), EFI_SUCCESS},
      {"PE32 with a PE32+ optional-header size", with([](ImageLayout& s) { s.Pe32Plus = false; s.OptionalHeaderSize = 240; }), EFI_UNSUPPORTED},
      {"unknown machine", with([](ImageLayout& s) { s.Machine = 0x5032; }), EFI_UNSUPPORTED},
      {"aarch64", with([](ImageLayout& s) { s.Machine = EFI_IMAGE_MACHINE_AARCH64; }), EFI_SUCCESS},
      {"headers reach the image end", with([](ImageLayout& s) { s.SizeOfHeaders = 0x4000; }), EFI_UNSUPPORTED},
      {"headers end inside the section table", with([](ImageLayout& s) { s.SizeOfHeaders = 0x80 + 264 + 40; }), EFI_UNSUPPORTED},
      {"section data below the headers", with([](ImageLayout& s) { s.Sections[0].PointerToRawData = 0x200; }), EFI_UNSUPPORTED},
      {"section data past the file", [] { auto b = petest::Write(BasicImage()); b.resize(0x900); return b; }(), EFI_UNSUPPORTED},
      {"security directory past the file", with([](ImageLayout& s) { s.DataDirectory[4] = {0x800, 0x1000}; }), EFI_UNSUPPORTED},
      {"bad signature", [] { auto b = petest::Write(BasicImage()); b[0x80] = 'X'; return b; }(), EFI_UNSUPPORTED},
      {"bad magic", [] { auto b = petest::Write(BasicImage()); b[0x80 + 24] = 0x0C; return b; }(), EFI_UNSUPPORTED},
      {"shorter than a header", {'M', 'Z', 0, 0}, EFI_UNSUPPORTED},
      {"header offset past the file", [] { auto b = petest::Write(BasicImage()); common::WriteLe32(&b[0x3C], 0x7FFFFFF0); return b; }(),
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Info(c.bytes), c.expected) << c.name;
  }
}

TEST_F(ImageLoader, CopiesFileDataAndClearsTheRestOfEachSection) {
  ImageLayout s = BasicImage();
  // The two patterns differ from each other, from the zeros of a cleared tail and from the 0xCC
  // that fills fixture memory, so a wrong byte shows where it came from.
  std::vector<UINT8> big(0x800, 0x5A), small(0x200, 0xA5);
  // VirtualSize 0x2000 with 0x800 bytes in the file, and VirtualSize 0 with 0x200.
  s.Sections.push_back({".big", 0x4000, 0x2000, 0xA00, 0x800, petest::kData, big});
  // With a virtual size of 0 the raw size decides how much is copied, and the image end becomes
  // 0x6000 + 0x200 rounded up to 0x7000.
  s.Sections.push_back({".small", 0x6000, 0, 0x1200, 0x200, petest::kData, small});
  ASSERT_EQ(LoadAndRelocate(petest::Write(s)), EFI_SUCCESS);
  EXPECT_EQ(context_.ImageSize, 0x7000u);
  // ASSERT stops at the first wrong byte instead of reporting up to 0x2000 of them.
  for (UINT32 i = 0; i < 0x2000; ++i) ASSERT_EQ(*At(0x4000 + i), i < 0x800 ? 0x5A : 0x00) << std::hex << i;
  for (UINT32 i = 0; i < 0x200; ++i) ASSERT_EQ(*At(0x6000 + i), 0xA5) << std::hex << i;
  EXPECT_EQ(*At(0x6200), 0xCC) << "nothing written after the copied bytes";
  // The headers are compared in two pieces around the eight bytes at 0x80 + 24 + 24. These hold
  // the PE32+ ImageBase, which relocation rewrites, so they differ from the file.
  EXPECT_EQ(std::memcmp(At(0), file_.data(), 0x80 + 24 + 24), 0) << "headers copied up to the relocated base";
  EXPECT_EQ(std::memcmp(At(0x80 + 24 + 32), file_.data() + 0x80 + 24 + 32, 0x400 - (0x80 + 24 + 32)), 0);
  EXPECT_EQ(context_.EntryPoint, context_.ImageAddress + 0x1000);
}

// Each section breaks the 0x4000-byte image in its own way: 0x3800 + 0x1000 ends at 0x4800, once
// through the virtual size and once through the raw size, and 0x9000 starts beyond the end.
TEST_F(ImageLoader, RefusesSectionsThatWouldBeWrittenOutsideTheImage) {
  struct Case {
    const char* name;
    petest::Section section;
  } cases[] = {
      {"virtual size past the end", {".x", 0x3800, 0x1000, 0xA00, 0x200, petest::kData, {}}},
      // No virtual size: the copy is as long as the file data, which must fit as well.
      {"file data past the end", {".x", 0x3800, 0, 0xA00, 0x1000, petest::kData, {}}},
      {"address past the end", {".x", 0x9000, 0x10, 0xA00, 0x200, petest::kData, {}}},
  };
  for (const Case& c : cases) {
    ImageLayout s = BasicImage();
    s.SizeOfImage = 0x4000;
    s.Sections.push_back(c.section);
    std::vector<UINT8> bytes = petest::Write(s);
    // Write raises SizeOfImage until the sections fit, to 0x5000 in the first case, so the field
    // at offset 56 of the optional header is set back in the finished bytes. Without this the
    // section would lie inside the image.
    common::WriteLe32(&bytes[0x80 + 24 + 56], 0x4000);  // SizeOfImage stays at four pages
    // The file does contain the section's data, so the header checks pass and LoadImage is the
    // step that must refuse.
    ASSERT_EQ(Info(bytes), EFI_SUCCESS) << c.name;
    context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    EXPECT_EQ(core::LoadImage(&context_), EFI_LOAD_ERROR) << c.name;
  }
}

// The image has one relocation entry, for the word at 0x2000, and each case gives that entry
// another type. Loading succeeds for all of them, so an unsupported type has to be refused by
// RelocateImage.
TEST_F(ImageLoader, AppliesEachRelocationTypeOrRefusesIt) {
  struct Case {
    UINT16 type;
    EFI_STATUS status;
    UINT64 expected;  // the word at 0x2000 after relocation, from Adjust
  };
  // Must equal the default ImageBase of ImageLayout, from which BasicImage computes the words in
  // .data.
  const UINT64 linked = 0x10000000;
  std::vector<Case> cases = {
      {EFI_IMAGE_REL_BASED_DIR64, EFI_SUCCESS, 0},
      {EFI_IMAGE_REL_BASED_HIGHLOW, EFI_SUCCESS, 0},
      {EFI_IMAGE_REL_BASED_LOW, EFI_SUCCESS, 0},
      {EFI_IMAGE_REL_BASED_HIGH, EFI_SUCCESS, 0},
      {EFI_IMAGE_REL_BASED_ABSOLUTE, EFI_SUCCESS, 0},
      {EFI_IMAGE_REL_BASED_HIGHADJ, EFI_UNSUPPORTED, 0},
      {5, EFI_UNSUPPORTED, 0},
      {11, EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Info(petest::Write(BasicImage({{0x2000, c.type}}))), EFI_SUCCESS);
    context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
    EXPECT_EQ(core::RelocateImage(&context_), c.status) << c.type;
    // After a refusal the contents of the image are not checked.
    if (EFI_ERROR(c.status)) continue;
    // The subtraction is unsigned and may wrap when the buffer lies below the linked base; adding
    // the result modulo 2^64 still gives the right address.
    const UINT64 original = linked + 0x1000, adjust = context_.ImageAddress - linked;
    // For an ABSOLUTE entry none of the conditions below match, so the word must keep its linked
    // value.
    UINT64 expected = original;
    if (c.type == EFI_IMAGE_REL_BASED_DIR64) expected = original + adjust;
    // Only the low 32 bits change and no carry reaches the upper half. With the image at
    // 0x12345000 adjust is 0x2345000, and 0x10001000 becomes 0x12346000.
    if (c.type == EFI_IMAGE_REL_BASED_HIGHLOW) expected = (original & ~0xFFFFFFFFULL) | static_cast<UINT32>(original + adjust);
    // With the same numbers only the low 16 bits change, 0x1000 + 0x5000 = 0x6000, which gives
    // 0x10006000.
    if (c.type == EFI_IMAGE_REL_BASED_LOW) expected = (original & ~0xFFFFULL) | static_cast<UINT16>(original + adjust);
    // HIGH adds the upper 16 bits of the low half of adjust to the 16-bit word at the entry's
    // address. In the same example 0x1000 + 0x0234 = 0x1234, so the result is 0x10001234.
    if (c.type == EFI_IMAGE_REL_BASED_HIGH) {
      expected = (original & ~0xFFFFULL) | static_cast<UINT16>((original & 0xFFFF) + static_cast<UINT16>(adjust >> 16));
    }
    EXPECT_EQ(common::ReadLe64(At(0x2000)), expected) << c.type;
    EXPECT_EQ(common::ReadLe64(At(0x2008)), linked + 0x2010) << "a word without an entry is left alone";
    EXPECT_EQ(common::ReadLe64(At(0x80 + 24 + 24)), context_.ImageAddress) << "the header records the new base";
  }
}

TEST_F(ImageLoader, RefusesRelocationsOutsideTheImageOrTheirDirectory) {
  struct Case {
    const char* name;
    std::vector<UINT8> bytes;
  };
  // Sections[2] is .reloc, whose data starts with the block header: the page address at offset 0
  // and the block size at offset 4. The patch goes into the layout before Write copies it to the
  // file.
  auto patchedBlock = [](UINT32 offsetInBlock, UINT32 value) {
    ImageLayout s = BasicImage();
    common::WriteLe32(&s.Sections[2].Data[offsetInBlock], value);
    return petest::Write(s);
  };
  // A 64-bit word at 0x3FFC would end at 0x4004, past the 0x4000-byte image. The block for one
  // entry is 12 bytes, with one padding entry, so a size of 0x100 exceeds the directory. A size of
  // zero would never advance to a next block. Directory entry 5 is the relocation table, and
  // 0x3FF0 + 0x20 ends at 0x4010.
  Case cases[] = {
      {"64-bit word straddling the image end", petest::Write(BasicImage({{0x3FFC, EFI_IMAGE_REL_BASED_DIR64}}))},
      {"block page outside the image", patchedBlock(0, 0x8000)},
      {"block size zero", patchedBlock(4, 0)},
      {"block larger than the directory", patchedBlock(4, 0x100)},
      {"directory outside the image",
       [] { ImageLayout s = BasicImage(); s.DataDirectory[5] = {0x3FF0, 0x20}; return petest::Write(s); }()},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Info(c.bytes), EFI_SUCCESS) << c.name;
    context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    // Loading must succeed, which shows that the bad relocation data is found by RelocateImage.
    ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS) << c.name;
    EXPECT_EQ(core::RelocateImage(&context_), EFI_LOAD_ERROR) << c.name;
  }
}

TEST_F(ImageLoader, AnImageAtItsLinkedBaseIsNotRelocatedButIsProtected) {
  // The buffer is allocated first because its address becomes the linked base of the image.
  UINT8* memory = Memory(0x4000);
  ImageLayout s = BasicImage();
  s.ImageBase = reinterpret_cast<UINT64>(memory);
  std::vector<UINT8> bytes = petest::Write(s);
  // File offset 0x600 is the start of .data and is loaded at 0x2000, the word that the relocation
  // entry names.
  common::WriteLe64(&bytes[0x600], 0x1111);  // not a linked address: any adjustment would show
  ASSERT_EQ(LoadAndRelocate(bytes, s.ImageBase), EFI_SUCCESS);
  EXPECT_EQ(common::ReadLe64(memory + 0x2000), 0x1111u);
  EXPECT_EQ(manager_.PageAttributes(s.ImageBase + 0x1000), SP_MEMORY_ACCESS_RO) << "code: read-only, executable";
  EXPECT_EQ(manager_.PageAttributes(s.ImageBase + 0x2000), platform::DEFAULT_PAGE_ATTRIBUTES) << "data unchanged";
  EXPECT_EQ(manager_.PageAttributes(s.ImageBase + 0x3000), SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER) << "read-only data";
}

TEST_F(ImageLoader, ASectionOffAPageBoundaryLeavesTheRightsOfItsPagesAlone) {
  // Code in the second half of the data page: making it executable would make the data
  // executable too, and the request would reach into the page after it.
  ImageLayout s = BasicImage();
  // Inserted before .reloc so that the section table stays in ascending address order. The section
  // covers 0x2800 to 0x2900 and shares its page with .data.
  s.Sections.insert(s.Sections.begin() + 2, {".odd", 0x2800, 0x100, 0xA00, 0x200, petest::kCode, std::vector<UINT8>(0x200, 0xC3)});
  ASSERT_EQ(LoadAndRelocate(petest::Write(s)), EFI_SUCCESS);
  EXPECT_EQ(manager_.PageAttributes(context_.ImageAddress + 0x1000), SP_MEMORY_ACCESS_RO) << "aligned code still protected";
  EXPECT_EQ(manager_.PageAttributes(context_.ImageAddress + 0x2000), platform::DEFAULT_PAGE_ATTRIBUTES);
  EXPECT_EQ(manager_.PageAttributes(context_.ImageAddress + 0x3000), SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER);
}

TEST_F(ImageLoader, StrippedRelocationsOnlyLoadAtTheLinkedBase) {
  UINT8* memory = Memory(0x4000);
  ImageLayout s = BasicImage();
  s.RelocationsStripped = true;
  s.ImageBase = reinterpret_cast<UINT64>(memory);
  ASSERT_EQ(Info(petest::Write(s)), EFI_SUCCESS);
  EXPECT_TRUE(context_.RelocationsStripped);
  // The address is page aligned, so only the difference from the linked base can be the reason to
  // refuse. It lies beyond the 0x4000-byte buffer, so the refusal has to come before anything is
  // written.
  context_.ImageAddress = s.ImageBase + 0x10000;
  EXPECT_EQ(core::LoadImage(&context_), EFI_INVALID_PARAMETER);
  // The same context is used again after the failed load, without another Info.
  context_.ImageAddress = s.ImageBase;
  EXPECT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
  EXPECT_EQ(core::RelocateImage(&context_), EFI_SUCCESS);
  EXPECT_EQ(manager_.PageAttributes(s.ImageBase + 0x1000), SP_MEMORY_ACCESS_RO);

  // The relocations stay stripped and the address is again the linked base, so the subsystem is
  // the only change from the load that succeeded.
  s.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  ASSERT_EQ(Info(petest::Write(s)), EFI_SUCCESS);
  context_.ImageAddress = s.ImageBase;
  EXPECT_EQ(core::LoadImage(&context_), EFI_LOAD_ERROR) << "a runtime driver must be relocatable";
}

TEST_F(ImageLoader, RefusesAnUnalignedLoadAddress) {
  ASSERT_EQ(Info(petest::Write(BasicImage())), EFI_SUCCESS);
  // The buffer has an extra page, so the 0x4000-byte image would fit even at offset 0x800 and only
  // the alignment is wrong. Address 0 is aligned and must be refused as well.
  context_.ImageAddress = reinterpret_cast<UINT64>(Memory(0x5000)) + 0x800;
  EXPECT_EQ(core::LoadImage(&context_), EFI_INVALID_PARAMETER);
  context_.ImageAddress = 0;
  EXPECT_EQ(core::LoadImage(&context_), EFI_INVALID_PARAMETER);
}

// ToTe replaces the first 264 bytes, 24 + 240, by a 40-byte header, so everything after them moves
// down by adjust = 224 (0xE0). The loader reports address and sizes with that shift applied:
// .reloc holds 12 bytes, so ImageSize is 0x3000 + 12 - 0xE0 = 0x2F2C. The layout must have file
// offsets equal to image addresses, since one shift has to serve for both.
TEST_F(ImageLoader, LoadsAndRelocatesATeImageThroughItsAdjustment) {
  ImageLayout s = BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}, {0x2008, EFI_IMAGE_REL_BASED_DIR64}}, true);
  s.DosStub = false;
  std::vector<UINT8> te = petest::ToTe(s, petest::Write(s));
  const UINT32 adjust = petest::SectionTableOffset(s) - 40;
  ASSERT_EQ(Info(te), EFI_SUCCESS);
  EXPECT_TRUE(context_.TeImage);
  EXPECT_EQ(context_.SectionAlignment, 0u);
  EXPECT_EQ(context_.ImageAddress, s.ImageBase + adjust);
  EXPECT_EQ(context_.ImageSize, 0x3000u + s.Sections[2].VirtualSize - adjust);
  EXPECT_EQ(context_.SizeOfHeaders, 0x1000u - adjust);

  // The load address is page aligned, which puts the sections off page boundaries: .text begins at
  // ImageAddress + 0xF20.
  context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
  ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
  ASSERT_EQ(core::RelocateImage(&context_), EFI_SUCCESS);
  // RVA x lies at ImageAddress + x - adjust; the words now hold the new addresses of their targets.
  const UINT64 newBase = context_.ImageAddress - adjust;
  EXPECT_EQ(common::ReadLe64(At(0x2000 - adjust)), newBase + 0x1000);
  EXPECT_EQ(common::ReadLe64(At(0x2008 - adjust)), newBase + 0x2010);
  EXPECT_EQ(context_.EntryPoint, newBase + 0x1000);
  EXPECT_EQ(common::ReadLe64(At(16)), newBase) << "the TE header records the new base";
  EXPECT_EQ(manager_.PageAttributes(context_.ImageAddress), platform::DEFAULT_PAGE_ATTRIBUTES & ~SP_MEMORY_EXECUTE_NEVER)
      << "a TE image without page-aligned sections is made executable as a whole";

  std::vector<UINT8> bad = te;
  // Offset 6 holds StrippedSize. A value of 40 equals the TE header's own size, so the adjustment
  // would be zero.
  common::WriteLe16(&bad[6], 40);
  EXPECT_EQ(Info(bad), EFI_UNSUPPORTED) << "StrippedSize must be above 40";
  bad = te;
  // Offset 12 holds BaseOfCode. It is set to adjust + 40, exactly StrippedSize, to test that
  // equality is refused too.
  common::WriteLe32(&bad[12], adjust + 40);
  EXPECT_EQ(Info(bad), EFI_UNSUPPORTED) << "StrippedSize must be below BaseOfCode";
}

}  // namespace

namespace {

// A CodeView entry in .data at 0x2040 whose record is kept only in the file, after the last
// section's raw data.
std::vector<UINT8> ImageWithFileOnlyDebugRecord(UINT32 signature, UINT32 recordSize) {
  ImageLayout s = BasicImage();
  // Offset 0x40 in .data is address 0x2040, which the debug directory below points to with the 28
  // bytes of one entry.
  UINT8* entry = &s.Sections[1].Data[0x40];
  common::WriteLe32(entry + 12, EFI_IMAGE_DEBUG_TYPE_CODEVIEW);
  common::WriteLe32(entry + 16, recordSize);
  common::WriteLe32(entry + 20, 0);      // no image address: the loader places it
  common::WriteLe32(entry + 24, 0xA00);  // file offset
  s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x2040, 28};
  std::vector<UINT8> bytes = petest::Write(s);
  // The file from Write ends at 0xA00, so the record is appended there. recordSize must be at
  // least 4 to leave room for the signature that overwrites the first filler bytes.
  bytes.resize(0xA00 + recordSize, 0x77);
  common::WriteLe32(&bytes[0xA00], signature);
  return bytes;
}

TEST_F(ImageLoader, PlacesADebugRecordKeptInTheFileAfterTheLastSection) {
  ASSERT_EQ(Info(ImageWithFileOnlyDebugRecord(CODEVIEW_SIGNATURE_RSDS, 24)), EFI_SUCCESS);
  EXPECT_EQ(context_.DebugEntryAddress, 0x2040u);
  // .reloc occupies 0x3000 to 0x3200, so the 24-byte record placed there would fit in its page,
  // yet the size still grows by the record's length.
  EXPECT_EQ(context_.ImageSize, 0x4000u + 24) << "room for the record";
  context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
  ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
  EXPECT_EQ(common::ReadLe32(At(0x2040 + 20)), 0x3200u) << "after .reloc's 0x200 bytes of raw data";
  EXPECT_EQ(common::ReadLe32(At(0x3200)), CODEVIEW_SIGNATURE_RSDS);
  // The last byte of the record still has its filler value, so all 24 bytes were copied.
  EXPECT_EQ(*At(0x3200 + 23), 0x77);

  // These sizes sit at the limits for each signature: RSDS is refused at 23 bytes and accepted at
  // 24 above, NB10 changes between 15 and 16, and 19 is too short for MTOC. An unknown signature
  // has no minimum beyond its own four bytes here. Info accepts every case, so LoadImage makes the
  // check.
  struct Case {
    UINT32 signature, size;
    EFI_STATUS status;
  } cases[] = {{CODEVIEW_SIGNATURE_RSDS, 23, EFI_UNSUPPORTED}, {CODEVIEW_SIGNATURE_NB10, 16, EFI_SUCCESS},
               {CODEVIEW_SIGNATURE_NB10, 15, EFI_UNSUPPORTED},  {CODEVIEW_SIGNATURE_MTOC, 19, EFI_UNSUPPORTED},
               {0x12345678, 4, EFI_SUCCESS}};
  for (const Case& c : cases) {
    ASSERT_EQ(Info(ImageWithFileOnlyDebugRecord(c.signature, c.size)), EFI_SUCCESS);
    context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    EXPECT_EQ(core::LoadImage(&context_), c.status) << std::hex << c.signature << " " << c.size;
  }
}

// A resource tree in .rsrc at 0x4000: the root's one named entry "HII" leads through two
// directory levels to a data entry.
std::vector<UINT8> ResourceTree() {
  // Offsets in the tree count from the start of the resource section. Each directory has a 16-byte
  // header, with the named count at 12 and the id count at 14, followed by 8-byte entries. The
  // path runs from the root entry at 0x10 to the directories at 0x40 and 0x60, then to the data
  // entry at 0x80, which stays zero.
  std::vector<UINT8> t(0x100, 0);
  common::WriteLe16(&t[12], 1);                                   // root: one named entry
  // The top bit marks a string name here and a subdirectory in the next field; the remaining bits
  // are the offset.
  common::WriteLe32(&t[16], EFI_IMAGE_RESOURCE_NAME_IS_STRING | 0x30);
  common::WriteLe32(&t[20], EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x40);
  // A resource name is a 16-bit character count followed by that many 16-bit characters, without a
  // terminator.
  common::WriteLe16(&t[0x30], 3);
  common::WriteLe16(&t[0x32], 'H');
  common::WriteLe16(&t[0x34], 'I');
  common::WriteLe16(&t[0x36], 'I');
  common::WriteLe16(&t[0x40 + 14], 1);                            // one id entry
  common::WriteLe32(&t[0x50], 1);
  common::WriteLe32(&t[0x54], EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x60);
  common::WriteLe16(&t[0x60 + 14], 1);
  common::WriteLe32(&t[0x70], 0x409);
  common::WriteLe32(&t[0x74], 0x80);                              // the data entry
  return t;
}

// Each case damages one field of a valid 0x100-byte tree. A hundred id entries plus the named one
// would need 16 + 101 * 8 = 824 bytes. A directory header or data entry takes 16 bytes, so one at
// 0xF8 would end at 0x108. The two-byte length of a name at 0xFF also crosses the end.
TEST_F(ImageLoader, ChecksTheResourceTreeOnTheWayToTheHiiEntry) {
  struct Case {
    const char* name;
    UINT32 offset, value;
    bool wide;
    EFI_STATUS status;
  } cases[] = {
      {"well formed", 0, 0, false, EFI_SUCCESS},
      {"root entries beyond the directory", 14, 100, false, EFI_UNSUPPORTED},
      {"name outside the directory", 16, EFI_IMAGE_RESOURCE_NAME_IS_STRING | 0xFF, true, EFI_UNSUPPORTED},
      {"name longer than the directory", 0x30, 0x7FFF, false, EFI_UNSUPPORTED},
      {"subdirectory outside", 20, EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0xF8, true, EFI_UNSUPPORTED},
      {"data entry cut by the directory end", 0x74, 0xF8, true, EFI_UNSUPPORTED},
      {"another name is not followed", 0x32, 'X', false, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    ImageLayout s = BasicImage();
    std::vector<UINT8> tree = ResourceTree();
    // A wide case replaces a 32-bit offset field and the others a 16-bit count or character.
    // Offset 0 leaves the tree as it is.
    if (c.wide) {
      common::WriteLe32(&tree[c.offset], c.value);
    } else if (c.offset != 0) {
      common::WriteLe16(&tree[c.offset], static_cast<UINT16>(c.value));
    }
    // The data entry is damaged as well, so success shows that the branch under the changed name
    // was not followed.
    if (std::string(c.name) == "another name is not followed") common::WriteLe32(&tree[0x74], 0xF8);
    s.Sections.push_back({".rsrc", 0x4000, 0x100, 0xA00, 0x200, petest::kReadOnly, tree});
    // The directory covers 0x100 bytes although the section has 0x200 in the file, so the limit
    // under test is the directory's size.
    s.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE] = {0x4000, 0x100};
    EXPECT_EQ(LoadAndRelocate(petest::Write(s)), c.status) << c.name;
  }
}

}  // namespace

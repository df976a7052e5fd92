// The loader on real PE32+ images: the test driver compiled for x86_64 and aarch64 and turned
// into PE32+ by elf2pe.
#include <gtest/gtest.h>

#include "code_coherence_recorder.h"
#include "common/le.h"
#include "loader_fixture.h"
#include "include/pe_image.h"
#include "test_images.h"

namespace {

using testimages::Arch;

class RealImage : public loadertest::LoaderFixture, public ::testing::WithParamInterface<Arch> {};

TEST_P(RealImage, LoadsRelocatesAndProtectsAnElf2PeImage) {
  std::vector<UINT8> pe = testimages::BuildDriverPe(GetParam(), "real", "-DDRIVER_ID=7 -DINSTALL_TAG=2");
  ASSERT_FALSE(pe.empty());
  ASSERT_EQ(Info(pe), EFI_SUCCESS);
  EXPECT_EQ(context_.HeaderOffset, 0x40u);
  EXPECT_EQ(context_.Machine, GetParam() == Arch::X64 ? EFI_IMAGE_MACHINE_X64 : EFI_IMAGE_MACHINE_AARCH64);
  EXPECT_EQ(context_.ImageSize, pe.size());
  EXPECT_EQ(context_.SectionAlignment, 0x1000u);
  const UINT64 linked = context_.ImageAddress;

  context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
  ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
  ASSERT_EQ(core::RelocateImage(&context_), EFI_SUCCESS);
  const UINT64 adjust = context_.ImageAddress - linked;

  const UINT8* opt = pe.data() + 0x40 + 24;
  EXPECT_EQ(context_.EntryPoint, context_.ImageAddress + common::ReadLe32(opt + 16));
  // Every DIR64 word holds its linked value moved by the load offset; everything else is as in the file.
  UINT32 dirRva = common::ReadLe32(opt + 112 + 8 * 5), dirSize = common::ReadLe32(opt + 112 + 8 * 5 + 4);
  ASSERT_NE(dirSize, 0u);
  std::vector<bool> relocated(pe.size(), false);
  int words = 0;
  for (UINT32 off = 0; off < dirSize;) {
    UINT32 page = common::ReadLe32(&pe[dirRva + off]), size = common::ReadLe32(&pe[dirRva + off + 4]);
    for (UINT32 e = 8; e < size; e += 2) {
      UINT16 entry = common::ReadLe16(&pe[dirRva + off + e]);
      if (entry >> 12 != EFI_IMAGE_REL_BASED_DIR64) continue;
      UINT32 rva = page + (entry & 0xFFF);
      EXPECT_EQ(common::ReadLe64(At(rva)), common::ReadLe64(&pe[rva]) + adjust);
      for (int b = 0; b < 8; ++b) relocated[rva + b] = true;
      ++words;
    }
    off += size;
  }
  EXPECT_GE(words, 3);

  UINT32 count = common::ReadLe16(pe.data() + 0x40 + 6);
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8* sh = pe.data() + 0x40 + 24 + 240 + 40 * i;
    UINT32 vs = common::ReadLe32(sh + 8), va = common::ReadLe32(sh + 12), characteristics = common::ReadLe32(sh + 36);
    for (UINT32 b = va; b < va + vs; ++b) {
      if (!relocated[b]) {
        ASSERT_EQ(*At(b), pe[b]) << std::hex << b;
      }
    }
    // Code read-only and executable, read-only data read-only, data as the heap left it.
    UINT32 expected = (characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) ? SP_MEMORY_ACCESS_RO
                      : (characteristics & EFI_IMAGE_SCN_MEM_WRITE) ? platform::DEFAULT_PAGE_ATTRIBUTES
                                                                     : (SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER);
    EXPECT_EQ(manager_.PageAttributes(context_.ImageAddress + va), expected) << "section " << i;
  }
}

// The instruction side must see what the loader copied and the relocations changed before any of
// it may run: every range made executable lies in ranges made coherent before that request, on
// both paths (with relocations, and with relocations stripped).
TEST_P(RealImage, EveryRangeMadeExecutableWasMadeCoherentFirst) {
  std::vector<UINT8> pe = testimages::BuildDriverPe(GetParam(), "coherent", "-DDRIVER_ID=8 -DINSTALL_TAG=3");
  ASSERT_FALSE(pe.empty());
  for (bool stripped : {false, true}) {
    SCOPED_TRACE(stripped ? "relocations stripped" : "relocated");
    loadertest::CodeCoherenceRecorder coherence(manager_);
    const size_t before = manager_.MemoryRequests().size();
    ASSERT_EQ(Info(pe), EFI_SUCCESS);
    context_.ImageAddress = reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    ASSERT_EQ(core::LoadImage(&context_), EFI_SUCCESS);
    context_.RelocationsStripped = stripped;  // the relocation then only protects the copy
    ASSERT_EQ(core::RelocateImage(&context_), EFI_SUCCESS);
    const auto executable = coherence.ExecutableRanges(before);
    EXPECT_FALSE(executable.empty()) << "the code section becomes executable";
    for (const auto& range : executable) EXPECT_TRUE(range.CoherentFirst) << std::hex << "range at " << range.Base;
  }
}

INSTANTIATE_TEST_SUITE_P(BothMachines, RealImage, ::testing::Values(Arch::X64, Arch::AArch64),
                         [](const auto& info) { return info.param == Arch::X64 ? "x64" : "aarch64"; });

}  // namespace

// The dispatch loop over volumes of real test drivers, loaded into the executable test heap and
// started for real: the order in the log is the order in which their entry points ran.
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "include/ffs.h"
#include "pe_writer.h"
#include "core/memory_poison.h"
#include "core/protocol_db.h"

namespace {

using dispatchtest::DispatcherFixture;
using dispatchtest::FileName;
using dispatchtest::Log;

class Dispatch : public DispatcherFixture {};

// Opcode, GUID, END.
std::vector<UINT8> GuidDepex(UINT8 op, const void* guid) {
  // One opcode byte, 16 GUID bytes and END make 18. The GUID is copied, so the caller may pass the
  // bytes of a temporary.
  std::vector<UINT8> d(18);
  d[0] = op;
  std::memcpy(&d[1], guid, 16);
  d[17] = EFI_DEP_END;
  return d;
}
// The temporary name lives until the end of the full expression, which is after GuidDepex has
// copied it.
std::vector<UINT8> TargetDepex(UINT8 op, UINT8 target) { return GuidDepex(op, FileName(target).data()); }
std::vector<UINT8> PushDepex(const EFI_GUID& g) { return GuidDepex(EFI_DEP_PUSH, &g); }

const std::vector<UINT8> kTrue = {EFI_DEP_TRUE, EFI_DEP_END};

TEST_F(Dispatch, RunsDriversPassAfterPassInTheOrderTheirRulesGive) {
  const EFI_GUID installedByA = testimages::InstalledProtocolGuid(1);
  std::vector<mkfv::FileSpec> files = {
      DriverFile(0, "-DDRIVER_ID=2", PushDepex(installedByA)),        // waits for A's protocol
      DriverFile(1, "-DDRIVER_ID=3", TargetDepex(EFI_DEP_BEFORE, 0)),  // right before that one
      DriverFile(2, "-DDRIVER_ID=1 -DINSTALL_TAG=1", kTrue),           // A
      DriverFile(3, "-DDRIVER_ID=4", TargetDepex(EFI_DEP_AFTER, 2)),   // right after A
      DriverFile(4, "-DDRIVER_ID=5", kTrue),
      DriverFile(5, "-DDRIVER_ID=6 -DINSTALL_TAG=6 -DENTRY_STATUS=0x8000000000000003ULL", kTrue),  // fails
      DriverFile(6, "-DDRIVER_ID=7", {EFI_DEP_FALSE, EFI_DEP_END}),
      DriverFile(7, "-DDRIVER_ID=8", TargetDepex(EFI_DEP_BEFORE, 50)),  // target never exists
  };
  ASSERT_EQ(Discover(files), EFI_SUCCESS);
  const std::vector<UINT8> loaded = volume_;
  ASSERT_EQ(core::DispatchDrivers(), EFI_SUCCESS);

  // Pass one: A, the AFTER driver right behind it, then the other TRUE drivers. A's protocol is
  // only seen by the next pass, which runs the waiting driver with its BEFORE driver in front.
  EXPECT_EQ(Log(), (std::vector<UINT64>{1, 4, 5, 6, 3, 2}));
  std::vector<core::DRIVER_RECORD*> drivers = Drivers();
  ASSERT_EQ(drivers.size(), 8u);
  EXPECT_EQ(drivers[0]->Depex[0], EFI_DEP_PUSH_FOUND) << "the found push is rewritten in the driver's copy";
  EXPECT_TRUE(drivers[0]->Depex < volume_.data() || drivers[0]->Depex >= volume_.data() + volume_.size());
  EXPECT_EQ(volume_, loaded) << "the volume is never written, so it may be mapped read-only";

  for (int i : {0, 1, 2, 3, 4, 5}) EXPECT_TRUE(drivers[i]->Initialized) << i;
  for (int i : {6, 7}) {
    EXPECT_FALSE(drivers[i]->Initialized) << i;
    EXPECT_TRUE(drivers[i]->Dependent) << i;
  }
  EXPECT_FALSE(core::AllDriversStarted()) << "one failed, two never ran";
  EXPECT_EQ(core::DispatchDrivers(), EFI_ALREADY_STARTED) << "the loop never runs twice";
}

TEST_F(Dispatch, ADriverWhoseEntryFailsKeepsItsProtocolsAndLosesItsPages) {
  ASSERT_EQ(Discover({DriverFile(0, "-DDRIVER_ID=1", kTrue),
                      DriverFile(1, "-DDRIVER_ID=6 -DINSTALL_TAG=6 -DENTRY_STATUS=0x8000000000000003ULL", kTrue)}),
            EFI_SUCCESS);
  ASSERT_EQ(core::DispatchDrivers(), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<UINT64>{1, 6}));
  core::DRIVER_RECORD* ok = Drivers()[0];
  core::DRIVER_RECORD* failing = Drivers()[1];
  VOID* iface = nullptr;
  const EFI_GUID installedByFailing = testimages::InstalledProtocolGuid(6);
  EXPECT_EQ(core::MmLocateProtocol(&installedByFailing, nullptr, &iface), EFI_SUCCESS);
  EXPECT_TRUE(PagesFree(failing->ImagePageBase, failing->ImagePageCount));
  for (UINT64 p = 0; p < failing->ImagePageCount; ++p) {
    EXPECT_EQ(manager_.PageAttributes(failing->ImagePageBase + p * 4096), platform::DEFAULT_PAGE_ATTRIBUTES) << p;
  }
  EXPECT_FALSE(PagesFree(ok->ImagePageBase, ok->ImagePageCount));
  EXPECT_EQ(manager_.PageAttributes(ok->EntryPoint), SP_MEMORY_ACCESS_RO);
  EXPECT_TRUE(ok->Started);
  EXPECT_FALSE(failing->Started);
  EXPECT_FALSE(core::AllDriversStarted()) << "a failed entry is a driver that did not start";
}

TEST_F(Dispatch, RegistersMmFilesBeforeStandaloneFiles) {
  ASSERT_EQ(Discover({DriverFile(0, "-DDRIVER_ID=1", kTrue), DriverFile(1, "-DDRIVER_ID=2", kTrue, EFI_FV_FILETYPE_MM),
                      DriverFile(2, "-DDRIVER_ID=3", kTrue)}),
            EFI_SUCCESS);
  ASSERT_EQ(core::DispatchDrivers(), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<UINT64>{2, 1, 3}));
  EXPECT_TRUE(core::AllDriversStarted());
}

TEST_F(Dispatch, AFileWithoutAnImageEndsTheWalkOfItsType) {
  // This file has an expression but no image. It still gets a record, and only then does the walk
  // end.
  mkfv::FileSpec noImage{EFI_FV_FILETYPE_MM_STANDALONE, FileName(1), {{EFI_SECTION_MM_DEPEX, kTrue}}};
  mkfv::FileSpec noDepex{EFI_FV_FILETYPE_MM_STANDALONE, FileName(3), {{EFI_SECTION_PE32, Driver("-DDRIVER_ID=4")}}};
  // The order is the test: the file without an expression comes first to show that the walk goes
  // on past it, and a good driver comes last to show that nothing behind the imageless file is
  // seen. The two records are those of files 0 and 1.
  ASSERT_EQ(Discover({noDepex, DriverFile(0, "-DDRIVER_ID=1", kTrue), noImage, DriverFile(2, "-DDRIVER_ID=3", kTrue)}),
            EFI_SUCCESS);
  ASSERT_EQ(Drivers().size(), 2u) << "the file without an expression is skipped, the one after the imageless file unseen";
  ASSERT_EQ(core::DispatchDrivers(), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<UINT64>{1}));
  EXPECT_TRUE(Drivers()[1]->Initialized) << "its load was attempted and failed";
}

TEST_F(Dispatch, GivesBackThePagesOfAnImageThatFailsToLoadAndNeverCopiesATeImage) {
  // Fills the first section with bytes that can be recognised in the heap. The step 37 is odd, so
  // the values repeat only after 256 bytes, and different seeds give different first bytes, so no
  // image can be mistaken for another.
  auto patterned = [](petest::ImageLayout s, UINT8 seed) {
    for (std::size_t i = 0; i < s.Sections[0].Data.size(); ++i) s.Sections[0].Data[i] = static_cast<UINT8>(seed + i * 37);
    return s;
  };
  petest::ImageLayout te = patterned(petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true), 11);
  te.DosStub = false;
  // This relocation type makes the load fail late, after the sections were copied, whereas the
  // other two images must be refused before any copy.
  petest::ImageLayout highAdj = patterned(petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_HIGHADJ}}), 77);
  std::vector<UINT8> teBytes = petest::ToTe(te, petest::Write(te));
  std::vector<UINT8> highAdjBytes = petest::Write(highAdj);
  // An alignment that is no power of two cannot be rounded to: the image would land off its pages.
  petest::ImageLayout oddAlignment = patterned(petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}), 151);
  oddAlignment.SectionAlignment = 0x3000;
  std::vector<UINT8> oddAlignmentBytes = petest::Write(oddAlignment);
  // The good driver goes first, so no later load takes the pages the failed ones gave back.
  ASSERT_EQ(Discover({DriverFile(2, "-DDRIVER_ID=9", kTrue),
                      {EFI_FV_FILETYPE_MM_STANDALONE, FileName(0), {{EFI_SECTION_PE32, teBytes}, {EFI_SECTION_MM_DEPEX, kTrue}}},
                      {EFI_FV_FILETYPE_MM_STANDALONE, FileName(1), {{EFI_SECTION_PE32, highAdjBytes}, {EFI_SECTION_MM_DEPEX, kTrue}}},
                      {EFI_FV_FILETYPE_MM_STANDALONE, FileName(3), {{EFI_SECTION_PE32, oddAlignmentBytes}, {EFI_SECTION_MM_DEPEX, kTrue}}}}),
            EFI_SUCCESS);
  ASSERT_EQ(core::DispatchDrivers(), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<UINT64>{9})) << "failures do not stop the loop";

  // The search reads free pages on purpose: the sanitizer build must let it.
  core::UnpoisonMemory(heap_, kHeapPages * 4096);
  // Compares the first 256 bytes of each page, so it finds a section only where it starts on a
  // page boundary. Zero can stand for "not found" because the heap is never mapped at address
  // zero.
  auto findInHeap = [&](const std::vector<UINT8>& code) -> UINT64 {
    for (UINTN page = 0; page < kHeapPages; ++page) {
      if (std::memcmp(heap_ + page * 4096, code.data(), 256) == 0) return Base() + page * 4096;
    }
    return 0;
  };
  EXPECT_EQ(findInHeap(te.Sections[0].Data), 0u) << "no byte of the TE image was copied";
  EXPECT_EQ(findInHeap(oddAlignment.Sections[0].Data), 0u) << "nor of the image with an alignment of 0x3000";
  // This image also proves the search: its bytes are still found in a page that was given back, so
  // the two zeros above mean that nothing was copied and not that freed pages were wiped.
  UINT64 copied = findInHeap(highAdj.Sections[0].Data);
  ASSERT_NE(copied, 0u) << "the PE image was loaded before its relocation failed";
  EXPECT_TRUE(PagesFree(copied, 1));
  EXPECT_EQ(manager_.PageAttributes(copied), platform::DEFAULT_PAGE_ATTRIBUTES) << "read-write, execute-never again";
}

TEST_F(Dispatch, NothingToDispatchWithoutDrivers) {
  ASSERT_EQ(Discover({{EFI_FV_FILETYPE_RAW, FileName(0), {{EFI_SECTION_RAW, {1, 2}}}}}), EFI_SUCCESS);
  EXPECT_EQ(core::DispatchDrivers(), EFI_NOT_FOUND);
  EXPECT_FALSE(core::AllDriversStarted()) << "no driver is no started partition";
  EXPECT_EQ(core::ProcessFirmwareVolume(volume_.data(), volume_.size()), EFI_SUCCESS) << "a known volume";
}

}  // namespace

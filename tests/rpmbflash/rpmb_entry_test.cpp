/*
 * The entry point is run over the core's services table or an altered copy of it, and the outcome
 * is looked up in the core's protocol database. A successful start publishes one interface backed
 * by a page-aligned mirror, while a refused one must leave nothing behind. Loading the store is
 * left to the first read or write, so the interface can be queried without any storage traffic.
 */
#include "rpmb_fixture.h"

namespace {

using namespace rpmbtest;

class RpmbFlashEntry : public RpmbFlashFixture {};

TEST_F(RpmbFlashEntry, InstallsTheInterfaceWithItsPublishedRecordAndSendsNothing) {
  Fvb* fvb = Start();
  ASSERT_NE(fvb, nullptr);

  EFI_HANDLE handles[4] = {};
  // There is room for four handles, so a second installation would show up as a larger returned
  // size instead of an error.
  UINTN size = sizeof(handles);
  ASSERT_EQ(core::gMmst.MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, handles), EFI_SUCCESS);
  ASSERT_EQ(size, sizeof(EFI_HANDLE));
  // Seven function pointers fill words 0 to 6, so word 7 is at 0x38, word 8 at 0x40 and word 9 at
  // 0x48, where the fixture also looks for the mirror.
  const auto* words = reinterpret_cast<const uint64_t*>(fvb);
  EXPECT_EQ(words[7], 0u) << "ParentHandle";
  EXPECT_EQ(words[8], reinterpret_cast<uint64_t>(handles[0])) << "Handle follows the table";

  // MirrorBase at 0x48: twelve pages of the core's heap, the address GetPhysicalAddress reports.
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
  EXPECT_EQ(address, words[9]);
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  EXPECT_GE(address, Base());
  EXPECT_LE(address + kVolume, HeapEnd());

  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  ASSERT_EQ(fvb->GetAttributes(fvb, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x00000E36u);
  EXPECT_EQ(fvb->SetAttributes(fvb, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(attributes, 0x00000E36u);

  const platform::RpmbCounters counters = service_->Counters();
  EXPECT_EQ(counters.ReadRequests + counters.WriteRequests, 0u) << "neither the entry nor the queries load the store";
}

EFI_STATUS EFIAPI NoPages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS* memory) {
  *memory = 0;
  return EFI_OUT_OF_RESOURCES;
}
// Reports success but hands out address 0, so checking the status alone is not enough to catch it.
EFI_STATUS EFIAPI NullPages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS* memory) {
  *memory = 0;
  return EFI_SUCCESS;
}

TEST_F(RpmbFlashEntry, RefusesAnOldTableOrAMissingMirrorAndInstallsNothing) {
  struct Case {
    const char* name;
    UINT32 revision;
    EFI_ALLOCATE_PAGES allocatePages;
    EFI_STATUS expected;
  } cases[] = {
      {"revision below 0x10032", 0x00010031, core::gMmst.MmAllocatePages, EFI_INCOMPATIBLE_VERSION},
      {"no pages", MM_SYSTEM_TABLE_REVISION, NoPages, EFI_OUT_OF_RESOURCES},
      {"null pages", MM_SYSTEM_TABLE_REVISION, NullPages, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    EFI_MM_SYSTEM_TABLE table = core::gMmst;
    table.Hdr.Revision = c.revision;
    table.MmAllocatePages = c.allocatePages;
    EXPECT_EQ(rpmb::RpmbFlashEntryPoint(nullptr, &table), c.expected) << c.name;
    VOID* interface = nullptr;
    EXPECT_EQ(core::gMmst.MmLocateProtocol(&MM_FVB_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND) << c.name;
  }
  // This case comes last because it succeeds and installs the interface, which the lookups above
  // must not find.
  EFI_MM_SYSTEM_TABLE oldest = core::gMmst;
  oldest.Hdr.Revision = 0x00010032;
  EXPECT_EQ(rpmb::RpmbFlashEntryPoint(nullptr, &oldest), EFI_SUCCESS) << "0x10032 is still supported";
}

TEST_F(RpmbFlashEntry, GetBlockSizeCountsTheBlocksFromLbaToTheEnd) {
  Fvb* fvb = Start();
  struct Case {
    EFI_LBA lba;
    EFI_STATUS status;
    UINTN blocks;
  } cases[] = {
      {0, EFI_SUCCESS, 12},
      {5, EFI_SUCCESS, 7},
      {11, EFI_SUCCESS, 1},
      {12, EFI_INVALID_PARAMETER, 0},
      {~EFI_LBA{0}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at zero, so a refused Lba must leave them at zero; an accepted one gives
    // 12 - Lba blocks, such as 7 for Lba 5.
    UINTN blockSize = 0, blocks = 0;
    EXPECT_EQ(fvb->GetBlockSize(fvb, c.lba, &blockSize, &blocks), c.status) << "Lba " << c.lba;
    EXPECT_EQ(blocks, c.blocks) << "Lba " << c.lba;
    EXPECT_EQ(blockSize, c.status == EFI_SUCCESS ? kBlock : 0) << "Lba " << c.lba;
  }
}

TEST_F(RpmbFlashEntry, ASecondEntryStartsClean) {
  Start();
  Load();
  ASSERT_EQ(Write(0, 0x300, {1, 2, 3}), EFI_SUCCESS);
  service_->ResetCounters();
  // The restart scrubs the heap that held the old mirror, so the three bytes can only come back
  // from the store.
  Restart();
  Bytes data;
  ASSERT_EQ(Read(0, 0x300, &data, 3), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
  EXPECT_EQ(service_->Counters().ReadRequests, 1u) << "the new instance loads the store again";
  EXPECT_EQ(service_->Counters().WriteRequests, 0u) << "and finds it valid";
}

}  // namespace

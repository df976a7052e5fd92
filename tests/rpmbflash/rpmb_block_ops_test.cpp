/*
 * Reads, writes and erases go through the driver's installed interface to an emulated storage
 * service, and their results are checked against the returned status, the store's bytes and the
 * driver's in-memory mirror. The service's request counters show what an operation cost, and that
 * a refused range sent nothing. A first read or write loads the store and formats a blank one, so
 * tests that count writes on a loaded volume reset the counters after loading.
 */
#include "common/svc_host.h"
#include "rpmb_fixture.h"

namespace {

using namespace rpmbtest;

class RpmbFlashBlocks : public RpmbFlashFixture {
 protected:
  void SetUp() override {
    RpmbFlashFixture::SetUp();
    // Starting sends no request, so each test begins with an installed driver whose store is not
    // loaded yet.
    Start();
  }
  // A loaded volume whose every block holds its own number, on the store and in the mirror.
  void LoadNumberedBlocks() {
    Load();
    // Block 0 is overwritten too, which destroys the volume header. That does no harm while this
    // instance runs, because the store is validated only when it is loaded; after a restart it
    // would not pass as valid.
    for (uint8_t block = 0; block < 12; ++block) {
      ASSERT_EQ(Write(block, 0, Bytes(kBlock, block)), EFI_SUCCESS);
    }
    service_->ResetCounters();
  }
  // The numbered volume with count blocks from first erased to 0xFF: for (4, 4), offsets 0x4000 to
  // 0x7FFF are 0xFF and 0x8000 starts block 8 with the value 8.
  Bytes NumberedBlocksExcept(size_t first, size_t count) const {
    Bytes v(kVolume);
    for (size_t i = 0; i < kVolume; ++i) {
      const size_t block = i / kBlock;
      v[i] = block >= first && block < first + count ? 0xFF : static_cast<uint8_t>(block);
    }
    return v;
  }
};

TEST_F(RpmbFlashBlocks, WriteAcrossBlocksIsOneRequestAndLandsOnStoreAndMirror) {
  Load();
  service_->ResetCounters();
  Bytes data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(Write(1, 0xFF0, data), EFI_SUCCESS);  // 0x1FF0..0x2010, blocks 1 and 2
  EXPECT_EQ(service_->Counters().WriteRequests, 1u);
  EXPECT_EQ(service_->Counters().BytesWritten, 32u);
  const Bytes store = StoreBytes();
  EXPECT_EQ(Bytes(store.begin() + 0x1FF0, store.begin() + 0x2010), data);
  EXPECT_EQ(MirrorBytes(), StoreBytes());

  // The offset is not bounded by a block: (0, 0x5003) is the linear position 0x5003.
  ASSERT_EQ(Write(0, 0x5003, {0xAB}), EFI_SUCCESS);
  EXPECT_EQ(StoreBytes()[0x5003], 0xAB);
  Bytes back;
  ASSERT_EQ(Read(5, 3, &back, 1), EFI_SUCCESS);
  EXPECT_EQ(back, Bytes{0xAB});
  ASSERT_EQ(Read(1, 0xFF0, &back, 32), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(service_->Counters().ReadRequests, 0u) << "reads are served from the mirror";
}

TEST_F(RpmbFlashBlocks, RangesPastTheEndOfTheVolumeAreRefusedBeforeAnythingMoves) {
  // The limit is the linear position lba * 0x1000 + offset + length, at most 0xC000, so an empty
  // range exactly at the end passes and one at block 13 does not. The last three cases wrap in 64
  // bits: 0x10 + (2^64 - 9) gives 7, (2^64 - 3) + 4 gives 1, and 2^52 * 0x1000 gives 0, each of
  // which would look in range.
  struct Case {
    EFI_LBA lba;
    UINTN offset;
    UINTN length;
    EFI_STATUS status;
  } cases[] = {
      {11, 0xFFF, 1, EFI_SUCCESS},
      {0, 0xBFFF, 1, EFI_SUCCESS},
      {12, 0, 0, EFI_SUCCESS},
      {11, 0x1000, 1, EFI_INVALID_PARAMETER},
      {0, 0xBFFF, 2, EFI_INVALID_PARAMETER},
      {0, 0xC000, 1, EFI_INVALID_PARAMETER},
      {12, 0, 1, EFI_INVALID_PARAMETER},
      {13, 0, 0, EFI_INVALID_PARAMETER},
      {1, 0xB000, 1, EFI_INVALID_PARAMETER},
      {0, 0x10, ~UINTN{0} - 8, EFI_INVALID_PARAMETER},
      {0, ~UINTN{0} - 2, 4, EFI_INVALID_PARAMETER},
      {EFI_LBA{1} << 52, 0, 4, EFI_INVALID_PARAMETER},
  };
  LoadNumberedBlocks();
  const Bytes mirrorBefore = MirrorBytes();
  for (const Case& c : cases) {
    // Eight bytes are enough although some lengths are huge: accepted cases move at most one byte,
    // and the others must be refused before the buffer is touched.
    Bytes readBuffer(8, 0x66);
    Bytes writeBuffer(8, 0x77);
    UINTN n = c.length;
    EXPECT_EQ(fvb_->Read(fvb_, c.lba, c.offset, &n, readBuffer.data()), c.status) << c.lba << "/" << c.offset;
    EXPECT_EQ(n, c.length);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(readBuffer, Bytes(8, 0x66)) << c.lba << "/" << c.offset;
    }
    EXPECT_EQ(fvb_->Write(fvb_, c.lba, c.offset, &n, writeBuffer.data()), c.status) << c.lba << "/" << c.offset;
    EXPECT_EQ(n, c.length);
  }
  // Only the accepted writes (3 of them, one empty) reached the service; the others moved nothing.
  EXPECT_EQ(service_->Counters().WriteRequests, 3u);
  Bytes expected = mirrorBefore;
  // Both non-empty accepted writes hit the same byte, since (11, 0xFFF) and (0, 0xBFFF) are each
  // position 0xBFFF.
  expected[0xBFFF] = 0x77;
  EXPECT_EQ(MirrorBytes(), expected);
  EXPECT_EQ(StoreBytes(), expected);

  UINTN n = 1;
  uint8_t byte = 0;
  EXPECT_EQ(fvb_->Read(fvb_, 0, 0, nullptr, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb_->Write(fvb_, 0, 0, &n, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RpmbFlashBlocks, ARefusedWriteReturnsTheMappedReplyAndLeavesTheMirror) {
  struct Case {
    int64_t reply;
    EFI_STATUS status;
  } cases[] = {
      {-1, EFI_UNSUPPORTED},  {-2, EFI_INVALID_PARAMETER}, {-3, EFI_ACCESS_DENIED},
      {-5, EFI_OUT_OF_RESOURCES}, {-4, EFI_ACCESS_DENIED}, {1, EFI_ACCESS_DENIED},
  };
  // Loading first leaves the write as the request that meets the refusal.
  Load();
  const Bytes before = MirrorBytes();
  for (const Case& c : cases) {
    service_->RefuseRequest(c.reply);
    EXPECT_EQ(Write(2, 0x10, {1, 2, 3, 4}), c.status) << "reply " << c.reply;
    EXPECT_EQ(MirrorBytes(), before) << "reply " << c.reply;
  }
  EXPECT_EQ(StoreBytes(), before);
}

// A manager that fails the call itself: an FF-A error return with x3 cleared, as if the service
// had answered "success".
void FfaErrorReturn(SVC_ARGS* args, void*) {
  *args = SVC_ARGS{};
  args->Arg[0] = 0x84000060;
  args->Arg[2] = static_cast<UINT64>(-8);
}

TEST_F(RpmbFlashBlocks, AnErrorReturnOfTheManagerIsNeverTakenForSuccess) {
  Load();
  const Bytes before = MirrorBytes();
  // Swapped in only after the load, which would otherwise fail before the write and erase are
  // tried.
  common::SetSvcHandler(FfaErrorReturn, nullptr);
  EXPECT_EQ(Write(0, 0x100, {1, 2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{3}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_DEVICE_ERROR);
  EXPECT_EQ(MirrorBytes(), before);
}

TEST_F(RpmbFlashBlocks, EraseBlocksHandlesPairsInOrderAndStopsAtTheFirstBadOne) {
  LoadNumberedBlocks();
  // The list is variadic, so each argument needs its exact 64-bit type; a plain int literal would
  // be read back wrongly. The pair (8, 0) is invalid because it names no blocks, but the pair
  // before it has already been carried out.
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{4}, UINTN{4}, EFI_LBA{8}, UINTN{0}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreBytes(), NumberedBlocksExcept(4, 4)) << "blocks 4-7 stay erased";
  EXPECT_EQ(MirrorBytes(), StoreBytes());
  EXPECT_EQ(service_->Counters().WriteRequests, 1u);
  EXPECT_EQ(service_->Counters().BytesWritten, 4 * kBlock);

  service_->ResetCounters();
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA_LIST_TERMINATOR), EFI_SUCCESS);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u);

  // Bounds: a pair must lie inside the twelve blocks.
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{11}, UINTN{2}, EFI_LBA_LIST_TERMINATOR), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{12}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_INVALID_PARAMETER);
  // 1 + (2^64 - 1) wraps to 0, so a check on the plain sum would let this pair through.
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{1}, ~UINTN{0}, EFI_LBA_LIST_TERMINATOR), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u);

  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{0}, UINTN{1}, EFI_LBA{11}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_SUCCESS);
  EXPECT_EQ(service_->Counters().WriteRequests, 2u);
  // Blocks 4 to 7 are still erased from the first call, so they stay in the expectation beside
  // blocks 0 and 11.
  Bytes expected = NumberedBlocksExcept(4, 4);
  std::fill(expected.begin(), expected.begin() + kBlock, 0xFF);
  std::fill(expected.end() - kBlock, expected.end(), 0xFF);
  EXPECT_EQ(StoreBytes(), expected);
  EXPECT_EQ(MirrorBytes(), expected);
}

TEST_F(RpmbFlashBlocks, ARefusedEraseStopsThereAndLeavesTheMirror) {
  LoadNumberedBlocks();
  // The second request is the erase of block 5. The refused request is counted as well, which
  // makes two in all.
  service_->RefuseRequest(RPMB_REPLY_NO_MEMORY, 2);
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{0}, UINTN{2}, EFI_LBA{5}, UINTN{1}, EFI_LBA{9}, UINTN{1},
                              EFI_LBA_LIST_TERMINATOR),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StoreBytes(), NumberedBlocksExcept(0, 2));
  EXPECT_EQ(MirrorBytes(), StoreBytes());
  EXPECT_EQ(service_->Counters().WriteRequests, 2u) << "the pair after the refused one is not tried";
}

TEST_F(RpmbFlashBlocks, EraseBlocksDoesNotLoadTheStore) {
  ASSERT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{3}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_SUCCESS);
  EXPECT_EQ(service_->Counters().ReadRequests, 0u);
  EXPECT_EQ(service_->Counters().WriteRequests, 1u);
}

EFI_STATUS EFIAPI NoPool(EFI_MEMORY_TYPE, UINTN, VOID** buffer) {
  *buffer = nullptr;
  return EFI_OUT_OF_RESOURCES;
}

// The driver is not started in SetUp here, because the failing allocator has to be in the table
// that the entry point receives.
class RpmbFlashWithoutPool : public RpmbFlashFixture {};

TEST_F(RpmbFlashWithoutPool, EraseGivesDeviceErrorAndFormattingGivesOutOfResources) {
  // Only the pool fails in this copy; pages still come from the core, so the mirror is allocated
  // and the start succeeds.
  EFI_MM_SYSTEM_TABLE table = core::gMmst;
  table.MmAllocatePool = NoPool;
  Start(&table);
  EXPECT_EQ(fvb_->EraseBlocks(fvb_, EFI_LBA{0}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_DEVICE_ERROR);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u);

  Bytes data;
  EXPECT_EQ(Read(0, 0, &data, 4), EFI_OUT_OF_RESOURCES) << "a blank store cannot get its header";
  // 0xAA is the fill that the Read helper puts in before the call, so the caller's buffer was left
  // untouched.
  EXPECT_EQ(data, Bytes(4, 0xAA));
  EXPECT_EQ(StoreBytes(), Bytes(kVolume, 0xFF));
}

}  // namespace

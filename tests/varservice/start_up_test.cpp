// Start-up of the service: a store it must refuse, and the volume bound only once the
// fault-tolerant-write interface appears.
#include "var_service_fixture.h"

#include "cpu/partition_cpu.h"
#include "ftw/safe_write.h"
#include "variable/var_service.h"

namespace vartest {
namespace {

// Each case formats a good volume and then spoils one byte, so a failure points to one check. The
// "header length" case, for instance, turns the little-endian 0x0048 at 0x30 into 0x4048.
TEST_F(VarServiceTest, ACorruptStoreStartsNoServiceAndAnswersNothing) {
  struct Case {
    const char* label;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"FV signature", 0x28, 'X'},
      {"file system GUID", 0x10, 0},
      {"store state", kVolumeHeaderLength + 21, 0xFF},
      {"header length past the region", 0x31, 0x40},
      {"store size past the region", kVolumeHeaderLength + 17, 0x50},
  };
  for (const Case& c : cases) {
    FormatVolume(store_);
    store_[c.offset] = c.value;
    Reboot();
    // Boot starts the volume driver, SafeWrite, VarService and PartitionCpu in that order, so
    // index 2 is VarService. The count is asserted first to keep that index valid.
    ASSERT_EQ(Partition().DriverResults().size(), 4u);
    EXPECT_EQ(Partition().DriverResults()[2], EFI_VOLUME_CORRUPTED) << c.label;
    VOID* interface = nullptr;
    EXPECT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND)
        << c.label;
    EXPECT_EQ(Set("Any", BS_RT, Text("x")), platform::kNoAnswer) << c.label;
  }
}

TEST_F(VarServiceTest, WithoutTheBlockInterfaceTheEntryFailsCleanly) {
  // The fixture's own partition has to be gone first, because the bare one is started on the same
  // manager_.
  Shutdown();
  platform::TestPartition bare(manager_);
  ASSERT_EQ(bare.Start({var::VarServiceEntryPoint, cpu::PartitionCpuEntry}), EFI_SUCCESS);
  ASSERT_EQ(bare.FirstResponse(), 0);
  EXPECT_EQ(bare.DriverResults()[0], EFI_NOT_FOUND);
  VOID* interface = nullptr;
  EXPECT_EQ(bare.Mmst()->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  platform::VarClient client(platform::CommunicateThrough(bare));
  EXPECT_EQ(client.SetVariable(u"Any", kVendor, BS_RT, {1}), platform::kNoAnswer);
  bare.Stop();
}

TEST_F(VarServiceTest, NvWritesWaitForTheFaultTolerantWriteInterface) {
  ASSERT_EQ(Set("Before", NV_BS_RT, Text("kept")), EFI_SUCCESS);
  Reboot(/*withFtw=*/false);
  EXPECT_EQ(Get("Before"), Text("kept")) << "lookups work before the volume is bound";
  EXPECT_EQ(Set("Nv", NV_BS_RT, Text("x")), EFI_NOT_AVAILABLE_YET);
  // Empty data asks for a deletion, which must change the record on the volume, so it has to wait
  // like any other non-volatile write.
  EXPECT_EQ(Set("Before", NV_BS_RT, {}), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Set("Volatile", BS_RT, Text("v")), EFI_SUCCESS);
  EXPECT_EQ(Get("Volatile"), Text("v"));

  // SafeWrite starting late: its interface's notification binds the volume.
  ASSERT_EQ(ftw::SafeWriteEntryPoint(nullptr, Partition().Mmst()), EFI_SUCCESS);
  EXPECT_EQ(Set("Nv", NV_BS_RT, Text("x")), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Get("Nv"), Text("x"));
  EXPECT_EQ(Get("Before"), Text("kept"));
}

TEST_F(VarServiceTest, PlainLayoutStoreWorksWithThirtyTwoByteHeaders) {
  Shutdown();
  FormatVolume(store_, /*authFormat=*/false);
  Boot();
  ASSERT_EQ(Set("Plain", NV_BS_RT, Bytes(5, 9)), EFI_SUCCESS);
  // The first record follows the 28-byte store header: 16 bytes of GUID, 4 of size, 2 single bytes
  // and 6 zero bytes.
  const uint8_t* record = store_.data() + kVolumeHeaderLength + 28;
  EXPECT_EQ(record[2], 0x3F);
  // "Plain" is five characters plus the terminator, and 6 times 2 bytes gives 12.
  EXPECT_EQ(record[8], 12u) << "NameSize at offset 8 of the plain header";
  EXPECT_EQ(record[32], 'P') << "the name right behind the 32-byte header";
  platform::VarCacheInfo info;
  ASSERT_EQ(Client().GetRuntimeCacheInfo(&info), EFI_SUCCESS);
  EXPECT_EQ(info.AuthFormat, 0u);
  uint64_t ceiling = 0;
  ASSERT_EQ(Client().GetPayloadSize(&ceiling), EFI_SUCCESS);
  // The shorter header leaves its saving to the payload: 10240 + 48 - 32 = 10256 bytes.
  EXPECT_EQ(ceiling, 10240u + 48 - 32);
}

}  // namespace
}  // namespace vartest

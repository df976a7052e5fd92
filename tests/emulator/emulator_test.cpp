// The emulator with a stand-in core: host code that talks to the manager only through the
// trapping supervisor call, exactly as the real core image does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/svc_trap.h"
#include "emulator.h"

namespace platform {
namespace {

struct CoreSeen {
  uint64_t imageBase = 0;
  uint64_t heapBase = 0;
};
CoreSeen gSeen;

SVC_ARGS Call(SVC_ARGS args) {
  common::TrapToPartitionManager(&args);
  return args;
}

// Checks the version, makes the first heap page read-only, then serves requests forever: each
// response is x3 + x6 of the request, except x3 = 0xDEAD, which writes to the read-only page.
void EFIAPI StandInCore(PARTITION_BOOT_INFO* info) {
  gSeen.imageBase = info->ImageBase;
  gSeen.heapBase = info->HeapBase;
  SVC_ARGS version{};
  version.Arg[0] = FFA_VERSION;
  version.Arg[1] = 0x10000;
  int64_t status = Call(version).Arg[0] == 0x10000 ? 0 : -1;
  SVC_ARGS protect{};
  protect.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  protect.Arg[1] = 3;
  protect.Arg[3] = SP_MEMORY_ATTRIBUTES_SET;
  protect.Arg[4] = info->HeapBase;
  protect.Arg[5] = 1;
  protect.Arg[6] = SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER;
  (void)Call(protect);
  for (;;) {
    SVC_ARGS done{};
    done.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
    done.Arg[3] = SP_EVENT_COMPLETE;
    done.Arg[4] = static_cast<uint64_t>(status);
    SVC_ARGS request = Call(done);
    if (request.Arg[3] == 0xDEAD) *reinterpret_cast<volatile uint8_t*>(info->HeapBase) = 1;
    if (request.Arg[3] == 0x5C) {  // runs the images' failed stack check from a code page of its own
      auto* code = reinterpret_cast<uint8_t*>(info->HeapBase + 2 * 4096);
      const uint8_t check[] = {0x0F, 0x0B, 0x53, 0x43};
      for (unsigned i = 0; i < sizeof(check); ++i) code[i] = check[i];
      protect.Arg[4] = info->HeapBase + 2 * 4096;
      protect.Arg[6] = SP_MEMORY_ACCESS_RO;
      (void)Call(protect);
      reinterpret_cast<void (*)()>(code)();
    }
    if (request.Arg[3] == 0xC0DE) {  // asks for the second heap page writable and executable
      protect.Arg[4] = info->HeapBase + 4096;
      protect.Arg[6] = SP_MEMORY_ACCESS_RW;
      (void)Call(protect);
    }
    status = static_cast<int64_t>(request.Arg[3] + request.Arg[6]);
  }
}

uint64_t FindStandIn(const uint8_t*, uint64_t) { return reinterpret_cast<uint64_t>(&StandInCore); }

TEST(Emulator, BootsDeliversAndLaysOutTheBootInformation) {
  PartitionManager manager;
  std::vector<uint8_t> volume(3 * 4096 + 10, 0x5A);
  Emulator emulator(manager, volume, &FindStandIn);
  ASSERT_EQ(emulator.Boot(), std::optional<int64_t>(0));
  const PARTITION_BOOT_INFO& info = emulator.BootInfo();
  EXPECT_EQ(gSeen.imageBase, info.ImageBase);
  EXPECT_EQ(info.ImageSize, 4u * 4096);  // rounded up to pages
  EXPECT_EQ(reinterpret_cast<uint8_t*>(info.ImageBase)[3 * 4096 + 9], 0x5A);
  EXPECT_EQ(info.HeapBase, info.StackBase + info.PerCpuStackSize);
  EXPECT_EQ(info.RegionCount, 6u);
  EXPECT_EQ(manager.PageAttributes(info.HeapBase), SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER);
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 40, 2), std::optional<int64_t>(42));
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, static_cast<uint64_t>(-7), 0), std::optional<int64_t>(-7));
}

TEST(Emulator, ProtectionIsRealAndAFaultStopsThePartition) {
  PartitionManager manager;
  Emulator emulator(manager, std::vector<uint8_t>(4096), &FindStandIn);
  ASSERT_TRUE(emulator.Boot());
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 0xDEAD, 0), std::nullopt);
  EXPECT_FALSE(emulator.Alive());
  EXPECT_EQ(emulator.LastStop(), TrapEmulator::StopReason::Fault);
  EXPECT_EQ(emulator.FaultAddress(), gSeen.heapBase);
  // A fresh boot over fresh memory works again.
  ASSERT_TRUE(emulator.Boot());
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 1, 1), std::optional<int64_t>(2));
}

// The emulator keeps the test manager's page rules: memory starts execute-never, and a completion
// that leaves a page writable and executable stops the partition with a report.
TEST(Emulator, APageLeftWritableAndExecutableStopsThePartition) {
  PartitionManager manager;
  Emulator emulator(manager, std::vector<uint8_t>(4096), &FindStandIn);
  ASSERT_EQ(emulator.Boot(), std::optional<int64_t>(0));
  const PARTITION_BOOT_INFO& info = emulator.BootInfo();
  for (uint64_t at : {info.ImageBase, info.StackBase, info.HeapBase + 4096, info.SharedBufferBase}) {
    EXPECT_EQ(manager.PageAttributes(at), SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER) << std::hex << at;
  }
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 1, 1), std::optional<int64_t>(2));
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 0xC0DE, 0), std::nullopt);
  EXPECT_FALSE(emulator.Alive());
  EXPECT_EQ(emulator.LastStop(), TrapEmulator::StopReason::WritableCode);
  char expected[96];
  std::snprintf(expected, sizeof expected, "writable and executable after a request: page at offset 0x%llx (1 pages)",
                static_cast<unsigned long long>(info.HeapBase + 4096 - emulator.MemoryBase()));
  EXPECT_EQ(emulator.LastReport(), expected);
}

TEST(Emulator, AFailedStackCheckIsNamed) {
  PartitionManager manager;
  Emulator emulator(manager, std::vector<uint8_t>(4096), &FindStandIn);
  ASSERT_EQ(emulator.Boot(), std::optional<int64_t>(0));
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 0x5C, 0), std::nullopt);
  EXPECT_EQ(emulator.LastStop(), TrapEmulator::StopReason::Fault);
  char expected[96];
  std::snprintf(expected, sizeof expected, "stack check failed: a frame's guard was overwritten (smashed stack) at offset 0x%llx",
                static_cast<unsigned long long>(emulator.BootInfo().HeapBase + 2 * 4096 - emulator.MemoryBase()));
  EXPECT_EQ(emulator.LastReport(), expected);
}

TEST(Emulator, APowerCutStopsThePartitionAtTheCall) {
  PartitionManager manager;
  Emulator emulator(manager, std::vector<uint8_t>(4096), &FindStandIn);
  bool cut = false;
  emulator.SetPowerCutProbe([&] { return cut; });
  ASSERT_TRUE(emulator.Boot());
  cut = true;
  EXPECT_EQ(emulator.Deliver(MM_COMMUNICATE_ID, 1, 1), std::optional<int64_t>(2));  // no call served in between
  EXPECT_TRUE(emulator.Alive());
  emulator.PowerOff();
  cut = false;
  for (int boot = 0; boot < 20; ++boot) ASSERT_EQ(emulator.Boot(), std::optional<int64_t>(0));
  cut = true;  // the next served call (the version query of a new boot) loses power
  EXPECT_EQ(emulator.Boot(), std::nullopt);
  EXPECT_FALSE(emulator.Alive());
}

}  // namespace
}  // namespace platform

// What the partition promises the machine: a power cut at any storage write of an update leaves
// the variable old or new and everything else as it was; loaded code cannot be written; the
// runtime cache lands only in normal-world memory.
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/svc_trap.h"
#include "real_partition_fixture.h"
#include "volume_entry.h"
#include "trap_emulator.h"

namespace e2e {
namespace {

TEST_F(RealPartitionTest, APowerCutAtEveryWriteOfAnUpdateLeavesOldOrNew) {
  const Bytes oldValue(100, 0x0A), newValue(140, 0x0B), bystander = {7, 7, 7};
  ASSERT_EQ(Set(u"Target", NV_BS_RT, oldValue), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Bystander", NV_BS_RT, bystander), EFI_SUCCESS);
  const std::vector<uint8_t> before = partition_.store().Contents();

  // How many storage writes the update makes when nothing goes wrong.
  const uint64_t writes = partition_.store().WritesDuring([&] { ASSERT_EQ(Set(u"Target", NV_BS_RT, newValue), EFI_SUCCESS); });
  ASSERT_GE(writes, 4u);
  for (uint64_t cut = 1; cut <= writes; ++cut) {
    for (platform::CutWrite how : {platform::CutWrite::Lost, platform::CutWrite::Torn}) {
      SCOPED_TRACE("cut at write " + std::to_string(cut) + (how == platform::CutWrite::Torn ? " torn" : " lost"));
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().CutPowerAfterWrites(cut, how, 1);
      EXPECT_NE(Set(u"Target", NV_BS_RT, newValue), EFI_SUCCESS);
      EXPECT_FALSE(partition_.Alive()) << "the partition stops with the power";
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      Bytes now = Get(u"Target");
      EXPECT_TRUE(now == oldValue || now == newValue) << "size " << now.size();
      EXPECT_EQ(Get(u"Bystander"), bystander);
      EXPECT_EQ(Set(u"After", NV_BS_RT, {1}), EFI_SUCCESS) << "the store takes writes again";
    }
  }
}

// Permissions of the host page that holds Address, as /proc/self/maps tells them ("r-xp").
std::string HostPermissions(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (address >= start && address < end) return permissions;
  }
  return "";
}

struct StrayWrite {
  volatile uint8_t* Target;
  static void Entry(void* raw) { *static_cast<StrayWrite*>(raw)->Target = 0xCC; }
};

TEST_F(RealPartitionTest, LoadedDriverCodeIsReadOnlyAndAWriteToItFaults) {
  const PARTITION_BOOT_INFO& info = partition_.emulator().BootInfo();
  // The drivers are loaded into the heap; their code pages are the ones the core made read-only
  // and executable.
  uint64_t code = 0;
  for (uint64_t page = info.HeapBase; page < info.HeapBase + info.HeapSize && code == 0; page += 4096) {
    if (partition_.manager().PageAttributes(page) == SP_MEMORY_ACCESS_RO) code = page;
  }
  ASSERT_NE(code, 0u) << "no driver code page found in the heap";
  EXPECT_EQ(HostPermissions(code).substr(0, 3), "r-x");

  std::vector<uint8_t> stack(256 * 1024 + 4096);
  void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(stack.data()) + 4095) & ~uintptr_t{4095});
  platform::TrapEmulator writer;
  StrayWrite stray{reinterpret_cast<volatile uint8_t*>(code + 16)};
  EXPECT_EQ(writer.Start(&StrayWrite::Entry, &stray, aligned, 256 * 1024), platform::TrapEmulator::StopReason::Fault);
  EXPECT_EQ(writer.FaultAddress(), code + 16);
  // The partition itself goes on serving.
  EXPECT_EQ(Set(u"StillAlive", BS_RT, {1}), EFI_SUCCESS);
}

// The emulator maps memory by the test manager's rules, so every suite on it checks W^X: after
// start-up no page is writable and executable, and the core's code is executable and read-only.
TEST_F(RealPartitionTest, NoPageIsWritableAndExecutableAfterStartUp) {
  const uint64_t base = partition_.emulator().MemoryBase();
  const uint64_t end = base + partition_.emulator().MemorySize();
  uint64_t executable = 0;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (to <= base || from >= end) continue;
    EXPECT_NE(permissions.substr(0, 3), "rwx") << "at offset 0x" << std::hex << from - base;
    if (permissions[2] == 'x') executable += to - from;
  }
  EXPECT_GT(executable, 0u);
  uint64_t offset = 0;
  uint64_t size = 0;
  const uint8_t* image = reinterpret_cast<const uint8_t*>(partition_.emulator().BootInfo().ImageBase);
  ASSERT_TRUE(platform::FindCoreImage(image, partition_.emulator().BootInfo().ImageSize, &offset, &size));
  const uint64_t entry = platform::FindCoreEntry(image, size + offset) & ~uint64_t{4095};
  EXPECT_EQ(HostPermissions(entry).substr(0, 3), "r-x") << "the core's own code";
}

class RuntimeCacheTest : public RealPartitionTest {
 protected:
  RuntimeCacheTest() : RealPartitionTest(Layout()) {}
  static platform::EmulatorLayout Layout() {
    platform::EmulatorLayout layout;
    layout.NsBufferSize = 0x20000;  // room for the message, the flags and both store copies
    return layout;
  }
  // The peer's flags and copies, inside the non-secure buffer past the message area.
  uint8_t* At(uint64_t offset) { return partition_.emulator().NsBuffer() + offset; }
  platform::VarCacheContext Context() {
    platform::VarCacheContext c;
    c.ReadLock = reinterpret_cast<uint64_t>(At(0x8000));
    c.PendingUpdate = reinterpret_cast<uint64_t>(At(0x8001));
    c.HobFlushComplete = reinterpret_cast<uint64_t>(At(0x8002));
    c.NvCache = reinterpret_cast<uint64_t>(At(0x9000));
    c.VolatileCache = reinterpret_cast<uint64_t>(At(0xD000));
    return c;
  }
  void PrepareCopies() {
    for (uint64_t offset : {0x9000u, 0xD000u}) {
      std::memset(At(offset), 0, 0x4000);
      uint32_t size = offset == 0x9000 ? 0x3FB8 : 0x4000;
      std::memcpy(At(offset) + 16, &size, 4);
    }
  }
};

TEST_F(RuntimeCacheTest, AContextReachingIntoPartitionMemoryIsRefused) {
  PrepareCopies();
  platform::VarCacheContext context = Context();
  context.NvCache = partition_.emulator().BootInfo().HeapBase;
  EXPECT_EQ(Vars().InitRuntimeCache(context), EFI_ACCESS_DENIED);
  context = Context();
  context.VolatileCache = reinterpret_cast<uint64_t>(At(0x20000 - 0x100));  // copy runs past the buffer
  EXPECT_EQ(Vars().InitRuntimeCache(context), EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace e2e

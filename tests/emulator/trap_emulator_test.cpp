// The partition thread traps at each supervisor call, the manager side answers through the
// record, and a power cut or a fault abandons the thread so the partition can start again.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>

#include "common/svc_trap.h"
#include "trap_emulator.h"

namespace platform {
namespace {

constexpr size_t kStackSize = 256 * 1024;

struct Stack {
  void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~Stack() { munmap(base, kStackSize); }
};

// Partition code: asks the manager to add one to a counter, Rounds times, then returns.
struct CountingPartition {
  int rounds = 0;
  uint64_t last = 0;
  static void Entry(void* raw) {
    auto* self = static_cast<CountingPartition*>(raw);
    uint64_t value = 0;
    for (int i = 0; i < self->rounds; ++i) {
      SVC_ARGS args{};
      args.Arg[0] = 0xC400006F;
      args.Arg[4] = value;
      common::TrapToPartitionManager(&args);
      value = args.Arg[3];
    }
    self->last = value;
  }
};

TEST(TrapEmulator, ServesEachCallAndResumesAfterTheTrap) {
  Stack stack;
  TrapEmulator emulator;
  CountingPartition partition{5};
  auto reason = emulator.Start(&CountingPartition::Entry, &partition, stack.base, kStackSize);
  int served = 0;
  while (reason == TrapEmulator::StopReason::Call) {
    SVC_ARGS* args = emulator.Args();
    ASSERT_EQ(args->Arg[0], 0xC400006FULL);
    args->Arg[3] = args->Arg[4] + 1;
    ++served;
    reason = emulator.Resume();
  }
  EXPECT_EQ(reason, TrapEmulator::StopReason::Returned);
  EXPECT_EQ(served, 5);
  EXPECT_EQ(partition.last, 5u);
  EXPECT_FALSE(emulator.Running());
}

// Partition code that never stops calling, like the request loop.
void Forever(void* raw) {
  auto* calls = static_cast<std::atomic<int>*>(raw);
  for (;;) {
    SVC_ARGS args{};
    common::TrapToPartitionManager(&args);
    ++*calls;
  }
}

TEST(TrapEmulator, APowerCutAbandonsThePartitionAndItCanStartAgain) {
  Stack stack;
  TrapEmulator emulator;
  for (int boot = 0; boot < 50; ++boot) {
    std::atomic<int> calls{0};
    ASSERT_EQ(emulator.Start(&Forever, &calls, stack.base, kStackSize), TrapEmulator::StopReason::Call);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(emulator.Resume(), TrapEmulator::StopReason::Call);
    emulator.Kill();
    EXPECT_FALSE(emulator.Running());
    EXPECT_EQ(calls.load(), 3) << "boot " << boot;
  }
}

struct WritingPartition {
  volatile uint8_t* target;
  static void Entry(void* raw) { *static_cast<WritingPartition*>(raw)->target = 1; }
};

TEST(TrapEmulator, AWriteToProtectedMemoryIsReportedAsAFault) {
  Stack stack;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  TrapEmulator emulator;
  WritingPartition partition{static_cast<volatile uint8_t*>(page) + 8};
  EXPECT_EQ(emulator.Start(&WritingPartition::Entry, &partition, stack.base, kStackSize),
            TrapEmulator::StopReason::Fault);
  EXPECT_EQ(emulator.FaultAddress(), reinterpret_cast<uintptr_t>(page) + 8);
  // The emulator survives the fault and runs partitions again.
  CountingPartition counting{2};
  auto reason = emulator.Start(&CountingPartition::Entry, &counting, stack.base, kStackSize);
  while (reason == TrapEmulator::StopReason::Call) reason = emulator.Resume();
  EXPECT_EQ(reason, TrapEmulator::StopReason::Returned);
  munmap(page, 4096);
}

}  // namespace
}  // namespace platform

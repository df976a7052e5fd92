/*
 * Boots the built x86_64 volume and uses it through its variable client. Both tests boot one
 * BootedPartition object repeatedly: the partition starts afresh each time while its store stays,
 * so one test can read a variable back and the other can compare process figures across many
 * boots.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "booted_partition.h"
#include "common/guid.h"
#include "guids.h"

namespace platform {
namespace {

std::vector<uint8_t> Volume() { return ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64"); }

TEST(RealPartition, BootsSetsGetsAndKeepsNvVariablesAcrossAReboot) {
  BootedPartition partition(Volume());
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0));
  VarClient& vars = partition.variables();
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  ASSERT_EQ(vars.SetVariable(u"Greeting", EFI_GLOBAL_VARIABLE, 7, data), EFI_SUCCESS);
  uint32_t attributes = 0;
  std::vector<uint8_t> read;
  ASSERT_EQ(vars.GetVariable(u"Greeting", EFI_GLOBAL_VARIABLE, &attributes, &read), EFI_SUCCESS);
  EXPECT_EQ(read, data);
  EXPECT_EQ(attributes, 7u);

  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0));
  // Emptied so that the bytes from the first read cannot satisfy the comparison after the reboot.
  read.clear();
  ASSERT_EQ(vars.GetVariable(u"Greeting", EFI_GLOBAL_VARIABLE, &attributes, &read), EFI_SUCCESS);
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A figure of /proc/self/status ("Threads", "VmRSS" in kB).
long ProcessStatus(const std::string& key) {
  // Takes the number after the key: "VmRSS:   5120 kB" gives 5120, as stol skips the blanks and
  // stops at the unit. A missing key gives -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(RealPartition, BootingManyTimesLeaksNeitherThreadsNorMemory) {
  BootedPartition partition(Volume());
  auto bootAndUse = [&] {
    ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0));
    ASSERT_EQ(partition.variables().SetVariable(u"Counter", EFI_GLOBAL_VARIABLE, 6, {1, 2, 3}), EFI_SUCCESS);
  };
  // The first boots let one-time allocations settle before the baseline is taken.
  for (int i = 0; i < 5; ++i) bootAndUse();
  const long threads = ProcessStatus("Threads");
  const long rss = ProcessStatus("VmRSS");
  for (int i = 0; i < 60; ++i) bootAndUse();
  EXPECT_EQ(ProcessStatus("Threads"), threads);
  // Every boot maps fresh partition memory (about 12 MB); none of it may stay behind.
  EXPECT_LT(ProcessStatus("VmRSS") - rss, 16 * 1024) << "kB";
}

}  // namespace
}  // namespace platform

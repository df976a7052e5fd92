#include <gtest/gtest.h>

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
  read.clear();
  ASSERT_EQ(vars.GetVariable(u"Greeting", EFI_GLOBAL_VARIABLE, &attributes, &read), EFI_SUCCESS);
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace platform

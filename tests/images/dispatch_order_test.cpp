// The start order the drivers need comes from the dependency expressions packed into the real
// partition.fv: RpmbFlash (and PartitionCpu) first, SafeWrite once the block interface exists,
// VarService once the fault-tolerant write exists too. The core's own dispatcher reads the
// volume; the protocols each driver would install are installed by the test in its place.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "booted_partition.h"
#include "core/dispatcher.h"
#include "guids.h"
#include "test_partition.h"

namespace {

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(RealVolume, DependencyExpressionsGiveTheStartOrderTheDriversNeed) {
  std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64");
  ASSERT_FALSE(volume.empty());
  platform::PartitionManager manager;
  platform::TestPartition partition(manager);
  ASSERT_EQ(partition.Start(), EFI_SUCCESS);
  ASSERT_EQ(core::ProcessFirmwareVolume(volume.data(), volume.size()), EFI_SUCCESS);

  const std::map<std::string, std::string> names = {
      {RPMB_FLASH_FILE_GUID_TEXT, "RpmbFlash"}, {SAFE_WRITE_FILE_GUID_TEXT, "SafeWrite"},
      {VAR_SERVICE_FILE_GUID_TEXT, "VarService"}, {PARTITION_CPU_FILE_GUID_TEXT, "PartitionCpu"}};
  // Round by round: which drivers are ready, then install what the ready ones provide.
  auto readyNow = [&] {
    std::vector<std::string> ready;
    common::LIST_ENTRY* head = core::DriverList();
    for (common::LIST_ENTRY* link = head->ForwardLink; link != head; link = link->ForwardLink) {
      core::DRIVER_RECORD* driver = core::DriverOf(link);
      if (!driver->Scheduled && core::EvaluateDepex(driver)) ready.push_back(names.at(GuidText(driver->FileName)));
    }
    return ready;
  };
  static UINT8 fvb, ftw;
  auto install = [&](const EFI_GUID& protocol, void* interface) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(partition.Mmst()->MmInstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
  };
  EXPECT_EQ(readyNow(), (std::vector<std::string>{"RpmbFlash", "PartitionCpu"}));
  EXPECT_TRUE(readyNow().empty()) << "nothing else is ready before the block interface exists";
  install(MM_FVB_PROTOCOL_GUID, &fvb);
  EXPECT_EQ(readyNow(), std::vector<std::string>{"SafeWrite"});
  install(MM_FTW_PROTOCOL_GUID, &ftw);
  EXPECT_EQ(readyNow(), std::vector<std::string>{"VarService"});
  partition.Stop();
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "ffs.h"
#include "volume_builder.h"
#include "volume_entry.h"

namespace platform {
namespace {

std::vector<uint8_t> ReadBuilt(const std::string& relative) {
  std::ifstream in(std::string(PARTITION_BINARY_DIR_PATH) + "/" + relative, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

TEST(FindCoreEntry, FindsTheEntryOfTheExecuteInPlaceCore) {
  std::vector<uint8_t> pe = ReadBuilt("images/x86_64/PartitionCpu.efi");
  ASSERT_GT(pe.size(), 0x200u) << "the PartitionCpu image is built with the tests";
  mkfv::FileSpec raw{EFI_FV_FILETYPE_RAW, {1}, {{0x19, std::vector<uint8_t>(100, 0xAB)}}};
  mkfv::FileSpec core{EFI_FV_FILETYPE_SECURITY_CORE, {2}, {{EFI_SECTION_PE32, pe}}, true};
  auto built = mkfv::BuildVolume({raw, core}, {});
  ASSERT_TRUE(built.Ok) << built.Error;
  const uint8_t* volume = built.Volume.data();
  uint64_t entry = FindCoreEntry(volume, built.Volume.size());
  ASSERT_NE(entry, 0u);
  // The image's data starts on a page of the volume and its entry lies where the header says.
  uint64_t image = entry - Le32(pe.data() + Le32(pe.data() + 0x3C) + 24 + 16);
  EXPECT_EQ((image - reinterpret_cast<uint64_t>(volume)) % 4096, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(image), pe.data(), pe.size()), 0);
}

TEST(FindCoreEntry, RefusesVolumesThatLeadOutside) {
  std::vector<uint8_t> pe = ReadBuilt("images/x86_64/PartitionCpu.efi");
  mkfv::FileSpec core{EFI_FV_FILETYPE_SECURITY_CORE, {2}, {{EFI_SECTION_PE32, pe}}, true};
  auto built = mkfv::BuildVolume({core}, {});
  ASSERT_TRUE(built.Ok);
  std::vector<uint8_t> volume = built.Volume;
  // Cut short inside the image: the PE header may still be there, but the file runs outside.
  EXPECT_EQ(FindCoreEntry(volume.data(), 0x1100), 0u);
  EXPECT_EQ(FindCoreEntry(volume.data(), 0x20), 0u);
  mkfv::FileSpec raw{EFI_FV_FILETYPE_RAW, {1}, {{0x19, {1, 2, 3}}}};
  std::vector<uint8_t> noCore = mkfv::BuildVolume({raw}, {}).Volume;
  EXPECT_EQ(FindCoreEntry(noCore.data(), noCore.size()), 0u);
  std::vector<uint8_t> garbage(8192, 0x5A);
  EXPECT_EQ(FindCoreEntry(garbage.data(), garbage.size()), 0u);
}

}  // namespace
}  // namespace platform

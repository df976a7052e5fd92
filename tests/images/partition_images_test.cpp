// Every image the build makes, for every variant, must be one the partition's own loader takes:
// the machine of its variant, sections inside the image, and only relocations the loader applies
// (it is loaded and relocated to an address other than the one it was linked at).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "include/pe_image.h"
#include "tests/loader/loader_fixture.h"

namespace {

namespace fs = std::filesystem;

struct ImageFile {
  std::string Variant;
  fs::path Path;
};

std::vector<ImageFile> BuiltImages() {
  std::vector<ImageFile> images;
  fs::path root = fs::path(PARTITION_BINARY_DIR_PATH) / "images";
  for (const char* variant : {"x86_64", "aarch64", "aarch64-product"}) {
    if (!fs::exists(root / variant)) continue;
    for (const auto& entry : fs::directory_iterator(root / variant)) {
      if (entry.path().extension() == ".efi") images.push_back({variant, entry.path()});
    }
  }
  return images;
}

class PartitionImages : public loadertest::LoaderFixture {};

TEST_F(PartitionImages, EveryImageLoadsAndRelocatesWithThePartitionsLoader) {
  std::vector<ImageFile> images = BuiltImages();
  ASSERT_GE(images.size(), 3u) << "the image targets are built before this test";
  for (const ImageFile& image : images) {
    SCOPED_TRACE(image.Variant + "/" + image.Path.filename().string());
    std::ifstream in(image.Path, std::ios::binary);
    std::vector<UINT8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Info(bytes), EFI_SUCCESS);
    EXPECT_EQ(context_.Machine, image.Variant == "x86_64" ? EFI_IMAGE_MACHINE_X64 : EFI_IMAGE_MACHINE_AARCH64);
    EXPECT_EQ(context_.SectionAlignment, 0x1000u);
    EXPECT_EQ(context_.ImageSize, bytes.size()) << "file and memory layouts coincide";
    const UINT64 linked = context_.ImageAddress;
    ASSERT_EQ(LoadAndRelocate(bytes), EFI_SUCCESS);
    EXPECT_NE(context_.ImageAddress, linked);
    EXPECT_GE(context_.EntryPoint, context_.ImageAddress);
    EXPECT_LT(context_.EntryPoint, context_.ImageAddress + context_.ImageSize);
  }
}

}  // namespace

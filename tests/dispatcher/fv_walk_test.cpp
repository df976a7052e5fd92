#include <gtest/gtest.h>

#include "common/le.h"
#include "core/fv_walk.h"
#include "volume_builder.h"

namespace {

mkfv::GuidBytes Name(UINT8 n) {
  mkfv::GuidBytes g;
  g.fill(n);
  return g;
}

mkfv::FileSpec File(UINT8 n, UINT8 type, std::vector<mkfv::SectionSpec> sections = {{EFI_SECTION_RAW, std::vector<UINT8>(40, 0x11)}},
                    UINT8 state = 0x07) {
  return {type, Name(n), std::move(sections), false, state};
}

// The names (first byte) of the files FindNextFvFile yields for Type, in order.
std::vector<UINT8> Walk(const std::vector<UINT8>& volume, UINT8 type = EFI_FV_FILETYPE_ALL) {
  std::vector<UINT8> names;
  const UINT8* file = nullptr;
  while (!EFI_ERROR(core::FindNextFvFile(type, volume.data(), volume.size(), &file))) names.push_back(file[0]);
  return names;
}

class FvWalk : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<UINT8> Build(const std::vector<mkfv::FileSpec>& files) {
    mkfv::VolumeResult v = mkfv::BuildVolume(files, {0, 4096, GetParam()});
    EXPECT_TRUE(v.Ok) << v.Error;
    offsets_ = v.FileOffsets;
    return v.Volume;
  }
  std::vector<std::uint64_t> offsets_;
};

TEST_P(FvWalk, FindsFilesByTypeInVolumeOrder) {
  auto v = Build({File(1, EFI_FV_FILETYPE_MM_STANDALONE), File(2, EFI_FV_FILETYPE_MM), File(3, EFI_FV_FILETYPE_MM_STANDALONE),
                  File(4, EFI_FV_FILETYPE_RAW)});
  EXPECT_EQ(Walk(v), (std::vector<UINT8>{1, 2, 3, 4}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_MM_STANDALONE), (std::vector<UINT8>{1, 3}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_MM), (std::vector<UINT8>{2}));
  EXPECT_EQ(Walk(v, EFI_FV_FILETYPE_SECURITY_CORE), (std::vector<UINT8>{}));
}

TEST_P(FvWalk, SkipsDeletedFilesWholeAndInvalidHeadersBy24Bytes) {
  // A deleted file with data (state bits up to 0x10) is stepped over by its size.
  auto deleted = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, std::vector<UINT8>(100, 0)}}, 0x17),
                        File(3, EFI_FV_FILETYPE_RAW)});
  EXPECT_EQ(Walk(deleted), (std::vector<UINT8>{1, 3}));

  // A header-only file marked invalid, whose Size then claims far more: the next file is found
  // 24 bytes on, not Size bytes on.
  auto invalid = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW, {}, 0x27), File(3, EFI_FV_FILETYPE_RAW)});
  ASSERT_EQ(offsets_[2], offsets_[1] + 24);
  invalid[offsets_[1] + 0x16] = 0x01;  // Size 0x010018
  EXPECT_EQ(Walk(invalid), (std::vector<UINT8>{1, 3}));
}

TEST_P(FvWalk, StopsAtDamage) {
  struct Case {
    const char* name;
    std::function<void(std::vector<UINT8>&, const std::vector<std::uint64_t>&)> damage;
    std::vector<UINT8> seen;
  } cases[] = {
      {"bad header checksum", [](auto& v, auto& o) { v[o[1] + 0x10] ^= 1; }, {1}},
      {"file smaller than its header", [](auto& v, auto& o) { v[o[1] + 0x14] = 8; v[o[1] + 0x10] += 40 + 28 - 8; }, {1}},
      {"file running past the volume",
       [](auto& v, auto& o) { v[o[1] + 0x16] = 0x7F; v[o[1] + 0x10] = static_cast<UINT8>(v[o[1] + 0x10] - 0x7F); }, {1}},
      {"deleted file of size zero", [](auto& v, auto& o) {
         v[o[1] + 0x14] = 0; v[o[1] + 0x15] = 0; v[o[1] + 0x10] = static_cast<UINT8>(v[o[1] + 0x10] + 0x44);
         v[o[1] + 0x17] = v[o[1] + 0x17] == 0x07 ? 0x17 : static_cast<UINT8>(~0x17); }, {1}},
      {"state with no valid bit", [](auto& v, auto& o) { v[o[1] + 0x17] = v[o[1] + 0x17] == 0x07 ? 0x03 : static_cast<UINT8>(~0x03); }, {1}},
      {"FvLength shorter than the files", [](auto& v, auto& o) { common::WriteLe64(&v[0x20], o[1] + 30); }, {1}},
  };
  for (const Case& c : cases) {
    auto v = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW), File(3, EFI_FV_FILETYPE_RAW)});
    c.damage(v, offsets_);
    EXPECT_EQ(Walk(v), c.seen) << c.name;
  }
}

TEST_P(FvWalk, StartsAfterAnExtendedHeader) {
  auto v = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW)});
  // The extended header sits in the first file's data and says it reaches the second file.
  UINT64 ext = offsets_[0] + 28;
  common::WriteLe16(&v[0x34], static_cast<UINT16>(ext));
  common::WriteLe32(&v[ext + 0x10], static_cast<UINT32>(offsets_[1] - ext));
  EXPECT_EQ(Walk(v), (std::vector<UINT8>{2}));
  common::WriteLe16(&v[0x34], static_cast<UINT16>(v.size() - 4));
  EXPECT_EQ(Walk(v), (std::vector<UINT8>{})) << "an extended header outside the volume";
}

TEST_P(FvWalk, NeverReadsPastTheMemoryItIsGiven) {
  auto v = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW)});
  common::WriteLe64(&v[0x20], 0x100000000ULL);  // a length far beyond the buffer
  std::vector<UINT8> exact(v.begin(), v.begin() + static_cast<long>(offsets_[1] + 24 + 4 + 40));
  EXPECT_EQ(Walk(exact), (std::vector<UINT8>{1, 2}));
  std::vector<UINT8> cut(v.begin(), v.begin() + static_cast<long>(offsets_[1] + 30));
  EXPECT_EQ(Walk(cut), (std::vector<UINT8>{1}));
  std::vector<UINT8> headerOnly(v.begin(), v.begin() + 44);
  EXPECT_EQ(Walk(headerOnly), (std::vector<UINT8>{})) << "shorter than a volume header";
}

TEST_P(FvWalk, RefusesAStartingFileOutsideTheVolume) {
  auto v = Build({File(1, EFI_FV_FILETYPE_RAW), File(2, EFI_FV_FILETYPE_RAW)});
  // A file header right before the volume whose Size would step onto the volume's first file.
  std::vector<UINT8> shifted = v;
  shifted.insert(shifted.begin(), 24, 0);
  const UINT64 stepOnto = 24 + offsets_[0];
  shifted[0x14] = static_cast<UINT8>(stepOnto);
  shifted[0x15] = static_cast<UINT8>(stepOnto >> 8);
  const UINT8* volume = shifted.data() + 24;
  const UINT8* starts[] = {
      shifted.data(),              // before the volume
      volume + v.size() - 8,       // its header would run past the end
      volume + v.size() + 64,      // past the end
  };
  for (const UINT8* start : starts) {
    const UINT8* file = start;
    EXPECT_EQ(core::FindNextFvFile(EFI_FV_FILETYPE_ALL, volume, v.size(), &file), EFI_NOT_FOUND) << start - volume;
    EXPECT_EQ(file, start);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPolarities, FvWalk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "erased_ones" : "erased_zeros"; });

TEST(FileSection, FindsSectionsByTypeAndStopsAtDamage) {
  mkfv::VolumeResult v = mkfv::BuildVolume(
      {File(1, EFI_FV_FILETYPE_MM_STANDALONE,
            {{EFI_SECTION_RAW, std::vector<UINT8>(5, 1)}, {EFI_SECTION_PE32, std::vector<UINT8>(33, 2)}, {EFI_SECTION_MM_DEPEX, {6, 8}}})},
      {});
  ASSERT_TRUE(v.Ok);
  UINT8* file = v.Volume.data() + v.FileOffsets[0];
  const UINT8* data = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(core::FindFileSection(EFI_SECTION_PE32, file, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, file + 24 + 12 + 4) << "after the 9-byte raw section rounded up to 4";
  EXPECT_EQ(size, 37u);
  ASSERT_EQ(core::FindFileSection(EFI_SECTION_MM_DEPEX, file, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(data[0], 6);
  EXPECT_EQ(core::FindFileSection(EFI_SECTION_TE, file, &data, &size), EFI_NOT_FOUND);

  std::vector<UINT8> copy(file, file + 24 + 12 + 40 + 6);
  copy[24 + 12] = 3;  // PE32 section Size below its header
  EXPECT_EQ(core::FindFileSection(EFI_SECTION_MM_DEPEX, copy.data(), &data, &size), EFI_NOT_FOUND);
  copy = std::vector<UINT8>(file, file + 24 + 12 + 40 + 6);
  copy[24 + 12 + 1] = 0x10;  // PE32 section running past the file
  EXPECT_EQ(core::FindFileSection(EFI_SECTION_MM_DEPEX, copy.data(), &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(core::FindFileSection(EFI_SECTION_PE32, copy.data(), &data, &size), EFI_NOT_FOUND);

  // A file whose last bytes are too few for a section header (or for a long form's size field):
  // the walk ends there. The copies are exactly the file's size, so a read past it is an overflow
  // in the sanitizer build.
  for (UINT8 tail : {2, 6}) {
    const UINT32 fileSize = 24 + 12 + tail;
    std::vector<UINT8> cut(file, file + fileSize);
    cut[0x14] = static_cast<UINT8>(fileSize);
    cut[0x15] = 0;
    cut[0x16] = 0;
    if (tail == 6) cut[24 + 12] = cut[24 + 13] = cut[24 + 14] = 0xFF;  // the long form's size marker
    EXPECT_EQ(core::FindFileSection(EFI_SECTION_PE32, cut.data(), &data, &size), EFI_NOT_FOUND) << int(tail);
  }
}

}  // namespace

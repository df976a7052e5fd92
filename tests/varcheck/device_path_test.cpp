/*
 * Feeds hand-built byte sequences to DevicePathIsWellFormed and checks its verdict. A
 * parameterised table varies the shape of the path with the limit set to the buffer's size, and a
 * separate test keeps one path and varies the limit.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "payload_builders.h"
#include "varcheck/uefi_variable_rules.h"

namespace var::testing {
namespace {

// A pci node and a hard-drive-like media node, contents irrelevant to the check.
const Bytes kPci = Node(0x01, 0x01, 6, {0, 0x1F});
// Node writes the length it is given and does not derive it from the body, so a sound node needs 4
// header bytes plus its body, here 4 + 4 = 8. The malformed cases below pass a length that does
// not fit.
const Bytes kMedia = Node(0x04, 0x01, 8, {1, 2, 3, 4});

struct PathCase {
  const char* what;
  Bytes path;
  bool wellFormed;
};

class DevicePathShapes : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathShapes, AreJudgedWithinTheirOwnSize) {
  const PathCase& c = GetParam();
  // The exact-size heap copy makes any read past the end an AddressSanitizer error.
  Bytes copy = c.path;
  EXPECT_EQ(DevicePathIsWellFormed(copy.data(), copy.size()), c.wellFormed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevicePathShapes,
    ::testing::Values(
        PathCase{"end node alone", EndNode(), true},
        PathCase{"nodes then end", Join({kPci, kMedia, EndNode()}), true},
        PathCase{"multi-instance", Join({kPci, Node(0x7F, 0x01, 4), kMedia, EndNode()}), true},
        PathCase{"terminated file path", Join({FilePathNode(std::u16string(u"\\a.efi") + u'\0'), EndNode()}), true},
        PathCase{"end node of length 5", Join({EndNode(5), Bytes{0}}), false},
        PathCase{"end node of length 0", EndNode(0), false},
        PathCase{"node shorter than its header", Join({Node(0x01, 0x01, 3), EndNode()}), false},
        PathCase{"no end node", Join({kPci, kMedia}), false},
        PathCase{"node length past the buffer", Join({Node(0x01, 0x01, 0xFFFF), EndNode()}), false},
        PathCase{"last node leaves no room for the end", Join({kPci, Bytes{0x7F, 0xFF}}), false},
        PathCase{"unterminated file path", Join({FilePathNode(u"\\a.efi"), EndNode()}), false},
        PathCase{"file path with no room for text", Join({Node(0x04, 0x04, 5, {0}), EndNode()}), false},
        PathCase{"file path node of header only", Join({Node(0x04, 0x04, 4), EndNode()}), false},
        PathCase{"three bytes", Bytes{0x7F, 0xFF, 4}, false}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      // GoogleTest accepts letters, digits and underscores in a test name, so "multi-instance"
      // becomes "multi_instance". Names must stay unique after this replacement. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(DevicePath, LimitCountsFromTheStartAndNeedsRoomForTheEndNode) {
  Bytes path = Join({kPci, EndNode()});  // 10 bytes
  EXPECT_TRUE(DevicePathIsWellFormed(path.data(), 10));
  EXPECT_TRUE(DevicePathIsWellFormed(path.data(), 0));   // no limit
  EXPECT_FALSE(DevicePathIsWellFormed(path.data(), 9));  // the end node would cross the limit
  // Three bytes cannot hold even the 4-byte header of the first node.
  EXPECT_FALSE(DevicePathIsWellFormed(path.data(), 3));
  EXPECT_FALSE(DevicePathIsWellFormed(nullptr, 10));
}

}  // namespace
}  // namespace var::testing

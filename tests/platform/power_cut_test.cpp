/*
 * Checks the helpers that plan power cuts for a write sequence and arm them on the storage
 * service. A schedule pairs each write number with each torn length, unless an environment
 * variable names one cut to replay. The tests change that variable for the whole process, so they
 * clear it before and after use.
 */
#include "platform/power_cut.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::PowerCut;

constexpr const char* kVariable = "RPMB_POWER_CUT_TEST";

TEST(PowerCut, ScheduleTriesEveryWriteLostAndTornUnlessOneCutIsReplayed) {
  unsetenv(kVariable);
  // Two writes times three torn lengths give six cuts, with the write number varying slowest.
  const std::vector<PowerCut> cuts = platform::CutSchedule(kVariable, 2, {0, 1, 300});
  ASSERT_EQ(cuts.size(), 6u);
  const PowerCut expected[] = {{1, 0}, {1, 1}, {1, 300}, {2, 0}, {2, 1}, {2, 300}};
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].Write, expected[i].Write) << i;
    EXPECT_EQ(cuts[i].TornBytes, expected[i].TornBytes) << i;
  }

  // The description of a failing cut carries the value that replays it.
  const std::string description = platform::DescribeCut({7, 16}, kVariable);
  EXPECT_EQ(description, "cut at write 7, torn after 16 bytes (replay: RPMB_POWER_CUT_TEST=7:16)");
  const size_t at = description.find('=');
  // Takes the text between the equals sign and the closing bracket, here 7:16; the 2 subtracted
  // from the length stands for those two characters.
  setenv(kVariable, description.substr(at + 1, description.size() - at - 2).c_str(), 1);
  const std::vector<PowerCut> replay = platform::CutSchedule(kVariable, 50, {1});
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].Write, 7u);
  EXPECT_EQ(replay[0].TornBytes, 16u);

  // Write numbers start at 1, so 0:3 is refused, and the twenty nines do not fit in 64 bits.
  for (const char* malformed : {"", "7", "7:", ":3", "0:3", "x:1", "3:1y", "-1:0", "99999999999999999999:0"}) {
    setenv(kVariable, malformed, 1);
    EXPECT_FALSE(platform::ReplayedCut(kVariable).has_value()) << '"' << malformed << '"';
    // With no torn lengths given, the one write is still tried as lost.
    EXPECT_EQ(platform::CutSchedule(kVariable, 1, {}).size(), 1u) << "falls back to the full schedule";
  }
  unsetenv(kVariable);
}

TEST(PowerCut, AnArmedCutLosesOrTearsTheNamedWrite) {
  for (const PowerCut& cut : {PowerCut{2, 0}, PowerCut{2, 1}}) {
    platform::RpmbService service;
    platform::ArmCut(service, cut);
    uint8_t bytes[2] = {5, 6};
    // The cut names write 2, so the write at 0 lands whole and the one at 0x10 is hit: nothing
    // lands for 0 torn bytes, only the 5 for one.
    for (uint64_t offset : {0, 0x10}) {
      SVC_ARGS args = {};
      args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
      args.Arg[1] = RPMB_SERVICE_ENDPOINT_ID;
      args.Arg[3] = RPMB_SERVICE_WRITE;
      args.Arg[4] = reinterpret_cast<uint64_t>(bytes);
      args.Arg[5] = sizeof(bytes);
      args.Arg[6] = offset;
      service.Handle(args);
    }
    EXPECT_TRUE(service.PowerIsCut());
    const std::vector<uint8_t> store = service.Contents();
    EXPECT_EQ(store[0x00], 5);
    EXPECT_EQ(store[0x10], cut.TornBytes == 0 ? 0xFF : 5);
    EXPECT_EQ(store[0x11], 0xFF);
  }
}

}  // namespace

// The torture sweep CI runs: a fixed seed and a short workload over the real partition.
#include <gtest/gtest.h>

#include <algorithm>

#include "booted_partition.h"
#include "torture.h"

namespace crash {
namespace {

std::vector<uint8_t> Volume() { return platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64"); }

// Sweeps operations From..Ops-1 of Seed over Volume (those before run unfaulted) and reports
// every failure.
TortureReport Sweep(const std::vector<uint8_t>& Volume, uint64_t Seed, uint64_t Ops, uint64_t From) {
  TortureOptions options;
  options.Seed = Seed;
  options.Operations = Ops;
  options.SweepFrom = From;
  const TortureReport report = RunTorture(Volume, options);
  for (const TortureFailure& f : report.Failures) {
    ADD_FAILURE() << "operation " << f.Operation << " (" << f.Description << "), "
                  << (f.Point ? DescribePoint(*f.Point) : "unfaulted") << ": " << f.What;
  }
  EXPECT_EQ(report.Operations, Ops);
  return report;
}

// Operation 18 of seed 7 is an update that reclaims the store, operation 17 a plain one; the
// operations before them build the store unfaulted, so that the sweep stays within a minute.
TEST(TortureSweep, AFixedSeedSurvivesEveryCutAndRefusal) {
  const std::vector<uint8_t> volume = Volume();
  ASSERT_FALSE(volume.empty());
  const TortureReport report = Sweep(volume, 7, 19, 17);
  EXPECT_GT(report.CutPoints, 4u * 2);
  EXPECT_GT(report.ReclaimingWrites, 0u);
  // Every kind of point was tried: runs of refusals and refusals inside the recovery from a cut.
  EXPECT_GT(report.RefusalPoints, 12u * 2);
  EXPECT_GT(report.RecoveryRefusals, 0u);
  // A cut in the start after a refusal run needs a refusal that leaves work for that start. Since
  // the partition reads back the range of a refused write and goes by what the device holds, no
  // refusal in this window leaves any, so such cuts are not required here.
  // The faults of a start: every write of each operation landing with an error answer and cut
  // in front of a damaged header, and 16 refused-read starts after each operation.
  EXPECT_GE(report.LandedErrors, report.CutPoints / 2);
  EXPECT_GE(report.DamagedCuts, 3 * report.LandedErrors);
  EXPECT_EQ(report.StartReadRefusals, 16u * 2);
}

// The same sweep on the field geometry's volume, at a smoke level: the first operations of the
// seed, every cut and refusal of the last two.
TEST(TortureSweep, TheFieldGeometrySurvivesEveryCutAndRefusal) {
  const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64-field");
  ASSERT_FALSE(volume.empty());
  const TortureReport report = Sweep(volume, 7, 12, 10);
  EXPECT_GT(report.CutPoints, 2u * 2);
  EXPECT_GT(report.RefusalPoints, 12u * 2);
}

// Every kind of point has a replay text that names it exactly; malformed texts are refused.
TEST(TortureSweep, ReplayTextsNameEveryKindOfPoint) {
  const char* texts[] = {"3:lost:2",           "3:torn:4:17",           "3:refused:5:-3",        "3:refused:5:-1:4",
                         "3:boot:6",           "3:lost:2+refused:3",    "3:torn:4:17+refused:1", "3:refused:5:-5:2+cut:7",
                         "3:landed:4:-3",      "3:startreads:3:-5",     "3:damaged:11:0:4"};
  for (const char* text : texts) {
    uint64_t op = 0;
    FaultPoint point;
    ASSERT_TRUE(ParsePoint(text, &op, &point)) << text;
    EXPECT_EQ(op, 3u);
    EXPECT_EQ(PointText(op, point), text);
  }
  uint64_t op = 0;
  FaultPoint point;
  ASSERT_TRUE(ParsePoint("0:refused:5:-1:4+cut:2", &op, &point));
  EXPECT_EQ(point.How, FaultPoint::Refused);
  EXPECT_EQ(point.Nth, 5u);
  EXPECT_EQ(point.Value, -1);
  EXPECT_EQ(point.Run, 4u);
  EXPECT_EQ(point.Then, 2u);
  ASSERT_TRUE(ParsePoint("2:startreads:4:-2", &op, &point));
  EXPECT_EQ(point.How, FaultPoint::StartReads);
  EXPECT_EQ(point.Run, 4u);
  EXPECT_EQ(point.Value, -2);
  for (const char* bad : {"3:lost:0", "3:refused:5:-1:0", "3:boot:2+cut:1", "3:lost:2+cut:1", "3:refused:1:-3+refused:2",
                          "3:lost:2+refused:0", "3:torn:4", "3:lost:1+refused:1+refused:2", "3:damaged:2:3:4",
                          "3:damaged:2:0:0", "3:landed:2:-3+cut:1", "3:startreads:0:-3"}) {
    EXPECT_FALSE(ParsePoint(bad, &op, &point)) << bad;
  }
}

// The sweep itself must see damage: a store that loses its records between the cut and the
// recovery is reported, with the variable that went missing, once there are variables to lose.
TEST(TortureSweep, ReportsAVariableThatDoesNotSurviveACut) {
  TortureOptions options;
  options.Seed = 7;
  options.Operations = 8;
  options.Refusals = false;
  options.StartFaults = false;
  options.TamperAfterCut = [](std::vector<uint8_t>& store) {
    std::fill(store.begin() + 0x64, store.begin() + 0x4000, 0xFF);  // every record gone
  };
  const TortureReport report = RunTorture(Volume(), options);
  ASSERT_GT(report.CutPoints, 0u);
  ASSERT_FALSE(report.Failures.empty());
  EXPECT_GT(report.Failures.front().Operation, 0u) << "the first operation has no variable to lose";
  EXPECT_NE(report.Failures.front().What.find("is absent"), std::string::npos) << report.Failures.front().What;
}

}  // namespace
}  // namespace crash

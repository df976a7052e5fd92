// The device-time model of the emulated RPMB storage service.
#include <gtest/gtest.h>

#include <vector>

#include "platform/rpmb_cost_model.h"
#include "platform/rpmb_service.h"

namespace {

using platform::RpmbCostModel;
using platform::RpmbService;

// The service reads and writes the vector's memory through the address in Arg[4], so a read
// overwrites bytes. The status comes back in Arg[3] and is negative on refusal, hence the signed
// result.
int64_t Send(RpmbService& service, uint64_t serviceId, std::vector<uint8_t>& bytes, uint64_t offset) {
  SVC_ARGS args = {};
  args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  args.Arg[1] = RPMB_SERVICE_ENDPOINT_ID;
  args.Arg[3] = serviceId;
  args.Arg[4] = reinterpret_cast<uint64_t>(bytes.data());
  args.Arg[5] = bytes.size();
  args.Arg[6] = offset;
  service.Handle(args);
  return static_cast<int64_t>(args.Arg[3]);
}

TEST(RpmbCostModel, APartialFrameCostsAWholeOne) {
  // Frames are 256 bytes, and what counts is the frames a range overlaps, not its length: two
  // bytes at 255 lie in frames 0 and 1 and cost two. The last row would run past the top of the
  // 64-bit range; it must count the one frame up to the top and not wrap.
  struct Case {
    uint64_t offset, length, frames;
  } cases[] = {
      {0, 0, 0},       {0, 1, 1},         {0, 256, 1},       {0, 257, 2},
      {255, 2, 2},     {256, 256, 1},     {511, 1, 1},       {0x4000, 32, 1},
      {0, 0xC000, 192}, {~0ULL - 10, 100, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FramesTouched(c.offset, c.length), c.frames) << c.offset << "+" << c.length;
  }
}

TEST(RpmbCostModel, DefaultsChargeTwentyFiveMillisecondsPerFrameWritten) {
  RpmbService service;
  const RpmbCostModel model = service.CostModel();
  EXPECT_EQ(model.WriteFrameMicroseconds, 25000u);
  std::vector<uint8_t> bytes(512, 0x11);
  // 512 bytes from 0x100 start on a frame boundary and fill exactly frames 1 and 2.
  ASSERT_EQ(Send(service, RPMB_SERVICE_WRITE, bytes, 0x100), RPMB_REPLY_SUCCESS);
  EXPECT_EQ(service.Counters().DeviceMicroseconds, model.WriteRequestMicroseconds + 2 * 25000u);
  EXPECT_EQ(service.Counters().FramesWritten, 2u);
}

// Every request the service carries out is charged by the figures that are set; refused requests
// and requests without power cost nothing, a torn write costs the frames that landed.
TEST(RpmbCostModel, ServiceChargesWhatItCarriesOut) {
  RpmbService service;
  // The figures are, in order, a read request, a frame read, a write request and a frame written.
  // They differ enough that a mixed-up charge changes the total.
  service.SetCostModel({10, 1, 100, 7});
  struct Step {
    const char* what;
    uint64_t serviceId;
    uint64_t length;
    uint64_t offset;
    uint64_t cost;
  } steps[] = {
      {"read of 300 bytes, two frames", RPMB_SERVICE_READ, 300, 0, 10 + 2 * 1},
      {"write of one byte", RPMB_SERVICE_WRITE, 1, 511, 100 + 7},
      {"write of two bytes across a frame boundary", RPMB_SERVICE_WRITE, 2, 255, 100 + 2 * 7},
      {"read of the whole volume", RPMB_SERVICE_READ, 0xC000, 0, 10 + 192 * 1},
  };
  uint64_t expected = 0;
  for (const Step& step : steps) {
    std::vector<uint8_t> bytes(step.length, 0x22);
    ASSERT_EQ(Send(service, step.serviceId, bytes, step.offset), RPMB_REPLY_SUCCESS) << step.what;
    // The counter is never reset between steps, so the expected value is a running total: 12, 119,
    // 233, 435.
    expected += step.cost;
    EXPECT_EQ(service.Counters().DeviceMicroseconds, expected) << step.what;
  }
  std::vector<uint8_t> block(1024, 0x33);
  // Refuses the next request only, so it is used up before the cut below is armed.
  service.RefuseRequest(RPMB_REPLY_DENIED);
  EXPECT_NE(Send(service, RPMB_SERVICE_WRITE, block, 0), RPMB_REPLY_SUCCESS);
  EXPECT_EQ(service.Counters().DeviceMicroseconds, expected) << "a refused write";

  // The block spans four frames, but 300 landed bytes touch only two, so the charge is 100 + 2 * 7
  // = 114 although the caller gets a failure.
  service.CutPowerAfterWrites(1, platform::CutWrite::Torn, 300);
  EXPECT_NE(Send(service, RPMB_SERVICE_WRITE, block, 0), RPMB_REPLY_SUCCESS);
  expected += 100 + 2 * 7;
  EXPECT_EQ(service.Counters().DeviceMicroseconds, expected) << "a write torn after 300 bytes";
  // Power stays off after the cut, so this read is turned away before it costs anything.
  EXPECT_NE(Send(service, RPMB_SERVICE_READ, block, 0), RPMB_REPLY_SUCCESS);
  EXPECT_EQ(service.Counters().DeviceMicroseconds, expected) << "a read without power";

  service.ResetCounters();
  EXPECT_EQ(service.Counters().DeviceMicroseconds, 0u);
}

}  // namespace

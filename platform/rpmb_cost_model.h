// What the requests to the RPMB storage service would cost on a real device: a model, not a
// measurement. A request costs a fixed amount (the trip through the trusted OS to the device and
// back, the write counter and the result read) plus an amount per 256-byte RPMB frame it touches;
// a frame touched in part costs a whole one, since the device reads and writes whole frames.
// The figures are settings; the defaults are of the order reported for RPMB through a trusted OS
// on real boards (about 25 ms per frame written).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint64_t RPMB_FRAME_BYTES = 256;

struct RpmbCostModel {
  uint64_t ReadRequestMicroseconds = 1000;
  uint64_t ReadFrameMicroseconds = 1000;
  uint64_t WriteRequestMicroseconds = 2000;
  uint64_t WriteFrameMicroseconds = 25000;
};

// The 256-byte frames that [Offset, Offset + Length) touches; 0 for no bytes.
uint64_t FramesTouched(uint64_t Offset, uint64_t Length);

// The device time of one request of Length bytes at Offset.
uint64_t ReadCostMicroseconds(const RpmbCostModel& Model, uint64_t Offset, uint64_t Length);
uint64_t WriteCostMicroseconds(const RpmbCostModel& Model, uint64_t Offset, uint64_t Length);

}  // namespace platform

/*
 * Prices a request as a fixed charge plus a charge for each frame its byte range touches.
 */
#include "rpmb_cost_model.h"

namespace platform {

uint64_t FramesTouched(uint64_t Offset, uint64_t Length) {
  if (Length == 0) return 0;
  const uint64_t first = Offset / RPMB_FRAME_BYTES;
  // Capped so that a range running past 2^64 cannot wrap. Offset 255 with length 2 ends at byte
  // 256, so it touches two frames.
  const uint64_t lastByte = Length - 1 > ~uint64_t{0} - Offset ? ~uint64_t{0} : Offset + (Length - 1);
  const uint64_t last = lastByte / RPMB_FRAME_BYTES;
  return last - first + 1;
}

uint64_t ReadCostMicroseconds(const RpmbCostModel& Model, uint64_t Offset, uint64_t Length) {
  return Model.ReadRequestMicroseconds + FramesTouched(Offset, Length) * Model.ReadFrameMicroseconds;
}

uint64_t WriteCostMicroseconds(const RpmbCostModel& Model, uint64_t Offset, uint64_t Length) {
  return Model.WriteRequestMicroseconds + FramesTouched(Offset, Length) * Model.WriteFrameMicroseconds;
}

}  // namespace platform

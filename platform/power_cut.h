// Power-cut points for crash tests over the emulated RPMB storage service: which write request
// of an operation loses the power and how much of it reaches the store, the schedule that tries
// every write in turn, and the environment variable through which one failing point is replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpmb_service.h"

namespace platform {

struct PowerCut {
  uint64_t Write = 1;    // 1 = the first write request after the cut is armed
  size_t TornBytes = 0;  // 0: the write is lost; otherwise only its first TornBytes bytes land
};

// Every write of an operation that made Writes write requests, each lost and each torn after
// every length of TornPoints (points of 0 are skipped: a lost write is already in the schedule).
std::vector<PowerCut> EveryWriteCut(uint64_t Writes, const std::vector<size_t>& TornPoints);

// The cut named by the environment variable Variable ("<write>:<torn bytes>"), if it is set and
// well formed. Set, it replaces the whole schedule, so that one failing point can be rerun alone.
std::optional<PowerCut> ReplayedCut(const char* Variable);
// The schedule to run: the replayed cut alone when Variable names one, else EveryWriteCut.
std::vector<PowerCut> CutSchedule(const char* Variable, uint64_t Writes, const std::vector<size_t>& TornPoints);

// "cut at write 3, torn after 16 bytes (replay: VAR=3:16)", for the message of a failing check.
std::string DescribeCut(const PowerCut& Cut, const char* Variable);

// Arms Service so that Cut happens at the next matching write request.
void ArmCut(RpmbService& Service, const PowerCut& Cut);

}  // namespace platform

/*
 * Builds the list of power cuts a crash test goes through and arms one of them on the storage
 * service. CutSchedule prefers a single cut from the environment to the full list, and DescribeCut
 * prints a cut in the form that ReplayedCut parses.
 */
#include "power_cut.h"

#include <cstdlib>

namespace platform {

namespace {

// A decimal number that fills Text exactly, or nothing.
std::optional<uint64_t> ParseNumber(const std::string& Text) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the loop
  // cannot overflow.
  if (Text.empty() || Text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Two writes with torn points {0, 16} give 1:0, 1:16, 2:0, 2:16.
std::vector<PowerCut> EveryWriteCut(uint64_t Writes, const std::vector<size_t>& TornPoints) {
  std::vector<PowerCut> cuts;
  for (uint64_t write = 1; write <= Writes; ++write) {
    cuts.push_back({write, 0});
    for (size_t torn : TornPoints) {
      if (torn != 0) cuts.push_back({write, torn});
    }
  }
  return cuts;
}

std::optional<PowerCut> ReplayedCut(const char* Variable) {
  const char* value = std::getenv(Variable);
  if (value == nullptr) return std::nullopt;
  const std::string text(value);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::optional<uint64_t> write = ParseNumber(text.substr(0, colon));
  const std::optional<uint64_t> torn = ParseNumber(text.substr(colon + 1));
  // Writes count from 1, so 0 is rejected.
  if (!write || !torn || *write == 0) return std::nullopt;
  return PowerCut{*write, static_cast<size_t>(*torn)};
}

std::vector<PowerCut> CutSchedule(const char* Variable, uint64_t Writes, const std::vector<size_t>& TornPoints) {
  // A malformed variable counts as unset and runs the full schedule.
  if (std::optional<PowerCut> replay = ReplayedCut(Variable)) return {*replay};
  return EveryWriteCut(Writes, TornPoints);
}

std::string DescribeCut(const PowerCut& Cut, const char* Variable) {
  std::string text = "cut at write " + std::to_string(Cut.Write);
  text += Cut.TornBytes == 0 ? ", lost" : ", torn after " + std::to_string(Cut.TornBytes) + " bytes";
  text += " (replay: " + std::string(Variable) + "=" + std::to_string(Cut.Write) + ":" +
          std::to_string(Cut.TornBytes) + ")";
  return text;
}

void ArmCut(RpmbService& Service, const PowerCut& Cut) {
  Service.CutPowerAfterWrites(Cut.Write, Cut.TornBytes == 0 ? CutWrite::Lost : CutWrite::Torn, Cut.TornBytes);
}

}  // namespace platform

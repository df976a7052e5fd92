// Assembler for MM dependency expressions: whitespace-separated opcodes PUSH <guid>, AND, OR,
// NOT, TRUE, FALSE, BEFORE <guid>, AFTER <guid>, END (any letter case). BEFORE and AFTER stand
// alone ("BEFORE <guid> END"); every expression ends with END.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkfv {

struct DepexResult {
  bool Ok = false;
  std::string Error;
  std::vector<std::uint8_t> Bytes;
};

DepexResult AssembleDepex(const std::string& Text);

}  // namespace mkfv

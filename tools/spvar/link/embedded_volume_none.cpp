#include "partition_link.h"

namespace spvar {

std::vector<uint8_t> EmbeddedVolume() { return {}; }

}  // namespace spvar

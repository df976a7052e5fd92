#include "partition_link.h"

// The bytes of partition.fv, placed in the program's read-only data by the assembler.
extern "C" const uint8_t spvar_partition_fv_start[];
extern "C" const uint8_t spvar_partition_fv_end[];

namespace spvar {

std::vector<uint8_t> EmbeddedVolume() { return {spvar_partition_fv_start, spvar_partition_fv_end}; }

}  // namespace spvar

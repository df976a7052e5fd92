// The supervisor call to the partition manager and its function identifiers.
#pragma once

#include "efi_types.h"

// Word i is register xi, in both directions.
struct SVC_ARGS {
  UINT64 Arg[8];
};
static_assert(sizeof(SVC_ARGS) == 64);

inline constexpr UINT64 FFA_VERSION = 0x84000063;
inline constexpr UINT64 FFA_MSG_SEND_DIRECT_REQ = 0xC400006F;
inline constexpr UINT64 FFA_MSG_SEND_DIRECT_RESP = 0xC4000070;
inline constexpr UINT64 SP_EVENT_COMPLETE = 0xC4000061;
inline constexpr UINT64 SP_MEMORY_ATTRIBUTES_GET = 0xC4000064;
inline constexpr UINT64 SP_MEMORY_ATTRIBUTES_SET = 0xC4000065;
inline constexpr UINT64 MM_COMMUNICATE_ID = 0xC4000041;
// The FF-A 1.1 calls for the memory attributes of a partition's own pages, which a manager that
// follows FF-A 1.1 or later serves in place of the direct requests above: get x1 = address,
// answered FFA_SUCCESS with the attributes in w2; set x1 = address, x2 = pages, x3 =
// attributes, answered FFA_SUCCESS. The attributes are encoded as below.
inline constexpr UINT64 FFA_MEM_PERM_GET = 0xC4000088;
inline constexpr UINT64 FFA_MEM_PERM_SET = 0xC4000089;
inline constexpr UINT64 FFA_SUCCESS_32 = 0x84000061;
inline constexpr UINT64 FFA_SUCCESS_64 = 0xC4000061;
inline constexpr UINT64 FFA_ERROR_32 = 0x84000060;

// Memory attributes exchanged with the partition manager.
inline constexpr UINT32 SP_MEMORY_ACCESS_MASK = 0x3;
inline constexpr UINT32 SP_MEMORY_ACCESS_NONE = 0x0;
inline constexpr UINT32 SP_MEMORY_ACCESS_RW = 0x1;
inline constexpr UINT32 SP_MEMORY_ACCESS_RO = 0x3;
inline constexpr UINT32 SP_MEMORY_EXECUTE_NEVER = 0x4;

namespace common {
// Loads x0-x7 from Args, traps to the partition manager and stores x0-x7 back into Args.
// The variant linked in decides how: svc #0 on the product, a trap or a plain call on the host.
void CallPartitionManager(SVC_ARGS* Args);
}  // namespace common

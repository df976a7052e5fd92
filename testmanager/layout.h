// Where the test partition manager puts things in the guest's physical memory (identity-mapped,
// 4 KiB pages). qemu's virt machine has its RAM at 0x40000000; the manager itself is loaded at
// 0x40080000 and keeps everything of its own below PARTITION_MEMORY_BASE.
#pragma once

#include <cstdint>

namespace testmanager {

inline constexpr std::uint64_t PAGE_SIZE = 4096;
inline constexpr std::uint64_t RAM_BASE = 0x40000000;
// The range the manager maps with page granularity; nothing outside it is mapped but the
// first gigabyte (devices, EL1 only).
inline constexpr std::uint64_t MAPPED_SIZE = 64ull << 20;

// The partition's memory: the volume at its start (qemu's loader places partition.fv there),
// then the CPU stacks, the heap and the per-CPU shared buffers.
inline constexpr std::uint64_t PARTITION_MEMORY_BASE = 0x41000000;
inline constexpr std::uint64_t PARTITION_MEMORY_LIMIT = 0x43000000;  // nothing of it beyond
inline constexpr std::uint64_t PER_CPU_STACK_SIZE = 256 * 1024;
inline constexpr std::uint64_t HEAP_SIZE = 8ull << 20;
inline constexpr std::uint64_t PER_CPU_SHARED_BUFFER_SIZE = 4096;
inline constexpr std::uint32_t CPU_COUNT = 1;

// The normal world's buffer and the boot information, outside the partition's memory.
inline constexpr std::uint64_t NS_BUFFER_BASE = 0x43000000;
inline constexpr std::uint64_t NS_BUFFER_SIZE = 64 * 1024;
inline constexpr std::uint64_t BOOT_INFO_BASE = 0x43100000;

}  // namespace testmanager

// Basic UEFI/PI types shared by every image of the partition.
#pragma once

#include <cstddef>
#include <cstdint>

// Interfaces between images use the UEFI calling convention: the Microsoft x64 ABI on x86_64,
// the standard procedure-call standard on aarch64.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using INTN = std::int64_t;
using BOOLEAN = std::uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_LBA = UINT64;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

static_assert(sizeof(void*) == 8, "the partition is a 64-bit system");

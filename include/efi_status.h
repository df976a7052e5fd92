// EFI_STATUS values used by the partition (UEFI numbering; PI values carry bit 61 too).
#pragma once

#include "efi_types.h"

// Builds 64-bit statuses at compile time from class bits at the top and a small code at the
// bottom. Bit 63 marks a failure and bit 61 a PI value; success and the plain UEFI warnings have
// neither. Low codes recur across classes, so only the whole value identifies a status.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
inline constexpr EFI_STATUS EFI_PI_BIT = 0x2000000000000000ULL;

// Tests bit 63 alone, so warnings and the interrupt-source values count as no error; code that
// needs plain success must compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }
// Keeps the code in the low bits: EfiErr(14) gives 0x800000000000000E.
constexpr EFI_STATUS EfiErr(UINT64 code) { return EFI_ERROR_BIT | code; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
// The codes jump from 28 to 31 here, so a value can't be told from its place in the list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErr(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErr(33);

// PI MM dispatch statuses.
inline constexpr EFI_STATUS EFI_INTERRUPT_PENDING = EFI_ERROR_BIT | EFI_PI_BIT | 0;
// Bit 61 keeps this apart from EFI_INVALID_PARAMETER, which has the same low code 2.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = EFI_ERROR_BIT | EFI_PI_BIT | 2;
// Nonzero without bit 63: EFI_ERROR gives false, yet a comparison with EFI_SUCCESS fails too.
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = EFI_PI_BIT | 0;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = EFI_PI_BIT | 1;

// Warnings.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
// Setting bit 63 on this gives EFI_BAD_BUFFER_SIZE, since EFI_BUFFER_TOO_SMALL has code 5.
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

namespace common {
// The status's UEFI name ("EFI_NOT_FOUND"), or "EFI_STATUS_UNKNOWN" for a value with no name.
const char* StatusName(EFI_STATUS status);
}  // namespace common

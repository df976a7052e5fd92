// The trusted OS's RPMB storage service: an FF-A direct request to endpoint 4 carrying a service
// identifier, a buffer address, a length and a byte offset in the store; the reply's x3 is the
// status. Shared by RpmbFlash and the platform's emulation of the service.
#pragma once

#include "efi_types.h"

inline constexpr UINT16 RPMB_SERVICE_ENDPOINT_ID = 4;
inline constexpr UINT64 RPMB_SERVICE_READ = 0xC4000066;
inline constexpr UINT64 RPMB_SERVICE_WRITE = 0xC4000067;

// The smallest store the service may offer: the whole 48 KiB volume.
inline constexpr UINT64 RPMB_SERVICE_MIN_STORE_SIZE = 0xC000;

// Reply statuses (x3), the partition manager's MM return codes.
inline constexpr INT64 RPMB_REPLY_SUCCESS = 0;
inline constexpr INT64 RPMB_REPLY_NOT_SUPPORTED = -1;
inline constexpr INT64 RPMB_REPLY_INVALID_PARAMETER = -2;
inline constexpr INT64 RPMB_REPLY_DENIED = -3;
inline constexpr INT64 RPMB_REPLY_NO_MEMORY = -5;

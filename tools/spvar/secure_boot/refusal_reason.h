// Why the partition most likely refused an authenticated write, found on the host from the .auth
// file and what the store holds: a signature that covers other attributes (the append bit) or
// another variable, a time stamp not later than the stored one, a signer that none of the keys
// allowed to sign this variable vouches for. The partition says only EFI_SECURITY_VIOLATION.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "efi_time.h"

namespace spvar {

struct AuthenticatedWrite {
  std::string Name;
  EFI_GUID Guid;
  uint32_t Attributes;        // as sent
  std::vector<uint8_t> File;  // the .auth file: descriptor, then payload
  // What the store holds now.
  std::optional<EFI_TIME> StoredTimeStamp;     // of the variable written, when it exists
  std::optional<std::vector<uint8_t>> Pk;      // the PK and KEK values, when set
  std::optional<std::vector<uint8_t>> Kek;
  bool SetupMode = false;
};

// The likely reason in words ("its time stamp 2026-01-01 00:00:00 is not later than the stored
// 2026-06-01 00:00:00: ..."), or nullopt when none is found offline.
std::optional<std::string> FindRefusalReason(const AuthenticatedWrite& write);

}  // namespace spvar

// Registry-form GUID text (8-4-4-4-12 hex digits) to the 16 bytes of an EFI_GUID.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mkfv {

using GuidBytes = std::array<std::uint8_t, 16>;

// False when Text is not exactly the registry form.
bool ParseGuid(const std::string& Text, GuidBytes* Guid);

}  // namespace mkfv

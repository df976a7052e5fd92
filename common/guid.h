// GUID compare and copy; GUIDs may lie unaligned in records and messages.
#pragma once

#include "efi_guid.h"
#include "le.h"

namespace common {

// Compares as two 64-bit halves.
inline bool GuidEquals(const void* a, const void* b) {
  return ReadUnaligned<UINT64>(a) == ReadUnaligned<UINT64>(b) &&
         ReadUnaligned<UINT64>(static_cast<const UINT8*>(a) + 8) ==
             ReadUnaligned<UINT64>(static_cast<const UINT8*>(b) + 8);
}
inline bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) {
  return GuidEquals(static_cast<const void*>(&a), static_cast<const void*>(&b));
}
inline void CopyGuid(void* destination, const void* source) { __builtin_memmove(destination, source, 16); }
inline EFI_GUID ReadGuid(const void* p) { return ReadUnaligned<EFI_GUID>(p); }
inline bool IsZeroGuid(const void* p) { return ReadUnaligned<UINT64>(p) == 0 && ReadUnaligned<UINT64>(static_cast<const UINT8*>(p) + 8) == 0; }

}  // namespace common

inline bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return common::GuidEquals(a, b); }

// GUID-HOB search over a HOB list (the core's own list or the published copy).
#pragma once

#include "hob.h"

namespace common {

// First GUID-extension record whose Name equals Guid, walking from ListStart by HobLength until
// the end record; null when there is none or ListStart is null. A record of length 0 ends the
// walk too, so a damaged list cannot loop forever.
EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& Guid, const void* ListStart);

// Address of a GUID record's data (24 bytes past its start).
inline void* GuidHobData(EFI_HOB_GUID_TYPE* hob) { return reinterpret_cast<UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE); }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  return hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
}

}  // namespace common

/*
 * Walks the raw records in place and returns a pointer into the caller's own list, not a copy.
 */
#include "hob_search.h"

#include "guid.h"

namespace common {

EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& Guid, const void* ListStart) {
  if (ListStart == nullptr) return nullptr;
  UINT8* record = const_cast<UINT8*>(static_cast<const UINT8*>(ListStart));
  for (;;) {
    UINT16 type = ReadLe16(record);
    UINT16 length = ReadLe16(record + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length == 0) return nullptr;
    // The name follows the 8-byte generic header, hence the offset.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && GuidEquals(record + 8, &Guid)) {
      return reinterpret_cast<EFI_HOB_GUID_TYPE*>(record);
    }
    record += length;
  }
}

}  // namespace common

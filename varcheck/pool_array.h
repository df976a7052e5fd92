// Growth of the framework's pointer arrays: a zeroed array of (count + 8) pointers replaces a
// full one, the old pointers are copied over and the old array is freed. On failure the old
// array is left exactly as it was.
#pragma once

#include "common/mem.h"
#include "mm_system_table.h"
#include "var_check_state.h"

namespace var {

template <typename T>
[[nodiscard]] EFI_STATUS MakeRoomForOneMore(EFI_MM_SYSTEM_TABLE* Mmst, T** Array, UINTN Count, UINTN* Capacity) {
  if (Count < *Capacity) return EFI_SUCCESS;
  UINTN newCapacity = Count + VAR_CHECK_ARRAY_GROWTH;
  VOID* buffer = nullptr;
  EFI_STATUS status = Mmst->MmAllocatePool(EfiRuntimeServicesData, newCapacity * sizeof(T), &buffer);
  if (EFI_ERROR(status) || buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  common::ZeroMem(buffer, newCapacity * sizeof(T));
  if (*Array != nullptr) {
    common::CopyMem(buffer, *Array, Count * sizeof(T));
    Mmst->MmFreePool(*Array);
  }
  *Array = static_cast<T*>(buffer);
  *Capacity = newCapacity;
  return EFI_SUCCESS;
}

}  // namespace var

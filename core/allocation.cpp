/*
 * Forwards pool and page requests through one shared table pointer, testing the pointer and the
 * needed slot on each call, so a new route takes effect at once.
 */
#include "allocation.h"

#include "common/mem.h"

namespace core {

namespace {
constinit const EFI_MM_SYSTEM_TABLE* gRoute = nullptr;
}  // namespace

void RouteCoreAllocations(const EFI_MM_SYSTEM_TABLE* Table) { gRoute = Table; }

void* AllocatePool(UINTN Size) {
  if (gRoute == nullptr || gRoute->MmAllocatePool == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(gRoute->MmAllocatePool(EfiRuntimeServicesData, Size, &buffer))) return nullptr;
  return buffer;
}

void* AllocateZeroPool(UINTN Size) {
  void* buffer = AllocatePool(Size);
  if (buffer != nullptr) common::ZeroMem(buffer, Size);
  return buffer;
}

void FreePool(void* Buffer) {
  // A closed route makes this a silent no-op, so buffers have to be freed before the route is set
  // to null.
  if (gRoute == nullptr || gRoute->MmFreePool == nullptr || Buffer == nullptr) return;
  (void)gRoute->MmFreePool(Buffer);
}

void* AllocatePages(UINTN Pages) {
  if (Pages == 0 || gRoute == nullptr || gRoute->MmAllocatePages == nullptr) return nullptr;
  // Output only: AllocateAnyPages ignores the incoming address.
  EFI_PHYSICAL_ADDRESS memory = 0;
  if (EFI_ERROR(gRoute->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &memory))) {
    return nullptr;
  }
  return reinterpret_cast<void*>(memory);
}

// Pages must repeat the count given to AllocatePages, since nothing here records it.
void FreePages(void* Memory, UINTN Pages) {
  if (gRoute == nullptr || gRoute->MmFreePages == nullptr || Memory == nullptr) return;
  (void)gRoute->MmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory), Pages);
}

}  // namespace core

#include "device_capability.h"

#include "ftw_context.h"
#include "guids.h"

namespace ftw {

namespace {
// Devices with the capability that are looked at; a volume has one or two.
constexpr UINTN MAX_IN_PLACE_DEVICES = 8;
}  // namespace

bool OverwritesInPlace(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device) {
  if (device == nullptr) return false;
  EFI_HANDLE handles[MAX_IN_PLACE_DEVICES] = {};
  UINTN size = sizeof(handles);
  if (EFI_ERROR(Mmst()->MmLocateHandle(ByProtocol, &MM_FVB_IN_PLACE_WRITE_PROTOCOL_GUID, nullptr, &size, handles)) ||
      size > sizeof(handles)) {
    return false;
  }
  for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
    VOID* interface = nullptr;
    if (!EFI_ERROR(Mmst()->MmHandleProtocol(handles[i], &MM_FVB_PROTOCOL_GUID, &interface)) &&
        interface == device) {
      return true;
    }
  }
  return false;
}

}  // namespace ftw

// Content validators of the UEFI-defined global variables. Each stays inside PayloadSize.
#include "common/le.h"
#include "uefi_variable_rules.h"

namespace var {
namespace {

// EFI_LOAD_OPTION: Attributes (4), FilePathListLength (2), then the null-terminated description.
constexpr UINTN kLoadOptionFilePathLengthOffset = 4;
constexpr UINTN kLoadOptionDescriptionOffset = 6;
// EFI_KEY_OPTION: 10 bytes, then whole 4-byte EFI_INPUT_KEY entries.
constexpr UINTN kKeyOptionHeaderSize = 10;
constexpr UINTN kInputKeySize = 4;
constexpr UINTN kDevicePathHeaderSize = 4;

constexpr EFI_STATUS Verdict(bool valid) { return valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

}  // namespace

EFI_STATUS ValidateAsciiString(const VAR_CHECK_PROPERTY&, UINTN PayloadSize, const VOID* Payload) {
  if (Payload == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* bytes = static_cast<const UINT8*>(Payload);
  for (UINTN i = 0; i < PayloadSize; ++i) {
    if (bytes[i] == 0) return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ValidateSizeMultiple(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID*) {
  return Verdict(Row.MinSize != 0 && PayloadSize % Row.MinSize == 0);
}

EFI_STATUS ValidateKeyOption(const VAR_CHECK_PROPERTY&, UINTN PayloadSize, const VOID*) {
  // Shorter than the fixed part is invalid: without this, 6 bytes would wrap to a multiple of 4.
  return Verdict(PayloadSize >= kKeyOptionHeaderSize && (PayloadSize - kKeyOptionHeaderSize) % kInputKeySize == 0);
}

EFI_STATUS ValidateDevicePathVariable(const VAR_CHECK_PROPERTY&, UINTN PayloadSize, const VOID* Payload) {
  if (Payload == nullptr || PayloadSize < kDevicePathHeaderSize) return EFI_INVALID_PARAMETER;
  return Verdict(DevicePathIsWellFormed(Payload, PayloadSize));
}

EFI_STATUS ValidateLoadOption(const VAR_CHECK_PROPERTY&, UINTN PayloadSize, const VOID* Payload) {
  if (Payload == nullptr || PayloadSize < kLoadOptionDescriptionOffset) return EFI_INVALID_PARAMETER;
  const UINT8* bytes = static_cast<const UINT8*>(Payload);

  // 1. The description's null character, wholly inside the payload.
  UINTN filePathStart = 0;
  for (UINTN offset = kLoadOptionDescriptionOffset; PayloadSize - offset >= 2; offset += 2) {
    if (common::ReadLe16(bytes + offset) == 0) {
      filePathStart = offset + 2;
      break;
    }
  }
  if (filePathStart == 0) return EFI_INVALID_PARAMETER;

  // 2-3. The file path list lies inside the payload and can hold at least one node header.
  UINTN filePathLength = common::ReadLe16(bytes + kLoadOptionFilePathLengthOffset);
  if (filePathLength > PayloadSize - filePathStart) return EFI_INVALID_PARAMETER;
  if (filePathLength < kDevicePathHeaderSize) return EFI_INVALID_PARAMETER;

  // 4. The optional data after the list is not examined.
  return Verdict(DevicePathIsWellFormed(bytes + filePathStart, filePathLength));
}

}  // namespace var

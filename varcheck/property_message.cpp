// Functions 9 and 10 of the variable MM protocol: property requests carried in a VAR_MM_PROPERTY
// payload. The payload comes from the normal world; the name is used only once it is known to lie
// inside the payload and to end there with its terminator.
#include "common/guid.h"
#include "common/le.h"
#include "common/barriers.h"
#include "common/span.h"
#include "var_check.h"

namespace var {
namespace {

constexpr UINTN kGuidOffset = 0;
constexpr UINTN kNameSizeOffset = 16;
constexpr UINTN kPropertyOffset = 24;
constexpr UINTN kNameOffset = 48;

const CHAR16* MessageName(const UINT8* Payload) { return reinterpret_cast<const CHAR16*>(Payload + kNameOffset); }

}  // namespace

EFI_STATUS CheckPropertyMessage(const UINT8* Payload, UINTN PayloadLength) {
  if (Payload == nullptr || PayloadLength < kNameOffset) return EFI_ACCESS_DENIED;
  UINTN nameSize = common::ReadLe64(Payload + kNameSizeOffset);
  UINTN nameEnd = 0;
  if (common::AddOverflows(nameSize, kNameOffset, &nameEnd) || nameEnd > PayloadLength) return EFI_ACCESS_DENIED;
  common::SpeculationBarrier();
  if (nameSize < 2) return EFI_ACCESS_DENIED;
  // The unit that ends at 48 + NameSize rounded down to even must be the terminator.
  UINTN lastUnit = kNameOffset + (nameSize & ~static_cast<UINTN>(1)) - 2;
  if (common::ReadLe16(Payload + lastUnit) != 0) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

EFI_STATUS SetPropertyFromMessage(const UINT8* Payload, UINTN PayloadLength) {
  EFI_STATUS status = CheckPropertyMessage(Payload, PayloadLength);
  if (EFI_ERROR(status)) return status;
  EFI_GUID vendor = common::ReadGuid(Payload + kGuidOffset);
  VAR_CHECK_PROPERTY property = common::ReadUnaligned<VAR_CHECK_PROPERTY>(Payload + kPropertyOffset);
  return SetProperty(MessageName(Payload), &vendor, &property);
}

EFI_STATUS GetPropertyIntoMessage(UINT8* Payload, UINTN PayloadLength) {
  EFI_STATUS status = CheckPropertyMessage(Payload, PayloadLength);
  if (EFI_ERROR(status)) return status;
  EFI_GUID vendor = common::ReadGuid(Payload + kGuidOffset);
  VAR_CHECK_PROPERTY property{};
  status = GetProperty(MessageName(Payload), &vendor, &property);
  if (!EFI_ERROR(status)) common::WriteUnaligned(Payload + kPropertyOffset, property);
  return status;
}

}  // namespace var

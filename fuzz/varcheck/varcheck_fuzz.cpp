// libFuzzer target for the checks that read normal-world variable data: CheckUefiDefinedVariable
// (with every validator behind it), DevicePathIsWellFormed, and the property request of the
// variable MM protocol. Each input is copied into a heap buffer of exactly its size, so any read
// outside it is an AddressSanitizer error.
//
// Input: byte 0 picks the target; for the variable check, byte 1 picks the name (a UEFI-defined
// name, a numbered one, or a name taken from the input), byte 2 the vendor GUID, bytes 3..6 the
// attributes, and the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guids.h"
#include "mm_system_table.h"
#include "varcheck/uefi_variable_rules.h"
#include "varcheck/var_check.h"

namespace {

EFI_STATUS EFIAPI HeapAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI HeapFree(VOID* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_MM_SYSTEM_TABLE gMmst;

const char16_t* const kNames[] = {
    u"Boot0001", u"Boot####", u"BootFFFF", u"Driver00A0", u"SysPrep0002", u"Key0000", u"PlatformRecovery0001",
    u"HwErrRec0001", u"LangCodes", u"Lang", u"PlatformLang", u"PlatformLangCodes", u"ConIn", u"ConOut",
    u"ErrOutDev", u"BootOrder", u"DriverOrder", u"SignatureSupport", u"SecureBoot", u"Timeout", u"OsIndications",
    u"db", u"dbx", u"PK", u"KEK", u"Foo",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

const EFI_GUID* const kGuids[] = {
    &EFI_GLOBAL_VARIABLE,
    &EFI_IMAGE_SECURITY_DATABASE_GUID,
    &EFI_HARDWARE_ERROR_VARIABLE,
    &VAR_ERROR_FLAG_GUID,
};

// Up to 16 characters of the input as a terminated name; consumes what it uses.
std::vector<char16_t> NameFromInput(const uint8_t** data, size_t* size) {
  std::vector<char16_t> name;
  while (*size >= 2 && name.size() < 16) {
    char16_t c = static_cast<char16_t>((*data)[0] | ((*data)[1] << 8));
    *data += 2;
    *size -= 2;
    if (c == 0) break;
    name.push_back(c);
  }
  name.push_back(0);
  return name;
}

void FuzzVariableCheck(const uint8_t* data, size_t size) {
  if (size < 6) return;
  uint8_t nameChoice = data[0];
  const EFI_GUID* guid = kGuids[data[1] % (sizeof(kGuids) / sizeof(kGuids[0]))];
  uint32_t attributes;
  std::memcpy(&attributes, data + 2, 4);
  data += 6;
  size -= 6;
  std::vector<char16_t> ownName;
  const char16_t* name;
  if (nameChoice < kNameCount) {
    name = kNames[nameChoice];
  } else {
    ownName = NameFromInput(&data, &size);
    name = ownName.data();
  }
  std::vector<uint8_t> payload(data, data + size);
  EFI_STATUS status =
      var::CheckUefiDefinedVariable(name, guid, attributes, payload.size(), payload.empty() ? nullptr : payload.data());
  if (status != EFI_SUCCESS && status != EFI_INVALID_PARAMETER) std::abort();
  // The same write through the whole check step, as SetVariable makes it.
  (void)var::ApplyVariableChecks(name, guid, attributes, payload.size(), payload.empty() ? nullptr : payload.data(),
                                 (nameChoice & 1) ? var::VAR_REQUEST_SOURCE::Trusted
                                                  : var::VAR_REQUEST_SOURCE::Untrusted);
}

void FuzzDevicePath(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::vector<uint8_t> path(data, data + size);
  (void)var::DevicePathIsWellFormed(path.data(), path.size());
}

void FuzzPropertyRequest(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  (void)var::GetPropertyIntoMessage(payload.empty() ? nullptr : payload.data(), payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gMmst.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
  gMmst.MmAllocatePool = HeapAllocate;
  gMmst.MmFreePool = HeapFree;
  if (var::InitializeVariableChecks(&gMmst) != EFI_SUCCESS || var::RegisterUefiDefinedChecks() != EFI_SUCCESS) {
    std::abort();
  }
  var::LockVariableChecks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: FuzzVariableCheck(data + 1, size - 1); break;
    case 1: FuzzDevicePath(data + 1, size - 1); break;
    default: FuzzPropertyRequest(data + 1, size - 1); break;
  }
  return 0;
}

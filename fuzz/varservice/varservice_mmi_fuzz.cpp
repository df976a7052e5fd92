// libFuzzer target: a sequence of normal-world messages per input handed to the variable
// service's MMI handler over a freshly booted RpmbFlash, SafeWrite and VarService. Each message is
// an exactly sized heap block, so a read or write past the sender's length is a sanitizer report.
// Beyond that it checks that the handler keeps the length and answers with success, that the
// NV copy still equals the store on the medium, and that the next boot over whatever the sequence
// left starts the service again over a store whose NV copy matches the medium.
//
// Input: chunks of [length (2, little-endian), body (length bytes)]; a body starts with the
// function code (8 bytes) and the ReturnStatus slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "fuzz/support/booted_volume.h"
#include "variable/var_service.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Send(const uint8_t* bytes, size_t size) {
  UINT8* body = static_cast<UINT8*>(std::malloc(size ? size : 1));
  std::memcpy(body, bytes, size);
  UINTN commSize = size;
  Check(var::VariableMmiHandler(nullptr, nullptr, body, &commSize) == EFI_SUCCESS);
  Check(commSize == size);
  std::free(body);
}

// The NV copy that lookups use is the store that the medium holds.
void CheckCopyIsMedium(fuzzsupport::BootedVolume& volume) {
  const var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  Check(state != nullptr);
  const std::vector<uint8_t> medium = volume.Medium();
  Check(std::memcmp(state->NvCopy, medium.data(), 0x4000) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* volume = new fuzzsupport::BootedVolume;
  const uint8_t blank = 0xFF;
  fuzzsupport::StartResult start = volume->Boot(&blank, 1);
  Check(start.Rpmb == EFI_SUCCESS && start.SafeWrite == EFI_SUCCESS);
  Check(var::VarServiceEntryPoint(nullptr, &core::gMmst) == EFI_SUCCESS);
  for (unsigned sent = 0; size >= 2 && sent < 16; ++sent) {
    size_t length = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    if (length > size) length = size;
    Send(data, length);
    data += length;
    size -= length;
  }
  CheckCopyIsMedium(*volume);
  start = volume->Restart();
  Check(start.Rpmb == EFI_SUCCESS && start.SafeWrite == EFI_SUCCESS);
  Check(var::VarServiceEntryPoint(nullptr, &core::gMmst) == EFI_SUCCESS);
  CheckCopyIsMedium(*volume);
  return 0;
}

// libFuzzer target: the variable MM protocol, all fourteen functions, as a sequence of normal-world
// messages per input handed to VariableMmiHandler over a freshly booted RpmbFlash, SafeWrite and
// VarService. Each message is an exactly sized heap block, so a read or write past the sender's
// length is a sanitizer report; the normal world's window is an exactly sized block too, so a
// runtime-cache copy written past what the peer declared is one as well. Beyond that: the handler
// answers with success and never grows the message, the NV copy that lookups use equals the store
// on the medium after the sequence, and a reboot over the medium starts every driver again over
// a store whose NV copy matches the medium and finds every non-volatile variable exactly as it was.
//
// Input: chunks of [flags (1), length (2, little-endian), message (length bytes)]. Flag bit 0
// signals the end of DXE before the message (once); bit 1 moves the six addresses of a
// runtime-cache context (function 12) into the window, which the fuzzer could not guess; bit 2
// makes the chunk no message but bytes for the window, at the offset its first two bytes give
// (the peer's copies of the stores, whose headers function 12 reads).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "fuzz/support/booted_volume.h"
#include "fuzz/support/variable_snapshot.h"

namespace {

constexpr UINTN kHeapPages = 512;
constexpr UINTN kWindowSize = 0x10000;
constexpr UINT64 kInitRuntimeCache = 12;
constexpr UINTN kHeaderSize = 16;

void Check(bool condition) {
  if (!condition) std::abort();
}

void SignalEndOfDxe() {
  static UINT8 marker;
  EFI_HANDLE handle = nullptr;
  Check(!EFI_ERROR(core::gMmst.MmInstallProtocolInterface(&handle, &EFI_MM_END_OF_DXE_PROTOCOL_GUID,
                                                          EFI_NATIVE_INTERFACE, &marker)));
}

void Send(UINT8 flags, const uint8_t* bytes, size_t size, UINT8* window) {
  UINT8* message = static_cast<UINT8*>(std::malloc(size ? size : 1));
  std::memcpy(message, bytes, size);
  if ((flags & 2) && size >= kHeaderSize + 48 && common::ReadLe64(message) == kInitRuntimeCache) {
    for (UINTN i = 0; i < 6; ++i) {
      UINT8* field = message + kHeaderSize + 8 * i;
      common::WriteLe64(field, reinterpret_cast<UINT64>(window) + common::ReadLe64(field) % kWindowSize);
    }
  }
  UINTN commSize = size;
  Check(var::VariableMmiHandler(nullptr, nullptr, message, &commSize) == EFI_SUCCESS);
  Check(commSize <= size);
  std::free(message);
}

// The NV copy that lookups use is the store that the medium holds.
void CheckCopyIsMedium(fuzzsupport::BootedVolume& volume) {
  const var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  Check(state != nullptr);
  const std::vector<uint8_t> medium = volume.Medium();
  Check(std::memcmp(state->NvCopy, medium.data(), 0x4000) == 0);
}

std::vector<fuzzsupport::StoredVariable> NonVolatile(var::VAR_SERVICE_STATE& state) {
  std::vector<fuzzsupport::StoredVariable> kept;
  for (auto& v : fuzzsupport::Snapshot(state)) {
    if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) kept.push_back(std::move(v));
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* volume = new fuzzsupport::BootedVolume(true, kHeapPages);
  static auto* window = static_cast<UINT8*>(std::malloc(kWindowSize));
  std::memset(window, 0, kWindowSize);
  const uint8_t blank = 0xFF;
  const fuzzsupport::StartResult start = volume->Boot(&blank, 1);
  Check(start.Rpmb == EFI_SUCCESS && start.SafeWrite == EFI_SUCCESS && start.Var == EFI_SUCCESS);
  var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  Check(state != nullptr);
  state->NsWindowBase = reinterpret_cast<UINT64>(window);
  state->NsWindowSize = kWindowSize;

  bool endOfDxe = false;
  for (unsigned sent = 0; size >= 3 && sent < 24; ++sent) {
    const UINT8 flags = data[0];
    size_t length = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (length > size) length = size;
    if (flags & 4) {
      const size_t at = length >= 2 ? (data[0] | (data[1] << 8)) % kWindowSize : 0;
      for (size_t i = 2; i < length && at + i - 2 < kWindowSize; ++i) window[at + i - 2] = data[i];
    } else if ((flags & 1) && !endOfDxe) {
      SignalEndOfDxe();
      endOfDxe = true;
    }
    if (!(flags & 4)) Send(flags, data, length, window);
    data += length;
    size -= length;
  }

  CheckCopyIsMedium(*volume);
  const std::vector<fuzzsupport::StoredVariable> before = NonVolatile(*state);
  const fuzzsupport::StartResult next = volume->Restart();
  Check(next.Rpmb == EFI_SUCCESS && next.SafeWrite == EFI_SUCCESS && next.Var == EFI_SUCCESS);
  CheckCopyIsMedium(*volume);
  state = var::CurrentVarState();
  const std::vector<fuzzsupport::StoredVariable> after = NonVolatile(*state);
  for (const auto& v : before) {
    bool found = false;
    for (const auto& w : after) found = found || v == w;
    Check(found);
  }
  return 0;
}

// libFuzzer target: the fault-tolerant-write MMI commands, a sequence of normal-world messages per
// input handed to FtwMmiHandler over a freshly booted RpmbFlash and SafeWrite. Each message is an
// exactly sized heap block, so a read or write past the sender's length is a sanitizer report.
// Beyond that it checks that the handler keeps the length and answers with success, that a Write
// reported as done put its bytes on the medium, that the mirror equals the medium, and that the
// next boot over whatever the sequence left starts SafeWrite again.
//
// Input: chunks of [flags (1), length (2, little-endian), message (length bytes)]. Flag bit 0 puts
// the real volume base into the Write or Restart fields, which the fuzzer could not guess.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "fuzz/support/booted_volume.h"

namespace {

constexpr UINT64 kWorkSpace = 0x4000;
constexpr UINT64 kRegion = 0x4000;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckMirrorIsMedium(fuzzsupport::BootedVolume& volume) {
  const std::vector<uint8_t> medium = volume.Medium();
  const auto* mirror = reinterpret_cast<const uint8_t*>(volume.MirrorBase());
  Check(mirror != nullptr && std::memcmp(mirror, medium.data(), medium.size()) == 0);
}

// Sends one message; for a Write that reports success, checks that the bytes reached the medium.
void Send(fuzzsupport::BootedVolume& volume, UINT8 flags, const uint8_t* bytes, size_t size) {
  UINT8* message = static_cast<UINT8*>(std::malloc(size ? size : 1));
  std::memcpy(message, bytes, size);
  const UINT64 command = size >= 8 ? common::ReadLe64(message) : 0;
  const UINTN dataAt = sizeof(FTW_COMM_HEADER);
  if (flags & 1) {
    const UINTN field = command == FTW_CMD_WRITE ? FTW_WRITE_VOLUME_BASE : FTW_RESTART_VOLUME_BASE;
    if (size >= dataAt + field + 8) common::WriteLe64(message + dataAt + field, volume.MirrorBase());
  }
  UINT64 lba = 0, offset = 0, length = 0;
  const bool write = command == FTW_CMD_WRITE && size >= dataAt + FTW_WRITE_DATA;
  std::vector<UINT8> payload;
  if (write) {
    lba = common::ReadLe64(message + dataAt + FTW_WRITE_LBA);
    offset = common::ReadLe64(message + dataAt + FTW_WRITE_OFFSET);
    length = common::ReadLe64(message + dataAt + FTW_WRITE_LENGTH);
    if (length <= size - dataAt - FTW_WRITE_DATA) {
      payload.assign(message + dataAt + FTW_WRITE_DATA, message + dataAt + FTW_WRITE_DATA + length);
    }
  }

  UINTN commSize = size;
  Check(ftw::FtwMmiHandler(nullptr, nullptr, message, &commSize) == EFI_SUCCESS);
  Check(commSize == size);
  if (write && size >= dataAt && common::ReadLe64(message + 8) == EFI_SUCCESS) {
    // Success is reported only for bytes inside the volume that the message carried.
    Check(length == payload.size());
    Check(lba < fuzzsupport::kVolumeBytes / fuzzsupport::kBlockBytes);
    const UINT64 at = lba * fuzzsupport::kBlockBytes + offset;
    Check(offset < fuzzsupport::kVolumeBytes && at + length <= fuzzsupport::kVolumeBytes);
    // A write into the work space replaces SafeWrite's own journal, whose bytes SafeWrite then
    // keeps writing; everywhere else the new bytes are on the medium.
    const bool journal = at + length > kWorkSpace && at < kWorkSpace + kRegion;
    const std::vector<uint8_t> medium = volume.Medium();
    Check(journal || length == 0 || std::memcmp(medium.data() + at, payload.data(), length) == 0);
  }
  std::free(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* volume = new fuzzsupport::BootedVolume;
  const uint8_t blank = 0xFF;
  const fuzzsupport::StartResult start = volume->Boot(&blank, 1);
  Check(start.Rpmb == EFI_SUCCESS && start.SafeWrite == EFI_SUCCESS);
  for (unsigned sent = 0; size >= 3 && sent < 16; ++sent) {
    const UINT8 flags = data[0];
    size_t length = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (length > size) length = size;
    Send(*volume, flags, data, length);
    data += length;
    size -= length;
  }
  CheckMirrorIsMedium(*volume);
  const fuzzsupport::StartResult next = volume->Restart();
  Check(next.Rpmb == EFI_SUCCESS && next.SafeWrite == EFI_SUCCESS);
  return 0;
}

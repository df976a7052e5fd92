// An eMMC RPMB partition as the host keeps it for the OP-TEE machine: the frame protocol of the
// device (512-byte frames, big-endian fields), with authentication key programming, HMAC-SHA256
// over the 284 bytes from the data field to the end of each frame, the write counter, nonces and
// the result register, over a store kept in a file (or in memory). tee-supplicant in the guest
// forwards each MMC command's frames here; OP-TEE's RPMB file system lies on top.
// Faults at frame level: a power cut at the N-th authenticated write (the write lost, or made
// but never answered: the machine dies either way), and refusals of the next writes with a result
// code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr size_t RPMB_DEVICE_FRAME = 512;
inline constexpr size_t RPMB_HALF_SECTOR = 256;

// Result codes of the device (the low bits of the frame's result field).
enum RpmbResult : uint16_t {
  RPMB_OK = 0x00,
  RPMB_GENERAL_FAILURE = 0x01,
  RPMB_AUTH_FAILURE = 0x02,
  RPMB_COUNTER_FAILURE = 0x03,
  RPMB_ADDRESS_FAILURE = 0x04,
  RPMB_WRITE_FAILURE = 0x05,
  RPMB_READ_FAILURE = 0x06,
  RPMB_KEY_NOT_PROGRAMMED = 0x07,
  RPMB_COUNTER_EXPIRED = 0x80,  // a flag over the others
};

enum class RpmbCut { Lost, Unanswered };

struct RpmbDeviceCounters {
  uint64_t DataWrites = 0, DataReads = 0, CounterReads = 0, KeyPrograms = 0;
};

class RpmbDevice {
 public:
  // In memory, erased, no key: SizeMult units of 128 KiB, as the device reports it.
  explicit RpmbDevice(unsigned sizeMult = 2);
  // Kept in Path: loaded when it exists (a file that is no device store is refused), else made.
  RpmbDevice(const std::string& path, unsigned sizeMult = 2);

  // One MMC command: Write true for a block write (frames to the device), false for a block read
  // (frames from the device, written into Frames). False when the device does not answer (its
  // power is cut, or the command is malformed).
  bool Command(bool write, std::vector<uint8_t>& frames);

  // The power goes at the Nth authenticated data write from now (1: the next one).
  void CutPowerAtWrite(uint64_t n, RpmbCut kind);
  bool PowerIsCut() const { return cut_; }
  // Power back on: the result register and any pending request are gone; the store stays.
  void Reboot();
  // The next Count authenticated data writes are refused with Result and change nothing.
  void RefuseWrites(uint64_t count, RpmbResult result);

  bool KeyProgrammed() const { return keyProgrammed_; }
  uint32_t WriteCounter() const { return counter_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  const RpmbDeviceCounters& Counters() const { return counters_; }

 private:
  void WriteFrames(const std::vector<uint8_t>& frames);
  void ReadFrames(std::vector<uint8_t>& frames);
  uint16_t DataWrite(const std::vector<uint8_t>& frames, size_t count);
  std::array<uint8_t, 32> Mac(const uint8_t* frames, size_t count) const;
  void Save(size_t dataOffset, size_t dataBytes);

  std::string path_;
  std::vector<uint8_t> data_;
  std::array<uint8_t, 32> key_ = {};
  bool keyProgrammed_ = false;
  uint32_t counter_ = 0;
  // The request the next read answers, with what it carried.
  uint16_t pending_ = 0;
  std::array<uint8_t, 16> nonce_ = {};
  uint16_t readAddress_ = 0;
  // The result register: what the last key programming or data write did.
  uint16_t resultType_ = 0, result_ = RPMB_GENERAL_FAILURE, resultAddress_ = 0;
  bool cut_ = false;
  uint64_t cutAt_ = 0;
  RpmbCut cutKind_ = RpmbCut::Lost;
  uint64_t refusals_ = 0;
  RpmbResult refusal_ = RPMB_WRITE_FAILURE;
  RpmbDeviceCounters counters_;
};

}  // namespace platform

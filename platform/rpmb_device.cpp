#include "rpmb_device.h"

#include "big_endian.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// Offsets of a frame's fields.
constexpr size_t kMac = 196, kData = 228, kNonce = 484, kCounter = 500, kAddress = 504, kBlockCount = 506,
                 kResult = 508, kType = 510;
constexpr size_t kMacInput = RPMB_DEVICE_FRAME - kData;  // 284 bytes: data to the end

enum : uint16_t {
  REQ_KEY_PROGRAM = 0x0001,
  REQ_COUNTER_READ = 0x0002,
  REQ_DATA_WRITE = 0x0003,
  REQ_DATA_READ = 0x0004,
  REQ_RESULT_READ = 0x0005,
};

using platform::GetBe16;
using platform::GetBe32;
using platform::PutBe16;
using platform::PutBe32;

// The store file: a header, then the data.
constexpr char kMagic[8] = {'R', 'P', 'M', 'B', 'D', 'E', 'V', '1'};
struct FileHeader {
  char Magic[8];
  uint32_t SizeMult;
  uint32_t KeyProgrammed;
  uint32_t Counter;
  uint32_t Reserved;
  uint8_t Key[32];
};
static_assert(sizeof(FileHeader) == 56);

}  // namespace

RpmbDevice::RpmbDevice(unsigned sizeMult) : data_(size_t{sizeMult} * 128 * 1024, 0) {}

RpmbDevice::RpmbDevice(const std::string& path, unsigned sizeMult) : RpmbDevice(sizeMult) {
  path_ = path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Save(0, data_.size());
    return;
  }
  FileHeader h = {};
  const bool whole = read(fd, &h, sizeof(h)) == sizeof(h) && std::memcmp(h.Magic, kMagic, 8) == 0 &&
                     h.SizeMult == sizeMult &&
                     read(fd, data_.data(), data_.size()) == static_cast<ssize_t>(data_.size());
  close(fd);
  if (!whole) throw std::runtime_error(path + " is not an RPMB device store of this size");
  keyProgrammed_ = h.KeyProgrammed != 0;
  counter_ = h.Counter;
  std::memcpy(key_.data(), h.Key, key_.size());
}

void RpmbDevice::Save(size_t dataOffset, size_t dataBytes) {
  if (path_.empty()) return;
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path_);
  FileHeader h = {};
  std::memcpy(h.Magic, kMagic, 8);
  h.SizeMult = static_cast<uint32_t>(data_.size() / (128 * 1024));
  h.KeyProgrammed = keyProgrammed_;
  h.Counter = counter_;
  std::memcpy(h.Key, key_.data(), key_.size());
  bool ok = pwrite(fd, &h, sizeof(h), 0) == sizeof(h);
  if (dataBytes > 0) {
    ok = ok && pwrite(fd, data_.data() + dataOffset, dataBytes, static_cast<off_t>(sizeof(h) + dataOffset)) ==
                   static_cast<ssize_t>(dataBytes);
  }
  close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path_);
}

std::array<uint8_t, 32> RpmbDevice::Mac(const uint8_t* frames, size_t count) const {
  // The MAC covers the 284 bytes from each frame's data field on, frame after frame.
  std::vector<uint8_t> input;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* from = frames + i * RPMB_DEVICE_FRAME + kData;
    input.insert(input.end(), from, from + kMacInput);
  }
  std::array<uint8_t, 32> mac = {};
  unsigned length = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), input.data(), input.size(), mac.data(), &length) ==
          nullptr ||
      length != mac.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return mac;
}

bool RpmbDevice::Command(bool write, std::vector<uint8_t>& frames) {
  if (cut_ || frames.empty() || frames.size() % RPMB_DEVICE_FRAME != 0) return false;
  if (write) {
    WriteFrames(frames);
  } else {
    ReadFrames(frames);
  }
  // A cut during this command leaves it unanswered, whether or not the write was made.
  return !cut_;
}

void RpmbDevice::WriteFrames(const std::vector<uint8_t>& frames) {
  const size_t count = frames.size() / RPMB_DEVICE_FRAME;
  const uint8_t* first = frames.data();
  const uint16_t type = GetBe16(first + kType);
  switch (type) {
    case REQ_KEY_PROGRAM:
      ++counters_.KeyPrograms;
      resultType_ = 0x0100;
      resultAddress_ = 0;
      if (keyProgrammed_ || count != 1) {
        result_ = RPMB_GENERAL_FAILURE;
      } else {
        std::memcpy(key_.data(), first + kMac, key_.size());
        keyProgrammed_ = true;
        result_ = RPMB_OK;
        Save(0, 0);
      }
      pending_ = 0;
      return;
    case REQ_COUNTER_READ:
    case REQ_DATA_READ:
      pending_ = type;
      std::memcpy(nonce_.data(), first + kNonce, nonce_.size());
      readAddress_ = GetBe16(first + kAddress);
      return;
    case REQ_RESULT_READ:
      pending_ = type;
      return;
    case REQ_DATA_WRITE:
      ++counters_.DataWrites;
      resultType_ = 0x0300;
      resultAddress_ = GetBe16(first + kAddress);
      result_ = DataWrite(frames, count);
      pending_ = 0;
      return;
    default:
      pending_ = 0;
      resultType_ = 0;
      result_ = RPMB_GENERAL_FAILURE;
      return;
  }
}

uint16_t RpmbDevice::DataWrite(const std::vector<uint8_t>& frames, size_t count) {
  const uint8_t* last = frames.data() + (count - 1) * RPMB_DEVICE_FRAME;
  if (!keyProgrammed_) return RPMB_KEY_NOT_PROGRAMMED;
  const uint16_t expired = counter_ == UINT32_MAX ? RPMB_COUNTER_EXPIRED : 0;
  if (expired) return RPMB_WRITE_FAILURE | expired;
  const std::array<uint8_t, 32> mac = Mac(frames.data(), count);
  if (std::memcmp(mac.data(), last + kMac, mac.size()) != 0) return RPMB_AUTH_FAILURE;
  if (GetBe32(last + kCounter) != counter_) return RPMB_COUNTER_FAILURE;
  const size_t address = GetBe16(last + kAddress);
  if (GetBe16(last + kBlockCount) != count || (address + count) * RPMB_HALF_SECTOR > data_.size()) {
    return RPMB_ADDRESS_FAILURE;
  }
  if (refusals_ > 0) {
    --refusals_;
    return refusal_;
  }
  if (cutAt_ > 0 && --cutAt_ == 0) {
    cut_ = true;
    if (cutKind_ == RpmbCut::Lost) return RPMB_WRITE_FAILURE;
  }
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(data_.data() + (address + i) * RPMB_HALF_SECTOR, frames.data() + i * RPMB_DEVICE_FRAME + kData,
                RPMB_HALF_SECTOR);
  }
  ++counter_;
  Save(address * RPMB_HALF_SECTOR, count * RPMB_HALF_SECTOR);
  return RPMB_OK;
}

void RpmbDevice::ReadFrames(std::vector<uint8_t>& frames) {
  const size_t count = frames.size() / RPMB_DEVICE_FRAME;
  std::fill(frames.begin(), frames.end(), 0);
  uint8_t* last = frames.data() + (count - 1) * RPMB_DEVICE_FRAME;
  const uint16_t pending = pending_;
  pending_ = 0;
  switch (pending) {
    case REQ_COUNTER_READ:
      ++counters_.CounterReads;
      PutBe16(last + kType, 0x0200);
      std::memcpy(last + kNonce, nonce_.data(), nonce_.size());
      if (!keyProgrammed_) {
        PutBe16(last + kResult, RPMB_KEY_NOT_PROGRAMMED);
        return;
      }
      PutBe32(last + kCounter, counter_);
      PutBe16(last + kResult, counter_ == UINT32_MAX ? RPMB_OK | RPMB_COUNTER_EXPIRED : RPMB_OK);
      break;
    case REQ_DATA_READ: {
      ++counters_.DataReads;
      uint16_t result = RPMB_OK;
      if (!keyProgrammed_) {
        result = RPMB_KEY_NOT_PROGRAMMED;
      } else if ((size_t{readAddress_} + count) * RPMB_HALF_SECTOR > data_.size()) {
        result = RPMB_ADDRESS_FAILURE;
      }
      for (size_t i = 0; i < count; ++i) {
        uint8_t* f = frames.data() + i * RPMB_DEVICE_FRAME;
        if (result == RPMB_OK) {
          std::memcpy(f + kData, data_.data() + (readAddress_ + i) * RPMB_HALF_SECTOR, RPMB_HALF_SECTOR);
        }
        std::memcpy(f + kNonce, nonce_.data(), nonce_.size());
        PutBe16(f + kAddress, readAddress_);
        PutBe16(f + kBlockCount, static_cast<uint16_t>(count));
        PutBe16(f + kResult, result);
        PutBe16(f + kType, 0x0400);
      }
      if (result != RPMB_OK) return;
      const std::array<uint8_t, 32> mac = Mac(frames.data(), count);
      std::memcpy(last + kMac, mac.data(), mac.size());
      return;
    }
    case REQ_RESULT_READ:
      PutBe16(last + kType, resultType_);
      PutBe16(last + kResult, result_);
      PutBe16(last + kAddress, resultAddress_);
      PutBe32(last + kCounter, counter_);
      if (resultType_ != 0x0300 || !keyProgrammed_) return;
      break;
    default:
      // A read with no request before it: the device answers a general failure.
      PutBe16(last + kResult, RPMB_GENERAL_FAILURE);
      return;
  }
  const std::array<uint8_t, 32> mac = Mac(last, 1);
  std::memcpy(last + kMac, mac.data(), mac.size());
}

void RpmbDevice::CutPowerAtWrite(uint64_t n, RpmbCut kind) {
  cutAt_ = n;
  cutKind_ = kind;
}

void RpmbDevice::Reboot() {
  cut_ = false;
  cutAt_ = 0;
  pending_ = 0;
  resultType_ = 0;
  result_ = RPMB_GENERAL_FAILURE;
}

void RpmbDevice::RefuseWrites(uint64_t count, RpmbResult result) {
  refusals_ = count;
  refusal_ = result;
}

}  // namespace platform

// The host's RPMB device speaks the eMMC RPMB frame protocol as OP-TEE's RPMB file system expects
// it: key programming once, the write counter and nonces in MAC'd responses, authenticated writes
// checked for MAC, counter and address, the result register, a store kept in a file, and faults
// at frame level.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "big_endian.h"
#include "rpmb_device.h"

namespace {

using platform::RpmbDevice;
using Frames = std::vector<uint8_t>;

constexpr size_t kMac = 196, kData = 228, kNonce = 484, kCounter = 500, kAddress = 504, kBlockCount = 506,
                 kResult = 508, kType = 510;
const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using platform::GetBe16;
using platform::GetBe32;
using platform::PutBe16;
using platform::PutBe32;

// The MAC as the host side computes it, independently of the device: HMAC-SHA256 over bytes
// 228..511 of each frame.
std::array<uint8_t, 32> MacOf(const Frames& frames, const std::array<uint8_t, 32>& key = kKey) {
  std::vector<uint8_t> input;
  for (size_t f = 0; f < frames.size() / 512; ++f) {
    input.insert(input.end(), frames.begin() + f * 512 + kData, frames.begin() + (f + 1) * 512);
  }
  std::array<uint8_t, 32> mac = {};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), input.data(), input.size(), mac.data(), &length);
  return mac;
}

Frames Request(uint16_t type, size_t count = 1) {
  Frames f(512 * count, 0);
  for (size_t i = 0; i < count; ++i) PutBe16(f.data() + i * 512 + kType, type);
  return f;
}

uint16_t ProgramKey(RpmbDevice& d) {
  Frames f = Request(0x0001);
  std::memcpy(f.data() + kMac, kKey.data(), 32);
  EXPECT_TRUE(d.Command(true, f));
  Frames result = Request(0x0005);
  EXPECT_TRUE(d.Command(true, result));
  Frames answer(512);
  EXPECT_TRUE(d.Command(false, answer));
  EXPECT_EQ(GetBe16(answer.data() + kType), 0x0100);
  return GetBe16(answer.data() + kResult);
}

// A counter read: (result, counter), the answer's nonce and MAC checked.
std::pair<uint16_t, uint32_t> ReadCounter(RpmbDevice& d) {
  Frames f = Request(0x0002);
  for (int i = 0; i < 16; ++i) f[kNonce + i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_TRUE(d.Command(true, f));
  Frames answer(512);
  EXPECT_TRUE(d.Command(false, answer));
  EXPECT_EQ(GetBe16(answer.data() + kType), 0x0200);
  EXPECT_EQ(std::memcmp(answer.data() + kNonce, f.data() + kNonce, 16), 0) << "the nonce comes back";
  const uint16_t result = GetBe16(answer.data() + kResult);
  if (result == 0) {
    const std::array<uint8_t, 32> mac = MacOf(answer);
    EXPECT_EQ(std::memcmp(answer.data() + kMac, mac.data(), 32), 0) << "the answer is MAC'd with the key";
  }
  return {result, GetBe32(answer.data() + kCounter)};
}

struct WriteShape {
  const char* label;
  int counterDelta;  // added to the device's counter in the request
  uint16_t address;
  bool goodMac;
  uint16_t expect;
};

// An authenticated write of Count blocks filled with Fill; the result register's code.
uint16_t Write(RpmbDevice& d, uint16_t address, uint8_t fill, size_t count = 1, int counterDelta = 0,
               bool goodMac = true) {
  Frames f = Request(0x0003, count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* frame = f.data() + i * 512;
    std::memset(frame + kData, fill, 256);
    PutBe32(frame + kCounter, static_cast<uint32_t>(d.WriteCounter() + counterDelta));
    PutBe16(frame + kAddress, address);
    PutBe16(frame + kBlockCount, static_cast<uint16_t>(count));
  }
  std::array<uint8_t, 32> mac = MacOf(f);
  if (!goodMac) mac[0] ^= 1;
  std::memcpy(f.data() + (count - 1) * 512 + kMac, mac.data(), 32);
  if (!d.Command(true, f)) return 0xFFFF;
  Frames result = Request(0x0005);
  EXPECT_TRUE(d.Command(true, result));
  Frames answer(512);
  EXPECT_TRUE(d.Command(false, answer));
  EXPECT_EQ(GetBe16(answer.data() + kType), 0x0300);
  return GetBe16(answer.data() + kResult);
}

// Reads Count blocks at Address: their data, empty when the answer is not a clean MAC'd one.
std::vector<uint8_t> Read(RpmbDevice& d, uint16_t address, size_t count, uint16_t* result) {
  Frames f = Request(0x0004);
  PutBe16(f.data() + kAddress, address);
  f[kNonce] = 0x5A;
  EXPECT_TRUE(d.Command(true, f));
  Frames answer(512 * count);
  EXPECT_TRUE(d.Command(false, answer));
  const uint8_t* last = answer.data() + (count - 1) * 512;
  *result = GetBe16(last + kResult);
  if (*result != 0) return {};
  EXPECT_EQ(last[kNonce], 0x5A);
  const std::array<uint8_t, 32> mac = MacOf(answer);
  EXPECT_EQ(std::memcmp(last + kMac, mac.data(), 32), 0);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < count; ++i) data.insert(data.end(), answer.begin() + i * 512 + kData, answer.begin() + i * 512 + kData + 256);
  return data;
}

TEST(RpmbDevice, NothingAuthenticatedWorksBeforeTheKeyAndTheKeyIsProgrammedOnce) {
  RpmbDevice d;
  EXPECT_EQ(ReadCounter(d).first, platform::RPMB_KEY_NOT_PROGRAMMED);
  EXPECT_EQ(Write(d, 0, 0x11), platform::RPMB_KEY_NOT_PROGRAMMED);
  EXPECT_EQ(ProgramKey(d), platform::RPMB_OK);
  EXPECT_EQ(ProgramKey(d), platform::RPMB_GENERAL_FAILURE) << "a second programming is refused";
  EXPECT_EQ(ReadCounter(d), std::make_pair(uint16_t{0}, uint32_t{0}));
}

TEST(RpmbDevice, AnAuthenticatedWriteIsCheckedForMacCounterAndAddress) {
  const WriteShape cases[] = {
      {"good", 0, 10, true, platform::RPMB_OK},
      {"bad MAC", 0, 10, false, platform::RPMB_AUTH_FAILURE},
      {"replayed counter", -1, 10, true, platform::RPMB_COUNTER_FAILURE},
      {"future counter", 1, 10, true, platform::RPMB_COUNTER_FAILURE},
      {"past the end", 0, 1024, true, platform::RPMB_ADDRESS_FAILURE},
  };
  for (const WriteShape& c : cases) {
    RpmbDevice d;
    ProgramKey(d);
    ASSERT_EQ(Write(d, 10, 0x22), platform::RPMB_OK);  // counter 1
    EXPECT_EQ(Write(d, c.address, 0x33, 1, c.counterDelta, c.goodMac), c.expect) << c.label;
    const bool made = c.expect == platform::RPMB_OK;
    EXPECT_EQ(ReadCounter(d).second, made ? 2u : 1u) << c.label << ": the counter counts only writes made";
    uint16_t result = 0;
    EXPECT_EQ(Read(d, 10, 1, &result), std::vector<uint8_t>(256, made ? 0x33 : 0x22)) << c.label;
  }
}

TEST(RpmbDevice, AMultiBlockReadAnswersEveryBlockWithOneMac) {
  RpmbDevice d;
  ProgramKey(d);
  ASSERT_EQ(Write(d, 4, 0x44, 2), platform::RPMB_OK);
  EXPECT_EQ(ReadCounter(d).second, 1u) << "one write request, one increment";
  uint16_t result = 0;
  std::vector<uint8_t> data = Read(d, 3, 4, &result);
  ASSERT_EQ(result, platform::RPMB_OK);
  std::vector<uint8_t> expect(256, 0);
  expect.resize(768, 0x44);
  expect.resize(1024, 0);
  EXPECT_EQ(data, expect);
  Read(d, 1023, 2, &result);
  EXPECT_EQ(result, platform::RPMB_ADDRESS_FAILURE);
}

TEST(RpmbDevice, TheFileKeepsKeyCounterAndDataAndAForeignFileIsRefused) {
  char path[] = "/tmp/rpmb-device-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);
  {
    RpmbDevice d(path);
    ProgramKey(d);
    ASSERT_EQ(Write(d, 7, 0x77), platform::RPMB_OK);
  }
  {
    RpmbDevice d(path);
    EXPECT_TRUE(d.KeyProgrammed());
    EXPECT_EQ(ReadCounter(d).second, 1u);
    uint16_t result = 0;
    EXPECT_EQ(Read(d, 7, 1, &result), std::vector<uint8_t>(256, 0x77));
  }
  ASSERT_EQ(truncate(path, 100), 0);
  EXPECT_THROW(RpmbDevice d(path), std::runtime_error);
  unlink(path);
}

TEST(RpmbDevice, APowerCutLosesTheWriteOrLeavesItUnansweredAndRefusalsChangeNothing) {
  for (platform::RpmbCut kind : {platform::RpmbCut::Lost, platform::RpmbCut::Unanswered}) {
    RpmbDevice d;
    ProgramKey(d);
    d.CutPowerAtWrite(2, kind);
    ASSERT_EQ(Write(d, 0, 0x01), platform::RPMB_OK);
    EXPECT_EQ(Write(d, 0, 0x02), 0xFFFF) << "the cut write is never answered";
    EXPECT_TRUE(d.PowerIsCut());
    Frames f = Request(0x0002);
    EXPECT_FALSE(d.Command(true, f)) << "nothing answers until the power is back";
    d.Reboot();
    const bool lost = kind == platform::RpmbCut::Lost;
    EXPECT_EQ(ReadCounter(d).second, lost ? 1u : 2u);
    uint16_t result = 0;
    EXPECT_EQ(Read(d, 0, 1, &result), std::vector<uint8_t>(256, lost ? 0x01 : 0x02));
  }
  RpmbDevice d;
  ProgramKey(d);
  d.RefuseWrites(1, platform::RPMB_WRITE_FAILURE);
  EXPECT_EQ(Write(d, 0, 0x09), platform::RPMB_WRITE_FAILURE);
  EXPECT_EQ(ReadCounter(d).second, 0u);
  EXPECT_EQ(Write(d, 0, 0x09), platform::RPMB_OK);
}

}  // namespace

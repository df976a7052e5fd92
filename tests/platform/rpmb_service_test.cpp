/*
 * Exercises the emulated RPMB storage service by passing it register sets directly, without a
 * partition manager in between. Requests go through Send, which Write and Read wrap, and results
 * are checked three ways: the reply status, the store's contents and the counters. Refusals and
 * power cuts are armed first and fire on later requests, so the order of calls within a test is
 * part of what it checks. After a cut every request fails until Reboot. The last tests back the
 * store with a file and compare the two.
 */
#include "platform/rpmb_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

using platform::CutWrite;
using platform::RpmbRequestKind;
using platform::RpmbService;

// Comes back in Arg[0] when a call is not a direct request to this service; a request that is
// refused is still answered as a direct response, with its status in Arg[3].
constexpr uint64_t kFfaError = 0x84000060;

// Arg[1] holds only the receiver in its low half, which makes the sender 0. Tests that need
// another sender or a wrong call change the returned registers before handling them.
SVC_ARGS Request(uint64_t serviceId, void* buffer, uint64_t length, uint64_t offset) {
  SVC_ARGS args = {};
  args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  args.Arg[1] = RPMB_SERVICE_ENDPOINT_ID;
  args.Arg[3] = serviceId;
  args.Arg[4] = reinterpret_cast<uint64_t>(buffer);
  args.Arg[5] = length;
  args.Arg[6] = offset;
  return args;
}

// Expects a direct response even when the request is refused, so calls with a wrong function or
// endpoint must go to Handle instead.
int64_t Send(RpmbService& service, uint64_t serviceId, void* buffer, uint64_t length, uint64_t offset) {
  SVC_ARGS args = Request(serviceId, buffer, length, offset);
  service.Handle(args);
  EXPECT_EQ(args.Arg[0], FFA_MSG_SEND_DIRECT_RESP);
  return static_cast<int64_t>(args.Arg[3]);
}

// Takes the bytes by value so that a braced list has storage whose address stays valid during the
// call.
int64_t Write(RpmbService& service, std::vector<uint8_t> bytes, uint64_t offset) {
  return Send(service, RPMB_SERVICE_WRITE, bytes.data(), bytes.size(), offset);
}

// The buffer starts as 0xAA, which differs from the blank store's 0xFF, so bytes the service did
// not fill cannot pass for blank ones.
std::vector<uint8_t> Read(RpmbService& service, uint64_t length, uint64_t offset, int64_t* reply = nullptr) {
  std::vector<uint8_t> bytes(length, 0xAA);
  const int64_t status = Send(service, RPMB_SERVICE_READ, bytes.data(), length, offset);
  if (reply != nullptr) *reply = status;
  return bytes;
}

// Gives an empty vector when the file cannot be opened.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Names a file but does not create it. The process id and a counter keep names apart between
// parallel runs and within one run, and a leftover of the same name is removed first, so a test
// starts with no file. Declare it before the service that uses it, so that it is destroyed, and
// the file removed, afterwards.
class TempPath {
 public:
  TempPath() : path_(std::filesystem::temp_directory_path() / ("rpmb-" + std::to_string(getpid()) + "-" +
                                                               std::to_string(counter_++) + ".img")) {
    std::filesystem::remove(path_);
  }
  ~TempPath() { std::filesystem::remove(path_); }
  std::string str() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(RpmbService, ReadsAndWritesAnyRangeAndAnswersAsADirectResponse) {
  RpmbService service;
  ASSERT_EQ(service.Size(), 0xC000u);
  EXPECT_EQ(Read(service, 0xC000, 0), std::vector<uint8_t>(0xC000, 0xFF));

  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // Five bytes from 0x0FFE end at 0x1002, so the write crosses the 0x1000 boundary and starts at
  // no particular alignment.
  SVC_ARGS args = Request(RPMB_SERVICE_WRITE, data.data(), data.size(), 0x0FFE);
  args.Arg[1] |= uint64_t{7} << 16;  // sender 7
  // Set to a non-zero value so that the check below shows the reply clears it.
  args.Arg[7] = 0x1234;
  service.Handle(args);
  EXPECT_EQ(args.Arg[0], FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(args.Arg[1], (uint64_t{4} << 16) | 7);  // from the service back to the sender
  EXPECT_EQ(args.Arg[3], 0u);
  EXPECT_EQ(args.Arg[7], 0u);

  // Reads one byte more on each side to show that the neighbours stayed blank.
  EXPECT_EQ(Read(service, 7, 0x0FFD), (std::vector<uint8_t>{0xFF, 1, 2, 3, 4, 5, 0xFF}));
  EXPECT_EQ(Write(service, {9}, 0xBFFF), 0);
  EXPECT_EQ(service.Contents()[0xBFFF], 9);

  const platform::RpmbCounters counters = service.Counters();
  EXPECT_EQ(counters.ReadRequests, 2u);
  EXPECT_EQ(counters.WriteRequests, 2u);
  EXPECT_EQ(counters.BytesRead, 0xC000u + 7);
  // Five bytes from the hand-built request and one from the write to the last byte.
  EXPECT_EQ(counters.BytesWritten, 6u);
  EXPECT_EQ(counters.FailedRequests, 0u);
}

TEST(RpmbService, RejectsMalformedRequestsWithoutTouchingTheStore) {
  RpmbService service(0xC000);
  std::vector<uint8_t> buffer(16, 0x11);
  uint8_t window[8] = {};
  // From here on, only buffers that lie wholly within the eight bytes of window are accepted.
  service.RestrictBuffersTo(reinterpret_cast<uint64_t>(window), sizeof(window));
  // Each row breaks one rule. 0xBFF9 + 8 is 0xC001, one past the end. The wrapping offset is 2^64
  // - 3, and adding 8 gives 5, which would look in range if the sum were compared without care.
  // The buffer at window + 4 starts inside but leaves after four bytes.
  struct Case {
    const char* name;
    uint64_t serviceId;
    void* buffer;
    uint64_t length;
    uint64_t offset;
    int64_t reply;
  } cases[] = {
      {"unknown service", 0xC4000068, window, 8, 0, RPMB_REPLY_NOT_SUPPORTED},
      {"runs past the end", RPMB_SERVICE_WRITE, window, 8, 0xBFF9, RPMB_REPLY_INVALID_PARAMETER},
      {"offset past the end", RPMB_SERVICE_READ, window, 1, 0xC001, RPMB_REPLY_INVALID_PARAMETER},
      {"wrapping offset", RPMB_SERVICE_WRITE, window, 8, ~uint64_t{0} - 2, RPMB_REPLY_INVALID_PARAMETER},
      {"null buffer", RPMB_SERVICE_READ, nullptr, 8, 0, RPMB_REPLY_INVALID_PARAMETER},
      {"buffer outside the partition", RPMB_SERVICE_WRITE, buffer.data(), 8, 0, RPMB_REPLY_INVALID_PARAMETER},
      {"buffer leaving the partition", RPMB_SERVICE_READ, window + 4, 8, 0, RPMB_REPLY_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(service, c.serviceId, c.buffer, c.length, c.offset), c.reply) << c.name;
  }
  // 0xBFF8 + 8 is exactly 0xC000, the largest range allowed at that offset. The window holds
  // zeros, which is why the last eight bytes are expected to be 0.
  EXPECT_EQ(Send(service, RPMB_SERVICE_WRITE, window, 8, 0xBFF8), 0) << "inside the window and the store";
  EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0x11));
  std::vector<uint8_t> expected(0xC000, 0xFF);
  std::fill(expected.begin() + 0xBFF8, expected.end(), 0);
  EXPECT_EQ(service.Contents(), expected);
  // Every row counts as failed, the unknown service included; the accepted write does not.
  EXPECT_EQ(service.Counters().FailedRequests, std::size(cases));

  // Calls that are not direct requests to endpoint 4 get the manager's error return.
  SVC_ARGS wrongCall = Request(RPMB_SERVICE_READ, window, 8, 0);
  wrongCall.Arg[0] = FFA_VERSION;
  service.Handle(wrongCall);
  EXPECT_EQ(wrongCall.Arg[0], kFfaError);
  EXPECT_EQ(static_cast<int64_t>(wrongCall.Arg[2]), -1);
  SVC_ARGS wrongEndpoint = Request(RPMB_SERVICE_READ, window, 8, 0);
  wrongEndpoint.Arg[1] = 3;
  service.Handle(wrongEndpoint);
  EXPECT_EQ(wrongEndpoint.Arg[0], kFfaError);
  EXPECT_EQ(static_cast<int64_t>(wrongEndpoint.Arg[2]), -2);
}

TEST(RpmbService, RefusesTheNthRequestOfAKindOnce) {
  RpmbService service;
  // The position counts from the moment of arming and only over requests of the given kind, so the
  // second write is refused.
  service.RefuseRequest(RPMB_REPLY_NO_MEMORY, 2, RpmbRequestKind::Write);
  int64_t reply = 0;
  EXPECT_EQ(Write(service, {1}, 0), 0);
  Read(service, 1, 0, &reply);
  EXPECT_EQ(reply, 0) << "reads do not count towards a write refusal";
  EXPECT_EQ(Write(service, {2}, 1), RPMB_REPLY_NO_MEMORY);
  EXPECT_EQ(Write(service, {3}, 2), 0) << "the refusal fires once";
  // The refused write left its byte at offset 1 blank.
  EXPECT_EQ(Read(service, 3, 0), (std::vector<uint8_t>{1, 0xFF, 3}));

  for (int64_t code : {RPMB_REPLY_NOT_SUPPORTED, RPMB_REPLY_INVALID_PARAMETER, RPMB_REPLY_DENIED}) {
    service.RefuseRequest(code);
    Read(service, 1, 0, &reply);
    EXPECT_EQ(reply, code) << "the next request of any kind";
  }
  // One refused write and three refused reads.
  EXPECT_EQ(service.Counters().FailedRequests, 4u);
}

TEST(RpmbService, RefusesARunOfRequestsInARowFromTheNth) {
  RpmbService service;
  // Starts at the second write and lasts for three, so writes 2, 3 and 4 are refused while 1 and 5
  // land.
  service.RefuseRequest(RPMB_REPLY_DENIED, 2, RpmbRequestKind::Write, 3);
  int64_t reply = 0;
  EXPECT_EQ(Write(service, {1}, 0), 0);
  EXPECT_EQ(Write(service, {2}, 1), RPMB_REPLY_DENIED);
  Read(service, 1, 0, &reply);
  EXPECT_EQ(reply, 0) << "a read inside a run of write refusals is answered";
  EXPECT_EQ(Write(service, {3}, 2), RPMB_REPLY_DENIED);
  EXPECT_EQ(Write(service, {4}, 3), RPMB_REPLY_DENIED);
  EXPECT_EQ(Write(service, {5}, 4), 0) << "the run ends after three";
  EXPECT_EQ(Read(service, 5, 0), (std::vector<uint8_t>{1, 0xFF, 0xFF, 0xFF, 5}));
  // A run of no requests is rejected when it is armed.
  EXPECT_THROW(service.RefuseRequest(RPMB_REPLY_DENIED, 1, RpmbRequestKind::Any, 0), std::invalid_argument);
}

// A fault armed while the power is off is meant for the boot that follows the cut; one armed
// while it is on and not fired by the reboot is dropped, as before.
TEST(RpmbService, AFaultArmedAfterACutStaysArmedAcrossTheReboot) {
  RpmbService service;
  // Armed with the power on and far enough away that it has not fired when the cut comes.
  service.RefuseRequest(RPMB_REPLY_NO_MEMORY, 5, RpmbRequestKind::Write);
  service.CutPowerAfterWrites(1, CutWrite::Lost);
  EXPECT_EQ(Write(service, {1}, 0), RPMB_REPLY_DENIED);
  ASSERT_TRUE(service.PowerIsCut());
  // Its position counts from the next boot: after Reboot the first write lands, the second and
  // third are refused, and the fourth lands.
  service.RefuseRequest(RPMB_REPLY_NOT_SUPPORTED, 2, RpmbRequestKind::Write, 2);
  service.Reboot();
  EXPECT_EQ(Write(service, {2}, 0), 0);
  EXPECT_EQ(Write(service, {3}, 1), RPMB_REPLY_NOT_SUPPORTED);
  EXPECT_EQ(Write(service, {4}, 2), RPMB_REPLY_NOT_SUPPORTED);
  EXPECT_EQ(Write(service, {5}, 3), 0);

  service.RefuseRequest(RPMB_REPLY_DENIED, 1, RpmbRequestKind::Write);
  service.Reboot();
  EXPECT_EQ(Write(service, {6}, 4), 0) << "armed with the power on: dropped by the reboot";
  service.CutPowerAfterWrites(1, CutWrite::Lost);
  EXPECT_EQ(Write(service, {7}, 5), RPMB_REPLY_DENIED);
  // The power is off here, so this cut survives the reboot and hits the second write after it.
  service.CutPowerAfterWrites(2, CutWrite::Lost);
  service.Reboot();
  EXPECT_EQ(Write(service, {8}, 6), 0);
  EXPECT_EQ(Write(service, {9}, 7), RPMB_REPLY_DENIED) << "a cut armed after a cut fires in the next boot";
  service.Reboot();
  EXPECT_EQ(Write(service, {10}, 8), 0) << "and a second reboot drops what is left";
  // Offsets 1 and 2 were refused, 5 and 7 were lost to cuts, and the rest landed.
  EXPECT_EQ(Read(service, 9, 0), (std::vector<uint8_t>{2, 0xFF, 0xFF, 5, 6, 0xFF, 8, 0xFF, 10}));
}

TEST(RpmbService, PowerCutLosesOrTearsTheCutWriteAndFailsEverythingUntilReboot) {
  // landed is what four bytes at 0x100 hold after the reboot. A torn length beyond the write's
  // own, such as 100 for four bytes, lets the whole write land, yet the caller is still told it
  // failed.
  struct Case {
    CutWrite how;
    size_t tornBytes;
    std::vector<uint8_t> landed;
  } cases[] = {
      {CutWrite::Lost, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {CutWrite::Torn, 3, {7, 7, 7, 0xFF}},
      {CutWrite::Torn, 100, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    RpmbService service;
    EXPECT_EQ(Write(service, {1}, 0), 0);  // before the cut is armed: not counted
    // Counting starts now: the refused write at 0x10 is skipped, the one at 0x20 is the first, and
    // the one at 0x100 is the second and gets cut.
    service.CutPowerAfterWrites(2, c.how, c.tornBytes);
    service.RefuseRequest(RPMB_REPLY_DENIED, 1, RpmbRequestKind::Write);
    EXPECT_EQ(Write(service, {2}, 0x10), RPMB_REPLY_DENIED) << "a refused write does not count";
    EXPECT_EQ(Write(service, {3}, 0x20), 0);
    EXPECT_FALSE(service.PowerIsCut());
    EXPECT_EQ(Write(service, {7, 7, 7, 7}, 0x100), RPMB_REPLY_DENIED);
    EXPECT_TRUE(service.PowerIsCut());

    int64_t reply = 0;
    Read(service, 4, 0x100, &reply);
    EXPECT_EQ(reply, RPMB_REPLY_DENIED);
    // The reply given without power can be changed even while the power is off.
    service.SetPowerOffReply(RPMB_REPLY_NOT_SUPPORTED);
    EXPECT_EQ(Write(service, {8}, 0x200), RPMB_REPLY_NOT_SUPPORTED);
    EXPECT_EQ(service.Contents()[0x200], 0xFF);

    service.Reboot();
    EXPECT_FALSE(service.PowerIsCut());
    EXPECT_EQ(Read(service, 4, 0x100, &reply), c.landed);
    EXPECT_EQ(reply, 0);
    // Reading 0x21 bytes makes 0x20 the last index; the write completed before the cut is still
    // there.
    EXPECT_EQ(Read(service, 0x21, 0)[0x20], 3);
    EXPECT_EQ(Read(service, 1, 0x10)[0], 0xFF);
  }
}

TEST(RpmbService, CountsTheWritesOfAnOperationSoACutCanBeReplayedAtEachOfThem) {
  RpmbService service;
  // Writes the pair {i, i} at 2 * i and gives up at the first failure, so nothing is attempted
  // after the cut.
  auto operation = [&] {
    for (uint8_t i = 0; i < 5; ++i) {
      if (Write(service, {i, i}, 2 * i) != 0) return;
    }
  };
  // A run without a cut finds how many writes there are, which sets the range of cut positions to
  // try.
  const uint64_t writes = service.WritesDuring(operation);
  ASSERT_EQ(writes, 5u);
  for (uint64_t n = 1; n <= writes; ++n) {
    // Blanks the area again, or values from the round before would hide a write that was lost.
    service.SetContents(0, std::vector<uint8_t>(16, 0xFF));
    service.CutPowerAfterWrites(n, CutWrite::Torn, 1);
    operation();
    ASSERT_TRUE(service.PowerIsCut());
    service.Reboot();
    const std::vector<uint8_t> after = Read(service, 10, 0);
    for (uint64_t i = 0; i < 5; ++i) {
      // n counts from 1 and i from 0, so the torn write has i = n - 1: its first byte lands and
      // its second does not. For n = 3 the pair at i = 2 reads 2, 0xFF, and those after it are
      // blank.
      const uint8_t expectFirst = i < n ? static_cast<uint8_t>(i) : 0xFF;
      const uint8_t expectSecond = i + 1 < n ? static_cast<uint8_t>(i) : 0xFF;
      EXPECT_EQ(after[2 * i], expectFirst) << "cut at write " << n;
      EXPECT_EQ(after[2 * i + 1], expectSecond) << "cut at write " << n;
    }
  }
}

TEST(RpmbService, FileBackedStoreIsCreatedBlankWrittenThroughAndReopened) {
  TempPath path;
  {
    RpmbService service(path.str());
    EXPECT_EQ(FileBytes(path.str()), std::vector<uint8_t>(0xC000, 0xFF)) << "a missing file is created blank";
    EXPECT_EQ(Write(service, {0x5A, 0xA5}, 0x4000), 0);
    // Read while the service still has the store open, so the bytes cannot have been written only
    // at destruction.
    const std::vector<uint8_t> file = FileBytes(path.str());
    ASSERT_EQ(file.size(), 0xC000u);
    EXPECT_EQ(file[0x4000], 0x5A) << "the write reached the file before the reply";
    EXPECT_EQ(file[0x4001], 0xA5);

    // A torn write reaches the file only as far as it reached the store.
    service.CutPowerAfterWrites(1, CutWrite::Torn, 1);
    EXPECT_NE(Write(service, {1, 2}, 0x10), 0);
    EXPECT_EQ(FileBytes(path.str())[0x10], 1);
    EXPECT_EQ(FileBytes(path.str())[0x11], 0xFF);
  }
  // The first service is gone by now, so the contents can only come from the file, torn write
  // included.
  RpmbService reopened(path.str());
  const std::vector<uint8_t> contents = reopened.Contents();
  EXPECT_EQ(contents, FileBytes(path.str()));
  EXPECT_EQ(contents[0x4000], 0x5A);
  EXPECT_EQ(Read(reopened, 2, 0x10), (std::vector<uint8_t>{1, 0xFF}));
}

TEST(RpmbService, RefusesStoresShorterThanTheVolume) {
  // One byte less than the 0xC000-byte volume.
  EXPECT_THROW(RpmbService(0xBFFF), std::invalid_argument);
  TempPath path;
  {
    // The inner block closes the stream, so the five bytes are in the file before the service
    // opens it.
    std::ofstream file(path.str(), std::ios::binary);
    file << "short";
  }
  EXPECT_THROW(RpmbService(path.str()), std::runtime_error);
  EXPECT_EQ(FileBytes(path.str()).size(), 5u) << "a short file is left as it was";

  RpmbService larger(0x10000);
  // A larger store is usable up to its own last byte, beyond the default size.
  EXPECT_EQ(Write(larger, {4}, 0xFFFF), 0);
}

}  // namespace

// The client's messages must match the variable protocol's wire layout byte for byte; a peer
// that only ever talks to itself would not notice a wrong offset, so these check the bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "common/guid.h"
#include "guids.h"
#include "var_client.h"

namespace platform {
namespace {

// Copies the bytes because the offset need not be aligned for a 64-bit load. The vector must hold
// at least at + 8 bytes, and the host's byte order must be little-endian.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Stands in for the transport. Fn captures this object's address, so the Recorder must outlive the
// client and must not be moved.
struct Recorder {
  EFI_GUID guid{};
  std::vector<uint8_t> sent;
  std::function<void(std::vector<uint8_t>&)> answer;
  CommunicateFn Fn() {
    return [this](const EFI_GUID& g, std::vector<uint8_t>& body) {
      guid = g;
      // Copied before answer edits the body in place, so sent keeps the request as the client
      // built it.
      sent = body;
      if (answer) answer(body);
      // Reports a delivered message even when no answer is set, which leaves the body unchanged.
      return true;
    };
  }
};

TEST(VarClient, SetVariableLaysOutAccessPayload) {
  Recorder r;
  // Zeroes the status field at bytes 8 to 15, which reads as success.
  r.answer = [](std::vector<uint8_t>& b) { std::memset(b.data() + 8, 0, 8); };
  VarClient client(r.Fn());
  EXPECT_EQ(client.SetVariable(u"Ab", EFI_GLOBAL_VARIABLE, 7, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_TRUE(r.guid == MM_VARIABLE_PROTOCOL_GUID);
  // A 16-byte message header, 36 bytes of access fields, three UTF-16 units for the name with its
  // terminator, and three data bytes: 61 in all. The data therefore starts at 16 + 42.
  ASSERT_EQ(r.sent.size(), 16u + 36 + 6 + 3);
  EXPECT_EQ(Le64(r.sent, 0), 3u);                 // Function
  EXPECT_EQ(Le64(r.sent, 8), kNoAnswer);          // ReturnStatus pre-set
  EXPECT_EQ(std::memcmp(r.sent.data() + 16, &EFI_GLOBAL_VARIABLE, 16), 0);
  EXPECT_EQ(Le64(r.sent, 16 + 16), 3u);           // DataSize
  EXPECT_EQ(Le64(r.sent, 16 + 24), 6u);           // NameSize with terminator
  EXPECT_EQ(r.sent[16 + 32], 7);                  // Attributes
  EXPECT_EQ(r.sent[16 + 36], 'A');
  EXPECT_EQ(r.sent[16 + 38], 'b');
  EXPECT_EQ(r.sent[16 + 40], 0);
  EXPECT_EQ(r.sent[16 + 42], 1);
  EXPECT_EQ(r.sent[16 + 44], 3);
}

TEST(VarClient, GetVariableRetriesWithTheSizeAsked) {
  Recorder r;
  int calls = 0;
  r.answer = [&](std::vector<uint8_t>& b) {
    ++calls;
    uint64_t offered = Le64(b, 16 + 16);
    // An offer below 300 bytes gets EFI_BUFFER_TOO_SMALL together with the size needed. The client
    // must ask again with that size, so the second call succeeds.
    uint64_t status = offered < 300 ? 0x8000000000000005ULL : 0;
    uint64_t size = 300;
    std::memcpy(b.data() + 8, &status, 8);
    std::memcpy(b.data() + 16 + 16, &size, 8);
    b[16 + 32] = 0x3;
    // Written only on success, since the first, smaller body may not reach this far.
    if (status == 0) b[16 + 36 + 4] = 0x5A;  // first data byte after the 4-byte name "X\0"
  };
  VarClient client(r.Fn());
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(client.GetVariable(u"X", EFI_GLOBAL_VARIABLE, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(attributes, 3u);
  ASSERT_EQ(data.size(), 300u);
  EXPECT_EQ(data[0], 0x5A);
}

TEST(VarClient, UnansweredRequestKeepsThePresetStatus) {
  Recorder r;
  VarClient client(r.Fn());
  VarQueryInfo info;
  // Nobody changed the status, so the value the client put there beforehand comes back and cannot
  // be taken for success.
  EXPECT_EQ(client.QueryVariableInfo(7, &info), kNoAnswer);
  EXPECT_EQ(Le64(r.sent, 0), 4u);
  ASSERT_EQ(r.sent.size(), 16u + 32);
  EXPECT_EQ(r.sent[16 + 24], 7);
}

TEST(VarClient, NextNameBufferIsZeroFilledAfterTheName) {
  Recorder r;
  VarClient client(r.Fn());
  std::u16string name = u"Boot0001";
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  (void)client.GetNextVariableName(&name, &guid, 64);
  // The name area has the full 64 bytes asked for, although the name and its terminator need only
  // 18.
  ASSERT_EQ(r.sent.size(), 16u + 24 + 64);
  EXPECT_EQ(Le64(r.sent, 16 + 16), 64u);
  EXPECT_EQ(r.sent[16 + 24], 'B');
  EXPECT_EQ(r.sent.back(), 0);
  // The low byte of the last UTF-16 unit; a body sized but not cleared could carry stray bytes
  // here.
  EXPECT_EQ(r.sent[16 + 24 + 62], 0);
}

TEST(Names, RoundTripUtf8ThroughUtf16) {
  EXPECT_EQ(ToName("PK"), u"PK");
  // The literal is split before the e because a hex escape takes every hex digit that follows, and
  // e is one.
  EXPECT_EQ(FromName(ToName("Gr\xC3\xBC\xC3\x9F" "e")), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(ToName("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
  EXPECT_EQ(FromName(ToName("\xF0\x9F\x98\x80")), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace platform

// The fault-tolerant write's message interface on the real partition: open until the end of DXE.
#include "common/le.h"
#include "mm_ftw_protocol.h"
#include "real_partition_fixture.h"

namespace e2e {
namespace {

// The message is a function number, a return status and one 8-byte result. The status starts as
// all ones, so EFI_SUCCESS in the reply must have been written by the partition.
Bytes FtwQueryMaxBlockSize() {
  Bytes message(16 + 8, 0);
  common::WriteLe64(message.data(), FTW_CMD_QUERY_MAX_BLOCK_SIZE);
  common::WriteLe64(message.data() + 8, 0xFFFFFFFFFFFFFFFFULL);
  return message;
}

TEST_F(RealPartitionTest, TheFaultTolerantWriteInterfaceClosesAtTheEndOfDxe) {
  platform::CommunicateReply reply = Send(MM_FTW_PROTOCOL_GUID, FtwQueryMaxBlockSize());
  ASSERT_EQ(reply.Response, std::optional<int64_t>(0));
  EXPECT_EQ(common::ReadLe64(reply.Message.data() + 8), EFI_SUCCESS);
  EXPECT_EQ(common::ReadLe64(reply.Message.data() + 16), 0x4000u);

  // The same query is sent before and after this event, so the event alone accounts for the change
  // from success to denial.
  ASSERT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID, {0}).Response, std::optional<int64_t>(0));
  reply = Send(MM_FTW_PROTOCOL_GUID, FtwQueryMaxBlockSize());
  EXPECT_EQ(common::ReadLe64(reply.Message.data() + 8), EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace e2e

// Variables, phases and the fault-tolerant write's message interface on the real partition.
#include <set>

#include "common/le.h"
#include "mm_ftw_protocol.h"
#include "real_partition_fixture.h"

namespace e2e {
namespace {

TEST_F(RealPartitionTest, VariablesLiveAndOnlyNvOnesSurviveAReboot) {
  ASSERT_EQ(Set(u"Nv", NV_BS_RT, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", BS_RT, {9}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Nv", NV_BS_RT, {4, 5}), EFI_SUCCESS);                         // update
  ASSERT_EQ(Set(u"Nv", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {6}), EFI_SUCCESS);  // append
  ASSERT_EQ(Set(u"Gone", NV_BS_RT, {7}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", 0, {}), EFI_SUCCESS);  // delete
  EXPECT_EQ(Get(u"Nv"), (Bytes{4, 5, 6}));
  EXPECT_EQ(Get(u"Volatile"), Bytes{9});
  EXPECT_EQ(GetStatus(u"Gone"), EFI_NOT_FOUND);

  std::vector<platform::VarName> names;
  ASSERT_EQ(platform::ListVariables(Vars(), &names), EFI_SUCCESS);
  std::set<std::u16string> listed;
  for (const auto& n : names) listed.insert(n.Name);
  EXPECT_TRUE(listed.count(u"Nv") && listed.count(u"Volatile"));
  EXPECT_FALSE(listed.count(u"Gone"));

  ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
  EXPECT_EQ(Get(u"Nv"), (Bytes{4, 5, 6}));
  EXPECT_EQ(GetStatus(u"Volatile"), EFI_NOT_FOUND);
  EXPECT_EQ(GetStatus(u"Gone"), EFI_NOT_FOUND);
}

TEST_F(RealPartitionTest, PhasesChangeWhatTheServiceAllows) {
  ASSERT_EQ(Set(u"BootOnly", NV_BS, {1}), EFI_SUCCESS);
  // End of DXE through the core's phase handler: the error flag of this boot appears.
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID, {0}).Response, std::optional<int64_t>(0));
  EXPECT_EQ(Get(u"VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFF});
  EXPECT_EQ(Vars().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(Vars().ExitBootServices(), EFI_SUCCESS);
  // At runtime a variable without runtime access is invisible and cannot be changed.
  EXPECT_EQ(GetStatus(u"BootOnly"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"BootOnly", NV_BS, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Vars().ReadyToBoot(), EFI_UNSUPPORTED);
  EXPECT_EQ(Set(u"Runtime", NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Runtime"), Bytes{3});
}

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

  ASSERT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID, {0}).Response, std::optional<int64_t>(0));
  reply = Send(MM_FTW_PROTOCOL_GUID, FtwQueryMaxBlockSize());
  EXPECT_EQ(common::ReadLe64(reply.Message.data() + 8), EFI_ACCESS_DENIED);
}

TEST_F(RealPartitionTest, QueryVariableInfoSeesTheFreshRpmbStore) {
  platform::VarQueryInfo info;
  ASSERT_EQ(Vars().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  EXPECT_EQ(info.MaximumVariableStorageSize, 0x3F9Cu);
  EXPECT_EQ(info.MaximumVariableSize, 0x2000u - 60);
  EXPECT_LE(info.RemainingVariableStorageSize, 0x3F9Cu);
}

}  // namespace
}  // namespace e2e

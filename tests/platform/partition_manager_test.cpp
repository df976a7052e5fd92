/*
 * Runs the emulated partition manager from both sides: register sets are sent to it through
 * common::CallPartitionManager, and the core's memory-attribute functions are called to see what
 * reaches it. No test hands the manager to the code it calls, so a live PartitionManager object is
 * what answers for the length of a test. The last test turns the direction round: a loop waits
 * inside its own call to the manager, and Deliver feeds it requests and collects the answers.
 */
#include <gtest/gtest.h>

#include "core/memory_attributes.h"
#include "partition_manager.h"

namespace {

using platform::PartitionManager;

// Registers that are not listed are zero. The manager answers in place, so the returned copy holds
// the reply and no longer the request.
SVC_ARGS Call(std::initializer_list<uint64_t> registers) {
  SVC_ARGS args = {};
  size_t i = 0;
  for (uint64_t r : registers) args.Arg[i++] = r;
  common::CallPartitionManager(&args);
  return args;
}

TEST(PartitionManager, AnswersTheVersionQueryAsConfigured) {
  PartitionManager manager;
  EXPECT_EQ(Call({FFA_VERSION, 0x10000}).Arg[0], 0x00010000u);
  EXPECT_EQ(manager.LastVersionQuery(), 0x10000u);
  manager.SetVersionAnswer(0xFFFFFFFF);
  EXPECT_EQ(Call({FFA_VERSION, 0x10000}).Arg[0], 0xFFFFFFFFu);
  EXPECT_EQ(Call({0x84000099}).Arg[0], platform::FFA_ERROR) << "unknown functions are not supported";
}

TEST(PartitionManager, KeepsAttributesPerPageForTheCoresRequests) {
  PartitionManager manager;
  const uint64_t base = 0x40000000;
  EXPECT_EQ(manager.PageAttributes(base), platform::DEFAULT_PAGE_ATTRIBUTES);
  // 0x2001 bytes are one more than two pages, so the length is rounded up and the pages at 0x1000,
  // 0x2000 and 0x3000 change, while the neighbours on both sides keep 5.
  ASSERT_EQ(core::SetMemoryReadOnly(base + 0x1000, 0x2001), EFI_SUCCESS);  // three pages
  EXPECT_EQ(manager.PageAttributes(base), 5u);
  for (uint64_t page = 1; page <= 3; ++page) EXPECT_EQ(manager.PageAttributes(base + page * 0x1000 + 8), 7u) << page;
  EXPECT_EQ(manager.PageAttributes(base + 0x4000), 5u);
  // Only the middle page loses the no-execute bit: 7 without 4 is 3.
  ASSERT_EQ(core::ClearMemoryNoExecute(base + 0x2000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(manager.PageAttributes(base + 0x2000), 3u);

  UINT32 attributes = 0;
  ASSERT_EQ(core::GetMemoryAttributes(base + 0x2FFF, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 3u);
  EXPECT_EQ(core::SetMemoryAttributes(base, 0, 5), EFI_INVALID_PARAMETER) << "no pages";
  EXPECT_EQ(core::SetMemoryAttributes(base, 0x1000, 0x10), EFI_INVALID_PARAMETER) << "unknown bits";
  // The five core calls above leave seven requests, so one call does not always mean one request.
  EXPECT_EQ(manager.MemoryRequests().size(), 7u);
}

TEST(PartitionManager, RefusesMemoryAttributeRequestsWhenToldTo) {
  PartitionManager manager;
  // The two kinds of refusal reach the core by different routes, and each code must still become
  // its own EFI status: -4 gives not ready, -3 gives access denied.
  manager.RefuseMemoryAttributes(PartitionManager::Refusal::FfaError, -4);
  EXPECT_EQ(core::SetMemoryNoExecute(0x40000000, 0x1000), EFI_NOT_READY);
  manager.RefuseMemoryAttributes(PartitionManager::Refusal::DirectStatus, -3);
  EXPECT_EQ(core::SetMemoryReadWrite(0x40000000, 0x1000), EFI_ACCESS_DENIED);
  manager.RefuseMemoryAttributes(PartitionManager::Refusal::None, 0);
  EXPECT_EQ(core::SetMemoryReadWrite(0x40000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(manager.PageAttributes(0x40000000), 5u);
}

TEST(PartitionManager, RoutesDirectRequestsToTheReceiverEndpoint) {
  PartitionManager manager;
  SVC_ARGS seen = {};
  manager.RegisterEndpoint(4, [&](SVC_ARGS& args) {
    // The handler works on the caller's registers, so the request is copied before the status
    // overwrites Arg[3].
    seen = args;
    args.Arg[3] = static_cast<uint64_t>(-3);
  });
  // Arg[1] packs the sender in the upper 16 bits and the receiver in the lower: 4 means from 0 to
  // 4, and the reply's 0x40000 means from 4 to 0.
  const SVC_ARGS reply = Call({FFA_MSG_SEND_DIRECT_REQ, 4, 0, 0xC4000067, 0x1234, 16, 0x200, 0});
  EXPECT_EQ(seen.Arg[3], 0xC4000067u);
  EXPECT_EQ(seen.Arg[4], 0x1234u);
  EXPECT_EQ(seen.Arg[6], 0x200u);
  EXPECT_EQ(reply.Arg[0], FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(reply.Arg[1], 0x40000u) << "sender and receiver swapped";
  EXPECT_EQ(static_cast<int64_t>(reply.Arg[3]), -3);

  const SVC_ARGS unknown = Call({FFA_MSG_SEND_DIRECT_REQ, 9, 0, 0xC4000066});
  EXPECT_EQ(unknown.Arg[0], platform::FFA_ERROR);
  EXPECT_EQ(static_cast<int32_t>(unknown.Arg[2]), platform::FFA_INVALID_PARAMETERS);
}

TEST(PartitionManager, DeliversRequestsToALoopOnItsThread) {
  PartitionManager manager;
  EXPECT_EQ(manager.Deliver(1, 2, 3), std::nullopt) << "no loop runs yet";
  std::vector<SVC_ARGS> received;
  // A loop that answers each request with the sum of its registers, as the core's loop would
  // answer with a status.
  manager.StartLoop([&received] {
    SVC_ARGS args = {};
    int64_t response = -9;
    for (;;) {
      args = {};
      args.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
      args.Arg[3] = SP_EVENT_COMPLETE;
      args.Arg[4] = static_cast<uint64_t>(response);
      // One call does two jobs: it hands over the answer to the previous request and returns with
      // the next one. The very first answer, -9, therefore belongs to no request and shows up as
      // FirstResponse.
      common::CallPartitionManager(&args);
      // Checked before the registers are stored, or the stop return would count as a third
      // request.
      if (PartitionManager::IsStopReturn(&args)) return;
      received.push_back(args);
      response = static_cast<int64_t>(args.Arg[0] + args.Arg[3] + args.Arg[6]);
    }
  });
  EXPECT_EQ(manager.FirstResponse(), -9);
  EXPECT_EQ(manager.Deliver(100, 20, 3), 123);
  EXPECT_EQ(manager.Deliver(1, 1, 1), 3);
  manager.StopLoop();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Arg[6], 3u);
  EXPECT_EQ(received[0].Arg[1], 0u);
  EXPECT_EQ(manager.Deliver(1, 1, 1), std::nullopt) << "the loop has stopped";
}

}  // namespace

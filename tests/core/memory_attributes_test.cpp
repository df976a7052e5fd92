#include <gtest/gtest.h>

#include <vector>

#include "common/svc_host.h"
#include "core/memory_attributes.h"

namespace {

// A manager that records every request and answers with the configured registers. The FF-A 1.1
// memory-permission calls it records apart and answers as a manager that does not know them,
// unless it serves them.
struct AttributeManager {
  UINT64 answerX0 = FFA_MSG_SEND_DIRECT_RESP;
  UINT64 answerX2 = 0;
  UINT64 answerX3 = 0;
  bool servesMemPerm = false;
  std::vector<SVC_ARGS> requests;
  std::vector<SVC_ARGS> permCalls;
  static void Handle(SVC_ARGS* args, void* context) {
    auto* self = static_cast<AttributeManager*>(context);
    if (args->Arg[0] == FFA_MEM_PERM_GET || args->Arg[0] == FFA_MEM_PERM_SET) {
      self->permCalls.push_back(*args);
      const bool get = args->Arg[0] == FFA_MEM_PERM_GET;
      *args = {};
      args->Arg[0] = self->servesMemPerm ? FFA_SUCCESS_32 : FFA_ERROR_32;
      args->Arg[2] = self->servesMemPerm ? (get ? 5u : 0u) : static_cast<UINT32>(-1);
      return;
    }
    self->requests.push_back(*args);
    *args = {};
    args->Arg[0] = self->answerX0;
    args->Arg[2] = self->answerX2;
    args->Arg[3] = self->answerX3;
  }
};

class MemoryAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetMemoryAttributeCalls();
    common::SetSvcHandler(&AttributeManager::Handle, &manager_);
  }
  void TearDown() override {
    common::SetSvcHandler(nullptr, nullptr);
    core::ResetMemoryAttributeCalls();
  }
  void AnswerDirect(INT64 x3) {
    manager_.answerX0 = FFA_MSG_SEND_DIRECT_RESP;
    manager_.answerX3 = static_cast<UINT64>(x3);
  }
  void AnswerFfaError(INT32 code) {
    manager_.answerX0 = 0x84000060;
    manager_.answerX2 = static_cast<UINT32>(code);
  }
  AttributeManager manager_;
};

TEST_F(MemoryAttributes, RequestsCarryTheDocumentedRegisters) {
  AnswerDirect(0xFFFFFFFF00000005LL);  // only the low word is the result
  UINT32 attributes = 0;
  ASSERT_EQ(core::GetMemoryAttributes(0x40001000, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 5u);
  // 0x1001 bytes is one byte more than a page, hence the count of 2 below. The answer is still low
  // word 5, which a write also takes as success.
  ASSERT_EQ(core::SetMemoryAttributes(0x40002000, 0x1001, 7), EFI_SUCCESS);
  ASSERT_EQ(manager_.requests.size(), 2u);
  const SVC_ARGS& get = manager_.requests[0];
  const SVC_ARGS& set = manager_.requests[1];
  EXPECT_EQ(get.Arg[0], 0xC400006Fu);
  EXPECT_EQ(get.Arg[1], 3u);
  EXPECT_EQ(get.Arg[2], 0u);
  EXPECT_EQ(get.Arg[3], 0xC4000064u);
  EXPECT_EQ(get.Arg[4], 0x40001000u);
  EXPECT_EQ(get.Arg[5], 0u);
  EXPECT_EQ(set.Arg[3], 0xC4000065u);
  EXPECT_EQ(set.Arg[4], 0x40002000u);
  EXPECT_EQ(set.Arg[5], 2u) << "length rounded up to pages";
  EXPECT_EQ(set.Arg[6], 7u);
  EXPECT_EQ(set.Arg[7], 0u);
}

TEST_F(MemoryAttributes, DirectRequestsUntilTheHandOffNamesTheFfa11Calls) {
  // By default, as for a manager that hands over the boot record: never an FF-A 1.1 call, which
  // such a manager may answer by ending the partition.
  UINT32 attributes = 0;
  AnswerDirect(3);
  ASSERT_EQ(core::GetMemoryAttributes(0x40001000, &attributes), EFI_SUCCESS);
  ASSERT_EQ(core::SetMemoryReadWrite(0x40002000, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(manager_.permCalls.empty());
  EXPECT_EQ(manager_.requests.size(), 3u);

  // A manager that refuses the first call: the choice is not made.
  manager_.requests.clear();
  ASSERT_EQ(core::UseFfaMemoryPermissionCalls(), EFI_UNSUPPORTED);
  ASSERT_EQ(manager_.permCalls.size(), 1u);
  EXPECT_EQ(core::GetMemoryAttributes(0x40001000, &attributes), EFI_SUCCESS);
  EXPECT_EQ(manager_.requests.size(), 1u) << "still the direct requests";

  // One that serves them: the first makes the page of the choice read-write and execute-never,
  // and every request after it is an FF-A 1.1 call.
  manager_.servesMemPerm = true;
  manager_.requests.clear();
  manager_.permCalls.clear();
  ASSERT_EQ(core::UseFfaMemoryPermissionCalls(), EFI_SUCCESS);
  ASSERT_EQ(manager_.permCalls.size(), 1u);
  EXPECT_EQ(manager_.permCalls[0].Arg[0], 0xC4000089u);
  EXPECT_EQ(manager_.permCalls[0].Arg[1] % 4096, 0u);
  EXPECT_EQ(manager_.permCalls[0].Arg[2], 1u);
  EXPECT_EQ(manager_.permCalls[0].Arg[3], 5u);
  manager_.permCalls.clear();
  ASSERT_EQ(core::GetMemoryAttributes(0x40001000, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 5u);
  ASSERT_EQ(core::SetMemoryAttributes(0x40002000, 0x1001, 7), EFI_SUCCESS);
  ASSERT_EQ(manager_.permCalls.size(), 2u);
  EXPECT_TRUE(manager_.requests.empty()) << "no direct request to a manager of FF-A boot information";
  const SVC_ARGS& get = manager_.permCalls[0];
  const SVC_ARGS& set = manager_.permCalls[1];
  EXPECT_EQ(get.Arg[0], 0xC4000088u);
  EXPECT_EQ(get.Arg[1], 0x40001000u);
  EXPECT_EQ(set.Arg[0], 0xC4000089u);
  EXPECT_EQ(set.Arg[1], 0x40002000u);
  EXPECT_EQ(set.Arg[2], 2u) << "length rounded up to pages";
  EXPECT_EQ(set.Arg[3], 7u);
  // A refusal is the call's own: no direct request follows it.
  manager_.servesMemPerm = false;
  manager_.permCalls.clear();
  EXPECT_EQ(core::SetMemoryAttributes(0x40002000, 0x1000, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(manager_.permCalls.size(), 1u);
  EXPECT_TRUE(manager_.requests.empty());

  // A new start of the core is back at the direct requests.
  core::ResetMemoryAttributeCalls();
  ASSERT_EQ(core::GetMemoryAttributes(0x40001000, &attributes), EFI_SUCCESS);
  EXPECT_EQ(manager_.requests.size(), 1u);
}

TEST_F(MemoryAttributes, RefusalsMapToStatuses) {
  const struct {
    // Selects the register that carries the code. The two sets of codes differ: -3 means access
    // denied in a direct answer but invalid parameter in an FF-A error.
    bool ffaError;
    INT64 code;
    EFI_STATUS expected;
  } cases[] = {
      {false, -3, EFI_ACCESS_DENIED},  {false, -1, EFI_UNSUPPORTED}, {false, -5, EFI_OUT_OF_RESOURCES},
      {false, -7, EFI_INVALID_PARAMETER}, {false, -2, EFI_INVALID_PARAMETER},
      {true, -8, EFI_ABORTED},         {true, -6, EFI_ACCESS_DENIED}, {true, -4, EFI_NOT_READY},
      {true, -1, EFI_UNSUPPORTED},     {true, -2, EFI_INVALID_PARAMETER}, {true, -3, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    if (c.ffaError) {
      AnswerFfaError(static_cast<INT32>(c.code));
    } else {
      AnswerDirect(c.code);
    }
    // A nonzero start value proves that a failed read stores 0 in its output.
    UINT32 attributes = 99;
    EXPECT_EQ(core::GetMemoryAttributes(0x1000, &attributes), c.expected) << c.code;
    EXPECT_EQ(attributes, 0u);
    EXPECT_EQ(core::SetMemoryAttributes(0x1000, 0x1000, 5), c.expected) << c.code;
  }
}

TEST_F(MemoryAttributes, ChangesReadTheOldValueAndWriteTheNewOne) {
  using Change = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS, UINT64);
  const struct {
    const char* name;
    Change change;
    UINT32 before;
    // Read-write does more than swap the low bits: 3 becomes 5, so bit 2 is set as bit 1 goes,
    // while 2 becomes plain 1.
    UINT32 after;
  } cases[] = {
      {"read-only", core::SetMemoryReadOnly, 1, 3},      {"read-only", core::SetMemoryReadOnly, 5, 7},
      {"no-execute", core::SetMemoryNoExecute, 1, 5},    {"no-execute", core::SetMemoryNoExecute, 3, 7},
      {"execute", core::ClearMemoryNoExecute, 7, 3},     {"execute", core::ClearMemoryNoExecute, 1, 1},
      {"read-write", core::SetMemoryReadWrite, 0, 1},    {"read-write", core::SetMemoryReadWrite, 7, 5},
      {"read-write", core::SetMemoryReadWrite, 3, 5},    {"read-write", core::SetMemoryReadWrite, 2, 1},
  };
  for (const auto& c : cases) {
    // Without this, requests 0 and 1 would still be those of the first case.
    manager_.requests.clear();
    AnswerDirect(c.before);
    ASSERT_EQ(c.change(0x5000, 0x3000), EFI_SUCCESS) << c.name;
    ASSERT_EQ(manager_.requests.size(), 2u);
    EXPECT_EQ(manager_.requests[0].Arg[3], SP_MEMORY_ATTRIBUTES_GET);
    EXPECT_EQ(manager_.requests[1].Arg[5], 3u);
    EXPECT_EQ(manager_.requests[1].Arg[6], c.after) << c.name << " from " << c.before;
  }
}

TEST_F(MemoryAttributes, AFailedReadWritesNothing) {
  AnswerFfaError(-6);
  EXPECT_EQ(core::SetMemoryReadWrite(0x5000, 0x1000), EFI_ACCESS_DENIED);
  // One request means the write was not even attempted after the read failed.
  EXPECT_EQ(manager_.requests.size(), 1u);
}

}  // namespace

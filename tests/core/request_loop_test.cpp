/*
 * Runs the core's request loop on the test's own thread against a scripted manager that stands
 * behind the SVC handler. Each SVC made by the loop delivers a completion, which is recorded, and
 * returns the next queued request in the same argument block. Once the queue is empty the manager
 * returns kStop, the exit hook recognises it, and RunRequestLoop comes back to the test. Requests
 * and event entry results must therefore be queued before the loop is started.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/svc_host.h"
#include "core/core_reset.h"
#include "core/request_loop.h"

namespace {

// Must differ from each request id in use, since the exit hook looks at Arg[0] alone.
constexpr UINT64 kStop = 0x53544F50;

// A manager that answers each completion with the next scripted request, and with kStop when
// the script is over.
struct ScriptedManager {
  std::deque<SVC_ARGS> requests;
  std::vector<SVC_ARGS> completions;
  static void Handle(SVC_ARGS* args, void* context) {
    auto* self = static_cast<ScriptedManager*>(context);
    // The block is both input and output, so the completion has to be copied before the next
    // request overwrites it.
    self->completions.push_back(*args);
    SVC_ARGS next = {};
    next.Arg[0] = kStop;
    if (!self->requests.empty()) {
      next = self->requests.front();
      self->requests.pop_front();
    }
    *args = next;
  }
};

struct EntryCall {
  UINT64 id, cpu, buffer;
};
std::vector<EntryCall> gEntryCalls;
std::deque<EFI_STATUS> gEntryResults;

EFI_STATUS EFIAPI ScriptedEventEntry(UINT64 id, UINT64 cpu, UINT64 buffer) {
  gEntryCalls.push_back({id, cpu, buffer});
  // Taking from an empty deque is undefined, so a test must queue one result for each call it
  // expects.
  const EFI_STATUS status = gEntryResults.front();
  gEntryResults.pop_front();
  return status;
}

class RequestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetCoreRecords();
    gEntryCalls.clear();
    gEntryResults.clear();
    common::SetSvcHandler(&ScriptedManager::Handle, &manager_);
    core::SetRequestLoopExitHook([](const SVC_ARGS* returned) { return returned->Arg[0] == kStop; });
  }
  // The handler holds a pointer to manager_, which dies with the fixture, so it is detached first.
  void TearDown() override {
    common::SetSvcHandler(nullptr, nullptr);
    core::ResetCoreRecords();
  }
  // Takes the buffer before the CPU, the reverse of the event entry's own order.
  void Queue(UINT64 id, UINT64 buffer, UINT64 cpu) {
    SVC_ARGS request = {};
    for (UINT64& word : request.Arg) word = 0xEEEE;  // registers the loop must ignore
    request.Arg[0] = id;
    request.Arg[3] = buffer;
    request.Arg[6] = cpu;
    manager_.requests.push_back(request);
  }
  // The loop's opening completion comes first, so n requests give n + 1 responses.
  std::vector<INT64> Responses() const {
    std::vector<INT64> responses;
    for (const SVC_ARGS& c : manager_.completions) responses.push_back(static_cast<INT64>(c.Arg[4]));
    return responses;
  }
  ScriptedManager manager_;
};

TEST_F(RequestLoop, CompletesEachRequestWithTheMappedStatusOfItsEventEntry) {
  *core::EventEntrySlot() = ScriptedEventEntry;
  const EFI_STATUS results[] = {EFI_SUCCESS,          EFI_WRITE_PROTECTED, EFI_INVALID_PARAMETER,
                                EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED,   EFI_NOT_FOUND};
  for (UINT64 i = 0; i < std::size(results); ++i) {
    gEntryResults.push_back(results[i]);
    Queue(0xC400006F, 0x8000 + i, i);
  }
  core::RunRequestLoop(-7);
  // The leading -7 is the value given to RunRequestLoop; the other six follow the results array,
  // with write-protected and not-found both becoming -1.
  EXPECT_EQ(Responses(), (std::vector<INT64>{-7, 0, -1, -2, -5, -3, -1}));
  ASSERT_EQ(gEntryCalls.size(), std::size(results));
  EXPECT_EQ(gEntryCalls[2].id, 0xC400006Fu);
  EXPECT_EQ(gEntryCalls[2].cpu, 2u);
  EXPECT_EQ(gEntryCalls[2].buffer, 0x8002u);

  const SVC_ARGS& first = manager_.completions.front();
  EXPECT_EQ(first.Arg[0], 0xC4000070u);
  EXPECT_EQ(first.Arg[3], 0xC4000061u);
  EXPECT_EQ(first.Arg[4], 0xFFFFFFFFFFFFFFF9u) << "sign-extended";
  for (int r : {1, 2, 5, 6, 7}) EXPECT_EQ(first.Arg[r], 0u) << r;
  // The request left 0xEEEE in words 1 and 2, so the zeros show that the loop clears them.
  const SVC_ARGS& later = manager_.completions[1];
  EXPECT_EQ(later.Arg[1], 0u);
  EXPECT_EQ(later.Arg[2], 0u);
  EXPECT_EQ(later.Arg[3], 0xC4000061u);
  EXPECT_EQ(later.Arg[5], 0xEEEEu) << "x5-x7 keep what the request left";
}

TEST_F(RequestLoop, AnEmptySlotAnswersNotSupportedWithoutACall) {
  Queue(0xC4000041, 0x9000, 0);
  // A second request shows that the loop goes on after answering -1.
  Queue(0xC4000041, 0x9000, 0);
  core::RunRequestLoop(0);
  EXPECT_EQ(Responses(), (std::vector<INT64>{0, -1, -1}));
  EXPECT_TRUE(gEntryCalls.empty());
}

TEST(ResponseStatus, MapsStatusesToManagerCodes) {
  const struct {
    EFI_STATUS status;
    INT32 response;
  } cases[] = {{EFI_SUCCESS, 0},          {EFI_OUT_OF_RESOURCES, -5}, {EFI_ACCESS_DENIED, -3},
               {EFI_INVALID_PARAMETER, -2}, {EFI_UNSUPPORTED, -1},     {EFI_WRITE_PROTECTED, -1},
               {EFI_WARN_BUFFER_TOO_SMALL, -1}, {EFI_NOT_FOUND, -1}};
  // EFI_SUCCESS alone maps to 0: even a warning, which is not an error status, becomes -1.
  for (const auto& c : cases) EXPECT_EQ(core::ResponseStatusOf(c.status), c.response) << c.status;
}

}  // namespace

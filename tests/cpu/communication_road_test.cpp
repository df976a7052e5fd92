// Messages sent as the normal world sends them: through the non-secure buffer and the core's
// request loop on its own thread, into PartitionCpu, the core's MM entry and the handlers.
#include <gtest/gtest.h>

#include <vector>

#include "common/guid.h"
#include "communicate.h"
#include "cpu/partition_cpu.h"
#include "guids.h"

namespace {

using platform::Communicate;
using platform::CommunicateOptions;
using platform::PartitionManager;
using platform::TestPartition;

const EFI_GUID kEcho = {0xEC40EC40, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the echo handler saw on the loop thread; read by the test after the request completed.
struct EchoSeen {
  int runs = 0;
  std::vector<UINT8> message;
  // Preset to 0, so a test that wants to prove the CPU number arrives has to send from another
  // CPU.
  UINTN cpu = 0;
  UINTN cpuCount = 0;
};
EchoSeen gEcho;
// Set when EchoDriver starts, because the handler is not given the services table and needs it for
// the CPU fields.
EFI_MM_SYSTEM_TABLE* gEchoMmst = nullptr;

// Answers with the message reversed and one byte shorter.
EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  auto* bytes = static_cast<UINT8*>(commBuffer);
  ++gEcho.runs;
  // On entry the size is the length of the message; it is copied before the answer is written over
  // the same bytes.
  gEcho.message.assign(bytes, bytes + *commBufferSize);
  gEcho.cpu = gEchoMmst->CurrentlyExecutingCpu;
  gEcho.cpuCount = gEchoMmst->NumberOfCpus;
  std::vector<UINT8> answer(gEcho.message.rbegin(), gEcho.message.rend());
  // {1, 2, 3, 4} becomes {4, 3, 2, 1} and then {4, 3, 2}. An empty message stays empty, as
  // removing from an empty vector is undefined. The answer is never longer than the message, so it
  // fits in place.
  if (!answer.empty()) answer.pop_back();
  std::copy(answer.begin(), answer.end(), bytes);
  *commBufferSize = answer.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EchoDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  gEchoMmst = mmst;
  EFI_HANDLE handle = nullptr;
  return mmst->MmiHandlerRegister(EchoHandler, &kEcho, &handle);
}

// Takes every page and pool block there is, so the next secure copy cannot be allocated.
EFI_STATUS EFIAPI MemoryHogDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  // Pages go first, so that the pool cannot obtain new ones while its blocks are being used up.
  EFI_PHYSICAL_ADDRESS page = 0;
  while (!EFI_ERROR(mmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page))) {
  }
  // Halving gives 2032, 1016, 508, 254, 127, 63 and 31 bytes; each size is requested until it
  // fails before the next smaller one is tried.
  for (UINTN size = 2048 - 16; size >= 16; size /= 2) {
    VOID* block = nullptr;
    while (!EFI_ERROR(mmst->MmAllocatePool(EfiRuntimeServicesData, size, &block))) {
    }
  }
  // A zero-byte request is the smallest possible. If even that is refused for lack of memory the
  // driver reports success; otherwise its error makes StartWith fail.
  VOID* smallest = nullptr;
  return mmst->MmAllocatePool(EfiRuntimeServicesData, 0, &smallest) == EFI_OUT_OF_RESOURCES ? EFI_SUCCESS
                                                                                          : EFI_DEVICE_ERROR;
}

class CommunicationRoad : public ::testing::Test {
 protected:
  void SetUp() override { gEcho = EchoSeen{}; }
  void StartWith(const std::vector<MM_IMAGE_ENTRY_POINT>& drivers, UINT32 cpuCount = 2) {
    platform::TestPartitionLayout layout;
    layout.CpuCount = cpuCount;
    partition_ = std::make_unique<TestPartition>(manager_, layout);
    ASSERT_EQ(partition_->Start(drivers), EFI_SUCCESS);
    ASSERT_EQ(partition_->FirstResponse(), 0);
    // A driver that failed to start would leave its handler missing and blur what the test shows,
    // so each result must be success.
    for (EFI_STATUS result : partition_->DriverResults()) ASSERT_EQ(result, EFI_SUCCESS);
  }
  // Any failure counts as zero, including a buffer too small for more than eight handles.
  UINTN HandlesWith(const EFI_GUID& protocol) const {
    EFI_HANDLE handles[8] = {};
    UINTN size = sizeof(handles);
    EFI_STATUS status = partition_->Mmst()->MmLocateHandle(ByProtocol, &protocol, nullptr, &size, handles);
    return status == EFI_SUCCESS ? size / sizeof(EFI_HANDLE) : 0;
  }
  PartitionManager manager_;
  // Declared after manager_, which it was built with, so that it is destroyed first.
  std::unique_ptr<TestPartition> partition_;
};

TEST_F(CommunicationRoad, AMessageReachesItsHandlerAndComesBackRewritten) {
  StartWith({cpu::PartitionCpuEntry, EchoDriver});
  CommunicateOptions options;
  options.Cpu = 1;
  options.Offset = 5;

  platform::CommunicateReply reply = Communicate(*partition_, kEcho, {1, 2, 3, 4}, options);

  EXPECT_EQ(reply.Response, 0);
  EXPECT_EQ(gEcho.runs, 1);
  EXPECT_EQ(gEcho.message, (std::vector<UINT8>{1, 2, 3, 4}));
  EXPECT_EQ(gEcho.cpu, 1u);
  EXPECT_EQ(gEcho.cpuCount, 2u);
  EXPECT_TRUE(reply.HeaderGuid == kEcho);
  EXPECT_EQ(reply.MessageLength, 3u);
  EXPECT_EQ(reply.Message, (std::vector<UINT8>{4, 3, 2}));

  // The same road serves the protocol clients.
  std::vector<uint8_t> body = {9, 8};
  // The reply replaces the body in place: {9, 8} is reversed to {8, 9} and loses its last byte.
  // The CPU seen is now 0, so the value belongs to the request rather than staying from the
  // previous one.
  ASSERT_TRUE(platform::CommunicateThrough(*partition_)(kEcho, body));
  EXPECT_EQ(body, (std::vector<uint8_t>{8}));
  EXPECT_EQ(gEcho.cpu, 0u);
}

TEST_F(CommunicationRoad, PhaseMessagesReachTheCoresOwnHandlers) {
  StartWith({cpu::PartitionCpuEntry});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Communicate(*partition_, EFI_END_OF_DXE_EVENT_GROUP_GUID, {}).Response, 0);
    EXPECT_EQ(Communicate(*partition_, EFI_EVENT_GROUP_READY_TO_BOOT, {0x55}).Response, 0);
    // The second ready-to-lock finds no handler, which the normal world hears as not supported.
    EXPECT_EQ(Communicate(*partition_, EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, {}).Response, i == 0 ? 0 : -1);
  }
  EXPECT_EQ(HandlesWith(EFI_MM_END_OF_DXE_PROTOCOL_GUID), 2u);
  EXPECT_EQ(HandlesWith(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(HandlesWith(EFI_MM_READY_TO_LOCK_PROTOCOL_GUID), 1u);
}

// Each failure of the entry reaches the normal world as the loop's response code.
struct ResponseCase {
  const char* name;
  // Loads the echo driver as well, since without the communication driver no message could reach
  // it.
  bool withCommunicationDriver;
  bool memoryHog;
  CommunicateOptions options;
  std::vector<UINT8> message;
  int64_t expected;
};

class CommunicationResponse : public CommunicationRoad, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(CommunicationResponse, FollowsTheStatusOfTheEventEntry) {
  const ResponseCase& c = GetParam();
  std::vector<MM_IMAGE_ENTRY_POINT> drivers;
  if (c.withCommunicationDriver) drivers = {cpu::PartitionCpuEntry, EchoDriver};
  // The hog has to come last, because drivers started after it would find no memory.
  if (c.memoryHog) drivers.push_back(MemoryHogDriver);
  // With a single CPU, number 1 is already outside the partition.
  StartWith(drivers, 1);
  CommunicateOptions options = c.options;
  // The buffer size is known only once the partition has started, whereas the cases are built
  // earlier, so they carry a marker that is turned into an offset here.
  if (options.Offset == ~uint64_t{0}) options.Offset = partition_->BootInfo().NsBufferSize - 26;

  EXPECT_EQ(Communicate(*partition_, kEcho, c.message, options).Response, c.expected);
  // A refused request must not have reached the handler.
  EXPECT_EQ(gEcho.runs, c.expected == 0 ? 1 : 0);
}

// The length is separate from the message so that a case can claim one byte while passing none.
CommunicateOptions Options(uint64_t functionId, uint64_t cpu = 0, uint64_t offset = 0,
                           std::optional<uint64_t> length = std::nullopt) {
  CommunicateOptions options;
  options.FunctionId = functionId;
  options.Cpu = cpu;
  options.Offset = offset;
  options.MessageLength = length;
  return options;
}

constexpr uint64_t kNearTheEnd = ~uint64_t{0};  // 26 bytes before the end of the buffer

// Both near-the-end cases use the same offset: an empty message is served there, while a claimed
// length of 1 is denied with -3. Each name becomes part of a test name, so it must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommunicationResponse,
    ::testing::Values(
        ResponseCase{"Served", true, false, Options(MM_COMMUNICATE_ID), {1}, 0},
        ResponseCase{"ServedAsDirectRequest", true, false, Options(FFA_MSG_SEND_DIRECT_REQ), {1}, 0},
        ResponseCase{"EmptyMessageAtTheLastPlaceItFits", true, false, Options(MM_COMMUNICATE_ID, 0, kNearTheEnd), {}, 0},
        ResponseCase{"OtherFunctionId", true, false, Options(FFA_VERSION), {1}, -2},
        ResponseCase{"CpuOutsideThePartition", true, false, Options(MM_COMMUNICATE_ID, 1), {1}, -2},
        ResponseCase{"MessageReachingTheBufferEnd", true, false, Options(MM_COMMUNICATE_ID, 0, kNearTheEnd, 1), {},
                     -3},
        ResponseCase{"NoPoolForTheSecureCopy", true, true, Options(MM_COMMUNICATE_ID), {1}, -5},
        ResponseCase{"NoCommunicationDriver", false, false, Options(MM_COMMUNICATE_ID), {1}, -1}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

}  // namespace

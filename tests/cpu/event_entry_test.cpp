#include <cstring>

#include "started_core.h"

namespace {

using cputest::kWindowSize;
using cputest::StartedCore;

const EFI_GUID kService = {0x5E7F1CE0, 0xAAAA, 0xBBBB, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the handler under kService saw, and what it answers with.
struct ServiceHandler {
  int runs = 0;
  // Kept only to compare the address with the window; the copy it points to is released when the
  // request ends.
  UINT8* commBuffer = nullptr;
  UINTN sizeSeen = 0;
  std::vector<UINT8> bodySeen;
  UINTN cpuSeen = 0;
  UINTN cpuCountSeen = 0;
  std::vector<UINT8> reply;  // written over the body; the size becomes its length
  // When false, the handler leaves the body and the size as they came.
  bool answers = false;
};
ServiceHandler gService;

EFI_STATUS EFIAPI Service(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  ++gService.runs;
  gService.commBuffer = static_cast<UINT8*>(commBuffer);
  gService.sizeSeen = *commBufferSize;
  // The bytes are saved here because the buffer no longer exists when the test compares them.
  gService.bodySeen.assign(gService.commBuffer, gService.commBuffer + *commBufferSize);
  gService.cpuSeen = core::gMmst.CurrentlyExecutingCpu;
  gService.cpuCountSeen = core::gMmst.NumberOfCpus;
  if (gService.answers) {
    // Nothing limits the reply here, so a test must choose one that fits the copy: the message
    // length plus one byte.
    std::copy(gService.reply.begin(), gService.reply.end(), gService.commBuffer);
    *commBufferSize = gService.reply.size();
  }
  return EFI_UNSUPPORTED;  // a handler's own status never becomes the request's
}

class EventEntry : public StartedCore {
 protected:
  void SetUp() override {
    StartedCore::SetUp();
    gService = ServiceHandler{};
    ASSERT_EQ(StartCpu(), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core::gMmst.MmiHandlerRegister(Service, &kService, &handle), EFI_SUCCESS);
  }
  bool InsideWindow(const UINT8* p) const {
    // The range is half open: WindowEnd is the first address outside.
    return reinterpret_cast<UINT64>(p) >= WindowBase() && reinterpret_cast<UINT64>(p) < WindowEnd();
  }
};

TEST_F(EventEntry, AMessageGoesTheWholeRoadAndComesBackWithTheHandlersChanges) {
  for (UINT64 eventId : {MM_COMMUNICATE_ID, FFA_MSG_SEND_DIRECT_REQ}) {
    SCOPED_TRACE(eventId);
    // Both event ids must behave alike, so each round starts from a fresh record and expects
    // exactly one run.
    gService = ServiceHandler{};
    gService.answers = true;
    gService.reply = {0xAA, 0xBB, 0xCC};
    const UINT64 buffer = WindowBase() + 3;  // no alignment is required
    const std::vector<UINT8> body = {1, 2, 3, 4, 5, 6, 7, 8};
    PlaceMessage(buffer, kService, body.size(), body);
    // The header takes 24 bytes, 16 for the GUID and 8 for MessageLength. With a body of 8, the
    // copy covers 24 + 8 + 1 = 33 bytes, offsets 0 to 32, so after[0] at offset 32 is its last
    // byte and after[1] lies just outside.
    UINT8* after = reinterpret_cast<UINT8*>(buffer) + 24 + body.size();
    after[0] = 0xEE;  // the one extra byte copied in and out
    after[1] = 0xE1;  // beyond the copy

    EXPECT_EQ(Deliver(eventId, 1, buffer), EFI_SUCCESS);

    EXPECT_EQ(gService.runs, 1);
    EXPECT_FALSE(InsideWindow(gService.commBuffer)) << "handlers work on the secure copy";
    EXPECT_EQ(gService.sizeSeen, body.size());
    EXPECT_EQ(gService.bodySeen, body);
    EXPECT_EQ(gService.cpuSeen, 1u);
    EXPECT_EQ(gService.cpuCountSeen, cputest::kCpuCount);
    EXPECT_EQ(MessageLengthAt(buffer), 3u);
    const UINT8* data = reinterpret_cast<const UINT8*>(buffer) + 24;
    // The reply replaces three bytes; the other five keep their values although the new length is
    // only 3.
    EXPECT_EQ(std::vector<UINT8>(data, data + 8), (std::vector<UINT8>{0xAA, 0xBB, 0xCC, 4, 5, 6, 7, 8}));
    EXPECT_EQ(after[0], 0xEE);
    EXPECT_EQ(after[1], 0xE1);
  }
}

TEST_F(EventEntry, AnEmptyMessageCopiesTheHeaderAndOneDataByte) {
  // A length of 0 still gives a copy of 24 + 0 + 1 = 25 bytes, so a one-byte reply fits although
  // the handler is told a size of 0.
  gService.answers = true;
  PlaceMessage(WindowBase(), kService, 0, {0x42});
  WindowBytes()[24] = 0x42;
  WindowBytes()[25] = 0x99;
  // The handler rewrites the single Data byte it is pointed at.
  gService.reply = {0x5A};

  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_SUCCESS);
  EXPECT_EQ(gService.sizeSeen, 0u);
  EXPECT_EQ(MessageLengthAt(WindowBase()), 1u) << "the handler's new length goes back";
  EXPECT_EQ(WindowBytes()[24], 0x5A);
  EXPECT_EQ(WindowBytes()[25], 0x99) << "only 25 bytes come back";
}

TEST_F(EventEntry, AMessageForNoHandlerFailsAndComesBackUnchanged) {
  const EFI_GUID nobody = {0x0B0D0000, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  PlaceMessage(WindowBase(), nobody, 16, std::vector<UINT8>(16, 0x33));
  const std::vector<UINT8> before(WindowBytes(), WindowBytes() + kWindowSize);
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_NOT_FOUND) << "an untouched buffer is no answer";
  EXPECT_EQ(std::vector<UINT8>(WindowBytes(), WindowBytes() + kWindowSize), before);
  EXPECT_EQ(gService.runs, 0);
}

TEST_F(EventEntry, TheSecureCopyIsReleasedAndForgottenAfterEveryRequest) {
  PlaceMessage(WindowBase(), kService, 100);
  ASSERT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_SUCCESS);  // splits pool pages once
  const auto pool = PoolSnapshot();
  // The second request names the other CPU, so the loop below looks at two table entries that have
  // both been used.
  ASSERT_EQ(Deliver(MM_COMMUNICATE_ID, 1, WindowBase()), EFI_SUCCESS);
  EXPECT_EQ(PoolSnapshot(), pool);
  // Outside a request the root handler finds no copy for any CPU.
  for (UINTN cpuNumber : {0u, 1u}) {
    core::gMmst.CurrentlyExecutingCpu = cpuNumber;
    EXPECT_EQ(cpu::CommunicationRootHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  }
  // The table has entries 0 and 1, so index 2 is the first one past its end.
  core::gMmst.CurrentlyExecutingCpu = cputest::kCpuCount;
  EXPECT_EQ(cpu::CommunicationRootHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

// Where a message may lie: Offset from the window base (negative: before it), MessageLength.
struct WindowCase {
  const char* name;
  INT64 offset;
  UINT64 messageLength;
  EFI_STATUS expected;
};

class EventEntryWindow : public EventEntry, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(EventEntryWindow, ChecksTheMessageAgainstTheWindowAtItsExactEdges) {
  const WindowCase& c = GetParam();
  // A negative offset converts to unsigned and wraps, so -1 gives the address one byte before the
  // window.
  const UINT64 buffer = WindowBase() + c.offset;
  // Only the header fields are placed, and only when they lie in the partition memory.
  if (c.offset >= -24 && c.offset + 24 <= static_cast<INT64>(kWindowSize)) PlaceMessage(buffer, kService, c.messageLength);
  const auto pool = PoolSnapshot();
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, buffer), c.expected);
  EXPECT_EQ(gService.runs, c.expected == EFI_SUCCESS ? 1 : 0);
  // Only refusals are compared, because an accepted first request may split pool pages and change
  // the counts even though its copy goes back.
  if (c.expected != EFI_SUCCESS) {
    EXPECT_EQ(PoolSnapshot(), pool) << "a refused message allocates nothing";
  }
}

constexpr INT64 kEnd = static_cast<INT64>(kWindowSize);

// A message is accepted when offset + 25 + length stays below the window size of 8192. An empty
// message at 8166 reaches 8191 and passes; at 8167 it reaches 8192 and is refused. A header that
// does not fit gives EFI_INVALID_PARAMETER, while a bad length or a start before the window gives
// EFI_ACCESS_DENIED. The wrapping lengths are built around the same sum: 2^64 - 25 plus 25 is 0,
// which an unchecked addition would take for a tiny message.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventEntryWindow,
    ::testing::Values(
        WindowCase{"OneByteBeforeTheWindow", -1, 0, EFI_ACCESS_DENIED},
        WindowCase{"HeaderEndsAtTheWindowEnd", kEnd - 25, 0, EFI_INVALID_PARAMETER},
        WindowCase{"StartsPastTheWindow", kEnd + 64, 0, EFI_INVALID_PARAMETER},
        WindowCase{"EmptyMessage26BytesBeforeTheEnd", kEnd - 26, 0, EFI_SUCCESS},
        WindowCase{"OneByteMessage26BytesBeforeTheEnd", kEnd - 26, 1, EFI_ACCESS_DENIED},
        WindowCase{"LastCopiedByteIsTheWindowsLastByte", 0, kWindowSize - 25, EFI_ACCESS_DENIED},
        WindowCase{"LastCopiedByteIsOneBeforeTheLast", 0, kWindowSize - 26, EFI_SUCCESS},
        WindowCase{"LengthThatWrapsToZero", 0, ~UINT64{0} - 24, EFI_ACCESS_DENIED},
        WindowCase{"LengthThatWrapsPastZero", 0, ~UINT64{0}, EFI_ACCESS_DENIED},
        WindowCase{"LengthJustBelowWrapping", 0, ~UINT64{0} - 25, EFI_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(EventEntry, AddressesNearTheTopOfMemoryAreRefusedWithoutReadingThem) {
  // Address + 25 wraps around zero; a wrapping check would read the header at this address.
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, ~UINT64{0} - 7), EFI_INVALID_PARAMETER);
  // From the highest address the same sum comes to 24, far below the window's end.
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, ~UINT64{0}), EFI_INVALID_PARAMETER);
}

struct RefusedRequest {
  const char* name;
  UINT64 eventId;
  UINT64 cpuNumber;
  bool nullBuffer;
};

class EventEntryRefusal : public EventEntry, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(EventEntryRefusal, IsRefusedBeforeAnythingIsWritten) {
  const RefusedRequest& c = GetParam();
  PlaceMessage(WindowBase(), kService, 8);
  ASSERT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_SUCCESS);  // splits pool pages once
  // The request above has already run the handler once.
  gService.runs = 0;
  const auto pool = PoolSnapshot();
  const std::vector<UINT8> window(WindowBytes(), WindowBytes() + kWindowSize);
  // Neither 77 nor 78 is possible with two CPUs, so a write of real values before the refusal
  // would show.
  core::gMmst.CurrentlyExecutingCpu = 77;
  core::gMmst.NumberOfCpus = 78;

  // The message in the window is still valid, so the one bad argument is the only reason to
  // refuse.
  EXPECT_EQ(Deliver(c.eventId, c.cpuNumber, c.nullBuffer ? 0 : WindowBase()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::gMmst.CurrentlyExecutingCpu, 77u);
  EXPECT_EQ(core::gMmst.NumberOfCpus, 78u);
  EXPECT_EQ(PoolSnapshot(), pool);
  EXPECT_EQ(std::vector<UINT8>(WindowBytes(), WindowBytes() + kWindowSize), window);
  EXPECT_EQ(gService.runs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventEntryRefusal,
    ::testing::Values(RefusedRequest{"OtherEventId", 0xC4000070, 0, false},
                      RefusedRequest{"NullBuffer", MM_COMMUNICATE_ID, 0, true},
                      RefusedRequest{"CpuNumberAtTheTableSize", MM_COMMUNICATE_ID, cputest::kCpuCount, false},
                      RefusedRequest{"CpuNumberFarOutside", FFA_MSG_SEND_DIRECT_REQ, ~UINT64{0}, false}),
    [](const ::testing::TestParamInfo<RefusedRequest>& info) { return info.param.name; });

// Fails without freeing anything, so the copy stays allocated and only the table can be checked
// afterwards.
EFI_STATUS EFIAPI RefuseFree(VOID*) { return EFI_INVALID_PARAMETER; }

TEST_F(EventEntry, AFailedReleaseIsReportedAndLeavesNoCopyInTheTable) {
  PlaceMessage(WindowBase(), kService, 8);
  const EFI_FREE_POOL free = core::gMmst.MmFreePool;
  core::gMmst.MmFreePool = RefuseFree;
  // The caller gets EFI_OUT_OF_RESOURCES rather than the status of the failed free, and gets it
  // although the handler has already run.
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_OUT_OF_RESOURCES);
  core::gMmst.MmFreePool = free;
  EXPECT_EQ(gService.runs, 1);
  // CPU 0 made the request, so its table entry is the one that must be empty.
  core::gMmst.CurrentlyExecutingCpu = 0;
  EXPECT_EQ(cpu::CommunicationRootHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

// The normal world may rewrite MessageLength after it was checked. The pool allocation that
// comes between the check and the copy stands in for that moment: it rewrites the field in the
// non-secure buffer before it allocates.
struct RewritingPool {
  // The members are static because the services table holds a plain function pointer with no room
  // for an object. The real allocator must be stored here before Allocate is installed, since
  // Allocate calls it without a check.
  static inline EFI_ALLOCATE_POOL real = nullptr;
  static inline UINT8* field = nullptr;
  static inline UINT64 value = 0;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (field != nullptr) std::memcpy(field, &value, sizeof(value));
    return real(type, size, buffer);
  }
};

TEST_F(EventEntry, AMessageLengthChangedAfterTheCheckNeverReachesAHandler) {
  PlaceMessage(WindowBase(), kService, 8);
  RewritingPool::real = core::gMmst.MmAllocatePool;
  RewritingPool::field = WindowBytes() + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength);
  // 2^40 bytes is far beyond the 8 KiB window, so using the rewritten length anywhere would be
  // plain to see.
  RewritingPool::value = UINT64{1} << 40;
  core::gMmst.MmAllocatePool = RewritingPool::Allocate;

  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_SUCCESS);
  core::gMmst.MmAllocatePool = RewritingPool::real;
  EXPECT_EQ(gService.runs, 1);
  EXPECT_EQ(gService.sizeSeen, 8u) << "the handler is told the checked length";
  // The window field held 2^40 during the request, so reading 8 here means the checked length was
  // written back over it.
  EXPECT_EQ(MessageLengthAt(WindowBase()), 8u) << "and the checked length is what comes back";
}

TEST_F(StartedCore, WithoutACoreEntryARequestIsUnsupportedAndItsCopyReleased) {
  // SetUp has already started a core with the notification. Its memory is freed first because
  // StartCore overwrites memory_ with a new block.
  TearDown();
  StartCore(cputest::MmEntryNotification::Missing);
  ASSERT_EQ(StartCpu(), EFI_SUCCESS);
  PlaceMessage(WindowBase(), kService, 8);
  // The request passes the entry's checks and gets its copy; it fails only because no core entry
  // was ever registered to take it.
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 0, WindowBase()), EFI_UNSUPPORTED);  // splits pool pages once
  const auto pool = PoolSnapshot();
  EXPECT_EQ(Deliver(MM_COMMUNICATE_ID, 1, WindowBase()), EFI_UNSUPPORTED);
  EXPECT_EQ(PoolSnapshot(), pool);
  EXPECT_EQ(cpu::CommunicationRootHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

}  // namespace

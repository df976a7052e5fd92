#include "calls.h"

#include <cstring>

#include "channel_protocol.h"
#include "frames.h"
#include "layout.h"
#include "page_map.h"
#include "report.h"
#include "rpmb_storage_request.h"
#include "state.h"
#include "svc.h"

namespace testmanager {

namespace {

constexpr std::uint64_t FFA_ERROR = 0x84000060;
// The codes are cut to 32 bits, so x2 holds 0x00000000FFFFFFFF for -1. Results of direct responses
// are sign-extended to the whole of x3 instead.
constexpr std::uint64_t FFA_ERROR_NOT_SUPPORTED = static_cast<std::uint32_t>(-1);
constexpr std::uint64_t FFA_ERROR_INVALID_PARAMETERS = static_cast<std::uint32_t>(-2);
constexpr std::uint64_t FFA_VERSION_1_0 = 0x00010000;
constexpr std::uint16_t kManagerEndpoint = 3;
constexpr std::int64_t kInvalidParameter = -2;
constexpr std::int64_t kNotSupported = -1;

// What the normal world's buffer held when the host last saw it.
alignas(16) std::uint8_t gNsSeen[NS_BUFFER_SIZE];
// The pattern the host looks for in partition memory.
alignas(16) std::uint8_t gPattern[64 * 1024];

// Clears the request registers before filling in the reply, so callers must have read every
// argument they still need. From goes into bits 31:16 and To into bits 15:0: endpoint 3 answering
// endpoint 0 gives 0x30000.
void DirectResponse(std::uint64_t* X, std::uint16_t From, std::uint16_t To, std::int64_t Result) {
  for (int i = 0; i < 8; ++i) X[i] = 0;
  X[0] = FFA_MSG_SEND_DIRECT_RESP;
  X[1] = (static_cast<std::uint64_t>(From) << 16) | To;
  X[3] = static_cast<std::uint64_t>(Result);
}

void FfaError(std::uint64_t* X, std::uint64_t Code) {
  for (int i = 0; i < 8; ++i) X[i] = 0;
  X[0] = FFA_ERROR;
  X[2] = Code;
}

void MemoryAttributes(std::uint64_t* X, std::uint16_t Sender) {
  const std::uint64_t base = X[4];
  if (X[3] == SP_MEMORY_ATTRIBUTES_GET) {
    ++gState.AttributeGets;
    if (!InPartition(base, 1)) return DirectResponse(X, kManagerEndpoint, Sender, kInvalidParameter);
    return DirectResponse(X, kManagerEndpoint, Sender, AttributesOf(*PageEntry(base)));
  }
  if (X[3] != SP_MEMORY_ATTRIBUTES_SET) return DirectResponse(X, kManagerEndpoint, Sender, kNotSupported);
  ++gState.AttributeSets;
  // The count is bounded by the partition's size before it is multiplied, because a huge count
  // could wrap pages * PAGE_SIZE to a small number and pass the range check.
  const std::uint64_t pages = X[5];
  // Rounding down does not add a page: a base in the middle of a page with a count of 1 changes
  // just the page that contains it.
  const std::uint64_t start = base & ~(PAGE_SIZE - 1);
  // Only whole pages of the partition's own memory.
  if (pages == 0 || pages > (gState.Limit - PARTITION_MEMORY_BASE) / PAGE_SIZE || !InPartition(start, pages * PAGE_SIZE) ||
      !SetAttributes(start, pages, X[6])) {
    return DirectResponse(X, kManagerEndpoint, Sender, kInvalidParameter);
  }
  DirectResponse(X, kManagerEndpoint, Sender, 0);
}

// The FF-A 1.1 memory-permission calls, served (with the same checks and effects as the direct
// requests) only by the manager of the FF-A hand-off, which has no endpoint 3.
void MemoryPermissions(std::uint64_t* X) {
  const bool get = X[0] == FFA_MEM_PERM_GET;
  const std::uint64_t base = X[1];
  get ? ++gState.AttributeGets : ++gState.AttributeSets;
  if (get) {
    if (!InPartition(base, 1)) return FfaError(X, FFA_ERROR_INVALID_PARAMETERS);
    const std::uint32_t attributes = AttributesOf(*PageEntry(base));
    for (int i = 0; i < 8; ++i) X[i] = 0;
    X[0] = FFA_SUCCESS_32;
    X[2] = attributes;
    return;
  }
  const std::uint64_t pages = X[2];
  const std::uint64_t start = base & ~(PAGE_SIZE - 1);
  if (pages == 0 || pages > (gState.Limit - PARTITION_MEMORY_BASE) / PAGE_SIZE || !InPartition(start, pages * PAGE_SIZE) ||
      !SetAttributes(start, pages, X[3])) {
    return FfaError(X, FFA_ERROR_INVALID_PARAMETERS);
  }
  for (int i = 0; i < 8; ++i) X[i] = 0;
  X[0] = FFA_SUCCESS_32;
}

// The storage service at endpoint 4: the host's store reads and writes the partition's buffer.
void RpmbService(std::uint64_t* X, std::uint16_t Sender) {
  const std::uint64_t service = X[3], buffer = X[4], length = X[5], offset = X[6];
  const bool write = service == RPMB_SERVICE_WRITE;
  if (service != RPMB_SERVICE_READ && !write) {
    return DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, RPMB_REPLY_NOT_SUPPORTED);
  }
  // The service moves data only to and from the partition's own memory, and no more than a frame
  // carries.
  if (!InPartition(buffer, length) || length > FRAME_MAX_PAYLOAD - sizeof(RpmbPayload)) {
    return DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, RPMB_REPLY_INVALID_PARAMETER);
  }
  // Counted only after the checks, so refused requests do not show up in the totals sent with
  // FRAME_BOOTED. The attribute counters, by contrast, include refused calls.
  write ? ++gState.RpmbWrites : ++gState.RpmbReads;
  // The payload has Offset before Length, the reverse of their order in x5 and x6.
  const RpmbPayload request = {service, offset, length};
  if (!Send(FRAME_RPMB, &request, sizeof(request), reinterpret_cast<const void*>(buffer),
            write ? static_cast<std::uint32_t>(length) : 0)) {
    HostGone();
  }
  FrameHeader header;
  std::int64_t reply = 0;
  if (!Receive(&header) || header.Type != FRAME_RPMB_REPLY || header.Length < sizeof(reply) ||
      !ReceiveBytes(&reply, sizeof(reply))) {
    HostGone();
  }
  // A successful read of 0x1000 bytes arrives with a frame length of 0x1008: 8 for the reply, and
  // a rest of 0x1000 that goes straight into the partition's buffer.
  std::uint64_t rest = header.Length - sizeof(reply);
  if (!write && reply == RPMB_REPLY_SUCCESS && rest == length) {
    if (!ReceiveBytes(reinterpret_cast<void*>(buffer), length)) HostGone();
    rest = 0;
  }
  // Unused payload has to be drained, or the next Receive would take those bytes for a frame
  // header.
  if (!Skip(rest)) HostGone();
  DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, reply);
}

// Sends one span that covers all differences, including unchanged bytes between them: if bytes 3
// and 10 differ, lo is 3, hi is 11 and 8 bytes travel. Without a difference both stay 0 and the
// frame carries no buffer bytes.
void SendNsChanges(std::int64_t Response) {
  const auto* ns = reinterpret_cast<const std::uint8_t*>(NS_BUFFER_BASE);
  std::uint32_t lo = 0, hi = 0;
  for (std::uint32_t i = 0; i < NS_BUFFER_SIZE; ++i) {
    if (ns[i] != gNsSeen[i]) {
      // hi is at least 1 after the first difference, so 0 means that none has been found yet.
      if (hi == 0) lo = i;
      hi = i + 1;
    }
  }
  if (hi > lo) std::memcpy(gNsSeen + lo, ns + lo, hi - lo);
  const CompletePayload complete = {Response, lo, hi};
  if (!Send(FRAME_COMPLETE, &complete, sizeof(complete), ns + lo, hi - lo)) HostGone();
}

// The first page of the partition's memory that EL0 can read and that starts with the pattern
// (the host looks up where the mirror of its store lies).
void Find(std::uint32_t Length) {
  // Zero doubles as the loop's "not found yet" and the answer for no match, which also covers a
  // pattern too long for gPattern.
  std::uint64_t found = 0;
  if (Length > sizeof(gPattern)) {
    if (!Skip(Length)) HostGone();
  } else {
    if (!ReceiveBytes(gPattern, Length)) HostGone();
    for (std::uint64_t at = PARTITION_MEMORY_BASE; at + Length <= gState.Limit && found == 0; at += PAGE_SIZE) {
      // Access is tested first so that memcmp does not start on a page without access.
      if ((AttributesOf(*PageEntry(at)) & SP_MEMORY_ACCESS_MASK) != SP_MEMORY_ACCESS_NONE &&
          std::memcmp(reinterpret_cast<const void*>(at), gPattern, Length) == 0) {
        found = at;
      }
    }
  }
  if (!Send(FRAME_FOUND, &found, sizeof(found))) HostGone();
}

void Measure() {
  MeasuredPayload measured = {0, PER_CPU_STACK_SIZE, 0, HEAP_SIZE / PAGE_SIZE};
  const auto* stack = reinterpret_cast<const std::uint64_t*>(gState.StackBase);
  for (std::uint64_t i = 0; i < PER_CPU_STACK_SIZE / 8; ++i) {
    if (stack[i] != 0) {
      measured.StackBytesUsed = PER_CPU_STACK_SIZE - i * 8;
      break;
    }
  }
  for (std::uint64_t page = 0; page < measured.HeapPages; ++page) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(gState.HeapBase + page * PAGE_SIZE);
    for (std::uint64_t i = 0; i < PAGE_SIZE / 8; ++i) {
      if (words[i] != 0) {
        ++measured.HeapPagesTouched;
        break;
      }
    }
  }
  if (!Send(FRAME_MEASURED, &measured, sizeof(measured))) HostGone();
}

// The core completed a request (or its start-up): tell the host, wait for the next request.
void Completion(std::uint64_t* X) {
  const std::int64_t response = static_cast<std::int64_t>(X[4]);
  CheckNoWritableCode();
  if (!gState.Booted) {
    gState.Booted = true;
    const BootedPayload booted = {response, PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE,
                                  NS_BUFFER_BASE, NS_BUFFER_SIZE, gState.Calls, gState.AttributeGets,
                                  gState.AttributeSets, gState.RpmbReads, gState.RpmbWrites};
    if (!Send(FRAME_BOOTED, &booted, sizeof(booted))) HostGone();
  } else {
    SendNsChanges(response);
  }
  for (;;) {
    FrameHeader header;
    if (!Receive(&header)) HostGone();
    if (header.Type == FRAME_FIND) {
      Find(header.Length);
      continue;
    }
    if (header.Type == FRAME_MEASURE) {
      if (header.Length != 0) HostGone();
      Measure();
      continue;
    }
    DeliverPayload deliver;
    if (header.Type != FRAME_DELIVER || header.Length < sizeof(deliver) || !ReceiveBytes(&deliver, sizeof(deliver))) {
      HostGone();
    }
    const std::uint64_t bytes = header.Length - sizeof(deliver);
    if (deliver.Hi > NS_BUFFER_SIZE || deliver.Lo > deliver.Hi || bytes != deliver.Hi - deliver.Lo) HostGone();
    auto* ns = reinterpret_cast<std::uint8_t*>(NS_BUFFER_BASE);
    if (!ReceiveBytes(ns + deliver.Lo, bytes)) HostGone();
    std::memcpy(gNsSeen + deliver.Lo, ns + deliver.Lo, bytes);
    for (int i = 0; i < 8; ++i) X[i] = 0;
    X[0] = deliver.X0;
    X[3] = deliver.X3;
    X[6] = deliver.X6;
    return;
  }
}

// A call this manager does not serve.
void NotServed(std::uint64_t* X) {
  if ((gState.Flags & CONFIG_STOP_AT_UNKNOWN_CALL) != 0) {
    Report().Add("the partition made a call the manager does not serve: ").Hex(X[0]).Stop(5);
  }
  FfaError(X, FFA_ERROR_NOT_SUPPORTED);
}

}  // namespace

void ServeCall(std::uint64_t* X) {
  ++gState.Calls;
  const std::uint16_t receiver = static_cast<std::uint16_t>(X[1] & 0xFFFF);
  const std::uint16_t sender = static_cast<std::uint16_t>((X[1] >> 16) & 0xFFFF);
  switch (X[0]) {
    case FFA_VERSION:
      for (int i = 0; i < 8; ++i) X[i] = 0;
      X[0] = FFA_VERSION_1_0;
      return;
    case FFA_MSG_SEND_DIRECT_RESP:
      if (X[3] == SP_EVENT_COMPLETE) return Completion(X);
      return FfaError(X, FFA_ERROR_NOT_SUPPORTED);
    case FFA_MEM_PERM_GET:
    case FFA_MEM_PERM_SET:
      if ((gState.Flags & CONFIG_FFA_BOOT_INFO) != 0) return MemoryPermissions(X);
      return NotServed(X);
    case FFA_MSG_SEND_DIRECT_REQ:
      if (receiver == kManagerEndpoint && (gState.Flags & CONFIG_FFA_BOOT_INFO) == 0) return MemoryAttributes(X, sender);
      if (receiver == RPMB_SERVICE_ENDPOINT_ID) return RpmbService(X, sender);
      return FfaError(X, FFA_ERROR_INVALID_PARAMETERS);
    default:
      return NotServed(X);
  }
}

}  // namespace testmanager

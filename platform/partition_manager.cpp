#include "partition_manager.h"

#include <chrono>

#include "common/svc_host.h"

namespace platform {

namespace {

// What the loop's wait returns when the test ends it: no FF-A function has this identifier.
constexpr uint64_t kStopMarker = 0x53544F50;
// Applies to each wait separately, so Deliver, which waits twice, can block for about twice this
// long.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr uint64_t kPageShift = 12;
constexpr uint32_t kKnownAttributeBits = SP_MEMORY_ACCESS_MASK | SP_MEMORY_EXECUTE_NEVER;

// x1 packs both endpoints: 0x80010004 means sender 0x8001 and receiver 4.
uint16_t Receiver(const SVC_ARGS& args) { return static_cast<uint16_t>(args.Arg[1] & 0xFFFF); }
uint16_t Sender(const SVC_ARGS& args) { return static_cast<uint16_t>((args.Arg[1] >> 16) & 0xFFFF); }

// Clears the registers, so a caller must read what it needs from the request first. The cast keeps
// the code in the low 32 bits: -1 is returned as 0xFFFFFFFF, not sign-extended.
void AnswerFfaError(SVC_ARGS& args, int32_t code) {
  args = {};
  args.Arg[0] = FFA_ERROR;
  args.Arg[2] = static_cast<uint32_t>(code);
}

// Unlike the error code above, the status fills all 64 bits, so -2 stays negative when x3 is read
// as a signed number.
void AnswerDirect(SVC_ARGS& args, uint16_t from, uint16_t to, int64_t x3) {
  args = {};
  args.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
  args.Arg[1] = (static_cast<uint64_t>(from) << 16) | to;
  args.Arg[3] = static_cast<uint64_t>(x3);
}

}  // namespace

PartitionManager::PartitionManager() { common::SetSvcHandler(&PartitionManager::Dispatch, this); }

PartitionManager::~PartitionManager() {
  // The loop thread is joined before the handler is removed, because the loop may still make
  // supervisor calls until it ends.
  StopLoop();
  common::SetSvcHandler(nullptr, nullptr);
}

void PartitionManager::SetVersionAnswer(uint64_t answer) {
  std::lock_guard lock(stateMutex_);
  versionAnswer_ = answer;
}

std::optional<uint64_t> PartitionManager::LastVersionQuery() const {
  std::lock_guard lock(stateMutex_);
  return lastVersionQuery_;
}

uint32_t PartitionManager::PageAttributes(uint64_t address) const {
  std::lock_guard lock(stateMutex_);
  auto found = pageAttributes_.find(address >> kPageShift);
  return found == pageAttributes_.end() ? DEFAULT_PAGE_ATTRIBUTES : found->second;
}

// Writes the map directly: the request is neither recorded in memoryRequests_ nor shown to the
// observer. A base of 0x2000 with 2 pages changes page numbers 2 and 3.
void PartitionManager::SetPageAttributes(uint64_t base, uint64_t pages, uint32_t attributes) {
  std::lock_guard lock(stateMutex_);
  for (uint64_t page = base >> kPageShift, end = page + pages; page < end; ++page) pageAttributes_[page] = attributes;
}

void PartitionManager::RefuseMemoryAttributes(Refusal how, int32_t code) {
  std::lock_guard lock(stateMutex_);
  refusal_ = how;
  refusalCode_ = code;
}

std::vector<SVC_ARGS> PartitionManager::MemoryRequests() const {
  std::lock_guard lock(stateMutex_);
  return memoryRequests_;
}

void PartitionManager::RegisterEndpoint(uint16_t id, EndpointHandler handler) {
  std::lock_guard lock(stateMutex_);
  endpoints_[id] = std::move(handler);
}

void PartitionManager::SetAttributeObserver(AttributeObserver observer) {
  std::lock_guard lock(stateMutex_);
  attributeObserver_ = std::move(observer);
}

void PartitionManager::Dispatch(SVC_ARGS* args, void* context) { static_cast<PartitionManager*>(context)->Handle(*args); }

void PartitionManager::Handle(SVC_ARGS& args) {
  switch (args.Arg[0]) {
    case FFA_VERSION: {
      std::lock_guard lock(stateMutex_);
      lastVersionQuery_ = args.Arg[1];
      args = {};
      args.Arg[0] = versionAnswer_;
      return;
    }
    case FFA_MSG_SEND_DIRECT_RESP:
      if (args.Arg[3] == SP_EVENT_COMPLETE) {
        HandleCompletion(args);
        return;
      }
      break;
    case FFA_MSG_SEND_DIRECT_REQ:
      HandleDirectRequest(args);
      return;
    case FFA_MEM_PERM_GET:
    case FFA_MEM_PERM_SET:
      HandleMemoryPermissions(args);
      return;
    default:
      break;
  }
  AnswerFfaError(args, FFA_NOT_SUPPORTED);
}

void PartitionManager::HandleDirectRequest(SVC_ARGS& args) {
  const uint16_t receiver = Receiver(args);
  const uint16_t sender = Sender(args);
  if (receiver == MANAGER_ENDPOINT) {
    HandleMemoryAttributes(args);
    return;
  }
  // The copy keeps the handler alive during the call even if RegisterEndpoint replaces its entry
  // meanwhile.
  EndpointHandler handler;
  {
    std::lock_guard lock(stateMutex_);
    auto found = endpoints_.find(receiver);
    if (found != endpoints_.end()) handler = found->second;
  }
  if (!handler) {
    AnswerFfaError(args, FFA_INVALID_PARAMETERS);
    return;
  }
  // The handler runs without the lock: it may call back into the manager.
  handler(args);
  // Uses the endpoints read before the call, since the handler may have overwritten x1. A request
  // with x1 = 0x80010004 is answered with 0x00048001.
  if (args.Arg[0] == FFA_MSG_SEND_DIRECT_REQ) {
    args.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
    args.Arg[1] = (static_cast<uint64_t>(receiver) << 16) | sender;
  }
}

void PartitionManager::HandleMemoryAttributes(SVC_ARGS& args) {
  std::lock_guard lock(stateMutex_);
  // Recorded before the refusal is looked at, so refused requests show up in MemoryRequests too.
  memoryRequests_.push_back(args);
  const uint16_t sender = Sender(args);
  if (refusal_ == Refusal::FfaError) return AnswerFfaError(args, refusalCode_);
  if (refusal_ == Refusal::DirectStatus) return AnswerDirect(args, MANAGER_ENDPOINT, sender, refusalCode_);

  const uint64_t page = args.Arg[4] >> kPageShift;
  // Only the page that contains x4 is looked up; a page count in x5 plays no part.
  if (args.Arg[3] == SP_MEMORY_ATTRIBUTES_GET) {
    auto found = pageAttributes_.find(page);
    return AnswerDirect(args, MANAGER_ENDPOINT, sender,
                        found == pageAttributes_.end() ? DEFAULT_PAGE_ATTRIBUTES : found->second);
  }
  if (args.Arg[3] == SP_MEMORY_ATTRIBUTES_SET) {
    const uint64_t pages = args.Arg[5];
    const uint64_t attributes = args.Arg[6];
    // A request for no pages, for more pages than the address space holds or with bits that
    // mean nothing is refused as the real manager would: invalid parameters.
    if (pages == 0 || pages > (~0ULL >> kPageShift) - page || (attributes & ~uint64_t{kKnownAttributeBits}) != 0) {
      return AnswerDirect(args, MANAGER_ENDPOINT, sender, -2);
    }
    // The whole range has been checked by now, so a refused request changes no page. The limit is
    // tested by subtraction because page is at most ~0ULL >> 12, which rules out wrap-around both
    // there and in page + pages.
    for (uint64_t p = page; p < page + pages; ++p) pageAttributes_[p] = static_cast<uint32_t>(attributes);
    // Called with stateMutex_ held: an observer that calls a member taking that lock would
    // deadlock. It receives the base rounded down to a page.
    if (attributeObserver_) attributeObserver_(page << kPageShift, pages, static_cast<uint32_t>(attributes));
    return AnswerDirect(args, MANAGER_ENDPOINT, sender, 0);
  }
  AnswerDirect(args, MANAGER_ENDPOINT, sender, -1);
}

void PartitionManager::HandleMemoryPermissions(SVC_ARGS& args) {
  // The FF-A 1.1 calls, as a manager that hands over FF-A boot information serves them: the same
  // pages, checks and refusals as the direct requests, answered the FF-A 1.1 way.
  const bool get = args.Arg[0] == FFA_MEM_PERM_GET;
  SVC_ARGS direct = {};
  direct.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  direct.Arg[1] = MANAGER_ENDPOINT;
  direct.Arg[3] = get ? SP_MEMORY_ATTRIBUTES_GET : SP_MEMORY_ATTRIBUTES_SET;
  direct.Arg[4] = args.Arg[1];
  direct.Arg[5] = args.Arg[2];
  direct.Arg[6] = args.Arg[3];
  HandleMemoryAttributes(direct);
  if (direct.Arg[0] != FFA_MSG_SEND_DIRECT_RESP) {
    args = direct;
    return;
  }
  const int32_t result = static_cast<int32_t>(direct.Arg[3]);
  if (result < 0) return AnswerFfaError(args, result == -3 ? FFA_DENIED : FFA_INVALID_PARAMETERS);
  args = {};
  args.Arg[0] = FFA_SUCCESS_32;
  args.Arg[2] = get ? static_cast<uint32_t>(result) : 0;
}

// The return from the completion call is the next request, so this function both ends one request
// and begins another. The first completion after StartLoop goes to firstResponse_, and later ones
// queue for Deliver.
void PartitionManager::HandleCompletion(SVC_ARGS& args) {
  std::unique_lock lock(loopMutex_);
  const int64_t response = static_cast<int64_t>(args.Arg[4]);
  if (!firstResponse_) {
    firstResponse_ = response;
  } else {
    responses_.push_back(response);
  }
  loopWaiting_ = true;
  loopChanged_.notify_all();
  loopChanged_.wait(lock, [this] { return pendingRequest_.has_value() || stopRequested_; });
  loopWaiting_ = false;
  // Stopping wins over a request that is pending at the same moment.
  if (stopRequested_) {
    args = {};
    args.Arg[0] = kStopMarker;
    return;
  }
  args = *pendingRequest_;
  pendingRequest_.reset();
}

void PartitionManager::StartLoop(std::function<void()> loop) {
  StopLoop();
  std::lock_guard lock(loopMutex_);
  stopRequested_ = false;
  loopWaiting_ = false;
  firstResponse_.reset();
  responses_.clear();
  pendingRequest_.reset();
  // Set before the thread exists, so that a FirstResponse called straight away does not take the
  // loop for finished.
  loopRunning_ = true;
  loopThread_ = std::thread([this, loop = std::move(loop)] {
    loop();
    // A loop that returns by itself must wake the waiters, or they would sit out the full timeout.
    std::lock_guard done(loopMutex_);
    loopRunning_ = false;
    loopWaiting_ = false;
    loopChanged_.notify_all();
  });
}

// Does not consume the value, so it can be asked again. Empty means the loop ended or timed out
// before completing anything.
std::optional<int64_t> PartitionManager::FirstResponse() {
  std::unique_lock lock(loopMutex_);
  loopChanged_.wait_for(lock, kAnswerTimeout, [this] { return firstResponse_.has_value() || !loopRunning_; });
  return firstResponse_;
}

std::optional<int64_t> PartitionManager::Deliver(uint64_t x0, uint64_t x3, uint64_t x6) {
  std::unique_lock lock(loopMutex_);
  // Waits until the loop is blocked in its completion call, since only there does it pick up
  // pendingRequest_.
  if (!loopChanged_.wait_for(lock, kAnswerTimeout, [this] { return loopWaiting_ || !loopRunning_; }) ||
      !loopRunning_) {
    return std::nullopt;
  }
  SVC_ARGS request = {};
  request.Arg[0] = x0;
  request.Arg[3] = x3;
  request.Arg[6] = x6;
  pendingRequest_ = request;
  loopChanged_.notify_all();
  // A response that was queued before the loop ended is still returned.
  if (!loopChanged_.wait_for(lock, kAnswerTimeout, [this] { return !responses_.empty() || !loopRunning_; }) ||
      responses_.empty()) {
    return std::nullopt;
  }
  const int64_t response = responses_.front();
  responses_.pop_front();
  return response;
}

// Must not be called from the loop thread, which cannot join itself. The lock is released before
// the join because the thread needs it to leave its wait and to mark itself ended.
void PartitionManager::StopLoop() {
  {
    std::lock_guard lock(loopMutex_);
    if (!loopThread_.joinable()) return;
    stopRequested_ = true;
    loopChanged_.notify_all();
  }
  loopThread_.join();
}

bool PartitionManager::IsStopReturn(const SVC_ARGS* returned) { return returned->Arg[0] == kStopMarker; }

}  // namespace platform

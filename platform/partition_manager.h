// The emulated partition manager: what the partition's supervisor calls reach on the host. It
// answers the FF-A version query, keeps the memory attributes of every 4 KiB page, routes
// direct requests to the endpoints registered with it (the RPMB storage service at endpoint 4),
// and runs the partition's request loop on a thread of its own, to which a test delivers
// requests one at a time as the normal world would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "svc.h"

namespace platform {

inline constexpr uint64_t FFA_ERROR = 0x84000060;
inline constexpr int32_t FFA_NOT_SUPPORTED = -1;
inline constexpr int32_t FFA_INVALID_PARAMETERS = -2;
inline constexpr int32_t FFA_DENIED = -6;
// Receiver endpoint of the memory-attribute requests: the manager itself.
inline constexpr uint16_t MANAGER_ENDPOINT = 3;
// Attributes of a page the partition has not changed: read-write, execute-never.
inline constexpr uint32_t DEFAULT_PAGE_ATTRIBUTES = SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER;

class PartitionManager {
 public:
  // How memory-attribute requests are refused, when they are.
  enum class Refusal { None, FfaError, DirectStatus };
  // Handles one direct request addressed to an endpoint: reads the request registers and writes
  // the reply registers in place. A reply left with x0 = FFA_MSG_SEND_DIRECT_REQ is turned into
  // a direct response (x0 = FFA_MSG_SEND_DIRECT_RESP, sender and receiver swapped in x1).
  using EndpointHandler = std::function<void(SVC_ARGS&)>;

  // Installs itself as the target of CallPartitionManager; one manager at a time.
  PartitionManager();
  ~PartitionManager();
  PartitionManager(const PartitionManager&) = delete;
  PartitionManager& operator=(const PartitionManager&) = delete;

  // The w0 that FFA_VERSION returns (1.0 unless told otherwise), and the x1 of the last query.
  void SetVersionAnswer(uint64_t answer);
  std::optional<uint64_t> LastVersionQuery() const;

  uint32_t PageAttributes(uint64_t address) const;
  void SetPageAttributes(uint64_t base, uint64_t pages, uint32_t attributes);
  // Refuses every later memory-attribute request with Code (an FF-A error code in w2, or a
  // negative status in w3 of a direct response) until told Refusal::None.
  void RefuseMemoryAttributes(Refusal how, int32_t code);
  // Every memory-attribute request received, in order.
  std::vector<SVC_ARGS> MemoryRequests() const;

  void RegisterEndpoint(uint16_t id, EndpointHandler handler);

  // Told of every accepted attribute change (base address, pages, new attributes), so that an
  // emulator running real images can apply it to the host's page protection.
  using AttributeObserver = std::function<void(uint64_t base, uint64_t pages, uint32_t attributes)>;
  void SetAttributeObserver(AttributeObserver observer);

  // Answers one supervisor call that is not a request completion, in place: the version query,
  // memory attributes, direct requests to endpoints. The trap emulator serves the calls of real
  // images through it; completions it handles itself.
  void HandleCall(SVC_ARGS& args) { Handle(args); }

  // Runs Loop (the partition's request loop) on its own thread. The loop's first completion is
  // its start-up response; FirstResponse waits for it.
  void StartLoop(std::function<void()> loop);
  std::optional<int64_t> FirstResponse();
  // Delivers one request and waits for the loop to complete it; the response status, or nothing
  // when the loop is not running or does not answer within a few seconds.
  std::optional<int64_t> Deliver(uint64_t x0, uint64_t x3, uint64_t x6);
  // Ends the wait of the loop with a return that the loop recognises as the end (IsStopReturn)
  // and joins the thread. Safe to call when no loop runs.
  void StopLoop();
  static bool IsStopReturn(const SVC_ARGS* returned);

 private:
  static void Dispatch(SVC_ARGS* args, void* context);
  void Handle(SVC_ARGS& args);
  void HandleCompletion(SVC_ARGS& args);
  void HandleDirectRequest(SVC_ARGS& args);
  void HandleMemoryAttributes(SVC_ARGS& args);
  void HandleMemoryPermissions(SVC_ARGS& args);

  // Version, pages, refusals and endpoints: touched from the test thread and the loop thread.
  mutable std::mutex stateMutex_;
  uint64_t versionAnswer_ = 0x00010000;
  std::optional<uint64_t> lastVersionQuery_;
  std::map<uint64_t, uint32_t> pageAttributes_;  // by page number; absent pages have the default
  Refusal refusal_ = Refusal::None;
  int32_t refusalCode_ = 0;
  std::vector<SVC_ARGS> memoryRequests_;
  std::map<uint16_t, EndpointHandler> endpoints_;
  AttributeObserver attributeObserver_;

  // The hand-over between Deliver on the test thread and the loop thread.
  std::mutex loopMutex_;
  std::condition_variable loopChanged_;
  std::thread loopThread_;
  bool loopRunning_ = false;
  bool loopWaiting_ = false;  // blocked in its completion call, ready for a request
  bool stopRequested_ = false;
  std::optional<int64_t> firstResponse_;
  std::deque<int64_t> responses_;
  std::optional<SVC_ARGS> pendingRequest_;
};

}  // namespace platform

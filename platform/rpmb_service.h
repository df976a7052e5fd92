// The trusted OS's RPMB storage service as the emulator plays it: RPMB_SERVICE_READ and
// RPMB_SERVICE_WRITE on a store kept in memory and, when file-backed, written through to a file.
// It counts what it is asked and injects the faults that crash tests need: a refused request, and
// a power cut after the N-th write, the cut write lost or torn.
//
// Scripting a crash test:
//   const uint64_t writes = service.WritesDuring([&] { Operation(); });
//   for (uint64_t n = 1; n <= writes; ++n) {
//     ... restore the store, start a driver instance ...
//     service.CutPowerAfterWrites(n, platform::CutWrite::Torn, 16);
//     Operation();          // fails once the power is gone
//     service.Reboot();     // power back, then a new driver instance over the same store
//     ... check ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpmb_cost_model.h"
#include "rpmb_storage_request.h"
#include "svc.h"

namespace platform {

enum class RpmbRequestKind { Read, Write, Any };

// What a power cut does to the write it interrupts.
enum class CutWrite {
  Lost,  // nothing of it reaches the store
  Torn,  // only its first TornBytes bytes reach the store
};

struct RpmbCounters {
  // Requests of each kind received while the power was on, refused ones included.
  uint64_t ReadRequests = 0;
  uint64_t WriteRequests = 0;
  // Bytes that actually moved (a torn write counts the bytes that reached the store).
  uint64_t BytesRead = 0;
  uint64_t BytesWritten = 0;
  // Requests answered with a failure: invalid, refused by an injected fault, or sent without power.
  uint64_t FailedRequests = 0;
  // What the requests carried out would take on a real device, by the service's cost model: reads
  // and writes that reached the store (a torn write costs the frames that landed, a lost one its
  // request alone); refused requests and requests without power cost nothing.
  uint64_t FramesRead = 0;
  uint64_t FramesWritten = 0;
  uint64_t DeviceMicroseconds = 0;
};

class RpmbService {
 public:
  // A memory-backed store of Size bytes (at least 0xC000), blank: every byte 0xFF.
  explicit RpmbService(size_t Size = RPMB_SERVICE_MIN_STORE_SIZE);
  // A file-backed store. A missing (or empty) file is created blank with Size bytes; an existing
  // one is used as it is and must hold at least 0xC000 bytes. Throws std::runtime_error when the
  // file cannot be opened, read or created, or is too short. The service keeps the file open and
  // its own copy of the bytes: one service per file at a time. A write is in the file (pwrite)
  // before its reply, so it survives the end of the process; it is not synced to the disk.
  explicit RpmbService(const std::string& Path, size_t Size = RPMB_SERVICE_MIN_STORE_SIZE);
  ~RpmbService();
  RpmbService(const RpmbService&) = delete;
  RpmbService& operator=(const RpmbService&) = delete;

  // Answers, in place, one request addressed to the service's endpoint: FFA_MSG_SEND_DIRECT_REQ
  // with the receiver 4 in x1, the service identifier in x3, buffer address, length and store
  // offset in x4-x6. The reply is a direct response with the status in x3.
  void Handle(SVC_ARGS& Args);
  // Routes every supervisor call of the host build to this service (for tests that run a driver
  // without the emulated partition manager); Uninstall removes the route.
  void Install();
  static void Uninstall();

  size_t Size() const;
  std::vector<uint8_t> Contents() const;
  // Puts Bytes into the store at Offset (and into the file), as a test preparing a medium would.
  void SetContents(size_t Offset, const std::vector<uint8_t>& Bytes);

  RpmbCounters Counters() const;
  void ResetCounters();
  // The figures DeviceMicroseconds is counted with (RpmbCostModel's defaults until set).
  void SetCostModel(const RpmbCostModel& Model);
  RpmbCostModel CostModel() const;
  // The number of write requests the service received while Operation ran.
  template <typename F>
  uint64_t WritesDuring(F&& Operation) {
    const uint64_t before = Counters().WriteRequests;
    Operation();
    return Counters().WriteRequests - before;
  }

  // Refuses the Nth request of Kind from now on (1 = the next one) with Reply (-1, -2, -3, -5 or
  // any other value) without touching the store, and with Count above 1 the Count - 1 requests of
  // Kind that follow it too: a run of refusals in a row. One refusal run is armed at a time;
  // arming replaces it.
  void RefuseRequest(int64_t Reply, uint64_t Nth = 1, RpmbRequestKind Kind = RpmbRequestKind::Any,
                     uint64_t Count = 1);
  // The same run, armed for the start that follows the next Reboot although the power is on:
  // the reads and writes of a start itself can then be refused.
  void RefuseAtNextBoot(int64_t Reply, uint64_t Nth = 1, RpmbRequestKind Kind = RpmbRequestKind::Any,
                        uint64_t Count = 1);
  // The Nth write request from now on is carried out whole and then answered with Reply, as a
  // device whose reply is lost after the write happened: the answer is no proof either way.
  void AnswerErrorAfterWrite(int64_t Reply, uint64_t Nth = 1);
  // Disarms the refusal run, whatever is left of it.
  void DropRefusal();
  // Cuts the power at the Nth write request carried out from now on (1 = the next one; refused
  // writes do not count): that write is lost or torn after TornBytes bytes, and it and every later
  // request are answered with the power-off reply until Reboot.
  void CutPowerAfterWrites(uint64_t Nth, CutWrite How, size_t TornBytes = 0);
  // The reply to requests while the power is off (default -3, denied).
  void SetPowerOffReply(int64_t Reply);
  bool PowerIsCut() const;
  // Power back on. Faults armed while the power was on are dropped; faults armed while it was
  // off (after a cut, for the boot that follows it) stay armed across this Reboot, so that a
  // crash test can fault the recovery itself. The store keeps what reached it.
  void Reboot();

  // While logging is on, every write request carried out (not refused) is noted with its store
  // offset and length, so that a crash test can pick torn prefixes and see which regions an
  // operation touched. TakeWriteLog hands the notes over and starts a new log.
  struct LoggedWrite {
    uint64_t Offset;
    uint64_t Length;
  };
  void LogWrites(bool On);
  std::vector<LoggedWrite> TakeWriteLog();

  // For a store that lives somewhere else as well (a locked file the caller syncs): every write
  // that reaches the store, torn prefixes included, is handed to Backing first; when Backing
  // refuses it, the request is refused (denied) and the store keeps its old bytes.
  using WriteBacking = std::function<bool(uint64_t Offset, const uint8_t* Bytes, size_t Length)>;
  void SetWriteBacking(WriteBacking Backing);

  // Accepts only buffers inside [Base, Base + Length), as the trusted OS accepts only buffers in the
  // partition's memory. Without a window every address is taken as given.
  void RestrictBuffersTo(uint64_t Base, uint64_t Length);

 private:
  struct Refusal {
    int64_t Reply;
    uint64_t Remaining;
    RpmbRequestKind Kind;
    uint64_t Count;  // refusals in a row still to give once Remaining reaches 0
    bool ForNextBoot;
    bool Lands = false;  // the write is carried out before the refusal is answered
  };
  struct Cut {
    uint64_t Remaining;
    CutWrite How;
    size_t TornBytes;
    bool ForNextBoot;
  };

  int64_t Serve(uint64_t ServiceId, uint64_t Buffer, uint64_t Length, uint64_t Offset);
  bool BufferAllowed(uint64_t Buffer, uint64_t Length) const;
  bool RefusalHits(RpmbRequestKind Kind);
  // Stores Length bytes at Offset in memory and in the file; false when the file refused them.
  bool Store(uint64_t Offset, const uint8_t* Bytes, size_t Length);

  mutable std::mutex mutex_;
  std::vector<uint8_t> store_;
  int fd_ = -1;
  RpmbCounters counters_;
  RpmbCostModel costModel_;
  std::optional<Refusal> refusal_;
  std::optional<Cut> cut_;
  bool powerCut_ = false;
  int64_t powerOffReply_ = RPMB_REPLY_DENIED;
  std::optional<std::pair<uint64_t, uint64_t>> window_;
  WriteBacking backing_;
  bool logWrites_ = false;
  std::vector<LoggedWrite> writeLog_;
};

}  // namespace platform

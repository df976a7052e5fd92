#include "rpmb_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/svc_host.h"

namespace platform {

namespace {

constexpr uint64_t kFfaError = 0x84000060;
constexpr int64_t kFfaNotSupported = -1;
constexpr int64_t kFfaInvalidParameters = -2;

std::runtime_error FileError(const std::string& what, const std::string& path) {
  return std::runtime_error("rpmb store " + path + ": " + what + ": " + std::strerror(errno));
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. After false, a prefix may already be in the file.
bool WriteAll(int fd, const uint8_t* bytes, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadAll(int fd, uint8_t* bytes, size_t length) {
  off_t offset = 0;
  while (length > 0) {
    const ssize_t n = pread(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

void Trampoline(SVC_ARGS* args, void* context) { static_cast<RpmbService*>(context)->Handle(*args); }

}  // namespace

RpmbService::RpmbService(size_t Size) : store_(Size, 0xFF) {
  if (Size < RPMB_SERVICE_MIN_STORE_SIZE) throw std::invalid_argument("rpmb store smaller than 0xC000 bytes");
}

RpmbService::RpmbService(const std::string& Path, size_t Size) {
  if (Size < RPMB_SERVICE_MIN_STORE_SIZE) throw std::invalid_argument("rpmb store smaller than 0xC000 bytes");
  fd_ = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileError("cannot open", Path);
  struct stat info = {};
  if (fstat(fd_, &info) != 0) {
    // The destructor does not run when this constructor throws, so each failure path closes the
    // file itself.
    close(fd_);
    throw FileError("cannot stat", Path);
  }
  if (info.st_size == 0) {
    store_.assign(Size, 0xFF);
    if (!WriteAll(fd_, store_.data(), store_.size(), 0)) {
      close(fd_);
      throw FileError("cannot create a blank store", Path);
    }
    return;
  }
  if (static_cast<uint64_t>(info.st_size) < RPMB_SERVICE_MIN_STORE_SIZE) {
    close(fd_);
    // No system call has failed here, so errno is set by hand to give FileError a reason to print.
    errno = EINVAL;
    throw FileError("shorter than 0xC000 bytes", Path);
  }
  store_.resize(static_cast<size_t>(info.st_size));
  if (!ReadAll(fd_, store_.data(), store_.size())) {
    close(fd_);
    throw FileError("cannot read", Path);
  }
}

RpmbService::~RpmbService() {
  if (fd_ >= 0) close(fd_);
}

// The route holds a plain pointer to this service and the destructor does not remove it, so call
// Uninstall before the service goes away.
void RpmbService::Install() { common::SetSvcHandler(Trampoline, this); }
void RpmbService::Uninstall() { common::SetSvcHandler(nullptr, nullptr); }

void RpmbService::Handle(SVC_ARGS& Args) {
  // The receiver is in the low half of x1 and the sender above it: 0x80000004 is from 0x8000 to 4,
  // and the reply swaps them to 0x00048000.
  const uint64_t receiver = Args.Arg[1] & 0xFFFF;
  const uint64_t sender = (Args.Arg[1] >> 16) & 0xFFFF;
  if (Args.Arg[0] != FFA_MSG_SEND_DIRECT_REQ || receiver != RPMB_SERVICE_ENDPOINT_ID) {
    const bool wrongCall = Args.Arg[0] != FFA_MSG_SEND_DIRECT_REQ;
    Args = SVC_ARGS{};
    Args.Arg[0] = kFfaError;
    Args.Arg[2] = static_cast<uint64_t>(wrongCall ? kFfaNotSupported : kFfaInvalidParameters);
    return;
  }
  int64_t reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = Serve(Args.Arg[3], Args.Arg[4], Args.Arg[5], Args.Arg[6]);
    if (reply != RPMB_REPLY_SUCCESS) ++counters_.FailedRequests;
  }
  Args = SVC_ARGS{};
  Args.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
  Args.Arg[1] = (uint64_t{RPMB_SERVICE_ENDPOINT_ID} << 16) | sender;
  Args.Arg[3] = static_cast<uint64_t>(reply);
}

void RpmbService::LogWrites(bool On) {
  std::lock_guard<std::mutex> lock(mutex_);
  logWrites_ = On;
  writeLog_.clear();
}

std::vector<RpmbService::LoggedWrite> RpmbService::TakeWriteLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoggedWrite> log;
  log.swap(writeLog_);
  return log;
}

int64_t RpmbService::Serve(uint64_t ServiceId, uint64_t Buffer, uint64_t Length, uint64_t Offset) {
  if (powerCut_) return powerOffReply_;
  RpmbRequestKind kind;
  if (ServiceId == RPMB_SERVICE_READ) {
    kind = RpmbRequestKind::Read;
    ++counters_.ReadRequests;
  } else if (ServiceId == RPMB_SERVICE_WRITE) {
    kind = RpmbRequestKind::Write;
    ++counters_.WriteRequests;
  } else {
    return RPMB_REPLY_NOT_SUPPORTED;
  }
  if (Offset > store_.size() || Length > store_.size() - Offset) return RPMB_REPLY_INVALID_PARAMETER;
  if (!BufferAllowed(Buffer, Length)) return RPMB_REPLY_INVALID_PARAMETER;
  std::optional<int64_t> lateReply;
  if (RefusalHits(kind)) {
    const int64_t reply = refusal_->Reply;
    const bool lands = refusal_->Lands && kind == RpmbRequestKind::Write;
    if (--refusal_->Count == 0) refusal_.reset();
    if (!lands) return reply;
    lateReply = reply;
  }

  auto* buffer = reinterpret_cast<uint8_t*>(Buffer);
  if (kind == RpmbRequestKind::Read) {
    std::copy_n(store_.data() + Offset, Length, buffer);
    counters_.BytesRead += Length;
    counters_.FramesRead += FramesTouched(Offset, Length);
    counters_.DeviceMicroseconds += ReadCostMicroseconds(costModel_, Offset, Length);
    return RPMB_REPLY_SUCCESS;
  }

  if (logWrites_) writeLog_.push_back({Offset, Length});
  size_t landed = Length;
  bool cutNow = false;
  if (cut_ && --cut_->Remaining == 0) {
    cutNow = true;
    landed = cut_->How == CutWrite::Lost ? 0 : std::min<size_t>(cut_->TornBytes, Length);
  }
  const bool stored = Store(Offset, buffer, landed);
  // A write the backing file refused reached no device: it is counted, like any refusal, as a
  // request and nothing more.
  if (stored) {
    counters_.BytesWritten += landed;
    counters_.FramesWritten += FramesTouched(Offset, landed);
    counters_.DeviceMicroseconds += WriteCostMicroseconds(costModel_, Offset, landed);
  }
  if (cutNow) {
    cut_.reset();
    powerCut_ = true;
    return powerOffReply_;
  }
  if (!stored) return RPMB_REPLY_DENIED;
  return lateReply ? *lateReply : RPMB_REPLY_SUCCESS;
}

bool RpmbService::BufferAllowed(uint64_t Buffer, uint64_t Length) const {
  if (Length == 0) return true;
  if (Buffer == 0) return false;
  if (!window_) return true;
  const auto [base, size] = *window_;
  // Ordered so that no step wraps. With a window of 0x1000 bytes at 0x1000, a buffer at 0x1F00 may
  // be 0x100 bytes long but not 0x101.
  return Buffer >= base && Buffer - base <= size && Length <= size - (Buffer - base);
}

bool RpmbService::RefusalHits(RpmbRequestKind Kind) {
  if (!refusal_) return false;
  if (refusal_->Kind != RpmbRequestKind::Any && refusal_->Kind != Kind) return false;
  // Once the first refusal of a run has come, every later request of the kind is refused.
  if (refusal_->Remaining == 0) return true;
  return --refusal_->Remaining == 0;
}

bool RpmbService::Store(uint64_t Offset, const uint8_t* Bytes, size_t Length) {
  if (Length == 0) return true;
  // The file is written first: the reply must not claim bytes that only memory holds.
  if (fd_ >= 0 && !WriteAll(fd_, Bytes, Length, static_cast<off_t>(Offset))) return false;
  // The callback runs with mutex_ held, so it must not call this service's locking methods. Memory
  // changes only after it agrees.
  if (backing_ && !backing_(Offset, Bytes, Length)) return false;
  std::copy_n(Bytes, Length, store_.data() + Offset);
  return true;
}

size_t RpmbService::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_.size();
}

std::vector<uint8_t> RpmbService::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_;
}

void RpmbService::SetContents(size_t Offset, const std::vector<uint8_t>& Bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Offset > store_.size() || Bytes.size() > store_.size() - Offset) {
    throw std::out_of_range("rpmb store: contents beyond the end of the store");
  }
  if (!Store(Offset, Bytes.data(), Bytes.size())) throw std::runtime_error("rpmb store: cannot write the file");
}

RpmbCounters RpmbService::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void RpmbService::ResetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not for use inside the operation given to WritesDuring, which subtracts the count before from
  // the count after.
  counters_ = RpmbCounters{};
}

void RpmbService::SetCostModel(const RpmbCostModel& Model) {
  std::lock_guard<std::mutex> lock(mutex_);
  costModel_ = Model;
}

RpmbCostModel RpmbService::CostModel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return costModel_;
}

void RpmbService::RefuseRequest(int64_t Reply, uint64_t Nth, RpmbRequestKind Kind, uint64_t Count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Nth == 0) throw std::invalid_argument("rpmb store: requests are counted from 1");
  if (Count == 0) throw std::invalid_argument("rpmb store: a refusal run has at least one request");
  // The last field records whether the power is off at this moment; Reboot reads it to decide
  // whether the run outlives that call.
  refusal_ = Refusal{Reply, Nth, Kind, Count, powerCut_};
}

void RpmbService::RefuseAtNextBoot(int64_t Reply, uint64_t Nth, RpmbRequestKind Kind, uint64_t Count) {
  RefuseRequest(Reply, Nth, Kind, Count);
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_->ForNextBoot = true;
}

void RpmbService::AnswerErrorAfterWrite(int64_t Reply, uint64_t Nth) {
  RefuseRequest(Reply, Nth, RpmbRequestKind::Write, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_->Lands = true;
}

void RpmbService::DropRefusal() {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_.reset();
}

void RpmbService::CutPowerAfterWrites(uint64_t Nth, CutWrite How, size_t TornBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Nth == 0) throw std::invalid_argument("rpmb store: writes are counted from 1");
  cut_ = Cut{Nth, How, TornBytes, powerCut_};
}

void RpmbService::SetPowerOffReply(int64_t Reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  powerOffReply_ = Reply;
}

bool RpmbService::PowerIsCut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powerCut_;
}

void RpmbService::Reboot() {
  std::lock_guard<std::mutex> lock(mutex_);
  powerCut_ = false;
  if (refusal_ && !refusal_->ForNextBoot) refusal_.reset();
  if (cut_ && !cut_->ForNextBoot) cut_.reset();
  // Armed for this boot: a later Reboot drops them like any other.
  if (refusal_) refusal_->ForNextBoot = false;
  if (cut_) cut_->ForNextBoot = false;
}

void RpmbService::SetWriteBacking(WriteBacking Backing) {
  std::lock_guard<std::mutex> lock(mutex_);
  backing_ = std::move(Backing);
}

void RpmbService::RestrictBuffersTo(uint64_t Base, uint64_t Length) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = std::make_pair(Base, Length);
}

}  // namespace platform

#include "qemu_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rpmb_storage_request.h"
#include "svc.h"
#include "testmanager/channel_protocol.h"
#include "testmanager/layout.h"

extern char** environ;

namespace platform {

namespace {

using namespace testmanager;

// A boot takes a fraction of a second; a guest that says nothing for this long is hung.
constexpr int kSilenceMs = 60000;

// Copies the object's bytes as they lie in memory, so T must be trivially copyable and laid out as
// the guest expects.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const size_t at = out.size();
  out.resize(at + sizeof(value));
  std::memcpy(out.data() + at, &value, sizeof(value));
}

// Reads sizeof(T) bytes without a check of its own: the input must be at least that long, which
// Serve verifies before it returns a payload.
template <typename T>
T Take(const std::vector<uint8_t>& in) {
  T value{};
  std::memcpy(&value, in.data(), sizeof(value));
  return value;
}

// A file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path, size_t limit) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > limit ? text.substr(0, limit) : text;
}

}  // namespace

QemuMachine::QemuMachine(RpmbService& store, std::vector<uint8_t> volume, QemuMachineOptions options)
    : store_(store), options_(std::move(options)), ns_(NS_BUFFER_SIZE, 0), nsSeen_(NS_BUFFER_SIZE, 0) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a literal.
  char dir[] = "/tmp/partition-qemu-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot create a folder for qemu's files");
  dir_ = dir;
  volumePath_ = dir_ + "/partition.fv";
  std::ofstream out(volumePath_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  if (!out) throw std::runtime_error("cannot write " + volumePath_);
}

QemuMachine::~QemuMachine() {
  // The process has to be gone before its files are, and rmdir succeeds only on an empty folder.
  PowerOff();
  unlink(volumePath_.c_str());
  unlink((dir_ + "/qemu.log").c_str());
  rmdir(dir_.c_str());
}

// Can be called repeatedly, as the process id and descriptor are reset to -1. The first reason
// recorded since Boot is kept, and an empty reason stops the machine without adding a report.
void QemuMachine::Stop(const std::string& why) {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed process so that it does not remain a zombie; the wait is retried when a
    // signal interrupts it.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (report_.empty() && !why.empty()) {
    report_ = why;
    const std::string log = ReadText(dir_ + "/qemu.log", 2000);
    if (!log.empty()) report_ += "; qemu: " + log;
  }
}

void QemuMachine::PowerOff() { Stop(""); }

// Returns false on silence, an error or a closed connection. The silence limit restarts with each
// piece received, so a long frame may take longer in total. A length of 0 succeeds at once.
bool QemuMachine::ReadExact(void* bytes, size_t length) {
  auto* at = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    pollfd p = {fd_, POLLIN, 0};
    const int ready = poll(&p, 1, kSilenceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd_, at, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool QemuMachine::SendFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  Append(frame, FrameHeader{type, static_cast<uint32_t>(payload.size())});
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a dead qemu into a false return instead of a SIGPIPE that
    // would end the test process. A send may take only part of the frame, hence the loop.
    const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<int64_t> QemuMachine::Boot() {
  PowerOff();
  report_.clear();
  stats_ = {};
  int sockets[2];
  // Both ends close on exec. The duplicates made on descriptors 0 and 1 do not carry that flag, so
  // they are the ones qemu keeps.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) throw std::runtime_error("socketpair failed");
  const std::string log = dir_ + "/qemu.log";
  // Truncated at each boot, so a report quotes only the current machine's output. If the log
  // cannot be opened, the boot goes on without it.
  const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char address[32];
  std::snprintf(address, sizeof address, "%#llx", static_cast<unsigned long long>(PARTITION_MEMORY_BASE));
  const std::string loader = "loader,file=" + volumePath_ + ",addr=" + address + ",force-raw=on";
  std::vector<std::string> args = {options_.Qemu, "-M", "virt", "-cpu", options_.Cpu, "-m", "128M",
                                   "-display", "none", "-nodefaults", "-monitor", "none", "-no-reboot",
                                   "-kernel", options_.Manager, "-device", loader,
                                   "-semihosting-config", "enable=on,target=native"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The manager's semihosting console is qemu's standard input and output: the guest's end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 1);
  if (logFd >= 0) posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, options_.Qemu.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the guest's end closed, the death of qemu reads as end of stream;
  // otherwise ReadExact would wait out its full time limit.
  close(sockets[1]);
  if (logFd >= 0) close(logFd);
  fd_ = sockets[0];
  if (spawned != 0) {
    close(fd_);
    fd_ = -1;
    // posix_spawnp returns the error number itself rather than setting errno.
    report_ = "cannot start " + options_.Qemu + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  pid_ = pid;
  std::fill(nsSeen_.begin(), nsSeen_.end(), 0);  // a new machine's memory reads as zero
  std::optional<std::vector<uint8_t>> booted = Serve(Awaited::Booted);
  if (!booted) return std::nullopt;
  const BootedPayload b = Take<BootedPayload>(*booted);
  // Deliver needs this address to translate pointers into the host's buffer.
  guestNsBase_ = b.NsBufferBase;
  stats_ = {b.Calls, b.AttributeGets, b.AttributeSets, b.RpmbReads, b.RpmbWrites};
  return b.Response;
}

std::optional<std::vector<uint8_t>> QemuMachine::Serve(Awaited awaited) {
  for (;;) {
    FrameHeader header;
    if (!ReadExact(&header, sizeof(header)) || header.Length > FRAME_MAX_PAYLOAD) {
      Stop("the machine stopped without a word");
      return std::nullopt;
    }
    std::vector<uint8_t> payload(header.Length);
    if (!ReadExact(payload.data(), payload.size())) {
      Stop("the machine stopped inside a frame");
      return std::nullopt;
    }
    switch (header.Type) {
      case FRAME_HELLO: {
        ConfigPayload payload = {};
        payload.Flags = (options_.Lenient ? CONFIG_LENIENT : 0u) |
                        (options_.EnterAtVolumeStart ? CONFIG_ENTER_AT_VOLUME_START : 0u) |
                        (options_.ReadOnlyVolume ? CONFIG_READ_ONLY_VOLUME : 0u) |
                        (options_.ClobberCallerSaved ? CONFIG_CLOBBER_CALLER_SAVED : 0u) |
                        (options_.FfaBootInfo ? CONFIG_FFA_BOOT_INFO : 0u) |
                        (options_.StopAtUnknownCall ? CONFIG_STOP_AT_UNKNOWN_CALL : 0u);
        payload.ImageSize = options_.ImageSize;
        std::vector<uint8_t> config;
        Append(config, payload);
        if (!SendFrame(FRAME_CONFIG, config)) {
          Stop("the machine stopped at its start");
          return std::nullopt;
        }
        continue;
      }
      case FRAME_RPMB: {
        if (payload.size() < sizeof(RpmbPayload)) break;
        const RpmbPayload request = Take<RpmbPayload>(payload);
        const bool write = request.Service == RPMB_SERVICE_WRITE;
        if (request.Length > FRAME_MAX_PAYLOAD - sizeof(int64_t)) break;
        if (write && payload.size() - sizeof(RpmbPayload) != request.Length) break;
        // The store reads and writes a host copy of the partition's buffer.
        std::vector<uint8_t> buffer = write ? std::vector<uint8_t>(payload.begin() + sizeof(RpmbPayload), payload.end())
                                            : std::vector<uint8_t>(request.Length);
        SVC_ARGS args = {};
        args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
        args.Arg[1] = (uint64_t{0x8001} << 16) | RPMB_SERVICE_ENDPOINT_ID;
        args.Arg[3] = request.Service;
        args.Arg[4] = reinterpret_cast<uint64_t>(buffer.data());
        args.Arg[5] = request.Length;
        args.Arg[6] = request.Offset;
        store_.Handle(args);
        const int64_t reply = args.Arg[0] == FFA_MSG_SEND_DIRECT_RESP ? static_cast<int64_t>(args.Arg[3])
                                                                     : RPMB_REPLY_INVALID_PARAMETER;
        if (store_.PowerIsCut()) {
          // The machine loses its power with this request: it never hears the answer.
          Stop("power cut");
          return std::nullopt;
        }
        std::vector<uint8_t> answer;
        Append(answer, reply);
        if (!write && reply == RPMB_REPLY_SUCCESS) answer.insert(answer.end(), buffer.begin(), buffer.end());
        if (!SendFrame(FRAME_RPMB_REPLY, answer)) {
          Stop("the machine stopped during a storage request");
          return std::nullopt;
        }
        continue;
      }
      case FRAME_REPORT:
        report_ = "test manager: " + std::string(payload.begin(), payload.end());
        Stop("");
        return std::nullopt;
      case FRAME_BOOTED:
        if (awaited != Awaited::Booted || payload.size() != sizeof(BootedPayload)) break;
        return payload;
      case FRAME_COMPLETE:
        if (awaited != Awaited::Complete || payload.size() < sizeof(CompletePayload)) break;
        return payload;
      case FRAME_FOUND:
        if (awaited != Awaited::Found || payload.size() != sizeof(uint64_t)) break;
        return payload;
      case FRAME_MEASURED:
        if (awaited != Awaited::Measured || payload.size() != sizeof(MeasuredPayload)) break;
        return payload;
      default:
        break;
    }
    std::ostringstream why;
    why << "unexpected frame " << header.Type << " of " << header.Length << " bytes from the test manager";
    Stop(why.str());
    return std::nullopt;
  }
}

std::optional<int64_t> QemuMachine::Deliver(uint64_t x0, uint64_t x3, uint64_t x6) {
  if (!Alive()) return std::nullopt;
  // The range test below includes the address just past the buffer's end. Addresses outside the
  // range are passed on unchanged.
  const uint64_t host = reinterpret_cast<uint64_t>(ns_.data());
  // An address in the host's view of the buffer names the same byte of the guest's.
  if (x3 >= host && x3 - host <= ns_.size()) x3 = guestNsBase_ + (x3 - host);
  // Finds one span covering all changes: if bytes 3 and 7 differ, lo is 3 and hi is 8, and five
  // bytes are sent. With no change both stay 0 and no data follows. hi == 0 marks that no
  // difference has been found yet.
  uint32_t lo = 0, hi = 0;
  for (uint32_t i = 0; i < ns_.size(); ++i) {
    if (ns_[i] != nsSeen_[i]) {
      if (hi == 0) lo = i;
      hi = i + 1;
    }
  }
  std::vector<uint8_t> deliver;
  Append(deliver, DeliverPayload{x0, x3, x6, lo, hi});
  deliver.insert(deliver.end(), ns_.begin() + lo, ns_.begin() + hi);
  std::copy(ns_.begin() + lo, ns_.begin() + hi, nsSeen_.begin() + lo);
  if (!SendFrame(FRAME_DELIVER, deliver)) {
    Stop("the machine stopped before the request");
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> complete = Serve(Awaited::Complete);
  if (!complete) return std::nullopt;
  const CompletePayload c = Take<CompletePayload>(*complete);
  // Lo > Hi is tested first so that Hi - Lo cannot wrap around in the later comparison.
  if (c.Lo > c.Hi || c.Hi > ns_.size() || complete->size() - sizeof(CompletePayload) != c.Hi - c.Lo) {
    Stop("the test manager's answer does not fit the non-secure buffer");
    return std::nullopt;
  }
  std::copy(complete->begin() + sizeof(CompletePayload), complete->end(), ns_.begin() + c.Lo);
  // Updating both copies keeps the next Deliver from sending the guest's own output back to it.
  std::copy(complete->begin() + sizeof(CompletePayload), complete->end(), nsSeen_.begin() + c.Lo);
  return c.Response;
}

// Returns 0 as well when the machine is off or stops during the search.
uint64_t QemuMachine::FindInPartitionMemory(const std::vector<uint8_t>& pattern) {
  if (!Alive() || !SendFrame(FRAME_FIND, pattern)) return 0;
  std::optional<std::vector<uint8_t>> found = Serve(Awaited::Found);
  return found ? Take<uint64_t>(*found) : 0;
}

std::optional<MeasuredPayload> QemuMachine::MeasureMemory() {
  if (!Alive() || !SendFrame(FRAME_MEASURE, {})) return std::nullopt;
  std::optional<std::vector<uint8_t>> measured = Serve(Awaited::Measured);
  if (!measured) return std::nullopt;
  return Take<MeasuredPayload>(*measured);
}

// Both functions hold a reference to the machine, which must therefore outlive the channel.
MmChannel ChannelOf(QemuMachine& machine) {
  return {[&machine] { return NsWindow{machine.NsBuffer(), machine.NsBufferSize()}; },
          [&machine](uint64_t x0, uint64_t x3, uint64_t x6) { return machine.Deliver(x0, x3, x6); }};
}

// Tests only that the path exists; an empty string tells the caller that it does not.
std::string BuiltTestManager(const std::string& buildDir) {
  const std::string path = buildDir + "/testmanager/testmanager.elf";
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 ? path : std::string();
}

}  // namespace platform

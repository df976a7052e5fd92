#include "optee_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "optee/agent/agent_protocol.h"
#include "store_geometry.h"
#include "svc.h"

extern char** environ;

namespace platform {

namespace {

using namespace mmagent;

// TF-A, OP-TEE and Linux take a few seconds on qemu's TCG (many more on a loaded machine); a
// guest that says nothing for this long is hung.
constexpr int kBootTimeoutMs = 180000;
constexpr int kRequestTimeoutMs = 60000;
// Where the patched BL2 finds the initrd's size (two words) and the initrd (the next page).
constexpr uint64_t kInitrdHandoff = 0x47fff000;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Tail(const std::string& path, size_t limit) {
  std::vector<uint8_t> text = ReadFile(path);
  const size_t from = text.size() > limit ? text.size() - limit : 0;
  return std::string(text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A listening socket at Path; -1 when there is none.
int Listen(const std::string& path) {
  unlink(path.c_str());
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 1) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int Accept(int listening, int timeoutMs) {
  pollfd p = {listening, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
  }
  return (p.revents & POLLIN) ? accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

// tee-supplicant's frame of one MMC command, and the host's answer.
struct RpmbCommand {
  uint32_t Magic;  // "RPMC"
  uint32_t Opcode;
  uint32_t Blocks;
  uint32_t Reserved;
};
struct RpmbAnswer {
  uint32_t Magic;  // "RPMR"
  uint32_t Status;
};
constexpr uint32_t kRpmbCommand = 0x434d5052, kRpmbAnswer = 0x524d5052;
constexpr uint32_t kMmcWriteMultiple = 25, kMmcReadMultiple = 18;

}  // namespace

bool OpteeMachine::AwaitAgent(void* reply, size_t length, int timeoutMs) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {rpmb_, POLLIN, 0}};
    const int ready = poll(p, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      Stop("the guest said nothing for " + std::to_string(timeoutMs / 1000) + " s");
      return false;
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      if (!ServeRpmb()) return false;
      continue;
    }
    if (!ReadExact(fd_, reply, length, timeoutMs)) {
      Stop("the machine stopped without an answer");
      return false;
    }
    return true;
  }
}

// OP-TEE writes one block per request (the device reports a reliable-write size of one) and
// reads as many as a read of the store asks (a region of the field store is 512 blocks); a
// command of more blocks than the device holds is malformed.
bool OpteeMachine::ServeRpmb() {
  RpmbCommand command = {};
  if (!ReadExact(rpmb_, &command, sizeof(command), kRequestTimeoutMs) || command.Magic != kRpmbCommand ||
      (command.Opcode != kMmcWriteMultiple && command.Opcode != kMmcReadMultiple) || command.Blocks == 0 ||
      command.Blocks > device_.Data().size() / RPMB_HALF_SECTOR) {
    Stop("tee-supplicant sent no well-formed RPMB command");
    return false;
  }
  const bool write = command.Opcode == kMmcWriteMultiple;
  std::vector<uint8_t> frames(size_t{command.Blocks} * RPMB_DEVICE_FRAME);
  if (write && !ReadExact(rpmb_, frames.data(), frames.size(), kRequestTimeoutMs)) {
    Stop("tee-supplicant stopped inside an RPMB command");
    return false;
  }
  if (!device_.Command(write, frames)) {
    // The machine loses its power with this frame: it never hears the answer.
    Stop("power cut");
    return false;
  }
  const RpmbAnswer answer = {kRpmbAnswer, 0};
  if (!WriteAll(rpmb_, &answer, sizeof(answer)) || (!write && !WriteAll(rpmb_, frames.data(), frames.size()))) {
    Stop("tee-supplicant stopped during an RPMB command");
    return false;
  }
  return true;
}

unsigned RpmbSizeMultFor(uint64_t storeSize) {
  constexpr uint64_t kUnit = 128 * 1024;
  const uint64_t store = storeSize != 0 ? storeSize : StoreVolumeSize(DEFAULT_STORE_GEOMETRY);
  const uint64_t units = (2 * store + kUnit - 1) / kUnit + 1;
  return static_cast<unsigned>(units < 2 ? 2 : units);
}

OpteeMachine::OpteeMachine(OpteeMachineOptions options)
    : options_(std::move(options)),
      sizeMult_(RpmbSizeMultFor(options_.StoreSize)),
      device_(options_.RpmbStore.empty() ? RpmbDevice(sizeMult_) : RpmbDevice(options_.RpmbStore, sizeMult_)),
      ns_(AGENT_MAX_BUFFER, 0) {
  char dir[] = "/tmp/partition-optee-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot create a folder for qemu's files");
  dir_ = dir;
}

OpteeMachine::~OpteeMachine() {
  PowerOff();
  // PARTITION_OPTEE_KEEP_LOGS keeps the consoles' logs of the last boot for a look afterwards.
  if (std::getenv("PARTITION_OPTEE_KEEP_LOGS") != nullptr) {
    std::fprintf(stderr, "OP-TEE machine logs kept in %s\n", dir_.c_str());
    return;
  }
  for (const char* f : {"/mm.sock", "/rpmb.sock", "/nw.log", "/sw.log", "/qemu.log"}) unlink((dir_ + f).c_str());
  rmdir(dir_.c_str());
}

void OpteeMachine::Stop(const std::string& why) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  if (rpmb_ >= 0) close(rpmb_);
  rpmb_ = -1;
  if (rpmbListen_ >= 0) close(rpmbListen_);
  rpmbListen_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (report_.empty() && !why.empty()) {
    report_ = why;
    for (const char* log : {"/qemu.log", "/sw.log", "/nw.log"}) {
      const std::string text = Tail(dir_ + log, 1500);
      if (!text.empty()) report_ += std::string("; ") + (log + 1) + ": " + text;
    }
  }
}

void OpteeMachine::PowerOff() { Stop(""); }

bool OpteeMachine::ReadExact(int fd, void* bytes, size_t length, int timeoutMs) {
  auto* at = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, at, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool OpteeMachine::WriteAll(int fd, const void* bytes, size_t length) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<int64_t> OpteeMachine::Boot() {
  PowerOff();
  report_.clear();
  const auto t0 = std::chrono::steady_clock::now();
  struct stat initrd = {};
  if (stat((options_.RunDir + "/initrd.cpio.gz").c_str(), &initrd) != 0) {
    report_ = "no OP-TEE machine in " + options_.RunDir + " (run scripts/build-optee)";
    return std::nullopt;
  }
  // qemu connects to the host's sockets as it starts: the agent's port and tee-supplicant's RPMB port.
  const std::string socketPath = dir_ + "/mm.sock", rpmbPath = dir_ + "/rpmb.sock";
  listen_ = Listen(socketPath);
  rpmbListen_ = Listen(rpmbPath);
  if (listen_ < 0 || rpmbListen_ < 0) {
    Stop("cannot listen on " + dir_);
    return std::nullopt;
  }
  device_.Reboot();
  auto hex = [](uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return std::string(text);
  };
  std::vector<std::string> args = {
      options_.Qemu, "-M", "virt,secure=on", "-cpu", options_.Cpu, "-smp", "1", "-m", "1024", "-nodefaults",
      "-display", "none", "-monitor", "none", "-no-reboot", "-bios", "bl1.bin",
      "-semihosting-config", "enable=on,target=native",
      "-serial", "file:" + dir_ + "/nw.log", "-serial", "file:" + dir_ + "/sw.log",
      "-device", "loader,addr=" + hex(kInitrdHandoff) + ",data=0x44525449,data-len=8",
      "-device", "loader,addr=" + hex(kInitrdHandoff + 8) + ",data=" + std::to_string(initrd.st_size) + ",data-len=8",
      "-device", "loader,file=initrd.cpio.gz,addr=" + hex(kInitrdHandoff + 0x1000) + ",force-raw=on",
      "-device", "virtio-serial-device", "-chardev", "socket,id=mm,path=" + socketPath,
      "-device", "virtserialport,chardev=mm,name=mm.0", "-chardev", "socket,id=rpmb,path=" + rpmbPath,
      "-device", "virtserialport,chardev=rpmb,name=rpmb.0",
      // tee-supplicant reports this size of the host's device to OP-TEE (the guest reads it here).
      "-fw_cfg", "name=opt/rpmb_size_mult,string=" + std::to_string(sizeMult_)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/qemu.log";
  const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // semihosting reads the boot files by name from qemu's working folder.
  posix_spawn_file_actions_addchdir_np(&actions, options_.RunDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (logFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, options_.Qemu.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (logFd >= 0) close(logFd);
  if (spawned != 0) {
    Stop(std::string("cannot start ") + options_.Qemu + ": " + std::strerror(spawned));
    return std::nullopt;
  }
  pid_ = pid;
  fd_ = Accept(listen_, kBootTimeoutMs);
  rpmb_ = fd_ >= 0 ? Accept(rpmbListen_, kBootTimeoutMs) : -1;
  if (fd_ < 0 || rpmb_ < 0) {
    Stop("qemu did not open the guest's ports");
    return std::nullopt;
  }
  std::fill(ns_.begin(), ns_.end(), 0);
  AgentReply up = {};
  if (!AwaitAgent(&up, sizeof(up), kBootTimeoutMs)) return std::nullopt;
  if (up.Magic != AGENT_UP || up.Length != 0) {
    Stop("the agent did not start");
    return std::nullopt;
  }
  bootSeconds_ = Since(t0);
  sessionSeconds_ = static_cast<double>(up.Response) / 1e6;
  if (up.Result != 0) {
    char why[96];
    std::snprintf(why, sizeof why, "the StMM session did not open: result %#x, origin %u", up.Result, up.Origin);
    Stop(why);
    return std::nullopt;
  }
  return 0;
}

std::optional<int64_t> OpteeMachine::Deliver(uint64_t x0, uint64_t x3, uint64_t) {
  if (!Alive()) return std::nullopt;
  const uint64_t host = reinterpret_cast<uint64_t>(ns_.data());
  constexpr uint64_t kHeader = 24;  // HeaderGuid and MessageLength
  if ((x0 != MM_COMMUNICATE_ID && x0 != FFA_MSG_SEND_DIRECT_REQ) || x3 < host || x3 - host + kHeader > ns_.size()) {
    report_ = "the OP-TEE machine carries only a communicate buffer inside the non-secure buffer";
    return std::nullopt;
  }
  const uint64_t offset = x3 - host;
  uint64_t messageLength = 0;
  std::memcpy(&messageLength, ns_.data() + offset + 16, sizeof(messageLength));
  // The pseudo-TA copies the buffer it is given; a header that claims more than the buffer
  // holds sends what there is, and the partition judges the header.
  const uint64_t length = std::min<uint64_t>(ns_.size() - offset, kHeader + std::min<uint64_t>(messageLength, ns_.size()));
  const AgentRequest request = {AGENT_REQUEST, static_cast<uint32_t>(length)};
  if (!WriteAll(fd_, &request, sizeof(request)) || !WriteAll(fd_, ns_.data() + offset, length)) {
    Stop("the machine stopped before the request");
    return std::nullopt;
  }
  AgentReply reply = {};
  if (!AwaitAgent(&reply, sizeof(reply), kRequestTimeoutMs)) return std::nullopt;
  if (reply.Magic != AGENT_REPLY || (reply.Length != 0 && reply.Length != length) ||
      !ReadExact(fd_, ns_.data() + offset, reply.Length, kRequestTimeoutMs)) {
    Stop("the machine stopped during a request");
    return std::nullopt;
  }
  if (reply.Result != 0) {
    char why[96];
    std::snprintf(why, sizeof why, "the StMM pseudo-TA refused the request: result %#x, origin %u", reply.Result,
                  reply.Origin);
    report_ = why;
    return std::nullopt;
  }
  return reply.Response;
}

MmChannel ChannelOf(OpteeMachine& machine) {
  return {[&machine] { return NsWindow{machine.NsBuffer(), machine.NsBufferSize()}; },
          [&machine](uint64_t x0, uint64_t x3, uint64_t x6) { return machine.Deliver(x0, x3, x6); }};
}

BuiltOptee FindBuiltOptee(const std::string& runDir, const std::string& productVolume) {
  const std::vector<uint8_t> built = ReadFile(runDir + "/partition.fv");
  if (built.empty()) return {"", "no OP-TEE machine in " + runDir + ": run scripts/build-optee"};
  if (built != ReadFile(productVolume)) {
    return {"", "the OP-TEE machine in " + runDir + " embeds another volume than " + productVolume +
                    ": run scripts/build-optee"};
  }
  return {runDir, ""};
}

}  // namespace platform

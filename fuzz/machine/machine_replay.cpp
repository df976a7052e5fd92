// Replays fuzz inputs on the CPU the partition ships for: every input of the communication, the
// variable and the boot targets goes, in the form its fuzz target gives it to the partition, to
// the AArch64 product volume on qemu-system-aarch64 under the test manager (-cpu max: pointer
// authentication and BTI on) and to the x86_64 volume in the host emulator, both booted over
// stores of their own. A finding is a partition that stops on the machine (a fault, a failed
// stack check or pointer authentication, a page left writable and executable: the manager's
// report says which), one that stops answering (a hang), or any difference between the two
// answers: the status, the bytes that came back, the non-secure buffer, the medium afterwards.
//
//   machine_replay BUILD_DIR [--seconds N] TARGET=PATH...
// TARGET is communication, variable or boot; PATH a file or a folder of inputs. With --seconds,
// no input is started once N seconds have passed (the count replayed is printed either way).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "booted_partition.h"
#include "communicate.h"
#include "guids.h"
#include "mm_communicate.h"
#include "mm_variable_protocol.h"
#include "partition_boot_info.h"
#include "var_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kStoreBytes = 0xC000;
constexpr size_t kCommunicationWindow = 2 * 4096;  // as the communication target's window
// The variable target's window for the peer's flags and copies, behind the message area.
constexpr size_t kVariableWindowAt = 0x4000;
constexpr size_t kVariableWindow = 0x8000;

struct Machines {
  std::unique_ptr<platform::BootedPartition> host, machine;
  std::string buildDir;

  void Boot(const Bytes& store) {
    host = std::make_unique<platform::BootedPartition>(platform::ReadBuiltVolume(buildDir, "x86_64"));
    platform::BootedPartitionOptions options;
    options.Qemu = platform::QemuMachineOptions{};
    options.Qemu->Cpu = "max";
    options.Qemu->Manager = platform::BuiltTestManager(buildDir);
    machine = std::make_unique<platform::BootedPartition>(platform::ReadBuiltVolume(buildDir, "aarch64-product"), options);
    for (auto* p : {host.get(), machine.get()}) p->store().SetContents(0, store);
  }
};

std::string Hex(int64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
  return text;
}

std::string Answer(const std::optional<int64_t>& a) { return a ? Hex(*a) : std::string("no answer"); }

// One input's verdict: empty when both machines answered alike.
struct Verdict {
  std::string finding;
  void Differ(const std::string& what) {
    if (finding.empty()) finding = what;
  }
};

// Both machines after a step: the one on qemu stopped while the host went on is a finding.
bool BothAlive(Machines& m, Verdict& v) {
  if (m.machine->Alive() || !m.host->Alive()) return true;
  v.Differ("the partition stopped on the machine: " + m.machine->StopReport());
  return false;
}

void CompareBuffers(Machines& m, size_t at, size_t length, const std::string& what, Verdict& v) {
  if (std::memcmp(m.host->NsBuffer() + at, m.machine->NsBuffer() + at, length) != 0) v.Differ(what + " differs");
}

void CompareMedia(Machines& m, Verdict& v) {
  if (m.host->store().Contents() != m.machine->store().Contents()) v.Differ("the medium differs afterwards");
}

bool Boot(Machines& m, const Bytes& store, Verdict& v) {
  m.Boot(store);
  const auto host = m.host->Boot();
  const auto machine = m.machine->Boot();
  if (host != machine) v.Differ("start-up answered " + Answer(machine) + " on the machine, " + Answer(host) + " on the host");
  return BothAlive(m, v) && machine.has_value();
}

// The communication target: [offset (2), CPU (1), selector (1), bytes]; the bytes go into the
// buffer's first two pages at the offset, and the request names that offset.
void ReplayCommunication(Machines& m, const Bytes& input, Verdict& v) {
  if (input.size() < 4) return;
  if (!m.machine || !m.machine->Alive() || !m.host->Alive()) {
    if (!Boot(m, Bytes(kStoreBytes, 0xFF), v)) return;
  }
  const int64_t offset = static_cast<int64_t>(input[0] | (input[1] << 8)) % (kCommunicationWindow + 128) - 64;
  const uint64_t cpu = input[2] % 3;
  const uint8_t selector = input[3];
  const uint64_t event = (selector & 1) ? MM_COMMUNICATE_ID : (selector & 2) ? FFA_MSG_SEND_DIRECT_REQ : selector;
  std::optional<int64_t> answers[2];
  int i = 0;
  for (auto* p : {m.host.get(), m.machine.get()}) {
    std::memset(p->NsBuffer(), 0, kCommunicationWindow);
    for (size_t k = 4; k < input.size(); ++k) {
      const int64_t at = offset + static_cast<int64_t>(k - 4);
      if (at >= 0 && at < static_cast<int64_t>(kCommunicationWindow)) p->NsBuffer()[at] = input[k];
    }
    answers[i++] = p->Channel().Deliver(event, p->NsBufferPartitionAddress() + offset, cpu);
  }
  if (answers[0] != answers[1]) v.Differ("answered " + Answer(answers[1]) + " on the machine, " + Answer(answers[0]) + " on the host");
  if (BothAlive(m, v)) CompareBuffers(m, 0, kCommunicationWindow, "the buffer", v);
}

// The variable target: chunks of [flags (1), length (2), message]; flag bit 0 signals the end of
// DXE first (once), bit 1 moves a runtime-cache context's six addresses into the window, bit 2
// makes the chunk bytes for the window at the offset its first two bytes give.
void ReplayVariable(Machines& m, const Bytes& input, Verdict& v) {
  if (!Boot(m, Bytes(kStoreBytes, 0xFF), v)) return;
  for (auto* p : {m.host.get(), m.machine.get()}) std::memset(p->NsBuffer(), 0, p->NsBufferSize());
  size_t at = 0;
  bool endOfDxe = false;
  for (unsigned sent = 0; input.size() - at >= 3 && sent < 24; ++sent) {
    const uint8_t flags = input[at];
    size_t length = input[at + 1] | (input[at + 2] << 8);
    at += 3;
    length = std::min(length, input.size() - at);
    const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    platform::CommunicateReply replies[2];
    int side = 0;
    for (auto* p : {m.host.get(), m.machine.get()}) {
      platform::CommunicateReply& reply = replies[side++];
      if (flags & 4) {
        const size_t offset = length >= 2 ? (chunk[0] | (chunk[1] << 8)) % kVariableWindow : 0;
        for (size_t i = 2; i < length && offset + i - 2 < kVariableWindow; ++i) p->NsBuffer()[kVariableWindowAt + offset + i - 2] = chunk[i];
        continue;
      }
      if ((flags & 1) && !endOfDxe) (void)platform::Communicate(p->Channel(), EFI_END_OF_DXE_EVENT_GROUP_GUID, Bytes(8, 0));
      Bytes message = chunk;
      if ((flags & 2) && message.size() >= 16 + 48 && message[0] == 12 && std::all_of(message.begin() + 1, message.begin() + 8, [](uint8_t b) { return b == 0; })) {
        for (size_t i = 0; i < 6; ++i) {
          uint64_t field;
          std::memcpy(&field, message.data() + 16 + 8 * i, 8);
          field = p->NsBufferPartitionAddress() + kVariableWindowAt + field % kVariableWindow;
          std::memcpy(message.data() + 16 + 8 * i, &field, 8);
        }
      }
      reply = platform::Communicate(p->Channel(), MM_VARIABLE_PROTOCOL_GUID, message);
    }
    if (!(flags & 4) && (flags & 1)) endOfDxe = true;
    if (!BothAlive(m, v)) return;
    if (flags & 4) continue;
    // A runtime-cache context names addresses, which differ between the machines: of that
    // request only the function and status words are compared.
    const bool addresses = (flags & 2) && chunk.size() >= 1 && chunk[0] == 12;
    const size_t compared = addresses ? std::min<size_t>(16, replies[0].Message.size()) : replies[0].Message.size();
    if (replies[0].Response != replies[1].Response || replies[0].MessageLength != replies[1].MessageLength ||
        replies[1].Message.size() < compared || !std::equal(replies[0].Message.begin(), replies[0].Message.begin() + static_cast<std::ptrdiff_t>(compared), replies[1].Message.begin())) {
      v.Differ("the answer to message " + std::to_string(sent) + " differs");
    }
    CompareBuffers(m, kVariableWindowAt, kVariableWindow, "the peer's window after message " + std::to_string(sent), v);
  }
  CompareMedia(m, v);
}

// The boot target: the input is the store (cut at, or padded with erased bytes to, 48 KiB).
void ReplayBoot(Machines& m, const Bytes& input, Verdict& v) {
  Bytes store(kStoreBytes, 0xFF);
  std::memcpy(store.data(), input.data(), std::min(input.size(), kStoreBytes));
  if (!Boot(m, store, v)) return;
  std::vector<platform::VarName> names[2];
  const EFI_STATUS listed[2] = {platform::ListVariables(m.host->variables(), &names[0]),
                                platform::ListVariables(m.machine->variables(), &names[1])};
  if (listed[0] != listed[1] || names[0].size() != names[1].size()) v.Differ("the variables listed differ");
  for (size_t i = 0; v.finding.empty() && i < names[0].size(); ++i) {
    if (names[0][i].Name != names[1][i].Name || std::memcmp(&names[0][i].Guid, &names[1][i].Guid, 16) != 0) {
      v.Differ("the variables listed differ");
    }
  }
  if (BothAlive(m, v)) CompareMedia(m, v);
}

std::vector<std::string> InputsAt(const std::string& path) {
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) return {};
  if (!S_ISDIR(s.st_mode)) return {path};
  std::vector<std::string> files;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') files.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: machine_replay BUILD_DIR [--seconds N] TARGET=PATH...\n");
    return 2;
  }
  Machines m;
  m.buildDir = argv[1];
  double budget = 0;
  const auto start = std::chrono::steady_clock::now();
  int replayed = 0, findings = 0, skipped = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      budget = std::stod(argv[++i]);
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string target = arg.substr(0, eq == std::string::npos ? 0 : eq);
    void (*replay)(Machines&, const Bytes&, Verdict&) = target == "communication" ? ReplayCommunication
                                                        : target == "variable"     ? ReplayVariable
                                                        : target == "boot"         ? ReplayBoot
                                                                                   : nullptr;
    if (replay == nullptr) {
      std::fprintf(stderr, "machine_replay: %s: not TARGET=PATH with a target of communication, variable or boot\n", arg.c_str());
      return 2;
    }
    const std::vector<std::string> files = InputsAt(arg.substr(eq + 1));
    if (files.empty()) {
      std::fprintf(stderr, "machine_replay: no inputs at %s\n", arg.substr(eq + 1).c_str());
      return 2;
    }
    m.machine.reset();  // each target starts from a fresh boot
    for (const std::string& file : files) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (budget > 0 && elapsed >= budget) {
        ++skipped;
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Verdict verdict;
      replay(m, input, verdict);
      ++replayed;
      if (!verdict.finding.empty()) {
        ++findings;
        std::printf("FINDING %s %s: %s\n", target.c_str(), file.c_str(), verdict.finding.c_str());
        m.machine.reset();
      }
    }
  }
  std::printf("machine_replay: %d inputs replayed on qemu (-cpu max) and the host emulator, %d findings, %d left out by the time budget\n",
              replayed, findings, skipped);
  return findings == 0 ? 0 : 1;
}

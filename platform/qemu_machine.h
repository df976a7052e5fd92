// The third way to run the partition: the aarch64 product volume on qemu-system-aarch64's virt
// machine, at EL0 under the test partition manager (testmanager/) at EL1. The manager talks to
// this class over the semihosting console, which is qemu's standard input and output, here one
// end of a socket pair: normal-world requests go in, with the bytes of the non-secure buffer that
// changed, and come back with the answer; the storage service's requests come out and are
// answered by the host's RpmbService, so the store, its fault injection and its power cuts are
// the host's. A power cut kills the guest where it is; the next Boot is a new qemu.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "communicate.h"
#include "rpmb_service.h"
#include "testmanager/channel_protocol.h"

namespace platform {

struct QemuMachineOptions {
  std::string Cpu = "cortex-a57";  // qemu's -cpu
  std::string Qemu = "qemu-system-aarch64";
  std::string Manager;  // the test manager's ELF (testmanager.elf in the build tree)
  // Every page of partition memory writable and executable at entry, instead of only the core's
  // image executable.
  bool Lenient = false;
  // What a manager may do differently (testmanager/channel_protocol.h, CONFIG_*): start at the
  // volume's first byte, map the volume read-only, clobber x8-x18 and the flags across every
  // call, pass another ImageSize (0: the volume's length rounded up), hand over FF-A boot
  // information.
  bool EnterAtVolumeStart = false;
  bool ReadOnlyVolume = false;
  bool ClobberCallerSaved = false;
  uint64_t ImageSize = 0;
  // FF-A boot information with a HOB list in x0 and no stack, instead of the boot record.
  bool FfaBootInfo = false;
  // A call the manager does not serve ends the partition instead of being answered NOT_SUPPORTED.
  bool StopAtUnknownCall = false;
};

// What the manager counted until the core's first completion.
struct QemuBootStats {
  uint64_t Calls = 0, AttributeGets = 0, AttributeSets = 0, RpmbReads = 0, RpmbWrites = 0;
};

class QemuMachine {
 public:
  QemuMachine(RpmbService& store, std::vector<uint8_t> volume, QemuMachineOptions options);
  ~QemuMachine();
  QemuMachine(const QemuMachine&) = delete;
  QemuMachine& operator=(const QemuMachine&) = delete;

  // A new qemu over the store as it is; the start-up's response, or nothing when the machine
  // stopped first (power cut, a fault or a failed check the manager reported, qemu gone).
  std::optional<int64_t> Boot();
  // One request as the partition manager delivers it (x3 may point into NsBuffer()).
  std::optional<int64_t> Deliver(uint64_t x0, uint64_t x3, uint64_t x6 = 0);
  void PowerOff();
  bool Alive() const { return pid_ > 0; }

  // The normal world's buffer as the host sees it; kept across boots.
  uint8_t* NsBuffer() { return ns_.data(); }
  uint64_t NsBufferSize() const { return ns_.size(); }
  // Where the buffer lies in the guest: the address the partition knows it by.
  uint64_t NsBufferGuestAddress() const { return guestNsBase_; }
  // The guest address of the first page of partition memory that starts with Pattern, 0 when
  // none does (or the machine does not run).
  uint64_t FindInPartitionMemory(const std::vector<uint8_t>& pattern);

  // How much stack and heap the partition has written since the boot; nothing when the machine
  // does not run.
  std::optional<testmanager::MeasuredPayload> MeasureMemory();

  // Why the machine stopped last, in words: the manager's report, or what the host saw.
  const std::string& LastReport() const { return report_; }
  const QemuBootStats& LastBoot() const { return stats_; }

 private:
  enum class Awaited { Booted, Complete, Found, Measured };
  // Serves the guest's storage requests until the awaited frame; its payload, or nothing when the
  // machine stopped.
  std::optional<std::vector<uint8_t>> Serve(Awaited awaited);
  bool SendFrame(uint32_t type, const std::vector<uint8_t>& payload);
  bool ReadExact(void* bytes, size_t length);
  void Stop(const std::string& why);

  RpmbService& store_;
  QemuMachineOptions options_;
  std::string dir_;     // temporary folder: the volume file and qemu's messages
  std::string volumePath_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<uint8_t> ns_;
  std::vector<uint8_t> nsSeen_;  // what the guest's buffer holds, as far as the host knows
  uint64_t guestNsBase_ = 0;
  std::string report_;
  QemuBootStats stats_;
};

MmChannel ChannelOf(QemuMachine& machine);

// The test manager and qemu of this build: the manager's path under the build tree, empty when
// either is missing.
std::string BuiltTestManager(const std::string& buildDir);

}  // namespace platform

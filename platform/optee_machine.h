// The fourth way to run the partition: the aarch64 product volume as OP-TEE's S-EL0 partition
// under TF-A on qemu-system-aarch64 -M virt,secure=on, with Linux's TEE driver, tee-supplicant
// and the project's MM agent (optee/agent/) as the normal world. scripts/build-optee makes the
// machine's boot files (OP-TEE embeds the volume). The host reaches the partition only as a
// normal-world client does: each MM communicate buffer goes over a virtio-serial port to the
// agent, which hands it to OP-TEE's StMM pseudo-TA, and comes back with the partition's
// response code. The partition's store is OP-TEE's own RPMB file system, whose frames
// tee-supplicant sends over a second port to the host's RpmbDevice (not the host's RpmbService).
// A Boot is a new qemu over the device as it is; a power cut armed on the device stops the
// machine at that frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "communicate.h"
#include "rpmb_device.h"

namespace platform {

struct OpteeMachineOptions {
  std::string RunDir;  // scripts/build-optee's output: build/optee/run-<version>
  std::string Qemu = "qemu-system-aarch64";
  std::string Cpu = "cortex-a57";
  // The RPMB device's file; empty: a device in memory, which outlives a Boot but not this object.
  std::string RpmbStore;
  // Bytes of the partition's store (its volume's geometry); 0: the default geometry's. The RPMB
  // device is made large enough for OP-TEE's file system to hold it (RpmbSizeMultFor).
  uint64_t StoreSize = 0;
};

// The RPMB size (units of 128 KiB) OP-TEE's file system needs for a store object of StoreSize
// bytes: the object, and a second copy of it while a write that grows it or cannot be made in
// place moves it (the file system writes the new copy before it drops the old), and its file
// allocation table and header in one more unit. Never less than the 256 KiB the machine had.
unsigned RpmbSizeMultFor(uint64_t storeSize);

class OpteeMachine {
 public:
  explicit OpteeMachine(OpteeMachineOptions options);
  ~OpteeMachine();
  OpteeMachine(const OpteeMachine&) = delete;
  OpteeMachine& operator=(const OpteeMachine&) = delete;

  // A new machine: TF-A, OP-TEE, Linux, and the agent's session, which starts the partition.
  // 0 when the session opened, nothing when it did not or the machine stopped first.
  std::optional<int64_t> Boot();
  // One MM communicate buffer: the header at X3 (an address in NsBuffer()) and its message go
  // to the partition and come back. The pseudo-TA always delivers the buffer as a direct
  // request at the start of the partition's own buffer; a request it cannot carry (another x0,
  // a buffer outside NsBuffer(), one larger than the pseudo-TA takes) is answered with nothing.
  std::optional<int64_t> Deliver(uint64_t x0, uint64_t x3, uint64_t x6 = 0);
  void PowerOff();
  bool Alive() const { return pid_ > 0; }

  uint8_t* NsBuffer() { return ns_.data(); }
  uint64_t NsBufferSize() const { return ns_.size(); }
  // How long the last Boot took until the session opened, and the session alone (seconds).
  double LastBootSeconds() const { return bootSeconds_; }
  double LastSessionSeconds() const { return sessionSeconds_; }
  const std::string& LastReport() const { return report_; }
  RpmbDevice& Device() { return device_; }

 private:
  // Reads the agent's reply header, serving the RPMB device's frames meanwhile; false when the
  // machine stopped (the reason is in report_).
  bool AwaitAgent(void* reply, size_t length, int timeoutMs);
  bool ServeRpmb();
  bool ReadExact(int fd, void* bytes, size_t length, int timeoutMs);
  bool WriteAll(int fd, const void* bytes, size_t length);
  void Stop(const std::string& why);

  OpteeMachineOptions options_;
  unsigned sizeMult_;
  std::string dir_;  // temporary folder: the socket and the consoles' logs
  pid_t pid_ = -1;
  int listen_ = -1;
  int fd_ = -1;
  int rpmbListen_ = -1;
  int rpmb_ = -1;
  RpmbDevice device_;
  std::vector<uint8_t> ns_;
  double bootSeconds_ = 0, sessionSeconds_ = 0;
  std::string report_;
};

MmChannel ChannelOf(OpteeMachine& machine);

// The OP-TEE machine built for this build tree's product volume: its run folder, or an error in
// words (not built, or built for another volume: run scripts/build-optee).
struct BuiltOptee {
  std::string RunDir;
  std::string Error;
};
BuiltOptee FindBuiltOptee(const std::string& runDir, const std::string& productVolume);

}  // namespace platform

// The whole partition as the machine runs it: the real firmware volume booted in the emulator,
// the emulated partition manager, and the RPMB storage service (in memory or over a file) at its
// endpoint. Boot and Reboot start a fresh partition over whatever the store holds; a power cut
// armed on the store stops the partition where it is, as the machine would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "communicate.h"
#include "partition_manager.h"
#include "optee_machine.h"
#include "qemu_machine.h"
#include "rpmb_service.h"
#include "var_client.h"

namespace platform {

struct BootedPartitionOptions {
  std::string StorePath;  // empty: a store in memory
  EmulatorLayout Layout;
  // Set: the aarch64 product volume on qemu-system under the test manager instead of the emulator.
  std::optional<QemuMachineOptions> Qemu;
  // Set: the product volume that the OP-TEE machine embeds, as OP-TEE's partition. The partition's
  // store is then OP-TEE's, not store() (which such a partition never uses).
  std::optional<OpteeMachineOptions> Optee;
};

class BootedPartition {
 public:
  BootedPartition(std::vector<uint8_t> volume, BootedPartitionOptions options = {});
  ~BootedPartition();

  // Boots (or reboots) over the store as it is: power back on, fresh memory, the core started.
  // The start-up's response, or nothing when the partition stopped before its first completion.
  std::optional<int64_t> Boot();
  void PowerOff();
  bool Alive() const;

  // The emulator's own view (not for a partition on qemu).
  Emulator& emulator() { return *emulator_; }
  // Set when the partition runs on qemu-system.
  QemuMachine* qemu() { return qemu_.get(); }
  // Set when the partition runs under OP-TEE.
  OpteeMachine* optee() { return optee_.get(); }
  // The normal world's way in, whichever machine runs the partition.
  MmChannel Channel();
  uint8_t* NsBuffer();
  uint64_t NsBufferSize();
  // The buffer's address as the partition sees it (what addresses inside messages must use).
  uint64_t NsBufferPartitionAddress();
  // Where the first page of the partition's memory that starts with Pattern lies, 0 when none.
  uint64_t FindInPartitionMemory(const std::vector<uint8_t>& pattern);
  // Why the partition stopped, in words, when the machine says.
  std::string StopReport() const;
  RpmbService& store() { return *store_; }
  PartitionManager& manager() { return manager_; }
  // The normal world's variable client over this partition's communication buffer.
  VarClient& variables() { return client_; }
  CommunicateFn Transport();

 private:
  PartitionManager manager_;
  std::unique_ptr<RpmbService> store_;
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<QemuMachine> qemu_;
  std::unique_ptr<OpteeMachine> optee_;
  VarClient client_;
};

// The volume built for the host's own machine, read from the build tree; empty when missing.
std::vector<uint8_t> ReadBuiltVolume(const std::string& buildDir, const std::string& variant);

}  // namespace platform

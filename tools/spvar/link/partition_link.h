// One boot of the partition, as spvar sees it: start it over an RPMB store file, carry
// normal-world messages to it, and tell whether the power was cut and what the run cost. The
// commands speak through this interface only, so they run unchanged over every way of booting.
#pragma once

#include "store_geometry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpmb_service.h"
#include "platform/var_client.h"

namespace spvar {

struct LinkOptions {
  std::string StorePath;
  // The store's bytes as the run found them, and where each storage write goes before the
  // partition is told it is done (the locked store file; a refusal there refuses the request).
  std::vector<uint8_t> StoreContents;
  platform::RpmbService::WriteBacking StoreBacking;
  // The storage service loses power after this many write requests of the run (boot included).
  std::optional<uint64_t> PowerCutAfter;
  // The firmware volume to boot instead of the one built into the program.
  std::optional<std::string> VolumePath;
  // "aarch64": the product volume on qemu-system-aarch64 under the test manager; "optee": the
  // product volume as OP-TEE's partition, its store on the RPMB device StorePath + ".rpmb".
  std::optional<std::string> Machine;
};

struct LinkStats {
  uint64_t StorageReads = 0;
  uint64_t StorageWrites = 0;
  uint64_t BytesRead = 0;
  uint64_t BytesWritten = 0;
  uint64_t RequestsServed = 0;  // normal-world messages delivered
  double SecondsInPartition = 0;  // boot and requests, wall time
};

class PartitionLink {
 public:
  virtual ~PartitionLink() = default;
  // Starts the partition; on failure, a sentence saying what did not start.
  virtual std::optional<std::string> Boot() = 0;
  // The transport for the normal-world clients; only valid after a successful Boot.
  virtual platform::CommunicateFn Transport() = 0;
  virtual bool PowerLost() const = 0;
  virtual LinkStats Stats() const = 0;
};

// What every way of booting shares: a transport that counts the messages delivered and the time
// spent in the partition, and the storage service's figures. A link says where its storage is
// and sets transport_ when it has booted.
class MeteredLink : public PartitionLink {
 public:
  platform::CommunicateFn Transport() override;
  bool PowerLost() const override { return Storage().PowerIsCut(); }
  LinkStats Stats() const override;

 protected:
  using Clock = std::chrono::steady_clock;
  virtual const platform::RpmbService& Storage() const = 0;
  // Runs one step of the partition (a boot, a request), counting its time as time inside it.
  template <typename Step>
  auto Timed(Step step) {
    const auto started = Clock::now();
    auto result = step();
    inPartition_ += Clock::now() - started;
    return result;
  }

  platform::CommunicateFn transport_;

 private:
  uint64_t requests_ = 0;
  Clock::duration inPartition_{};
};

// The partition's core and drivers linked into this program, started in-process by the core's own
// start-up steps, over the storage service holding StoreContents.
std::unique_ptr<PartitionLink> MakeInProcessLink(const LinkOptions& options);

// The real firmware volume booted in the emulator over the storage service holding StoreContents.
std::unique_ptr<PartitionLink> MakeEmulatorLink(const LinkOptions& options, std::vector<uint8_t> volume);

// An aarch64 product volume on qemu-system-aarch64, at EL0 under the build tree's test manager,
// over the storage service holding StoreContents.
std::unique_ptr<PartitionLink> MakeQemuLink(const LinkOptions& options, std::vector<uint8_t> volume);

// The OP-TEE machine the build made for its product volume (which it embeds), its RPMB device in
// the file StorePath + ".rpmb".
std::unique_ptr<PartitionLink> MakeOpteeLink(const LinkOptions& options, std::vector<uint8_t> volume);

// The x86_64 partition.fv built into the program; empty in builds that have no volume (the
// sanitizer build, or a tree whose images are not all written yet).
std::vector<uint8_t> EmbeddedVolume();

// The boot a run uses: the volume of --fv, else the built-in volume in the emulator, else the
// in-process partition.
std::unique_ptr<PartitionLink> MakeLink(const LinkOptions& options);

// The store geometry of the partition MakeLink boots: the one its volume names (the default for
// the in-process partition, whose libraries are built for it).
STORE_GEOMETRY LinkGeometry(const LinkOptions& options);

}  // namespace spvar

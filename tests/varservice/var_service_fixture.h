// VarService started the way the partition starts it: the real core, a block device over bytes
// that survive a "reboot" (formatted as the NV-data volume), SafeWrite, VarService and
// PartitionCpu, in that order; requests go through the non-secure buffer and the request loop
// with the normal-world client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "communicate.h"
#include "guids.h"
#include "mm_system_table.h"
#include "mm_variable_protocol.h"
#include "partition_manager.h"
#include "test_partition.h"
#include "tests/ftw/memory_volume.h"
#include "var_client.h"

namespace vartest {

using platform::ToName;
using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kVendor = {0x5EC0DE01, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;
inline constexpr UINTN kVolumeHeaderLength = 0x48;
inline constexpr UINTN kAuthHeader = 60;

// Writes the NV-data volume's FV header (12 blocks of 4096 bytes, HeaderLength 0x48) and an
// empty store of the given layout; the rest of the volume stays as it is.
void FormatVolume(ftwtest::Storage& store, bool authFormat = true);

Bytes Text(const std::string& s, bool withNull = false);

// The NV variables that the authenticated-variable layer keeps for itself from its first start
// (certdb, CustomMode, VendorKeysNv, and SecureBootEnable once a PK is enrolled).
bool IsAuthLayerVariable(const EFI_GUID& guid);
// What those take of the NV store after the first start: CustomMode (84 bytes stored), certdb (80)
// and VendorKeysNv (88).
inline constexpr uint64_t kAuthLayerNvBytes = 84 + 80 + 88;

class VarServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh partition over the store as it is. WithFtw false leaves SafeWrite out.
  void Boot(bool withFtw = true);
  void Reboot(bool withFtw = true) {
    Shutdown();
    Boot(withFtw);
  }
  void Shutdown();

  EFI_STATUS Set(const std::string& name, uint32_t attributes, const Bytes& data, const EFI_GUID& guid = kVendor) {
    return client_->SetVariable(ToName(name), guid, attributes, data);
  }
  // The value, or empty with the status in *status.
  Bytes Get(const std::string& name, const EFI_GUID& guid = kVendor, EFI_STATUS* status = nullptr,
            uint32_t* attributes = nullptr);
  EFI_STATUS GetStatus(const std::string& name, const EFI_GUID& guid = kVendor) {
    EFI_STATUS status = EFI_SUCCESS;
    Get(name, guid, &status);
    return status;
  }
  // Sends a phase message (end of DXE) through the core's phase handler.
  void SignalEndOfDxe();
  // Variable records of the NV store on the volume, in store order: state byte and name; the
  // authenticated-variable layer's own records are left out unless asked for.
  struct StoredRecord {
    uint8_t State;
    std::string Name;
    Bytes Data;
  };
  std::vector<StoredRecord> NvRecords(bool withAuthLayer = false) const;

  // Every variable enumeration lists, apart from the authenticated layer's own (those above and the
  // volatile SetupMode, SecureBoot, SignatureSupport, VendorKeys and certdbv).
  std::vector<platform::VarName> TestVariables();

  platform::VarClient& Client() { return *client_; }
  platform::TestPartition& Partition() { return *partition_; }
  ftwtest::MemoryVolume& Volume() { return *volume_; }

  ftwtest::Storage store_ = ftwtest::Storage(ftwtest::kVolumeBytes, 0xFF);
  std::unique_ptr<ftwtest::MemoryVolume> volume_;
  platform::PartitionManager manager_;
  std::unique_ptr<platform::TestPartition> partition_;
  std::unique_ptr<platform::VarClient> client_;
};

}  // namespace vartest

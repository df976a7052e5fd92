// VarService started the way the partition starts it, on one of two backends:
// - in process: the real core, a block device over bytes that survive a "reboot" (formatted as
//   the NV-data volume), SafeWrite, VarService and PartitionCpu, in that order, linked into the
//   test;
// - booted: the built partition.fv in the emulator over the RPMB storage service, a blank store
//   that RpmbFlash formats at the first boot.
// Either way requests go through the non-secure buffer and the request loop with the
// normal-world client, and the store is read back from the medium's bytes. Tests that only talk
// as the normal world does run on every backend (OnEveryBackend below); tests that reach into
// the partition (its services table, fake drivers, a partition without SafeWrite) stay in process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/guid.h"
#include "booted_partition.h"
#include "communicate.h"
#include "guids.h"
#include "mm_system_table.h"
#include "mm_variable_protocol.h"
#include "partition_manager.h"
#include "test_partition.h"
#include "tests/ftw/memory_volume.h"
#include "tests/support/test_backends.h"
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

using testbackends::AllBackends;
using testbackends::Backend;
using testbackends::BackendName;

class VarServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The backend this fixture runs on; the parameterised fixtures below choose it per instance.
  virtual Backend Kind() const { return Backend::InProcess; }

  // A fresh partition over the store as it is. WithFtw false leaves SafeWrite out (in process only).
  void Boot(bool withFtw = true);
  void Reboot(bool withFtw = true) {
    Shutdown();
    Boot(withFtw);
  }
  void Shutdown();

  EFI_STATUS Set(const std::string& name, uint32_t attributes, const Bytes& data, const EFI_GUID& guid = kVendor) {
    return Client().SetVariable(ToName(name), guid, attributes, data);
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

  // The medium as it is: the whole 48 KiB volume.
  Bytes StoreBytes() const;
  // Puts bytes on the medium at Offset, as a test preparing it would (with the partition off).
  void WriteStore(size_t offset, const Bytes& bytes);
  // Storage requests (writes and erases) the medium has received so far.
  long StorageRequests() const;
  // The power goes at storage request number `request` (0-based, counted from now): that request
  // is lost or torn, and the partition gets no further storage (the booted one stops at the cut).
  void CutPowerAt(long request, ftwtest::CutKind kind);
  bool PowerLost() const;

  platform::VarClient& Client() { return booted_ ? booted_->variables() : *client_; }
  platform::MmChannel Channel();
  uint8_t* NsBuffer();
  uint64_t NsBufferSize();
  // The address by which the partition knows the buffer's byte at Offset.
  uint64_t NsAddress(size_t offset);

  // In process only: the partition's internals.
  platform::TestPartition& Partition() { return *partition_; }
  ftwtest::MemoryVolume& Volume() { return *volume_; }

  ftwtest::Storage store_ = ftwtest::Storage(ftwtest::kVolumeBytes, 0xFF);
  std::unique_ptr<ftwtest::MemoryVolume> volume_;
  // In process: arms faults on each new volume before anything of the partition starts on it.
  std::function<void(ftwtest::MemoryVolume&)> armVolume_;
  platform::PartitionManager manager_;
  std::unique_ptr<platform::TestPartition> partition_;
  std::unique_ptr<platform::VarClient> client_;
  std::unique_ptr<platform::BootedPartition> booted_;
};

// Fixture on every backend, the backend as the test's parameter.
template <typename Fixture>
class OnEveryBackend : public Fixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend Kind() const override { return this->GetParam(); }
};

// Fixture on every backend with a case of its own: parameter (backend, case).
template <typename Fixture, typename Case>
class OnEveryBackendWith : public Fixture, public ::testing::WithParamInterface<std::tuple<Backend, Case>> {
 protected:
  Backend Kind() const override { return std::get<0>(this->GetParam()); }
  static const Case& Param() { return std::get<1>(::testing::WithParamInterface<std::tuple<Backend, Case>>::GetParam()); }
};

// Names like "Booted" or "<label>_Booted" (cases carry a `label`).
inline std::string BackendTestName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }
template <typename Case>
std::string BackendTestName(const ::testing::TestParamInfo<std::tuple<Backend, Case>>& info) {
  return std::string(std::get<1>(info.param).label) + "_" + BackendName(std::get<0>(info.param));
}

}  // namespace vartest

// Instantiates an OnEveryBackend suite once per backend.
#define INSTANTIATE_ON_EVERY_BACKEND(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(::vartest::AllBackends()), \
                           [](const auto& info) { return ::vartest::BackendTestName(info); })
// Instantiates an OnEveryBackend suite once more on the field geometry's volumes, for the suites
// whose figures do not depend on the store's size.
#define INSTANTIATE_ON_FIELD_BACKENDS(Suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(Field, Suite, ::testing::ValuesIn(::testbackends::FieldBackends()), \
                           [](const auto& info) { return ::vartest::BackendTestName(info); })
// Instantiates an OnEveryBackendWith suite for each backend and each of the cases.
#define INSTANTIATE_ON_EVERY_BACKEND_WITH(Suite, ...)                                                        \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                                  \
                           ::testing::Combine(::testing::ValuesIn(::vartest::AllBackends()), __VA_ARGS__), \
                           [](const auto& info) { return ::vartest::BackendTestName(info); })

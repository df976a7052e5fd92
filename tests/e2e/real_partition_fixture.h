// The real partition.fv of the host's machine, booted in the emulator over a store in memory,
// spoken to only as the normal world does: communication messages through the non-secure buffer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_partition.h"
#include "communicate.h"
#include "guids.h"
#include "mm_variable_protocol.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;
inline constexpr EFI_GUID kVendor = {0x0E2E0E2E, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
inline constexpr uint32_t NV_BS_RT = 0x7;
inline constexpr uint32_t NV_BS = 0x3;
inline constexpr uint32_t BS_RT = 0x6;

inline std::vector<uint8_t> BuiltVolume() { return platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64"); }

class RealPartitionTest : public ::testing::Test {
 protected:
  explicit RealPartitionTest(platform::EmulatorLayout layout = {}) : partition_(BuiltVolume(), {"", layout, std::nullopt, std::nullopt}) {}
  void SetUp() override { ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0)); }

  platform::VarClient& Vars() { return partition_.variables(); }
  EFI_STATUS Set(const std::u16string& name, uint32_t attributes, const Bytes& data, const EFI_GUID& guid = kVendor) {
    return Vars().SetVariable(name, guid, attributes, data);
  }
  // The value; empty with the status in *status when it cannot be read.
  Bytes Get(const std::u16string& name, const EFI_GUID& guid = kVendor, EFI_STATUS* status = nullptr) {
    uint32_t attributes = 0;
    Bytes data;
    EFI_STATUS s = Vars().GetVariable(name, guid, &attributes, &data);
    if (status != nullptr) *status = s;
    return s == EFI_SUCCESS ? data : Bytes{};
  }
  EFI_STATUS GetStatus(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    EFI_STATUS status = EFI_SUCCESS;
    Get(name, guid, &status);
    return status;
  }
  // A message under Guid; the reply as the buffer holds it afterwards.
  platform::CommunicateReply Send(const EFI_GUID& guid, const Bytes& message) {
    return platform::Communicate(platform::ChannelOf(partition_.emulator()), guid, message);
  }

  platform::BootedPartition partition_;
};

}  // namespace e2e

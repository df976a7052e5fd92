// The crash tests' common starting point on the booted partition: a store whose next update of
// one variable reclaims it.
#pragma once

#include <optional>

#include "booted_partition.h"
#include <gtest/gtest.h>
#include "workload.h"

namespace crash {

// Finds an update of Target that reclaims the store, from Bystander (2000 bytes of 0xB5) and
// replaced records of Target; the store is left as it was before that update, booted. False
// when none reclaimed.
inline bool PrepareReclaimingUpdate(platform::BootedPartition& Partition, Bytes* OldValue, Bytes* NewValue) {
  auto set = [&](const char* name, const Bytes& data) {
    return Partition.variables().SetVariable(platform::ToName(name), kVendor, kNv | kBs | kRt, data);
  };
  if (set("Bystander", Bytes(2000, 0xB5)) != EFI_SUCCESS) return false;
  *OldValue = Bytes(3000, 0);
  if (set("Target", *OldValue) != EFI_SUCCESS) return false;
  for (uint8_t round = 1; round < 12; ++round) {
    const std::vector<uint8_t> before = Partition.store().Contents();
    const Bytes value(3000, round);
    if (Partition.store().WritesDuring([&] { EXPECT_EQ(set("Target", value), EFI_SUCCESS); }) > 8) {
      *NewValue = value;
      Partition.store().SetContents(0, before);
      return Partition.Boot() == std::optional<int64_t>(0);
    }
    *OldValue = value;
  }
  return false;
}

}  // namespace crash

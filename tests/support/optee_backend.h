// The OP-TEE machine for the normal-world suites: the one scripts/build-optee made for this build
// tree's product volume (the build's optee_machine target runs it). A suite offered the backend
// fails, never skips, when the machine is missing or embeds another volume.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "booted_partition.h"
#include "tests/support/test_backends.h"
#include "optee_machine.h"

namespace testbackends {

#ifdef PARTITION_OPTEE_BACKEND
// The options that boot the machine in RunDir built for the build tree's Variant volume, or the
// reason there is none in *Error.
inline platform::BootedPartitionOptions OpteeOptionsOf(const std::string& runDir, const std::string& variant,
                                                       std::string* error) {
  const platform::BuiltOptee built = platform::FindBuiltOptee(
      runDir, std::string(PARTITION_BINARY_DIR_PATH) + "/images/" + variant + "/partition.fv");
  *error = built.Error;
  platform::BootedPartitionOptions options;
  options.Optee = platform::OpteeMachineOptions{};
  options.Optee->RunDir = built.RunDir;
  return options;
}

// The suites' machine. PARTITION_OPTEE_RUN_DIR in the environment names another release's machine
// (build/optee/run-4.10.0).
inline platform::BootedPartitionOptions OpteeOptions(std::string* error) {
  const char* other = std::getenv("PARTITION_OPTEE_RUN_DIR");
  return OpteeOptionsOf(other != nullptr ? other : PARTITION_OPTEE_RUN_DIR, "aarch64-product", error);
}

// The field machine: the suites' release embedding the field-geometry volume.
inline platform::BootedPartitionOptions OpteeFieldOptions(std::string* error) {
  return OpteeOptionsOf(PARTITION_OPTEE_FIELD_RUN_DIR, "aarch64-product-field", error);
}
#endif

}  // namespace testbackends

// A case that needs what only the host's own machines offer (the store's bytes, its requests
// and power cuts, addresses inside the partition) says so and is skipped on OP-TEE, where the
// normal world reaches the partition only through the StMM pseudo-TA.
#define SKIP_ON_OPTEE(kind, why) \
  do {                                                                              \
    if ((kind) == ::testbackends::Backend::Optee) GTEST_SKIP() << "not on OP-TEE: " << (why); \
  } while (0)

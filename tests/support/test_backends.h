// The machines a normal-world suite runs on. Which of them a test binary offers is decided by the
// build: add_booted_backend defines PARTITION_BOOTED_BACKEND where the x86_64 volume is built and
// PARTITION_QEMU_BACKEND where the product volume and the test manager are, and
// PARTITION_OPTEE_BACKEND where the build makes the OP-TEE machine (-DPARTITION_OPTEE=ON).
#pragma once

#include <string>
#include <vector>

namespace testbackends {

enum class Backend {
  InProcess,  // drivers linked into the test over an in-memory block volume
  Booted,     // the built partition.fv in the emulator over the RPMB storage service
  // The aarch64 product volume on qemu-system-aarch64 under the test manager, on two CPUs.
  QemuCortexA57,
  QemuMax,
  // The product volume as OP-TEE's partition, Linux's TEE driver and the MM agent in front of it.
  Optee,
  // The same volumes built for the field store geometry (x86_64-field, aarch64-product-field).
  BootedField,
  QemuField,
};

inline std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::Booted: return "Booted";
    case Backend::QemuCortexA57: return "QemuCortexA57";
    case Backend::QemuMax: return "QemuMax";
    case Backend::Optee: return "Optee";
    case Backend::BootedField: return "BootedField";
    case Backend::QemuField: return "QemuField";
    default: return "InProcess";
  }
}

inline std::vector<Backend> AllBackends() {
  std::vector<Backend> backends = {Backend::InProcess};
#ifdef PARTITION_BOOTED_BACKEND
  backends.push_back(Backend::Booted);
#endif
#ifdef PARTITION_QEMU_BACKEND
  backends.push_back(Backend::QemuCortexA57);
  backends.push_back(Backend::QemuMax);
#endif
#ifdef PARTITION_OPTEE_BACKEND
  backends.push_back(Backend::Optee);
#endif
  return backends;
}

// The backends of the field geometry: the booted volumes built for it. The suites whose figures
// are the default geometry's run on AllBackends; the field geometry's own suites run here.
inline std::vector<Backend> FieldBackends() {
  std::vector<Backend> backends;
#ifdef PARTITION_BOOTED_BACKEND
  backends.push_back(Backend::BootedField);
#endif
#ifdef PARTITION_QEMU_BACKEND
  backends.push_back(Backend::QemuField);
#endif
  return backends;
}

}  // namespace testbackends

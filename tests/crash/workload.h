// The crash harness's workload and the model it is checked against: what every variable of the
// harness must hold, which phase the partition is in, and the seeded stream of operations
// (creates, updates, appends and deletes of NV and volatile variables, phase changes, reboots)
// with the outcome each one must have.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "efi_status.h"

namespace crash {

using Bytes = std::vector<uint8_t>;

// The vendor GUID of every variable the workload writes.
inline constexpr EFI_GUID kVendor = {0xC7A5C7A5, 0x0F0F, 0x4E4E, {0x8D, 0x8D, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};

inline constexpr uint32_t kNv = 0x1;
inline constexpr uint32_t kBs = 0x2;
inline constexpr uint32_t kRt = 0x4;
inline constexpr uint32_t kTimeBased = 0x20;
inline constexpr uint32_t kAppend = 0x40;
// Private authenticated variables and the keys' attributes: NV, BS, RT, time-based.
inline constexpr uint32_t kAuthenticated = kNv | kBs | kRt | kTimeBased;

enum class Phase { Boot, EndOfDxe, ReadyToBoot, Runtime };

struct VarValue {
  uint32_t Attributes = 0;
  Bytes Data;
  bool operator==(const VarValue&) const = default;
};

// What the harness's variables must be: name -> value, volatile ones included.
struct Model {
  std::map<std::u16string, VarValue> Variables;
  Phase Now = Phase::Boot;
  // Signature lists appended to db (setup mode: any signer may), which bounds its size.
  uint32_t DbAppends = 0;

  // Bytes the NV variables take in the store when compacted (headers, names, data, alignment).
  uint64_t NvLiveBytes() const;
  // Whether the phase lets the normal world see a variable with these attributes.
  bool Visible(uint32_t Attributes) const { return Now != Phase::Runtime || (Attributes & kRt) != 0; }
};

enum class OpKind { Set, Append, Delete, DbAppend, ForgedWrite, EndOfDxe, ReadyToBoot, ExitBootServices, Reboot };

struct Operation {
  OpKind Kind = OpKind::Set;
  std::u16string Name;  // Set, Append, Delete, ForgedWrite (the harness's vendor GUID); DbAppend: db
  uint32_t Attributes = 0;
  Bytes Data;     // what SetVariable is given: the value, or a signed request carrying it
  Bytes Payload;  // the value the request carries (the same as Data for a plain write)
  bool Signed = false;
};

inline Operation PhaseOp(OpKind Kind) {
  Operation op;
  op.Kind = Kind;
  return op;
}

std::string Describe(const Operation& Op);
bool IsVariableWrite(const Operation& Op);

// The outcome an operation must have on a partition in the model's state.
struct Expectation {
  // The operation must give one of these; an empty list means any error.
  std::vector<EFI_STATUS> Allowed;
  // The model once the operation has succeeded (for an error the model stays as it was).
  Model After;
};
Expectation Expect(const Model& Before, const Operation& Op);

// Sizes of the store the workload plans against: the NV variables never take more than this when
// compacted, so a reclaim always makes room for one more small write.
// Room is kept for db, certdb and the error flag, which the workload does not count.
inline constexpr uint64_t kNvBudget = 0x4000 - 0x48 - 28 - 1024 - 2400;
inline constexpr uint32_t kMaxDbAppends = 24;

// The seeded stream of operations. Each one is drawn for the model as it stands, so that a
// given seed always gives the same workload on a partition that behaves the same.
class Workload {
 public:
  explicit Workload(uint64_t Seed) : random_(Seed) {}
  Operation Next(const Model& Now);
  std::mt19937_64& Random() { return random_; }

 private:
  Operation VariableWrite(const Model& Now);
  Operation AuthenticatedWrite(const Model& Now);
  Bytes Pattern(size_t Size);
  std::mt19937_64 random_;
  uint32_t clock_ = 0;  // seconds past the first time stamp; every signed write is later
};

}  // namespace crash

#include "cpu_controls.h"

namespace testmanager {

namespace {

// ID register fields (4 bits each).
std::uint64_t Field(std::uint64_t Register, int Shift) { return (Register >> Shift) & 0xF; }

std::uint64_t ReadIsar0() {
  std::uint64_t v;
  asm volatile("mrs %0, s3_0_c0_c6_0" : "=r"(v));  // ID_AA64ISAR0_EL1
  return v;
}
std::uint64_t ReadIsar1() {
  std::uint64_t v;
  asm volatile("mrs %0, s3_0_c0_c6_1" : "=r"(v));  // ID_AA64ISAR1_EL1
  return v;
}
std::uint64_t ReadIsar2() {
  std::uint64_t v;
  asm volatile("mrs %0, s3_0_c0_c6_2" : "=r"(v));  // ID_AA64ISAR2_EL1, zero before it existed
  return v;
}
std::uint64_t ReadPfr1() {
  std::uint64_t v;
  asm volatile("mrs %0, s3_0_c0_c4_1" : "=r"(v));  // ID_AA64PFR1_EL1
  return v;
}

bool HasPointerAuthentication() {
  const std::uint64_t isar1 = ReadIsar1();
  // APA, API (address keys, QARMA5 or an implementation's own) or APA3 (QARMA3).
  return Field(isar1, 4) != 0 || Field(isar1, 8) != 0 || Field(ReadIsar2(), 12) != 0;
}
bool HasBti() { return Field(ReadPfr1(), 0) != 0; }

// A key word: the CPU's random-number register where it has one (FEAT_RNG), else the counter
// stirred, which is enough for a test machine.
std::uint64_t KeyWord(std::uint64_t Salt) {
  if (Field(ReadIsar0(), 60) != 0) {
    std::uint64_t value = 0, ok = 0;
    for (int attempt = 0; attempt < 10 && ok == 0; ++attempt) {
      asm volatile("mrs %0, s3_3_c2_c4_0\n\tcset %1, ne" : "=r"(value), "=r"(ok)::"cc");  // RNDR
    }
    if (ok != 0) return value;
  }
  std::uint64_t count;
  asm volatile("isb\n\tmrs %0, cntpct_el0" : "=r"(count));
  std::uint64_t v = count ^ (Salt * 0x9E3779B97F4A7C15ull);
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return v ^ (v >> 31);
}

#define WRITE_KEY(reg, salt) asm volatile("msr " reg ", %0" ::"r"(KeyWord(salt)))

constexpr std::uint64_t kSctlrEnIA = 1ull << 31;
constexpr std::uint64_t kSctlrEnIB = 1ull << 30;
constexpr std::uint64_t kSctlrEnDA = 1ull << 27;
constexpr std::uint64_t kSctlrEnDB = 1ull << 13;
constexpr std::uint64_t kSctlrBt0 = 1ull << 35;
constexpr std::uint64_t kCntkctlEl0Pcten = 1ull << 0;
constexpr std::uint64_t kGuardedPage = 1ull << 50;

constexpr std::uint64_t kClassBrk = 0x3C;
constexpr std::uint64_t kClassBranchTarget = 0x0D;
constexpr std::uint64_t kClassPointerAuthentication = 0x1C;
constexpr std::uint64_t kClassInstructionAbortFromEl0 = 0x20;
constexpr std::uint64_t kStackCheckFailedBrk = 0x5350;  // common/stack_guard.h

}  // namespace

std::uint64_t EnablePartitionControls() {
  std::uint64_t cntkctl;
  asm volatile("mrs %0, cntkctl_el1" : "=r"(cntkctl));
  asm volatile("msr cntkctl_el1, %0\n\tisb" ::"r"(cntkctl | kCntkctlEl0Pcten));
  asm volatile("msr tpidr_el0, xzr");  // the partition finds no stack guard installed yet
  std::uint64_t sctlr = 0;
  if (HasPointerAuthentication()) {
    WRITE_KEY("s3_0_c2_c1_0", 1);  // APIAKeyLo_EL1
    WRITE_KEY("s3_0_c2_c1_1", 2);  // APIAKeyHi_EL1
    WRITE_KEY("s3_0_c2_c1_2", 3);  // APIBKeyLo_EL1
    WRITE_KEY("s3_0_c2_c1_3", 4);  // APIBKeyHi_EL1
    WRITE_KEY("s3_0_c2_c2_0", 5);  // APDAKeyLo_EL1
    WRITE_KEY("s3_0_c2_c2_1", 6);  // APDAKeyHi_EL1
    WRITE_KEY("s3_0_c2_c2_2", 7);  // APDBKeyLo_EL1
    WRITE_KEY("s3_0_c2_c2_3", 8);  // APDBKeyHi_EL1
    asm volatile("isb");
    sctlr |= kSctlrEnIA | kSctlrEnIB | kSctlrEnDA | kSctlrEnDB;
  }
  if (HasBti()) sctlr |= kSctlrBt0;
  return sctlr;
}

std::uint64_t GuardedPageBit() { return HasBti() ? kGuardedPage : 0; }

const char* ProtectionFaultCause(std::uint64_t Esr, std::uint64_t Far) {
  const std::uint64_t exceptionClass = Esr >> 26;
  if (exceptionClass == kClassBrk && (Esr & 0xFFFF) == kStackCheckFailedBrk) {
    return "stack check failed: a frame's guard was overwritten (smashed stack); ";
  }
  if (exceptionClass == kClassBranchTarget) return "branch target check failed: an indirect branch to no landing pad (BTI); ";
  if (exceptionClass == kClassPointerAuthentication) return "pointer authentication failed (a forged return address); ";
  // Without the immediate fault of FEAT_FPAC a failed authentication leaves an address with
  // bits above the 48-bit space set, and the return to it aborts.
  const std::uint64_t top = Far >> 48;
  if (exceptionClass == kClassInstructionAbortFromEl0 && top != 0 && top != 0xFFFF) {
    return "pointer authentication failed: return to a corrupted address (a forged return address); ";
  }
  return nullptr;
}

}  // namespace testmanager

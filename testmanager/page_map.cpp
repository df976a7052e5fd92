#include "page_map.h"

#include "channel_protocol.h"
#include "cpu_controls.h"
#include "layout.h"
#include "report.h"
#include "state.h"
#include "svc.h"

namespace testmanager {

namespace {

// Stage-1 descriptor bits.
constexpr std::uint64_t kValidTable = 0x3;
constexpr std::uint64_t kValidPage = 0x3;
constexpr std::uint64_t kValidBlock = 0x1;
constexpr std::uint64_t kAttrNormal = 0u << 2;  // MAIR index 0: write-back cacheable
constexpr std::uint64_t kAttrDevice = 1u << 2;  // MAIR index 1: device nGnRnE
constexpr std::uint64_t kApMask = 3u << 6;
constexpr std::uint64_t kApEl1Rw = 0u << 6;  // EL0 no access
constexpr std::uint64_t kApEl0Rw = 1u << 6;
constexpr std::uint64_t kApEl0Ro = 3u << 6;
constexpr std::uint64_t kInnerShareable = 3u << 8;
constexpr std::uint64_t kAccessFlag = 1u << 10;
constexpr std::uint64_t kPxn = 1ull << 53;
constexpr std::uint64_t kUxn = 1ull << 54;
constexpr std::uint64_t kAddressMask = 0x0000FFFFFFFFF000ull;
// Partition memory is never executable at EL1.
constexpr std::uint64_t kPartitionPage = kValidPage | kAttrNormal | kInnerShareable | kAccessFlag | kPxn;

constexpr std::uint64_t kL3Tables = MAPPED_SIZE / (512 * PAGE_SIZE);
alignas(4096) std::uint64_t gL1[512];
alignas(4096) std::uint64_t gL2[512];
alignas(4096) std::uint64_t gL3[kL3Tables][512];

void MapPages(std::uint64_t Base, std::uint64_t Length, std::uint64_t Descriptor) {
  for (std::uint64_t at = Base & ~(PAGE_SIZE - 1); at < Base + Length; at += PAGE_SIZE) {
    *PageEntry(at) = (at & kAddressMask) | Descriptor;
  }
}

void InvalidateTlb() { asm volatile("dsb ishst\n\ttlbi vmalle1\n\tdsb ish\n\tisb" ::: "memory"); }

// What the partition wrote in [Base, Base + Length) reaches the instruction side: every data line
// cleaned to the point of unification, then the whole instruction cache invalidated.
void MakeCoherent(std::uint64_t Base, std::uint64_t Length) {
  std::uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  const std::uint64_t line = std::uint64_t{4} << ((ctr >> 16) & 0xF);
  for (std::uint64_t at = Base & ~(line - 1); at < Base + Length; at += line) asm volatile("dc cvau, %0" ::"r"(at) : "memory");
  asm volatile("dsb ish\n\tic iallu\n\tdsb ish\n\tisb" ::: "memory");
}

}  // namespace

std::uint64_t* PageEntry(std::uint64_t Address) {
  if (Address < RAM_BASE || Address - RAM_BASE >= MAPPED_SIZE) return nullptr;
  const std::uint64_t page = (Address - RAM_BASE) / PAGE_SIZE;
  return &gL3[page / 512][page % 512];
}

bool InPartition(std::uint64_t Base, std::uint64_t Length) {
  return Base >= PARTITION_MEMORY_BASE && Base < gState.Limit && Length <= gState.Limit - Base;
}

// The manager's own pages EL1 only; the partition's memory read-write and execute-never at EL0
// but for the core's image (everything executable when lenient); the normal world's buffer
// read-write, the boot information read-only, neither executable.
void BuildMap() {
  constexpr std::uint64_t ownPage = kValidPage | kAttrNormal | kInnerShareable | kAccessFlag | kUxn | kApEl1Rw;
  gL1[0] = 0x0 | kValidBlock | kAttrDevice | kAccessFlag | kApEl1Rw | kPxn | kUxn;  // devices, first GiB
  gL1[1] = reinterpret_cast<std::uint64_t>(gL2) | kValidTable;
  for (std::uint64_t t = 0; t < kL3Tables; ++t) gL2[t] = reinterpret_cast<std::uint64_t>(gL3[t]) | kValidTable;
  MapPages(RAM_BASE, PARTITION_MEMORY_BASE - RAM_BASE, ownPage);
  const std::uint64_t data = kPartitionPage | kApEl0Rw | kUxn;
  const std::uint64_t code = kPartitionPage | kApEl0Rw | GuardedPageBit();
  if ((gState.Flags & CONFIG_LENIENT) != 0) {
    MapPages(PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE, code);
  } else {
    MapPages(PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE, data);
    MapPages(gState.CoreImage, gState.CoreImageSize, code);
  }
  if ((gState.Flags & CONFIG_READ_ONLY_VOLUME) != 0) {
    MapPages(PARTITION_MEMORY_BASE, gState.VolumeSize, kPartitionPage | kApEl0Ro | GuardedPageBit());
  } else if ((gState.Flags & CONFIG_ENTER_AT_VOLUME_START) != 0) {
    MapPages(PARTITION_MEMORY_BASE, PAGE_SIZE, kPartitionPage | kApEl0Ro | GuardedPageBit());
  }
  MapPages(NS_BUFFER_BASE, NS_BUFFER_SIZE, data);
  MapPages(BOOT_INFO_BASE, PAGE_SIZE, kPartitionPage | kApEl0Ro | kUxn);
}

void EnableMmu() {
  const std::uint64_t mair = 0xFFull | (0x00ull << 8);
  // 4 GiB of input addresses from TTBR0 (the walk starts at level 1), 4 KiB granule, write-back
  // inner-shareable walks, no TTBR1 walks, 32-bit physical addresses.
  const std::uint64_t tcr = 32 | (1u << 8) | (1u << 10) | (3u << 12) | (0u << 14) | (1u << 23);
  asm volatile("msr mair_el1, %0\n\tmsr tcr_el1, %1\n\tmsr ttbr0_el1, %2\n\tisb\n\ttlbi vmalle1\n\tdsb ish\n\tisb" ::"r"(mair),
               "r"(tcr), "r"(reinterpret_cast<std::uint64_t>(gL1))
               : "memory");
  std::uint64_t sctlr = 0;
  sctlr |= 1u << 0;   // M: the MMU
  sctlr |= 1u << 2;   // C: data caches
  sctlr |= 1u << 3;   // SA: EL1 stack alignment check
  sctlr |= 1u << 12;  // I: instruction caches
  sctlr |= 1u << 14;  // DZE: dc zva at EL0
  // UCT and UCI stay clear, as a trusted OS need not set them: no cache maintenance and no
  // CTR_EL0 at EL0. SetAttributes does the maintenance for the partition.
  sctlr |= 1u << 16;  // nTWI
  sctlr |= 1u << 18;  // nTWE
  sctlr |= 1u << 23;  // SPAN: PAN stays clear on exceptions, the manager reads EL0 buffers
  sctlr |= (1u << 11) | (1u << 20) | (1u << 22) | (1u << 28) | (1u << 29);  // RES1 on v8.0
  sctlr |= EnablePartitionControls();  // pointer authentication and BTI where the CPU has them
  asm volatile("msr sctlr_el1, %0\n\tisb" ::"r"(sctlr) : "memory");
}

std::uint32_t AttributesOf(std::uint64_t Entry) {
  std::uint32_t attributes = 0;
  switch (Entry & kApMask) {
    case kApEl0Rw: attributes = SP_MEMORY_ACCESS_RW; break;
    case kApEl0Ro: attributes = SP_MEMORY_ACCESS_RO; break;
    default: attributes = SP_MEMORY_ACCESS_NONE; break;
  }
  if ((Entry & kUxn) != 0) attributes |= SP_MEMORY_EXECUTE_NEVER;
  return attributes;
}

bool SetAttributes(std::uint64_t Base, std::uint64_t Pages, std::uint64_t Attributes) {
  // Access 2 is no access setting; bits above 2 mean nothing.
  if ((Attributes & ~std::uint64_t{7}) != 0 || (Attributes & SP_MEMORY_ACCESS_MASK) == 2) return false;
  std::uint64_t descriptor = kPartitionPage;
  switch (Attributes & SP_MEMORY_ACCESS_MASK) {
    case SP_MEMORY_ACCESS_RW: descriptor |= kApEl0Rw; break;
    case SP_MEMORY_ACCESS_RO: descriptor |= kApEl0Ro; break;
    default: descriptor |= kApEl1Rw; break;
  }
  // Executable pages are guarded: an indirect branch into them must land on a landing pad.
  descriptor |= (Attributes & SP_MEMORY_EXECUTE_NEVER) != 0 ? kUxn : GuardedPageBit();
  // As a trusted OS does: a range that was writable anywhere is made coherent for instruction
  // fetches when its rights change, so the partition needs no cache maintenance of its own.
  bool wasWritable = false;
  for (std::uint64_t at = Base; at < Base + Pages * PAGE_SIZE; at += PAGE_SIZE) {
    if ((*PageEntry(at) & kApMask) == kApEl0Rw) wasWritable = true;
  }
  MapPages(Base, Pages * PAGE_SIZE, descriptor);
  InvalidateTlb();
  if (wasWritable) MakeCoherent(Base, Pages * PAGE_SIZE);
  return true;
}

// Checked at every completion: a request may change attributes too.
void CheckNoWritableCode() {
  Report report;
  std::uint64_t found = 0;
  for (std::uint64_t at = PARTITION_MEMORY_BASE; at < gState.Limit; at += PAGE_SIZE) {
    const std::uint64_t entry = *PageEntry(at);
    if ((entry & kApMask) != kApEl0Rw || (entry & kUxn) != 0) continue;
    if (found == 0) report.Add(gState.Booted ? "writable and executable after a request:" : "writable and executable after start-up:");
    if (found < 16) report.Add(" page ").Hex(at).Add(" (image offset ").Hex(at - PARTITION_MEMORY_BASE).Add(")");
    ++found;
  }
  if (found != 0) report.Add(" pages: ").Hex(found).Stop(3);
}

}  // namespace testmanager

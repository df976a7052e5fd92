// The test partition manager: a bare-metal EL1 program for qemu's virt machine that boots the
// partition.fv which qemu's loader placed at PARTITION_MEMORY_BASE, runs its core at EL0 under an
// identity map of 4 KiB pages and serves its supervisor calls as a trusted OS would: the FF-A
// version, the memory-attribute requests (rewriting the EL0 page entries), the direct response
// that completes a request and waits for the next, and the RPMB storage service at endpoint 4.
// Normal-world requests come from the host and answers go back to it over the semihosting
// console, which qemu connects to a character device; so do the storage requests, so the host
// keeps the store. Any other exception, and a page left writable and executable once the core's
// start-up is over, is reported to the host and stops the machine.
#include <cstddef>
#include <cstdint>

#include "channel_protocol.h"
#include "layout.h"
#include "partition_boot_info.h"
#include "rpmb_storage_request.h"
#include "semihosting.h"
#include "svc.h"

extern "C" {
[[noreturn]] void EnterPartition(const void* Frame);
[[noreturn]] void ManagerMain();
void HandleLowerSync(std::uint64_t* Frame);
[[noreturn]] void HandleLowerOther(std::uint64_t* Frame);
[[noreturn]] void HandleOwnException(std::uint64_t* Frame);
// The compiler may call these for copies and clears.
void* memcpy(void* Destination, const void* Source, std::size_t Length);
void* memset(void* Destination, int Value, std::size_t Length);
int memcmp(const void* A, const void* B, std::size_t Length);
}

using namespace testmanager;

namespace {

// Frame words as start.S saves them.
constexpr int kElr = 32;
constexpr int kSpsr = 33;
constexpr int kFrameWords = 34;
constexpr std::uint64_t kSpEl0 = 31;

constexpr std::uint64_t FFA_ERROR = 0x84000060;
constexpr std::uint64_t FFA_ERROR_NOT_SUPPORTED = static_cast<std::uint32_t>(-1);
constexpr std::uint64_t FFA_ERROR_INVALID_PARAMETERS = static_cast<std::uint32_t>(-2);
constexpr std::uint16_t kManagerEndpoint = 3;
constexpr std::int64_t kInvalidParameter = -2;
constexpr std::int64_t kNotSupported = -1;

// Stage-1 descriptor bits.
constexpr std::uint64_t kValidTable = 0x3;
constexpr std::uint64_t kValidPage = 0x3;
constexpr std::uint64_t kValidBlock = 0x1;
constexpr std::uint64_t kAttrNormal = 0u << 2;  // MAIR index 0: write-back cacheable
constexpr std::uint64_t kAttrDevice = 1u << 2;  // MAIR index 1: device nGnRnE
constexpr std::uint64_t kApMask = 3u << 6;
constexpr std::uint64_t kApEl1Rw = 0u << 6;  // EL0 no access
constexpr std::uint64_t kApEl0Rw = 1u << 6;
constexpr std::uint64_t kApEl1Ro = 2u << 6;  // EL0 no access
constexpr std::uint64_t kApEl0Ro = 3u << 6;
constexpr std::uint64_t kInnerShareable = 3u << 8;
constexpr std::uint64_t kAccessFlag = 1u << 10;
constexpr std::uint64_t kPxn = 1ull << 53;
constexpr std::uint64_t kUxn = 1ull << 54;
constexpr std::uint64_t kAddressMask = 0x0000FFFFFFFFF000ull;
constexpr std::uint64_t kPartitionPage = kValidPage | kAttrNormal | kInnerShareable | kAccessFlag | kPxn;

constexpr std::uint64_t kL3Tables = MAPPED_SIZE / (512 * PAGE_SIZE);
alignas(4096) std::uint64_t gL1[512];
alignas(4096) std::uint64_t gL2[512];
alignas(4096) std::uint64_t gL3[kL3Tables][512];

// What the normal world's buffer held when the host last saw it.
alignas(16) std::uint8_t gNsSeen[NS_BUFFER_SIZE];
alignas(16) std::uint64_t gFirstFrame[kFrameWords];
char gText[4096];

struct State {
  std::int64_t In = -1, Out = -1;
  std::uint32_t Flags = 0;
  std::uint64_t Limit = 0;  // end of the partition's memory
  std::uint64_t CoreImage = 0, CoreImageSize = 0;
  bool Booted = false;
  std::uint64_t Calls = 0, AttributeGets = 0, AttributeSets = 0, RpmbReads = 0, RpmbWrites = 0;
};
State gState;

std::uint64_t RoundUp(std::uint64_t Value) { return (Value + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }
std::uint64_t Le(const std::uint8_t* At, int Bytes) {
  std::uint64_t value = 0;
  for (int i = Bytes - 1; i >= 0; --i) value = (value << 8) | At[i];
  return value;
}

// ---- The channel to the host ----

bool Send(std::uint32_t Type, const void* Fixed, std::uint32_t FixedLength, const void* Bytes = nullptr,
          std::uint32_t Length = 0) {
  const FrameHeader header = {Type, FixedLength + Length};
  return ConsoleWrite(gState.Out, &header, sizeof(header)) &&
         (FixedLength == 0 || ConsoleWrite(gState.Out, Fixed, FixedLength)) &&
         (Length == 0 || ConsoleWrite(gState.Out, Bytes, Length));
}

bool Receive(FrameHeader* Header) {
  return ConsoleRead(gState.In, Header, sizeof(*Header)) && Header->Length <= FRAME_MAX_PAYLOAD;
}

// Reads and drops what the caller did not take of a frame.
bool Skip(std::uint64_t Length) {
  std::uint8_t sink[256];
  while (Length > 0) {
    const std::uint64_t n = Length < sizeof(sink) ? Length : sizeof(sink);
    if (!ConsoleRead(gState.In, sink, n)) return false;
    Length -= n;
  }
  return true;
}

[[noreturn]] void HostGone() { Exit(0); }

// ---- Text for reports ----

struct Text {
  std::uint32_t Length = 0;
  Text& Add(const char* S) {
    while (*S != 0 && Length + 1 < sizeof(gText)) gText[Length++] = *S++;
    return *this;
  }
  Text& Hex(std::uint64_t Value) {
    char digits[19] = "0x";
    for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(Value >> (60 - 4 * i)) & 0xF];
    digits[18] = 0;
    return Add(digits);
  }
};

[[noreturn]] void Stop(const Text& Report, std::uint32_t Code) {
  Send(FRAME_REPORT, gText, Report.Length);
  Exit(Code);
}

// ---- Page tables ----

std::uint64_t* PageEntry(std::uint64_t Address) {
  if (Address < RAM_BASE || Address - RAM_BASE >= MAPPED_SIZE) return nullptr;
  const std::uint64_t page = (Address - RAM_BASE) / PAGE_SIZE;
  return &gL3[page / 512][page % 512];
}

bool InPartition(std::uint64_t Base, std::uint64_t Length) {
  return Base >= PARTITION_MEMORY_BASE && Base < gState.Limit && Length <= gState.Limit - Base;
}

void MapPages(std::uint64_t Base, std::uint64_t Length, std::uint64_t Descriptor) {
  for (std::uint64_t at = Base & ~(PAGE_SIZE - 1); at < Base + Length; at += PAGE_SIZE) {
    *PageEntry(at) = (at & kAddressMask) | Descriptor;
  }
}

void InvalidateTlb() { asm volatile("dsb ishst\n\ttlbi vmalle1\n\tdsb ish\n\tisb" ::: "memory"); }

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
  if ((gState.Flags & CONFIG_LENIENT) != 0) {
    MapPages(PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE, kPartitionPage | kApEl0Rw);
  } else {
    MapPages(PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE, data);
    MapPages(gState.CoreImage, gState.CoreImageSize, kPartitionPage | kApEl0Rw);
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
  sctlr |= 1u << 15;  // UCT: CTR_EL0 readable at EL0 (line sizes for cache maintenance)
  sctlr |= 1u << 16;  // nTWI
  sctlr |= 1u << 18;  // nTWE
  sctlr |= 1u << 23;  // SPAN: PAN stays clear on exceptions, the manager reads EL0 buffers
  sctlr |= 1u << 26;  // UCI: dc cvau, dc civac, ic ivau at EL0
  sctlr |= (1u << 11) | (1u << 20) | (1u << 22) | (1u << 28) | (1u << 29);  // RES1 on v8.0
  asm volatile("msr sctlr_el1, %0\n\tisb" ::"r"(sctlr) : "memory");
}

// ---- The partition's image ----

// Finds the core's PE32+ image in the volume (the first SECURITY_CORE file's PE32 section) and
// its entry; false when the volume holds none.
bool FindCore(const std::uint8_t* Volume, std::uint64_t Size, std::uint64_t* Entry) {
  if (Size < 0x48 || Le(Volume + 0x28, 4) != 0x4856465F) return false;
  std::uint64_t file = (Le(Volume + 0x30, 2) + 7) & ~7ull;
  while (file + 24 <= Size) {
    const std::uint64_t fileSize = Le(Volume + file + 0x14, 3);
    if (fileSize < 24 || fileSize == 0xFFFFFF || fileSize > Size - file) return false;
    if (Volume[file + 0x12] == 0x03) {
      for (std::uint64_t section = file + 24; section + 4 <= file + fileSize;) {
        const std::uint64_t sectionSize = Le(Volume + section, 3);
        if (sectionSize < 4 || sectionSize > file + fileSize - section) return false;
        if (Volume[section + 3] == 0x10) {
          const std::uint8_t* image = Volume + section + 4;
          const std::uint64_t imageBytes = sectionSize - 4;
          if (imageBytes < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
          const std::uint64_t pe = Le(image + 0x3C, 4);
          if (pe > imageBytes || imageBytes - pe < 24 + 60 || Le(image + pe, 4) != 0x4550) return false;
          const std::uint8_t* optional = image + pe + 24;
          if (Le(optional, 2) != 0x20B) return false;
          const std::uint64_t entry = Le(optional + 16, 4);
          const std::uint64_t sizeOfImage = Le(optional + 56, 4);
          if (entry >= sizeOfImage || sizeOfImage > Size - (section + 4)) return false;
          gState.CoreImage = reinterpret_cast<std::uint64_t>(image);
          gState.CoreImageSize = sizeOfImage;
          *Entry = gState.CoreImage + entry;
          return true;
        }
        section = (section + sectionSize + 3) & ~3ull;
      }
      return false;
    }
    file = (file + fileSize + 7) & ~7ull;
  }
  return false;
}

// ---- The calls ----

void DirectResponse(std::uint64_t* X, std::uint16_t From, std::uint16_t To, std::int64_t Result) {
  for (int i = 0; i < 8; ++i) X[i] = 0;
  X[0] = FFA_MSG_SEND_DIRECT_RESP;
  X[1] = (static_cast<std::uint64_t>(From) << 16) | To;
  X[3] = static_cast<std::uint64_t>(Result);
}

void FfaError(std::uint64_t* X, std::uint64_t Code) {
  for (int i = 0; i < 8; ++i) X[i] = 0;
  X[0] = FFA_ERROR;
  X[2] = Code;
}

std::uint32_t AttributesOf(std::uint64_t Descriptor) {
  std::uint32_t attributes = 0;
  switch (Descriptor & kApMask) {
    case kApEl0Rw: attributes = SP_MEMORY_ACCESS_RW; break;
    case kApEl0Ro: attributes = SP_MEMORY_ACCESS_RO; break;
    default: attributes = SP_MEMORY_ACCESS_NONE; break;
  }
  if ((Descriptor & kUxn) != 0) attributes |= SP_MEMORY_EXECUTE_NEVER;
  return attributes;
}

void MemoryAttributes(std::uint64_t* X, std::uint16_t Sender) {
  const std::uint64_t base = X[4];
  if (X[3] == SP_MEMORY_ATTRIBUTES_GET) {
    ++gState.AttributeGets;
    if (!InPartition(base, 1)) return DirectResponse(X, kManagerEndpoint, Sender, kInvalidParameter);
    return DirectResponse(X, kManagerEndpoint, Sender, AttributesOf(*PageEntry(base)));
  }
  if (X[3] != SP_MEMORY_ATTRIBUTES_SET) return DirectResponse(X, kManagerEndpoint, Sender, kNotSupported);
  ++gState.AttributeSets;
  const std::uint64_t pages = X[5];
  const std::uint64_t attributes = X[6];
  const std::uint64_t start = base & ~(PAGE_SIZE - 1);
  // Only the partition's own memory, whole pages of it, and only the attributes that mean
  // something (access 2 is no access setting).
  if (pages == 0 || pages > (gState.Limit - PARTITION_MEMORY_BASE) / PAGE_SIZE ||
      !InPartition(start, pages * PAGE_SIZE) || (attributes & ~std::uint64_t{7}) != 0 ||
      (attributes & SP_MEMORY_ACCESS_MASK) == 2) {
    return DirectResponse(X, kManagerEndpoint, Sender, kInvalidParameter);
  }
  std::uint64_t descriptor = kPartitionPage;
  switch (attributes & SP_MEMORY_ACCESS_MASK) {
    case SP_MEMORY_ACCESS_RW: descriptor |= kApEl0Rw; break;
    case SP_MEMORY_ACCESS_RO: descriptor |= kApEl0Ro; break;
    default: descriptor |= kApEl1Rw; break;
  }
  if ((attributes & SP_MEMORY_EXECUTE_NEVER) != 0) descriptor |= kUxn;
  MapPages(start, pages * PAGE_SIZE, descriptor);
  InvalidateTlb();
  DirectResponse(X, kManagerEndpoint, Sender, 0);
}

// The storage service at endpoint 4: the host's store reads and writes the partition's buffer.
void RpmbService(std::uint64_t* X, std::uint16_t Sender) {
  const std::uint64_t service = X[3], buffer = X[4], length = X[5], offset = X[6];
  const bool write = service == RPMB_SERVICE_WRITE;
  if (service != RPMB_SERVICE_READ && !write) {
    return DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, RPMB_REPLY_NOT_SUPPORTED);
  }
  // The service moves data only to and from the partition's own memory, and no more than a frame
  // carries.
  if (!InPartition(buffer, length) || length > FRAME_MAX_PAYLOAD - sizeof(RpmbPayload)) {
    return DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, RPMB_REPLY_INVALID_PARAMETER);
  }
  write ? ++gState.RpmbWrites : ++gState.RpmbReads;
  const RpmbPayload request = {service, offset, length};
  if (!Send(FRAME_RPMB, &request, sizeof(request), reinterpret_cast<const void*>(buffer),
            write ? static_cast<std::uint32_t>(length) : 0)) {
    HostGone();
  }
  FrameHeader header;
  std::int64_t reply = 0;
  if (!Receive(&header) || header.Type != FRAME_RPMB_REPLY || header.Length < sizeof(reply) ||
      !ConsoleRead(gState.In, &reply, sizeof(reply))) {
    HostGone();
  }
  std::uint64_t rest = header.Length - sizeof(reply);
  if (!write && reply == RPMB_REPLY_SUCCESS && rest == length) {
    if (!ConsoleRead(gState.In, reinterpret_cast<void*>(buffer), length)) HostGone();
    rest = 0;
  }
  if (!Skip(rest)) HostGone();
  DirectResponse(X, RPMB_SERVICE_ENDPOINT_ID, Sender, reply);
}

// No page of the partition's memory may stay writable and executable once its start-up is over
// (checked at every completion: a request may change attributes too).
void CheckNoWritableCode() {
  Text report;
  std::uint64_t found = 0;
  for (std::uint64_t at = PARTITION_MEMORY_BASE; at < gState.Limit; at += PAGE_SIZE) {
    const std::uint64_t entry = *PageEntry(at);
    if ((entry & kApMask) != kApEl0Rw || (entry & kUxn) != 0) continue;
    if (found == 0) report.Add(gState.Booted ? "writable and executable after a request:" : "writable and executable after start-up:");
    if (found < 16) report.Add(" page ").Hex(at).Add(" (image offset ").Hex(at - PARTITION_MEMORY_BASE).Add(")");
    ++found;
  }
  if (found != 0) Stop(report.Add(" pages: ").Hex(found), 3);
}

void SendNsChanges(std::int64_t Response) {
  const auto* ns = reinterpret_cast<const std::uint8_t*>(NS_BUFFER_BASE);
  std::uint32_t lo = 0, hi = 0;
  for (std::uint32_t i = 0; i < NS_BUFFER_SIZE; ++i) {
    if (ns[i] != gNsSeen[i]) {
      if (hi == 0) lo = i;
      hi = i + 1;
    }
  }
  if (hi > lo) memcpy(gNsSeen + lo, ns + lo, hi - lo);
  const CompletePayload complete = {Response, lo, hi};
  if (!Send(FRAME_COMPLETE, &complete, sizeof(complete), ns + lo, hi - lo)) HostGone();
}

// The first page of the partition's memory that starts with the pattern (the host looks up where
// a mirror of its store lies).
void Find(std::uint32_t Length) {
  static std::uint8_t pattern[64 * 1024];
  std::uint64_t found = 0;
  if (Length > sizeof(pattern)) {
    if (!Skip(Length)) HostGone();
  } else {
    if (!ConsoleRead(gState.In, pattern, Length)) HostGone();
    for (std::uint64_t at = PARTITION_MEMORY_BASE; at + Length <= gState.Limit && found == 0; at += PAGE_SIZE) {
      if ((*PageEntry(at) & kApMask) != kApEl1Rw && memcmp(reinterpret_cast<const void*>(at), pattern, Length) == 0) {
        found = at;
      }
    }
  }
  if (!Send(FRAME_FOUND, &found, sizeof(found))) HostGone();
}

// The core completed a request (or its start-up): tell the host, wait for the next request.
void Completion(std::uint64_t* X) {
  const std::int64_t response = static_cast<std::int64_t>(X[4]);
  CheckNoWritableCode();
  if (!gState.Booted) {
    gState.Booted = true;
    const BootedPayload booted = {response, PARTITION_MEMORY_BASE, gState.Limit - PARTITION_MEMORY_BASE,
                                  NS_BUFFER_BASE, NS_BUFFER_SIZE, gState.Calls, gState.AttributeGets,
                                  gState.AttributeSets, gState.RpmbReads, gState.RpmbWrites};
    if (!Send(FRAME_BOOTED, &booted, sizeof(booted))) HostGone();
  } else {
    SendNsChanges(response);
  }
  for (;;) {
    FrameHeader header;
    if (!Receive(&header)) HostGone();
    if (header.Type == FRAME_FIND) {
      Find(header.Length);
      continue;
    }
    DeliverPayload deliver;
    if (header.Type != FRAME_DELIVER || header.Length < sizeof(deliver) ||
        !ConsoleRead(gState.In, &deliver, sizeof(deliver))) {
      HostGone();
    }
    const std::uint64_t bytes = header.Length - sizeof(deliver);
    if (deliver.Hi > NS_BUFFER_SIZE || deliver.Lo > deliver.Hi || bytes != deliver.Hi - deliver.Lo) HostGone();
    auto* ns = reinterpret_cast<std::uint8_t*>(NS_BUFFER_BASE);
    if (!ConsoleRead(gState.In, ns + deliver.Lo, bytes)) HostGone();
    memcpy(gNsSeen + deliver.Lo, ns + deliver.Lo, bytes);
    for (int i = 0; i < 8; ++i) X[i] = 0;
    X[0] = deliver.X0;
    X[3] = deliver.X3;
    X[6] = deliver.X6;
    return;
  }
}

void ServeCall(std::uint64_t* X) {
  ++gState.Calls;
  const std::uint16_t receiver = static_cast<std::uint16_t>(X[1] & 0xFFFF);
  const std::uint16_t sender = static_cast<std::uint16_t>((X[1] >> 16) & 0xFFFF);
  switch (X[0]) {
    case FFA_VERSION:
      for (int i = 0; i < 8; ++i) X[i] = 0;
      X[0] = 0x00010000;  // FF-A 1.0
      return;
    case FFA_MSG_SEND_DIRECT_RESP:
      if (X[3] == SP_EVENT_COMPLETE) return Completion(X);
      return FfaError(X, FFA_ERROR_NOT_SUPPORTED);
    case FFA_MSG_SEND_DIRECT_REQ:
      if (receiver == kManagerEndpoint) return MemoryAttributes(X, sender);
      if (receiver == RPMB_SERVICE_ENDPOINT_ID) return RpmbService(X, sender);
      return FfaError(X, FFA_ERROR_INVALID_PARAMETERS);
    default:
      return FfaError(X, FFA_ERROR_NOT_SUPPORTED);
  }
}

std::uint64_t ReadEsr() {
  std::uint64_t v;
  asm volatile("mrs %0, esr_el1" : "=r"(v));
  return v;
}
std::uint64_t ReadFar() {
  std::uint64_t v;
  asm volatile("mrs %0, far_el1" : "=r"(v));
  return v;
}

[[noreturn]] void ReportException(const char* Where, const std::uint64_t* Frame, std::uint32_t Code) {
  const std::uint64_t esr = ReadEsr(), far = ReadFar(), elr = Frame[kElr];
  Text report;
  report.Add(Where).Add(": ESR ").Hex(esr).Add(" (class ").Hex(esr >> 26).Add(") FAR ").Hex(far).Add(" ELR ").Hex(elr);
  if (const std::uint64_t* entry = PageEntry(far)) report.Add(" FAR page entry ").Hex(*entry);
  if (const std::uint64_t* entry = PageEntry(elr)) report.Add(" ELR page entry ").Hex(*entry);
  if (elr >= PARTITION_MEMORY_BASE && elr < gState.Limit) report.Add(" ELR image offset ").Hex(elr - PARTITION_MEMORY_BASE);
  report.Add(" SPSR ").Hex(Frame[kSpsr]).Add(" SP_EL0 ").Hex(Frame[kSpEl0]).Add(" x30 ").Hex(Frame[30]);
  Stop(report, Code);
}

}  // namespace

extern "C" {

void* memcpy(void* Destination, const void* Source, std::size_t Length) {
  auto* d = static_cast<volatile std::uint8_t*>(Destination);
  const auto* s = static_cast<const std::uint8_t*>(Source);
  for (std::size_t i = 0; i < Length; ++i) d[i] = s[i];
  return Destination;
}

void* memset(void* Destination, int Value, std::size_t Length) {
  auto* d = static_cast<volatile std::uint8_t*>(Destination);
  for (std::size_t i = 0; i < Length; ++i) d[i] = static_cast<std::uint8_t>(Value);
  return Destination;
}

int memcmp(const void* A, const void* B, std::size_t Length) {
  const auto* a = static_cast<const std::uint8_t*>(A);
  const auto* b = static_cast<const std::uint8_t*>(B);
  for (std::size_t i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void ManagerMain() {
  gState.In = OpenConsole(false);
  gState.Out = OpenConsole(true);
  if (gState.In < 0 || gState.Out < 0) Exit(5);
  if (!Send(FRAME_HELLO, nullptr, 0)) HostGone();
  FrameHeader header;
  if (!Receive(&header) || header.Type != FRAME_CONFIG || header.Length != sizeof(gState.Flags) ||
      !ConsoleRead(gState.In, &gState.Flags, sizeof(gState.Flags))) {
    HostGone();
  }

  auto* volume = reinterpret_cast<std::uint8_t*>(PARTITION_MEMORY_BASE);
  const std::uint64_t volumeSize = Le(volume + 0x20, 8);
  const std::uint64_t imageSize = RoundUp(volumeSize);
  std::uint64_t entry = 0;
  if (volumeSize == 0 || imageSize > PARTITION_MEMORY_LIMIT - PARTITION_MEMORY_BASE ||
      !FindCore(volume, volumeSize, &entry)) {
    Text report;
    Stop(report.Add("no partition core in the volume at ").Hex(PARTITION_MEMORY_BASE), 4);
  }
  const std::uint64_t stackBase = PARTITION_MEMORY_BASE + imageSize;
  const std::uint64_t heapBase = stackBase + PER_CPU_STACK_SIZE * CPU_COUNT;
  const std::uint64_t sharedBase = heapBase + HEAP_SIZE;
  gState.Limit = sharedBase + PER_CPU_SHARED_BUFFER_SIZE * CPU_COUNT;
  if (gState.Limit > PARTITION_MEMORY_LIMIT) {
    Text report;
    Stop(report.Add("the volume leaves no room for the partition's memory: ").Hex(volumeSize), 4);
  }
  // The page after the volume reads as erased flash, the rest of the memory as zero.
  memset(volume + volumeSize, 0xFF, imageSize - volumeSize);
  memset(reinterpret_cast<void*>(stackBase), 0, gState.Limit - stackBase);
  memset(reinterpret_cast<void*>(NS_BUFFER_BASE), 0, NS_BUFFER_SIZE);

  auto* info = reinterpret_cast<PARTITION_BOOT_INFO*>(BOOT_INFO_BASE);
  auto* cpus = reinterpret_cast<PARTITION_CPU_INFO*>(BOOT_INFO_BASE + sizeof(PARTITION_BOOT_INFO));
  memset(info, 0, PAGE_SIZE);
  std::uint64_t mpidr;
  asm volatile("mrs %0, mpidr_el1" : "=r"(mpidr));
  cpus[0].Mpidr = mpidr;
  cpus[0].LinearId = 0;
  cpus[0].Flags = PARTITION_CPU_PRIMARY_FLAG;
  info->Version = PARTITION_BOOT_INFO_VERSION;
  info->Size = sizeof(PARTITION_BOOT_INFO);
  info->MemoryBase = PARTITION_MEMORY_BASE;
  info->MemoryLimit = gState.Limit;
  info->ImageBase = PARTITION_MEMORY_BASE;
  info->ImageSize = imageSize;
  info->StackBase = stackBase;
  info->PerCpuStackSize = PER_CPU_STACK_SIZE;
  info->HeapBase = heapBase;
  info->HeapSize = HEAP_SIZE;
  info->SharedBufferBase = sharedBase;
  info->PerCpuSharedBufferSize = PER_CPU_SHARED_BUFFER_SIZE;
  info->NsBufferBase = NS_BUFFER_BASE;
  info->NsBufferSize = NS_BUFFER_SIZE;
  info->RegionCount = PARTITION_REGION_COUNT;
  info->CpuCount = CPU_COUNT;
  info->CpuInfo = cpus;

  BuildMap();
  EnableMmu();

  gFirstFrame[0] = BOOT_INFO_BASE;
  gFirstFrame[kSpEl0] = stackBase + PER_CPU_STACK_SIZE;
  gFirstFrame[kElr] = entry;
  gFirstFrame[kSpsr] = 0x3C0;  // EL0t, interrupts masked
  EnterPartition(gFirstFrame);
}

void HandleLowerSync(std::uint64_t* Frame) {
  const std::uint64_t esr = ReadEsr();
  // svc #0 from AArch64 EL0; anything else the partition does that traps is a fault.
  if ((esr >> 26) != 0x15 || (esr & 0xFFFF) != 0) ReportException("exception in the partition", Frame, 1);
  std::uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = Frame[i];
  ServeCall(x);
  for (int i = 0; i < 8; ++i) Frame[i] = x[i];
}

void HandleLowerOther(std::uint64_t* Frame) { ReportException("interrupt or error from the partition", Frame, 1); }

void HandleOwnException(std::uint64_t* Frame) { ReportException("exception in the manager", Frame, 2); }

}  // extern "C"

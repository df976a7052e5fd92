// The frames that the test partition manager and the host exchange over the qemu character
// device. Every frame is an 8-byte header (type, payload length, both u32 little-endian) and its
// payload; the fields below are packed little-endian values in the order given. Shared by the
// manager (freestanding, aarch64) and the host's backend.
#pragma once

#include <cstdint>

namespace testmanager {

struct FrameHeader {
  std::uint32_t Type;
  std::uint32_t Length;
};
static_assert(sizeof(FrameHeader) == 8);

enum FrameType : std::uint32_t {
  // Manager to host.
  FRAME_HELLO = 1,     // (nothing): the manager runs; the host answers FRAME_CONFIG
  FRAME_BOOTED = 2,    // BootedPayload: the core's first completion, memory checked
  FRAME_COMPLETE = 3,  // CompletePayload, then Hi - Lo bytes of the non-secure buffer from Lo
  FRAME_RPMB = 4,      // RpmbPayload, then Length bytes for a write; the host answers FRAME_RPMB_REPLY
  FRAME_REPORT = 5,    // text: an exception or a failed check; the manager stops after it
  FRAME_FOUND = 6,     // u64 address of the first page holding the pattern, 0 when none
  FRAME_MEASURED = 7,  // MeasuredPayload
  // Host to manager.
  FRAME_CONFIG = 16,      // ConfigPayload
  FRAME_DELIVER = 17,     // DeliverPayload, then Hi - Lo bytes of the non-secure buffer from Lo
  FRAME_RPMB_REPLY = 18,  // i64 reply, then the bytes read when a read succeeded
  FRAME_FIND = 19,        // the pattern: the manager answers FRAME_FOUND
  FRAME_MEASURE = 20,     // (nothing): the manager answers FRAME_MEASURED
};

// Every page of partition memory readable, writable and executable at entry, instead of only the
// core's image executable.
inline constexpr std::uint32_t CONFIG_LENIENT = 0x1;
// The partition starts at the volume's first byte instead of the core's entry; the volume's first
// page is read-only and executable.
inline constexpr std::uint32_t CONFIG_ENTER_AT_VOLUME_START = 0x2;
// The whole volume read-only and executable at entry, as a manager that maps the image it
// loaded as code does; the core makes its own data writable.
inline constexpr std::uint32_t CONFIG_READ_ONLY_VOLUME = 0x4;
// Every return from a supervisor call leaves garbage in x8-x18 and the condition flags, which
// a manager need not keep.
inline constexpr std::uint32_t CONFIG_CLOBBER_CALLER_SAVED = 0x8;
// The hand-off of a manager that follows FF-A 1.1 or later: x0 points at FF-A boot information
// in the shared buffer whose HOB descriptor names a HOB list (hand-off table, volume, non-secure
// buffer, regions: the volume, shared buffer, non-secure buffer, and the heap as the one region
// not allocated), and SP_EL0 is 0: the partition brings its own stack. Memory attributes are then
// served through the FF-A 1.1 calls only (FFA_MEM_PERM_GET and SET), not at endpoint 3.
inline constexpr std::uint32_t CONFIG_FFA_BOOT_INFO = 0x10;
// A call the manager does not serve ends the partition (the manager reports it and stops) in place
// of an FF-A NOT_SUPPORTED answer, as a manager that hands over the boot record may do.
inline constexpr std::uint32_t CONFIG_STOP_AT_UNKNOWN_CALL = 0x20;

struct ConfigPayload {
  std::uint32_t Flags;  // CONFIG_*
  std::uint32_t Reserved;
  // ImageSize of the boot information: 0 for the volume's length rounded up to 4 KiB, another
  // value for a manager that passes something else (such as the size of a compressed copy).
  std::uint64_t ImageSize;
};

struct BootedPayload {
  std::int64_t Response;  // x4 of the first completion
  std::uint64_t MemoryBase, MemorySize, NsBufferBase, NsBufferSize;
  std::uint64_t Calls, AttributeGets, AttributeSets, RpmbReads, RpmbWrites;
};
struct CompletePayload {
  std::int64_t Response;
  std::uint32_t Lo, Hi;  // the changed bytes of the non-secure buffer
};
struct DeliverPayload {
  std::uint64_t X0, X3, X6;
  std::uint32_t Lo, Hi;
};
// How much of its stack and heap the partition has written since the boot (the manager clears
// both before the entry): the stack from its top down to the lowest byte that is not zero, the
// heap as the number of its pages that hold a byte that is not zero.
struct MeasuredPayload {
  std::uint64_t StackBytesUsed, StackSize;
  std::uint64_t HeapPagesTouched, HeapPages;
};
static_assert(sizeof(MeasuredPayload) == 32);
struct RpmbPayload {
  std::uint64_t Service, Offset, Length;
};
static_assert(sizeof(ConfigPayload) == 16 && sizeof(BootedPayload) == 80 && sizeof(CompletePayload) == 16 && sizeof(DeliverPayload) == 32 &&
              sizeof(RpmbPayload) == 24);

// Largest frame either side accepts: more than the partition's whole memory never travels.
inline constexpr std::uint32_t FRAME_MAX_PAYLOAD = 16u << 20;

}  // namespace testmanager

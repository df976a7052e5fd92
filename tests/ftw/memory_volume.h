// A block device over a byte vector that stands for persistent storage, shaped like RpmbFlash's
// volume (published record, 12 blocks of 4096 bytes, attributes 0xE36). Every Write and every
// erased range is one storage request, and the power can be cut at any request: that request is
// lost or torn (only a prefix reaches the store) and every later one fails.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "fvb_protocol.h"

namespace ftwtest {

inline constexpr UINTN kBlock = 4096;
inline constexpr UINTN kBlocks = 12;
inline constexpr UINTN kVolumeBytes = kBlock * kBlocks;
inline constexpr UINTN kWorkSpace = 0x4000;
inline constexpr UINTN kSpare = 0x8000;
inline constexpr UINTN kRegion = 0x4000;

enum class CutKind { Lost, Torn };

// Storage bytes on a page boundary, as RpmbFlash's mirror is: block addresses are then multiples
// of the block size.
template <typename T>
struct PageAlignedAllocator {
  using value_type = T;
  PageAlignedAllocator() = default;
  template <typename U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    std::size_t bytes = (n * sizeof(T) + 4095) / 4096 * 4096;
    return static_cast<T*>(std::aligned_alloc(4096, bytes == 0 ? 4096 : bytes));
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  bool operator==(const PageAlignedAllocator&) const { return true; }
};
using Storage = std::vector<UINT8, PageAlignedAllocator<UINT8>>;

struct VolumeOptions {
  UINT32 Attributes = 0xE36;
  UINTN BlockBytes = kBlock;
  UINTN Blocks = kBlocks;
  // NOR flash: a Write can only clear bits (the stored byte becomes old AND new); only an erase
  // sets them back to 1.
  bool ProgramClearsBitsOnly = false;
  // The fixture publishes the in-place write capability on the volume's handle.
  bool OverwritesInPlace = false;
};

// One storage request as the volume carried it out.
struct VolumeRequest {
  UINTN Start;
  UINTN Length;
  bool Erase;
};

class MemoryVolume {
 public:
  // The published record must come first: the interface pointer steps back to the volume.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Fvb;
  EFI_HANDLE Handle = nullptr;
  UINT64 MirrorBase = 0;

  MemoryVolume(Storage* store, VolumeOptions options = {});
  MemoryVolume(const MemoryVolume&) = delete;
  MemoryVolume& operator=(const MemoryVolume&) = delete;

  // The power goes at storage request number `request` (0-based, counted from now).
  void CutPowerAt(long request, CutKind kind);
  // Power back without a reboot: later requests reach the store again.
  void RestorePower() {
    powerLost_ = false;
    cutAt_ = -1;
  }
  // Storage requests number `first` to `first + count - 1` (0-based, counted from now) are
  // refused: they fail and store nothing, and the power stays on.
  void RefuseRequests(long first, long count) {
    refuseFrom_ = requests_ + first;
    refuseTo_ = refuseFrom_ + count;
  }
  // The block write at storage request `request` (0-based, from now) stores only the first half
  // of its bytes and reports that count with EFI_SUCCESS, as a device that wrote less would.
  void ShortWriteAt(long request) { shortAt_ = requests_ + request; }
  // Every read fails from now on (a storage service that stopped answering reads).
  void FailReads(bool fail) { failReads_ = fail; }
  // Reads that begin at byte `start` of the volume: the first `skip` are answered, the next
  // `count` are refused (Refused) or return half their bytes, counted so, with EFI_SUCCESS (Short).
  enum class ReadFault { Refused, Short };
  void FaultReadsAt(UINTN start, long skip, long count, ReadFault kind) {
    readFaultStart_ = start;
    readFaultFrom_ = skip;
    readFaultTo_ = skip + count;
    readFaultKind_ = kind;
    readsAtFault_ = 0;
  }
  bool PowerLost() const { return powerLost_; }
  long Requests() const { return requests_; }
  const VolumeOptions& Options() const { return options_; }

  // Everything stays public: the volume must be standard-layout for the step back from Fvb.
  static MemoryVolume* From(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This);
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address);
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                        UINTN* NumberOfBlocks);
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                UINTN* NumBytes, UINT8* Buffer);
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                 UINTN* NumBytes, UINT8* Buffer);
  static EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

  bool Range(EFI_LBA lba, UINTN offset, UINTN length, UINTN* start) const;
  // One storage request: stores length bytes at start unless the power is gone.
  EFI_STATUS Store(UINTN start, const UINT8* bytes, UINTN length, bool erase = false);
  // The requests carried out so far (a cut one included).
  const std::vector<VolumeRequest>& Log() const { return log_; }

  Storage* store_;
  VolumeOptions options_;
  long requests_ = 0;
  long cutAt_ = -1;
  CutKind cutKind_ = CutKind::Lost;
  bool powerLost_ = false;
  bool failReads_ = false;
  std::vector<VolumeRequest> log_;
  long refuseFrom_ = -1;
  long refuseTo_ = -1;
  long shortAt_ = -1;
  UINTN readFaultStart_ = ~0ULL;
  long readFaultFrom_ = 0;
  long readFaultTo_ = 0;
  ReadFault readFaultKind_ = ReadFault::Refused;
  long readsAtFault_ = 0;
};
static_assert(offsetof(MemoryVolume, Handle) == 0x40);
static_assert(offsetof(MemoryVolume, MirrorBase) == 0x48);

}  // namespace ftwtest

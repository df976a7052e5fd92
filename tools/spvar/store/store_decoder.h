// The offline decoder of an RPMB store file: the NV-data volume header, every record of the
// variable store with its state, the free space, and the fault-tolerant-write work space with its
// journal. It reads the file's bytes only, never boots anything, and never trusts a field: every
// walk is bounded by the region that holds it, and what is wrong is collected in Problems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "efi_time.h"

namespace spvar {

// Geometry of the RPMB-backed volume in the default geometry; a store of the field geometry is
// decoded with its own figures (StoreDump::VolumeSize, RegionSize).
inline constexpr uint64_t kVolumeSize = 0xC000;
inline constexpr uint64_t kRegionSize = 0x4000;
inline constexpr uint64_t kWorkSpaceOffset = 0x4000;
inline constexpr uint64_t kSpareOffset = 0x8000;

enum class Region { Volume, VariableStore, WorkSpace, Spare };

struct Problem {
  Region Where;
  uint64_t Offset;  // in the file
  std::string What;
};

struct VolumeHeaderDump {
  bool Blank = false;  // every byte of the header erased: the partition formats it at first boot
  bool Valid = false;  // the volume the partition accepts without formatting it
  EFI_GUID FileSystemGuid = {};
  uint64_t FvLength = 0;
  uint32_t Signature = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  bool ChecksumOk = false;
  uint8_t Revision = 0;
  struct Block {
    uint32_t NumBlocks;
    uint32_t Length;
  };
  std::vector<Block> BlockMap;
};

// What a record's state byte means for lookups.
enum class RecordStateKind { Live, BeingReplaced, Deleted, HeaderOnly, Torn, Unknown };
const char* RecordStateName(RecordStateKind kind);

struct RecordDump {
  uint64_t Offset = 0;  // in the file
  uint8_t State = 0;
  RecordStateKind Kind = RecordStateKind::Unknown;
  // A 0x3E record with no 0x3F twin: it still stands for its variable.
  bool StandsForVariable = false;
  uint32_t Attributes = 0;
  uint32_t NameSize = 0;
  uint32_t DataSize = 0;
  EFI_GUID VendorGuid = {};
  std::string Name;        // UTF-8
  bool NameWellFormed = false;  // even size, terminated, no inner null
  std::vector<uint8_t> Data;
  uint64_t StoredLength = 0;
  // Authenticated layout only.
  uint64_t MonotonicCount = 0;
  EFI_TIME TimeStamp = {};
  uint32_t KeyIndex = 0;
};

struct VariableStoreDump {
  bool Present = false;  // the header lies inside the region
  uint64_t Offset = 0;   // in the file
  const char* Status = "absent";  // "valid", "blank", "corrupt"
  bool AuthFormat = false;
  EFI_GUID Signature = {};
  uint32_t Size = 0;
  uint8_t Format = 0;
  uint8_t State = 0;
  std::vector<RecordDump> Records;
  uint64_t UsedEnd = 0;      // file offset where the used part ends (the append position)
  uint64_t FreeBytes = 0;    // from UsedEnd to the end of the store
  uint64_t FreeNotErased = 0;  // bytes of the free space that are not 0xFF
};

struct JournalRecordDump {
  uint64_t Offset = 0;  // in the file
  uint8_t State = 0;
  uint64_t TargetLba = 0;
  uint64_t TargetOffset = 0;
  uint64_t DataLength = 0;
  int64_t TargetDelta = 0;
};

struct JournalEntryDump {
  uint64_t Offset = 0;  // in the file
  uint8_t State = 0;
  EFI_GUID Owner = {};
  uint64_t RecordCount = 0;
  uint64_t PrivateSize = 0;
  std::vector<JournalRecordDump> Records;
};

struct WorkSpaceDump {
  bool Present = false;
  const char* Status = "absent";  // "valid", "blank", "invalid"
  uint8_t State = 0;
  uint64_t JournalCapacity = 0;
  std::vector<JournalEntryDump> Entries;
  // "idle", "write in progress", "full", "damaged" (only for a valid work space)
  const char* Journal = "idle";
  uint64_t FreeOffset = 0;      // file offset where the journal's free space begins
  uint64_t FreeNotErased = 0;
  // A write whose new image is staged in the spare area and whose target is not yet done: the
  // next start copies the spare's first (To - From) bytes over [From, To) of the volume.
  bool StagedWrite = false;
  uint64_t StagedFrom = 0;
  uint64_t StagedTo = 0;
  // The store that copy produces, decoded: "valid", "blank", "corrupt", or "not checked" when the
  // target is not the variable region.
  const char* NextStartStore = "not checked";
};

struct SpareDump {
  bool Present = false;
  uint64_t NotErased = 0;  // bytes that are not 0xFF
};

struct StoreDump {
  uint64_t FileSize = 0;
  // The geometry the file was decoded with: the one its volume header names, else the one its
  // size matches, else the default.
  uint64_t VolumeSize = kVolumeSize;
  uint64_t RegionSize = kRegionSize;
  VolumeHeaderDump Volume;
  VariableStoreDump Store;
  WorkSpaceDump WorkSpace;
  SpareDump Spare;
  std::vector<Problem> Problems;
  // What the partition's next start does with the file (store_verdict.h); empty: not judged.
  std::string NextStart;
};

StoreDump DecodeStore(const std::vector<uint8_t>& file);

// Human-readable report, one fact a line; and the same as one JSON object.
std::string RenderDumpText(const StoreDump& dump);
std::string RenderDumpJson(const StoreDump& dump);

}  // namespace spvar

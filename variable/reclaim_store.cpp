#include "reclaim_store.h"

#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "fv_header.h"
#include "guids.h"
#include "mm_ftw_protocol.h"
#include "mm_variable_protocol.h"
#include "record_update.h"
#include "storage_info.h"
#include "store_resync.h"
#include "var_store_format.h"

namespace var {

namespace {
constexpr EFI_FVB_ATTRIBUTES_2 kWriteStatus = 0x20;  // EFI_FVB2_WRITE_STATUS
// Questions to the journal at start-up before its answer counts as unknown.
constexpr int kJournalQueryAttempts = 3;

// The store a reclaim reads: the volatile store, or the NV store in the volume's memory image
// (the NV copy becomes the image being built). Records handed in by lookups lie in the NV copy
// and are matched here by their place in the store.
struct ReclaimSource {
  UINT8* Store;
  UINT8* End;
  const UINT8* Record;
  const UINT8* Older;
};

struct ImageTotals {
  UINT64 Common = 0;
  UINT64 HwErr = 0;
};

bool HasTwinIn(UINT8* First, UINT8* Used, UINT8* Record, bool Auth) {
  for (StoreWalker walk(First, Used, Auth); walk.Record() != nullptr; walk.Next()) {
    UINT8* r = walk.Record();
    UINTN nameSize = RecordNameSize(r, Auth);
    if (nameSize == RecordNameSize(Record, Auth) && common::GuidEquals(RecordGuid(r, Auth), RecordGuid(Record, Auth)) &&
        common::CompareMem(RecordName(r, Auth), RecordName(Record, Auth), nameSize) == 0) {
      return true;
    }
  }
  return false;
}

// Visits the records a compaction reads, in store order: the plain walk, resumed past a damaged
// record header on the records that check after it (store_resync.h). Visit returns false to stop.
template <typename Visitor>
void ForEachKeptRecord(const ReclaimSource& Source, bool Auth, Visitor&& Visit) {
  UINT8* first = StoreFirstRecord(Source.Store);
  const STORE_RUNS runs = FindStoreRuns(first, Source.End, Auth);
  for (StoreWalker walk(first, runs.KeptEnd, Auth); walk.Record() != nullptr; walk.Next()) {
    if (!Visit(walk.Record())) return;
  }
  if (runs.Resumed == nullptr) return;
  for (StoreWalker walk(runs.Resumed, Source.End, Auth); walk.Record() != nullptr; walk.Next()) {
    if (!Visit(walk.Record())) return;
  }
}

// Copies the live records of Source into the image from First on: the 0x3F ones, then each 0x3E
// one whose variable has no record in the image yet, re-stamped 0x3F. Returns the used end.
UINT8* CopyLiveRecords(const ReclaimSource& Source, UINT8* First, UINT8* ImageEnd, bool Auth, ImageTotals* Totals) {
  UINT8* used = First;
  const UINT8 passes[] = {STATE_LIVE, STATE_BEING_REPLACED};
  for (UINT8 pass : passes) {
    bool full = false;
    ForEachKeptRecord(Source, Auth, [&](UINT8* r) {
      if (RecordState(r) != pass || r == Source.Record || r == Source.Older) return true;
      if (pass == STATE_BEING_REPLACED && HasTwinIn(First, used, r, Auth)) return true;
      UINTN length = RecordStoredLength(r, Auth);
      if (length > static_cast<UINTN>(ImageEnd - used)) return !(full = true);
      common::CopyMem(used, r, length);
      used[offsetof(VAR_RECORD_HEADER, State)] = STATE_LIVE;
      ((RecordAttributes(r) & EFI_VARIABLE_HARDWARE_ERROR_RECORD) ? Totals->HwErr : Totals->Common) += length;
      used += length;
      return true;
    });
    if (full) return used;
  }
  return used;
}

UINTN LiveLength(const ReclaimSource& Source, bool Auth) {
  UINTN total = 0;
  ForEachKeptRecord(Source, Auth, [&](UINT8* r) {
    if (IsLiveState(RecordState(r)) && r != Source.Record && r != Source.Older) total += RecordStoredLength(r, Auth);
    return true;
  });
  return total;
}

// Where the NV store lies for the fault-tolerant write: the interface, the block device and the
// store's block and offset in it.
struct STORE_TARGET {
  MM_FTW_PROTOCOL* Ftw = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_LBA Lba = 0;
  UINTN Offset = 0;
};

EFI_STATUS LocateStoreTarget(VAR_SERVICE_STATE& State, const UINT8* Store, STORE_TARGET* Target) {
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;
  VOID* interface = nullptr;
  if (EFI_ERROR(mmst->MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface)) || interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  Target->Ftw = static_cast<MM_FTW_PROTOCOL*>(interface);
  EFI_STATUS status = FindFvbForAddress(State, AddressOf(Store), &Target->Handle, nullptr);
  if (EFI_ERROR(status)) return status;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(FindFvbForAddress(State, AddressOf(Store), nullptr, &fvb)) || EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base))) {
    return EFI_ABORTED;
  }
  const UINT8* header = PointerAt(base);
  UINT64 fvLength = common::ReadLe64(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  if (fvLength <= common::ReadLe16(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength))) return EFI_ABORTED;
  UINT64 blocks = common::ReadLe32(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  UINT64 blockLength = common::ReadLe32(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 4);
  for (UINT64 n = 1; n <= blocks; ++n) {
    if (AddressOf(Store) >= base + n * blockLength) continue;
    Target->Lba = n - 1;
    Target->Offset = AddressOf(Store) - (base + (n - 1) * blockLength);
    return EFI_SUCCESS;
  }
  return EFI_ABORTED;
}

// The fault-tolerant write of the image over the NV store. EFI_WARN_WRITE_FAILURE: committed,
// not yet on the store (see MM_FTW_WRITE).
EFI_STATUS CommitStoreImage(VAR_SERVICE_STATE& State, UINT8* Store, UINT8* Image) {
  STORE_TARGET target;
  EFI_STATUS status = LocateStoreTarget(State, Store, &target);
  if (EFI_ERROR(status)) return status;
  return target.Ftw->Write(target.Ftw, target.Lba, target.Offset, StoreSize(Store), nullptr, target.Handle, Image);
}

enum class Staged { Yes, No, Unknown };

// Whether the journal's current write is a staged and unfinished replacement of the NV store. A
// journal that cannot be read says nothing: Unknown, never No.
Staged StagedStoreWrite(const STORE_TARGET& Target, UINTN StoreLength) {
  EFI_GUID owner;
  EFI_LBA lba = 0;
  UINTN offset = 0, length = 0, privateSize = 0;
  BOOLEAN complete = TRUE;
  EFI_STATUS status =
      Target.Ftw->QueryLastWrite(Target.Ftw, &owner, &lba, &offset, &length, &privateSize, nullptr, &complete);
  // EFI_NOT_FOUND: no write is open. A private-data size this service never uses is a write of
  // someone else's, which is not a replacement of the store either.
  if (status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL) return Staged::No;
  if (status != EFI_SUCCESS) return Staged::Unknown;
  return complete == FALSE && lba == Target.Lba && offset == Target.Offset && length == StoreLength ? Staged::Yes
                                                                                                     : Staged::No;
}

// The NV copy takes the store Source (the volume's, or a staged image of it), with its counters.
void ReloadNvCopy(VAR_SERVICE_STATE& State, const UINT8* Source) {
  VAR_STORE_SPAN span = NvCopySpan(State);
  const UINTN length = static_cast<UINTN>(span.End - span.Store);
  common::CopyMem(span.Store, Source, length);
  UINT8* first = StoreFirstRecord(span.Store);
  State.CommonTotal = 0;
  State.HwErrTotal = 0;
  CountStoreTotals(first, span.End, State.AuthFormat, &State.CommonTotal, &State.HwErrTotal);
  State.NvEnd = AddressOf(UsedEnd(first, span.End, State.AuthFormat)) - AddressOf(span.Store);
  RecountSpace(State);
  (void)MarkStoreCacheDirty(State, StoreKind::Nv);
}

EFI_STATUS ReclaimVolatile(VAR_SERVICE_STATE& State, const ReclaimSource& Source, VAR_POSITION* Position,
                           const UINT8* NewRecord, UINTN NewRecordLength) {
  const bool auth = State.AuthFormat;
  UINTN length = STORE_HEADER_SIZE + LiveLength(Source, auth) + NewRecordLength + 1;
  VOID* buffer = nullptr;
  if (EFI_ERROR(State.Mmst->MmAllocatePool(EfiRuntimeServicesData, length, &buffer))) return EFI_OUT_OF_RESOURCES;
  UINT8* image = static_cast<UINT8*>(buffer);
  common::SetMem(image, length, 0xFF);
  common::CopyMem(image, Source.Store, STORE_HEADER_SIZE);
  ImageTotals totals;
  UINT8* used = CopyLiveRecords(Source, StoreFirstRecord(image), image + length, auth, &totals);
  EFI_STATUS status = EFI_SUCCESS;
  if (NewRecord != nullptr) {
    if (static_cast<UINTN>(used - image) + NewRecordLength > StoreSize(Source.Store)) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      common::CopyMem(used, NewRecord, NewRecordLength);
      used[offsetof(VAR_RECORD_HEADER, State)] = STATE_LIVE;
      if (Position != nullptr && Position->Record != nullptr) {
        Position->Record = Source.Store + (used - image);
        Position->Older = nullptr;
      }
      used += NewRecordLength;
    }
  }
  if (!EFI_ERROR(status)) {
    UINTN usedLength = used - image;
    common::SetMem(Source.Store, StoreSize(Source.Store), 0xFF);
    common::CopyMem(Source.Store, image, usedLength);
    State.VolatileEnd = usedLength;
  }
  EFI_STATUS marked = MarkStoreCacheDirty(State, StoreKind::Volatile);
  (void)State.Mmst->MmFreePool(buffer);
  return EFI_ERROR(status) ? status : marked;
}

EFI_STATUS ReclaimNv(VAR_SERVICE_STATE& State, const ReclaimSource& Source, VAR_POSITION* Position,
                     const UINT8* NewRecord, UINTN NewRecordLength) {
  const bool auth = State.AuthFormat;
  UINT8* image = State.NvCopyStore;
  const UINTN size = StoreSize(Source.Store);
  const UINTN room = NvCopySpan(State).End - image;
  common::SetMem(image, size < room ? size : room, 0xFF);
  common::CopyMem(image, Source.Store, STORE_HEADER_SIZE);
  ImageTotals totals;
  UINT8* used = CopyLiveRecords(Source, StoreFirstRecord(image), image + room, auth, &totals);
  UINT8* newPlace = nullptr;

  EFI_STATUS status = EFI_SUCCESS;
  if (NewRecord != nullptr) {
    if (static_cast<UINTN>(used - image) + NewRecordLength > size) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      ((RecordAttributes(NewRecord) & EFI_VARIABLE_HARDWARE_ERROR_RECORD) ? totals.HwErr : totals.Common) +=
          NewRecordLength;
      if (totals.HwErr > 0 || totals.Common > State.CommonSpace) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        common::CopyMem(used, NewRecord, NewRecordLength);
        used[offsetof(VAR_RECORD_HEADER, State)] = STATE_LIVE;
        newPlace = used;
        used += NewRecordLength;
      }
    }
  }
  // One fault-tolerant write of the whole image: a power loss leaves the old or the new store.
  if (!EFI_ERROR(status)) status = CommitStoreImage(State, Source.Store, image);
  // Committed but not on the store yet: the next start carries it out, so it is the store's
  // content from now on. The NV copy keeps the image and serves the reads; NV writes wait until
  // the write is finished (FinishPendingStoreWrite).
  const bool pending = status == EFI_WARN_WRITE_FAILURE;
  if (pending) {
    State.StoreWritePending = TRUE;
    status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(status)) {
    // The lookups' copy is the image now (and the store, once refreshed below).
    if (newPlace != nullptr && Position != nullptr && Position->Record != nullptr) {
      Position->Record = newPlace;
      Position->Older = nullptr;
    }
    State.NvEnd = used - image;
    State.CommonTotal = totals.Common;
    State.HwErrTotal = totals.HwErr;
  } else {
    UINT8* first = StoreFirstRecord(Source.Store);
    State.CommonTotal = 0;
    State.HwErrTotal = 0;
    CountStoreTotals(first, Source.End, auth, &State.CommonTotal, &State.HwErrTotal);
    State.NvEnd = AddressOf(UsedEnd(first, Source.End, auth)) - AddressOf(Source.Store);
  }
  // The NV copy holds the store again, whatever the volume now holds; a pending write's image
  // is what the store will hold, and the half-rewritten volume is not copied over it.
  if (!pending) common::CopyMem(image, Source.Store, size < room ? size : room);
  EFI_STATUS marked = MarkStoreCacheDirty(State, StoreKind::Nv);
  return EFI_ERROR(status) ? status : marked;
}

}  // namespace

namespace {

EFI_STATUS RebuildStore(VAR_SERVICE_STATE& State, BOOLEAN IsVolatile, VAR_POSITION* Position, const UINT8* NewRecord,
                        UINTN NewRecordLength) {
  const UINT8* record = Position != nullptr ? Position->Record : nullptr;
  const UINT8* older = Position != nullptr ? Position->Older : nullptr;
  if (IsVolatile) {
    VAR_STORE_SPAN span = VolatileSpan(State);
    return ReclaimVolatile(State, {span.Store, span.End, record, older}, Position, NewRecord, NewRecordLength);
  }
  // Before the volume is bound the NV copy is the only copy of the store: never rebuilt then.
  if (State.Fvb == nullptr || State.NvBase == State.NvCopyStore) return EFI_NOT_AVAILABLE_YET;
  // A reclaim reads the store itself, which a pending write has left half rewritten.
  if (EFI_ERROR(FinishPendingStoreWrite(State))) return EFI_DEVICE_ERROR;
  VAR_STORE_SPAN span = NvCopySpan(State);
  if (span.Store == nullptr) return EFI_VOLUME_CORRUPTED;
  UINT8* store = State.NvBase;
  // Lookups hand in records of the NV copy; the reclaim reads the same places in the store.
  const UINT8* inStore = record != nullptr && (Position == nullptr || !Position->InVolatile) ? VolumeAddressOf(State, record) : nullptr;
  const UINT8* olderInStore = older != nullptr && (Position == nullptr || !Position->InVolatile) ? VolumeAddressOf(State, older) : nullptr;
  return ReclaimNv(State, {store, store + (span.End - span.Store), inStore, olderInStore}, Position, NewRecord,
                   NewRecordLength);
}

}  // namespace

EFI_STATUS ReclaimStore(VAR_SERVICE_STATE& State, BOOLEAN IsVolatile, VAR_POSITION* Position, const UINT8* NewRecord,
                        UINTN NewRecordLength) {
  ++State.StoreGeneration;  // the records move
  EFI_STATUS status = RebuildStore(State, IsVolatile, Position, NewRecord, NewRecordLength);
  // Whatever the rebuild left, succeeded or not, is counted afresh: every rewrite of a store
  // passes here.
  RecountSpace(State);
  return status;
}

EFI_STATUS FinishPendingStoreWrite(VAR_SERVICE_STATE& State) {
  if (!State.StoreWritePending) return EFI_SUCCESS;
  STORE_TARGET target;
  if (EFI_ERROR(LocateStoreTarget(State, State.NvBase, &target))) return EFI_DEVICE_ERROR;
  const UINTN length = StoreSize(State.NvCopyStore);
  const EFI_STATUS restarted = target.Ftw->Restart(target.Ftw, target.Handle);
  // A failed Restart may still have finished the target (only the spare's erase failed), or
  // the write may have been finished another way: the journal says which.
  if (EFI_ERROR(restarted) && StagedStoreWrite(target, length) != Staged::No) return EFI_DEVICE_ERROR;
  State.StoreWritePending = FALSE;
  // Finished: the store holds the image. Anything else (the journal could not be read, the
  // write was dropped) leaves the volume as the truth, and the NV copy follows it.
  if (EFI_ERROR(restarted) || common::CompareMem(State.NvBase, State.NvCopyStore, length) != 0) {
    ReloadNvCopy(State, State.NvBase);
  }
  return EFI_SUCCESS;
}

EFI_STATUS AdoptStagedStoreWrite(VAR_SERVICE_STATE& State) {
  STORE_TARGET target;
  const UINTN length = StoreSize(State.NvCopyStore);
  if (EFI_ERROR(LocateStoreTarget(State, State.NvBase, &target))) return EFI_SUCCESS;
  Staged staged = Staged::Unknown;
  for (int attempt = 0; attempt < kJournalQueryAttempts && staged == Staged::Unknown; ++attempt) {
    staged = StagedStoreWrite(target, length);
  }
  if (staged == Staged::Unknown) return EFI_DEVICE_ERROR;
  if (staged == Staged::No) return EFI_SUCCESS;
  if (!EFI_ERROR(target.Ftw->Restart(target.Ftw, target.Handle))) {
    ReloadNvCopy(State, State.NvBase);
    return EFI_SUCCESS;
  }
  // Start-up could not finish it either. The spare area holds the new image of the target's
  // blocks from their first one: the store lies there at its offset in its block.
  const UINT8* image = PointerAt(State.VolumeBase + FTW_SPARE_REGION_OFFSET + target.Offset);
  if (GetStoreStatus(image) != STORE_VALID || StoreSize(image) != length) return EFI_SUCCESS;
  ReloadNvCopy(State, image);
  State.StoreWritePending = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS FindFvbForAddress(VAR_SERVICE_STATE& State, EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE* Handle,
                             EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** Interface) {
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;
  UINTN size = 0;
  EFI_STATUS status = mmst->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  if (EFI_ERROR(mmst->MmAllocatePool(EfiRuntimeServicesData, size, &buffer))) return EFI_NOT_FOUND;
  EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(buffer);
  status = mmst->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, handles);
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; !EFI_ERROR(status) && i < size / sizeof(EFI_HANDLE); ++i) {
    VOID* found = nullptr;
    if (EFI_ERROR(mmst->MmHandleProtocol(handles[i], &MM_FVB_PROTOCOL_GUID, &found)) || found == nullptr) break;
    auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(found);
    EFI_FVB_ATTRIBUTES_2 attributes = 0;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINTN blockSize = 0;
    UINTN blocks = 0;
    if (EFI_ERROR(fvb->GetAttributes(fvb, &attributes)) || (attributes & kWriteStatus) == 0) continue;
    if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base)) || EFI_ERROR(fvb->GetBlockSize(fvb, 0, &blockSize, &blocks))) {
      continue;
    }
    if (Address < base || Address - base >= UINT64{blockSize} * blocks) continue;
    if (Handle != nullptr) *Handle = handles[i];
    if (Interface != nullptr) *Interface = fvb;
    result = EFI_SUCCESS;
    break;
  }
  (void)mmst->MmFreePool(buffer);
  return result;
}

// The NV store holds live records only, back to back, and nothing after them: its compacted
// image would be the store itself.
bool NvStoreIsCompact(const VAR_SERVICE_STATE& State) {
  VAR_STORE_SPAN span = NvCopySpan(State);
  if (span.Store == nullptr) return false;
  const bool auth = State.AuthFormat;
  UINT8* first = StoreFirstRecord(span.Store);
  StoreWalker walk(first, span.End, auth);
  for (; walk.Record() != nullptr; walk.Next()) {
    if (RecordState(walk.Record()) != STATE_LIVE) return false;
  }
  if (walk.Stop() != WalkEnd::EndOfRecords) return false;
  for (const UINT8* p = UsedEnd(first, span.End, auth); p < span.End; ++p) {
    if (*p != 0xFF) return false;
  }
  return true;
}

void ReclaimAtReadyToBoot(VAR_SERVICE_STATE& State) {
  State.ReadyToBootReclaimDone = TRUE;
  // Before the volume is bound the NV copy is the only copy of the store: no reclaim then.
  if (State.Fvb == nullptr) return;
  UINT64 free = State.CommonTotal < State.CommonSpace ? State.CommonSpace - State.CommonTotal : 0;
  if (free >= State.MaxVariableSize && free >= State.MaxAuthVariableSize) return;
  // A store that holds live records only compacts to itself: rewriting it would spend a whole
  // store's worth of device writes (and wear) at every boot to free nothing.
  if (NvStoreIsCompact(State)) return;
  (void)ReclaimStore(State, FALSE, nullptr, nullptr, 0);
}

}  // namespace var

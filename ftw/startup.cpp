// Entry point, set-up and start-up recovery of SafeWrite.
#include "canonical_header.h"
#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "device_capability.h"
#include "ftw_format.h"
#include "guids.h"
#include "journal_walk.h"
#include "safe_write.h"
#include "volume_io.h"
#include "volume_search.h"
#include "write_engine.h"

namespace ftw {

constinit FTW_MODULE gModule = {};

namespace {

EFI_STATUS EFIAPI EndOfDxeNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gModule.EndOfDxeSeen = 1;
  return EFI_SUCCESS;
}

// Work range and the position of the work space's copy in the spare area.
bool DeriveWorkRange(FTW_CONTEXT* context) {
  const UINT64 block = context->WorkBlockBytes;
  if (context->WorkAreaSize >= block) {
    context->RangeBlocks = context->WorkAreaBlocks;
    context->RangeLba = context->WorkAreaLba;
  } else {
    UINT64 blocks = context->WorkAreaLba + context->WorkAreaBlocks;
    if (blocks > context->SpareLength / block) blocks = context->SpareLength / block;
    context->RangeBlocks = blocks;
    context->RangeLba = context->WorkAreaLba + context->WorkAreaBlocks - blocks;
  }
  const UINT64 position = (context->WorkAreaLba - context->RangeLba) * block + context->WorkAreaOffset;
  context->SpareCopyLba = position / context->SpareBlockBytes;
  context->SpareCopyOffset = position % context->SpareBlockBytes;
  // The work range is staged whole in the spare area, with the work space's copy inside it.
  return context->RangeBlocks != 0 && context->RangeBlocks * block <= context->SpareLength &&
         position + context->WorkAreaSize <= context->RangeBlocks * block;
}

UINT8 HeaderState(const FTW_CONTEXT* context) { return context->CurrentHeader[0]; }
UINT8 RecordState(const FTW_CONTEXT* context) { return context->CurrentRecord[0]; }

bool CurrentEntry(const FTW_CONTEXT* context, JOURNAL_ENTRY* entry) {
  return ReadEntry(context->Image, context->WorkAreaSize, CurrentHeaderPosition(context), entry);
}

// A work space whose journal part is erased takes its header by one direct write: on an erased
// header, or on a device that overwrites in place (a header torn by an earlier start is then
// simply written again).
bool HeaderCanBeWrittenDirectly(FTW_CONTEXT* context) {
  UINT8* image = context->Image;
  if (EFI_ERROR(ReadWorkSpace(context, 0, context->WorkAreaSize, image))) return false;
  if (!IsErasedFrom(image, context->WorkAreaSize, WORK_SPACE_HEADER_SIZE)) return false;
  return IsErasedFrom(image, WORK_SPACE_HEADER_SIZE, 0) || OverwritesInPlace(context->WorkVolume);
}

void RepairWorkSpace(FTW_CONTEXT* context) {
  MM_FTW_PROTOCOL* protocol = &context->Protocol;
  const bool direct = HeaderCanBeWrittenDirectly(context);
  // A copy that cannot be read is no proof that there is none: nothing is rewritten then, and
  // the next start looks again.
  if (EFI_ERROR(ReadSpareCopy(context, 0, context->WorkAreaSize, context->Image))) return;
  if (IsWorkSpaceValid(context->Image)) {
    // A rewrite of the work range was cut short: finish it and close any group it carried.
    (void)FlushToWorkRange(context);
    (void)Abort(protocol);
    (void)Refresh(context);
    return;
  }
  common::SetMem(context->Image, context->WorkAreaSize, 0xFF);
  common::CopyMem(context->Image, gModule.CanonicalHeader, WORK_SPACE_HEADER_SIZE);
  if (direct) {
    // A blank work space (the first start): the 32-byte header is the whole empty journal. A
    // power loss that tears this write leaves a header that is not canonical over an erased
    // journal, so the next start comes here again and writes it again; the spare is untouched.
    if (!EFI_ERROR(WriteWorkSpace(context, 0, WORK_SPACE_HEADER_SIZE, context->Image))) (void)Refresh(context);
    return;
  }
  // Destroyed: an empty journal goes to the work range through the spare area.
  (void)Reclaim(context, PreserveCurrent::No);
}

// Reads of the work space that start-up tries before it gives up recovering in this start.
constexpr int kReadAttempts = 3;

// The work space as the volume holds it, read into the image. False when no attempt could read
// it: an image that was never read must not be taken for a destroyed work space.
bool LoadWorkSpace(FTW_CONTEXT* context) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    common::SetMem(context->Image, context->WorkAreaSize, 0xFF);
    if (!EFI_ERROR(ReadWorkSpace(context, 0, context->WorkAreaSize, context->Image))) return true;
  }
  return false;
}

// Recovery acts only on a work space it could read: a valid one once the refresh has found its
// current entry, an invalid one as read. False leaves the journal for the next start.
bool PrepareRecovery(FTW_CONTEXT* context) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (!LoadWorkSpace(context)) return false;
    if (!IsWorkSpaceValid(context->Image)) return true;
    if (!EFI_ERROR(Refresh(context))) return true;
  }
  return false;
}

// Restart attempts for a staged record within one start. A failing storage request is often
// answered the next time; when it is not, the record stays as it is for the next start.
constexpr int kRestartAttempts = 3;

// The new image is complete in the spare area but the target may be half written: the write is
// committed and must be finished, never dropped. The group is closed only once its target holds
// the new image; while that fails the journal keeps the record, and the spare area the only
// complete copy of the target. True when no staged record is left.
bool FinishStagedRecord(FTW_CONTEXT* context) {
  MM_FTW_PROTOCOL* protocol = &context->Protocol;
  if (IsMarked(HeaderState(context), HDR_DONE) || !IsMarked(RecordState(context), REC_SPARE_DONE)) return true;
  const UINT64 delta = common::ReadLe64(context->CurrentRecord + offsetof(FTW_WRITE_RECORD, TargetDelta));
  EFI_HANDLE device = nullptr;
  if (EFI_ERROR(FindDeviceByAddress(context->SpareAddress + delta, &device))) return false;
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    if (!EFI_ERROR(Restart(protocol, device))) {
      (void)Abort(protocol);
      return true;
    }
    // Restart refreshes first: a record another attempt finished shows as target done.
    if (context->CurrentRecord != nullptr && IsMarked(RecordState(context), REC_TARGET_DONE)) {
      (void)Abort(protocol);
      return true;
    }
  }
  return false;
}

void Recover(FTW_CONTEXT* context) {
  MM_FTW_PROTOCOL* protocol = &context->Protocol;
  if (!IsWorkSpaceValid(context->Image)) RepairWorkSpace(context);
  if (context->CurrentHeader == nullptr || !IsWorkSpaceValid(context->Image)) return;

  JOURNAL_ENTRY entry;
  // Journal entries written, nothing staged: no target was touched, so the group is dropped.
  if (IsMarked(HeaderState(context), HDR_ALLOCATED) && !IsMarked(RecordState(context), REC_SPARE_DONE) &&
      CurrentEntry(context, &entry) && IsFirstRecord(entry, CurrentRecordPosition(context))) {
    (void)Abort(protocol);
  }
  // Every record finished but the group not closed.
  if (!IsMarked(HeaderState(context), HDR_DONE) && IsMarked(RecordState(context), REC_TARGET_DONE) &&
      CurrentEntry(context, &entry) && IsLastRecord(entry, CurrentRecordPosition(context))) {
    (void)Abort(protocol);
  }
  // A staged record comes before any compaction: compacting the journal stages the work range
  // in the spare area, over the staged image, and a power loss before the spare is put back
  // would leave the record pointing at the wrong bytes. While it cannot be finished, nothing is
  // compacted either.
  if (!FinishStagedRecord(context)) return;
  UINTN freeFrom;
  if (!UsedExtentEnd(context->Image, context->WorkAreaSize, CurrentHeaderPosition(context), &freeFrom) ||
      !IsErasedFrom(context->Image, context->WorkAreaSize, freeFrom)) {
    (void)Reclaim(context, PreserveCurrent::Yes);
  }
}

}  // namespace

EFI_STATUS EFIAPI InitializeFtw(const EFI_GUID*, VOID*, EFI_HANDLE) {
  FTW_CONTEXT* context = gModule.Context;
  if (context == nullptr) return EFI_NOT_FOUND;
  VOID* published = nullptr;
  if (!EFI_ERROR(Mmst()->MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &published))) return EFI_SUCCESS;

  if (EFI_ERROR(FindVolumes(context)) || !DeriveWorkRange(context)) return EFI_NOT_FOUND;
  context->CurrentHeader = nullptr;
  context->CurrentRecord = nullptr;
  context->Image = reinterpret_cast<UINT8*>(context + 1);
  context->HeaderView = context->Image;
  if (!common::GuidEquals(gModule.CanonicalHeader, &FTW_WORK_SPACE_SIGNATURE_GUID)) {
    BuildCanonicalHeader(gModule.CanonicalHeader, context->WorkAreaSize - WORK_SPACE_HEADER_SIZE);
  }
  // Recovery runs over the work space as read, or the interface is not published: a store whose
  // interrupted write was never finished or dropped must not be opened by the variable service.
  // The start then fails visibly and the next one reads again.
  if (!PrepareRecovery(context)) return EFI_DEVICE_ERROR;
  Recover(context);

  FillProtocol(&context->Protocol);
  (void)Mmst()->MmInstallProtocolInterface(&context->Handle, &MM_FTW_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &context->Protocol);
  EFI_HANDLE dispatch = nullptr;
  (void)Mmst()->MmiHandlerRegister(FtwMmiHandler, &MM_FTW_PROTOCOL_GUID, &dispatch);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SafeWriteEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  if (MmSystemTable == nullptr || MmSystemTable->Hdr.Revision < MM_MIN_SUPPORTED_REVISION) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  gModule = FTW_MODULE{};
  gModule.Mmst = MmSystemTable;

  VOID* interface = nullptr;
  if (EFI_ERROR(MmSystemTable->MmLocateProtocol(&MM_FVB_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT64 base = common::ReadLe64(static_cast<UINT8*>(interface) + FVB_MIRROR_BASE_OFFSET);

  const UINTN size = sizeof(FTW_CONTEXT) + FTW_REGION_LENGTH;
  UINT8* record = AllocateBuffer(size);
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  common::ZeroMem(record, size);
  FTW_CONTEXT* context = reinterpret_cast<FTW_CONTEXT*>(record);
  context->Signature = FTW_CONTEXT_SIGNATURE;
  context->WorkAreaAddress = base + FTW_WORK_SPACE_REGION_OFFSET;
  context->SpareAddress = base + FTW_SPARE_REGION_OFFSET;
  context->WorkAreaLength = FTW_REGION_LENGTH;
  context->SpareLength = FTW_REGION_LENGTH;
  context->WorkAreaLba = NOT_FOUND_LBA;
  context->SpareLba = NOT_FOUND_LBA;
  context->Image = record + sizeof(FTW_CONTEXT);
  context->HeaderView = context->Image;
  gModule.Context = context;

  // Set-up runs before the notifications are registered: a start that could not read its work
  // space fails, and a failed driver's image is given back, so nothing may point into it.
  if (InitializeFtw(nullptr, nullptr, nullptr) == EFI_DEVICE_ERROR) {
    gModule.Context = nullptr;
    FreeBuffer(record);
    return EFI_DEVICE_ERROR;
  }
  VOID* registration = nullptr;
  (void)MmSystemTable->MmRegisterProtocolNotify(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, EndOfDxeNotify, &registration);
  (void)MmSystemTable->MmRegisterProtocolNotify(&MM_FVB_PROTOCOL_GUID, InitializeFtw, &registration);
  return EFI_SUCCESS;
}

}  // namespace ftw

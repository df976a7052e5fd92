#include "auth_bridge.h"
#include "auth_store_table.h"
#include "common/guid.h"
#include "common/hob_search.h"
#include "common/le.h"
#include "common/mem.h"
#include "fv_header.h"
#include "get_variable.h"
#include "guids.h"
#include "mm_var_check_protocol.h"
#include "reclaim_store.h"
#include "record_update.h"
#include "set_variable.h"
#include "storage_info.h"
#include "var_check.h"
#include "var_service.h"
#include "var_store_format.h"

namespace var {

namespace {

constexpr UINT32 kMinimumRevision = 0x10032;
// The volume's base address in the block interface's published record.
constexpr UINTN kMirrorBaseOffset = 0x48;
constexpr UINT32 kFvSignature = 0x4856465F;  // "_FVH"
constexpr UINTN kRequestExtra = 48;          // the largest fixed part of a request payload

// Stays null until StartService has succeeded. The interfaces are installed before that, so a call
// that comes in between is answered with EFI_NOT_READY.
constinit VAR_SERVICE_STATE* gState = nullptr;

// --- The interfaces installed for other MM drivers. ---

EFI_STATUS EFIAPI ProtocolGetVariable(CHAR16* Name, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                      VOID* Data) {
  if (gState == nullptr) return EFI_NOT_READY;
  if (gState->StoreUnknown) return EFI_DEVICE_ERROR;
  return GetVariable(*gState, Name, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ProtocolGetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* VendorGuid) {
  if (gState == nullptr) return EFI_NOT_READY;
  if (gState->StoreUnknown) return EFI_DEVICE_ERROR;
  return GetNextVariableName(*gState, NameSize, Name, VendorGuid);
}

// MM drivers are trusted: they may write variables marked read-only.
EFI_STATUS EFIAPI ProtocolSetVariable(CHAR16* Name, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                      VOID* Data) {
  if (gState == nullptr) return EFI_NOT_READY;
  if (gState->StoreUnknown) return EFI_DEVICE_ERROR;
  BOOLEAN outer = gState->TrustedRequest;
  gState->TrustedRequest = TRUE;
  EFI_STATUS status = SetVariable(*gState, Name, VendorGuid, Attributes, DataSize, Data);
  gState->TrustedRequest = outer;
  return status;
}

EFI_STATUS EFIAPI ProtocolQueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                            UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (gState == nullptr) return EFI_NOT_READY;
  if (gState->StoreUnknown) return EFI_DEVICE_ERROR;
  return QueryVariableInfo(*gState, Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                           MaximumVariableSize);
}

// --- The memory-overwrite lock's way back into the service. ---

EFI_STATUS MorSetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                          const VOID* Data) {
  if (gState == nullptr) return EFI_NOT_READY;
  if (gState->StoreUnknown) return EFI_DEVICE_ERROR;
  return SetVariable(*gState, Name, Guid, Attributes, DataSize, Data);
}

bool MorVariableExists(const CHAR16* Name, const EFI_GUID* Guid) {
  if (gState == nullptr) return false;
  // Probes with an empty buffer: a variable that holds data answers that the buffer is too small,
  // so its presence shows without reading its contents.
  UINTN size = 0;
  return GetVariable(*gState, Name, Guid, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL;
}

// --- Start-up. ---

void FreeIfSet(EFI_MM_SYSTEM_TABLE* Mmst, void* Buffer) {
  if (Buffer != nullptr) (void)Mmst->MmFreePool(Buffer);
}

// Works after a start that stopped at any step, because the entry point zeroes the record and a
// buffer not yet allocated is still null. The record goes last, as it holds the other pointers.
void ReleaseState(VAR_SERVICE_STATE* State) {
  EFI_MM_SYSTEM_TABLE* mmst = State->Mmst;
  FreeIfSet(mmst, State->NvCopy);
  FreeIfSet(mmst, State->VolatileStore);
  FreeIfSet(mmst, State->RequestBuffer);
  (void)mmst->MmFreePool(State);
}

// The FV header of the copy names an NV-data volume and holds a healthy store right behind it.
bool IsUsableVolume(const UINT8* Copy) {
  if (common::ReadLe32(Copy + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != kFvSignature) return false;
  if (!common::GuidEquals(Copy + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &NV_DATA_FV_GUID)) return false;
  UINTN headerLength = common::ReadLe16(Copy + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  // The store must start 4-byte aligned, after the block map, with its whole Size in the region.
  if (headerLength < offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) || (headerLength & 3) != 0) return false;
  // The bounds are checked before GetStoreStatus judges the store, so a header length that points
  // beyond the region ends here.
  if (!StoreLiesWithin(Copy + headerLength, Copy + NV_STORE_REGION_SIZE)) return false;
  return GetStoreStatus(Copy + headerLength) == STORE_VALID;
}

// Reads of the NV region at entry before the service gives up starting.
constexpr int kStoreReadAttempts = 3;

// The NV region as the block device holds it. Its memory image is meaningful only once the device
// has loaded the store, which its Read does when nothing has read it yet; copying the image
// straight from memory would serve whatever an unread mirror holds.
EFI_STATUS ReadNvRegion(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Volume, UINT8* Copy) {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (int attempt = 0; attempt < kStoreReadAttempts; ++attempt) {
    UINTN bytes = NV_STORE_REGION_SIZE;
    status = Volume->Read(Volume, 0, 0, &bytes, Copy);
    if (!EFI_ERROR(status) && bytes == NV_STORE_REGION_SIZE) return EFI_SUCCESS;
    if (!EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
  }
  return status;
}

// Steps 5-8: the NV copy, its figures and the volatile store.
EFI_STATUS OpenStores(VAR_SERVICE_STATE& State, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Volume) {
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;
  VOID* copy = nullptr;
  if (EFI_ERROR(mmst->MmAllocatePool(EfiRuntimeServicesData, NV_STORE_REGION_SIZE, &copy))) return EFI_OUT_OF_RESOURCES;
  State.NvCopy = static_cast<UINT8*>(copy);
  EFI_STATUS read = ReadNvRegion(Volume, State.NvCopy);
  if (EFI_ERROR(read)) return read;
  if (!IsUsableVolume(State.NvCopy)) return EFI_VOLUME_CORRUPTED;

  UINTN headerLength = common::ReadLe16(State.NvCopy + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  State.CommonSpace = NV_STORE_REGION_SIZE - headerLength - STORE_HEADER_SIZE;
  State.NvCopyStore = State.NvCopy + headerLength;
  State.NvBase = State.NvCopyStore;
  State.AuthFormat = common::GuidEquals(State.NvCopyStore, &AUTH_VAR_STORE_FORMAT_GUID);
  State.MaxVariableSize = MAX_VARIABLE_SIZE;
  State.MaxAuthVariableSize = MAX_AUTH_VARIABLE_SIZE;
  VAR_STORE_SPAN nv = NvCopySpan(State);
  UINT8* first = StoreFirstRecord(nv.Store);
  CountStoreTotals(first, nv.End, State.AuthFormat, &State.CommonTotal, &State.HwErrTotal);
  State.NvEnd = AddressOf(UsedEnd(first, nv.End, State.AuthFormat)) - AddressOf(nv.Store);
  State.AuthSupport = FALSE;

  State.MaxVolatileVariableSize = State.MaxVariableSize;
  State.ScratchSize = VAR_SCRATCH_SIZE;
  VOID* store = nullptr;
  if (EFI_ERROR(mmst->MmAllocatePool(EfiRuntimeServicesData, VOLATILE_STORE_SIZE + VAR_SCRATCH_SIZE, &store))) {
    return EFI_OUT_OF_RESOURCES;
  }
  State.VolatileStore = static_cast<UINT8*>(store);
  common::SetMem(State.VolatileStore, VOLATILE_STORE_SIZE + VAR_SCRATCH_SIZE, 0xFF);
  WriteStoreHeader(State.VolatileStore, VOLATILE_STORE_SIZE, State.AuthFormat);
  State.VolatileEnd = STORE_HEADER_SIZE;
  RecountSpace(State);
  return EFI_SUCCESS;
}

// The non-secure buffer window of the published HOB list, inside which function 12 accepts the
// peer's cache addresses.
void FindNormalWorldWindow(VAR_SERVICE_STATE& State) {
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;
  for (UINTN i = 0; mmst->MmConfigurationTable != nullptr && i < mmst->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = mmst->MmConfigurationTable[i];
    if (!common::GuidEquals(entry.VendorGuid, EFI_HOB_LIST_GUID)) continue;
    EFI_HOB_GUID_TYPE* hob = common::FindGuidHob(NS_BUFFER_HOB_GUID, entry.VendorTable);
    // A block too short for the descriptor is not read. The window then keeps its zero base and
    // size, as it does when no block is found.
    if (hob == nullptr || hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) ||
        common::GuidHobDataSize(hob) < sizeof(EFI_MMRAM_DESCRIPTOR)) {
      return;
    }
    EFI_MMRAM_DESCRIPTOR window = common::ReadUnaligned<EFI_MMRAM_DESCRIPTOR>(common::GuidHobData(hob));
    State.NsWindowBase = window.PhysicalStart;
    State.NsWindowSize = window.PhysicalSize;
    return;
  }
}

EFI_STATUS StartService(VAR_SERVICE_STATE& State, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Volume) {
  EFI_STATUS status = OpenStores(State, Volume);
  if (EFI_ERROR(status)) return status;
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;

  State.CurrentBootErrorFlag = VAR_ERROR_FLAG_NO_ERROR;
  ResetMorLock(&State.MorLock);
  State.MorLockServices = {MorSetVariable, MorVariableExists};
  ResetRuntimeCache(&State.Cache);
  FillAuthStoreServices(State);
  FindNormalWorldWindow(State);

  State.PayloadCeiling = VAR_SCRATCH_SIZE + kRequestExtra - RecordHeaderSize(State.AuthFormat);
  VOID* buffer = nullptr;
  status = mmst->MmAllocatePool(EfiRuntimeServicesData, State.PayloadCeiling, &buffer);
  if (EFI_ERROR(status)) return status;
  State.RequestBuffer = static_cast<UINT8*>(buffer);

  State.VariableProtocol = {ProtocolGetVariable, ProtocolGetNextVariableName, ProtocolSetVariable,
                            ProtocolQueryVariableInfo};
  status = mmst->MmInstallProtocolInterface(&State.ProtocolHandle, &MM_VARIABLE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            &State.VariableProtocol);
  if (EFI_ERROR(status)) return status;
  status = mmst->MmInstallProtocolInterface(&State.ProtocolHandle, &MM_VAR_CHECK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            VariableCheckProtocol());
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE dispatch = nullptr;
  status = mmst->MmiHandlerRegister(VariableMmiHandler, &MM_VARIABLE_PROTOCOL_GUID, &dispatch);
  if (EFI_ERROR(status)) return status;
  VOID* registration = nullptr;
  status = mmst->MmRegisterProtocolNotify(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, EndOfDxeNotification, &registration);
  if (EFI_ERROR(status)) return status;
  return mmst->MmRegisterProtocolNotify(&MM_FTW_PROTOCOL_GUID, FtwNotification, &registration);
}

constexpr int kStartUpReclaimAttempts = 3;

// Step 5 of the FTW notification: clean-up of an interrupted write, the authenticated layer,
// the error flag's property, then writing is ready.
void InitializeWriteService(VAR_SERVICE_STATE& State) {
  VAR_STORE_SPAN nv = NvCopySpan(State);
  // Space behind the last record should still be erased, that is 0xFF. One other byte is enough to
  // show leftovers of an interrupted write and start a reclaim; the scan stops at the store's
  // stated size or the span's end, whichever comes first.
  for (UINT8* p = nv.Store + State.NvEnd; p < nv.Store + StoreSize(nv.Store) && p < nv.End; ++p) {
    if (*p == 0xFF) continue;
    // A refused storage request must not cost the authenticated layer: without it the Secure
    // Boot mode variables are missing and no signed write is taken for the rest of the boot. The
    // clean-up is tried a few times; when it still fails the store is as it was and the next
    // start tries again.
    for (int attempt = 0; attempt < kStartUpReclaimAttempts; ++attempt) {
      if (!EFI_ERROR(ReclaimStore(State, FALSE, nullptr, nullptr, 0))) break;
    }
    break;
  }
  // Comes after the clean-up, so that the authenticated layer starts on a store with its leftovers
  // already reclaimed where possible.
  EFI_STATUS status = StartAuthVariables(State.Mmst, &State.AuthServices, State.AuthFormat);
  // While this stays FALSE, CheckRequest refuses both authenticated attributes and plain writes go
  // straight to WriteVariable.
  if (status == EFI_SUCCESS) State.AuthSupport = TRUE;
  if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED) {
    VAR_CHECK_PROPERTY property = {VAR_CHECK_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, 0x7, 1, 1};
    (void)SetProperty(u"VarErrorFlag", &VAR_ERROR_FLAG_GUID, &property);
  }
  // Set last, and also when the authenticated layer did not start: plain variables can be written
  // without it.
  State.WriteReady = TRUE;
}

}  // namespace

VAR_SERVICE_STATE* EFIAPI CurrentVarState() { return gState; }

EFI_STATUS EFIAPI VarServiceEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  gState = nullptr;
  if (MmSystemTable == nullptr || MmSystemTable->Hdr.Revision < kMinimumRevision) return EFI_INCOMPATIBLE_VERSION;

  EFI_STATUS status = InitializeVariableChecks(MmSystemTable);
  if (!EFI_ERROR(status)) status = RegisterUefiDefinedChecks();
  if (EFI_ERROR(status)) return status;

  VOID* fvb = nullptr;
  status = MmSystemTable->MmLocateProtocol(&MM_FVB_PROTOCOL_GUID, nullptr, &fvb);
  if (EFI_ERROR(status) || fvb == nullptr) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS volumeBase = common::ReadLe64(static_cast<UINT8*>(fvb) + kMirrorBaseOffset);
  if (volumeBase == 0) return EFI_NOT_FOUND;

  VOID* record = nullptr;
  if (EFI_ERROR(MmSystemTable->MmAllocatePool(EfiRuntimeServicesData, sizeof(VAR_SERVICE_STATE), &record))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* state = static_cast<VAR_SERVICE_STATE*>(record);
  common::ZeroMem(state, sizeof(*state));
  state->Mmst = MmSystemTable;
  state->VolumeBase = volumeBase;

  status = StartService(*state, static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(fvb));
  if (EFI_ERROR(status)) {
    // Nothing is served from a service that could not open its stores: no interface or handler
    // of it stays reachable with released memory behind it.
    if (state->ProtocolHandle == nullptr) {
      ReleaseState(state);
    }
    return status;
  }
  gState = state;
  (void)FtwNotification(&MM_FTW_PROTOCOL_GUID, nullptr, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FtwNotification(const EFI_GUID*, VOID*, EFI_HANDLE) {
  VAR_SERVICE_STATE* state = gState;
  if (state == nullptr) return EFI_NOT_READY;
  if (state->Fvb != nullptr) return EFI_SUCCESS;
  VOID* ftw = nullptr;
  EFI_STATUS status = state->Mmst->MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &ftw);
  if (EFI_ERROR(status)) return status;

  UINTN headerLength = state->NvCopyStore - state->NvCopy;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
  if (EFI_ERROR(FindFvbForAddress(*state, state->VolumeBase, nullptr, &fvb))) return EFI_NOT_FOUND;
  state->NvBase = PointerAt(state->VolumeBase + headerLength);
  state->Fvb = fvb;
  if (EFI_ERROR(AdoptStagedStoreWrite(*state))) {
    // Whether the store on the volume is current or a staged replacement of it waits is not
    // known: serving either could answer with variables that the next start does not have.
    state->StoreUnknown = TRUE;
    return EFI_DEVICE_ERROR;
  }
  InitializeWriteService(*state);
  return EFI_SUCCESS;
}

void RunEndOfDxeActions(VAR_SERVICE_STATE& State) {
  // The memory-overwrite lock takes its turn while EndOfDxe is still unset and the variable checks
  // are open; WriteReady tells it whether writing has become ready.
  MorLockEndOfDxe(&State.MorLock, &State.MorLockServices, State.WriteReady);
  State.EndOfDxe = TRUE;
  LockVariableChecks();
  SetupVarErrorFlag(State);
}

EFI_STATUS EFIAPI EndOfDxeNotification(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (gState != nullptr) RunEndOfDxeActions(*gState);
  return EFI_SUCCESS;
}

}  // namespace var

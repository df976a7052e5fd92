// VAR_SERVICE_STATE: everything the variable service keeps between requests, in one zeroed
// record that the entry point allocates. The first block follows the service's published order;
// the service-wide values after it (system table, NV copy, phase flags, ...) are appended.
#pragma once

#include "auth_store_services.h"
#include "efi_types.h"
#include "enumeration_memory.h"
#include "fvb_protocol.h"
#include "mm_system_table.h"
#include "mm_variable_protocol.h"
#include "mor_lock.h"
#include "runtime_cache.h"
#include "space_totals.h"
#include "var_store_layout.h"

namespace var {

struct VAR_SERVICE_STATE {
  UINT8* VolatileStore;  // VOLATILE_STORE_SIZE bytes of store, then VAR_SCRATCH_SIZE of scratch
  // The NV store: inside the NV copy until the volume is bound, then the volume's memory image
  // + the FV HeaderLength. Lookups never use it; they run in the NV copy.
  UINT8* NvBase;
  // The peer's flags (ReadLock, PendingUpdate, HobFlushComplete), then the NV and volatile cache
  // windows.
  VAR_RUNTIME_CACHE Cache;
  UINT32 Nesting;
  BOOLEAN AuthFormat;   // records use the 60-byte authenticated header
  BOOLEAN AuthSupport;  // the authenticated-variable layer is active
  UINT64 VolatileEnd;   // append offsets from the store start
  UINT64 NvEnd;
  UINT64 CommonSpace;  // NV bytes for ordinary records: region − FV HeaderLength − store header
  UINT64 CommonTotal;  // stored length of the counted NV records, hardware-error ones apart
  UINT64 HwErrTotal;
  UINT64 MaxVariableSize;
  UINT64 MaxAuthVariableSize;
  UINT64 MaxVolatileVariableSize;
  UINT64 ScratchSize;
  UINT8* PlatformLangCodes;
  UINT8* LangCodes;
  UINT8* PlatformLang;
  CHAR8 Lang[4];
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb;  // null until the volume is bound

  // Service-wide values.
  EFI_MM_SYSTEM_TABLE* Mmst;
  EFI_PHYSICAL_ADDRESS VolumeBase;
  UINT8* NvCopy;       // NV_STORE_REGION_SIZE bytes: FV header and NV store
  UINT8* NvCopyStore;  // the NV store inside the NV copy
  // Phase flags: set once, never cleared.
  BOOLEAN AtRuntime;  // the exit-boot-services request has been received
  BOOLEAN EndOfDxe;
  BOOLEAN ReadyToBootReclaimDone;
  BOOLEAN WriteReady;
  UINT8 CurrentBootErrorFlag;
  BOOLEAN TrustedRequest;  // the current SetVariable comes from the MM-side interface
  // Sizes of the private language copies (their pointers are above).
  UINTN PlatformLangCodesSize;
  UINTN LangCodesSize;
  UINTN PlatformLangSize;
  // The private request buffer of the variable MM protocol; PayloadCeiling bytes.
  UINT8* RequestBuffer;
  UINTN PayloadCeiling;
  // The normal-world window (the non-secure buffer) inside which the peer's cache copies and
  // flags must lie; empty when the HOB list does not describe one.
  UINT64 NsWindowBase;
  UINT64 NsWindowSize;
  MOR_LOCK_STATE MorLock;
  MOR_LOCK_SERVICES MorLockServices;
  AUTH_STORE_SERVICES AuthServices;
  MM_VARIABLE_PROTOCOL VariableProtocol;
  EFI_HANDLE ProtocolHandle;
  // Bumped by every write to either store and by every reclaim: what was learnt about the stores
  // holds only while it is unchanged.
  UINT64 StoreGeneration;
  // A cache beside the stores, not part of what the service answers: enumeration keeps it even
  // through the read-only view of the state its callers hold.
  mutable VAR_ENUM_MEMORY Enumeration;
  // What each store's records hold, for QueryVariableInfo (space_totals.h); a cache beside the
  // stores like Enumeration, counted afresh through the read-only view when out of date.
  mutable VAR_SPACE_TOTALS Space;
  // A reclaim's image is committed in the fault-tolerant-write journal (staged in the spare
  // area) but not yet on the store: the NV copy holds that image, which is what the next start
  // produces, and no NV write is made until the write is finished.
  BOOLEAN StoreWritePending;
  // The journal could not be read at start-up, so whether a staged replacement of the store is
  // waiting is unknown: the store is not served, and every request is answered with an error.
  BOOLEAN StoreUnknown;
};

}  // namespace var

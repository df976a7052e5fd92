// The runtime variable cache: copies of the NV and volatile stores that the normal-world peer keeps
// in its own memory, kept current by marking a window dirty on every change and copying it out
// at once, or on request while the peer holds its read lock.
#pragma once

#include "efi_status.h"
#include "peer_store_copy.h"

namespace var {

struct VAR_CACHE_WINDOW {
  UINT32 PendingOffset;
  UINT32 PendingLength;
  UINT8* Store;  // the peer's copy, null while none is registered
  // Bytes the peer's copy can hold: the Size it wrote into the copy's header, read once by the
  // protocol handler's check and kept from that one read (the peer may rewrite the header at any
  // time, and the first flush overwrites it with the store's own).
  UINT32 Capacity;
};

struct VAR_CACHE_CONTEXT_ADDRESSES {
  UINT64 ReadLock;
  UINT64 PendingUpdate;
  UINT64 HobFlushComplete;
  UINT64 HobCache;
  UINT64 NvCache;
  UINT64 VolatileCache;
};
static_assert(sizeof(VAR_CACHE_CONTEXT_ADDRESSES) == 48);

struct VAR_RUNTIME_CACHE {
  volatile UINT8* ReadLock;
  volatile UINT8* PendingUpdate;
  volatile UINT8* HobFlushComplete;
  VAR_CACHE_WINDOW Nv;
  VAR_CACHE_WINDOW Volatile;
};

// Sizes of the peer's copies, each read once from its header and checked against the
// normal-world window before the context is adopted.
struct VAR_CACHE_CAPACITIES {
  UINT32 Nv;
  UINT32 Volatile;
};

// The stores the copies are taken from: the NV copy's store and the volatile store, their record
// layout, and whether records without runtime access are still shown to the peer (only before the
// exit-boot-services request).
struct VAR_CACHE_SOURCES {
  UINT8* NvStore;
  UINT8* VolatileStore;
  bool AuthFormat;
  BootOnlyRecords BootOnly;
};

void ResetRuntimeCache(VAR_RUNTIME_CACHE* Cache);

// Byte count a store header says a store holds (its Size field), read unaligned.
UINT32 CacheStoreSize(const void* StoreHeader);

// Takes the peer's context after the protocol handler has checked every address and the
// capacities it read; nothing of the peer's memory is read here.
void AdoptCacheContext(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_CONTEXT_ADDRESSES& Context,
                       const VAR_CACHE_CAPACITIES& Capacities, const VAR_CACHE_SOURCES& Sources);

// The first Length bytes of the window's store changed.
EFI_STATUS MarkCacheDirty(VAR_RUNTIME_CACHE* Cache, VAR_CACHE_WINDOW* Window, UINTN Length,
                          const VAR_CACHE_SOURCES& Sources);

EFI_STATUS FlushRuntimeCaches(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_SOURCES& Sources);

// The exit-boot-services request: both copies are rewritten over their whole stores at once, so
// the boot-time-only records they showed until now are hidden before the request is answered.
// The read lock does not delay it: the peer is making this very request, not reading. Nothing is
// written while no context is registered.
void HideBootOnlyRecordsFromPeer(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_SOURCES& Sources);

}  // namespace var

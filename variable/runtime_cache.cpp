#include "runtime_cache.h"

#include "common/le.h"
#include "common/mem.h"

namespace var {

namespace {

constexpr UINTN kStoreSizeOffset = 16;
constexpr UINTN kStoreSignatureSize = 16;

UINTN AlignedStoreEnd(const UINT8* store) { return (CacheStoreSize(store) + 3u) & ~UINTN{3}; }

// Copies the window's dirty range from Source into the peer's copy, never past the Size that the
// peer gave its copy: a copy smaller than its store receives what fits.
void FlushWindow(VAR_CACHE_WINDOW* Window, UINT8* Source, const VAR_CACHE_SOURCES& Sources) {
  if (Window->Store == nullptr || Source == nullptr) return;
  UINTN begin = Window->PendingOffset;
  UINTN end = begin + Window->PendingLength;
  if (end > Window->Capacity) end = Window->Capacity;
  if (begin < end) CopyStoreToPeer(Window->Store, Source, begin, end, Sources.AuthFormat, Sources.BootOnly);
  Window->PendingOffset = 0;
  Window->PendingLength = 0;
}

// Both windows out to the peer. The shared PendingUpdate byte was read by the caller, once.
void FlushWindows(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_SOURCES& Sources) {
  FlushWindow(&Cache->Nv, Sources.NvStore, Sources);
  FlushWindow(&Cache->Volatile, Sources.VolatileStore, Sources);
  *Cache->PendingUpdate = 0;
}

}  // namespace

void ResetRuntimeCache(VAR_RUNTIME_CACHE* Cache) { common::ZeroMem(Cache, sizeof(*Cache)); }

UINT32 CacheStoreSize(const void* StoreHeader) {
  return common::ReadLe32(static_cast<const UINT8*>(StoreHeader) + kStoreSizeOffset);
}

void AdoptCacheContext(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_CONTEXT_ADDRESSES& Context,
                       const VAR_CACHE_CAPACITIES& Capacities, const VAR_CACHE_SOURCES& Sources) {
  Cache->ReadLock = reinterpret_cast<volatile UINT8*>(Context.ReadLock);
  Cache->PendingUpdate = reinterpret_cast<volatile UINT8*>(Context.PendingUpdate);
  Cache->HobFlushComplete = reinterpret_cast<volatile UINT8*>(Context.HobFlushComplete);
  Cache->Nv.Store = reinterpret_cast<UINT8*>(Context.NvCache);
  Cache->Volatile.Store = reinterpret_cast<UINT8*>(Context.VolatileCache);

  Cache->Nv.Capacity = Capacities.Nv;
  Cache->Volatile.Capacity = Capacities.Volatile;
  Cache->Volatile.PendingOffset = 0;
  Cache->Volatile.PendingLength = static_cast<UINT32>(AlignedStoreEnd(Sources.VolatileStore));
  common::CopyMem(Cache->Volatile.Store, Sources.VolatileStore, kStoreSignatureSize);
  Cache->Nv.PendingOffset = 0;
  Cache->Nv.PendingLength = static_cast<UINT32>(AlignedStoreEnd(Sources.NvStore));
  common::CopyMem(Cache->Nv.Store, Sources.NvStore, kStoreSignatureSize);

  *Cache->PendingUpdate = 1;
  *Cache->ReadLock = 0;
  *Cache->HobFlushComplete = 0;
}

EFI_STATUS MarkCacheDirty(VAR_RUNTIME_CACHE* Cache, VAR_CACHE_WINDOW* Window, UINTN Length,
                          const VAR_CACHE_SOURCES& Sources) {
  if (Window->Store == nullptr) return EFI_SUCCESS;
  if (Cache->PendingUpdate == nullptr || Cache->ReadLock == nullptr) return EFI_UNSUPPORTED;
  // Each shared byte is loaded once: the peer may change it between two loads.
  const UINT8 pending = *Cache->PendingUpdate;
  if (pending != 0 && Window->PendingLength > 0) {
    UINTN pendingEnd = UINTN{Window->PendingOffset} + Window->PendingLength;
    Window->PendingLength = static_cast<UINT32>(pendingEnd > Length ? pendingEnd : Length);
  } else {
    Window->PendingLength = static_cast<UINT32>(Length);
  }
  Window->PendingOffset = 0;
  *Cache->PendingUpdate = 1;
  const UINT8 readLock = *Cache->ReadLock;
  if (readLock != 0) return EFI_SUCCESS;  // the flush waits for the peer's request
  // Flushed here rather than through FlushRuntimeCaches, which would load PendingUpdate again.
  if (Cache->Nv.Store == nullptr || Cache->Volatile.Store == nullptr) return EFI_UNSUPPORTED;
  FlushWindows(Cache, Sources);
  return EFI_SUCCESS;
}

EFI_STATUS FlushRuntimeCaches(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_SOURCES& Sources) {
  if (Cache->Nv.Store == nullptr || Cache->Volatile.Store == nullptr || Cache->PendingUpdate == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const UINT8 pending = *Cache->PendingUpdate;
  if (pending == 0) return EFI_SUCCESS;
  FlushWindows(Cache, Sources);
  return EFI_SUCCESS;
}

void HideBootOnlyRecordsFromPeer(VAR_RUNTIME_CACHE* Cache, const VAR_CACHE_SOURCES& Sources) {
  if (Cache->Nv.Store == nullptr || Cache->Volatile.Store == nullptr || Cache->PendingUpdate == nullptr) return;
  Cache->Nv.PendingOffset = 0;
  Cache->Nv.PendingLength = static_cast<UINT32>(AlignedStoreEnd(Sources.NvStore));
  Cache->Volatile.PendingOffset = 0;
  Cache->Volatile.PendingLength = static_cast<UINT32>(AlignedStoreEnd(Sources.VolatileStore));
  FlushWindows(Cache, Sources);
}

}  // namespace var

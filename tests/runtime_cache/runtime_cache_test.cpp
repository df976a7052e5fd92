#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "variable/runtime_cache.h"
#include "variable/var_store_format.h"

namespace var {
namespace {

// A store image of Size bytes whose header carries Size, filled with Fill after the header.
std::vector<UINT8> Store(UINT32 size, UINT8 fill) {
  std::vector<UINT8> s(size, fill);
  std::memset(s.data(), 0xA0, 16);  // signature
  std::memcpy(s.data() + 16, &size, 4);
  return s;
}

struct Peer {
  UINT8 readLock = 7, pending = 0, hobFlush = 9;
  std::vector<UINT8> nv, vol;
  Peer(UINT32 nvSize, UINT32 volSize) : nv(Store(nvSize, 0xCC)), vol(Store(volSize, 0xCC)) {
    std::memset(nv.data(), 0, 16);
    std::memset(vol.data(), 0, 16);
  }
  VAR_CACHE_CONTEXT_ADDRESSES Context() {
    return {reinterpret_cast<UINT64>(&readLock), reinterpret_cast<UINT64>(&pending),
            reinterpret_cast<UINT64>(&hobFlush), 0, reinterpret_cast<UINT64>(nv.data()),
            reinterpret_cast<UINT64>(vol.data())};
  }
  VAR_CACHE_CAPACITIES Capacities() const {
    return {static_cast<UINT32>(nv.size()), static_cast<UINT32>(vol.size())};
  }
};

struct CacheTest : ::testing::Test {
  std::vector<UINT8> nvStore = Store(0x3FB8, 0x11);
  std::vector<UINT8> volStore = Store(0x4000, 0x22);
  VAR_CACHE_SOURCES sources{nvStore.data(), volStore.data(), false, BootOnlyRecords::Shown};
  VAR_RUNTIME_CACHE cache{};
  void SetUp() override { ResetRuntimeCache(&cache); }
};

TEST_F(CacheTest, NothingIsTouchedBeforeAContextIsAdopted) {
  EXPECT_EQ(MarkCacheDirty(&cache, &cache.Nv, 0x3FB8, sources), EFI_SUCCESS);
  EXPECT_EQ(FlushRuntimeCaches(&cache, sources), EFI_UNSUPPORTED);
}

TEST_F(CacheTest, AdoptionWritesOnlySignaturesAndFlags) {
  Peer peer(0x3FB8, 0x4000);
  AdoptCacheContext(&cache, peer.Context(), peer.Capacities(), sources);
  EXPECT_EQ(peer.pending, 1);
  EXPECT_EQ(peer.readLock, 0);
  EXPECT_EQ(peer.hobFlush, 0);
  EXPECT_EQ(peer.nv[0], 0xA0);
  EXPECT_EQ(peer.nv[20], 0xCC);  // the body waits for the first flush
}

TEST_F(CacheTest, WriteWithoutReadLockFlushesAtOnce) {
  Peer peer(0x3FB8, 0x4000);
  AdoptCacheContext(&cache, peer.Context(), peer.Capacities(), sources);
  nvStore[100] = 0x5A;
  EXPECT_EQ(MarkCacheDirty(&cache, &cache.Nv, 0x3FB8, sources), EFI_SUCCESS);
  EXPECT_EQ(peer.pending, 0);
  EXPECT_EQ(peer.nv[100], 0x5A);
  EXPECT_EQ(peer.vol[0x3FFF], 0x22);  // adoption left the volatile window dirty over the whole store
}

TEST_F(CacheTest, ReadLockDefersTheFlushUntilAsked) {
  Peer peer(0x3FB8, 0x4000);
  AdoptCacheContext(&cache, peer.Context(), peer.Capacities(), sources);
  peer.readLock = 1;
  nvStore[200] = 0x77;
  EXPECT_EQ(MarkCacheDirty(&cache, &cache.Nv, 0x3FB8, sources), EFI_SUCCESS);
  EXPECT_EQ(peer.pending, 1);
  EXPECT_EQ(peer.nv[200], 0xCC);
  EXPECT_EQ(FlushRuntimeCaches(&cache, sources), EFI_SUCCESS);  // flushes even under the lock
  EXPECT_EQ(peer.nv[200], 0x77);
  EXPECT_EQ(peer.pending, 0);
  peer.nv[200] = 0;
  EXPECT_EQ(FlushRuntimeCaches(&cache, sources), EFI_SUCCESS);  // nothing pending: nothing copied
  EXPECT_EQ(peer.nv[200], 0);
}

TEST_F(CacheTest, FlushStaysInsideTheCheckedCapacityWhateverTheCopysHeaderSays) {
  // The peer's NV copy was checked at 0x100 bytes and sits inside a larger buffer whose tail must
  // not change; its header has since been rewritten to claim the whole store.
  std::vector<UINT8> buffer(0x4000, 0xEE);
  std::vector<UINT8> small = Store(0x3FB8, 0xCC);
  std::memcpy(buffer.data(), small.data(), 0x100);
  Peer peer(0x3FB8, 0x4000);
  VAR_CACHE_CONTEXT_ADDRESSES ctx = peer.Context();
  ctx.NvCache = reinterpret_cast<UINT64>(buffer.data());
  AdoptCacheContext(&cache, ctx, {0x100, 0x4000}, sources);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(MarkCacheDirty(&cache, &cache.Nv, 0x3FB8, sources), EFI_SUCCESS);
    EXPECT_EQ(buffer[0xFF], 0x11);
    EXPECT_EQ(buffer[0x100], 0xEE) << "round " << round;
  }
}

// A plain-layout store holding a boot-time-only record between two runtime ones; hidden, it keeps
// its header (so the peer steps over it) with a retired state, and no byte of its name or data.
TEST(PeerStoreCopy, AHiddenRecordKeepsItsPlaceButNothingOfItsNameOrDataEvenWhenClipped) {
  std::vector<UINT8> store(0x200, 0xFF);
  WriteStoreHeader(store.data(), 0x200, /*AuthFormat=*/false);
  size_t at = 28;
  size_t secretAt = 0;
  for (UINT32 attributes : {7u, 3u, 6u}) {
    VAR_RECORD_HEADER h{};
    h.Magic = VAR_RECORD_MAGIC;
    h.State = STATE_LIVE;
    h.Attributes = attributes;
    h.NameSize = 4;
    h.DataSize = 9;
    if (attributes == 3u) secretAt = at;
    std::memcpy(store.data() + at, &h, sizeof(h));
    std::memset(store.data() + at + sizeof(h), attributes == 3u ? 0x5E : 0x41, 13);
    at = Align4(at + sizeof(h) + 13);
  }
  // Then a damaged header whose sizes run past the store, and behind it what is left of an older
  // boot-time-only record: the walk stops at the damage, and nothing past it goes out either.
  VAR_RECORD_HEADER damaged{};
  damaged.Magic = VAR_RECORD_MAGIC;
  damaged.State = STATE_LIVE;
  damaged.Attributes = 7;
  damaged.NameSize = 0x1000;
  std::memcpy(store.data() + at, &damaged, sizeof(damaged));
  std::memset(store.data() + at + sizeof(damaged), 0x5E, 16);
  const size_t damageAt = at;
  for (size_t end : {store.size(), secretAt + 40}) {  // the whole store, then a window ending inside its data
    std::vector<UINT8> peer(store.size(), 0xCC);
    CopyStoreToPeer(peer.data(), store.data(), 0, end, false, BootOnlyRecords::Hidden);
    EXPECT_EQ(std::count(peer.begin(), peer.end(), 0x5E), 0) << "end " << end;
    EXPECT_EQ(peer[secretAt + 2], STATE_LIVE & MARK_DELETED);
    EXPECT_EQ(std::memcmp(peer.data(), store.data(), secretAt), 0) << "the runtime record before it as it is";
    EXPECT_EQ(std::memcmp(peer.data() + secretAt + 3, store.data() + secretAt + 3, sizeof(VAR_RECORD_HEADER) - 3), 0);
    if (end == store.size()) {
      EXPECT_EQ(std::memcmp(peer.data() + secretAt + 48, store.data() + secretAt + 48, damageAt - secretAt - 48), 0)
          << "the runtime record after it as it is";
      EXPECT_EQ(std::count(peer.begin() + static_cast<std::ptrdiff_t>(damageAt), peer.end(), 0xFF),
                static_cast<std::ptrdiff_t>(store.size() - damageAt)) << "erased from the damage on";
    } else {
      EXPECT_EQ(peer[end], 0xCC) << "nothing past the window";
    }
  }
  std::vector<UINT8> peer(store.size(), 0xCC);
  CopyStoreToPeer(peer.data(), store.data(), 0, store.size(), false, BootOnlyRecords::Shown);
  EXPECT_EQ(peer, store) << "before the exit-boot-services request, byte for byte";
}

}  // namespace
}  // namespace var

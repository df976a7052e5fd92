#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "variable/runtime_cache.h"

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
  VAR_CACHE_SOURCES sources{nvStore.data(), volStore.data()};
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

}  // namespace
}  // namespace var

#include <functional>

#include "rpmb_fixture.h"
#include "rpmbflash/rpmb_store.h"

namespace {

using namespace rpmbtest;

class RpmbFlashStore : public RpmbFlashFixture {
 protected:
  // Puts Volume on the medium, starts the driver and loads the store with a first Read.
  void LoadFrom(const Bytes& volume) {
    service_->SetContents(0, volume);
    Start();
    Load();
  }
  bool WasFormatted() const {
    const Bytes store = StoreBytes();
    return store == FormattedVolume();
  }
  // The formatted volume, byte for byte.
  static Bytes FormattedVolume() {
    Bytes v(kVolume, 0xFF);
    const uint8_t header[0x64] = {
        // ZeroVector
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // FileSystemGuid FFF12B8D-7696-4C8B-A985-2747075B4F50
        0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C, 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50,
        // FvLength 0xC000
        0x00, 0xC0, 0, 0, 0, 0, 0, 0,
        // "_FVH", attributes 0xE36
        '_', 'F', 'V', 'H', 0x36, 0x0E, 0, 0,
        // HeaderLength 0x48, Checksum, ExtHeaderOffset 0, Reserved 0, Revision 2
        0x48, 0x00, 0x00, 0x00, 0, 0, 0, 2,
        // BlockMap: 12 blocks of 0x1000, then the terminator
        12, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // AUTH_VAR_STORE_FORMAT_GUID AAF32C78-947B-439A-A180-2E144EC37792
        0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92,
        // Size 0x3FB8, formatted, healthy, reserved
        0xB8, 0x3F, 0, 0, 0x5A, 0xFE, 0, 0, 0, 0, 0, 0,
    };
    std::copy(std::begin(header), std::end(header), v.begin());
    FixChecksum(v, 0x48);
    return v;
  }
};

TEST_F(RpmbFlashStore, TheFirstReadOfABlankStoreFormatsIt) {
  Start();
  Bytes first;
  ASSERT_EQ(Read(0, 0x28, &first, 4), EFI_SUCCESS);
  EXPECT_EQ(first, (Bytes{'_', 'F', 'V', 'H'}));

  const Bytes store = StoreBytes();
  EXPECT_EQ(common::ReadLe32(&store[0x58]), 0x3FB8u);
  EXPECT_EQ(store[0x5C], 0x5A);
  EXPECT_EQ(store[0x5D], 0xFE);
  EXPECT_EQ(Bytes(store.begin() + 0x64, store.end()), Bytes(kVolume - 0x64, 0xFF));
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + common::ReadLe16(&store[i]));
  EXPECT_EQ(sum, 0) << "the header checksums to zero";
  EXPECT_EQ(store, FormattedVolume());
  EXPECT_EQ(MirrorBytes(), store);

  // One load of the whole store, then the erase, the store header and the volume header.
  const platform::RpmbCounters counters = service_->Counters();
  EXPECT_EQ(counters.ReadRequests, 1u);
  EXPECT_EQ(counters.BytesRead, kVolume);
  EXPECT_EQ(counters.WriteRequests, 3u);
  EXPECT_EQ(counters.BytesWritten, kVolume + 0x64);

  Load();
  EXPECT_EQ(service_->Counters().ReadRequests, 1u) << "the store is loaded once";
}

TEST_F(RpmbFlashStore, AFirstWriteLoadsTheStoreBeforeItIsCarriedOut) {
  Start();
  ASSERT_EQ(Write(4, 0, {0x11, 0x22}), EFI_SUCCESS);
  Bytes expected = FormattedVolume();
  expected[0x4000] = 0x11;
  expected[0x4001] = 0x22;
  EXPECT_EQ(StoreBytes(), expected);
  EXPECT_EQ(MirrorBytes(), expected);
  EXPECT_EQ(service_->Counters().WriteRequests, 4u);
}

TEST_F(RpmbFlashStore, ValidStoresOfEitherFormatAreAcceptedUnchanged) {
  struct Case {
    const char* name;
    Bytes volume;
  } cases[] = {
      {"plain variable store", ValidVolume(VAR_STORE_FORMAT_GUID)},
      {"authenticated variable store", ValidVolume(AUTH_VAR_STORE_FORMAT_GUID)},
      {"longer volume header", ValidVolume(VAR_STORE_FORMAT_GUID, 0x60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetContents(0, c.volume);
    service_->ResetCounters();
    Restart();
    Load();
    EXPECT_EQ(service_->Counters().WriteRequests, 0u);
    EXPECT_EQ(StoreBytes(), c.volume);
    EXPECT_EQ(MirrorBytes(), c.volume);
  }
}

// Mutations of a valid volume that each break exactly one of the conditions of a valid store.
struct Damage {
  const char* name;
  void (*apply)(Bytes&);
};

void SetHeaderLengthKeepingEverythingElseConsistent(Bytes& v, uint16_t headerLength) {
  // A store header at headerLength with a matching size and a checksum that holds, so that only
  // the bound on HeaderLength can reject it.
  common::WriteLe16(&v[0x30], headerLength);
  if (headerLength + 20u <= v.size()) {
    std::memcpy(&v[headerLength], &VAR_STORE_FORMAT_GUID, 16);
    common::WriteLe32(&v[headerLength + 0x10], 0x4000 - headerLength);
  }
  if (headerLength / 2u * 2u <= v.size()) FixChecksum(v, headerLength);
}

const Damage kDamages[] = {
    {"checksum off by one", [](Bytes& v) { common::WriteLe16(&v[0x32], common::ReadLe16(&v[0x32]) + 1); }},
    {"revision 1", [](Bytes& v) { v[0x37] = 1; FixChecksum(v, 0x48); }},
    {"signature", [](Bytes& v) { v[0x28] = 'X'; FixChecksum(v, 0x48); }},
    {"volume length", [](Bytes& v) { common::WriteLe64(&v[0x20], 0x10000); FixChecksum(v, 0x48); }},
    {"file system guid", [](Bytes& v) { v[0x1F] ^= 1; FixChecksum(v, 0x48); }},
    {"store signature", [](Bytes& v) { v[0x48] ^= 1; }},
    {"store size", [](Bytes& v) { common::WriteLe32(&v[0x58], 0x3FB0); }},
    {"store header past the variable region",
     [](Bytes& v) { SetHeaderLengthKeepingEverythingElseConsistent(v, 0x3FF0); }},
    {"checksum range past the volume", [](Bytes& v) { common::WriteLe16(&v[0x30], 0xFFFE); }},
    {"store inside the volume header", [](Bytes& v) { SetHeaderLengthKeepingEverythingElseConsistent(v, 0x40); }},
};

TEST_F(RpmbFlashStore, ADamagedStoreIsFormatted) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    Bytes volume = ValidVolume(AUTH_VAR_STORE_FORMAT_GUID);
    damage.apply(volume);
    service_->SetContents(0, volume);
    Restart();
    Load();
    EXPECT_TRUE(WasFormatted());
    EXPECT_EQ(MirrorBytes(), StoreBytes());
  }
}

// The store of a partition built for another geometry: a sound volume header whose block map
// covers another length. It is refused, every time, and never formatted.
TEST_F(RpmbFlashStore, AStoreOfAnotherGeometryIsRefusedAndLeftAsItIs) {
  Bytes volume = ValidVolume(AUTH_VAR_STORE_FORMAT_GUID);
  common::WriteLe64(&volume[0x20], StoreVolumeSize(FIELD_STORE_GEOMETRY));
  common::WriteLe32(&volume[0x38], FIELD_STORE_GEOMETRY.NumBlocks);
  common::WriteLe32(&volume[0x58], FIELD_STORE_GEOMETRY.RegionSize - 0x48);
  FixChecksum(volume, 0x48);
  service_->SetContents(0, volume);
  Start();
  Bytes data;
  EXPECT_EQ(Read(0, 0x200, &data, 4), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(Write(0, 0x200, {1}), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u) << "nothing formatted, nothing written";
  EXPECT_EQ(StoreBytes(), volume);
}

TEST_F(RpmbFlashStore, AFailedLoadFormatsNothingAndTheNextReadTriesAgain) {
  const Bytes volume = ValidVolume(VAR_STORE_FORMAT_GUID);
  service_->SetContents(0, volume);
  Start();
  service_->RefuseRequest(RPMB_REPLY_NO_MEMORY, 1, platform::RpmbRequestKind::Read);
  Bytes data;
  EXPECT_EQ(Read(0, 0x200, &data, 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(data, Bytes(4, 0xAA));
  service_->RefuseRequest(RPMB_REPLY_DENIED, 1, platform::RpmbRequestKind::Read);
  EXPECT_EQ(Write(0, 0x200, {1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u) << "nothing formatted, nothing written";

  ASSERT_EQ(Read(0, 0x200, &data, 4), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes(volume.begin() + 0x200, volume.begin() + 0x204));
  EXPECT_EQ(service_->Counters().ReadRequests, 3u);
  EXPECT_EQ(StoreBytes(), volume);
}

TEST_F(RpmbFlashStore, AFailedFormatIsReturnedAndRetriedByTheNextRead) {
  Bytes storeHeaderOnly(kVolume, 0xFF);
  const Bytes formatted = FormattedVolume();
  std::copy(formatted.begin() + 0x48, formatted.begin() + 0x64, storeHeaderOnly.begin() + 0x48);
  struct Case {
    const char* name;
    uint64_t refusedWrite;  // 1: the erase of the whole volume, 2: the store header, 3: the volume header
    Bytes storeAfterFailure;
  } cases[] = {
      {"erase refused", 1, Bytes(kVolume, 0x00)},
      {"store header refused", 2, Bytes(kVolume, 0xFF)},
      {"volume header refused", 3, storeHeaderOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetContents(0, Bytes(kVolume, 0x00));  // not a valid store
    Restart();
    service_->RefuseRequest(RPMB_REPLY_DENIED, c.refusedWrite, platform::RpmbRequestKind::Write);
    Bytes data;
    EXPECT_EQ(Read(0, 0, &data, 1), EFI_ACCESS_DENIED);
    EXPECT_EQ(StoreBytes(), c.storeAfterFailure);
    Load();
    EXPECT_TRUE(WasFormatted());
    EXPECT_EQ(MirrorBytes(), StoreBytes());
  }
}

TEST_F(RpmbFlashStore, APowerCutAnywhereInTheFormattingIsFormattedAgainAtTheNextStart) {
  struct Write {
    uint64_t number;
    size_t length;
  } writes[] = {{1, kVolume}, {2, 0x64 - 0x48}, {3, 0x48}};
  for (const Write& write : writes) {
    for (size_t torn = 0; torn < write.length; torn += write.number == 1 ? 0x1000 : 1) {
      SCOPED_TRACE(::testing::Message() << "write " << write.number << " torn after " << torn << " bytes");
      service_->SetContents(0, Bytes(kVolume, 0x00));
      Restart();
      service_->CutPowerAfterWrites(write.number, platform::CutWrite::Torn, torn);
      Bytes data;
      EXPECT_NE(Read(0, 0, &data, 1), EFI_SUCCESS);
      service_->Reboot();
      Restart();
      Load();
      ASSERT_TRUE(WasFormatted());
    }
  }
}

TEST_F(RpmbFlashStore, AFileBackedStoreSurvivesAReboot) {
  const std::string path = ::testing::TempDir() + "rpmb-reboot-" + std::to_string(getpid()) + ".img";
  std::remove(path.c_str());
  service_ = std::make_unique<platform::RpmbService>(path);
  Start();
  ASSERT_EQ(Write(0, 0x300, {'k', 'e', 'p', 't'}), EFI_SUCCESS);
  ASSERT_EQ(Write(9, 0x10, {0x42}), EFI_SUCCESS);
  const Bytes before = MirrorBytes();

  service_.reset();  // the storage service goes away with the machine
  service_ = std::make_unique<platform::RpmbService>(path);
  Restart();
  Load();
  EXPECT_EQ(MirrorBytes(), before);
  EXPECT_EQ(service_->Counters().WriteRequests, 0u) << "a valid store is not formatted again";
  Bytes data;
  ASSERT_EQ(Read(0, 0x300, &data, 4), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{'k', 'e', 'p', 't'}));
  std::remove(path.c_str());
}

}  // namespace

namespace {

using namespace rpmbtest;

// A fault-tolerant write that rewrites the variable region erases its blocks before it copies
// them back from the spare area. Caught in between, the region is blank while the work space and
// the spare hold everything: only the variable region is formatted, so SafeWrite's recovery can
// still copy the spare over it. A region damaged while the journal is idle gets the same fresh
// store; without a work space the whole volume is formatted as before.
TEST_F(RpmbFlashStore, WhileAWorkSpaceExistsOnlyTheVariableRegionIsFormatted) {
  for (bool erased : {true, false}) {
    SCOPED_TRACE(erased ? "region erased by a rewrite" : "volume header damaged");
    Bytes volume = ValidVolume(AUTH_VAR_STORE_FORMAT_GUID);
    if (erased) {
      std::fill(volume.begin(), volume.begin() + 0x4000, 0xFF);
    } else {
      volume[0x28] = 0;
    }
    std::copy(reinterpret_cast<const uint8_t*>(&FTW_WORK_SPACE_SIGNATURE_GUID),
              reinterpret_cast<const uint8_t*>(&FTW_WORK_SPACE_SIGNATURE_GUID) + 16, volume.begin() + 0x4000);
    std::fill(volume.begin() + 0x4010, volume.begin() + 0x4100, 0x5C);  // the journal
    std::fill(volume.begin() + 0x8000, volume.end(), 0x3C);              // the spare's copy of the region
    service_->SetContents(0, volume);
    Restart();
    Load();
    const Bytes store = StoreBytes();
    const Bytes formatted = FormattedVolume();
    EXPECT_TRUE(std::equal(formatted.begin(), formatted.begin() + 0x4000, store.begin())) << "a fresh variable region";
    EXPECT_TRUE(std::equal(volume.begin() + 0x4000, volume.end(), store.begin() + 0x4000)) << "work space and spare kept";
    EXPECT_EQ(MirrorBytes(), store);
  }

  // Without a work space a blank region is a new volume, formatted whole.
  Bytes blank(kVolume, 0xFF);
  std::fill(blank.begin() + 0x8000, blank.end(), 0x3C);
  service_->SetContents(0, blank);
  Restart();
  Load();
  EXPECT_TRUE(WasFormatted());
}

}  // namespace

namespace {

using namespace rpmbtest;

bool IsValidStoreBytes(const Bytes& store) { return rpmb::IsValidStore(store.data()); }

// A valid volume with records behind the header: a live variable "A" with
// 5 data bytes, a deleted one, and a live "BB" with 9, packed as the variable service packs them.
Bytes VolumeWithVariables(const EFI_GUID& StoreGuid = AUTH_VAR_STORE_FORMAT_GUID) {
  Bytes v = ValidVolume(StoreGuid);
  std::fill(v.begin() + 0x64, v.begin() + 0x4000, 0xFF);
  const bool auth = std::memcmp(&StoreGuid, &AUTH_VAR_STORE_FORMAT_GUID, 16) == 0;
  size_t at = 0x64;
  auto record = [&](uint8_t state, const std::u16string& name, size_t dataSize) {
    const size_t header = auth ? 60 : 32;
    const uint32_t nameSize = static_cast<uint32_t>((name.size() + 1) * 2);
    std::fill(v.begin() + at, v.begin() + at + header, 0);
    common::WriteLe16(&v[at], 0x55AA);
    v[at + 2] = state;
    common::WriteLe32(&v[at + 4], 0x7);
    common::WriteLe32(&v[at + (auth ? 36 : 8)], nameSize);
    common::WriteLe32(&v[at + (auth ? 40 : 12)], static_cast<uint32_t>(dataSize));
    size_t p = at + header;
    for (char16_t c : name) { common::WriteLe16(&v[p], c); p += 2; }
    common::WriteLe16(&v[p], 0);
    p += 2;
    for (size_t i = 0; i < dataSize; ++i) v[p++] = static_cast<uint8_t>(0x30 + i);
    at = (p + 3) & ~size_t{3};
  };
  record(0x3F, u"A", 5);
  record(0x3F & 0xFD, u"Gone", 3);
  record(0x3F, u"BB", 9);
  return v;
}

// One damaged bit of the volume header (or of the store header: its GUID, size, formatted or
// healthy mark) in front of sound records: the damaged header alone is rewritten in place and
// every record kept, instead of a format that loses them all.
TEST_F(RpmbFlashStore, ADamagedHeaderInFrontOfASoundStoreIsRewrittenAndTheVariablesKept) {
  const Damage repaired[] = {
      {"checksum bit", [](Bytes& v) { v[0x32] ^= 0x04; }},
      {"signature bit", [](Bytes& v) { v[0x29] ^= 0x01; }},
      {"store GUID bit", [](Bytes& v) { v[0x4B] ^= 0x80; }},
      {"file system GUID", [](Bytes& v) { v[0x1F] ^= 1; FixChecksum(v, 0x48); }},
      {"volume length", [](Bytes& v) { common::WriteLe64(&v[0x20], 0x10000); FixChecksum(v, 0x48); }},
      {"header length", [](Bytes& v) { common::WriteLe16(&v[0x30], 0xFFFE); }},
      {"revision", [](Bytes& v) { v[0x37] = 1; }},
      {"store size", [](Bytes& v) { common::WriteLe32(&v[0x58], 0x3FB0); }},
      {"store format byte", [](Bytes& v) { v[0x5C] ^= 0x01; }},
      {"store state byte", [](Bytes& v) { v[0x5D] ^= 0x01; }},
  };
  for (const EFI_GUID& layout : {AUTH_VAR_STORE_FORMAT_GUID, VAR_STORE_FORMAT_GUID}) {
    for (const Damage& damage : repaired) {
      SCOPED_TRACE(damage.name);
      const Bytes sound = VolumeWithVariables(layout);
      Bytes volume = sound;
      damage.apply(volume);
      service_->SetContents(0, volume);
      service_->ResetCounters();
      Restart();
      Load();
      const Bytes store = StoreBytes();
      EXPECT_TRUE(IsValidStoreBytes(store));
      EXPECT_TRUE(std::equal(sound.begin() + 0x48, sound.end(), store.begin() + 0x48)) << "the store is kept";
      EXPECT_EQ(common::ReadLe16(&store[0x30]), 0x48);
      EXPECT_EQ(MirrorBytes(), store);
      const bool storeHeader = std::string(damage.name).starts_with("store");
      EXPECT_EQ(service_->Counters().WriteRequests, 1u);
      EXPECT_EQ(service_->Counters().BytesWritten, storeHeader ? 28u : 0x48u);
    }
  }
}

// The walk that decides whether a store behind a damaged header is worth keeping steps over
// records as the variable service does.
TEST_F(RpmbFlashStore, TheStoreWalkBehindADamagedHeaderKeepsWhatTheServiceWouldRead) {
  auto lastRecordEnd = [](const Bytes& v) {
    size_t at = 0x64;
    while (common::ReadLe16(&v[at]) == 0x55AA) {
      at = (at + 60 + common::ReadLe32(&v[at + 36]) + common::ReadLe32(&v[at + 40]) + 3) & ~size_t{3};
    }
    return at;
  };
  const struct {
    const char* name;
    std::function<void(Bytes&)> apply;
  } cases[] = {
      {"a torn last record header, sizes all ones",
       [&](Bytes& v) {
         const size_t at = lastRecordEnd(v);
         common::WriteLe16(&v[at], 0x55AA);
         v[at + 2] = 0x7F;
         common::WriteLe32(&v[at + 4], 0x7);
       }},
      {"the only variable being replaced",
       [](Bytes& v) {
         v[0x64 + 2] = 0x3E;                               // "A"
         v[0xF8 + 2] = 0x3D;  // "BB", behind "Gone"
       }},
      {"a deleted first record of an unaligned size, then a live one", [](Bytes& v) { v[0x64 + 2] = 0x3D; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sound = VolumeWithVariables();
    Bytes volume = sound;
    c.apply(volume);
    const Bytes store = volume;
    volume[0x32] ^= 0x04;
    service_->SetContents(0, volume);
    Restart();
    Load();
    EXPECT_FALSE(WasFormatted());
    EXPECT_TRUE(std::equal(store.begin() + 0x48, store.end(), StoreBytes().begin() + 0x48)) << "the store is kept";
  }
}

// The store's GUID goes first: when that write is refused, the volume header stays as it was,
// so that no header that passes its checks stands in front of a store the service would refuse.
TEST_F(RpmbFlashStore, ARefusedStoreGuidWriteLeavesTheVolumeHeaderAlone) {
  Bytes volume = VolumeWithVariables();
  volume[0x4B] ^= 0x80;
  volume[0x32] ^= 0x04;
  service_->SetContents(0, volume);
  Restart();
  service_->RefuseRequest(-1, 1, platform::RpmbRequestKind::Write);
  Bytes data;
  EXPECT_NE(Read(0, 0, &data, 1), EFI_SUCCESS);
  const Bytes stored = StoreBytes();
  EXPECT_TRUE(std::equal(volume.begin(), volume.begin() + 0x58, stored.begin()));
}

TEST_F(RpmbFlashStore, AStoreWithNothingWorthKeepingBehindADamagedHeaderIsStillFormatted) {
  const Damage unsound[] = {
      {"only deleted records",
       [](Bytes& v) {
         for (size_t at = 0x64; common::ReadLe16(&v[at]) == 0x55AA;) {
           v[at + 2] = 0x3F & 0xFD;
           const size_t length = 60 + common::ReadLe32(&v[at + 36]) + common::ReadLe32(&v[at + 40]);
           at = (at + length + 3) & ~size_t{3};
         }
       }},
      {"a record reaching past the region", [](Bytes& v) { common::WriteLe32(&v[0x64 + 40], 0x4000); }},
  };
  for (const Damage& damage : unsound) {
    SCOPED_TRACE(damage.name);
    Bytes volume = VolumeWithVariables();
    damage.apply(volume);
    volume[0x32] ^= 0x04;
    service_->SetContents(0, volume);
    Restart();
    Load();
    EXPECT_TRUE(WasFormatted());
  }
}

TEST_F(RpmbFlashStore, APowerCutInsideTheHeaderRepairIsRepairedAgainAtTheNextStart) {
  const Bytes sound = VolumeWithVariables();
  Bytes damaged = sound;
  damaged[0x4B] ^= 0x80;  // the store GUID: two writes, the GUID then the volume header
  struct Write {
    uint64_t number;
    size_t length;
  } writes[] = {{1, 16}, {2, 0x48}};
  for (const Write& write : writes) {
    for (size_t torn = 0; torn < write.length; ++torn) {
      SCOPED_TRACE(::testing::Message() << "write " << write.number << " torn after " << torn << " bytes");
      Bytes volume = damaged;
      volume[0x32] ^= 0x04;
      service_->SetContents(0, volume);
      Restart();
      service_->CutPowerAfterWrites(write.number, platform::CutWrite::Torn, torn);
      Bytes data;
      EXPECT_NE(Read(0, 0, &data, 1), EFI_SUCCESS);
      service_->Reboot();
      Restart();
      Load();
      const Bytes store = StoreBytes();
      ASSERT_TRUE(IsValidStoreBytes(store));
      ASSERT_TRUE(std::equal(sound.begin() + 0x48, sound.end(), store.begin() + 0x48));
    }
  }
}

}  // namespace

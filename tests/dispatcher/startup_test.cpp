// The core's start-up from boot information to the first response of the request loop, over a
// volume that holds a core image to run in place and a real test driver.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>

#include "code_coherence_recorder.h"
#include "common/le.h"
#include "core/core_reset.h"
#include "common/hob_search.h"
#include "core/ffa_handoff.h"
#include "core/fv_walk.h"
#include "core/hob_list.h"
#include "core/protocol_db.h"
#include "core/request_loop.h"
#include "core/startup.h"
#include "include/ffa_boot_info.h"
#include "include/ffs.h"
#include "include/guids.h"
#include "include/mm_configuration.h"
#include "partition_manager.h"
#include "pe_writer.h"
#include "test_images.h"
#include "volume_builder.h"

namespace {

// The regions lie end to end in one mapping in the order named here: image at 0, stack at 0x10000,
// shared buffer at 0x14000, normal-world buffer at 0x15000, heap from 0x19000 to the end at
// 0x119000.
constexpr UINT64 kImageSize = 0x10000, kStacks = 0x4000, kShared = 0x1000, kNs = 0x4000, kHeap = 0x100000;
constexpr UINT64 kMemory = kImageSize + kStacks + kShared + kNs + kHeap;
constexpr UINT32 kDriverTag = 42;

mkfv::GuidBytes Name(UINT8 n) {
  mkfv::GuidBytes g;
  g.fill(n);
  return g;
}

// A hand-made core image laid out as it runs: file offsets equal image addresses, padded to
// its whole size.
std::vector<UINT8> XipImage(const petest::ImageLayout& s) {
  // In the PE header, 24 bytes of signature and file header precede the optional header, whose
  // offset 56 holds SizeOfImage. The zeros added up to that size stand for the memory a loader
  // would have cleared.
  std::vector<UINT8> bytes = petest::Write(s);
  bytes.resize(common::ReadLe32(&bytes[petest::HeaderOffset(s) + 24 + 56]), 0);
  return bytes;
}

class CoreStartup : public ::testing::Test {
 public:
  void SetUp() override {
    memory_ = static_cast<UINT8*>(mmap(nullptr, kMemory, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory_, MAP_FAILED);
    cpu_ = {0x80000100, 0, PARTITION_CPU_PRIMARY_FLAG};
    const UINT64 base = reinterpret_cast<UINT64>(memory_);
    info_ = {};
    info_.Version = 1;
    info_.MemoryBase = base;
    info_.MemoryLimit = base + kMemory;
    info_.ImageBase = base;
    info_.ImageSize = kImageSize;
    info_.StackBase = base + kImageSize;
    info_.PerCpuStackSize = kStacks;
    info_.SharedBufferBase = info_.StackBase + kStacks;
    info_.PerCpuSharedBufferSize = kShared;
    info_.NsBufferBase = info_.SharedBufferBase + kShared;
    info_.NsBufferSize = kNs;
    info_.HeapBase = info_.NsBufferBase + kNs;
    info_.HeapSize = kHeap;
    info_.RegionCount = 6;
    info_.CpuCount = 1;
    info_.CpuInfo = &cpu_;
  }
  // Boot information and memory as SetUp left them, for a table of cases in one test.
  void SetUpInfoAgain() {
    UINT8* memory = memory_;
    core::ResetCoreRecords();  // the last start's pool gives its memory back before it is scrubbed
    std::memset(memory, 0, kMemory);
    PARTITION_BOOT_INFO fresh = info_;
    fresh.Version = 1;
    fresh.CpuInfo = &cpu_;
    fresh.RegionCount = 6;
    fresh.HeapSize = kHeap;
    fresh.ImageSize = kImageSize;
    fresh.MemoryBase = reinterpret_cast<UINT64>(memory_);
    info_ = fresh;
    infoPointer_ = &info_;
  }
  void TearDown() override {
    manager_.StopLoop();
    core::ResetCoreRecords();
    munmap(memory_, kMemory);
  }

  // Built once and shared by the tests. INSTALL_TAG selects the protocol the driver installs,
  // which is how DriverRan can tell that its entry point was executed.
  static const std::vector<UINT8>& DriverImage() {
    static const std::vector<UINT8> image = testimages::BuildDriverPe(
        testimages::Arch::X64, "startup_driver", "-DDRIVER_ID=42 -DINSTALL_TAG=" + std::to_string(kDriverTag));
    return image;
  }
  // Start calls the core::CoreStartup linked into the test; this image is what that code finds in
  // the volume to relocate and protect. It gets no INSTALL_TAG, so it cannot be taken for the test
  // driver.
  static const std::vector<UINT8>& CoreImage() {
    static const std::vector<UINT8> image = testimages::BuildDriverPe(testimages::Arch::X64, "core", "-DDRIVER_ID=99");
    return image;
  }

  // Places the volume of a core file (the image in a section of CoreSection type) and the test
  // driver in the partition image region; the address where the core image lies.
  UINT64 PlaceVolume(const std::vector<UINT8>& core, UINT8 coreFileType = EFI_FV_FILETYPE_SECURITY_CORE,
                     UINT8 coreSection = EFI_SECTION_PE32, std::vector<UINT8> depex = {EFI_DEP_TRUE, EFI_DEP_END}) {
    mkfv::VolumeResult v = mkfv::BuildVolume(
        {{coreFileType, Name(1), {{coreSection, core}}, true},
         {EFI_FV_FILETYPE_MM_STANDALONE, Name(2), {{EFI_SECTION_PE32, DriverImage()}, {EFI_SECTION_MM_DEPEX, depex}}}},
        {kImageSize, 4096, true});
    EXPECT_TRUE(v.Ok) << v.Error;
    std::memcpy(memory_, v.Volume.data(), v.Volume.size());
    const UINT8* data = nullptr;
    UINT32 size = 0;
    EXPECT_EQ(core::FindFileSection(coreSection, memory_ + v.FileOffsets[0], &data, &size), EFI_SUCCESS);
    return reinterpret_cast<UINT64>(data);
  }

  std::optional<int64_t> Start() {
    core::ResetCoreRecords();
    core::SetRequestLoopExitHook(&platform::PartitionManager::IsStopReturn);
    // The pointer is copied into the closure, null included, but what it points at is not: info_
    // has to stay in place until the loop is stopped.
    const PARTITION_BOOT_INFO* info = infoPointer_;
    manager_.StartLoop([info] { core::CoreStartup(info); });
    return manager_.FirstResponse();
  }

  // The HOB list is checked first, so after a start-up that failed early the protocol database is
  // not searched at all.
  bool DriverRan() const {
    VOID* iface = nullptr;
    const EFI_GUID installed = testimages::InstalledProtocolGuid(kDriverTag);
    return core::HobListStart() != nullptr && !EFI_ERROR(core::MmLocateProtocol(&installed, nullptr, &iface));
  }
  bool AttributesSetAt(UINT64 address) const {
    for (const SVC_ARGS& r : manager_.MemoryRequests()) {
      // Matches a request only by its exact start address; a page in the middle of a larger range
      // is not found this way.
      if (r.Arg[3] == SP_MEMORY_ATTRIBUTES_SET && r.Arg[4] == address) return true;
    }
    return false;
  }

  platform::PartitionManager manager_;
  UINT8* memory_ = nullptr;
  PARTITION_CPU_INFO cpu_{};
  PARTITION_BOOT_INFO info_{};
  // Kept apart from info_ so that a case can start the core with no boot information at all.
  const PARTITION_BOOT_INFO* infoPointer_ = &info_;
};

TEST_F(CoreStartup, RelocatesAndProtectsTheCoreInPlaceAndDispatchesTheDrivers) {
  ASSERT_FALSE(CoreImage().empty());
  const UINT64 lies = PlaceVolume(CoreImage());
  ASSERT_EQ(lies % 4096, 0u);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(manager_.LastVersionQuery(), core::FFA_VERSION_1_0);
  ASSERT_NE(core::HobListStart(), nullptr);
  EXPECT_TRUE(DriverRan());

  // Every DIR64 word of the core now holds its linked value plus the address it lies at.
  const std::vector<UINT8>& file = CoreImage();
  // The image has its PE header at 0x40. The data directories of a 64-bit optional header start at
  // 112 with 8 bytes each, so the sixth, base relocations, has its address at 112 + 40 and its
  // size at 112 + 44.
  const UINT8* opt = file.data() + 0x40 + 24;
  UINT32 dir = common::ReadLe32(opt + 112 + 40), dirSize = common::ReadLe32(opt + 112 + 44);
  int words = 0;
  for (UINT32 off = 0; off < dirSize;) {
    UINT32 page = common::ReadLe32(&file[dir + off]), size = common::ReadLe32(&file[dir + off + 4]);
    // A block is an 8-byte header followed by 2-byte entries, with the type in the top four bits
    // and the page offset in the other twelve: 0xA008 in the block of page 0x2000 is a DIR64 word
    // at 0x2008.
    for (UINT32 e = 8; e < size; e += 2) {
      UINT16 entry = common::ReadLe16(&file[dir + off + e]);
      if (entry >> 12 != EFI_IMAGE_REL_BASED_DIR64) continue;
      UINT32 rva = page + (entry & 0xFFF);
      EXPECT_EQ(common::ReadLe64(reinterpret_cast<UINT8*>(lies) + rva), common::ReadLe64(&file[rva]) + lies);
      ++words;
    }
    off += size;
  }
  // Without this the loop could pass by finding nothing to compare.
  EXPECT_GE(words, 2);
  EXPECT_EQ(common::ReadLe64(reinterpret_cast<UINT8*>(lies) + 0x40 + 24 + 24), lies) << "new base in the header";
  // Code read-only and executable, read-only data read-only, data read-write; the header page
  // was made writable for the relocation.
  EXPECT_EQ(manager_.PageAttributes(lies + 0x1000), SP_MEMORY_ACCESS_RO);
  EXPECT_EQ(manager_.PageAttributes(lies + 0x2000), SP_MEMORY_ACCESS_RO | SP_MEMORY_EXECUTE_NEVER);
  EXPECT_EQ(manager_.PageAttributes(lies + 0x3000), SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER);
  EXPECT_TRUE(AttributesSetAt(lies));
}

// The core's own relocation in place and every driver it loads reach the instruction side before
// any of it is made executable.
TEST_F(CoreStartup, EveryRangeMadeExecutableWasMadeCoherentFirst) {
  ASSERT_FALSE(CoreImage().empty());
  const UINT64 lies = PlaceVolume(CoreImage());
  loadertest::CodeCoherenceRecorder coherence(manager_);
  EXPECT_EQ(Start(), 0);
  ASSERT_TRUE(DriverRan());
  const auto executable = coherence.ExecutableRanges();
  bool core = false, driver = false;
  for (const auto& range : executable) {
    EXPECT_TRUE(range.CoherentFirst) << std::hex << "range at " << range.Base;
    (range.Base >= lies && range.Base < lies + kImageSize ? core : driver) = true;
  }
  EXPECT_TRUE(core) << "the core's code";
  EXPECT_TRUE(driver) << "the driver's code, in the heap";
}

TEST_F(CoreStartup, ACoreAtItsLinkedAddressIsNeitherRelocatedNorGivenTheHeaderPageProtection) {
  petest::ImageLayout s = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  // The first placement only serves to learn the address. The image is then linked to it and
  // placed again; having the same size, it lands at the same spot, which the assertion below
  // confirms.
  const UINT64 lies = PlaceVolume(XipImage(s));
  s.ImageBase = lies;
  std::vector<UINT8> linked = XipImage(s);
  // The word has a relocation entry, so a core that added its load address without regard to the
  // linked base would change it.
  common::WriteLe64(&linked[0x2000], 0x1234);
  ASSERT_EQ(PlaceVolume(linked), lies);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(common::ReadLe64(reinterpret_cast<UINT8*>(lies) + 0x2000), 0x1234u);
  EXPECT_FALSE(AttributesSetAt(lies));
  EXPECT_EQ(manager_.PageAttributes(lies + 0x1000), SP_MEMORY_ACCESS_RO) << "still protected";
  EXPECT_TRUE(DriverRan());
}

TEST_F(CoreStartup, ATeCoreImageIsTreatedAsPageAlignedAndRelocated) {
  petest::ImageLayout s = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  s.DosStub = false;
  std::vector<UINT8> pe = XipImage(s);
  std::vector<UINT8> te = petest::ToTe(s, pe);
  // The TE form replaces everything before the section table with a 40-byte header, so contents
  // move down by the difference. With a section table at 0x148, adjust is 0x120 and RVA 0x2000
  // lies at lies + 0x1EE0. RVA 0 thus falls at lies - adjust, the base the relocated word must
  // show.
  const UINT32 adjust = petest::SectionTableOffset(s) - 40;
  const UINT64 lies = PlaceVolume(te, EFI_FV_FILETYPE_SECURITY_CORE, EFI_SECTION_TE);
  EXPECT_EQ(Start(), 0);
  // RVA x lies at lies + x - adjust.
  EXPECT_EQ(common::ReadLe64(reinterpret_cast<UINT8*>(lies) + 0x2000 - adjust), lies - adjust + 0x1000);
  EXPECT_TRUE(DriverRan());
}

// FF-A boot information as a trusted OS that hands over this way lays it out: the header and one
// HOB descriptor at the start of the shared buffer, then the HOB list (hand-off table, volume,
// non-secure buffer, region list with the heap as the one region not allocated).
struct FfaHandOff {
  std::vector<UINT8> Blob;  // copied to the shared buffer
  UINT64 HobListOffset = 64;
};

FfaHandOff BuildFfaHandOff(const PARTITION_BOOT_INFO& info) {
  FfaHandOff h;
  std::vector<UINT8>& b = h.Blob;
  b.assign(64, 0);
  common::WriteLe32(&b[0], FFA_BOOT_INFO_SIGNATURE);
  common::WriteLe32(&b[4], 0x10002);
  common::WriteLe32(&b[8], 64);
  common::WriteLe32(&b[12], 32);
  common::WriteLe32(&b[16], 1);
  common::WriteLe32(&b[20], 32);
  b[32 + 16] = FFA_BOOT_INFO_TYPE_ID_HOB;
  common::WriteLe16(&b[32 + 18], 1);
  auto hob = [&](UINT16 type, UINT16 length) {
    const std::size_t at = b.size();
    b.resize(at + length, 0);
    common::WriteLe16(&b[at], type);
    common::WriteLe16(&b[at + 2], length);
    return at;
  };
  auto guidHob = [&](const EFI_GUID& name, UINT16 dataLength) {
    const std::size_t at = hob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(24 + dataLength));
    std::memcpy(&b[at + 8], &name, 16);
    return at + 24;
  };
  auto region = [&](std::size_t at, UINT64 start, UINT64 size, UINT64 state) {
    common::WriteLe64(&b[at], start);
    common::WriteLe64(&b[at + 8], start);
    common::WriteLe64(&b[at + 16], size);
    common::WriteLe64(&b[at + 24], state);
  };
  const std::size_t handOff = hob(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  common::WriteLe64(&b[handOff + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop)], info.MemoryLimit);
  common::WriteLe64(&b[handOff + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom)], info.MemoryBase);
  const std::size_t fv = hob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME));
  common::WriteLe64(&b[fv + 8], info.ImageBase);
  common::WriteLe64(&b[fv + 16], info.ImageSize);
  region(guidHob(NS_BUFFER_HOB_GUID, 32), info.NsBufferBase, info.NsBufferSize, EFI_CACHEABLE | EFI_ALLOCATED);
  const std::size_t ranges = guidHob(MMRAM_RANGES_HOB_GUID, 8 + 4 * 32);
  common::WriteLe32(&b[ranges], 4);
  region(ranges + 8, info.ImageBase, info.ImageSize, EFI_CACHEABLE | EFI_ALLOCATED);
  region(ranges + 40, info.SharedBufferBase, info.PerCpuSharedBufferSize, EFI_CACHEABLE | EFI_ALLOCATED);
  region(ranges + 72, info.NsBufferBase, info.NsBufferSize, EFI_CACHEABLE | EFI_ALLOCATED);
  region(ranges + 104, info.HeapBase, info.HeapSize, EFI_CACHEABLE);
  hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  common::WriteLe32(&b[32 + 20], static_cast<UINT32>(b.size() - h.HobListOffset));
  return h;
}

class FfaStartup : public CoreStartup {
 protected:
  // Places the hand-off in the shared buffer, points its descriptor at the list there and starts
  // the core from it, with the CPU stacks' region as the stack it brings.
  std::optional<int64_t> StartFromFfa(FfaHandOff h) {
    UINT8* shared = reinterpret_cast<UINT8*>(info_.SharedBufferBase);
    EXPECT_LE(h.Blob.size(), info_.PerCpuSharedBufferSize);
    common::WriteLe64(&h.Blob[32 + 24], info_.SharedBufferBase + h.HobListOffset);
    std::memcpy(shared, h.Blob.data(), h.Blob.size());
    core::ResetCoreRecords();
    core::SetRequestLoopExitHook(&platform::PartitionManager::IsStopReturn);
    const UINT64 stack = info_.StackBase, stackSize = info_.PerCpuStackSize;
    manager_.StartLoop([shared, stack, stackSize] { core::StartFromHandOff(shared, stack, stackSize); });
    return manager_.FirstResponse();
  }
};

TEST_F(FfaStartup, StartsFromFfaBootInformationWithAHobList) {
  PlaceVolume(CoreImage());
  EXPECT_EQ(StartFromFfa(BuildFfaHandOff(info_)), 0);
  EXPECT_TRUE(DriverRan());
  // The core's own list describes what the hand-off said.
  EFI_HOB_HANDOFF_INFO_TABLE* hobs = core::HobListStart();
  ASSERT_NE(hobs, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT64>(hobs), info_.HeapBase) << "built in the heap the region list names";
  EXPECT_EQ(hobs->EfiMemoryBottom, info_.MemoryBase);
  EXPECT_EQ(hobs->EfiMemoryTop, info_.MemoryLimit);
  EFI_HOB_GUID_TYPE* ns = common::FindGuidHob(NS_BUFFER_HOB_GUID, hobs);
  ASSERT_NE(ns, nullptr);
  const auto* window = static_cast<const EFI_MMRAM_DESCRIPTOR*>(common::GuidHobData(ns));
  EXPECT_EQ(window->PhysicalStart, info_.NsBufferBase);
  EXPECT_EQ(window->PhysicalSize, info_.NsBufferSize);
  EFI_HOB_GUID_TYPE* cpus = common::FindGuidHob(CPU_INFO_HOB_GUID, hobs);
  ASSERT_NE(cpus, nullptr);
  EXPECT_EQ(static_cast<const CPU_INFO_HOB_DATA*>(common::GuidHobData(cpus))->NumberOfProcessors, 1u);
}

TEST_F(FfaStartup, BootInformationItCannotUseIsAnsweredNotSupported) {
  struct Case {
    const char* name;
    std::function<void(FfaHandOff&)> spoil;
  } cases[] = {
      {"FF-A major version 2", [](FfaHandOff& h) { common::WriteLe32(&h.Blob[4], 0x20000); }},
      {"descriptors beyond the blob", [](FfaHandOff& h) { common::WriteLe32(&h.Blob[16], 2); }},
      {"no HOB descriptor", [](FfaHandOff& h) { h.Blob[32 + 16] = 0; }},
      {"an implementation-defined HOB type", [](FfaHandOff& h) { h.Blob[32 + 16] |= 0x80; }},
      {"the list as a value, not an address", [](FfaHandOff& h) { common::WriteLe16(&h.Blob[32 + 18], 1 | 4); }},
      {"no volume record", [](FfaHandOff& h) { common::WriteLe16(&h.Blob[64 + 56], EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); }},
      {"a record longer than the list", [](FfaHandOff& h) { common::WriteLe16(&h.Blob[64 + 58], 0x1000); }},
      {"a list cut short", [](FfaHandOff& h) { common::WriteLe32(&h.Blob[32 + 20], 100); }},
      {"no free region", [](FfaHandOff& h) { h.Blob[h.Blob.size() - 8 - 8] |= EFI_ALLOCATED; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.StopLoop();
    SetUpInfoAgain();
    PlaceVolume(CoreImage());
    FfaHandOff h = BuildFfaHandOff(info_);
    c.spoil(h);
    EXPECT_EQ(StartFromFfa(h), -1);
    EXPECT_EQ(core::HobListStart(), nullptr);
  }
}

TEST_F(CoreStartup, ReachesTheRequestLoopWithTheStatusOfEachFailure) {
  petest::ImageLayout highAdj = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_HIGHADJ}}, true);
  petest::ImageLayout smallAlignment = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  smallAlignment.SectionAlignment = 0x200;
  petest::ImageLayout tooLarge = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  struct Case {
    const char* name;
    std::function<void(CoreStartup&)> arrange;
    int64_t first;
    bool hobList;
    bool driverRan;
  } cases[] = {
      {"FF-A 1.1 is accepted", [](CoreStartup& t) { t.manager_.SetVersionAnswer(0x00010001); }, 0, true, true},
      {"FF-A 2.0 is refused", [](CoreStartup& t) { t.manager_.SetVersionAnswer(0x00020000); }, -1, false, false},
      {"FF-A error", [](CoreStartup& t) { t.manager_.SetVersionAnswer(0xFFFFFFFF); }, -1, false, false},
      {"boot information version 2", [](CoreStartup& t) { t.info_.Version = 2; }, -1, false, false},
      {"no CPU list", [](CoreStartup& t) { t.info_.CpuInfo = nullptr; }, -1, false, false},
      {"five regions", [](CoreStartup& t) { t.info_.RegionCount = 5; }, -1, false, false},
      {"no boot information", [](CoreStartup& t) { t.infoPointer_ = nullptr; }, -1, false, false},
      {"no core file", [](CoreStartup& t) { t.PlaceVolume(CoreImage(), EFI_FV_FILETYPE_RAW); }, -7, false, false},
      {"core image with 512-byte sections", [&](CoreStartup& t) { t.PlaceVolume(XipImage(smallAlignment)); }, -1, false, false},
      {"core image larger than its section", [&](CoreStartup& t) { t.PlaceVolume(petest::Write(tooLarge)); }, -1, false, false},
      {"failed relocation is reported, the start-up goes on", [&](CoreStartup& t) { t.PlaceVolume(XipImage(highAdj)); }, -1, true, true},
      {"heap too small for the HOB list", [](CoreStartup& t) { t.info_.HeapSize = 64; }, -5, false, false},
      {"an ImageSize that ends before the files (a compressed size)", [](CoreStartup& t) { t.info_.ImageSize = 0x1000; }, 0, true, true},
      {"a volume whose length runs past partition memory",
       [](CoreStartup& t) { common::WriteLe64(t.memory_ + 0x20, kMemory + 0x1000); }, -7, false, false},
      {"a volume that starts outside partition memory", [](CoreStartup& t) { t.info_.MemoryBase += 0x1000; }, -7, false, false},
      {"a driver that never becomes ready", [](CoreStartup& t) {
         t.PlaceVolume(CoreImage(), EFI_FV_FILETYPE_SECURITY_CORE, EFI_SECTION_PE32, {EFI_DEP_FALSE, EFI_DEP_END});
       }, -7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.StopLoop();
    manager_.SetVersionAnswer(core::FFA_VERSION_1_0);
    SetUpInfoAgain();
    PlaceVolume(CoreImage());
    c.arrange(*this);
    EXPECT_EQ(Start(), c.first);
    EXPECT_EQ(core::HobListStart() != nullptr, c.hobList);
    EXPECT_EQ(DriverRan(), c.driverRan);
    // Every later request is answered, with -1 while no communication driver is there.
    EXPECT_EQ(manager_.Deliver(MM_COMMUNICATE_ID, info_.NsBufferBase, 0), -1);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "variable/storage_info.h"

namespace vartest {
namespace {

struct Figures {
  UINT64 maxStorage = 0;
  UINT64 remaining = 0;
  UINT64 maxVariable = 0;
};

// Passes the addresses of all three fields, so it cannot express a null output; those cases call
// QueryVariableInfo directly.
EFI_STATUS Query(const var::VAR_SERVICE_STATE& state, UINT32 attributes, Figures* figures) {
  return var::QueryVariableInfo(state, attributes, &figures->maxStorage, &figures->remaining, &figures->maxVariable);
}

TEST(QueryVariableInfo, ChecksTheAttributesInOrder) {
  struct Case {
    UINT32 attributes;
    bool atRuntime;
    bool authSupport;
    EFI_STATUS status;
  };
  // Several rows differ in one input to pin down a single check: 0x27 is refused with authSupport
  // false and accepted with it true, 0xF and 0x2F differ only in the time-based bit 0x20, and 0x47
  // is 0x7 plus the append bit 0x40.
  const Case cases[] = {
      {0x0, false, true, EFI_INVALID_PARAMETER},
      {0x17, false, true, EFI_UNSUPPORTED},   // counter-based authenticated writes
      {0x80, false, true, EFI_UNSUPPORTED},   // no class bit at all
      {0x5, false, true, EFI_INVALID_PARAMETER},  // runtime without boot-service access
      {0x3, true, true, EFI_INVALID_PARAMETER},   // after exit-boot-services without runtime access
      {0x7, true, true, EFI_SUCCESS},
      {0x8, false, true, EFI_INVALID_PARAMETER},  // hardware-error record without NV
      {0xF, false, true, EFI_UNSUPPORTED},        // no hardware-error space
      {0x27, false, false, EFI_UNSUPPORTED},      // time-based without the authenticated layer
      {0x27, false, true, EFI_SUCCESS},
      {0x2F, false, true, EFI_SUCCESS},
      {0x6, false, true, EFI_SUCCESS},
      {0x47, false, true, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes << " runtime " << c.atRuntime);
    // A new fixture for each row keeps the runtime and authentication flags of one case out of the
    // next.
    StoreFixture f;
    f.State().AtRuntime = c.atRuntime;
    f.State().AuthSupport = c.authSupport;
    Figures figures;
    EXPECT_EQ(Query(f.State(), c.attributes, &figures), c.status);
  }
  // Each output is null in turn while the attributes stay at the accepted 0x7, so the null pointer
  // is the one reason left for the refusal.
  StoreFixture f;
  UINT64 value = 0;
  EXPECT_EQ(var::QueryVariableInfo(f.State(), 0x7, nullptr, &value, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::QueryVariableInfo(f.State(), 0x7, &value, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::QueryVariableInfo(f.State(), 0x7, &value, &value, nullptr), EFI_INVALID_PARAMETER);
}

// Every attribute bit, alone and with NV|BS|RT, in both views: a mask no variable can carry
// (an undefined bit, no boot-service access) is refused as SetVariable refuses it, and only the
// attributes the service does not support say EFI_UNSUPPORTED.
TEST(QueryVariableInfo, RefusesEveryMaskThatNoVariableCanCarry) {
  auto alone = [](UINT32 bit, bool atRuntime) -> EFI_STATUS {
    switch (bit) {
      case 0x2: return atRuntime ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
      case 0x10: return EFI_UNSUPPORTED;  // counter-based authenticated writes
      case 0x1: case 0x4: case 0x8: case 0x20: case 0x40: return EFI_INVALID_PARAMETER;  // no BS
      default: return EFI_UNSUPPORTED;  // an undefined bit and no class bit at all
    }
  };
  auto withNvBsRt = [](UINT32 bit) -> EFI_STATUS {
    if (bit == 0x8 || bit == 0x10) return EFI_UNSUPPORTED;  // no hardware-error space; counter-based
    return bit >= 0x80 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  };
  for (bool atRuntime : {false, true}) {
    for (int shift = 0; shift < 32; ++shift) {
      const UINT32 bit = UINT32{1} << shift;
      SCOPED_TRACE(testing::Message() << "bit 0x" << std::hex << bit << " runtime " << atRuntime);
      StoreFixture f;
      f.State().AtRuntime = atRuntime;
      f.State().AuthSupport = TRUE;
      Figures figures;
      EXPECT_EQ(Query(f.State(), bit, &figures), alone(bit, atRuntime)) << "alone";
      EXPECT_EQ(Query(f.State(), bit | 0x7, &figures), withNvBsRt(bit)) << "with NV|BS|RT";
    }
  }
  const struct {
    UINT32 attributes;
    EFI_STATUS status;
  } combinations[] = {
      {0x9, EFI_INVALID_PARAMETER},  {0x21, EFI_INVALID_PARAMETER}, {0x41, EFI_INVALID_PARAMETER},
      {0x25, EFI_INVALID_PARAMETER}, {0xB, EFI_UNSUPPORTED},        {0x13, EFI_UNSUPPORTED},
      {0x4000002F, EFI_INVALID_PARAMETER}, {0x80000002, EFI_INVALID_PARAMETER}, {0x3, EFI_SUCCESS},
  };
  for (const auto& c : combinations) {
    StoreFixture f;
    Figures figures;
    EXPECT_EQ(Query(f.State(), c.attributes, &figures), c.status) << std::hex << c.attributes;
  }
}

TEST(QueryVariableInfo, FreshStoresReportTheirWholeRoom) {
  struct Case {
    bool auth;
    UINT32 attributes;
    UINT64 maxStorage;
    UINT64 maxVariable;
  };
  // The region is 0x4000 bytes: less 0x48 and the 28-byte store header that leaves 0x3F9C. The
  // volatile store has no volume header, hence 0x3FE4. The largest variable is the size limit less
  // one record header, 60 bytes in the authenticated layout and 32 in the plain one.
  const Case cases[] = {
      {true, 0x7, 0x3F9C, 0x2000 - 60},   // NV: region less the 0x48-byte volume header and the store header
      {false, 0x7, 0x3F9C, 0x2000 - 32},
      {true, 0x6, 0x3FE4, 0x2000 - 60},   // volatile: 0x4000 less the store header
      {true, 0x27, 0x3F9C, 0x2800 - 60},  // time-based authenticated
      {true, 0x2F, 0, 0},                 // hardware-error class: no room at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes << " auth " << c.auth);
    StoreFixture f(c.auth);
    f.State().AuthSupport = c.auth;
    Figures figures;
    ASSERT_EQ(Query(f.State(), c.attributes, &figures), EFI_SUCCESS);
    EXPECT_EQ(figures.maxStorage, c.maxStorage);
    EXPECT_EQ(figures.remaining, c.maxStorage);
    EXPECT_EQ(figures.maxVariable, c.maxVariable);
  }
}

// Retired records hold no space before or after exit boot services: a write that needs it
// compacts the store at runtime too.
TEST(StorageInfo, RetiredRecordsNeverCount) {
  StoreFixture f;
  // A variable updated once (old record deleted), and an interrupted update whose 0x3E record
  // already has a live successor: only the two live records hold space.
  f.Nv().Append({.Name = u"A", .Data = std::vector<UINT8>(10, 1), .State = 0x3C});
  UINT8* live = f.Nv().Append({.Name = u"A", .Data = std::vector<UINT8>(10, 2)});
  UINT8* replaced = f.Nv().Append({.Name = u"B", .Data = {1}, .State = STATE_BEING_REPLACED});
  UINT8* successor = f.Nv().Append({.Name = u"B", .Data = {2}});
  UINT8* torn = f.Nv().Append({.Name = u"C", .State = STATE_ERASED});
  (void)f.Nv().Next();
  UINT64 liveBytes = (replaced - live) + (torn - successor);
  ASSERT_EQ(replaced - live, 76);  // 60 + 4 + 10, aligned

  Figures boot;
  ASSERT_EQ(Query(f.State(), 0x7, &boot), EFI_SUCCESS);
  EXPECT_EQ(boot.remaining, 0x3F9C - liveBytes);

  f.State().AtRuntime = TRUE;
  Figures runtime;
  ASSERT_EQ(Query(f.State(), 0x7, &runtime), EFI_SUCCESS);
  EXPECT_EQ(runtime.remaining, boot.remaining);
}

TEST(StorageInfo, AnOrphanedBeingReplacedRecordHoldsItsSpace) {
  StoreFixture f;
  // No live record of the same name follows, so this is still the current copy of B and its 68
  // bytes count even at boot time.
  UINT8* orphan = f.Nv().Append({.Name = u"B", .Data = {1}, .State = STATE_BEING_REPLACED});
  UINT64 length = f.Nv().Next() - orphan;
  Figures figures;
  ASSERT_EQ(Query(f.State(), 0x7, &figures), EFI_SUCCESS);
  EXPECT_EQ(figures.remaining, 0x3F9C - length);
}

TEST(StorageInfo, HardwareErrorRecordsAreSummedApart) {
  StoreFixture f;
  f.Nv().Append({.Name = u"HwErrRec0001", .Attributes = 0xF, .Data = std::vector<UINT8>(100, 0)});
  Figures figures;
  ASSERT_EQ(Query(f.State(), 0x7, &figures), EFI_SUCCESS);
  // The common figure stays at its fresh value because the record carries the hardware-error bit,
  // although it occupies the same store.
  EXPECT_EQ(figures.remaining, 0x3F9C);
  UINT64 common = 0;
  UINT64 hwErr = 0;
  // The end is measured from NvCopy, not NvCopyStore, because the region size includes the volume
  // header in front of the store.
  var::CountStoreTotals(var::StoreFirstRecord(f.State().NvCopyStore), f.State().NvCopy + NV_STORE_REGION_SIZE, true,
                        &common, &hwErr);
  EXPECT_EQ(common, 0u);
  EXPECT_EQ(hwErr, 60u + 26 + 100 + 2);
}

// Fills the NV store with filler records until fewer than `leave` bytes of common space remain.
void FillNvStore(StoreFixture& f, UINT64 leave) {
  // Asks for the room again after each append, and leaves through the return once the figure drops
  // below the mark.
  for (int i = 0;; ++i) {
    Figures figures;
    EXPECT_EQ(Query(f.State(), 0x7, &figures), EFI_SUCCESS);
    if (figures.remaining < leave) return;
    // 60 is the record header and 16 the name: seven characters and a terminator in UTF-16. From
    // 16284 free bytes, three fillers of 0x1000 data bytes take 4172 each and leave 3768. A last,
    // smaller filler is cut to a multiple of four so that alignment adds nothing to it.
    UINT64 data = figures.remaining - 60 - 16 >= 0x1000 ? 0x1000 : (figures.remaining - 60 - 16) & ~3ull;
    // The changing letter makes each filler a variable of its own, while the name length stays at
    // the 16 bytes counted above.
    std::u16string name = u"Fill" + std::u16string(1, char16_t(u'a' + i)) + u"xx";
    f.Nv().Append({.Name = name, .Data = std::vector<UINT8>(data, 0)});
  }
}

TEST(StorageInfo, MaximumVariableSizeShrinksToTheRemainingRoom) {
  StoreFixture f;
  FillNvStore(f, 0x1000);
  Figures figures;
  ASSERT_EQ(Query(f.State(), 0x7, &figures), EFI_SUCCESS);
  ASSERT_LT(figures.remaining, 0x1000u);
  // The usual limit of 0x2000 - 60 no longer applies here; the room left, less one record header,
  // is smaller.
  EXPECT_EQ(figures.maxVariable, figures.remaining >= 60 ? figures.remaining - 60 : 0);
}

TEST(HasSpaceFor, ReplacesSizesByWholeRecordLengthsAndFitsInFreeSpace) {
  StoreFixture f;
  EFI_GUID guid = kVendorA;
  CHAR16 lang[] = u"Lang";
  CHAR16 platformLang[] = u"PlatformLang";
  var::VAR_SPACE_ENTRY first = {&guid, lang, 4};
  var::VAR_SPACE_ENTRY second = {&guid, platformLang, 6};
  var::VAR_SPACE_ENTRY* entries[] = {&first, &second, nullptr};
  // Size goes in as the data size and comes back as the whole record length, so an entry must be
  // reset before it is used again.
  EXPECT_TRUE(var::HasSpaceFor(f.State(), 0x7, entries));
  EXPECT_EQ(first.Size, 60u + 10 + 4 + 2);     // 76
  EXPECT_EQ(second.Size, 60u + 26 + 6);        // 92
  // With the 60-byte header and the 10-byte name added, this size would wrap around to 61 in 64
  // bits and look tiny.
  var::VAR_SPACE_ENTRY huge = {&guid, lang, ~0ull - 8};  // overflowing sizes never fit
  var::VAR_SPACE_ENTRY* hugeEntries[] = {&huge, nullptr};
  EXPECT_FALSE(var::HasSpaceFor(f.State(), 0x7, hugeEntries));
}

TEST(HasSpaceFor, RewritingAnExistingVariableInAFullStoreFitsWhenAReclaimCanHelp) {
  StoreFixture f;
  f.Nv().Append({.Name = u"Lang", .Data = Bytes("eng")});
  FillNvStore(f, 60);
  Figures figures;
  ASSERT_EQ(Query(f.State(), 0x7, &figures), EFI_SUCCESS);
  ASSERT_LT(figures.remaining, 76u);

  EFI_GUID guid = kVendorA;
  CHAR16 lang[] = u"Lang";
  var::VAR_SPACE_ENTRY same = {&guid, lang, 4};
  var::VAR_SPACE_ENTRY* entries[] = {&same, nullptr};
  EXPECT_TRUE(var::HasSpaceFor(f.State(), 0x7, entries));
  // Growing it by more than the room left plus its old record cannot fit.
  var::VAR_SPACE_ENTRY bigger = {&guid, lang, 4 + 76 + figures.remaining};
  var::VAR_SPACE_ENTRY* biggerEntries[] = {&bigger, nullptr};
  EXPECT_FALSE(var::HasSpaceFor(f.State(), 0x7, biggerEntries));
  // A new variable gains nothing from a reclaim.
  CHAR16 other[] = u"Other";
  var::VAR_SPACE_ENTRY fresh = {&guid, other, 4};
  var::VAR_SPACE_ENTRY* freshEntries[] = {&fresh, nullptr};
  EXPECT_FALSE(var::HasSpaceFor(f.State(), 0x7, freshEntries));

  // At runtime too: the write would compact the store.
  f.State().AtRuntime = TRUE;
  same.Size = 4;
  EXPECT_TRUE(var::HasSpaceFor(f.State(), 0x7, entries));
  fresh.Size = 4;
  EXPECT_FALSE(var::HasSpaceFor(f.State(), 0x7, freshEntries));
}

}  // namespace
}  // namespace vartest

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "store_fixture.h"
#include "variable/var_lookup.h"

namespace vartest {
namespace {

using var::RuntimeRule;
using var::VAR_POSITION;

// Presets the range that FindInStore walks, with End given before Start as the struct orders them;
// Record and Older start out null.
VAR_POSITION NvPosition(StoreFixture& f) {
  var::VAR_STORE_SPAN nv = var::NvCopySpan(f.State());
  return {nullptr, nullptr, nv.End, var::StoreFirstRecord(nv.Store), FALSE};
}

struct PairCase {
  const char* what;
  std::vector<UINT8> states;  // records of variable "A", in store order
  int record;                 // index of the record that stands for A, -1: not found
  int older;                  // index expected in Older, -1: null
};

TEST(FindInStore, LiveIsExactly3For3EAndA3FRecordBeatsAnEarlier3ETwin) {
  // In the first case record 0 is a candidate until record 1, being live, takes over with 0 as its
  // Older. In the third the live record comes first and settles the search, so the later 0x3E is
  // not reported.
  const PairCase cases[] = {
      {"being replaced, then live", {0x3E, 0x3F}, 1, 0},
      {"being replaced alone: the interrupted update's old record stands", {0x3E}, 0, -1},
      {"live, then an older copy marked later", {0x3F, 0x3E}, 0, -1},
      {"deleted from live, then live", {0x3D, 0x3F}, 1, -1},
      {"only retired or incomplete records", {0x3D, 0x3C, 0x7F, 0xFF}, -1, -1},
      {"unexpected bit patterns are invisible", {0x3B, 0x1F, 0xBF, 0x37}, -1, -1},
  };
  for (bool auth : {false, true}) {
    for (const PairCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (auth ? " (auth)" : " (plain)"));
      StoreFixture f(auth);
      // Keeps A from being the first record, so the search has to step over a different name.
      f.Nv().Append({.Name = u"Other", .Data = {9}});
      std::vector<UINT8*> records;
      for (size_t i = 0; i < c.states.size(); ++i) {
        records.push_back(f.Nv().Append({.Name = u"A", .Data = {UINT8(i)}, .State = c.states[i]}));
      }
      VAR_POSITION position = NvPosition(f);
      EFI_STATUS status = var::FindInStore(f.State(), u"A", &kVendorA, RuntimeRule::Apply, &position);
      if (c.record < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(position.Record, nullptr);
        // Leaves before -1 is used as an index.
        continue;
      }
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(position.Record, records[c.record]);
      EXPECT_EQ(position.Older, c.older < 0 ? nullptr : records[c.older]);
    }
  }
}

TEST(FindInStore, NamesMatchWholeAndGuidsMatchExactly) {
  StoreFixture f;
  UINT8* longName = f.Nv().Append({.Name = u"BootOrder", .Data = {1}});
  UINT8* otherGuid = f.Nv().Append({.Name = u"Boot", .Guid = kVendorB, .Data = {2}});
  // A damaged record whose name lacks its terminator must not match a longer given name.
  f.Nv().Append({.Name = u"", .Data = {3}, .RawName = {'K', 0, 'e', 0, 'y', 0}});
  // Nor a name of the same size whose last unit is not the terminator ("ABC" against "AB"), or
  // one that holds the given name before an embedded terminator ("AB\0X").
  f.Nv().Append({.Name = u"", .Data = {4}, .RawName = {'A', 0, 'B', 0, 'C', 0}});
  f.Nv().Append({.Name = u"", .Data = {5}, .RawName = {'A', 0, 'B', 0, 0, 0, 'X', 0, 0, 0}});

  struct Case {
    std::u16string name;
    const EFI_GUID* guid;
    UINT8* expected;
  };
  const Case cases[] = {
      {u"BootOrder", &kVendorA, longName}, {u"Boot", &kVendorA, nullptr},  {u"BootOrderX", &kVendorA, nullptr},
      {u"Boot", &kVendorB, otherGuid},     {u"BootOrder", &kVendorB, nullptr}, {u"Key", &kVendorA, nullptr},
      {u"AB", &kVendorA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // The given name sits alone in a block of its exact size: comparing it with a longer stored
    // name must not read past its terminator.
    std::vector<UINT8> bytes = NameBytes(c.name);
    std::unique_ptr<UINT8[]> exact(new UINT8[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    VAR_POSITION position = NvPosition(f);
    EFI_STATUS status =
        var::FindInStore(f.State(), reinterpret_cast<CHAR16*>(exact.get()), c.guid, RuntimeRule::Apply, &position);
    EXPECT_EQ(status, c.expected ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(position.Record, c.expected);
  }
}

TEST(FindInStore, AnEmptyNameYieldsTheFirstVisibleLiveRecordWithTheSamePreference) {
  StoreFixture f;
  f.Nv().Append({.Name = u"Gone", .State = 0x3C});
  UINT8* older = f.Nv().Append({.Name = u"X", .State = STATE_BEING_REPLACED});
  // A different variable than X, yet it gets X as its Older: without a name to match, the
  // preference for live records works across names.
  UINT8* live = f.Nv().Append({.Name = u"Y", .Guid = kVendorB});
  VAR_POSITION position = NvPosition(f);
  ASSERT_EQ(var::FindInStore(f.State(), u"", nullptr, RuntimeRule::Apply, &position), EFI_SUCCESS);
  EXPECT_EQ(position.Record, live);
  EXPECT_EQ(position.Older, older);
}

struct RuntimeCase {
  UINT32 attributes;
  bool atRuntime;
  RuntimeRule rule;
  bool visible;
};

TEST(LocateVariable, RuntimeRuleHidesVariablesWithoutRuntimeAccessAfterExitBootServices) {
  // Hiding takes three things at once: no 0x4 bit in the attributes, AtRuntime set and the Apply
  // rule. The visible 0x3 rows each lack one of the last two; the rows with 0x7 and 0x6 have the
  // bit.
  const RuntimeCase cases[] = {
      {0x3, false, RuntimeRule::Apply, true},  {0x3, true, RuntimeRule::Apply, false},
      {0x3, true, RuntimeRule::Ignore, true},  {0x7, true, RuntimeRule::Apply, true},
      {0x6, true, RuntimeRule::Apply, true},
  };
  for (const RuntimeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes " << c.attributes << " runtime " << c.atRuntime);
    StoreFixture f;
    UINT8* record = f.Nv().Append({.Name = u"V", .Attributes = c.attributes, .Data = {1}});
    f.State().AtRuntime = c.atRuntime;
    VAR_POSITION position = {};
    EFI_STATUS status = var::LocateVariable(f.State(), u"V", &kVendorA, &position, c.rule);
    EXPECT_EQ(status, c.visible ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(position.Record, c.visible ? record : nullptr);
  }
}

TEST(LocateVariable, SearchesTheVolatileStoreFirstAndDescribesTheStoreItFoundIn) {
  StoreFixture f;
  UINT8* nvOnly = f.Nv().Append({.Name = u"N", .Data = {1}});
  f.Nv().Append({.Name = u"Both", .Data = {2}});
  UINT8* volatileCopy = f.Volatile().Append({.Name = u"Both", .Attributes = 0x6, .Data = {3}});

  VAR_POSITION position = {};
  ASSERT_EQ(var::LocateVariable(f.State(), u"Both", &kVendorA, &position, RuntimeRule::Apply), EFI_SUCCESS);
  EXPECT_EQ(position.Record, volatileCopy);
  EXPECT_TRUE(position.InVolatile);
  // Records start right behind the 28-byte store header.
  EXPECT_EQ(position.Start, f.State().VolatileStore + 28);
  EXPECT_EQ(position.End, f.State().VolatileStore + VOLATILE_STORE_SIZE);

  ASSERT_EQ(var::LocateVariable(f.State(), u"N", &kVendorA, &position, RuntimeRule::Apply), EFI_SUCCESS);
  EXPECT_EQ(position.Record, nvOnly);
  EXPECT_FALSE(position.InVolatile);
  EXPECT_EQ(position.Start, f.State().NvCopyStore + 28);
  // Counted from NvCopy, not NvCopyStore: the store lies inside the region, and its range ends
  // with the region.
  EXPECT_EQ(position.End, f.State().NvCopy + NV_STORE_REGION_SIZE);

  EXPECT_EQ(var::LocateVariable(f.State(), u"Missing", &kVendorA, &position, RuntimeRule::Apply), EFI_NOT_FOUND);
  // The position still held N from the search before, so a failed search has to clear it.
  EXPECT_EQ(position.Record, nullptr);
  EXPECT_EQ(var::LocateVariable(f.State(), u"N", nullptr, &position, RuntimeRule::Apply), EFI_INVALID_PARAMETER);
}

TEST(LocateVariable, AnNvCopyWhoseStoreHeaderLiesOutsideTheCopyIsNoStore) {
  StoreFixture f;
  f.Nv().Append({.Name = u"N"});
  // Leaves 27 bytes up to the end of the copy, one short of the 28-byte store header.
  f.State().NvCopyStore = f.State().NvCopy + NV_STORE_REGION_SIZE - 27;  // a hostile HeaderLength
  VAR_POSITION position = {};
  EXPECT_EQ(var::LocateVariable(f.State(), u"N", &kVendorA, &position, RuntimeRule::Apply), EFI_NOT_FOUND);
  EXPECT_EQ(var::NvCopySpan(f.State()).Store, nullptr);
}

}  // namespace
}  // namespace vartest

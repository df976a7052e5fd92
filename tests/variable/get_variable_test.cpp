/*
 * Runs GetVariable and GetNextVariableName against hand-built volatile and NV stores and checks
 * status, sizes and outputs that must stay untouched. The tests append records in a chosen order
 * and state to a StoreFixture, then read them through its State(), whose AtRuntime flag decides
 * whether boot-service-only variables are visible. Enumerate feeds each answer back as the next
 * position, and Names drops the GUIDs for comparison. The random test works one level lower and
 * holds EnumerateNext against EnumerateNextBySearch on the same stores.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "store_fixture.h"
#include "variable/get_variable.h"
#include "variable/var_lookup.h"

namespace vartest {
namespace {

constexpr UINT32 kUntouched = 0xA5A5A5A5;

TEST(GetVariable, AnswersWithTheDataOrTheNeededSize) {
  StoreFixture f;
  // Records appended without a Guid belong to kVendorA, and without a State they are live; the
  // lookups in these tests rely on both.
  f.Nv().Append({.Name = u"Var", .Attributes = 0x7, .Data = Bytes("hello")});
  struct Case {
    UINTN dataSize;
    bool withData;
    EFI_STATUS status;
    UINTN sizeAfter;
    UINT32 attributesAfter;
  };
  // The size is judged before the buffer: with 5 bytes stored, size 0 and no buffer is a valid way
  // to ask for the size, while 5 or 64 without a buffer is an error. A buffer that is too small
  // still yields the attributes.
  const Case cases[] = {
      {5, true, EFI_SUCCESS, 5, 0x7},
      {64, true, EFI_SUCCESS, 5, 0x7},
      {4, true, EFI_BUFFER_TOO_SMALL, 5, 0x7},
      {0, false, EFI_BUFFER_TOO_SMALL, 5, 0x7},
      {5, false, EFI_INVALID_PARAMETER, 5, kUntouched},    // large enough but no buffer: nothing written
      {64, false, EFI_INVALID_PARAMETER, 64, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.dataSize << " data " << c.withData);
    UINT8 buffer[64];
    // Zeroed so that buffer[0] tells whether data was copied on failure; a copy would leave 'h'
    // there.
    std::memset(buffer, 0, sizeof(buffer));
    UINTN size = c.dataSize;
    UINT32 attributes = kUntouched;
    EXPECT_EQ(var::GetVariable(f.State(), u"Var", &kVendorA, &attributes, &size, c.withData ? buffer : nullptr),
              c.status);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(attributes, c.attributesAfter);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
    } else {
      EXPECT_EQ(buffer[0], 0);
    }
  }
  // Attributes are optional.
  UINT8 buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(var::GetVariable(f.State(), u"Var", &kVendorA, nullptr, &size, buffer), EFI_SUCCESS);
}

TEST(GetVariable, RefusesMissingArgumentsAndAnEmptyName) {
  StoreFixture f;
  f.Nv().Append({.Name = u"Var", .Data = {1}});
  UINT8 buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(var::GetVariable(f.State(), nullptr, &kVendorA, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::GetVariable(f.State(), u"Var", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::GetVariable(f.State(), u"Var", &kVendorA, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::GetVariable(f.State(), u"", &kVendorA, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(var::GetVariable(f.State(), u"Var", &kVendorB, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST(GetVariable, ReturnsTheLiveRecordOfAPairAndTheOldOneOfAnInterruptedUpdate) {
  StoreFixture f;
  // A's two records have data of 3 and 4 bytes, so a wrong choice shows in the size too. B's
  // replacement got no further than its header, so the old record still stands.
  f.Nv().Append({.Name = u"A", .Data = Bytes("old"), .State = STATE_BEING_REPLACED});
  f.Nv().Append({.Name = u"A", .Data = Bytes("new!"), .State = STATE_LIVE});
  f.Nv().Append({.Name = u"B", .Data = Bytes("kept"), .State = STATE_BEING_REPLACED});
  f.Nv().Append({.Name = u"B", .Data = Bytes("torn"), .State = STATE_HEADER_ONLY});
  for (auto [name, expected] : {std::pair{u"A", "new!"}, std::pair{u"B", "kept"}}) {
    UINT8 buffer[8];
    UINTN size = sizeof(buffer);
    ASSERT_EQ(var::GetVariable(f.State(), name, &kVendorA, nullptr, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::string(buffer, buffer + size), expected);
  }
}

TEST(GetVariable, HidesBootServiceOnlyVariablesAtRuntime) {
  StoreFixture f;
  f.Nv().Append({.Name = u"BsOnly", .Attributes = 0x3, .Data = {1}});
  UINT8 buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(var::GetVariable(f.State(), u"BsOnly", &kVendorA, nullptr, &size, buffer), EFI_SUCCESS);
  f.State().AtRuntime = TRUE;
  size = sizeof(buffer);
  EXPECT_EQ(var::GetVariable(f.State(), u"BsOnly", &kVendorA, nullptr, &size, buffer), EFI_NOT_FOUND);
}

// Every (name, GUID) that GetNextVariableName reports from the start, in order.
std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate(const var::VAR_SERVICE_STATE& state) {
  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  // Starts the enumeration with an empty name; after that, the name and guid written by one call
  // are the position the next one continues from.
  CHAR16 name[64] = {0};
  EFI_GUID guid = {};
  // More rounds than these tests have records, so a walk that goes in circles ends in a failure
  // instead of a hang.
  for (int guard = 0; guard < 100; ++guard) {
    // Reset in each round: the call overwrites it with the size of the name just returned, which
    // the next name may exceed.
    UINTN size = sizeof(name);
    EFI_STATUS status = var::GetNextVariableName(state, &size, name, &guid);
    if (status == EFI_NOT_FOUND) return seen;
    EXPECT_EQ(status, EFI_SUCCESS);
    // A fatal ASSERT macro cannot be used in a function that returns a value, so the failure is
    // noted above and the walk ends here.
    if (status != EFI_SUCCESS) return seen;
    // In bytes and with the terminator: "V1" gives 6.
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    seen.emplace_back(name, guid);
  }
  ADD_FAILURE() << "enumeration does not end";
  return seen;
}

std::vector<std::u16string> Names(const std::vector<std::pair<std::u16string, EFI_GUID>>& seen) {
  std::vector<std::u16string> names;
  for (const auto& entry : seen) names.push_back(entry.first);
  return names;
}

TEST(GetNextVariableName, WalksTheVolatileStoreThenTheNvStoreInRecordOrder) {
  StoreFixture f;
  f.Volatile().Append({.Name = u"V1", .Attributes = 0x6});
  f.Volatile().Append({.Name = u"Vdel", .Attributes = 0x6, .State = 0x3C});
  f.Volatile().Append({.Name = u"V2", .Guid = kVendorB, .Attributes = 0x6});
  // A has a live record further on, so this one is passed over and A appears after N1, at the live
  // record's place.
  f.Nv().Append({.Name = u"A", .State = STATE_BEING_REPLACED});
  f.Nv().Append({.Name = u"N1", .Guid = kVendorB});
  f.Nv().Append({.Name = u"Torn", .State = STATE_ERASED});
  f.Nv().Append({.Name = u"A", .State = STATE_LIVE});
  f.Nv().Append({.Name = u"Half", .State = STATE_HEADER_ONLY});
  f.Nv().Append({.Name = u"N2"});
  auto seen = Enumerate(f.State());
  EXPECT_EQ(Names(seen), (std::vector<std::u16string>{u"V1", u"V2", u"N1", u"A", u"N2"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].second, kVendorB);
  EXPECT_EQ(seen[3].second, kVendorA);
}

TEST(GetNextVariableName, ReportsAnOrphanedBeingReplacedRecordEvenBeforeAnyLiveRecord) {
  // The interrupted update of B left B only as 0x3E, at the very start of the store.
  StoreFixture f;
  f.Nv().Append({.Name = u"B", .State = STATE_BEING_REPLACED});
  f.Nv().Append({.Name = u"A"});
  // FindInStore without a name prefers a live record even over an older one of another variable. A
  // walk that began with that answer would start at A and miss B.
  EXPECT_EQ(Names(Enumerate(f.State())), (std::vector<std::u16string>{u"B", u"A"}));
}

TEST(GetNextVariableName, ADamagedStoreWithDuplicateCopiesStillEndsItsEnumeration) {
  // Copies the record life cycle never leaves: two live records of one variable in the NV store,
  // and a variable in both stores. Each is reported once, as the record lookups return.
  StoreFixture f;
  f.Volatile().Append({.Name = u"Twin", .Attributes = 0x6});
  f.Nv().Append({.Name = u"Dup", .Data = Bytes("first")});
  f.Nv().Append({.Name = u"Twin"});
  f.Nv().Append({.Name = u"Mid"});
  // Reporting this copy would send the walk round forever: the next call would look up Dup, find
  // the first copy and continue with Mid again.
  f.Nv().Append({.Name = u"Dup", .Data = Bytes("second")});
  f.Nv().Append({.Name = u"End"});
  EXPECT_EQ(Names(Enumerate(f.State())), (std::vector<std::u16string>{u"Twin", u"Dup", u"Mid", u"End"}));
}

TEST(GetNextVariableName, SkipsRecordsWhoseNameCannotBeHandedBack) {
  StoreFixture f;
  f.Nv().Append({.Name = u"First"});
  // Live, but its data size reads erased: zero-length name and data.
  f.Nv().Append({.Name = u"Z", .OverrideSizes = true, .NameSize = 4, .DataSize = 0xFFFFFFFF});
  f.Nv().Append({.Name = u"", .RawName = {'N', 0, 'o', 0}});               // no terminator
  // Handed back as a string this would be "A", and the next call would find no record of that name
  // to continue from.
  f.Nv().Append({.Name = u"", .RawName = {'A', 0, 0, 0, 'B', 0, 0, 0}});  // a null inside
  f.Nv().Append({.Name = u"Last"});
  EXPECT_EQ(Names(Enumerate(f.State())), (std::vector<std::u16string>{u"First", u"Last"}));
}

TEST(GetNextVariableName, RuntimeRuleHidesBootServiceOnlyVariablesAndTheirPositions) {
  StoreFixture f;
  f.Nv().Append({.Name = u"Rt1", .Attributes = 0x7});
  f.Nv().Append({.Name = u"Bs", .Attributes = 0x3});
  f.Nv().Append({.Name = u"Rt2", .Attributes = 0x7});
  EXPECT_EQ(Names(Enumerate(f.State())), (std::vector<std::u16string>{u"Rt1", u"Bs", u"Rt2"}));
  f.State().AtRuntime = TRUE;
  EXPECT_EQ(Names(Enumerate(f.State())), (std::vector<std::u16string>{u"Rt1", u"Rt2"}));
  // A caller may hold this name from before the switch to runtime. It is refused like a name that
  // does not exist, so such a caller has to start again.
  CHAR16 name[8] = u"Bs";
  EFI_GUID guid = kVendorA;
  UINTN size = sizeof(name);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, name, &guid), EFI_INVALID_PARAMETER);
}

TEST(GetNextVariableName, RefusesBadNameBuffersAndUnknownPositions) {
  StoreFixture f;
  f.Nv().Append({.Name = u"Only"});
  EFI_GUID guid = kVendorA;
  CHAR16 name[8] = u"Only";
  UINTN size = sizeof(name);
  EXPECT_EQ(var::GetNextVariableName(f.State(), nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, name, nullptr), EFI_INVALID_PARAMETER);

  CHAR16 empty[1] = {0};
  size = 1;  // less than one character
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, empty, &guid), EFI_INVALID_PARAMETER);
  // Eight bytes filled to the last character: the scan for a terminator has to stop at size.
  CHAR16 unterminated[4] = {u'O', u'n', u'l', u'y'};
  size = sizeof(unterminated);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, unterminated, &guid), EFI_INVALID_PARAMETER);

  CHAR16 unknown[8] = u"Nope";
  size = sizeof(unknown);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, unknown, &guid), EFI_INVALID_PARAMETER);
  // The name and guid are those of the first refused calls, now with good arguments: the position
  // is valid and has nothing after it.
  size = sizeof(name);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, name, &guid), EFI_NOT_FOUND);  // the last one
}

TEST(GetNextVariableName, EmptyStoresHaveNoFirstVariable) {
  StoreFixture f;
  CHAR16 name[4] = {0};
  EFI_GUID guid = {};
  UINTN size = sizeof(name);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, name, &guid), EFI_NOT_FOUND);
}

TEST(GetNextVariableName, ATooSmallBufferGetsTheNeededSizeAndKeepsNameAndGuid) {
  StoreFixture f;
  f.Nv().Append({.Name = u"LongerName", .Guid = kVendorB});
  // The leading null asks for the first variable; the letters behind it would be overwritten by a
  // partial copy.
  CHAR16 name[4] = {0, u'x', u'y', u'z'};
  EFI_GUID guid = kVendorA;
  UINTN size = sizeof(name);
  EXPECT_EQ(var::GetNextVariableName(f.State(), &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // 10 characters and the terminator, at 2 bytes each.
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(name[1], u'x');
  EXPECT_EQ(guid, kVendorA);

  CHAR16 big[11] = {0};
  size = sizeof(big);  // exactly the needed size
  ASSERT_EQ(var::GetNextVariableName(f.State(), &size, big, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(big), u"LongerName");
  EXPECT_EQ(guid, kVendorB);
}


// Stores the record life cycle never leaves (live twins, a variable in both stores, orphaned 0x3E
// records, retired and torn ones, names that cannot be handed back), random in content: from
// every position, the enumeration that remembers agrees with the one that searches.
TEST(GetNextVariableName, RemembersNothingThatChangesAnAnswerInRandomDamagedStores) {
  const std::u16string names[] = {u"A", u"Bb", u"Ccc", u"Dddd", u"Eeeee", u"F"};
  const EFI_GUID guids[] = {kVendorA, kVendorB};
  const UINT8 states[] = {STATE_LIVE, STATE_LIVE, STATE_LIVE, STATE_BEING_REPLACED, 0x3D, STATE_HEADER_ONLY,
                          STATE_ERASED};
  long compared = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Plain remainders of mt19937 output are the same with every standard library, so a seed named
    // in a failure rebuilds the same choices. The standard distributions do not promise that.
    auto pick = [&random](unsigned n) { return random() % n; };
    StoreFixture f(seed % 2 == 0);
    for (int r = static_cast<int>(pick(24)); r > 0; --r) {
      RecordSpec record{.Name = names[pick(6)], .Guid = guids[pick(2)], .Attributes = pick(3) == 0 ? 0x3u : 0x7u,
                        .Data = std::vector<UINT8>(pick(9), 0x5A), .State = states[pick(7)]};
      if (pick(12) == 0) record.RawName = {'N', 0, 'o', 0};  // no terminator
      (pick(3) == 0 ? f.Volatile() : f.Nv()).Append(record);
    }
    f.State().AtRuntime = pick(3) == 0;
    var::VAR_STORE_SPAN stores[var::MAX_SEARCHED_STORES];
    UINTN count = var::SearchOrder(f.State(), stores);
    // Every position twice: once as the answer just given, once cold; and the walks from each.
    for (int pass = 0; pass < 2; ++pass) {
      for (int n = -1; n < 6; ++n) {
        for (const EFI_GUID& guid : guids) {
          std::u16string at = n < 0 ? u"" : names[n];
          EFI_GUID atGuid = guid;
          // At most 12 different variables exist, 6 names under 2 GUIDs, so 30 hops are more than
          // a full walk needs.
          for (int hops = 0; hops < 30; ++hops) {
            UINT8* fast = nullptr;
            UINT8* searched = nullptr;
            EFI_STATUS fastStatus = var::EnumerateNext(f.State(), at.c_str(), &atGuid, stores, count, &fast);
            EFI_STATUS searchStatus =
                var::EnumerateNextBySearch(f.State(), at.c_str(), &atGuid, stores, count, &searched);
            ++compared;
            ASSERT_EQ(fastStatus, searchStatus);
            // Compares addresses: both must return the same record, not just a copy with the same
            // name.
            ASSERT_EQ(fast, searched);
            if (fastStatus != EFI_SUCCESS) break;
            // The name size is in bytes and includes the terminator: 6 for Bb gives 6 / 2 - 1 = 2
            // characters.
            at.assign(reinterpret_cast<const char16_t*>(var::RecordName(fast, f.State().AuthFormat)),
                      var::RecordNameSize(fast, f.State().AuthFormat) / 2 - 1);
            std::memcpy(&atGuid, var::RecordGuid(fast, f.State().AuthFormat), sizeof(EFI_GUID));
          }
        }
      }
    }
  }
  // 300 seeds, 2 passes, 7 start names and 2 GUIDs make 8400 comparisons even if each walk ended
  // at once, so the limit also demands that walks move on.
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace vartest

/*
 * Pins down the byte layout of stores and records, how a walk over them ends, how a store header
 * is judged and how time stamps compare. StoreWriter lays down the bytes, sometimes with sizes
 * that do not match them, and the var functions then read them back. Most walk tests use
 * ExactStore, whose heap block ends where the test says, and collect the visited addresses through
 * Walk. The header and time-stamp tests need no records and work on small local buffers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "store_fixture.h"
#include "variable/var_store_format.h"

namespace vartest {
namespace {

using var::StoreWalker;
using var::WalkEnd;

// A store alone in a heap block of exactly its size, so that any read past its end trips the
// address sanitizer.
class ExactStore {
 public:
  // The fill has to come before Format, which writes the 28-byte header over it. The 0xFF bytes
  // behind the header are what a walk takes for the end of the records.
  ExactStore(UINT32 size, bool auth) : size_(size), bytes_(static_cast<UINT8*>(std::malloc(size))) {
    std::memset(bytes_, 0xFF, size);
    StoreWriter::Format(bytes_, size, auth);
  }
  ~ExactStore() { std::free(bytes_); }
  UINT8* Store() { return bytes_; }
  // The end of the memory itself, whatever size the store header claims; StoreEnd follows the
  // header instead.
  UINT8* Limit() { return bytes_ + size_; }

 private:
  UINT32 size_;
  UINT8* bytes_;
};

// Returns the addresses of the visited records in store order. The stop reason and the position
// are read after the loop, so they describe where the walk came to rest, and a caller that does
// not need them leaves them null.
std::vector<UINT8*> Walk(UINT8* store, UINT8* end, bool auth, WalkEnd* stop = nullptr, UINT8** position = nullptr) {
  std::vector<UINT8*> visited;
  StoreWalker walk(var::StoreFirstRecord(store), end, auth);
  for (; walk.Record() != nullptr; walk.Next()) visited.push_back(walk.Record());
  if (stop) *stop = walk.Stop();
  if (position) *position = walk.Position();
  return visited;
}

// storedLength is the distance to the next record, padding included, not the sum of header, name
// and data.
struct LayoutCase {
  bool auth;
  UINT32 nameSize;
  UINT32 dataSize;
  UINTN storedLength;
};

TEST(RecordLayout, NameDataAndGuidFollowTheHeaderAndRecordsAreFourByteAligned) {
  const LayoutCase cases[] = {
      {false, 10, 5, 48},  // 32 + 10 + 5 = 47, rounded up
      {true, 10, 5, 76},   // 60 + 15 = 75
      {false, 4, 0, 36},
      {true, 6, 2, 68},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "auth " << c.auth << " name " << c.nameSize << " data " << c.dataSize);
    ExactStore store(0x200, c.auth);
    StoreWriter writer(store.Store(), c.auth);
    // Raw bytes allow name sizes that are not tied to a string and its terminator. The size must
    // not be zero, because an empty RawName makes the writer fall back to Name.
    std::vector<UINT8> rawName(c.nameSize, 'n');
    UINT8* first = writer.Append({.Guid = kVendorB, .Data = std::vector<UINT8>(c.dataSize, 0xD5), .RawName = rawName});
    UINT8* second = writer.Append({.Name = u"Z"});
    ASSERT_EQ(first, var::StoreFirstRecord(store.Store()));
    // The store header is a 16-byte signature, a 4-byte size, the format and state bytes and six
    // zero bytes, 28 in all.
    EXPECT_EQ(first - store.Store(), 28);
    UINTN header = c.auth ? 60 : 32;
    EXPECT_EQ(var::RecordName(first, c.auth), first + header);
    EXPECT_EQ(var::RecordData(first, c.auth), first + header + c.nameSize);
    // With no data the address points just behind the name, where padding or the next record lies,
    // so there is no data byte to compare.
    if (c.dataSize > 0) {
      EXPECT_EQ(*var::RecordData(first, c.auth), 0xD5);
    }
    EXPECT_EQ(std::memcmp(var::RecordGuid(first, c.auth), &kVendorB, 16), 0);
    EXPECT_EQ(var::NextRecord(first, c.auth), first + c.storedLength);
    EXPECT_EQ(second, first + c.storedLength);
    EXPECT_EQ(Walk(store.Store(), var::StoreEnd(store.Store()), c.auth), (std::vector<UINT8*>{first, second}));
  }
}

// sizesTrusted decides both what the size accessors must return and how far the next record lies.
struct ZeroRuleCase {
  const char* what;
  UINT8 state;
  UINT32 attributes;
  UINT32 nameSize;
  UINT32 dataSize;
  bool sizesTrusted;
};

TEST(RecordLayout, UncommittedOrErasedLookingHeadersHaveZeroSizes) {
  const ZeroRuleCase cases[] = {
      {"live", STATE_LIVE, 0x7, 8, 3, true},
      {"header only: sizes trusted", STATE_HEADER_ONLY, 0x7, 8, 3, true},
      {"erased state with plausible sizes", STATE_ERASED, 0x7, 8, 3, false},
      {"data size erased", STATE_LIVE, 0x7, 8, 0xFFFFFFFF, false},
      {"name size erased", STATE_LIVE, 0x7, 0xFFFFFFFF, 3, false},
      {"attributes erased", STATE_LIVE, 0xFFFFFFFF, 8, 3, false},
  };
  for (bool auth : {false, true}) {
    for (const ZeroRuleCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (auth ? " (auth)" : " (plain)"));
      ExactStore store(0x400, auth);
      StoreWriter writer(store.Store(), auth);
      // The claimed sizes go into the header as given, while the bytes copied are the real 8 of
      // the name and 3 of the data. The claim can therefore be absurd without the writer copying
      // too much.
      UINT8* record = writer.Append({.Name = u"Var", .Attributes = c.attributes, .Data = {1, 2, 3}, .State = c.state,
                                     .OverrideSizes = true, .NameSize = c.nameSize, .DataSize = c.dataSize});
      // Lands wherever NextRecord leads. With trusted sizes that is 72 bytes on in the
      // authenticated layout and 44 in the plain one; otherwise it is 60 or 32, right over the
      // first record's name and data.
      UINT8* behind = writer.Append({.Name = u"B"});
      UINTN header = auth ? 60 : 32;
      EXPECT_EQ(var::RecordNameSize(record, auth), c.sizesTrusted ? c.nameSize : 0u);
      EXPECT_EQ(var::RecordDataSize(record, auth), c.sizesTrusted ? c.dataSize : 0u);
      // An untrusted header is stepped over by its header size, not by what its sizes claim.
      EXPECT_EQ(behind - record, static_cast<long>(c.sizesTrusted ? (header + 8 + 3 + 3) / 4 * 4 : header));
      EXPECT_EQ(Walk(store.Store(), var::StoreEnd(store.Store()), auth), (std::vector<UINT8*>{record, behind}));
    }
  }
}

TEST(StoreWalk, AnErasedFirstPositionIsAnEmptyStore) {
  ExactStore store(0x100, true);
  WalkEnd stop;
  UINT8* position;
  EXPECT_TRUE(Walk(store.Store(), var::StoreEnd(store.Store()), true, &stop, &position).empty());
  EXPECT_EQ(stop, WalkEnd::EndOfRecords);
  EXPECT_EQ(position, var::StoreFirstRecord(store.Store()));
  // The end of the used part must agree with the position of the walk, which for an empty store is
  // the first record address.
  EXPECT_EQ(var::UsedEnd(var::StoreFirstRecord(store.Store()), var::StoreEnd(store.Store()), true), position);
}

TEST(StoreWalk, SizesThatPointPastTheStoreEndTheWalkWithoutReadingOutside) {
  struct Case {
    const char* what;
    UINT32 nameSize;
    UINT32 dataSize;
  };
  // The last row aims at wrap-around: in 32 bits 0xFFFFFFFE + 0xFFFFFFFE + 60 comes to 56, which
  // would seem to fit. The value is one below the erased 0xFFFFFFFF, so the sizes are not taken as
  // zero.
  const Case cases[] = {
      {"data runs past the end", 8, 0x1000},
      {"name runs past the end", 0x7FFFFFFF, 0},
      {"both near the 32-bit limit", 0xFFFFFFFE, 0xFFFFFFFE},
  };
  for (bool auth : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (auth ? " (auth)" : " (plain)"));
      ExactStore store(0x100, auth);
      StoreWriter writer(store.Store(), auth);
      UINT8* good = writer.Append({.Name = u"Ok", .Data = {1}});
      // The writer copies just the 8 name bytes, well inside the block; it is the header alone
      // that points outside.
      UINT8* hostile =
          writer.Append({.Name = u"Bad", .OverrideSizes = true, .NameSize = c.nameSize, .DataSize = c.dataSize});
      WalkEnd stop;
      UINT8* position;
      EXPECT_EQ(Walk(store.Store(), var::StoreEnd(store.Store()), auth, &stop, &position), std::vector<UINT8*>{good});
      EXPECT_EQ(stop, WalkEnd::RecordOutsideStore);
      // The walk stays at the refused record rather than moving past it, so a caller can tell
      // where the intact part ends.
      EXPECT_EQ(position, hostile);
    }
  }
}

TEST(StoreWalk, AStoreSizeBeyondItsMemoryIsCutAtTheMemory) {
  // The header claims far more than the block holds; records of magic words run to its last byte.
  ExactStore store(0x60, false);
  common::WriteLe32(store.Store() + 16, 0x10000);
  // Writes nothing but magic words, at offsets 28, 60 and 92. The rest of each header stays 0xFF,
  // so its sizes count as zero and the walk advances by the bare 32-byte header.
  for (UINT8* p = var::StoreFirstRecord(store.Store()); p + 2 <= store.Limit(); p += 32) common::WriteLe16(p, VAR_RECORD_MAGIC);
  UINT8* end = var::StoreWalkEnd(store.Store(), store.Limit());
  EXPECT_EQ(end, store.Limit());
  WalkEnd stop;
  EXPECT_EQ(Walk(store.Store(), end, false, &stop).size(), 2u);  // 28 + 2 * 32 = 92 ≤ 96; a third would not fit
  EXPECT_EQ(stop, WalkEnd::RecordOutsideStore);
  // The largest 32-bit size must be cut back to the same limit, not wrap to an end in front of it.
  common::WriteLe32(store.Store() + 16, 0xFFFFFFFF);
  EXPECT_EQ(var::StoreWalkEnd(store.Store(), store.Limit()), store.Limit());
}

TEST(StoreWalk, AHeaderCutByTheStoreEndIsNotARecord) {
  // A magic word in the last bytes of the store whose header would run past the end.
  ExactStore store(28 + 32 + 4, true);
  // The store is formatted as authenticated but written in the plain layout on purpose, so that a
  // magic word stands where only 36 bytes are left.
  StoreWriter writer(store.Store(), false);
  writer.Append({.Name = u"A"});  // 32 + 4: the plain record fills the store exactly in the plain walk
  WalkEnd stop;
  EXPECT_TRUE(Walk(store.Store(), var::StoreEnd(store.Store()), true, &stop).empty());  // 60-byte header does not fit
  EXPECT_EQ(stop, WalkEnd::RecordOutsideStore);
  // One byte cannot hold the two-byte magic word, so the answer must come from the address before
  // anything is read.
  EXPECT_FALSE(var::IsRecordHeader(store.Limit() - 1, store.Limit()));
  EXPECT_FALSE(var::IsRecordHeader(nullptr, store.Limit()));
}

TEST(StoreStatus, ComesFromTheHeaderAlone) {
  struct Case {
    const char* what;
    void (*edit)(UINT8*);
    var::STORE_STATUS expected;
  };
  // Each edit starts from a valid authenticated header of 0x3FB8 bytes. The erased row fills just
  // the first 22 bytes, so the six zero bytes behind them do not keep a store from being blank,
  // while a size that is set does.
  const Case cases[] = {
      {"authenticated format", [](UINT8*) {}, var::STORE_VALID},
      {"plain format", [](UINT8* h) { std::memcpy(h, &VAR_STORE_FORMAT_GUID, 16); }, var::STORE_VALID},
      {"plain format, state still erased", [](UINT8* h) { std::memcpy(h, &VAR_STORE_FORMAT_GUID, 16); h[21] = 0xFF; },
       var::STORE_CORRUPT},
      {"wrong format byte", [](UINT8* h) { h[20] = 0x5B; }, var::STORE_CORRUPT},
      {"unknown signature", [](UINT8* h) { std::memcpy(h, &kVendorA, 16); }, var::STORE_CORRUPT},
      {"erased", [](UINT8* h) { std::memset(h, 0xFF, 22); }, var::STORE_BLANK},
      {"erased but for the size", [](UINT8* h) { std::memset(h, 0xFF, 22); common::WriteLe32(h + 16, 0x3FB8); },
       var::STORE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // There is room for the header and nothing else, so the status cannot depend on any record.
    UINT8 header[28];
    StoreWriter::Format(header, 0x3FB8, true);
    c.edit(header);
    EXPECT_EQ(var::GetStoreStatus(header), c.expected);
  }
}

TEST(StoreStatus, AStoreIsAcceptedOnlyWhenItsSizeStaysInsideItsMemory) {
  UINT8 region[0x100];
  std::memset(region, 0xFF, sizeof(region));
  UINT8* limit = region + sizeof(region);
  UINT8* store = region + 0x48;
  struct Case {
    UINT32 size;
    bool accepted;
  };
  // The store begins 0x48 into the region and has 184 bytes of room: 184 is accepted and 185 is
  // not. At the lower end, 28 is the bare header and 27 is too small for it.
  const Case cases[] = {{0x100 - 0x48, true}, {28, true}, {0x100 - 0x48 + 1, false}, {27, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    var::WriteStoreHeader(store, c.size, false);
    // The status stays valid for each of these sizes, so a caller needs StoreLiesWithin as well
    // before it walks the store.
    EXPECT_EQ(var::GetStoreStatus(store), var::STORE_VALID);
    EXPECT_EQ(var::StoreSize(store), c.size);
    EXPECT_EQ(var::StoreLiesWithin(store, limit), c.accepted) << "size " << c.size;
  }
  var::WriteStoreHeader(store, 64, true);
  EXPECT_EQ(std::memcmp(store, &AUTH_VAR_STORE_FORMAT_GUID, 16), 0);
  EXPECT_FALSE(var::StoreLiesWithin(limit - 27, limit));  // not even the header fits
}

// Starts from a zeroed structure, so the fields not given here are equal in both stamps of a case.
EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second, UINT32 nanosecond = 0) {
  EFI_TIME t = {};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.Nanosecond = nanosecond;
  return t;
}

TEST(TimeStamps, CompareFieldByFieldDownToTheSecond) {
  struct Case {
    EFI_TIME a;
    EFI_TIME b;
    bool aNotLater;
  };
  // Equal stamps count as not later. In the second row the year decides although month, day and
  // time are all greater on the earlier side, which a comparison that did not stop at the first
  // difference would get wrong.
  const Case cases[] = {
      {Time(2024, 5, 1, 0, 0, 0), Time(2024, 5, 1, 0, 0, 0), true},
      {Time(2023, 12, 31, 23, 59, 59), Time(2024, 1, 1, 0, 0, 0), true},
      {Time(2024, 1, 1, 0, 0, 0), Time(2023, 12, 31, 23, 59, 59), false},
      {Time(2024, 2, 1, 0, 0, 0), Time(2024, 1, 31, 0, 0, 0), false},  // month decides before day
      {Time(2024, 1, 1, 10, 0, 0), Time(2024, 1, 1, 9, 59, 0), false},
      {Time(2024, 1, 1, 0, 5, 1), Time(2024, 1, 1, 0, 5, 0), false},
      {Time(2024, 1, 1, 0, 0, 0, 999), Time(2024, 1, 1, 0, 0, 0, 1), true},  // nanoseconds ignored both ways
      {Time(2024, 1, 1, 0, 0, 0, 1), Time(2024, 1, 1, 0, 0, 0, 999), true},
  };
  for (const Case& c : cases) {
    // Stamps inside records are only 4-byte aligned; read them from odd addresses too.
    UINT8 bytes[40];
    // Offsets 1 and 19 are both odd, and the 16-byte stamps end at 17 and 35, so they neither
    // overlap nor leave the buffer.
    std::memcpy(bytes + 1, &c.a, 16);
    std::memcpy(bytes + 19, &c.b, 16);
    EXPECT_EQ(var::TimeIsNotLater(bytes + 1, bytes + 19), c.aNotLater)
        << c.a.Year << "-" << int(c.a.Month) << "-" << int(c.a.Day) << " vs " << c.b.Year << "-" << int(c.b.Month);
  }
}

}  // namespace
}  // namespace vartest

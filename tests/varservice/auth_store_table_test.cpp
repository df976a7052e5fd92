// The store operations lent to the authenticated-variable layer, called as that layer will call
// them (in-process, between requests), and the record-update rules only they can reach: time
// stamps, key index and count, hardware-error records.
#include "var_service_fixture.h"

#include <cstring>

#include "auth_store_services.h"
#include "common/le.h"
#include "variable/storage_info.h"
#include "variable/var_service.h"

namespace vartest {
namespace {

constexpr uint32_t kTimeBased = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Month and day are fixed, so the year decides first and then the second: Stamp(2023, 59) is older
// than Stamp(2024, 30).
EFI_TIME Stamp(uint16_t year, uint8_t second) {
  EFI_TIME t = {};
  t.Year = year;
  t.Month = 6;
  t.Day = 1;
  t.Second = second;
  return t;
}

class AuthStoreTable : public VarServiceTest {
 protected:
  // Looks the table up through the current service state on each call instead of keeping a
  // reference from an earlier start.
  AUTH_STORE_SERVICES& Table() { return var::CurrentVarState()->AuthServices; }
  EFI_STATUS Update(const char16_t* name, uint32_t attributes, Bytes data, EFI_TIME* stamp, uint32_t keyIndex = 0,
                    uint64_t count = 0) {
    // The request holds plain pointers, so the name and the GUID are copied into locals that live
    // until Update returns.
    std::u16string n(name);
    EFI_GUID guid = kVendor;
    AUTH_VAR_INFO info = {};
    info.Name = n.data();
    info.VendorGuid = &guid;
    info.Attributes = attributes;
    info.DataSize = data.size();
    // An empty payload still has an address, as the layer's requests always do.
    uint8_t none = 0;
    info.Data = data.empty() ? &none : data.data();
    info.KeyIndex = keyIndex;
    info.MonotonicCount = count;
    info.TimeStamp = stamp;
    return Table().Update(&info);
  }
  // The record-th record under kVendor (the authenticated layer's own records come first).
  const uint8_t* Record(size_t record) {
    // Reads the volume's storage directly, not through the service. Each step adds the 60-byte
    // header and the sizes at offsets 36 and 40, rounded up to four: Timed with two data bytes
    // takes 60 + 12 + 2 = 74, so 76. Record states are not looked at, so superseded records count
    // too. The loop has no end check, so the requested record must exist.
    const uint8_t* at = store_.data() + kVolumeHeaderLength + 28;
    for (size_t seen = 0;; at += (60 + common::ReadLe32(at + 36) + common::ReadLe32(at + 40) + 3) & ~size_t{3}) {
      if (std::memcmp(at + 44, &kVendor, sizeof(kVendor)) == 0 && seen++ == record) return at;
    }
  }
  // The stamp lies at offset 16 of the record header; it is copied out, so the result does not
  // change with later writes.
  EFI_TIME StoredStamp(size_t record) {
    EFI_TIME t;
    std::memcpy(&t, Record(record) + 16, sizeof(t));
    return t;
  }
};

TEST_F(AuthStoreTable, HeaderAndFindOperations) {
  EXPECT_EQ(Table().Version, 1u);
  EXPECT_EQ(Table().Size, 72u);
  // This is the 0x2800-byte limit for authenticated variables less one 60-byte record header:
  // 10240 - 60.
  EXPECT_EQ(Table().MaxAuthDataSize, 10180u);

  ASSERT_EQ(Set("Found", NV_BS_RT, Text("data")), EFI_SUCCESS);
  char16_t name[] = u"Found";
  EFI_GUID guid = kVendor;
  AUTH_VAR_INFO info;
  // The 0xCC fill marks fields that were not written. The zero and null checks after the failed
  // lookup below would prove nothing on a cleared structure.
  std::memset(&info, 0xCC, sizeof(info));
  ASSERT_EQ(Table().Find(name, &guid, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Attributes, NV_BS_RT);
  ASSERT_EQ(info.DataSize, 4u);
  EXPECT_EQ(std::memcmp(info.Data, "data", 4), 0);
  // A stamp address is handed out even though the variable is not time-based.
  EXPECT_NE(info.TimeStamp, nullptr);

  char16_t missing[] = u"Missing";
  std::memset(&info, 0xCC, sizeof(info));
  EXPECT_EQ(Table().Find(missing, &guid, &info), EFI_NOT_FOUND);
  EXPECT_EQ(info.DataSize, 0u);
  EXPECT_EQ(info.Data, nullptr);
  EXPECT_EQ(info.TimeStamp, nullptr);

  // An empty name starts the enumeration; after that the name and GUID from each result are the
  // key for the next call.
  char16_t empty[] = u"";
  ASSERT_EQ(Table().FindNext(empty, &guid, &info), EFI_SUCCESS);
  // Past the authenticated layer's own variables, which come first.
  for (int i = 0; i < 16 && std::memcmp(info.VendorGuid, &kVendor, 16) != 0; ++i) {
    ASSERT_EQ(Table().FindNext(info.Name, info.VendorGuid, &info), EFI_SUCCESS);
  }
  EXPECT_EQ(std::u16string(info.Name), u"Found");
  EXPECT_EQ(std::memcmp(info.VendorGuid, &kVendor, 16), 0);
  EXPECT_EQ(Table().FindNext(info.Name, info.VendorGuid, &info), EFI_NOT_FOUND);
  EXPECT_EQ(info.Name, nullptr);

  EXPECT_FALSE(Table().IsRuntime());
  // Comes last because leaving boot services cannot be undone within the test.
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(Table().IsRuntime());
}

TEST_F(AuthStoreTable, ScratchAndSpace) {
  // One byte more than the scratch area offers. The refused call writes the available size back,
  // so the second call can pass the same variable and succeed.
  UINTN size = 10241;
  VOID* buffer = nullptr;
  EXPECT_EQ(Table().GetScratch(&size, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(size, 10240u);
  EXPECT_EQ(Table().GetScratch(&size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, var::ScratchArea(*var::CurrentVarState()));

  EFI_GUID guid = kVendor;
  char16_t name[] = u"Planned";  // 16 bytes
  // The sizes are replaced on each call, so small enters the second call with 176 as its data
  // size. The two large entries need at least 8076 bytes each; with 176 for small that is 16328,
  // more than the 16284 bytes of an empty store.
  var::VAR_SPACE_ENTRY small = {&guid, name, 100};
  var::VAR_SPACE_ENTRY large = {&guid, name, 8000};
  var::VAR_SPACE_ENTRY other = {&guid, name, 8000};
  EXPECT_TRUE(Table().HasSpaceFor(NV_BS_RT, &small, nullptr));
  EXPECT_EQ(small.Size, (60u + 16 + 100 + 3) & ~3u) << "replaced by the aligned record size";
  EXPECT_TRUE(Table().HasSpaceFor(NV_BS_RT, &small, &large, nullptr));
  EXPECT_FALSE(Table().HasSpaceFor(NV_BS_RT, &small, &large, &other, nullptr));
}

TEST_F(AuthStoreTable, UpdateKeepsTheLaterTimeStampOnAppendAndTheCountAndKeyIndex) {
  EFI_TIME middle = Stamp(2024, 30);
  ASSERT_EQ(Update(u"Timed", kTimeBased, Text("ab"), &middle, 7, 99), EFI_SUCCESS);
  EFI_TIME stored = StoredStamp(0);
  EXPECT_EQ(stored.Year, 2024);
  EXPECT_EQ(stored.Second, 30);
  const uint8_t* record = Record(0);
  // The count lies at offset 8 of the record header and the key index at offset 32.
  EXPECT_EQ(common::ReadLe64(record + 8), 99u);
  EXPECT_EQ(common::ReadLe32(record + 32), 7u);

  EFI_TIME older = Stamp(2023, 59);
  ASSERT_EQ(Update(u"Timed", kTimeBased | APPEND, Text("cd"), &older), EFI_SUCCESS);
  EXPECT_EQ(Get("Timed"), Text("abcd"));
  // An append writes a complete new record behind the old one, so the joined data and its stamp
  // are found in the second record, not the first.
  EXPECT_EQ(StoredStamp(1).Year, 2024) << "an older stamp does not replace the stored one";

  EFI_TIME later = Stamp(2024, 31);
  ASSERT_EQ(Update(u"Timed", kTimeBased | APPEND, Text("ef"), &later), EFI_SUCCESS);
  EXPECT_EQ(Get("Timed"), Text("abcdef"));
  EXPECT_EQ(StoredStamp(2).Second, 31);

  // Without the time-based attribute no stamp is kept.
  ASSERT_EQ(Update(u"Plain", NV_BS_RT, Text("x"), &later), EFI_SUCCESS);
  // The record after the three of Timed. A stamp was passed in with this update, yet the stored
  // field is zero.
  EXPECT_EQ(StoredStamp(3).Year, 0);
}

TEST_F(AuthStoreTable, AnAppendOfNothingWritesOnlyWhenTheStampMovesOn) {
  EFI_TIME middle = Stamp(2024, 30);
  ASSERT_EQ(Update(u"Timed", kTimeBased, Text("ab"), &middle), EFI_SUCCESS);
  ASSERT_EQ(Set("Plain", NV_BS_RT, Text("p")), EFI_SUCCESS);
  // Taken after both variables exist, so any later difference comes from the appends under test.
  const long requests = Volume().Requests();

  // What a key-database append sends once every signature is already stored: nothing to add.
  EFI_TIME older = Stamp(2023, 59);
  EXPECT_EQ(Update(u"Timed", kTimeBased | APPEND, {}, &older), EFI_SUCCESS);
  // An equal stamp is not a later one, so this append has nothing to change either.
  EXPECT_EQ(Update(u"Timed", kTimeBased | APPEND, {}, &middle), EFI_SUCCESS);
  EXPECT_EQ(Set("Plain", NV_BS_RT | APPEND, {}), EFI_SUCCESS);
  EXPECT_EQ(Volume().Requests(), requests) << "the records would come out as they are";
  EXPECT_EQ(Get("Timed"), Text("ab"));
  EXPECT_EQ(Get("Plain"), Text("p"));

  // A later stamp changes the record, so it is written: same data, the new stamp.
  EFI_TIME later = Stamp(2024, 31);
  ASSERT_EQ(Update(u"Timed", kTimeBased | APPEND, {}, &later), EFI_SUCCESS);
  EXPECT_GT(Volume().Requests(), requests);
  EXPECT_EQ(Get("Timed"), Text("ab"));
  EXPECT_EQ(StoredStamp(2).Second, 31) << "Timed's second record, after Plain";
  // So is a different key index or count.
  ASSERT_EQ(Update(u"Timed", kTimeBased | APPEND, {}, &later, 5), EFI_SUCCESS);
  EXPECT_EQ(common::ReadLe32(Record(3) + 32), 5u);
}

TEST_F(AuthStoreTable, HardwareErrorRecordsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(Set("Other", NV_BS_RT, Text("o")), EFI_SUCCESS);
  // A copy of the whole storage, taken once Other is in place. Comparing bytes would also reveal a
  // record that was begun and then marked deleted, which a lookup by name would not show.
  const ftwtest::Storage before = store_;
  const uint32_t hwErr = NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  EXPECT_EQ(Update(u"HwErrRec0001", hwErr, Bytes(16, 1), nullptr), EFI_OUT_OF_RESOURCES);
  // Larger than the scratch area the records are assembled in.
  EXPECT_EQ(Update(u"HwErrRec0002", hwErr, Bytes(0x7000, 2), nullptr), EFI_OUT_OF_RESOURCES);
  // The append goes through the same check: 0x7000 is 28672 bytes, against a scratch area of
  // 10240.
  EXPECT_EQ(Update(u"HwErrRec0002", hwErr | APPEND, Bytes(0x7000, 2), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), store_.begin()));
}

TEST_F(VarServiceTest, AnOldServicesTableIsRefused) {
  // Changes a copy, so the partition's own table stays as it was and the revision is the one thing
  // that can cause the refusal.
  EFI_MM_SYSTEM_TABLE old = *Partition().Mmst();
  old.Hdr.Revision = 0x10031;
  EXPECT_EQ(var::VarServiceEntryPoint(nullptr, &old), EFI_INCOMPATIBLE_VERSION);
}

TEST_F(VarServiceTest, ABlockMapShorterThanTheVolumeIsReportedNotSwallowed) {
  // The service must be down while the volume is rebuilt under it, and the block count must be
  // changed before Boot, so that the new start sees the short map.
  Shutdown();
  FormatVolume(store_);
  common::WriteLe32(store_.data() + 0x38, 2);  // two blocks mapped, the FV length says twelve
  Boot();
  // Each record takes 60 + 8 + 4000 = 4068 bytes. Records begin at volume offset 100, so the first
  // fits within 8192 even behind the authenticated layer's own, while the second would end at 8236
  // or later.
  ASSERT_EQ(Set("One", NV_BS_RT, Bytes(4000, 1)), EFI_SUCCESS);
  // The second record would reach past the second block (volume offset 8192).
  EXPECT_EQ(Set("Two", NV_BS_RT, Bytes(4000, 2)), EFI_VOLUME_CORRUPTED);
  // The failed write must leave no trace a reader can see, and the variable written before it must
  // stay whole.
  EXPECT_EQ(GetStatus("Two"), EFI_NOT_FOUND);
  EXPECT_EQ(Get("One"), Bytes(4000, 1));
}

using StoreRoom = OnEveryBackend<VarServiceTest>;

TEST_P(StoreRoom, LanguageSynchronisationNeedsRoomForBothVariables) {
  // Both code lists are set first because the languages are matched through them. They are
  // volatile, so they take nothing from the NV room measured out below.
  ASSERT_EQ(Set("LangCodes", BS_RT, Text("engfra"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US;fr-FR", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("Fill", NV_BS_RT, Bytes(8000, 1)), EFI_SUCCESS);   // 8072 stored
  // 120 bytes left beside the authenticated layer's own records.
  ASSERT_EQ(Set("Fill2", NV_BS_RT, Bytes(8020 - kAuthLayerNvBytes, 2)), EFI_SUCCESS);
  // PlatformLang takes at most 92 bytes and the matching Lang 60 + 10 + 3, rounded to 76. Either
  // would fit in the 120 bytes left, but not both, so the room has to be checked for the pair
  // before the first of them is written.
  EXPECT_EQ(Set("PlatformLang", NV_BS_RT, Text("fr", true), EFI_GLOBAL_VARIABLE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetStatus("PlatformLang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  EXPECT_EQ(GetStatus("Lang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
}

INSTANTIATE_ON_EVERY_BACKEND(StoreRoom);

}  // namespace
}  // namespace vartest

// The SetVariable front end's rules, as the normal world meets them.
#include "tests/support/optee_backend.h"
#include "var_service_fixture.h"

#include "common/le.h"
#include "mm_variable_protocol.h"
#include "variable/var_service.h"
#include "variable/var_store_format.h"

namespace vartest {
namespace {

using SetVariableRules = OnEveryBackend<VarServiceTest>;

TEST_P(SetVariableRules, AttributeAndArgumentRules) {
  struct Case {
    const char* label;
    uint32_t attributes;
    size_t dataSize;
    EFI_STATUS expected;
  } cases[] = {
      {"reserved bit 0x80", 0x80 | NV_BS_RT, 4, EFI_INVALID_PARAMETER},
      {"RT without BS, authenticated", 0x14, 0x230, EFI_UNSUPPORTED},
      {"RT without BS", 0x04, 4, EFI_INVALID_PARAMETER},
      {"hardware-error record", 0x8 | NV_BS_RT, 4, EFI_INVALID_PARAMETER},
      // The authenticated layout turns authenticated support on.
      {"count-based authenticated", 0x10 | NV_BS_RT, 0x230, EFI_UNSUPPORTED},
      {"time-based descriptor too short", 0x20 | NV_BS_RT, 39, EFI_SECURITY_VIOLATION},
      {"both authenticated kinds", 0x30 | NV_BS_RT, 64, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Set("Rules", c.attributes, Bytes(c.dataSize, 1)), c.expected) << c.label;
  }
  // (Under OP-TEE the store's bytes are out of reach.)
  if (Kind() != Backend::Optee) {
    EXPECT_EQ(NvRecords().size(), 0u) << "nothing refused was written";
  }
  EXPECT_EQ(Client().SetVariable(u"", kVendor, NV_BS_RT, {1}), EFI_INVALID_PARAMETER) << "empty name";
}

TEST_P(SetVariableRules, SizeLimitCountsNameAndPayloadAgainstTheRecordLimit) {
  // A 16-byte name (7 characters and the null) in the authenticated layout.
  const size_t limit = 8192 - 60 - 16;
  for (uint32_t attributes : {NV_BS_RT, BS_RT}) {
    EXPECT_EQ(Set("Sixteen", attributes, Bytes(limit + 1, 0xA5)), EFI_INVALID_PARAMETER) << attributes;
    EXPECT_EQ(Set("Sixteen", attributes, Bytes(limit, 0xA5)), EFI_SUCCESS) << attributes;
    EXPECT_EQ(Get("Sixteen").size(), limit);
    ASSERT_EQ(Set("Sixteen", attributes, {}), EFI_SUCCESS);
  }
  // An append may not grow the record past the limit either.
  ASSERT_EQ(Set("Sixteen", NV_BS_RT, Bytes(limit - 10, 1)), EFI_SUCCESS);
  EXPECT_EQ(Set("Sixteen", NV_BS_RT | APPEND, Bytes(11, 2)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set("Sixteen", NV_BS_RT | APPEND, Bytes(10, 2)), EFI_SUCCESS);
  Bytes expected(limit - 10, 1);
  expected.insert(expected.end(), 10, 2);
  EXPECT_EQ(Get("Sixteen"), expected);
}

TEST_P(SetVariableRules, AttributesMustMatchTheStoredOnesExceptForADeletionWithoutThem) {
  ASSERT_EQ(Set("Attr", NV_BS, Text("x")), EFI_SUCCESS);
  EXPECT_EQ(Set("Attr", NV_BS_RT, Text("y")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set("Attr", NV_BS_RT, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get("Attr"), Text("x"));
  EXPECT_EQ(Set("Attr", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("Attr"), EFI_NOT_FOUND);
}

TEST_F(VarServiceTest, WithoutAuthenticatedSupportAuthenticatedAttributesAreRefused) {
  // The plain layout keeps authenticated support off, so even well-formed descriptors are refused.
  Shutdown();
  FormatVolume(store_, /*authFormat=*/false);
  Boot();
  ASSERT_FALSE(var::CurrentVarState()->AuthSupport);
  Bytes timeBased(16 + 24 + 4, 0);
  common::WriteLe32(timeBased.data() + 16, 24);
  EXPECT_EQ(Set("Signed", NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, timeBased), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set("Signed", NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, Bytes(0x230, 0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetStatus("Signed"), EFI_NOT_FOUND);
  if (Kind() != Backend::Optee) {
    EXPECT_EQ(NvRecords().size(), 0u);
  }
}

TEST_F(VarServiceTest, ARequestEnteredDuringAnotherWriteFindsTheStoreEndAfresh) {
  ASSERT_EQ(Set("First", NV_BS_RT, Text("one")), EFI_SUCCESS);
  ASSERT_EQ(Set("Second", NV_BS_RT, Text("two")), EFI_SUCCESS);
  // As if an outer request were in its write stage with an end it kept from before both writes.
  var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  const UINTN end = state->NvEnd;
  state->Nesting = 1;
  state->NvEnd = var::STORE_HEADER_SIZE;
  EXPECT_EQ(Set("Third", NV_BS_RT, Text("three")), EFI_SUCCESS);
  state->Nesting = 0;
  EXPECT_GT(state->NvEnd, end) << "the new record went behind the existing ones";
  Reboot();
  EXPECT_EQ(Get("First"), Text("one"));
  EXPECT_EQ(Get("Second"), Text("two"));
  EXPECT_EQ(Get("Third"), Text("three"));
}

class LanguageSyncFixture : public VarServiceTest {
 protected:
  void WriteCodes() {
    ASSERT_EQ(Set("LangCodes", BS_RT, Text("engfra"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
    ASSERT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US;fr-FR", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  }
  uint64_t NvRemaining() {
    platform::VarQueryInfo info;
    EXPECT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
    return info.RemainingVariableStorageSize;
  }
  // New live filler variables ("Fill0", "Fill1", ...) until the NV store has exactly `left`
  // bytes of room.
  void FillNvUntil(uint64_t left) {
    while (NvRemaining() > left) {
      const std::string name = "Fill" + std::to_string(fillers_++);
      const uint64_t overhead = 60 + 2 * (name.size() + 1);
      const uint64_t rest = NvRemaining() - left;
      const uint64_t record = rest > 8100 ? 8000 : rest;
      ASSERT_EQ(Set(name, NV_BS_RT, Bytes(record - overhead, static_cast<uint8_t>(fillers_))), EFI_SUCCESS);
    }
    ASSERT_EQ(NvRemaining(), left);
  }
  int fillers_ = 0;
};
using LanguageSync = OnEveryBackend<LanguageSyncFixture>;

TEST_P(LanguageSync, PlatformLangDerivesLangAndLangDerivesPlatformLang) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  WriteCodes();
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("fr", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("fra", true));
  EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text("fr", true));
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Name, "Lang") << "the derived write comes first";
  EXPECT_EQ(records[1].Name, "PlatformLang");

  ASSERT_EQ(Set("Lang", NV_BS_RT, Text("eng", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text("en-US", true));
  EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("eng", true));
}

TEST_P(LanguageSync, AnEmptyPlatformLangTakesTheFirstLanguage) {
  WriteCodes();
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("eng", true));
  EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text("", true)) << "the caller's own value is kept";
}

TEST_P(LanguageSync, NoMatchDerivesNothingAndCodesRewriteResynchronises) {
  WriteCodes();
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("de-DE", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("Lang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text("de-DE", true));

  // New codes in which de-DE exists: the stored PlatformLang now derives Lang.
  ASSERT_EQ(Set("LangCodes", BS_RT, Text("engdeu"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US;de-DE", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("deu", true));
}

TEST_P(LanguageSync, CodesListsOfDifferentLengthsNeverReachPastTheStoredStrings) {
  // Three ISO codes but only one tag: the third code has no tag, nothing is derived.
  ASSERT_EQ(Set("LangCodes", BS_RT, Text("engfradeu"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("Lang", NV_BS_RT, Text("deu", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(GetStatus("PlatformLang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
  // And the other way round: two tags, one code.
  ASSERT_EQ(Set("LangCodes", BS_RT, Text("eng"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US;fr-FR"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("fr-FR", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("deu", true)) << "Lang keeps its own value";
}

// Record sizes in the authenticated layout: "Lang" with a 4-byte value takes 76 bytes (74 rounded
// up to 4), "PlatformLang" with "en-US" and its null 92.
// (The PlatformLang to Lang direction is checked beside the other store-room rules.)
TEST_P(LanguageSync, ADerivedWriteNeedsRoomForBothLanguageVariables) {
  WriteCodes();
  FillNvUntil(120);  // room for PlatformLang alone, not for both
  EXPECT_EQ(Set("Lang", NV_BS_RT, Text("eng", true), EFI_GLOBAL_VARIABLE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetStatus("PlatformLang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND) << "nothing derived";
  EXPECT_EQ(GetStatus("Lang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);

  // Rewriting a codes variable ignores a synchronisation that has no room: the codes are kept.
  ASSERT_EQ(Set("Fill0", NV_BS_RT, {}), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("de-DE", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);  // no match
  FillNvUntil(60);
  EXPECT_EQ(Set("LangCodes", BS_RT, Text("engdeu"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Set("PlatformLangCodes", BS_RT, Text("en-US;de-DE", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("PlatformLangCodes", EFI_GLOBAL_VARIABLE), Text("en-US;de-DE", true));
  EXPECT_EQ(GetStatus("Lang", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
}

TEST_P(LanguageSync, CodesVariablesAreWriteProtectedAtRuntime) {
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Set("PlatformLangCodes", NV_BS_RT, Text("en-US"), EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set("LangCodes", NV_BS_RT, Text("eng"), EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
  EXPECT_EQ(GetStatus("PlatformLangCodes", EFI_GLOBAL_VARIABLE), EFI_NOT_FOUND);
}

INSTANTIATE_ON_EVERY_BACKEND(SetVariableRules);
INSTANTIATE_ON_FIELD_BACKENDS(SetVariableRules);
INSTANTIATE_ON_EVERY_BACKEND(LanguageSync);
INSTANTIATE_ON_FIELD_BACKENDS(LanguageSync);

// Pool allocations of one size fail while installed: the PlatformLang buffer that goes with the
// private copy of "PlatformLangCodes" (one byte longer than the codes, a size nothing else asks).
struct FailingCopies {
  static inline EFI_ALLOCATE_POOL real = nullptr;
  static inline UINTN failingSize = 0;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (size == failingSize) return EFI_OUT_OF_RESOURCES;
    return real(type, size, buffer);
  }
};

TEST_F(LanguageSyncFixture, ACodesVariableIsWrittenEvenWhenItsPrivateCopyCannotBeMade) {
  const Bytes codes = Text("en-US;fr-FR;de-DE;es-ES;it-IT;ja", true);
  EFI_MM_SYSTEM_TABLE* mmst = Partition().Mmst();
  FailingCopies::real = mmst->MmAllocatePool;
  FailingCopies::failingSize = codes.size() + 1;
  mmst->MmAllocatePool = FailingCopies::Allocate;
  const EFI_STATUS status = Set("PlatformLangCodes", BS_RT, codes, EFI_GLOBAL_VARIABLE);
  mmst->MmAllocatePool = FailingCopies::real;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Get("PlatformLangCodes", EFI_GLOBAL_VARIABLE), codes);
}

TEST_F(LanguageSyncFixture, TheBestTagBufferAlwaysHoldsTheLongestEntryOfTheCodesKept) {
  WriteCodes();
  // Longer codes whose buffer for the best tag cannot be had: the codes kept must still fit it,
  // or a later match would copy a long tag into the short buffer of the old codes.
  const std::string longTag = "it-IT-x-" + std::string(60, 'q');
  const Bytes codes = Text("en-US;" + longTag, true);
  EFI_MM_SYSTEM_TABLE* mmst = Partition().Mmst();
  FailingCopies::real = mmst->MmAllocatePool;
  FailingCopies::failingSize = codes.size() + 1;
  mmst->MmAllocatePool = FailingCopies::Allocate;
  EXPECT_EQ(Set("PlatformLangCodes", BS_RT, codes, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  mmst->MmAllocatePool = FailingCopies::real;

  const var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  ASSERT_NE(state->PlatformLang, nullptr);
  EXPECT_GT(state->PlatformLangSize, state->PlatformLangCodesSize);
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text(longTag, true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text(longTag, true));
}

// Without authenticated support the caller's write goes to the store with the position the front
// end found, so that position has to be found again after the derived write.
TEST_F(LanguageSyncFixture, TheCallersWriteFollowsADerivedWriteThatCompactedThePlainStore) {
  Shutdown();
  FormatVolume(store_, /*authFormat=*/false);
  Boot();
  ASSERT_FALSE(var::CurrentVarState()->AuthSupport);
  const size_t header = 32;
  // What the records take on the medium, deleted ones included: the store's end.
  auto onMedium = [] { return var::CurrentVarState()->NvEnd - var::STORE_HEADER_SIZE; };
  WriteCodes();
  // A deleted record ahead of the language variables: the compaction moves them.
  ASSERT_EQ(Set("Early", NV_BS_RT, Bytes(200, 0xE1)), EFI_SUCCESS);
  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("fr", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_EQ(Set("Early", NV_BS_RT, {}), EFI_SUCCESS);
  // Deleted records fill the medium until the derived "Lang" (48 bytes) no longer fits behind
  // them: writing it compacts the store.
  const size_t area = 0x3F9C;
  const size_t churnOverhead = header + 12;
  for (uint8_t round = 1; area - onMedium() > 4000 + churnOverhead + 400; ++round) {
    ASSERT_EQ(Set("Churn", NV_BS_RT, Bytes(4000, round)), EFI_SUCCESS);
  }
  const size_t lastChurn = area - onMedium() - 40;
  ASSERT_EQ(Set("Churn", NV_BS_RT, Bytes(lastChurn - churnOverhead, 0xC5)), EFI_SUCCESS);
  ASSERT_EQ(area - onMedium(), 40u);

  ASSERT_EQ(Set("PlatformLang", NV_BS_RT, Text("en", true), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ASSERT_LT(onMedium(), area / 2) << "the store was compacted";
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "before a reboot" : "after a reboot");
    EXPECT_EQ(Get("PlatformLang", EFI_GLOBAL_VARIABLE), Text("en", true));
    EXPECT_EQ(Get("Lang", EFI_GLOBAL_VARIABLE), Text("eng", true));
    EXPECT_EQ(Get("Churn"), Bytes(lastChurn - churnOverhead, 0xC5));
    int listed = 0;
    for (const platform::VarName& n : TestVariables()) listed += n.Name == u"PlatformLang";
    EXPECT_EQ(listed, 1);
    Reboot();
  }
}


// Slot 3 of MM_VARIABLE_PROTOCOL is the trusted door: it passes the read-only mark that refuses
// the normal world.
TEST_F(VarServiceTest, MmSideSetVariableIsTrustedAndTheWireIsNot) {
  SignalEndOfDxe();
  EXPECT_EQ(Set("VarErrorFlag", NV_BS_RT, {0xFE}, VAR_ERROR_FLAG_GUID), EFI_WRITE_PROTECTED);
  VOID* interface = nullptr;
  ASSERT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* protocol = static_cast<MM_VARIABLE_PROTOCOL*>(interface);
  UINT8 value = 0xFE;
  EFI_GUID guid = VAR_ERROR_FLAG_GUID;
  char16_t name[] = u"VarErrorFlag";
  EXPECT_EQ(protocol->SetVariable(name, &guid, NV_BS_RT, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFE});
  EXPECT_EQ(Set("VarErrorFlag", NV_BS_RT, {0xFF}, VAR_ERROR_FLAG_GUID), EFI_WRITE_PROTECTED)
      << "the trusted mark does not outlive its call";

  // The same handle carries the check protocol.
  EXPECT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VAR_CHECK_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
}

}  // namespace
}  // namespace vartest

namespace vartest {
namespace {

// The descriptor and size rules of authenticated requests, with authenticated support switched on
// as the authenticated layer's start-up will switch it on.
class AuthenticatedFrontEnd : public VarServiceTest {
 protected:
  void SetUp() override {
    VarServiceTest::SetUp();
    var::CurrentVarState()->AuthSupport = TRUE;
  }
  // A time-based request: EFI_TIME, then a certificate of dwLength bytes, then the payload.
  static Bytes TimeBased(uint32_t certificateLength, size_t payload) {
    Bytes data(16 + certificateLength + payload, 0);
    common::WriteLe32(data.data() + 16, certificateLength);
    return data;
  }
};

TEST_F(AuthenticatedFrontEnd, DescriptorRules) {
  const uint32_t timeBased = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const uint32_t countBased = NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  Bytes tooLong = TimeBased(24, 8);
  common::WriteLe32(tooLong.data() + 16, 24 + 8 + 1);  // one byte more than the data holds
  struct Case {
    const char* label;
    uint32_t attributes;
    Bytes data;
    EFI_STATUS expected;
    const char* name = "Signed";
    EFI_GUID guid = kVendor;
  } cases[] = {
      {"39 bytes", timeBased, Bytes(39, 0), EFI_SECURITY_VIOLATION},
      // Of a count-based descriptor's size, and on the platform key, whose writes take their own
      // path: the attribute rules come first.
      {"both kinds, count-based size", timeBased | countBased, Bytes(0x230, 0), EFI_UNSUPPORTED},
      {"both kinds on PK", timeBased | countBased, Bytes(0x230, 0), EFI_UNSUPPORTED, "PK", EFI_GLOBAL_VARIABLE},
      {"count-based on PK", countBased, Bytes(100, 0), EFI_UNSUPPORTED, "PK", EFI_GLOBAL_VARIABLE},
      {"certificate shorter than its header", timeBased, TimeBased(23, 1), EFI_SECURITY_VIOLATION},
      {"certificate beyond the data", timeBased, tooLong, EFI_SECURITY_VIOLATION},
      {"count-based of the wrong size", countBased, Bytes(0x22F, 0), EFI_UNSUPPORTED},
      {"both kinds", timeBased | countBased, Bytes(64, 0), EFI_UNSUPPORTED},
      {"hardware-error record without authentication", NV_BS_RT | 0x8, Bytes(4, 0), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(c.name, c.attributes, c.data, c.guid), c.expected) << c.label;
  EXPECT_EQ(NvRecords().size(), 0u);
}

// Over the wire such a request would pass the message's payload ceiling, so it comes through the
// MM-side interface.
TEST_F(AuthenticatedFrontEnd, TheLimitCountsThePayloadWithoutTheDescriptor) {
  VOID* interface = nullptr;
  ASSERT_EQ(Partition().Mmst()->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* protocol = static_cast<MM_VARIABLE_PROTOCOL*>(interface);
  const uint32_t timeBased = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const size_t limit = 0x2800 - 60 - 16;  // name "Sixteen": 16 bytes
  char16_t name[] = u"Sixteen";
  EFI_GUID guid = kVendor;
  Bytes over = TimeBased(100, limit + 1);
  Bytes at = TimeBased(100, limit);
  EXPECT_EQ(protocol->SetVariable(name, &guid, timeBased, over.size(), over.data()), EFI_INVALID_PARAMETER);
  EXPECT_NE(protocol->SetVariable(name, &guid, timeBased, at.size(), at.data()), EFI_INVALID_PARAMETER);
  // A certificate of no bytes is refused as such, before the size of what follows it is counted.
  Bytes empty = TimeBased(0, limit + 100);
  EXPECT_EQ(protocol->SetVariable(name, &guid, timeBased, empty.size(), empty.data()), EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace vartest

/*
 * Writes signature lists through var::WriteWithTimeStamp into a fake store and checks what reaches
 * the store's update call. An append to an existing key database should arrive without the
 * signatures already stored, while other writes should arrive byte for byte. A fixture test puts
 * the old value in place, calls Write and then inspects the recorded update; the fixture keeps the
 * buffers those calls point into. The last test calls var::DropStoredSignatures directly, to reach
 * inputs and scratch sizes that are easier to set by hand.
 */
#include <gtest/gtest.h>

#include "authvar/signature_list.h"
#include "fake_auth_store.h"
#include "guids.h"
#include "support/auth_payloads.h"

namespace authtest {
namespace {

constexpr UINT32 kAuthNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                           EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Stored values are set up with kAuthNv, because the append bit describes a write and not the
// variable. Tests expect the bit to survive into the update, so the filter must not turn an append
// into a replacement.
constexpr UINT32 kAppend = kAuthNv | EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kOtherOwner = {0x99999999, 0x8888, 0x7777, {6, 6, 6, 6, 6, 6, 6, 6}};

class AppendMerge : public ::testing::Test {
 protected:
  // Writes Payload to Name/Guid as WriteWithTimeStamp does and returns the status.
  EFI_STATUS Write(std::u16string name, EFI_GUID guid, Bytes payload, UINT32 attributes) {
    // Kept in a member because the write gets a mutable pointer and the filter shortens the
    // payload in place; the caller's own copy stays intact for comparison.
    payload_ = std::move(payload);
    return var::WriteWithTimeStamp(store_.Services(), name.data(), &guid, payload_.data(), payload_.size(), attributes,
                                   &time_);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Callers assert a
  // successful Write first, so that an update is there to return.
  const FakeAuthStore::UpdateCall& OnlyUpdate() {
    EXPECT_EQ(store_.Updates().size(), 1u);
    return store_.Updates().front();
  }

  FakeAuthStore store_;
  Bytes payload_;
  EFI_TIME time_ = TimeStamp(2030, 6, 1);
};

TEST_F(AppendMerge, DropsSignaturesTheDatabaseAlreadyHolds) {
  Bytes cert = Key("db").der;
  // Stored are A and B, the append brings B and C. B goes, and the appended list shrinks from 28 +
  // 2 * 48 = 124 bytes to 28 + 48 = 76.
  store_.Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv,
             Concat({X509List({cert}), Sha256List({FilledHash(0xA), FilledHash(0xB)})}));
  ASSERT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Sha256List({FilledHash(0xB), FilledHash(0xC)}), kAppend),
            EFI_SUCCESS);
  const auto& update = OnlyUpdate();
  EXPECT_EQ(update.data, Sha256List({FilledHash(0xC)}));  // SignatureListSize counts one signature
  EXPECT_EQ(update.attributes, kAppend);
  // Compares addresses, not contents: the caller's time stamp is handed on rather than a copy of
  // it.
  EXPECT_EQ(update.timeStamp, &time_);
  // The remaining signature stays in a list of its own behind the old value; it is not folded into
  // the stored SHA-256 list.
  EXPECT_EQ(store_.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID)->data,
            Concat({X509List({cert}), Sha256List({FilledHash(0xA), FilledHash(0xB)}), Sha256List({FilledHash(0xC)})}));
}

TEST_F(AppendMerge, OnlyKnownSignaturesAppendNothing) {
  // The append brings the same two lists in the opposite order, so a match must not depend on
  // where a list stands in the value.
  Bytes stored = Concat({X509List({Key("kek").der}), Sha256List({FilledHash(1)})});
  store_.Put(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNv, stored);
  ASSERT_EQ(Write(u"KEK", EFI_GLOBAL_VARIABLE, Concat({Sha256List({FilledHash(1)}), X509List({Key("kek").der})}),
                  kAppend),
            EFI_SUCCESS);
  // An update is still issued, with no data. The append bit checked next matters here: without it,
  // a write of no data would delete the variable.
  EXPECT_TRUE(OnlyUpdate().data.empty());
  EXPECT_EQ(OnlyUpdate().attributes, kAppend);
  EXPECT_EQ(store_.Get(u"KEK", EFI_GLOBAL_VARIABLE)->data, stored);
}

TEST_F(AppendMerge, ASignatureMatchesOnlyInAListOfTheSameTypeAndSize) {
  Bytes hash = FilledHash(5);
  // Each stored list agrees with the payload in one respect only. The first has the SHA-256 type
  // but 64-byte signatures, 16 owner + 32 digest + 16 zeros; the second has 48-byte signatures but
  // another type. Comparing bytes without both checks would drop the hash wrongly.
  store_.Put(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv,
             Concat({SignatureList(EFI_CERT_SHA256_GUID, 48 + 16, {SignatureEntry(kTestOwner, Concat({hash, Bytes(16)}))}),
                     SignatureList(EFI_CERT_X509_SHA256_GUID, 48, {SignatureEntry(kTestOwner, hash)})}));
  Bytes payload = Concat({Sha256List({hash}),                               // other lists' type or size differ
                          Sha256List({FilledHash(6)}, kOtherOwner),         // new
                          Sha256List({hash, FilledHash(6)}, kOtherOwner)});  // the owner is part of a signature
  ASSERT_EQ(Write(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, payload, kAppend), EFI_SUCCESS);
  // The payload holds FilledHash(6) under kOtherOwner twice, and both stay: signatures are
  // compared with the stored value, not with each other.
  EXPECT_EQ(OnlyUpdate().data, payload);
}

TEST_F(AppendMerge, EmptiedListsVanishAndKeptListsShrink) {
  store_.Put(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv, Sha256List({FilledHash(1), FilledHash(2)}));
  Bytes cert = Key("db").der;
  // With 1 and 2 stored, the first list loses both entries and disappears, header included. The
  // last goes from 3, 1, 4, 2 to 3, 4, so survivors keep their order and close the gaps, and the
  // certificate list between them is moved forward whole.
  Bytes payload = Concat({Sha256List({FilledHash(2), FilledHash(1)}), X509List({cert}),
                          Sha256List({FilledHash(3), FilledHash(1), FilledHash(4), FilledHash(2)})});
  ASSERT_EQ(Write(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, payload, kAppend), EFI_SUCCESS);
  EXPECT_EQ(OnlyUpdate().data, Concat({X509List({cert}), Sha256List({FilledHash(3), FilledHash(4)})}));
}

// One write that must not be filtered. The stored flag tells whether the variable exists before
// the write.
struct UnfilteredCase {
  const char* what;
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  bool stored;
};

TEST_F(AppendMerge, OtherWritesPassUnchanged) {
  const UnfilteredCase cases[] = {
      {"private authenticated variable", u"MyVar", kTestOwner, kAppend, true},
      {"PK", u"PK", EFI_GLOBAL_VARIABLE, kAppend, true},
      {"db under another GUID", u"db", EFI_GLOBAL_VARIABLE, kAppend, true},
      {"db without the append bit", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv, true},
      {"db that does not exist yet", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAppend, false},
  };
  // Used both as the stored value and as the payload, so a filter that ran by mistake would leave
  // nothing and the data comparison would fail.
  Bytes value = Sha256List({FilledHash(1), FilledHash(2)});
  for (const UnfilteredCase& c : cases) {
    // A new store for each row keeps the update count at one and stops a variable from an earlier
    // row showing up in a later one.
    FakeAuthStore store;
    if (c.stored) store.Put(c.name, c.guid, kAuthNv, value);
    Bytes payload = value;
    std::u16string name = c.name;
    EFI_GUID guid = c.guid;
    ASSERT_EQ(var::WriteWithTimeStamp(store.Services(), name.data(), &guid, payload.data(), payload.size(),
                                      c.attributes, &time_),
              EFI_SUCCESS)
        << c.what;
    ASSERT_EQ(store.Updates().size(), 1u) << c.what;
    EXPECT_EQ(store.Updates()[0].data, value) << c.what;
    EXPECT_EQ(store.Updates()[0].attributes, c.attributes) << c.what;
  }
}

TEST_F(AppendMerge, WithoutScratchThePayloadIsAppendedAsItCame) {
  Bytes value = Sha256List({FilledHash(1)});
  store_.Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNv, value);
  // The payload equals the stored value, so filtering would have emptied it. Lack of scratch
  // memory costs the filtering but not the write, which still succeeds.
  store_.WithdrawScratch();
  ASSERT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, value, kAppend), EFI_SUCCESS);
  EXPECT_EQ(OnlyUpdate().data, value);
}

TEST_F(AppendMerge, UpdateStatusIsPassedThrough) {
  // Both failing writes carry no append bit: one goes to a key database, the other to an unrelated
  // variable with no data. The store's status must come back unaltered from each.
  store_.FailUpdatesWith(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Sha256List({FilledHash(1)}), kAuthNv), EFI_OUT_OF_RESOURCES);
  store_.FailUpdatesWith(EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"Other", kTestOwner, {}, kAuthNv), EFI_WRITE_PROTECTED);
}

TEST(DropStoredSignatures, BytesItCannotReadAsListsAreKept) {
  Bytes stored = Sha256List({FilledHash(1)});
  Bytes uncountable = Sha256List({FilledHash(1)});
  // Offset 24 follows the 16-byte type and two 4-byte sizes. Clearing the low byte of 48 makes the
  // field zero, so this list is kept although its hash is stored.
  uncountable[24] = 0;  // SignatureSize 0: no signature can be told apart
  Bytes payload = Concat({Sha256List({FilledHash(1), FilledHash(2)}), uncountable, Bytes{1, 2, 3}});
  Bytes scratch(payload.size());
  // The payload is rewritten in place and the new length returned. Here 124 + 76 + 3 = 203 bytes
  // lose one 48-byte signature, leaving 155; bytes past that length are no longer meaningful.
  UINTN size = var::DropStoredSignatures(stored.data(), stored.size(), payload.data(), payload.size(), scratch.data(),
                                         scratch.size());
  Bytes merged(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
  EXPECT_EQ(merged, Concat({Sha256List({FilledHash(2)}), uncountable, Bytes{1, 2, 3}}));
  // A scratch area smaller than the payload leaves it alone.
  Bytes again = Sha256List({FilledHash(1)});
  // The payload is 76 bytes and the scratch size given is 75. The buffer behind it is larger, so
  // it is the stated size that decides.
  EXPECT_EQ(var::DropStoredSignatures(stored.data(), stored.size(), again.data(), again.size(), scratch.data(),
                                      again.size() - 1),
            again.size());
  EXPECT_EQ(again, Sha256List({FilledHash(1)}));
}

}  // namespace
}  // namespace authtest

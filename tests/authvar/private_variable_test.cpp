// Private time-based authenticated variables and the certificate databases that bind each of them
// to the signer that created it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "auth_layer_fixture.h"
#include "authvar/cert_db.h"
#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/le.h"
#include "efi_signature.h"

namespace authtest {
namespace {

// The same authenticated attributes without the non-volatile bit; that bit decides whether a
// binding goes to certdb or certdbv.
constexpr UINT32 kAuthVolatile = kAuthNv & ~EFI_VARIABLE_NON_VOLATILE;

Bytes Le32(UINT32 v) { return {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)}; }

// Two bytes for each code unit, low byte first and no terminator, as names are stored in a
// database entry: u"Foo" gives 6 bytes.
Bytes NameBytes(const std::u16string& name) {
  Bytes out;
  for (char16_t c : name) {
    out.push_back(UINT8(c));
    out.push_back(UINT8(c >> 8));
  }
  return out;
}

// One CERT_DB_ENTRY; EntrySize as given, or the consistent one.
Bytes Entry(const EFI_GUID& guid, const std::u16string& name, const Bytes& certData, long entrySize = -1) {
  // The fixed part is 28 bytes: a 16-byte GUID and three 4-byte sizes. u"Foo" with a 32-byte
  // digest makes 28 + 6 + 32 = 66. Any entrySize from 0 up is written as given, which is how the
  // damaged entries are built; the name size counts code units, not bytes.
  UINT32 size = entrySize >= 0 ? UINT32(entrySize) : UINT32(28 + 2 * name.size() + certData.size());
  return Concat({GuidBytes(guid), Le32(size), Le32(UINT32(name.size())), Le32(UINT32(certData.size())),
                 NameBytes(name), certData});
}
// ListSize includes its own 4 bytes, so no entries give 4 and one entry of 66 bytes gives 70.
Bytes Database(const std::vector<Bytes>& entries) {
  Bytes body = Concat({});
  for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
  return Concat({Le32(UINT32(4 + body.size())), body});
}

// Starts the layer on a fresh store before each test, so both certificate databases exist, empty,
// and the helpers can dereference what Get returns.
class PrivateVariables : public AuthLayerTest {
 protected:
  void SetUp() override {
    AuthLayerTest::SetUp();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  Bytes CertDb() const { return store_.Get(u"certdb", CERT_DB_GUID)->data; }
  UINT32 EntryCount(const std::u16string& db) const {
    const Bytes& value = store_.Get(db, CERT_DB_GUID)->data;
    UINT32 count = 0;
    // Steps from entry to entry by the EntrySize at offset 16, right after the GUID, and stops
    // when fewer than 28 bytes remain. It needs a well-formed database: an EntrySize of 0 would
    // keep it on the same entry.
    for (UINTN offset = 4; offset + 28 <= value.size(); offset += common::ReadLe32(value.data() + offset + 16)) ++count;
    return count;
  }
};

// The signer's certificate stack of a signed update, as the binding of a private variable holds it.
bool SignerStackOf(const Bytes& update, Bytes* out) {
  const UINT32 dwLength = common::ReadLe32(update.data() + AUTH2_CERT_LENGTH_OFFSET);
  UINT8* stack = nullptr;
  UINTN stackSize = 0;
  UINT8* first = nullptr;
  UINTN firstSize = 0;
  if (!var::GetSignerCertificates(update.data() + AUTH2_CERT_DATA_OFFSET, dwLength - 24, &stack, &stackSize, &first,
                                  &firstSize)) {
    return false;
  }
  out->assign(stack, stack + stackSize);
  var::CryptoFree(stack);
  var::CryptoFree(first);
  return true;
}

TEST_F(PrivateVariables, BoundToTheirCreator) {
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1, 2, 3}, "db"), EFI_SUCCESS);
  // List size, fixed part, three code units and 32 bytes, 70 in all: the binding holds a digest of
  // the signer and not its certificate.
  EXPECT_EQ(CertDb().size(), 4u + 28 + 6 + 32);
  // Another signer with a valid signature of its own is refused, whatever the stamp.
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {4}, "other"), EFI_SECURITY_VIOLATION);
  // Replacing, appending and deleting are each tried, because all three must check the binding
  // before they touch the variable.
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthAppend, TimeStamp(2031), {4}, "other"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {}, "other"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(store_.Get(u"Foo", kVendor)->data, (Bytes{1, 2, 3}));

  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {5}, "db"), EFI_SUCCESS);
  // An append is accepted with the same stamp as the write before it; only its signer has to
  // match.
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthAppend, TimeStamp(2031), {6}, "db"), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"Foo", kVendor)->data, (Bytes{5, 6}));
  EXPECT_EQ(EntryCount(u"certdb"), 1u);

  // A signed deletion removes the binding, and the name is free for anyone again.
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2032), {}, "db"), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"Foo", kVendor), nullptr);
  EXPECT_EQ(CertDb(), Database({}));
  // The stamp of 2020 is older than any used before and still passes, because the stored stamp
  // went away with the variable.
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2020), {7}, "other"), EFI_SUCCESS);
}

TEST_F(PrivateVariables, TheSameCommonNameWithAnotherCertificateIsAnotherSigner) {
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  // dbtwin carries db's subject, so only its TBSCertificate tells the two apart.
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {2}, "dbtwin"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(store_.Get(u"Foo", kVendor)->data, Bytes{1});
}

// Without the non-volatile bit the binding goes to certdbv, whose attributes 0x26 lack that bit
// too. The signer check then works as it does for certdb.
TEST_F(PrivateVariables, VolatileOnesAreBoundInCertdbv) {
  ASSERT_EQ(SetSigned(u"Bar", kVendor, kAuthVolatile, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  EXPECT_EQ(EntryCount(u"certdbv"), 1u);
  EXPECT_EQ(EntryCount(u"certdb"), 0u);
  EXPECT_EQ(store_.Get(u"certdbv", CERT_DB_GUID)->attributes, 0x26u);
  EXPECT_EQ(SetSigned(u"Bar", kVendor, kAuthVolatile, TimeStamp(2031), {2}, "other"), EFI_SECURITY_VIOLATION);
  // Its deletion rewrites certdbv as the volatile database it is.
  ASSERT_EQ(SetSigned(u"Bar", kVendor, kAuthVolatile, TimeStamp(2032), {}, "db"), EFI_SUCCESS);
  EXPECT_EQ(EntryCount(u"certdbv"), 0u);
  EXPECT_EQ(store_.Get(u"certdbv", CERT_DB_GUID)->attributes, 0x26u);
}

// A binding is found by name and GUID together, and the whole name has to match, so Foo under two
// GUIDs and FooBar make three entries.
TEST_F(PrivateVariables, SameNameUnderTwoGuidsHasTwoBindings) {
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  ASSERT_EQ(SetSigned(u"Foo", kOtherVendor, kAuthNv, TimeStamp(2030), {1}, "other"), EFI_SUCCESS);
  ASSERT_EQ(SetSigned(u"FooBar", kVendor, kAuthNv, TimeStamp(2030), {1}, "other"), EFI_SUCCESS);
  EXPECT_EQ(EntryCount(u"certdb"), 3u);
  // Removes the entry that was created first, so the two behind it have to be kept intact when the
  // database is rewritten.
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {}, "db"), EFI_SUCCESS);
  EXPECT_EQ(EntryCount(u"certdb"), 2u);
  // The other two are still bound to their own signers.
  EXPECT_EQ(SetSigned(u"Foo", kOtherVendor, kAuthNv, TimeStamp(2031), {2}, "db"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SetSigned(u"Foo", kOtherVendor, kAuthNv, TimeStamp(2031), {2}, "other"), EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"FooBar", kVendor, kAuthNv, TimeStamp(2031), {2}, "db"), EFI_SECURITY_VIOLATION);
}

TEST_F(PrivateVariables, UnsignedDeletionNeedsPresence) {
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  // A deletion request, since its payload is empty, with 64 filler bytes where the signature
  // belongs. The same bytes are refused without presence and accepted with it.
  Bytes badSignature = AuthenticatedRequest(TimeStamp(2031), Bytes(64, 0x30), {});
  EXPECT_EQ(Set(u"Foo", kVendor, kAuthNv, badSignature), EFI_SECURITY_VIOLATION);
  // A plain request cannot remove it, nor can the count-based attribute create anything.
  EXPECT_EQ(Set(u"Foo", kVendor, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Count", kVendor, 0x17, Bytes(560, 0)), EFI_UNSUPPORTED);
  ASSERT_NE(store_.Get(u"Foo", kVendor), nullptr);

  SetPresence(true);
  // Presence deletes only what the request names with its stored attributes.
  EXPECT_EQ(Set(u"Foo", kVendor, kAuthNv | EFI_VARIABLE_APPEND_WRITE, badSignature), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(u"Foo", kVendor, kAuthNv, badSignature), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"Foo", kVendor), nullptr);
  // Deletion by presence removes the binding as well; otherwise the name could not be created
  // again.
  EXPECT_EQ(CertDb(), Database({}));
}

TEST_F(PrivateVariables, AFullDatabaseRefusesACreation) {
  // An entry under another GUID that leaves less room than the new entry needs (28 + 6 + 32).
  UINT32 maxCertDb = 10180 - 16;
  // The limit is 10164 and the filler 10066 bytes, so the database takes 4 + 28 + 2 + 10066 =
  // 10100 and leaves 64. Foo needs 66 and is refused, while Fo needs 28 + 4 + 32 = 64 and fills it
  // to the last byte.
  Bytes filler(maxCertDb - 4 - 28 - 2 - 64, 0xAB);
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, Database({Entry(kOtherVendor, u"X", filler)}));
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(store_.Get(u"Foo", kVendor), nullptr);
  // One code unit less fits exactly.
  EXPECT_EQ(SetSigned(u"Fo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  EXPECT_EQ(CertDb().size(), maxCertDb);
}

TEST_F(PrivateVariables, AWholeSignerStackInTheBindingAuthorisesThatSigner) {
  Bytes update = Signed(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {2}, "db");
  Bytes stackBytes;
  ASSERT_TRUE(SignerStackOf(update, &stackBytes));
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, Database({Entry(kVendor, u"Foo", stackBytes)}));
  store_.Put(u"Foo", kVendor, kAuthNv, {1});
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {2}, "other"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Foo", kVendor, kAuthNv, update), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"Foo", kVendor)->data, Bytes{2});
}

// The binding must hold that signer exactly: the stack with bytes after it, or a digest that
// agrees with the signer's only in its first half, binds someone else.
TEST_F(PrivateVariables, ABindingThatOnlyBeginsLikeTheSignerDoesNotAuthoriseIt) {
  ASSERT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
  const Bytes db = CertDb();
  Bytes halfDigest(db.end() - 32, db.end());
  for (size_t i = 16; i < 32; ++i) halfDigest[i] ^= 0x5A;

  Bytes update = Signed(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {2}, "db");
  Bytes longStack;
  ASSERT_TRUE(SignerStackOf(update, &longStack));
  longStack.push_back(0x00);

  struct Case {
    const char* what;
    Bytes certData;
  } cases[] = {{"the stack and a byte more", longStack}, {"a digest equal in its first 16 bytes", halfDigest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.Put(u"certdb", CERT_DB_GUID, 0x27, Database({Entry(kVendor, u"Foo", c.certData)}));
    store_.Put(u"Foo", kVendor, kAuthNv, {1});
    EXPECT_EQ(Set(u"Foo", kVendor, kAuthNv, update), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(store_.Get(u"Foo", kVendor)->data, Bytes{1});
  }
}

// The binding is written before the variable, so a failing variable write leaves a binding without
// a variable. Creating Foo again is then refused even for the same signer, until the next Start
// drops the orphan.
TEST_F(PrivateVariables, ABindingLeftByAFailedWriteIsRemovedAtTheNextStart) {
  store_.FailUpdatesOf(u"Foo", EFI_DEVICE_ERROR);
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_DEVICE_ERROR);
  store_.FailUpdatesOf(u"", EFI_SUCCESS);
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(CertDb(), Database({}));
  EXPECT_EQ(SetSigned(u"Foo", kVendor, kAuthNv, TimeStamp(2030), {1}, "db"), EFI_SUCCESS);
}

using CertificateDatabase = AuthLayerTest;

TEST_F(CertificateDatabase, LookupChecksEverySize) {
  const Bytes digest(32, 0xCD);
  const Bytes foo = Entry(kVendor, u"Foo", digest);
  struct Case {
    const char* what;
    Bytes db;
    EFI_STATUS status;
    UINTN entryOffset;
  };
  // Offsets count from the start of the value, list size included: the entry behind one of 66
  // bytes lies at 70. In the row where the sizes disagree, EntrySize says 68 while the parts add
  // up to 66.
  const Case cases[] = {
      {"found after an entry of another GUID", Database({Entry(kOtherVendor, u"Foo", digest), foo}), EFI_SUCCESS,
       4 + 66},
      {"a prefix does not match", Database({Entry(kVendor, u"FooBar", digest)}), EFI_NOT_FOUND, 0},
      {"a longer name does not match", Database({Entry(kVendor, u"Fo", digest)}), EFI_NOT_FOUND, 0},
      {"ListSize other than the value's size", Concat({Le32(4 + 66), foo, Bytes{0}}), EFI_INVALID_PARAMETER, 0},
      {"EntrySize below 28", Database({Entry(kOtherVendor, u"", {}, 27), Bytes(1, 0)}), EFI_INVALID_PARAMETER, 0},
      {"EntrySize past the end", Database({Entry(kOtherVendor, u"A", digest, 200)}), EFI_INVALID_PARAMETER, 0},
      {"fixed part cut short", Database({Bytes(20, 0)}), EFI_INVALID_PARAMETER, 0},
      // Its EntrySize would lie past the value (an exact-size copy: a read there is an overflow).
      {"fixed part cut before its EntrySize", Database({Bytes(10, 0)}), EFI_INVALID_PARAMETER, 0},
      {"sizes of a matching GUID disagree", Database({Entry(kVendor, u"Foo", digest, 66 + 2), Bytes(2, 0)}),
       EFI_INVALID_PARAMETER, 0},
      {"empty", Database({}), EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    var::SIGNER_BINDING binding{};
    EXPECT_EQ(var::FindSignerBinding(u"Foo", &kVendor, c.db.data(), c.db.size(), &binding), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(binding.EntryOffset, c.entryOffset);
      EXPECT_EQ(binding.EntrySize, 66u);
      EXPECT_EQ(binding.CertDataSize, 32u);
      // For the entry at 70 this is 70 + 28 + 6 = 104, past the fixed part and the name.
      EXPECT_EQ(binding.CertDataOffset, c.entryOffset + 28 + 6);
    }
  }
  // Three bytes cannot even hold the list size. The size has to be checked before anything is
  // read.
  EXPECT_EQ(var::FindSignerBinding(u"Foo", &kVendor, foo.data(), 3, nullptr), EFI_INVALID_PARAMETER);
}

TEST(CertificateDatabaseLookup, AnEntryOfSizeZeroEndsTheWalk) {
  // Under another GUID it would otherwise be stepped over by nothing, for ever.
  const Bytes db = Database({Entry(kOtherVendor, u"", {}, 0), Bytes(24, 0)});
  // The lookup runs in a child process, because a walk that never ended would hang the whole
  // suite. In that case the alarm kills the child after 10 seconds and the expected exit code 0 is
  // missed. _Exit leaves without running the exit handlers inherited from the test program.
  EXPECT_EXIT(
      {
        alarm(10);
        std::_Exit(var::FindSignerBinding(u"Foo", &kVendor, db.data(), db.size(), nullptr) == EFI_INVALID_PARAMETER ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty database counts as success, since there is nothing to remove, but a database with
// entries and no match gives EFI_NOT_FOUND. The entry has the right name under another GUID, so
// both parts are compared.
TEST_F(CertificateDatabase, DeletionOnEmptyAndOnMissingEntries) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(var::DeleteSignerBinding(u"Foo", &kVendor, kAuthNv), EFI_SUCCESS);
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, Database({Entry(kOtherVendor, u"Foo", Bytes(32, 1))}));
  EXPECT_EQ(var::DeleteSignerBinding(u"Foo", &kVendor, kAuthNv), EFI_NOT_FOUND);
  EXPECT_EQ(var::DeleteSignerBinding(u"Foo", &kOtherVendor, kAuthNv), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"certdb", CERT_DB_GUID)->data, Database({}));
}

TEST_F(CertificateDatabase, StartRemovesOrphansAndNeverRetriesAFailingDeletion) {
  const Bytes digest(32, 0xEE);
  // Three of the four are orphans: Gone has no variable, Plain has one without authenticated
  // attributes, and the last Live has none under its GUID. Only Live under kVendor is backed by an
  // authenticated variable.
  Bytes db = Database({Entry(kVendor, u"Gone", digest), Entry(kVendor, u"Live", digest),
                       Entry(kVendor, u"Plain", digest), Entry(kOtherVendor, u"Live", digest)});
  store_.Put(u"Live", kVendor, kAuthNv, {1});
  store_.Put(u"Plain", kVendor, 0x07, {1});
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, db);
  // First with every write of certdb failing: each orphan is tried once, and the start goes on.
  store_.FailUpdatesOf(u"certdb", EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  // Three orphans make three attempts. A clean-up that began again from the top after a failure
  // would meet the same entry for ever, so it has to step past an entry it could not delete.
  EXPECT_EQ(store_.UpdatesOf(u"certdb"), 3u);
  EXPECT_EQ(store_.Get(u"certdb", CERT_DB_GUID)->data, db);
  EXPECT_EQ(store_.Get(u"certdbv", CERT_DB_GUID)->data, Database({}));

  store_.FailUpdatesOf(u"", EFI_SUCCESS);
  // With writes working again, this start removes the same three in one run, although the database
  // shrinks under the walk with each deletion.
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"certdb", CERT_DB_GUID)->data, Database({Entry(kVendor, u"Live", digest)}));
}

TEST_F(CertificateDatabase, TheStartUpCleanUpStopsAtAnEntryWhoseNameOverrunsIt) {
  // The first entry claims a name of 20 code units in an entry with room for 3: the clean-up
  // leaves the database alone from there, the orphan behind it included (a lookup under the
  // other GUID would still find that one).
  Bytes damaged = Entry(kOtherVendor, u"Foo", Bytes(32, 0xEE));
  // Offset 20 is the low byte of the name size, after the 16-byte GUID and the 4-byte EntrySize.
  // Twenty code units take 40 bytes, and 28 + 40 is already more than the entry's 66. EntrySize
  // itself is untouched, so the next entry could still be reached through it.
  damaged[20] = 20;
  const Bytes db = Database({damaged, Entry(kVendor, u"Gone", Bytes(32, 0xEE))});
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, db);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(store_.Get(u"certdb", CERT_DB_GUID)->data, db);
  EXPECT_EQ(store_.UpdatesOf(u"certdb"), 0u);
}

// The signer stack of a real signature, as GetSignerCertificates makes it: a count byte, then
// each certificate after its 4-byte length.
class SignerStacks : public PrivateVariables {
 protected:
  void SetUp() override {
    PrivateVariables::SetUp();
    Bytes update = Signed(u"Foo", kVendor, kAuthNv, TimeStamp(2031), {2}, "db");
    UINT32 dwLength = common::ReadLe32(update.data() + AUTH2_CERT_LENGTH_OFFSET);
    UINT8* stack = nullptr;
    UINTN stackSize = 0;
    UINT8* first = nullptr;
    UINTN firstSize = 0;
    ASSERT_TRUE(var::GetSignerCertificates(update.data() + AUTH2_CERT_DATA_OFFSET, dwLength - 24, &stack, &stackSize,
                                           &first, &firstSize));
    // Copied into vectors so that the two pool blocks can be returned at once and the tests can
    // alter the stack freely.
    stack_.assign(stack, stack + stackSize);
    first_.assign(first, first + firstSize);
    var::CryptoFree(stack);
    var::CryptoFree(first);
  }
  // Hands over the given stack with the untouched first certificate, so whatever the result, only
  // the stack can have caused it.
  bool Insert(const std::u16string& name, const Bytes& stack) {
    Bytes exact = stack;  // exact size: a read past it is an overflow in the sanitizer build
    return var::InsertSignerBinding(name.c_str(), &kVendor, kAuthNv, exact.data(), exact.size(), first_.data(),
                                    first_.size());
  }
  Bytes stack_;
  Bytes first_;
};

TEST_F(SignerStacks, TheTopCertificateMustLieInsideTheStack) {
  const UINT32 topLength = common::ReadLe32(stack_.data() + 1);
  ASSERT_EQ(stack_[0], 1u);
  // The single certificate fills the stack apart from the count byte and its own 4-byte length.
  ASSERT_EQ(topLength, stack_.size() - 5);
  for (UINT32 over : {1u, 4u, 5u}) {
    Bytes stretched = stack_;
    // Only the length changes, not the buffer. With a stack of 805 bytes the true length is 800,
    // and a claimed 801 would end one byte outside it.
    common::WriteLe32(stretched.data() + 1, topLength + over);
    EXPECT_FALSE(Insert(u"Stretched", stretched)) << "length " << over << " past the stack";
  }
  // A refused insertion must leave the database as it was, with no partly written entry.
  EXPECT_EQ(CertDb(), Database({}));
  EXPECT_TRUE(Insert(u"Exact", stack_)) << "a top certificate that ends with the stack";
  EXPECT_EQ(EntryCount(u"certdb"), 1u);
}

TEST_F(SignerStacks, AMalformedDatabaseTakesNoNewEntry) {
  // The list size says 70 while the value has 71 bytes. The entry inside is sound, so that
  // mismatch alone has to stop the insertion, and the database is neither repaired nor replaced.
  const Bytes malformed = Concat({Le32(4 + 66), Entry(kOtherVendor, u"Foo", Bytes(32, 1)), Bytes{0}});
  store_.Put(u"certdb", CERT_DB_GUID, 0x27, malformed);
  EXPECT_FALSE(Insert(u"New", stack_));
  EXPECT_EQ(CertDb(), malformed);
}

}  // namespace
}  // namespace authtest

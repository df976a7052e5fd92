/*
 * Exercises the PKCS#7 side of the authenticated-variable layer with signatures made on the spot.
 * SignDetached signs kContent, either as bare SignedData or inside a ContentInfo, and the result
 * goes to the functions that wrap it, verify it against one trusted certificate or pull out the
 * signers' certificates. Buffers these functions hand out come from the crypto pool, and the test
 * must return them with CryptoFree, because the fixture checks the pool for leftovers. Several
 * tests make pool allocations fail with FailFrom and turn that off again with -1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/le.h"
#include "crypto_fixture.h"
#include "support/signing.h"
#include "support/test_keys.h"

namespace authtest {
namespace {

using Pkcs7 = CryptoLayerTest;

// Twelve letters and a space are followed by a zero byte and three more, so code that treated the
// content as a C string would cover 12 of its 16 bytes.
const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's', 0, 1, 2, 0xFF};

Bytes Sign(std::vector<const TestKey*> signers, SignedDataForm form = SignedDataForm::Bare) {
  SignOptions options;
  options.signers = std::move(signers);
  options.form = form;
  return SignDetached(kContent, options);
}

// An empty vector may pass a null pointer with size 0, so the truncation to nothing further down
// also covers that input.
bool Verify(const Bytes& signedData, const Bytes& trusted, const Bytes& content = kContent) {
  return var::VerifySignedData(signedData.data(), signedData.size(), trusted.data(), trusted.size(), content.data(),
                               content.size());
}

// The prefix is 19 bytes: a 4-byte SEQUENCE header, the 11-byte signedData OID and a 4-byte header
// of the [0] element. The outer length counts what follows its own header, the inner one only the
// SignedData. For 1000 bare bytes the result has 1019 bytes, with lengths 1015 and 1000.
TEST_F(Pkcs7, BareSignedDataGetsTheContentInfoPrefix) {
  Bytes bare = Sign({&Key("pk")});
  const UINT8* wrapped = nullptr;
  UINTN wrappedSize = 0;
  // Preset to the opposite of the expected result, so the check fails if the function never sets
  // it.
  bool unchanged = true;
  ASSERT_TRUE(var::WrapSignedData(bare.data(), bare.size(), &wrapped, &wrappedSize, &unchanged));
  EXPECT_FALSE(unchanged);
  ASSERT_EQ(wrappedSize, bare.size() + 19);
  const UINT8 oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  EXPECT_EQ(wrapped[0], 0x30);
  EXPECT_EQ(wrapped[1], 0x82);
  EXPECT_EQ((wrapped[2] << 8) | wrapped[3], static_cast<int>(wrappedSize - 4));
  EXPECT_EQ(std::memcmp(wrapped + 4, oid, sizeof(oid)), 0);
  EXPECT_EQ(wrapped[15], 0xA0);
  EXPECT_EQ(wrapped[16], 0x82);
  EXPECT_EQ((wrapped[17] << 8) | wrapped[18], static_cast<int>(bare.size()));
  EXPECT_EQ(std::memcmp(wrapped + 19, bare.data(), bare.size()), 0);
  // The prefix is exactly what a ContentInfo of the same signature starts with.
  Bytes full = Sign({&Key("pk")}, SignedDataForm::ContentInfo);
  EXPECT_EQ(std::memcmp(wrapped, full.data(), 4), 0);
  // A wrapped result is a new pool block owned by the caller; the cast only removes the const of
  // the output type.
  var::CryptoFree(const_cast<UINT8*>(wrapped));
}

TEST_F(Pkcs7, ContentInfoIsUsedInPlace) {
  Bytes full = Sign({&Key("pk")}, SignedDataForm::ContentInfo);
  const UINT8* wrapped = nullptr;
  UINTN wrappedSize = 0;
  bool unchanged = false;
  ASSERT_TRUE(var::WrapSignedData(full.data(), full.size(), &wrapped, &wrappedSize, &unchanged));
  EXPECT_TRUE(unchanged);
  // The result is the input buffer itself, so it must not be passed to CryptoFree. The unchanged
  // flag is what tells a caller which of the two cases it has.
  EXPECT_EQ(wrapped, full.data());
  EXPECT_EQ(wrappedSize, full.size());
}

// The outer length is the bare size plus 15 and has to fit in two bytes, so the longest input is
// 65535 - 15 = 65520 bytes. The filler is no real SignedData: wrapping looks at the size and the
// start of the input, not at a complete structure.
TEST_F(Pkcs7, BareInputTooLongForTheTwoByteLengthsIsRefused) {
  Bytes longest(var::MAX_BARE_SIGNED_DATA, 0x30);
  const UINT8* wrapped = nullptr;
  UINTN wrappedSize = 0;
  bool unchanged = true;
  ASSERT_TRUE(var::WrapSignedData(longest.data(), longest.size(), &wrapped, &wrappedSize, &unchanged));
  EXPECT_EQ((wrapped[2] << 8) | wrapped[3], 0xFFFF);
  var::CryptoFree(const_cast<UINT8*>(wrapped));
  Bytes tooLong(var::MAX_BARE_SIGNED_DATA + 1, 0x30);
  EXPECT_FALSE(var::WrapSignedData(tooLong.data(), tooLong.size(), &wrapped, &wrappedSize, &unchanged));
}

struct VerifyCase {
  const char* what;
  std::vector<const char*> signers;
  std::vector<const char*> chain;  // certificates carried besides the signers'
  // When false, the signature carries only the certificates listed in chain.
  bool includeSignerCerts;
  SignedDataForm form;
  const char* trusted;
  bool verifies;
};

// Each row signs the same content and verifies it against a single anchor. The anchor may be the
// signer itself, an intermediate or the root, but the certificates between signer and anchor have
// to travel in the signature. Anchors outside their validity period are still accepted, a signer
// whose certificate is not carried fails even if it is the anchor, and one signer outside the
// anchor fails the whole signature.
TEST_F(Pkcs7, VerifiesAgainstTheTrustedCertificateOnly) {
  const VerifyCase cases[] = {
      {"bare SignedData", {"pk"}, {}, true, SignedDataForm::Bare, "pk", true},
      {"full ContentInfo", {"pk"}, {}, true, SignedDataForm::ContentInfo, "pk", true},
      {"another anchor", {"pk"}, {}, true, SignedDataForm::Bare, "kek", false},
      {"intermediate as anchor", {"leaf"}, {"intermediate"}, true, SignedDataForm::Bare, "intermediate", true},
      {"root through a carried intermediate", {"leaf"}, {"intermediate"}, true, SignedDataForm::Bare, "root", true},
      {"root without the intermediate", {"leaf"}, {}, true, SignedDataForm::Bare, "root", false},
      {"signer as its own anchor", {"leaf"}, {}, true, SignedDataForm::Bare, "leaf", true},
      {"expired anchor", {"expired"}, {}, true, SignedDataForm::Bare, "expired", true},
      {"anchor not yet valid", {"notyet"}, {}, true, SignedDataForm::ContentInfo, "notyet", true},
      {"signer not carried", {"pk"}, {}, false, SignedDataForm::Bare, "pk", false},
      {"signer carried only as anchor", {"leaf"}, {"intermediate"}, false, SignedDataForm::Bare, "leaf", false},
      {"second signer outside the anchor", {"pk", "kek"}, {}, true, SignedDataForm::Bare, "pk", false},
  };
  for (const VerifyCase& c : cases) {
    SignOptions options;
    for (const char* name : c.signers) options.signers.push_back(&Key(name));
    for (const char* name : c.chain) options.extraCerts.push_back(&Key(name));
    options.includeSignerCerts = c.includeSignerCerts;
    options.form = c.form;
    Bytes signedData = SignDetached(kContent, options);
    EXPECT_EQ(Verify(signedData, Key(c.trusted).der), c.verifies) << c.what;
  }
}

// Flipping the lowest bit of the last byte, 0xFF to 0xFE, and adding a zero byte must each break
// the signature, so both the value and the length of the content are covered.
TEST_F(Pkcs7, SignatureCoversTheContentExactly) {
  Bytes signedData = Sign({&Key("db")});
  ASSERT_TRUE(Verify(signedData, Key("db").der));
  Bytes changed = kContent;
  changed.back() ^= 1;
  EXPECT_FALSE(Verify(signedData, Key("db").der, changed));
  Bytes longer = kContent;
  longer.push_back(0);
  EXPECT_FALSE(Verify(signedData, Key("db").der, longer));
  SignOptions noAttributes;
  noAttributes.signers = {&Key("db")};
  // Without signed attributes the signature is made over the content's digest directly; with them
  // it is made over the attributes, which contain that digest. The two take different paths in
  // verification, so the changed content is tried on both.
  noAttributes.signedAttributes = false;
  Bytes direct = SignDetached(kContent, noAttributes);
  EXPECT_TRUE(Verify(direct, Key("db").der));
  EXPECT_FALSE(Verify(direct, Key("db").der, changed));
}

TEST_F(Pkcs7, OversizeLengthsAndMissingBuffersFailBeforeAnyParse) {
  // The buffers are small: a parse that trusted the lengths would read far outside them.
  Bytes signedData = Sign({&Key("pk")});
  const Bytes& cert = Key("pk").der;
  // This is 2147483648, one more than a signed 32-bit length can hold.
  const UINTN tooLong = 0x80000000;
  // Each call spoils one argument pair and leaves the others valid, so no refusal can be owed to a
  // different argument.
  EXPECT_FALSE(var::VerifySignedData(signedData.data(), signedData.size(), cert.data(), cert.size(), kContent.data(),
                                     tooLong));
  EXPECT_FALSE(var::VerifySignedData(signedData.data(), signedData.size(), cert.data(), tooLong, kContent.data(),
                                     kContent.size()));
  EXPECT_FALSE(var::VerifySignedData(signedData.data(), tooLong, cert.data(), cert.size(), kContent.data(),
                                     kContent.size()));
  EXPECT_FALSE(var::VerifySignedData(signedData.data(), signedData.size(), nullptr, 0, kContent.data(), kContent.size()));
  EXPECT_FALSE(var::VerifySignedData(signedData.data(), signedData.size(), cert.data(), cert.size(), nullptr, 0));
  EXPECT_FALSE(var::VerifySignedData(nullptr, 0, cert.data(), cert.size(), kContent.data(), kContent.size()));
}

TEST_F(Pkcs7, DamagedSignedDataFailsCleanly) {
  Bytes signedData = Sign({&Key("pk")});
  const Bytes& cert = Key("pk").der;
  // The cuts run from an empty input, through a lone tag byte, to a signature missing only its
  // last byte, where the encoded lengths promise one byte more than there is.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{17}, signedData.size() / 2, signedData.size() - 1}) {
    Bytes truncated(signedData.begin(), signedData.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(Verify(truncated, cert)) << "cut at " << cut;
  }
  Bytes flipped = signedData;
  flipped[flipped.size() - 10] ^= 0x40;  // inside the signature value
  EXPECT_FALSE(Verify(flipped, cert));
  Bytes badAnchor = cert;
  // Half a certificate still starts with a valid header, so the anchor fails on its length and not
  // on its first bytes.
  badAnchor.resize(badAnchor.size() / 2);
  EXPECT_FALSE(Verify(signedData, badAnchor));
}

TEST_F(Pkcs7, AnUnknownDigestAlgorithmFailsWithoutLeavingBlocksBehind) {
  // The set of digest algorithms comes first in SignedData: naming something that is no digest there makes
  // the library fail before any digest is set up. Every such request must give back all it took
  // (the fixture checks the pool), or repeating it would drain the pool.
  Bytes signedData = Sign({&Key("pk")});
  // The DER form of the SHA-256 object identifier, 2.16.840.1.101.3.4.2.1.
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // std::search returns the first match, which lies in the leading set of digest algorithms; later
  // mentions of SHA-256 stay as they are. Only the last two bytes are replaced, so the encoded
  // lengths remain right and the structure still parses.
  auto at = std::search(signedData.begin(), signedData.end(), sha256.begin(), sha256.end());
  ASSERT_NE(at, signedData.end());
  at[sha256.size() - 2] = 0x01;  // 2.16.840.1.101.3.4.1.27: a cipher, not a digest
  at[sha256.size() - 1] = 0x1B;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Verify(signedData, Key("pk").der));
}

TEST_F(Pkcs7, NoPoolForTheWrapperMeansNoVerification) {
  Bytes signedData = Sign({&Key("pk")});
  // The first allocation already fails. Bare SignedData needs a pool block for its wrapper, so
  // verification cannot begin; the second call shows that the same input is good once the pool
  // works.
  pool_->FailFrom(0);
  EXPECT_FALSE(Verify(signedData, Key("pk").der));
  pool_->FailFrom(-1);
  EXPECT_TRUE(Verify(signedData, Key("pk").der));
}

// The entries of a SIGNER_CERT_STACK, in stack order.
std::vector<Bytes> StackEntries(const UINT8* stack, UINTN size) {
  // Walks the layout of one count byte followed by a 4-byte little-endian length and the DER bytes
  // of each certificate. A single certificate of 800 bytes gives a stack of 805, and the walk goes
  // from offset 1 to 805. EXPECT is used because ASSERT cannot return from a function that has a
  // result.
  std::vector<Bytes> entries;
  UINTN offset = 1;
  while (offset < size) {
    EXPECT_LE(offset + 4, size);
    UINT32 length = common::ReadLe32(stack + offset);
    EXPECT_LE(offset + 4 + length, size);
    entries.emplace_back(stack + offset + 4, stack + offset + 4 + length);
    offset += 4 + length;
  }
  EXPECT_EQ(offset, size);
  return entries;
}

// Each signer is put in front of those before it, so the signers pk and kek give the stack kek,
// pk. The separate first output is still the first signer, pk, which is therefore the last entry
// of the stack.
TEST_F(Pkcs7, SignerStackListsTheLastSignerFirst) {
  for (SignedDataForm form : {SignedDataForm::Bare, SignedDataForm::ContentInfo}) {
    Bytes signedData = Sign({&Key("pk"), &Key("kek")}, form);
    UINT8* stack = nullptr;
    UINT8* first = nullptr;
    UINTN stackSize = 0, firstSize = 0;
    ASSERT_TRUE(var::GetSignerCertificates(signedData.data(), signedData.size(), &stack, &stackSize, &first, &firstSize));
    EXPECT_EQ(stack[0], 2);
    std::vector<Bytes> entries = StackEntries(stack, stackSize);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], Key("kek").der);
    EXPECT_EQ(entries[1], Key("pk").der);
    EXPECT_EQ(Bytes(first, first + firstSize), Key("pk").der);
    // The stack and the first certificate are two separate blocks, and each has to be freed.
    var::CryptoFree(stack);
    var::CryptoFree(first);
  }
}

TEST_F(Pkcs7, SignerStackOfOneSigner) {
  Bytes signedData = Sign({&Key("leaf")});
  UINT8* stack = nullptr;
  UINT8* first = nullptr;
  UINTN stackSize = 0, firstSize = 0;
  ASSERT_TRUE(var::GetSignerCertificates(signedData.data(), signedData.size(), &stack, &stackSize, &first, &firstSize));
  EXPECT_EQ(stack[0], 1);
  EXPECT_EQ(stackSize, 1 + 4 + Key("leaf").der.size());
  EXPECT_EQ(Bytes(first, first + firstSize), Key("leaf").der);
  var::CryptoFree(stack);
  var::CryptoFree(first);
}

// One input is a sound signature that names a signer but carries no certificate for it, the other
// does not parse at all. On failure both outputs are null, so a caller has nothing to free.
TEST_F(Pkcs7, NoSignerCertificateNoStack) {
  SignOptions options;
  options.signers = {&Key("pk")};
  options.includeSignerCerts = false;
  Bytes withoutCerts = SignDetached(kContent, options);
  Bytes garbage(200, 0x30);
  for (const Bytes* input : {&withoutCerts, &garbage}) {
    UINT8* stack = nullptr;
    UINT8* first = nullptr;
    UINTN stackSize = 0, firstSize = 0;
    EXPECT_FALSE(var::GetSignerCertificates(input->data(), input->size(), &stack, &stackSize, &first, &firstSize));
    EXPECT_EQ(stack, nullptr);
    EXPECT_EQ(first, nullptr);
  }
}

TEST_F(Pkcs7, SignerStackHoldsAtMostTheSignersItsCountByteCounts) {
  for (std::size_t signers : {std::size_t{255}, std::size_t{256}}) {
    // Short elliptic-curve signatures and one shared certificate keep this many signers inside
    // the two-byte lengths of a ContentInfo.
    SignOptions options;
    // The same signer is listed again and again, and the stack repeats its certificate for each
    // one instead of merging duplicates.
    options.signers.assign(signers, &Key("ec"));
    options.includeSignerCerts = false;
    options.extraCerts = {&Key("ec")};
    options.signedAttributes = false;
    options.form = SignedDataForm::ContentInfo;
    Bytes signedData = SignDetached(kContent, options);
    UINT8* stack = nullptr;
    UINT8* first = nullptr;
    UINTN stackSize = 0, firstSize = 0;
    bool ok = var::GetSignerCertificates(signedData.data(), signedData.size(), &stack, &stackSize, &first, &firstSize);
    if (signers == 255) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(stack[0], 255);
      EXPECT_EQ(stackSize, 1 + 255 * (4 + Key("ec").der.size()));
      var::CryptoFree(stack);
      var::CryptoFree(first);
    } else {
      // A count of 256 would read as 0 in its one byte.
      EXPECT_FALSE(ok);
      EXPECT_EQ(stack, nullptr);
    }
  }
}

// Each round lets one more allocation succeed than the round before, so every allocation in the
// call gets its turn to be the first that fails. The loop ends with the first round that succeeds,
// and the bound of 100 keeps it finite if none does.
TEST_F(Pkcs7, SignerStackLeavesNothingBehindWhenThePoolRunsOut) {
  Bytes signedData = Sign({&Key("pk"), &Key("kek"), &Key("db")});
  int failures = 0;
  for (long failAt = 0;; ++failAt) {
    ASSERT_LT(failAt, 100) << "never succeeded";
    pool_->FailFrom(failAt);
    UINT8* stack = nullptr;
    UINT8* first = nullptr;
    UINTN stackSize = 0, firstSize = 0;
    bool ok = var::GetSignerCertificates(signedData.data(), signedData.size(), &stack, &stackSize, &first, &firstSize);
    // Restored before the checks, so that the pool works normally for them and for the next round.
    pool_->FailFrom(-1);
    if (ok) {
      EXPECT_EQ(stack[0], 3);
      var::CryptoFree(stack);
      var::CryptoFree(first);
      break;
    }
    ++failures;
    EXPECT_EQ(stack, nullptr);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(pool_->LiveBlocks(), baseline_) << "allocation " << failAt << " failed";
  }
  // Wrapper, count byte, three DER copies and three grown stacks, the first-signer copy.
  EXPECT_EQ(failures, 9);
}

}  // namespace
}  // namespace authtest

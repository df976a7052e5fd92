/*
 * Feeds hand-built variable values to var::CheckSignatureLists and compares the returned status.
 * The first test runs a table of named values through Check: some break one rule of the list
 * layout, others show what is accepted or not examined at all. The second takes a list of types,
 * each with one accepted data size, and tries that size and its two neighbours. Nothing is stored
 * between calls, so the rows are independent and their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authvar/signature_list.h"
#include "crypto_fixture.h"
#include "guids.h"
#include "support/auth_payloads.h"
#include "support/test_keys.h"

namespace authtest {
namespace {

using SignatureLists = CryptoLayerTest;

const CHAR16 kPk[] = u"PK";
const CHAR16 kKek[] = u"KEK";
const CHAR16 kDb[] = u"db";
const CHAR16 kDbx[] = u"dbx";

// Passes pointer and length separately, so an empty value reaches the check as size 0, possibly
// with a null pointer; the "empty value" row expects success for that.
EFI_STATUS Check(const CHAR16* name, const EFI_GUID& guid, const Bytes& value) {
  return var::CheckSignatureLists(name, &guid, value.data(), value.size());
}

// Bytes padded (or cut) to Size, for signatures that must share one SignatureSize.
Bytes Sized(Bytes bytes, std::size_t size) {
  // The parameter is a copy, so resizing it leaves the key's own certificate untouched. A longer
  // input loses its tail, a shorter one gains zero bytes.
  bytes.resize(size, 0);
  return bytes;
}

// One row of the table. The row owns its value but just points at the GUID, so the GUID has to
// outlive the table; the rows use global constants.
struct CheckCase {
  const char* what;
  const CHAR16* name;
  const EFI_GUID* guid;
  Bytes value;
  EFI_STATUS expected;
};

TEST_F(SignatureLists, KeyVariableValuesMustBeWellFormed) {
  const Bytes& pk = Key("pk").der;
  const Bytes& kek = Key("kek").der;
  const Bytes& ec = Key("ec").der;
  const Bytes sha = Sha256List({FilledHash(1), FilledHash(2)});
  // Sizes to keep in mind when editing rows: a list starts with 28 fixed bytes, and each signature
  // is a 16-byte owner followed by its data. A SHA-256 signature therefore takes 48 bytes and sha,
  // with two of them, 28 + 2 * 48 = 124. A row that declares 32 has counted the digest without
  // room for the owner. PK is held to at most one signature over the whole value, while KEK, db
  // and dbx may carry several lists.
  const CheckCase cases[] = {
      {"PK with one certificate", kPk, &EFI_GLOBAL_VARIABLE, X509List({pk}), EFI_SUCCESS},
      {"PK with two certificates in one list", kPk, &EFI_GLOBAL_VARIABLE, X509List({pk, pk}), EFI_INVALID_PARAMETER},
      {"PK with two lists", kPk, &EFI_GLOBAL_VARIABLE, Concat({X509List({pk}), X509List({kek})}),
       EFI_INVALID_PARAMETER},
      {"PK with an empty SHA-256 list", kPk, &EFI_GLOBAL_VARIABLE, Sha256List({}), EFI_SUCCESS},
      {"KEK with several lists", kKek, &EFI_GLOBAL_VARIABLE, Concat({X509List({pk}), X509List({kek}), sha}),
       EFI_SUCCESS},
      {"SHA-256 signature of 32 bytes", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_SHA256_GUID, 32, {Bytes(32, 7)}), EFI_INVALID_PARAMETER},
      {"elliptic-curve certificate first", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID, X509List({ec}),
       EFI_INVALID_PARAMETER},
      {"elliptic-curve certificate second is not examined", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       X509List({pk, Sized(ec, pk.size())}), EFI_SUCCESS},
      {"spare bytes after the lists", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID, Concat({sha, Bytes(5, 0)}),
       EFI_INVALID_PARAMETER},
      {"unsupported type", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_EXTERNAL_MANAGEMENT_GUID, 17, {SignatureEntry(kTestOwner, {1})}), EFI_INVALID_PARAMETER},
      {"certificate list without a certificate", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_X509_GUID, static_cast<UINT32>(16 + pk.size()), {}), EFI_INVALID_PARAMETER},
      {"certificate signature with no certificate bytes", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_X509_GUID, 16, {GuidBytes(kTestOwner)}), EFI_INVALID_PARAMETER},
      {"certificate signature shorter than its owner", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_X509_GUID, 8, {Bytes(8, 0)}), EFI_INVALID_PARAMETER},
      {"signature header where none belongs", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_SHA256_GUID, 48, {SignatureEntry(kTestOwner, FilledHash(3))}, Bytes(4, 0)),
       EFI_INVALID_PARAMETER},
      {"partial signature at the end of a list", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       SignatureList(EFI_CERT_SHA256_GUID, 48, {SignatureEntry(kTestOwner, FilledHash(3)), Bytes(10, 0)}),
       EFI_INVALID_PARAMETER},
      {"list shorter than its fixed part", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       [] {
         // A list without signatures is the bare 28 bytes, accepted as it stands in the PK row
         // above. Its size fits in the low byte at offset 16, so changing that one byte sets the
         // whole field.
         Bytes list = Sha256List({});
         list[16] = 20;  // SignatureListSize 20 < 28
         return list;
       }(),
       EFI_INVALID_PARAMETER},
      {"list of size zero", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       [] {
         Bytes list = Sha256List({});
         // The size becomes 0. A walk that steps forward by the list size would stay on this list
         // for good, so zero has to be refused before stepping.
         list[16] = 0;
         return list;
       }(),
       EFI_INVALID_PARAMETER},
      {"list longer than the value", kDbx, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       [&] {
         Bytes list = sha;
         // Sets the four size bytes to 0xFFFFFFFF in a value of 124 bytes. Adding such a size to
         // an offset in 32 bits would wrap to a small number and seem to fit.
         list[16] = list[17] = list[18] = list[19] = 0xFF;
         return list;
       }(),
       EFI_INVALID_PARAMETER},
      {"value shorter than a list header", kDbx, &EFI_IMAGE_SECURITY_DATABASE_GUID, Bytes(27, 0),
       EFI_INVALID_PARAMETER},
      {"mixed digest lists", kDbx, &EFI_IMAGE_SECURITY_DATABASE_GUID,
       Concat({sha, SignatureList(EFI_CERT_SHA384_GUID, 64, {SignatureEntry(kTestOwner, Bytes(48, 4))}),
               SignatureList(EFI_CERT_X509_SHA256_GUID, 64, {SignatureEntry(kTestOwner, Bytes(48, 5))})}),
       EFI_SUCCESS},
      {"empty value", kDb, &EFI_IMAGE_SECURITY_DATABASE_GUID, Bytes{}, EFI_SUCCESS},
      // Only the five key variables under their own GUIDs are examined.
      {"other variable", u"Foo", &EFI_GLOBAL_VARIABLE, Bytes(5, 0), EFI_SUCCESS},
      {"pk in lower case", u"pk", &EFI_GLOBAL_VARIABLE, Bytes(5, 0), EFI_SUCCESS},
      {"db under the global GUID", kDb, &EFI_GLOBAL_VARIABLE, Bytes(5, 0), EFI_SUCCESS},
      {"PK under the database GUID", kPk, &EFI_IMAGE_SECURITY_DATABASE_GUID, Bytes(5, 0), EFI_SUCCESS},
      {"KEK with a longer name", u"KEKs", &EFI_GLOBAL_VARIABLE, Bytes(5, 0), EFI_SUCCESS},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's text
  // tells which one failed.
  for (const CheckCase& c : cases) EXPECT_EQ(Check(c.name, *c.guid, c.value), c.expected) << c.what;
}

TEST_F(SignatureLists, EverySupportedTypeHasItsOwnSignatureSize) {
  const struct {
    const EFI_GUID* type;
    std::uint32_t dataSize;
  } types[] = {
      {&EFI_CERT_SHA256_GUID, 32},          {&EFI_CERT_RSA2048_GUID, 256},   {&EFI_CERT_RSA2048_SHA256_GUID, 256},
      {&EFI_CERT_SHA1_GUID, 20},            {&EFI_CERT_RSA2048_SHA1_GUID, 256}, {&EFI_CERT_SHA224_GUID, 28},
      {&EFI_CERT_SHA384_GUID, 48},          {&EFI_CERT_SHA512_GUID, 64},     {&EFI_CERT_X509_SHA256_GUID, 48},
      {&EFI_CERT_X509_SHA384_GUID, 64},     {&EFI_CERT_X509_SHA512_GUID, 80},
  };
  for (const auto& t : types) {
    // For a 32-byte digest this tries 31, 32 and 33, that is SignatureSize 47, 48 and 49, and just
    // the middle one may pass.
    for (std::uint32_t dataSize : {t.dataSize - 1, t.dataSize, t.dataSize + 1}) {
      Bytes entry = SignatureEntry(kTestOwner, Bytes(dataSize, 9));
      // The declared size follows the entry, so two entries fill the list exactly at every size
      // tried: 2 * 47 = 94 bytes for the short SHA-256 case. No partial signature is left over,
      // and a refusal can come only from the size not suiting the type.
      Bytes value = SignatureList(*t.type, 16 + dataSize, {entry, entry});
      EXPECT_EQ(Check(kDbx, EFI_IMAGE_SECURITY_DATABASE_GUID, value),
                dataSize == t.dataSize ? EFI_SUCCESS : EFI_INVALID_PARAMETER)
          << "type " << std::hex << t.type->Data1 << " data size " << std::dec << dataSize;
    }
  }
}

}  // namespace
}  // namespace authtest

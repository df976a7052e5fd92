// esl and sign, checked against the layouts byte by byte and against the openssl tool's own
// verification of the signature, with keys the openssl tool makes at test time.
#include <gtest/gtest.h>

#include <cstring>

#include "common/le.h"
#include "guids.h"
#include "run_spvar.h"
#include "support/test_keys.h"

namespace spvar::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Makes signature lists and signed files with the spvar binary and checks them at fixed byte
// offsets, using keys and certificates from authtest::Key. The signature itself is judged by
// openssl: the test cuts the bare SignedData out of the file, ContentInfo wraps it with DerWrap
// and DerLength, and OpensslVerifies passes it on together with the signed content. That content
// is not stored in the file, so the test rebuilds it from the name, GUID, attributes, time stamp
// and payload, in that order. The last test covers keys, times and files that must be refused.
Bytes ReadBytes(const std::string& path) {
  const std::string s = Slurp(path);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The length is checked first, so a file that is too short gives false instead of a read past its
// end. The comparison takes the GUID as it lies in memory, which matches the file's byte order on
// a little-endian machine.
bool GuidAt(const Bytes& b, size_t at, const EFI_GUID& guid) {
  return b.size() >= at + 16 && std::memcmp(&b[at], &guid, 16) == 0;
}

// DER length octets.
Bytes DerLength(size_t n) {
  // Lengths up to 0x7F are their own single octet.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes digits;
  // Inserting at the front puts the highest byte first: 300 is 0x12C and gives 01 2C.
  for (size_t v = n; v; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  // The leading octet is 0x80 plus the number of length bytes, so 300 ends up as 82 01 2C.
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

// The length comes from the finished body, so nested structures have to be built from the inside
// out.
Bytes DerWrap(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  const Bytes length = DerLength(body.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ContentInfo { signedData OID, [0] EXPLICIT SignedData }: the form the openssl tool reads.
Bytes ContentInfo(const Bytes& signedData) {
  // These bytes already start with their own tag and length, so they go in without DerWrap.
  const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  Bytes body = oid;
  // Explicit tagging adds a layer around signedData, which keeps its own SEQUENCE header inside.
  const Bytes explicitData = DerWrap(0xA0, signedData);
  body.insert(body.end(), explicitData.begin(), explicitData.end());
  return DerWrap(0x30, body);
}

// Gives two bytes per character, low byte first, with neither a byte order mark nor a terminator:
// "PK" becomes 50 00 4B 00. It is correct for ASCII only.
Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// True when the openssl tool accepts Signature as a signature of Content by Certificate.
bool OpensslVerifies(const Scratch& scratch, const Bytes& signedData, const Bytes& content, const std::string& cert) {
  WriteBytes(scratch.Path("sig.der"), ContentInfo(signedData));
  WriteBytes(scratch.Path("content.bin"), content);
  // The signer's certificate is passed as the trusted root, -purpose any accepts it although it
  // was not made for mail, and -binary keeps openssl from treating the content as text.
  const std::string command = "openssl smime -verify -binary -inform DER -in '" + scratch.Path("sig.der") +
                              "' -content '" + scratch.Path("content.bin") + "' -CAfile '" + cert +
                              "' -purpose any -out /dev/null 2>/dev/null";
  // Any non-zero status counts as a refusal, including that of an openssl that could not be
  // started.
  return std::system(command.c_str()) == 0;
}

TEST(SpvarKeys, EslHoldsTheCertificateOrTheHashes) {
  Scratch scratch;
  const authtest::TestKey& pk = authtest::Key("pk");
  const RunResult made = scratch.Run({"esl", "--x509", pk.certificatePem, "--owner",
                                      "11111111-2222-3333-4444-555555555555", "--out", "pk.esl"});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const Bytes esl = ReadBytes(scratch.Path("pk.esl"));
  // The size is a 28-byte list header, a 16-byte owner GUID and the certificate in DER, although
  // the input file was PEM.
  ASSERT_EQ(esl.size(), 28 + 16 + pk.der.size());
  EXPECT_TRUE(GuidAt(esl, 0, EFI_CERT_X509_GUID));
  EXPECT_EQ(common::ReadLe32(&esl[16]), esl.size());
  EXPECT_EQ(common::ReadLe32(&esl[20]), 0u);
  // The entry size covers owner and certificate but not the list header, so it is 28 less than the
  // list size at offset 16.
  EXPECT_EQ(common::ReadLe32(&esl[24]), 16 + pk.der.size());
  EXPECT_EQ(common::ReadLe32(&esl[28]), 0x11111111u);
  EXPECT_EQ(Bytes(esl.begin() + 44, esl.end()), pk.der);

  // The DER form of the certificate gives the same list; two certificates give two lists.
  ASSERT_EQ(scratch.Run({"esl", "--x509", pk.certificatePem + "," + authtest::Key("kek").certificatePem, "--out",
                         "two.esl"}).ExitCode, 0);
  const Bytes two = ReadBytes(scratch.Path("two.esl"));
  // The first list's size is also the offset at which the second one starts.
  const size_t first = common::ReadLe32(&two[16]);
  ASSERT_LT(first, two.size());
  EXPECT_TRUE(GuidAt(two, first, EFI_CERT_X509_GUID));
  // The two sizes add up to the whole file, so there is no gap between the lists and nothing after
  // them.
  EXPECT_EQ(first + common::ReadLe32(&two[first + 16]), two.size());

  // One hash is in lower case and the other in upper case, and b starts with 00 so that its byte
  // order can be seen below.
  const std::string a(64, 'a'), b = "00" + std::string(62, 'F');
  ASSERT_EQ(scratch.Run({"esl", "--sha256", a + "," + b, "--out", "h.esl"}).ExitCode, 0);
  const Bytes hashes = ReadBytes(scratch.Path("h.esl"));
  // Hashes share one list, unlike certificates: 28 bytes of header and two entries of 16 + 32 = 48
  // give 124 bytes.
  ASSERT_EQ(hashes.size(), 28u + 2 * 48);
  EXPECT_TRUE(GuidAt(hashes, 0, EFI_CERT_SHA256_GUID));
  EXPECT_EQ(common::ReadLe32(&hashes[24]), 48u);
  EXPECT_EQ(hashes[28 + 16], 0xAA);
  // The second entry starts at 28 + 48 = 76 and its hash follows the owner at 92: first 00, then
  // FF.
  EXPECT_EQ(hashes[28 + 48 + 16], 0x00);
  EXPECT_EQ(hashes[28 + 48 + 17], 0xFF);

  // A private key is a readable PEM file of the wrong kind, so this fails with 1, not as a usage
  // error with 2.
  const RunResult notCert = scratch.Run({"esl", "--x509", pk.privateKeyPem, "--out", "x.esl"});
  EXPECT_EQ(notCert.ExitCode, 1);
  EXPECT_TRUE(notCert.Err.find("holds no X.509 certificate") != std::string::npos) << notCert.Err;
}

TEST(SpvarKeys, SignMakesAnAuthFileThatOpensslVerifies) {
  Scratch scratch;
  const authtest::TestKey& pk = authtest::Key("pk");
  ASSERT_EQ(scratch.Run({"esl", "--x509", pk.certificatePem, "--out", "pk.esl"}).ExitCode, 0);
  const Bytes esl = ReadBytes(scratch.Path("pk.esl"));

  struct Case {
    std::vector<std::string> extra;
    const char* name;
    EFI_GUID guid;
    // The first two cases pass neither --attrs nor --guid, so they pin what sign picks for PK and
    // db by itself. --append adds 0x40, which turns 0x27 into 0x67.
    uint32_t attributes;
    Bytes payload;
  } cases[] = {
      {{"--esl", "pk.esl"}, "PK", EFI_GLOBAL_VARIABLE, 0x27, esl},
      {{"--esl", "pk.esl", "--append"}, "db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x67, esl},
      {{"--empty", "--attrs", "NV|BS|RT|AT", "--guid", "11111111-2222-3333-4444-555555555555"}, "MyVar",
       {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}}, 0x27, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sign", c.name, "--key", pk.privateKeyPem, "--cert", pk.certificatePem,
                                     "--timestamp", "2026-12-23T10:11:12", "--out", "out.auth"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = scratch.Run(args);
    ASSERT_EQ(r.ExitCode, 0) << c.name << ": " << r.Err;
    const Bytes file = ReadBytes(scratch.Path("out.auth"));
    // The fixed part is 40 bytes: 16 of time stamp, 8 of certificate header and 16 of type GUID.
    // The assertion has to come before the indexing below.
    ASSERT_GT(file.size(), 40u);
    // EFI_TIME: year, month, day, hour, minute, second; the rest zero.
    EXPECT_EQ(common::ReadLe16(&file[0]), 2026);
    EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 16), (Bytes{12, 23, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // This length counts from offset 16, where the certificate header starts, so the payload
    // begins at 16 + certLength.
    const uint32_t certLength = common::ReadLe32(&file[16]);
    EXPECT_EQ(common::ReadLe16(&file[20]), 0x0200);
    EXPECT_EQ(common::ReadLe16(&file[22]), 0x0EF1);
    EXPECT_TRUE(GuidAt(file, 24, EFI_CERT_TYPE_PKCS7_GUID));
    ASSERT_LE(16 + certLength, file.size());
    const Bytes signedData(file.begin() + 40, file.begin() + 16 + certLength);
    EXPECT_EQ(signedData[0], 0x30);  // bare SignedData, a SEQUENCE
    EXPECT_EQ(Bytes(file.begin() + 16 + certLength, file.end()), c.payload) << c.name;

    Bytes content = Utf16(c.name);
    const auto* g = reinterpret_cast<const uint8_t*>(&c.guid);
    content.insert(content.end(), g, g + 16);
    // The attributes go in low byte first: 0x27 becomes 27 00 00 00.
    for (int i = 0; i < 4; ++i) content.push_back(static_cast<uint8_t>(c.attributes >> (8 * i)));
    // The stamp is copied from the file, so the signature must cover the very time the file
    // carries.
    content.insert(content.end(), file.begin(), file.begin() + 16);
    content.insert(content.end(), c.payload.begin(), c.payload.end());
    EXPECT_TRUE(OpensslVerifies(scratch, signedData, content, pk.certificatePem)) << c.name;
    // The same signature does not cover other attributes.
    content[Utf16(c.name).size() + 16] ^= 0x40;
    // This counter-check shows that openssl really looks at the content. For PK the name takes 4
    // bytes, so the flipped byte is at 4 + 16 = 20 and 0x27 becomes 0x67.
    EXPECT_FALSE(OpensslVerifies(scratch, signedData, content, pk.certificatePem)) << c.name;
  }
}

TEST(SpvarKeys, SignRefusesKeysAndTimesItCannotUse) {
  Scratch scratch;
  const authtest::TestKey& pk = authtest::Key("pk");
  const authtest::TestKey& kek = authtest::Key("kek");
  // The key of one pair is combined with the certificate of the other, which sign has to notice
  // before it writes a signature that nobody could verify.
  const RunResult mismatch = scratch.Run({"sign", "PK", "--empty", "--key", kek.privateKeyPem, "--cert",
                                          pk.certificatePem, "--out", "x.auth"});
  EXPECT_EQ(mismatch.ExitCode, 1);
  EXPECT_TRUE(mismatch.Err.find("does not belong to the certificate") != std::string::npos) << mismatch.Err;
  // In turn: 2026 is not a leap year, there is no month 13, an underscore is no separator, and a
  // zone suffix is not accepted.
  for (const char* time : {"2026-02-29T00:00:00", "2026-13-01T00:00:00", "2026-12-23_10:00:00", "2026-12-23T10:00:00Z"}) {
    const RunResult r = scratch.Run({"sign", "PK", "--empty", "--key", pk.privateKeyPem, "--cert", pk.certificatePem,
                                     "--out", "x.auth", "--timestamp", time});
    EXPECT_EQ(r.ExitCode, 2) << time;
  }
  // efitools' form with a blank stamps the same time as the T form.
  std::vector<std::string> stamps;
  for (const char* time : {"2026-12-23 10:00:00", "2026-12-23T10:00:00"}) {
    ASSERT_EQ(scratch.Run({"sign", "PK", "--empty", "--key", pk.privateKeyPem, "--cert", pk.certificatePem, "--out",
                           "x.auth", "--timestamp", time})
                  .ExitCode,
              0)
        << time;
    stamps.push_back(Slurp(scratch.Path("x.auth")).substr(0, 16));
    // Removing the file keeps the second round from reading the first one's stamp, and lets the
    // later check that x.auth does not exist mean something.
    std::filesystem::remove(scratch.Path("x.auth"));
  }
  EXPECT_EQ(stamps[0], stamps[1]);
  // The casts matter where char is signed: 2026 is 0x07EA, and a byte of EA would otherwise turn
  // negative and spoil the OR.
  EXPECT_EQ(static_cast<uint8_t>(stamps[0][0]) | static_cast<uint8_t>(stamps[0][1]) << 8, 2026);
  EXPECT_EQ(stamps[0][4], 10) << "the hour";
  // An encrypted key is refused at once rather than prompting for its pass phrase.
  const std::string locked = scratch.Path("locked.key");
  ASSERT_EQ(std::system(("openssl pkey -in '" + pk.privateKeyPem + "' -aes256 -passout pass:secret -out '" + locked +
                         "' 2>/dev/null").c_str()),
            0);
  const RunResult encrypted = scratch.Run({"sign", "PK", "--empty", "--key", locked, "--cert", pk.certificatePem,
                                           "--out", "x.auth"});
  EXPECT_EQ(encrypted.ExitCode, 1);
  EXPECT_TRUE(encrypted.Err.find("holds no PEM private key") != std::string::npos) << encrypted.Err;
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("x.auth")));
  // 20 bytes are fewer than the 40 of the fixed part, so enroll has to refuse the file by its
  // layout.
  WriteBytes(scratch.Path("junk.auth"), Bytes(20, 0));
  const RunResult junk = scratch.Run({"enroll", "PK", "junk.auth"});
  EXPECT_EQ(junk.ExitCode, 1);
  EXPECT_TRUE(junk.Err.find("is not in the .auth layout") != std::string::npos) << junk.Err;
}

}  // namespace
}  // namespace spvar::test

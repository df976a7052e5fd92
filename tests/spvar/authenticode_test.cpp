// The Authenticode hash against efitools' hash-to-efi-sig-list and an image signed by sbsign, and
// over damaged images, which must be refused in words without a read outside the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "authenticode.h"
#include "common/le.h"

namespace spvar {
namespace {

using Bytes = std::vector<uint8_t>;

// A small PE32+ image: two sections whose table lists them against their file order, and
// trailing data after the last one.
Bytes HandBuiltImage() {
  Bytes image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // The DOS header's field at 0x3C holds the file offset of the PE signature, written next as "PE"
  // and two zero bytes.
  common::WriteLe32(&image[0x3C], 0x80);
  common::WriteLe32(&image[0x80], 0x00004550);
  // The 20-byte COFF header follows the 4-byte signature, which puts the optional header at 0x98.
  const size_t coff = 0x84, optional = coff + 20;
  common::WriteLe16(&image[coff], 0x8664);
  common::WriteLe16(&image[coff + 2], 2);
  // 240 is the 112 fixed bytes of a PE32+ optional header plus 16 data directories of 8 bytes
  // each.
  common::WriteLe16(&image[coff + 16], 240);
  common::WriteLe16(&image[optional], 0x20B);
  common::WriteLe32(&image[optional + 32], 0x1000);  // section alignment
  common::WriteLe32(&image[optional + 36], 0x200);   // file alignment
  common::WriteLe32(&image[optional + 56], 0x3000);  // size of image
  common::WriteLe32(&image[optional + 60], 0x200);   // size of headers
  common::WriteLe32(&image[optional + 64], 0x1234);  // checksum: not hashed
  common::WriteLe16(&image[optional + 68], 10);      // subsystem EFI application
  common::WriteLe32(&image[optional + 108], 16);     // data directories
  // The table starts at 0x188 and its two 40-byte entries end at 0x1D8, inside the 0x200 bytes
  // declared as headers.
  const size_t table = optional + 240;
  // Fills one section header: virtual size, RVA, raw size, raw offset and flags. Names shorter
  // than 8 bytes stay zero-padded because the image starts out zeroed.
  auto section = [&](size_t i, const char* name, uint32_t rva, uint32_t rawOffset) {
    uint8_t* h = &image[table + 40 * i];
    std::memcpy(h, name, std::strlen(name));
    common::WriteLe32(h + 8, 0x100);
    common::WriteLe32(h + 12, rva);
    common::WriteLe32(h + 16, 0x100);
    common::WriteLe32(h + 20, rawOffset);
    common::WriteLe32(h + 36, 0x60000020);
  };
  section(0, ".text", 0x2000, 0x300);  // later in the file than .data
  section(1, ".data", 0x1000, 0x200);
  for (size_t i = 0x200; i < 0x400; ++i) image[i] = static_cast<uint8_t>(i * 13);
  // Eight bytes past the last section's end at 0x400 bring the file to 0x408 bytes.
  image.insert(image.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r', '!'});
  return image;
}

void Write(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
// A file that cannot be opened reads as empty.
Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class Authenticode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char templ[] = "/tmp/authenticode-XXXXXX";
    dir_ = mkdtemp(templ);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The hash hash-to-efi-sig-list puts in its list for the image: the list's last 32 bytes.
  Bytes EfitoolsHash(const Bytes& image) {
    Write(Path("image.efi"), image);
    const std::string command = "hash-to-efi-sig-list '" + Path("image.efi") + "' '" + Path("image.esl") + "' >/dev/null 2>&1";
    // A failed run or a short list gives empty bytes, which cannot equal a 32-byte hash, so a tool
    // failure shows up as a mismatch.
    if (std::system(command.c_str()) != 0) return {};
    const Bytes list = Read(Path("image.esl"));
    return list.size() < 32 ? Bytes{} : Bytes(list.end() - 32, list.end());
  }
  std::string dir_;
};

TEST_F(Authenticode, AgreesWithEfitoolsAndIgnoresTheChecksumAndTheCertificateTable) {
  if (!Have("hash-to-efi-sig-list")) GTEST_SKIP() << "efitools is not installed (scripts/setup installs it)";
  Bytes image = HandBuiltImage();
  const Bytes hash = AuthenticodeSha256(image);
  EXPECT_EQ(hash, EfitoolsHash(image));

  Bytes changedChecksum = image;
  common::WriteLe32(&changedChecksum[0x84 + 20 + 64], 0xFFFF);
  EXPECT_EQ(AuthenticodeSha256(changedChecksum), hash);
  // A certificate table appended, with its directory entry: neither counts.
  Bytes signedImage = image;
  // Certificate tables start on an 8-byte boundary. The image's 0x408 bytes are already aligned,
  // so nothing is added here, but another trailer length would need the padding.
  signedImage.resize((signedImage.size() + 7) & ~size_t{7}, 0);
  const Bytes padded = signedImage;
  // Entry 4 of the data directories, at 0x128, describes the certificate table. Its address is a
  // file offset, not an RVA.
  const size_t entry = 0x84 + 20 + 112 + 8 * 4;
  // The table will begin at the current end of the file, so the size must be taken before the 24
  // bytes are inserted.
  common::WriteLe32(&signedImage[entry], static_cast<uint32_t>(signedImage.size()));
  common::WriteLe32(&signedImage[entry + 4], 24);
  signedImage.insert(signedImage.end(), 24, 0x5A);
  EXPECT_EQ(AuthenticodeSha256(signedImage), AuthenticodeSha256(padded));
  // A byte of a section, of the trailer or of the headers changes it.
  for (size_t at : {size_t{0x250}, size_t{0x350}, image.size() - 1, size_t{0x84 + 20 + 4}}) {
    // Each flip works on a fresh copy, so one change cannot hide another.
    Bytes changed = image;
    changed[at] ^= 1;
    EXPECT_NE(AuthenticodeSha256(changed), hash) << at;
  }
}

TEST_F(Authenticode, AnImageSignedBySbsignHashesAsBeforeItsSignature) {
  const std::string built = SPVAR_BUILT_IMAGE;
  if (!Have("sbsign") || !Have("hash-to-efi-sig-list")) GTEST_SKIP() << "sbsigntool or efitools is not installed";
  if (!std::filesystem::exists(built)) GTEST_SKIP() << "this build has no images";
  const Bytes image = Read(built);
  // A throwaway self-signed key pair; -nodes leaves the key unencrypted so that sbsign asks for no
  // passphrase.
  const std::string keys = "openssl req -new -x509 -newkey rsa:2048 -nodes -subj /CN=sbsign-test -days 1 -keyout '" +
                           Path("k.pem") + "' -out '" + Path("c.pem") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  const std::string sign = "sbsign --key '" + Path("k.pem") + "' --cert '" + Path("c.pem") + "' --output '" +
                           Path("signed.efi") + "' '" + built + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  const Bytes signedImage = Read(Path("signed.efi"));
  // Shows that sbsign really added something before the hashes are compared.
  ASSERT_GT(signedImage.size(), image.size());
  // The signed file goes through this code and the unsigned one through efitools, so a match means
  // the signature was left out of the hash.
  EXPECT_EQ(AuthenticodeSha256(signedImage), EfitoolsHash(image));
}

TEST_F(Authenticode, EveryTruncationAndDamagedFieldIsRefusedInWords) {
  const Bytes image = HandBuiltImage();
  for (size_t length = 0; length < image.size(); length += 7) {
    const Bytes cut(image.begin(), image.begin() + length);
    try {
      // The result is dropped because a cut may still parse: the longest, 1029 bytes, keeps both
      // sections and loses only three trailer bytes. Any exception other than std::runtime_error
      // fails the test.
      AuthenticodeSha256(cut);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("not a PE/COFF image: ", 0), 0u) << e.what();
    }
  }
  // One 32-bit overwrite and a part of the message it must cause. Some values sit near the 32-bit
  // limit: section 1's raw offset 0xFFFFFF00 plus its size 0x100 is exactly 2^32, which would wrap
  // to 0 in 32-bit arithmetic.
  struct Damage {
    size_t offset;
    uint32_t value;
    const char* why;
  } damages[] = {
      {0x3C, 0xFFFFFFF0, "no PE signature"},
      {0x84 + 16, 0xFFFF, "the optional header runs past the end"},
      {0x84 + 20 + 60, 0x100000, "SizeOfHeaders does not cover the headers"},
      {0x84 + 20 + 240 + 20, 0xFFFFFF00, "section 1 lies outside the file"},
      {0x84 + 20 + 112 + 32, 0x7FFFFFF0, "the certificate table lies outside the file"},
  };
  for (const Damage& d : damages) {
    Bytes damaged = image;
    // SizeOfOptionalHeader is only 16 bits wide, so its 0xFFFF case also writes zeros over the
    // next field, which was already zero.
    common::WriteLe32(&damaged[d.offset], d.value);
    // The directory entry also needs a nonzero size, since the hand-built image leaves it at zero,
    // which means no table.
    if (d.offset == 0x84 + 20 + 112 + 32) common::WriteLe32(&damaged[d.offset + 4], 0x100);
    try {
      AuthenticodeSha256(damaged);
      // Reached only when the damaged image was hashed without an exception.
      ADD_FAILURE() << d.why;
    } catch (const std::runtime_error& e) {
      // A search rather than a comparison, as the reason is only part of the message.
      EXPECT_NE(std::string(e.what()).find(d.why), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace spvar

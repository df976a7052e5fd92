#include "authenticode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/le.h"

namespace spvar {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kCertificateTableIndex = 4;
constexpr size_t kSectionHeaderSize = 40;

[[noreturn]] void NotAnImage(const std::string& why) { throw std::runtime_error("not a PE/COFF image: " + why); }

struct Sha256 {
  Sha256() : context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void Add(const std::vector<uint8_t>& image, uint64_t from, uint64_t to) {
    if (to > from && EVP_DigestUpdate(context.get(), image.data() + from, to - from) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
  std::vector<uint8_t> Finish() {
    std::vector<uint8_t> digest(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32) {
      throw std::runtime_error("SHA-256 failed");
    }
    return digest;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
};

}  // namespace

std::vector<uint8_t> AuthenticodeSha256(const std::vector<uint8_t>& image) {
  const uint64_t size = image.size();
  auto within = [&](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  if (!within(0, 0x40) || image[0] != 'M' || image[1] != 'Z') NotAnImage("no MZ header");
  const uint64_t pe = common::ReadLe32(&image[0x3C]);
  if (!within(pe, 24) || common::ReadLe32(&image[pe]) != 0x00004550) NotAnImage("no PE signature");
  const uint64_t coff = pe + 4;
  const uint16_t sections = common::ReadLe16(&image[coff + 2]);
  const uint16_t optionalSize = common::ReadLe16(&image[coff + 16]);
  const uint64_t optional = coff + 20;
  if (!within(optional, optionalSize) || optionalSize < 2) NotAnImage("the optional header runs past the end");
  const uint16_t magic = common::ReadLe16(&image[optional]);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) NotAnImage("the optional header is neither PE32 nor PE32+");
  const bool plus = magic == kPe32PlusMagic;
  const uint64_t checksum = optional + 64;
  const uint64_t rvaCountAt = optional + (plus ? 108 : 92);
  const uint64_t directories = rvaCountAt + 4;
  if (optionalSize < rvaCountAt + 4 - optional) NotAnImage("the optional header is too short");
  const uint32_t headersSize = common::ReadLe32(&image[optional + 60]);
  const uint32_t rvaCount = common::ReadLe32(&image[rvaCountAt]);
  const uint64_t sectionTable = optional + optionalSize;
  if (!within(sectionTable, uint64_t{sections} * kSectionHeaderSize)) NotAnImage("the section table runs past the end");
  if (headersSize > size || headersSize < sectionTable + uint64_t{sections} * kSectionHeaderSize) {
    NotAnImage("SizeOfHeaders does not cover the headers");
  }

  const bool hasCertificateEntry =
      rvaCount > kCertificateTableIndex && directories + 8 * (kCertificateTableIndex + 1) <= sectionTable;
  const uint64_t certificateEntry = directories + 8 * kCertificateTableIndex;
  uint64_t certificateOffset = 0, certificateSize = 0;
  if (hasCertificateEntry) {
    certificateOffset = common::ReadLe32(&image[certificateEntry]);
    certificateSize = common::ReadLe32(&image[certificateEntry + 4]);
    if (certificateSize != 0 && !within(certificateOffset, certificateSize)) {
      NotAnImage("the certificate table lies outside the file");
    }
  }

  Sha256 hash;
  // The headers, without the checksum and without the certificate table's entry.
  hash.Add(image, 0, checksum);
  if (hasCertificateEntry) {
    hash.Add(image, checksum + 4, certificateEntry);
    hash.Add(image, certificateEntry + 8, headersSize);
  } else {
    hash.Add(image, checksum + 4, headersSize);
  }

  // The sections' raw data, in the order they lie in the file.
  struct Raw {
    uint64_t Offset, Size;
  };
  std::vector<Raw> raws;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint8_t* header = &image[sectionTable + i * kSectionHeaderSize];
    const uint64_t rawSize = common::ReadLe32(header + 16);
    const uint64_t rawOffset = common::ReadLe32(header + 20);
    if (rawSize == 0) continue;
    if (!within(rawOffset, rawSize)) NotAnImage("section " + std::to_string(i + 1) + " lies outside the file");
    raws.push_back({rawOffset, rawSize});
  }
  std::stable_sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.Offset < b.Offset; });
  uint64_t hashed = headersSize;
  for (const Raw& r : raws) {
    hash.Add(image, r.Offset, r.Offset + r.Size);
    hashed += r.Size;
  }

  // Whatever follows, except the certificate table (which a signature appends at the end).
  if (size > hashed) {
    const uint64_t end = size - std::min(certificateSize, size - hashed);
    hash.Add(image, hashed, end);
  }
  return hash.Finish();
}

}  // namespace spvar

/*
 * Works directly on raw store bytes and on libcrypto, without a running partition. StoreOf cuts
 * the variable store out of a volume image; ScanAndCopy and StoreUsedLength then walk its records
 * from the store header, stepping from one 4-byte aligned record to the next until the start
 * marker is missing. BarePkcs7Verify is independent of the store and checks a single signature.
 */
#include "references.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace bench {

namespace {

constexpr size_t kStoreHeader = 28;
constexpr size_t kAuthRecordHeader = 60;
constexpr size_t kVolumeHeaderLength = 0x48;
// End offset of the store within the volume, not its length: the store spans 0x48 to 0x4000, which
// is 16312 bytes.
constexpr size_t kStoreRegion = 0x4000;

// The top byte is widened first because shifting it as an int could reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

long ScanAndCopy(const uint8_t* store, size_t size, const std::u16string& name, const EFI_GUID& vendor, uint8_t* out,
                 size_t outSize) {
  const size_t nameBytes = 2 * (name.size() + 1);
  size_t at = kStoreHeader;
  while (at + kAuthRecordHeader <= size && store[at] == 0xAA && store[at + 1] == 0x55) {
    const uint8_t* record = store + at;
    const uint8_t state = record[2];
    uint32_t nameSize = Le32(record + 36), dataSize = Le32(record + 40);
    if (state == 0xFF) nameSize = dataSize = 0;
    // A record at 28 with a 10-byte name and 4 data bytes ends at 102, so the next starts at 104.
    // Checking next against size also keeps the compares and the copy below inside the store.
    const size_t next = (at + kAuthRecordHeader + nameSize + dataSize + 3) & ~size_t{3};
    if (next > size) break;
    if (state == 0x3F && nameSize == nameBytes && std::memcmp(record + 44, &vendor, 16) == 0 &&
        std::memcmp(record + kAuthRecordHeader, name.c_str(), nameBytes) == 0) {
      if (dataSize > outSize) return -1;
      std::memcpy(out, record + kAuthRecordHeader + nameSize, dataSize);
      return dataSize;
    }
    at = next;
  }
  return -1;
}

StoreImage StoreOf(const authtest::Bytes& volume) {
  return {authtest::Bytes(volume.begin() + kVolumeHeaderLength, volume.begin() + kStoreRegion)};
}

bool BarePkcs7Verify(const authtest::Bytes& contentInfo, const authtest::Bytes& trustedDer,
                     const authtest::Bytes& content) {
  const unsigned char* p = contentInfo.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(contentInfo.size()));
  const unsigned char* c = trustedDer.data();
  X509* trusted = d2i_X509(nullptr, &c, static_cast<long>(trustedDer.size()));
  X509_STORE* store = X509_STORE_new();
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  bool verified = false;
  if (p7 != nullptr && trusted != nullptr && store != nullptr && data != nullptr &&
      X509_STORE_add_cert(store, trusted) == 1) {
    // The trusted certificate need not be self-signed, and expired test certificates still pass.
    // Allowing any purpose drops the S/MIME usage demand PKCS7_verify would otherwise make.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    verified = PKCS7_verify(p7, nullptr, store, data, nullptr, PKCS7_BINARY) == 1;
  }
  BIO_free(data);
  X509_STORE_free(store);
  X509_free(trusted);
  PKCS7_free(p7);
  return verified;
}

}  // namespace bench

namespace bench {

size_t StoreUsedLength(const authtest::Bytes& store) {
  size_t at = kStoreHeader;
  while (at + kAuthRecordHeader <= store.size() && store[at] == 0xAA && store[at + 1] == 0x55) {
    const uint8_t* record = store.data() + at;
    uint32_t nameSize = Le32(record + 36), dataSize = Le32(record + 40);
    // Fields still erased to all ones would read as huge sizes, so such a record counts as a bare
    // header.
    if (record[2] == 0xFF || Le32(record + 4) == 0xFFFFFFFF || nameSize == 0xFFFFFFFF || dataSize == 0xFFFFFFFF) {
      nameSize = dataSize = 0;
    }
    at = (at + kAuthRecordHeader + nameSize + dataSize + 3) & ~size_t{3};
  }
  return at;
}

}  // namespace bench

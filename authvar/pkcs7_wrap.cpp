#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/mem.h"

namespace var {
namespace {

// DER body of the signedData content type, 1.2.840.113549.1.7.2.
constexpr UINT8 kSignedDataOid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// A ContentInfo that this layer recognises: SEQUENCE (any length form), the nine-byte signedData
// OID at byte 4, then an explicit [0] with a two-byte length at byte 15.
bool StartsWithContentInfo(const UINT8* data, UINTN size) {
  if (size < CONTENT_INFO_PREFIX_SIZE - 2) return false;
  return data[4] == 0x06 && data[5] == 0x09 && common::CompareMem(data + 6, kSignedDataOid, 9) == 0 &&
         data[15] == 0xA0 && data[16] == 0x82;
}

void WriteBe16(UINT8* p, UINTN value) {
  p[0] = static_cast<UINT8>(value >> 8);
  p[1] = static_cast<UINT8>(value);
}

}  // namespace

bool WrapSignedData(const UINT8* SignedData, UINTN SignedDataSize, const UINT8** Wrapped, UINTN* WrappedSize,
                    bool* Unchanged) {
  if (SignedData == nullptr || Wrapped == nullptr || WrappedSize == nullptr || Unchanged == nullptr) return false;
  if (StartsWithContentInfo(SignedData, SignedDataSize)) {
    *Wrapped = SignedData;
    *WrappedSize = SignedDataSize;
    *Unchanged = true;
    return true;
  }
  // Longer bare input cannot be described by the two-byte lengths of the prefix; refusing it here
  // keeps a truncated wrapper from ever reaching the parser.
  if (SignedDataSize > MAX_BARE_SIGNED_DATA) return false;
  UINTN size = SignedDataSize + CONTENT_INFO_PREFIX_SIZE;
  auto* out = static_cast<UINT8*>(CryptoAlloc(size));
  if (out == nullptr) return false;
  out[0] = 0x30;
  out[1] = 0x82;
  WriteBe16(out + 2, size - 4);
  out[4] = 0x06;
  out[5] = 0x09;
  common::CopyMem(out + 6, kSignedDataOid, sizeof(kSignedDataOid));
  out[15] = 0xA0;
  out[16] = 0x82;
  WriteBe16(out + 17, SignedDataSize);
  common::CopyMem(out + CONTENT_INFO_PREFIX_SIZE, SignedData, SignedDataSize);
  *Wrapped = out;
  *WrappedSize = size;
  *Unchanged = false;
  return true;
}

}  // namespace var

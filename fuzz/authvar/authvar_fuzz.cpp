// libFuzzer target for the code that reads outside signatures and signature lists:
// CheckSignatureLists, the append merge, WrapSignedData, GetSignerCertificates, VerifySignedData,
// ComputeSignerDigest and HasRsaPublicKey. Every piece of the input is copied into a heap buffer
// of exactly its size, so any read outside it is an AddressSanitizer error; the glue's blocks come
// from the C heap, so a block an operation forgets is a leak report.
//
// Input: byte 0 picks the target; targets that take two or three buffers read their lengths from
// the next bytes (two bytes each, little-endian) and cut the rest of the input accordingly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "authvar/signature_list.h"
#include "guids.h"
#include "mm_system_table.h"

namespace {

EFI_STATUS EFIAPI HeapAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI HeapFree(VOID* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_MM_SYSTEM_TABLE gMmst;

struct KeyName {
  const char16_t* name;
  const EFI_GUID* guid;
};
const KeyName kNames[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

// Splits the input into exact-size heap copies.
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Length() {
    if (size_ < 2) return 0;
    size_t length = data_[0] | (data_[1] << 8);
    data_ += 2;
    size_ -= 2;
    return length;
  }
  std::vector<uint8_t> Take(size_t length) {
    if (length > size_) length = size_;
    std::vector<uint8_t> piece(data_, data_ + length);
    data_ += length;
    size_ -= length;
    return piece;
  }
  std::vector<uint8_t> Rest() { return Take(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

// An exact-size heap copy (a vector may keep spare capacity behind its end).
struct Exact {
  explicit Exact(const std::vector<uint8_t>& bytes) : size(bytes.size()), data(static_cast<uint8_t*>(std::malloc(size ? size : 1))) {
    if (size) std::memcpy(data, bytes.data(), size);
  }
  ~Exact() { std::free(data); }
  size_t size;
  uint8_t* data;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gMmst.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
  gMmst.MmAllocatePool = HeapAllocate;
  gMmst.MmFreePool = HeapFree;
  var::ResetCryptoLayer(&gMmst);
  return var::CreateSha256Context() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Pieces in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {  // signature lists of one of the key variables
      const KeyName& key = kNames[size > 1 ? data[1] % 5 : 0];
      in.Take(1);
      Exact payload(in.Rest());
      (void)var::CheckSignatureLists(reinterpret_cast<const CHAR16*>(key.name), key.guid, payload.data, payload.size);
      break;
    }
    case 1: {  // the append merge: stored value, then the payload
      Exact stored(in.Take(in.Length()));
      Exact payload(in.Rest());
      Exact scratch(std::vector<uint8_t>(payload.size));
      UINTN merged = var::DropStoredSignatures(stored.data, stored.size, payload.data, payload.size, scratch.data,
                                               scratch.size);
      if (merged > payload.size) __builtin_trap();  // the merge never grows a payload
      break;
    }
    case 2: {
      Exact signedData(in.Rest());
      const UINT8* wrapped = nullptr;
      UINTN wrappedSize = 0;
      bool unchanged = true;
      if (var::WrapSignedData(signedData.data, signedData.size, &wrapped, &wrappedSize, &unchanged) && !unchanged) {
        var::CryptoFree(const_cast<UINT8*>(wrapped));
      }
      break;
    }
    case 3: {
      Exact signedData(in.Rest());
      UINT8* stack = nullptr;
      UINT8* first = nullptr;
      UINTN stackSize = 0, firstSize = 0;
      if (var::GetSignerCertificates(signedData.data, signedData.size, &stack, &stackSize, &first, &firstSize)) {
        var::CryptoFree(stack);
        var::CryptoFree(first);
      }
      break;
    }
    case 4: {  // signed data, trusted certificate, content
      Exact signedData(in.Take(in.Length()));
      Exact trusted(in.Take(in.Length()));
      Exact content(in.Rest());
      (void)var::VerifySignedData(signedData.data, signedData.size, trusted.data, trusted.size, content.data,
                                  content.size);
      break;
    }
    case 5: {  // signer certificate, top certificate
      Exact signer(in.Take(in.Length()));
      Exact top(in.Rest());
      UINT8 digest[32];
      (void)var::ComputeSignerDigest(signer.data, signer.size, top.data, top.size, digest);
      break;
    }
    default: {
      Exact cert(in.Rest());
      (void)var::HasRsaPublicKey(cert.data, cert.size);
      break;
    }
  }
  return 0;
}

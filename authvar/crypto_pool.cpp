/*
 * Serves the cryptographic library's malloc, realloc and free from the MM pool, with a 16-byte
 * header in front of each block so that a later realloc knows how much to copy. The pool and the
 * shared SHA-256 context hang off one global, so ResetCryptoLayer has to run first: until it binds
 * a table, allocation gives null and freeing does nothing.
 */
#include "authvar/crypto_pool.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/mem.h"

namespace var {
namespace {

struct CRYPTO_LAYER_STATE {
  EFI_MM_SYSTEM_TABLE* Mmst;
  void* Sha256Context;
};

// The library's allocator hooks carry no context, so the pool they reach lives here; the entry
// point resets it (ResetCryptoLayer) so that a second entry starts clean.
constinit CRYPTO_LAYER_STATE gCryptoLayer = {nullptr, nullptr};

// Valid only for a non-null address that CryptoAlloc returned, since it steps back over the header
// blindly.
CRYPTO_POOL_HEADER* HeaderOf(void* Block) {
  return reinterpret_cast<CRYPTO_POOL_HEADER*>(static_cast<UINT8*>(Block) - sizeof(CRYPTO_POOL_HEADER));
}

void* LibraryMalloc(size_t Size, const char*, int) { return CryptoAlloc(Size); }
void* LibraryRealloc(void* Block, size_t Size, const char*, int) { return CryptoRealloc(Block, Size); }
void LibraryFree(void* Block, const char*, int) { CryptoFree(Block); }

}  // namespace

void ResetCryptoLayer(EFI_MM_SYSTEM_TABLE* Mmst) { gCryptoLayer = {Mmst, nullptr}; }

void* CryptoAlloc(UINTN Size) {
  EFI_MM_SYSTEM_TABLE* mmst = gCryptoLayer.Mmst;
  // Keeps the sum below from wrapping; a Size near the top of UINTN would otherwise get a block of
  // a few bytes.
  if (mmst == nullptr || Size > ~static_cast<UINTN>(0) - sizeof(CRYPTO_POOL_HEADER)) return nullptr;
  void* raw = nullptr;
  EFI_STATUS status = mmst->MmAllocatePool(EfiRuntimeServicesData, Size + sizeof(CRYPTO_POOL_HEADER), &raw);
  if (EFI_ERROR(status) || raw == nullptr) return nullptr;
  auto* header = static_cast<CRYPTO_POOL_HEADER*>(raw);
  header->Signature = CRYPTO_POOL_SIGNATURE;
  header->Reserved = 0;
  header->Size = Size;
  return header + 1;
}

void* CryptoRealloc(void* Block, UINTN Size) {
  if (Block == nullptr) return CryptoAlloc(Size);
  if (Size == 0) {
    CryptoFree(Block);
    return nullptr;
  }
  void* moved = CryptoAlloc(Size);
  if (moved == nullptr) return nullptr;
  UINTN oldSize = HeaderOf(Block)->Size;
  // Going from 40 to 100 bytes or from 100 to 40 copies 40 either way; bytes gained by growing are
  // not cleared.
  common::CopyMem(moved, Block, oldSize < Size ? oldSize : Size);
  CryptoFree(Block);
  return moved;
}

void CryptoFree(void* Block) {
  if (Block == nullptr || gCryptoLayer.Mmst == nullptr) return;
  gCryptoLayer.Mmst->MmFreePool(HeaderOf(Block));
}

bool InstallCryptoAllocator() { return CRYPTO_set_mem_functions(LibraryMalloc, LibraryRealloc, LibraryFree) == 1; }

bool CreateSha256Context() {
  // A repeated call keeps the context it already has.
  if (gCryptoLayer.Sha256Context == nullptr) {
    EFI_MM_SYSTEM_TABLE* mmst = gCryptoLayer.Mmst;
    if (mmst == nullptr) return false;
    void* context = nullptr;
    EFI_STATUS status = mmst->MmAllocatePool(EfiRuntimeServicesData, sizeof(SHA256_CTX), &context);
    if (EFI_ERROR(status) || context == nullptr) return false;
    gCryptoLayer.Sha256Context = context;
  }
  return true;
}

void* Sha256Context() { return gCryptoLayer.Sha256Context; }

}  // namespace var

// The memory glue between the cryptographic library and the MM pool, and the layer's two pieces
// of state: the services table whose pool serves every library allocation, and the one SHA-256
// context that every digest of the layer reuses.
#pragma once

#include "efi_types.h"
#include "mm_system_table.h"

namespace var {

inline constexpr UINT32 CRYPTO_POOL_SIGNATURE = 0x64686D63;  // "cmhd"

// Placed in front of every block the glue hands out; the caller gets the address behind it. The
// reserved word keeps the usable block 16-byte aligned, as the library expects of malloc.
struct CRYPTO_POOL_HEADER {
  UINT32 Signature;  // 0: CRYPTO_POOL_SIGNATURE
  UINT32 Reserved;   // 4
  UINT64 Size;       // 8: bytes requested by the caller
};
static_assert(sizeof(CRYPTO_POOL_HEADER) == 16);
static_assert(offsetof(CRYPTO_POOL_HEADER, Size) == 8);

// Starts the layer afresh for a new entry of VarService: every later allocation comes from the pool
// of Mmst, and the shared SHA-256 context is forgotten (its memory went with the previous pool).
void ResetCryptoLayer(EFI_MM_SYSTEM_TABLE* Mmst);

// As malloc, realloc and free, over the pool. CryptoAlloc gives null when the pool is exhausted or
// no pool is bound; CryptoRealloc of null allocates, to size 0 frees and gives null, and on failure
// leaves the old block untouched; CryptoFree ignores null.
void* CryptoAlloc(UINTN Size);
void* CryptoRealloc(void* Block, UINTN Size);
void CryptoFree(void* Block);

// Routes the library's own allocator to the glue. The library accepts this only before its first
// allocation, so the partition calls it once at entry; a host process shares its library with
// other code and does not. False when the library refused.
[[nodiscard]] bool InstallCryptoAllocator();

// The shared SHA-256 context (the library's SHA256_CTX), allocated once from the pool at start-up.
[[nodiscard]] bool CreateSha256Context();
void* Sha256Context();

}  // namespace var

// VarService's image entry, called by the core's dispatcher. The image carries its own copy of
// the cryptographic library: before anything uses it, its allocator is routed to the MM pool and
// it is told to load no configuration and register nothing for an exit that never comes.
#include <openssl/crypto.h>

#include "authvar/crypto_pool.h"
#include "common/stack_guard.h"
#include "var_service.h"

// The guard is seeded before any checked frame exists; this frame itself is not checked.
extern "C" PARTITION_UNGUARDED EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  common::SeedStackGuard();
  var::ResetCryptoLayer(MmSystemTable);
  if (!var::InstallCryptoAllocator()) return EFI_OUT_OF_RESOURCES;
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  return var::VarServiceEntryPoint(ImageHandle, MmSystemTable);
}

// The references the partition's costs are measured against: the least work any implementation
// of the same request must do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "efi_guid.h"
#include "support/bytes.h"

namespace bench {

// The store region of a volume image (after the FV header), as the partition left it.
struct StoreImage {
  authtest::Bytes bytes;  // the whole store, header included
};
// Both stores a lookup searches, in its order: the volatile store, then the NV store.
struct StoreImages {
  authtest::Bytes Volatile;  // the whole volatile store, header included
  authtest::Bytes Nv;        // the NV store region of the volume, header included
};

// GetVariable reduced to the tightest honest loop over the same records: the volatile store,
// then the NV store, each walked record by record (magic, state, sizes, the bound of the
// store), the name compared first and inline, its first 8 bytes kept in a register, then the
// GUID; the data of the live record found is copied to Out. Returns the data size, or -1 when
// there is no such variable or Out is too small. No checks beyond staying inside the stores.
long ScanAndCopy(const StoreImages& stores, const std::u16string& name, const EFI_GUID& vendor, uint8_t* out,
                 size_t outSize);

StoreImage StoreOf(const authtest::Bytes& volume);

// Verifying one detached signature with nothing else around it: parse the ContentInfo and the
// trusted certificate, build a store that holds only that certificate and run PKCS7_verify over
// Content, with the store flags the partition uses. True when the signature verifies.
bool BarePkcs7Verify(const authtest::Bytes& contentInfo, const authtest::Bytes& trustedDer,
                     const authtest::Bytes& content);

}  // namespace bench

namespace bench {

// Bytes from the start of the store to the end of its used part (the append position), by the
// walk every reader of the store makes.
size_t StoreUsedLength(const authtest::Bytes& store);

}  // namespace bench

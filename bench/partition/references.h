// The references the partition's costs are measured against: the least work any implementation
// of the same request must do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "efi_guid.h"
#include "support/bytes.h"

namespace bench {

// GetVariable reduced to its core: walk the authenticated-layout store (header at Store, Size
// bytes), find the live record of Name (UTF-16, terminator included in the comparison) and
// Vendor, and copy its data to Out. Returns the data size, or -1 when there is no such variable
// or Out is too small. No checks beyond staying inside the store.
long ScanAndCopy(const uint8_t* store, size_t size, const std::u16string& name, const EFI_GUID& vendor, uint8_t* out,
                 size_t outSize);

// The store region of a volume image (after the FV header), as the partition left it.
struct StoreImage {
  authtest::Bytes bytes;  // the whole store, header included
};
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

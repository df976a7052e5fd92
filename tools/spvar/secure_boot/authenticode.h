// The Authenticode hash of a PE/COFF image, as a Secure Boot verifier computes it before it looks
// the image up in db and dbx: the headers without the checksum field and without the certificate
// table's directory entry, then every section's raw data in file order, then whatever follows the
// sections except the certificate table itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spvar {

// The SHA-256 Authenticode hash of Image. Throws std::runtime_error saying what in the image is
// not a PE/COFF image that can be hashed (a header past the end, a section outside the file, ...).
std::vector<uint8_t> AuthenticodeSha256(const std::vector<uint8_t>& image);

}  // namespace spvar

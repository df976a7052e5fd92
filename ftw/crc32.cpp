#include "crc32.h"

namespace ftw {

// Bitwise form: the header is 32 bytes and sealed once per start, so a table buys nothing.
UINT32 Crc32(const UINT8* data, UINTN length) {
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

}  // namespace ftw

// Unaligned little-endian loads and stores: records on flash and in messages are never cast to
// wider types, they are read and written through these.
#pragma once

#include "efi_types.h"

namespace common {

inline UINT8 ReadLe8(const void* p) { return *static_cast<const UINT8*>(p); }
inline UINT16 ReadLe16(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT16>(b[0] | (b[1] << 8));
}
inline UINT32 ReadLe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16) |
         (static_cast<UINT32>(b[3]) << 24);
}
inline UINT64 ReadLe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT64>(ReadLe32(b)) | (static_cast<UINT64>(ReadLe32(b + 4)) << 32);
}

inline void WriteLe8(void* p, UINT8 v) { *static_cast<UINT8*>(p) = v; }
inline void WriteLe16(void* p, UINT16 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteLe32(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteLe64(void* p, UINT64 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}

// Reads and writes a whole record that may lie unaligned (T must be trivially copyable).
template <typename T>
inline T ReadUnaligned(const void* p) {
  T value;
  __builtin_memcpy(&value, p, sizeof(T));
  return value;
}
template <typename T>
inline void WriteUnaligned(void* p, const T& value) {
  __builtin_memcpy(p, &value, sizeof(T));
}

}  // namespace common

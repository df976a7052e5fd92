// Unaligned little-endian loads and stores: records on flash and in messages are never cast to
// wider types, they are read and written through these.
#pragma once

#include "efi_types.h"

namespace common {

// On a little-endian machine (every target of this system) a field is read with one unaligned
// load; elsewhere it is assembled byte by byte.
inline UINT8 ReadLe8(const void* p) { return *static_cast<const UINT8*>(p); }
template <typename T>
inline T ReadLeAs(const void* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  T value;
  __builtin_memcpy(&value, p, sizeof(T));
  return value;
#else
  const UINT8* b = static_cast<const UINT8*>(p);
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(static_cast<T>(b[i]) << (8 * i)));
  return value;
#endif
}
inline UINT16 ReadLe16(const void* p) { return ReadLeAs<UINT16>(p); }
inline UINT32 ReadLe32(const void* p) { return ReadLeAs<UINT32>(p); }
inline UINT64 ReadLe64(const void* p) { return ReadLeAs<UINT64>(p); }

// A store through a packed, aliasing view is one unaligned store on a little-endian machine
// (a loop of byte stores is not merged everywhere); elsewhere the bytes go one by one.
template <typename T>
inline void WriteLeAs(void* p, T v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  struct [[gnu::packed, gnu::may_alias]] Unaligned {
    T Value;
  };
  static_cast<Unaligned*>(p)->Value = v;
#else
  UINT8* b = static_cast<UINT8*>(p);
  for (unsigned i = 0; i < sizeof(T); ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
#endif
}
inline void WriteLe8(void* p, UINT8 v) { *static_cast<UINT8*>(p) = v; }
inline void WriteLe16(void* p, UINT16 v) { WriteLeAs<UINT16>(p, v); }
inline void WriteLe32(void* p, UINT32 v) { WriteLeAs<UINT32>(p, v); }
inline void WriteLe64(void* p, UINT64 v) { WriteLeAs<UINT64>(p, v); }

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

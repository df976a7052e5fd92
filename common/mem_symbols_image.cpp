// The C memory functions for image builds, where no C library is linked. The compiler emits
// calls to these for structure copies and large initialisations. Host builds do not compile this.
#include <cstddef>

extern "C" {

void* memcpy(void* destination, const void* source, size_t length) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  while (length--) *d++ = *s++;
  return destination;
}

void* memmove(void* destination, const void* source, size_t length) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  if (d < s) {
    while (length--) *d++ = *s++;
  } else if (d > s) {
    d += length;
    s += length;
    while (length--) *--d = *--s;
  }
  return destination;
}

void* memset(void* buffer, int value, size_t length) {
  unsigned char* b = static_cast<unsigned char*>(buffer);
  while (length--) *b++ = static_cast<unsigned char>(value);
  return buffer;
}

int memcmp(const void* a, const void* b, size_t length) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (; length; --length, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

// The C symbols that the cryptographic library links against inside the VarService image. Memory
// comes from the MM pool through the crypto glue; what a partition cannot have (files,
// directories, environment, clock, processes, formatted input) fails explicitly, so no
// verification path can come to depend on it. Host builds use the real C library instead.
#include "crypto_pool.h"
#include "image_crt.h"

using var::crt::QSort;

namespace {
int gErrno = 0;
constexpr int kERANGE = 34;
constexpr int kENOSYS = 38;
constexpr int kENOENT = 2;
}  // namespace

extern "C" {

unsigned long strlen(const char* s) { return var::crt::StrLen(s); }
int strcmp(const char* a, const char* b) { return var::crt::StrCmp(a, b); }
int strncmp(const char* a, const char* b, unsigned long n) { return var::crt::StrNCmp(a, b, n); }
char* strchr(const char* s, int c) { return var::crt::StrChr(s, c); }
char* strrchr(const char* s, int c) { return var::crt::StrRChr(s, c); }
char* strstr(const char* h, const char* n) { return var::crt::StrStr(h, n); }
unsigned long strspn(const char* s, const char* a) { return var::crt::StrSpn(s, a); }
unsigned long strcspn(const char* s, const char* r) { return var::crt::StrCSpn(s, r); }
char* strpbrk(const char* s, const char* a) { return var::crt::StrPBrk(s, a); }
char* strcpy(char* d, const char* s) { return var::crt::StrCpy(d, s); }
char* strncpy(char* d, const char* s, unsigned long n) { return var::crt::StrNCpy(d, s, n); }
void* memchr(const void* s, int c, unsigned long n) { return var::crt::MemChr(s, c, n); }

long strtol(const char* s, char** end, int base) {
  bool overflowed = false;
  long value = var::crt::StrToL(s, end, base, &overflowed);
  if (overflowed) gErrno = kERANGE;
  return value;
}
unsigned long strtoul(const char* s, char** end, int base) {
  bool overflowed = false;
  unsigned long value = var::crt::StrToUL(s, end, base, &overflowed);
  if (overflowed) gErrno = kERANGE;
  return value;
}

void qsort(void* base, unsigned long count, unsigned long size, int (*compare)(const void*, const void*)) {
  QSort(base, count, size, compare);
}

void* malloc(unsigned long size) { return var::CryptoAlloc(size); }
void* realloc(void* block, unsigned long size) { return var::CryptoRealloc(block, size); }
void free(void* block) { var::CryptoFree(block); }
char* strdup(const char* s) {
  unsigned long n = var::crt::StrLen(s) + 1;
  char* copy = static_cast<char*>(var::CryptoAlloc(n));
  if (copy != nullptr) var::crt::StrCpy(copy, s);
  return copy;
}

int* __errno_location() { return &gErrno; }
const unsigned short** __ctype_b_loc() { return const_cast<const unsigned short**>(var::crt::CtypeTable()); }
const int** __ctype_tolower_loc() { return const_cast<const int**>(var::crt::ToLowerTable()); }

int __xpg_strerror_r(int, char* buffer, unsigned long length) {
  static constexpr char kText[] = "error";
  if (buffer == nullptr || length == 0) return kERANGE;
  var::crt::StrNCpy(buffer, kText, length);
  buffer[length - 1] = '\0';
  return 0;
}

// Nothing in a partition ever exits, so handlers registered for the exit never run.
int atexit(void (*)()) { return 0; }
[[noreturn]] void abort() { __builtin_trap(); }

// No clock: the verification path checks no validity periods.
long time(long* out) {
  gErrno = kENOSYS;
  if (out != nullptr) *out = -1;
  return -1;
}
int gettimeofday(void*, void*) { gErrno = kENOSYS; return -1; }
int clock_gettime(int, void*) { gErrno = kENOSYS; return -1; }
void* gmtime(const long*) { return nullptr; }
int usleep(unsigned) { return 0; }
unsigned sleep(unsigned) { return 0; }
int getpid() { return 1; }

// No files, directories or environment.
char* secure_getenv(const char*) { return nullptr; }
int stat(const char*, void*) { gErrno = kENOENT; return -1; }
void* opendir(const char*) { gErrno = kENOENT; return nullptr; }
void* readdir(void*) { return nullptr; }
int closedir(void*) { return -1; }

// Formatted input is only used to parse URLs, which a partition never has.
int __isoc99_sscanf(const char*, const char*, ...) { return -1; }

}  // extern "C"

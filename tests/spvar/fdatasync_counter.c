// Preloaded into a spvar run: counts the run's fdatasync calls and writes the count to the file
// named by FDATASYNC_COUNT_FILE when the run ends. With FDATASYNC_EINTR set, every call is first
// interrupted once (EINTR, nothing synced), as a signal arriving during the sync would do.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long calls;
static int interruptNext = 1;

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (getenv("FDATASYNC_EINTR") != NULL) {
    interruptNext = !interruptNext;
    if (!interruptNext) {
      errno = EINTR;
      return -1;
    }
  }
  ++calls;
  return real(fd);
}

__attribute__((destructor)) static void WriteCount(void) {
  const char* path = getenv("FDATASYNC_COUNT_FILE");
  if (path == NULL) return;
  FILE* out = fopen(path, "w");
  if (out == NULL) return;
  fprintf(out, "%lu\n", calls);
  fclose(out);
}

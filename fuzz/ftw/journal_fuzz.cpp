// libFuzzer target: the journal walk over a hostile work-space image. Whatever the bytes, the walk
// ends, reads only inside the image, and every position it returns lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ftw/journal_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  // An exactly sized copy, so that the address sanitizer sees any read past the end.
  std::vector<UINT8> image(data, data + size);
  UINTN header = 0;
  EFI_STATUS status = ftw::FindCurrentHeader(image.data(), image.size(), &header);
  if (header >= image.size()) std::abort();
  UINTN record = ftw::FindCurrentRecord(image.data(), image.size(), header);
  UINTN end = 0;
  if (ftw::UsedExtentEnd(image.data(), image.size(), header, &end)) {
    if (end > image.size()) std::abort();
    (void)ftw::IsErasedFrom(image.data(), image.size(), end);
  }
  ftw::JOURNAL_ENTRY entry;
  if (!EFI_ERROR(status) && !ftw::IsFreeSlot(image.data(), header)) {
    // A walk that succeeds on a used header has a well-formed entry holding its current record.
    if (!ftw::ReadEntry(image.data(), image.size(), header, &entry)) std::abort();
    if (record < header + 40 || record + 40 > entry.End) std::abort();
  }
  return 0;
}

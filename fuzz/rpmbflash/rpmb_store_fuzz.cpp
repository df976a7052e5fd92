// libFuzzer target: the validity test of a store read from RPMB. The input is the start of the
// 48 KiB volume (the rest erased); whatever it holds, the test reads only inside the volume, and a
// store it accepts has its checksum range and its store header inside the variable region.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "rpmbflash/rpmb_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized volume, so that the address sanitizer sees any read past its end.
  std::vector<UINT8> volume(RPMB_VOLUME_SIZE, 0xFF);
  std::memcpy(volume.data(), data, size < volume.size() ? size : volume.size());
  if (!rpmb::IsValidStore(volume.data())) return 0;
  const UINT16 headerLength = common::ReadLe16(&volume[0x30]);
  if (headerLength < 0x48 || headerLength + rpmb::VAR_STORE_HEADER_SIZE > VOLUME_REGION_SIZE) std::abort();
  if (common::ReadLe32(&volume[headerLength + 0x10]) != VOLUME_REGION_SIZE - headerLength) std::abort();
  return 0;
}

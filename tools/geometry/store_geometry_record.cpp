// store_geometry_record NAME OUT: the geometry record of the named geometry ("field"), the raw
// file a partition.fv built for it carries.
#include <cstdio>
#include <fstream>
#include <string>

#include "store_geometry_of.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_geometry_record NAME OUT\n");
    return 2;
  }
  const std::optional<STORE_GEOMETRY> geometry = platform::NamedStoreGeometry(argv[1]);
  if (!geometry) {
    std::fprintf(stderr, "store_geometry_record: no geometry named \"%s\"\n", argv[1]);
    return 2;
  }
  const std::vector<uint8_t> record = platform::StoreGeometryRecord(*geometry);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  return out ? 0 : 1;
}

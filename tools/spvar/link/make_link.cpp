#include <stdexcept>

#include "command_support.h"
#include "partition_link.h"
#include "store_geometry_of.h"

namespace spvar {

namespace {

std::vector<uint8_t> VolumeToBoot(const LinkOptions& options) {
  std::optional<std::string> path = options.VolumePath;
  if (options.Machine && !path) path = SPVAR_PRODUCT_VOLUME;
  if (!path) return EmbeddedVolume();
  std::vector<uint8_t> volume = ReadFileBytes(*path);
  if (volume.empty()) throw std::runtime_error("the firmware volume " + *path + " is empty");
  return volume;
}

}  // namespace

STORE_GEOMETRY LinkGeometry(const LinkOptions& options) {
  // A volume that cannot be read is reported by MakeLink, in the words every file gets.
  std::vector<uint8_t> volume;
  try {
    volume = VolumeToBoot(options);
  } catch (const std::exception&) {
    return DEFAULT_STORE_GEOMETRY;
  }
  if (volume.empty()) return DEFAULT_STORE_GEOMETRY;
  const std::optional<STORE_GEOMETRY> geometry = platform::VolumeStoreGeometry(volume);
  if (!geometry) throw std::runtime_error("the firmware volume names a store geometry this program does not know");
  return *geometry;
}

std::unique_ptr<PartitionLink> MakeLink(const LinkOptions& options) {
  // --machine aarch64 and optee boot the build tree's product volume unless --fv names another.
  std::optional<std::string> path = options.VolumePath;
  if (options.Machine && !path) path = SPVAR_PRODUCT_VOLUME;
  if (path) {
    // Read with the same bounds and checks as every other file a user names.
    std::vector<uint8_t> volume = ReadFileBytes(*path);
    if (volume.empty()) throw std::runtime_error("the firmware volume " + *path + " is empty");
    if (options.Machine && *options.Machine == "optee") return MakeOpteeLink(options, std::move(volume));
    if (options.Machine) return MakeQemuLink(options, std::move(volume));
    return MakeEmulatorLink(options, std::move(volume));
  }
  std::vector<uint8_t> embedded = EmbeddedVolume();
  if (!embedded.empty()) return MakeEmulatorLink(options, std::move(embedded));
  return MakeInProcessLink(options);
}

}  // namespace spvar

#include <stdexcept>

#include "command_support.h"
#include "partition_link.h"

namespace spvar {

std::unique_ptr<PartitionLink> MakeLink(const LinkOptions& options) {
  // --machine aarch64 boots the build tree's product volume unless --fv names another.
  std::optional<std::string> path = options.VolumePath;
  if (options.Machine && !path) path = SPVAR_PRODUCT_VOLUME;
  if (path) {
    // Read with the same bounds and checks as every other file a user names.
    std::vector<uint8_t> volume = ReadFileBytes(*path);
    if (volume.empty()) throw std::runtime_error("the firmware volume " + *path + " is empty");
    if (options.Machine) return MakeQemuLink(options, std::move(volume));
    return MakeEmulatorLink(options, std::move(volume));
  }
  std::vector<uint8_t> embedded = EmbeddedVolume();
  if (!embedded.empty()) return MakeEmulatorLink(options, std::move(embedded));
  return MakeInProcessLink(options);
}

}  // namespace spvar

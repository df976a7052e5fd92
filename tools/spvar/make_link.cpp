#include <stdexcept>

#include "command_support.h"
#include "partition_link.h"

namespace spvar {

std::unique_ptr<PartitionLink> MakeLink(const LinkOptions& options) {
  if (options.Machine) return MakeQemuLink(options);
  if (options.VolumePath) {
    // Read with the same bounds and checks as every other file a user names.
    std::vector<uint8_t> volume = ReadFileBytes(*options.VolumePath);
    if (volume.empty()) throw std::runtime_error("the firmware volume " + *options.VolumePath + " is empty");
    return MakeEmulatorLink(options, std::move(volume));
  }
  std::vector<uint8_t> embedded = EmbeddedVolume();
  if (!embedded.empty()) return MakeEmulatorLink(options, std::move(embedded));
  return MakeInProcessLink(options);
}

}  // namespace spvar
